// TLS key protection: the table walk, the key tool's certificate and key file, and
// getKey's refusal of missing, exposed or mismatched key files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../util/UtilTestSupport.h"
#include "Key.h"
#include "KvWhiteBoxUtilCore.h"
#include "KvWhiteBoxUtilCore_Tool.h"
#include "Tool.h"

namespace fs = std::filesystem;

namespace {

using Text = Kalmora::c_unique_ptr<char>;
Text own(char* text) {
    return Kalmora::to_c_unique(text);
}

using utiltest::runCommand;

// The key file text with the given permissions, in place of whatever the path held.
void writeKeyFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read) {
    fs::remove(path);
    writeAll(path.string(), text);
    fs::permissions(path, perms);
}

// A 9 x 9 table that hides text under seed, built as the key tool builds one.
std::vector<short> hide(const char* text, int seed) {
    Core_TableSize = 9;
    Core_CharPerTable = 72;
    Core_Table = KvWhiteBoxTable();
    Core_RandomSeed = seed;
    Core_PlainText = text;
    Core_PlainTextLength = static_cast<int>(std::strlen(text)) + 1;
    EXPECT_EQ(Core_PlainTextLength, generateKvWhiteboxTable());
    std::vector<short> cells;
    short** rows = Core_Table.getTableList();
    for (int y = 0; y < 9; ++y) cells.insert(cells.end(), rows[y], rows[y] + 9);
    return cells;
}

std::string reveal(std::vector<short> cells, long seed) {
    std::vector<short*> rows;
    for (int y = 0; y < 9; ++y) rows.push_back(&cells[y * 9]);
    Text text = own(getKvWhiteboxResult(rows.data(), 9, seed));
    return text ? text.get() : "<null>";
}

TEST(WhiteBoxTable, HiddenTextReadsBackOnlyWithItsSeed) {
    Text key = own(WU_genHex());
    ASSERT_EQ(64u, std::strlen(key.get()));
    ASSERT_EQ(std::string::npos, std::string(key.get()).find_first_not_of("0123456789ABCDEF"));
    const std::vector<short> cells = hide(key.get(), 20240601);
    EXPECT_EQ(key.get(), reveal(cells, 20240601));
    EXPECT_NE(key.get(), reveal(cells, 20240602));
}

TEST(WhiteBoxTable, CellsAreReadAndWrittenOnce) {
    Core_TableSize = 9;
    Core_CharPerTable = 72;
    KvWhiteBoxTable table;
    const KvWhiteBoxCoordinate cell(2, 5);  // row 2, column 5
    ASSERT_TRUE(table.setTableValue(cell, 'A', 7));
    EXPECT_FALSE(table.setTableValue(cell, 'B', 0));
    EXPECT_EQ('A', table.getTableValue(cell, 7));
    EXPECT_EQ(-1, table.getTableValue(cell, 7));

    int reads = 1;
    for (int y = 0; y < 9 && reads < 72; ++y)
        for (int x = 0; x < 9 && reads < 72; ++x)
            if (!(y == 2 && x == 5) && table.getTableValue(KvWhiteBoxCoordinate(y, x), 0) >= -127) ++reads;
    EXPECT_EQ(-3, table.getTableValue(KvWhiteBoxCoordinate(8, 8), 0));
}

TEST(WhiteBoxTable, ResultFinalWipesWithoutFreeing) {
    char* text = newMem("0123456789ABCDEF0123456789ABCDEF");
    const std::string before = text;
    char* kept = text;
    KvWhiteBoxResultFinal(&text);
    EXPECT_EQ(nullptr, text);
    EXPECT_NE(before, std::string(kept, before.size()));
    std::free(kept);
    KvWhiteBoxResultFinal(nullptr);
    KvWhiteBoxResultFinal(&text);

    char* secret = newMem("secret");
    _B(&secret);
    EXPECT_EQ(nullptr, secret);
}

