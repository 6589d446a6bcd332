/* Raw RSA and EC key operations behind the key method tables: encryption and
 * decryption with every padding, the pure signature and verification of a
 * digest or message, and the getters of a key's size, type and components. */
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "KvCryptExchange.h"
#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptOaep.h"
#include "Secret.h"
#include "sm2.h"

namespace {

using Bytes = std::vector<unsigned char>;
using EcKeyPtr = kvx_ptr<EC_KEY, EC_KEY_free>;
using BnPtr = kvx_ptr<BIGNUM, BN_free>;

// An operation's flags carry the hash choice in bits 0 to 3 and the padding choice in bits 4 to 7.
// For PSS, X9.31 and OAEP the low nibble picks a row of the tables below.
constexpr unsigned kHashMask = 0xF;
constexpr unsigned kPaddingNibble = 0xF0;
/* OpenSSL padding numbers that only an outside (token) method can serve with a
 * whole message: it hashes and pads itself. */
constexpr int kPaddingX931 = RSA_X931_PADDING;
constexpr int kPaddingPss = 6;

/* The first row is the default: nibbles 0 to 3 and those above 10 keep SHA-1. */
constexpr KvxOaepHashes kOaep[] = {
    {0, NID_sha1, NID_sha1},     {4, NID_sha256, NID_sha256}, {5, NID_sha384, NID_sha384},
    {6, NID_sha512, NID_sha512}, {7, NID_sha224, NID_sha1},   {8, NID_sha256, NID_sha1},
    {9, NID_sha384, NID_sha1},   {10, NID_sha512, NID_sha1},
};

void oaepHashes(int flags, const EVP_MD** hash, const EVP_MD** mgf1) {
    const KvxOaepHashes& row = kvxOaepHashesOf(flags);
    *hash = EVP_get_digestbynid(row.hashNid);
    *mgf1 = EVP_get_digestbynid(row.mgf1Nid);
}

/* PSS and X9.31 hash by the low nibble, with the X9.31 hash identifier byte. */
struct PssRow {
    unsigned nibble;
    const char* name;
    unsigned char x931Id;
};
constexpr PssRow kPss[] = {
    {3, "SHA224", 0xFF}, {4, "SHA256", 0x34}, {5, "SHA384", 0x36}, {6, "SHA512", 0x35}};
constexpr PssRow kPssDefault = {0, "SHA1", 0x33};

// A nibble without a row falls back to SHA-1 instead of failing: 4 gives SHA256 with identifier
// 0x34, while 2 gives SHA1 with 0x33.
const PssRow& pssRow(int flags) {
    for (const PssRow& row : kPss)
        if (row.nibble == (flags & kHashMask)) return row;
    return kPssDefault;
}

// Null when OpenSSL does not offer the digest, so the result has to be tested before its size is
// read.
const EVP_MD* pssDigest(int flags) {
    return EVP_get_digestbyname(pssRow(flags).name);
}

// The RSA stays owned by the EVP_PKEY in the handle and must not be freed. OpenSSL 3 returns it as
// const, while the RSA_* operations take a non-const pointer. The result is null for another key
// type, so the operations check the type first.
RSA* rsaOf(const KvXCryptHandle* key) {
    return const_cast<RSA*>(EVP_PKEY_get0_RSA(static_cast<EVP_PKEY*>(key->object)));
}

EVP_PKEY* pkeyOf(const KvXCryptHandle* key) {
    return static_cast<EVP_PKEY*>(key->object);
}

/* The size slot of the handle's own table (a token key reports its own). */
int keySize(KvXCryptHandle* key) {
    // KvXCrypt_KeySize reads the EVP_PKEY directly and does not look at the table, so the fallback
    // cannot recurse even if the slot points to it.
    const KvXCryptKeyMethod* method = kvxCryptKeyMethodOf(key);
    return method && method->size ? method->size(key) : KvXCrypt_KeySize(key);
}

int keyType(KvXCryptHandle* key) {
    const KvXCryptKeyMethod* method = kvxCryptKeyMethodOf(key);
    return method && method->type ? method->type(key) : KvXCrypt_KeyType(key);
}

/* Prologue of the four operations: handle, kind, blob, set-up. */
int checkOperation(KvXCryptHandle* key, int kind, KvXCryptBlob* out, uint64_t length, const char* function) {
    // The handle is checked first, so an operation may use key->object once this returns 0. The
    // length has to fit an int because the callers cast it to int for the OpenSSL calls.
    if (int rc = kvxCryptCheckHandleAt(key, kind, "hKey", KVLOG_SOURCE, __LINE__, function)) return rc;
    if (!out || !kvxCryptFitsInt(length)) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    return 0;
}

/* RSA_* calls answer -1 on failure: the code an outside method left, else ours. */
int backendFailure(KvXCryptHandle* key, const char* step, int fallback) {
    // The operations call kvxCryptExchangeReset before the RSA or ECDSA call. Without that, a code
    // left by an earlier operation on the same key could be reported for this one.
    KVX_OPENSSL_ERROR(step);
    return kvxCryptExchangeResult(pkeyOf(key), fallback);
}

// Callers turn negative OpenSSL results into errors before they come here; cast to size_t, a -1
// would become a huge length.
int putResult(KvXCryptBlob* out, const unsigned char* data, int length) {
    return kvxCryptBlobPut(out, data, static_cast<std::size_t>(length));
}

/* Getters hand out exactly the value's size and, unlike the operations, do not
 * write the needed size back after 5003. */
int putExact(KvXCryptBlob* out, const Bytes& value) {
    // A null data pointer asks for allocation, and the buffer then belongs to the caller's blob.
    // An empty value, such as the zero number, still allocates one byte, so success leaves a
    // non-null pointer.
    if (!out->data) {
        auto* buffer = static_cast<unsigned char*>(KvCryptMemAlloc(value.size() ? value.size() : 1));
        if (!buffer) return KVX_ERR_MEMORY;
        std::memcpy(buffer, value.data(), value.size());
        out->data = buffer;
    } else if (out->length < value.size()) {
        // The blob stays as it was. For a 256-byte modulus a 200-byte buffer ends here, while a
        // 300-byte buffer is filled and its length becomes 256.
        return KVX_ERR_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(out->data, value.data(), value.size());
    }
    out->length = value.size();
    return 0;
}

/* Raw private-key operation on a block as long as the modulus. */
int privateRaw(KvXCryptHandle* key, const unsigned char* block, int length, Bytes& out) {
    // The caller has already padded the block and reset the exchange state. The buffer starts one
    // byte larger than the key and is cut to the length OpenSSL reports.
    out.resize(keySize(key) + 1);
    const int n = RSA_private_encrypt(length, block, out.data(), rsaOf(key), RSA_NO_PADDING);
    if (n < 0) return backendFailure(key, "RSA_private_encrypt", KVX_ERR_ENCRYPT);
    out.resize(n);
    return 0;
}

int ecdsaSign(KvXCryptHandle* key, const unsigned char* data, int length, Bytes& out) {
    // This is a reference or a rebuilt key that has to be released, unlike the borrowed pointer
    // from rsaOf.
    EcKeyPtr ec(kvxCryptEcKeyOf(pkeyOf(key)));
    if (!ec) return KVX_ERR_DECODE_KEY;
    // ECDSA_size is the upper limit of the DER signature, 72 bytes for a 256-bit curve. The two
    // integers inside vary in length, so the real signature is often shorter and the vector is cut
    // afterwards.
    out.resize(ECDSA_size(ec.get()));
    unsigned int signatureLength = 0;
    kvxCryptExchangeReset(pkeyOf(key));
    const int signed_ = ECDSA_sign(0, data, length, out.data(), &signatureLength, ec.get());
    if (signed_ != 1) {
        KVLOG_E("ECDSA_sign %d", signed_);
        return backendFailure(key, "ECDSA_sign", KVX_ERR_ENCRYPT);
    }
    out.resize(signatureLength);
    return 0;
}

int rsaPrivateEncrypt(KvXCryptHandle* key, const unsigned char* data, int length, int flags, Bytes& out) {
    RSA* rsa = rsaOf(key);
    const int size = keySize(key);
    kvxCryptExchangeReset(pkeyOf(key));
    // PSS is recognised by the whole padding nibble, whereas X9.31 is a single flag test. When
    // both match, the PSS branches below win.
    const bool pss = (flags & kPaddingNibble) == KVX_OP_PSS;
    if (pss || (flags & KVX_OP_X931)) {
        KVLOG_D("iFlags %X", flags);
        const PssRow& row = pssRow(flags);
        const EVP_MD* md = EVP_get_digestbyname(row.name);
        if (!md) return KVX_ERR_NOT_SUPPORTED;
        // The length alone decides how the data is read. With SHA256, 32 bytes are taken as a
        // finished digest and padded here; another length is taken as the message.
        const bool digestMode = length == EVP_MD_get_size(md);
        if (!digestMode) {
            // Message mode: only a token method that hashes and pads can serve it.
            if (int rc = kvxCryptExchangeSetHash(pkeyOf(key), row.name)) return rc;
            out.resize(size + 1);
            const int n =
                RSA_private_encrypt(length, data, out.data(), rsa, pss ? kPaddingPss : kPaddingX931);
            if (n < 0) return backendFailure(key, "RSA_private_encrypt", KVX_ERR_ENCRYPT);
            out.resize(n);
            return 0;
        }
        Bytes block(size);
        if (pss) {
            // The salt is as long as the digest, 32 bytes for SHA256, and MGF1 uses the same
            // digest. KvXCrypt_PublicDecrypt verifies with the same two choices, so a change here
            // has to be made there too.
            if (RSA_padding_add_PKCS1_PSS_mgf1(rsa, block.data(), data, md, md, EVP_MD_get_size(md)) != 1) {
                KVX_OPENSSL_ERROR("RSA_padding_add_PKCS1_PSS_mgf1");
                return KVX_ERR_ENCRYPT;
            }
            KVLOG_DUMP(KVLOG_DEBUG, "PSS", block.data(), block.size());
        } else {
            // X9.31 expects the hash identifier right behind the digest, so a SHA256 digest grows
            // from 32 to 33 bytes before it is padded to the key size.
            Bytes tagged(data, data + length);
            tagged.push_back(row.x931Id);
            KVLOG_DUMP(KVLOG_DEBUG, "X9.31", tagged.data(), tagged.size());
            if (RSA_padding_add_X931(block.data(), size, tagged.data(), static_cast<int>(tagged.size())) !=
                1) {
                KVX_OPENSSL_ERROR("RSA_padding_add_X931");
                return KVX_ERR_ENCRYPT;
            }
            KVLOG_DUMP(KVLOG_DEBUG, "X9.31", block.data(), block.size());
        }
        // Both branches have filled the block to the full key size, which is what an operation
        // without padding requires.
        return privateRaw(key, block.data(), size, out);
    }
    out.resize(size + 1);
    // With PKCS#1 padding the data may be at most 11 bytes shorter than the modulus, 245 bytes for
    // a 2048-bit key. The raw form needs exactly the modulus length. OpenSSL enforces both and the
    // failure comes back through backendFailure.
    const int n = RSA_private_encrypt(length, data, out.data(), rsa,
                                      (flags & KVX_OP_RAW) ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
    if (n < 0) return backendFailure(key, "RSA_private_encrypt", KVX_ERR_ENCRYPT);
    out.resize(n);
    return 0;
}

/* The digest of the pure functions: hashed from the message, or checked. */
int pureDigest(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags, Bytes& digest) {
    // With KVX_OP_MESSAGE the data is hashed here, by the SM2 rule for SM3 and by the hash
    // functions otherwise. Without it the data already is the digest and just its length is
    // checked.
    const unsigned hashId = flags & kHashMask;
    if (flags & KVX_OP_MESSAGE) {
        if (hashId == KVX_HASH_SM3) {
            KVLOG_D("Key Type : %d", keyType(key));
            EcKeyPtr ec(kvxCryptEcKeyOf(pkeyOf(key)));
            // The SM2 digest covers the signer's identifier, the curve and the public key ahead of
            // the message. It therefore needs an EC key on the SM2 curve, and another curve is
            // refused.
            if (!ec || EC_GROUP_get_curve_name(EC_KEY_get0_group(ec.get())) != NID_sm2)
                return KVX_ERR_DECODE_KEY;
            KVLOG_D("Key Curve : %s", "SM2");
            digest.resize(32);
            if (!SM2_Compute_SM3_Hash(digest.data(), reinterpret_cast<const uint8_t*>(KVX_SM2_DEFAULT_ID),
                                      KVX_SM2_DEFAULT_ID_LENGTH, data, length, ec.get()))
                return KVX_ERR_SIGN;
            KVLOG_DUMP(KVLOG_DEBUG, "SM3 Digest", digest.data(), digest.size());
            return 0;
        }
        KvXCryptHandle* hash = nullptr;
        if (int rc = KvXCrypt_HashInit(&hash, hashId)) return rc;
        // Once KvXCrypt_HashInit has succeeded, a failing update or final step must release the
        // hash handle before returning.
        if (int rc = KvXCrypt_HashUpdate(hash, data, length, 0)) {
            KvXCryptFreeHandle(hash);
            return rc;
        }
        unsigned char buffer[128];
        // The length goes in as the capacity, 128, and comes back as the digest's size, for
        // example 64 for SHA-512. Only that many bytes are copied.
        KvXCryptBlob blob = {sizeof buffer, buffer};
        if (int rc = KvXCrypt_HashFinal(hash, 0, &blob)) {
            KvXCryptFreeHandle(hash);
            return rc;
        }
        digest.assign(buffer, buffer + blob.length);
        return 0;
    }
    // SM3 is only taken with the message, since its digest depends on the key.
    const EVP_MD* md = hashId == KVX_HASH_SM3 ? nullptr : kvxCryptHashDigest(hashId);
    if (!md) return KVX_ERR_NOT_SUPPORTED;
    // Comparing as 64-bit values keeps an oversized length from wrapping to a matching one. It
    // also bounds the copy below, since KvXCrypt_PureSign does no int check on the length itself.
    if (length != static_cast<uint64_t>(EVP_MD_get_size(md))) {
        KVLOG_D("Invalid md length %d %d", static_cast<int>(length), EVP_MD_get_size(md));
        return KVX_ERR_BAD_ARGUMENT;
    }
    digest.assign(data, data + length);
    return 0;
}

// This is a first filter on the id. An id that passes can still be refused by pureDigest when no
// digest belongs to it or when SM3 comes without its message.
bool supportedHashId(int flags) {
    const unsigned id = flags & kHashMask;
    return id <= KVX_HASH_SHA512 || id == KVX_HASH_SM3;
}

/* Digest NID of a hash id (the DigestInfo names it). */
int digestNid(int flags) {
    // NID_undef is not an error here: kvxCryptDigestInfo meets an object of length 0 for it and
    // answers KVX_ERR_GENERAL.
    const EVP_MD* md = kvxCryptHashDigest(flags & kHashMask);
    return md ? EVP_MD_get_type(md) : NID_undef;
}

/* A key component as unsigned big-endian bytes of the minimal length. */
Bytes bnBytes(const BIGNUM* value) {
    // Leading zero bytes are dropped and zero gives an empty vector. The exponent 65537 becomes
    // the three bytes 01 00 01, and a 256-bit scalar may come out with 31 bytes, so a reader who
    // needs a fixed width has to pad on the left.
    Bytes bytes(BN_num_bytes(value));
    BN_bn2bin(value, bytes.data());
    return bytes;
}

// The enumerators are used as indexes into the values array of rsaGetter, so their order must
// match the order in which that array is filled.
enum class RsaPart { N, E, D, P, Q, DMP1, DMQ1, IQMP };

int rsaGetter(KvXCryptHandle* key, KvXCryptBlob* out, RsaPart part) {
    if (!key || !key->object || !out) return KVX_ERR_BAD_ARGUMENT;
    if (key->kind != KVX_KIND_PRIVATE_KEY && key->kind != KVX_KIND_PUBLIC_KEY) return KVX_ERR_WRONG_KIND;
    const RSA* rsa = EVP_PKEY_get0_RSA(pkeyOf(key));
    if (!rsa) return KVX_ERR_DECODE_KEY;
    // OpenSSL hands out borrowed pointers into the key, which are not freed here. A component the
    // key does not hold stays null.
    const BIGNUM* values[8] = {};
    RSA_get0_key(rsa, &values[0], &values[1], &values[2]);
    RSA_get0_factors(rsa, &values[3], &values[4]);
    RSA_get0_crt_params(rsa, &values[5], &values[6], &values[7]);
    // A public key has no private components.
    const BIGNUM* value = values[static_cast<int>(part)];
    // A private key loaded without its factors or CRT values ends here as well when one of those
    // is asked for.
    if (!value) return KVX_ERR_DECODE_KEY;
    Kalmora::WipedBytes bytes = bnBytes(value);  // a private component
    return putExact(out, bytes);
}

// Value is the private scalar, Point the uncompressed public point and Params the DER object
// identifier of the named curve.
enum class EcPart { Value, Point, Params };

int ecGetter(KvXCryptHandle* key, KvXCryptBlob* out, EcPart part) {
    if (!key || !key->object || !out) return KVX_ERR_BAD_ARGUMENT;
    if (key->kind != KVX_KIND_PRIVATE_KEY && key->kind != KVX_KIND_PUBLIC_KEY) return KVX_ERR_WRONG_KIND;
    EcKeyPtr ec(kvxCryptEcKeyOf(pkeyOf(key)));
    if (!ec) return KVX_ERR_DECODE_KEY;
    const EC_GROUP* group = EC_KEY_get0_group(ec.get());
    Bytes value;
    switch (part) {
        // The scalar goes out through its own buffer and returns at once, so the shared vector
        // below does not receive private data.
        case EcPart::Value: {
            const BIGNUM* scalar = EC_KEY_get0_private_key(ec.get());
            if (!scalar) return KVX_ERR_DECODE_KEY;
            Kalmora::WipedBytes secret = bnBytes(scalar);
            return putExact(out, secret);
        }
        case EcPart::Point: {
            const EC_POINT* point = EC_KEY_get0_public_key(ec.get());
            if (!point) return KVX_ERR_DECODE_KEY;
            // The first call, without a buffer, asks for the length: 65 bytes on a 256-bit curve,
            // being the byte 04 and two coordinates of 32. The second call writes the point.
            value.resize(
                EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
            if (value.empty() || !EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                                     value.data(), value.size(), nullptr))
                return KVX_ERR_DECODE_KEY;
            break;
        }
        case EcPart::Params: {
            // A group without a known name yields the undefined object, which encodes to nothing,
            // so a key with explicit curve parameters is refused rather than described by an empty
            // value.
            const ASN1_OBJECT* curve = OBJ_nid2obj(EC_GROUP_get_curve_name(group));
            const int length = curve ? i2d_ASN1_OBJECT(curve, nullptr) : 0;
            if (length <= 0) return KVX_ERR_DECODE_KEY;
            value.resize(length);
            // i2d_ASN1_OBJECT advances the pointer it writes through, so a separate cursor is
            // used.
            unsigned char* cursor = value.data();
            i2d_ASN1_OBJECT(curve, &cursor);
            break;
        }
    }
    return putExact(out, value);
}

/* An SM2 key read by OpenSSL 3 lives only in its provider; rebuild the EC_KEY
 * from the exported parameters so the EC code paths serve it too. */
EC_KEY* ecKeyFromParams(EVP_PKEY* key) {
    // The caller owns the returned EC_KEY. It is a copy built from exported values, so changing it
    // does not change the EVP_PKEY.
    char group[64] = {};
    if (!EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, nullptr)) return nullptr;
    // The name is tried as an OpenSSL short name first and then as a NIST name: "SM2" is found by
    // the first lookup, "P-256" by the second. An unknown name gives NID_undef, for which no
    // EC_KEY can be created.
    const int nid = OBJ_sn2nid(group) != NID_undef ? OBJ_sn2nid(group) : EC_curve_nist2nid(group);
    EcKeyPtr ec(EC_KEY_new_by_curve_name(nid));
    if (!ec) return nullptr;
    // An uncompressed point on a 521-bit curve takes 1 + 2 * 66 = 133 bytes, so 256 leaves room.
    unsigned char point[256];
    size_t pointLength = 0;
    // A missing public point is tolerated and the EC_KEY is then returned without one, which is
    // why readers of the point test for null. A point that is present but does not decode fails
    // the whole rebuild.
    if (EVP_PKEY_get_octet_string_param(key, "pub", point, sizeof point, &pointLength)) {
        if (!EC_KEY_oct2key(ec.get(), point, pointLength, nullptr)) return nullptr;
    }
    // Starting from null makes OpenSSL allocate the number. EC_KEY_set_private_key copies it, so
    // the local owner can free it. A public key has no "priv" and skips this step.
    BIGNUM* scalar = nullptr;
    if (EVP_PKEY_get_bn_param(key, "priv", &scalar)) {
        BnPtr owned(scalar);
        if (!EC_KEY_set_private_key(ec.get(), scalar)) return nullptr;
    }
    // With this flag the EC_KEY is encoded by the curve's identifier and not by its full
    // parameters.
    EC_KEY_set_asn1_flag(ec.get(), OPENSSL_EC_NAMED_CURVE);
    return ec.release();
}

}  // namespace

