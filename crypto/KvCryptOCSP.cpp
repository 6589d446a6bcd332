/* OCSP requests with a fresh nonce, their extensions, and the evaluation of
 * responses: status, signature, an authorised responder, nonce, currency and
 * the certificate's status, each mapped to the library's codes. */
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "KvCryptASN1Sign.h"
#include "KvCryptBuild.h"
#include "KvCryptCert.h"
#include "KvCryptLib.h"
#include "KvCryptOCSP.h"
#include "KvCryptStore.h"

namespace {

using ResponsePtr = kvx_ptr<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using BasicPtr = kvx_ptr<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using RequestPtr = kvx_ptr<OCSP_REQUEST, OCSP_REQUEST_free>;
using StoreCtxPtr = kvx_ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using ObjectPtr = kvx_ptr<ASN1_OBJECT, ASN1_OBJECT_free>;

constexpr int kNonceLength = 16;
/* Clock difference allowed between us and the responder (seconds). */
constexpr long kValiditySkew = 300;

// The successful status has no row because kvxCryptEvaluateOCSPResponse handles it before it looks
// here.
constexpr KvxReasonCode kResponseStatus[] = {
    {OCSP_RESPONSE_STATUS_MALFORMEDREQUEST, KVX_ERR_OCSP_MALFORMED_REQUEST},
    {OCSP_RESPONSE_STATUS_INTERNALERROR, KVX_ERR_OCSP_INTERNAL_ERROR},
    {OCSP_RESPONSE_STATUS_TRYLATER, KVX_ERR_OCSP_TRY_LATER},
    {OCSP_RESPONSE_STATUS_SIGREQUIRED, KVX_ERR_OCSP_SIG_REQUIRED},
    {OCSP_RESPONSE_STATUS_UNAUTHORIZED, KVX_ERR_OCSP_UNAUTHORIZED},
};

// Each code is 5020 plus the CRL reason number: keyCompromise is 1 and gives 5021, removeFromCRL
// is 8 and gives 5028. Number 7 is not used by the standard, hence the gap at 5027. Unspecified
// (0) and an absent reason (-1) have no row; revocationCode passes KVX_ERR_REVOKED for them.
constexpr KvxReasonCode kRevocationReasons[] = {
    {OCSP_REVOKED_STATUS_KEYCOMPROMISE, 5021},        {OCSP_REVOKED_STATUS_CACOMPROMISE, 5022},
    {OCSP_REVOKED_STATUS_AFFILIATIONCHANGED, 5023},   {OCSP_REVOKED_STATUS_SUPERSEDED, 5024},
    {OCSP_REVOKED_STATUS_CESSATIONOFOPERATION, 5025}, {OCSP_REVOKED_STATUS_CERTIFICATEHOLD, 5026},
    {OCSP_REVOKED_STATUS_REMOVEFROMCRL, 5028},
};

int revocationCode(int reason) {
    return kalmoraCodeFor(kRevocationReasons, reason, KVX_ERR_REVOKED);
}

/* A kind-7 handle of the certificate's public key. */
int publicKeyHandle(X509* cert, kvx_handle_ptr* out) {
    // A borrowed view of the certificate: the getter reads it, nothing frees it.
    KvXCryptHandle view = {KVX_KIND_CERT, cert, nullptr, nullptr};
    KvXCryptHandle* key = nullptr;
    if (int rc = KvXCrypt_CertGetPublicKey(&view, &key)) return rc;
    // The caller's smart pointer becomes the owner of the new handle; on failure above it is left
    // as it was.
    out->reset(key);
    return 0;
}

// Adapts OpenSSL's encoder to the untyped callback that kvxCrypt_ASN1_verify takes; the cast only
// restores the type that verifyResponseData passed in.
int i2dResponseData(const void* data, unsigned char** out) {
    return i2d_OCSP_RESPDATA(static_cast<OCSP_RESPDATA*>(const_cast<void*>(data)), out);
}

/* 1 when the signature over the DER of tbsResponseData verifies with the key
 * handle's verify slot, -1 otherwise. */
int verifyResponseData(OCSP_BASICRESP* basic, KvXCryptHandle* key) {
    // The signature covers the encoded response data, so the callback supplies those bytes, and
    // the algorithm comes from the response itself. OpenSSL's error queue is emptied afterwards so
    // that a bad signature leaves nothing behind for later calls.
    const int valid =
        kvxCrypt_ASN1_verify(i2dResponseData, OCSP_resp_get0_tbs_sigalg(basic),
                             OCSP_resp_get0_signature(basic), OCSP_resp_get0_respdata(basic), key);
    ERR_clear_error();
    return valid;
}

/* ---- Extensions ---- */

/* An identifier given as dotted text or as a short or long name; null when neither. */
ASN1_OBJECT* identifierOf(const char* text) {
    // The 0 lets OpenSSL look up names as well as dotted text. The caller owns the result;
    // readFrom holds it in an ObjectPtr.
    ASN1_OBJECT* object = text ? OBJ_txt2obj(text, 0) : nullptr;
    if (!object) ERR_clear_error();
    return object;
}

/* Reads the first extension with the identifier from an object with the
 * OpenSSL accessors Count/Get. The ByOID order looks at the list first. */
template <class T>
int readFrom(T* object, int (*count)(const T*), X509_EXTENSION* (*get)(const T*, int), const char* id,
             bool listFirst, int emptyCode, KvXCryptBlob* value, int* critical) {
    if (!value) return KVX_ERR_BAD_ARGUMENT;
    // listFirst decides which error wins when the list is empty and the identifier is also
    // unreadable: true reports emptyCode, false reports KVX_ERR_BAD_ARGUMENT. With a readable
    // identifier both orders give the same result.
    if (listFirst && count(object) <= 0) return emptyCode;
    ObjectPtr wanted(identifierOf(id));
    if (!wanted) return KVX_ERR_BAD_ARGUMENT;
    if (!listFirst && count(object) <= 0) return emptyCode;
    for (int i = 0; i < count(object); ++i) {
        X509_EXTENSION* extension = get(object, i);
        // The comparison is on the object identifier, so it does not matter whether the caller
        // gave a name or dotted text. The first match ends the search, and a later extension with
        // the same identifier is not reached.
        if (OBJ_cmp(X509_EXTENSION_get_object(extension), wanted.get()) == 0)
            return kvxCryptGetOCSPExtensionValue(extension, value, critical);
    }
    return KVX_ERR_NOT_PRESENT;
}

// This and the seven functions below give OpenSSL's count and get calls the const signatures of
// readFrom's function pointers, so one search serves requests, single requests, responses and
// single responses. The casts add no writes, and the extensions returned still belong to their
// object.
int requestCount(const OCSP_REQUEST* r) {
    return OCSP_REQUEST_get_ext_count(const_cast<OCSP_REQUEST*>(r));
}
X509_EXTENSION* requestGet(const OCSP_REQUEST* r, int i) {
    return OCSP_REQUEST_get_ext(const_cast<OCSP_REQUEST*>(r), i);
}
int oneRequestCount(const OCSP_ONEREQ* r) {
    return OCSP_ONEREQ_get_ext_count(const_cast<OCSP_ONEREQ*>(r));
}
X509_EXTENSION* oneRequestGet(const OCSP_ONEREQ* r, int i) {
    return OCSP_ONEREQ_get_ext(const_cast<OCSP_ONEREQ*>(r), i);
}
int basicCount(const OCSP_BASICRESP* r) {
    return OCSP_BASICRESP_get_ext_count(const_cast<OCSP_BASICRESP*>(r));
}
X509_EXTENSION* basicGet(const OCSP_BASICRESP* r, int i) {
    return OCSP_BASICRESP_get_ext(const_cast<OCSP_BASICRESP*>(r), i);
}
int singleCount(const OCSP_SINGLERESP* r) {
    return OCSP_SINGLERESP_get_ext_count(const_cast<OCSP_SINGLERESP*>(r));
}
X509_EXTENSION* singleGet(const OCSP_SINGLERESP* r, int i) {
    return OCSP_SINGLERESP_get_ext(const_cast<OCSP_SINGLERESP*>(r), i);
}

/* The extension of a dotted identifier with the value text's bytes. */
int kvxCryptSetOtherOCSPExtensionByOID(X509_EXTENSION** out, const char* oid, const char* value,
                                       int critical) {
    if (!oid || !value) return KVX_ERR_BAD_ARGUMENT;
    // The identifier is registered first so that it has a NID, and with it an object that
    // OBJ_nid2obj can return. That object belongs to OpenSSL's table and is not freed here.
    const int nid = kvxCryptRegisterOid(oid);
    if (nid == NID_undef) return KVX_ERR_GENERAL;
    ASN1_OBJECT* object = OBJ_nid2obj(nid);
    // The value text goes into the extension as it is, without a DER header around it and without
    // its NUL. The extension gets its own copy, so this octet string is freed on return, while the
    // caller owns the extension in *out.
    kvx_ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> data(ASN1_OCTET_STRING_new());
    if (!data || !ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(value),
                                        static_cast<int>(std::strlen(value))))
        return KVX_ERR_GENERAL;
    *out = X509_EXTENSION_create_by_OBJ(nullptr, object, critical ? 1 : 0, data.get());
    if (!*out) {
        KVX_OPENSSL_ERROR("X509_EXTENSION_create_by_OBJ");
        return KVX_ERR_GENERAL;
    }
    return 0;
}

