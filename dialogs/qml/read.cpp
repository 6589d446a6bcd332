// ReadFile: card presence over PC/SC for the re-plug windows, and the inputs of the
// confirmation windows and choosers.
#include "read.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KvSCUtil.h"

// Two things run side by side here: polling of the card readers, and a set of process-wide values
// that link the QML windows to the rest of the program. The ReadFile methods mostly hand out
// values stored by the free functions at the end, while the chosen reader goes the other way, from
// sendreader to getreaderfromcheck. A poll lists the readers into readerlist, asks
// DetectCardStatus about them, frees the table and keeps the outcome in status for the next poll.
// Nothing here is locked.
QString readernametoqt, readertomain, content_to_UI, account_to_UI, cert_information_to_UI;
int tempcount = 0, counttimeswitch = 0, count_of_cert = 0;

namespace {

constexpr int MaxReaders = 10;
constexpr int ReaderNameSize = 128;
constexpr int kNoCard = 14;

char* readerlist[MaxReaders] = {};
int count = 0;
int status = 0;

// Resetting count matters as much as freeing: getreader appends at count, so the next listing has
// to start from slot 0.
void freeReaders() {
    for (int i = 0; i < count; ++i) {
        std::free(readerlist[i]);
        readerlist[i] = nullptr;
    }
    count = 0;
}

}  // namespace

// Appends copies of the reader names to readerlist; the polls call freeReaders afterwards. The
// result is not a number of readers: it is the length of the last name copied, the reported list
// length if none was copied, or 0 if the listing fails.
int ReadFile::getreader() {
    char* list = nullptr;
    uint32_t length = 0;
    int last = 0;
    if (KvSCListReaders(nullptr, &list, &length) != 0 || !list) return 0;
    last = static_cast<int>(length);
    // The list is a run of NUL-terminated names closed by an empty one, such as "A\0B\0\0", so
    // stepping by strlen + 1 reaches the next name.
    for (const char* name = list; *name && count < MaxReaders; name += std::strlen(name) + 1) {
        auto* block = static_cast<char*>(std::calloc(ReaderNameSize, 1));
        if (!block) break;
        // The zeroed block and the limit of 127 characters keep a longer name terminated.
        std::strncpy(block, name, ReaderNameSize - 1);
        readerlist[count++] = block;
        last = static_cast<int>(std::strlen(block));
    }
    KvSCMemFree(list);
    return last;
}

int ReadFile::readfile() {
    getreader();
    if (count == 0) {
        status = 0;
        return 0;
    }
    // With two readers, 14 and 14 add up to 28 = 14 * 2, so 14 is stored and returned. With 14 and
    // 0 the sum fits neither test, and the previous status is returned unchanged.
    int sum = 0;
    for (int i = 0; i < count; ++i) sum += DetectCardStatus(readerlist[i]);
    // Saved first, because freeReaders sets count to 0 and the comparison below still needs it.
    int listed = count;
    freeReaders();
    if (sum <= 0) {
        status = 0;
        return 0;
    }
    if (sum == kNoCard * listed) {
        status = kNoCard;
        return kNoCard;
    }
    // The readers disagree: the last agreed state stands.
    return status;
}

// Gives readfile its starting status. Here one reader with a positive result is enough for 14;
// otherwise the last reader's result counts, or 0 without readers.
int ReadFile::readfilefirst() {
    getreader();
    int result = 0;
    for (int i = 0; i < count; ++i) {
        result = DetectCardStatus(readerlist[i]);
        if (result > 0) {
            result = kNoCard;
            break;
        }
    }
    status = result;
    freeReaders();
    return result;
}

QString ReadFile::showreader() {
    return readernametoqt;
}
void ReadFile::sendreader(const QString& reader) {
    readertomain = reader;
}
int ReadFile::sendreadercount_toUI() {
    return tempcount;
}
QString ReadFile::showcontent() {
    return content_to_UI;
}
QString ReadFile::showaccount() {
    return account_to_UI;
}
int ReadFile::getcounttimeswitch() {
    return counttimeswitch;
}
QString ReadFile::showcert() {
    return cert_information_to_UI;
}
int ReadFile::sendcertcount_toUI() {
    return count_of_cert;
}

QString getcontent(const QString& text) {
    content_to_UI = text;
    return content_to_UI;
}
QString getaccount(const QString& text) {
    account_to_UI = text;
    return account_to_UI;
}
QString getshowreader(const QString& text) {
    readernametoqt = text;
    return readernametoqt;
}
QString getcertinformation(const QString& text) {
    cert_information_to_UI = text;
    return cert_information_to_UI;
}
QString getreaderfromcheck() {
    return readertomain;
}
void sendreadercount(int value) {
    tempcount = value;
}
void sendcounttimeswitch(int value) {
    counttimeswitch = value;
}
void sendcertcount(int value) {
    count_of_cert = value;
}
