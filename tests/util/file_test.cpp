// Files, paths, processes and time: whole-file helpers, folders, lock files,
// process lookup, commands, file digests and the clock texts.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <regex>
#include <thread>

#include "Tool.h"
#include "ToolFile.h"
#include "UtilTestSupport.h"

namespace {

namespace fs = std::filesystem;
using utiltest::captureStdout;
using utiltest::runCommand;

// Takes over the buffer a tested function hands out, so it is released as the helper returns. Null
// becomes "<null>", which keeps a null result apart from an empty string in the comparisons below.
std::string text(char* p) {
    auto owned = Kalmora::to_c_unique(p);
    return owned ? std::string(owned.get()) : "<null>";
}

TEST(Files, ReadFile) {
    TempDir dir;
    std::string empty = dir.file("empty"), big = dir.file("big");
    writeAll(empty, "");
    std::string content;
    // Numbered lines make a lost or repeated piece visible. The last line overshoots 1500, so the
    // resize cuts the text to an exact size that may end in the middle of a line.
    for (int i = 0; content.size() < 1500; ++i) content += "line " + std::to_string(i) + "\n";
    content.resize(1500);
    writeAll(big, content);
    EXPECT_EQ(text(readFile(big.c_str(), "r")), content);
    // An empty file is answered with null, exactly like a missing one, so a caller cannot tell the
    // two apart by the result.
    EXPECT_EQ(text(readFile(empty.c_str(), "r")), "<null>");
    EXPECT_EQ(text(readFile(dir.file("missing").c_str(), "r")), "<null>");
    EXPECT_EQ(text(readFile(big.c_str(), "")), "<null>");
    EXPECT_EQ(text(readFile(big.c_str(), nullptr)), "<null>");
    EXPECT_EQ(text(readFile(nullptr, "r")), "<null>");
}

TEST(Files, WriteFileModes) {
    TempDir dir;
    std::string path = dir.file("w");
    // The "%s" must reach the file as it stands: the text is data for writeFile, not a format
    // string.
    EXPECT_TRUE(writeFile(path.c_str(), "one %s", "w"));
    EXPECT_TRUE(writeFile(path.c_str(), "+two", "a"));
    EXPECT_EQ(readAll(path), "one %s+two");
    EXPECT_TRUE(writeFile(path.c_str(), "new", "w"));
    EXPECT_EQ(readAll(path), "new");
    EXPECT_FALSE(writeFile(path.c_str(), nullptr, "w"));
    EXPECT_FALSE(writeFile("", "x", "w"));
    EXPECT_FALSE(writeFile(path.c_str(), "x", ""));
    // The folder "no" does not exist, and writeFile does not create it.
    EXPECT_FALSE(writeFile(dir.file("no/such").c_str(), "x", "w"));
}

TEST(Files, ReadFileWithoutCarriageReturns) {
    TempDir dir;
    std::string path = dir.file("cert");
    writeAll(path, "-----BEGIN\r\nabc\r\n-----END\r");
    // The function appends to its output argument, so the "kept:" prefix must survive. Carriage
    // returns go wherever they stand, including the last one, which has no newline after it.
    std::string out = "kept:";
    EXPECT_EQ(KalmoraReadFile(path.c_str(), out), 0);
    EXPECT_EQ(out, "kept:-----BEGIN\nabc\n-----END");
    EXPECT_EQ(KalmoraReadFile(dir.file("missing").c_str(), out), -1);
    EXPECT_EQ(KalmoraParseCert(path).value_or("<none>"), "-----BEGIN\nabc\n-----END");
    EXPECT_FALSE(KalmoraParseCert(dir.file("missing")).has_value());
}

TEST(Files, CopyAndDelete) {
    TempDir dir;
    std::string from = dir.file("from"), to = dir.file("to");
    writeAll(from, "library");
    EXPECT_TRUE(Kalmora_CopyFile(from.c_str(), to.c_str()));
    EXPECT_EQ(readAll(to), "library");
    // The target gets different content first, so an overwrite by the second copy would show. An
    // existing target makes the copy fail with a message on stdout and stays as it was.
    writeAll(to, "other");
    std::string out = captureStdout([&] { EXPECT_FALSE(Kalmora_CopyFile(from.c_str(), to.c_str())); });
    EXPECT_NE(out.find("Copyfile failed: "), std::string::npos);
    EXPECT_EQ(readAll(to), "other");
    EXPECT_TRUE(deleteFile(to.c_str()));
    EXPECT_FALSE(deleteFile(to.c_str()));
    EXPECT_FALSE(deleteFile(nullptr));
}

TEST(Files, CreateHoldPathMakesLeadingFolders) {
    TempDir dir;
    fs::create_directory(dir.file("a"));  // an existing folder is no error
    // The last path component is taken as a file name: "a/b" is created, while "c.txt" is left for
    // the caller to write.
    EXPECT_TRUE(createHoldPath(dir.file("a/b/c.txt").c_str()));
    EXPECT_TRUE(isDirectoryExists(dir.file("a/b").c_str()));
    EXPECT_FALSE(isFileExist(dir.file("a/b/c.txt").c_str()));
    // A backslash separates folders too, so "x\y" creates "x" and treats "y" as the file name.
    EXPECT_TRUE(createHoldPath(dir.file("x\\y").c_str()));
    EXPECT_TRUE(isDirectoryExists(dir.file("x").c_str()));
    EXPECT_FALSE(createHoldPath(nullptr));
    writeAll(dir.file("f"), "");
    EXPECT_TRUE(isFileExist(dir.file("f").c_str()));
    EXPECT_FALSE(isDirectoryExists(dir.file("f").c_str()));
    EXPECT_FALSE(isFileExist(nullptr));
    EXPECT_FALSE(isDirectoryExists(nullptr));
}

TEST(Paths, ExecutableFolderAndCopyPath) {
    // The path is resolved through symbolic links before its parent is compared, since the test
    // may have been started by a relative or linked name.
    fs::path self = fs::canonical(fs::absolute(testing::internal::GetArgvs()[0]));
    EXPECT_EQ(text(getExecutePath()), self.parent_path().string());
    EXPECT_EQ(text(getCopyPath(nullptr)), "/tmp");
    EXPECT_EQ(text(getCopyPath("BankRendwickKalmora")), "/tmp/BankRendwickKalmora");
    // The result is cut rather than refused: "/tmp/" takes 5 characters, leaving 4090 of the 5000
    // for the name.
    EXPECT_EQ(text(getCopyPath(std::string(5000, 'n').c_str())).size(), 4095u);
}

// Whether another process gets the lock: lockf locks are per process.
bool lockedElsewhere(const char* name) {
    // The child reports through its exit code: 1 when getMutexLock gave null, 0 when it got the
    // lock. It leaves with _exit so that it runs none of the parent's exit handlers and does not
    // flush copied stdio buffers.
    pid_t child = fork();
    if (child == 0) _exit(getMutexLock(name, 50) == nullptr ? 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal does not count as finding the lock taken.
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(Lock, ExcludesOtherProcesses) {
    TempDir dir;
    // Called for its side effect: getMutexLock is given only "app", and its lock file is expected
    // in the folder set here. The text helper merely releases the returned string.
    text(getCopyPath(fs::path(dir.path()).filename().c_str()));
    FILE* lock = getMutexLock("app", 10);
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(fs::exists(dir.file("app.lock")));
    EXPECT_TRUE(lockedElsewhere("app"));
    releaseMutexLock(lock);
    EXPECT_FALSE(lockedElsewhere("app"));
    releaseMutexLock(nullptr);
    EXPECT_EQ(getMutexLock(nullptr, 10), nullptr);
}

// A refused lock is tried once more after the wait, so a holder that lets go
// in the meantime does not make the caller fail.
TEST(Lock, RetryGetsLockReleasedMeanwhile) {
    TempDir dir;
    text(getCopyPath(fs::path(dir.path()).filename().c_str()));
    // The pipe tells the parent when the child holds the lock. Without it the parent could lock
    // first and the retry would not be exercised.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        FILE* held = getMutexLock("app", 0);
        char byte = held ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1) _exit(2);
        // The hold of 100 ms is far shorter than the parent's wait of 1000 ms, so the first try
        // should be refused and the second should find the lock free.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        _exit(held ? 0 : 1);  // the lock goes with the process
    }
    char byte = 0;
    // Blocks until the child has reported; a byte of 0 would mean that it never got the lock.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    FILE* lock = getMutexLock("app", 1000);
    EXPECT_NE(lock, nullptr);
    releaseMutexLock(lock);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(Lock, FollowsNoPlantedLink) {
    TempDir dir;
    text(getCopyPath(fs::path(dir.path()).filename().c_str()));
    writeAll(dir.file("victim"), "precious");
    // The lock's own path is a link to another file. The call must give null, and the unchanged
    // content shows that the target was not truncated on the way.
    fs::create_symlink(dir.file("victim"), dir.file("app.lock"));
    EXPECT_EQ(getMutexLock("app", 10), nullptr);
    EXPECT_EQ(readAll(dir.file("victim")), "precious");
}

TEST(Processes, FoundByFullProgramName) {
    EXPECT_TRUE(isProcessRunning(fs::path(testing::internal::GetArgvs()[0]).filename().c_str()));
    // A name beyond the 15 characters that ps shows.
    TempDir dir;
    // The process id keeps the name unique, so a run going on beside this one cannot satisfy the
    // lookup.
    std::string name = "BankRendwickKalmoraProbe" + std::to_string(getpid());
    std::string program = dir.file(name);
    fs::copy_file("/bin/sleep", program);
    EXPECT_FALSE(isProcessRunning(name.c_str()));
    pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The fork returns before the child has replaced its program, so the name may appear a little
    // later. The loop allows 100 tries of 20 ms, about two seconds.
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = isProcessRunning(name.c_str());
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen);
    // Skipping 4 characters and taking 20 leaves "RendwickKalmoraProbe", a piece without the start
    // of the name or the process id.
    EXPECT_TRUE(isProcessRunning(name.substr(4, 20).c_str()));  // a part of the name is enough
    kill(child, SIGKILL);
    // The child must be reaped before the next lookup, because a killed process keeps its process
    // table entry until its parent waits for it.
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(isProcessRunning(name.c_str()));
    EXPECT_FALSE(isProcessRunning(nullptr));
}

TEST(Processes, CommandsAndLibraries) {
    TempDir dir;
    // The result is the raw wait status, not the exit code: code 3 sits in the second byte, giving
    // 768.
    EXPECT_EQ(hideWaitCommand("exit 3", false, 0), 3 << 8);
    EXPECT_EQ(hideWaitCommand(nullptr, false, 0), 1);
    std::string go = dir.file("go"), marker = dir.file("marker");
    // The " & " goes after the whole line: a group puts all of it in the
    // background. It waits for a file that only appears after the call
    // returned: a call that waited would end only at the timeout, with 124.
    EXPECT_EQ(hideWaitCommand(("(timeout 10 sh -c 'until test -e \"$0\"; do sleep 0.02; done' '" + go +
                               "' && touch '" + marker + "')")
                                  .c_str(),
                              false, 1),
              0);
    EXPECT_FALSE(fs::exists(marker));
    writeAll(go, "");
    // Waits up to 250 times 20 ms, five seconds, which stays inside the command's own timeout of
    // ten.
    for (int i = 0; i < 250 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(marker));
    // In the foreground the command has finished when the call returns.
    hideNOWaitCommand(("sleep 0.2; touch '" + marker + "2'").c_str());
    // The command sleeps before touching the file, so a call that returned early would find
    // nothing here.
    EXPECT_TRUE(fs::exists(marker + "2"));
    EXPECT_TRUE(CP_FreeLibrary(nullptr));
    void* library = dlopen("libm.so.6", RTLD_NOW);
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(CP_FreeLibrary(library));
}

TEST(Hash, MatchesOpensslForAwkwardPath) {
    TempDir dir;
    // The name holds a space and "= ", which could mislead code that picks the digest out of
    // printed text.
    std::string path = dir.file("a= b.txt");
    // The distinct ending makes a digest that stopped short of the last bytes differ.
    writeAll(path, std::string(100000, 'z') + "tail");
    std::string expected = runCommand("openssl dgst -sha256 -r '" + path + "'");
    // With -r the digest comes first, so cutting at the first space works whatever the path
    // contains.
    expected = expected.substr(0, expected.find(' '));
    // Stops here when the openssl command gave no digest, rather than comparing against a useless
    // text.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(text(getFileHash(path.c_str(), 0)), expected);
    EXPECT_EQ(text(getFileHash(dir.file("missing").c_str(), 0)), "<null>");
    EXPECT_EQ(text(getFileHash(nullptr, 0)), "<null>");
}

TEST(Clock, TextsOfNow) {
    EXPECT_TRUE(std::regex_match(text(getTime("%d-%02d-%02d %02d:%02d:%02d")),
                                 std::regex(R"(20\d\d-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(
        text(getDate()), std::regex(R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d 20\d\d)")));
    long before = getTimeValue();
    // The text form is hexadecimal, hence base 16. The clock may tick between the two calls, so
    // one second more is accepted.
    long value = std::stol(text(getTimeValueStr()), nullptr, 16);
    EXPECT_GE(value, before);
    EXPECT_LE(value, before + 1);
}

// The faked clock stands still, so a slow start under load cannot move the
// second that is read.
std::string atFakedTime(const std::string& when) {
    // UTC makes the result independent of the machine's time zone, and the timeout ends a program
    // that hangs.
    return runCommand("TZ=UTC timeout 30 faketime -f '" + when + "' " PRINT_CLOCK_PROGRAM);
}

#if defined(__SANITIZE_ADDRESS__)
#define KALMORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The check is nested because a compiler without __has_feature could not parse the call in the
// same condition as the defined test.
#define KALMORA_ASAN 1
#endif
#endif

TEST(Clock, FixedDates) {
#ifdef KALMORA_ASAN
    GTEST_SKIP() << "libfaketime hangs in the address sanitizer's start-up; the release build runs this";
#endif
    if (system("command -v faketime >/dev/null") != 0) GTEST_SKIP() << "faketime is not installed";
    std::string jan5 = atFakedTime("2026-01-05 10:00:00");
    EXPECT_NE(jan5.find("DATE=Jan  5 2026\n"), std::string::npos) << jan5;
    // The last second of January and the first of February lie one apart.
    EXPECT_NE(atFakedTime("2026-01-31 23:59:59").find("VALUE=349660799\n"), std::string::npos);
    // This is 4047 times 86400, so midnight falls on a whole number of days.
    EXPECT_NE(atFakedTime("2026-02-01 00:00:00").find("VALUE=349660800\n"), std::string::npos);
    // The leap rule looks at the year since 1900, so 2000 counts 365 days.
    EXPECT_NE(atFakedTime("2000-01-01 00:00:00").find("VALUE=-472953600\n"), std::string::npos);
}

// The order matters: cv_finalize also ends later sleeps, so the full sleep and the unset state are
// checked before it is called.
TEST(Sleep, WaitsAndEndsAtFinalize) {
    auto start = std::chrono::steady_clock::now();
    cv_sleep(std::chrono::milliseconds(100));
    auto slept = std::chrono::steady_clock::now() - start;
    // The clock starts before the sleep does; the upper bound leaves room for a busy machine.
    EXPECT_GE(slept, std::chrono::milliseconds(95));
    EXPECT_LT(slept, std::chrono::seconds(5));
    EXPECT_FALSE(hasFinalized());
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cv_finalize();
    });
    start = std::chrono::steady_clock::now();
    // The stopper finalizes after about 50 ms. Returning within five seconds shows that the sleep
    // was woken and did not run its ten.
    cv_sleep(std::chrono::seconds(10));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(hasFinalized());
    start = std::chrono::steady_clock::now();
    // A sleep begun after finalizing must return early as well, with nobody left to wake it.
    cv_sleep(std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Display, BrowserParametersAreMasked) {
    // The PIN must be missing from the output while the ordinary field beside it stays readable,
    // so masking goes by field and does not blank the whole text.
    std::string out =
        captureStdout([] { showParamterFromBrowser(R"({"cstrPIN":"8642","Data":"visible"})"); });
    EXPECT_EQ(out.find("8642"), std::string::npos) << out;
    EXPECT_NE(out.find("****"), std::string::npos);
    EXPECT_NE(out.find("visible"), std::string::npos);
    EXPECT_NE(captureStdout([] { showParamterFromBrowser(nullptr); }).find("inputBase64DecodedJsonStr"),
              std::string::npos);
}

}  // namespace