/* ---- Response internals ---- */

/* The responseBytes of a DER OCSPResponse, walked by hand because OpenSSL 3
 * hides them: 5412 none, 5413 not the basic type, 5414 undecodable. */
int basicFromDer(const unsigned char* der, long length, OCSP_BASICRESP** out) {
    const unsigned char* p = der;
    const unsigned char* end = der + length;
    long content = 0;
    int tag = 0, cls = 0;
    // Reads one header at p and leaves its content length in content. p moves to the content when
    // tag and class fit and goes back to the start of the element when they do not. Bit 0x80 is
    // OpenSSL's mark for a header it could not read or a length that runs past end.
    auto header = [&](int wantTag, int wantClass) {
        const unsigned char* start = p;
        const int flags = ASN1_get_object(&p, &content, &tag, &cls, end - p);
        if ((flags & 0x80) || tag != wantTag || cls != wantClass) {
            p = start;
            return false;
        }
        return true;
    };
    if (!header(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL)) return KVX_ERR_OCSP_DECODE;
    // Narrows the limit from the buffer to the content of the outer SEQUENCE; the checks below
    // depend on it.
    end = p + content;
    if (!header(V_ASN1_ENUMERATED, V_ASN1_UNIVERSAL)) return KVX_ERR_OCSP_DECODE;
    p += content;
    // The bytes 30 03 0A 01 03 show the case: after the outer header p is at 2 and end at 5, the
    // ENUMERATED header moves p to 4 and its one content byte to 5. Nothing follows the status, so
    // the response carries no responseBytes.
    if (p >= end) return KVX_ERR_OCSP_NO_RESPONSE_BYTES;
    // The [0] wrapper is explicit, so it has a header of its own before the SEQUENCE with type and
    // octets. Both calls move p, so their order is the order in the file.
    if (!header(0, V_ASN1_CONTEXT_SPECIFIC) || !header(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL))
        return KVX_ERR_OCSP_DECODE;
    // Decoding the identifier moves p to the OCTET STRING behind it, where the next header is
    // read.
    kvx_ptr<ASN1_OBJECT, ASN1_OBJECT_free> type(d2i_ASN1_OBJECT(nullptr, &p, end - p));
    if (!type) return KVX_ERR_OCSP_DECODE;
    if (OBJ_obj2nid(type.get()) != NID_id_pkix_OCSP_basic) return KVX_ERR_OCSP_NOT_BASIC;
    if (!header(V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL)) return KVX_ERR_OCSP_DECODE;
    // The decoder gets a pointer of its own and the length of the OCTET STRING, so it cannot read
    // past that element.
    const unsigned char* inner = p;
    *out = d2i_OCSP_BASICRESP(nullptr, &inner, content);
    return *out ? 0 : KVX_ERR_OCSP_DECODE;
}

