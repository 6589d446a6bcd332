/* Our versions of OpenSSL's store object handling and final verification step:
 * a CRL is one store entry per issuer and authority key identifier, and the
 * chain check reports revocation reasons as codes of their own. */
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "KvCryptStore.h"

namespace {

using AkidPtr = kvx_ptr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using ObjectPtr = kvx_ptr<X509_OBJECT, X509_OBJECT_free>;

// Keeps certificates and CRLs in an X509_STORE and checks a finished chain from its top down to
// the leaf. Both verify entry points run verifyChain, which tests signature and validity at each
// level and, on request, calls checkCrl; that fetches a CRL through the store lookup and asks
// X509_revoked about the certificate. X509_CRL_issuer_by decides whether a CRL belongs to a
// certificate, X509_CRL_cmp1 whether two CRLs are the same entry. Findings go to the context's
// callback, whose non-zero answer lets the check go on. Lookups hand out references the caller
// must free.
AUTHORITY_KEYID* akidOf(const X509_CRL* crl) {
    return static_cast<AUTHORITY_KEYID*>(
        X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr));
}

// Returns ok as it came, so without a callback an error ends the check and a passed level
// continues.
int nullCallback(int ok, X509_STORE_CTX*) {
    return ok;
}

/* Reports an error to the context's callback; false ends the check. */
bool report(X509_STORE_CTX* ctx, int error, X509* cert) {
    X509_STORE_CTX_set_error(ctx, error);
    X509_STORE_CTX_set_current_cert(ctx, cert);
    X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(ctx);
    return (callback ? callback : nullCallback)(0, ctx) != 0;
}

// Tells the callback about a level with no finding or only accepted ones; it can still stop the
// check by answering 0.
bool passed(X509_STORE_CTX* ctx, X509* cert) {
    X509_STORE_CTX_set_current_cert(ctx, cert);
    X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(ctx);
    return (callback ? callback : nullCallback)(1, ctx) != 0;
}

// Compares names and key identifiers, not the signature; verifyChain checks that separately with
// the certificate's own key.
bool selfIssued(X509* cert) {
    return X509_check_issued(cert, cert) == X509_V_OK;
}

/* The check time, or null for now. */
const time_t* checkTime(X509_STORE_CTX* ctx, time_t* storage) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (!(X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME)) return nullptr;
    *storage = X509_VERIFY_PARAM_get_time(param);
    return storage;
}

/* The CRL checks of one level; false ends the check. */
bool checkCrl(X509_STORE_CTX* ctx, X509* cert, X509* issuer, int level, const time_t* when) {
    X509_CRL* crl = nullptr;
    // A failed lookup (-1) is treated like no match (0), and the error queue is cleared because
    // the finding goes to the callback instead.
    if (kvxCrypt_X509_STORE_CTX_get_crl(&crl, ctx, issuer) <= 0) {
        ERR_clear_error();
        // Only the leaf needs a CRL.
        return level != 0 || report(ctx, X509_V_ERR_UNABLE_TO_GET_CRL, cert);
    }
    kvx_ptr<X509_CRL, X509_CRL_free> owned(crl);
    // CRL times are judged now, also when a verification time is given.
    const int last = X509_cmp_time(X509_CRL_get0_lastUpdate(crl), nullptr);
    // X509_cmp_time returns 0 for a time it cannot read, never for equal times, so 0 is an error
    // here; a positive result means the time lies ahead.
    if (last == 0 && !report(ctx, X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, cert)) return false;
    if (last > 0 && !report(ctx, X509_V_ERR_CRL_NOT_YET_VALID, cert)) return false;
    if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl)) {
        const int cmp = X509_cmp_time(next, nullptr);
        if (cmp == 0 && !report(ctx, X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, cert)) return false;
        if (cmp < 0 && !report(ctx, X509_V_ERR_CRL_HAS_EXPIRED, cert)) return false;
    }
    const ASN1_TIME* date = nullptr;
    const int revoked = X509_revoked(crl, cert, &date);
    if (revoked == 0) return true;
    // A certificate revoked after the verification time still passes.
    if (when && date && X509_cmp_time(date, const_cast<time_t*>(when)) > 0) return true;
    // revoked is the reason code from X509_revoked and becomes the context's error, so the
    // callback sees why.
    return report(ctx, revoked, cert);
}

