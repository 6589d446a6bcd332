/* Listing token objects: one search of a kind, then every object read into a
 * record of its own after the search has ended. */
#include <cstdlib>
#include <cstring>

#include "KvP11Lib.h"

namespace {

/* The search template of a filter; raw PKCS#11 values on refusal. */
CK_RV buildFilter(KvXP11Session* session, KvXP11Object* filter, KvP11Template& tmpl) {
    // Restricts every listing to token objects, so session objects do not appear. With a null
    // filter this is the whole template.
    tmpl.addBool(CKA_TOKEN, true);
    if (!filter) return CKR_OK;
    CK_OBJECT_CLASS cls = 0;
    // This value stands for "no key type" and stays in place for classes that are not secret keys.
    CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
    if (filter->type != 0) {
        if (!kvp11ClassOf(filter->type, &cls, &keyType)) {
            KVLOG_E("Object Type : %lX", filter->type);
            return CKR_FUNCTION_NOT_SUPPORTED;
        }
        // Changes the caller's filter: a search for private keys is made a private one, which also
        // brings in the login check below.
        if (filter->type == KVP11_OBJ_PRIVATE_KEY) filter->isPrivate = 1;
        tmpl.addULong(CKA_CLASS, cls);
    }
    // The filter's label is text inside its 256-byte field.
    const std::size_t labelLength = strnlen(filter->label, sizeof filter->label);
    // An empty label adds no entry, so it matches objects with any label.
    if (labelLength) tmpl.addLabel(session, filter->label, labelLength);
    // A token hides private objects from a session without a user login, so the search would look
    // empty. The refusal tells the caller the real reason.
    if (filter->isPrivate == 1 && !kvp11ReadWriteUser(session)) return CKR_USER_NOT_LOGGED_IN;
    // Present whenever there is a filter, so a filter whose isPrivate is not 1 finds just the
    // objects marked non-private.
    tmpl.addBool(CKA_PRIVATE, filter->isPrivate == 1);
    // A secret key type adds its key type here, and a public key filter passes by without one. A
    // filter of type 0 is refused inside, so listing across classes takes a null filter.
    if (filter->type == 0 || keyType != CK_UNAVAILABLE_INFORMATION) {
        if (keyType == CK_UNAVAILABLE_INFORMATION) {
            KVLOG_E("Key Type : %lX", keyType);
            return CKR_FUNCTION_NOT_SUPPORTED;
        }
        tmpl.addULong(CKA_KEY_TYPE, keyType);
    }
    return CKR_OK;
}

// SM2 keys carry a vendor key type but are read with the same attributes as EC keys.
bool isEcKeyType(CK_ULONG keyType) {
    return keyType == CKK_EC || keyType == KVP11_CKK_VENDOR_SM2;
}

/* CKA_ID, EC parameters and point of the public key with the private key's label. */
CK_RV readEcPrivateFromPublic(KvXP11Session* session, KvXP11Object* record, KvXP11PrivateKeyObject* key) {
    // The point is an attribute of the public key in PKCS#11, so the private record is filled from
    // its public half. The label must already be in the record, which readListed sees to.
    KvP11Template tmpl;
    tmpl.addULong(CKA_CLASS, CKO_PUBLIC_KEY);
    tmpl.addBool(CKA_TOKEN, true);
    tmpl.add(CKA_LABEL, record->label, record->labelLength);
    tmpl.addBool(CKA_PRIVATE, false);
    CK_OBJECT_HANDLE pub = 0;
    // Not exactly one match gives a layer code, which readPrivateKey treats differently from a raw
    // module error.
    const CK_ULONG rv = kvp11FindOne(session, tmpl.data(), tmpl.size(), &pub);
    if (rv != KVP11_RTN_OK) return rv;
    // The ID stored here is the public key's, not one read from the private key itself.
    return kvp11ReadAttributes(
        session, pub, {{CKA_ID, &key->id}, {CKA_EC_PARAMS, &key->ecParams}, {CKA_EC_POINT, &key->ecPoint}});
}

/* How reading a listed object's type data ended. The type data, once made,
 * sits in the record; readListed alone frees it when the record is not to keep it. */
enum class Listed { Keep, KeepWithoutData, Skip };

/* A read that succeeded or ran short of memory keeps what it has. */
Listed keptUnless(CK_RV rv) {
    // Counting a memory shortage as kept means that it does not remove the object from the list.
    return rv == CKR_OK || rv == KVP11_RTN_MEMORY_ALLOCATE_FAIL ? Listed::Keep : Listed::Skip;
}

Listed readData(KvXP11Session* session, CK_OBJECT_HANDLE handle, KvXP11Object* record) {
    record->type = KVP11_OBJ_DATA;
    auto* data = static_cast<KvXP11DataObject*>(kvp11NewTypeData(record->type));
    // Attached before the read, so that readListed can free it if the object is skipped.
    record->data = data;
    if (!data) return Listed::Keep;
    const CK_RV rv = kvp11ReadAttributes(session, handle, {{CKA_VALUE, &data->value}});
    if (keptUnless(rv) == Listed::Skip) KVLOG_E("Get DATA '%s' Value ulErr %lX", record->label, rv);
    return keptUnless(rv);
}

Listed readCert(KvXP11Session* session, CK_OBJECT_HANDLE handle, KvXP11Object* record) {
    record->type = KVP11_OBJ_CERTIFICATE;
    auto* cert = static_cast<KvXP11CertObject*>(kvp11NewTypeData(record->type));
    record->data = cert;
    if (!cert) return Listed::Keep;
    // The serial number must stay last, because the retry drops it with pop_back.
    std::vector<KvP11Read> reads{{CKA_VALUE, &cert->value},
                                 {CKA_SUBJECT, &cert->subject},
                                 {CKA_ID, &cert->id},
                                 {CKA_ISSUER, &cert->issuer},
                                 {CKA_SERIAL_NUMBER, &cert->serialNumber}};
    CK_RV rv = kvp11ReadAttributes(session, handle, reads);
    if (keptUnless(rv) == Listed::Skip) {
        KVLOG_E("ulErr %lX, Retry Get CERT", rv);
        reads.pop_back();
        // Reads the same targets again without the serial number, for objects that cannot supply
        // it. A certificate saved this way is listed with an empty serialNumber.
        rv = kvp11ReadAttributes(session, handle, reads);
    }
    if (keptUnless(rv) == Listed::Skip) KVLOG_E("Get CERT '%s' Value ulErr %lX", record->label, rv);
    return keptUnless(rv);
}

Listed readPublicKey(KvXP11Session* session, CK_OBJECT_HANDLE handle, KvXP11Object* record, bool rsa) {
    auto* key = static_cast<KvXP11PublicKeyObject*>(record->data);
    // An SM2 key is recorded as CKK_EC too, so keyType does not tell the two apart.
    key->keyType = rsa ? CKK_RSA : CKK_EC;
    const CK_RV rv =
        rsa ? kvp11ReadAttributes(session, handle,
                                  {{CKA_ID, &key->id},
                                   {CKA_MODULUS, &key->modulus},
                                   {CKA_PUBLIC_EXPONENT, &key->publicExponent}})
            : kvp11ReadAttributes(
                  session, handle,
                  {{CKA_ID, &key->id}, {CKA_EC_PARAMS, &key->ecParams}, {CKA_EC_POINT, &key->ecPoint}});
    if (rv != CKR_OK) KVLOG_E("Get PUBKEY '%s' Value ulErr %lX", record->label, rv);
    return keptUnless(rv);
}

// RSA values come from the key's own handle, EC values from the matching public key. record->data
// must already exist; readKey makes it.
Listed readPrivateKey(KvXP11Session* session, CK_OBJECT_HANDLE handle, KvXP11Object* record, bool rsa) {
    auto* key = static_cast<KvXP11PrivateKeyObject*>(record->data);
    key->keyType = rsa ? CKK_RSA : CKK_EC;
    if (rsa) {
        const CK_RV rv = kvp11ReadAttributes(
            session, handle,
            {{CKA_ID, &key->id}, {CKA_MODULUS, &key->modulus}, {CKA_PUBLIC_EXPONENT, &key->publicExponent}});
        if (rv != CKR_OK) KVLOG_E("Get RSA PRIKEY '%s' Value ulErr %lX", record->label, rv);
        return keptUnless(rv);
    }
    const CK_RV rv = readEcPrivateFromPublic(session, record, key);
    // Without a unique public half the key is kept, without type data.
    if (kvp11IsLayerCode(rv)) return Listed::KeepWithoutData;
    if (rv != CKR_OK) KVLOG_E("Get EC PRIKEY '%s' Value ulErr %lX", record->label, rv);
    // Layer codes have left above, so this sees success, a memory shortage or a module error, and
    // only the last skips the key.
    return keptUnless(rv);
}

Listed readKey(KvXP11Session* session, CK_OBJECT_HANDLE handle, KvXP11Object* record, CK_OBJECT_CLASS cls) {
    CK_ULONG keyType = 0;
    // The record is still kept, with type 0 and no type data, as the zeroed slot left it.
    if (kvp11ReadULong(session, handle, CKA_KEY_TYPE, &keyType) != CKR_OK) return Listed::Keep;
    const bool isPublic = cls == CKO_PUBLIC_KEY;
    // Set before the key type is judged, so a key of another algorithm is listed with its type but
    // without type data.
    record->type = isPublic ? KVP11_OBJ_PUBLIC_KEY : KVP11_OBJ_PRIVATE_KEY;
    if (keyType != CKK_RSA && !isEcKeyType(keyType)) {
        KVLOG_D("Unsupported key type : %lX", keyType);
        return Listed::Keep;
    }
    record->data = kvp11NewTypeData(record->type);
    if (!record->data) return Listed::Keep;
    const bool rsa = keyType == CKK_RSA;
    return isPublic ? readPublicKey(session, handle, record, rsa)
                    : readPrivateKey(session, handle, record, rsa);
}

Listed readSecretKey(KvXP11Session* session, CK_OBJECT_HANDLE handle, KvXP11Object* record) {
    CK_ULONG keyType = 0;
    if (kvp11ReadULong(session, handle, CKA_KEY_TYPE, &keyType) != CKR_OK) return Listed::Keep;
    const CK_ULONG type = kvp11SecretTypeOf(keyType);
    // Unlike public and private keys, a secret key of unknown type is left out of the list.
    if (type == 0) {
        KVLOG_D("Unsupported keytype %lX", keyType);
        return Listed::Skip;
    }
    record->type = type;
    auto* key = static_cast<KvXP11SecretKeyObject*>(kvp11NewTypeData(type));
    record->data = key;
    if (!key) return Listed::Keep;
    CK_RV rv = kvp11ReadAttributes(session, handle, {{CKA_ID, &key->id}, {CKA_VALUE, &key->value}});
    if (keptUnless(rv) == Listed::Skip) {
        KVLOG_D("Secret Key GetAttributeValue %lX", rv);
        // A sensitive key refuses its value, which fails the joint read. The second read asks for
        // the ID alone and replaces rv, so the key is listed with an empty value.
        if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_INFORMATION_SENSITIVE) {
            KVLOG_D("Secret Key Object '%s' is sensitive.", record->label);
            rv = kvp11ReadAttributes(session, handle, {{CKA_ID, &key->id}});
        }
    }
    if (keptUnless(rv) == Listed::Skip) KVLOG_E("Get SECRET_KEY '%s' Value ulErr %lX", record->label, rv);
    return keptUnless(rv);
}

