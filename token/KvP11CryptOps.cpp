/* Crypto operations on the token: digests, one-shot sign/encrypt/decrypt,
 * key derivation and ECDH, and streaming ciphers. No plaintext, key value or
 * derived secret is ever logged. */
#include <algorithm>
#include <cstring>
#include <vector>

#include "KvP11Lib.h"
#include "Secret.h"

namespace {

// Ties the caller's mode to the digest mechanism for KvXP11_DigestInit and to the key derivation
// function for KvXP11_ECDHComputeKey.
struct HashRow {
    CK_ULONG mode;
    CK_MECHANISM_TYPE digest;
    CK_ULONG kdf;
};
constexpr HashRow kHashModes[] = {
    {KVP11_HASH_MD5, CKM_MD5, CKD_NULL},
    {KVP11_HASH_SHA1, CKM_SHA_1, CKD_SHA1_KDF},
    {KVP11_HASH_SHA224, CKM_SHA224, CKD_SHA224_KDF},
    {KVP11_HASH_SHA256, CKM_SHA256, CKD_SHA256_KDF},
    {KVP11_HASH_SHA384, CKM_SHA384, CKD_SHA384_KDF},
    {KVP11_HASH_SHA512, CKM_SHA512, CKD_SHA512_KDF},
};

// Null for a mode that is not in the table: KvXP11_DigestInit refuses it, while
// KvXP11_ECDHComputeKey goes on with CKD_NULL.
const HashRow* hashRow(CK_ULONG mode) {
    for (const HashRow& row : kHashModes)
        if (row.mode == mode) return &row;
    return nullptr;
}

// Parameters of a PSS mechanism, found by the selector that KvXP11_Encrypt also uses as the
// mechanism number. In each row the hash and the mask function share one digest, and the salt is
// as long as its output, such as 48 bytes for SHA-384.
struct PssRow {
    int selector;
    CK_RSA_PKCS_PSS_PARAMS params;
};
// The bare PSS mechanism gets SHA-256 parameters, as the middleware expects.
constexpr PssRow kPss[] = {
    {0x0D, {CKM_SHA256, CKG_MGF1_SHA256, 32}}, {0x0E, {CKM_SHA_1, CKG_MGF1_SHA1, 20}},
    {0x43, {CKM_SHA256, CKG_MGF1_SHA256, 32}}, {0x44, {CKM_SHA384, CKG_MGF1_SHA384, 48}},
    {0x45, {CKM_SHA512, CKG_MGF1_SHA512, 64}}, {0x47, {CKM_SHA224, CKG_MGF1_SHA224, 28}},
};

/* DER of the SM2 curve's object identifier 1.2.156.10197.1.301. */
constexpr unsigned char kSm2Params[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

bool isSm2(const KvXP11Bytes& params) {
    return kvp11IsSm2(params.data, params.length);
}

/* Class searched by the one-shot functions; false for other types. */
bool oneShotClass(CK_ULONG type, CK_OBJECT_CLASS* cls) {
    if (type == KVP11_OBJ_PUBLIC_KEY)
        *cls = CKO_PUBLIC_KEY;
    else if (type == KVP11_OBJ_PRIVATE_KEY)
        *cls = CKO_PRIVATE_KEY;
    else if (type == KVP11_OBJ_DES || type == KVP11_OBJ_DES2 || type == KVP11_OBJ_DES3 ||
             type == KVP11_OBJ_AES || type == KVP11_OBJ_RC4)
        *cls = CKO_SECRET_KEY;
    else
        return false;
    return true;
}

}  // namespace

// Compares only the leading 10 bytes, so longer parameters that begin with this identifier match
// too; null or shorter ones do not.
bool kvp11IsSm2(const unsigned char* params, CK_ULONG length) {
    return params && length >= sizeof kSm2Params && std::memcmp(params, kSm2Params, sizeof kSm2Params) == 0;
}

// Fills key->handle by a search. A record whose handle is already set is taken as it is, so the
// handle must be cleared before the record is reused for another key. The search matches class,
// token storage, the private flag and the label; the key type joins in only when the caller gives
// one.
CK_ULONG kvp11LookupKey(KvXP11Session* session, KvXP11Object* key, CK_OBJECT_CLASS cls, bool labelNul,
                        CK_KEY_TYPE keyType) {
    if (key->handle) return KVP11_RTN_OK;
    KvP11Template tmpl;
    tmpl.addULong(CKA_CLASS, cls);
    tmpl.addBool(CKA_TOKEN, true);
    tmpl.addBool(CKA_PRIVATE, key->isPrivate == 1);
    if (labelNul)
        tmpl.addLabel(session, key->label);
    else
        tmpl.add(CKA_LABEL, key->label, std::strlen(key->label));
    if (keyType != CK_UNAVAILABLE_INFORMATION) tmpl.addULong(CKA_KEY_TYPE, keyType);
    return kvp11FindOne(session, tmpl.data(), tmpl.size(), &key->handle);
}

namespace {

// Only a record with isPrivate equal to 1 needs the user's login; PKCS#11 lets public objects be
// used without it.
bool needsLogin(const KvXP11Session* session, const KvXP11Object* key) {
    return key->isPrivate == 1 && !kvp11LoggedIn(session);
}

}  // namespace

/* A length query (no output buffer) leaves the module's operation open, so it
 * is completed into a scratch buffer that is wiped: the next operation on the
 * session must not meet a stale one. */
CK_RV kvp11OneShot(KvP11OneShotCall call, CK_SESSION_HANDLE session, const unsigned char* data,
                   CK_ULONG length, unsigned char* out, CK_ULONG* outLength) {
    unsigned char* in = const_cast<unsigned char*>(data);
    CK_RV rv = call(session, in, length, out, outLength);
    if (rv != CKR_OK || out) return rv;
    // As large as the length just reported, but at least 1: an empty buffer could give a null
    // pointer and turn the second call into another length query.
    Kalmora::WipedBytes scratch(*outLength ? *outLength : 1);
    CK_ULONG scratchLength = scratch.size();
    // The result is ignored, because the caller asked only for the length, which already stands in
    // *outLength.
    call(session, in, length, scratch.data(), &scratchLength);
    return rv;
}

// Opens a digest on the session. The running state is held by the module, so KvXP11_DigestUpdate
// and KvXP11_DigestFinal must follow on the same session.
CK_ULONG KvXP11_DigestInit(KvXP11Session* session, CK_ULONG mode) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    const HashRow* row = hashRow(mode);
    if (!row) {
        KVLOG_E("Mode : %lX", mode);
        return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    }
    CK_MECHANISM mechanism{row->digest, nullptr, 0};
    return KvXP11_ErrorCode(__func__, session->binding->C_DigestInit(session->handle, &mechanism));
}

