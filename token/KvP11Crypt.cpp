/* Token keys as crypto-library key handles: OpenSSL keys that carry only the
 * public values and a binding to the token object, so the crypto library uses
 * them like software keys while every private operation runs on the token. */
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "KvCryptLib.h"
#include "KvP11Crypt.h"
#include "KvP11Lib.h"

namespace {

// The entries are positional: encode, decode, two empty slots, free. keyHandle puts this table
// into handles of private token keys, so releasing such a handle gives up the token binding
// together with the OpenSSL key.
const KvXCryptASN1Method kvASN1P11PrivateKeyMethod = {kvxCrypt_ASN1_EncodePrivateKey,
                                                      kvxCrypt_ASN1_DecodePrivateKey, nullptr, nullptr,
                                                      kvxCrypt_ASN1_FreeP11PrivateKey};
// The free entry is the same function as in the private table. It branches on the key's algorithm,
// not on whether the handle is private, so one release serves both kinds.
const KvXCryptASN1Method kvASN1P11PublicKeyMethod = {kvxCrypt_ASN1_EncodePublicKey,
                                                     kvxCrypt_ASN1_DecodePublicKey, nullptr, nullptr,
                                                     kvxCrypt_ASN1_FreeP11PrivateKey};

using BindingPtr = Kalmora::free_with_ptr<KvXP11KeyBinding, kvp11FreeBinding>;
using PkeyPtr = kvx_ptr<EVP_PKEY, EVP_PKEY_free>;
using RsaPtr = kvx_ptr<RSA, RSA_free>;
using EcPtr = kvx_ptr<EC_KEY, EC_KEY_free>;
using PointPtr = kvx_ptr<EC_POINT, EC_POINT_free>;

/* A binding whose object copy takes the record's handle, type, flag and type
 * data; the record gives its type data up. */
BindingPtr moveIntoBinding(KvXP11Session* session, KvXP11Object* record) {
    // Zeroed memory matters here: the label of the object copy stays empty, and the binding starts
    // with no open operation, mode 0 and an empty chaining value.
    BindingPtr binding(static_cast<KvXP11KeyBinding*>(std::calloc(1, sizeof(KvXP11KeyBinding))));
    auto* copy = static_cast<KvXP11Object*>(std::calloc(1, sizeof(KvXP11Object)));
    // Either allocation may have failed alone. The copy is not attached to the binding yet, so it
    // needs its own free. The record has not been touched at this point and still owns its type
    // data.
    if (!binding || !copy) {
        std::free(copy);
        return nullptr;
    }
    copy->handle = record->handle;
    copy->type = record->type;
    copy->isPrivate = record->isPrivate;
    copy->data = record->data;
    // Ownership moves with this line. If the record kept the pointer, a later KvXP11_FreeObject on
    // it and the release of the binding would both reach the same type data.
    record->data = nullptr;
    binding->session = session;
    binding->object = copy;
    return binding;
}

// Builds a public-only RSA key, used for private and public token objects alike: the private
// exponent is never set. rc is written only on failure, so the caller must start it at KVX_OK.
RsaPtr tokenRsa(const KvXP11Bytes& modulus, const KvXP11Bytes& exponent, int* rc) {
    // A key on the token method, without an ENGINE: OpenSSL 3 treats a key
    // with a method of its own as foreign and keeps it on the legacy path.
    RsaPtr rsa(RSA_new());
    if (!rsa || !RSA_set_method(rsa.get(), KvX_RSA_PKCS1_PKCS11())) {
        *rc = KVX_ERR_MEMORY;
        return nullptr;
    }
    // BN_bin2bn reads big-endian bytes, the form in which PKCS#11 delivers big integers, so no
    // reordering is needed.
    BIGNUM* n = BN_bin2bn(modulus.data, static_cast<int>(modulus.length), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data, static_cast<int>(exponent.length), nullptr);
    // RSA_set0_key takes over n and e only when it succeeds. On failure both still belong to this
    // function, and BN_free accepts the null left by a failed conversion.
    if (!n || !e || !RSA_set0_key(rsa.get(), n, e, nullptr)) {
        BN_free(n);
        BN_free(e);
        *rc = KVX_ERR_MEMORY;
        return nullptr;
    }
    return rsa;
}

/* The point without a DER OCTET STRING around it (short or 0x81 length). */
void unwrapPoint(KvXP11Bytes& point) {
    // Example: a P-256 point is 65 bytes, and wrapped it is 04 41 04 ..., 67 bytes long. p[1] is
    // 0x41 = 65 = 67 - 2, so two bytes go. A P-521 point has 133 bytes and arrives as 04 81 85 04
    // ..., 136 long; p[2] is 0x85 = 133 = 136 - 3, so three go. The length tests come first, so an
    // empty value is never dereferenced.
    unsigned char* p = point.data;
    const CK_ULONG n = point.length;
    CK_ULONG skip = 0;
    if (n > 3 && p[0] == 0x04 && p[1] == n - 2 && p[2] == 0x04)
        skip = 2;
    else if (n > 4 && p[0] == 0x04 && p[1] == 0x81 && p[2] == n - 3 && p[3] == 0x04)
        skip = 3;
    if (!skip) return;
    // Source and destination overlap, hence memmove. The bytes shift inside the buffer and data
    // keeps its address, so the pointer can still be freed as it was allocated.
    std::memmove(p, p + skip, n - skip);
    point.length = n - skip;
}

// Builds an EC key from the curve's object identifier and the public point. The point is unwrapped
// in place, so the type data held by the binding, or by the owner of a borrowed record, changes
// too.
EcPtr tokenEc(KvXP11Bytes& params, KvXP11Bytes& point, bool privateKey, int* rc) {
    // d2i_ASN1_OBJECT advances the pointer it is given, so it works on a copy and params.data
    // stays at the start for the dump below.
    const unsigned char* der = params.data;
    kvx_ptr<ASN1_OBJECT, ASN1_OBJECT_free> oid(
        der ? d2i_ASN1_OBJECT(nullptr, &der, static_cast<long>(params.length)) : nullptr);
    // Missing parameters, bytes that are not an object identifier and an identifier OpenSSL does
    // not know all end as NID_undef, and so in the one failure branch below.
    const int nid = oid ? OBJ_obj2nid(oid.get()) : NID_undef;
    EcPtr ec(nid != NID_undef ? EC_KEY_new_by_curve_name(nid) : nullptr);
    if (!ec) {
        KVLOG_DUMP(KVLOG_DEBUG, "ecparams", params.data, params.length);
        *rc = KVX_ERR_BAD_ARGUMENT;
        return nullptr;
    }
    // Only private keys get the token method. A public EC key keeps OpenSSL's default method, so
    // its operations run in software on the point set below.
    if (privateKey && !EC_KEY_set_method(ec.get(), KvX_ECDSA_PKCS11())) {
        *rc = KVX_ERR_MEMORY;
        return nullptr;
    }
    PointPtr pub(EC_POINT_new(EC_KEY_get0_group(ec.get())));
    kvx_ptr<BN_CTX, BN_CTX_free> context(BN_CTX_new());
    if (!pub || !context) {
        *rc = KVX_ERR_MEMORY;
        return nullptr;
    }
    // PKCS#11 stores the point as a DER OCTET STRING, while EC_POINT_oct2point wants the bare
    // encoding, so the wrapping has to go first.
    unwrapPoint(point);
    if (!point.data || !EC_POINT_oct2point(EC_KEY_get0_group(ec.get()), pub.get(), point.data, point.length,
                                           context.get())) {
        if (privateKey) {
            KVLOG_DUMP(KVLOG_ERROR, "ecpoint", point.data, point.length);
            *rc = KVX_ERR_BAD_ARGUMENT;
        } else {
            KVLOG_DUMP(KVLOG_DEBUG, "EC_POINT", point.data, point.length);
            KVX_OPENSSL_ERROR("EC_POINT_oct2point");
            *rc = KVX_ERR_MEMORY;
        }
        return nullptr;
    }
    if (!EC_KEY_set_public_key(ec.get(), pub.get())) {
        *rc = KVX_ERR_MEMORY;
        return nullptr;
    }
    // With this flag an encoded key names its curve by object identifier instead of spelling out
    // the curve parameters.
    EC_KEY_set_asn1_flag(ec.get(), OPENSSL_EC_NAMED_CURVE);
    return ec;
}

/* Stores the binding in the key and the key in a new EVP_PKEY. */
int assignKey(RsaPtr& rsa, EcPtr& ec, KvXP11KeyBinding* binding, PkeyPtr& pkey) {
    // The order is binding first, then the hand-over to the EVP_PKEY. Exactly one of rsa and ec is
    // expected to be set; without an RSA key the function goes straight to the EC key.
    pkey.reset(EVP_PKEY_new());
    if (!pkey) return KVX_ERR_MEMORY;
    if (rsa) {
        if (!RSA_set_ex_data(rsa.get(), 0, binding) || !EVP_PKEY_assign_RSA(pkey.get(), rsa.get())) {
            // The caller still owns the binding and will free it, so the key must not keep a
            // pointer to it. The key itself stays with its smart pointer.
            RSA_set_ex_data(rsa.get(), 0, nullptr);
            return KVX_ERR_GENERAL;
        }
        // The assign call took over the only reference, so the smart pointer has to let go or the
        // key would be freed twice.
        rsa.release();
        return KVX_OK;
    }
    if (!EC_KEY_set_ex_data(ec.get(), 0, binding) || !EVP_PKEY_assign_EC_KEY(pkey.get(), ec.get())) {
        EC_KEY_set_ex_data(ec.get(), 0, nullptr);
        return KVX_ERR_GENERAL;
    }
    ec.release();
    return KVX_OK;
}

/* Reads a key record asked for by label or hexadecimal ID, then converts it. */
int readKeyHandle(KvXP11Session* session, const char* text, int flags, CK_ULONG type, bool isPrivate,
                  KvXCryptHandle** out) {
    // An empty text is refused here, so the token is not asked for a key without any label or ID.
    if (!session || !text || !*text || !out) return KVX_ERR_BAD_ARGUMENT;
    KvXP11Object record{};
    record.type = type;
    record.isPrivate = isPrivate ? 1 : 0;
    if (flags & KVP11_FLAG_HEX_ID) {
        std::vector<unsigned char> id;
        // Nothing has been allocated for the record yet, so the decoder's code can be returned
        // directly.
        if (int rc = kvp11HexId(text, id)) return rc;
        // The ID travels inside the type data, so a type record must exist before the read. It is
        // zeroed, which leaves the ID as its only filled field.
        void* data = std::calloc(1, type == KVP11_OBJ_PRIVATE_KEY ? sizeof(KvXP11PrivateKeyObject)
                                                                  : sizeof(KvXP11PublicKeyObject));
        if (!data) return KVX_ERR_MEMORY;
        record.data = data;
        KvXP11Bytes* target = type == KVP11_OBJ_PRIVATE_KEY ? &static_cast<KvXP11PrivateKeyObject*>(data)->id
                                                            : &static_cast<KvXP11PublicKeyObject*>(data)->id;
        if (!kvp11SetBytes(target, id.data(), static_cast<CK_ULONG>(id.size()))) {
            // The type data is already attached to the record, so freeing the record's contents
            // releases it as well.
            KvXP11_FreeObject(&record);
            return KVX_ERR_MEMORY;
        }
    } else {
        // Longer labels are cut to what the record holds.
        std::strncpy(record.label, text, sizeof record.label - 1);
    }
    int rc = static_cast<int>(KvXP11_ReadObject(session, &record));
    if (rc == KVX_OK) rc = KvXP11Crypt_P11ToKeyHandle(session, &record, flags, out);
    // Safe to call after a conversion too: it cleared record.data when it took the type data, so
    // this releases only what the record still holds.
    KvXP11_FreeObject(&record);
    return rc;
}

/* The token cipher of a key type and mode bits, null when there is none. */
const EVP_CIPHER* symCipher(int keyType, int mode) {
    // Types 0 and 1 share the DES ciphers. Only bits 0x30 are read: 0 and 0x20 select CBC, 0x10
    // selects ECB, and both bits together select nothing.
    if (keyType == 0 || keyType == 1) {
        const int m = mode & 0x30;
        if (m == 0 || m == 0x20) return kvx_pkcs11_des_cbc();
        return m == 0x10 ? kvx_pkcs11_des() : nullptr;
    }
    if (keyType == 2) {
        const int m = mode & 0x30;
        if (m == 0 || m == 0x20) return kvx_pkcs11_des3_ede_cbc();
        return m == 0x10 ? kvx_pkcs11_des3_ede() : nullptr;
    }
    if (keyType >= 5 && keyType <= 7) {
        using Accessor = const EVP_CIPHER* (*)();
        // The order of the members must match the rows below, which are filled by position. They
        // hold accessors rather than ciphers, so only the chosen one is called.
        struct Set {
            Accessor ecb, cbc, gcm, ctr;
        };
        static const Set sets[] = {
            {kvx_pkcs11_aes128, kvx_pkcs11_aes128_cbc, kvx_pkcs11_aes128_gcm, kvx_pkcs11_aes128_ctr},
            {kvx_pkcs11_aes192, kvx_pkcs11_aes192_cbc, kvx_pkcs11_aes192_gcm, kvx_pkcs11_aes192_ctr},
            {kvx_pkcs11_aes256, kvx_pkcs11_aes256_cbc, kvx_pkcs11_aes256_gcm, kvx_pkcs11_aes256_ctr},
        };
        // Types 5, 6 and 7 become rows 0, 1 and 2, the 128, 192 and 256-bit keys. The mask below
        // drops the low four bits: mode 0x81 gives 0x80 and so GCM, while 0x90 joins two modes and
        // yields null.
        const Set& set = sets[keyType - 5];
        // Bits that name no mode (0x40) are refused rather than read as CBC.
        switch (mode & 0x1F0) {
            case 0:
            case 0x20:
                return set.cbc();
            case 0x10:
                return set.ecb();
            case 0x80:
                return set.gcm();
            case 0x100:
                return set.ctr();
            default:
                return nullptr;
        }
    }
    return nullptr;
}

// Zero stands for an unknown key type, which KvXP11Crypt_GetSymmetricKey turns into a bad-argument
// code. Type 4 has an object type here although symCipher offers no cipher for it.
CK_ULONG symObjectType(int keyType) {
    if (keyType == 0 || keyType == 1) return KVP11_OBJ_DES;
    if (keyType == 2) return KVP11_OBJ_DES3;
    if (keyType == 4) return KVP11_OBJ_RC4;
    if (keyType >= 5 && keyType <= 7) return KVP11_OBJ_AES;
    return 0;
}

}  // namespace