Listed readTypeData(KvXP11Session* session, CK_OBJECT_HANDLE handle, KvXP11Object* record,
                    CK_OBJECT_CLASS cls) {
    switch (cls) {
        case CKO_DATA:
            return readData(session, handle, record);
        case CKO_CERTIFICATE:
            return readCert(session, handle, record);
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
            return readKey(session, handle, record, cls);
        case CKO_SECRET_KEY:
            return readSecretKey(session, handle, record);
        default:
            KVLOG_D("Not support class %lX", cls);
            return Listed::Skip;
    }
}

/* Reads one object into the record; false when it is to be skipped. */
bool readListed(KvXP11Session* session, CK_OBJECT_HANDLE handle, KvXP11Object* record) {
    // The slot may still hold the label and type of an object skipped just before, and data must
    // be null for paths that never set it.
    std::memset(record, 0, sizeof *record);
    record->handle = handle;
    CK_OBJECT_CLASS cls = 0;
    CK_BBOOL token = 0;
    // The label entry has no buffer and so asks only for its length; kvp11ReadLabel fetches the
    // text. The private flag goes straight into the record.
    CK_ATTRIBUTE head[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &token, sizeof token},
                           {CKA_LABEL, nullptr, 0},
                           {CKA_PRIVATE, &record->isPrivate, sizeof record->isPrivate}};
    CK_RV rv = session->binding->C_GetAttributeValue(session->handle, handle, head, 4);
    if (rv == CKR_OK) rv = kvp11ReadLabel(session, handle, record);
    if (rv != CKR_OK) {
        KVLOG_E("C_GetAttributeValue ulErr %lX", rv);
        return false;
    }
    KVLOG_D("Class : %lX", cls);
    KVLOG_D("Label : '%s'", record->label);
    KVLOG_D("Private : %X", record->isPrivate);

    const Listed listed = readTypeData(session, handle, record, cls);
    // Clearing the pointer after the release keeps KvXP11_ReleaseObjectList from freeing it again,
    // and a reused slot from losing it.
    if (listed != Listed::Keep) {
        kvp11FreeTypeData(record->type, record->data);
        record->data = nullptr;
    }
    return listed != Listed::Skip;
}

}  // namespace

