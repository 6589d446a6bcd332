/* Token object records: the shared search template, the two-call attribute
 * reader, the typed readers, single attributes and key clean-up. Key material
 * is never written to the log. */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KvP11Lib.h"
#include "Secret.h"

/* ---------------- shared helpers ---------------- */

namespace {
/* Far more objects than a token holds: a module still answering after these
 * never ends its search. */
constexpr std::size_t kMaxFoundObjects = 65536;
}  // namespace

void KvP11Template::addLabel(const KvXP11Session* session, const char* label) {
    // A null label counts as length 0, which keeps strlen away from it.
    addLabel(session, label, label ? std::strlen(label) : 0);
}

void KvP11Template::addLabel(const KvXP11Session* session, const char* label, CK_ULONG length) {
    // With this option the terminating NUL is part of the stored label, so the search must include
    // it: "abc" is sent as 4 bytes, not 3. The caller's buffer must therefore have a readable byte
    // after length.
    if (session && (session->option & KVP11_OPTION_LABEL_NUL)) ++length;
    add(CKA_LABEL, label, length);
}

// Maps an object type to its PKCS#11 class and key type. Either output may be null, and both stay
// untouched when the type is unknown, so callers set a start value and test the result.
bool kvp11ClassOf(CK_ULONG objectType, CK_OBJECT_CLASS* cls, CK_KEY_TYPE* keyType) {
    struct Row {
        CK_ULONG type;
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE keyType;
    };
    // CK_UNAVAILABLE_INFORMATION stands where the object type does not settle the key type.
    // Readers of public and private keys ask the token for CKA_KEY_TYPE instead. A new object type
    // needs a row here before searches and secret key handling accept it.
    static constexpr Row kRows[] = {
        {KVP11_OBJ_DATA, CKO_DATA, CK_UNAVAILABLE_INFORMATION},
        {KVP11_OBJ_CERTIFICATE, CKO_CERTIFICATE, CK_UNAVAILABLE_INFORMATION},
        {KVP11_OBJ_PUBLIC_KEY, CKO_PUBLIC_KEY, CK_UNAVAILABLE_INFORMATION},
        {KVP11_OBJ_PRIVATE_KEY, CKO_PRIVATE_KEY, CK_UNAVAILABLE_INFORMATION},
        {KVP11_OBJ_DES, CKO_SECRET_KEY, CKK_DES},
        {KVP11_OBJ_DES2, CKO_SECRET_KEY, CKK_DES2},
        {KVP11_OBJ_DES3, CKO_SECRET_KEY, CKK_DES3},
        {KVP11_OBJ_AES, CKO_SECRET_KEY, CKK_AES},
        {KVP11_OBJ_RC4, CKO_SECRET_KEY, CKK_RC4},
        {KVP11_OBJ_GENERIC_SECRET, CKO_SECRET_KEY, CKK_GENERIC_SECRET},
    };
    for (const Row& row : kRows)
        if (row.type == objectType) {
            if (cls) *cls = row.cls;
            if (keyType) *keyType = row.keyType;
            return true;
        }
    return false;
}

bool kvp11IsSecretType(CK_ULONG objectType) {
    CK_OBJECT_CLASS cls = 0;
    return kvp11ClassOf(objectType, &cls, nullptr) && cls == CKO_SECRET_KEY;
}

// The reverse of kvp11ClassOf for secret keys: it tries the listed types until one maps to
// keyType. CKK_DES3 matches on the third pass and gives KVP11_OBJ_DES3; a key type without a match
// gives 0.
CK_ULONG kvp11SecretTypeOf(CK_KEY_TYPE keyType) {
    for (CK_ULONG type : {KVP11_OBJ_DES, KVP11_OBJ_DES2, KVP11_OBJ_DES3, KVP11_OBJ_AES, KVP11_OBJ_RC4,
                          KVP11_OBJ_GENERIC_SECRET}) {
        CK_KEY_TYPE k = 0;
        kvp11ClassOf(type, nullptr, &k);
        if (k == keyType) return type;
    }
    return 0;
}

bool kvp11LoggedIn(const KvXP11Session* session) {
    // Judged by the state kept in session->info, not by asking the token, so that record has to be
    // current. A security officer's session has a different state and does not count as logged in.
    // The session must not be null.
    return session->info.state == CKS_RO_USER_FUNCTIONS || session->info.state == CKS_RW_USER_FUNCTIONS;
}

bool kvp11ReadWriteUser(const KvXP11Session* session) {
    // A read-only user session passes kvp11LoggedIn but fails here.
    return session->info.state == CKS_RW_USER_FUNCTIONS;
}

namespace {

// Decides what must stay out of the log. The RSA private components are withheld whatever the
// class.
bool isKeyMaterial(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS cls) {
    switch (type) {
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
            return true;
        // CKA_VALUE depends on the class: in a secret or private key it is the key itself, while
        // in a certificate it is the public encoding and may be dumped.
        case CKA_VALUE:
            return cls == CKO_SECRET_KEY || cls == CKO_PRIVATE_KEY;
        default:
            return false;
    }
}

}  // namespace

void kvp11LogTemplate(CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    // The class is gathered in a pass of its own because a template may list CKA_CLASS after
    // CKA_VALUE, and the value must not be dumped before the class is known. memcpy copes with a
    // pValue that is not aligned for a CK_ULONG.
    CK_OBJECT_CLASS cls = CK_UNAVAILABLE_INFORMATION;
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type == CKA_CLASS && tmpl[i].pValue && tmpl[i].ulValueLen == sizeof(CK_ULONG))
            std::memcpy(&cls, tmpl[i].pValue, sizeof cls);
    for (CK_ULONG i = 0; i < count; ++i) {
        KVLOG_D("ObjectAttribute[%lu] type %lX '%s'", i, tmpl[i].type, GetAttributeType(tmpl[i].type));
        // Type and name are logged for each entry, the bytes just for those that are not key
        // material. An entry without a value is dumped with length 0, whatever its ulValueLen
        // says.
        if (!isKeyMaterial(tmpl[i].type, cls))
            KVLOG_DUMP(KVLOG_DEBUG, "ObjectAttribute value",
                       static_cast<const unsigned char*>(tmpl[i].pValue),
                       tmpl[i].pValue ? tmpl[i].ulValueLen : 0);
    }
}

void kvp11LogFailure(const char* function, CK_ULONG code) {
    // Codes from 9000 to 9999 are printed in decimal, the rest in hex as PKCS#11 codes are usually
    // written: 9005 / 1000 is 9 and prints as 9005, while 257 / 1000 is 0 and prints as 101.
    if (code / 1000 == 9)
        kvlog(KVLOG_ERROR, 0, "%s %d %s ulErr %lu", KVLOG_SOURCE, __LINE__, function, code);
    else
        kvlog(KVLOG_ERROR, 0, "%s %d %s ulErr %lX", KVLOG_SOURCE, __LINE__, function, code);
}