int verifyChain(X509_STORE_CTX* ctx, bool withCrl) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    int level = sk_X509_num(chain) - 1;
    if (level < 0) return 0;
    time_t storage;
    const time_t* when = checkTime(ctx, &storage);
    X509* issuer = sk_X509_value(chain, level);
    X509* cert = issuer;
    // A top that is not self-issued serves only as issuer of the certificate below. With a leaf
    // and one such intermediate, level drops from 1 to 0 and the loop runs once; a self-issued top
    // is first checked with its own key.
    if (!selfIssued(issuer)) {
        if (level == 0) return report(ctx, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, issuer) ? 1 : 0;
        cert = sk_X509_value(chain, --level);
    }
    // Every call checks signatures afresh: a check passed at one verification
    // time says nothing about another.
    for (; level >= 0; --level) {
        X509_STORE_CTX_set_error_depth(ctx, level);
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        if (!key) {
            if (!report(ctx, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, cert)) return 0;
        } else if (X509_verify(cert, key) <= 0) {
            ERR_clear_error();
            if (!report(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE, cert)) return 0;
        }
        const int notBefore = X509_cmp_time(X509_get0_notBefore(cert), const_cast<time_t*>(when));
        if (notBefore == 0 && !report(ctx, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, cert)) return 0;
        if (notBefore > 0 && !report(ctx, X509_V_ERR_CERT_NOT_YET_VALID, cert)) return 0;
        const int notAfter = X509_cmp_time(X509_get0_notAfter(cert), const_cast<time_t*>(when));
        if (notAfter == 0 && !report(ctx, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, cert)) return 0;
        if (notAfter < 0 && !report(ctx, X509_V_ERR_CERT_HAS_EXPIRED, cert)) return 0;
        if (!passed(ctx, cert)) return 0;
        if (withCrl && !checkCrl(ctx, cert, issuer, level, when)) return 0;
        issuer = cert;
        // At the leaf there is no further certificate, and the guard avoids asking for index -1.
        if (level > 0) cert = sk_X509_value(chain, level - 1);
    }
    return 1;
}

/* Shared by the two lookups: the entry of type whose name matches and that
 * accepts (issuer, crl). Answers 1, 0 or -1 as the lookups do. */
template <class Accept, class Take>
int lookup(X509_STORE_CTX* ctx, X509_LOOKUP_TYPE type, const X509_NAME* name, bool fallBackToFirst,
           Accept accept, Take take) {
    // Receives the store's first hit with a reference of its own, which ObjectPtr drops on return;
    // take must therefore add one for the caller.
    ObjectPtr found(X509_OBJECT_new());
    if (!found) return -1;
    const int rc = X509_STORE_CTX_get_by_subject(ctx, type, name, found.get());
    if (rc == 0) return 0;
    if (rc != 1) {
        if (rc == X509_LU_RETRY) ERR_raise(ERR_LIB_X509, 106);
        return -1;
    }
    // The hit was found by name, so accept need not compare names again.
    if (accept(found.get(), false)) return take(found.get());
    X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
    int result = 0;
    X509_STORE_lock(store);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    const int first = X509_OBJECT_idx_by_subject(objects, type, name);
    int i = first < 0 ? sk_X509_OBJECT_num(objects) : first;
    for (; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* entry = sk_X509_OBJECT_value(objects, i);
        if (X509_OBJECT_get_type(entry) != type) break;
        // The walk can go on past the entries with the wanted name, so here the name has to be
        // compared. take runs under the lock, so its reference is counted before another thread
        // can remove the entry.
        if (accept(entry, true)) {
            result = take(entry);
            break;
        }
    }
    const bool atEnd = first >= 0 && i == sk_X509_OBJECT_num(objects);
    X509_STORE_unlock(store);
    // The store lists CRLs after the certificates, so an issuer lookup only
    // runs off the end while no CRL is stored yet.
    if (!result && atEnd && fallBackToFirst) result = take(found.get());
    return result;
}

}  // namespace

