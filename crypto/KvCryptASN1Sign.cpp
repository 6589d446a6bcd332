/* The library's own item signing and verification: the to-be-signed part is
 * encoded to DER and handed to the key handle's sign or verify slot. */
#include "KvCryptASN1Sign.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>

#include <cstring>

#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptStore.h"

namespace {

/* OpenSSL 3 hides the OCSP request's fields; these match its ocsp_local.h,
 * the only way to reach the optional signature that a key handle fills. */
struct KvxOcspReqInfo {
    // Field order and types must stay as they are, because the code casts OpenSSL's own objects to
    // these structs. The two lists are void pointers since nothing here reads them; they only keep
    // the size right, so that optionalSignature in KvxOcspRequest lands at the correct offset.
    ASN1_INTEGER* version;
    GENERAL_NAME* requestorName;
    void* requestList;
    void* requestExtensions;
};
struct KvxOcspSignature {
    // Embedded by value, not a pointer, so signing passes its address and the two fields after it
    // depend on its size.
    X509_ALGOR signatureAlgorithm;
    ASN1_BIT_STRING* signature;
    STACK_OF(X509) * certs;
};
// tbsRequest is also embedded, so its address can be passed straight to OpenSSL's encoder for the
// signed part.
struct KvxOcspRequest {
    KvxOcspReqInfo tbsRequest;
    KvxOcspSignature* optionalSignature;
};
/* Nor is there an accessor for the algorithm inside a CRL's TBSCertList: the
 * CRL starts with its TBSCertList, whose version is followed by it. */
struct KvxCrlHead {
    // Only the first two members are declared. Use this through a pointer cast from an existing
    // X509_CRL; never allocate or copy one.
    ASN1_INTEGER* version;
    X509_ALGOR signatureAlgorithm;
};

constexpr int kSignFailed = KVX_ERR_SIGN;
// Both reasons are raised by setAlgorithm: this one when the NID has no object at all, the next
// when the object exists but has no identifier bytes.
constexpr int kReasonUnknownObjectType = 162;
constexpr int kReasonUnknownMd = 154;

/* Signature algorithms and the hash id the verify slot is given. */
struct VerifyHashRow {
    int nid;
    int hashId;
};
// Plain digest, RSA and ECDSA NIDs share one hash id because the key handle, not this table,
// decides the signature scheme. An algorithm without a row is refused by kvxCrypt_ASN1_verify
// before anything is encoded.
constexpr VerifyHashRow kVerifyHashes[] = {
    {NID_md5, KVX_HASH_MD5},
    {NID_md5WithRSAEncryption, KVX_HASH_MD5},
    {NID_sha1, KVX_HASH_SHA1_ALT},
    {NID_sha1WithRSAEncryption, KVX_HASH_SHA1_ALT},
    {NID_ecdsa_with_SHA1, KVX_HASH_SHA1_ALT},
    {NID_sha224, KVX_HASH_SHA224},
    {NID_sha224WithRSAEncryption, KVX_HASH_SHA224},
    {NID_ecdsa_with_SHA224, KVX_HASH_SHA224},
    {NID_sha256, KVX_HASH_SHA256},
    {NID_sha256WithRSAEncryption, KVX_HASH_SHA256},
    {NID_ecdsa_with_SHA256, KVX_HASH_SHA256},
    {NID_sha384, KVX_HASH_SHA384},
    {NID_sha384WithRSAEncryption, KVX_HASH_SHA384},
    {NID_ecdsa_with_SHA384, KVX_HASH_SHA384},
    {NID_sha512, KVX_HASH_SHA512},
    {NID_sha512WithRSAEncryption, KVX_HASH_SHA512},
    {NID_ecdsa_with_SHA512, KVX_HASH_SHA512},
};

/* RSA signature algorithms and their ECDSA forms for EC requests. */
struct EcFormRow {
    int rsaNid;
    int ecNid;
};
// There is no MD5 row, so a request with an EC key and an MD5 algorithm is refused when its
// signature is set.
constexpr EcFormRow kEcForms[] = {
    {NID_sha1WithRSAEncryption, NID_ecdsa_with_SHA1},
    {NID_sha224WithRSAEncryption, NID_ecdsa_with_SHA224},
    {NID_sha256WithRSAEncryption, NID_ecdsa_with_SHA256},
    {NID_sha384WithRSAEncryption, NID_ecdsa_with_SHA384},
    {NID_sha512WithRSAEncryption, NID_ecdsa_with_SHA512},
};

// The 0 serves both kinds of caller: it is false in setAlgorithm and "no length" in the functions
// that return a signature or digest length.
int failWith(int reason) {
    ERR_raise(ERR_LIB_ASN1, reason);
    return 0;
}

// The handle's own type slot goes first. Without one the object is taken to be an EVP_PKEY, so a
// handle holding anything else must supply the slot. The key must not be null.
int keyType(KvXCryptHandle* key) {
    const KvXCryptKeyMethod* method = kvxCryptKeyMethodOf(key);
    if (method && method->type) return method->type(key);
    return kvxCryptPkeyType(static_cast<EVP_PKEY*>(key->object));
}

/* Gives the algorithm identifier the algorithm with an explicit NULL parameter. */
bool setAlgorithm(X509_ALGOR* algorithm, int nid) {
    // Null means the item has no such identifier, which is not an error: requests and OCSP
    // requests carry one identifier and pass null for the second.
    if (!algorithm) return true;
    ASN1_OBJECT* object = OBJ_nid2obj(nid);
    if (!object) {
        KVLOG_D("ASN1_R_UNKNOWN_OBJECT_TYPE");
        return failWith(kReasonUnknownObjectType);
    }
    // The null check alone is not enough: NID_undef, for example, yields a real object of length
    // zero, which cannot be encoded as an identifier.
    if (OBJ_length(object) == 0) {
        KVLOG_D("ASN1_R_THE_ASN1_OBJECT_IDENTIFIER_IS_NOT_KNOWN_FOR_THIS_MD");
        return failWith(kReasonUnknownMd);
    }
    if (!X509_ALGOR_set0(algorithm, object, V_ASN1_NULL, nullptr)) {
        KVLOG_D("ERR_R_MALLOC_FAILURE");
        return failWith(KVX_REASON_MALLOC_FAILURE);
    }
    return true;
}

/* The DER of the to-be-signed part in an OpenSSL buffer, wiped when released. */
struct Der {
    unsigned char* data = nullptr;
    int length = 0;
    ~Der() {
        // The length is still the allocated size here, because encode sets it before allocating
        // and does not change it afterwards.
        if (data) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    }
    // Call it once per object, since a second call would overwrite data without releasing it. On
    // failure the destructor still frees whatever was allocated.
    bool encode(kvx_asn1_i2d encoder, const void* object) {
        // The first pass, with a null output, only measures.
        length = encoder(object, nullptr);
        if (length <= 0) return false;
        data = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<std::size_t>(length)));
        if (!data) return false;
        // The encoder advances the pointer it is given, so it gets a copy and data keeps the start
        // of the buffer. The second pass must write exactly the measured length.
        unsigned char* p = data;
        return encoder(object, &p) == length;
    }
};

