/* Key wrapping and unwrapping on the token. An EC private key travels with
 * its public values appended to the wrapped bytes, and an unwrapped private
 * key gets its public key written beside it, so a key pair moves whole. */
#include <cstring>
#include <vector>

#include "KvP11Lib.h"

namespace {

// Size of the buffers KvXP11_Wrap reads the EC parameters and the point into. A P-521 point fits:
// 1 + 2 * 66 = 133 bytes, 136 with its DER header. The limit must stay below 256, since each
// length is stored in a single byte.
constexpr CK_ULONG kEcPartMax = 140;
// CKK_EC is 3, so a marked blob ends with the bytes 03 00 00 00.
constexpr uint32_t kEcMarker = CKK_EC;

// The mechanism's parameter can point at the IV inside the key object, so that object has to
// outlive this one. cls is the class under which the wrapping or unwrapping key itself is looked
// up.
struct WrapMechanism {
    CK_MECHANISM mechanism{};
    CK_OBJECT_CLASS cls = 0;
};

/* Mechanism of the wrapping (wrap) or unwrapping key by its type and the
 * whole mode word; false when not supported. */
bool wrapMechanism(const KvXP11Object* key, CK_ULONG mode, bool wrap, WrapMechanism& out) {
    const auto* secret = static_cast<const KvXP11SecretKeyObject*>(key->data);
    unsigned char* iv = secret ? secret->iv.data : nullptr;
    const CK_ULONG ivLength = secret ? secret->iv.length : 0;
    // Without an IV the parameter stays null with length 0. Returning true lets each supported
    // case end in one return statement.
    auto set = [&](CK_MECHANISM_TYPE type, bool withIv) {
        out.mechanism = {type, withIv ? iv : nullptr, withIv ? ivLength : 0};
        return true;
    };
    // A public key wraps and a private key unwraps; the opposite half falls through to the default
    // case and is refused. The mode isn't consulted for these keys, they use RSA PKCS#1 padding
    // throughout.
    if (key->type == (wrap ? KVP11_OBJ_PUBLIC_KEY : KVP11_OBJ_PRIVATE_KEY)) {
        out.cls = wrap ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
        return set(CKM_RSA_PKCS, false);
    }
    out.cls = CKO_SECRET_KEY;
    switch (key->type) {
        case KVP11_OBJ_DES:
            if (mode == KVP11_MODE_DES_ECB) return set(CKM_DES_ECB, false);
            if (mode == KVP11_MODE_DES_CBC) return set(CKM_DES_CBC, true);
            if (mode == KVP11_MODE_DES_CBC_PAD) return set(CKM_DES_CBC_PAD, true);
            return false;
        case KVP11_OBJ_DES2:
        // Two-key and three-key triple DES share the CKM_DES3 mechanisms, because PKCS#11 has no
        // separate cipher mechanisms for the two-key form.
        case KVP11_OBJ_DES3:
            if (mode == KVP11_MODE_DES3_ECB) return set(CKM_DES3_ECB, false);
            if (mode == KVP11_MODE_DES3_CBC) return set(CKM_DES3_CBC, true);
            if (mode == KVP11_MODE_DES3_CBC_PAD) return set(CKM_DES3_CBC_PAD, true);
            return false;
        case KVP11_OBJ_AES:
            if (mode == KVP11_MODE_AES_ECB) return set(CKM_AES_ECB, false);
            if (mode == KVP11_MODE_AES_CBC) return set(CKM_AES_CBC, true);
            if (mode == KVP11_MODE_AES_CBC_PAD) return set(CKM_AES_CBC_PAD, true);
            // Without a parameter this mechanism uses its default initial value, so an IV stored
            // in the key object is ignored.
            if (mode == KVP11_MODE_AES_KEY_WRAP) return set(CKM_AES_KEY_WRAP, false);
            if (mode == KVP11_MODE_AES_VENDOR_1) return set(KVP11_CKM_VENDOR_AES_1, false);
            return false;
        default:
            return false;
    }
}

/* Class of the key to wrap or of the new key; false for other types. */
bool keyClass(CK_ULONG type, CK_OBJECT_CLASS* cls) {
    if (type == KVP11_OBJ_PRIVATE_KEY)
        *cls = CKO_PRIVATE_KEY;
    else if (type == KVP11_OBJ_DES || type == KVP11_OBJ_DES2 || type == KVP11_OBJ_DES3 ||
             type == KVP11_OBJ_AES || type == KVP11_OBJ_GENERIC_SECRET)
        *cls = CKO_SECRET_KEY;
    else
        return false;
    return true;
}

// Catches a record marked private without a read/write user login before the module is asked, so
// that KvXP11_Wrap and KvXP11_Unwrap can answer CKR_USER_NOT_LOGGED_IN themselves.
bool needsReadWriteUser(const KvXP11Session* session, const KvXP11Object* record) {
    return record->isPrivate == 1 && !kvp11ReadWriteUser(session);
}

// Has static storage because idOf returns a reference to it.
const KvXP11Bytes kEmpty{};

// Anything that isn't a private key is read as a secret key, so the type must have passed keyClass
// before; KvXP11_Unwrap sees to that. The reference points into the object and is valid no longer
// than its data.
const KvXP11Bytes& idOf(const KvXP11Object* o) {
    if (!o->data) return kEmpty;
    if (o->type == KVP11_OBJ_PRIVATE_KEY) return static_cast<const KvXP11PrivateKeyObject*>(o->data)->id;
    return static_cast<const KvXP11SecretKeyObject*>(o->data)->id;
}

/* What an EC private key's blob carries behind the wrapped bytes: its EC parameters and
 * point, each followed by a length byte, then the marker. */
struct EcTail {
    CK_ULONG wrappedLength = 0; /* the wrapped bytes proper */
    bool marked = false;        /* the blob ends with the marker */
    // This pointer and params point into the caller's blob; nothing is copied, so the blob must
    // stay alive as long as the tail is used.
    const unsigned char* point = nullptr;
    CK_ULONG pointLength = 0;
    const unsigned char* params = nullptr;
    CK_ULONG paramsLength = 0;
};

/* Every length read from the blob is checked against what is left; false for parameters
 * that run past its start. A point that does not look like one leaves the rest wrapped. */
bool parseEcTail(const unsigned char* blob, CK_ULONG blobLength, EcTail& tail) {
    // Too short to hold the marker, so tail keeps the wrappedLength the caller preset, the whole
    // blob.
    if (blobLength < 4) return true;
    // The marker is put together least significant byte first, whatever the host's byte order. The
    // last byte is cast before the shift because a value of 0x80 or more shifted by 24 would not
    // fit in an int.
    const uint32_t marker = blob[blobLength - 4] | (blob[blobLength - 3] << 8) |
                            (blob[blobLength - 2] << 16) |
                            (static_cast<uint32_t>(blob[blobLength - 1]) << 24);
    if (marker != kEcMarker) return true;
    tail.marked = true;
    // The tail is read backwards: marker, point length, point, parameter length, parameters. For a
    // P-256 key with a 67-byte DER point and 10 bytes of parameters, a blob of 283 bytes goes 279,
    // 278, 211, 210, 200, and the 200 left are the wrapped key.
    CK_ULONG left = blobLength - 4;
    if (left >= 1) {
        const CK_ULONG q = blob[--left];
        // 0x04 is the DER tag of an octet string as well as the first byte of a raw uncompressed
        // point, so both encodings of the point pass. The test q <= left comes before the index is
        // used, so left - q can't wrap around.
        if (q > 0 && q <= left && blob[left - q] == 0x04) {
            tail.point = blob + left - q;
            tail.pointLength = q;
            left -= q;
            if (left >= 1) {
                const CK_ULONG p = blob[--left];
                // Without this check the unsigned subtraction below would wrap around and params
                // would point outside the blob. A length of 0 passes; KvXP11_DoWriteECCPublicKey
                // then writes no public key.
                if (p > left) return false;
                tail.params = blob + left - p;
                tail.paramsLength = p;
                left -= p;
            }
            KVLOG_DUMP(KVLOG_DEBUG, "ECPoint", tail.point, tail.pointLength);
            KVLOG_DUMP(KVLOG_DEBUG, "ECParams", tail.params, tail.paramsLength);
        }
    }
    tail.wrappedLength = left;
    return true;
}

/* The new key as the module is asked to create it. */
struct UnwrapTarget {
    CK_OBJECT_CLASS cls;
    CK_KEY_TYPE keyType;
    CK_ULONG valueLength;   /* the caller's, 0: from the wrapped length */
    CK_ULONG wrappedLength; /* without an EC key's tail */
};

// Collects the attributes of the key to be created from the object's fields, the flags and the
// target. CKA_CLASS has to stay the first entry, because the end of this function relies on
// tmpl[0].
void unwrapTemplate(KvP11Template& tmpl, const KvXP11Session* session, const KvXP11Object* newKey,
                    const UnwrapTarget& target, int flags, CK_ULONG mode) {
    const bool isPrivateKey = newKey->type == KVP11_OBJ_PRIVATE_KEY;
    tmpl.addULong(CKA_CLASS, target.cls);
    tmpl.addBool(CKA_TOKEN, true);
    tmpl.addBool(CKA_PRIVATE, newKey->isPrivate == 1);
    if (isPrivateKey)
        tmpl.add(CKA_LABEL, newKey->label, std::strlen(newKey->label));
    else
        tmpl.addLabel(session, newKey->label);
    tmpl.addULong(CKA_KEY_TYPE, target.keyType);
    tmpl.addBytes(CKA_ID, idOf(newKey));
    int keyFlags = flags;
    if (isPrivateKey) {
        // A private key that may derive but not sign gets CKA_DERIVE and no CKA_SIGN at all. The
        // derive bit is then cleared in keyFlags, as the attribute is already in the template when
        // KvXP11_AddAttribute looks at the flags. In the other combinations CKA_SIGN is written,
        // false if KVP11_KEY_NO_SIGN is set.
        if ((flags & KVP11_KEY_NO_SIGN) && (flags & KVP11_KEY_DERIVE)) {
            tmpl.addBool(CKA_DERIVE, true);
            keyFlags &= ~KVP11_KEY_DERIVE;
        } else {
            tmpl.addBool(CKA_SIGN, !(flags & KVP11_KEY_NO_SIGN));
        }
        // EC keys sign or derive but don't decrypt, so this is left to RSA keys.
        if (target.keyType != CKK_EC) tmpl.addBool(CKA_DECRYPT, true);
    } else {
        tmpl.addBool(CKA_ENCRYPT, true);
        tmpl.addBool(CKA_DECRYPT, true);
        tmpl.addBool(CKA_SIGN, !(flags & KVP11_KEY_NO_SIGN));
        // AES and generic secrets have no length fixed by their key type, unlike DES keys, so the
        // module is told one. In the two modes named here no length is given.
        if ((target.keyType == CKK_AES || target.keyType == CKK_GENERIC_SECRET) &&
            mode != KVP11_MODE_AES_KEY_WRAP && mode != KVP11_MODE_AES_VENDOR_1) {
            CK_ULONG length = target.valueLength;
            // With no length from the caller it is derived from the wrapped bytes. In padded CBC a
            // key whose size is a multiple of 16 gains one full block: 48 wrapped bytes give 48 -
            // 16 = 32. Plain CBC or ECB gives 32 for 32. The test for at least 16 keeps the
            // subtraction from wrapping around.
            if (length == 0)
                length = target.wrappedLength -
                         (mode == KVP11_MODE_AES_CBC_PAD && target.wrappedLength >= 16 ? 16 : 0);
            KVLOG_D("ulKeyLen : 0x%lX(%lu)", length, length);
            tmpl.addULong(CKA_VALUE_LEN, length);
        }
    }
    // Leaves room for four more attributes behind the class. The count starts at 1 and so does the
    // copy loop, because the class is already in tmpl and would otherwise be there twice.
    CK_ATTRIBUTE extra[5];
    int count = 1;
    extra[0] = tmpl[0];
    KvXP11_AddAttribute(extra, &count, keyFlags);
    for (int i = 1; i < count; ++i) tmpl.add(extra[i].type, extra[i].pValue, extra[i].ulValueLen);
}

}  // namespace

