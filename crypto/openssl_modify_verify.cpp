/* Our version of OpenSSL's PKCS7_verify: one chosen signer, a subject filter
 * on it, a verification time, chain failures reported with the verification
 * error as the reason, and RSASSA-PSS signatures checked here. */
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <vector>

#include "KvCryptCert.h"
#include "KvCryptLib.h"
#include "KvCryptPKCS7Verify.h"

namespace {

using StoreCtxPtr = kvx_ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using MdCtxPtr = kvx_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;

constexpr int kBlock = 4096;
/* The decrypted PSS block has this room: keys up to 8192 bits. */
constexpr int kPssBuffer = 1024;
/* Our reasons beside the PKCS#7 library's own. */
constexpr int kReasonNoSignerSubject = 50;
constexpr int kReasonFilter = X509_V_ERR_CERT_UNTRUSTED;

int fail(int reason) {
    ERR_raise(ERR_LIB_PKCS7, reason);
    return 0;
}

/* Frees the chain that PKCS7_dataInit built, but not the caller's content BIO. */
void freeChain(BIO* chain, BIO* content) {
    while (chain && chain != content) {
        BIO* next = BIO_pop(chain);
        BIO_free(chain);
        chain = next;
    }
}

/* Reads the whole content through the chain, copying it to out and into
 * digest; false when a copy fails. The chain's digest BIOs see every byte. */
bool drain(BIO* chain, BIO* out, EVP_MD_CTX* digest) {
    std::vector<unsigned char> block(kBlock);
    for (;;) {
        const int n = BIO_read(chain, block.data(), kBlock);
        if (n <= 0) return true;
        if (out && BIO_write(out, block.data(), n) != n) return false;
        if (digest && !EVP_DigestUpdate(digest, block.data(), static_cast<std::size_t>(n))) return false;
    }
}

/* RSASSA-PSS over the content (or over the signed attributes, once their
 * messageDigest matches): salt as long as the hash, MGF1 with the same hash. */
int verifyPss(BIO* chain, BIO* out, PKCS7_SIGNER_INFO* si, X509* signer) {
    const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
    EVP_PKEY* key = X509_get0_pubkey(signer);
    const RSA* rsa = key ? EVP_PKEY_get0_RSA(key) : nullptr;
    if (!md || !rsa) return fail(PKCS7_R_SIGNATURE_FAILURE);
    // The block is decrypted into a fixed buffer: a larger key cannot fit.
    if (RSA_size(rsa) > kPssBuffer || ASN1_STRING_length(si->enc_digest) > kPssBuffer)
        return fail(PKCS7_R_SIGNATURE_FAILURE);
    unsigned char decrypted[kPssBuffer];
    if (RSA_public_decrypt(ASN1_STRING_length(si->enc_digest), ASN1_STRING_get0_data(si->enc_digest),
                           decrypted, const_cast<RSA*>(rsa), RSA_NO_PADDING) <= 0)
        return fail(PKCS7_R_SIGNATURE_FAILURE);

    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) return fail(PKCS7_R_DIGEST_FAILURE);
    if (!drain(chain, out, ctx.get())) return fail(PKCS7_R_DIGEST_FAILURE);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), digest, &digestLength)) return fail(PKCS7_R_DIGEST_FAILURE);

    if (sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
        const ASN1_OCTET_STRING* messageDigest = PKCS7_digest_from_attributes(si->auth_attr);
        if (!messageDigest) return fail(PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST);
        if (static_cast<unsigned>(ASN1_STRING_length(messageDigest)) != digestLength ||
            std::memcmp(ASN1_STRING_get0_data(messageDigest), digest, digestLength) != 0)
            return fail(PKCS7_R_DIGEST_FAILURE);
        unsigned char* attributes = nullptr;
        const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attributes,
                                         ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
        if (length <= 0) return fail(PKCS7_R_DIGEST_FAILURE);
        const bool ok =
            EVP_Digest(attributes, static_cast<std::size_t>(length), digest, &digestLength, md, nullptr);
        OPENSSL_free(attributes);
        if (!ok) return fail(PKCS7_R_DIGEST_FAILURE);
    }
    if (RSA_verify_PKCS1_PSS(const_cast<RSA*>(rsa), digest, md, decrypted, EVP_MD_get_size(md)) != 1) {
        ERR_clear_error();
        return fail(PKCS7_R_SIGNATURE_FAILURE);
    }
    return 1;
}