// Copies the bytes into the bit string, so the caller may free its buffer afterwards. An empty
// signature is refused.
bool storeSignature(ASN1_BIT_STRING* signature, const unsigned char* bytes, int length) {
    if (length <= 0 || !ASN1_BIT_STRING_set(signature, const_cast<unsigned char*>(bytes), length))
        return false;
    // No unused bits in the last byte.
    signature->flags &= ~0x0F;
    // Without this flag OpenSSL works out the unused bits itself by dropping trailing zero bits: a
    // signature ending in 0x80 would be encoded with 7 unused bits, and trailing zero bytes would
    // be lost.
    signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return true;
}

/* ---- The to-be-signed parts ---- */

int certTbs(const void* object, unsigned char** out) {
    // The "re" encoders build the DER again instead of returning the cached bytes. Signing depends
    // on this, because the algorithm identifier inside the certificate has just been changed.
    return i2d_re_X509_tbs(static_cast<X509*>(const_cast<void*>(object)), out);
}
int requestInfo(const void* object, unsigned char** out) {
    return i2d_re_X509_REQ_tbs(static_cast<X509_REQ*>(const_cast<void*>(object)), out);
}
int crlTbs(const void* object, unsigned char** out) {
    return i2d_re_X509_CRL_tbs(static_cast<X509_CRL*>(const_cast<void*>(object)), out);
}
int ocspTbs(const void* object, unsigned char** out) {
    // Only tbsRequest is encoded, so replacing optionalSignature before signing does not alter the
    // signed bytes.
    auto* request = static_cast<KvxOcspRequest*>(const_cast<void*>(object));
    return i2d_OCSP_REQINFO(reinterpret_cast<OCSP_REQINFO*>(&request->tbsRequest), out);
}

