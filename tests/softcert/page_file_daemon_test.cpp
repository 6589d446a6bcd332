// A page's file functions against the daemon's own files, as an attacking page would try
// them: session copies, the log INI, the install folder, the console and the log stay
// untouched and unread under any spelling, endless reads and huge keys are answered at once,
// and a write killed or failed half-way never leaves a mixed file.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Handles.h"
#include "SoftCertDaemonTest.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrivate = "/tmp/BankRendwickKalmora";

// The loaded copy of a session's adapter in the daemon's folder.
std::string sessionCopy(const std::string& session) {
    for (const auto& entry : fs::directory_iterator(kPrivate))
        if (entry.path().filename().string().find(session) != std::string::npos) return entry.path();
    return {};
}

std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
}

class PageFileTest : public SoftCertTest {
  protected:
    // The kept key and certificate of a parsed PFX, as the members of ExportPKCS12.
    Members exportMembers(const std::string& session) {
        makeUser("user");
        EXPECT_EQ(
            result(session, "CryptParsePKCS12",
                   {{"pfxpath", makePfx("user", "pw", false)}, {"cstrpass", "pw"}, {"cstrkeypass", "kp"}}),
            "0");
        Members members{{"cstrPassword", "kp"}};
        for (const Members& m : {textMember("cstrPriKey", result(session, "GetRtnPrivateKey")),
                                 textMember("cstrCert", result(session, "GetRtnCertificate"))})
            members.insert(members.end(), m.begin(), m.end());
        return members;
    }
};

TEST_F(PageFileTest, ALoadedCopyAndTheInstallFolderCannotBeWrittenOrDeleted) {
    const std::string victim = open();
    const std::string attacker = open({{"PathID", "27A69977871A41F580B5520DD49B6654"}});
    const std::string copy = sessionCopy(victim);
    ASSERT_FALSE(copy.empty());
    const std::string before = readAll(copy);
    const std::string installed = daemon->folder() + "/Rendwick/RendwickKvCryptAdapter.so";
    const Members pfx = exportMembers(attacker);

    for (const std::string& target : {copy, installed, daemon->folder() + "/KvMess_wx"}) {
        EXPECT_EQ(result(attacker, "WriteFile", {{"cstrdata", "page code"}, {"cstrFilePath", target}}),
                  "5903")
            << target;
        EXPECT_EQ(result(attacker, "DeleteFile", {{"filepath", target}}), "5903") << target;
        Members exported = pfx;
        exported.push_back({"strOutFilePath", target});
        EXPECT_EQ(result(attacker, "ExportPKCS12", exported), "5903") << target;
    }
    EXPECT_EQ(readAll(copy), before);
    EXPECT_FALSE(fs::exists(daemon->folder() + "/KvMess_wx"));
    // The daemon's own files cannot be read either.
    EXPECT_EQ(result(attacker, "GetPFXBASE64", {{"path", daemon->folder() + "/data.dat"}}), "");
    EXPECT_EQ(result(attacker, "GetErrorCode"), "5903");
    // The victim's session still runs its own code.
    EXPECT_EQ(result(victim, "GetVersion"), kVersion);
    // One console line names what was refused, resolved.
    const std::string console = daemon->output();
    const size_t line = console.find("Page file refused");
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(console.substr(line, console.find('\n', line) - line).find(copy) != std::string::npos, true);
}

