/* Our versions of OpenSSL's PKCS7_encrypt, PKCS7_dataInit, PKCS7_dataDecode,
 * PKCS7_decrypt and PKCS7_sign_add_signer for envelopes: RSA key transport may
 * be OAEP, and the content key is opened only through the key handle's decrypt
 * slot, so software and token keys decrypt alike. */
#include "KvCryptPKCS7Envelope.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "KvCryptExchange.h"
#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptOaep.h"
#include "KvCryptPKCS7Sign.h"
#include "Secret.h"

const unsigned char ASN1_RSA_OAEP_SHA1[2] = {0x30, 0x00};
// The argument lands in two places of the 45 bytes, and the rest is the same for the four hashes.
// A change to the length of the body must be matched in the array sizes below.
#define KVX_OAEP_PARAMS(last)                                                                               \
    {                                                                                                       \
        0x30, 0x2b, 0xa0, 0x0d, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,     \
            last, 0xa1, 0x1a, 0x30, 0x18, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08, \
            0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last                    \
    }
const unsigned char ASN1_RSA_OAEP_SHA224[45] = KVX_OAEP_PARAMS(0x04);
const unsigned char ASN1_RSA_OAEP_SHA256[45] = KVX_OAEP_PARAMS(0x01);
const unsigned char ASN1_RSA_OAEP_SHA384[45] = KVX_OAEP_PARAMS(0x02);
const unsigned char ASN1_RSA_OAEP_SHA512[45] = KVX_OAEP_PARAMS(0x03);
#undef KVX_OAEP_PARAMS

namespace {

using P7Ptr = kvx_ptr<PKCS7, PKCS7_free>;
using BioPtr = kvx_ptr<BIO, BIO_free_all>;

/* PKCS7 reasons of the older numbering that OpenSSL 3 no longer defines. */
constexpr int kReasonKeyLength = 100; /* decrypted key has the wrong length */
constexpr int kReasonDataFinal = 125; /* the content could not be finished */

// The high nibble of the transport flags selects the padding and the low nibble the hash. Flags of
// 0x43, for example, mean OAEP with the hash of nibble 3.
constexpr int kTransportMask = 0xF0;
constexpr int kTransportOaep = 0x40;

/* OAEP hash by the key-transport flags' low nibble, with its parameter encoding. */
struct OaepRow {
    // Compared with the low four bits of the flags. Two nibbles lead to SHA-1, with identical
    // parameters.
    unsigned nibble;
    // A function rather than a digest pointer, so that the table can be a compile-time constant.
    const EVP_MD* (*md)();
    const unsigned char* der;
    int length;
};
constexpr OaepRow kOaepParams[] = {
    {KVX_HASH_SHA1, EVP_sha1, ASN1_RSA_OAEP_SHA1, sizeof ASN1_RSA_OAEP_SHA1},
    {KVX_HASH_SHA1_ALT, EVP_sha1, ASN1_RSA_OAEP_SHA1, sizeof ASN1_RSA_OAEP_SHA1},
    {KVX_HASH_SHA224, EVP_sha224, ASN1_RSA_OAEP_SHA224, sizeof ASN1_RSA_OAEP_SHA224},
    {KVX_HASH_SHA256, EVP_sha256, ASN1_RSA_OAEP_SHA256, sizeof ASN1_RSA_OAEP_SHA256},
    {KVX_HASH_SHA384, EVP_sha384, ASN1_RSA_OAEP_SHA384, sizeof ASN1_RSA_OAEP_SHA384},
    {KVX_HASH_SHA512, EVP_sha512, ASN1_RSA_OAEP_SHA512, sizeof ASN1_RSA_OAEP_SHA512},
};

// Null when no row has the nibble. The encrypting side treats that as an error and does not fall
// back to SHA-1.
const OaepRow* oaepRow(int transportFlags) {
    for (const OaepRow& row : kOaepParams)
        if (row.nibble == static_cast<unsigned>(transportFlags & 0xF)) return &row;
    return nullptr;
}

/* Queue a PKCS7 error and answer the failure: return raised<BIO>(reason) for a
 * pointer, return raisedZero(reason) for 1-or-0 and true-or-false. */
template <class T = void>
T* raised(int reason) {
    ERR_raise(ERR_LIB_PKCS7, reason);
    return nullptr;
}
int raisedZero(int reason) {
    ERR_raise(ERR_LIB_PKCS7, reason);
    return 0;
}

/* PKCS7_is_detached, which PKCS7_dataInit and PKCS7_dataFinal ask, queues an
 * error for every type but signed data; a call that succeeds drops what was
 * queued after the mark, a failing one keeps it for the caller. */
class ErrorMark {
  public:
    ErrorMark() { ERR_set_mark(); }
    // On success the errors queued since the mark are dropped; otherwise only the mark goes and
    // the errors stay. Functions that use this class return through success() on their good path,
    // so each early return counts as a failure.
    ~ErrorMark() { succeeded_ ? ERR_pop_to_mark() : ERR_clear_last_mark(); }
    ErrorMark(const ErrorMark&) = delete;
    ErrorMark& operator=(const ErrorMark&) = delete;
    template <class T>
    T* success(T* result) {
        succeeded_ = true;
        return result;
    }