// Follows the usual PKCS#11 pattern: a null out asks for the size, and *outLength is the capacity
// going in and the byte count coming out. RSA and secret keys are returned as the module wrapped
// them; an EC private key gets the tail that parseEcTail reads on the other side.
CK_ULONG KvXP11_Wrap(KvXP11Session* session, KvXP11Object* wrappingKey, KvXP11Object* key, unsigned char* out,
                     CK_ULONG* outLength, CK_ULONG mode) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    if (!wrappingKey || !key || !outLength) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    WrapMechanism wrap;
    CK_OBJECT_CLASS wrappedClass = 0;
    if (!wrapMechanism(wrappingKey, mode, true, wrap)) {
        KVLOG_E("Mode : %lX", mode);
        return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    }
    if (!keyClass(key->type, &wrappedClass)) {
        KVLOG_D("Object Type : %lX", key->type);
        return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    }
    if (needsReadWriteUser(session, wrappingKey) || needsReadWriteUser(session, key))
        return KvXP11_ErrorCode(__func__, CKR_USER_NOT_LOGGED_IN);
    // Both lookups have to succeed before C_WrapKey, which takes the handles from the two objects.
    CK_ULONG rv = kvp11LookupKey(session, wrappingKey, wrap.cls);
    if (rv == KVP11_RTN_OK) rv = kvp11LookupKey(session, key, wrappedClass);
    if (rv != KVP11_RTN_OK) return KvXP11_ErrorCode(__func__, rv);
    KvXP11FunctionList* f = session->binding;
    // Saved now because C_WrapKey overwrites *outLength with the wrapped size, while the appendix
    // still has to be checked against the room the caller gave.
    const CK_ULONG capacity = *outLength;
    const unsigned long start = kvlog_time();
    rv = f->C_WrapKey(session->handle, &wrap.mechanism, wrappingKey->handle, key->handle, out, outLength);
    KVLOG_D("Wrap Key TimeCost:%lu", kvlog_time() - start);
    if (rv != CKR_OK) return KvXP11_ErrorCode(__func__, rv);
    // The type is asked of the token, since a private key object may be RSA or EC. Anything but EC
    // is finished here.
    CK_ULONG keyType = 0;
    rv = kvp11ReadULong(session, key->handle, CKA_KEY_TYPE, &keyType);
    KVLOG_D("C_GetAttributeValue(%lX) CKA_KEY_TYPE:%lX", rv, keyType);
    if (rv != CKR_OK || keyType != CKK_EC) return KvXP11_ErrorCode(__func__, rv);

    // An EC private key carries its public values behind the wrapped bytes.
    std::vector<unsigned char> appendix;
    KvP11Template pub;
    pub.addULong(CKA_CLASS, CKO_PUBLIC_KEY);
    pub.addBool(CKA_TOKEN, true);
    pub.addBool(CKA_PRIVATE, false);
    // The public half is searched by the private key's label, so both halves of a pair must carry
    // the same one.
    pub.addLabel(session, key->label);
    CK_OBJECT_HANDLE pubHandle = 0;
    rv = kvp11FindOne(session, pub.data(), pub.size(), &pubHandle);
    if (rv == KVP11_RTN_OK) {
        unsigned char params[kEcPartMax], point[kEcPartMax];
        CK_ATTRIBUTE values[] = {{CKA_EC_PARAMS, params, sizeof params}, {CKA_EC_POINT, point, sizeof point}};
        if (f->C_GetAttributeValue(session->handle, pubHandle, values, 2) == CKR_OK) {
            // Each length stands behind its value because the reader starts at the end of the
            // blob. With 10 bytes of parameters and a 67-byte point this adds 10 + 1 + 67 + 1 = 79
            // bytes, 83 with the marker.
            appendix.insert(appendix.end(), params, params + values[0].ulValueLen);
            appendix.push_back(static_cast<unsigned char>(values[0].ulValueLen));
            appendix.insert(appendix.end(), point, point + values[1].ulValueLen);
            appendix.push_back(static_cast<unsigned char>(values[1].ulValueLen));
        }
    }
    // Written least significant byte first, the order in which parseEcTail puts it together.
    for (int i = 0; i < 4; ++i) appendix.push_back(static_cast<unsigned char>((kEcMarker >> (8 * i)) & 0xFF));
    // The size reported to the caller includes the appendix. For 200 wrapped bytes and 83 appended
    // ones it is 283; a buffer of 200 would satisfy the module but gets CKR_BUFFER_TOO_SMALL and
    // 283 here.
    const CK_ULONG total = *outLength + appendix.size();
    if (!out) {
        *outLength = total;
        return KvXP11_ErrorCode(__func__, rv);
    }
    // The appendix is written only where the caller gave room for it.
    if (total > capacity) {
        *outLength = total;
        return KvXP11_ErrorCode(__func__, CKR_BUFFER_TOO_SMALL);
    }
    std::memcpy(out + *outLength, appendix.data(), appendix.size());
    *outLength = total;
    KVLOG_DUMP(KVLOG_DEBUG, "Wraped EC Key", out, *outLength);
    return KvXP11_ErrorCode(__func__, rv);
}

