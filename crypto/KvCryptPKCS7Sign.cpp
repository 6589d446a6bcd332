/* PKCS#7 SignedData for the library's callers: signing with a key handle,
 * and SignedData built around a signature or SignerInfo made elsewhere. */
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>
#include <vector>

#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptPKCS7Sign.h"
#include "KvCryptStore.h"

namespace {

using P7Ptr = kvx_ptr<PKCS7, PKCS7_free>;

/* OpenSSL reasons of a failed signature and what the caller is told. */
constexpr KvxReasonCode kSignReasons[] = {
    {KVX_REASON_MALLOC_FAILURE, KVX_ERR_MEMORY},
    {PKCS7_R_UNKNOWN_DIGEST_TYPE, KVX_ERR_BAD_ARGUMENT},
    {PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE, KVX_ERR_KEY_MISMATCH},
};

// Takes over p7 whatever the outcome: the new handle owns it on success, and it is freed here when
// the handle cannot be made. Callers therefore pass a released pointer and must not touch p7
// afterwards.
int wrap(PKCS7* p7, KvXCryptHandle** out) {
    if (int rc = kvxCryptCreateHandle(out, KVX_KIND_PKCS7, p7, kvxCryptASN1PKCS7Method(), nullptr)) {
        PKCS7_free(p7);
        return rc;
    }
    return 0;
}

/* OpenSSL's PKCS#7 flags for our sign flags. */
int openSSLFlags(int signFlags, bool attributesAllowed) {
    // PKCS7_BINARY keeps OpenSSL from translating line endings, so the bytes signed are the bytes
    // passed.
    int flags = PKCS7_BINARY;
    // The && binds before the ?:, so signed attributes need both the caller's consent and the
    // flag; every other combination gives PKCS7_NOATTR. For example, sign flags 0x4400 with
    // attributes allowed become BINARY, NOSMIMECAP and DETACHED, while the same flags without
    // permission become BINARY, NOATTR and DETACHED.
    flags |= attributesAllowed && (signFlags & KVX_SIGN_ATTRIBUTES) ? PKCS7_NOSMIMECAP : PKCS7_NOATTR;
    if (signFlags & KVX_SIGN_DETACHED) flags |= PKCS7_DETACHED;
    if (signFlags & KVX_SIGN_NO_CERTS) flags |= PKCS7_NOCERTS;
    return flags;
}

/* The signer's issuers from the store, issuer first; null when the chain does
 * not reach a self-issued certificate. */
kvx_cert_stack_ptr chainFromStore(X509_STORE* store, X509* signer) {
    STACK_OF(X509)* chain = nullptr;
    if (kvxCryptGetCertificateChain(store, signer, KVX_CHAIN_COMPLETE, &chain, nullptr) != 0 || !chain)
        return kvx_cert_stack_ptr();
    kvx_cert_stack_ptr owned(chain);
    // The chain starts with the signer itself, which the signing call receives separately.
    // Shifting it off hands its reference to us, so it has to be freed here; the stack and the
    // remaining certificates stay with owned.
    X509_free(sk_X509_shift(chain));
    return owned;
}

/* Everything of kvxCrypt_GeneratePKCS7WithHandle after the checks; null with
 * the OpenSSL reason queued. */
PKCS7* wrapSignature(const unsigned char* signature, uint32_t signatureLength, X509* cert,
                     const unsigned char* data, uint32_t length, int flags, int algorithmFlags) {
    // The order below matters: the type and the inner Data content must exist before a signer, a
    // certificate or the content BIO can be attached. p7 and si free everything on an early
    // return.
    P7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data)) {
        ERR_raise(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    const EVP_MD* md = kvxCryptSigningDigest(algorithmFlags);
    if (!md) {
        ERR_raise(ERR_LIB_PKCS7, ERR_R_EVP_LIB);
        return nullptr;
    }
    EVP_PKEY* certKey = X509_get0_pubkey(cert);
    if (!certKey) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_SIGNING_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
        return nullptr;
    }
    kvx_ptr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> si(PKCS7_SIGNER_INFO_new());
    ASN1_INTEGER* serial = si ? ASN1_INTEGER_dup(X509_get0_serialNumber(cert)) : nullptr;
    if (!serial || !ASN1_INTEGER_set(si->version, 1) ||
        !X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert))) {
        ASN1_INTEGER_free(serial);
        ERR_raise(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    // A new SignerInfo already carries an empty serial, so that one is freed before the duplicate
    // takes its place. From here on si owns the serial, and the error paths no longer free it
    // separately.
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = serial;
    if (!ASN1_STRING_set(si->enc_digest, signature, static_cast<int>(signatureLength))) {
        ERR_raise(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    // The identifier names only the key type, such as rsaEncryption for an RSA key, and not a
    // combination with the hash. EC keys are mapped explicitly to id-ecPublicKey.
    const int keyNid = kvxCryptPkeyType(certKey) == KVX_KEYTYPE_EC ? NID_X9_62_id_ecPublicKey
                                                                   : EVP_PKEY_get_base_id(certKey);
    // PKCS7_add_signer also enters the digest algorithm in the SignedData's own list, and
    // PKCS7_dataInit builds its digest BIOs from that list. The digest algorithm therefore has to
    // be set in si before the signer is added.
    if (!X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) ||
        !X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(keyNid), V_ASN1_NULL, nullptr) ||
        !PKCS7_add_signer(p7.get(), si.get()))
        return nullptr;
    // PKCS7_add_signer stores the pointer without taking a reference, so p7 is now the owner and
    // keeping si would free it twice. Releasing before the call succeeds would leak it instead.
    si.release();
    if (!(flags & PKCS7_NOCERTS) && !PKCS7_add_certificate(p7.get(), cert)) return nullptr;
    kvx_ptr<BIO, BIO_free_all> bio(PKCS7_dataInit(p7.get(), nullptr));
    if (!bio) {
        ERR_raise(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (length && BIO_write(bio.get(), data, static_cast<int>(length)) != static_cast<int>(length))
        return nullptr;
    // Marking the data detached drops the Data octet string, so it comes after PKCS7_dataInit,
    // which would otherwise pick a null sink, and before the final step, which places the content.
    if (flags & PKCS7_DETACHED) PKCS7_set_detached(p7.get(), 1);
    // The signer has no key reference, so this only places the content.
    if (!kvx_PKCS7_dataFinal(p7.get(), bio.get())) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_PKCS7_DATASIGN);
        return nullptr;
    }
    return p7.release();
}

}  // namespace