CK_ULONG KvXP11_DigestUpdate(KvXP11Session* session, const unsigned char* data, CK_ULONG length) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    return KvXP11_ErrorCode(__func__, session->binding->C_DigestUpdate(
                                          session->handle, const_cast<unsigned char*>(data), length));
}

// With a null out the PKCS#11 call only reports the length and leaves the digest open, so a second
// call with a buffer has to follow.
CK_ULONG KvXP11_DigestFinal(KvXP11Session* session, unsigned char* out, CK_ULONG* outLength) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    return KvXP11_ErrorCode(__func__, session->binding->C_DigestFinal(session->handle, out, outLength));
}

CK_ULONG KvXP11_Encrypt(KvXP11Session* session, KvXP11Object* key, const unsigned char* data, CK_ULONG length,
                        unsigned char* out, CK_ULONG* outLength, int selector) {
    if (!key || !outLength) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    if (key->handle)
        KVLOG_D("hObject:%lX", key->handle);
    else
        KVLOG_D("Label:'%s'", key->label);
    CK_RSA_PKCS_PSS_PARAMS pss{};
    CK_MECHANISM mechanism{selector == 0 ? CKM_RSA_PKCS : static_cast<CK_MECHANISM_TYPE>(selector), nullptr,
                           0};
    for (const PssRow& row : kPss)
        if (row.selector == selector) {
            pss = row.params;
            // The mechanism keeps a pointer to pss, which is why pss is declared outside the loop:
            // the init call further down still reads it.
            mechanism.pParameter = &pss;
            mechanism.ulParameterLen = sizeof pss;
        }
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    CK_OBJECT_CLASS cls = 0;
    if (!oneShotClass(key->type, &cls)) {
        KVLOG_E("Object Type : %lX", key->type);
        return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    }
    // Tested before the search, since PKCS#11 hides private objects until login and the search
    // would report a missing key instead.
    if (needsLogin(session, key)) return KvXP11_ErrorCode(__func__, CKR_USER_NOT_LOGGED_IN);
    CK_ULONG rv = kvp11LookupKey(session, key, cls);
    if (rv != KVP11_RTN_OK) return KvXP11_ErrorCode(__func__, rv);
    KvXP11FunctionList* f = session->binding;
    if (cls == CKO_PRIVATE_KEY) {
        const auto* priv = static_cast<const KvXP11PrivateKeyObject*>(key->data);
        // Curve parameters mark an EC key. The whole mechanism is then replaced, together with any
        // PSS parameter, since an RSA mechanism does not fit such a key.
        if (priv && priv->ecParams.data) {
            mechanism = {isSm2(priv->ecParams) ? KVP11_CKM_VENDOR_SM2 : CKM_ECDSA, nullptr, 0};
        }
        KVLOG_D("Mechanism:%lX", mechanism.mechanism);
        KVLOG_D("Session:%lX", session->handle);
        rv = f->C_SignInit(session->handle, &mechanism, key->handle);
        if (rv != CKR_OK) {
            KVLOG_E("C_SignInit %lX", rv);
            return KvXP11_ErrorCode(__func__, rv);
        }
        const unsigned long start = kvlog_time();
        rv = kvp11OneShot(f->C_Sign, session->handle, data, length, out, outLength);
        KVLOG_D("Sign TimeCost:%lu", kvlog_time() - start);
        if (rv != CKR_OK) KVLOG_E("C_Sign %lX", rv);
    } else if (cls == CKO_PUBLIC_KEY) {
        KVLOG_D("Session:%lX", session->handle);
        rv = f->C_EncryptInit(session->handle, &mechanism, key->handle);
        if (rv == CKR_OK) rv = kvp11OneShot(f->C_Encrypt, session->handle, data, length, out, outLength);
        if (rv != CKR_OK) KVLOG_E("C_Encrypt %lX", rv);
    } else {
        // No init call comes first: the session must already have an encryption open, such as one
        // from KvXP11_EncryptInit, which also sets mode and IV.
        rv = kvp11OneShot(f->C_Encrypt, session->handle, data, length, out, outLength);
    }
    if (rv == CKR_OK && out) KVLOG_DUMP(KVLOG_DEBUG, "Encrypted Data", out, *outLength);
    return KvXP11_ErrorCode(__func__, rv);
}

