/* Internals shared by the PKCS#11 layer's sources: the binding check, search
 * templates, the two-call attribute reader, type-data records. Not exported. */
#pragma once

#include <deque>
#include <vector>

#include "KvP11APIs.h"
#include "kvlog.h"

/* A context or session record that can reach the module; callers answer
 * kvp11Unbound(__func__) when it cannot. */
template <class Record>
bool kvp11Bound(const Record* record) {
    return record && record->binding;
}
/* 9111, logged through the code mapper under the caller's name. */
inline CK_ULONG kvp11Unbound(const char* function) {
    return KvXP11_ErrorCode(function, KVP11_RTN_LIBRARY_NOT_LOAD);
}

/* The 9xxx range: PKCS#11 values as the layer maps them, and the layer's own codes. */
constexpr bool kvp11IsLayerCode(CK_ULONG value) {
    return value >= 9000 && value <= 9999;
}

/* A CK_ATTRIBUTE template that owns the scalar values it points at. */
class KvP11Template {
  public:
    void add(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
        attributes_.push_back({type, const_cast<void*>(value), length});
    }
    void addULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        ulongs_.push_back(value);
        add(type, &ulongs_.back(), sizeof(CK_ULONG));
    }
    void addBool(CK_ATTRIBUTE_TYPE type, bool value) {
        bools_.push_back(value ? CK_TRUE : CK_FALSE);
        add(type, &bools_.back(), sizeof(CK_BBOOL));
    }
    void addBytes(CK_ATTRIBUTE_TYPE type, const KvXP11Bytes& bytes) { add(type, bytes.data, bytes.length); }
    /* The label as searched and written: its text length, plus its NUL when the
     * session asks for it. */
    void addLabel(const KvXP11Session* session, const char* label);
    void addLabel(const KvXP11Session* session, const char* label, CK_ULONG length);
    void drop() { attributes_.pop_back(); }
    CK_ATTRIBUTE* data() { return attributes_.data(); }
    CK_ULONG size() const { return attributes_.size(); }
    CK_ATTRIBUTE& operator[](std::size_t i) { return attributes_[i]; }

  private:
    std::vector<CK_ATTRIBUTE> attributes_;
    std::deque<CK_ULONG> ulongs_;
    std::deque<CK_BBOOL> bools_;
};

/* Class (and secret key type, else CK_UNAVAILABLE_INFORMATION) of an object
 * type; false for a type outside the ten. */
bool kvp11ClassOf(CK_ULONG objectType, CK_OBJECT_CLASS* cls, CK_KEY_TYPE* keyType);
bool kvp11IsSecretType(CK_ULONG objectType);
/* Object type of a secret key type, 0 when unknown. */
CK_ULONG kvp11SecretTypeOf(CK_KEY_TYPE keyType);
bool kvp11LoggedIn(const KvXP11Session* session);
bool kvp11ReadWriteUser(const KvXP11Session* session);

/* Logs every template entry (values dumped unless they are key material). */
void kvp11LogTemplate(CK_ATTRIBUTE* tmpl, CK_ULONG count);
/* The log line "ulErr" in decimal for a 9xxx code, else in hexadecimal. */
void kvp11LogFailure(const char* function, CK_ULONG code);
/* Exactly one object: its handle; 9100 / 9102 (template logged) or the search error. */
CK_ULONG kvp11FindOne(KvXP11Session* session, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle);

/* Reads attributes in two calls: lengths, then zero-filled buffers of exactly
 * those lengths (an empty value stays null). On failure every target is left
 * empty. The raw PKCS#11 value, or 5002. */
struct KvP11Read {
    CK_ATTRIBUTE_TYPE type;
    KvXP11Bytes* target;
};
CK_RV kvp11ReadAttributes(KvXP11Session* session, CK_OBJECT_HANDLE handle,
                          const std::vector<KvP11Read>& reads);
/* One fixed-size CK_ULONG attribute. */
CK_RV kvp11ReadULong(KvXP11Session* session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                     CK_ULONG* value);
/* The label into the record's field, cut to 255 bytes and always terminated. */
CK_RV kvp11ReadLabel(KvXP11Session* session, CK_OBJECT_HANDLE handle, KvXP11Object* object);
/* Every handle the search returns, fetched 128 at a time. */
CK_ULONG kvp11FindAll(KvXP11Session* session, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                      std::vector<CK_OBJECT_HANDLE>& handles);

/* Type data: a zeroed record for an object type, and its release (key material wiped). */
void* kvp11NewTypeData(CK_ULONG objectType);
void kvp11FreeTypeData(CK_ULONG objectType, void* data);
void kvp11FreeBytes(KvXP11Bytes* bytes);
/* A heap copy of bytes into a type-data field; false when memory is short. */
bool kvp11SetBytes(KvXP11Bytes* target, const void* data, CK_ULONG length);

/* The record's handle, looked up by class, token, private flag and label when
 * unknown (labelNul: the session's NUL option applies); 9100, 9102 or the
 * search error otherwise. */
CK_ULONG kvp11LookupKey(KvXP11Session* session, KvXP11Object* key, CK_OBJECT_CLASS cls, bool labelNul = true,
                        CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION);
/* EC parameters naming the SM2 curve. */
bool kvp11IsSm2(const unsigned char* params, CK_ULONG length);
/* A one-shot C_Sign/C_Encrypt/C_Decrypt style call whose length query is
 * completed, so no operation stays open on the session. */
using KvP11OneShotCall = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
CK_RV kvp11OneShot(KvP11OneShotCall call, CK_SESSION_HANDLE session, const unsigned char* data,
                   CK_ULONG length, unsigned char* out, CK_ULONG* outLength);
