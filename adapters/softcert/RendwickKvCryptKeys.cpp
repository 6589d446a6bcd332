// Key pairs, certificate requests and PKCS#12 files for the page; all cryptography is the
// crypto library's. The last parse's texts stay with this library copy (one page session).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KvCryptBuild.h"
#include "KvCryptKey.h"
#include "KvCryptPKCS12.h"
#include "KvCryptPKCS7Verify.h"
#include "PageFile.h"
#include "Pkcs12File.h"
#include "RendwickKvCrypt.h"
#include "Secret.h"
#include "SoftCertText.h"

namespace {

constexpr const char* kVersion = "1.0.21.0317";
// Pages ask for 2048 bits; 4096 is the largest key a bank's CA issues. Generation time grows
// steeply with the size and holds the page's listener meanwhile: 16384 bits take a minute.
constexpr long kLargestRsaBits = 4096;

void releaseKeptBlobs() {
    KvXCryptFreeBlob(&pRtnCertBlob);
    KvXCryptFreeBlob(&pRtnPublicKeyblob);
    // Encrypted under the page's key password, yet still key material.
    Kalmora::wipe(pRtnPrivateKeyblob.data, pRtnPrivateKeyblob.length);
    KvXCryptFreeBlob(&pRtnPrivateKeyblob);
}

char* keptCopy(const KvXCryptBlob& blob) {
    if (blob.data == nullptr || blob.length == 0) return nullptr;
    return newMem(reinterpret_cast<const char*>(blob.data));
}

// The private key text, decoded with its password.
int decodePrivateKey(const char* text, const char* password, kvx_handle_ptr& key) {
    return KvXCrypt_DecodeObject(KvxHandleOut(key), KVX_KIND_PRIVATE_KEY,
                                 reinterpret_cast<const unsigned char*>(text), std::strlen(text),
                                 KVX_ENC_TEXT_INPUT, password);
}

// A certificate text, or a PKCS#7 message (a chain from the bank) and its user certificate.
int decodeCertificateOrChain(const char* text, kvx_handle_ptr& cert) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const size_t length = std::strlen(text);
    int rc =
        KvXCrypt_DecodeObject(KvxHandleOut(cert), KVX_KIND_CERT, bytes, length, KVX_ENC_TEXT_INPUT, nullptr);
    if (rc == 0) return 0;
    kvx_handle_ptr chain;
    rc = KvXCrypt_DecodeObject(KvxHandleOut(chain), KVX_KIND_PKCS7, bytes, length, KVX_ENC_TEXT_INPUT,
                               nullptr);
    if (rc != 0) return rc;
    return KvXCrypt_PKCS7GetUserCertificate(chain.get(), KvxHandleOut(cert));
}

int parse(const char* pfxPath, const char* pass, const char* keyPass) {
    return kvParsePkcs12File(pfxPath, pass, keyPass, &pRtnCertBlob, &pRtnPublicKeyblob, &pRtnPrivateKeyblob);
}

}  // namespace

