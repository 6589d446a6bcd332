// Page files against a real folder tree: every spelling of a guarded folder is refused, the
// user's files stay reachable, reads take regular files only and writes are whole or absent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Handles.h"
#include "KvCryptString.h"
#include "KvXCrypt.h"
#include "PageFile.h"
#include "TempDir.h"
#include "kvlog.h"

namespace {

namespace fs = std::filesystem;

// root/private and root/install are guarded, root/home is the user's.
struct Tree {
    KalmoraRig::TempDir root;
    PageFile::Folders guarded;
    Tree() {
        for (const char* folder : {"private", "install/Lib", "home", "privateX"})
            fs::create_directories(root.file(folder));
        writeAll(root.file("private/copy.so"), "adapter bytes");
        fs::create_directory_symlink("../private", root.file("home/up"));
        fs::create_symlink(root.file("private/copy.so"), root.file("home/copy-link"));
        guarded = {fs::canonical(root.file("private")), fs::canonical(root.file("install"))};
    }
    std::string at(const std::string& path) const { return root.path() + path; }
};

std::string readBack(const std::string& path, const PageFile::Folders& guarded, int hashId = 0) {
    void* bytes = nullptr;
    int length = 0;
    const int rc = PageFile::read(path.c_str(), hashId, &bytes, &length, guarded);
    if (rc != 0) return "#" + std::to_string(rc);
    std::string text(static_cast<char*>(bytes), static_cast<size_t>(length));
    KvCryptMemFree(bytes);
    return text;
}

std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
}

int writeText(const std::string& path, const std::string& text, const PageFile::Folders& guarded) {
    return PageFile::write(path.c_str(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                           KVX_ERR_FILE, guarded);
}

struct Spelling {
    const char* name;
    std::string path;  // after the tree's root, or absolute when it starts with '='
    int verdict;
};

class Spellings : public ::testing::TestWithParam<Spelling> {};

TEST_P(Spellings, JudgedOnTheResolvedFolder) {
    Tree tree;
    const Spelling& s = GetParam();
    std::string path = s.path[0] == '=' ? s.path.substr(1) : tree.at(s.path);
    if (s.path == "relative") path = fs::relative(tree.at("/private/copy.so"), fs::current_path()).string();
    PageFile::Target target;
    EXPECT_EQ(PageFile::openTarget(path.c_str(), tree.guarded, target), s.verdict) << path;
}

INSTANTIATE_TEST_SUITE_P(
    PageFile, Spellings,
    ::testing::Values(
        Spelling{"user_file", "/home/f", 0}, Spelling{"double_slashes", "//private//f", 5903},
        Spelling{"dot_segment", "/private/./f", 5903}, Spelling{"dot_dot_into", "/home/../private/f", 5903},
        Spelling{"dot_dot_out", "/private/../home/f", 0}, Spelling{"linked_folder", "/home/up/copy.so", 5903},
        Spelling{"guarded_folder_itself", "/private", 5903},
        Spelling{"below_a_subfolder", "/install/Lib/KvMess_wx", 5903},
        Spelling{"name_prefix_only", "/privateX/f", 0}, Spelling{"relative", "relative", 5903},
        Spelling{"missing_folder", "/nowhere/f", 5902}, Spelling{"trailing_slash", "/home/", 5902},
        Spelling{"dot_dot_name", "/private/..", 5902}, Spelling{"empty", "=", 5902}),
    [](const ::testing::TestParamInfo<Spelling>& info) { return std::string(info.param.name); });

TEST(PageFile, ALinkAsTheLastNameIsJudgedOnWhatItReaches) {
    Tree tree;
    const std::string link = tree.at("/home/copy-link");
    EXPECT_EQ(readBack(link, tree.guarded), "#5903");
    EXPECT_EQ(writeText(link, "page bytes", tree.guarded), 5903);
    EXPECT_EQ(readAll(tree.at("/private/copy.so")), "adapter bytes");
    // Removing the link takes the link only.
    EXPECT_EQ(PageFile::remove(link.c_str(), tree.guarded), 0);
    EXPECT_EQ(readAll(tree.at("/private/copy.so")), "adapter bytes");
    EXPECT_EQ(PageFile::remove(tree.at("/home/up/copy.so").c_str(), tree.guarded), 5903);
    EXPECT_TRUE(fs::exists(tree.at("/private/copy.so")));

    // A link to the user's own file is written through, the link kept.
    writeAll(tree.at("/home/mine"), "old");
    fs::create_symlink("mine", tree.at("/home/mine-link"));
    EXPECT_EQ(writeText(tree.at("/home/mine-link"), "new", tree.guarded), 0);
    EXPECT_EQ(readAll(tree.at("/home/mine")), "new");
    EXPECT_TRUE(fs::is_symlink(tree.at("/home/mine-link")));
    EXPECT_EQ(readBack(tree.at("/home/mine-link"), tree.guarded), "new");
}

TEST(PageFile, ReadsRegularFilesOnly) {
    Tree tree;
    ASSERT_EQ(mkfifo(tree.at("/home/fifo").c_str(), 0600), 0);
    // Neither waits for a writer or reads for ever.
    for (int hashId : {0, 4}) EXPECT_EQ(readBack(tree.at("/home/fifo"), {}, hashId), "#5902") << hashId;
    EXPECT_EQ(readBack(tree.at("/home"), {}), "#5902");
    writeAll(tree.at("/home/f"), "abc");
    EXPECT_EQ(readBack(tree.at("/home/f"), tree.guarded), "abc");
    EXPECT_EQ(readBack(tree.at("/home/f"), tree.guarded, 4).size(), 32u);
    writeAll(tree.at("/home/empty"), "");
    EXPECT_EQ(readBack(tree.at("/home/empty"), tree.guarded), "#5006");
}

TEST(PageFile, WritesKeepModesAndRefuseWhatTruncationRefuses) {
    Tree tree;
    const std::string path = tree.at("/home/f");
    const mode_t mask = umask(022);
    EXPECT_EQ(writeText(path, "first", tree.guarded), 0);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
    chmod(path.c_str(), 0640);
    EXPECT_EQ(writeText(path, "second", tree.guarded), 0);
    umask(mask);
    EXPECT_EQ(readAll(path), "second");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));

    EXPECT_EQ(writeText(tree.at("/home"), "x", tree.guarded), 5902);
    // What cannot be created answers the caller's code (ExportPKCS12's 5005).
    EXPECT_EQ(PageFile::write(tree.at("/nowhere/f").c_str(), nullptr, 0, 5005, tree.guarded), 5005);
    EXPECT_EQ(writeText("/dev/null", "x", {}), 5903);
    if (geteuid() != 0) {
        chmod(path.c_str(), 0440);
        EXPECT_EQ(writeText(path, "third", tree.guarded), 5902);
        EXPECT_EQ(readAll(path), "second");
    }
    // No temporary file stays after success.
    EXPECT_EQ(names(tree.at("/home")), (std::vector<std::string>{"copy-link", "f", "up"}));
}

