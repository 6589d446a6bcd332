// A bank page driving the government-card adapter through the daemon with curl: SoftHSM2
// placed as the card module beside the daemon, fake dialog programs in its folder, and every
// signature checked with the openssl command.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "VozeDaemonTest.h"

using vozetest::json;
using vozetest::kHashMessage;
using vozetest::kLogFolder;
using vozetest::kOrigin;
using vozetest::kPathId;
using vozetest::kPin;
using vozetest::shell;
using vozetest::trimmed;
using vozetest::VozeDaemon;
using Members = vozetest::Members;

namespace {

// The main road: list, verify the PIN, sign once and in stages; signer and bytes checked outside.
TEST_F(VozeDaemon, ListVerifyAndSign) {
    startDaemon();
    const std::string list = call("VOZE_EnumCerts", {{"iFlags", "0"}});
    EXPECT_EQ(vozetest::listed(list),
              vozetest::listed(readAll(file("enc.pem")) + ";" + readAll(file("cert1.pem")) + ";"))
        << list;

    EXPECT_EQ(call("VOZE_VerifyPIN", {{"cstrPIN", kPin}, {"iFlags", "0"}}), "0");
    EXPECT_EQ(call("VOZE_VerifyPIN", {{"cstrPIN", "000000"}, {"iFlags", "0"}}), "9039");
    EXPECT_EQ(lastError(), "9039");

    EXPECT_EQ(signer(signData("transfer 100"), "transfer 100"), "subject=CN=cert1");

    // Binary data from Base64 is signed whole, NUL bytes included.
    const std::string binary("pay\0to\0me", 9);
    const std::string encoded = trimmed(shell(token->folder(), "printf 'pay\\000to\\000me' | base64 -w0"));
    EXPECT_EQ(signer(signData(encoded, 0x2000), binary), "subject=CN=cert1");

    ASSERT_EQ(call("VOZE_SignDataInit", {{"sOptPIN", kPin}, {"lFlags", "0"}}), "0");
    const Members update{{"cstrData", "first"}, {"iFlags", "0"}, {"iHashFlag", "4"}};
    const std::string first = call("VOZE_SignDataUpdate", update);
    const std::string second =
        call("VOZE_SignDataUpdate", {{"cstrData", "c2Vjb25k"}, {"iFlags", "4096"}, {"iHashFlag", "4"}});
    EXPECT_EQ(call("VOZE_SignDataFinal", {{"lFlags", "0"}}), "0");
    EXPECT_EQ(signer(first, "first"), "subject=CN=cert1");
    EXPECT_EQ(signer(second, "second"), "subject=CN=cert1");
    EXPECT_EQ(call("VOZE_SignDataUpdate", update), "");
    EXPECT_EQ(lastError(), "5006");
}

// The raw signature verifies with cert1's public key; the nonce variant adds a MAC that the
// bank recomputes: AES-256-CBC under AKey XOR BKey over SHA-256 of nonce and signature.
TEST_F(VozeDaemon, PureSignAndTransactionMac) {
    startDaemon();
    const std::string pure =
        call("VOZE_PureSign",
             {{"cstrOptPIN", kPin}, {"cstrData", "pure data"}, {"iFlags", "0"}, {"iHashFlag", kHashMessage}});
    ASSERT_FALSE(pure.empty()) << lastError();
    writeAll(file("pure.b64"), pure);
    writeAll(file("pure.txt"), "pure data");
    EXPECT_EQ(trimmed(shell(
                  token->folder(),
                  "base64 -d pure.b64 > pure.sig && openssl x509 -in cert1.pem -pubkey -noout > pub.pem && "
                  "openssl dgst -sha256 -verify pub.pem -signature pure.sig pure.txt 2>&1")),
              "Verified OK");

    const std::string nonce = "bm9uY2UtMTIzNA==";  // "nonce-1234"
    const std::string line = call("VOZE_SignDataEx", {{"cstrOptPIN", kPin},
                                                      {"cstrData", "with nonce"},
                                                      {"cstrNonce", nonce},
                                                      {"iFlags", "0"},
                                                      {"iHashFlag", "4"}});
    ASSERT_FALSE(line.empty()) << lastError();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(signer(line, "with nonce"), "subject=CN=cert1");
    const std::string mac = call("GetTMAC");
    ASSERT_EQ(mac.size(), 65u) << mac;
    std::string key;
    for (int i = 0; i < 32; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X",
                      std::stoi(std::string(vozetest::kAKey + 2 * i, 2), nullptr, 16) ^
                          std::stoi(std::string(vozetest::kBKey + 2 * i, 2), nullptr, 16));
        key += pair;
    }
    writeAll(file("mac-in"), "nonce-1234" + line);
    EXPECT_EQ(shell(token->folder(), "openssl dgst -sha256 -binary mac-in | openssl enc -aes-256-cbc -K " +
                                         key + " -iv 00000000000000000000000000000000 | base64 -w64"),
              mac);

