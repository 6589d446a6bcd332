// The QML program's back-end: the display text and its decoders, the globals the windows and
// the dispatcher share, and card presence polled against pcscd with the virtual reader.
#include <gtest/gtest.h>

#include <QString>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Language.h"
#include "PcscRig.h"
#include "backend.h"
#include "read.h"
#include "sendpassword.h"

namespace {

// One row of the decoder table: the text given, the result code expected and, for result 0, the
// decoded bytes. The bytes are compared as a C string, so a row can't expect a zero byte.
struct Base64Case {
    const char* name;
    const char* text;
    int result;
    const char* bytes;
};

class Base64DecodeCases : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64DecodeCases, Decodes) {
    const Base64Case& c = GetParam();
    unsigned char out[64] = {};
    unsigned long length = 0;
    long consumed = 0;
    long size = static_cast<long>(std::strlen(c.text));
    // The size passed is the text's length without its terminator.
    EXPECT_EQ(Base64Decode(c.text, size, out, &length, &consumed), c.result);
    if (c.result == 0) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes);
        // A successful decode reports the whole input as consumed, even where it stopped early:
        // "QUJD!RA==" yields three bytes but counts all nine characters.
        EXPECT_EQ(consumed, size);
    }
}

// Whitespace between groups is skipped. A character outside the alphabet ends the decoding quietly
// after a whole group, but inside a group, as in "QUJ!", it is error 5005. A lone last character
// still yields a byte: R is 17, and its six bits shifted left by two give 68, the letter D.
INSTANTIATE_TEST_SUITE_P(
    Qml, Base64DecodeCases,
    testing::Values(Base64Case{"full", "QUJD", 0, "ABC"}, Base64Case{"one_pad", "QUI=", 0, "AB"},
                    Base64Case{"two_pads", "QQ==", 0, "A"},
                    Base64Case{"whitespace", "QUJD\n  RA==", 0, "ABCD"},
                    Base64Case{"pad_first", "=QUJD", 5005, ""}, Base64Case{"one_before_pad", "Q=", 5005, ""},
                    Base64Case{"stop_after_group", "QUJD!RA==", 0, "ABC"},
                    Base64Case{"bad_end", "QUJ!", 5005, ""}, Base64Case{"lone_last", "QUJDR", 0, "ABCD"}),
    [](const testing::TestParamInfo<Base64Case>& info) { return std::string(info.param.name); });

TEST(QmlDisplayText, LengthOnlyAndKeySizes) {
    unsigned long length = 0;
    // With no output buffer the call only measures: eight characters make two groups of three
    // bytes. The consumed count may be null too.
    EXPECT_EQ(Base64Decode("QUJDQUJD", 8, nullptr, &length, nullptr), 0);
    EXPECT_EQ(length, 6u);

    unsigned char key[32] = {};
    unsigned char block[32] = {};
    unsigned char* out = nullptr;
    unsigned outLength = 0;
    // A key of 20 bytes is refused with 5001. With a valid 32-byte key, 20 bytes of cipher text
    // give 5002, as they are not a multiple of the 16-byte block. Neither refusal hands out a
    // buffer.
    EXPECT_EQ(AESDecrypt(key, 20, block, 16, &out, &outLength, 1, 1), 5001);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(AESDecrypt(key, 32, block, 20, &out, &outLength, 1, 1), 5002);
    EXPECT_EQ(out, nullptr);
}

// Enciphers with the openssl command, so our decryption is checked against another one.
std::string opensslEncrypt(const std::string& plainHex, bool padding) {
    // The hex becomes raw bytes before enciphering, and the cipher text comes back as hex. xxd
    // breaks long output into lines, so tr joins them for bytesOfHex. Without padding, openssl
    // needs whole 16-byte blocks.
    std::string command = "printf '" + plainHex + "' | xxd -r -p | openssl enc -aes-256-cbc " +
                          (padding ? "" : "-nopad ") + "-K " + KALMORA_DISPLAY_KEY + " -iv " +
                          KALMORA_DISPLAY_IV + " | xxd -p | tr -d '\\n'";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    return out;
}

std::string bytesOfHex(const std::string& hex) {
    std::string bytes;
    // Takes two digits at a time, so "4b61" gives the bytes 0x4b and 0x61; an odd last digit is
    // dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

TEST(QmlDisplayText, DecryptsWhatOpensslEnciphersAndReadsThePadByte) {
    std::string key = bytesOfHex(KALMORA_DISPLAY_KEY);
    struct Case {
        const char* name;
        std::string plainHex;
        bool padding;
        int result;
        size_t length;
    };
    // The last plain byte is the pad count. Seven bytes get nine bytes of value 9, and removing
    // them leaves 7. The unpadded rows are 15 bytes of 0x44 plus a chosen last byte: 0 removes
    // nothing and leaves 16, while 0x11 is 17, more than a block, and 0xff is -1 as a signed char,
    // so both fail.
    const Case cases[] = {
        {"padded by openssl", "4b616c6d6f7261", true, 0, 7},
        {"last byte 0 loses nothing", std::string(30, '4') + "00", false, 0, 16},
        {"last byte 17", std::string(30, '4') + "11", false, 5002, 0},
        {"last byte read signed", std::string(30, '4') + "ff", false, 5002, 0},
    };
    for (const Case& c : cases) {
        std::string cipher = bytesOfHex(opensslEncrypt(c.plainHex, c.padding));
        // An empty result means the openssl pipeline produced nothing, which would otherwise look
        // like a decryption failure.
        ASSERT_FALSE(cipher.empty()) << c.name;
        unsigned char* out = nullptr;
        unsigned outLength = 0;
        EXPECT_EQ(AESDecrypt(reinterpret_cast<const unsigned char*>(key.data()), 32,
                             reinterpret_cast<const unsigned char*>(cipher.data()),
                             static_cast<int>(cipher.size()), &out, &outLength, 1, 1),
                  c.result)
            << c.name;
        if (c.result == 0) {
            EXPECT_EQ(outLength, c.length) << c.name;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.length),
                      bytesOfHex(c.plainHex).substr(0, c.length))
                << c.name;
        }
        // The caller frees the buffer; it starts as null, for which free does nothing.
        std::free(out);
    }
}

