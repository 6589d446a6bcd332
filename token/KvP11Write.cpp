/* Writing and deleting token objects. A writer never creates a second object
 * with the same class, token flag, private flag and label. */
#include <cstring>
#include <functional>

#include "KvP11Lib.h"

namespace {

// Builds a PKCS#11 attribute template from an object record and creates the object on the token or
// in the session; also finds and destroys objects. The writers check session and record, put the
// same four attributes first, add those of their type and hand the template to create, which looks
// for a duplicate, calls C_CreateObject and stores the new handle in the record.
// KvXP11_WriteObject and KvXP11_WriteSessionObject pick a writer by object type and pass its raw
// code through KvXP11_ErrorCode. Deleting takes the handle from the record if there is one and
// otherwise searches by label and other attributes.
void addHead(KvP11Template& tmpl, KvXP11Session* session, const KvXP11Object* object, CK_OBJECT_CLASS cls,
             bool token) {
    // These must stay the first four entries, because create searches with exactly that many. An
    // entry put among them would push the label out of the search, and objects with other labels
    // would then count as duplicates.
    tmpl.addULong(CKA_CLASS, cls);
    tmpl.addBool(CKA_TOKEN, token);
    // Only the value 1 means private; any other value is written as false. The login checks in
    // this file test the field the same way.
    tmpl.addBool(CKA_PRIVATE, object->isPrivate == 1);
    tmpl.addLabel(session, object->label);
}

/* The duplicate search on the head, then C_CreateObject; retry gets the
 * template and the first failure and may change and try once more. */
long create(KvXP11Session* session, KvXP11Object* object, KvP11Template& tmpl,
            const std::function<CK_RV(KvP11Template&, CK_RV)>& retry = nullptr) {
    CK_OBJECT_HANDLE handles[KVP11_FIND_BATCH];
    CK_ULONG found = 0;
    // The 4 limits the search to the entries from addHead. Key type, ID and value take no part, so
    // an AES key blocks a DES key that has the same label and flags.
    CK_RV rv = KvXP11_FindObject(session, handles, tmpl.data(), 4, &found);
    if (rv != KVP11_RTN_OK) return static_cast<long>(rv);
    // One match means the object is already there; two or more get a different code, because the
    // label no longer names a single object. Neither case reaches C_CreateObject or changes the
    // record's handle.
    if (found == 1) {
        rv = KVP11_RTN_OBJECT_EXIST;
    } else if (found > 1) {
        rv = KVP11_RTN_OBJECT_HAS_PROBLEM;
    } else {
        KVLOG_D("Session:%lX", session->handle);
        CK_OBJECT_HANDLE handle = 0;
        rv = session->binding->C_CreateObject(session->handle, tmpl.data(), tmpl.size(), &handle);
        KVLOG_D("C_CreateObject %lX", rv);
        if (rv != CKR_OK && retry) {
            // The callback answers CKR_OK to ask for the second call. Any other code it returns
            // becomes the result and the template is not sent again.
            rv = retry(tmpl, rv);
            if (rv == CKR_OK)
                rv = session->binding->C_CreateObject(session->handle, tmpl.data(), tmpl.size(), &handle);
            KVLOG_D("C_CreateObject %lX", rv);
        }
        // The record gets its handle only after success, so a failed write leaves the earlier
        // value in place.
        if (rv == CKR_OK) object->handle = handle;
    }
    if (rv != CKR_OK) {
        // After a retry this logs the template as the callback left it, not as it was first sent.
        kvp11LogTemplate(tmpl.data(), tmpl.size());
        kvp11LogFailure(__func__, rv);
    }
    return static_cast<long>(rv);
}

// The cast is unchecked: the caller must know that data points to the structure T, which follows
// from the object's type.
template <class T>
const T* typeData(const KvXP11Object* object) {
    return static_cast<const T*>(object->data);
}

/* Binding, record and its type data; raw value. */
CK_RV checkWrite(KvXP11Session* session, const KvXP11Object* object) {
    // The session is tested before the object, so when both are missing the library code is
    // returned. The writers treat any nonzero result as failure and leave before they read the
    // type data.
    if (!session || !session->binding) return KVP11_RTN_LIBRARY_NOT_LOAD;
    if (!object || !object->data) return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

/* DER OCTET STRING around an EC point, for modules that want CKA_EC_POINT
 * wrapped; any length, so a long point is never cut. */
std::vector<unsigned char> wrapPoint(const KvXP11Bytes& point) {
    // 0x04 is the DER tag for OCTET STRING. An uncompressed EC point also begins with 0x04, so the
    // wrapped form of such a point has that byte twice, once as tag and once as content.
    std::vector<unsigned char> der{0x04};
    const CK_ULONG n = point.length;
    // DER short form: a length below 128 is a single byte. A 65-byte point gives 04 41 and then
    // the point; an empty one gives 04 00.
    if (n < 0x80) {
        der.push_back(static_cast<unsigned char>(n));
    } else {
        std::vector<unsigned char> length;
        // Long form: each round puts the next higher byte in front, which leaves the length in
        // big-endian order without leading zeros. The byte before it is 0x80 plus the number of
        // length bytes. 133 bytes give 04 81 85, and 300 bytes (0x012C) give 04 82 01 2C.
        for (CK_ULONG v = n; v; v >>= 8) length.insert(length.begin(), static_cast<unsigned char>(v & 0xFF));
        der.push_back(static_cast<unsigned char>(0x80 | length.size()));
        der.insert(der.end(), length.begin(), length.end());
    }
    if (point.data) der.insert(der.end(), point.data, point.data + n);
    return der;
}

// What differs between the token key types that share writeSecret; each public writer passes a
// fixed set of values.
struct SecretLayout {
    CK_KEY_TYPE keyType;
    bool signByFlags; /* DES types: CKA_SIGN / CKA_VERIFY off by flag bits */
    // Place of CKA_VALUE_LEN in the template: absent, ahead of the attributes that come from the
    // flags, or at the very end. Only the last choice brings the retry without it.
    enum { kNoValueLen, kValueLenBefore, kValueLenLast } valueLen;
};

// Shared writer for DES, DES2, DES3, RC4 and AES keys on the token. Callers reach it with a fixed
// layout, and the result is a raw code that has not yet gone through KvXP11_ErrorCode.
long writeSecret(KvXP11Session* session, KvXP11Object* object, int flags, const SecretLayout& layout) {
    if (CK_RV rv = checkWrite(session, object)) return static_cast<long>(rv);
    const auto* key = typeData<KvXP11SecretKeyObject>(object);
    KvP11Template tmpl;
    addHead(tmpl, session, object, CKO_SECRET_KEY, true);
    tmpl.addULong(CKA_KEY_TYPE, layout.keyType);
    tmpl.addBytes(CKA_ID, key->id);
    tmpl.addBool(CKA_ENCRYPT, true);
    tmpl.addBool(CKA_DECRYPT, true);
    // Without signByFlags both attributes are true whatever the flags say. With it, a set
    // KVP11_KEY_NO_SIGN bit makes CKA_SIGN false, while CKA_VERIFY depends on its own bit.
    tmpl.addBool(CKA_SIGN, !layout.signByFlags || !(flags & KVP11_KEY_NO_SIGN));
    tmpl.addBool(CKA_VERIFY, !layout.signByFlags || !(flags & KVP11_KEY_NO_VERIFY));
    tmpl.addBytes(CKA_VALUE, key->value);
    if (layout.valueLen == SecretLayout::kValueLenBefore) tmpl.addULong(CKA_VALUE_LEN, key->value.length);
    CK_ATTRIBUTE extra[5];
    // KvXP11_AddAttribute works on a plain array and a running count, so it gets a scratch array
    // whose first slot is already taken. The loop below starts at 1 so that CKA_CLASS is not added
    // to the template twice. The array has room for four more entries.
    int count = 1;
    extra[0] = tmpl[0];
    KvXP11_AddAttribute(extra, &count, flags);
    for (int i = 1; i < count; ++i) tmpl.add(extra[i].type, extra[i].pValue, extra[i].ulValueLen);
    // DES and RC4 keys leave here and get a single attempt; only the AES layout goes on.
    if (layout.valueLen != SecretLayout::kValueLenLast) return create(session, object, tmpl);
    // Has to be added after everything else, because the retry removes it with drop() and names no
    // attribute.
    tmpl.addULong(CKA_VALUE_LEN, key->value.length);
    // Some modules refuse CKA_VALUE_LEN beside CKA_VALUE; SoftHSM says so
    // with CKR_ATTRIBUTE_READ_ONLY instead of CKR_TEMPLATE_INCONSISTENT.
    return create(session, object, tmpl, [](KvP11Template& t, CK_RV first) -> CK_RV {
        // Any other failure is handed back unchanged, which stops create from calling the module
        // again. A 32-byte AES key refused with CKR_TEMPLATE_INCONSISTENT is sent once more
        // without its length of 32.
        if (first != CKR_TEMPLATE_INCONSISTENT && first != CKR_ATTRIBUTE_READ_ONLY) return first;
        t.drop();
        return CKR_OK;
    });
}

// Writes a key with CKA_TOKEN false, which lives no longer than the session. The duplicate search
// uses the same value, so a token key with the same label does not stand in the way.
long writeSessionSecret(KvXP11Session* session, KvXP11Object* object, int flags, CK_KEY_TYPE keyType) {
    if (CK_RV rv = checkWrite(session, object)) return static_cast<long>(rv);
    const auto* key = typeData<KvXP11SecretKeyObject>(object);
    KvP11Template tmpl;
    addHead(tmpl, session, object, CKO_SECRET_KEY, false);
    tmpl.addULong(CKA_KEY_TYPE, keyType);
    tmpl.addBytes(CKA_ID, key->id);
    tmpl.addBool(CKA_ENCRYPT, true);
    tmpl.addBool(CKA_DECRYPT, true);
    // These four are always sent, as true or false according to their flag bit, so the module's
    // own defaults do not decide them.
    tmpl.addBool(CKA_WRAP, flags & KVP11_KEY_WRAP);
    tmpl.addBool(CKA_UNWRAP, flags & KVP11_KEY_UNWRAP);
    tmpl.addBool(CKA_SENSITIVE, flags & KVP11_KEY_SENSITIVE);
    tmpl.addBool(CKA_EXTRACTABLE, flags & KVP11_KEY_EXTRACTABLE);
    tmpl.addBool(CKA_SIGN, true);
    tmpl.addBool(CKA_VERIFY, true);
    tmpl.addBytes(CKA_VALUE, key->value);
    // RC4 keys vary in length, while the DES types have a fixed one and take no CKA_VALUE_LEN.
    if (keyType == CKK_RC4) tmpl.addULong(CKA_VALUE_LEN, key->value.length);
    return create(session, object, tmpl);
}

}  // namespace

long KvXP11_WriteDataObject(KvXP11Session* session, KvXP11Object* object) {
    if (CK_RV rv = checkWrite(session, object)) return static_cast<long>(rv);
    static const char kApplication[] = "Corvale-P11";
    KvP11Template tmpl;
    addHead(tmpl, session, object, CKO_DATA, true);
    // sizeof counts the closing zero, so the 11 characters are stored as 12 bytes. A search on
    // this attribute has to include that byte.
    tmpl.add(CKA_APPLICATION, kApplication, sizeof kApplication);
    tmpl.addBytes(CKA_VALUE, typeData<KvXP11DataObject>(object)->value);
    return create(session, object, tmpl);
}

long KvXP11_WriteCertificateObject(KvXP11Session* session, KvXP11Object* object) {
    if (CK_RV rv = checkWrite(session, object)) return static_cast<long>(rv);
    const auto* cert = typeData<KvXP11CertObject>(object);
    KvP11Template tmpl;
    addHead(tmpl, session, object, CKO_CERTIFICATE, true);
    tmpl.addBytes(CKA_SUBJECT, cert->subject);
    tmpl.addBytes(CKA_VALUE, cert->value);
    tmpl.addULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    // Issuer, serial number and ID are optional: without data the attribute is left out instead of
    // being sent empty. KvXP11_DeleteCertObject searches by serial number when the record has no
    // handle.
    if (cert->issuer.data) tmpl.addBytes(CKA_ISSUER, cert->issuer);
    if (cert->serialNumber.data) tmpl.addBytes(CKA_SERIAL_NUMBER, cert->serialNumber);
    if (cert->id.data) tmpl.addBytes(CKA_ID, cert->id);
    return create(session, object, tmpl);
}

long KvXP11_WritePublicKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    if (CK_RV rv = checkWrite(session, object)) return static_cast<long>(rv);
    const auto* key = typeData<KvXP11PublicKeyObject>(object);
    KvP11Template tmpl;
    addHead(tmpl, session, object, CKO_PUBLIC_KEY, true);
    tmpl.addULong(CKA_KEY_TYPE, key->keyType);
    tmpl.addBytes(CKA_ID, key->id);
    tmpl.addBool(CKA_VERIFY, true);
    tmpl.addBool(CKA_WRAP, flags & KVP11_KEY_WRAP);
    // Every key type other than CKK_EC is written with the RSA attributes.
    if (key->keyType != CKK_EC) {
        tmpl.addBytes(CKA_MODULUS, key->modulus);
        tmpl.addBytes(CKA_PUBLIC_EXPONENT, key->publicExponent);
        tmpl.addBool(CKA_ENCRYPT, true);
        return create(session, object, tmpl);
    }
    // Taken before the point is added, so it is the position of CKA_EC_POINT: four head entries
    // and four more make it 8. The retry uses it to replace the value in place.
    const std::size_t pointIndex = tmpl.size();
    tmpl.addBytes(CKA_EC_POINT, key->ecPoint);
    tmpl.addBytes(CKA_EC_PARAMS, key->ecParams);
    KVLOG_DUMP(KVLOG_DEBUG, "EC_PARAMS", key->ecParams.data, key->ecParams.length);
    KVLOG_DUMP(KVLOG_DEBUG, "EC_POINT", key->ecPoint.data, key->ecPoint.length);
    // Declared outside the callback because the template only points to these bytes.
    // C_CreateObject reads them after the callback has returned, so a local vector there would
    // already be gone.
    std::vector<unsigned char> wrapped;
    // Modules that follow the standard want the point as a DER OCTET STRING.
    return create(session, object, tmpl, [&](KvP11Template& t, CK_RV) -> CK_RV {
        // The point is first sent as it stands in the record. Any failure leads here, whatever its
        // code, unlike the AES retry. A 65-byte point becomes 67 bytes, and both pointer and
        // length must change together.
        wrapped = wrapPoint(key->ecPoint);
        KVLOG_DUMP(KVLOG_DEBUG, "EC_POINT", wrapped.data(), wrapped.size());
        t[pointIndex].pValue = wrapped.data();
        t[pointIndex].ulValueLen = wrapped.size();
        return CKR_OK;
    });
}

