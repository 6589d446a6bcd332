/* Trust-store handles: loading from PEM texts held in memory, adding
 * certificates and verified CRLs, chain checks and the signer's chain. */
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "KvCryptLib.h"
#include "KvCryptStore.h"

namespace {

using StorePtr = kvx_ptr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = kvx_ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using CertPtr = kvx_ptr<X509, X509_free>;
using CrlPtr = kvx_ptr<X509_CRL, X509_CRL_free>;

/* Verification errors and what the caller is told. */
constexpr KvxReasonCode kVerifyErrors[] = {
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, KVX_ERR_ISSUER_NOT_FOUND},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, KVX_ERR_ISSUER_NOT_FOUND},
    {X509_V_ERR_UNABLE_TO_GET_CRL, KVX_ERR_CRL_NOT_FOUND},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, KVX_ERR_CERT_SIGNATURE},
    {X509_V_ERR_CERT_NOT_YET_VALID, KVX_ERR_CERT_NOT_YET_VALID},
    {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, KVX_ERR_CERT_NOT_YET_VALID},
    {X509_V_ERR_CERT_HAS_EXPIRED, KVX_ERR_CERT_EXPIRED},
    {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, KVX_ERR_CERT_EXPIRED},
    {X509_V_ERR_CRL_NOT_YET_VALID, KVX_ERR_CRL_NOT_YET_VALID},
    {X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, KVX_ERR_CRL_NOT_YET_VALID},
    {X509_V_ERR_CRL_HAS_EXPIRED, KVX_ERR_CRL_EXPIRED},
    {X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, KVX_ERR_CRL_EXPIRED},
    {KVX_REVOKED_OTHER, KVX_ERR_REVOKED},
    {KVX_REVOKED_BASE + 0, KVX_ERR_REVOKED},
    {KVX_REVOKED_BASE + 1, KVX_ERR_REVOKED + 1},
    {KVX_REVOKED_BASE + 2, KVX_ERR_REVOKED + 2},
    {KVX_REVOKED_BASE + 3, KVX_ERR_REVOKED + 3},
    {KVX_REVOKED_BASE + 4, KVX_ERR_REVOKED + 4},
    {KVX_REVOKED_BASE + 5, KVX_ERR_REVOKED + 5},
    {KVX_REVOKED_BASE + 6, KVX_ERR_REVOKED + 6},
    {KVX_REVOKED_BASE + 8, KVX_ERR_REVOKED + 8},
    {X509_V_ERR_CERT_UNTRUSTED, KVX_ERR_CERT_REJECTED},
    {X509_V_ERR_CERT_REJECTED, KVX_ERR_CERT_REJECTED},
    {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, KVX_ERR_KEY_USAGE},
};

/* Each PEM block with the label, in order, until the text stops holding one
 * or a block does not decode; false when not even one was read. */
template <class Take>
bool readBlocks(const char* text, const char* label, Take take) {
    // Each decoded block goes to take, which returns false to stop the reading. A block counts
    // only once it was taken: two good blocks followed by a broken one give true with two taken,
    // while a broken first block gives false.
    const char* cursor = text;
    const char* end = text + std::strlen(text);
    bool any = false;
    for (;;) {
        unsigned char* der = nullptr;
        int length = 0;
        // Moves cursor past the block it read, which is how the loop advances and ends.
        if (getDERfromPEM(&cursor, end, label, &der, &length) != 0) break;
        const bool taken = take(der, length);
        KvCryptMemFree(der);
        if (!taken) break;
        any = true;
    }
    // The loop ends on a failed read or decode, even for good text, and the errors that leaves
    // queued must not be mistaken for a real failure later.
    ERR_clear_error();
    return any;
}

/* The CRL's issuer in the store and its verified signature. */
int checkCrl(X509_STORE* store, X509_CRL* crl) {
    // The context has no certificate to verify; it serves only to look up the issuer in the store.
    // The issuer must therefore be in the store before its CRL is checked.
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr)) return KVX_ERR_MEMORY;
    X509* found = nullptr;
    if (kvxCrypt_X509_STORE_CTX_get_crl_issuer(&found, ctx.get(), crl) <= 0) {
        ERR_clear_error();
        return KVX_ERR_CRL_ISSUER_NOT_IN_STORE;
    }
    // The lookup hands over a reference, which this pointer releases. The key taken from the
    // certificate is borrowed and valid only as long as it.
    CertPtr issuer(found);
    EVP_PKEY* key = X509_get0_pubkey(issuer.get());
    if (!key) return KVX_ERR_GENERAL;
    // X509_CRL_verify returns 0 for a bad signature and a negative value for an error, so only a
    // positive result passes.
    if (X509_CRL_verify(crl, key) > 0) return 0;
    ERR_clear_error();
    // For the log only: the modulus tells which issuer key was tried. Other key types have no RSA
    // part and are not logged.
    if (const RSA* rsa = EVP_PKEY_get0_RSA(key)) {
        const BIGNUM* n = nullptr;
        RSA_get0_key(rsa, &n, nullptr, nullptr);
        char* text = n ? BN_bn2hex(n) : nullptr;
        KVLOG_D("CRL verify failed, N of public key = %s", text ? text : "");
        OPENSSL_free(text);
    }
    // Asking a key of another type for its RSA part queues an error of its own, so the queue is
    // emptied a second time.
    ERR_clear_error();
    return KVX_ERR_CRL_SIGNATURE;
}