TEST(QmlDisplayText, StepSetsTheCountDownOnlyWhenTheTextDecrypts) {
    BackEnd backend;
    EXPECT_EQ(backend.getCountDownTime(), 300);
    EXPECT_TRUE(backend.getDisplayData().startsWith(QString::fromUtf8("付款日期：2016.02.15\n")));
    EXPECT_EQ(backend.getDisplayData().count('\n'), 16);

    EXPECT_EQ(KvQBHO_sendString("QUJD", 60, 0), 5002);  // three bytes: no whole block
    // The refused text came with 60 seconds, yet the earlier count-down stands.
    EXPECT_EQ(CountDownTime, 300);
    EXPECT_EQ(KvQBHO_sendString(BuiltInDisplayText, 60, 0), 0);
    EXPECT_EQ(CountDownTime, 60);
    EXPECT_EQ(backend.getDisplayData(), "\n");
    // Zero or negative seconds select the default of 300. The first pass shows the 60 set above
    // being replaced.
    for (int seconds : {0, -5}) {
        EXPECT_EQ(KvQBHO_sendString(BuiltInDisplayText, seconds, 0), 0);
        EXPECT_EQ(CountDownTime, 300);
    }
    // A null text is refused and also clears the shared display text.
    EXPECT_EQ(KvQBHO_sendString(nullptr, 60, 0), 5005);
    EXPECT_TRUE(DisplayData.isEmpty());
}

TEST(QmlBackEnd, ResultCodeAndPaths) {
    // A window that hands back nothing reports a cancel.
    EXPECT_EQ(geterrorcode(), 5070);
    BackEnd backend;
    SendPassword send;
    // The code set on BackEnd doesn't reach geterrorcode; only the one set through SendPassword
    // does.
    backend.setErrorCode(5);
    EXPECT_EQ(geterrorcode(), 5070);
    send.setErrorcode(5);
    EXPECT_EQ(geterrorcode(), 5);

    // A chosen file's URL becomes its path with the URL's own decoding; typed text stays.
    const std::pair<const char*, const char*> paths[] = {
        {"file:///tmp/a%23b%25c%3Fd.p12", "/tmp/a#b%c?d.p12"},
        {"file:///tmp/%E6%86%91%E8%AD%89.pfx", "/tmp/憑證.pfx"},
        {"/home/user/typed#name", "/home/user/typed#name"},
    };
    for (const auto& [given, path] : paths) {
        send.setPath(QString::fromUtf8(given));
        EXPECT_EQ(getpath(), QString::fromUtf8(path)) << given;
    }

    EXPECT_EQ(send.get_randomvalue(), send.get_randomvalue());  // within one second
    sendcharlist_toUI("ab");
    // The answer has six characters even when the list offers just two.
    EXPECT_EQ(send.get_Answer().size(), 6);
    EXPECT_EQ(send.get_charlist(), "ab");
}

// Card presence with pcscd and the two virtual readers.
class QmlCardPresence : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        // Skipping here keeps the test body from starting pcscd outside a private namespace.
        if (!KalmoraRig::enterPcscNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
    }
    KalmoraRig::VirtualCard::Options card(int reader, bool inserted = true) {
        KalmoraRig::VirtualCard::Options options;
        options.reader = reader;
        options.inserted = inserted;
        return options;
    }
};

TEST_F(QmlCardPresence, NoReaderCountsAsPresent) {
    KalmoraRig::Pcscd pcscd(false);
    ASSERT_TRUE(pcscd.running());
    ReadFile read;
    // Result 0 stands for a card present and 14 for none.
    EXPECT_EQ(read.readfilefirst(), 0);
    EXPECT_EQ(read.readfile(), 0);
}

// readfilefirst judges the readers as they are now, while readfile changes its answer only when
// both agree. The steps therefore build on each other: the same mixed state reads 14 after two
// empty readers, but 0 after two cards.
TEST_F(QmlCardPresence, ReadersMustAgree) {
    KalmoraRig::Pcscd pcscd;
    ASSERT_TRUE(pcscd.running());
    ReadFile read;
    EXPECT_EQ(read.readfilefirst(), 14);  // two empty readers
    EXPECT_EQ(read.readfile(), 14);
    {
        KalmoraRig::VirtualCard one(card(0));
        ASSERT_TRUE(one.running());
        EXPECT_EQ(read.readfilefirst(), 14);  // one reader without a card is enough
        EXPECT_EQ(read.readfile(), 14);       // they disagree: the last agreed state stands
        KalmoraRig::VirtualCard two(card(1));
        ASSERT_TRUE(two.running());
        // Polled before readfilefirst, so readfile itself has to notice that both readers now hold
        // a card.
        EXPECT_EQ(read.readfile(), 0);
        EXPECT_EQ(read.readfilefirst(), 0);
        ASSERT_TRUE(two.remove());
        EXPECT_EQ(read.readfile(), 0);  // still the last agreed state
    }
    // Leaving the block ended the first card too. pcscd needs time to notice, and a poll before
    // that could still see a card in reader 0 and keep the old 0.
    ASSERT_TRUE(KalmoraRig::waitForCard(KalmoraRig::Pcscd::readerName(0), false));
    EXPECT_EQ(read.readfile(), 14);
}

}  // namespace