const KvXCryptASN1Method* kvxCryptASN1P11PrivateKeyMethod(void) {
    return &kvASN1P11PrivateKeyMethod;
}

const KvXCryptASN1Method* kvxCryptASN1P11PublicKeyMethod(void) {
    return &kvASN1P11PublicKeyMethod;
}

// Releases handles of both private and public token keys. The binding is fetched before the
// EVP_PKEY is freed, because the key inside it is the only way to reach the binding.
void kvxCrypt_ASN1_FreeP11PrivateKey(KvXCryptHandle* handle) {
    if (!handle) return;
    auto* pkey = static_cast<EVP_PKEY*>(handle->object);
    if (pkey) {
        KvXP11KeyBinding* binding = nullptr;
        if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
            RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey));
            binding = kvp11BindingOfRsa(rsa);
            // The pointer is cleared before the binding goes. If something else still holds a
            // reference to the EVP_PKEY, the surviving key then has no binding rather than a
            // dangling one.
            if (rsa) RSA_set_ex_data(rsa, 0, nullptr);
        } else if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC) {
            EC_KEY* ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pkey));
            binding = kvp11BindingOfEc(ec);
            if (ec) EC_KEY_set_ex_data(ec, 0, nullptr);
        }
        kvp11FreeBinding(binding);
        EVP_PKEY_free(pkey);
    }
    KvCryptMemFree(handle);
}

