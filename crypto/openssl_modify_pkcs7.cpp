/* Our versions of OpenSSL's PKCS7_sign, PKCS7_dataFinal and RSA_sign: the
 * SignerInfo refers to the library's key handle, and the signature value comes
 * from that handle's encrypt slot, never from OpenSSL's signing calls. */
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "KvCryptExchange.h"
#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptPKCS7Sign.h"

// Builds a PKCS#7 SignedData and signs it through a key handle's method slots. kvxCrypt_PKCS7_sign
// picks the digest, checks the key against the certificate, fills in the SignerInfo, feeds the
// content through a chain of digest BIOs and lets kvx_PKCS7_dataFinal finish. That calls
// signSignerInfo for each SignerInfo holding a handle, and kvxCrypt_RSA_sign then shapes the input
// and calls the encrypt slot. The handle travels in the SignerInfo's pkey field, so it must be set
// before the final step and cleared before OpenSSL frees the structure.
const unsigned char ASN1_RSA_PSS_SHA1[2] = {0x30, 0x00};
// Only last, which fills two places, and salt vary. Three rows of 16 bytes plus 2 make the 50 in
// the array bounds.
#define KVX_PSS_PARAMS(last, salt)                                                                          \
    {                                                                                                       \
        0x30, 0x30, 0xa0, 0x0d, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,     \
            last, 0xa1, 0x1a, 0x30, 0x18, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08, \
            0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last, 0xa2, 0x03, 0x02, \
            0x01, salt                                                                                      \
    }
const unsigned char ASN1_RSA_PSS_SHA224[50] = KVX_PSS_PARAMS(0x04, 0x1c);
const unsigned char ASN1_RSA_PSS_SHA256[50] = KVX_PSS_PARAMS(0x01, 0x20);
const unsigned char ASN1_RSA_PSS_SHA384[50] = KVX_PSS_PARAMS(0x02, 0x30);
const unsigned char ASN1_RSA_PSS_SHA512[50] = KVX_PSS_PARAMS(0x03, 0x40);
#undef KVX_PSS_PARAMS