  private:
    bool succeeded_ = false;
};

// Adds next at the far end and passes its ownership to the chain. The first BIO added becomes the
// head, where callers read and write.
void append(BioPtr& chain, BIO* next) {
    if (chain)
        BIO_push(chain.get(), next);
    else
        chain.reset(next);
}

// Puts a digest filter at the end of the chain. Data passing through it is hashed but not changed.
bool addDigest(BioPtr& chain, const X509_ALGOR* algorithm) {
    const EVP_MD* md = EVP_get_digestbyobj(algorithm->algorithm);
    if (!md) return raisedZero(PKCS7_R_UNKNOWN_DIGEST_TYPE);
    BIO* digest = BIO_new(BIO_f_md());
    if (!digest || BIO_set_md(digest, md) <= 0) {
        // BIO_free accepts null, so this covers both a failed allocation and a digest that could
        // not be set.
        BIO_free(digest);
        return raisedZero(ERR_R_BIO_LIB);
    }
    append(chain, digest);
    return true;
}

/* The recipient's key-encryption algorithm as id-RSAES-OAEP with these parameters. */
bool setOaepAlgorithm(PKCS7_RECIP_INFO* ri, const OaepRow& row) {
    ASN1_STRING* params = ASN1_STRING_new();
    if (!params || !ASN1_STRING_set(params, row.der, row.length) ||
        !X509_ALGOR_set0(ri->key_enc_algor, OBJ_nid2obj(NID_rsaesOaep), V_ASN1_SEQUENCE, params)) {
        // X509_ALGOR_set0 takes ownership of params only when it succeeds, so on failure they are
        // freed here.
        ASN1_STRING_free(params);
        return false;
    }
    return true;
}

/* The hash of an X509_ALGOR naming a digest; SHA-1 when absent. */
int digestNid(const X509_ALGOR* algorithm) {
    return algorithm ? OBJ_obj2nid(algorithm->algorithm) : NID_sha1;
}

// Answers -1 because 0 is already a valid result of slotFlags, meaning PKCS#1 v1.5.
int refusedParameters() {
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_UNKNOWN_DIGEST_TYPE);
    return -1;
}

/* The decrypt slot's flags for a recipient's key-encryption algorithm: 0 for
 * PKCS#1 v1.5; for OAEP 0x40 with the hash nibble, the hash name also left in
 * the key's exchange slot. -1 with reason 109 for parameters we cannot serve. */