int signResult(int length) {
    return length > 0 ? KVX_OK : kSignFailed;
}
// kvxCrypt_ASN1_verify gives -1 for a bad signature, an unsupported algorithm and a missing key
// alike, so all of them are reported as an invalid signature.
int verifyResult(int result) {
    return result > 0 ? KVX_OK : KVX_ERR_SIGNATURE_INVALID;
}

}  // namespace

// Returns the signature length, or 0 on failure. The algorithm identifiers are written before the
// key's sign slot is tried, so a failure after that point leaves the object with new identifiers
// and its old signature.
int kvxCrypt_ASN1_sign(kvx_asn1_i2d encoder, X509_ALGOR* algorithm, X509_ALGOR* algorithm2,
                       ASN1_BIT_STRING* signature, const void* object, KvXCryptHandle* key, int hashId) {
    if (!key || !key->object || !encoder || !signature) return 0;
    const KvxHashInfo* hash = hashId >= 0 ? kvxCryptHashInfo(static_cast<unsigned>(hashId)) : nullptr;
    // The row must carry the very id that was asked for; a lookup that answers with a different
    // row counts as a failure.
    if (!hash || hash->id != static_cast<unsigned>(hashId)) {
        KVLOG_D("Invalid Hash Algorithm parameters");
        return 0;
    }
    const int nid = keyType(key) == KVX_KEYTYPE_EC ? hash->ecSignatureNid : hash->rsaSignatureNid;
    // This must come before encoding: certificates and CRLs hold one of the identifiers inside the
    // signed part, so setting it later would make the signature cover different bytes.
    if (!setAlgorithm(algorithm, nid) || !setAlgorithm(algorithm2, nid)) return 0;
    Der der;
    if (!der.encode(encoder, object)) {
        KVLOG_D("ERR_R_MALLOC_FAILURE");
        return failWith(KVX_REASON_MALLOC_FAILURE);
    }
    const KvXCryptKeyMethod* method = kvxCryptKeyMethodOf(key);
    if (!method || !method->sign) {
        KVLOG_D("NO Sign method");
        return failWith(KVX_REASON_EVP_LIB);
    }
    KvXCryptBlob made = {0, nullptr};
    // With 0x10000 the slot hashes the DER itself (SM3 with the signer's id for SM2).
    if (method->sign(key, der.data, static_cast<uint64_t>(der.length), hashId | KVX_OP_MESSAGE, &made) != 0) {
        // The blob is released on the failure path too, in case the slot had already filled it.
        KvXCryptFreeBlob(&made);
        KVLOG_D("Sign Error");
        return failWith(KVX_REASON_EVP_LIB);
    }
    const int length = static_cast<int>(made.length);
    // The size check runs first, so a length that was cut by the cast above is never used to store
    // anything.
    const bool stored = kvxCryptFitsInt(made.length) && storeSignature(signature, made.data, length);
    KvXCryptFreeBlob(&made);
    if (!stored) {
        KVLOG_D("ERR_R_MALLOC_FAILURE");
        return failWith(KVX_REASON_MALLOC_FAILURE);
    }
    return length;
}

