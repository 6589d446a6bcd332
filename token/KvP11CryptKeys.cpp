/* Key pairs and key objects on the token in terms of the crypto library's
 * key handles: generated pairs handed back as token keys, software keys
 * stored as token objects, and validity texts for certificates made there. */
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvP11Crypt.h"
#include "KvP11Lib.h"
#include "Secret.h"

namespace {

// Ids that generatePair uses when the caller's id is null or empty. The two texts differ, so a
// pair made with both defaults does not share one id.
constexpr char kDefaultPrivateId[] = "kvp11.tessaly";
constexpr char kDefaultPublicId[] = "kvp11.corvale.brivane";

// Copies at most one character less than the field holds and leaves the last byte alone: a long
// label is cut, and it stays terminated because the callers start from a zeroed record.
void setLabel(KvXP11Object* record, const char* label) {
    if (label) std::strncpy(record->label, label, sizeof record->label - 1);
}

// A null text counts as success and leaves the target as it was; false means that the bytes could
// not be set.
bool setText(KvXP11Bytes* target, const char* text) {
    return !text || kvp11SetBytes(target, text, std::strlen(text));
}

/* DER of a curve's object identifier; empty when the name is unknown. */
std::vector<unsigned char> curveParams(int nid) {
    std::vector<unsigned char> der;
    // OBJ_nid2obj hands out an object from the library's own table, so only the buffer allocated
    // by i2d_ASN1_OBJECT is freed. For NID_X9_62_prime256v1 the result is 10 bytes: tag 06, length
    // 08 and eight bytes of identifier.
    ASN1_OBJECT* oid = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
    unsigned char* out = nullptr;
    const int length = oid ? i2d_ASN1_OBJECT(oid, &out) : 0;
    if (length > 0) der.assign(out, out + length);
    OPENSSL_free(out);
    return der;
}

// Shared by both generators: builds a record for each half, has the token generate the pair, then
// looks the private key up by its label to return it as a crypto-library handle. The key size
// travels in the public record's modulusBits.
int generatePair(KvXP11Session* session, const char* privateLabel, const char* privateId,
                 const char* publicLabel, const char* publicId, CK_ULONG bits,
                 const std::vector<unsigned char>& params, int flags, KvXCryptHandle** out) {
    if (!session || !out) return KVX_ERR_BAD_ARGUMENT;
    KvXP11Object priv{}, pub{};
    priv.type = KVP11_OBJ_PRIVATE_KEY;
    priv.isPrivate = 1;
    pub.type = KVP11_OBJ_PUBLIC_KEY;
    setLabel(&priv, privateLabel);
    setLabel(&pub, publicLabel);
    auto* privData = static_cast<KvXP11PrivateKeyObject*>(kvp11NewTypeData(KVP11_OBJ_PRIVATE_KEY));
    auto* pubData = static_cast<KvXP11PublicKeyObject*>(kvp11NewTypeData(KVP11_OBJ_PUBLIC_KEY));
    // Attached before the null check, so that KvXP11_FreeObject still gets the one allocation that
    // worked if the other failed.
    priv.data = privData;
    pub.data = pubData;
    int rc = privData && pubData ? KVX_OK : KVX_ERR_MEMORY;
    if (rc == KVX_OK && (!setText(&privData->id, privateId && *privateId ? privateId : kDefaultPrivateId) ||
                         !setText(&pubData->id, publicId && *publicId ? publicId : kDefaultPublicId) ||
                         !kvp11SetBytes(&pubData->ecParams, params.data(), params.size())))
        rc = KVX_ERR_MEMORY;
    if (rc == KVX_OK) {
        pubData->modulusBits = bits;
        if (!params.empty()) KVLOG_DUMP(KVLOG_DEBUG, "EC_PARAMS", params.data(), params.size());
        rc = static_cast<int>(KvXP11_GenerateKeyPairObject(session, &pub, &priv, flags));
    }
    KvXP11_FreeObject(&priv);
    KvXP11_FreeObject(&pub);
    if (rc != KVX_OK) return rc;
    return KvXP11Crypt_GetPrivateKey(session, privateLabel, 0, out);
}

/* A key value read by a crypto-library getter; empty when the getter fails. */
KvXP11Bytes keyPart(int (*getter)(KvXCryptHandle*, KvXCryptBlob*), KvXCryptHandle* key) {
    KvXCryptBlob blob{0, nullptr};
    if (getter(key, &blob) != KVX_OK) return KvXP11Bytes{};
    KvXP11Bytes out{};
    kvp11SetBytes(&out, blob.data, blob.length);
    // The blob may hold a private exponent or a prime, so it is overwritten before its memory is
    // given back. The returned copy belongs to the record it is stored in.
    Kalmora::wipe(blob.data, blob.length);
    KvXCryptFreeBlob(&blob);
    return out;
}

// Reads key->object as an EVP_PKEY without a test, so the handle's kind must be checked first, as
// both writers do.
bool isEc(KvXCryptHandle* key) {
    return kvxCryptPkeyType(static_cast<const EVP_PKEY*>(key->object)) == KVX_KEYTYPE_EC;
}

/* The public-key record of a key handle (private or public). */
int publicRecord(KvXCryptHandle* key, const char* label, const char* id, KvXP11Object* record) {
    record->type = KVP11_OBJ_PUBLIC_KEY;
    setLabel(record, label);
    auto* data = static_cast<KvXP11PublicKeyObject*>(kvp11NewTypeData(KVP11_OBJ_PUBLIC_KEY));
    if (!data) return KVX_ERR_MEMORY;
    // Set before the id, so that the caller's KvXP11_FreeObject releases the data when the id
    // cannot be stored; callers free the record on failure too.
    record->data = data;
    if (!setText(&data->id, id)) return KVX_ERR_MEMORY;
    if (isEc(key)) {
        data->keyType = CKK_EC;
        data->ecParams = keyPart(KvXCrypt_KeyEcParams, key);
        data->ecPoint = keyPart(KvXCrypt_KeyEcPoint, key);
    } else {
        data->keyType = CKK_RSA;
        data->modulus = keyPart(KvXCrypt_KeyModulus, key);
        data->publicExponent = keyPart(KvXCrypt_KeyExponent, key);
    }
    return KVX_OK;
}

}  // namespace

