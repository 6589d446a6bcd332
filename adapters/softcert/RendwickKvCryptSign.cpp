// Signing with a PKCS#12 file or with a certificate and key given as text, encryption to a
// certificate or a public key, certificate fields, and the symmetric helpers. Every
// function but RemoveWrap leaves its outcome in giErrno.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvCryptCert.h"
#include "KvCryptPKCS7Verify.h"
#include "KvCryptString.h"
#include "PageFile.h"
#include "PageInput.h"
#include "RendwickKvCrypt.h"
#include "Secret.h"
#include "SoftCertText.h"

namespace {

// Besides being tested here, the flags are passed on whole to several library calls, so these bits
// reach the library too.
constexpr int kFlagBase64 = 0x1000;
constexpr int kFlagHex = 0x1000000;
// At most this many serial-number bytes are shown.
constexpr uint64_t kSerialBytes = 64;
// An empty vector stands for eight zero bytes.
constexpr const char* kZeroVector = "0000000000000000";

// A view of the same characters, not a copy: it is valid only as long as text is.
const unsigned char* bytesOf(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}

// The answer of a text function: a copy on success, giErrno in every case.
char* finish(int rc, char* text) {
    // The caller's text argument has been evaluated by now, so this assignment has the last word
    // on giErrno, whatever making the answer did to it.
    giErrno = rc;
    return rc == 0 ? text : nullptr;
}

// Takes a library text and answers a copy for the daemon.
char* takeLibraryText(char* text) {
    // Library texts live on the library's own heap and must not go out as answers, which are freed
    // with free. Most callers pass their pointer without checking the result code, so null arrives
    // here after a failure.
    kvx_mem_ptr<char> owned(text);
    return SoftCert::answerCopy(owned.get());
}

// The bytes a text stands for: Base64 with 0x1000, otherwise its own characters.
int dataBytes(const char* data, long flags, Kalmora::WipedBytes& bytes) {
    return Kalmora::pageBytes(data, (flags & kFlagBase64) != 0, bytes);
}

// Two digits make one byte: "0A1B" becomes 0x0A and 0x1B. On failure bytes is left as it was.
int hexBytes(const char* text, Kalmora::WipedBytes& bytes) {
    unsigned char* raw = nullptr;
    int length = 0;
    int rc = KvXCrypt_HexDecode(text, static_cast<int>(std::strlen(text)), &raw, &length);
    kvx_mem_ptr<unsigned char> owned(raw);
    if (rc == 0) bytes.assign(raw, raw + length);
    // Keys and plain data pass through here, so the library's buffer is wiped after the copy and
    // before its owner frees it on return.
    if (raw != nullptr) Kalmora::wipe(raw, static_cast<size_t>(length));
    return rc;
}

// The PKCS#12 password: the page's, else the wx password window's.
int pfxPassword(const char* given, Kalmora::WipedString& password) {
    // KvwxPWDDlg goes in as a function, not as its result, so the window opens only if the
    // password is really needed.
    return Kalmora::pageSecret(given, KvwxPWDDlg, password);
}

int readPfx(const char* path, Kalmora::WipedBytes& bytes) {
    void* raw = nullptr;
    int length = 0;
    // Hash id 0 asks for the file's bytes, not a digest.
    int rc = PageFile::read(path, 0, &raw, &length);
    kvx_mem_ptr<unsigned char> owned(static_cast<unsigned char*>(raw));
    if (rc == 0) bytes.assign(owned.get(), owned.get() + length);
    return rc;
}

// Certificate text without its line feeds, as the field readers take it.
int unwrapped(const char* cert, std::string& text) {
    char* raw = nullptr;
    // RemoveWrap refuses a null or empty certificate, so the field functions that start here need
    // no check of their own.
    int rc = RemoveWrap(cert, &raw);
    if (rc == 0) text = raw;
    std::free(raw);
    return rc;
}

using TimeReader = int (*)(const char*, int, char*);
char* certificateTime(const char* cert, long flags, TimeReader read) {
    std::string text;
    int rc = unwrapped(cert, text);
    // The reader is told no size: its text has to fit in 31 characters and a NUL.
    char buffer[32] = {};
    if (rc == 0) rc = read(text.c_str(), static_cast<int>(flags), buffer);
    // buffer ends with this function, hence the heap copy.
    return finish(rc, rc == 0 ? newMem(buffer) : nullptr);
}

}  // namespace