int basicOf(OCSP_RESPONSE* response, OCSP_BASICRESP** out) {
    unsigned char* der = nullptr;
    // The decoded response is encoded again to get bytes for the walk. Each call therefore builds
    // a new OCSP_BASICRESP that the caller must free; it does not point into the response or into
    // the temporary DER.
    const int length = i2d_OCSP_RESPONSE(response, &der);
    if (length <= 0) return KVX_ERR_OCSP_DECODE;
    const int rc = basicFromDer(der, length, out);
    OPENSSL_free(der);
    ERR_clear_error();
    return rc;
}

/* The signer certificate the response carries: the only one, or the one that
 * issued none of the others. */
X509* carriedSigner(OCSP_BASICRESP* basic) {
    const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic);
    if (sk_X509_num(certs) <= 0) return nullptr;
    return kvxCryptGetLeafCert(const_cast<STACK_OF(X509)*>(certs));
}

bool hasOcspSigningPurpose(X509* cert) {
    // The flag has to be tested first: for a certificate without an extended key usage extension
    // OpenSSL returns all bits set, so the second test alone would take any such certificate for
    // an OCSP signer.
    return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) &&
           (X509_get_extended_key_usage(cert) & XKU_OCSP_SIGN);
}

bool chainsToStore(X509* cert, X509_STORE* store) {
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    // No extra certificates are passed, so intermediates have to be in the store; those the
    // response carries are not used for the chain. The extended key usage is not this function's
    // concern, authorisedSigner has tested it before.
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store, cert, nullptr)) return false;
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_OCSP_HELPER);
    const bool ok = X509_verify_cert(ctx.get()) > 0;
    ERR_clear_error();
    return ok;
}

/* True when the certificate is the issuer that the CertID names by the
 * hashes of its subject name and public key. */
bool isCertIdIssuer(X509* cert, const OCSP_CERTID* id) {
    ASN1_OCTET_STRING *nameHash = nullptr, *keyHash = nullptr;
    ASN1_OBJECT* algorithm = nullptr;
    // The pointers belong to the CertID and are not freed here. The digest is the one the CertID
    // names; when OpenSSL does not know it, digest is null and the answer is false.
    OCSP_id_get0_info(&nameHash, &algorithm, &keyHash, nullptr, const_cast<OCSP_CERTID*>(id));
    const EVP_MD* digest = EVP_get_digestbyobj(algorithm);
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
    unsigned char* name = nullptr;
    const int nameLength = i2d_X509_NAME(X509_get_subject_name(cert), &name);
    unsigned char nameDigest[EVP_MAX_MD_SIZE], keyDigest[EVP_MAX_MD_SIZE];
    unsigned nameDigestLength = 0, keyDigestLength = 0;
    const bool hashed =
        digest && key && nameLength > 0 &&
        EVP_Digest(name, static_cast<std::size_t>(nameLength), nameDigest, &nameDigestLength, digest,
                   nullptr) &&
        EVP_Digest(ASN1_STRING_get0_data(key), static_cast<std::size_t>(ASN1_STRING_length(key)), keyDigest,
                   &keyDigestLength, digest, nullptr);
    OPENSSL_free(name);
    ERR_clear_error();
    // Lengths are compared before contents so that memcmp stays within both buffers. With SHA-1
    // both stored hashes must have 20 bytes.
    return hashed && ASN1_STRING_length(nameHash) == static_cast<int>(nameDigestLength) &&
           ASN1_STRING_length(keyHash) == static_cast<int>(keyDigestLength) &&
           std::memcmp(ASN1_STRING_get0_data(nameHash), nameDigest, nameDigestLength) == 0 &&
           std::memcmp(ASN1_STRING_get0_data(keyHash), keyDigest, keyDigestLength) == 0;
}

/* Any certificate can sign a response and travel with it; only an authorised
 * responder may answer for the certificate: the issuer itself, a responder the
 * issuer certified for OCSP signing, or an OCSP signer that chains to the trust
 * store. Without the issuer certificate only the issuer named by the CertID
 * is known. */
