// Software certificates beside the card: a PKCS#12 file read into kept texts, signing with
// a certificate and key the page passes as text, and the password window's texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KvCryptString.h"
#include "KvXGPKICrypt.h"
#include "Pkcs12File.h"
#include "RendwickVOZECrypt.h"
#include "Secret.h"
#include "Tool.h"
#include "ToolText.h"
#include "VozePin.h"

namespace {

// Must stay in this order for the private key: the wipe needs the data pointer and length, which
// are of no use once the blob is freed.
void releaseKept() {
    KvXCryptFreeBlob(&pRtnCertBlob);
    KvXCryptFreeBlob(&pRtnPublicKeyblob);
    // Encrypted under the file's password, yet still key material.
    Kalmora::wipe(pRtnPrivateKeyblob.data, pRtnPrivateKeyblob.length);
    KvXCryptFreeBlob(&pRtnPrivateKeyblob);
}

char* keptCopy(const KvXCryptBlob& blob) {
    if (blob.data == nullptr || blob.length == 0) return vozeFinish(KVVOZE_NOTHING_KEPT);
    // newMem copies up to the first zero byte, so the blob has to hold terminated text; its length
    // serves only for the empty check above.
    return newMem(reinterpret_cast<const char*>(blob.data));
}

void replace(char*& target, const char* contents) {
    // The old text is freed before the new one is copied, so contents must not point into target.
    // A null target is fine for std::free.
    std::free(target);
    target = newMem(contents);
}

}  // namespace

void vozeReleaseKept() {
    releaseKept();
    KvXCryptFreeBlob(&cachedCertBlob);
    std::free(PWDDlgTitle);
    std::free(PWDDlgInfo);
    // Nulled so that a second run frees nothing twice.
    PWDDlgTitle = PWDDlgInfo = nullptr;
    KvXGPKI_Final(&vozeCtx, 0);
}

extern "C" {

int CryptParsePKCS12(const char* pfxPath, const char* pass) {
    rtn = KVX_ERR_GENERAL;
    Kalmora::WipedString password;
    // A missing password ends the call before releaseKept, so the results of an earlier file stay
    // available. Once past it, a failed parse leaves them gone.
    if (int rc = Voze::pinFor(pass, password)) return rtn = rc;
    releaseKept();
    // The same password is passed twice, so the kept key is encrypted under the one that opens the
    // file.
    return rtn = kvParsePkcs12File(pfxPath, password.c_str(), password.c_str(), &pRtnCertBlob,
                                   &pRtnPublicKeyblob, &pRtnPrivateKeyblob);
}

char* GetRtnPrivateKey(void) {
    return keptCopy(pRtnPrivateKeyblob);
}

char* GetRtnCertificate(void) {
    return keptCopy(pRtnCertBlob);
}

char* CryptSign(const char* cert, const char* key, const char* keyPass, int, const char* data, int flags,
                int keyUsage, int hashFlag) {
    rtn = KVX_ERR_GENERAL;
    if (cert == nullptr || key == nullptr || data == nullptr) return vozeFinish(KVX_ERR_BAD_ARGUMENT);
    Kalmora::WipedString password;
    if (int rc = Voze::pinFor(keyPass, password)) return vozeFinish(rc);
    // The page names no trust store of this adapter: none is used, whatever iStore says.
    char* signature = nullptr;
    rtn = KvCrypt_Sign(cert, key, password.c_str(), nullptr, reinterpret_cast<const unsigned char*>(data),
                       std::strlen(data), flags, keyUsage, hashFlag, &signature);
    // Copied because the two texts have different allocators: the caller gets newMem's, while the
    // library's own goes back through KvCryptMemFree.
    char* answer = rtn == 0 && signature != nullptr ? newMem(signature) : nullptr;
    KvCryptMemFree(signature);
    return answer;
}

int SetDialogString(int dialogId, int location, const char* contents) {
    rtn = KVX_ERR_GENERAL;
    if (isEmpty(contents)) return rtn = KVX_ERR_BAD_ARGUMENT;
    if (dialogId != KVVOZE_PASSWORD_DIALOG) return rtn = KVX_ERR_NOT_SUPPORTED;
    // A location that is neither title nor info changes no text, yet the call still returns 0.
    if (location == KVVOZE_DIALOG_TITLE) replace(PWDDlgTitle, contents);
    if (location == KVVOZE_DIALOG_INFO) replace(PWDDlgInfo, contents);
    std::printf("PWDDlgTitle = %s\nPWDDlgInfo = %s\n", PWDDlgTitle != nullptr ? PWDDlgTitle : "(null)",
                PWDDlgInfo != nullptr ? PWDDlgInfo : "(null)");
    return rtn = 0;
}

}  // extern "C"