/* The signer's chain at the verification time; the verification error
 * becomes the queued reason. */
int verifySigner(PKCS7* p7, X509* signer, X509_STORE* store, int flags, int64_t time) {
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    STACK_OF(X509)* untrusted = (flags & PKCS7_NOCHAIN) ? nullptr : p7->d.sign->cert;
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store, signer, untrusted)) return fail(ERR_R_MALLOC_FAILURE);
    if (time > 0) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(time));
    ERR_set_mark();
    if (X509_verify_cert(ctx.get()) > 0) {
        ERR_pop_to_mark();
        return 1;
    }
    ERR_pop_to_mark();
    const int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_raise_data(ERR_LIB_PKCS7, error, "Verify error:%s", X509_verify_cert_error_string(error));
    return 0;
}

}  // namespace

int kvxCrypt_VerifyPKCS7(PKCS7* p7, STACK_OF(X509) * certs, BIO* content, BIO* out, X509_STORE* store,
                         int flags, const char* signerFilter, int signerIndex, int64_t time) {
    if (!p7) return fail(PKCS7_R_INVALID_NULL_POINTER);
    if (!PKCS7_type_is_signed(p7)) return fail(PKCS7_R_WRONG_CONTENT_TYPE);
    // Embedded content with a content BIO as well is accepted: the BIO wins.
    if (PKCS7_get_detached(p7) && !content) return fail(PKCS7_R_NO_CONTENT);
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
    if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) return fail(PKCS7_R_NO_SIGNATURES_ON_DATA);

    ERR_set_mark();
    kvx_signer_list_ptr signers(PKCS7_get0_signers(p7, certs, flags));
    ERR_pop_to_mark();
    if (!signers) return fail(PKCS7_R_UNABLE_TO_FIND_CERTIFICATE);
    X509* signer = signerIndex >= 0 ? sk_X509_value(signers.get(), signerIndex) : nullptr;
    PKCS7_SIGNER_INFO* si = signerIndex >= 0 ? sk_PKCS7_SIGNER_INFO_value(infos, signerIndex) : nullptr;
    if (!signer || !si || !X509_get_subject_name(signer)) return fail(kReasonNoSignerSubject);
    if (signerFilter && *signerFilter && kvxCrypt_ValidateCertSubject(signer, signerFilter, 0) != 0)
        return fail(kReasonFilter);
    if (!(flags & PKCS7_NOVERIFY) && !verifySigner(p7, signer, store, flags, time)) return 0;

    BIO* chain = PKCS7_dataInit(p7, content);
    if (!chain) return 0;
    int ok = 1;
    if (!(flags & PKCS7_NOSIGS)) {
        if (OBJ_obj2nid(si->digest_enc_alg->algorithm) == NID_rsassaPss) {
            ok = verifyPss(chain, out, si, signer);
        } else if (!drain(chain, out, nullptr)) {
            ok = fail(PKCS7_R_DIGEST_FAILURE);
        } else if (PKCS7_signatureVerify(chain, p7, si, signer) <= 0) {
            // What OpenSSL queued goes to the log; the reason we report is ours.
            KVX_OPENSSL_ERROR("PKCS7_signatureVerify");
            ok = fail(PKCS7_R_SIGNATURE_FAILURE);
        }
    } else if (!drain(chain, out, nullptr)) {
        ok = fail(PKCS7_R_DIGEST_FAILURE);
    }
    freeChain(chain, content);
    return ok;
}