bool authorisedSigner(X509* signer, const KvxOcspExpect& expect, const OCSP_CERTID* id) {
    // Without the issuer certificate neither a delegated responder nor the store is considered;
    // the signer has to be the issuer itself.
    if (!expect.issuer) return isCertIdIssuer(signer, id);
    if (X509_cmp(signer, expect.issuer) == 0) return true;
    // Both remaining ways need this purpose. Without the test any certificate the issuer ever gave
    // out could answer for the others.
    if (!hasOcspSigningPurpose(signer)) return false;
    EVP_PKEY* issuerKey = X509_get0_pubkey(expect.issuer);
    // X509_check_issued compares names and key identifiers but not the signature, so X509_verify
    // has to confirm with the issuer's key that the certificate really comes from it.
    const bool issuedByIssuer = X509_check_issued(expect.issuer, signer) == X509_V_OK && issuerKey &&
                                X509_verify(signer, issuerKey) == 1;
    ERR_clear_error();
    if (issuedByIssuer) return true;
    // The store is optional, and without one the answer here is false.
    return expect.store && chainsToStore(signer, expect.store);
}

/* The status of one single response: 0 good, the revocation code, 5416. */
int singleStatus(OCSP_SINGLERESP* single) {
    // -1 stands for a response that gives no revocation reason; revocationCode then has no row for
    // it.
    int reason = -1;
    ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    // The skew of 300 below accepts a thisUpdate up to five minutes ahead of our clock and a
    // nextUpdate up to five minutes behind it. The -1 sets no limit on the age of thisUpdate, so a
    // response without nextUpdate does not expire here.
    const int status = OCSP_single_get0_status(single, &reason, &revoked, &thisUpdate, &nextUpdate);
    // A status is an answer only while thisUpdate and nextUpdate say it is current.
    if (!OCSP_check_validity(thisUpdate, nextUpdate, kValiditySkew, -1)) {
        KVLOG_D("OCSP response not current");
        ERR_clear_error();
        return KVX_ERR_OCSP_STATUS_UNKNOWN;
    }
    // Reached only by a current answer. An outdated one has already ended as unknown, even when it
    // says revoked.
    if (status == V_OCSP_CERTSTATUS_GOOD) return 0;
    if (status == V_OCSP_CERTSTATUS_REVOKED) return revocationCode(reason);
    return KVX_ERR_OCSP_STATUS_UNKNOWN;
}

}  // namespace

/* ---- Requests ---- */

int KvXCrypt_GetCertIssuer(KvXCryptHandle* subject, KvXCryptHandle* store, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(subject, KVX_KIND_CERT, "hSubject")) return rc;
    if (int rc = KVX_HANDLE_CHECK(store, KVX_KIND_STORE, "hStore")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    auto* cert = static_cast<X509*>(subject->object);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), static_cast<X509_STORE*>(store->object), cert, nullptr))
        return KVX_ERR_MEMORY;
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SMIME_SIGN);
    X509* issuer = nullptr;
    // Uses the lookup function of the context itself to find one issuer in the store; no chain is
    // built or verified. A positive result comes with a reference of our own in issuer. Zero means
    // none was found and a negative value an error, and both become KVX_ERR_ISSUER_NOT_FOUND.
    const int found = X509_STORE_CTX_get_get_issuer(ctx.get())(&issuer, ctx.get(), cert);
    ERR_clear_error();
    if (found <= 0 || !issuer) return KVX_ERR_ISSUER_NOT_FOUND;
    if (int rc = kvxCryptCreateHandle(out, KVX_KIND_CERT, issuer, kvxCryptASN1CertificateMethod(), nullptr)) {
        // The new handle takes over the reference only when it could be created, so on failure it
        // is given back here.
        X509_free(issuer);
        return rc;
    }
    return 0;
}

OCSP_REQUEST* kvxCrypt_CreateOCSPRequest(void*, X509* issuer, X509* subject, const EVP_MD* digest,
                                         const unsigned char* nonce, int nonceLength, void*,
                                         OCSP_CERTID** id) {
    RequestPtr request(OCSP_REQUEST_new());
    if (!request || !OCSP_request_add1_nonce(request.get(), const_cast<unsigned char*>(nonce), nonceLength))
        return nullptr;
    // OpenSSL takes the subject before the issuer, the reverse of this function's own parameters.
    // Swapped, the CertID would ask about the wrong certificate.
    OCSP_CERTID* certId = OCSP_cert_to_id(digest, subject, issuer);
    if (!certId) return nullptr;
    // On success the request owns the CertID; on failure it is still ours to free.
    if (!OCSP_request_add0_id(request.get(), certId)) {
        OCSP_CERTID_free(certId);
        return nullptr;
    }
    // The CertID handed out stays part of the request: the caller may compare with it while the
    // request lives and must not free it.
    if (id) *id = certId;
    return request.release();
}