// Insists on exactly one match, so that a caller does not work on an arbitrary one of several
// objects. *handle is written on success and otherwise keeps its old value. Telling one match from
// several relies on KVP11_FIND_BATCH being at least 2.
CK_ULONG kvp11FindOne(KvXP11Session* session, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle) {
    CK_OBJECT_HANDLE handles[KVP11_FIND_BATCH];
    CK_ULONG found = 0;
    CK_ULONG rv = KvXP11_FindObject(session, handles, tmpl, count, &found);
    if (rv != KVP11_RTN_OK) return rv;
    if (found == 1) {
        *handle = handles[0];
        return KVP11_RTN_OK;
    }
    // No match and several matches get different codes, and in both cases the template is logged
    // to show what was searched for.
    rv = found == 0 ? KVP11_RTN_OBJECT_NOT_EXIST : KVP11_RTN_OBJECT_HAS_PROBLEM;
    if (found == 0) KVLOG_D("ulErr = KvP11_RTN_OBJECT_NOT_EXIST");
    kvp11LogTemplate(tmpl, count);
    kvp11LogFailure(__func__, rv);
    return rv;
}

// Collects the matches batch by batch, where KvXP11_FindObject stops after one batch. The old
// content of handles goes once the search has started; an unbound session or a refused
// C_FindObjectsInit leaves it as it was.
CK_ULONG kvp11FindAll(KvXP11Session* session, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                      std::vector<CK_OBJECT_HANDLE>& handles) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    KvXP11FunctionList* f = session->binding;
    CK_RV rv = f->C_FindObjectsInit(session->handle, tmpl, count);
    // A failed init has opened no search, so there is nothing to close with C_FindObjectsFinal.
    if (rv != CKR_OK) return KvXP11_ErrorCode(__func__, rv);
    handles.clear();
    CK_OBJECT_HANDLE batch[KVP11_FIND_BATCH];
    CK_ULONG found = 0;
    // The loop ends on an empty batch, not on a short one, so a search with matches makes at least
    // one further call that answers 0.
    do {
        rv = f->C_FindObjects(session->handle, batch, KVP11_FIND_BATCH, &found);
        if (rv != CKR_OK) break;
        // A count beyond the batch, or a search that never ends, is the module's fault.
        if (found > KVP11_FIND_BATCH || handles.size() + found > kMaxFoundObjects) {
            KVLOG_E("C_FindObjects answered %lu after %zu objects", found, handles.size());
            rv = CKR_GENERAL_ERROR;
            break;
        }
        // The count was checked just above, so the copy stays within batch.
        handles.insert(handles.end(), batch, batch + found);
    } while (found > 0);
    // Reached from each way out of the loop: a search left open would make the session's next
    // C_FindObjectsInit fail with CKR_OPERATION_ACTIVE.
    f->C_FindObjectsFinal(session->handle);
    // A partial list must not get out. KvXP11_DeleteNoCertRSAKey, for one, destroys keys on the
    // strength of the certificates found here.
    if (rv != CKR_OK) handles.clear();
    return KvXP11_ErrorCode(__func__, rv);
}

// Releases a buffer and resets it to null and 0, so a second call finds nothing to free. The
// buffer must come from malloc or calloc.
void kvp11FreeBytes(KvXP11Bytes* bytes) {
    if (!bytes) return;
    if (bytes->data) {
        // The bytes may be a key value, so they are overwritten before the memory goes back to the
        // heap. length must still be the size of the buffer at this point.
        Kalmora::wipe(bytes->data, bytes->length);
        std::free(bytes->data);
    }
    bytes->data = nullptr;
    bytes->length = 0;
}

bool kvp11SetBytes(KvXP11Bytes* target, const void* data, CK_ULONG length) {
    // The old buffer goes first, so data must not point into it. target must be zeroed or hold a
    // former value, as its pointer is freed.
    kvp11FreeBytes(target);
    // Empty input is a success with an empty target. False is returned just when malloc fails, and
    // then the target is empty too.
    if (!data || length == 0) return true;
    target->data = static_cast<unsigned char*>(std::malloc(length));
    if (!target->data) return false;
    std::memcpy(target->data, data, length);
    target->length = length;
    return true;
}

// Reads attributes of unknown size in two calls: the first, with null pointers, asks for the
// lengths, the second fills buffers of that size. The targets own the buffers afterwards and are
// released with kvp11FreeBytes. An attribute the token holds without a value leaves its target
// empty and is no error.
CK_RV kvp11ReadAttributes(KvXP11Session* session, CK_OBJECT_HANDLE handle,
                          const std::vector<KvP11Read>& reads) {
    std::vector<CK_ATTRIBUTE> query;
    for (const KvP11Read& read : reads) {
        // Former values are released here, so targets must be zeroed or filled by an earlier read;
        // an uninitialised one would be freed at random.
        kvp11FreeBytes(read.target);
        query.push_back({read.type, nullptr, 0});
    }
    CK_RV rv = session->binding->C_GetAttributeValue(session->handle, handle, query.data(), query.size());
    // PKCS#11 answers with an error for the whole call when one attribute is sensitive or unknown,
    // even if the others have lengths. Such a list fails as a whole, which is why the certificate
    // and secret key readers try again with a shorter one.
    if (rv != CKR_OK) return rv;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG. Left in place it would be taken for
        // a size to allocate.
        if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) query[i].ulValueLen = 0;
        if (query[i].ulValueLen == 0) continue;
        query[i].pValue = std::calloc(1, query[i].ulValueLen);
        if (!query[i].pValue) {
            // Query and targets share the same buffers. The targets let go of them first and the
            // query then frees each once; otherwise a later kvp11FreeBytes would free them again.
            for (const KvP11Read& read : reads) read.target->data = nullptr;
            for (CK_ATTRIBUTE& a : query) std::free(a.pValue);
            return KVP11_RTN_MEMORY_ALLOCATE_FAIL;
        }
        // The target takes over the buffer before it is filled, so the second call writes straight
        // into it and nothing is copied afterwards.
        reads[i].target->data = static_cast<unsigned char*>(query[i].pValue);
        reads[i].target->length = query[i].ulValueLen;
    }
    // Attributes without a value are left out of the second call.
    std::vector<CK_ATTRIBUTE> fill;
    for (const CK_ATTRIBUTE& a : query)
        if (a.pValue) fill.push_back(a);
    // With no attribute left there is no second call, and the result of the first stands.
    if (!fill.empty())
        rv = session->binding->C_GetAttributeValue(session->handle, handle, fill.data(), fill.size());
    // The token may have filled some buffers before it failed. They are wiped and freed, so a
    // caller sees no half-read values.
    if (rv != CKR_OK)
        for (const KvP11Read& read : reads) kvp11FreeBytes(read.target);
    return rv;
}