int slotFlags(const PKCS7_RECIP_INFO* ri, KvXCryptHandle* key) {
    if (OBJ_obj2nid(ri->key_enc_algor->algorithm) != NID_rsaesOaep) return 0;
    const ASN1_TYPE* parameter = ri->key_enc_algor->parameter;
    if (!parameter || parameter->type != V_ASN1_SEQUENCE) return refusedParameters();
    kvx_ptr<RSA_OAEP_PARAMS, RSA_OAEP_PARAMS_free> params(
        static_cast<RSA_OAEP_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_OAEP_PARAMS), parameter)));
    if (!params) return refusedParameters();
    const int hash = digestNid(params->hashFunc);
    // An absent mask generation function means MGF1 with SHA-1, whatever the OAEP hash is.
    // Parameters that name only SHA-256 are therefore looked up as the pair SHA-256 and SHA-1, and
    // are refused if no row has that pair.
    int mgf1 = NID_sha1;
    if (params->maskGenFunc) {
        // MGF1 is the one mask function accepted, and it has to name its hash in its parameter.
        if (OBJ_obj2nid(params->maskGenFunc->algorithm) != NID_mgf1 || !params->maskGenFunc->parameter)
            return refusedParameters();
        kvx_ptr<X509_ALGOR, X509_ALGOR_free> maskHash(static_cast<X509_ALGOR*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(X509_ALGOR), params->maskGenFunc->parameter)));
        if (!maskHash) return refusedParameters();
        mgf1 = digestNid(maskHash.get());
    }
    // The decrypt slot reads the two hashes back from the nibble (a token's method the name).
    const KvxOaepHashes* row = kvxOaepHashesFor(hash, mgf1);
    if (!row) return refusedParameters();
    // This stores the name on the key itself, so the call changes the key handle's state, and the
    // decrypt slot has to be called after it.
    if (kvxCryptExchangeSetHash(static_cast<EVP_PKEY*>(key->object), OBJ_nid2sn(hash))) {
        raisedZero(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // Combines the padding with the hash: a row with nibble 4, for instance, gives 0x44.
    return kTransportOaep | static_cast<int>(row->nibble);
}

// A serial number is unique only within one issuer, so both have to match.
bool sameIssuerAndSerial(const PKCS7_RECIP_INFO* ri, X509* cert) {
    return X509_NAME_cmp(ri->issuer_and_serial->issuer, X509_get_issuer_name(cert)) == 0 &&
           ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(cert)) == 0;
}

/* The content key of the recipient, decrypted by the key handle's slot. */
bool decryptContentKey(PKCS7_RECIP_INFO* ri, KvXCryptHandle* key, Kalmora::WipedBytes& contentKey) {
    const int flags = slotFlags(ri, key);
    if (flags < 0) return false;
    const KvXCryptKeyMethod* method = kvxCryptKeyMethodOf(key);
    KvXCryptBlob blob = {0, nullptr};
    // A key without a method or without a decrypt slot fails in the same way as a decryption that
    // did not work.
    if (!method || !method->decrypt ||
        method->decrypt(key, ri->enc_key->data, static_cast<uint64_t>(ri->enc_key->length), flags, &blob) !=
            0) {
        return raisedZero(ERR_R_EVP_LIB);
    }
    contentKey.assign(blob.data, blob.data + blob.length);
    // The slot's buffer still holds the content key in the clear, so it is overwritten before it
    // is freed.
    OPENSSL_cleanse(blob.data, blob.length);
    KvXCryptFreeBlob(&blob);
    return true;
}

/* Copies the decrypted content to out: 1, or 0 when a write fails or the cipher's final
 * block is bad (a wrong content key shows only as bad padding at the end). */
int readDecrypted(BIO* chain, BIO* out) {
    char block[4096];
    // Each block is written out before the final one has been checked. When the answer is 0, out
    // may already hold part of the content, and the caller must discard it.
    for (int n; (n = BIO_read(chain, block, sizeof block)) > 0;)
        if (BIO_write(out, block, n) != n) return 0;
    if (!BIO_get_cipher_status(chain)) return raisedZero(PKCS7_R_DECRYPT_ERROR);
    return 1;
}

}  // namespace