int KvXCrypt_CreateOCSPRequest(KvXCryptHandle*, KvXCryptHandle* subject, KvXCryptHandle* store,
                               const char* url, int, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(subject, KVX_KIND_CERT, "hSubject")) return rc;
    if (!out || !url || !*url) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    // The digest hashes the issuer's name and key in the CertID. MD5 is the fallback where SHA-1
    // is not available.
    const EVP_MD* digest = EVP_sha1() ? EVP_sha1() : EVP_md5();
    if (!digest) return KVX_ERR_NOT_SUPPORTED;
    KvXCryptHandle* issuerHandle = nullptr;
    // The store handle is checked inside this call.
    if (int rc = KvXCrypt_GetCertIssuer(subject, store, &issuerHandle)) return rc;
    kvx_handle_ptr issuer(issuerHandle);
    unsigned char nonce[kNonceLength];
    // Every request gets 16 new random bytes, so that a stored answer to an earlier request does
    // not fit a later one. RAND_bytes reports success with 1 only, and without random bytes no
    // request is made.
    if (RAND_bytes(nonce, sizeof nonce) != 1) return KVX_ERR_GENERAL;
    RequestPtr request(kvxCrypt_CreateOCSPRequest(nullptr, static_cast<X509*>(issuer->object),
                                                  static_cast<X509*>(subject->object), digest, nonce,
                                                  sizeof nonce, nullptr, nullptr));
    if (!request) {
        KVX_OPENSSL_ERROR("kvxCrypt_CreateOCSPRequest");
        return KVX_ERR_GENERAL;
    }
    if (int rc = kvxCryptCreateHandle(out, KVX_KIND_OCSP_REQUEST, request.get(),
                                      kvxCryptASN1OCSPRequestMethod(), nullptr))
        return rc;
    // The handle owns the request now. Releasing only after it was created lets the smart pointer
    // free the request when the handle fails.
    request.release();
    return 0;
}

int KvXCrypt_OCSPReqAddReqExtensionByOID(KvXCryptHandle* request, const char* oid, const char* value,
                                         int critical) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_OCSP_REQUEST, "hOCSPReq")) return rc;
    X509_EXTENSION* extension = nullptr;
    if (int rc = kvxCryptSetOtherOCSPExtensionByOID(&extension, oid, value, critical)) return rc;
    // -1 appends at the end of the list. The request stores a copy, so our extension is freed
    // whether or not the call succeeds.
    const int added = OCSP_REQUEST_add_ext(static_cast<OCSP_REQUEST*>(request->object), extension, -1);
    X509_EXTENSION_free(extension);
    return added ? 0 : KVX_ERR_MEMORY;
}

int KvXCrypt_OCSPReqAddSingleReqExtensionByOID(KvXCryptHandle* request, const char* oid, const char* value,
                                               int critical) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_OCSP_REQUEST, "hOCSPReq")) return rc;
    auto* req = static_cast<OCSP_REQUEST*>(request->object);
    // A decoded request may hold no Request at all.
    if (OCSP_request_onereq_count(req) <= 0) return KVX_ERR_NOT_PRESENT;
    X509_EXTENSION* extension = nullptr;
    if (int rc = kvxCryptSetOtherOCSPExtensionByOID(&extension, oid, value, critical)) return rc;
    // The extension goes to the first Request only, also when a decoded request holds several.
    const int added = OCSP_ONEREQ_add_ext(OCSP_request_onereq_get0(req, 0), extension, -1);
    X509_EXTENSION_free(extension);
    return added ? 0 : KVX_ERR_MEMORY;
}

/* ---- Extensions ---- */

int KvXCrypt_OCSPReqGetReqExtension(KvXCryptHandle* request, const char* id, int, KvXCryptBlob* value,
                                    int* critical) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_OCSP_REQUEST, "hOCSPReq")) return rc;
    // With false the identifier is checked before the list, so an unreadable one is a bad argument
    // even when the request has no extensions.
    return readFrom<OCSP_REQUEST>(static_cast<OCSP_REQUEST*>(request->object), requestCount, requestGet, id,
                                  false, KVX_ERR_GENERAL, value, critical);
}

int KvXCrypt_OCSPReqGetReqExtensionByOID(KvXCryptHandle* request, const char* id, int, KvXCryptBlob* value,
                                         int* critical) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_OCSP_REQUEST, "hOCSPReq")) return rc;
    // With true the empty list is reported first, so an unreadable identifier matters only when
    // there are extensions to search.
    return readFrom<OCSP_REQUEST>(static_cast<OCSP_REQUEST*>(request->object), requestCount, requestGet, id,
                                  true, KVX_ERR_GENERAL, value, critical);
}

int KvXCrypt_OCSPReqGetSingleReqExtensionByOID(KvXCryptHandle* request, const char* id, int,
                                               KvXCryptBlob* value, int* critical) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_OCSP_REQUEST, "hOCSPReq")) return rc;
    auto* req = static_cast<OCSP_REQUEST*>(request->object);
    // Checked here as well as in readFrom, so that a missing output is a bad argument even when
    // the request holds no Request.
    if (!value) return KVX_ERR_BAD_ARGUMENT;
    if (OCSP_request_onereq_count(req) <= 0) return KVX_ERR_GENERAL;
    return readFrom<OCSP_ONEREQ>(OCSP_request_onereq_get0(req, 0), oneRequestCount, oneRequestGet, id, true,
                                 KVX_ERR_GENERAL, value, critical);
}

int KvXCrypt_OCSPRspGetRspExtension(KvXCryptHandle* response, const char* id, int, KvXCryptBlob* value,
                                    int* critical) {
    if (int rc = KVX_HANDLE_CHECK(response, KVX_KIND_OCSP_RESPONSE, "hOCSPRsp")) return rc;
    if (!value) return KVX_ERR_BAD_ARGUMENT;
    OCSP_BASICRESP* basic = nullptr;
    if (int rc = kvxCrypt_OCSP_get_basicrsp(static_cast<OCSP_RESPONSE*>(response->object), &basic, 0))
        return rc;
    // The basic response was decoded for this call alone; the owner frees it on every return
    // below.
    BasicPtr owner(basic);
    // A response without extensions reports KVX_ERR_OCSP_NONCE, while a list that lacks this
    // identifier gives KVX_ERR_NOT_PRESENT.
    return readFrom<OCSP_BASICRESP>(basic, basicCount, basicGet, id, false, KVX_ERR_OCSP_NONCE, value,
                                    critical);
}