// One call is enough because a CK_ULONG has a known size. *value is the buffer itself, so callers
// give it a start value and trust it just on CKR_OK.
CK_RV kvp11ReadULong(KvXP11Session* session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                     CK_ULONG* value) {
    CK_ATTRIBUTE attribute{type, value, sizeof *value};
    return session->binding->C_GetAttributeValue(session->handle, handle, &attribute, 1);
}

// Replaces the record's label with the one on the token. On failure the record keeps its old
// label.
CK_RV kvp11ReadLabel(KvXP11Session* session, CK_OBJECT_HANDLE handle, KvXP11Object* object) {
    KvXP11Bytes label{};
    const CK_RV rv = kvp11ReadAttributes(session, handle, {{CKA_LABEL, &label}});
    if (rv != CKR_OK) return rv;
    // A label of 256 bytes or more does not fit the field with its NUL: cut it.
    const CK_ULONG length = std::min<CK_ULONG>(label.length, KVP11_LABEL_SIZE - 1);
    // Clearing the whole field first supplies the closing NUL and removes the tail of a longer
    // former label. At most KVP11_LABEL_SIZE - 1 bytes are copied, so the last byte stays 0, and
    // labelLength counts the bytes kept, not those on the token.
    std::memset(object->label, 0, sizeof object->label);
    if (length) std::memcpy(object->label, label.data, length);
    object->labelLength = length;
    kvp11FreeBytes(&label);
    return CKR_OK;
}

// calloc matters here: the KvXP11Bytes members must start as null and 0, because
// kvp11ReadAttributes frees its targets before it fills them. An unknown type gives null, just
// like a lack of memory. Each type added here needs its counterpart in kvp11FreeTypeData.
void* kvp11NewTypeData(CK_ULONG objectType) {
    switch (objectType) {
        case KVP11_OBJ_DATA:
            return std::calloc(1, sizeof(KvXP11DataObject));
        case KVP11_OBJ_CERTIFICATE:
            return std::calloc(1, sizeof(KvXP11CertObject));
        case KVP11_OBJ_PUBLIC_KEY:
            return std::calloc(1, sizeof(KvXP11PublicKeyObject));
        case KVP11_OBJ_PRIVATE_KEY:
            return std::calloc(1, sizeof(KvXP11PrivateKeyObject));
        default:
            return kvp11IsSecretType(objectType) ? std::calloc(1, sizeof(KvXP11SecretKeyObject)) : nullptr;
    }
}

// objectType must be the type the data was made for, since it alone decides the cast. Whoever
// changes object->type has to free the data first, as KvXP11_ReadObjectAttribute does.
void kvp11FreeTypeData(CK_ULONG objectType, void* data) {
    if (!data) return;
    switch (objectType) {
        case KVP11_OBJ_DATA:
            kvp11FreeBytes(&static_cast<KvXP11DataObject*>(data)->value);
            break;
        case KVP11_OBJ_CERTIFICATE: {
            auto* c = static_cast<KvXP11CertObject*>(data);
            // Byte members are listed by hand here and in the cases below. One added to a record
            // but not to its list would be leaked, and its content would not be wiped.
            for (KvXP11Bytes* b : {&c->subject, &c->id, &c->issuer, &c->serialNumber, &c->value})
                kvp11FreeBytes(b);
            break;
        }
        case KVP11_OBJ_PUBLIC_KEY: {
            auto* k = static_cast<KvXP11PublicKeyObject*>(data);
            for (KvXP11Bytes* b : {&k->id, &k->modulus, &k->publicExponent, &k->ecParams, &k->ecPoint})
                kvp11FreeBytes(b);
            break;
        }
        case KVP11_OBJ_PRIVATE_KEY: {
            auto* k = static_cast<KvXP11PrivateKeyObject*>(data);
            for (KvXP11Bytes* b :
                 {&k->id, &k->modulus, &k->publicExponent, &k->privateExponent, &k->prime1, &k->prime2,
                  &k->exponent1, &k->exponent2, &k->coefficient, &k->ecParams, &k->ecPoint})
                kvp11FreeBytes(b);
            break;
        }
        default:
            if (kvp11IsSecretType(objectType)) {
                auto* k = static_cast<KvXP11SecretKeyObject*>(data);
                for (KvXP11Bytes* b : {&k->id, &k->value, &k->iv}) kvp11FreeBytes(b);
            }
            break;
    }
    std::free(data);
}

/* ---------------- readers ---------------- */

