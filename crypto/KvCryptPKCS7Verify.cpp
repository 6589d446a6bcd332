/* KvXCrypt_Verify and the PKCS#7 inspection calls: signers, SignerInfos,
 * signature values, content and certificate sets. */
#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstring>

#include "KvCryptCert.h"
#include "KvCryptLib.h"
#include "KvCryptPKCS7Verify.h"
#include "KvCryptStore.h"

namespace {

using BioPtr = kvx_ptr<BIO, BIO_free>;
using StorePtr = kvx_ptr<X509_STORE, X509_STORE_free>;
using PKCS7Ptr = kvx_ptr<PKCS7, PKCS7_free>;

/* PKCS#7 reasons of a failed verification; the rest are chain errors. */
constexpr KvxReasonCode kPkcs7Reasons[] = {
    {PKCS7_R_DIGEST_FAILURE, KVX_ERR_SIGNATURE_INVALID},
    {PKCS7_R_OPERATION_NOT_SUPPORTED_ON_THIS_TYPE, KVX_ERR_SIGNATURE_INVALID},
    {PKCS7_R_SIGNATURE_FAILURE, KVX_ERR_SIGNATURE_INVALID},
    {PKCS7_R_UNABLE_TO_FIND_CERTIFICATE, KVX_ERR_NO_SIGNER_CERT},
    {PKCS7_R_NO_CONTENT, KVX_ERR_NO_CONTENT},
    {PKCS7_R_NO_SIGNATURES_ON_DATA, KVX_ERR_NO_SIGNER_INFO},
};

// A reason listed in kPkcs7Reasons decides the code, so PKCS7_R_DIGEST_FAILURE gives
// KVX_ERR_SIGNATURE_INVALID; anything else is translated by kvxCryptVerifyErrorCode. It reads the
// OpenSSL error queue, so it has to run before the error is reported.
int verifyFailureCode() {
    const int reason = kvxCryptErrorReason();
    return kalmoraCodeFor(kPkcs7Reasons, reason, kvxCryptVerifyErrorCode(reason));
}

// The cast is unchecked: callers first confirm KVX_KIND_PKCS7 with KVX_HANDLE_CHECK.
PKCS7* p7Of(KvXCryptHandle* handle) {
    return static_cast<PKCS7*>(handle->object);
}

/* The certificate set of signed or signed-and-enveloped data, else null. */
STACK_OF(X509) * *certSetOf(PKCS7* p7) {
    // The result is the address of the stack field and not the stack, which keeps two cases apart:
    // a null result means the type has no certificate set, while a non-null result may still point
    // to a null stack when no certificates are present.
    if (PKCS7_type_is_signed(p7) && p7->d.sign) return &p7->d.sign->cert;
    if (PKCS7_type_is_signedAndEnveloped(p7) && p7->d.signed_and_enveloped)
        return &p7->d.signed_and_enveloped->cert;
    return nullptr;
}

/* A new certificate handle sharing cert. */
int certHandle(X509* cert, KvXCryptHandle** out) {
    // The handle needs a reference of its own, because the PKCS#7 keeps and later frees the one it
    // holds. The extra reference is given back if the handle cannot be made.
    if (!X509_up_ref(cert)) return KVX_ERR_GENERAL;
    const int rc = kvxCryptCreateHandle(out, KVX_KIND_CERT, cert, kvxCryptASN1CertificateMethod(), nullptr);
    if (rc) X509_free(cert);
    return rc;
}

/* An encodable SignedData without content or signers. */
int newEmptySignedData(PKCS7Ptr* out) {
    PKCS7Ptr p7(PKCS7_new());
    if (!p7) return KVX_ERR_MEMORY;
    if (!PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data)) {
        KVX_OPENSSL_ERROR("PKCS7_set_type");
        return KVX_ERR_GENERAL;
    }
    // Marking it detached removes the empty octet string that PKCS7_content_new created but keeps
    // the Data content type, which SignedData needs in order to be encoded.
    PKCS7_set_detached(p7.get(), 1);
    *out = std::move(p7);
    return KVX_OK;
}

// Unlike a function that consumes its argument, this gives up p7 only after the handle exists. On
// failure the caller's smart pointer still owns the PKCS#7 and frees it.
int wrapPKCS7(PKCS7Ptr* p7, KvXCryptHandle** out) {
    const int rc = kvxCryptCreateHandle(out, KVX_KIND_PKCS7, p7->get(), kvxCryptASN1PKCS7Method(), nullptr);
    if (rc == KVX_OK) p7->release();
    return rc;
}

}  // namespace