int KvXCrypt_OCSPRspGetRspExtensionByOID(KvXCryptHandle* response, const char* id, int, KvXCryptBlob* value,
                                         int* critical) {
    if (int rc = KVX_HANDLE_CHECK(response, KVX_KIND_OCSP_RESPONSE, "hOCSPRsp")) return rc;
    if (!value) return KVX_ERR_BAD_ARGUMENT;
    OCSP_BASICRESP* basic = nullptr;
    if (int rc = kvxCrypt_OCSP_get_basicrsp(static_cast<OCSP_RESPONSE*>(response->object), &basic, 0))
        return rc;
    BasicPtr owner(basic);
    return readFrom<OCSP_BASICRESP>(basic, basicCount, basicGet, id, true, KVX_ERR_OCSP_NONCE, value,
                                    critical);
}

int KvXCrypt_OCSPRspGetSingleRspExtensionByOID(KvXCryptHandle* response, const char* id, int,
                                               KvXCryptBlob* value, int* critical) {
    if (int rc = KVX_HANDLE_CHECK(response, KVX_KIND_OCSP_RESPONSE, "hOCSPRsp")) return rc;
    if (!value) return KVX_ERR_BAD_ARGUMENT;
    OCSP_BASICRESP* basic = nullptr;
    if (int rc = kvxCrypt_OCSP_get_basicrsp(static_cast<OCSP_RESPONSE*>(response->object), &basic, 0))
        return rc;
    BasicPtr owner(basic);
    // Stands when the response has no single responses or none of them has extensions.
    int rc = KVX_ERR_NOT_PRESENT;
    for (int i = 0; i < OCSP_resp_count(basic); ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic, i);
        // Single responses without extensions are passed over and leave rc alone.
        if (singleCount(single) <= 0) continue;
        rc = readFrom<OCSP_SINGLERESP>(single, singleCount, singleGet, id, true, KVX_ERR_NOT_PRESENT, value,
                                       critical);
        // An unknown identifier finds nothing here.
        if (rc == KVX_ERR_BAD_ARGUMENT) rc = KVX_ERR_NOT_PRESENT;
        // The first success ends the search. Any other result lets the loop go on, so after a
        // search without success rc comes from the last single response that had extensions.
        if (rc == 0) break;
    }
    return rc;
}

/* ---- Responses ---- */

int kvxCrypt_OCSP_get_basicrsp(OCSP_RESPONSE* response, OCSP_BASICRESP** out, int) {
    if (!response || !out) return KVX_ERR_BAD_ARGUMENT;
    return basicOf(response, out);
}

static int kvxCrypt_OCSP_basic_response_verify(OCSP_BASICRESP* basic, KvXCryptHandle* key, X509** signer) {
    const ASN1_OCTET_STRING* signature = OCSP_resp_get0_signature(basic);
    if (!signature || ASN1_STRING_length(signature) <= 0) return KVX_ERR_OCSP_NO_SIGNATURE;
    // Cleared before any verification, so a failure below, or a check with the caller's key,
    // leaves no certificate behind for the caller.
    if (signer) *signer = nullptr;
    // A key from the caller takes precedence, and the certificates in the response are then not
    // looked at.
    if (key && key->object) return verifyResponseData(basic, key) > 0 ? 0 : KVX_ERR_SIGN;
    X509* carried = carriedSigner(basic);
    if (!carried) return KVX_ERR_OCSP_NO_SIGNER_CERT;
    kvx_handle_ptr temporary;
    if (publicKeyHandle(carried, &temporary)) return KVX_ERR_GENERAL;
    if (verifyResponseData(basic, temporary.get()) <= 0) return KVX_ERR_SIGN;
    // Set only after the signature verified. That proves who signed, not that the signer may
    // answer, which authorisedSigner decides in kvxCryptEvaluateOCSPResponse.
    if (signer) *signer = carried;
    return 0;
}

int kvxCrypt_OCSP_response_verify(OCSP_RESPONSE* response, KvXCryptHandle* key, OCSP_BASICRESP** out, int) {
    OCSP_BASICRESP* basic = nullptr;
    if (int rc = kvxCrypt_OCSP_get_basicrsp(response, &basic, 0)) return rc;
    BasicPtr owner(basic);
    // This covers the signature alone. Responder, nonce, validity period and certificate status
    // are left to kvxCryptEvaluateOCSPResponse.
    if (int rc = kvxCrypt_OCSP_basic_response_verify(basic, key, nullptr)) return rc;
    // Only a verified response is handed out, and the caller then has to free it.
    if (out) *out = owner.release();
    return 0;
}

int kvxCrypt_ASN1_VerifyOCSPResponse(KvXCryptHandle* handle, KvXCryptHandle* key) {
    if (int rc = KVX_HANDLE_CHECK(handle, KVX_KIND_OCSP_RESPONSE, "hOCSPRsp")) return rc;
    return kvxCrypt_OCSP_response_verify(static_cast<OCSP_RESPONSE*>(handle->object), key, nullptr, 0);
}