long KvXP11_WritePrivateKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    if (CK_RV rv = checkWrite(session, object)) return static_cast<long>(rv);
    // A private object needs a session that kvp11ReadWriteUser accepts. Testing this first gives
    // the caller a clear login error before any search or creation.
    if (object->isPrivate == 1 && !kvp11ReadWriteUser(session)) return CKR_USER_NOT_LOGGED_IN;
    const auto* key = typeData<KvXP11PrivateKeyObject>(object);
    KvP11Template tmpl;
    addHead(tmpl, session, object, CKO_PRIVATE_KEY, true);
    tmpl.addULong(CKA_KEY_TYPE, key->keyType);
    tmpl.addBytes(CKA_ID, key->id);
    tmpl.addBool(CKA_SENSITIVE, flags & KVP11_KEY_SENSITIVE);
    tmpl.addBool(CKA_DECRYPT, true);
    tmpl.addBool(CKA_SIGN, true);
    tmpl.addBool(CKA_SIGN_RECOVER, true);
    tmpl.addBool(CKA_UNWRAP, flags & KVP11_KEY_UNWRAP);
    if (key->keyType == CKK_EC) {
        // For EC keys the record carries the private value in its modulus field, so whoever fills
        // the record must put it there.
        tmpl.addBytes(CKA_VALUE, key->modulus);
        tmpl.addBytes(CKA_EC_PARAMS, key->ecParams);
        // CKA_DERIVE is sent only when asked for; otherwise it is absent and the module's default
        // applies.
        if (flags & KVP11_KEY_DERIVE) tmpl.addBool(CKA_DERIVE, true);
        KVLOG_DUMP(KVLOG_DEBUG, "EC_PARAMS", key->ecParams.data, key->ecParams.length);
        return create(session, object, tmpl);
    }
    // RSA keys are sent with both primes and the other CRT values, with no test for missing ones
    // as the certificate writer has.
    tmpl.addBytes(CKA_MODULUS, key->modulus);
    tmpl.addBytes(CKA_PUBLIC_EXPONENT, key->publicExponent);
    tmpl.addBytes(CKA_PRIVATE_EXPONENT, key->privateExponent);
    tmpl.addBytes(CKA_PRIME_1, key->prime1);
    tmpl.addBytes(CKA_PRIME_2, key->prime2);
    tmpl.addBytes(CKA_EXPONENT_1, key->exponent1);
    tmpl.addBytes(CKA_EXPONENT_2, key->exponent2);
    tmpl.addBytes(CKA_COEFFICIENT, key->coefficient);
    return create(session, object, tmpl);
}