// Mirrors KvXP11_Encrypt: a private key decrypts, a public key recovers the data from a signature,
// and a secret key uses the decryption already open on the session. Selector 3 picks raw RSA,
// which leaves any padding in the output; every other value means PKCS#1 v1.5.
CK_ULONG KvXP11_Decrypt(KvXP11Session* session, KvXP11Object* key, const unsigned char* data, CK_ULONG length,
                        unsigned char* out, CK_ULONG* outLength, int selector) {
    if (!key || !outLength) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    CK_MECHANISM mechanism{selector == 3 ? CKM_RSA_X_509 : CKM_RSA_PKCS, nullptr, 0};
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    CK_OBJECT_CLASS cls = 0;
    if (!oneShotClass(key->type, &cls)) {
        KVLOG_E("Object Type : %lX", key->type);
        return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    }
    if (needsLogin(session, key)) return KvXP11_ErrorCode(__func__, CKR_USER_NOT_LOGGED_IN);
    if (!key->handle) KVLOG_D("Label:'%s'", key->label);
    CK_ULONG rv = kvp11LookupKey(session, key, cls);
    if (rv != KVP11_RTN_OK) return KvXP11_ErrorCode(__func__, rv);
    KvXP11FunctionList* f = session->binding;
    if (cls == CKO_PUBLIC_KEY) {
        rv = f->C_VerifyRecoverInit(session->handle, &mechanism, key->handle);
        if (rv == CKR_OK)
            rv = kvp11OneShot(f->C_VerifyRecover, session->handle, data, length, out, outLength);
    } else {
        KVLOG_D("Session:%lX", session->handle);
        const unsigned long start = kvlog_time();
        // A secret key skips the init and takes CKR_OK, so that C_Decrypt runs on the operation
        // opened earlier.
        rv = cls == CKO_PRIVATE_KEY ? f->C_DecryptInit(session->handle, &mechanism, key->handle) : CKR_OK;
        if (rv == CKR_OK) rv = kvp11OneShot(f->C_Decrypt, session->handle, data, length, out, outLength);
        KVLOG_D("Decrypt %lX TimeCost:%lu", rv, kvlog_time() - start);
    }
    return KvXP11_ErrorCode(__func__, rv);
}

