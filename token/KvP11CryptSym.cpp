/* Symmetric keys, data objects and MACs by label: each call fills a record
 * from its arguments and hands it to the PKCS#11 layer. */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvP11Crypt.h"
#include "KvP11Lib.h"

namespace {

/* A record on the stack whose type data is released with it. */
struct Record {
    // Zeroed at the start: the handle is 0, the type data is null and the label is empty until
    // something sets them.
    KvXP11Object object{};
    Record() = default;
    Record(CK_ULONG type, const char* label, int isPrivate) {
        object.type = type;
        object.isPrivate = isPrivate ? 1 : 0;
        // At most one character less than the array is copied. The last byte keeps its zero from
        // the initialisation, so a longer label is cut but still terminated. A null label leaves
        // the field empty, which the calls that work by id or handle rely on.
        if (label) std::strncpy(object.label, label, sizeof object.label - 1);
    }
    // Runs on each return path of the functions below, so none of them frees type data itself,
    // even after a failed token call.
    ~Record() { KvXP11_FreeObject(&object); }
    // A copy would share the type data pointer, and both destructors would then release it.
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    /* The secret-key data, made when missing; null for other types. */
    KvXP11SecretKeyObject* secret() {
        if (!kvp11IsSecretType(object.type)) return nullptr;
        // Existing data is kept, so id, value and IV can be set through separate calls without one
        // wiping what another stored. Null after this line means that the allocation failed.
        if (!object.data) object.data = kvp11NewTypeData(object.type);
        return static_cast<KvXP11SecretKeyObject*>(object.data);
    }
};

// Sixteen bytes cover the longest default IV; shorter ones take the first eight.
constexpr unsigned char kZeroIv[16] = {};

/* The caller's IV, or zeros: 16 bytes for AES, 8 for the others. */
bool setIv(Record& record, const unsigned char* iv, CK_ULONG ivLength) {
    // A type that is not a secret key gives false here too, not just a failed allocation.
    KvXP11SecretKeyObject* secret = record.secret();
    if (!secret) return false;
    // The caller's length is taken as it stands, and the 16 or 8 bytes of the default below do not
    // apply to it.
    if (iv) return kvp11SetBytes(&secret->iv, iv, ivLength);
    return kvp11SetBytes(&secret->iv, kZeroIv, record.object.type == KVP11_OBJ_AES ? 16 : 8);
}

/* A heap copy with one zero byte behind it. */
int handOut(const KvXP11Bytes& value, void** out, CK_ULONG* outLength, bool cryptoMemory) {
    // Checked here for the read functions, which pass their out argument on without testing it. By
    // then the token has already been read.
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // The flag decides which allocator the block comes from, and so how the caller has to release
    // it: a calloc block goes to free. Only KvP11_ReadSymKeyObject asks for crypto-library memory.
    // A value of 5 bytes takes a block of 6, while the reported length stays 5.
    void* copy = cryptoMemory ? KvCryptMemAlloc(value.length + 1) : std::calloc(1, value.length + 1);
    if (!copy) return KVX_ERR_MEMORY;
    // An empty value may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (value.length) std::memcpy(copy, value.data, value.length);
    *out = copy;
    if (outLength) *outLength = value.length;
    return KVX_OK;
}

// Shared by the calls by label and by handle, which differ only in how they fill the record. The
// result is a KVX code when the IV cannot be stored and otherwise the code of the PKCS#11 layer.
int encrypt(KvXP11Session* session, Record& record, const unsigned char* iv, CK_ULONG ivLength,
            const unsigned char* aad, CK_ULONG aadLength, const unsigned char* data, CK_ULONG length,
            int mode, unsigned char* out, CK_ULONG* outLength) {
    // The IV travels inside the record, so it has to be stored before the record goes to the init
    // call.
    if (!setIv(record, iv, ivLength)) return KVX_ERR_MEMORY;
    CK_ULONG rv = KvXP11_EncryptInit(session, static_cast<CK_ULONG>(mode), &record.object, aad, aadLength);
    // Encryption runs only after a successful init and with the same record. The additional data
    // went in with the init and is not repeated here.
    if (rv == KVP11_RTN_OK) rv = KvXP11_Encrypt(session, &record.object, data, length, out, outLength, 0);
    return static_cast<int>(rv);
}

int decrypt(KvXP11Session* session, Record& record, const unsigned char* iv, CK_ULONG ivLength,
            const unsigned char* aad, CK_ULONG aadLength, const unsigned char* tag, CK_ULONG tagLength,
            const unsigned char* data, CK_ULONG length, int mode, unsigned char* out, CK_ULONG* outLength) {
    if (!setIv(record, iv, ivLength)) return KVX_ERR_MEMORY;
    // The token takes the tag behind the ciphertext.
    std::vector<unsigned char> joined;
    // Without a tag the input is passed through uncopied, as for modes that have none or for data
    // that already ends in its tag. With 32 bytes of ciphertext and a 16-byte tag, the token gets
    // one input of 48 bytes.
    if (tag && tagLength) {
        joined.assign(data, data + length);
        joined.insert(joined.end(), tag, tag + tagLength);
        // From here data points into the vector, which is declared outside this block so that it
        // lives until the decryption is done.
        data = joined.data();
        length = joined.size();
    }
    CK_ULONG rv = KvXP11_DecryptInit(session, static_cast<CK_ULONG>(mode), &record.object, aad, aadLength);
    if (rv == KVP11_RTN_OK) rv = KvXP11_Decrypt(session, &record.object, data, length, out, outLength, 0);
    return static_cast<int>(rv);
}

/* A wrap key argument: bit 0x200000 says the key is not private. */
int privateOf(int* type) {
    // The bit is read before it is cleared in the caller's variable. For 0x200000 combined with a
    // type, the result is 0 and the variable is left holding the plain type, which the later type
    // comparisons need.
    const bool isPublic = (*type & KVP11_FLAG_PUBLIC_KEY_OBJECT) != 0;
    *type &= ~KVP11_FLAG_PUBLIC_KEY_OBJECT;
    return isPublic ? 0 : 1;
}

/* The MAC by encryption: one streaming encryption from init to final. */
int macByEncryption(KvXP11Session* session, const char* label, int type, const unsigned char* iv,
                    const unsigned char* data, CK_ULONG length, int mode, std::vector<unsigned char>& out,
                    CK_ULONG updateRoom, CK_ULONG finalRoom) {
    // The key is always looked up as a private object; the MAC calls have no argument for this.
    Record record(static_cast<CK_ULONG>(type), label, 1);
    KvXP11SecretKeyObject* secret = record.secret();
    // Exactly 8 bytes are read from iv, so a caller that passes one must supply at least that
    // many. Null selects zeros.
    if (!secret || !kvp11SetBytes(&secret->iv, iv ? iv : kZeroIv, 8)) return KVX_ERR_MEMORY;
    CK_ULONG rv = KvXP11_EncryptInit(session, static_cast<CK_ULONG>(mode), &record.object, nullptr, 0);
    if (rv != KVP11_RTN_OK) return static_cast<int>(rv);
    // One buffer takes the output of both calls. The caller splits the room between them, and the
    // sum is the total size.
    out.assign(updateRoom + finalRoom, 0);
    // Holds the available room on the way in and the number of bytes written on the way out.
    CK_ULONG first = updateRoom;
    rv = KvXP11_EncryptUpdate(session, data, length, out.data(), &first);
    if (rv != KVP11_RTN_OK) {
        // The failed update may leave the encryption open on the session, so it is finished here
        // and its output dropped. The error returned is that of the update, not of this final
        // call.
        CK_ULONG ignored = out.size();
        KvXP11_EncryptFinal(session, out.data(), &ignored);
        return static_cast<int>(rv);
    }
    // The final call may use everything the update left over, not just finalRoom. With length 16
    // from KvP11_GenerateMACEx the buffer has 24 + 8 = 32 bytes; if the update writes 16, the
    // final call has 16 left.
    CK_ULONG last = out.size() - first;
    rv = KvXP11_EncryptFinal(session, out.data() + first, &last);
    if (rv != KVP11_RTN_OK) return static_cast<int>(rv);
    // Cut to what was really written, which is the output of both calls together. In the example
    // above, 8 final bytes would give 24.
    out.resize(first + last);
    return KVX_OK;
}

}  // namespace