// Encrypts the content key with the public key of one recipient and stores the result in ri. The
// certificate must already be attached to ri, as PKCS7_add_recipient does. For any padding other
// than OAEP the context keeps its RSA default, PKCS#1 v1.5.
int kvx_pkcs7_encode_rinfo(PKCS7_RECIP_INFO* ri, const unsigned char* key, int keyLength, int padding,
                           const EVP_MD* oaepDigest) {
    EVP_PKEY* pub = X509_get0_pubkey(ri->cert);
    if (!pub) return 0;
    kvx_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(pub, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return 0;
    // The padding is set first because the settings after it belong to OAEP. One digest serves
    // both the OAEP hash and MGF1, so the recipient's stored parameters must name the same hash
    // twice.
    if (padding == RSA_PKCS1_OAEP_PADDING &&
        (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaepDigest) <= 0 ||
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaepDigest) <= 0 ||
         EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), nullptr, 0) <= 0))
        return raisedZero(PKCS7_R_ENCRYPTION_CTRL_FAILURE);
    size_t length = 0;
    // The first call only asks for the largest possible size; the second one encrypts and sets
    // length to the size really used.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, key, static_cast<size_t>(keyLength)) <= 0) return 0;
    auto* encrypted = static_cast<unsigned char*>(OPENSSL_malloc(length));
    if (!encrypted) return 0;
    if (EVP_PKEY_encrypt(ctx.get(), encrypted, &length, key, static_cast<size_t>(keyLength)) <= 0) {
        OPENSSL_free(encrypted);
        return 0;
    }
    // The string takes over the buffer and later frees it with OpenSSL's allocator, which is why
    // the buffer came from OPENSSL_malloc.
    ASN1_STRING_set0(ri->enc_key, encrypted, static_cast<int>(length));
    return 1;
}

namespace {

// What the data routines work on, by content type: the digests of signed data, the
// recipients and the enciphered content of enveloped data, a signed data's own content.
struct ContentParts {
    // All four pointers are borrowed from the PKCS7 and must not be freed. Those that a type does
    // not have stay null; a null stack has a count of -1, so the loops over it do not run.
    STACK_OF(X509_ALGOR) * digests = nullptr;
    STACK_OF(PKCS7_RECIP_INFO) * recipients = nullptr;
    PKCS7_ENC_CONTENT* encrypted = nullptr;
    ASN1_OCTET_STRING* content = nullptr;
};

// False for a type the routines do not handle; plain data is one only for the encoder.
bool contentParts(PKCS7* p7, bool plainData, ContentParts& parts) {
    // The state is reset even when the type is then refused.
    p7->state = PKCS7_S_HEADER;
    switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
            // The encoder needs no digest or cipher for plain data, so its chain is just the final
            // BIO.
            return plainData;
        case NID_pkcs7_signed:
            parts.digests = p7->d.sign->md_algs;
            // Null when the signed data carries no content of its own, as with a detached
            // signature.
            parts.content = PKCS7_get_octet_string(p7->d.sign->contents);
            return true;
        case NID_pkcs7_enveloped:
            parts.recipients = p7->d.enveloped->recipientinfo;
            parts.encrypted = p7->d.enveloped->enc_data;
            return true;
        case NID_pkcs7_signedAndEnveloped:
            parts.digests = p7->d.signed_and_enveloped->md_algs;
            parts.recipients = p7->d.signed_and_enveloped->recipientinfo;
            parts.encrypted = p7->d.signed_and_enveloped->enc_data;
            return true;
        default:
            return false;
    }
}

}  // namespace