// Compares names and key identifiers without verifying the signature. It tells where a chain ends,
// not whether the certificate is genuine.
bool selfIssued(X509* cert) {
    return X509_check_issued(cert, cert) == X509_V_OK;
}

}  // namespace

// Frees the certificates too, so the stack must hold a reference of its own to each. Signer lists,
// whose certificates are borrowed, go to kvxCryptFreeSignerList instead.
void kvxCryptFreeCertStack(STACK_OF(X509) * certs) {
    sk_X509_pop_free(certs, X509_free);
}

// Certificates are loaded before CRLs because checkCrl looks for each CRL's issuer in the store.
// Null or empty texts are skipped, so a store may be empty. On failure *out is null.
int KvXCrypt_LoadStore(KvXCryptHandle** out, const char* certificates, const char* crls) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    *out = nullptr;
    StorePtr store(X509_STORE_new());
    if (!store) return KVX_ERR_MEMORY;
    // The starting choice is verification with CRLs; KvXCrypt_VerifyCertChain sets it anew on each
    // call.
    X509_STORE_set_verify(store.get(), kvxCrypt_cert_crl_verify);
    if (certificates && *certificates) {
        const bool read = readBlocks(certificates, "CERTIFICATE", [&](const unsigned char* der, int length) {
            // d2i_X509 moves the pointer it is given. That is the lambda's own copy, so readBlocks
            // still frees the block from its start.
            CertPtr cert(d2i_X509(nullptr, &der, length));
            if (!cert) return false;
            X509_STORE_add_cert(store.get(), cert.get());
            return true;
        });
        if (!read) return KVX_ERR_DECODE_CERT;
    }
    if (crls && *crls) {
        int rc = 0;
        const bool read = readBlocks(crls, "X509 CRL", [&](const unsigned char* der, int length) {
            CrlPtr crl(d2i_X509_CRL(nullptr, &der, length));
            if (!crl) return false;
            // The result is kept outside the lambda because readBlocks reports only true or false.
            // One CRL that fails its check fails the whole load, while a later block that does not
            // decode merely ends the reading.
            rc = checkCrl(store.get(), crl.get());
            if (rc == 0 && !kvxCrypt_X509_STORE_add_crl1(store.get(), crl.get())) rc = KVX_ERR_MEMORY;
            return rc == 0;
        });
        // Tested before read: when the first CRL fails its check, read is false as well, and the
        // caller would be told of a decoding error instead.
        if (rc) return rc;
        if (!read) return KVX_ERR_DECODE_CRL;
    }
    if (int rc = kvxCryptCreateHandle(out, KVX_KIND_STORE, store.get(), nullptr, nullptr)) return rc;
    store.release();
    return 0;
}

int KvXCrypt_AddCertToStore(KvXCryptHandle* store, KvXCryptHandle* cert, int) {
    if (int rc = KVX_HANDLE_CHECK(store, KVX_KIND_STORE, "hStore")) return rc;
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    // The store keeps its own reference; the handle gives its one up.
    CertPtr taken(static_cast<X509*>(cert->object));
    // Emptied so that freeing the handle later does not release the certificate a second time.
    // This happens whether or not the store accepted the certificate.
    cert->object = nullptr;
    kvxCrypt_X509_STORE_add_cert1(static_cast<X509_STORE*>(store->object), taken.get());
    ERR_clear_error();
    return 0;
}

int KvXCrypt_AddCRLToStore(KvXCryptHandle* store, KvXCryptHandle* crl) {
    if (int rc = KVX_HANDLE_CHECK(store, KVX_KIND_STORE, "hStore")) return rc;
    if (int rc = KVX_HANDLE_CHECK(crl, KVX_KIND_CRL, "hCRL")) return rc;
    auto* x509Store = static_cast<X509_STORE*>(store->object);
    auto* x509Crl = static_cast<X509_CRL*>(crl->object);
    // Until the store has accepted the CRL, each error return leaves it in the caller's handle. On
    // success the handle's reference is released and the handle is left empty.
    if (int rc = checkCrl(x509Store, x509Crl)) return rc;
    if (!kvxCrypt_X509_STORE_add_crl1(x509Store, x509Crl)) return KVX_ERR_MEMORY;
    X509_CRL_free(x509Crl);
    crl->object = nullptr;
    return 0;
}