// Derives a generic secret from a DES or AES key, with data as the mechanism's input, and reads
// its value into out. On entry *keyLength is both the length to derive and the room in out; after
// the read it is the length the module reported.
CK_ULONG KvXP11_DeriveKey(KvXP11Session* session, KvXP11Object* baseKey, const unsigned char* data,
                          CK_ULONG dataLength, CK_MECHANISM_TYPE mechanismType, CK_ULONG* keyLength,
                          unsigned char* out) {
    if (!baseKey || !keyLength) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    CK_KEY_TYPE keyType = 0;
    if (baseKey->type != KVP11_OBJ_DES && baseKey->type != KVP11_OBJ_DES2 &&
        baseKey->type != KVP11_OBJ_DES3 && baseKey->type != KVP11_OBJ_AES) {
        KVLOG_E("Object Type : %lX", baseKey->type);
        return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    }
    // The key type narrows the search, so that keys of different types under one label are told
    // apart.
    kvp11ClassOf(baseKey->type, nullptr, &keyType);
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    if (needsLogin(session, baseKey)) return KvXP11_ErrorCode(__func__, CKR_USER_NOT_LOGGED_IN);
    CK_ULONG rv = kvp11LookupKey(session, baseKey, CKO_SECRET_KEY, false, keyType);
    if (rv != KVP11_RTN_OK) return KvXP11_ErrorCode(__func__, rv);
    CK_KEY_DERIVATION_STRING_DATA param{const_cast<unsigned char*>(data), dataLength};
    CK_MECHANISM mechanism{mechanismType, &param, sizeof param};
    KvP11Template tmpl;
    tmpl.addULong(CKA_CLASS, CKO_SECRET_KEY);
    // The result lives only in the session and is not marked sensitive, because its value is read
    // back below and PKCS#11 refuses to reveal a sensitive one.
    tmpl.addBool(CKA_TOKEN, false);
    tmpl.addBool(CKA_PRIVATE, baseKey->isPrivate == 1);
    tmpl.addBool(CKA_SENSITIVE, false);
    tmpl.addULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    tmpl.addULong(CKA_VALUE_LEN, *keyLength);
    CK_OBJECT_HANDLE derived = 0;
    rv = session->binding->C_DeriveKey(session->handle, &mechanism, baseKey->handle, tmpl.data(), tmpl.size(),
                                       &derived);
    if (rv != CKR_OK) {
        KVLOG_E("C_DeriveKey %lX", rv);
        return KvXP11_ErrorCode(__func__, rv);
    }
    CK_ATTRIBUTE value{CKA_VALUE, out, *keyLength};
    // *keyLength is taken from this call even when it fails, and PKCS#11 then sets the field to
    // CK_UNAVAILABLE_INFORMATION, so callers must look at the return code first.
    rv = session->binding->C_GetAttributeValue(session->handle, derived, &value, 1);
    if (rv != CKR_OK) KVLOG_E("C_GetAttributeValue %lX", rv);
    *keyLength = value.ulValueLen;
    return KvXP11_ErrorCode(__func__, rv);
}

// Reads a key whose value cannot be fetched as an attribute: a temporary triple-DES key wraps it
// on the token, then decrypts the wrapped bytes as plain data into out. On entry *outLength is the
// room in out. Once the library check has passed, the key handed in is destroyed whether or not
// the steps work, so its handle must not be used again.
CK_RV KvXP11_ReadSensitiveKey(KvXP11Session* session, CK_OBJECT_HANDLE key, unsigned char* out,
                              CK_ULONG* outLength) {
    if (!session || !session->binding) return KVP11_RTN_LIBRARY_NOT_LOAD;
    KvXP11FunctionList* f = session->binding;
    CK_MECHANISM generate{CKM_DES3_KEY_GEN, nullptr, 0};
    KvP11Template tmpl;
    tmpl.addULong(CKA_CLASS, CKO_SECRET_KEY);
    tmpl.addBool(CKA_TOKEN, false);
    tmpl.addBool(CKA_ENCRYPT, true);
    tmpl.addBool(CKA_DECRYPT, true);
    tmpl.addBool(CKA_WRAP, true);
    tmpl.addBool(CKA_UNWRAP, true);
    CK_OBJECT_HANDLE temporary = 0;
    CK_RV rv = f->C_GenerateKey(session->handle, &generate, tmpl.data(), tmpl.size(), &temporary);
    // There is no return here: the later steps are skipped through rv, and control still reaches
    // C_DestroyObject at the end.
    if (rv != CKR_OK) {
        kvp11LogTemplate(tmpl.data(), tmpl.size());
        kvp11LogFailure(__func__, rv);
    }
    KVLOG_D("C_GenerateKey %lX", rv);
    // Any IV serves, as long as wrap and decrypt share it.
    unsigned char iv[8] = {0x4B, 0x61, 0x6C, 0x6D, 0x6F, 0x72, 0x61, 0x21};
    // The padded mode takes values whose length is not a multiple of 8: a 20-byte key is wrapped
    // into 24 bytes, and the decryption takes the padding off again.
    CK_MECHANISM wrap{CKM_DES3_CBC_PAD, iv, sizeof iv};
    unsigned char wrapped[256];
    CK_ULONG wrappedLength = sizeof wrapped;
    if (rv == CKR_OK) {
        rv = f->C_WrapKey(session->handle, &wrap, temporary, key, wrapped, &wrappedLength);
        KVLOG_D("C_WrapKey %lX", rv);
    }
    if (rv == CKR_OK) {
        rv = f->C_DecryptInit(session->handle, &wrap, temporary);
        KVLOG_D("C_DecryptInit %lX", rv);
    }
    if (rv == CKR_OK) {
        rv = f->C_Decrypt(session->handle, wrapped, wrappedLength, out, outLength);
        KVLOG_D("C_Decrypt %lX", rv);
    }
    Kalmora::wipe(wrapped, sizeof wrapped);
    // The key read is consumed, whatever happened.
    f->C_DestroyObject(session->handle, key);
    return rv;
}