int kvxCrypt_Validate_OCSP_RESPONSE(X509* responder, OCSP_BASICRESP* basic, const unsigned char* nonce,
                                    int nonceLength) {
    if (!basic) return KVX_ERR_BAD_ARGUMENT;
    // Without a responder certificate there is nothing to compare the responder ID with, and the
    // nonce check alone remains; a null nonce turns that off too.
    if (responder) {
        const ASN1_OCTET_STRING* keyHash = nullptr;
        const X509_NAME* name = nullptr;
        // A responder ID is either a name or a key hash, so one of the two pointers is expected to
        // be set.
        if (!OCSP_resp_get0_id(basic, &keyHash, &name)) return KVX_ERR_GENERAL;
        if (name) {
            if (X509_NAME_cmp(name, X509_get_subject_name(responder)) != 0) return KVX_ERR_OCSP_RESPONDER;
        } else if (keyHash) {
            // The key form of the ID is the SHA-1 of the public key bits, whatever digest the
            // CertIDs in the response use.
            const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(responder);
            unsigned char hash[SHA_DIGEST_LENGTH];
            if (!key || !EVP_Digest(ASN1_STRING_get0_data(key), ASN1_STRING_length(key), hash, nullptr,
                                    EVP_sha1(), nullptr))
                return KVX_ERR_NOT_SUPPORTED;
            if (ASN1_STRING_length(keyHash) != SHA_DIGEST_LENGTH ||
                std::memcmp(ASN1_STRING_get0_data(keyHash), hash, SHA_DIGEST_LENGTH) != 0)
                return KVX_ERR_SIGNATURE_INVALID;
        } else {
            return KVX_ERR_GENERAL;
        }
    }
    if (nonce) {
        const int index = OCSP_BASICRESP_get_ext_by_NID(basic, NID_id_pkix_OCSP_Nonce, -1);
        // When the caller sent a nonce, a response that leaves it out is refused just like one
        // with a different nonce.
        if (index < 0) return KVX_ERR_OCSP_NONCE;
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(OCSP_BASICRESP_get_ext(basic, index));
        // The extension value is an OCTET STRING of its own, so two header bytes come before the
        // nonce: for 16 bytes the header is 04 10 and the whole length 18. The two bytes are
        // skipped, not compared. This fits nonces below 128 bytes, whose length takes one octet.
        if (ASN1_STRING_length(value) != nonceLength + 2 ||
            std::memcmp(ASN1_STRING_get0_data(value) + 2, nonce, static_cast<std::size_t>(nonceLength)) != 0)
            return KVX_ERR_OCSP_NONCE;
    }
    return 0;
}

int kvxCrypt_CERT_ID_cmp(const OCSP_CERTID* a, const OCSP_CERTID* b) {
    ASN1_OCTET_STRING *aName = nullptr, *aKey = nullptr, *bName = nullptr, *bKey = nullptr;
    ASN1_INTEGER *aSerial = nullptr, *bSerial = nullptr;
    OCSP_id_get0_info(&aName, nullptr, &aKey, &aSerial, const_cast<OCSP_CERTID*>(a));
    OCSP_id_get0_info(&bName, nullptr, &bKey, &bSerial, const_cast<OCSP_CERTID*>(b));
    // The hash algorithm is not part of the comparison; issuer name hash, issuer key hash and
    // serial number decide, in this order.
    const ASN1_STRING* pairs[][2] = {{aName, bName}, {aKey, bKey}, {aSerial, bSerial}};
    for (const auto& pair : pairs) {
        const int aLength = ASN1_STRING_length(pair[0]), bLength = ASN1_STRING_length(pair[1]);
        // A difference in length settles the pair, and it has to come first because memcmp reads
        // aLength bytes from both sides. Zero means equal; kvxCryptEvaluateOCSPResponse uses
        // nothing but that.
        if (aLength != bLength) return aLength - bLength;
        if (int diff = std::memcmp(ASN1_STRING_get0_data(pair[0]), ASN1_STRING_get0_data(pair[1]),
                                   static_cast<std::size_t>(aLength)))
            return diff;
    }
    return 0;
}

