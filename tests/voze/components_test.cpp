// The card layer and the components on a SoftHSM2 token: module list, certificate choice and
// listing, PIN counter, and the exchanges with values shared with the bank's side, whose
// cipher texts are made and read with the openssl command.
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvXGPKICrypt.h"
#include "RendwickVOZECrypt.h"
#include "VozeDialogs.h"
#include "VozeTest.h"

using vozetest::kPin;
using vozetest::shell;
using vozetest::trimmed;

namespace {

void applySettings() {
    for (const std::string& s : vozetest::settings()) {
        const size_t eq = s.find('=');
        setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
    }
}

class VozeCard : public testing::Test {
  protected:
    void SetUp() override {
        applySettings();
        token = std::make_unique<vozetest::VozeToken>();
        ASSERT_TRUE(token->ready()) << token->token().why();
        setPKCS11Path(KalmoraRig::SoftHsmToken::module());
        initList();
        setReaderSlot(0);
    }
    std::string folder() const { return token->folder(); }
    std::unique_ptr<vozetest::VozeToken> token;
};

TEST_F(VozeCard, ModuleListTriesEachPath) {
    setPKCS11Path("/nonexistent/libGovCard.so");
    initList();
    KvXGPKIContext context = {};
    EXPECT_EQ(KvXGPKI_Init(&context, 0), 9110);
    EXPECT_EQ(KvXGPKI_Final(&context, 0), 0);
    EXPECT_EQ(KvXGPKI_Final(nullptr, 0), 5005);
    // A stored slot past the module's slots.
    setPKCS11Path(KalmoraRig::SoftHsmToken::module());
    initList();
    setReaderSlot(7);
    EXPECT_EQ(KvXGPKI_Init(&context, 0), 9112);
    KvXGPKI_Final(&context, 0);
}

TEST_F(VozeCard, PinCounterAfterWrongPin) {
    int32_t counter = -1;
    EXPECT_EQ(KvVOZE_VerifyPIN(kPin, 0, 0, &counter), 0);
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(KvVOZE_VerifyPIN("111111", 0, 0, &counter), 9039);
    // SoftHSM2 reports no device error word: |0 - 3|.
    EXPECT_EQ(counter, 3);
    EXPECT_EQ(KvVOZE_VerifyPIN("", 0, 0, &counter), 5005);
    // A PIN longer than the buffer reaches the token cut, and fails as a wrong PIN.
    EXPECT_EQ(KvVOZE_VerifyPIN((kPin + std::string(300, '9')).c_str(), 0, 0, &counter), 9039);
}

TEST_F(VozeCard, Cert1IsTheSigningCertificate) {
    KvXGPKIContext context = {};
    ASSERT_EQ(KvXGPKI_Init(&context, 0), 0);
    EXPECT_EQ(KvXGPKI_GetCertKUSign(&context.session, 0, &context.chosen, &context.certs, &context.certCount),
              0);
    ASSERT_EQ(context.certCount, 1u);
    EXPECT_EQ(context.chosen, 0);
    EXPECT_STREQ(context.certs[0].label, "cert1");
    KvXCryptBlob pem = {0, nullptr};
    EXPECT_EQ(KvVOZE_GetCachedCert(&context, &pem), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pem.data)), readAll(token->file("cert1.pem")));
    KvXCryptFreeBlob(&pem);
    KvXGPKI_Final(&context, 0);
}

// The token functions that no page reaches: serial, PIN change, slot names.
TEST_F(VozeCard, SerialPinChangeAndSlotNames) {
    char serial[17] = {};
    ASSERT_EQ(KvVOZE_GetSerialNumber(serial), 0);
    const std::string text = serial;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(token->token().tool({"-L"}, false).out.find(text), std::string::npos);

    EXPECT_EQ(KvVOZE_ChangePIN(kPin, "246810", 0, 0), 0);
    EXPECT_EQ(KvVOZE_VerifyPIN("246810", 0, 0, nullptr), 0);
    EXPECT_EQ(KvVOZE_VerifyPIN(kPin, 0, 0, nullptr), 9039);

    char* names = nullptr;
    int32_t count = 0;
    ASSERT_EQ(KvVOZE_GetReaderList(&names, &count), 0);
    ASSERT_GE(count, 1);
    EXPECT_NE(std::string(names).find("SoftHSM"), std::string::npos);
    KvCryptMemFree(names);
}

struct ListCase {
    const char* name;
    int flags;
    std::vector<std::string> certs;
};

class VozeListing : public VozeCard, public testing::WithParamInterface<ListCase> {};

// The listing's flags filter by key usage; 0x80 also tries "cert1" alone first.
TEST_P(VozeListing, ListsByKeyUsage) {
    std::string expected;
    for (const std::string& name : GetParam().certs) expected += readAll(token->file(name + ".pem")) + ";";
    char* text = VOZE_EnumCerts(GetParam().flags);
    ASSERT_NE(text, nullptr) << rtn;
    EXPECT_EQ(vozetest::listed(text), vozetest::listed(expected));
    EXPECT_EQ(text[std::strlen(text) - (expected.empty() ? 0 : 1)], expected.empty() ? '\0' : ';');
    EXPECT_EQ(rtn, 0);
    std::free(text);
}