namespace {

/* A borrowed conversion leaves the type data to the record's owner when it fails. */
struct Borrowed {
    KvXP11KeyBinding* binding;
    ~Borrowed() {
        // This object is declared after the binding's owner in keyHandle and so is destroyed
        // before it. The type data is therefore detached by the time the binding is freed.
        if (binding) binding->object->data = nullptr;
    }
};

// Common path of the owned and the borrowed conversion: bind, rebuild the OpenSSL key, attach the
// binding, wrap the result in a handle. Once the binding exists, record->data is null whatever the
// outcome. A failed owned conversion frees the type data; a failed borrowed one leaves it to
// whoever else holds the pointer.
int keyHandle(KvXP11Session* session, KvXP11Object* record, bool borrowed, KvXCryptHandle** out) {
    if (!record || !out) return KVX_ERR_BAD_ARGUMENT;
    BindingPtr binding = moveIntoBinding(session, record);
    if (!binding) return KVX_ERR_MEMORY;
    Borrowed borrow{borrowed ? binding.get() : nullptr};
    KvXP11Object* copy = binding->object;
    const bool isPrivate = copy->type == KVP11_OBJ_PRIVATE_KEY;
    // This must come before the casts below, since the type decides which structure data points
    // to.
    if ((copy->type != KVP11_OBJ_PRIVATE_KEY && copy->type != KVP11_OBJ_PUBLIC_KEY) || !copy->data)
        return KVX_ERR_DECODE_KEY;
    CK_ULONG keyType;
    KvXP11Bytes *modulus, *exponent, *params, *point;
    if (isPrivate) {
        auto* d = static_cast<KvXP11PrivateKeyObject*>(copy->data);
        keyType = d->keyType;
        // The two structures are distinct types with the same four fields, so pointers to those
        // fields let the rest of the function ignore the difference.
        modulus = &d->modulus, exponent = &d->publicExponent, params = &d->ecParams, point = &d->ecPoint;
    } else {
        auto* d = static_cast<KvXP11PublicKeyObject*>(copy->data);
        keyType = d->keyType;
        modulus = &d->modulus, exponent = &d->publicExponent, params = &d->ecParams, point = &d->ecPoint;
    }
    int rc = KVX_OK;
    RsaPtr rsa;
    EcPtr ec;
    if (keyType == CKK_RSA)
        rsa = tokenRsa(*modulus, *exponent, &rc);
    else if (keyType == CKK_EC)
        ec = tokenEc(*params, *point, isPrivate, &rc);
    else
        // A key OpenSSL cannot hold (an SM2 pair of another key type) gives no handle.
        rc = KVX_ERR_DECODE_KEY;
    if (rc != KVX_OK) return rc;
    PkeyPtr pkey;
    // From here the EVP_PKEY owns the key, and the key holds a plain pointer to a binding that
    // still belongs to the local owner.
    if ((rc = assignKey(rsa, ec, binding.get(), pkey)) != KVX_OK) return rc;
    rc = kvxCryptCreateHandle(
        out, isPrivate ? KVX_KIND_PRIVATE_KEY : KVX_KIND_PUBLIC_KEY, pkey.get(),
        isPrivate ? &kvASN1P11PrivateKeyMethod : &kvASN1P11PublicKeyMethod,
        const_cast<KvXCryptKeyMethod*>(isPrivate ? kvxCryptRSAPriMethod() : kvxCryptRSAPubMethod()));
    if (rc != KVX_OK) {
        // The key frees with the EVP_PKEY; the binding goes with the owner below.
        if (RSA* r = const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey.get()))) RSA_set_ex_data(r, 0, nullptr);
        // Both getters are tried without asking for the key type. The one that does not fit
        // returns null and queues an OpenSSL error, which is why the error queue is cleared
        // afterwards.
        if (EC_KEY* e = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pkey.get())))
            EC_KEY_set_ex_data(e, 0, nullptr);
        ERR_clear_error();
        return rc;
    }
    // The handle now owns the key and, through it, the binding. Disarming the borrow matters as
    // much as the two releases, as its destructor would otherwise strip the type data from a live
    // handle.
    pkey.release();
    binding.release();
    borrow.binding = nullptr;
    return KVX_OK;
}

}  // namespace