namespace {

// Vendor SM2 keys are read as EC keys, through the same curve and point attributes. The records
// then store CKK_EC for both, so the difference does not outlive the read.
bool isEcKeyType(CK_ULONG keyType) {
    return keyType == CKK_EC || keyType == KVP11_CKK_VENDOR_SM2;
}

/* The search template of a record: class, token, private flag and the label,
 * or the ID of its type data when the label is empty and the type carries one. */
struct Search {
    KvP11Template tmpl;
    std::vector<unsigned char> id; /* kept apart: the type data is discarded before reading */
    // Tells the readers which of label and ID the caller already knew, so that they fetch the
    // other one.
    bool byId = false;
};

void buildSearch(KvXP11Session* session, const KvXP11Object* object, CK_OBJECT_CLASS cls, Search& search) {
    search.tmpl.addULong(CKA_CLASS, cls);
    search.tmpl.addBool(CKA_TOKEN, true);
    // Values of isPrivate other than 1 search among the public objects.
    search.tmpl.addBool(CKA_PRIVATE, object->isPrivate == 1);
    const KvXP11Bytes* id = nullptr;
    // The label has priority and the ID is used just when the label is empty. The cast in each
    // branch relies on object->data having been made for object->type. Data objects have no ID
    // here and are searched by label.
    if (object->label[0] == '\0' && object->data) {
        if (object->type == KVP11_OBJ_CERTIFICATE)
            id = &static_cast<const KvXP11CertObject*>(object->data)->id;
        if (object->type == KVP11_OBJ_PUBLIC_KEY)
            id = &static_cast<const KvXP11PublicKeyObject*>(object->data)->id;
        if (object->type == KVP11_OBJ_PRIVATE_KEY)
            id = &static_cast<const KvXP11PrivateKeyObject*>(object->data)->id;
        if (kvp11IsSecretType(object->type))
            id = &static_cast<const KvXP11SecretKeyObject*>(object->data)->id;
    }
    if (id && id->data && id->length) {
        // Copied because prepareRead frees the type data that owns these bytes, while the private
        // key reader needs them afterwards to find the public half.
        search.id.assign(id->data, id->data + id->length);
        search.tmpl.add(CKA_ID, search.id.data(), search.id.size());
        search.byId = true;
    } else {
        // Also reached when both label and ID are empty; the search then asks for an empty label.
        search.tmpl.addLabel(session, object->label);
    }
}

/* Steps every reader shares: binding, private check, search when the handle is
 * unknown, the old type data dropped and a new record in place. Raw values. */
CK_ULONG prepareRead(KvXP11Session* session, KvXP11Object* object, CK_OBJECT_CLASS cls, Search& search,
                     CK_RV notLoggedIn) {
    if (!session || !session->binding) return KVP11_RTN_LIBRARY_NOT_LOAD;
    if (!object) return CKR_ARGUMENTS_BAD;
    // The code for a missing login is the caller's choice: the private key reader passes
    // KVP11_RTN_USER_NOT_LOGGED_IN, the others CKR_USER_NOT_LOGGED_IN.
    if (object->isPrivate == 1 && !kvp11LoggedIn(session)) return notLoggedIn;
    // Has to run before the type data is freed below, because the ID to search by may lie in it.
    buildSearch(session, object, cls, search);
    // A handle that is already known saves the search. One found here is kept in the record for
    // later calls.
    if (object->handle == 0) {
        CK_ULONG rv = kvp11FindOne(session, search.tmpl.data(), search.tmpl.size(), &object->handle);
        if (rv != KVP11_RTN_OK) return rv;
    }
    // Dropped after the search has succeeded, so a record whose object was not found keeps its
    // former data. If the allocation then fails, data is null and does not point at freed memory.
    kvp11FreeTypeData(object->type, object->data);
    object->data = kvp11NewTypeData(object->type);
    return object->data ? KVP11_RTN_OK : KVP11_RTN_MEMORY_ALLOCATE_FAIL;
}

// Gives up a read that has begun: the partly filled type data goes and data becomes null. The code
// is handed back unchanged so that readers can return the call directly.
CK_ULONG failRead(KvXP11Object* object, CK_ULONG rv) {
    kvp11FreeTypeData(object->type, object->data);
    object->data = nullptr;
    return rv;
}

/* The ID, or when the search went by ID the label in its place. */
CK_RV readIdOrLabel(KvXP11Session* session, KvXP11Object* object, const Search& search, KvXP11Bytes* id) {
    // After a search by ID the new type data's id stays empty and the label is filled instead, so
    // the record can be searched by label next time.
    if (search.byId) return kvp11ReadLabel(session, object->handle, object);
    return kvp11ReadAttributes(session, object->handle, {{CKA_ID, id}});
}

}  // namespace

CK_ULONG KvXP11_ReadDataObject(KvXP11Session* session, KvXP11Object* object) {
    Search search;
    CK_ULONG rv = prepareRead(session, object, CKO_DATA, search, CKR_USER_NOT_LOGGED_IN);
    if (rv != KVP11_RTN_OK) return rv;
    auto* data = static_cast<KvXP11DataObject*>(object->data);
    rv = kvp11ReadAttributes(session, object->handle, {{CKA_VALUE, &data->value}});
    // Like the other typed readers this returns the raw code; KvXP11_ReadObject translates it.
    return rv == CKR_OK ? rv : failRead(object, rv);
}

CK_ULONG KvXP11_ReadCertificateObject(KvXP11Session* session, KvXP11Object* object) {
    Search search;
    CK_ULONG rv = prepareRead(session, object, CKO_CERTIFICATE, search, CKR_USER_NOT_LOGGED_IN);
    if (rv != KVP11_RTN_OK) return rv;
    auto* cert = static_cast<KvXP11CertObject*>(object->data);
    KVLOG_D("Session:%lX", session->handle);
    const unsigned long start = kvlog_time();
    std::vector<KvP11Read> reads{{CKA_VALUE, &cert->value},
                                 {CKA_SUBJECT, &cert->subject},
                                 {CKA_ISSUER, &cert->issuer},
                                 {CKA_SERIAL_NUMBER, &cert->serialNumber}};
    // Inserted in second place, not appended, so that the serial number stays last for the
    // pop_back of the retry.
    if (!search.byId) reads.insert(reads.begin() + 1, {CKA_ID, &cert->id});
    rv = kvp11ReadAttributes(session, object->handle, reads);
    KVLOG_D("Get Cert TimeCost:%lu", kvlog_time() - start);
    // A lack of memory is not the token's refusal and is not tried again. Other errors lead to one
    // more attempt.
    if (rv != CKR_OK && rv != KVP11_RTN_MEMORY_ALLOCATE_FAIL) {
        // Some tokens refuse the serial number: read the rest without it.
        KVLOG_E("ulErr %lX, Retry ReadCertificateObject, Session:%lX", rv, session->handle);
        reads.pop_back();
        // The second read starts from clean targets, as kvp11ReadAttributes empties those it is
        // given. The serial number is no longer among them and stays empty from the failed first
        // read.
        rv = kvp11ReadAttributes(session, object->handle, reads);
    }
    // Takes the place of the CKA_ID left out above: after a search by ID the caller gets the
    // label, and cert->id stays empty.
    if (rv == CKR_OK && search.byId) rv = kvp11ReadLabel(session, object->handle, object);
    if (rv != CKR_OK) return failRead(object, rv);
    KVLOG_DUMP(KVLOG_DEBUG, "Get Cert", cert->value.data, cert->value.length);
    return CKR_OK;
}

CK_ULONG KvXP11_ReadPublicKeyObject(KvXP11Session* session, KvXP11Object* object) {
    Search search;
    CK_ULONG rv = prepareRead(session, object, CKO_PUBLIC_KEY, search, CKR_USER_NOT_LOGGED_IN);
    if (rv != KVP11_RTN_OK) return rv;
    auto* key = static_cast<KvXP11PublicKeyObject*>(object->data);
    CK_ULONG keyType = 0;
    // The key type has to be known first, since asking an EC key for a modulus, or an RSA key for
    // a curve, would fail the whole attribute call.
    rv = kvp11ReadULong(session, object->handle, CKA_KEY_TYPE, &keyType);
    if (rv == CKR_OK) rv = readIdOrLabel(session, object, search, &key->id);
    if (rv != CKR_OK) return failRead(object, rv);
    KVLOG_D("Key Type %lX", keyType);
    if (keyType == CKK_RSA) {
        key->keyType = CKK_RSA;
        rv = kvp11ReadAttributes(session, object->handle,
                                 {{CKA_MODULUS, &key->modulus}, {CKA_PUBLIC_EXPONENT, &key->publicExponent}});
    } else if (isEcKeyType(keyType)) {
        key->keyType = CKK_EC;
        // The point is kept just as the token returns it; nothing is decoded here.
        rv = kvp11ReadAttributes(session, object->handle,
                                 {{CKA_EC_PARAMS, &key->ecParams}, {CKA_EC_POINT, &key->ecPoint}});
        KVLOG_DUMP(KVLOG_DEBUG, "EC_PARAMS", key->ecParams.data, key->ecParams.length);
        KVLOG_DUMP(KVLOG_DEBUG, "EC_POINT", key->ecPoint.data, key->ecPoint.length);
    }
    return rv == CKR_OK ? rv : failRead(object, rv);
}