int KvXP11_GenerateSymKey(KvXP11Session* session, const char* label, int isPrivate, int type, int flags,
                          CK_ULONG keyLength, CK_OBJECT_HANDLE* out) {
    if (!session || !label) return KVX_ERR_BAD_ARGUMENT;
    Record record(static_cast<CK_ULONG>(type), label, isPrivate);
    // Also serves as the type check: a type that is not a secret key gets no data and is refused
    // before the token is involved.
    KvXP11SecretKeyObject* secret = record.secret();
    if (!secret) return KVX_ERR_BAD_ARGUMENT;
    // The label's characters, without the terminating zero, become the key's id, so a new key
    // carries the same text in both attributes. KvP11_WriteSymKeyObject does the same.
    if (!kvp11SetBytes(&secret->id, label, std::strlen(label))) return KVX_ERR_MEMORY;
    const int rc = static_cast<int>(
        KvXP11_GenerateKeyObject(session, &record.object, flags, static_cast<int>(keyLength)));
    // The new handle is read back from the record. The caller may pass null for out when it will
    // use the key by label.
    if (rc == KVX_OK && out) *out = record.object.handle;
    return rc;
}

int KvP11_WriteSymKeyObject(KvXP11Session* session, const char* label, int type, int isPrivate,
                            const unsigned char* value, CK_ULONG length, int flags) {
    if (!session || !label) return KVX_ERR_BAD_ARGUMENT;
    Record record(static_cast<CK_ULONG>(type), label, isPrivate);
    KvXP11SecretKeyObject* secret = record.secret();
    if (!secret) return KVX_ERR_BAD_ARGUMENT;
    // The value is copied into the record, whose destructor releases the copy after the write. The
    // caller's buffer is left alone.
    if (!kvp11SetBytes(&secret->id, label, std::strlen(label)) ||
        !kvp11SetBytes(&secret->value, value, length))
        return KVX_ERR_MEMORY;
    return static_cast<int>(KvXP11_WriteObject(session, &record.object, flags));
}

