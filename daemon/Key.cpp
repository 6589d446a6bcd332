// Rebuilds the daemon's TLS private key from the per-installation key file: the AES
// key text comes out of the seeded walk through DataTable, then decrypts EC.
#include "Key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "AES.h"
#include "Console.h"
#include "Handles.h"
#include "KvWhiteBoxUtilCore.h"
#include "Secret.h"
#include "Tool.h"
#include "ToolFile.h"

namespace {

constexpr const char* kSource = "Key";
constexpr int kTableSize = 9;
constexpr size_t kAesKeyDigits = 64;      // a 32-byte AES-256 key as hex digits
constexpr off_t kMaxKeyFileSize = 65536;  // far above any real key file

// What the key file holds; the values that a build would otherwise carry in its source.
struct KeyMaterial {
    std::vector<unsigned char> EC;
    unsigned char iv[16] = {0};
    short DataTable[kTableSize][kTableSize] = {{0}};
    int RandomSeed = 0;
    bool loaded = false;

    void wipe() {
        Kalmora::wipe(EC.data(), EC.size());
        EC.clear();
        Kalmora::wipe(iv, sizeof iv);
        Kalmora::wipe(DataTable, sizeof DataTable);
        Kalmora::wipe(&RandomSeed, sizeof RandomSeed);
        loaded = false;
    }
};

KeyMaterial material;

bool fail(const char* reason) {
    printfColorWarningLine("Key file: ", reason);
    return false;
}

bool readHex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.empty() || text.size() % 2 != 0) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    auto bytes = Kalmora::wipedBuffer(HexDecode(text.c_str()), text.size() / 2);
    if (!bytes) return false;
    out.assign(bytes.get(), bytes.get() + text.size() / 2);
    return true;
}

// Only the user may read the file: a link, a foreign owner or any group or other
// permission means someone else may have read or replaced the key.
bool readKeyFile(const char* path, Kalmora::WipedString& content) {
    Kalmora::unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(errno == ELOOP ? "is a symbolic link" : "cannot be opened");
    struct stat info;
    bool ok = fstat(fd.get(), &info) == 0;
    if (ok && !S_ISREG(info.st_mode)) ok = fail("is not a regular file");
    if (ok && info.st_uid != geteuid()) ok = fail("is not owned by the user");
    if (ok && (info.st_mode & 077) != 0) ok = fail("can be read or written by others");
    if (ok && info.st_size > kMaxKeyFileSize) ok = fail("is too large");
    if (ok) {
        content.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (ok && done < content.size()) {
            const ssize_t count = read(fd.get(), &content[done], content.size() - done);
            if (count <= 0)
                ok = fail("cannot be read");
            else
                done += static_cast<size_t>(count);
        }
    }
    return ok;
}

// Parses "short DataTable[9][9] = {...};" as KvWhiteBoxTable::toString writes it.
bool parseTable(const std::string& text, KeyMaterial& out) {
    const std::string head = "short DataTable[9][9] = ";
    const size_t start = text.find(head);
    if (start == std::string::npos) return false;
    int count = 0;
    const char* p = text.c_str() + start + head.size();
    while (*p && *p != ';' && count <= kTableSize * kTableSize) {
        if (*p == '-' || std::isdigit(static_cast<unsigned char>(*p))) {
            char* end = nullptr;
            const long value = std::strtol(p, &end, 10);
            if (value < -32768 || value > 32767 || count == kTableSize * kTableSize) return false;
            out.DataTable[count / kTableSize][count % kTableSize] = static_cast<short>(value);
            ++count;
            p = end;
        } else {
            ++p;
        }
    }
    return count == kTableSize * kTableSize && *p == ';';
}