// Builds the chain that content is written into: digests, then the cipher, then the sink. In that
// order the digests see the clear text and the sink receives the encrypted bytes. A bio given by
// the caller joins the chain only in the last step, so after a failure it still belongs to the
// caller.
BIO* kvx_PKCS7_dataInit(PKCS7* p7, BIO* bio, int padding, const EVP_MD* oaepDigest) {
    if (!p7) return raised<BIO>(PKCS7_R_INVALID_NULL_POINTER);
    if (!p7->d.ptr) return raised<BIO>(PKCS7_R_NO_CONTENT);
    ContentParts parts;
    if (!contentParts(p7, true, parts)) return raised<BIO>(PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
    PKCS7_ENC_CONTENT* encrypted = parts.encrypted;
    if (encrypted && !encrypted->cipher) return raised<BIO>(PKCS7_R_CIPHER_NOT_INITIALIZED);

    BioPtr chain;
    for (int i = 0; i < sk_X509_ALGOR_num(parts.digests); ++i)
        if (!addDigest(chain, sk_X509_ALGOR_value(parts.digests, i))) return nullptr;

    if (encrypted) {
        // Held by its own owner until it is complete, so each early return below frees it together
        // with the unfinished chain.
        BioPtr cipherBio(BIO_new(BIO_f_cipher()));
        if (!cipherBio) return raised<BIO>(ERR_R_BIO_LIB);
        EVP_CIPHER_CTX* ctx = nullptr;
        BIO_get_cipher_ctx(cipherBio.get(), &ctx);
        const EVP_CIPHER* cipher = encrypted->cipher;
        const int keyLength = EVP_CIPHER_get_key_length(cipher);
        const int ivLength = EVP_CIPHER_get_iv_length(cipher);
        X509_ALGOR* algorithm = encrypted->algorithm;
        // Writes the cipher's identifier into the message; the decoder picks its cipher from this
        // field.
        algorithm->algorithm = OBJ_nid2obj(EVP_CIPHER_get_type(cipher));
        unsigned char iv[EVP_MAX_IV_LENGTH];
        // The buffer has the largest key size, but only keyLength bytes are used. For AES-256 that
        // is 32 of 64 bytes, and just those 32 are encrypted for the recipients.
        Kalmora::WipedBytes key(EVP_MAX_KEY_LENGTH);
        // The order matters: the first init sets the cipher, which tells EVP_CIPHER_CTX_rand_key
        // how long a key to make, and the second init loads that key with the IV. A cipher without
        // an IV leaves iv unfilled and does not read it.
        if ((ivLength > 0 && RAND_bytes(iv, ivLength) <= 0) ||
            EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 1) <= 0 ||
            EVP_CIPHER_CTX_rand_key(ctx, key.data()) <= 0 ||
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv, 1) <= 0)
            return nullptr;
        if (ivLength > 0) {
            // The IV travels in the algorithm's parameter, where the decoder gets it from. A
            // cipher without an IV leaves the parameter as it was.
            if (!algorithm->parameter && !(algorithm->parameter = ASN1_TYPE_new())) return nullptr;
            if (EVP_CIPHER_param_to_asn1(ctx, algorithm->parameter) <= 0) return nullptr;
        }
        // Each recipient gets the same content key under its own public key. If one of them fails,
        // the whole call fails, so no message is made that some recipients could not open.
        for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(parts.recipients); ++i)
            if (kvx_pkcs7_encode_rinfo(sk_PKCS7_RECIP_INFO_value(parts.recipients, i), key.data(), keyLength,
                                       padding, oaepDigest) <= 0)
                return nullptr;
        append(chain, cipherBio.release());
    }

    if (!bio) {
        // For anything but signed data the question itself queues an error. It is dropped at once,
        // because the answer is all that is needed.
        ERR_set_mark();
        const bool detached = PKCS7_is_detached(p7);
        ERR_pop_to_mark();
        if (detached) {
            // Detached content is not stored in the message. It passes through the digests and is
            // then discarded.
            bio = BIO_new(BIO_s_null());
        } else {
            bio = BIO_new(BIO_s_mem());
            if (bio) {
                // An empty memory BIO normally asks the reader to retry; with 0 it reports the end
                // of the data.
                BIO_set_mem_eof_return(bio, 0);
                // Content that a signed message already carries is copied into the sink first,
                // without going through the digest filters.
                if (parts.content && parts.content->length > 0 &&
                    BIO_write(bio, parts.content->data, parts.content->length) != parts.content->length) {
                    BIO_free(bio);
                    bio = nullptr;
                }
            }
        }
        if (!bio) return raised<BIO>(ERR_R_BIO_LIB);
    }
    append(chain, bio);
    return chain.release();
}