CK_ULONG KvXP11_ReadPrivateKeyObject(KvXP11Session* session, KvXP11Object* object) {
    Search search;
    // Differs from the other readers in the code for a missing login, so callers comparing raw
    // codes must expect this one.
    CK_ULONG rv = prepareRead(session, object, CKO_PRIVATE_KEY, search, KVP11_RTN_USER_NOT_LOGGED_IN);
    if (rv != KVP11_RTN_OK) return rv;
    auto* key = static_cast<KvXP11PrivateKeyObject*>(object->data);
    // After a search by ID the dump titled "Label" shows the ID bytes.
    if (search.byId)
        KVLOG_DUMP(KVLOG_DEBUG, "Label", search.id.data(), search.id.size());
    else
        KVLOG_DUMP(KVLOG_DEBUG, "Label", reinterpret_cast<const unsigned char*>(object->label),
                   std::strlen(object->label));
    CK_ULONG keyType = 0;
    rv = kvp11ReadULong(session, object->handle, CKA_KEY_TYPE, &keyType);
    if (rv == CKR_OK) rv = readIdOrLabel(session, object, search, &key->id);
    if (rv != CKR_OK) {
        KVLOG_E("C_GetAttributeValue %lX", rv);
        return failRead(object, rv);
    }
    if (keyType == CKK_RSA) {
        key->keyType = CKK_RSA;
        // Just the public half is asked for. The private exponent, the primes and the other
        // private members of the record stay empty, so a key the token will not reveal can still
        // be read.
        rv = kvp11ReadAttributes(session, object->handle,
                                 {{CKA_MODULUS, &key->modulus}, {CKA_PUBLIC_EXPONENT, &key->publicExponent}});
        KVLOG_DUMP(KVLOG_DEBUG, "N", key->modulus.data, key->modulus.length);
        KVLOG_DUMP(KVLOG_DEBUG, "E", key->publicExponent.data, key->publicExponent.length);
    } else if (isEcKeyType(keyType)) {
        // The curve and point live on the public half of the pair.
        KvP11Template pub;
        pub.addULong(CKA_CLASS, CKO_PUBLIC_KEY);
        pub.addBool(CKA_TOKEN, true);
        pub.addBool(CKA_PRIVATE, false);
        // search.byId decides, not the label: after a search by ID readIdOrLabel has already
        // filled object->label, and testing it would switch the search to the label. The pair must
        // share the ID or label that found the private key.
        if (search.byId)
            pub.add(CKA_ID, search.id.data(), search.id.size());
        else
            pub.addLabel(session, object->label);
        CK_OBJECT_HANDLE pubHandle = 0;
        rv = kvp11FindOne(session, pub.data(), pub.size(), &pubHandle);
        // Without exactly one matching public key the private key's read fails as a whole, as
        // curve and point would be missing.
        if (rv != KVP11_RTN_OK) return failRead(object, rv);
        rv = kvp11ReadAttributes(session, pubHandle,
                                 {{CKA_EC_PARAMS, &key->ecParams}, {CKA_EC_POINT, &key->ecPoint}});
        KVLOG_D("Session:%lX", session->handle);
        KVLOG_D("Label '%s'", object->label);
        KVLOG_D("hObject %lX", pubHandle);
        KVLOG_DUMP(KVLOG_DEBUG, "EC_PARAMS", key->ecParams.data, key->ecParams.length);
        KVLOG_DUMP(KVLOG_DEBUG, "EC_POINT", key->ecPoint.data, key->ecPoint.length);
        key->keyType = CKK_EC;
    }
    if (rv != CKR_OK) {
        KVLOG_E("C_GetAttributeValue %lX", rv);
        return failRead(object, rv);
    }
    return CKR_OK;
}

namespace {

CK_ULONG readSecretKey(KvXP11Session* session, KvXP11Object* object, bool askValueLength) {
    // The handle is not trusted: secret keys are always looked up anew.
    if (object) object->handle = 0;
    Search search;
    CK_ULONG rv = prepareRead(session, object, CKO_SECRET_KEY, search, CKR_USER_NOT_LOGGED_IN);
    if (rv != KVP11_RTN_OK) return rv;
    auto* key = static_cast<KvXP11SecretKeyObject*>(object->data);
    if (askValueLength) {
        // Only the presence of the length is asked for.
        CK_ATTRIBUTE query[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}, {CKA_VALUE_LEN, nullptr, 0}};
        // Null pointers make this a question for lengths, and its answer is not used beyond rv. A
        // token that does not know one of the three attributes fails the read here, unless it
        // answers with one of the two sensitive codes handled below.
        rv = session->binding->C_GetAttributeValue(session->handle, object->handle, query, 3);
    }
    if (rv == CKR_OK)
        rv = kvp11ReadAttributes(session, object->handle, {{CKA_ID, &key->id}, {CKA_VALUE, &key->value}});
    // A sensitive key does not give up its value, but the record is still useful with its ID. The
    // read then succeeds with key->value empty, so callers have to check its length. The code may
    // come from the length question above or from the read itself.
    if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_INFORMATION_SENSITIVE)
        rv = kvp11ReadAttributes(session, object->handle, {{CKA_ID, &key->id}});
    return rv == CKR_OK ? rv : failRead(object, rv);
}

}  // namespace

CK_ULONG KvXP11_ReadDESAESSecretKeyObject(CK_KEY_TYPE, KvXP11Session* session, KvXP11Object* object) {
    // The key type is not used: secret keys are read the same way whatever their algorithm, and
    // the search goes by class and label or ID.
    return readSecretKey(session, object, false);
}

CK_ULONG KvXP11_ReadRC4SecretKeyObject(KvXP11Session* session, KvXP11Object* object) {
    // RC4 keys vary in length, and for them the token is asked about CKA_VALUE_LEN before the
    // value is read.
    return readSecretKey(session, object, true);
}