INSTANTIATE_TEST_SUITE_P(Flags, VozeListing,
                         testing::Values(ListCase{"all", 0, {"enc", "cert1"}},
                                         ListCase{"cert1_with_signature", 0x80, {"cert1"}},
                                         ListCase{"key_encipherment", 0x20, {"enc"}},
                                         ListCase{"no_certificate_has_the_bit", 0x10000, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The challenge decrypts under the shared key to n, the response to n + 1; the response is
// accepted until the next challenge.
TEST_F(VozeCard, ServerChallengeAndResponse) {
    EXPECT_EQ(VerifyServerResponse("x"), 5907);
    const std::string source =
        std::string("\"") + vozetest::kGuid + "\"" + vozetest::kJoin + "\"" + vozetest::kWord + "\"";
    const std::string keyText =
        trimmed(shell(folder(), "printf '%s' '" + source + "' | openssl dgst -sha1 -binary | base64 -w0"));
    const std::string derived = trimmed(
        shell(folder(), "openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt pass:" + keyText +
                            " -kdfopt hexsalt:" + vozetest::kSalt + " -kdfopt iter:1 PBKDF2 | tr -d ':'"));
    const std::string cipher =
        "openssl enc -des-ede3-cbc -K " + derived.substr(0, 48) + " -iv " + derived.substr(48);
    char* challenge = GetServerAuth();
    ASSERT_NE(challenge, nullptr);
    const std::string number = trimmed(
        shell(folder(), "printf '%s' '" + std::string(challenge) + "' | base64 -d | " + cipher + " -d"));
    std::free(challenge);
    ASSERT_FALSE(number.empty());
    const std::string response =
        trimmed(shell(folder(), "printf '%s' " + std::to_string(std::stoul(number) + 1) + " | " + cipher +
                                    " | base64 -w0"));
    EXPECT_EQ(VerifyServerResponse(response.c_str()), 0);
    EXPECT_EQ(bInitial, 1);
    EXPECT_EQ(VerifyServerResponse(response.c_str()), 0);
    std::free(GetServerAuth());
    EXPECT_EQ(VerifyServerResponse(response.c_str()), 5907);

    // An advanced reader named in the page's encrypted list needs no dialog at all.
    const std::string list =
        trimmed(shell(folder(), "printf 'Ezio;Pad Reader' | " + cipher + " | base64 -w0"));
    qtUIPath = "./no-such-dialog";
    EXPECT_EQ(DetectReplug(nullptr, "ACME Pad Reader 00", list.c_str(), 0x8000 | 0x10000, 0), 0);
    EXPECT_EQ(DetectReplug(nullptr, "Other Reader", list.c_str(), 0, 0), 0);
    // A list under another key fails before any dialog.
    setenv("KALMORA_SERVER_AUTH_WORD", "AnotherWord1", 1);
    EXPECT_NE(DetectReplug(nullptr, "ACME Pad Reader 00", list.c_str(), 0x8000, 0), 0);
    EXPECT_NE(rtn, 5902);
    applySettings();
}

// The MAC needs both key halves: without them there is no MAC, and no signature answer.
TEST_F(VozeCard, MacNeedsTheKeySettings) {
    unsetenv("KALMORA_MAC_AKEY");
    char out[100] = {};
    EXPECT_EQ(CreateMAC(reinterpret_cast<const unsigned char*>("n"), 1, "sig", 3, out), 5005);
    EXPECT_STREQ(out, "");
    setenv("KALMORA_MAC_AKEY", "00", 1);
    EXPECT_EQ(CreateMAC(reinterpret_cast<const unsigned char*>("n"), 1, "sig", 3, out), 5005);
    applySettings();
    EXPECT_EQ(CreateMAC(reinterpret_cast<const unsigned char*>("n"), 1, "sig", 3, out), 0);
    EXPECT_EQ(std::string(out).size(), 65u);
}

}  // namespace

// What the bank enciphers to the card's encryption certificate with the openssl command
// opens on the token: a CMS envelope, and a bare RSA block.
TEST_F(VozeCard, DecryptsWithTheEncryptionKey) {
    const std::string message = "transfer 100 to account 12345";
    writeAll(token->file("message.txt"), message);
    const std::string envelope = trimmed(
        shell(folder(),
              "openssl cms -encrypt -binary -aes-256-cbc -in message.txt -outform DER enc.pem | base64 -w0"));
    KvXCryptBlob clear = {0, nullptr};
    ASSERT_EQ(KvVOZE_Decrypt(envelope.c_str(), envelope.size(), kPin, 0, 0, &clear), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(clear.data), clear.length), message);
    KvXCryptFreeBlob(&clear);
    EXPECT_EQ(KvVOZE_Decrypt(envelope.c_str(), envelope.size(), "000000", 0, 0, &clear), 9039);

    const std::string block = trimmed(
        shell(folder(), "openssl pkeyutl -encrypt -certin -inkey enc.pem -in message.txt | base64 -w0"));
    unsigned char out[256];
    uint64_t outLength = sizeof out;
    ASSERT_EQ(KvVOZE_RSADecrypt(block.c_str(), block.size(), kPin, 0, 0, out, &outLength), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLength), message);
}
