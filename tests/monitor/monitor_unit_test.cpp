// The monitor's modules: text sets and locale rule, the settings file and the log INI switch
// in a private /tmp, and the pid-based process control with the real daemon.
#include <gtest/gtest.h>

#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DaemonRig.h"
#include "MonitorFiles.h"
#include "MonitorTexts.h"
#include "ProcessLookup.h"
#include "ProgramControl.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string nameOf(const testing::TestParamInfo<int>& info) {
    return "code" + std::to_string(info.param);
}

TEST(MonitorTexts, LocaleRule) {
    const std::pair<const char*, int> cases[] = {
        {"zh_TW", TradChinese}, {"en_US", English}, {"ja_JP", Japanese}, {"zh_CN", SimpChinese},
        {"zh_HK", English},     {"zh_SG", English}, {"de_DE", English},  {"C", English}};
    for (const auto& [locale, code] : cases) EXPECT_EQ(languageOfLocale(locale), code) << locale;
}

class LoadStringCodes : public testing::TestWithParam<int> {};

TEST_P(LoadStringCodes, UnknownCodesGiveEnglish) {
    LoadString(Japanese);
    LoadString(GetParam());
    EXPECT_EQ(LastLanguage, English);
    EXPECT_STREQ(StartBuffer, "Start");
    EXPECT_STREQ(VersionBuffer, "Version:");
}
INSTANTIATE_TEST_SUITE_P(Monitor, LoadStringCodes, testing::Values(0, 3, 16), nameOf);

TEST(MonitorTexts, EverySetFillsEveryBuffer) {
    struct Set {
        int code;
        const char* start;
        const char* about;
        const char* version;
    };
    const Set sets[] = {{TradChinese, "啟動", "關於", "版本："},
                        {English, "Start", "About", "Version:"},
                        {Japanese, "起動する", "バージョン情報", "バージョン："},
                        {SimpChinese, "启动", "关于", "版本："}};
    for (const Set& set : sets) {
        LoadString(set.code);
        EXPECT_EQ(LastLanguage, set.code);
        EXPECT_STREQ(StartBuffer, set.start);
        EXPECT_STREQ(AboutBuffer, set.about);
        EXPECT_STREQ(VersionBuffer, set.version);
    }
    // No tail of the longer Japanese text stays behind the English one.
    LoadString(Japanese);
    LoadString(English);
    const char expected[MonitorTextSize] = "Debug mode";
    EXPECT_EQ(memcmp(DebugModeBuffer, expected, MonitorTextSize), 0);
}

// Tests on the daemon's folder, each in a private /tmp.
class MonitorFolder : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        fs::remove_all(folder);
        AutoCheckUpdate = true;
    }
    void makeFolder(mode_t mode = 0700) {
        fs::create_directory(folder);
        chmod(folder, mode);
    }
    const char* folder = "/tmp/BankRendwickKalmora";
};

TEST_F(MonitorFolder, SettingsFile) {
    struct Case {
        const char* name;
        const char* before;  // null: no file
        const char* after;
        bool value;
    };
    const Case cases[] = {
        {"missing", nullptr, "autocheckupdate=true\r\n", true},
        {"empty", "", "autocheckupdate=true\r\n", true},
        {"false kept", "autocheckupdate=false\r\n", "autocheckupdate=false\r\n", false},
        {"both: true wins", "autocheckupdate=false\nautocheckupdate=true\n",
         "autocheckupdate=false\nautocheckupdate=true\n", true},
        {"other text replaced", "auto=1\n", "autocheckupdate=true\r\n", true},
    };
    makeFolder();
    for (const Case& c : cases) {
        fs::remove(ConfigFile);
        if (c.before) writeAll(ConfigFile, c.before);
        AutoCheckUpdate = true;  // its value at program start
        loadSettings();
        EXPECT_EQ(readAll(ConfigFile), c.after) << c.name;
        EXPECT_EQ(AutoCheckUpdate, c.value) << c.name;
    }
}