// Picks the reader by object->type and translates its raw code once at the end. Each branch sets
// rv, which has no start value, so a new case must do the same.
CK_ULONG KvXP11_ReadObject(KvXP11Session* session, KvXP11Object* object) {
    if (!object) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    CK_KEY_TYPE keyType = 0;
    CK_ULONG rv;
    switch (object->type) {
        case KVP11_OBJ_DATA:
            rv = KvXP11_ReadDataObject(session, object);
            break;
        case KVP11_OBJ_CERTIFICATE:
            rv = KvXP11_ReadCertificateObject(session, object);
            break;
        case KVP11_OBJ_PUBLIC_KEY:
            rv = KvXP11_ReadPublicKeyObject(session, object);
            break;
        case KVP11_OBJ_PRIVATE_KEY:
            rv = KvXP11_ReadPrivateKeyObject(session, object);
            break;
        case KVP11_OBJ_RC4:
            rv = KvXP11_ReadRC4SecretKeyObject(session, object);
            break;
        case KVP11_OBJ_DES:
        case KVP11_OBJ_DES2:
        case KVP11_OBJ_DES3:
        case KVP11_OBJ_AES:
        case KVP11_OBJ_GENERIC_SECRET:
            // object->type is in the table of kvp11ClassOf, so keyType is set on this path.
            kvp11ClassOf(object->type, nullptr, &keyType);
            rv = KvXP11_ReadDESAESSecretKeyObject(keyType, session, object);
            break;
        default:
            KVLOG_E("Object Type : %lX", object->type);
            rv = CKR_FUNCTION_NOT_SUPPORTED;
    }
    return KvXP11_ErrorCode(__func__, rv);
}

// Reads a single attribute and turns the record into a data object that holds it. The former type
// and type data are lost, so a caller who needs the type afterwards must keep it.
CK_ULONG KvXP11_ReadObjectAttribute(KvXP11Session* session, KvXP11Object* object, CK_ATTRIBUTE_TYPE type) {
    if (!object) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    CK_OBJECT_CLASS cls = 0;
    if (!kvp11ClassOf(object->type, &cls, nullptr)) {
        KVLOG_E("Object Type : %lX", object->type);
        return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    }
    KVLOG_D("Private : %X", object->isPrivate);
    KVLOG_D("Label : '%s'", object->label);
    KVLOG_D("Object Type : %lX", object->type);
    KVLOG_D("Attribute Type : %lX", type);
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    if (object->isPrivate == 1 && !kvp11LoggedIn(session))
        return KvXP11_ErrorCode(__func__, CKR_USER_NOT_LOGGED_IN);
    Search search;
    // Built from the record as it came in: the steps below free the ID and overwrite the type that
    // the search depends on.
    buildSearch(session, object, cls, search);
    if (object->handle == 0) {
        CK_ULONG rv = kvp11FindOne(session, search.tmpl.data(), search.tmpl.size(), &object->handle);
        if (rv != KVP11_RTN_OK) return KvXP11_ErrorCode(__func__, rv);
    }
    // Order matters: the old data is freed under its old type, and the type changes afterwards.
    // From then on failRead and KvXP11_FreeObject release the record as a data object.
    kvp11FreeTypeData(object->type, object->data);
    object->type = KVP11_OBJ_DATA;
    auto* data = static_cast<KvXP11DataObject*>(kvp11NewTypeData(KVP11_OBJ_DATA));
    object->data = data;
    if (!data) return KvXP11_ErrorCode(__func__, KVP11_RTN_MEMORY_ALLOCATE_FAIL);
    const CK_RV rv = kvp11ReadAttributes(session, object->handle, {{type, &data->value}});
    if (rv != CKR_OK) return KvXP11_ErrorCode(__func__, failRead(object, rv));
    // cls still holds the original class, while object->type now says data. Tested by the new
    // type, the value of a secret key would reach the log. The caller receives the value in either
    // case.
    if (!isKeyMaterial(type, cls)) KVLOG_DUMP(KVLOG_DEBUG, "Data", data->value.data, data->value.length);
    return KVP11_RTN_OK;
}

// Empties the record but does not free it, as the structure belongs to the caller. Type, label and
// private flag stay, and with the handle at 0 the next read searches the token again.
CK_ULONG KvXP11_FreeObject(KvXP11Object* object) {
    if (!object) return KVP11_RTN_OK;
    kvp11FreeTypeData(object->type, object->data);
    object->data = nullptr;
    object->handle = 0;
    return KVP11_RTN_OK;
}

// Unknown types give an empty string and not null, so the result can go straight to a %s. The
// strings are static and must not be freed.
const char* GetAttributeType(CK_ATTRIBUTE_TYPE type) {
    struct Name {
        CK_ATTRIBUTE_TYPE type;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {CKA_CLASS, "CKA_CLASS"},
        {CKA_TOKEN, "CKA_TOKEN"},
        {CKA_PRIVATE, "CKA_PRIVATE"},
        {CKA_LABEL, "CKA_LABEL"},
        {CKA_APPLICATION, "CKA_APPLICATION"},
        {CKA_VALUE, "CKA_VALUE"},
        {CKA_OBJECT_ID, "CKA_OBJECT_ID"},
        {CKA_CERTIFICATE_TYPE, "CKA_CERTIFICATE_TYPE"},
        {CKA_ISSUER, "CKA_ISSUER"},
        {CKA_SERIAL_NUMBER, "CKA_SERIAL_NUMBER"},
        {CKA_KEY_TYPE, "CKA_KEY_TYPE"},
        {CKA_SUBJECT, "CKA_SUBJECT"},
        {CKA_ID, "CKA_ID"},
        {CKA_SENSITIVE, "CKA_SENSITIVE"},
        {CKA_ENCRYPT, "CKA_ENCRYPT"},
        {CKA_DECRYPT, "CKA_DECRYPT"},
        {CKA_WRAP, "CKA_WRAP"},
        {CKA_UNWRAP, "CKA_UNWRAP"},
        {CKA_SIGN, "CKA_SIGN"},
        {CKA_SIGN_RECOVER, "CKA_SIGN_RECOVER"},
        {CKA_VERIFY, "CKA_VERIFY"},
        {CKA_VERIFY_RECOVER, "CKA_VERIFY_RECOVER"},
        {CKA_DERIVE, "CKA_DERIVE"},
        {CKA_START_DATE, "CKA_START_DATE"},
        {CKA_END_DATE, "CKA_END_DATE"},
        {CKA_MODULUS, "CKA_MODULUS"},
        {CKA_MODULUS_BITS, "CKA_MODULUS_BITS"},
        {CKA_PUBLIC_EXPONENT, "CKA_PUBLIC_EXPONENT"},
        {CKA_PRIVATE_EXPONENT, "CKA_PRIVATE_EXPONENT"},
        {CKA_VALUE_BITS, "CKA_VALUE_BITS"},
        {CKA_VALUE_LEN, "CKA_VALUE_LEN"},
        {CKA_EXTRACTABLE, "CKA_EXTRACTABLE"},
        {CKA_LOCAL, "CKA_LOCAL"},
        {CKA_EC_PARAMS, "CKA_EC_PARAMS"},
        {CKA_EC_POINT, "CKA_EC_POINT"},
    };
    for (const Name& name : kNames)
        if (name.type == type) return name.name;
    return "";
}