// The three DES writers differ only in key type. The type already fixes the key length at 8, 16 or
// 24 bytes, so no CKA_VALUE_LEN is sent.
long KvXP11_WriteDESSecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    return writeSecret(session, object, flags, {CKK_DES, true, SecretLayout::kNoValueLen});
}
long KvXP11_WriteDES2SecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    return writeSecret(session, object, flags, {CKK_DES2, true, SecretLayout::kNoValueLen});
}
long KvXP11_WriteDES3SecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    return writeSecret(session, object, flags, {CKK_DES3, true, SecretLayout::kNoValueLen});
}
// RC4 sends its length ahead of the flag attributes and has no second attempt if the module
// refuses it.
long KvXP11_WriteRC4SecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    return writeSecret(session, object, flags, {CKK_RC4, false, SecretLayout::kValueLenBefore});
}
long KvXP11_WriteAESSecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    return writeSecret(session, object, flags, {CKK_AES, false, SecretLayout::kValueLenLast});
}

// Builds its own template instead of using writeSecret, because a generic secret gets CKA_SIGN but
// none of the encrypt, decrypt, verify or length attributes set there.
long KvXP11_WriteGENERICSecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    if (CK_RV rv = checkWrite(session, object)) return static_cast<long>(rv);
    const auto* key = typeData<KvXP11SecretKeyObject>(object);
    KvP11Template tmpl;
    addHead(tmpl, session, object, CKO_SECRET_KEY, true);
    tmpl.addULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    tmpl.addBool(CKA_SIGN, true);
    tmpl.addBytes(CKA_ID, key->id);
    tmpl.addBytes(CKA_VALUE, key->value);
    CK_ATTRIBUTE extra[5];
    // Same scratch array as in writeSecret: slot 0 is only a placeholder and is skipped when
    // copying back.
    int count = 1;
    extra[0] = tmpl[0];
    KvXP11_AddAttribute(extra, &count, flags);
    for (int i = 1; i < count; ++i) tmpl.add(extra[i].type, extra[i].pValue, extra[i].ulValueLen);
    return create(session, object, tmpl);
}