int KvXCrypt_Sign(KvXCryptHandle* cert, KvXCryptHandle* key, KvXCryptHandle* store, const unsigned char* data,
                  uint64_t length, int signFlags, int algorithmFlags, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_PRIVATE_KEY, "hKey")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    const int flags = openSSLFlags(signFlags, true);
    auto* signer = static_cast<X509*>(cert->object);
    kvx_cert_stack_ptr extra;
    // The store is looked at only when certificates are wanted and the chain is requested, so in
    // other cases the store handle may be null. KVX_SIGN_NO_CERTS wins when both flags are set. A
    // chain that cannot be completed is no error: extra stays null and signing goes on without the
    // issuers.
    if (!(signFlags & KVX_SIGN_NO_CERTS) && (signFlags & KVX_SIGN_CHAIN_FROM_STORE)) {
        if (int rc = KVX_HANDLE_CHECK(store, KVX_KIND_STORE, "hStore")) return rc;
        extra = chainFromStore(static_cast<X509_STORE*>(store->object), signer);
    }
    // A longer length would be signed truncated.
    if (length > 0xFFFFFFFFu || (!data && length)) return KVX_ERR_BAD_ARGUMENT;
    PKCS7* p7 = kvxCrypt_PKCS7_sign(signer, key, extra.get(), data, static_cast<uint32_t>(length), flags,
                                    algorithmFlags);
    if (!p7) {
        // The return code is derived from the queued OpenSSL reason before KVX_OPENSSL_ERROR
        // handles the queue. Reasons outside kSignReasons fall back to KVX_ERR_SIGN.
        const int rc = kvxCryptReasonToCode(kSignReasons, KVX_ERR_SIGN);
        KVX_OPENSSL_ERROR("PKCS7_sign");
        return rc;
    }
    return wrap(p7, out);
}

int kvxCrypt_GeneratePKCS7WithHandle(const unsigned char* signature, uint32_t signatureLength,
                                     KvXCryptHandle* cert, const unsigned char* data, uint64_t length,
                                     int signFlags, int algorithmFlags, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    // The length is narrowed to 32 bits below, so a value such as 0x100000000 has to be refused
    // here or it would turn into 0. Null data is accepted only with length 0.
    if (!out || !signature || length > 0xFFFFFFFFu || (!data && length)) return KVX_ERR_BAD_ARGUMENT;
    // The signature value is embedded as given, so it must already have been made over data with
    // the key of cert. Attributes are disallowed because a SignerInfo with signed attributes is
    // signed over those attributes and not directly over the content; KVX_SIGN_ATTRIBUTES thus has
    // no effect here.
    PKCS7* p7 = wrapSignature(signature, signatureLength, static_cast<X509*>(cert->object), data,
                              static_cast<uint32_t>(length), openSSLFlags(signFlags, false), algorithmFlags);
    if (!p7) {
        KVX_OPENSSL_ERROR("PKCS7_sign");
        return KVX_ERR_GENERAL;
    }
    return wrap(p7, out);
}