void kvxCryptFreeSignerList(STACK_OF(X509) * signers) {
    // Only the list is freed. PKCS7_get0_signers returns certificates borrowed from the PKCS#7, so
    // freeing them too would drop references the list does not own.
    sk_X509_free(signers);
}

int KvXCrypt_Verify(KvXCryptHandle* store, KvXCryptHandle* signature, const unsigned char* data,
                    uint64_t length, const char* signerFilter, int signerIndex, int flags, int64_t time,
                    KvXCryptHandle** signerInfo, KvXCryptHandle** signerCert) {
    KvXCryptInitialize();
    // Both outputs are cleared before the first check and filled only at the very end, so a failed
    // call leaves them null and never hands out just one of two requested handles.
    if (signerInfo) *signerInfo = nullptr;
    if (signerCert) *signerCert = nullptr;
    if (int rc = KVX_HANDLE_CHECK(signature, KVX_KIND_PKCS7, "hSignature")) return rc;
    PKCS7* p7 = p7Of(signature);

    StorePtr ownStore;
    X509_STORE* x509Store = nullptr;
    if (store && store->object) {
        if (store->kind != KVX_KIND_STORE) return KVX_ERR_WRONG_KIND;
        x509Store = static_cast<X509_STORE*>(store->object);
    } else {
        // Without a store handle, or with one that holds no object, an empty store is used for
        // this call and freed on return.
        ownStore.reset(X509_STORE_new());
        if (!ownStore) return KVX_ERR_MEMORY;
        x509Store = ownStore.get();
    }

    const bool detached = (flags & KVX_VERIFY_DETACHED) != 0;
    // The BIO functions take an int length, so larger values are refused before the cast.
    if (!kvxCryptFitsInt(length) || (!data && length)) return KVX_ERR_BAD_ARGUMENT;
    BioPtr content;
    BioPtr collected;
    if (detached) {
        // In detached mode data is the signed content and is fed to the verification.
        // BIO_new_mem_buf refuses a null pointer, so empty content still needs a non-null one.
        content.reset(BIO_new_mem_buf(data ? static_cast<const void*>(data) : "", static_cast<int>(length)));
        if (!content) return KVX_ERR_MEMORY;
    } else if (data) {
        // Here the content is embedded and data is what the caller expects it to be: the
        // verification writes the content into collected, which is compared further down. With
        // neither the detached flag nor data, the embedded content is verified but not compared.
        collected.reset(BIO_new(BIO_s_mem()));
        if (!collected) return KVX_ERR_MEMORY;
    }
    // The step stays in the store until the next call sets it.
    X509_STORE_set_verify(x509Store,
                          (flags & KVX_VERIFY_CHAIN_CRL) ? kvxCrypt_cert_crl_verify : kvxCrypt_cert_verify);

    kvx_handle_ptr filteredCert;
    if (signerFilter) {
        KvXCryptHandle* cert = nullptr;
        if (int rc = KvXCrypt_PKCS7GetSignerCertificate(signature, signerIndex, &cert)) return rc;
        filteredCert.reset(cert);
        // The filter is applied to the signer's certificate before any signature work, and any
        // nonzero result is reported as KVX_ERR_CERT_REJECTED. The handle is kept in filteredCert
        // so it can also serve as the signerCert output.
        if (KvXCrypt_ValidateCertificate(cert, signerFilter, -1) != 0) return KVX_ERR_CERT_REJECTED;
    }
    // For a type without signers the stack is null and the count is -1, so the range check below
    // turns away every index, including 0.
    const int signers = sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7));
    if (signerIndex < 0 || signerIndex >= signers) return KVX_ERR_DECODE_PKCS7;

    int internal = PKCS7_BINARY;
    if (detached) internal |= PKCS7_DETACHED;
    // Unless one of the chain flags is set, the certificate chain check is switched off; the flag
    // does not switch off the signature check.
    if (!(flags & (KVX_VERIFY_CHAIN | KVX_VERIFY_CHAIN_CRL))) internal |= PKCS7_NOVERIFY;
    if (!kvxCrypt_VerifyPKCS7(p7, nullptr, content.get(), collected.get(), x509Store, internal, signerFilter,
                              signerIndex, time)) {
        KVLOG_D("");
        // The code is taken from the error queue before KVX_OPENSSL_ERROR reports the failure.
        const int rc = verifyFailureCode();
        KVX_OPENSSL_ERROR("VerifyPKCS7");
        return rc;
    }
    if (collected) {
        char* received = nullptr;
        const long size = BIO_get_mem_data(collected.get(), &received);
        if (size < 0) return KVX_ERR_GENERAL;
        // Sizes are compared first, so memcmp runs only over equal lengths: 10 embedded bytes
        // against 12 expected ones are a mismatch without any byte being read. Empty content skips
        // memcmp, as received may be null then.
        if (static_cast<uint64_t>(size) != length || (size && std::memcmp(received, data, length) != 0))
            return KVX_ERR_CONTENT_MISMATCH;
    }

    // The handles are built in local owners, so if the second one fails the first is freed rather
    // than handed out.
    kvx_handle_ptr info;
    if (signerInfo) {
        KvXCryptHandle* made = nullptr;
        if (int rc = KvXCrypt_PKCS7GetSignerInfo(signature, signerIndex, &made)) return rc;
        info.reset(made);
    }
    // With a filter the certificate handle already exists and is reused. If the caller did not ask
    // for it, filteredCert frees it on return.
    if (signerCert && !filteredCert) {
        KvXCryptHandle* made = nullptr;
        if (int rc = KvXCrypt_PKCS7GetSignerCertificate(signature, signerIndex, &made)) return rc;
        filteredCert.reset(made);
    }
    if (signerInfo) *signerInfo = info.release();
    if (signerCert) *signerCert = filteredCert.release();
    return KVX_OK;
}