// The reference points into the constant table and stays valid. Low nibble 7 gives SHA-224 with
// MGF1 over SHA-1, and nibble 2 falls back to row 0.
const KvxOaepHashes& kvxOaepHashesOf(int flags) {
    for (const KvxOaepHashes& row : kOaep)
        if (row.nibble == (flags & kHashMask)) return row;
    return kOaep[0];
}

// The reverse lookup has no default: a pair without a row, such as SHA-256 with MGF1 over SHA-384,
// gives null. The nibble of a found row, put into the flags, leads kvxOaepHashesOf back to the
// same row.
const KvxOaepHashes* kvxOaepHashesFor(int hashNid, int mgf1Nid) {
    for (const KvxOaepHashes& row : kOaep)
        if (row.hashNid == hashNid && row.mgf1Nid == mgf1Nid) return &row;
    return nullptr;
}

/* ---- Shared helpers ---- */

EC_KEY* kvxCryptEcKeyOf(EVP_PKEY* key) {
    // The caller must release a non-null result with EC_KEY_free on both paths: get1 takes an
    // extra reference and the SM2 path builds a new object.
    if (!key) return nullptr;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) return EVP_PKEY_get1_EC_KEY(key);
    if (EVP_PKEY_is_a(key, "SM2")) return ecKeyFromParams(key);
    return nullptr;
}

