/* MACs, random numbers and attribute changes on the token. Neither the data
 * a MAC covers nor a key value is logged. */
#include <cstring>

#include "KvP11Lib.h"

namespace {

/* Shared steps of HMAC and CMAC once the mechanism is known (0 when refused). */
CK_ULONG mac(KvXP11Session* session, CK_MECHANISM_TYPE mechanismType, KvXP11Object* key,
             const unsigned char* data, CK_ULONG length, unsigned char* out, CK_ULONG* outLength,
             const char* name, const char* dumpTitle) {
    // The binding comes first because the steps below call through it. key and outLength are
    // tested here since both are dereferenced later; out may be null, which the dump at the end
    // allows for.
    if (!session || !session->binding) return KvXP11_ErrorCode(name, KVP11_RTN_LIBRARY_NOT_LOAD);
    if (!key || !outLength) return KvXP11_ErrorCode(name, KVP11_RTN_ARGUMENTS_BAD);
    CK_RV rv = CKR_OK;
    // A missing login outranks an unknown mechanism: a private key without a user login reports
    // CKR_USER_NOT_LOGGED_IN even when mechanismType is 0. Either code makes the later steps fall
    // through to the common log and return.
    if (key->isPrivate == 1 && !kvp11LoggedIn(session))
        rv = CKR_USER_NOT_LOGGED_IN;
    else if (mechanismType == 0)
        rv = CKR_FUNCTION_NOT_SUPPORTED;
    // The lookup has to succeed before C_SignInit uses key->handle. It asks for CKO_SECRET_KEY
    // because HMAC and CMAC are both keyed with a secret key.
    if (rv == CKR_OK) rv = kvp11LookupKey(session, key, CKO_SECRET_KEY);
    if (rv == CKR_OK) {
        // These mechanisms take no parameter, so the MAC has its full length: 32 bytes for
        // CKM_SHA256_HMAC, 16 for CKM_AES_CMAC.
        CK_MECHANISM mechanism{mechanismType, nullptr, 0};
        rv = session->binding->C_SignInit(session->handle, &mechanism, key->handle);
        if (rv != CKR_OK) KVLOG_E("C_SignInit %lX", rv);
    }
    if (rv == CKR_OK) {
        rv = kvp11OneShot(session->binding->C_Sign, session->handle, data, length, out, outLength);
        KVLOG_D("C_Sign %lX", rv);
        if (rv == CKR_OK && out) KVLOG_DUMP(KVLOG_DEBUG, dumpTitle, out, *outLength);
    }
    KVLOG_D("%s %lX", name, rv);
    return KvXP11_ErrorCode(name, rv);
}

/* Class of an attribute switch's accepted types; false otherwise. */
bool switchClass(CK_ULONG type, CK_ULONG keyClass, CK_OBJECT_CLASS* cls) {
    // These types pass for each of the three setters. A generic secret is not in the list and ends
    // in the refusal below.
    const bool secret = type == KVP11_OBJ_DES || type == KVP11_OBJ_DES2 || type == KVP11_OBJ_DES3 ||
                        type == KVP11_OBJ_AES || type == KVP11_OBJ_RC4;
    // keyClass is the one asymmetric type the caller accepts. With KVP11_OBJ_PUBLIC_KEY as
    // keyClass a public key gives CKO_PUBLIC_KEY, while a private key returns false and leaves
    // *cls untouched.
    if (secret)
        *cls = CKO_SECRET_KEY;
    else if (type == keyClass)
        *cls = type == KVP11_OBJ_PUBLIC_KEY ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
    else
        return false;
    return true;
}

CK_ULONG setSwitch(KvXP11Session* session, KvXP11Object* key, int value, CK_ATTRIBUTE_TYPE attribute,
                   CK_ULONG keyType, const char* name) {
    const unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    // Not a CK_BBOOL: the raw CKR_ARGUMENTS_BAD, untranslated.
    if (byte != CK_TRUE && byte != CK_FALSE) return CKR_ARGUMENTS_BAD;
    CK_OBJECT_CLASS cls = 0;
    // The type is judged before the session, so an unsupported object gets
    // CKR_FUNCTION_NOT_SUPPORTED even without a library. A null key takes the same branch and is
    // logged as type 0.
    if (!key || !switchClass(key->type, keyType, &cls)) {
        KVLOG_D("Object Type : %lX", key ? key->type : 0UL);
        return KvXP11_ErrorCode(name, CKR_FUNCTION_NOT_SUPPORTED);
    }
    if (!session || !session->binding) return KvXP11_ErrorCode(name, KVP11_RTN_LIBRARY_NOT_LOAD);
    CK_ULONG rv = kvp11LookupKey(session, key, cls);
    if (rv == KVP11_RTN_OK) {
        // The attribute needs the address of a writable CK_BBOOL with its exact size; byte is
        // const and value is a whole int.
        CK_BBOOL flag = byte;
        CK_ATTRIBUTE set{attribute, &flag, sizeof flag};
        rv = session->binding->C_SetAttributeValue(session->handle, key->handle, &set, 1);
    }
    return KvXP11_ErrorCode(name, rv);
}

}  // namespace