// Builds the chain that content is read from, in the same order as the encoder. Reading at the
// head pulls data from the source through the cipher, so the digests again see the clear text. The
// chain may point into p7, so p7 must outlive it.
BIO* kvx_PKCS7_dataDecode(PKCS7* p7, KvXCryptHandle* key, BIO* in, X509* recipient) {
    if (!p7) return raised<BIO>(PKCS7_R_INVALID_NULL_POINTER);
    if (!p7->d.ptr) return raised<BIO>(PKCS7_R_NO_CONTENT);
    ContentParts parts;
    if (!contentParts(p7, false, parts)) return raised<BIO>(PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
    PKCS7_ENC_CONTENT* encrypted = parts.encrypted;
    // What the chain reads: the enciphered content, else the signed data's own.
    ASN1_OCTET_STRING* body = parts.content;
    const EVP_CIPHER* cipher = nullptr;
    if (encrypted) {
        body = encrypted->enc_data;
        // Null for an identifier that OpenSSL does not know or whose cipher is not available.
        cipher = EVP_get_cipherbyname(OBJ_nid2sn(OBJ_obj2nid(encrypted->algorithm->algorithm)));
        if (!cipher) return raised<BIO>(PKCS7_R_UNSUPPORTED_CIPHER_TYPE);
    }
    // The message may leave its content out, and then the caller has to supply it through in.
    if (!body && !in) return raised<BIO>(PKCS7_R_NO_CONTENT);

    BioPtr chain;
    for (int i = 0; i < sk_X509_ALGOR_num(parts.digests); ++i)
        if (!addDigest(chain, sk_X509_ALGOR_value(parts.digests, i))) return nullptr;

    if (cipher) {
        if (!key || !key->object) return raised<BIO>(ERR_R_PASSED_NULL_PARAMETER);
        PKCS7_RECIP_INFO* ri = nullptr;
        // Only the recipient entry that matches the given certificate is tried. A null recipient
        // skips the loop and ends in the same error as a certificate that is not listed.
        for (int i = 0; recipient && !ri && i < sk_PKCS7_RECIP_INFO_num(parts.recipients); ++i)
            if (sameIssuerAndSerial(sk_PKCS7_RECIP_INFO_value(parts.recipients, i), recipient))
                ri = sk_PKCS7_RECIP_INFO_value(parts.recipients, i);
        if (!ri) return raised<BIO>(PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE);
        Kalmora::WipedBytes contentKey;
        if (!decryptContentKey(ri, key, contentKey)) return nullptr;

        BioPtr cipherBio(BIO_new(BIO_f_cipher()));
        if (!cipherBio) return raised<BIO>(ERR_R_BIO_LIB);
        EVP_CIPHER_CTX* ctx = nullptr;
        BIO_get_cipher_ctx(cipherBio.get(), &ctx);
        // The cipher is set first without a key, because the stored parameter supplies the IV and
        // may also change settings of the cipher that the key length depends on.
        if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 0) <= 0 ||
            EVP_CIPHER_asn1_to_param(ctx, encrypted->algorithm->parameter) <= 0)
            return nullptr;
        // A cipher with a variable key length can adapt to the key found. One with a fixed length
        // cannot: a 24-byte key for AES-128, which wants 16, ends here with the key length reason.
        if (static_cast<int>(contentKey.size()) != EVP_CIPHER_CTX_get_key_length(ctx) &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(contentKey.size())) <= 0)
            return raised<BIO>(kReasonKeyLength);
        // The null IV keeps the one that was loaded from the parameter above.
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, contentKey.data(), nullptr, 0) <= 0) return nullptr;
        append(chain, cipherBio.release());
    }

    // Data given by the caller takes precedence over what the message holds. As in the encoder, it
    // joins the chain last, so it still belongs to the caller after a failure and is freed with
    // the chain after a success.
    BIO* source = in;
    if (!source) {
        if (body->length > 0) {
            // This BIO reads the message's bytes in place and makes no copy.
            source = BIO_new_mem_buf(body->data, body->length);
        } else if ((source = BIO_new(BIO_s_mem()))) {
            BIO_set_mem_eof_return(source, 0);
        }
        if (!source) return raised<BIO>(ERR_R_BIO_LIB);
    }
    append(chain, source);
    return chain.release();
}

