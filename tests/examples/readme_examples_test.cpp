// The README's shell examples, run as written against a running daemon: each block marked
// "<!-- example: NAME -->" is run by bash from a folder laid out like the source tree after
// scripts/run, and what it prints must be the block marked "<!-- output: NAME -->" beside it
// (none: nothing). A README that loses an example, or whose example no longer works or
// prints something else, fails here. A block marked "<!-- excerpt: FILE -->" must stand as
// it is in that file of the tree.
#include <string>
#include <vector>

#include "BankPageTest.h"
#include "ReadmeBlocks.h"
#include "VozeTest.h"

namespace {

class ReadmeExampleTest : public BankPageTest {
  protected:
    void SetUp() override {
        BankPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        readme::layOutTree(work, daemon->folder());
    }

    // Runs the named examples one after another in one shell; what they print (standard
    // error too), or the failure with the daemon's console.
    void expectExamples(const std::vector<std::string>& names) {
        const auto examples = readme::blocks("example");
        const auto outputs = readme::blocks("output");
        std::string script;
        std::string expected;
        for (const std::string& name : names) {
            ASSERT_EQ(examples.count(name), 1u) << "the README has no example " << name;
            script += examples.at(name);
            // An example that prints nothing shows no output.
            if (outputs.count(name) != 0) expected += outputs.at(name);
        }
        KalmoraRig::Command c = readme::run(script, work, {"HOME=" + work});
        EXPECT_EQ(c.status, 0) << c.out;
        EXPECT_EQ(c.out, expected);
    }
};

TEST_F(ReadmeExampleTest, FirstSignatureWithCurl) {
    expectExamples({"curl-helpers", "first-signature"});
}

TEST_F(ReadmeExampleTest, DigestAndTextKeysOfTheSoftwareCertificate) {
    expectExamples({"curl-helpers", "first-signature", "softcert-digest", "softcert-text-keys"});
}

TEST_F(ReadmeExampleTest, ValueStoreHandsAValueToAnotherPageOfTheBank) {
    expectExamples({"curl-helpers", "value-store"});
}

// The government-card steps: the daemon already runs with the token's conf in its
// environment, as the README has the developer start it after making the token.
class ReadmeGovCardTest : public ReadmeExampleTest {
  protected:
    Daemon::Options options() override {
        Daemon::Options o;
        o.adapters = {{"Rendwick", "RendwickVOZECryptAdapter"}};
        o.adapterFile = KALMORA_VOZE_ADAPTER;
        o.environment = {"KALMORA_BANK_DOMAIN=*.bank.example",
                         "SOFTHSM2_CONF=" + scratch.path() + "/kalmora-token/softhsm2.conf"};
        return o;
    }
};

TEST_F(ReadmeGovCardTest, TestTokenSignsThroughTheDaemon) {
    expectExamples({"curl-helpers", "govcard-token", "govcard-sign"});
}

TEST(ReadmeExcerptTest, ExcerptsStandInTheirFiles) {
    const auto excerpts = readme::blocks("excerpt", "[a-z0-9/._-]+");
    EXPECT_FALSE(excerpts.empty()) << "the README shows no excerpt";
    for (const auto& [file, text] : excerpts)
        EXPECT_NE(readAll(std::string(KALMORA_SOURCE_DIR) + "/" + file).find(text), std::string::npos)
            << "the README's excerpt of " << file << " is not in that file:\n"
            << text;
}

}  // namespace