int KvXCrypt_PKCS7GetSignerCertificate(KvXCryptHandle* signature, int signerIndex, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(signature, KVX_KIND_PKCS7, "hSignature")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // The list has one certificate per SignerInfo in the same order, so signerIndex counts
    // SignerInfos and not the entries of the certificate set. OpenSSL returns null if any signer's
    // certificate is missing, so one gap makes every index fail, as does any type other than
    // signed data.
    kvx_signer_list_ptr signers(PKCS7_get0_signers(p7Of(signature), nullptr, 0));
    // A failed lookup is reported through the return code alone, so OpenSSL's queued errors are
    // discarded here, including any left from earlier calls.
    ERR_clear_error();
    X509* cert = signerIndex >= 0 ? sk_X509_value(signers.get(), signerIndex) : nullptr;
    if (!cert) return KVX_ERR_DECODE_PKCS7;
    return certHandle(cert, out);
}

int KvXCrypt_PKCS7GetSignerInfo(KvXCryptHandle* signature, int index, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(signature, KVX_KIND_PKCS7, "hSignature")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // The stack lookup gives null for a negative index, an index past the end and a null stack, so
    // one test covers all three.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7Of(signature)), index);
    if (!si) return KVX_ERR_NO_SIGNER;
    // A copy through DER, so the handle outlives the PKCS#7.
    const int length = i2d_PKCS7_SIGNER_INFO(si, nullptr);
    if (length <= 0) return KVX_ERR_NO_SIGNER;
    kvx_mem_ptr<unsigned char> der(
        static_cast<unsigned char*>(KvCryptMemAlloc(static_cast<std::size_t>(length))));
    if (!der) return KVX_ERR_MEMORY;
    // i2d moves the pointer it is given past the written bytes, so p is a throwaway copy and der
    // still points to the start for decoding and freeing.
    unsigned char* p = der.get();
    i2d_PKCS7_SIGNER_INFO(si, &p);
    const unsigned char* cursor = der.get();
    PKCS7_SIGNER_INFO* copy = d2i_PKCS7_SIGNER_INFO(nullptr, &cursor, length);
    if (!copy) {
        KVX_OPENSSL_ERROR("d2i_PKCS7_SIGNER_INFO");
        return KVX_ERR_ENCODING;
    }
    const int rc =
        kvxCryptCreateHandle(out, KVX_KIND_SIGNER_INFO, copy, kvxCryptASN1SignerInfoMethod(), nullptr);
    if (rc) PKCS7_SIGNER_INFO_free(copy);
    return rc;
}