// Computes a shared secret with the peer's point on the token and copies it to out. Tokens differ
// in what they accept, so the derivation is repeated with one thing changed at a time: the
// mechanism, the value in the template, the sensitive flag, the form of the point. A null or zero
// key length means 32 bytes, and out needs room for the full length.
CK_ULONG KvXP11_ECDHComputeKey(KvXP11Session* session, KvXP11Object* privateKey, const unsigned char* point,
                               CK_ULONG pointLength, const unsigned char* sharedData, CK_ULONG sharedLength,
                               CK_ULONG kdfMode, unsigned char* out, const CK_ULONG* keyLength) {
    if (!privateKey || !point || !out) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    // The first public-data form holds the point behind two bytes in a
    // 256-byte field: a longer point is refused rather than written past it.
    if (pointLength == 0 || pointLength > 254) {
        KVLOG_E("Point length %lu", pointLength);
        return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    }
    const CK_ULONG length = keyLength && *keyLength > 0 ? *keyLength : 32;
    const HashRow* row = hashRow(kdfMode);
    // A mode outside the table gives CKD_NULL, which applies no derivation function to the shared
    // value.
    const CK_ULONG kdf = row ? row->kdf : CKD_NULL;
    // Packs the point behind the tag 04 and one length byte. An uncompressed P-256 point of 65
    // bytes becomes 04 41 followed by the point, 67 bytes in all.
    std::vector<unsigned char> publicData{0x04, static_cast<unsigned char>(pointLength)};
    publicData.insert(publicData.end(), point, point + pointLength);
    const bool shared = sharedData && sharedLength;
    KVLOG_DUMP(KVLOG_DEBUG, "EphemeralPubKey", point, pointLength);
    KVLOG_DUMP(KVLOG_DEBUG, "pPublicData", publicData.data(), publicData.size());
    if (shared) KVLOG_DUMP(KVLOG_DEBUG, "pSharedData", sharedData, sharedLength);
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    if (needsLogin(session, privateKey)) return KvXP11_ErrorCode(__func__, CKR_USER_NOT_LOGGED_IN);
    CK_ULONG rv = kvp11LookupKey(session, privateKey, CKO_PRIVATE_KEY, false);
    if (rv != KVP11_RTN_OK) return KvXP11_ErrorCode(__func__, rv);

    CK_ECDH1_DERIVE_PARAMS params{kdf, shared ? sharedLength : 0,
                                  shared ? const_cast<unsigned char*>(sharedData) : nullptr,
                                  static_cast<CK_ULONG>(publicData.size()), publicData.data()};
    CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
    KvP11Template tmpl;
    tmpl.addULong(CKA_CLASS, CKO_SECRET_KEY);
    tmpl.addBool(CKA_TOKEN, false);
    tmpl.addBool(CKA_PRIVATE, false);
    tmpl.addBool(CKA_SENSITIVE, false);
    tmpl.addBool(CKA_EXTRACTABLE, true);
    tmpl.addULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    tmpl.addULong(CKA_VALUE_LEN, length);
    // The value goes in last, and drop() takes it out again for tokens that refuse it.
    tmpl.add(CKA_VALUE, out, length);
    KvXP11FunctionList* f = session->binding;
    CK_OBJECT_HANDLE derived = 0;
    // Captures by reference, so each call uses the mechanism, parameters and template as they
    // stand after the latest change.
    auto derive = [&] {
        return f->C_DeriveKey(session->handle, &mechanism, privateKey->handle, tmpl.data(), tmpl.size(),
                              &derived);
    };
    rv = derive();
    KVLOG_D("C_DeriveKey %lX", rv);
    if (rv == CKR_MECHANISM_INVALID) {
        mechanism.mechanism = KVP11_CKM_ECDH_ALTERNATIVE;
        rv = derive();
    }
    // SoftHSM refuses a value in the template with CKR_ATTRIBUTE_READ_ONLY.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_READ_ONLY) {
        tmpl.drop();
        rv = derive();
    }
    // Here the token gets a second chance with a sensitive result. Entry 3 of the template is
    // CKA_SENSITIVE, after class, token and private, so the order of the add calls above must
    // stay. The value of such a key cannot be read directly, so KvXP11_ReadSensitiveKey fetches it
    // and destroys the derived key.
    if (rv == CKR_ATTRIBUTE_VALUE_INVALID) {
        CK_BBOOL sensitive = CK_TRUE;
        tmpl[3].pValue = &sensitive;
        rv = derive();
        if (rv == CKR_OK) {
            CK_ULONG outLength = length;
            rv = KvXP11_ReadSensitiveKey(session, derived, out, &outLength);
            if (rv != CKR_OK) KVLOG_E("KvXP11_ReadSensitiveKey %lX", rv);
        }
        return KvXP11_ErrorCode(__func__, rv);
    }
    if (rv != CKR_OK) {
        // Tokens differ in the form of the peer point: bare, then without 0x04.
        KVLOG_D("hObject %lX", privateKey->handle);
        params.pPublicData = const_cast<unsigned char*>(point);
        params.ulPublicDataLen = pointLength;
        rv = derive();
        if (rv != CKR_OK) {
            KVLOG_E("C_DeriveKey %lX", rv);
            // For an uncompressed point of 65 bytes this passes the 64 bytes of its two
            // coordinates.
            params.pPublicData = const_cast<unsigned char*>(point) + 1;
            params.ulPublicDataLen = pointLength - 1;
            rv = derive();
            if (rv != CKR_OK) KVLOG_E("C_DeriveKey %lX", rv);
        }
    }
    if (rv == CKR_OK) {
        KVLOG_D("ulKeyLen %lu", length);
        CK_ATTRIBUTE value{CKA_VALUE, out, length};
        rv = f->C_GetAttributeValue(session->handle, derived, &value, 1);
        if (rv != CKR_OK) KVLOG_E("C_GetAttributeValue %lX", rv);
    }
    return KvXP11_ErrorCode(__func__, rv);
}

