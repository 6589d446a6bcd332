/* Key generation on the token: RSA and EC key pairs, secret keys. Like the
 * writers, a generator refuses a label its class already carries. */
#include <cstring>

#include "KvP11Lib.h"

namespace {

// Fills the first four slots of a still empty template, and other code depends on their order.
// checkFree searches on exactly these four, appendFlags copies slot 0, and the generate calls
// start at slot 1 when the class must be left out. Call it before adding anything else to the
// template.
void addHead(KvP11Template& tmpl, KvXP11Session* session, const KvXP11Object* object, CK_OBJECT_CLASS cls) {
    tmpl.addULong(CKA_CLASS, cls);
    tmpl.addBool(CKA_TOKEN, true);
    tmpl.addBool(CKA_PRIVATE, object->isPrivate == 1);
    tmpl.addLabel(session, object->label);
}

// KvXP11_AddAttribute works on a plain array and a counter, so it gets a small scratch array whose
// new entries are then copied over. KvP11Template::add keeps only the pointer, so the values those
// entries point at must outlive this function. The template must already hold its head, because
// slot 0 is read.
void appendFlags(KvP11Template& tmpl, int flags) {
    CK_ATTRIBUTE extra[5];
    int count = 1;
    extra[0] = tmpl[0];
    KvXP11_AddAttribute(extra, &count, flags);
    // Starts at 1 because slot 0 is the class the template already has. If count comes back as 3,
    // entries 1 and 2 are appended.
    for (int i = 1; i < count; ++i) tmpl.add(extra[i].type, extra[i].pValue, extra[i].ulValueLen);
}

/* The duplicate check on a template's head: 0, 9101, 9102 or the search error. */
CK_ULONG checkFree(KvXP11Session* session, KvP11Template& tmpl) {
    // The handles are thrown away; just the number found decides the answer.
    CK_OBJECT_HANDLE handles[KVP11_FIND_BATCH];
    CK_ULONG found = 0;
    // The 4 is the head written by addHead: class, token, private flag and label. The key ID is
    // not part of the search, so a key with the same label and another ID still counts as a
    // duplicate.
    const CK_ULONG rv = KvXP11_FindObject(session, handles, tmpl.data(), 4, &found);
    if (rv != KVP11_RTN_OK) return rv;
    // One match means the label is taken; two or more, say 3, mean the token already holds an
    // ambiguous label.
    return found == 0 ? KVP11_RTN_OK : found == 1 ? KVP11_RTN_OBJECT_EXIST : KVP11_RTN_OBJECT_HAS_PROBLEM;
}

// idOf returns a reference, so its empty answer needs an object that outlives the call.
const KvXP11Bytes kEmpty{};

// The cast is unchecked: the caller must have matched o->type to T. Null data comes back as a null
// pointer.
template <class T>
const T* dataOf(const KvXP11Object* o) {
    return static_cast<const T*>(o->data);
}

// Any type other than the two key pair types is read as a secret key record. The template stores
// the ID's pointer and not its bytes, so the object's type data must stay alive until the generate
// call returns.
const KvXP11Bytes& idOf(const KvXP11Object* o) {
    if (!o->data) return kEmpty;
    if (o->type == KVP11_OBJ_PUBLIC_KEY) return dataOf<KvXP11PublicKeyObject>(o)->id;
    if (o->type == KVP11_OBJ_PRIVATE_KEY) return dataOf<KvXP11PrivateKeyObject>(o)->id;
    return dataOf<KvXP11SecretKeyObject>(o)->id;
}

// Takes finished templates whose slot 0 is CKA_CLASS. The result may be a layer code from the
// checks or a raw PKCS#11 value from the module; KvXP11_GenerateKeyPairObject maps both. On
// success the module writes the new handles into the two records.
CK_ULONG generatePair(KvXP11Session* session, KvXP11Object* pub, KvXP11Object* priv, CK_MECHANISM mechanism,
                      KvP11Template& pubTmpl, KvP11Template& privTmpl, int flags) {
    if (!session || !session->binding) return KVP11_RTN_LIBRARY_NOT_LOAD;
    // Both searches run before either result is looked at, and the public key's result wins when
    // both fail.
    const CK_ULONG pubFree = checkFree(session, pubTmpl);
    const CK_ULONG privFree = checkFree(session, privTmpl);
    if (pubFree != KVP11_RTN_OK) return pubFree;
    if (privFree != KVP11_RTN_OK) return privFree;
    KVLOG_D("Mechanism %lX", mechanism.mechanism);
    KvXP11FunctionList* f = session->binding;
    CK_RV rv = f->C_GenerateKeyPair(session->handle, &mechanism, pubTmpl.data(), pubTmpl.size(),
                                    privTmpl.data(), privTmpl.size(), &pub->handle, &priv->handle);
    // Any error leads to the second attempt, not just a template error. The first code is only
    // logged; the caller gets the second one.
    if (rv != CKR_OK) {
        // Some modules take the class from the mechanism and refuse it in the templates.
        KVLOG_D("ulErr %lX", rv);
        KVLOG_D("iFlags %X", flags);
        // Moving the start by one and cutting the size by one drops CKA_CLASS from both templates.
        // Nine entries become eight, beginning with CKA_TOKEN.
        rv = f->C_GenerateKeyPair(session->handle, &mechanism, pubTmpl.data() + 1, pubTmpl.size() - 1,
                                  privTmpl.data() + 1, privTmpl.size() - 1, &pub->handle, &priv->handle);
        KVLOG_D("ulErr %lX", rv);
    }
    if (rv != CKR_OK) {
        kvp11LogTemplate(pubTmpl.data(), pubTmpl.size());
        kvp11LogTemplate(privTmpl.data(), privTmpl.size());
        kvp11LogFailure(__func__, rv);
    }
    return rv;
}

bool bothRecords(const KvXP11Object* pub, const KvXP11Object* priv) {
    return pub && priv && pub->type == KVP11_OBJ_PUBLIC_KEY && priv->type == KVP11_OBJ_PRIVATE_KEY;
}

}  // namespace