int kvxCryptPkeyType(const EVP_PKEY* key) {
    if (!key) return 0;
    const int id = EVP_PKEY_get_base_id(key);
    // Both OpenSSL numbers for RSA map to one type, and plain EC and SM2 keys share the EC type. A
    // type outside these groups is returned as OpenSSL's own number, and 0 stands for no key.
    if (id == EVP_PKEY_RSA || id == EVP_PKEY_RSA2) return KVX_KEYTYPE_RSA;
    if (id == EVP_PKEY_EC || id == EVP_PKEY_SM2 || EVP_PKEY_is_a(key, "SM2")) return KVX_KEYTYPE_EC;
    if (id == EVP_PKEY_DSA) return KVX_KEYTYPE_DSA;
    return id;
}

const KvXCryptKeyMethod* kvxCryptKeyMethodOf(const KvXCryptHandle* key) {
    // The method table travels in the handle's extra field. Null means no handle or no table;
    // keySize and keyType then use the defaults, while the pure functions refuse the key.
    return key ? static_cast<const KvXCryptKeyMethod*>(key->extra) : nullptr;
}

// X509_SIG has the same layout as a DigestInfo, an algorithm identifier followed by an octet
// string, so it serves as the encoder. For SHA-256 the result is 19 bytes of header plus the
// 32-byte digest, 51 in total.
int kvxCryptDigestInfo(int digestNid, const unsigned char* digest, int length, Bytes& out) {
    ASN1_OBJECT* oid = OBJ_nid2obj(digestNid);
    if (!oid || OBJ_length(oid) == 0) return KVX_ERR_GENERAL;
    kvx_ptr<X509_SIG, X509_SIG_free> info(X509_SIG_new());
    if (!info) return KVX_ERR_MEMORY;
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_getm(info.get(), &algorithm, &value);
    // X509_ALGOR_set0 takes ownership of the identifier, hence OBJ_dup. The digest bytes are
    // copied, so the caller's buffer is not tied to the structure.
    if (!X509_ALGOR_set0(algorithm, OBJ_dup(oid), V_ASN1_NULL, nullptr) ||
        !ASN1_OCTET_STRING_set(value, digest, length))
        return KVX_ERR_MEMORY;
    // The first call measures and the second writes; the cursor is separate because the encoder
    // moves it.
    const int size = i2d_X509_SIG(info.get(), nullptr);
    if (size <= 0) return KVX_ERR_GENERAL;
    out.resize(size);
    unsigned char* cursor = out.data();
    i2d_X509_SIG(info.get(), &cursor);
    return 0;
}