long KvXP11_WriteSessionDESSecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    return writeSessionSecret(session, object, flags, CKK_DES);
}
long KvXP11_WriteSessionDES3SecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    return writeSessionSecret(session, object, flags, CKK_DES3);
}
long KvXP11_WriteSessionRC4SecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    return writeSessionSecret(session, object, flags, CKK_RC4);
}

// Changes the key bytes in the caller's record, not a copy. The type test comes before the cast,
// since data has this layout only for secret keys.
void KvXP11_DES_SetOddParity(KvXP11Object* object) {
    if (!object || !object->data || !kvp11IsSecretType(object->type)) return;
    KvXP11Bytes& value = static_cast<KvXP11SecretKeyObject*>(object->data)->value;
    for (CK_ULONG i = 0; i < value.length; ++i) {
        // The lowest bit is the parity bit, so it is cleared before counting and set only if the
        // other seven hold an even number of ones. 0x00 becomes 0x01, 0x03 becomes 0x02, and 0xFE
        // stays as it is.
        unsigned char b = value.data[i] & 0xFE;
        const bool evenHigh = __builtin_popcount(b) % 2 == 0;
        value.data[i] = b | (evenHigh ? 1 : 0);
    }
}

long KvXP11_WriteObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    // Tested here because the switch reads the type before any writer can make its own check.
    if (!object) return static_cast<long>(KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD));
    long rv;
    switch (object->type) {
        case KVP11_OBJ_DATA:
            rv = KvXP11_WriteDataObject(session, object);
            break;
        case KVP11_OBJ_CERTIFICATE:
            rv = KvXP11_WriteCertificateObject(session, object);
            break;
        case KVP11_OBJ_PUBLIC_KEY:
            rv = KvXP11_WritePublicKeyObject(session, object, flags);
            break;
        case KVP11_OBJ_PRIVATE_KEY:
            rv = KvXP11_WritePrivateKeyObject(session, object, flags);
            break;
        case KVP11_OBJ_DES:
            // Must run before the writer, which copies nothing back: the adjusted bytes are the
            // ones sent as CKA_VALUE, and they stay in the record afterwards.
            KvXP11_DES_SetOddParity(object);
            rv = KvXP11_WriteDESSecretKeyObject(session, object, flags);
            break;
        case KVP11_OBJ_DES2:
            KvXP11_DES_SetOddParity(object);
            rv = KvXP11_WriteDES2SecretKeyObject(session, object, flags);
            break;
        case KVP11_OBJ_DES3:
            KvXP11_DES_SetOddParity(object);
            rv = KvXP11_WriteDES3SecretKeyObject(session, object, flags);
            break;
        case KVP11_OBJ_AES:
            rv = KvXP11_WriteAESSecretKeyObject(session, object, flags);
            break;
        case KVP11_OBJ_RC4:
            rv = KvXP11_WriteRC4SecretKeyObject(session, object, flags);
            break;
        case KVP11_OBJ_GENERIC_SECRET:
            rv = KvXP11_WriteGENERICSecretKeyObject(session, object, flags);
            break;
        default:
            KVLOG_E("Object Type : %lX", object->type);
            rv = CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The writers return raw codes, so success and failure alike pass through KvXP11_ErrorCode
    // once, at this point.
    return static_cast<long>(KvXP11_ErrorCode(__func__, static_cast<CK_ULONG>(rv)));
}