// Stores an EC public key under the given label and id. Without a point or parameters there is
// nothing to store and the result is OK, as for an unwrapped key whose blob had no tail.
CK_ULONG KvXP11_DoWriteECCPublicKey(KvXP11Session* session, KvXP11Object*, const char* label,
                                    const unsigned char* id, CK_ULONG idLength, const unsigned char* point,
                                    CK_ULONG pointLength, const unsigned char* params,
                                    CK_ULONG paramsLength) {
    if (!point || !pointLength || !params || !paramsLength) return KVP11_RTN_OK;
    // Starts zeroed, so the copy of at most size - 1 characters below is always terminated.
    KvXP11Object record{};
    record.type = KVP11_OBJ_PUBLIC_KEY;
    if (label) std::strncpy(record.label, label, sizeof record.label - 1);
    auto* data = static_cast<KvXP11PublicKeyObject*>(kvp11NewTypeData(KVP11_OBJ_PUBLIC_KEY));
    if (!data) return KvXP11_ErrorCode(__func__, KVP11_RTN_MEMORY_ALLOCATE_FAIL);
    // Attached before the fields are filled, so KvXP11_FreeObject below also gets hold of a partly
    // filled record.
    record.data = data;
    data->keyType = CKK_EC;
    CK_ULONG rv = KVP11_RTN_OK;
    if (!kvp11SetBytes(&data->id, id, idLength) || !kvp11SetBytes(&data->ecParams, params, paramsLength) ||
        !kvp11SetBytes(&data->ecPoint, point, pointLength))
        rv = KVP11_RTN_MEMORY_ALLOCATE_FAIL;
    if (rv == KVP11_RTN_OK)
        rv = static_cast<CK_ULONG>(KvXP11_WritePublicKeyObject(session, &record, KVP11_KEY_WRAP));
    KvXP11_FreeObject(&record);
    return KvXP11_ErrorCode(__func__, rv);
}