/* ---------------- streaming ---------------- */

namespace {

// Keeps the mechanism together with the parameter records it may point to. Those pointers lead
// into the object itself, so it is filled by reference and must not be copied afterwards.
struct CipherParams {
    CK_MECHANISM mechanism{};
    KvXP11GcmParams gcmDraft{};
    CK_GCM_PARAMS gcm{};
    CK_AES_CTR_PARAMS ctr{};
};

/* Mechanism and parameter of a mode for the record's type; false when the
 * mode is not allowed for the type and direction. */
bool cipherMechanism(const KvXP11Object* key, CK_ULONG mode, bool encrypt, const unsigned char* aad,
                     CK_ULONG aadLength, CipherParams& p) {
    // The IV stays in the key record and the CBC and GCM parameters only point at it, so the
    // record must not change until the init call has run. A record without data gives a null IV of
    // length 0.
    const auto* secret = static_cast<const KvXP11SecretKeyObject*>(key->data);
    unsigned char* iv = secret ? secret->iv.data : nullptr;
    const CK_ULONG ivLength = secret ? secret->iv.length : 0;
    auto withIv = [&](CK_MECHANISM_TYPE type) {
        p.mechanism = {type, iv, ivLength};
        return true;
    };
    auto plain = [&](CK_MECHANISM_TYPE type) {
        p.mechanism = {type, nullptr, 0};
        return true;
    };
    switch (key->type) {
        // RC4 has a single mechanism here, so the mode is not looked at.
        case KVP11_OBJ_RC4:
            return plain(CKM_RC4);
        case KVP11_OBJ_DES:
            if (mode == KVP11_MODE_DES_ECB) return plain(CKM_DES_ECB);
            if (mode == KVP11_MODE_DES_CBC) return withIv(CKM_DES_CBC);
            if (mode == KVP11_MODE_DES_CBC_PAD) return withIv(CKM_DES_CBC_PAD);
            return false;
        case KVP11_OBJ_DES2:
        case KVP11_OBJ_DES3:
            if (mode == KVP11_MODE_DES3_ECB) return plain(CKM_DES3_ECB);
            if (mode == KVP11_MODE_DES3_CBC) return withIv(CKM_DES3_CBC);
            if (mode == KVP11_MODE_DES3_CBC_PAD) return withIv(CKM_DES3_CBC_PAD);
            return false;
        case KVP11_OBJ_AES:
            switch (mode) {
                case KVP11_MODE_AES_ECB:
                    return plain(CKM_AES_ECB);
                case KVP11_MODE_AES_CBC:
                    return withIv(CKM_AES_CBC);
                case KVP11_MODE_AES_CBC_PAD:
                    return withIv(CKM_AES_CBC_PAD);
                case KVP11_MODE_AES_GCM:
                    KVLOG_DUMP(KVLOG_DEBUG, "IV", iv, ivLength);
                    KVLOG_DUMP(KVLOG_DEBUG, "AAD", aad, aadLength);
                    // Both layouts of the GCM record are filled, and the mechanism starts with the
                    // draft one; cipherInit switches to the other when the module refuses it. The
                    // tag has 128 bits, and the IV length in bits is the byte count times 8: 12
                    // bytes give 96.
                    p.gcmDraft = {iv, ivLength, const_cast<unsigned char*>(aad), aad ? aadLength : 0, 128};
                    p.gcm = {iv, ivLength, ivLength * 8, const_cast<unsigned char*>(aad), aad ? aadLength : 0,
                             128};
                    p.mechanism = {CKM_AES_GCM, &p.gcmDraft, sizeof p.gcmDraft};
                    return true;
                case KVP11_MODE_AES_CTR:
                    // A longer IV than the counter block is cut to its 16 bytes.
                    p.ctr.ulCounterBits = 32;
                    // A shorter IV fills the front of the zeroed block: 12 bytes leave the last 4,
                    // which are the 32 counter bits, at 0.
                    if (iv) std::memcpy(p.ctr.cb, iv, std::min<CK_ULONG>(ivLength, sizeof p.ctr.cb));
                    p.mechanism = {CKM_AES_CTR, &p.ctr, sizeof p.ctr};
                    return true;
                case KVP11_MODE_AES_KEY_WRAP:
                    // Allowed for decryption only; for encryption the result is false and
                    // cipherInit reports the mode as unsupported.
                    return !encrypt && plain(CKM_AES_KEY_WRAP);
                case KVP11_MODE_AES_VENDOR_0:
                    return plain(KVP11_CKM_VENDOR_AES_0);
                case KVP11_MODE_AES_VENDOR_1:
                    return !encrypt && plain(KVP11_CKM_VENDOR_AES_1);
                default:
                    return false;
            }
        default:
            return false;
    }
}

// Common body of both init functions, where name is the public function for the error report. Type
// and mode are checked before the session is touched; then the key is looked up and the operation
// opened, for the Update and Final functions to continue.
CK_ULONG cipherInit(KvXP11Session* session, CK_ULONG mode, KvXP11Object* key, const unsigned char* aad,
                    CK_ULONG aadLength, bool encrypt, const char* name) {
    if (!key) return KvXP11_ErrorCode(name, KVP11_RTN_ARGUMENTS_BAD);
    KVLOG_D("Label:'%s'", key->label);
    KVLOG_D("Object Type:'%lX'", key->type);
    KVLOG_D("Mode:'%lX'", mode);
    // Only the low 12 bits choose the mode, so 0x1005 is handled as 0x005; the log line above
    // still shows the full value.
    mode &= 0xFFF;
    const bool known = key->type == KVP11_OBJ_DES || key->type == KVP11_OBJ_DES2 ||
                       key->type == KVP11_OBJ_DES3 || key->type == KVP11_OBJ_AES ||
                       key->type == KVP11_OBJ_RC4;
    if (!known) {
        KVLOG_E("Object Type : %lX", key->type);
        return KvXP11_ErrorCode(name, CKR_FUNCTION_NOT_SUPPORTED);
    }
    CipherParams params;
    if (!cipherMechanism(key, mode, encrypt, aad, aadLength, params)) {
        KVLOG_E("Mode : %lX", mode);
        return KvXP11_ErrorCode(name, CKR_FUNCTION_NOT_SUPPORTED);
    }
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    CK_ULONG rv = kvp11LookupKey(session, key, CKO_SECRET_KEY);
    if (rv != KVP11_RTN_OK) return KvXP11_ErrorCode(name, rv);
    KVLOG_D("Session:%lX", session->handle);
    KvXP11FunctionList* f = session->binding;
    auto init = [&] {
        const CK_RV r = encrypt ? f->C_EncryptInit(session->handle, &params.mechanism, key->handle)
                                : f->C_DecryptInit(session->handle, &params.mechanism, key->handle);
        KVLOG_D("%s %lX", encrypt ? "C_EncryptInit" : "C_DecryptInit", r);
        return r;
    };
    rv = init();
    // Modules of the current standard want the GCM record with its IV-bits field.
    // SoftHSM answers the draft layout with CKR_ARGUMENTS_BAD.
    if ((rv == CKR_MECHANISM_PARAM_INVALID || rv == CKR_ARGUMENTS_BAD) &&
        params.mechanism.mechanism == CKM_AES_GCM) {
        // Only the layout changes: IV, additional data and tag length are the same in both
        // records, so the retry asks for the same operation.
        params.mechanism = {CKM_AES_GCM, &params.gcm, sizeof params.gcm};
        rv = init();
    }
    return KvXP11_ErrorCode(name, rv);
}

}  // namespace