int kvxCryptEvaluateOCSPResponse(const unsigned char* der, long length, const KvxOcspExpect& expect,
                                 OCSP_RESPONSE** decoded) {
    // The decoder moves the pointer it is given, so it gets a copy. Null or empty input skips the
    // decoder and ends as KVX_ERR_OCSP_DECODE.
    const unsigned char* p = der;
    ResponsePtr response(der && length > 0 ? d2i_OCSP_RESPONSE(nullptr, &p, length) : nullptr);
    if (!response) {
        ERR_clear_error();
        return KVX_ERR_OCSP_DECODE;
    }
    const int status = OCSP_response_status(response.get());
    // An unsuccessful response normally has no content to verify, so its status is mapped and
    // returned before the basic response is looked for.
    if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL)
        return kalmoraCodeFor(kResponseStatus, status, KVX_ERR_OCSP_OTHER_STATUS);
    OCSP_BASICRESP* basicRaw = nullptr;
    if (int rc = basicOf(response.get(), &basicRaw)) return rc;
    BasicPtr basic(basicRaw);
    // Stays null when the caller names the responder, and this is what later skips the
    // authorisation check.
    X509* signer = nullptr;
    if (expect.responder) {
        // The caller's responder certificate is the one trusted to answer.
        kvx_handle_ptr key;
        // The key comes from the caller's certificate, so the signature must be by that responder,
        // whatever certificates the response brings along.
        if (int rc = publicKeyHandle(expect.responder, &key)) return rc;
        if (int rc = kvxCrypt_OCSP_basic_response_verify(basic.get(), key.get(), nullptr)) return rc;
    } else if (int rc = kvxCrypt_OCSP_basic_response_verify(basic.get(), nullptr, &signer)) {
        return rc;
    }
    // Done after the signature, so that responder ID and nonce are read from verified data.
    if (int rc =
            kvxCrypt_Validate_OCSP_RESPONSE(expect.responder, basic.get(), expect.nonce, expect.nonceLength))
        return rc;
    OCSP_SINGLERESP* chosen = nullptr;
    // The first single response for the expected CertID is taken. Without an expected CertID the
    // first one in the response is evaluated, whichever certificate it is about.
    for (int i = 0; i < OCSP_resp_count(basic.get()) && !chosen; ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
        if (!expect.id || kvxCrypt_CERT_ID_cmp(OCSP_SINGLERESP_get0_id(single), expect.id) == 0)
            chosen = single;
    }
    if (!chosen) return KVX_ERR_OCSP_NO_SINGLE;
    // Can only be asked once a single response is chosen, because without an issuer certificate
    // its CertID says who the issuer is. A refused signer gives the same code as a bad signature.
    if (signer && !authorisedSigner(signer, expect, OCSP_SINGLERESP_get0_id(chosen))) {
        KVLOG_D("OCSP signer not authorised");
        return KVX_ERR_SIGN;
    }
    const int rc = singleStatus(chosen);
    // The decoded response goes out only with a definite answer, good or revoked, and the caller
    // then owns it. The range reaches 8 above the base to take in the reason codes. For any other
    // result *decoded is not written and the response is freed here.
    if ((rc == 0 || (rc >= KVX_ERR_REVOKED && rc <= KVX_ERR_REVOKED + 8)) && decoded)
        *decoded = response.release();
    return rc;
}

int KvXCryptOCSPVerifyResponse(KvXCryptHandle* responder, uint64_t length, const unsigned char* der, int) {
    // The upper bound keeps the cast to long below from overflowing where long has 32 bits. A
    // length of 0 passes and comes back as a decoding error.
    if (!der || length > 0x7FFFFFFF) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    X509* cert = nullptr;
    if (responder) {
        if (int rc = KVX_HANDLE_CHECK(responder, KVX_KIND_CERT, "hResponder")) return rc;
        cert = static_cast<X509*>(responder->object);
    }
    // Only the certificate is filled in. With no CertID the first single response counts, and with
    // no nonce none is compared. When the certificate is null too, the signer carried in the
    // response has to be the issuer that the CertID names.
    const KvxOcspExpect expect = {cert, nullptr, nullptr, nullptr, 0, nullptr};
    return kvxCryptEvaluateOCSPResponse(der, static_cast<long>(length), expect, nullptr);
}

int KvXCrypt_OCSPRspGetRevokedInfo(KvXCryptHandle* response, KvXCryptBlob* serial, char* time, int* reason,
                                   int) {
    if (int rc = KVX_HANDLE_CHECK(response, KVX_KIND_OCSP_RESPONSE, "hOCSPRsp")) return rc;
    if (!serial || !time || !reason) return KVX_ERR_BAD_ARGUMENT;
    OCSP_BASICRESP* basic = nullptr;
    if (int rc = kvxCrypt_OCSP_get_basicrsp(static_cast<OCSP_RESPONSE*>(response->object), &basic, 0))
        return rc;
    BasicPtr owner(basic);
    // The outputs describe one certificate, so a response with none or with several single
    // responses is refused.
    if (OCSP_resp_count(basic) != 1) return KVX_ERR_OCSP_NO_SINGLE;
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic, 0);
    ASN1_INTEGER* number = nullptr;
    OCSP_id_get0_info(nullptr, nullptr, nullptr, &number,
                      const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single)));
    const int length = ASN1_STRING_length(number);
    // The extra byte keeps the request above zero for an empty serial. The smart pointer frees the
    // buffer on the error returns below.
    kvx_mem_ptr<unsigned char> bytes(
        static_cast<unsigned char*>(KvCryptMemAlloc(static_cast<std::size_t>(length) + 1)));
    if (!bytes) return KVX_ERR_MEMORY;
    std::memcpy(bytes.get(), ASN1_STRING_get0_data(number), static_cast<std::size_t>(length));
    int why = -1;
    ASN1_GENERALIZEDTIME* revoked = nullptr;
    // Reports what the response says. Signature and validity period are not looked at here;
    // kvxCryptEvaluateOCSPResponse does that.
    const int status = OCSP_single_get0_status(single, &why, &revoked, nullptr, nullptr);
    // An unknown status returns before any output is written.
    if (status == V_OCSP_CERTSTATUS_UNKNOWN) return KVX_ERR_OCSP_STATUS_UNKNOWN;
    // For a good certificate the time stays empty and the reason 0.
    time[0] = '\0';
    *reason = 0;
    if (status == V_OCSP_CERTSTATUS_REVOKED) {
        *reason = revocationCode(why);
        // When the time cannot be formatted, the reason is already set but the serial is not
        // handed out.
        if (int rc = kvxGetCertTimeFormat(revoked, 0, time)) return rc;
    }
    // Last step, after everything that can fail: the caller now owns the serial's bytes, most
    // significant first. The length leaves out the extra byte.
    serial->data = bytes.release();
    serial->length = static_cast<uint64_t>(length);
    return 0;
}