TEST(WhiteBoxTool, SmallHelpers) {
    EXPECT_STREQ("abc", own(WU_replace("abc", "", "x")).get());
    EXPECT_STREQ("xbxb", own(WU_replace("abab", "a", "x")).get());
    EXPECT_STREQ("bb", own(WU_replace("abab", "a", nullptr)).get());
    EXPECT_TRUE(WU_endsWith("B", "AB"));
    EXPECT_TRUE(WU_endsWith(nullptr, "AB"));
    EXPECT_FALSE(WU_endsWith("B", nullptr));
    EXPECT_STREQ("  ab", own(WU_PaddingWith("ab", 4, ' ')).get());
    EXPECT_STREQ("1.0.22.0809", getKvWhiteBoxVersion());
}

#ifdef KALMORA_KEYTOOL

// One installation made by the key tool, shared by the tests of this suite.
class KeyTool : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        installation = new TempDir;
        toolStatus =
            std::system((std::string(KALMORA_KEYTOOL) + " " + installation->path() + " >/dev/null").c_str());
    }
    static void TearDownTestSuite() {
        delete installation;
        installation = nullptr;
    }
    void SetUp() override { ASSERT_EQ(0, toolStatus); }

    static fs::path keyFile() { return installation->file("data.key"); }
    static fs::path certFile() { return installation->file("data.dat"); }
    static std::string publicKeyOfCert(const fs::path& cert) {
        return runCommand("openssl x509 -in " + cert.string() + " -pubkey -noout");
    }
    // The public half of the key file's private key, by the openssl command.
    std::string publicKeyOfKeyFile(const fs::path& keyFilePath) const {
        Text pem = own(getKey(keyFilePath.c_str()));
        if (!pem) return "<no key>";
        writeAll((scratch / "key.pem").string(), pem.get());
        return runCommand("openssl pkey -in " + (scratch / "key.pem").string() + " -pubout");
    }

    static TempDir* installation;
    static int toolStatus;
    TempDir scratchFolder;
    const fs::path scratch{scratchFolder.path()};
};
TempDir* KeyTool::installation = nullptr;
int KeyTool::toolStatus = -1;

TEST_F(KeyTool, KeyFileRebuildsTheCertificatesKey) {
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(keyFile()).permissions() & fs::perms::all);
    Text pem = own(getKey(keyFile().c_str()));
    ASSERT_TRUE(pem);
    EXPECT_EQ(0, std::strncmp(pem.get(), "-----BEGIN PRIVATE KEY-----", 27));
    EXPECT_EQ(std::string::npos,
              readAll(keyFile().string()).find("PRIVATE KEY"));  // never stored in the clear
    EXPECT_NE(std::string::npos, publicKeyOfCert(certFile()).find("BEGIN PUBLIC KEY"));
    EXPECT_EQ(publicKeyOfCert(certFile()), publicKeyOfKeyFile(keyFile()));
}

TEST_F(KeyTool, CertificateIsALeafForTheLoopbackNames) {
    const std::string text = runCommand("openssl x509 -in " + certFile().string() + " -noout -text");
    EXPECT_NE(std::string::npos, text.find("CA:FALSE"));
    EXPECT_NE(std::string::npos, text.find("DNS:localhost"));
    EXPECT_NE(std::string::npos, text.find("IP Address:127.0.0.1"));
    EXPECT_NE(std::string::npos, text.find("IP Address:0:0:0:0:0:0:0:1"));
    EXPECT_NE(std::string::npos, text.find("TLS Web Server Authentication"));
    const std::string checks =
        runCommand("openssl x509 -in " + certFile().string() + " -noout -checkhost localhost -checkip ::1");
    EXPECT_NE(std::string::npos, checks.find("Hostname localhost does match certificate")) << checks;
    EXPECT_NE(std::string::npos, checks.find("IP ::1 does match certificate")) << checks;
}

