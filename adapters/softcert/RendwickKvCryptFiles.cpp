// Files that the page names (read, write, delete, choose) and the password window's texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PageFile.h"
#include "RendwickKvCrypt.h"
#include "SoftCertText.h"

namespace {

// Independent of the digest bits: flags 0x1002 ask ReadFile for the digest of hash id 2, written
// in Base64.
constexpr int kFlagBase64 = 0x1000;
constexpr int kDigestBits = 0x7;
constexpr const char* kDefaultCaption = "Select File";

enum DialogText : long {
    kPasswordWindow = 28001,
    kPasswordTitle = 51005,
    kPasswordInfo = 51007,
};

// The old text is freed before the new one is copied, so text must not point into kept.
void replaceText(char*& kept, const char* text) {
    std::free(kept);
    kept = newMem(text);
}

// The whole file, or its digest for hash ids 1 to 6.
int readWhole(const char* path, int hashId, kvx_mem_ptr<unsigned char>& bytes, int& length) {
    if (isEmpty(path)) return KVX_ERR_BAD_ARGUMENT;
    void* raw = nullptr;
    int rc = PageFile::read(path, hashId, &raw, &length);
    // Ownership is taken before the result code is looked at, so a buffer handed over together
    // with an error is freed too.
    bytes.reset(static_cast<unsigned char*>(raw));
    return rc;
}

}  // namespace

extern "C" {

char* GetPFXBASE64(const char* path) {
    kvx_mem_ptr<unsigned char> bytes;
    int length = 0;
    char* text = nullptr;
    giErrno = readWhole(path, 0, bytes, length);
    if (giErrno == 0) giErrno = SoftCert::base64Answer(bytes.get(), static_cast<uint64_t>(length), &text);
    return giErrno == 0 ? text : nullptr;
}

char* ReadFile(const char* filePath, long flags) {
    kvx_mem_ptr<unsigned char> bytes;
    int length = 0;
    // The low three bits choose the digest; 0 reads the file itself.
    giErrno = readWhole(filePath, static_cast<int>(flags & kDigestBits), bytes, length);
    if (giErrno != 0) return nullptr;
    char* text = nullptr;
    if ((flags & kFlagBase64) != 0) {
        giErrno = SoftCert::base64Answer(bytes.get(), static_cast<uint64_t>(length), &text);
    } else {
        // The bytes and the library's closing NUL; the page reads them up to their first NUL.
        text = static_cast<char*>(copyMem(bytes.get(), static_cast<long>(length) + 1));
        if (text == nullptr) giErrno = KVX_ERR_MEMORY;
    }
    return giErrno == 0 ? text : nullptr;
}

// The two empty arguments have different codes: missing data is KVX_ERR_BAD_ARGUMENT, a missing
// path KVX_ERR_FILE.
int WriteFile(const char* data, const char* filePath, long flags) {
    if (isEmpty(data)) return giErrno = KVX_ERR_BAD_ARGUMENT;
    if (isEmpty(filePath)) return giErrno = KVX_ERR_FILE;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    // Plain data ends at its first NUL, so content with NUL bytes has to come as Base64.
    uint64_t length = std::strlen(data);
    // Decoded before the file is opened: bad Base64 must never empty an existing file.
    KvBlobWrapper decoded;
    if ((flags & kFlagBase64) != 0) {
        giErrno = KvXCrypt_Decode(data, length, decoded.get(), nullptr);
        if (giErrno != 0) return giErrno;
        // bytes now points into decoded, which is declared outside this block because it must live
        // until the write is done.
        bytes = decoded.c_str();
        length = decoded.length();
    }
    return giErrno = PageFile::write(filePath, bytes, static_cast<size_t>(length), KVX_ERR_FILE);
}

int DeleteFile(const char* filePath, long) {
    const int rc = PageFile::remove(filePath);
    // Only KVX_ERR_FILE is turned into -1; other codes, such as a refused folder's, pass
    // unchanged.
    return rtn = rc == KVX_ERR_FILE ? KVCRYPT_DELETE_FAILED : rc;
}

// Caption and path both travel to and from the dialog in hexadecimal, so blanks and quotes arrive
// as plain digits: "a b" is sent as 612062.
char* SelectFile(const char* caption) {
    const char* shown = isEmpty(caption) ? kDefaultCaption : caption;
    char* captionHex = nullptr;
    int captionHexLength = 0;
    const int encoded =
        KvXCrypt_HexEncode(reinterpret_cast<const unsigned char*>(shown),
                           static_cast<int>(std::strlen(shown)), &captionHex, &captionHexLength);
    kvx_mem_ptr<char> ownedCaption(captionHex);
    if (encoded != 0) {
        giErrno = KVX_ERR_BAD_HEX;
        return nullptr;
    }
    char* pathHex = nullptr;
    giErrno = KvwxSelectFileDlg(captionHex, &pathHex);
    Kalmora::c_unique_ptr<char> ownedPathHex = Kalmora::to_c_unique(pathHex);
    if (giErrno != 0) return nullptr;
    unsigned char* path = nullptr;
    int pathLength = 0;
    giErrno = KvXCrypt_HexDecode(pathHex, static_cast<int>(std::strlen(pathHex)), &path, &pathLength);
    kvx_mem_ptr<unsigned char> ownedPath(path);
    // The copy is made while ownedPath still holds the decoded path, which is freed on return.
    return giErrno == 0 ? SoftCert::answerCopy(reinterpret_cast<const char*>(path)) : nullptr;
}

// dialogId must name the password window. location then picks the title (51005) or the info text
// (51007); another location changes nothing and still answers 0.
int SetDialogString(long dialogId, long location, const char* contents) {
    if (isEmpty(contents)) return giErrno = KVX_ERR_BAD_ARGUMENT;
    if (dialogId != kPasswordWindow) return giErrno = KVX_ERR_NOT_SUPPORTED;
    if (location == kPasswordTitle) replaceText(PWDDlgTitle, contents);
    if (location == kPasswordInfo) replaceText(PWDDlgInfo, contents);
    return giErrno = 0;
}

}  // extern "C"