int KvP11_WriteDataObject(KvXP11Session* session, const char* label, int isPrivate,
                          const unsigned char* value, CK_ULONG length, int flags) {
    if (!session || !label) return KVX_ERR_BAD_ARGUMENT;
    Record record(KVP11_OBJ_DATA, label, isPrivate);
    auto* data = static_cast<KvXP11DataObject*>(kvp11NewTypeData(KVP11_OBJ_DATA));
    // The record takes the data before it is checked, so a failure to copy the value releases it
    // as well.
    record.object.data = data;
    if (!data || !kvp11SetBytes(&data->value, value, length)) return KVX_ERR_MEMORY;
    return static_cast<int>(KvXP11_WriteObject(session, &record.object, flags));
}

int KvP11_ReadDataObject(KvXP11Session* session, const char* label, int isPrivate, int, void** out,
                         CK_ULONG* outLength) {
    if (!session || !label) return KVX_ERR_BAD_ARGUMENT;
    Record record(KVP11_OBJ_DATA, label, isPrivate);
    // The read fills in the type data, which is why the record goes in with none. The cast below
    // is reached only after success.
    const int rc = static_cast<int>(KvXP11_ReadObject(session, &record.object));
    if (rc != KVX_OK) return rc;
    return handOut(static_cast<KvXP11DataObject*>(record.object.data)->value, out, outLength, false);
}