// The size alone picks the kind of pair: 256 and 384 give the NIST curves of that size, 512 and
// 521 both give P-521 with 512 passed on, and another number, such as 2048, leaves the curve
// parameters empty and goes on as modulusBits.
int KvXP11Crypt_GenerateKeyPair(KvXP11Session* session, const char* privateLabel, const char* privateId,
                                const char* publicLabel, const char* publicId, CK_ULONG bits, int flags,
                                KvXCryptHandle** out) {
    int nid = NID_undef;
    if (bits == 256) nid = NID_X9_62_prime256v1;
    if (bits == 384) nid = NID_secp384r1;
    if (bits == 512 || bits == 521) {
        nid = NID_secp521r1;
        bits = 512;
    }
    const std::vector<unsigned char> params = curveParams(nid);
    // Empty parameters are an error only when a curve was picked; for other sizes they are
    // expected.
    if (nid != NID_undef && params.empty()) return KVX_ERR_MEMORY;
    return generatePair(session, privateLabel, privateId, publicLabel, publicId, bits, params, flags, out);
}

// The curve may be a name known to OpenSSL or a dotted identifier, as OBJ_txt2obj with 0 takes
// both. One that has no NID ends with empty parameters and so as a bad argument. The size is
// passed as 0, since the curve fixes it.
int KvXP11Crypt_GenerateECKeyPair(KvXP11Session* session, const char* privateLabel, const char* privateId,
                                  const char* publicLabel, const char* publicId, const char* curve, int flags,
                                  KvXCryptHandle** out) {
    ASN1_OBJECT* oid = curve ? OBJ_txt2obj(curve, 0) : nullptr;
    const int nid = oid ? OBJ_obj2nid(oid) : NID_undef;
    ASN1_OBJECT_free(oid);
    const std::vector<unsigned char> params = curveParams(nid);
    if (params.empty()) return KVX_ERR_BAD_ARGUMENT;
    return generatePair(session, privateLabel, privateId, publicLabel, publicId, 0, params, flags, out);
}

// Deletes the token object behind a symmetric key handle. The link is a KvXP11KeyBinding kept as
// app data of the key's cipher context; a key without context, binding or object handle is refused
// as the wrong kind.
int KvXP11Crypt_DeleteKey(KvXP11Session* session, KvXCryptHandle* key) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_SYMKEY, "hKey")) return rc;
    auto* sym = static_cast<KvXCryptSymKey*>(key->object);
    auto* binding = sym && sym->context
                        ? static_cast<KvXP11KeyBinding*>(EVP_CIPHER_CTX_get_app_data(sym->context))
                        : nullptr;
    if (!binding || !binding->object || !binding->object->handle) return KVX_ERR_WRONG_KIND;
    return static_cast<int>(KvXP11_DeleteObject(session, binding->object));
}