// Answers 0 for a match and -1 otherwise. Beyond the optional name test, a version 1 CRL, which
// has no extensions, or a certificate without a subject key identifier is accepted at once; else
// the authority key identifier must exist and its fields must agree.
int X509_CRL_issuer_by(X509_CRL* crl, X509* cert, int checkName) {
    if (checkName && X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(cert)) != 0) return -1;
    if (X509_CRL_get_version(crl) == 0) return 0;
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cert);
    if (!skid) return 0;
    AkidPtr akid(akidOf(crl));
    if (!akid) return -1;
    if (akid->keyid && ASN1_OCTET_STRING_cmp(akid->keyid, skid) != 0) return -1;
    if (akid->serial && ASN1_INTEGER_cmp(akid->serial, X509_get0_serialNumber(cert)) != 0) return -1;
    // An authority key identifier names the issuing certificate by that certificate's own issuer
    // and serial, hence the comparison with cert's issuer. The first directory name decides; with
    // none, the field is ignored.
    if (akid->issuer) {
        for (int i = 0; i < sk_GENERAL_NAME_num(akid->issuer); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(akid->issuer, i);
            if (name->type != GEN_DIRNAME) continue;
            return X509_NAME_cmp(name->d.directoryName, X509_get_issuer_name(cert)) == 0 ? 0 : -1;
        }
    }
    return 0;
}

// Zero means the same store entry, whatever the CRLs' dates. A field that only one identifier has
// is not compared, but a CRL with an identifier differs from one without.
int X509_CRL_cmp1(const X509_CRL* a, const X509_CRL* b) {
    if (int cmp = X509_NAME_cmp(X509_CRL_get_issuer(a), X509_CRL_get_issuer(b))) return cmp;
    AkidPtr akidA(akidOf(a)), akidB(akidOf(b));
    if (!akidA || !akidB) return akidA ? 1 : (akidB ? -1 : 0);
    if (akidA->keyid && akidB->keyid)
        if (int cmp = ASN1_OCTET_STRING_cmp(akidA->keyid, akidB->keyid)) return cmp;
    if (akidA->serial && akidB->serial)
        if (int cmp = ASN1_INTEGER_cmp(akidA->serial, akidB->serial)) return cmp;
    return 0;
}

// Returns a borrowed entry, or null. The caller must hold the store lock for as long as it uses
// the entry.
X509_OBJECT* X509_OBJECT_retrieve_match1(STACK_OF(X509_OBJECT) * objects, X509_OBJECT* object) {
    const X509_LOOKUP_TYPE type = X509_OBJECT_get_type(object);
    const X509_NAME* name = nullptr;
    if (type == X509_LU_X509)
        name = X509_get_subject_name(X509_OBJECT_get0_X509(object));
    else if (type == X509_LU_CRL)
        name = X509_CRL_get_issuer(X509_OBJECT_get0_X509_CRL(object));
    else
        return nullptr;
    const int first = X509_OBJECT_idx_by_subject(objects, type, name);
    if (first < 0) return nullptr;
    for (int i = first; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* entry = sk_X509_OBJECT_value(objects, i);
        if (X509_OBJECT_get_type(entry) != type) continue;
        const bool same =
            type == X509_LU_X509
                ? X509_cmp(X509_OBJECT_get0_X509(entry), X509_OBJECT_get0_X509(object)) == 0
                : X509_CRL_cmp1(X509_OBJECT_get0_X509_CRL(entry), X509_OBJECT_get0_X509_CRL(object)) == 0;
        if (same) return entry;
    }
    return nullptr;
}