int kvxCrypt_GeneratePKCS7(const unsigned char* signature, int signatureLength, const char* cert,
                           int certLength, const unsigned char* data, uint64_t length, int signFlags,
                           int algorithmFlags, KvXCryptHandle** out) {
    // Negative lengths are refused before the casts to unsigned types; a signatureLength of -1
    // would otherwise arrive as 4294967295.
    if (!cert || certLength < 0 || signatureLength < 0) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* handle = nullptr;
    if (int rc = KvXCrypt_DecodeObject(&handle, KVX_KIND_CERT, reinterpret_cast<const unsigned char*>(cert),
                                       static_cast<uint64_t>(certLength), KVX_ENC_TEXT_INPUT, nullptr))
        return rc;
    // The decoded certificate handle lives only for this call. The PKCS#7 takes its own reference
    // when it stores the certificate, so freeing the handle on return does not affect the result.
    kvx_handle_ptr owned(handle);
    return kvxCrypt_GeneratePKCS7WithHandle(signature, static_cast<uint32_t>(signatureLength), handle, data,
                                            length, signFlags, algorithmFlags, out);
}

int KvXCrypt_ComposeSignature(KvXCryptHandle* cert, KvXCryptHandle* signerInfo, int, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (int rc = KVX_HANDLE_CHECK(signerInfo, KVX_KIND_SIGNER_INFO, "hDigest")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // A copy by encoding, so the PKCS#7 owns a SignerInfo of its own.
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7_SIGNER_INFO(static_cast<PKCS7_SIGNER_INFO*>(signerInfo->object), &der);
    if (length <= 0) return KVX_ERR_ENCODING;
    // d2i advances the pointer it is given, so it works on cursor while der keeps the start of the
    // block for OPENSSL_free.
    const unsigned char* cursor = der;
    kvx_ptr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> copy(d2i_PKCS7_SIGNER_INFO(nullptr, &cursor, length));
    OPENSSL_free(der);
    if (!copy) {
        const int rc = kvxCryptErrorReason() == KVX_REASON_MALLOC_FAILURE ? KVX_ERR_MEMORY : KVX_ERR_ENCODING;
        KVX_OPENSSL_ERROR("d2i_PKCS7_SIGNER_INFO");
        return rc;
    }
    P7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data) ||
        !PKCS7_add_signer(p7.get(), copy.get())) {
        KVX_OPENSSL_ERROR("PKCS7_add_signer");
        return KVX_ERR_GENERAL;
    }
    // Ownership passes to p7 only once PKCS7_add_signer has succeeded; on the failure path above,
    // copy still frees the SignerInfo.
    copy.release();
    if (!PKCS7_add_certificate(p7.get(), static_cast<X509*>(cert->object))) {
        KVX_OPENSSL_ERROR("PKCS7_add_certificate");
        return KVX_ERR_GENERAL;
    }
    // Detaching also drops the empty Data octet string.
    PKCS7_set_detached(p7.get(), 1);
    return wrap(p7.release(), out);
}

int KvXCrypt_PKCS7AddSignerCertificate(KvXCryptHandle* signature, KvXCryptHandle* cert) {
    if (int rc = KVX_HANDLE_CHECK(signature, KVX_KIND_PKCS7, "hSignature")) return rc;
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    // OpenSSL only takes certificates into signed and signed-and-enveloped data.
    if (!PKCS7_add_certificate(static_cast<PKCS7*>(signature->object), static_cast<X509*>(cert->object))) {
        KVX_OPENSSL_ERROR("PKCS7_add_certificate");
        return KVX_ERR_DECODE_PKCS7;
    }
    return 0;
}

int kvxCrypt_Encode_X509_SIG(const unsigned char* digest, int digestLength, int algorithmFlags,
                             unsigned char** out, int* outLength) {
    if (!digest || digestLength < 0 || !out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    const EVP_MD* md = kvxCryptSigningDigest(algorithmFlags);
    if (!md) return KVX_ERR_BAD_ARGUMENT;
    std::vector<unsigned char> info;
    if (int rc = kvxCryptDigestInfo(EVP_MD_get_type(md), digest, digestLength, info)) return rc;
    // The spare zero byte keeps the allocation from being empty and is not counted in outLength. A
    // SHA-256 DigestInfo with NULL parameters has 51 bytes, so 52 are allocated and 51 reported.
    // Both outputs are written only on success.
    auto* block = static_cast<unsigned char*>(OPENSSL_zalloc(info.size() + 1));
    if (!block) return KVX_ERR_MEMORY;
    std::memcpy(block, info.data(), info.size());
    *out = block;
    *outLength = static_cast<int>(info.size());
    return 0;
}

KvXCryptOpusInfo* OpusInfo_new(void) {
    // Both pointers start out null. The result is null when memory runs out, and the block is
    // released with OPENSSL_free.
    return static_cast<KvXCryptOpusInfo*>(OPENSSL_zalloc(sizeof(KvXCryptOpusInfo)));
}