// Two null keys share type 0 but still compare as different, since types other than RSA and EC end
// in the final false. Two identical DSA keys therefore give false too.
bool kvxCryptSamePublicKey(const EVP_PKEY* a, const EVP_PKEY* b) {
    const int type = kvxCryptPkeyType(a);
    if (type != kvxCryptPkeyType(b)) return false;
    if (type == KVX_KEYTYPE_RSA) {
        const BIGNUM *n1, *e1, *n2, *e2;
        // Modulus and public exponent suffice, so a private key matches its own public half. The
        // numbers are borrowed from the keys.
        RSA_get0_key(EVP_PKEY_get0_RSA(a), &n1, &e1, nullptr);
        RSA_get0_key(EVP_PKEY_get0_RSA(b), &n2, &e2, nullptr);
        return n1 && n2 && e1 && e2 && BN_cmp(n1, n2) == 0 && BN_cmp(e1, e2) == 0;
    }
    if (type == KVX_KEYTYPE_EC) {
        EcKeyPtr first(kvxCryptEcKeyOf(const_cast<EVP_PKEY*>(a)));
        EcKeyPtr second(kvxCryptEcKeyOf(const_cast<EVP_PKEY*>(b)));
        if (!first || !second) return false;
        const EC_GROUP* group = EC_KEY_get0_group(first.get());
        const EC_POINT* p1 = EC_KEY_get0_public_key(first.get());
        const EC_POINT* p2 = EC_KEY_get0_public_key(second.get());
        // A point of another curve does not lie on this group and compares unequal.
        return p1 && p2 && EC_GROUP_cmp(group, EC_KEY_get0_group(second.get()), nullptr) == 0 &&
               EC_POINT_cmp(group, p1, p2, nullptr) == 0;
    }
    return false;
}