namespace SoftCert {

// Shared with the file functions. It reports through its result and leaves giErrno to the caller;
// answer is written only on success, so callers start it at null.
int base64Answer(const unsigned char* bytes, uint64_t length, char** answer) {
    KvBlobWrapper text;
    int rc = KvXCrypt_Encode(bytes, length, text.get(), nullptr);
    if (rc == 0) *answer = answerCopy(text);
    return rc;
}

}  // namespace SoftCert

extern "C" {

char* CryptSign(const char* cert, const char* key, const char* keyPass, long, const char* data, long flags,
                long keyUsage, long hashFlag) {
    if (isEmpty(cert) || isEmpty(key) || isEmpty(keyPass) || isEmpty(data))
        return finish(KVX_ERR_BAD_ARGUMENT, nullptr);
    // The page cannot name a trust store of ours: any store number signs without one.
    char* signature = nullptr;
    int rc =
        KvCrypt_Sign(cert, key, keyPass, nullptr, bytesOf(data), std::strlen(data), static_cast<int>(flags),
                     static_cast<int>(keyUsage), static_cast<int>(hashFlag), &signature);
    return finish(rc, takeLibraryText(signature));
}

char* P12Sign(const char* pfxPath, const char* password, const char* data, long flags, long keyUsage,
              long hashFlag) {
    // A request without a file to read shows no password window.
    if (isEmpty(data) || isEmpty(pfxPath)) return finish(KVX_ERR_BAD_ARGUMENT, nullptr);
    Kalmora::WipedString pass;
    // The password comes before the file and the data. A failure here skips the steps below, each
    // of which runs only while rc is 0.
    int rc = pfxPassword(password, pass);
    Kalmora::WipedBytes pfx;
    Kalmora::WipedBytes content;
    if (rc == 0) rc = readPfx(pfxPath, pfx);
    if (rc == 0) rc = dataBytes(data, flags, content);
    char* signature = nullptr;
    if (rc == 0)
        rc = KvCrypt_P12Sign(pfx.data(), pfx.size(), pass.c_str(), content.data(), content.size(),
                             static_cast<int>(flags), static_cast<int>(keyUsage), static_cast<int>(hashFlag),
                             &signature);
    return finish(rc, takeLibraryText(signature));
}

char* P12PureSign(const char* pfxPath, const char* password, const char* data, long flags, long keyUsage,
                  long hashFlag) {
    if (isEmpty(pfxPath) || isEmpty(data)) return finish(KVX_ERR_BAD_ARGUMENT, nullptr);
    Kalmora::WipedString pass;
    int rc = pfxPassword(password, pass);
    // Dropped even when the password step failed, so a certificate of an earlier call is not
    // mistaken for this one's. Only a call with an empty path or empty data returns before this
    // and keeps the old one.
    std::free(pPureSignRtnCert);
    pPureSignRtnCert = nullptr;
    Kalmora::WipedBytes pfx;
    Kalmora::WipedBytes content;
    if (rc == 0) rc = readPfx(pfxPath, pfx);
    if (rc == 0) rc = dataBytes(data, flags, content);
    char* signature = nullptr;
    char* cert = nullptr;
    if (rc == 0)
        rc = KvCrypt_P12PureSign(pfx.data(), pfx.size(), pass.c_str(), content.data(), content.size(),
                                 static_cast<int>(flags), static_cast<int>(keyUsage),
                                 static_cast<int>(hashFlag), &signature, &cert);
    pPureSignRtnCert = takeLibraryText(cert);
    return finish(rc, takeLibraryText(signature));
}

// The signature text is decoded to a PKCS#7 handle, the chosen signer's encrypted digest is taken
// from it as raw bytes, and these are answered in Base64.
char* CryptPKCS7GetEncryptedDigest(const char* signature, long signerIndex, long) {
    if (isEmpty(signature)) return finish(KVX_ERR_BAD_ARGUMENT, nullptr);
    kvx_handle_ptr pkcs7;
    int rc = KvXCrypt_DecodeObject(KvxHandleOut(pkcs7), KVX_KIND_PKCS7, bytesOf(signature),
                                   std::strlen(signature), KVX_ENC_TEXT_INPUT, nullptr);
    KvBlobWrapper digest;
    if (rc == 0)
        rc = KvXCrypt_PKCS7GetEncryptedDigest(pkcs7.get(), static_cast<int>(signerIndex), digest.get());
    char* text = nullptr;
    if (rc == 0) rc = SoftCert::base64Answer(digest.c_str(), digest.length(), &text);
    return finish(rc, text);
}

// The data is encrypted as its characters; unlike in P12Sign, 0x1000 does not make this function
// decode it first.
char* CryptCertEncrypt(const char* cert, const char* data, long flags, long keyUsage) {
    if (isEmpty(cert) || isEmpty(data)) return finish(KVX_ERR_BAD_ARGUMENT, nullptr);
    char* envelope = nullptr;
    int rc = KvCrypt_CertEncrypt(cert, bytesOf(data), std::strlen(data), static_cast<int>(flags),
                                 static_cast<int>(keyUsage), 0, &envelope);
    return finish(rc, takeLibraryText(envelope));
}

char* CryptPublicEncrypt(const char* publicKey, const char* data, long flags) {
    if (isEmpty(publicKey) || isEmpty(data)) return finish(KVX_ERR_BAD_ARGUMENT, nullptr);
    kvx_handle_ptr key;
    int rc = KvXCrypt_DecodeObject(KvxHandleOut(key), KVX_KIND_PUBLIC_KEY, bytesOf(publicKey),
                                   std::strlen(publicKey), KVX_ENC_TEXT_INPUT, nullptr);
    KvBlobWrapper cipher;
    if (rc == 0)
        rc = KvXCrypt_PublicEncrypt(key.get(), bytesOf(data), std::strlen(data), static_cast<int>(flags),
                                    cipher.get());
    char* text = nullptr;
    // The library gives raw cipher bytes here, while KvCrypt_CertEncrypt gives a finished text;
    // that is why only this function encodes.
    if (rc == 0) rc = SoftCert::base64Answer(cipher.c_str(), cipher.length(), &text);
    return finish(rc, text);
}

char* CryptCertGetPublicKey(const char* cert, long) {
    if (isEmpty(cert)) return finish(KVX_ERR_BAD_ARGUMENT, nullptr);
    kvx_handle_ptr certificate;
    kvx_handle_ptr key;
    int rc = KvXCrypt_DecodeObject(KvxHandleOut(certificate), KVX_KIND_CERT, bytesOf(cert), std::strlen(cert),
                                   KVX_ENC_TEXT_INPUT, nullptr);
    if (rc == 0) rc = KvXCrypt_CertGetPublicKey(certificate.get(), KvxHandleOut(key));
    KvBlobWrapper text;
    if (rc == 0)
        rc =
            KvXCrypt_EncodeObject(key.get(), KVX_KIND_PUBLIC_KEY, text.get(), KVX_ENC_BASE64_OUTPUT, nullptr);
    return finish(rc, rc == 0 ? SoftCert::answerCopy(text) : nullptr);
}

char* CryptCertGetSubject(const char* cert, long flags) {
    std::string text;
    int rc = unwrapped(cert, text);
    char* subject = nullptr;
    if (rc == 0) rc = KvCrypt_CertGetSubject(text.c_str(), static_cast<int>(flags), &subject);
    return finish(rc, takeLibraryText(subject));
}

char* CryptCertGetSerialNumber(const char* cert, long flags) {
    std::string text;
    int rc = unwrapped(cert, text);
    char* hex = nullptr;
    // Unlike the subject, this text is handed out as it comes, without takeLibraryText.
    if (rc == 0) rc = Kalmora::certSerialHex(text.c_str(), static_cast<int>(flags), kSerialBytes, &hex);
    return finish(rc, hex);
}

char* CryptCertGetNotBefore(const char* cert, long flags) {
    return certificateTime(cert, flags, KvCrypt_CertGetNotBefore);
}

char* CryptCertGetNotAfter(const char* cert, long flags) {
    return certificateTime(cert, flags, KvCrypt_CertGetNotAfter);
}

// "AB\nCD\n" becomes "ABCD". Only line feeds go; a carriage return stays. The caller frees the new
// text.
int RemoveWrap(const char* text, char** out) {
    if (isEmpty(text) || out == nullptr) return KVX_ERR_BAD_ARGUMENT;
    std::string kept;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c != '\n') kept.push_back(*c);
    *out = newMem(kept.c_str());
    return *out != nullptr ? 0 : KVX_ERR_MEMORY;
}