// Returns 1 for a match and -1 for everything else, never 0, so callers must test for a positive
// result rather than for non-zero.
int kvxCrypt_ASN1_verify(kvx_asn1_i2d encoder, const X509_ALGOR* algorithm, const ASN1_BIT_STRING* signature,
                         const void* object, KvXCryptHandle* key) {
    if (!encoder || !algorithm || !signature) return -1;
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    // Stays -1 when no row matches, which keeps "not found" apart from any real hash id.
    int hashId = -1;
    for (const VerifyHashRow& row : kVerifyHashes)
        if (row.nid == nid) hashId = row.hashId;
    if (hashId < 0) return -1;  // SM2-with-SM3 and the rest cannot be checked here
    Der der;
    if (!der.encode(encoder, object)) return -1;
    const KvXCryptKeyMethod* method = key ? kvxCryptKeyMethodOf(key) : nullptr;
    if (!method || !method->verify) return -1;
    const int rc = method->verify(key, ASN1_STRING_get0_data(signature),
                                  static_cast<uint64_t>(ASN1_STRING_length(signature)), der.data,
                                  static_cast<uint64_t>(der.length), hashId | KVX_OP_MESSAGE);
    // A failed check can leave entries in OpenSSL's error queue that would mislead later calls.
    // This empties the whole queue, including entries that were there before.
    ERR_clear_error();
    return rc == 0 ? 1 : -1;
}

// Digests the to-be-signed part so that the signature can be made elsewhere and stored later. The
// identifiers are set to the RSA form whatever the key is; kvxCrypt_ASN1_SetCertRequestSignature
// turns that into ECDSA for EC keys.
int kvxCrypt_ASN1_getHashValue(kvx_asn1_i2d encoder, X509_ALGOR* algorithm, X509_ALGOR* algorithm2,
                               const ASN1_BIT_STRING*, const void* object, int hashId, KvXCryptBlob* out) {
    const KvxHashInfo* hash =
        hashId >= 0 && hashId <= KVX_HASH_SHA512 ? kvxCryptHashInfo(static_cast<unsigned>(hashId)) : nullptr;
    if (!hash) {
        KVLOG_D("Invalid Hash Algorithm parameters");
        return 0;
    }
    if (!encoder || !out || !EVP_get_digestbyname(hash->name)) return 0;
    if (!setAlgorithm(algorithm, hash->rsaSignatureNid) || !setAlgorithm(algorithm2, hash->rsaSignatureNid))
        return 0;
    Der der;
    if (!der.encode(encoder, object)) {
        KVLOG_D("ERR_R_MALLOC_FAILURE");
        return failWith(KVX_REASON_MALLOC_FAILURE);
    }
    KvXCryptHandle* context = nullptr;
    // Id 0 is hashed as KVX_HASH_SHA1_ALT, while the identifier comes from the row that the lookup
    // gives for 0.
    if (KvXCrypt_HashInit(&context, static_cast<uint32_t>(hashId ? hashId : KVX_HASH_SHA1_ALT)) != 0)
        return 0;
    // Frees the context if the update or the final step fails.
    kvx_handle_ptr owner(context);
    if (KvXCrypt_HashUpdate(context, der.data, static_cast<uint64_t>(der.length), 0) != 0) return 0;
    if (KvXCrypt_HashFinal(context, 0, out) != 0) return 0;
    owner.release();  // the final step released it
    return static_cast<int>(out->length);
}

// Returns the length on success. Null arguments and lengths of zero or less end in the same malloc
// reason as a real allocation failure.
int kvxCrypt_ASN1_setSignatureValue(ASN1_BIT_STRING* signature, const unsigned char* bytes, int length) {
    if (!signature || !bytes || !storeSignature(signature, bytes, length)) {
        KVLOG_D("ERR_R_MALLOC_FAILURE");
        return failWith(KVX_REASON_MALLOC_FAILURE);
    }
    return length;
}

// First half of signing a request in two steps; kvxCrypt_ASN1_SetCertRequestSignature is the
// second. It also changes the request, by writing the signature algorithm into it.
int kvxCrypt_ASN1_GetCertRequestHashValue(KvXCryptHandle* request, int flags, KvXCryptBlob* out) {
    if (!request || !request->object) return KVX_ERR_BAD_ARGUMENT;
    auto* req = static_cast<X509_REQ*>(request->object);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_REQ_get0_signature(req, &signature, &algorithm);
    // Only the low four bits of the flags name the hash: 0x14 & 0xF gives 4. A null out ends as
    // kSignFailed.
    const int length = kvxCrypt_ASN1_getHashValue(requestInfo, const_cast<X509_ALGOR*>(algorithm), nullptr,
                                                  signature, req, flags & 0xF, out);
    return length > 0 ? KVX_OK : kSignFailed;
}