/* Montgomery caches: OpenSSL 3 keeps them inside the opaque RSA and builds them
 * under its own lock on first use (the cache flags are set on every key), so
 * only the key itself is checked here. */
static int kvxCacheCTX(EVP_PKEY* key, int isPrivate) {
    // Other key types pass with 0, so KvXCrypt_PrivateEncrypt can call this before it separates
    // RSA from EC.
    if (kvxCryptPkeyType(key) != KVX_KEYTYPE_RSA) return 0;
    return EVP_PKEY_get0_RSA(key) ? 0 : KVX_ERR_GENERAL;
}

/* ---- The four operations ---- */

int KvXCrypt_PublicEncrypt(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags,
                           KvXCryptBlob* out) {
    if (int rc = checkOperation(key, KVX_KIND_PUBLIC_KEY, out, length, __func__)) return rc;
    // A null pointer is accepted together with length 0, for empty input.
    if (!data && length) return KVX_ERR_BAD_ARGUMENT;
    if (kvxCryptPkeyType(pkeyOf(key)) != KVX_KEYTYPE_RSA) return KVX_ERR_DECODE_KEY;
    if (int rc = kvxCacheCTX(pkeyOf(key), 0)) return rc;
    RSA* rsa = rsaOf(key);
    const int size = keySize(key);
    const int inLength = static_cast<int>(length);
    Bytes result(size + 1);
    kvxCryptExchangeReset(pkeyOf(key));
    int n;
    // OAEP is applied here and followed by a raw operation, because RSA_public_encrypt takes no
    // hash arguments. For a 2048-bit key and SHA-256 the data may have at most 256 - 2 * 32 - 2 =
    // 190 bytes; longer data fails in the padding step.
    if ((flags & kPaddingNibble) == KVX_OP_OAEP) {
        const EVP_MD *md, *mgf1;
        oaepHashes(flags, &md, &mgf1);
        Bytes block(size);
        if (RSA_padding_add_PKCS1_OAEP_mgf1(block.data(), size, data, inLength, nullptr, 0, md, mgf1) != 1) {
            KVX_OPENSSL_ERROR("RSA_padding_add_PKCS1_OAEP_mgf1");
            return KVX_ERR_ENCRYPT;
        }
        n = RSA_public_encrypt(size, block.data(), result.data(), rsa, RSA_NO_PADDING);
    } else {
        n = RSA_public_encrypt(inLength, data, result.data(), rsa,
                               (flags & KVX_OP_RAW) ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
    }
    if (n < 0) return backendFailure(key, "RSA_public_encrypt", KVX_ERR_ENCRYPT);
    return putResult(out, result.data(), n);
}

int KvXCrypt_PublicDecrypt(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags,
                           KvXCryptBlob* out) {
    if (int rc = checkOperation(key, KVX_KIND_PUBLIC_KEY, out, length, __func__)) return rc;
    if (!data && length) return KVX_ERR_BAD_ARGUMENT;
    const int type = kvxCryptPkeyType(pkeyOf(key));
    const int inLength = static_cast<int>(length);
    // For an EC key nothing is recovered: data is the signature and the blob is input that stays
    // unchanged.
    if (type == KVX_KEYTYPE_EC) {
        // The blob carries the digest the signature must match.
        if (!out->data || !kvxCryptFitsInt(out->length)) return KVX_ERR_BAD_ARGUMENT;
        EcKeyPtr ec(kvxCryptEcKeyOf(pkeyOf(key)));
        if (!ec) return KVX_ERR_DECODE_KEY;
        // ECDSA_verify answers 0 for a mismatch and -1 for an error such as malformed DER. Both
        // become KVX_ERR_DECRYPT, and the OpenSSL error queue is emptied so that no later call
        // reports the leftovers.
        if (ECDSA_verify(0, out->data, static_cast<int>(out->length), data, inLength, ec.get()) != 1) {
            ERR_clear_error();
            return KVX_ERR_DECRYPT;
        }
        return 0;
    }
    if (type != KVX_KEYTYPE_RSA) return KVX_ERR_DECODE_KEY;
    if (int rc = kvxCacheCTX(pkeyOf(key), 0)) return rc;
    RSA* rsa = rsaOf(key);
    Bytes clear(keySize(key) + 1);
    kvxCryptExchangeReset(pkeyOf(key));
    if (flags & KVX_OP_PSS) {
        const int n = RSA_public_decrypt(inLength, data, clear.data(), rsa, RSA_NO_PADDING);
        if (n <= 0) return backendFailure(key, "RSA_public_decrypt", KVX_ERR_DECRYPT);
        KVLOG_DUMP(KVLOG_DEBUG, "clear", clear.data(), n);
        // The blob chooses the mode: without data the caller receives the recovered PSS block,
        // with data that data is the digest to check and is left unchanged.
        if (!out->data) return putResult(out, clear.data(), n);
        const EVP_MD* md = pssDigest(flags);
        // RSA_verify_PKCS1_PSS_mgf1 has no length argument and reads as many bytes as the digest
        // has, so the blob's length must be compared before the call.
        const bool valid =
            md && out->length == static_cast<uint64_t>(EVP_MD_get_size(md)) &&
            RSA_verify_PKCS1_PSS_mgf1(rsa, out->data, md, md, clear.data(), EVP_MD_get_size(md)) == 1;
        if (!valid) {
            ERR_clear_error();
            KVLOG_DUMP(KVLOG_ERROR, "pstClearBlob", out->data, out->length);
            KVLOG_AT(KVLOG_ERROR, "iFlags %X", flags);
            KVLOG_DUMP(KVLOG_ERROR, "clear", clear.data(), n);
            return KVX_ERR_DECRYPT;
        }
        return 0;
    }
    const int n = RSA_public_decrypt(inLength, data, clear.data(), rsa,
                                     (flags & KVX_OP_RAW) ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
    if (n < 0) {
        Bytes modulus;
        const BIGNUM* nValue = nullptr;
        RSA_get0_key(rsa, &nValue, nullptr, nullptr);
        // The modulus is logged up to 300 bytes: a 2048-bit key with 256 bytes is, a 4096-bit key
        // with 512 is not.
        if (nValue && BN_num_bytes(nValue) <= 300) modulus = bnBytes(nValue);
        if (!modulus.empty()) KVLOG_DUMP(KVLOG_ERROR, "Public Key Modulus", modulus.data(), modulus.size());
        KVLOG_DUMP(KVLOG_ERROR, "Cipher", data, length);
        KVLOG_AT(KVLOG_ERROR, "iFlags : %X", flags);
        return backendFailure(key, "RSA_public_decrypt", KVX_ERR_DECRYPT);
    }
    return putResult(out, clear.data(), n);
}

int KvXCrypt_PrivateEncrypt(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags,
                            KvXCryptBlob* out) {
    if (int rc = checkOperation(key, KVX_KIND_PRIVATE_KEY, out, length, __func__)) return rc;
    if (!data && length) return KVX_ERR_BAD_ARGUMENT;
    const int type = kvxCryptPkeyType(pkeyOf(key));
    if (type != KVX_KEYTYPE_RSA && type != KVX_KEYTYPE_EC) return KVX_ERR_DECODE_KEY;
    if (int rc = kvxCacheCTX(pkeyOf(key), 1)) return rc;
    Bytes result;
    // The cast to int keeps the value because checkOperation has bounded the length. The flags
    // matter to RSA alone; ECDSA signs the bytes as they come.
    const int rc = type == KVX_KEYTYPE_RSA
                       ? rsaPrivateEncrypt(key, data, static_cast<int>(length), flags, result)
                       : ecdsaSign(key, data, static_cast<int>(length), result);
    if (rc) return rc;
    return putResult(out, result.data(), static_cast<int>(result.size()));
}

int KvXCrypt_PrivateDecrypt(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags,
                            KvXCryptBlob* out) {
    if (int rc = checkOperation(key, KVX_KIND_PRIVATE_KEY, out, length, __func__)) return rc;
    if (!data && length) return KVX_ERR_BAD_ARGUMENT;
    if (kvxCryptPkeyType(pkeyOf(key)) != KVX_KEYTYPE_RSA) return KVX_ERR_DECODE_KEY;
    if (int rc = kvxCacheCTX(pkeyOf(key), 1)) return rc;
    RSA* rsa = rsaOf(key);
    const int inLength = static_cast<int>(length);
    Kalmora::WipedBytes clear(keySize(key) + 1);  // decrypted data
    kvxCryptExchangeReset(pkeyOf(key));
    if ((flags & kPaddingNibble) == KVX_OP_OAEP) {
        // The raw operation returns the whole padded block. The OAEP check follows separately so
        // that it can use the hash pair chosen by the flags, which must be the pair used for
        // encryption.
        const int n = RSA_private_decrypt(inLength, data, clear.data(), rsa, RSA_NO_PADDING);
        if (n < 0) return backendFailure(key, "RSA_private_decrypt", KVX_ERR_DECRYPT);
        int skip = 0;
        while (skip < n && clear[skip] == 0) ++skip;
        const EVP_MD *md, *mgf1;
        oaepHashes(flags, &md, &mgf1);
        Kalmora::WipedBytes message(n + 1);
        const int m = RSA_padding_check_PKCS1_OAEP_mgf1(message.data(), n, clear.data() + skip, n - skip, n,
                                                        nullptr, 0, md, mgf1);
        if (m < 0) {
            KVX_OPENSSL_ERROR("RSA_padding_check_PKCS1_OAEP_mgf1");
            return KVX_ERR_DECRYPT;
        }
        return putResult(out, message.data(), m);
    }
    // With PKCS#1 padding n is the length of the message without its padding; in raw form it is
    // the full block, leading zeros included.
    const int n = RSA_private_decrypt(inLength, data, clear.data(), rsa,
                                      (flags & KVX_OP_RAW) ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
    if (n < 0) return backendFailure(key, "RSA_private_decrypt", KVX_ERR_DECRYPT);
    return putResult(out, clear.data(), n);
}

/* ---- Pure signature and verification ---- */

int KvXCrypt_PureSign(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags,
                      KvXCryptBlob* out) {
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_PRIVATE_KEY, "hPriKey")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    if (!supportedHashId(flags) || (!data && length)) return KVX_ERR_BAD_ARGUMENT;
    Bytes digest;
    // The digest is made first, then wrapped as the padding needs, and finally passed to the key's
    // own encrypt slot with the same flags.
    if (int rc = pureDigest(key, data, length, flags, digest)) return rc;

    const int size = keySize(key);
    Bytes block;
    // PSS, X9.31 and ECDSA take the digest itself. For PSS this matters further on: 32 bytes with
    // SHA-256 are what makes rsaPrivateEncrypt choose its digest mode. Plain PKCS#1 v1.5 signs the
    // DigestInfo instead, unless the flags ask for the bare digest.
    if ((flags & (KVX_OP_BARE_DIGEST | KVX_OP_PSS | KVX_OP_X931)) || keyType(key) == KVX_KEYTYPE_EC) {
        block = digest;
    } else {
        if (int rc =
                kvxCryptDigestInfo(digestNid(flags), digest.data(), static_cast<int>(digest.size()), block))
            return rc;
        // This stops an oversized block before it reaches the slot. A SHA-512 DigestInfo has 83
        // bytes, so a 512-bit key with 64 + 1 is refused here, while a 1024-bit key goes on.
        if (block.size() > static_cast<std::size_t>(size) + 1) return KVX_ERR_BAD_ARGUMENT;
    }
    KVLOG_DUMP(KVLOG_DEBUG, "Data", block.data(), block.size());
    const KvXCryptKeyMethod* method = kvxCryptKeyMethodOf(key);
    // Signing goes through the table, so a handle whose table names an outside method is served by
    // that method. A handle without the slot gets an error and no default.
    if (!method || !method->encrypt) return KVX_ERR_WRONG_KIND;
    return method->encrypt(key, block.data(), block.size(), flags, out);
}

int KvXCrypt_PureVerify(KvXCryptHandle* key, const unsigned char* signature, uint64_t signatureLength,
                        const unsigned char* data, uint64_t dataLength, int flags) {
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_PUBLIC_KEY, "hPubKey")) return rc;
    if (!supportedHashId(flags)) {
        KVLOG_D("Unsupported iFlags %X", flags);
        return KVX_ERR_BAD_ARGUMENT;
    }
    // The data length has no int limit here: a message may be longer, and a digest is held to its
    // exact size by pureDigest.
    if (!signature || (!data && dataLength) || !kvxCryptFitsInt(signatureLength)) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    const bool ec = keyType(key) == KVX_KEYTYPE_EC;
    // This has to come before pureDigest, since the SM2 verification computes its digest from the
    // message and the key. SM3 without KVX_OP_MESSAGE goes on and is refused there.
    if ((flags & KVX_OP_MESSAGE) && (flags & kHashMask) == KVX_HASH_SM3) {
        // SM2 checks the message itself; another key type cannot take SM3.
        EcKeyPtr ecKey(ec ? kvxCryptEcKeyOf(pkeyOf(key)) : nullptr);
        if (!ecKey) return KVX_ERR_DECODE_KEY;
        const int valid = ossl_sm2_do_verify(ecKey.get(), signature, signatureLength,
                                             reinterpret_cast<const uint8_t*>(KVX_SM2_DEFAULT_ID),
                                             KVX_SM2_DEFAULT_ID_LENGTH, data, dataLength);
        ERR_clear_error();
        return valid == 1 ? 0 : KVX_ERR_SM2_VERIFY;
    }
    Bytes digest;
    if (int rc = pureDigest(key, data, dataLength, flags, digest)) return rc;

    Bytes expected;
    // An empty blob asks the decrypt slot to allocate and return what the signature contains; a
    // filled one hands the slot the digest to check against.
    KvXCryptBlob blob = {0, nullptr};
    if ((flags & KVX_OP_PSS) || ec) {
        // The decrypt slot checks PSS or ECDSA against the digest and leaves it.
        expected = digest;
        // The copy comes from KvCryptMemAlloc because KvXCryptFreeBlob releases the blob below,
        // whoever filled it.
        blob.data = static_cast<unsigned char*>(KvCryptMemAlloc(digest.size()));
        if (!blob.data) return KVX_ERR_MEMORY;
        std::memcpy(blob.data, digest.data(), digest.size());
        blob.length = digest.size();
    } else if (flags & KVX_OP_BARE_DIGEST) {
        expected = digest;
    } else if (int rc = kvxCryptDigestInfo(digestNid(flags), digest.data(), static_cast<int>(digest.size()),
                                           expected)) {
        return rc;
    }
    const KvXCryptKeyMethod* method = kvxCryptKeyMethodOf(key);
    int rc = method && method->decrypt ? method->decrypt(key, signature, signatureLength, flags, &blob)
                                       : KVX_ERR_WRONG_KIND;
    // A refusal by the slot is reported with this code for RSA keys too. A signature that opens
    // but contains another value gets KVX_ERR_SIGNATURE_INVALID from the comparison below.
    if (rc == KVX_ERR_DECRYPT) rc = KVX_ERR_SM2_VERIFY;
    // The lengths are compared first so that memcmp does not read past the recovered data. After a
    // PSS or ECDSA check the blob still contains the digest, so the comparison succeeds.
    if (rc == 0 &&
        (blob.length != expected.size() || std::memcmp(blob.data, expected.data(), expected.size()))) {
        KVLOG_DUMP(KVLOG_ERROR, "digestBlob", blob.data, blob.length);
        KVLOG_DUMP(KVLOG_ERROR, "digest", expected.data(), expected.size());
        rc = KVX_ERR_SIGNATURE_INVALID;
    }
    // From the allocation above down to here there is no return once the blob is filled; a new
    // early exit in between would have to free it as well.
    KvXCryptFreeBlob(&blob);
    return rc;
}