extern "C" {

char* GetVersion(void) {
    return const_cast<char*>(kVersion);
}

int GetErrorCode(void) {
    return giErrno;
}

char* CryptGenerateKeyPair(long keyLength, const char* pass, long) {
    if (isEmpty(pass)) {
        giErrno = KVX_ERR_BAD_ARGUMENT;
        return nullptr;
    }
    if (keyLength < 0 || keyLength > kLargestRsaBits) {
        giErrno = KVX_ERR_KEYGEN;
        return nullptr;
    }
    kvx_handle_ptr key;
    giErrno = KvXCrypt_GenerateKeyPair(static_cast<uint64_t>(keyLength), 0, KvxHandleOut(key));
    if (giErrno != 0) return nullptr;
    KvBlobWrapper text;
    giErrno = KvXCrypt_EncodeObject(key.get(), KVX_KIND_PRIVATE_KEY, text.get(), KVX_ENC_BASE64_OUTPUT, pass);
    return giErrno == 0 ? SoftCert::answerCopy(text) : nullptr;
}

char* GenerateCertRequest2(const char* priKey, const char* password, const char* subject, long hashFlag) {
    if (isEmpty(priKey) || isEmpty(password)) {
        giErrno = KVX_ERR_BAD_ARGUMENT;
        return nullptr;
    }
    kvx_handle_ptr key;
    kvx_handle_ptr request;
    giErrno = decodePrivateKey(priKey, password, key);
    if (giErrno == 0)
        giErrno = KvXCrypt_GenerateCertRequest(key.get(), nullptr, subject, nullptr, nullptr, 0, 0,
                                               static_cast<int>(hashFlag), KvxHandleOut(request));
    KvBlobWrapper text;
    if (giErrno == 0)
        giErrno = KvXCrypt_EncodeObject(request.get(), KVX_KIND_CERT_REQUEST, text.get(),
                                        KVX_ENC_BASE64_OUTPUT, nullptr);
    return giErrno == 0 ? SoftCert::answerCopy(text) : nullptr;
}

int ExportPKCS12(const char* priKey, const char* password, const char* cert, const char* outFilePath, long) {
    if (isEmpty(priKey) || isEmpty(password) || isEmpty(cert) || isEmpty(outFilePath))
        return giErrno = KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr key;
    kvx_handle_ptr certificate;
    giErrno = decodePrivateKey(priKey, password, key);
    if (giErrno == 0) giErrno = decodeCertificateOrChain(cert, certificate);
    void* pfx = nullptr;
    uint64_t length = 0;
    if (giErrno == 0)
        giErrno = KvXCrypt_ExportPKCS12(key.get(), certificate.get(), nullptr, 0, &pfx, &length, password);
    kvx_mem_ptr<unsigned char> bytes(static_cast<unsigned char*>(pfx));
    // A file that cannot be created is 5005 here, unlike WriteFile's 5902.
    if (giErrno == 0)
        giErrno =
            PageFile::write(outFilePath, bytes.get(), static_cast<size_t>(length), KVX_ERR_BAD_ARGUMENT);
    return giErrno;
}

int CryptParsePKCS12(const char* pfxPath, const char* pass, const char* keyPass) {
    if (isEmpty(pfxPath) || isEmpty(pass) || isEmpty(keyPass)) return giErrno = KVX_ERR_BAD_ARGUMENT;
    releaseKeptBlobs();
    return giErrno = parse(pfxPath, pass, keyPass);
}

char* GetRtnPrivateKey(void) {
    return keptCopy(pRtnPrivateKeyblob);
}

char* GetRtnCertificate(void) {
    return keptCopy(pRtnCertBlob);
}

int Component_Init(void) {
    std::printf("Component_Init\n");
    std::printf("Component_Init end\n");
    return 0;
}

int Component_Release(void) {
    std::free(PWDDlgTitle);
    PWDDlgTitle = nullptr;
    std::free(PWDDlgInfo);
    PWDDlgInfo = nullptr;
    releaseKeptBlobs();
    return 0;
}

char* CryptGenerateKey(int algorithm, const char* password, const unsigned char* salt, int saltLength,
                       int count, int flags) {
    kvx_handle_ptr key;
    giErrno = KvXCrypt_GenerateKey(static_cast<uint32_t>(algorithm), password, salt,
                                   static_cast<uint64_t>(saltLength < 0 ? 0 : saltLength),
                                   static_cast<uint64_t>(count < 0 ? 0 : count), static_cast<uint32_t>(flags),
                                   KvxHandleOut(key));
    if (giErrno != 0) return nullptr;
    // The library encodes no symmetric key as a private key: its refusal is the answer.
    KvBlobWrapper text;
    giErrno =
        KvXCrypt_EncodeObject(key.get(), KVX_KIND_PRIVATE_KEY, text.get(), KVX_ENC_BASE64_OUTPUT, password);
    return giErrno == 0 ? SoftCert::answerCopy(text) : nullptr;
}

}  // extern "C"

namespace {

// Nothing calls Component_Release: what this copy keeps goes when the daemon unloads it.
struct ReleaseAtUnload {
    ~ReleaseAtUnload() {
        Component_Release();
        std::free(pPureSignRtnCert);
        pPureSignRtnCert = nullptr;
    }
} releaseAtUnload;

}  // namespace