// Opens a streaming encryption with the IV from the key record; aad is used in GCM mode only.
CK_ULONG KvXP11_EncryptInit(KvXP11Session* session, CK_ULONG mode, KvXP11Object* key,
                            const unsigned char* aad, CK_ULONG aadLength) {
    return cipherInit(session, mode, key, aad, aadLength, true, __func__);
}

// Accepts the same modes as KvXP11_EncryptInit and, in addition, AES key wrap and
// KVP11_MODE_AES_VENDOR_1.
CK_ULONG KvXP11_DecryptInit(KvXP11Session* session, CK_ULONG mode, KvXP11Object* key,
                            const unsigned char* aad, CK_ULONG aadLength) {
    return cipherInit(session, mode, key, aad, aadLength, false, __func__);
}

// Passes one piece to the encryption open on the session; the module holds the state, so pieces
// must come in order. On entry *outLength is the room in out, on success the count written. Block
// modes may hold bytes back, so a piece can yield 0 bytes.
CK_ULONG KvXP11_EncryptUpdate(KvXP11Session* session, const unsigned char* data, CK_ULONG length,
                              unsigned char* out, CK_ULONG* outLength) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    KVLOG_D("Session:%lX", session->handle);
    const CK_RV rv = session->binding->C_EncryptUpdate(session->handle, const_cast<unsigned char*>(data),
                                                       length, out, outLength);
    KVLOG_D("C_EncryptUpdate %lX", rv);
    return KvXP11_ErrorCode(__func__, rv);
}