CK_ULONG KvXP11_RSAKEY_AttrValue(KvXP11Session* session, KvXP11Object* object, uint8_t** modulus,
                                 int* modulusLength, uint8_t** exponent, int* exponentLength,
                                 uint8_t** prime1, int* prime1Length, uint8_t** prime2, int* prime2Length,
                                 uint8_t** exponent1, int* exponent1Length, uint8_t** exponent2,
                                 int* exponent2Length, uint8_t** coefficient, int* coefficientLength) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    // There is no search here: the record must already hold a handle from an earlier read or
    // search.
    if (!object || object->handle == 0) return KvXP11_ErrorCode(__func__, CKR_KEY_HANDLE_INVALID);
    // This array, lengths and types below run in parallel: index 0 is the modulus, 1 the public
    // exponent, 2 and 3 the primes, up to 6 for the coefficient. A change of order in one has to
    // be made in the others. The private exponent is not among them.
    uint8_t** values[] = {modulus, exponent, prime1, prime2, exponent1, exponent2, coefficient};
    int* lengths[] = {modulusLength,   exponentLength,  prime1Length,     prime2Length,
                      exponent1Length, exponent2Length, coefficientLength};
    // Tested before the type data is dropped, so a missing output pointer leaves the record as it
    // was.
    for (std::size_t i = 0; i < 7; ++i)
        if (!values[i] || !lengths[i]) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    kvp11FreeTypeData(object->type, object->data);
    object->data = nullptr;
    KvXP11Bytes parts[7] = {};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                       CKA_EXPONENT_1, CKA_EXPONENT_2,      CKA_COEFFICIENT};
    std::vector<KvP11Read> reads;
    for (std::size_t i = 0; i < 7; ++i) reads.push_back({types[i], &parts[i]});
    // The seven attributes go out in one request, so a token that withholds one of the private
    // components fails the whole call.
    const CK_RV rv = kvp11ReadAttributes(session, object->handle, reads);
    // Ownership passes to the caller, who has to free the buffers. This also runs after a failed
    // read, in which case the pointers handed out are null.
    for (std::size_t i = 0; i < 7; ++i) {
        *values[i] = parts[i].data;
        *lengths[i] = static_cast<int>(parts[i].length);
    }
    return KvXP11_ErrorCode(__func__, rv);
}

// Appends usage flags to a key template and raises *count. The array must have room: a secret key
// takes up to five more entries, a private key four and a public key one.
CK_ULONG KvXP11_AddAttribute(CK_ATTRIBUTE* tmpl, int* count, int flags) {
    // Without a class to go by nothing is added, and the result is still KVP11_RTN_OK.
    if (!tmpl || !count || *count < 1 || !tmpl[0].pValue) return KVP11_RTN_OK;
    // Static because the template keeps pointers to these values after the call returns. They are
    // shared constants, so nobody may write through pValue.
    static const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
    CK_OBJECT_CLASS cls = 0;
    // The first entry must be CKA_CLASS with a full CK_OBJECT_CLASS behind it; its type is not
    // checked here.
    std::memcpy(&cls, tmpl[0].pValue, sizeof cls);
    auto append = [&](CK_ATTRIBUTE_TYPE type, bool on) {
        tmpl[(*count)++] = {type, const_cast<CK_BBOOL*>(on ? &kTrue : &kFalse), sizeof(CK_BBOOL)};
    };
    // An OMIT flag leaves the attribute out, so the token's default applies. Otherwise it is
    // written out as true or false. A secret key with KVP11_KEY_WRAP as its one flag gets wrap
    // true, then unwrap, sensitive and extractable false, and *count grows by 4.
    if (cls != CKO_PRIVATE_KEY && !(flags & KVP11_KEY_OMIT_WRAP)) append(CKA_WRAP, flags & KVP11_KEY_WRAP);
    // The remaining attributes belong to private and secret keys.
    if (cls == CKO_PUBLIC_KEY) return KVP11_RTN_OK;
    if (!(flags & KVP11_KEY_OMIT_UNWRAP)) append(CKA_UNWRAP, flags & KVP11_KEY_UNWRAP);
    if (!(flags & KVP11_KEY_OMIT_SENSITIVE)) append(CKA_SENSITIVE, flags & KVP11_KEY_SENSITIVE);
    if (!(flags & KVP11_KEY_OMIT_EXTRACTABLE)) append(CKA_EXTRACTABLE, flags & KVP11_KEY_EXTRACTABLE);
    // Unlike the others, CKA_DERIVE is added just when asked for and is not written as false.
    if (flags & KVP11_KEY_DERIVE) append(CKA_DERIVE, true);
    return KVP11_RTN_OK;
}