int KvP11_ReadSymKeyObject(KvXP11Session* session, const char* label, int type, int isPrivate, int,
                           void** out, CK_ULONG* outLength) {
    if (!session || !label) return KVX_ERR_BAD_ARGUMENT;
    Record record(static_cast<CK_ULONG>(type), label, isPrivate);
    const int rc = static_cast<int>(KvXP11_ReadObject(session, &record.object));
    if (rc != KVX_OK) return rc;
    const KvXP11Bytes& value = static_cast<KvXP11SecretKeyObject*>(record.object.data)->value;
    // A read can succeed although the token does not reveal the key value. An empty value is
    // therefore reported as sensitive instead of being handed out as a key of length zero.
    if (value.length == 0) return KVP11_RTN_ATTRIBUTE_SENSITIVE;
    return handOut(value, out, outLength, true);
}

int KvP11_ReadObjectAttribute(KvXP11Session* session, const char* text, int type, int isPrivate,
                              CK_ATTRIBUTE_TYPE attribute, int flags, void** out, CK_ULONG* outLength) {
    if (!session || !text) return KVX_ERR_BAD_ARGUMENT;
    // With the hex flag the text is an id and not a label, so the label stays empty and the object
    // is searched by the id stored below.
    Record record(static_cast<CK_ULONG>(type), (flags & KVP11_FLAG_HEX_ID) ? nullptr : text, isPrivate);
    if (flags & KVP11_FLAG_HEX_ID) {
        std::vector<unsigned char> id;
        if (int rc = kvp11HexId(text, id)) return rc;
        KvXP11Bytes* target = nullptr;
        // The id is a field of the type data, so that data must exist before the id can be set,
        // and where the field sits depends on the type.
        record.object.data = kvp11NewTypeData(record.object.type);
        if (!record.object.data) return KVX_ERR_BAD_ARGUMENT;
        switch (record.object.type) {
            case KVP11_OBJ_CERTIFICATE:
                target = &static_cast<KvXP11CertObject*>(record.object.data)->id;
                break;
            case KVP11_OBJ_PUBLIC_KEY:
                target = &static_cast<KvXP11PublicKeyObject*>(record.object.data)->id;
                break;
            case KVP11_OBJ_PRIVATE_KEY:
                target = &static_cast<KvXP11PrivateKeyObject*>(record.object.data)->id;
                break;
            default:
                // The remaining types share one structure if they are secret keys. Others, data
                // objects among them, cannot be addressed by id and are refused; the record then
                // releases the data made above.
                if (!kvp11IsSecretType(record.object.type)) return KVX_ERR_BAD_ARGUMENT;
                target = &static_cast<KvXP11SecretKeyObject*>(record.object.data)->id;
        }
        if (!kvp11SetBytes(target, id.data(), static_cast<CK_ULONG>(id.size()))) return KVX_ERR_MEMORY;
    }
    const int rc = static_cast<int>(KvXP11_ReadObjectAttribute(session, &record.object, attribute));
    if (rc != KVX_OK) return rc;
    // The value is taken from data-object data whatever type was asked for. The cast relies on
    // KvXP11_ReadObjectAttribute leaving that structure in the record in place of the one that
    // carried the id.
    return handOut(static_cast<KvXP11DataObject*>(record.object.data)->value, out, outLength, false);
}

int KvP11_GetKeyHandle(KvXP11Session* session, const char* label, int type, int isPrivate, int,
                       CK_OBJECT_HANDLE* out) {
    if (!session || !label || !out) return KVX_ERR_BAD_ARGUMENT;
    // The readers of other types replace the record's data in ways this has no use for.
    if (!kvp11IsSecretType(static_cast<CK_ULONG>(type))) return KVX_ERR_BAD_ARGUMENT;
    Record record(static_cast<CK_ULONG>(type), label, isPrivate);
    const int rc = static_cast<int>(KvXP11_ReadObject(session, &record.object));
    // Only the handle leaves this function. Whatever else the read put in the record is released
    // with it, and out is untouched on failure.
    if (rc == KVX_OK) *out = record.object.handle;
    return rc;
}