/* ---- Key information ---- */

int KvXCrypt_KeyBits(KvXCryptHandle* key) {
    return key && key->object ? EVP_PKEY_get_bits(pkeyOf(key)) : 0;
}

int KvXCrypt_KeySize(KvXCryptHandle* key) {
    // For RSA this is the modulus length in bytes. For EC it is the largest DER signature, 72
    // bytes on a 256-bit curve, and not the length of a coordinate.
    return key && key->object ? EVP_PKEY_get_size(pkeyOf(key)) : 0;
}

int KvXCrypt_KeyType(KvXCryptHandle* key) {
    // The handle's table is not consulted here, and a missing handle or object gives 0.
    return key && key->object ? kvxCryptPkeyType(pkeyOf(key)) : 0;
}

uint32_t KvXCrypt_KeyFlags(KvXCryptHandle*) {
    // With all 32 bits set, a test for a particular flag succeeds whatever the key is, and a null
    // handle is accepted.
    return 0xFFFFFFFFu;
}

// The modulus and the exponent can be read from public and private handles alike. The returned
// length is that of the number itself, with no leading zero byte for the sign.
int KvXCrypt_KeyModulus(KvXCryptHandle* key, KvXCryptBlob* out) {
    return rsaGetter(key, out, RsaPart::N);
}
int KvXCrypt_KeyExponent(KvXCryptHandle* key, KvXCryptBlob* out) {
    return rsaGetter(key, out, RsaPart::E);
}
// This and the getters of the other private components answer KVX_ERR_DECODE_KEY for a public key,
// not KVX_ERR_WRONG_KIND, because the handle's kind is accepted and the number is what is absent.
int KvXCrypt_KeyD(KvXCryptHandle* key, KvXCryptBlob* out) {
    return rsaGetter(key, out, RsaPart::D);
}
int KvXCrypt_KeyP(KvXCryptHandle* key, KvXCryptBlob* out) {
    return rsaGetter(key, out, RsaPart::P);
}
int KvXCrypt_KeyQ(KvXCryptHandle* key, KvXCryptBlob* out) {
    return rsaGetter(key, out, RsaPart::Q);
}
int KvXCrypt_KeyDMP1(KvXCryptHandle* key, KvXCryptBlob* out) {
    return rsaGetter(key, out, RsaPart::DMP1);
}
int KvXCrypt_KeyDMQ1(KvXCryptHandle* key, KvXCryptBlob* out) {
    return rsaGetter(key, out, RsaPart::DMQ1);
}
int KvXCrypt_KeyIQMP(KvXCryptHandle* key, KvXCryptBlob* out) {
    return rsaGetter(key, out, RsaPart::IQMP);
}
// The scalar has its minimal length and may be shorter than the curve's field; a public key gives
// KVX_ERR_DECODE_KEY.
int KvXCrypt_KeyEcValue(KvXCryptHandle* key, KvXCryptBlob* out) {
    return ecGetter(key, out, EcPart::Value);
}
int KvXCrypt_KeyEcPoint(KvXCryptHandle* key, KvXCryptBlob* out) {
    return ecGetter(key, out, EcPart::Point);
}
// For the curve P-256 the result is ten bytes: tag 06, length 08 and the eight bytes of the
// identifier.
int KvXCrypt_KeyEcParams(KvXCryptHandle* key, KvXCryptBlob* out) {
    return ecGetter(key, out, EcPart::Params);
}