// An RSA blob carries no public values, so they are read back from the private key just unwrapped,
// found by its label. Hence this can run only once the private key is on the token.
CK_ULONG KvXP11_DoWriteRSAPublicKey(KvXP11Session* session, KvXP11Object* newKey) {
    if (!newKey) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    KvXP11Object priv{};
    priv.type = KVP11_OBJ_PRIVATE_KEY;
    priv.isPrivate = 1;
    // The last byte isn't copied and stays the NUL of the zeroed structure.
    std::memcpy(priv.label, newKey->label, sizeof priv.label - 1);
    CK_ULONG rv = KvXP11_ReadPrivateKeyObject(session, &priv);
    const auto* key = static_cast<const KvXP11PrivateKeyObject*>(priv.data);
    // A key that was read but isn't RSA writes nothing, and the OK of the read is returned.
    if (rv == KVP11_RTN_OK && key && key->keyType == CKK_RSA) {
        KVLOG_D("KvXP11_ReadRSAPrivateKeyObject Success !");
        KVLOG_D("IDLen:%lu", key->id.length);
        KVLOG_D("E Len:%lu", key->publicExponent.length);
        KVLOG_D("N Len:%lu", key->modulus.length);
        KvXP11Object pub{};
        pub.type = KVP11_OBJ_PUBLIC_KEY;
        std::memcpy(pub.label, priv.label, sizeof pub.label);
        auto* data = static_cast<KvXP11PublicKeyObject*>(kvp11NewTypeData(KVP11_OBJ_PUBLIC_KEY));
        pub.data = data;
        // The null test stands first, so a failed allocation ends the chain before data is
        // dereferenced.
        if (!data || !kvp11SetBytes(&data->id, key->id.data, key->id.length) ||
            !kvp11SetBytes(&data->modulus, key->modulus.data, key->modulus.length) ||
            !kvp11SetBytes(&data->publicExponent, key->publicExponent.data, key->publicExponent.length)) {
            rv = KVP11_RTN_MEMORY_ALLOCATE_FAIL;
        } else {
            data->keyType = CKK_RSA;
            rv = static_cast<CK_ULONG>(KvXP11_WritePublicKeyObject(session, &pub, KVP11_KEY_WRAP));
        }
        KvXP11_FreeObject(&pub);
    }
    // Reached after a failed read too, so whatever the read attached to priv is released.
    KvXP11_FreeObject(&priv);
    return KvXP11_ErrorCode(__func__, rv);
}