    // A nonce that is not Base64 signs nothing and leaves the MAC alone.
    EXPECT_EQ(call("VOZE_SignDataEx", {{"cstrData", "x"}, {"cstrNonce", "***"}, {"iFlags", "0"}}), "");
    EXPECT_EQ(dialogRuns(), "");
    EXPECT_EQ(call("GetTMAC"), mac);
}

// Certificate fields and government types of certificates the page holds.
TEST_F(VozeDaemon, CertificateFields) {
    startDaemon();
    const std::string cert1 = token->base64("cert1");
    const std::string org = token->base64("org");
    EXPECT_EQ(
        call("CAPICertGetSubject", {{"cstrCert", cert1}, {"iFlags", "0"}}).find("cert1") != std::string::npos,
        true);
    EXPECT_EQ(call("CAPICertGetSerialNumber", {{"cstrCert", cert1}}),
              trimmed(shell(token->folder(), "openssl x509 -in cert1.pem -noout -serial | cut -d= -f2")));
    EXPECT_EQ(call("VOZE_GetCertType", {{"cstrCert", cert1}}), "101");
    EXPECT_EQ(call("VOZE_GetTailOfCitizenID", {{"bCert", cert1}}), "5678");
    EXPECT_EQ(call("VOZE_GetCertType", {{"cstrCert", org}}), "114");
    EXPECT_EQ(call("VOZE_GetCertTypeOID", {{"cstrCert", org}}), "2.16.886.1.100.3.2.49");
    EXPECT_EQ(call("VOZE_GetOrganizationID", {{"cstrCert", org}}), "98765432");
    EXPECT_EQ(call("VOZE_GetEntityOID", {{"cstrCert", org}}), "2.16.886.1.100.4.7");
    EXPECT_EQ(call("VOZE_GetCertType", {{"cstrCert", token->base64("enc")}}), "70");
    EXPECT_EQ(call("VOZE_GetCertType", {{"cstrCert", token->base64("plain")}}), "-1");
    EXPECT_EQ(lastError(), "5050");
    EXPECT_EQ(call("VOZE_DetectCard", {{"iFlags", "0"}}), "0");
}

// The slot by reader name, with the module named bare and loaded from the daemon's folder.
TEST_F(VozeDaemon, SlotByReaderName) {
    startDaemon();
    EXPECT_EQ(call("P11SetSlotByReaderName", {{"cstrReaderName", "SoftHSM"}}), "0");
    EXPECT_EQ(call("P11SetSlotByReaderName", {{"cstrReaderName", "No Such Reader"}}), "9056");
    EXPECT_EQ(call("P11SetSlotByReaderName", {{"cstrReaderName", ""}}), "5005");
    EXPECT_EQ(call("VOZE_VerifyPIN", {{"cstrPIN", kPin}}), "0");
}

// Who leaves a library of the card module's name in /tmp, the copies' parent folder.
struct Planter {
    const char* name;
    bool asPage;  // through a page's WriteFile; else as another local user
};

class PlantedModule : public VozeDaemon, public testing::WithParamInterface<Planter> {};