// Session counterpart of KvXP11_WriteObject for DES, DES3 and RC4 only; other types, AES among
// them, end as not supported. Key bytes are passed on as given, with no parity step.
long KvXP11_WriteSessionObject(KvXP11Session* session, KvXP11Object* object, int flags) {
    if (!object) return static_cast<long>(KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD));
    long rv;
    switch (object->type) {
        case KVP11_OBJ_DES:
            rv = KvXP11_WriteSessionDESSecretKeyObject(session, object, flags);
            break;
        case KVP11_OBJ_DES3:
            rv = KvXP11_WriteSessionDES3SecretKeyObject(session, object, flags);
            break;
        case KVP11_OBJ_RC4:
            rv = KvXP11_WriteSessionRC4SecretKeyObject(session, object, flags);
            break;
        default:
            KVLOG_E("Object Type : %lX", object->type);
            rv = CKR_FUNCTION_NOT_SUPPORTED;
    }
    return static_cast<long>(KvXP11_ErrorCode(__func__, static_cast<CK_ULONG>(rv)));
}

/* ---------------- deleting ---------------- */

long KvXP11_DeleteObject(KvXP11Session* session, KvXP11Object* object) {
    if (!object) return static_cast<long>(KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD));
    KVLOG_D("Session:%lX", session ? session->handle : 0UL);
    KVLOG_D("ObjType:%lX", object->type);
    KVLOG_D("Label:'%s'", object->label);
    CK_OBJECT_CLASS cls = 0;
    // The result is kept because an unknown type is logged at once but reported only after the
    // session and login tests, whose errors come first.
    const bool known = kvp11ClassOf(object->type, &cls, nullptr);
    if (!known) KVLOG_E("Object Type : %lX", object->type);
    CK_RV rv = CKR_OK;
    if (!session || !session->binding)
        rv = KVP11_RTN_LIBRARY_NOT_LOAD;
    else if (object->isPrivate == 1 && !kvp11ReadWriteUser(session))
        rv = CKR_USER_NOT_LOGGED_IN;
    else if (!known)
        rv = CKR_FUNCTION_NOT_SUPPORTED;
    else if (object->handle) {
        // With a handle in the record no search is made, so label and private flag have no say in
        // which object is destroyed.
        KVLOG_D("hObject %lX", object->handle);
        rv = session->binding->C_DestroyObject(session->handle, object->handle);
    } else {
        // Without a handle, all token objects found with this class, private flag and label are
        // destroyed, not just one.
        KvP11Template tmpl;
        tmpl.addULong(CKA_CLASS, cls);
        tmpl.addBool(CKA_TOKEN, true);
        tmpl.addBool(CKA_PRIVATE, object->isPrivate == 1);
        // The record's label length when it has one (a label may hold zero
        // bytes), else the text's.
        const CK_ULONG labelLength = object->labelLength && object->labelLength <= sizeof object->label
                                         ? object->labelLength
                                         : strnlen(object->label, sizeof object->label);
        tmpl.addLabel(session, object->label, labelLength);
        CK_OBJECT_HANDLE handles[KVP11_FIND_BATCH];
        CK_ULONG found = 0;
        rv = KvXP11_FindObject(session, handles, tmpl.data(), tmpl.size(), &found);
        // An empty result counts as an error, but only if the search itself succeeded, so that its
        // own failure code is not overwritten.
        if (rv == CKR_OK && found == 0) {
            KVLOG_D("ulErr = KvP11_RTN_OBJECT_NOT_EXIST");
            rv = KVP11_RTN_OBJECT_NOT_EXIST;
        }
        // Stops at the first failure. If the second of three matches cannot be destroyed, the
        // first is gone, the other two remain and the record holds the third handle.
        for (CK_ULONG i = 0; rv == CKR_OK && i < found; ++i) {
            object->handle = handles[i];
            KVLOG_D("hObject %lX", handles[i]);
            rv = session->binding->C_DestroyObject(session->handle, handles[i]);
            // After a failure the rest stay; the record names the last one found.
            if (rv != CKR_OK) object->handle = handles[found - 1];
        }
    }
    KVLOG_D("rtn:%lX", rv);
    return static_cast<long>(KvXP11_ErrorCode(__func__, rv));
}