// newKey supplies type, label, id and privacy of the key to create, and receives its handle. The
// order is: settle mechanism and key type, split off an EC tail, check login, refuse a duplicate,
// unwrap, then write the public key of a private one.
CK_ULONG KvXP11_Unwrap(KvXP11Session* session, KvXP11Object* unwrappingKey, const unsigned char* blob,
                       CK_ULONG blobLength, KvXP11Object* newKey, CK_ULONG valueLength, int flags,
                       CK_ULONG mode) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    if (!unwrappingKey || !newKey || !blob) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    WrapMechanism unwrap;
    if (!wrapMechanism(unwrappingKey, mode, false, unwrap)) {
        KVLOG_E("Mode : %lX", mode);
        return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    }
    CK_OBJECT_CLASS cls = 0;
    if (!keyClass(newKey->type, &cls)) {
        KVLOG_E("Object Type : %lX", newKey->type);
        return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    }
    const bool isPrivateKey = newKey->type == KVP11_OBJ_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    // For a private key the caller's length picks the type: 1 to 1023 means EC, 0 or anything
    // larger RSA. So 256 gives CKK_EC and 2048 gives CKK_RSA. A marker found in the blob below
    // overrides this with EC.
    if (isPrivateKey)
        keyType = valueLength >= 1 && valueLength <= 1023 ? CKK_EC : CKK_RSA;
    else
        kvp11ClassOf(newKey->type, nullptr, &keyType);

    // Starts with the whole blob as wrapped bytes. For secret keys it stays that way; they are not
    // parsed, because their wrapped bytes could end in the marker by chance.
    EcTail tail{blobLength};
    if (isPrivateKey) {
        if (!parseEcTail(blob, blobLength, tail)) return KvXP11_ErrorCode(__func__, CKR_WRAPPED_KEY_INVALID);
        if (tail.marked) keyType = CKK_EC;
    }
    KvP11Template tmpl;
    unwrapTemplate(tmpl, session, newKey, {cls, keyType, valueLength, tail.wrappedLength}, flags, mode);

    if (needsReadWriteUser(session, unwrappingKey) || needsReadWriteUser(session, newKey))
        return KvXP11_ErrorCode(__func__, CKR_USER_NOT_LOGGED_IN);
    CK_ULONG rv = kvp11LookupKey(session, unwrappingKey, unwrap.cls);
    if (rv != KVP11_RTN_OK) return KvXP11_ErrorCode(__func__, rv);
    // Searches for an object of the same class, privacy and label, because keys are found again by
    // label and a second one would make that ambiguous.
    KvP11Template head;
    head.addULong(CKA_CLASS, cls);
    head.addBool(CKA_TOKEN, true);
    head.addBool(CKA_PRIVATE, newKey->isPrivate == 1);
    head.addLabel(session, newKey->label);
    CK_OBJECT_HANDLE handles[KVP11_FIND_BATCH];
    CK_ULONG found = 0;
    rv = KvXP11_FindObject(session, handles, head.data(), head.size(), &found);
    if (rv != KVP11_RTN_OK) return rv;
    // One match means the key is already there, several mean the label is ambiguous already. In
    // both cases nothing is created.
    if (found)
        return KvXP11_ErrorCode(__func__, found == 1 ? KVP11_RTN_OBJECT_EXIST : KVP11_RTN_OBJECT_HAS_PROBLEM);
    KVLOG_DUMP(KVLOG_DEBUG, "WrappedKey", blob, blobLength);
    // Hands over the wrapped bytes without the tail, which isn't part of what the module wrapped.
    // The const is cast away because the PKCS#11 prototype takes a non-const pointer.
    rv = session->binding->C_UnwrapKey(session->handle, &unwrap.mechanism, unwrappingKey->handle,
                                       const_cast<unsigned char*>(blob), tail.wrappedLength, tmpl.data(),
                                       tmpl.size(), &newKey->handle);
    if (rv != CKR_OK) {
        kvp11LogTemplate(tmpl.data(), tmpl.size());
        kvp11LogFailure(__func__, rv);
        return KvXP11_ErrorCode(__func__, rv);
    }
    if (isPrivateKey) {
        KVLOG_D("Unwrap Private Key Success !");
        const KvXP11Bytes& id = idOf(newKey);
        // The EC public values come from the blob's tail, the RSA ones from the new private key
        // itself. The result of the write isn't passed on, so the OK returned below speaks for the
        // unwrapped key alone.
        if (keyType == CKK_EC)
            KvXP11_DoWriteECCPublicKey(session, newKey, newKey->label, id.data, id.length, tail.point,
                                       tail.pointLength, tail.params, tail.paramsLength);
        else
            KvXP11_DoWriteRSAPublicKey(session, newKey);
        KVLOG_D("Write Public Key Success !");
    }
    return KVP11_RTN_OK;
}