bool parseKeyFile(const std::string& text, KeyMaterial& out) {
    std::istringstream lines(text);
    Kalmora::WipedString line;
    bool header = false, haveEC = false, haveIV = false, haveSeed = false;
    while (std::getline(lines, line)) {
        if (line == "KalmoraKeyFile 1") {
            header = true;
        } else if (line.rfind("EC ", 0) == 0) {
            haveEC = readHex(line.substr(3), out.EC) && out.EC.size() % 16 == 0;
        } else if (line.rfind("iv ", 0) == 0) {
            Kalmora::WipedBytes iv;
            haveIV = readHex(line.substr(3), iv) && iv.size() == sizeof out.iv;
            if (haveIV) std::memcpy(out.iv, iv.data(), sizeof out.iv);
        } else if (line.rfind("RandomSeed ", 0) == 0) {
            char* end = nullptr;
            const long long seed = std::strtoll(line.c_str() + 11, &end, 10);
            haveSeed = end && *end == '\0' && seed >= -2147483648LL && seed <= 4294967295LL;
            out.RandomSeed = static_cast<int>(seed);
        }
    }
    if (!header) return fail("has no KalmoraKeyFile header");
    if (!haveEC || !haveIV || !haveSeed) return fail("lacks a valid EC, iv or RandomSeed line");
    if (!parseTable(text, out)) return fail("has no valid 9 x 9 DataTable");
    return true;
}

char* keyFailure(int line) {
    material.wipe();
    reportAllocFailure(kSource, line);
    return nullptr;
}

}  // namespace

char* _A() {
    if (!material.loaded) return nullptr;
    short** rows = static_cast<short**>(std::calloc(kTableSize, sizeof(short*)));
    bool ok = rows != nullptr;
    for (int i = 0; ok && i < kTableSize; ++i) {
        rows[i] = static_cast<short*>(std::calloc(kTableSize, sizeof(short)));
        ok = rows[i] != nullptr;
        if (ok) std::memcpy(rows[i], material.DataTable[i], sizeof material.DataTable[i]);
    }
    char* text = ok ? getKvWhiteboxResult(rows, kTableSize, material.RandomSeed) : nullptr;
    if (!ok) std::printf("Memory allocation fail\n");
    for (int i = 0; rows && i < kTableSize; ++i) {
        Kalmora::wipe(rows[i], kTableSize * sizeof(short));
        std::free(rows[i]);
    }
    std::free(rows);
    Core_Table.setTableList(nullptr);  // its rows are gone; nothing may read them
    return text;
}

void _B(char** text) {
    if (!text) return;
    char* memory = *text;
    KvWhiteBoxResultFinal(text);
    std::free(memory);
    *text = nullptr;
}

char* getKey(const char* keyFilePath) {
    if (!keyFilePath) return keyFailure(__LINE__);
    {
        Kalmora::WipedString content;
        if (!readKeyFile(keyFilePath, content) || !parseKeyFile(content, material)) {
            return keyFailure(__LINE__);
        }
    }
    material.loaded = true;

    char* keyText = _A();
    if (!keyText) return keyFailure(__LINE__);
    // A table that does not belong to this file yields a shorter text; decoding it would
    // hand AES fewer than 32 key bytes.
    const size_t digits = std::strlen(keyText);
    auto keyBytes = Kalmora::wipedBuffer(digits == kAesKeyDigits ? HexDecode(keyText) : nullptr, digits / 2);
    _B(&keyText);
    if (!keyBytes) return keyFailure(__LINE__);

    int plainLength = 0;
    char* privateKey =
        AES256_Decrypt_CBC(material.EC.data(), material.EC.size(), keyBytes.get(), material.iv, plainLength);
    keyBytes.reset();
    if (!privateKey) return keyFailure(__LINE__);
    material.wipe();
    return privateKey;
}

char* getKey() {
    auto folder = Kalmora::to_c_unique(getExecutePath());
    if (!folder || !*folder) return keyFailure(__LINE__);
    const std::string path = std::string(folder.get()) + "/" + KalmoraKeyFileName;
    return getKey(path.c_str());
}