int KvXCrypt_PKCS7GetSignerInfoCount(KvXCryptHandle* signature, int* out) {
    if (int rc = KVX_HANDLE_CHECK(signature, KVX_KIND_PKCS7, "hSignature")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    PKCS7* p7 = p7Of(signature);
    if (!PKCS7_type_is_signed(p7) && !PKCS7_type_is_signedAndEnveloped(p7)) {
        *out = -1;
        return KVX_OK;
    }
    *out = sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7));
    return KVX_OK;
}

int KvXCrypt_PKCS7GetEncryptedDigest(KvXCryptHandle* signature, int index, KvXCryptBlob* out) {
    if (int rc = KVX_HANDLE_CHECK(signature, KVX_KIND_PKCS7, "hSignature")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    const PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7Of(signature)), index);
    if (!si || !si->enc_digest) return KVX_ERR_NO_SIGNER;
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(si->enc_digest));
    kvx_mem_ptr<unsigned char> allocated;
    unsigned char* buffer = nullptr;
    // The order is reserve, copy, commit. Until the commit, allocated remains the local owner of
    // any block it was given.
    if (int rc = kvxCryptBlobReserve(out, length, 0, &allocated, &buffer)) return rc;
    if (length) std::memcpy(buffer, ASN1_STRING_get0_data(si->enc_digest), length);
    kvxCryptBlobCommit(out, &allocated, length);
    return KVX_OK;
}

