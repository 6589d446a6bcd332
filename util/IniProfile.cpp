// INI profile reader and writers. Lines are read in 256-byte pieces; the
// writers copy the file into a temporary file beside it and rename that over it.
#include "IniProfile.h"

#include <strings.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Handles.h"

namespace {

constexpr int LineSize = 256;

using File = Kalmora::unique_file;

const char* skipSpace(const char* p) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

bool sameName(const char* a, size_t aLength, const char* b) {
    return std::strlen(b) == aLength && strncasecmp(a, b, aLength) == 0;
}

// A header is "[name]" with optional white space around the name and around
// the brackets; nothing else may follow the "]". A null name accepts any header.
bool isSection(const char* line, const char* name) {
    const char* p = skipSpace(line);
    if (*p != '[') return false;
    const char* end = line + std::strlen(line);
    while (end > p && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    if (end - p < 2 || end[-1] != ']') return false;
    const char* first = skipSpace(p + 1);
    const char* last = end - 1;
    while (last > first && std::isspace(static_cast<unsigned char>(last[-1]))) --last;
    if (last <= first) return false;
    return name == nullptr || sameName(first, last - first, name);
}

// Text after the "=" of an entry line of key (line end included), or null.
// Blanks before the "=" belong to the key, so "Log Level =" is another key.
const char* getValue(const char* line, const char* key) {
    const char* p = skipSpace(line);
    if (*p == ';') return nullptr;
    const char* equals = std::strchr(p, '=');
    if (equals == nullptr || !sameName(p, equals - p, key)) return nullptr;
    return equals + 1;
}

void trimQuote(std::string& value) {
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    size_t first = 0;
    while (first < value.size() && std::isspace(static_cast<unsigned char>(value[first]))) ++first;
    if (first == value.size() || (value[first] != '"' && value[first] != '\'')) return;
    size_t closing = value.rfind(value[first]);
    if (closing == first) return;
    value = value.substr(first + 1, closing - first - 1);
}

// One 256-byte piece of a line, as the reader sees it.
struct Piece {
    char text[LineSize];
    bool read(FILE* f) { return std::fgets(text, sizeof text, f) != nullptr; }
    // A piece that fills the buffer without its line end continues on the next read.
    bool cutShort() const {
        size_t n = std::strlen(text);
        return n == LineSize - 1 && text[n - 1] != '\n';
    }
};

bool gotoSection(FILE* f, const char* section) {
    Piece line;
    while (line.read(f)) {
        if (isSection(line.text, section)) return true;
    }
    return false;
}

int getEntry(FILE* f, const char* key, char* buffer, int size) {
    buffer[0] = '\0';
    Piece line;
    while (line.read(f)) {
        if (isSection(line.text, nullptr)) break;
        const char* found = getValue(line.text, key);
        if (found == nullptr) continue;
        std::string value(found);
        trimQuote(value);
        if (value.size() > static_cast<size_t>(size - 1)) return IniProfileBufferSmall;
        std::memcpy(buffer, value.c_str(), value.size() + 1);
        return IniProfileDone;
    }
    return IniProfileNoKey;
}

// The rewrite of one file: the old content is read from `in` (null when the
// file is missing) and written to a temporary file that replaces the file only
// when every write succeeded, so a failed write never truncates it.
class Rewrite {
  public:
    explicit Rewrite(const char* path) : path_(path) {}
    ~Rewrite() {
        out_.reset();
        if (!temp_.empty()) unlink(temp_.c_str());
    }

    // Opens the old file (when mustExist, a missing file is an error) and creates
    // the temporary file exclusively, so no link planted beside it is followed.
    bool open(bool mustExist) {
        in_.reset(std::fopen(path_, "r"));
        // Only a missing file counts as empty: one we may not read must not be
        // replaced by the new entry alone.
        if (!in_ && (mustExist || errno != ENOENT)) return false;
        struct stat st {};
        bool keepMode = in_ && fstat(fileno(in_.get()), &st) == 0;
        for (int attempt = 0; attempt < 100 && !out_; ++attempt) {
            std::string name =
                std::string(path_) + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(attempt);
            Kalmora::unique_fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd) {
                if (errno == EEXIST) continue;
                return false;
            }
            temp_ = name;
            if (keepMode) fchmod(fd.get(), st.st_mode & 07777);
            out_.reset(fdopen(fd.get(), "w"));
            if (!out_) return false;
            fd.release();  // the stream owns it now
        }
        return out_ != nullptr;
    }

    FILE* in() const { return in_.get(); }
    bool readLine(Piece& line) {
        if (!in_ || !line.read(in_.get())) return false;
        startsLine_ = nextStartsLine_;
        nextStartsLine_ = !line.cutShort();
        return true;
    }
    // Whether the piece read last begins a line, rather than continuing an
    // over-long one: a lone line end that continues one is no blank line.
    bool startsLine() const { return startsLine_; }
    void put(const char* text) {
        if (*text) endsLine_ = text[std::strlen(text) - 1] == '\n';
        std::fputs(text, out_.get());
    }
    // Ends a last line that had no line end, so an appended entry does not
    // join it.
    void endLine() {
        if (!endsLine_) put("\n");
    }
    void putEntry(const char* key, const char* value, const char* after) {
        std::fprintf(out_.get(), "%s=%s%s", key, value ? value : "", after);
        endsLine_ = true;
    }
    // Copies lines up to and including the first header of section.
    bool copyToSection(const char* section) {
        Piece line;
        while (readLine(line)) {
            put(line.text);
            if (isSection(line.text, section)) return true;
        }
        return false;
    }
    void copyRest() {
        Piece line;
        while (readLine(line)) put(line.text);
    }
    // Drops the rest of an over-long line up to its line end.
    void skipRestOf(const Piece& line) {
        Piece rest;
        bool more = line.cutShort();
        while (more && readLine(rest)) more = rest.cutShort();
    }

    // 0 once the temporary file holds everything and replaced the file; 101
    // when a write, the close or the rename failed (the old file stays).
    int commit() {
        if (in_ && std::ferror(in_.get())) return IniProfileFileError;
        in_.reset();
        bool written = std::fflush(out_.get()) == 0 && !std::ferror(out_.get());
        written = Kalmora::closeFile(out_) && written;
        if (!written || std::rename(temp_.c_str(), path_) != 0) return IniProfileFileError;
        temp_.clear();
        return IniProfileDone;
    }

  private:
    const char* path_;
    bool startsLine_ = true;
    bool nextStartsLine_ = true;
    bool endsLine_ = true;
    std::string temp_;
    File in_;
    File out_;
};

enum class EntryChange { Delete, Update, Rename };

int changeEntry(EntryChange change, char* section, char* key, char* newText, char* path) {
    if (path == nullptr) return IniProfileFileError;
    if (section == nullptr || key == nullptr) return IniProfileNoKey;
    Rewrite file(path);
    if (!file.open(true)) return IniProfileFileError;
    bool found = false;
    if (file.copyToSection(section)) {
        Piece line;
        while (file.readLine(line)) {
            if (isSection(line.text, nullptr)) {
                file.put(line.text);
                break;
            }
            const char* old = getValue(line.text, key);
            if (old == nullptr) {
                file.put(line.text);
                continue;
            }
            found = true;
            if (change == EntryChange::Rename) {
                // The rest of an over-long line follows unchanged with copyRest.
                file.putEntry(newText, old, "");
            } else {
                if (change == EntryChange::Update) file.putEntry(key, newText, "\n");
                file.skipRestOf(line);
            }
            break;
        }
    }
    file.copyRest();
    int written = file.commit();
    if (written != IniProfileDone) return written;
    return found ? IniProfileDone : IniProfileNoKey;
}

}  // namespace