namespace {

/* One object by label and ID (keys) or serial number (certificates). */
long deleteOne(KvXP11Session* session, KvXP11Object* object, CK_ULONG expectedType, CK_ULONG classMask,
               const char* name) {
    // The name comes from the public caller because __func__ would give deleteOne here, and errors
    // are to be reported under the function that was called.
    if (!session || !session->binding)
        return static_cast<long>(KvXP11_ErrorCode(name, KVP11_RTN_LIBRARY_NOT_LOAD));
    if (!object) return static_cast<long>(KvXP11_ErrorCode(name, KVP11_RTN_ARGUMENTS_BAD));
    if (object->isPrivate == 1 && !kvp11ReadWriteUser(session))
        return static_cast<long>(KvXP11_ErrorCode(name, CKR_USER_NOT_LOGGED_IN));
    CK_RV rv = CKR_OK;
    // A known handle skips the search together with the tests of type and type data, which only
    // the search needs.
    if (object->handle == 0) {
        // The ID or serial number comes from type data of this function's
        // layout; without it any object of the label would match.
        if (!object->data || object->type != expectedType)
            return static_cast<long>(KvXP11_ErrorCode(name, KVP11_RTN_ARGUMENTS_BAD));
        // The fifth search attribute, after class, token flag, private flag and label. It points
        // into the record's type data and stays CKA_ID unless a certificate is wanted.
        const KvXP11Bytes* fifth = nullptr;
        CK_ATTRIBUTE_TYPE fifthType = CKA_ID;
        if (expectedType == KVP11_OBJ_CERTIFICATE) {
            fifth = &static_cast<const KvXP11CertObject*>(object->data)->serialNumber;
            fifthType = CKA_SERIAL_NUMBER;
        } else if (expectedType == KVP11_OBJ_PUBLIC_KEY) {
            fifth = &static_cast<const KvXP11PublicKeyObject*>(object->data)->id;
        } else {
            fifth = &static_cast<const KvXP11PrivateKeyObject*>(object->data)->id;
        }
        KvP11Template tmpl;
        // The mask takes the object class from the type's low bits. The standard numbers
        // certificates 1, public keys 2 and private keys 3, the same values the three callers pass
        // as masks.
        tmpl.addULong(CKA_CLASS, object->type & classMask);
        tmpl.addBool(CKA_TOKEN, true);
        tmpl.addBool(CKA_PRIVATE, object->isPrivate == 1);
        tmpl.addLabel(session, object->label);
        tmpl.addBytes(fifthType, *fifth);
        rv = kvp11FindOne(session, tmpl.data(), tmpl.size(), &object->handle);
    }
    // The found handle was written straight into the record, so both paths meet here. The test for
    // zero keeps C_DestroyObject from being called without an object.
    if (rv == CKR_OK && object->handle) {
        KVLOG_D("hObject %lX", object->handle);
        rv = session->binding->C_DestroyObject(session->handle, object->handle);
    }
    return static_cast<long>(KvXP11_ErrorCode(name, rv));
}

}  // namespace

// The expected type and the mask belong together: the type selects the structure that is read for
// the ID, the mask the class that is searched.
long KvXP11_DeletePrivateKeyObject(KvXP11Session* session, KvXP11Object* object) {
    return deleteOne(session, object, KVP11_OBJ_PRIVATE_KEY, 3, __func__);
}

long KvXP11_DeletePubKeyObject(KvXP11Session* session, KvXP11Object* object) {
    return deleteOne(session, object, KVP11_OBJ_PUBLIC_KEY, 2, __func__);
}

long KvXP11_DeleteCertObject(KvXP11Session* session, KvXP11Object* object) {
    return deleteOne(session, object, KVP11_OBJ_CERTIFICATE, 1, __func__);
}

// Takes an object handle, not a CKA_ID value. There is no record here, so no login test is made
// first, and a record that holds the same handle is not updated.
long KvXP11_DeleteObjectByID(KvXP11Session* session, CK_OBJECT_HANDLE handle) {
    if (!session || !session->binding)
        return static_cast<long>(KvXP11_ErrorCode(__func__, KVP11_RTN_LIBRARY_NOT_LOAD));
    return static_cast<long>(
        KvXP11_ErrorCode(__func__, session->binding->C_DestroyObject(session->handle, handle)));
}