// The flags argument has no effect. On success the record keeps its other fields but its type data
// belongs to the handle.
int KvXP11Crypt_P11ToKeyHandle(KvXP11Session* session, KvXP11Object* record, int, KvXCryptHandle** out) {
    return keyHandle(session, record, false, out);
}

int kvp11BorrowedKeyHandle(KvXP11Session* session, KvXP11Object* record, KvXCryptHandle** out) {
    return keyHandle(session, record, true, out);
}

void kvp11ReleaseBorrowedKeyHandle(KvXCryptHandle* handle) {
    if (!handle || !handle->object) return;
    auto* pkey = static_cast<EVP_PKEY*>(handle->object);
    KvXP11KeyBinding* binding = nullptr;
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) binding = kvp11BindingOfRsa(EVP_PKEY_get0_RSA(pkey));
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC) binding = kvp11BindingOfEc(EVP_PKEY_get0_EC_KEY(pkey));
    // Detaching the type data turns the ordinary release below into one that frees the binding and
    // the object copy but not the owner's data.
    if (binding && binding->object) binding->object->data = nullptr;
    KvXCryptFreeHandle(handle);
}

// The record is always marked private, so the flags matter here only for the choice between label
// and hexadecimal ID.
int KvXP11Crypt_GetPrivateKey(KvXP11Session* session, const char* text, int flags, KvXCryptHandle** out) {
    return readKeyHandle(session, text, flags, KVP11_OBJ_PRIVATE_KEY, true, out);
}

