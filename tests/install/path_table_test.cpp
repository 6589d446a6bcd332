// The installed tree as the daemon's path table sees it: the build installed with cmake into
// the daemon's folder, the daemon started from there, and a page opening a session by each
// row's path id. The three adapters answer their version from both library folders; the
// rows of adapters that are not part of the system find no library.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "DaemonRig.h"

namespace {

struct PathRow {
    const char* name;
    const char* pathId;
    const char* answer;  // the adapter's version, or the daemon's code
};

constexpr const char* kSoftCert = "1.0.21.0317";
constexpr const char* kGovCard = "1.3.25.1020";
constexpr const char* kChipCard = "1.0.23.0528";
constexpr const char* kNotLoadable = "61902";

constexpr PathRow kRows[] = {
    {"Rendwick_KvCrypt", "26DDB1DA21BC45508C184B6601E2B5E6", kSoftCert},
    {"Rendwick_VOZECrypt", "C2616BA7881243829BCE1C192882F71E", kGovCard},
    {"Rendwick_WebATM", "0575E658E55E46E18F8540D84CE3F7AD", kChipCard},
    {"BankRendwick_KvCrypt", "27A69977871A41F580B5520DD49B6654", kSoftCert},
    {"BankRendwick_VOZECrypt", "17543329A7E24A4C9B99FCAB8E4CDAAF", kGovCard},
    {"BankRendwick_WebATM", "3EAF68AD07AF476D8B19B6CB70026A31", kChipCard},
    {"BankRendwick_EID", "A53955F5AC6E42209FE279A16152875F", kNotLoadable},
    {"BankRendwick_EID3", "B4B8C7F1BA04488E9CDC8AA535311FFC", kNotLoadable},
    {"BankRendwick_EID2", "9ACEFE2E6AF64FE59DD48D9EE5507149", kNotLoadable},
};

class InstalledPathTable : public testing::TestWithParam<PathRow> {
  protected:
    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        KalmoraRig::Daemon::Options options;
        options.adapters = {};  // the install brings them
        options.environment = {"KALMORA_BANK_DOMAIN=localhost"};
        options.start = false;
        daemon = std::make_unique<KalmoraRig::Daemon>(options);
        const KalmoraRig::Command install =
            KalmoraRig::run({"cmake", "--install", KALMORA_BINARY_DIR, "--prefix", daemon->folder()});
        ASSERT_EQ(install.status, 0) << install.out;
        ASSERT_TRUE(daemon->start()) << daemon->output();
    }
    void TearDown() override {
        if (!daemon) return;
        EXPECT_EQ(daemon->stopCleanly(), "");
        if (HasFailure()) std::cout << daemon->consoleTail();
    }
    std::unique_ptr<KalmoraRig::Daemon> daemon;
};

TEST_P(InstalledPathTable, RowOpensItsAdapter) {
    KalmoraRig::Reply opened = KalmoraRig::post(KalmoraRig::json({{"FunctionName", "GetVersion"},
                                                                  {"PathID", GetParam().pathId},
                                                                  {"minServerVersion", "1.3.23.1214"}}));
    EXPECT_EQ(opened.result(), GetParam().answer) << opened.body;
    if (opened.result() != kNotLoadable) {
        const KalmoraRig::Reply released = KalmoraRig::post(
            KalmoraRig::json({{"SessionId", opened.json["SessionID"]}, {"FunctionName", "KalmoraRelease"}}));
        EXPECT_EQ(released.result(), "<none>") << released.body;
    }
}

INSTANTIATE_TEST_SUITE_P(Install, InstalledPathTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<PathRow>& info) { return info.param.name; });

}  // namespace