// The library planted where a session copy's own folder or its parent would lead a search is
// never loaded: the slot is set with the real module, which lies in the daemon's folder only.
TEST_P(PlantedModule, NeverRuns) {
    const std::string planted = "/tmp/libGovCard_p11v1_V1351.so";
    std::ifstream in(KALMORA_PLANTED_MODULE, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    ASSERT_FALSE(bytes.str().empty());
    // Stands in for the search path an installed copy had ($ORIGIN/.. of a copy in /tmp is /tmp):
    // a module named bare and looked up by the loader would be found there first.
    const std::vector<std::string> searchTmp{"LD_LIBRARY_PATH=/tmp"};
    if (GetParam().asPage) {
        startDaemon({}, {{KALMORA_SOFTCERT_ADAPTER, "Rendwick/RendwickKvCryptAdapter.so"}}, searchTmp);
        auto reply = KalmoraRig::post(json({{"FunctionName", "GetVersion"},
                                            {"LibDir", "Rendwick"},
                                            {"ComName", "RendwickKvCryptAdapter"},
                                            {"minServerVersion", "1.3.23.1214"}}),
                                      kOrigin);
        const std::string writer = reply.json["SessionID"];
        ASSERT_FALSE(writer.empty()) << reply.body;
        reply = KalmoraRig::post(json({{"SessionId", writer},
                                       {"FunctionName", "WriteFile"},
                                       {"cstrdata", KalmoraRig::base64(bytes.str())},
                                       {"cstrFilePath", planted},
                                       {"iFlags", "4096"}}),
                                 kOrigin);
        ASSERT_EQ(reply.result(), "0") << reply.body;
    } else {
        writeAll(planted, bytes.str());
        chmod(planted.c_str(), 0755);
        if (chown(planted.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a file to another user";
        startDaemon({}, {}, searchTmp);
    }
    ASSERT_TRUE(std::filesystem::exists(planted));
    EXPECT_EQ(call("P11SetSlotByReaderName", {{"cstrReaderName", "SoftHSM"}}), "0");
    EXPECT_EQ(call("VOZE_VerifyPIN", {{"cstrPIN", kPin}, {"iFlags", "0"}}), "0");
    EXPECT_FALSE(std::filesystem::exists(planted + ".ran"));
}

INSTANTIATE_TEST_SUITE_P(VozeDaemon, PlantedModule,
                         testing::Values(Planter{"by_page", true}, Planter{"by_other_user", false}),
                         [](const testing::TestParamInfo<Planter>& info) {
                             return std::string(info.param.name);
                         });

// A PKCS#12 file made by openssl: parsed into kept texts, and signing with certificate and key.
TEST_F(VozeDaemon, Pkcs12Signing) {
    startDaemon();
    shell(token->folder(),
          "openssl pkcs12 -export -in org.pem -inkey org.key -passout pass:p12pass -out org.p12");
    EXPECT_EQ(call("GetRtnCertificate"), "");
    EXPECT_EQ(lastError(), "5100");
    EXPECT_EQ(call("CryptParsePKCS12", {{"pfxpath", file("org.p12")}, {"cstrpass", "wrong"}}), "5071");
    ASSERT_EQ(call("CryptParsePKCS12", {{"pfxpath", file("org.p12")}, {"cstrpass", "p12pass"}}), "0");
    const std::string cert = call("GetRtnCertificate");
    const std::string key = call("GetRtnPrivateKey");
    EXPECT_EQ(call("GetRtnPrivateKey"), key);
    const std::string signature = call("CryptSign", {{"cstrCert", cert},
                                                     {"cstrKey", key},
                                                     {"cstrKeyPass", "p12pass"},
                                                     {"cstrData", "p12 data"},
                                                     {"iFlags", "0"},
                                                     {"iKeyUsage", "0"},
                                                     {"iHashFlag", "4"}});
    EXPECT_EQ(signer(signature, "p12 data"), "subject=CN=org") << lastError();
    EXPECT_EQ(call("CryptSign", {{"cstrCert", cert},
                                 {"cstrKey", key},
                                 {"cstrKeyPass", "p12pass"},
                                 {"cstrData", "x"},
                                 {"iKeyUsage", "64"}}),
              "");
    EXPECT_EQ(lastError(), "5017");
}

// The PIN from the password window, the command lines sent, and the codes passed on.
TEST_F(VozeDaemon, DialogsThroughFakePrograms) {
    startDaemon({{"qtTestPass", std::string("0,") + kPin},
                 {"qtTestDeviceDetect", "5073"},
                 {"qtTestCaptcha", "5038"},
                 {"qtSelectFile", "0,2F746D702F6120622E706678"}});
    EXPECT_EQ(
        call("SetDialogString", {{"DialogID", "28001"}, {"Location", "51005"}, {"Contents", "Card PIN"}}),
        "0");
    EXPECT_EQ(
        call("SetDialogString", {{"DialogID", "28001"}, {"Location", "51007"}, {"Contents", "Type it"}}),
        "0");
    EXPECT_EQ(signer(call("VOZE_SignData", {{"cstrData", "typed pin"}, {"iFlags", "0"}, {"iHashFlag", "4"}}),
                     "typed pin"),
              "subject=CN=cert1");
    EXPECT_EQ(call("DetectReplug", {{"cstrReader", "Reader 0"}, {"iFlags", "65536"}}), "5073");
    EXPECT_EQ(call("DetectReplug", {{"cstrReader", "Reader 0"}, {"iFlags", "32768"}}), "5038");
    EXPECT_EQ(call("DetectReplug", {{"iFlags", "0"}}), "5001");
    EXPECT_EQ(call("KvwxSelectFileDlg"), "/tmp/a b.pfx") << lastError();
    EXPECT_EQ(dialogRuns(),
              "qtTestPass\n2\n0\nCard PIN\nType it\n--\n"
              "qtTestDeviceDetect\n60\n0\n65536\n--\n"
              "qtTestCaptcha\n1\n1\n0\n1\n0\n--\n"
              "qtSelectFile\n1\n0\n--\n");
}

TEST_F(VozeDaemon, CancelledPasswordWindowSignsNothing) {
    startDaemon({{"qtTestPass", "5070,"}});
    EXPECT_EQ(call("VOZE_SignData", {{"cstrData", "x"}, {"iFlags", "0"}}), "");
    EXPECT_EQ(lastError(), "5070");
    EXPECT_EQ(call("VOZE_VerifyPIN", {{"iFlags", "0"}}), "5070");
}

// The page's origin must be on the bank's list; under the key check a missing key refuses
// the call before any PIN dialog.
TEST_F(VozeDaemon, OriginAndKeyChecks) {
    startDaemon({{"qtTestPass", std::string("0,") + kPin}});
    auto refused = KalmoraRig::post(
        json({{"FunctionName", "GetVersion"}, {"PathID", kPathId}, {"minServerVersion", "1.3.23.1214"}}),
        "https://elsewhere.example");
    EXPECT_EQ(refused.json.count("SessionID"), 0u) << refused.body;
    EXPECT_EQ(call("VOZE_SignData",
                   {{"AdapterJsonKeyCheck", "true"}, {"cstrData", "x"}, {"iFlags", "0"}, {"iHashFlag", "4"}}),
              "61016");
    EXPECT_EQ(dialogRuns(), "");
}

// No PIN in the log file or on the console, with logging at its most detailed.
TEST_F(VozeDaemon, NoPinInLog) {
    startDaemon({{"qtTestPass", std::string("0,") + kPin}});
    ASSERT_FALSE(signData("logged").empty());
    ASSERT_EQ(call("VOZE_VerifyPIN", {{"cstrPIN", kPin}}), "0");
    ASSERT_EQ(call("VOZE_SignDataInit", {{"lFlags", "0"}}), "0");
    ASSERT_EQ(call("VOZE_SignDataFinal"), "0");
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(kLogFolder))
        logs += readAll(entry.path().string());
    ASSERT_NE(logs.find("VOZE_SignData"), std::string::npos) << "the log was not written";
    EXPECT_EQ(logs.find(kPin), std::string::npos);
    EXPECT_EQ(daemon->output().find(kPin), std::string::npos);
}

}  // namespace