int KvXP11Crypt_GetPublicKey(KvXP11Session* session, const char* text, CK_ULONG flags, KvXCryptHandle** out) {
    return readKeyHandle(session, text, static_cast<int>(flags), KVP11_OBJ_PUBLIC_KEY,
                         (flags & KVP11_FLAG_PRIVATE_PUBLIC_KEY) != 0, out);
}

// Matches by public values: the certificate's modulus and exponent against those of each private
// key listed. A certificate whose key is not RSA ends with KVX_ERR_DECODE_KEY before the token is
// asked.
int KvXP11Crypt_FindPrivateKey(KvXP11Session* session, KvXCryptHandle* cert, int, KvXCryptHandle** out) {
    if (!session || !out) return KVX_ERR_BAD_ARGUMENT;
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    PkeyPtr certKey(X509_get_pubkey(static_cast<X509*>(cert->object)));
    const RSA* certRsa = certKey ? EVP_PKEY_get0_RSA(certKey.get()) : nullptr;
    if (!certRsa) return KVX_ERR_DECODE_KEY;
    const BIGNUM *n = nullptr, *e = nullptr;
    // n and e point into the certificate's key, so certKey has to outlive the loop.
    RSA_get0_key(certRsa, &n, &e, nullptr);
    KvXP11Object filter{};
    filter.type = KVP11_OBJ_PRIVATE_KEY;
    filter.isPrivate = 1;
    KvXP11Object* list = nullptr;
    CK_ULONG count = 0;
    const CK_ULONG listed = KvXP11_GetObjectList(session, &filter, &list, &count);
    if (listed != KVP11_RTN_OK) return static_cast<int>(listed);
    int rc = KVX_ERR_NOT_PRESENT;
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* key = static_cast<const KvXP11PrivateKeyObject*>(list[i].data);
        if (!key || key->keyType != CKK_RSA) continue;
        // Comparing numbers instead of bytes makes leading zeros irrelevant: an exponent stored as
        // 00 01 00 01 equals 01 00 01, both 65537.
        kvx_ptr<BIGNUM, BN_free> kn(
            BN_bin2bn(key->modulus.data, static_cast<int>(key->modulus.length), nullptr));
        kvx_ptr<BIGNUM, BN_free> ke(
            BN_bin2bn(key->publicExponent.data, static_cast<int>(key->publicExponent.length), nullptr));
        if (!kn || !ke || BN_cmp(kn.get(), n) != 0 || BN_cmp(ke.get(), e) != 0) continue;
        // The conversion takes the record's type data, so the list release spares it.
        rc = KvXP11Crypt_P11ToKeyHandle(session, &list[i], 0, out);
        break;
    }
    KvXP11_ReleaseObjectList(list, count);
    return rc;
}