// Gives out what the module still holds, such as the padded last block or the GCM tag, and ends
// the operation. A null out only asks for the length and leaves it open.
CK_ULONG KvXP11_EncryptFinal(KvXP11Session* session, unsigned char* out, CK_ULONG* outLength) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    KVLOG_D("Session:%lX", session->handle);
    const CK_RV rv = session->binding->C_EncryptFinal(session->handle, out, outLength);
    KVLOG_D("C_EncryptFinal %lX", rv);
    return KvXP11_ErrorCode(__func__, rv);
}

// Takes ciphertext in the order it was produced. In GCM mode the tag is settled only at the end,
// so output must not be relied on before KvXP11_DecryptFinal has succeeded.
CK_ULONG KvXP11_DecryptUpdate(KvXP11Session* session, const unsigned char* data, CK_ULONG length,
                              unsigned char* out, CK_ULONG* outLength) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    KVLOG_D("Session:%lX", session->handle);
    const CK_RV rv = session->binding->C_DecryptUpdate(session->handle, const_cast<unsigned char*>(data),
                                                       length, out, outLength);
    KVLOG_D("C_DecryptUpdate %lX", rv);
    return KvXP11_ErrorCode(__func__, rv);
}

// Ends the decryption and returns the last bytes. Wrong padding or a GCM tag that does not match
// shows up in this result, so it must be checked even when no more output is expected.
CK_ULONG KvXP11_DecryptFinal(KvXP11Session* session, unsigned char* out, CK_ULONG* outLength) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    KVLOG_D("Session:%lX", session->handle);
    const CK_RV rv = session->binding->C_DecryptFinal(session->handle, out, outLength);
    KVLOG_D("C_DecryptFinal %lX", rv);
    return KvXP11_ErrorCode(__func__, rv);
}