// flags describe the input here: hexadecimal, Base64 or plain characters. The answer is Base64 in
// each case, the form that CryptSymDecrypt reads.
char* CryptSymEncrypt(const char* data, const char* keyHex, const char* ivHex, int algorithm, int mode,
                      int flags) {
    if (isEmpty(data) || isEmpty(keyHex)) return finish(KVX_ERR_BAD_ARGUMENT, nullptr);
    Kalmora::WipedBytes plain;
    int rc = 0;
    // Hexadecimal is tested first, so it wins when both flag bits are set; CryptSymDecrypt keeps
    // the same precedence.
    if ((flags & kFlagHex) != 0) {
        // Data that cannot be decoded gets one fixed code per form, while a bad key or vector
        // below keeps the library's own code. The data is decoded first, so its code is the one
        // reported when both are bad.
        rc = hexBytes(data, plain) == 0 ? 0 : KVX_ERR_BAD_HEX;
    } else {
        rc = dataBytes(data, flags, plain);
        if (rc != 0) rc = KVX_ERR_BAD_BASE64;
    }
    Kalmora::WipedBytes key;
    Kalmora::WipedBytes iv;
    if (rc == 0) rc = hexBytes(keyHex, key);
    // A given vector is taken at its own length: 32 digits make 16 bytes.
    if (rc == 0) rc = hexBytes(isEmpty(ivHex) ? kZeroVector : ivHex, iv);
    void* cipher = nullptr;
    uint64_t cipherLength = 0;
    if (rc == 0)
        rc = KvCrypt_SymmetricEncryptEx(algorithm, plain.data(), plain.size(), key.data(), key.size(),
                                        iv.data(), static_cast<int>(iv.size()), nullptr, 0, mode, flags,
                                        nullptr, 0, &cipher, &cipherLength);
    kvx_mem_ptr<unsigned char> owned(static_cast<unsigned char*>(cipher));
    char* text = nullptr;
    if (rc == 0) rc = SoftCert::base64Answer(owned.get(), cipherLength, &text);
    return finish(rc, text);
}