int KvP11_ChangeObjLabel(KvXP11Session* session, const char* label, int type, const char* newLabel,
                         int flags) {
    // Handle 0 and a null id mean that the object is named by its label alone and no new id is
    // given.
    return KvP11_ChangeObjLabelEx(session, label, 0, type, newLabel, nullptr, flags);
}

int KvP11_ChangeObjLabelEx(KvXP11Session* session, const char* label, CK_ULONG handle, int type,
                           const char* newLabel, const char* newId, int flags) {
    if (!session || !label || !newLabel) return KVX_ERR_BAD_ARGUMENT;
    // Private keys count as private without any flag. Other types do so only when the caller sets
    // the private-public-key flag.
    Record record(static_cast<CK_ULONG>(type), label,
                  type == KVP11_OBJ_PRIVATE_KEY || (flags & KVP11_FLAG_PRIVATE_PUBLIC_KEY));
    record.object.handle = handle;
    return static_cast<int>(KvXP11_ChangeObjLabel(session, &record.object, newLabel, newId));
}

int KvP11_SetObjExtractable(KvXP11Session* session, const char* label, int type, int value) {
    if (!session || !label) return KVX_ERR_BAD_ARGUMENT;
    Record record(static_cast<CK_ULONG>(type), label, 1);
    return static_cast<int>(KvXP11_SetObjExtractable(session, &record.object, value));
}

int KvP11_WrapKey(KvXP11Session* session, const char* label, int type, const char* wrappingLabel,
                  int wrappingType, int flags, unsigned char* out, CK_ULONG* outLength, CK_ULONG mode) {
    if (!session || !label || !wrappingLabel) return KVX_ERR_BAD_ARGUMENT;
    // This must be a statement of its own before the record is built. As an argument beside
    // wrappingType its order of evaluation would be open, and the record could receive the type
    // with the bit still in it.
    const int wrappingPrivate = privateOf(&wrappingType);
    Record wrapping(static_cast<CK_ULONG>(wrappingType), wrappingLabel, wrappingPrivate);
    // For the key to be wrapped, the public bit comes in flags and not in its type. The flags have
    // no other use in this function.
    Record key(static_cast<CK_ULONG>(type), label, privateOf(&flags));
    if (kvp11IsSecretType(wrapping.object.type)) {
        KvXP11SecretKeyObject* secret = wrapping.secret();
        // A secret wrapping key is given the one-character id "1" and a zero IV, 16 bytes for AES
        // and 8 otherwise. Other wrapping keys go in without type data.
        if (!secret || !kvp11SetBytes(&secret->id, "1", 1) ||
            !kvp11SetBytes(&secret->iv, kZeroIv, wrapping.object.type == KVP11_OBJ_AES ? 16 : 8))
            return KVX_ERR_MEMORY;
    }
    // Only a private key gets the id "1" below; other types go in with their new data as it is.
    key.object.data = kvp11NewTypeData(key.object.type);
    if (key.object.type == KVP11_OBJ_PRIVATE_KEY && key.object.data &&
        !kvp11SetBytes(&static_cast<KvXP11PrivateKeyObject*>(key.object.data)->id, "1", 1))
        return KVX_ERR_MEMORY;
    return static_cast<int>(KvXP11_Wrap(session, &wrapping.object, &key.object, out, outLength, mode));
}