extern "C" {

int GetIniProfileString(char* section, const char* key, char* buffer, int size, const char* path) {
    if (key == nullptr || buffer == nullptr || size <= 0 || section == nullptr) return IniProfileNoKey;
    if (path == nullptr) return IniProfileFileError;
    File f(std::fopen(path, "r"));
    if (!f) return IniProfileFileError;
    if (!gotoSection(f.get(), section)) return IniProfileNoSection;
    return getEntry(f.get(), key, buffer, size);
}

int GetIniProfileInt(char* section, char* key, char* path) {
    char value[LineSize];
    if (GetIniProfileString(section, key, value, sizeof value, path) != IniProfileDone) return 0;
    return std::atoi(value);
}

int WriteIniProfileString(char* section, char* key, char* value, char* path) {
    if (path == nullptr) return IniProfileFileError;
    if (section == nullptr || key == nullptr) return IniProfileNoKey;
    Rewrite file(path);
    if (!file.open(false)) return IniProfileFileError;
    if (!file.copyToSection(section)) {
        std::string header = "\n[" + std::string(section) + "]\n";
        file.put(header.c_str());
        file.putEntry(key, value, "\n\n");
        return file.commit();
    }
    Piece line;
    bool written = false;
    while (!written && file.readLine(line)) {
        if (file.startsLine() && (line.text[0] == '\n' || (line.text[0] == '\r' && line.text[1] == '\n')))
            continue;
        if (isSection(line.text, nullptr)) {
            file.putEntry(key, value, "\n\n");
            file.put(line.text);
            written = true;
        } else if (getValue(line.text, key) != nullptr) {
            file.putEntry(key, value, "\n");
            file.skipRestOf(line);
            written = true;
        } else {
            file.put(line.text);
        }
    }
    if (!written) {
        file.endLine();
        file.putEntry(key, value, "\n");
    }
    file.copyRest();
    return file.commit();
}

int WriteIniProfileInt(char* section, char* key, int value, char* path) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return WriteIniProfileString(section, key, text, path);
}

int DeleteIniProfileSection(char* section, char* path) {
    if (path == nullptr) return IniProfileFileError;
    if (section == nullptr) return IniProfileNoKey;
    Rewrite file(path);
    if (!file.open(true)) return IniProfileFileError;
    Piece line;
    bool inSection = false;
    while (file.readLine(line)) {
        if (!inSection && isSection(line.text, section)) {
            inSection = true;
            continue;
        }
        if (inSection && isSection(line.text, nullptr)) {
            file.put(line.text);
            break;
        }
        if (!inSection) file.put(line.text);
    }
    file.copyRest();
    return file.commit();
}

int DeleteIniProfileEntry(char* section, char* key, char* path) {
    return changeEntry(EntryChange::Delete, section, key, nullptr, path);
}

int UpdateIniProfileEntry(char* section, char* key, char* value, char* path) {
    return changeEntry(EntryChange::Update, section, key, value, path);
}

int RenameIniProfileEntry(char* section, char* oldKey, char* newKey, char* path) {
    if (newKey == nullptr) return IniProfileNoKey;
    return changeEntry(EntryChange::Rename, section, oldKey, newKey, path);
}

}  // extern "C"