namespace {

using Bytes = std::vector<unsigned char>;
using MdCtxPtr = kvx_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;

// The high nibble of the algorithm flags picks the padding scheme and the low nibble the hash id:
// 0x84 splits into 0x80, which is PSS, and 4.
constexpr int kAlgorithmMask = 0xF0;
constexpr int kAlgorithmPss = 0x80;

struct PssParamsRow {
    int digestNid;
    const unsigned char* der;
    int length;
    int keyOpHashId; /* the hash id the encrypt slot reads */
};
constexpr PssParamsRow kPssParams[] = {
    {NID_sha1, ASN1_RSA_PSS_SHA1, sizeof ASN1_RSA_PSS_SHA1, KVX_HASH_SHA1_ALT},
    {NID_sha224, ASN1_RSA_PSS_SHA224, sizeof ASN1_RSA_PSS_SHA224, KVX_HASH_SHA224},
    {NID_sha256, ASN1_RSA_PSS_SHA256, sizeof ASN1_RSA_PSS_SHA256, KVX_HASH_SHA256},
    {NID_sha384, ASN1_RSA_PSS_SHA384, sizeof ASN1_RSA_PSS_SHA384, KVX_HASH_SHA384},
    {NID_sha512, ASN1_RSA_PSS_SHA512, sizeof ASN1_RSA_PSS_SHA512, KVX_HASH_SHA512},
};

const PssParamsRow* pssParams(int digestNid) {
    for (const PssParamsRow& row : kPssParams)
        if (row.digestNid == digestNid) return &row;
    return nullptr;
}

// The cast undoes the one in kvxCrypt_PKCS7_SIGNER_INFO_set. Until the field is cleared, no
// OpenSSL call may use it as a real EVP_PKEY.
KvXCryptHandle* keyOf(const PKCS7_SIGNER_INFO* si) {
    // While the SignedData is built its private-key field holds our handle.
    return reinterpret_cast<KvXCryptHandle*>(si->pkey);
}

int slotType(KvXCryptHandle* key) {
    const KvXCryptKeyMethod* method = kvxCryptKeyMethodOf(key);
    return method && method->type ? method->type(key) : 0;
}

int slotSize(KvXCryptHandle* key) {
    const KvXCryptKeyMethod* method = kvxCryptKeyMethodOf(key);
    return method && method->size ? method->size(key) : 0;
}

// Returns 0 so that a caller can record an error and fail in one statement.
int fail(int lib, int reason) {
    ERR_raise(lib, reason);
    return 0;
}

/* The digest BIO of the digest in the chain, with its context. */
BIO* findDigest(BIO* bio, int nid, EVP_MD_CTX** ctx) {
    for (; bio; bio = BIO_next(bio)) {
        bio = BIO_find_type(bio, BIO_TYPE_MD);
        if (!bio) return nullptr;
        BIO_get_md_ctx(bio, ctx);
        if (!*ctx) {
            fail(ERR_LIB_PKCS7, ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        const EVP_MD* md = EVP_MD_CTX_get0_md(*ctx);
        // The second test accepts an algorithm field that names a signature rather than a digest:
        // NID_sha256WithRSAEncryption also finds the SHA-256 BIO.
        if (md && (EVP_MD_get_type(md) == nid || EVP_MD_get_pkey_type(md) == nid)) return bio;
    }
    fail(ERR_LIB_PKCS7, PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST);
    return nullptr;
}

/* Signs one SignerInfo over the content digest in ctx. */
int signSignerInfo(PKCS7_SIGNER_INFO* si, EVP_MD_CTX* ctx) {
    KvXCryptHandle* key = keyOf(si);
    const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // OpenSSL gives -1 as the size of a null stack, so a SignerInfo with no attributes takes the
    // other branch, where the content digest itself is signed.
    if (sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
        // signingTime is always set anew, then messageDigest, then the DER of
        // the attribute set is what gets signed.
        if (!PKCS7_add0_attrib_signing_time(si, nullptr)) return 0;
        // This finalises ctx, which is why the caller passes a copy. The messageDigest attribute
        // must be in place before the set is encoded, since the signature covers the content only
        // through it.
        if (!EVP_DigestFinal_ex(ctx, digest, &digestLength) ||
            !PKCS7_add1_attrib_digest(si, digest, static_cast<int>(digestLength)))
            return 0;
        unsigned char* attributes = nullptr;
        // PKCS7_ATTR_SIGN encodes the attributes as a plain SET, the form that PKCS#7 signs, and
        // not with the context tag they carry inside the SignerInfo.
        const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attributes,
                                         ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
        if (length <= 0) return 0;
        MdCtxPtr fresh(EVP_MD_CTX_new());
        const bool ok = fresh && EVP_DigestInit_ex(fresh.get(), md, nullptr) &&
                        EVP_DigestUpdate(fresh.get(), attributes, length) &&
                        EVP_DigestFinal_ex(fresh.get(), digest, &digestLength);
        OPENSSL_free(attributes);
        if (!ok) return 0;
    } else if (!EVP_DigestFinal_ex(ctx, digest, &digestLength)) {
        return 0;
    }
    // One byte more than the size slot reports, matching the limit kvxCrypt_RSA_sign applies
    // before it copies: a size of 256 allows 257 bytes.
    Bytes signature(slotSize(key) + 1);
    unsigned int signatureLength = 0;
    if (!kvxCrypt_RSA_sign(EVP_MD_get_type(md), digest, static_cast<int>(digestLength), signature.data(),
                           &signatureLength, si))
        return 0;
    if (!ASN1_STRING_set(si->enc_digest, signature.data(), static_cast<int>(signatureLength)))
        return fail(ERR_LIB_PKCS7, ERR_R_ASN1_LIB);
    return 1;
}

}  // namespace

// Looks at the low four bits only, so adding the PSS flag 0x80 does not change the digest. Ids
// above KVX_HASH_SHA512 give null, and the caller must check for that.
const EVP_MD* kvxCryptSigningDigest(int algorithmFlags) {
    const unsigned id = algorithmFlags & 0xF;
    return id <= KVX_HASH_SHA512 ? kvxCryptHashDigest(id) : nullptr;
}

// Signs a ready digest with the handle kept in si. signature must have room for the size slot's
// value plus one byte, and si's digest_enc_alg must already be set, because PSS is recognised from
// it and not from a parameter.
int kvxCrypt_RSA_sign(int digestNid, const unsigned char* digest, int digestLength, unsigned char* signature,
                      unsigned int* signatureLength, PKCS7_SIGNER_INFO* si) {
    KvXCryptHandle* key = keyOf(si);
    const KvXCryptKeyMethod* method = kvxCryptKeyMethodOf(key);
    if (!key || !method || !method->encrypt) return fail(ERR_LIB_PKCS7, ERR_R_PASSED_NULL_PARAMETER);
    const int size = slotSize(key);
    const bool ec = kvxCryptPkeyType(static_cast<EVP_PKEY*>(key->object)) == KVX_KEYTYPE_EC;
    const bool pss = OBJ_obj2nid(si->digest_enc_alg->algorithm) == NID_rsassaPss;
    Bytes input;
    int flags = 0;
    if (ec) {
        input.assign(digest, digest + digestLength);
    } else if (digestNid == NID_md5_sha1) {
        // The joined MD5 and SHA-1 digest is 16 + 20 = 36 bytes and goes in without a DigestInfo.
        if (digestLength != 36) return fail(ERR_LIB_RSA, RSA_R_INVALID_MESSAGE_LENGTH);
        input.assign(digest, digest + digestLength);
    } else {
        if (OBJ_nid2obj(digestNid) == nullptr) return fail(ERR_LIB_RSA, RSA_R_UNKNOWN_ALGORITHM_TYPE);
        Bytes info;
        if (kvxCryptDigestInfo(digestNid, digest, digestLength, info))
            return fail(ERR_LIB_RSA, RSA_R_THE_ASN1_OBJECT_IDENTIFIER_IS_NOT_KNOWN_FOR_THIS_MD);
        if (info.size() > static_cast<std::size_t>(size) + 1)
            return fail(ERR_LIB_RSA, RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY);
        if (pss) {
            const PssParamsRow* row = pssParams(digestNid);
            // The slot learns the padding and the hash from one number: SHA-256 gives 0x80 |
            // KVX_HASH_SHA256.
            flags = kAlgorithmPss | (row ? row->keyOpHashId : KVX_HASH_SHA1_ALT);
            input.assign(digest, digest + digestLength);
        } else {
            input = std::move(info);
        }
    }
    KvXCryptBlob blob = {0, nullptr};
    const int rc = method->encrypt(key, input.data(), input.size(), flags, &blob);
    // Wiped before rc is looked at, so the input is cleared whether or not the slot succeeded.
    OPENSSL_cleanse(input.data(), input.size());
    if (rc != 0) return 0;
    const bool fits = blob.length <= static_cast<uint64_t>(size) + 1;
    if (fits) {
        std::memcpy(signature, blob.data, blob.length);
        *signatureLength = static_cast<unsigned int>(blob.length);
    }
    KvXCryptFreeBlob(&blob);
    return fits ? 1 : fail(ERR_LIB_RSA, RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY);
}

// Fills the SignerInfo but leaves the signature algorithm as an undefined placeholder, which
// kvxCrypt_PKCS7_sign replaces before the signature is made. On failure si may be partly filled
// and may already hold the handle.
int kvxCrypt_PKCS7_SIGNER_INFO_set(PKCS7_SIGNER_INFO* si, X509* signer, KvXCryptHandle* key,
                                   const EVP_MD* digest) {
    const bool dsa = slotType(key) == KVX_KEYTYPE_DSA;
    if (!ASN1_INTEGER_set(si->version, 1) ||
        !X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(signer)))
        return 0;
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(signer));
    if (!serial) return 0;
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = serial;
    // No reference is taken: the caller's handle outlives the SignedData build.
    si->pkey = reinterpret_cast<EVP_PKEY*>(key);
    // A DSA key gets SHA-1 whatever digest was asked for, and this field is what
    // kvx_PKCS7_dataFinal later uses to choose the digest BIO.
    const int digestNid = dsa ? NID_sha1 : EVP_MD_get_type(digest);
    if (!X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(digestNid), V_ASN1_NULL, nullptr)) return 0;
    return X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_undef), dsa ? V_ASN1_UNDEF : V_ASN1_NULL,
                           nullptr);
}