TEST(PageFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    Tree tree;
    const std::string path = tree.at("/privateX/f");
    writeAll(path, "old content");
    // The file size limit makes the write itself fail half-way.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = writeText(path, std::string(8192, 'n'), tree.guarded);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, 5902);
    EXPECT_EQ(readAll(path), "old content");
    EXPECT_EQ(names(tree.at("/privateX")), std::vector<std::string>{"f"});
}

// The file log's files hold other origins' requests: no page reads, writes or deletes them,
// under any spelling or name, also once the log is off again (the lines stay in them), while
// the user's other files beside them stay reachable.
TEST(PageFile, TheFileLogsFilesAreRefusedOnceTheLogWasOn) {
    Tree tree;
    const std::string log = tree.at("/home/logs/Kalmora.txt");
    fs::create_directories(tree.at("/home/logs"));
    for (const char* name : {"Kalmora.txt", "Kalmora_20200101.txt", "Kalmora_20200101_3.txt", "Kalmora.md"})
        writeAll(tree.at(std::string("/home/logs/") + name), "log line");
    fs::create_symlink(tree.at("/home/logs/Kalmora_20200101.txt"), tree.at("/home/log-link"));
    ASSERT_EQ(kvlog_initialize(log.c_str(), KVLOG_DEBUG), 0);
    kvlog(KVLOG_DEBUG, 0, "a line of another origin");
    // The dated file the line went to, made for the user alone, and a hard link to it.
    std::string written;
    for (const std::string& name : names(tree.at("/home/logs")))
        if (name.rfind("Kalmora_", 0) == 0 && name.find("20200101") == std::string::npos) written = name;
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(fs::status(tree.at("/home/logs/" + written)).permissions(), fs::perms(0600));
    fs::create_hard_link(tree.at("/home/logs/" + written), tree.at("/home/hard-link"));
    kvlog_initialize(nullptr, 0);

    for (const char* path :
         {"/home/logs/Kalmora.txt", "/home/logs/Kalmora_20200101.txt",
          "/home/logs/../logs/Kalmora_20200101_3.txt", "/home/log-link", "/home/hard-link"})
        EXPECT_EQ(readBack(tree.at(path), tree.guarded), "#5903") << path;
    EXPECT_EQ(writeText(tree.at("/home/logs/Kalmora_20200102.txt"), "planted", tree.guarded), 5903);
    EXPECT_EQ(writeText(tree.at("/home/hard-link"), "planted", tree.guarded), 5903);
    EXPECT_EQ(PageFile::remove(tree.at("/home/logs/Kalmora.txt").c_str(), tree.guarded), 5903);
    EXPECT_EQ(PageFile::remove(tree.at("/home/hard-link").c_str(), tree.guarded), 5903);
    EXPECT_EQ(readBack(tree.at("/home/logs/Kalmora.md"), tree.guarded), "log line");
}