// Call it after kvxCrypt_ASN1_GetCertRequestHashValue, which leaves the RSA algorithm that the EC
// branch needs. The signature bytes are stored without being checked against the key.
int kvxCrypt_ASN1_SetCertRequestSignature(KvXCryptHandle* request, int, const unsigned char* bytes,
                                          int length) {
    if (!request || !request->object) return KVX_ERR_BAD_ARGUMENT;
    auto* req = static_cast<X509_REQ*>(request->object);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* constAlgorithm = nullptr;
    X509_REQ_get0_signature(req, &signature, &constAlgorithm);
    auto* algorithm = const_cast<X509_ALGOR*>(constAlgorithm);
    ASN1_OBJECT* keyAlgorithm = nullptr;
    X509_PUBKEY_get0_param(&keyAlgorithm, nullptr, nullptr, nullptr, X509_REQ_get_X509_PUBKEY(req));
    if (keyAlgorithm && OBJ_obj2nid(keyAlgorithm) == NID_X9_62_id_ecPublicKey) {
        // The digest was taken under the RSA form; an EC key signs ECDSA.
        const int nid = OBJ_obj2nid(algorithm->algorithm);
        // For example, sha256WithRSAEncryption becomes ecdsa_with_SHA256, keeping the hash and
        // changing only the scheme.
        int ecNid = NID_undef;
        for (const EcFormRow& row : kEcForms)
            if (row.rsaNid == nid) ecNid = row.ecNid;
        // An algorithm already in ECDSA form has no row either, so calling this twice in a row on
        // a request with an EC key fails the second time.
        if (ecNid == NID_undef) {
            KVLOG_D("Invalid Signature Algorithm");
            return KVX_ERR_BAD_ARGUMENT;
        }
        // Frees an object that came from parsing and does nothing to OpenSSL's built-in ones. Only
        // the identifier is swapped; the parameter beside it stays as it was.
        ASN1_OBJECT_free(algorithm->algorithm);
        algorithm->algorithm = OBJ_nid2obj(ecNid);
    }
    return kvxCrypt_ASN1_setSignatureValue(const_cast<ASN1_BIT_STRING*>(signature), bytes, length) > 0
               ? KVX_OK
               : kSignFailed;
}

/* ---- Slots ---- */

int kvxCrypt_ASN1_SignCertificate(KvXCryptHandle* handle, KvXCryptHandle* key, int flags) {
    // The slots from here on use the handle without checking it, so callers must pass one that
    // holds an object of the right kind.
    auto* cert = static_cast<X509*>(handle->object);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(&signature, &outer, cert);
    // A certificate names its algorithm twice, inside the signed part and next to the signature,
    // and the two must agree, so both are set. The getters return pointers into the certificate,
    // so casting away const lets the signing code write in place.
    return signResult(kvxCrypt_ASN1_sign(certTbs, const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(cert)),
                                         const_cast<X509_ALGOR*>(outer),
                                         const_cast<ASN1_BIT_STRING*>(signature), cert, key, flags & 0xF));
}

int kvxCrypt_ASN1_VerifyCertificate(KvXCryptHandle* handle, KvXCryptHandle* key) {
    auto* cert = static_cast<X509*>(handle->object);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(&signature, &outer, cert);
    // The hash is picked from the outer identifier, the one next to the signature.
    return verifyResult(kvxCrypt_ASN1_verify(certTbs, outer, signature, cert, key));
}

int kvxCrypt_ASN1_SignCertRequest(KvXCryptHandle* handle, KvXCryptHandle* key, int flags) {
    auto* req = static_cast<X509_REQ*>(handle->object);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_REQ_get0_signature(req, &signature, &algorithm);
    // A request has a single identifier, outside the signed part, hence the null.
    return signResult(kvxCrypt_ASN1_sign(requestInfo, const_cast<X509_ALGOR*>(algorithm), nullptr,
                                         const_cast<ASN1_BIT_STRING*>(signature), req, key, flags & 0xF));
}