// flags describe the output here, not the input. Key and vector are decoded before the data, so
// their error is reported first, the reverse of CryptSymEncrypt.
char* CryptSymDecrypt(const char* data, const char* keyHex, const char* ivHex, int algorithm, int mode,
                      int flags) {
    if (isEmpty(data) || isEmpty(keyHex)) return finish(KVX_ERR_BAD_ARGUMENT, nullptr);
    Kalmora::WipedBytes key;
    Kalmora::WipedBytes iv;
    Kalmora::WipedBytes cipher;
    int rc = hexBytes(keyHex, key);
    if (rc == 0) rc = hexBytes(isEmpty(ivHex) ? kZeroVector : ivHex, iv);
    // The constant, not the page's flags, is passed: the cipher text is read as Base64 even when
    // the flags ask for another output form.
    if (rc == 0) rc = dataBytes(data, kFlagBase64, cipher);
    void* plain = nullptr;
    uint64_t plainLength = 0;
    if (rc == 0)
        rc = KvCrypt_SymmetricDecryptEx(algorithm, cipher.data(), cipher.size(), key.data(), key.size(),
                                        iv.data(), static_cast<int>(iv.size()), nullptr, 0, nullptr, 0, mode,
                                        flags, &plain, &plainLength);
    kvx_mem_ptr<unsigned char> owned(static_cast<unsigned char*>(plain));
    char* text = nullptr;
    if (rc == 0 && (flags & kFlagHex) != 0) {
        char* hex = nullptr;
        int hexLength = 0;
        rc = KvXCrypt_HexEncode(owned.get(), static_cast<int>(plainLength), &hex, &hexLength) == 0
                 ? 0
                 : KVX_ERR_BAD_HEX;
        text = takeLibraryText(hex);
    } else if (rc == 0 && (flags & kFlagBase64) != 0) {
        rc = SoftCert::base64Answer(owned.get(), plainLength, &text) == 0 ? 0 : KVX_ERR_BAD_BASE64;
    } else if (rc == 0) {
        // The library ends the plain text with a NUL; the page sees it up to its first NUL.
        text = static_cast<char*>(copyMem(owned.get(), static_cast<long>(plainLength + 1)));
        if (text == nullptr) rc = KVX_ERR_MEMORY;
    }
    // The answer has been made by now, so the library's copy of the plain text can be wiped before
    // its owner frees it. After a failure owned may be empty, hence the test.
    if (owned) Kalmora::wipe(owned.get(), plainLength);
    return finish(rc, text);
}

}  // extern "C"