// On success with nothing to list, *count is 0 and *list is left untouched, so callers must look
// at the count first. A filled list belongs to the caller until KvXP11_ReleaseObjectList.
CK_ULONG KvXP11_GetObjectList(KvXP11Session* session, KvXP11Object* filter, KvXP11Object** list,
                              CK_ULONG* count) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    if (!list || !count) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    KvP11Template tmpl;
    CK_RV rv = buildFilter(session, filter, tmpl);
    if (rv != CKR_OK) return KvXP11_ErrorCode(__func__, rv);
    std::vector<CK_OBJECT_HANDLE> handles;
    // All handles are collected before any object is read. Reading an EC private key starts a
    // search of its own, and PKCS#11 allows one active search per session.
    const CK_ULONG found = kvp11FindAll(session, tmpl.data(), tmpl.size(), handles);
    KVLOG_D("Objects count:%zu", handles.size());
    if (found != KVP11_RTN_OK) return found;
    *count = 0;
    if (handles.empty()) return KVP11_RTN_OK;
    // Sized for every handle found, which is the most that can be kept.
    auto* records = static_cast<KvXP11Object*>(std::calloc(handles.size(), sizeof(KvXP11Object)));
    if (!records) return KvXP11_ErrorCode(__func__, KVP11_RTN_MEMORY_ALLOCATE_FAIL);
    // Serves as both the count and the next free slot. With three handles and the second skipped,
    // the third object is read into slot 1 and kept ends at 2.
    CK_ULONG kept = 0;
    for (CK_OBJECT_HANDLE handle : handles)
        if (readListed(session, handle, &records[kept])) ++kept;
    // An array of no records could never be released by the caller.
    if (kept == 0) {
        std::free(records);
        return KVP11_RTN_OK;
    }
    // A skipped object's slot is reused; the one after the last kept is cleared.
    if (kept < handles.size()) std::memset(&records[kept], 0, sizeof(KvXP11Object));
    *list = records;
    *count = kept;
    return KVP11_RTN_OK;
}

// Takes the pointer and count exactly as KvXP11_GetObjectList gave them. A count of 0 returns
// before anything is freed.
CK_ULONG KvXP11_ReleaseObjectList(KvXP11Object* list, CK_ULONG count) {
    if (!list || count == 0) return KVP11_RTN_OK;
    // Each record's type selects how its data is released, so callers must not change type or data
    // in a listed record.
    for (CK_ULONG i = 0; i < count; ++i) kvp11FreeTypeData(list[i].type, list[i].data);
    std::free(list);
    return KVP11_RTN_OK;
}