// The cipher is chosen before the record is touched, so a refused type or mode leaves its type
// data in place. After the binding is made, a failure frees that data.
int KvXP11Crypt_P11SymToKeyHandle(KvXP11Session* session, KvXP11Object* record, int keyType, int mode,
                                  KvXCryptHandle** out) {
    if (!session || !record || !out) return KVX_ERR_BAD_ARGUMENT;
    const EVP_CIPHER* cipher = symCipher(keyType, mode);
    if (!cipher) return KVX_ERR_BAD_ARGUMENT;
    BindingPtr binding = moveIntoBinding(session, record);
    if (!binding) return KVX_ERR_MEMORY;
    kvx_mem_ptr<KvXCryptSymKey> key(static_cast<KvXCryptSymKey*>(KvCryptMemAlloc(sizeof(KvXCryptSymKey))));
    if (!key) return KVX_ERR_MEMORY;
    key->context = EVP_CIPHER_CTX_new();
    if (!key->context) return KVX_ERR_MEMORY;
    // OpenSSL refuses ciphers in key-wrap mode on a context without this flag.
    EVP_CIPHER_CTX_set_flags(key->context, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // The context gets its cipher before the binding, so this call reaches no token.
    if (!EVP_CipherInit_ex(key->context, cipher, nullptr, nullptr, nullptr, 1)) {
        // The smart pointer around key covers the structure's memory, not the context inside it,
        // so the failure paths free the context themselves.
        EVP_CIPHER_CTX_free(key->context);
        return KVX_ERR_MEMORY;
    }
    EVP_CIPHER_CTX_set_app_data(key->context, binding.get());
    const int rc = kvxCryptCreateHandle(out, KVX_KIND_SYMKEY, key.get(), nullptr, nullptr);
    if (rc != KVX_OK) {
        // The local owner is about to free the binding, so the context must not show it to code
        // that runs during the context's own cleanup.
        EVP_CIPHER_CTX_set_app_data(key->context, nullptr);
        EVP_CIPHER_CTX_free(key->context);
        return rc;
    }
    key.release();
    binding.release();
    return KVX_OK;
}

int KvXP11Crypt_GetSymmetricKey(KvXP11Session* session, const char* label, int keyType, int isPrivate,
                                int mode, KvXCryptHandle** out) {
    if (!session || !label || !*label || !out) return KVX_ERR_BAD_ARGUMENT;
    const CK_ULONG type = symObjectType(keyType);
    if (type == 0) return KVX_ERR_BAD_ARGUMENT;
    KvXP11Object record{};
    record.type = type;
    record.isPrivate = isPrivate ? 1 : 0;
    std::strncpy(record.label, label, sizeof record.label - 1);
    int rc = static_cast<int>(KvXP11_ReadObject(session, &record));
    // RC4 has no token cipher here.
    if (rc == KVX_OK && keyType == 4) rc = KVX_ERR_BAD_ARGUMENT;
    if (rc == KVX_OK) rc = KvXP11Crypt_P11SymToKeyHandle(session, &record, keyType, mode, out);
    KvXP11_FreeObject(&record);
    return rc;
}

// Reads the object handle out of the binding and transfers no ownership. A key without a binding,
// a zero object handle and a null out all give the same wrong-kind code.
int KvXP11Crypt_TransKeyToP11hKey(KvXCryptHandle* handle, CK_OBJECT_HANDLE* out) {
    if (int rc = KVX_HANDLE_CHECK(handle, KVX_KIND_SYMKEY, "hKey")) return rc;
    auto* key = static_cast<KvXCryptSymKey*>(handle->object);
    auto* binding = key && key->context
                        ? static_cast<KvXP11KeyBinding*>(EVP_CIPHER_CTX_get_app_data(key->context))
                        : nullptr;
    if (!binding || !binding->object || binding->object->handle == 0 || !out) return KVX_ERR_WRONG_KIND;
    *out = binding->object->handle;
    return KVX_OK;
}