// Writes two token objects from one software key: the private record first and, only if that
// worked, a public one with the same label and id. When the second write fails, its error is
// returned and the private object is not removed here.
int KvP11Crypt_WritePrivateKey(KvXP11Session* session, KvXCryptHandle* key, const char* label, const char* id,
                               int flags) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_PRIVATE_KEY, "hPriKey")) return rc;
    KvXP11Object priv{};
    priv.type = KVP11_OBJ_PRIVATE_KEY;
    priv.isPrivate = 1;
    setLabel(&priv, label);
    auto* data = static_cast<KvXP11PrivateKeyObject*>(kvp11NewTypeData(KVP11_OBJ_PRIVATE_KEY));
    priv.data = data;
    int rc = data && setText(&data->id, id) ? KVX_OK : KVX_ERR_MEMORY;
    if (rc == KVX_OK && isEc(key)) {
        data->keyType = CKK_EC;
        // The writer takes an EC private value from the modulus field.
        data->modulus = keyPart(KvXCrypt_KeyEcValue, key);
        data->ecParams = keyPart(KvXCrypt_KeyEcParams, key);
    } else if (rc == KVX_OK) {
        data->keyType = CKK_RSA;
        data->modulus = keyPart(KvXCrypt_KeyModulus, key);
        data->publicExponent = keyPart(KvXCrypt_KeyExponent, key);
        data->privateExponent = keyPart(KvXCrypt_KeyD, key);
        data->prime1 = keyPart(KvXCrypt_KeyP, key);
        data->prime2 = keyPart(KvXCrypt_KeyQ, key);
        data->exponent1 = keyPart(KvXCrypt_KeyDMP1, key);
        data->exponent2 = keyPart(KvXCrypt_KeyDMQ1, key);
        data->coefficient = keyPart(KvXCrypt_KeyIQMP, key);
    }
    if (rc == KVX_OK) rc = static_cast<int>(KvXP11_WriteObject(session, &priv, flags));
    KvXP11_FreeObject(&priv);
    if (rc != KVX_OK) return rc;
    KvXP11Object pub{};
    rc = publicRecord(key, label, id, &pub);
    if (rc == KVX_OK) rc = static_cast<int>(KvXP11_WriteObject(session, &pub, flags));
    KvXP11_FreeObject(&pub);
    return rc;
}

// Decodes the key text, handing the password to the decoder, and passes the result to
// KvP11Crypt_WritePrivateKey. The decoded handle is owned here and released once the writing is
// done.
int KvP11_WritePrivateKey(KvXP11Session* session, const char* text, const char* label, const char* id,
                          const char* password, int flags) {
    if (!session || !text || !*text) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* key = nullptr;
    const int rc =
        KvXCrypt_DecodeObject(&key, KVX_KIND_PRIVATE_KEY, reinterpret_cast<const unsigned char*>(text),
                              std::strlen(text), KVX_ENC_TEXT_INPUT, password);
    kvx_handle_ptr owner(key);
    if (rc != KVX_OK) return rc;
    return KvP11Crypt_WritePrivateKey(session, key, label, id, flags);
}

int KvP11Crypt_WritePublicKey(KvXP11Session* session, KvXCryptHandle* key, const char* label, const char* id,
                              int flags) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_PUBLIC_KEY, "hPubKey")) return rc;
    KvXP11Object pub{};
    int rc = publicRecord(key, label, id, &pub);
    if (rc == KVX_OK) rc = static_cast<int>(KvXP11_WriteObject(session, &pub, flags));
    KvXP11_FreeObject(&pub);
    return rc;
}

// Writes the present moment, moved by days and years, as YYMMDDhhmmss+0000: 17 characters and a
// terminator, so out must hold 18 bytes. Days are added in seconds and carry into the next month,
// while years changes only the printed year. With years 10, a moment on 5 March 2030 at 07:08:09
// gives 400305070809+0000.
int getUTCTimeString(char* out, int days, int years) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // The moment is taken in UTC itself: shifting local time by a fixed eight
    // hours is right only on computers whose zone is UTC+8.
    const time_t moment = std::time(nullptr) + static_cast<time_t>(days) * 86400;
    if (moment < 0) return KVX_ERR_BAD_ARGUMENT;
    struct tm utc {};
    // tm_year counts from 1900, so 2030 is 130, and 130 % 100 prints as 30. A negative sum is
    // refused because its remainder could be negative and break the two-digit field.
    if (!gmtime_r(&moment, &utc) || utc.tm_year + years < 0) return KVX_ERR_BAD_ARGUMENT;
    char text[64];
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d%s", (utc.tm_year + years) % 100,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, "+0000");
    std::memcpy(out, text, 18);
    return KVX_OK;
}