struct KernelFile {
    const char* name;
    std::string path;
};

class KernelFiles : public ::testing::TestWithParam<KernelFile> {};

// The kernel's files pass as regular ones (or reach any open file through a link): refused
// for reading, hashing, writing and removing before anything is opened or changed.
TEST_P(KernelFiles, AreRefused) {
    const std::string& path = GetParam().path;
    for (int hashId : {0, 4}) EXPECT_EQ(readBack(path, {}, hashId), "#5903") << hashId;
    EXPECT_EQ(writeText(path, "x", {}), 5903);
    EXPECT_EQ(PageFile::remove(path.c_str(), {}), 5903);
}

INSTANTIATE_TEST_SUITE_P(
    PageFile, KernelFiles,
    ::testing::Values(KernelFile{"proc_pagemap", "/proc/self/pagemap"},
                      KernelFile{"proc_environment", "/proc/self/environ"},
                      KernelFile{"proc_by_pid", "/proc/" + std::to_string(getpid()) + "/status"},
                      KernelFile{"sys_attribute", "/sys/kernel/mm/transparent_hugepage/enabled"},
                      KernelFile{"dev_zero", "/dev/zero"}, KernelFile{"dev_null", "/dev/null"}),
    [](const ::testing::TestParamInfo<KernelFile>& info) { return std::string(info.param.name); });

// A tmpfs that is not devtmpfs holds the user's files like any other folder.
TEST(PageFile, AnOrdinaryTmpfsIsNotAKernelFileSystem) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    const std::string path = "/dev/shm/kalmora-page-file-" + std::to_string(getpid());
    EXPECT_EQ(writeText(path, "shared", {}), 0);
    EXPECT_EQ(readBack(path, {}), "shared");
    EXPECT_EQ(PageFile::remove(path.c_str(), {}), 0);
}

// Standard output redirected to a file, as a daemon's console often is: no spelling of it
// reads it or replaces it.
TEST(PageFile, TheConsoleFileIsRefusedUnderEverySpelling) {
    Tree tree;
    const std::string console = tree.at("/home/console.log");
    writeAll(console, "another origin's request\n");
    fs::create_hard_link(console, tree.at("/home/console-link"));
    const std::vector<std::string> spellings{"/dev/fd/1",       "/dev/stdout",
                                             "/proc/self/fd/1", "/proc/" + std::to_string(getpid()) + "/fd/1",
                                             console,           tree.at("/home/console-link")};
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    Kalmora::unique_fd file(open(console.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(file);
    dup2(file.get(), STDOUT_FILENO);
    std::vector<std::string> reads;
    std::vector<int> writes;
    std::vector<int> removes;
    for (const std::string& path : spellings) {
        reads.push_back(readBack(path, tree.guarded));
        writes.push_back(writeText(path, "page bytes", tree.guarded));
    }
    removes.push_back(PageFile::remove(console.c_str(), tree.guarded));
    removes.push_back(PageFile::remove(tree.at("/home/console-link").c_str(), tree.guarded));
    dup2(saved, STDOUT_FILENO);
    close(saved);
    for (size_t i = 0; i < spellings.size(); ++i) {
        EXPECT_EQ(reads[i], "#5903") << spellings[i];
        EXPECT_EQ(writes[i], 5903) << spellings[i];
    }
    EXPECT_EQ(removes, (std::vector<int>{5903, 5903}));
    // Still the same file, with its lines (and the refusals' console lines) after them.
    EXPECT_EQ(readAll(console).rfind("another origin's request\n", 0), 0u);
    EXPECT_EQ(fs::hard_link_count(console), 2u);
}

TEST(PageFile, DaemonFoldersAreThePrivateFolderAndTheProgramsFolder) {
    const PageFile::Folders folders = PageFile::daemonFolders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], fs::exists("/tmp/BankRendwickKalmora")
                              ? fs::canonical("/tmp/BankRendwickKalmora").string()
                              : std::string("/tmp/BankRendwickKalmora"));
    EXPECT_EQ(folders[1], fs::canonical("/proc/self/exe").parent_path().string());
}

}  // namespace