TEST_F(PageFileTest, TheLogSettingsCannotBePlantedUnderAnySpelling) {
    const std::string session = open();
    const std::string ini = std::string(kPrivate) + "/BankRendwickKalmora.ini";
    const std::string stolen = file("stolen.log");
    const std::string settings = "[BankRendwickKalmora]\nLog File=" + stolen + "\nLog Level=5\n";
    fs::create_directory_symlink(kPrivate, file("linked"));
    fs::create_symlink(ini, file("ini-link"));
    for (const std::string& spelling : {std::string("//tmp/./BankRendwickKalmora/BankRendwickKalmora.ini"),
                                        work + "/../BankRendwickKalmora/BankRendwickKalmora.ini",
                                        file("linked/BankRendwickKalmora.ini"), file("ini-link")}) {
        Members members{{"cstrFilePath", spelling}};
        for (const Members& m : {textMember("cstrdata", settings)})
            members.insert(members.end(), m.begin(), m.end());
        EXPECT_EQ(result(session, "WriteFile", members), "5903") << spelling;
    }
    EXPECT_FALSE(fs::exists(ini));
    // A new session finds no log settings: nothing is logged where the page chose.
    const std::string next = open();
    EXPECT_EQ(result(next, "GetErrorCode"), "0");
    EXPECT_FALSE(fs::exists(stolen));

    // The user's own folder, also through a link, stays writable.
    fs::create_symlink(file("mine.txt"), file("mine-link"));
    EXPECT_EQ(result(session, "WriteFile", {{"cstrdata", "mine"}, {"cstrFilePath", file("mine-link")}}), "0");
    EXPECT_EQ(readAll(file("mine.txt")), "mine");
}

TEST_F(PageFileTest, EndlessReadsAndHugeKeysAreAnsweredAtOnce) {
    const std::string session = open();
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
    // curl gives up after 30 s; an answer at all shows the call did not hang.
    // A device is refused as the kernel's file, a pipe as not a regular file.
    for (const auto& [path, code] :
         {std::pair<std::string, const char*>{"/dev/zero", "5903"}, {file("fifo"), "5902"}}) {
        EXPECT_EQ(result(session, "ReadFile", {{"filepath", path}, {"iFlags", "4"}}), "") << path;
        EXPECT_EQ(result(session, "GetErrorCode"), code) << path;
        EXPECT_EQ(result(session, "GetPFXBASE64", {{"path", path}}), "") << path;
        EXPECT_EQ(result(session, "P12Sign", {{"pfxpath", path}, {"cstrpassword", "pw"}, {"cstrdata", "d"}}),
                  "")
            << path;
    }
    for (const char* bits : {"65536", "4097"}) {
        EXPECT_EQ(result(session, "CryptGenerateKeyPair", {{"KeyLength", bits}, {"cstrpass", "pw"}}), "")
            << bits;
        EXPECT_EQ(result(session, "GetErrorCode"), "5065") << bits;
    }
}

TEST_F(PageFileTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    const std::string session = open();
    const std::string small = file("small");
    fs::create_directories(small);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k"), 0) << strerror(errno);
    const std::string target = small + "/page.txt";
    writeAll(target, "old content");
    EXPECT_EQ(result(session, "WriteFile", {{"cstrdata", std::string(60000, 'n')}, {"cstrFilePath", target}}),
              "5902");
    const std::string now = readAll(target);
    EXPECT_TRUE(now == "old content") << now.size() << " bytes";
    EXPECT_EQ(names(small), std::vector<std::string>{"page.txt"});
    umount(small.c_str());
}

// The daemon's console redirected to a file outside its folders, as a service manager or a
// shell redirect leaves it: it holds every origin's requests.
class ConsoleFileTest : public PageFileTest {
  protected:
    Daemon::Options options() override {
        Daemon::Options o = PageFileTest::options();
        o.console = kConsole;
        return o;
    }
    static constexpr const char* kConsole = "/tmp/daemon-console.log";
};

TEST_F(ConsoleFileTest, NoSpellingOfTheConsoleIsReadOrReplaced) {
    const std::string session = open();
    const std::string pid = std::to_string(daemon->pid());
    const std::string before = readAll(kConsole);
    ASSERT_NE(before.find("Execute path"), std::string::npos);
    for (const std::string& path :
         {std::string("/dev/fd/1"), std::string("/dev/fd/2"), std::string("/dev/stdout"),
          std::string("/proc/self/fd/1"), "/proc/" + pid + "/fd/1", std::string(kConsole)}) {
        for (const char* flags : {"0", "4"}) {
            const Reply read = call(session, "ReadFile", {{"filepath", path}, {"iFlags", flags}});
            EXPECT_EQ(read.result(), "") << path;
            EXPECT_EQ(read.body.find("Execute path"), std::string::npos) << path;
            EXPECT_EQ(result(session, "GetErrorCode"), "5903") << path << " " << flags;
        }
        EXPECT_EQ(result(session, "GetPFXBASE64", {{"path", path}}), "") << path;
        EXPECT_EQ(result(session, "WriteFile", {{"cstrdata", "page bytes"}, {"cstrFilePath", path}}), "5903")
            << path;
        EXPECT_EQ(result(session, "DeleteFile", {{"filepath", path}}), "5903") << path;
    }
    // The same file, only grown by the daemon's own lines.
    const std::string after = readAll(kConsole);
    EXPECT_EQ(after.compare(0, before.size(), before), 0);
    EXPECT_EQ(result(session, "GetVersion"), kVersion);
}