TEST_F(MonitorFolder, NoWriteIntoAFolderOthersCouldHavePrepared) {
    // No folder yet (first start): nothing is created.
    loadSettings();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(addLogIni());
    EXPECT_FALSE(fs::exists(folder));

    // A folder anyone may write to: a planted link would aim the write at another file.
    makeFolder(0777);
    writeAll("/tmp/victim", "precious\n");
    fs::create_symlink("/tmp/victim", ConfigFile);
    fs::create_symlink("/tmp/victim", LogIniFile);
    loadSettings();
    EXPECT_FALSE(addLogIni());
    EXPECT_EQ(readAll("/tmp/victim"), "precious\n");

    // Nor is what others could have put there read: the settings and the INI switch stay as
    // if the files were missing.
    fs::remove(ConfigFile);
    fs::remove(LogIniFile);
    writeAll(ConfigFile, "autocheckupdate=false\r\n");
    writeAll(LogIniFile, "[BankRendwickKalmora]\n");
    loadSettings();
    EXPECT_TRUE(AutoCheckUpdate);
    EXPECT_FALSE(logIniListed());
    EXPECT_EQ(readAll(ConfigFile), "autocheckupdate=false\r\n");
    fs::remove(ConfigFile);
    fs::remove(LogIniFile);
    fs::create_symlink("/tmp/victim", ConfigFile);
    fs::create_symlink("/tmp/victim", LogIniFile);

    // Even in a private folder a link is never written through.
    chmod(folder, 0700);
    EXPECT_FALSE(writeFile(ConfigFile, ConfigToStr(true)));
    EXPECT_FALSE(addLogIni());
    EXPECT_EQ(readAll("/tmp/victim"), "precious\n");
}

TEST_F(MonitorFolder, LogIniSwitch) {
    makeFolder();
    EXPECT_FALSE(logIniListed());
    setenv("HOME", "/home/some user", 1);  // a blank and no shell: the path stays as it is
    ASSERT_TRUE(addLogIni());
    const std::string lines =
        "[BankRendwickKalmora]\nLog File=/home/some user/Desktop/BankRendwickKalmora.txt\nLog Level=5\n";
    EXPECT_EQ(readAll(LogIniFile), lines);
    EXPECT_TRUE(logIniListed());
    struct stat info {};
    ASSERT_EQ(stat(LogIniFile, &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);

    // A file made by hand in between gets the lines appended after its content.
    ASSERT_TRUE(removeLogIni());
    EXPECT_FALSE(logIniListed());
    writeAll(LogIniFile, "; by hand\n");
    ASSERT_TRUE(addLogIni());
    EXPECT_EQ(readAll(LogIniFile), "; by hand\n" + lines);

    // The listing is searched as text: a longer name counts as the INI file.
    ASSERT_TRUE(removeLogIni());
    writeAll(std::string(LogIniFile) + ".bak", "");
    EXPECT_TRUE(logIniListed());
    EXPECT_FALSE(removeLogIni());
}

TEST(MonitorProcess, StartedByPathTrackedByPid) {
    std::string why;
    if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
    KalmoraRig::Daemon::Options options;
    options.start = false;
    KalmoraRig::Daemon installed(options);
    std::string path = installed.folder() + "/BankRendwickKalmora";

    EXPECT_EQ(kalmoraFindProgram(path.c_str()), 0);
    pid_t pid = kalmoraStartProgram(path.c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(KalmoraRig::waitForPort(54430, 5000));
    EXPECT_EQ(kalmoraFindProgram(path.c_str()), pid);
    // A longer name with the daemon's as its start is another program.
    EXPECT_EQ(kalmoraFindProgram((path + "Monitor").c_str()), 0);
    EXPECT_TRUE(kalmoraProgramRunning(pid, path.c_str()));
    EXPECT_FALSE(kalmoraProgramRunning(pid, (path + "Monitor").c_str()));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::path(installed.folder()));

    ASSERT_TRUE(kalmoraKillProgram(pid, 3000));
    // Reaped: no zombie left that a later test could take for a live daemon.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    EXPECT_FALSE(kalmoraProgramRunning(pid, path.c_str()));
    EXPECT_EQ(kalmoraStartProgram((installed.folder() + "/missing").c_str()), -1);
}

}  // namespace