int KvP11_UnWrapKey(KvXP11Session* session, const char* unwrappingLabel, int unwrappingType,
                    const unsigned char* data, CK_ULONG length, const char* newLabel, int newType,
                    CK_ULONG valueLength, int flags, CK_ULONG mode) {
    if (!session || !unwrappingLabel || !newLabel) return KVX_ERR_BAD_ARGUMENT;
    const int unwrappingPrivate = privateOf(&unwrappingType);
    Record unwrapping(static_cast<CK_ULONG>(unwrappingType), unwrappingLabel, unwrappingPrivate);
    if (kvp11IsSecretType(unwrapping.object.type)) {
        KvXP11SecretKeyObject* secret = unwrapping.secret();
        if (!secret || !kvp11SetBytes(&secret->id, "1", 1) ||
            !kvp11SetBytes(&secret->iv, kZeroIv, unwrapping.object.type == KVP11_OBJ_AES ? 16 : 8))
            return KVX_ERR_MEMORY;
    }
    // A copy is used because privateOf clears the bit it tests, while the unwrap call at the end
    // still needs the caller's flags complete. With flags 0x200000 the new key is marked as not
    // private and KvXP11_Unwrap still sees 0x200000.
    int newFlags = flags;
    Record newKey(static_cast<CK_ULONG>(newType), newLabel, privateOf(&newFlags));
    newKey.object.data = kvp11NewTypeData(newKey.object.type);
    // Stays null for types other than private and secret keys, which then get no id. For those two
    // the new label doubles as the id, as it does for generated keys.
    KvXP11Bytes* id = nullptr;
    if (newKey.object.type == KVP11_OBJ_PRIVATE_KEY && newKey.object.data)
        id = &static_cast<KvXP11PrivateKeyObject*>(newKey.object.data)->id;
    else if (kvp11IsSecretType(newKey.object.type) && newKey.object.data)
        id = &static_cast<KvXP11SecretKeyObject*>(newKey.object.data)->id;
    if (id && !kvp11SetBytes(id, newLabel, std::strlen(newLabel))) return KVX_ERR_MEMORY;
    return static_cast<int>(
        KvXP11_Unwrap(session, &unwrapping.object, data, length, &newKey.object, valueLength, flags, mode));
}

int KvP11_SymEncrypt(KvXP11Session* session, const char* label, int type, int isPrivate,
                     const unsigned char* iv, CK_ULONG ivLength, const unsigned char* aad, CK_ULONG aadLength,
                     const unsigned char* data, CK_ULONG length, int mode, unsigned char* out,
                     CK_ULONG* outLength) {
    if (!session || !label) return KVX_ERR_BAD_ARGUMENT;
    Record record(static_cast<CK_ULONG>(type), label, isPrivate);
    return encrypt(session, record, iv, ivLength, aad, aadLength, data, length, mode, out, outLength);
}

int KvP11_SymEncryptByHandle(KvXP11Session* session, CK_OBJECT_HANDLE handle, int type,
                             const unsigned char* iv, CK_ULONG ivLength, const unsigned char* aad,
                             CK_ULONG aadLength, const unsigned char* data, CK_ULONG length, int mode,
                             unsigned char* out, CK_ULONG* outLength) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    if (handle == 0) return KVX_ERR_WRONG_KIND;
    // The handle set below names the key, so the label is only a filler. The key is always marked
    // private here, whereas the decrypting counterpart takes that from its caller.
    Record record(static_cast<CK_ULONG>(type), "?", 1);
    record.object.handle = handle;
    return encrypt(session, record, iv, ivLength, aad, aadLength, data, length, mode, out, outLength);
}

int KvP11_SymDecrypt(KvXP11Session* session, const char* label, int type, int isPrivate,
                     const unsigned char* iv, CK_ULONG ivLength, const unsigned char* aad, CK_ULONG aadLength,
                     const unsigned char* tag, CK_ULONG tagLength, const unsigned char* data, CK_ULONG length,
                     int mode, unsigned char* out, CK_ULONG* outLength) {
    // The output buffer must hold as many bytes as the ciphertext without its tag. For 32 bytes
    // and a 16-byte tag, 32 are enough although 48 go to the token.
    if (!session || !label || !out || !outLength || *outLength < length) return KVX_ERR_BAD_ARGUMENT;
    Record record(static_cast<CK_ULONG>(type), label, isPrivate);
    return decrypt(session, record, iv, ivLength, aad, aadLength, tag, tagLength, data, length, mode, out,
                   outLength);
}