// The log's files, from the monitor's debug switch on to after it is off again: refused to the
// session opened before the switch, to the one that logs, and to one opened after it, which
// itself no longer knows the log.
TEST_F(PageFileTest, TheLogIsRefusedToOldAndNewSessionsAfterTheSwitch) {
    const std::string before = open();
    const std::string ini = std::string(kPrivate) + "/BankRendwickKalmora.ini";
    writeAll(ini, "[BankRendwickKalmora]\nLog File=" + file("debug.txt") + "\nLog Level=5\n");
    const std::string logging = open();
    EXPECT_EQ(result(logging, "GetVersion"), kVersion);
    std::vector<std::string> logs;
    for (const std::string& name : names(work))
        if (name.rfind("debug_", 0) == 0) logs.push_back(file(name));
    ASSERT_FALSE(logs.empty()) << "no log file in " << work;
    fs::remove(ini);
    const std::string after = open();
    for (const std::string& log : logs) {
        EXPECT_EQ(fs::status(log).permissions(), fs::perms(0600)) << log;
        for (const std::string& session : {before, logging, after}) {
            EXPECT_EQ(result(session, "ReadFile", {{"filepath", log}}), "") << log;
            EXPECT_EQ(result(session, "GetErrorCode"), "5903") << log;
        }
    }
    // Beside them the user's own files stay readable.
    writeAll(file("mine.txt"), "mine");
    EXPECT_EQ(result(after, "ReadFile", {{"filepath", file("mine.txt")}}), "mine");
}

// Kills the daemon with SIGKILL at a random moment after the target's folder first changes.
class KilledWrite {
  public:
    explicit KilledWrite(const std::string& folder) : watch_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        inotify_add_watch(watch_.get(), folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
    }
    // True when the folder changed within the time and the daemon was killed.
    bool killWhenWriting(pid_t daemon, int microseconds) {
        char events[4096];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (::read(watch_.get(), events, sizeof events) > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
                return kill(daemon, SIGKILL) == 0;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return false;
    }

  private:
    Kalmora::unique_fd watch_;
};

TEST_F(PageFileTest, AWriteKilledAtRandomLeavesTheOldOrTheNewFile) {
    const std::string folder = file("killed");
    fs::create_directories(folder);
    const std::string target = folder + "/page.txt";
    const std::string old(256 * 1024, 'o');
    const std::string fresh(1024 * 1024, 'N');
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 6; ++round) {
        writeAll(target, old);
        const std::string session = open();
        writeAll(file("body"), KalmoraRig::formBody(json(onSession(
                                   session, "WriteFile", {{"cstrdata", fresh}, {"cstrFilePath", target}}))));
        KilledWrite watcher(folder);
        {
            KalmoraRig::Background request({"curl", "-sk", "--max-time", "30", "-H",
                                            std::string("Origin: ") + kPage, "--data-binary",
                                            "@" + file("body"), "https://localhost:54430/"});
            ASSERT_TRUE(watcher.killWhenWriting(daemon->pid(), static_cast<int>(random() % 800))) << round;
            daemon->waitExit(10);
        }
        const std::string now = readAll(target);
        EXPECT_TRUE(now == old || now == fresh) << "round " << round << ": " << now.size() << " bytes";
        // A temporary file may stay behind a kill, never inside the target.
        for (const std::string& name : names(folder))
            if (name != "page.txt") fs::remove(folder + "/" + name);
        ASSERT_TRUE(daemon->start()) << daemon->output();
    }
}

}  // namespace