// Opens an envelope and writes its clear content to out, answering 1 or 0. Signed-and-enveloped
// messages are refused here, although kvx_PKCS7_dataDecode can read them.
int kvxCrypt_PKCS7_decrypt(PKCS7* p7, KvXCryptHandle* key, X509* recipient, BIO* out, int flags) {
    if (!p7) return raisedZero(PKCS7_R_INVALID_NULL_POINTER);
    if (!PKCS7_type_is_enveloped(p7)) return raisedZero(PKCS7_R_WRONG_CONTENT_TYPE);
    if (!out) return raisedZero(ERR_R_PASSED_NULL_PARAMETER);
    BioPtr chain(kvx_PKCS7_dataDecode(p7, key, nullptr, recipient));
    // Added after the more exact reason that the decoder queued, so the oldest error still tells
    // what went wrong.
    if (!chain) return raisedZero(PKCS7_R_DECRYPT_ERROR);
    if (!(flags & PKCS7_TEXT)) return readDecrypted(chain.get(), out);
    // The text form is decrypted into memory first, because SMIME_text has to parse and remove the
    // text/plain header. So out receives nothing until the whole content has been decrypted and
    // its last block checked.
    BioPtr text(BIO_new(BIO_s_mem()));
    if (!text) return raisedZero(ERR_R_BIO_LIB);
    BIO_set_mem_eof_return(text.get(), 0);
    if (!readDecrypted(chain.get(), text.get())) return 0;
    if (!SMIME_text(text.get(), out)) return raisedZero(PKCS7_R_SMIME_TEXT_ERROR);
    return 1;
}

PKCS7* kvxCrypt_PKCS7_encrypt(STACK_OF(X509) * recipients, const EVP_CIPHER* cipher,
                              const unsigned char* data, uint32_t length, int transportFlags) {
    // Null data is accepted when the length is 0, which makes an envelope with empty content.
    if (!data && length) return raised<PKCS7>(ERR_R_PASSED_NULL_PARAMETER);
    // Declared before p7, so it is destroyed after it and the mark also covers the cleanup of a
    // failed call.
    ErrorMark mark;
    P7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_enveloped)) return raised<PKCS7>(ERR_R_MALLOC_FAILURE);
    if (!PKCS7_set_cipher(p7.get(), cipher)) return raised<PKCS7>(PKCS7_R_ERROR_SETTING_CIPHER);
    const OaepRow* oaep = nullptr;
    if ((transportFlags & kTransportMask) == kTransportOaep) {
        oaep = oaepRow(transportFlags);
        // An unknown hash is refused before any recipient is added; using another hash would
        // produce an envelope that differs from what the caller asked for.
        if (!oaep) return raised<PKCS7>(PKCS7_R_UNKNOWN_DIGEST_TYPE);
    }
    for (int i = 0; i < sk_X509_num(recipients); ++i) {
        PKCS7_RECIP_INFO* ri = PKCS7_add_recipient(p7.get(), sk_X509_value(recipients, i));
        if (!ri || (oaep && !setOaepAlgorithm(ri, *oaep)))
            return raised<PKCS7>(PKCS7_R_ERROR_ADDING_RECIPIENT);
    }
    // The same row supplies the digest used here and the parameters written for each recipient
    // above, so what the message declares is what was really used.
    BioPtr bio(kvx_PKCS7_dataInit(p7.get(), nullptr, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING,
                                  oaep ? oaep->md() : nullptr));
    if (!bio) return raised<PKCS7>(ERR_R_MALLOC_FAILURE);
    // The flush makes the cipher write its last, padded block. It has to come before
    // PKCS7_dataFinal, which moves the finished bytes from the memory BIO into the message.
    if ((length && BIO_write(bio.get(), data, static_cast<int>(length)) != static_cast<int>(length)) ||
        BIO_flush(bio.get()) <= 0 || !PKCS7_dataFinal(p7.get(), bio.get()))
        return raised<PKCS7>(kReasonDataFinal);
    return mark.success(p7.release());
}