CK_ULONG KvXP11_HMAC(KvXP11Session* session, CK_ULONG mode, KvXP11Object* key, const unsigned char* data,
                     CK_ULONG length, unsigned char* out, CK_ULONG* outLength) {
    KVLOG_D("ulMode %lX", mode);
    // A mode without a row leaves the mechanism at 0, which mac() takes as refused. No HMAC
    // mechanism has the value 0, so the mark is unambiguous.
    static constexpr struct {
        CK_ULONG mode;
        CK_MECHANISM_TYPE mechanism;
    } kModes[] = {{KVP11_HASH_MD5, CKM_MD5_HMAC},       {KVP11_HASH_SHA1, CKM_SHA_1_HMAC},
                  {KVP11_HASH_SHA224, CKM_SHA224_HMAC}, {KVP11_HASH_SHA256, CKM_SHA256_HMAC},
                  {KVP11_HASH_SHA384, CKM_SHA384_HMAC}, {KVP11_HASH_SHA512, CKM_SHA512_HMAC}};
    CK_MECHANISM_TYPE mechanism = 0;
    for (const auto& row : kModes)
        if (row.mode == mode) mechanism = row.mechanism;
    if (!mechanism) KVLOG_E("ulMode %lX", mode);
    return mac(session, mechanism, key, data, length, out, outLength, __func__, "HMACed Data");
}

CK_ULONG KvXP11_CMAC(KvXP11Session* session, CK_ULONG keyType, KvXP11Object* key, const unsigned char* data,
                     CK_ULONG length, unsigned char* out, CK_ULONG* outLength) {
    KVLOG_D("ulKeyType %lX", keyType);
    // Other key types, KVP11_OBJ_DES2 included, give 0. The refusal itself is left to mac(), so
    // its binding, argument and login checks still come first.
    const CK_MECHANISM_TYPE mechanism = keyType == KVP11_OBJ_DES3  ? CKM_DES3_CMAC
                                        : keyType == KVP11_OBJ_AES ? CKM_AES_CMAC
                                                                   : 0;
    if (!mechanism) KVLOG_E("ulKeyType %lX", keyType);
    return mac(session, mechanism, key, data, length, out, outLength, __func__, "CMACed Data");
}

CK_ULONG KvXP11_GenRandomNumber(KvXP11Session* session, unsigned char* buffer, int length) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    // A negative length has to stop here: the cast to CK_ULONG below would turn -1 into the
    // largest count there is. Zero is passed on to the token.
    if (!buffer || length < 0) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    return KvXP11_ErrorCode(
        __func__, session->binding->C_GenerateRandom(session->handle, buffer, static_cast<CK_ULONG>(length)));
}

CK_ULONG KvXP11_ChangeObjLabel(KvXP11Session* session, KvXP11Object* object, const char* label,
                               const char* id) {
    CK_OBJECT_CLASS cls = 0;
    // A missing label shares the code of an unsupported type. The class found here serves both the
    // lookup and the duplicate check.
    if (!object || !label || !kvp11ClassOf(object->type, &cls, nullptr)) {
        KVLOG_E("Object Type : %lX", object ? object->type : 0UL);
        return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    }
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    CK_ULONG rv = kvp11LookupKey(session, object, cls);
    if (rv != KVP11_RTN_OK) return KvXP11_ErrorCode(__func__, rv);
    // Looks for a token object of the same class and private flag that already bears the new
    // label. The object itself is not left out, so renaming "A" to "A" finds it and ends in
    // KVP11_RTN_OBJECT_EXIST.
    KvP11Template check;
    check.addULong(CKA_CLASS, cls);
    check.addBool(CKA_TOKEN, true);
    check.addBool(CKA_PRIVATE, object->isPrivate == 1);
    check.add(CKA_LABEL, label, std::strlen(label));
    CK_OBJECT_HANDLE handles[KVP11_FIND_BATCH];
    CK_ULONG found = 0;
    rv = KvXP11_FindObject(session, handles, check.data(), check.size(), &found);
    // KvXP11_FindObject has already put its result through KvXP11_ErrorCode, so it is returned as
    // it is.
    if (rv != KVP11_RTN_OK) return rv;
    if (found > 0) {
        kvp11LogTemplate(check.data(), check.size());
        kvp11LogFailure(__func__, KVP11_RTN_OBJECT_EXIST);
        return KvXP11_ErrorCode(__func__, KVP11_RTN_OBJECT_EXIST);
    }
    // A second template, because the first also names class, token and private flag, which are
    // search terms and not changes.
    KvP11Template set;
    set.add(CKA_LABEL, label, std::strlen(label));
    // A null or empty id leaves the stored ID alone. The ID is taken as text without its NUL: "01"
    // is stored as the two bytes 0x30 0x31.
    if (id && *id) set.add(CKA_ID, id, std::strlen(id));
    return KvXP11_ErrorCode(__func__, session->binding->C_SetAttributeValue(session->handle, object->handle,
                                                                            set.data(), set.size()));
}

CK_ULONG KvXP11_SetObjWrap(KvXP11Session* session, KvXP11Object* key, int value) {
    // Wrapping is done with a public or a secret key, so a private key is refused.
    return setSwitch(session, key, value, CKA_WRAP, KVP11_OBJ_PUBLIC_KEY, __func__);
}

CK_ULONG KvXP11_SetObjUnWrap(KvXP11Session* session, KvXP11Object* key, int value) {
    // Unwrapping takes the private half of a pair, or a secret key.
    return setSwitch(session, key, value, CKA_UNWRAP, KVP11_OBJ_PRIVATE_KEY, __func__);
}

CK_ULONG KvXP11_SetObjExtractable(KvXP11Session* session, KvXP11Object* key, int value) {
    // PKCS#11 lets a key go from extractable to not extractable but not back, so a token may
    // refuse the value 1.
    return setSwitch(session, key, value, CKA_EXTRACTABLE, KVP11_OBJ_PRIVATE_KEY, __func__);
}