int KvXCrypt_VerifyCertChain(KvXCryptHandle* cert, KvXCryptHandle* store, int flags, int time) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (int rc = KVX_HANDLE_CHECK(store, KVX_KIND_STORE, "hStore")) return rc;
    auto* x509Store = static_cast<X509_STORE*>(store->object);
    // Must come before X509_STORE_CTX_init, which copies the verify function from the store into
    // the context. The choice is kept on the store, not on this one check, so it also holds for
    // contexts made from it afterwards.
    X509_STORE_set_verify(x509Store,
                          (flags & KVX_VERIFY_WITH_CRL) ? kvxCrypt_cert_crl_verify : kvxCrypt_cert_verify);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), x509Store, static_cast<X509*>(cert->object), nullptr))
        return KVX_ERR_MEMORY;
    // The time is in seconds since 1970; zero or a negative value means the current time.
    if (time > 0) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(time));
    if (X509_verify_cert(ctx.get()) > 0) return 0;
    const int error = X509_STORE_CTX_get_error(ctx.get());
    KVLOG_D("verify error %d depth %d", error, X509_STORE_CTX_get_error_depth(ctx.get()));
    ERR_clear_error();
    // Several OpenSSL errors share one code: an expired certificate and an unreadable end date
    // both give KVX_ERR_CERT_EXPIRED. Revocation keeps its reason, so KVX_REVOKED_BASE + 1 becomes
    // KVX_ERR_REVOKED + 1.
    return kalmoraCodeFor(kVerifyErrors, error, KVX_ERR_GENERAL);
}

// Collects the chain from the certificate upwards without verifying it. A signer issued by an
// intermediate under a root gives signer, intermediate, root and a count of 3; with the root
// absent from the store it gives the first two. The caller frees the stack with
// kvxCryptFreeCertStack.
int kvxCryptGetCertificateChain(X509_STORE* store, X509* cert, int flags, STACK_OF(X509) * *out, int* count) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    if (!store || !cert) return KVX_ERR_BAD_ARGUMENT;
    kvx_cert_stack_ptr chain(sk_X509_new_null());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!chain || !ctx) return KVX_ERR_MEMORY;
    if (!X509_STORE_CTX_init(ctx.get(), store, cert, nullptr)) return KVX_ERR_MEMORY;
    // The stack frees its certificates, so it needs its own reference to the caller's one.
    if (!X509_up_ref(cert) || !sk_X509_push(chain.get(), cert)) return KVX_ERR_MEMORY;
    X509_STORE_CTX_get_issuer_fn getIssuer = X509_STORE_CTX_get_get_issuer(ctx.get());
    X509* current = cert;
    // A self-issued signer is its own chain; looking it up would list it twice.
    bool complete = selfIssued(cert);
    // The depth limit ends chains of certificates that issue each other.
    while (!complete && sk_X509_num(chain.get()) < KVX_CHAIN_MAX_DEPTH) {
        X509* issuer = nullptr;
        // The issuer arrives with a reference that the stack takes over once the push succeeds.
        if (getIssuer(&issuer, ctx.get(), current) <= 0 || !issuer) break;
        if (!sk_X509_push(chain.get(), issuer)) {
            X509_free(issuer);
            return KVX_ERR_MEMORY;
        }
        complete = selfIssued(issuer);
        current = issuer;
    }
    ERR_clear_error();
    // With KVX_CHAIN_COMPLETE a chain that does not reach a self-issued certificate is dropped.
    // The result is still 0 and *out and *count are not written, so a caller using this flag sets
    // them beforehand to tell the cases apart.
    if (!complete && (flags & KVX_CHAIN_COMPLETE)) return 0;
    if (count) *count = sk_X509_num(chain.get());
    *out = chain.release();
    return 0;
}

// Finds the certificate that issued no other in the stack. Among a root, an intermediate and a
// user certificate, the first two each issued something, so the user certificate is returned. The
// pointer is borrowed from the stack; a null or empty stack gives null.
X509* kvxCryptGetLeafCert(STACK_OF(X509) * certs) {
    const int n = sk_X509_num(certs);
    // A lone certificate is returned without the test below, which would reject a self-issued one.
    if (n == 1) return sk_X509_value(certs, 0);
    for (int i = 0; i < n; ++i) {
        X509* candidate = sk_X509_value(certs, i);
        if (!candidate) continue;
        bool issuedOne = false;
        for (int j = 0; j < n && !issuedOne; ++j) {
            X509* other = sk_X509_value(certs, j);
            // The inner loop also compares a certificate with itself, so a self-issued root counts
            // as an issuer even when nothing else in the stack comes from it.
            issuedOne = other && X509_check_issued(candidate, other) == X509_V_OK;
        }
        if (!issuedOne) return candidate;
    }
    return nullptr;
}

// Gives callers that run their own verification the same codes as KvXCrypt_VerifyCertChain, from
// the same table.
int kvxCryptVerifyErrorCode(int error) {
    return kalmoraCodeFor(kVerifyErrors, error, KVX_ERR_GENERAL);
}