// The returned SignerInfo belongs to p7. PKCS7_add_signer also enters its digest in p7's digest
// list, so the digest must be set first or PKCS7_dataInit would create no BIO for it.
PKCS7_SIGNER_INFO* kvxCrypt_PKCS7_add_signature(PKCS7* p7, X509* signer, KvXCryptHandle* key,
                                                const EVP_MD* digest) {
    PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
    if (!si) return nullptr;
    if (!kvxCrypt_PKCS7_SIGNER_INFO_set(si, signer, key, digest) || !PKCS7_add_signer(p7, si)) {
        // PKCS7_SIGNER_INFO_free releases pkey as an EVP_PKEY, which the handle is not, so the
        // field is emptied first.
        si->pkey = nullptr;
        PKCS7_SIGNER_INFO_free(si);
        return nullptr;
    }
    return si;
}

// Call this once all content has passed through bio. A type with no case below returns 1
// untouched.
int kvx_PKCS7_dataFinal(PKCS7* p7, BIO* bio) {
    if (!p7 || !bio) return fail(ERR_LIB_PKCS7, ERR_R_PASSED_NULL_PARAMETER);
    STACK_OF(PKCS7_SIGNER_INFO)* signers = nullptr;
    ASN1_OCTET_STRING* os = nullptr;
    switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_signed:
            signers = p7->d.sign->signer_info;
            // The content is taken to be Data; a detached one is dropped.
            os = p7->d.sign->contents->d.data;
            if (PKCS7_is_detached(p7)) {
                ASN1_OCTET_STRING_free(os);
                os = nullptr;
                p7->d.sign->contents->d.data = nullptr;
            }
            break;
        case NID_pkcs7_enveloped:
            os = ASN1_OCTET_STRING_new();
            if (!os) return fail(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
            ASN1_OCTET_STRING_free(p7->d.enveloped->enc_data->enc_data);
            p7->d.enveloped->enc_data->enc_data = os;
            break;
        case NID_pkcs7_signedAndEnveloped:
            signers = p7->d.signed_and_enveloped->signer_info;
            os = ASN1_OCTET_STRING_new();
            if (!os) return fail(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
            ASN1_OCTET_STRING_free(p7->d.signed_and_enveloped->enc_data->enc_data);
            p7->d.signed_and_enveloped->enc_data->enc_data = os;
            break;
        default:
            return 1;
    }
    // signers stays null for enveloped data, and its size of -1 then skips the loop.
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, i);
        if (!si->pkey) continue;
        const int nid = OBJ_obj2nid(si->digest_alg->algorithm);
        if (!EVP_get_digestbynid(nid)) return fail(ERR_LIB_PKCS7, PKCS7_R_UNKNOWN_DIGEST_TYPE);
        EVP_MD_CTX* content = nullptr;
        if (!findDigest(bio, nid, &content)) return 0;
        // Signing finalises a context, so it works on a copy. The one in the BIO stays usable for
        // another signer with the same digest and for PKCS7_signatureVerify in
        // kvxCrypt_PKCS7_sign.
        MdCtxPtr copy(EVP_MD_CTX_new());
        if (!copy || !EVP_MD_CTX_copy_ex(copy.get(), content))
            return fail(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
        if (!signSignerInfo(si, copy.get())) return 0;
    }
    if (!PKCS7_is_detached(p7)) {
        if (!os) return fail(ERR_LIB_PKCS7, ERR_R_PASSED_NULL_PARAMETER);
        BIO* mem = BIO_find_type(bio, BIO_TYPE_MEM);
        if (!mem) return fail(ERR_LIB_PKCS7, PKCS7_R_UNABLE_TO_FIND_MEM_BIO);
        char* content = nullptr;
        const long length = BIO_get_mem_data(mem, &content);
        // The octet string takes the BIO's bytes; the BIO no longer owns them.
        BIO_set_flags(mem, BIO_FLAGS_MEM_RDONLY);
        BIO_set_mem_eof_return(mem, 0);
        ASN1_STRING_set0(os, content, static_cast<int>(length));
    }
    return 1;
}