TEST_F(KeyTool, EachRunMakesItsOwnKeyAndNeverReplacesAnInstallation) {
    const std::string keyBefore = readAll(keyFile().string());
    EXPECT_NE(
        0, std::system((std::string(KALMORA_KEYTOOL) + " " + installation->path() + " 2>/dev/null").c_str()));
    EXPECT_EQ(keyBefore, readAll(keyFile().string()));

    // A key file without its certificate is the leftover of an interrupted run.
    writeKeyFile(scratch / "data.key", "leftover");
    ASSERT_EQ(0,
              std::system((std::string(KALMORA_KEYTOOL) + " " + scratch.string() + " >/dev/null").c_str()));
    EXPECT_NE(publicKeyOfCert(certFile()), publicKeyOfCert(scratch / "data.dat"));
    EXPECT_EQ(publicKeyOfCert(scratch / "data.dat"), publicKeyOfKeyFile(scratch / "data.key"));
}

// A line of the key file replaced by another text.
std::string withLine(const std::string& file, const std::string& prefix, const std::string& line) {
    std::istringstream in(file);
    std::string out, current;
    while (std::getline(in, current)) out += (current.rfind(prefix, 0) == 0 ? line : current) + "\n";
    return out;
}

TEST_F(KeyTool, RefusedKeyFiles) {
    const std::string good = readAll(keyFile().string());
    const fs::path path = scratch / "data.key";
    struct Case {
        const char* name;
        std::string content;
        fs::perms perms;
    } cases[] = {
        {"group readable", good, fs::perms::owner_read | fs::perms::group_read},
        {"other writable", good, fs::perms::owner_read | fs::perms::others_write},
        {"no header", withLine(good, "KalmoraKeyFile", ""), fs::perms::owner_read},
        {"short iv", withLine(good, "iv ", "iv 00112233"), fs::perms::owner_read},
        {"cut cipher", withLine(good, "EC ", good.substr(good.find("EC "), 35)), fs::perms::owner_read},
        {"bad seed", withLine(good, "RandomSeed", "RandomSeed x"), fs::perms::owner_read},
        {"short table", good.substr(0, good.rfind("}")), fs::perms::owner_read},
    };
    for (const Case& c : cases) {
        writeKeyFile(path, c.content, c.perms);
        EXPECT_EQ(nullptr, own(getKey(path.c_str())).get()) << c.name;
    }

    fs::remove(path);
    EXPECT_EQ(nullptr, own(getKey(path.c_str())).get()) << "missing";
    fs::create_symlink(keyFile(), path);
    EXPECT_EQ(nullptr, own(getKey(path.c_str())).get()) << "symbolic link";
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(nullptr, own(getKey(path.c_str())).get()) << "folder";
    fs::remove(path);
    if (geteuid() == 0) {
        writeKeyFile(path, good);
        ASSERT_EQ(0, chown(path.c_str(), 4321, 4321));
        EXPECT_EQ(nullptr, own(getKey(path.c_str())).get()) << "foreign owner";
    }
}

TEST_F(KeyTool, TableOrSeedOfAnotherFileRebuildsNoKey) {
    Text pem = own(getKey(keyFile().c_str()));
    ASSERT_TRUE(pem);
    const std::string good = readAll(keyFile().string());
    std::istringstream in(good);
    std::string line;
    long long seed = 0;
    while (std::getline(in, line))
        if (line.rfind("RandomSeed ", 0) == 0) seed = std::stoll(line.substr(11));
    const fs::path path = scratch / "data.key";
    writeKeyFile(path, withLine(good, "RandomSeed", "RandomSeed " + std::to_string(seed ^ 1)));
    // A wrong key usually fails the padding check; in rare cases it decrypts to noise.
    Text rebuilt = own(getKey(path.c_str()));
    EXPECT_TRUE(!rebuilt || std::strcmp(rebuilt.get(), pem.get()) != 0);
}

#endif

}  // namespace