// Signs the content and encrypts it for the recipients in one message. The transport stays as
// OpenSSL sets it up, with no OAEP parameters, and algorithmFlags is used only for the signature.
PKCS7* kvxCrypt_PKCS7_signencrypt(X509* signer, KvXCryptHandle* key, STACK_OF(X509) * certs,
                                  STACK_OF(X509) * recipients, const EVP_CIPHER* cipher, BIO* in, int flags,
                                  int algorithmFlags) {
    if (!signer || !key || !key->object || !in) return raised<PKCS7>(ERR_R_PASSED_NULL_PARAMETER);
    EVP_PKEY* certKey = X509_get0_pubkey(signer);
    // Tested before anything is built, since a signature from a key that does not belong to the
    // certificate could not be verified with it.
    if (!certKey || kvxCheckKeyPair(key, certKey) != 0)
        return raised<PKCS7>(PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
    ErrorMark mark;
    const EVP_MD* md = kvxCryptSigningDigest(algorithmFlags);
    if (!md) return raised<PKCS7>(ERR_R_EVP_LIB);
    P7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signedAndEnveloped))
        return raised<PKCS7>(ERR_R_MALLOC_FAILURE);
    PKCS7_SIGNER_INFO* si = kvxCrypt_PKCS7_add_signature(p7.get(), signer, key, md);
    if (!si) return raised<PKCS7>(PKCS7_R_PKCS7_ADD_SIGNATURE_ERROR);
    // The key reference never leaves this call.
    struct ClearKey {
        // Declared after p7, so it runs before p7 is freed, while si still exists. On success si
        // lives on in the returned message, and its key pointer is cleared there as well.
        PKCS7_SIGNER_INFO* si;
        ~ClearKey() { si->pkey = nullptr; }
    } clearKey{si};
    if (!kvxCryptSetDigestEncryption(si, key, algorithmFlags)) return nullptr;
    // The signer's certificate goes in first, followed by the extra ones. With PKCS7_NOCERTS the
    // verifier has to get the signer's certificate by other means.
    if (!(flags & PKCS7_NOCERTS)) {
        if (!PKCS7_add_certificate(p7.get(), signer)) return nullptr;
        for (int i = 0; i < sk_X509_num(certs); ++i)
            if (!PKCS7_add_certificate(p7.get(), sk_X509_value(certs, i))) return nullptr;
    }
    if (!PKCS7_set_cipher(p7.get(), cipher)) return raised<PKCS7>(PKCS7_R_ERROR_SETTING_CIPHER);
    for (int i = 0; i < sk_X509_num(recipients); ++i)
        if (!PKCS7_add_recipient(p7.get(), sk_X509_value(recipients, i)))
            return raised<PKCS7>(PKCS7_R_ERROR_ADDING_RECIPIENT);
    // Signer, cipher and recipients must all be set by now, because this call creates the digest
    // and cipher filters from them and encrypts the content key for each recipient.
    BioPtr bio(PKCS7_dataInit(p7.get(), nullptr));
    if (!bio) return raised<PKCS7>(ERR_R_MALLOC_FAILURE);
    // Unless PKCS7_BINARY is set, line ends are turned into CR LF on the way in, so the signature
    // covers the converted text. The copy also flushes the chain, which completes the last cipher
    // block.
    if (!SMIME_crlf_copy(in, bio.get(), flags)) return nullptr;
    // The attributes are part of what gets signed, so they have to be in place before the final
    // step.
    if (!kvxCryptAddSignedAttributes(si, flags)) return nullptr;
    if (!kvx_PKCS7_dataFinal(p7.get(), bio.get())) return raised<PKCS7>(PKCS7_R_PKCS7_DATASIGN);
    return mark.success(p7.release());
}
