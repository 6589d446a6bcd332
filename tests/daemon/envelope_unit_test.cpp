// Message envelope: the hex SHA helpers against the openssl command, building,
// JSON round trip, tampering and the age rule of verification.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../util/UtilTestSupport.h"
#include "Handles.h"
#include "Message.h"
#include "Tool.h"
#include "ToolFile.h"

namespace {

using Text = Kalmora::c_unique_ptr<char>;
// Takes ownership of the text a helper returns, so it is released even when a failed ASSERT leaves
// the test early.
Text own(char* text) {
    return Kalmora::to_c_unique(text);
}

// Upper-case hex digest of the bytes by the openssl command.
std::string opensslDigest(const char* algorithm, const std::string& data) {
    // The bytes go through a file, so the shell never interprets line ends or non-ASCII characters
    // in them.
    TempDir folder;
    writeAll(folder.file("input"), data);
    std::string output =
        utiltest::runCommand(std::string("openssl dgst -") + algorithm + " -r " + folder.file("input"));
    // With -r the command prints the digest, a blank and then the file name; only what precedes
    // the blank is kept.
    output = output.substr(0, output.find(' '));
    // The cast matters because toupper is undefined for a negative char.
    for (char& c : output) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return output;
}

// The algorithm's name serves twice: as the option of openssl dgst and as the suffix of the test's
// name.
struct DigestCase {
    const char* algorithm;
    char* (*function)(const char*);
};

class ShaHex : public ::testing::TestWithParam<DigestCase> {};

TEST_P(ShaHex, MatchesOpensslCommand) {
    // Empty, short, longer than one hash block with a line end inside, and bytes above 0x7F, which
    // are negative where char is signed.
    const std::string inputs[] = {"", "abc", std::string(1000, 'x') + "\r\nline two",
                                  "\xE4\xB8\xAD\xE6\x96\x87"};
    for (const std::string& input : inputs) {
        Text digest = own(GetParam().function(input.c_str()));
        // Stops here on null, since the comparison below reads the digest as a C string.
        ASSERT_TRUE(digest) << input;
        EXPECT_EQ(opensslDigest(GetParam().algorithm, input), digest.get()) << "input of " << input.size();
    }
    // A null input gives null, unlike the empty string, which has a digest.
    EXPECT_EQ(nullptr, GetParam().function(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, ShaHex,
                         ::testing::Values(DigestCase{"sha1", SHA1}, DigestCase{"sha224", SHA224},
                                           DigestCase{"sha256", SHA256}, DigestCase{"sha384", SHA384},
                                           DigestCase{"sha512", SHA512}),
                         [](const auto& info) { return std::string(info.param.algorithm); });

TEST(ShaHex, KnownDigestAndHexText) {
    EXPECT_STREQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
                 own(SHA256("abc")).get());
    // 0x0A needs its leading zero, and the final 0x00 shows that the length, not a NUL byte, ends
    // the input.
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00};
    EXPECT_STREQ("0AFF00", own(StringToHex(bytes, sizeof bytes)).get());
    EXPECT_EQ(nullptr, StringToHex(nullptr, 3));
}

using Envelope = Kalmora::free_with_ptr<KalmoraMessage, KalmoraMessageFinal>;

// Puts the four parts back into one hex number: "68a", "1b2c", "3" and "" give "68a1b2c3".
std::string joinedTime(const KalmoraMessage& m) {
    return std::string(m.TimeValue1) + m.TimeValue2 + m.TimeValue3 + m.TimeValue4;
}

// An envelope dated at the given seconds count, with a valid hash over it.
Envelope envelopeAt(long long secondsCount) {
    // The date can only be chosen through the JSON form; the "x" hash is a filler, replaced below.
    // A failed parse is returned as null, so callers must check.
    char json[256];
    std::snprintf(
        json, sizeof json,
        "{\"From\":\"a\", \"To\":\"b\", \"Instruction\":\"i\", \"Message\":\"m\", \"TimeValue\":\"%llx\", "
        "\"HashValue\":\"x\"}",
        secondsCount);
    Envelope envelope(getKalmoraMessage(json));
    if (envelope) {
        // The envelope owns its hash text, so the old one is freed before the pointer is
        // overwritten. The new hash covers the other members, not this one.
        std::free(envelope->HashValue);
        envelope->HashValue = getKalmoraMessageHash(envelope.get());
    }
    return envelope;
}

TEST(Envelope, FreshEnvelopeVerifiesAndSurvivesJson) {
    Envelope made(getKalmoraMessage("BankRendwickKalmora.exe", "BankRendwickKalmoraMonitor.exe",
                                    "KalmoraInstruction_Stop", "text"));
    ASSERT_TRUE(made);
    // SHA-512 gives 64 bytes, hence 128 hex digits.
    EXPECT_EQ(128u, std::strlen(made->HashValue));
    EXPECT_TRUE(verifyMessage(made.get()));

    // Today's seconds count has 8 hex digits: parts of 3, 4, 1 and 0 characters.
    EXPECT_EQ(3u, std::strlen(made->TimeValue1));
    EXPECT_EQ(4u, std::strlen(made->TimeValue2));
    EXPECT_EQ(1u, std::strlen(made->TimeValue3));
    EXPECT_EQ(0u, std::strlen(made->TimeValue4));
    const long stamped = std::strtol(joinedTime(*made).c_str(), nullptr, 16);
    // The clock may tick once between the stamping and this reading.
    EXPECT_LE(getTimeValue() - stamped, 1);

    Text json = own(KalmoraMessageToJson(made.get()));
    ASSERT_TRUE(json);
    Envelope read(getKalmoraMessage(json.get()));
    ASSERT_TRUE(read);
    EXPECT_STREQ(made->From, read->From);
    EXPECT_STREQ(made->To, read->To);
    EXPECT_STREQ(made->Instruction, read->Instruction);
    EXPECT_STREQ(made->Message, read->Message);
    EXPECT_EQ(joinedTime(*made), joinedTime(*read));
    EXPECT_STREQ(made->HashValue, read->HashValue);
    // This also depends on the round trip being quick: an envelope three seconds old is refused.
    EXPECT_TRUE(verifyMessage(read.get()));
}

TEST(Envelope, AnyChangedMemberFailsVerification) {
    char* KalmoraMessage::*members[] = {&KalmoraMessage::From, &KalmoraMessage::To,
                                        &KalmoraMessage::Instruction, &KalmoraMessage::Message};
    for (auto member : members) {
        // A new envelope each round, so exactly one member differs from what was hashed.
        Envelope envelope(getKalmoraMessage("from", "to", "instruction", "message"));
        ASSERT_TRUE(envelope);
        char*& text = (*envelope).*member;
        // Always a real change of the same length: "from" becomes "0rom", and a leading '0' would
        // become '1'.
        text[0] = text[0] == '0' ? '1' : '0';
        EXPECT_FALSE(verifyMessage(envelope.get()));
    }
}

// All three envelopes carry a matching hash, so only their date can decide the outcome.
TEST(Envelope, AgeRule) {
    const long now = getTimeValue();
    Envelope current = envelopeAt(now);
    ASSERT_TRUE(current);
    EXPECT_TRUE(verifyMessage(current.get()));
    Envelope old = envelopeAt(now - 3);
    ASSERT_TRUE(old);
    EXPECT_FALSE(verifyMessage(old.get()));
    // Five seconds ahead leaves room for the clock to move on before the check.
    Envelope ahead = envelopeAt(now + 5);
    ASSERT_TRUE(ahead);
    EXPECT_FALSE(verifyMessage(ahead.get()));
}

TEST(Envelope, MissingMembers) {
    EXPECT_EQ(nullptr, getKalmoraMessage(nullptr, "to", "i", "m"));
    EXPECT_EQ(nullptr, getKalmoraMessage("from", nullptr, "i", "m"));
    EXPECT_EQ(nullptr, getKalmoraMessage("from", "to", "i", nullptr));
    // The cast selects the overload that parses JSON.
    EXPECT_EQ(nullptr, getKalmoraMessage(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(verifyMessage(nullptr));
    EXPECT_EQ(nullptr, KalmoraMessageToJson(nullptr));

    // Without an instruction the envelope exists and hashes "(null)", but has no JSON form.
    Envelope bare(getKalmoraMessage("from", "to", nullptr, "m"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(nullptr, bare->Instruction);
    EXPECT_TRUE(verifyMessage(bare.get()));
    EXPECT_EQ(nullptr, KalmoraMessageToJson(bare.get()));
    // The hashed text has one separator, the "\r" after the time; the other members simply follow
    // one another.
    const std::string input = std::string("fromto") + joinedTime(*bare) + "\r(null)m";
    EXPECT_STREQ(own(SHA512(input.c_str())).get(), bare->HashValue);
    KalmoraMessageFinal(nullptr);
}

TEST(Envelope, NothingIsSent) {
    // A complete set of arguments reports failure just as the null ones do.
    EXPECT_FALSE(sendIPCMsg("BankRendwickKalmora.exe", "BankRendwickKalmoraMonitor.exe",
                            "KalmoraInstruction_Stop", ""));
    EXPECT_FALSE(sendIPCMsg(nullptr, nullptr, nullptr, nullptr));
    stopMessageReceiver();
}

}  // namespace