int kvxCrypt_X509_STORE_add_cert1(X509_STORE* store, X509* cert) {
    if (!store || !cert) return 0;
    ObjectPtr object(X509_OBJECT_new());
    if (!object || !X509_OBJECT_set1_X509(object.get(), cert)) {
        ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    X509_STORE_lock(store);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    int added = 0;
    if (X509_OBJECT_retrieve_match1(objects, object.get())) {
        ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    } else if (sk_X509_OBJECT_push(objects, object.get())) {
        // The stack owns the object from here; until then ObjectPtr would free it, as it does for
        // a duplicate.
        object.release();
        added = 1;
    }
    X509_STORE_unlock(store);
    return added;
}

int kvxCrypt_X509_STORE_add_crl1(X509_STORE* store, X509_CRL* crl) {
    if (!store || !crl) return 0;
    ObjectPtr object(X509_OBJECT_new());
    if (!object || !X509_OBJECT_set1_X509_CRL(object.get(), crl)) {
        ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    X509_STORE_lock(store);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    // A newer CRL of the same issuer and key replaces the older one.
    if (X509_OBJECT* old = X509_OBJECT_retrieve_match1(objects, object.get())) {
        // sk_X509_OBJECT_delete_ptr only takes the pointer out of the stack, so the object has to
        // be freed separately.
        sk_X509_OBJECT_delete_ptr(objects, old);
        X509_OBJECT_free(old);
    }
    const int added = sk_X509_OBJECT_push(objects, object.get()) ? 1 : 0;
    if (added) object.release();
    X509_STORE_unlock(store);
    return added;
}

// On 1, *out carries a reference the caller must free; 0 means not found and -1 an error.
int kvxCrypt_X509_STORE_CTX_get_crl_issuer(X509** out, X509_STORE_CTX* ctx, X509_CRL* crl) {
    if (!out || !ctx || !crl) return -1;
    return lookup(
        ctx, X509_LU_X509, X509_CRL_get_issuer(crl), true,
        [crl](X509_OBJECT* entry, bool checkName) {
            return X509_CRL_issuer_by(crl, X509_OBJECT_get0_X509(entry), checkName) == 0;
        },
        [out](X509_OBJECT* entry) {
            *out = X509_OBJECT_get0_X509(entry);
            return X509_up_ref(*out);
        });
}

// Unlike the issuer lookup, this never falls back to an entry that X509_CRL_issuer_by refused.
int kvxCrypt_X509_STORE_CTX_get_crl(X509_CRL** out, X509_STORE_CTX* ctx, X509* issuer) {
    if (!out || !ctx || !issuer) return -1;
    return lookup(
        ctx, X509_LU_CRL, X509_get_subject_name(issuer), false,
        [issuer](X509_OBJECT* entry, bool checkName) {
            return X509_CRL_issuer_by(X509_OBJECT_get0_X509_CRL(entry), issuer, checkName) == 0;
        },
        [out](X509_OBJECT* entry) {
            *out = X509_OBJECT_get0_X509_CRL(entry);
            return X509_CRL_up_ref(*out);
        });
}

// Serial numbers are unique only per issuer, so crl must already belong to cert's issuer. A date
// handed back points into crl and is valid only as long as crl is.
int X509_revoked(X509_CRL* crl, X509* cert, const ASN1_TIME** date) {
    STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
        X509_REVOKED* entry = sk_X509_REVOKED_value(entries, i);
        if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial) != 0) continue;
        if (date) *date = X509_REVOKED_get0_revocationDate(entry);
        kvx_ptr<ASN1_ENUMERATED, ASN1_ENUMERATED_free> reason(
            static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
        if (!reason) return KVX_REVOKED_OTHER;
        const long value = ASN1_ENUMERATED_get(reason.get());
        // Reason 4 gives KVX_REVOKED_BASE + 4; 7, which the standard leaves unused, and values
        // above 8 become KVX_REVOKED_OTHER.
        if ((value >= 0 && value <= 6) || value == 8) return KVX_REVOKED_BASE + static_cast<int>(value);
        return KVX_REVOKED_OTHER;
    }
    return 0;
}

int kvxCrypt_cert_verify(X509_STORE_CTX* ctx) {
    return verifyChain(ctx, false);
}

// The same walk with checkCrl at each level; a missing CRL is reported for the leaf alone.
int kvxCrypt_cert_crl_verify(X509_STORE_CTX* ctx) {
    return verifyChain(ctx, true);
}