// The caller sets modulusBits in the public record's type data before the call. The result is not
// passed through the code mapper here.
CK_ULONG KvXP11_GenerateRSAKeyPairObject(KvXP11Session* session, KvXP11Object* pub, KvXP11Object* priv,
                                         int flags) {
    // The public record must have type data because the modulus size is read from it. The private
    // record may lack it, and idOf then supplies an empty ID.
    if (!bothRecords(pub, priv) || !pub->data) return CKR_ARGUMENTS_BAD;
    static const CK_BYTE kExponent[] = {0x01, 0x00, 0x01};
    KvP11Template pubTmpl, privTmpl;
    addHead(pubTmpl, session, pub, CKO_PUBLIC_KEY);
    pubTmpl.addBytes(CKA_ID, idOf(pub));
    // The KVP11_KEY_NO_ flags are inverted into usage attributes, so flags of 0 allow both
    // encryption and verification.
    pubTmpl.addBool(CKA_ENCRYPT, !(flags & KVP11_KEY_NO_ENCRYPT));
    pubTmpl.addBool(CKA_VERIFY, !(flags & KVP11_KEY_NO_VERIFY));
    pubTmpl.addBool(CKA_VERIFY_RECOVER, true);
    pubTmpl.addULong(CKA_MODULUS_BITS, dataOf<KvXP11PublicKeyObject>(pub)->modulusBits);
    pubTmpl.add(CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent);
    appendFlags(pubTmpl, flags);
    addHead(privTmpl, session, priv, CKO_PRIVATE_KEY);
    privTmpl.addBytes(CKA_ID, idOf(priv));
    privTmpl.addBool(CKA_DECRYPT, !(flags & KVP11_KEY_NO_DECRYPT));
    privTmpl.addBool(CKA_SIGN, !(flags & KVP11_KEY_NO_SIGN));
    privTmpl.addBool(CKA_SIGN_RECOVER, true);
    appendFlags(privTmpl, flags);
    const CK_MECHANISM mechanism{
        (flags & KVP11_KEY_X931_GEN) ? CKM_RSA_X9_31_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return generatePair(session, pub, priv, mechanism, pubTmpl, privTmpl, flags);
}

// The curve comes from the public record's ecParams. For the private key, KVP11_KEY_NO_SIGN alone
// writes CKA_SIGN as false, while together with KVP11_KEY_DERIVE it leaves the attribute out.
CK_ULONG KvXP11_GenerateECKeyPairObject(KvXP11Session* session, KvXP11Object* pub, KvXP11Object* priv,
                                        int flags) {
    if (!bothRecords(pub, priv) || !pub->data) return CKR_ARGUMENTS_BAD;
    const KvXP11Bytes& params = dataOf<KvXP11PublicKeyObject>(pub)->ecParams;
    // One test selects the key type in both templates and the mechanism below, so the three cannot
    // disagree.
    const bool sm2 = kvp11IsSm2(params.data, params.length);
    const CK_KEY_TYPE keyType = sm2 ? KVP11_CKK_VENDOR_SM2 : CKK_EC;
    KvP11Template pubTmpl, privTmpl;
    addHead(pubTmpl, session, pub, CKO_PUBLIC_KEY);
    pubTmpl.addBytes(CKA_ID, idOf(pub));
    pubTmpl.addULong(CKA_KEY_TYPE, keyType);
    pubTmpl.addBool(CKA_VERIFY, !(flags & KVP11_KEY_NO_VERIFY));
    pubTmpl.addBytes(CKA_EC_PARAMS, params);
    appendFlags(pubTmpl, flags);
    addHead(privTmpl, session, priv, CKO_PRIVATE_KEY);
    privTmpl.addBytes(CKA_ID, idOf(priv));
    privTmpl.addULong(CKA_KEY_TYPE, keyType);
    // A deriving key that must not sign carries no CKA_SIGN at all.
    if (!(flags & KVP11_KEY_NO_SIGN) || !(flags & KVP11_KEY_DERIVE))
        privTmpl.addBool(CKA_SIGN, !(flags & KVP11_KEY_NO_SIGN));
    appendFlags(privTmpl, flags);
    const CK_MECHANISM mechanism{sm2 ? KVP11_CKM_VENDOR_SM2_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    return generatePair(session, pub, priv, mechanism, pubTmpl, privTmpl, flags);
}

// The kind of pair follows from the public record: EC parameters present mean EC, otherwise RSA. A
// public record without type data also takes the RSA path, which refuses it with
// CKR_ARGUMENTS_BAD.
CK_ULONG KvXP11_GenerateKeyPairObject(KvXP11Session* session, KvXP11Object* pub, KvXP11Object* priv,
                                      int flags) {
    if (!bothRecords(pub, priv)) return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    const auto* pubData = dataOf<KvXP11PublicKeyObject>(pub);
    const CK_ULONG rv = pubData && pubData->ecParams.data
                            ? KvXP11_GenerateECKeyPairObject(session, pub, priv, flags)
                            : KvXP11_GenerateRSAKeyPairObject(session, pub, priv, flags);
    return KvXP11_ErrorCode(__func__, rv);
}

namespace {

// Selects which attributes generateSecret writes. Des also serves the two longer DES variants,
// whose size is fixed by the mechanism and not by an attribute.
enum class SecretLayout { Des, Rc4, Aes, Generic };

// Builds the template for the layout, checks that the label is free, then generates and stores the
// handle in the key record. valueLength is ignored for Des.
CK_ULONG generateSecret(KvXP11Session* session, KvXP11Object* key, int flags, CK_MECHANISM_TYPE mechanismType,
                        SecretLayout layout, CK_ULONG valueLength) {
    if (!key) return CKR_ARGUMENTS_BAD;
    KvP11Template tmpl;
    addHead(tmpl, session, key, CKO_SECRET_KEY);
    tmpl.addBytes(CKA_ID, idOf(key));
    if (layout == SecretLayout::Des || layout == SecretLayout::Rc4) {
        tmpl.addBool(CKA_ENCRYPT, true);
        tmpl.addBool(CKA_DECRYPT, true);
        tmpl.addBool(CKA_SIGN, true);
        tmpl.addBool(CKA_VERIFY, true);
        if (layout == SecretLayout::Rc4) tmpl.addULong(CKA_VALUE_LEN, valueLength);
    } else if (layout == SecretLayout::Aes) {
        tmpl.addULong(CKA_KEY_TYPE, CKK_AES);
        tmpl.addBool(CKA_ENCRYPT, true);
        tmpl.addBool(CKA_DECRYPT, true);
        tmpl.addBool(CKA_SIGN, !(flags & KVP11_KEY_NO_SIGN));
        tmpl.addULong(CKA_VALUE_LEN, valueLength);
    } else {
        tmpl.addULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
        tmpl.addBool(CKA_SIGN, true);
        tmpl.addULong(CKA_VALUE_LEN, valueLength);
    }
    appendFlags(tmpl, flags);
    if (!session || !session->binding) return KVP11_RTN_LIBRARY_NOT_LOAD;
    CK_ULONG rv = checkFree(session, tmpl);
    // A search error leaves at once. A duplicate goes on, skips the generation and reaches the
    // failure block, so its template is logged before the code is returned.
    if (rv != KVP11_RTN_OK && rv != KVP11_RTN_OBJECT_EXIST && rv != KVP11_RTN_OBJECT_HAS_PROBLEM) return rv;
    if (rv == KVP11_RTN_OK) {
        // The DES family and RC4 take their class from the mechanism.
        const bool withClass = layout == SecretLayout::Aes || layout == SecretLayout::Generic;
        CK_MECHANISM mechanism{mechanismType, nullptr, 0};
        if (layout == SecretLayout::Generic) KVLOG_D("pSecKeyObj->ucLabel '%s'", key->label);
        // An offset of 1 hides CKA_CLASS, which addHead put in slot 0; the size shrinks with it so
        // the call does not read past the end.
        rv = session->binding->C_GenerateKey(session->handle, &mechanism, tmpl.data() + (withClass ? 0 : 1),
                                             tmpl.size() - (withClass ? 0 : 1), &key->handle);
        if (layout == SecretLayout::Generic) KVLOG_D("ulErr %lX", rv);
    }
    if (rv != CKR_OK) {
        kvp11LogTemplate(tmpl.data(), tmpl.size());
        kvp11LogFailure(__func__, rv);
    }
    return rv;
}

// Zero and negative lengths become 32 bytes, while 16 stays 16. Other positive values are passed
// on unchecked, so the module decides whether it accepts them.
CK_ULONG lengthOrDefault(int keyLength) {
    return keyLength >= 1 ? static_cast<CK_ULONG>(keyLength) : 32;
}

}  // namespace

CK_ULONG KvXP11_GenerateDESSecretKeyObject(KvXP11Session* session, KvXP11Object* key, int flags) {
    return generateSecret(session, key, flags, CKM_DES_KEY_GEN, SecretLayout::Des, 0);
}
CK_ULONG KvXP11_GenerateDES2SecretKeyObject(KvXP11Session* session, KvXP11Object* key, int flags) {
    return generateSecret(session, key, flags, CKM_DES2_KEY_GEN, SecretLayout::Des, 0);
}
CK_ULONG KvXP11_GenerateDES3SecretKeyObject(KvXP11Session* session, KvXP11Object* key, int flags) {
    return generateSecret(session, key, flags, CKM_DES3_KEY_GEN, SecretLayout::Des, 0);
}
// The length comes from the record's value field, whose bytes are not used. Without type data it
// is 0.
CK_ULONG KvXP11_GenerateRC4SecretKeyObject(KvXP11Session* session, KvXP11Object* key, int flags) {
    const CK_ULONG length = key && key->data ? dataOf<KvXP11SecretKeyObject>(key)->value.length : 0;
    return generateSecret(session, key, flags, CKM_RC4_KEY_GEN, SecretLayout::Rc4, length);
}
CK_ULONG KvXP11_GenerateAESSecretKeyObject(int keyLength, KvXP11Session* session, KvXP11Object* key,
                                           int flags) {
    return generateSecret(session, key, flags, CKM_AES_KEY_GEN, SecretLayout::Aes,
                          lengthOrDefault(keyLength));
}
CK_ULONG KvXP11_GenerateGENERICSecretKeyObject(int keyLength, KvXP11Session* session, KvXP11Object* key,
                                               int flags) {
    return generateSecret(session, key, flags, CKM_GENERIC_SECRET_KEY_GEN, SecretLayout::Generic,
                          lengthOrDefault(keyLength));
}

// keyLength matters for AES and generic secrets alone; the other types ignore it. Results of the
// single generators are raw and get mapped once, at the end.
CK_ULONG KvXP11_GenerateKeyObject(KvXP11Session* session, KvXP11Object* key, int flags, int keyLength) {
    if (!key) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    KVLOG_D("ulObjectType %lX", key->type);
    CK_ULONG rv;
    switch (key->type) {
        case KVP11_OBJ_DES:
            rv = KvXP11_GenerateDESSecretKeyObject(session, key, flags);
            break;
        case KVP11_OBJ_DES2:
            rv = KvXP11_GenerateDES2SecretKeyObject(session, key, flags);
            break;
        case KVP11_OBJ_DES3:
            rv = KvXP11_GenerateDES3SecretKeyObject(session, key, flags);
            break;
        case KVP11_OBJ_RC4:
            rv = KvXP11_GenerateRC4SecretKeyObject(session, key, flags);
            break;
        case KVP11_OBJ_AES:
            rv = KvXP11_GenerateAESSecretKeyObject(keyLength, session, key, flags);
            break;
        case KVP11_OBJ_GENERIC_SECRET:
            rv = KvXP11_GenerateGENERICSecretKeyObject(keyLength, session, key, flags);
            break;
        // Key pair types end up here too, since they are made by KvXP11_GenerateKeyPairObject.
        default:
            KVLOG_E("Object Type : %lX", key->type);
            rv = CKR_FUNCTION_NOT_SUPPORTED;
    }
    return KvXP11_ErrorCode(__func__, rv);
}