// Apart from EC, the key's type value is itself used as the NID, so what the type slot returns
// must be a real NID. EC instead takes a signature NID that depends on the hash, and refuses MD5.
int kvxCryptSetDigestEncryption(PKCS7_SIGNER_INFO* si, KvXCryptHandle* key, int algorithmFlags) {
    const int type = slotType(key);
    int nid = type;
    if (type == KVX_KEYTYPE_EC) {
        const KvxHashInfo* info = kvxCryptHashInfo(algorithmFlags);
        if ((algorithmFlags & 0xF) == KVX_HASH_MD5 || !info)
            return fail(ERR_LIB_PKCS7, PKCS7_R_UNKNOWN_DIGEST_TYPE);
        nid = info->ecSignatureNid;
    }
    if (!X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(nid),
                         type == KVX_KEYTYPE_DSA ? V_ASN1_UNDEF : V_ASN1_NULL, nullptr))
        return fail(ERR_LIB_PKCS7, PKCS7_R_PKCS7_ADD_SIGNATURE_ERROR);
    return 1;
}

// Adds the attributes that do not depend on the digest; signSignerInfo adds signingTime and
// messageDigest later. With PKCS7_NOATTR nothing is added, and so the content digest is signed
// directly.
int kvxCryptAddSignedAttributes(PKCS7_SIGNER_INFO* si, int flags) {
    if (flags & PKCS7_NOATTR) return 1;
    if (!PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)))
        return fail(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
    if (flags & PKCS7_NOSMIMECAP) return 1;
    STACK_OF(X509_ALGOR)* caps = sk_X509_ALGOR_new_null();
    // S/MIME capabilities are listed in order of preference, so the order matters. An argument of
    // -1 writes no parameter; 128, 64 and 40 are RC2 key sizes in bits.
    const bool ok = caps && PKCS7_simple_smimecap(caps, NID_des_ede3_cbc, -1) &&
                    PKCS7_simple_smimecap(caps, NID_rc2_cbc, 128) &&
                    PKCS7_simple_smimecap(caps, NID_rc2_cbc, 64) &&
                    PKCS7_simple_smimecap(caps, NID_des_cbc, -1) &&
                    PKCS7_simple_smimecap(caps, NID_rc2_cbc, 40) && PKCS7_add_attrib_smimecap(si, caps);
    sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
    return ok ? 1 : fail(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
}

PKCS7* kvxCrypt_PKCS7_sign(X509* signer, KvXCryptHandle* key, STACK_OF(X509) * certs,
                           const unsigned char* data, uint32_t length, int flags, int algorithmFlags) {
    const EVP_MD* md = kvxCryptSigningDigest(algorithmFlags);
    if (!md) {
        fail(ERR_LIB_PKCS7, PKCS7_R_UNKNOWN_DIGEST_TYPE);
        return nullptr;
    }
    EVP_PKEY* certKey = X509_get0_pubkey(signer);
    if (!certKey || !key || !key->object) return nullptr;
    bool trialVerify = false;
    if (kvxCheckKeyPair(key, certKey) != 0) {
        if (kvxCheckKeyPairLite(key, certKey) != 0) {
            fail(ERR_LIB_PKCS7, PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
            return nullptr;
        }
        // Only a plain mismatch is ruled out: keep the signature only when it verifies.
        trialVerify = true;
    }
    kvx_ptr<PKCS7, PKCS7_free> p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data)) {
        fail(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    PKCS7_SIGNER_INFO* si = kvxCrypt_PKCS7_add_signature(p7.get(), signer, key, md);
    if (!si) {
        fail(ERR_LIB_PKCS7, PKCS7_R_PKCS7_ADD_SIGNATURE_ERROR);
        return nullptr;
    }
    // The key reference never leaves this call.
    struct ClearKey {
        PKCS7_SIGNER_INFO* si;
        // Declared after p7, so it runs first on every later exit: the handle is gone before
        // PKCS7_free could release it as an EVP_PKEY, and a returned structure does not point to
        // it either.
        ~ClearKey() { si->pkey = nullptr; }
    } clearKey{si};

    auto* pkey = static_cast<EVP_PKEY*>(key->object);
    if ((algorithmFlags & kAlgorithmMask) == kAlgorithmPss) {
        if (kvxCryptPkeyType(pkey) != KVX_KEYTYPE_RSA) {
            fail(ERR_LIB_PKCS7, PKCS7_R_SIGNING_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
            KVLOG_E("Wrong type %X for PSS padding", kvxCryptPkeyType(pkey));
            return nullptr;
        }
        const PssParamsRow* row = pssParams(EVP_MD_get_type(md));
        if (!row) {
            fail(ERR_LIB_PKCS7, PKCS7_R_UNKNOWN_DIGEST_TYPE);
            return nullptr;
        }
        ASN1_STRING* params = ASN1_STRING_new();
        // On success X509_ALGOR_set0 takes over params, so it is freed only on the failure path.
        if (!params || !ASN1_STRING_set(params, row->der, row->length) ||
            !X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, params)) {
            ASN1_STRING_free(params);
            fail(ERR_LIB_PKCS7, PKCS7_R_PKCS7_ADD_SIGNATURE_ERROR);
            return nullptr;
        }
        if (kvxCryptExchangeSetHash(pkey, OBJ_nid2sn(EVP_MD_get_type(md)))) {
            fail(ERR_LIB_PKCS7, PKCS7_R_PKCS7_ADD_SIGNATURE_ERROR);
            return nullptr;
        }
    } else if (!kvxCryptSetDigestEncryption(si, key, algorithmFlags)) {
        return nullptr;
    }
    if (!(flags & PKCS7_NOCERTS)) {
        if (!PKCS7_add_certificate(p7.get(), signer)) return nullptr;
        for (int i = 0; i < sk_X509_num(certs); ++i)
            if (!PKCS7_add_certificate(p7.get(), sk_X509_value(certs, i))) return nullptr;
    }
    // Must follow kvxCrypt_PKCS7_add_signature, since the digest BIOs are made from the digests
    // registered there. p7 is not yet marked detached, so the chain ends in a memory BIO that
    // collects the content.
    kvx_ptr<BIO, BIO_free_all> bio(PKCS7_dataInit(p7.get(), nullptr));
    if (!bio) {
        fail(ERR_LIB_PKCS7, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (length && BIO_write(bio.get(), data, static_cast<int>(length)) != static_cast<int>(length))
        return nullptr;
    (void)BIO_flush(bio.get());
    // Has to come before kvx_PKCS7_dataFinal, which signs whatever attributes are present.
    if (!kvxCryptAddSignedAttributes(si, flags)) return nullptr;
    // Set only now, after the content went through the digests; kvx_PKCS7_dataFinal then leaves
    // the content out but still signs its digest.
    if (flags & PKCS7_DETACHED) PKCS7_set_detached(p7.get(), 1);
    if (!kvx_PKCS7_dataFinal(p7.get(), bio.get())) {
        fail(ERR_LIB_PKCS7, PKCS7_R_PKCS7_DATASIGN);
        return nullptr;
    }
    if (trialVerify) {
        // This works for detached data too, because the content digest is read from the BIO chain
        // and not from p7.
        if (PKCS7_signatureVerify(bio.get(), p7.get(), si, signer) < 1) {
            // Clears OpenSSL's own verification errors, so the caller sees the key mismatch as the
            // reason.
            ERR_clear_error();
            fail(ERR_LIB_PKCS7, PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
            return nullptr;
        }
        KVLOG_D("Verify success");
    }
    return p7.release();
}