int KvXCrypt_PKCS7GetContent(KvXCryptHandle* signature, KvXCryptBlob* out) {
    if (int rc = KVX_HANDLE_CHECK(signature, KVX_KIND_PKCS7, "hSignature")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    PKCS7* p7 = p7Of(signature);
    // Only signed data whose inner content is plain Data qualifies; signed-and-enveloped data is
    // refused here, although other calls in this file accept its certificate set.
    if (!PKCS7_type_is_signed(p7) || !p7->d.sign || !PKCS7_type_is_data(p7->d.sign->contents))
        return KVX_ERR_DECODE_PKCS7;
    const ASN1_OCTET_STRING* content = p7->d.sign->contents->d.data;
    if (!content) {
        out->length = 0;  // detached: nothing to hand out
        return KVX_OK;
    }
    return kvxCryptBlobPut(out, ASN1_STRING_get0_data(content),
                           static_cast<std::size_t>(ASN1_STRING_length(content)));
}

int KvXCrypt_PKCS7GetUserCertificate(KvXCryptHandle* certs, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(certs, KVX_KIND_PKCS7, "hCerts")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    STACK_OF(X509)** set = certSetOf(p7Of(certs));
    // A count of -1 for a null stack and 0 for an empty one are both refused, so the leaf search
    // gets at least one certificate.
    if (!set || sk_X509_num(*set) <= 0) return KVX_ERR_DECODE_PKCS7;
    X509* leaf = kvxCryptGetLeafCert(*set);
    if (!leaf) return KVX_ERR_DECODE_PKCS7;
    return certHandle(leaf, out);
}

int KvXCrypt_PKCS7GetCertChain(KvXCryptHandle* certs, KvXCryptHandle** out, int) {
    if (int rc = KVX_HANDLE_CHECK(certs, KVX_KIND_PKCS7, "hCerts")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    STACK_OF(X509)** set = certSetOf(p7Of(certs));
    if (!set || sk_X509_num(*set) <= 0) return KVX_ERR_DECODE_PKCS7;
    PKCS7Ptr chain;
    if (int rc = newEmptySignedData(&chain)) return rc;
    // Only certificates are carried over, in their original order; signers and content stay
    // behind. The certificates are shared by reference, but the set is new, so adding to the
    // result leaves the source unchanged.
    for (int i = 0; i < sk_X509_num(*set); ++i)
        if (!PKCS7_add_certificate(chain.get(), sk_X509_value(*set, i))) return KVX_ERR_MEMORY;
    return wrapPKCS7(&chain, out);
}

int KvXCrypt_CreatePKCS7(KvXCryptHandle** out, int, void*) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    PKCS7Ptr p7;
    // The result holds no certificates yet; KvXCrypt_PKCS7AddCertificate can fill it, because
    // signed data has a certificate set even while that set is null.
    if (int rc = newEmptySignedData(&p7)) return rc;
    return wrapPKCS7(&p7, out);
}

int KvXCrypt_PKCS7AddCertificate(KvXCryptHandle* certs, KvXCryptHandle* cert) {
    if (int rc = KVX_HANDLE_CHECK(certs, KVX_KIND_PKCS7, "hCerts")) return rc;
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    // Checking the type first separates the errors: a PKCS#7 that cannot hold certificates gives
    // KVX_ERR_DECODE_PKCS7, and a failure of the add itself is reported as KVX_ERR_MEMORY.
    if (!certSetOf(p7Of(certs))) return KVX_ERR_DECODE_PKCS7;
    if (!PKCS7_add_certificate(p7Of(certs), static_cast<X509*>(cert->object))) {
        KVX_OPENSSL_ERROR("PKCS7_add_certificate");
        return KVX_ERR_MEMORY;
    }
    return KVX_OK;
}

int KvXCrypt_PKCS7GetCertificateCount(KvXCryptHandle* certs, int* out) {
    if (int rc = KVX_HANDLE_CHECK(certs, KVX_KIND_PKCS7, "hCerts")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    *out = 0;
    STACK_OF(X509)** set = certSetOf(p7Of(certs));
    if (!set) return KVX_ERR_DECODE_PKCS7;
    *out = sk_X509_num(*set);  // -1 when there is no certificate set at all
    return KVX_OK;
}

int KvXCrypt_PKCS7GetCertificate(KvXCryptHandle* certs, int index, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(certs, KVX_KIND_PKCS7, "hCerts")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    STACK_OF(X509)** set = certSetOf(p7Of(certs));
    if (!set) return KVX_ERR_DECODE_PKCS7;
    // An index past the end and a missing certificate set both yield null here and count as a bad
    // argument, whereas a type without a set was refused above as a decoding error.
    X509* cert = index >= 0 ? sk_X509_value(*set, index) : nullptr;
    if (!cert) return KVX_ERR_BAD_ARGUMENT;
    return certHandle(cert, out);
}

int KvXCrypt_PKCS7GetCertificates(KvXCryptHandle* certs, KvXCryptHandle** userCert, KvXCryptHandle*** others,
                                  uint32_t* count) {
    if (int rc = KVX_HANDLE_CHECK(certs, KVX_KIND_PKCS7, "hCerts")) return rc;
    if (!userCert || !others || !count) return KVX_ERR_BAD_ARGUMENT;
    STACK_OF(X509)** set = certSetOf(p7Of(certs));
    if (!set) return KVX_ERR_DECODE_PKCS7;
    const int n = sk_X509_num(*set);
    if (n <= 0) return KVX_ERR_BAD_ARGUMENT;
    X509* leaf = kvxCryptGetLeafCert(*set);
    if (!leaf) return KVX_ERR_DECODE_PKCS7;
    // Any handle that cannot be made fails the whole call, so the caller never
    // holds a partial list.
    kvx_handle_ptr user;
    {
        KvXCryptHandle* made = nullptr;
        if (int rc = certHandle(leaf, &made)) return rc;
        user.reset(made);
    }
    // One certificate is the leaf and the rest are the others. The set A, leaf, B gives a count of
    // 2 with A and B in order; a lone leaf gives a count of 0 and a null array.
    const auto otherCount = static_cast<std::size_t>(n - 1);
    kvx_mem_ptr<KvXCryptHandle*> array;
    if (otherCount) {
        array.reset(static_cast<KvXCryptHandle**>(KvCryptMemAlloc(otherCount * sizeof(KvXCryptHandle*))));
        if (!array) return KVX_ERR_MEMORY;
        std::size_t filled = 0;
        bool leafSeen = false;
        for (int i = 0; i < n; ++i) {
            X509* cert = sk_X509_value(*set, i);
            // The leaf is recognised by its pointer and skipped once only, so exactly n - 1
            // entries are written. This relies on kvxCryptGetLeafCert returning a pointer out of
            // this very set; with a copy, nothing would be skipped and the array would be one slot
            // short.
            if (cert == leaf && !leafSeen) {
                leafSeen = true;
                continue;
            }
            if (int rc = certHandle(cert, &array.get()[filled])) {
                // The smart pointer frees only the array block, so the handles made so far have to
                // be freed one by one before leaving.
                for (std::size_t j = 0; j < filled; ++j) KvXCryptFreeHandle(array.get()[j]);
                return rc;
            }
            ++filled;
        }
    }
    *count = static_cast<uint32_t>(otherCount);
    *others = array.release();
    *userCert = user.release();
    return KVX_OK;
}