int KvP11_SymDecryptByHandle(KvXP11Session* session, CK_OBJECT_HANDLE handle, int type, int isPrivate,
                             const unsigned char* iv, CK_ULONG ivLength, const unsigned char* aad,
                             CK_ULONG aadLength, const unsigned char* tag, CK_ULONG tagLength,
                             const unsigned char* data, CK_ULONG length, int mode, unsigned char* out,
                             CK_ULONG* outLength) {
    if (!session || !out || !outLength || *outLength < length) return KVX_ERR_BAD_ARGUMENT;
    // A missing handle has an error code of its own, and it is tested after the other arguments,
    // so a bad buffer is reported first.
    if (handle == 0) return KVX_ERR_WRONG_KIND;
    Record record(static_cast<CK_ULONG>(type), "?", isPrivate);
    record.object.handle = handle;
    return decrypt(session, record, iv, ivLength, aad, aadLength, tag, tagLength, data, length, mode, out,
                   outLength);
}

int KvP11_GenerateMAC(KvXP11Session* session, const char* label, int type, const unsigned char* iv,
                      const unsigned char* data, CK_ULONG length, int, int mode, unsigned char* out,
                      CK_ULONG* outLength) {
    if (!session || !label || !out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    // The data goes through a 1024-byte working buffer: longer data is refused
    // rather than encrypted past it.
    if (length > 1024 - 16) return KVX_ERR_BAD_ARGUMENT;
    std::vector<unsigned char> result;
    // The update gets room for as many bytes as it is given and the final call the rest, so the
    // buffer is 1024 bytes for each permitted length.
    const int rc =
        macByEncryption(session, label, type, iv, data, length, mode, result, length, 1024 - length);
    if (rc != KVX_OK) return rc;
    // The needed size is known only after the encryption has run. The caller learns it through
    // outLength, nothing is written to out, and a second call with a larger buffer encrypts again.
    if (*outLength < result.size()) {
        *outLength = result.size();
        return KVX_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, result.data(), result.size());
    *outLength = result.size();
    return KVX_OK;
}

int KvP11_GenerateMACEx(KvXP11Session* session, const char* label, int type, const unsigned char* iv,
                        const unsigned char* data, CK_ULONG length, int mode, char** out,
                        CK_ULONG* outLength) {
    if (!session || !label || !out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    std::vector<unsigned char> result;
    // There is no limit of 1008 bytes here because the buffer grows with the data. For 100 bytes
    // it has 108 + 8 = 116.
    const int rc = macByEncryption(session, label, type, iv, data, length, mode, result, length + 8, 8);
    if (rc != KVX_OK) return rc;
    // The caller owns this block and releases it with free. The extra byte stays zero and is not
    // counted in outLength.
    auto* copy = static_cast<char*>(std::calloc(1, result.size() + 1));
    if (!copy) return KVX_ERR_MEMORY;
    std::memcpy(copy, result.data(), result.size());
    *out = copy;
    *outLength = result.size();
    return KVX_OK;
}

int KvP11_HMAC(KvXP11Session* session, CK_OBJECT_HANDLE handle, const char* label, CK_ULONG mode,
               int isPrivate, const unsigned char* data, CK_ULONG length, int, unsigned char* out,
               CK_ULONG* outLength) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    // The label may be null, which leaves it empty in the record; the key is then named by the
    // handle alone. The type is fixed to generic secret.
    Record record(KVP11_OBJ_GENERIC_SECRET, label, isPrivate);
    // Zero is passed on as it is, unlike in the ByHandle functions, so a caller can name the key
    // by label instead.
    record.object.handle = handle;
    return static_cast<int>(KvXP11_HMAC(session, mode, &record.object, data, length, out, outLength));
}

int KvP11_CMAC(KvXP11Session* session, CK_OBJECT_HANDLE handle, const char* label, CK_ULONG keyType,
               int isPrivate, const unsigned char* data, CK_ULONG length, int, unsigned char* out,
               CK_ULONG* outLength) {
    if (!session) return KVX_ERR_BAD_ARGUMENT;
    Record record(keyType, label, isPrivate);
    record.object.handle = handle;
    // The key type is used twice: it types the record above and also tells the CMAC call which
    // kind of key it works with.
    return static_cast<int>(KvXP11_CMAC(session, keyType, &record.object, data, length, out, outLength));
}