int kvxCrypt_ASN1_VerifyCertRequest(KvXCryptHandle* handle, KvXCryptHandle* key) {
    auto* req = static_cast<X509_REQ*>(handle->object);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_REQ_get0_signature(req, &signature, &algorithm);
    return verifyResult(kvxCrypt_ASN1_verify(requestInfo, algorithm, signature, req, key));
}

int kvxCrypt_ASN1_SignCRL(KvXCryptHandle* handle, KvXCryptHandle* key, int flags) {
    auto* crl = static_cast<X509_CRL*>(handle->object);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_CRL_get0_signature(crl, &signature, &outer);
    // The inner identifier is reached through KvxCrlHead; as with certificates, it and the outer
    // one get the same value.
    return signResult(kvxCrypt_ASN1_sign(crlTbs, &reinterpret_cast<KvxCrlHead*>(crl)->signatureAlgorithm,
                                         const_cast<X509_ALGOR*>(outer),
                                         const_cast<ASN1_BIT_STRING*>(signature), crl, key, flags & 0xF));
}

int kvxCrypt_ASN1_VerifyCRL(KvXCryptHandle* handle, KvXCryptHandle* key) {
    auto* crl = static_cast<X509_CRL*>(handle->object);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_CRL_get0_signature(crl, &signature, &outer);
    return verifyResult(kvxCrypt_ASN1_verify(crlTbs, outer, signature, crl, key));
}

int kvxCrypt_ASN1_SignOCSPRequest(KvXCryptHandle* handle, KvXCryptHandle* key, int flags) {
    auto* request = static_cast<KvxOcspRequest*>(handle->object);
    // A new optional signature each time, without certificates.
    OCSP_SIGNATURE_free(reinterpret_cast<OCSP_SIGNATURE*>(request->optionalSignature));
    request->optionalSignature = reinterpret_cast<KvxOcspSignature*>(OCSP_SIGNATURE_new());
    // The field was already overwritten with null, so the request does not keep a pointer to the
    // freed signature.
    if (!request->optionalSignature) return KVX_ERR_MEMORY;
    KvxOcspSignature* signature = request->optionalSignature;
    return signResult(kvxCrypt_ASN1_sign(ocspTbs, &signature->signatureAlgorithm, nullptr,
                                         signature->signature, request, key, flags & 0xF));
}

int kvxCrypt_ASN1_VerifyOCSPRequest(KvXCryptHandle* handle, KvXCryptHandle* key) {
    auto* request = static_cast<KvxOcspRequest*>(handle->object);
    const KvxOcspSignature* signature = request->optionalSignature;
    if (!signature) return KVX_ERR_OCSP_NO_SIGNATURE;
    // Declared outside the block because a key handle made below must live until the verification
    // has finished.
    kvx_handle_ptr signerKey;
    // A key given by the caller wins; otherwise one is made from the certificates in the
    // signature. Requests signed by kvxCrypt_ASN1_SignOCSPRequest carry none, so they need the
    // caller's key.
    if (!key || !key->object) {
        // sk_X509_num gives -1 for a null stack, so a missing list and an empty one both end as
        // "no signer certificate".
        X509* signer = sk_X509_num(signature->certs) > 0 ? kvxCryptGetLeafCert(signature->certs) : nullptr;
        if (!signer) return KVX_ERR_OCSP_NO_SIGNER_CERT;
        EVP_PKEY* pub = X509_get_pubkey(signer);
        if (!pub) {
            ERR_clear_error();
            return KVX_ERR_GENERAL;
        }
        KvXCryptHandle* made = nullptr;
        if (int rc = kvxCryptCreateHandle(&made, KVX_KIND_PUBLIC_KEY, pub, kvxCryptASN1PublicKeyMethod(),
                                          const_cast<KvXCryptKeyMethod*>(kvxCryptRSAPubMethod()))) {
            // X509_get_pubkey returned a reference of our own, and without a handle to take it
            // over it must be released here.
            EVP_PKEY_free(pub);
            return rc;
        }
        signerKey.reset(made);
        key = made;
    }
    const int result =
        kvxCrypt_ASN1_verify(ocspTbs, &signature->signatureAlgorithm, signature->signature, request, key);
    // A mismatch gives kSignFailed here, while the other verify slots give
    // KVX_ERR_SIGNATURE_INVALID.
    return result > 0 ? KVX_OK : kSignFailed;
}