CK_ULONG KvXP11_ReadRSAPublicKeyMAC(KvXP11Session* session, const char* label, int, uint8_t** out) {
    // Raw codes are returned throughout. Once the arguments have passed, *out is null unless the
    // call succeeds.
    if (!session || !session->binding) return KVP11_RTN_LIBRARY_NOT_LOAD;
    if (!label || !out) return CKR_ARGUMENTS_BAD;
    *out = nullptr;
    KvP11Template tmpl;
    tmpl.addULong(CKA_CLASS, CKO_PUBLIC_KEY);
    tmpl.addBool(CKA_TOKEN, true);
    tmpl.addBool(CKA_PRIVATE, false);
    tmpl.addLabel(session, label);
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG rv = kvp11FindOne(session, tmpl.data(), tmpl.size(), &handle);
    if (rv != KVP11_RTN_OK) return rv;
    KvXP11Bytes value{};
    // The MAC is taken from the end of the public key object's CKA_VALUE, so the token has to
    // offer that attribute for the object.
    rv = kvp11ReadAttributes(session, handle, {{CKA_VALUE, &value}});
    if (rv != CKR_OK) return rv;
    // Fewer than 8 bytes hold no MAC: refuse instead of reading before the buffer.
    if (value.length < 8) {
        kvp11FreeBytes(&value);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    auto* mac = static_cast<uint8_t*>(std::malloc(8));
    // Copies the last 8 bytes: of a 20-byte value these are bytes 12 to 19. The caller owns the
    // copy and frees it.
    if (mac) std::memcpy(mac, value.data + value.length - 8, 8);
    // Released before the allocation is checked, so both outcomes free the value.
    kvp11FreeBytes(&value);
    if (!mac) return KVP11_RTN_MEMORY_ALLOCATE_FAIL;
    *out = mac;
    return CKR_OK;
}

namespace {

using IdList = std::vector<std::vector<unsigned char>>;

/* Destroys the keys of one class whose ID no certificate has, sparing the
 * label. The first failure is the result. */
CK_RV deleteOrphanKeys(KvXP11Session* session, CK_OBJECT_CLASS cls, const IdList& certIds, const char* spare,
                       const char* idLabel, const char* labelLabel) {
    // The template asks for neither key type nor private flag, so the list covers the keys of the
    // class that the session can see.
    KvP11Template tmpl;
    tmpl.addBool(CKA_TOKEN, true);
    tmpl.addULong(CKA_CLASS, cls);
    std::vector<CK_OBJECT_HANDLE> keys;
    // The list is complete and the search closed before the first key is destroyed, so deletions
    // cannot disturb a running search.
    CK_ULONG result = kvp11FindAll(session, tmpl.data(), tmpl.size(), keys);
    if (result != KVP11_RTN_OK) return result;
    // A null or empty label spares nothing.
    const std::size_t spareLength = spare ? std::strlen(spare) : 0;
    for (CK_OBJECT_HANDLE key : keys) {
        KvXP11Bytes id{}, label{};
        CK_RV rv = kvp11ReadAttributes(session, key, {{CKA_ID, &id}, {CKA_LABEL, &label}});
        // A key whose ID or label cannot be read is left on the token, since it cannot be judged.
        // The loop goes on with the others, and just the first error is kept.
        if (rv != CKR_OK) {
            if (result == CKR_OK) result = rv;
            continue;
        }
        // Lengths must agree before the bytes are compared, so a spare label "key" does not
        // protect "key1".
        const bool spared = spareLength > 0 && label.length == spareLength &&
                            std::memcmp(label.data, spare, spareLength) == 0;
        const bool hasCert =
            std::any_of(certIds.begin(), certIds.end(), [&](const std::vector<unsigned char>& c) {
                // An empty certificate ID matches an empty key ID, so a key without an ID stays if
                // some certificate has none either. The c.empty() test keeps memcmp away from the
                // null data of an empty ID.
                return c.size() == id.length && (c.empty() || std::memcmp(c.data(), id.data, c.size()) == 0);
            });
        if (!spared && !hasCert) {
            KVLOG_DUMP(KVLOG_DEBUG, idLabel, id.data, id.length);
            KVLOG_DUMP(KVLOG_DEBUG, labelLabel, label.data, label.length);
            // This cannot be undone. A refusal is noted and the remaining keys are still handled.
            rv = session->binding->C_DestroyObject(session->handle, key);
            if (rv != CKR_OK && result == CKR_OK) result = rv;
        }
        kvp11FreeBytes(&id);
        kvp11FreeBytes(&label);
    }
    return result;
}

}  // namespace

// Gathers the certificate IDs first, then clears public and private keys without a match. With no
// certificate on the token, the keys that do not carry spareLabel count as orphans.
CK_ULONG KvXP11_DeleteNoCertRSAKey(KvXP11Session* session, const char* spareLabel) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    KvP11Template tmpl;
    tmpl.addBool(CKA_TOKEN, true);
    tmpl.addULong(CKA_CLASS, CKO_CERTIFICATE);
    std::vector<CK_OBJECT_HANDLE> certs;
    CK_ULONG rv = kvp11FindAll(session, tmpl.data(), tmpl.size(), certs);
    if (rv != KVP11_RTN_OK) return rv;
    // Every certificate's full ID must be known before anything goes: a key
    // whose certificate could not be read would be taken for an orphan.
    IdList certIds;
    for (CK_OBJECT_HANDLE cert : certs) {
        KvXP11Bytes id{};
        const CK_RV read = kvp11ReadAttributes(session, cert, {{CKA_ID, &id}});
        // Leaves before a single key has been touched; id is already empty after a failed read.
        if (read != CKR_OK) return KvXP11_ErrorCode(__func__, read);
        // A certificate without an ID adds an empty entry, which keys without an ID then match.
        certIds.emplace_back(id.data, id.data + id.length);
        kvp11FreeBytes(&id);
    }
    KVLOG_DUMP(KVLOG_DEBUG, "except_label", reinterpret_cast<const unsigned char*>(spareLabel),
               spareLabel ? std::strlen(spareLabel) : 0);
    rv = deleteOrphanKeys(session, CKO_PUBLIC_KEY, certIds, spareLabel, "delete pubkey id",
                          "delete pubkey label");
    // The private keys are handled even if the public pass failed. When both fail, the public pass
    // gives the result.
    const CK_RV priv = deleteOrphanKeys(session, CKO_PRIVATE_KEY, certIds, spareLabel, "delete prikey id",
                                        "delete prikey label");
    return KvXP11_ErrorCode(__func__, rv != CKR_OK ? rv : priv);
}

// Returns one batch at most, so *found equal to KVP11_FIND_BATCH may mean that more objects match.
// That is enough to test for none, one or several; kvp11FindAll is there for complete lists.
CK_ULONG KvXP11_FindObject(KvXP11Session* session, CK_OBJECT_HANDLE handles[KVP11_FIND_BATCH],
                           CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ULONG* found) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    if (!handles || !found) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    *found = 0;
    KvXP11FunctionList* f = session->binding;
    CK_RV rv = f->C_FindObjectsInit(session->handle, tmpl, count);
    if (rv == CKR_OK) {
        rv = f->C_FindObjects(session->handle, handles, KVP11_FIND_BATCH, found);
        // Closes the search even when C_FindObjects failed, since the session allows one search at
        // a time.
        f->C_FindObjectsFinal(session->handle);
        // The count is the module's word. Reset to 0, it keeps callers from reading past the end
        // of handles.
        if (rv == CKR_OK && *found > KVP11_FIND_BATCH) {
            KVLOG_E("C_FindObjects answered %lu to a batch of %lu", *found, KVP11_FIND_BATCH);
            *found = 0;
            rv = CKR_GENERAL_ERROR;
        }
    }
    KVLOG_D("Session : %lX", session->handle);
    KVLOG_D("Count : %lu", *found);
    // handles[0] is read just when something was found; otherwise the caller's array may be unset.
    KVLOG_D("hObject %lX", *found ? handles[0] : 0UL);
    return KvXP11_ErrorCode(__func__, rv);
}
