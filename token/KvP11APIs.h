/* Exported C interface of the PKCS#11 layer: the module binding and context,
 * slots, sessions, login, result codes, object records, listing, writing and
 * deleting token objects. */
#pragma once

#include <stdint.h>

#include "KalmoraExport.h"
#include "KvP11Result.h"
#include "KvP11Vendor.h"
#include "KvProcessBinding.h"

#ifdef __cplusplus
/* C linkage keeps the exported names unmangled, so C programs and dlsym can find them. It also
   rules out overloads, which is why variants carry their own names. */
#define KVP11_API extern "C" KALMORA_EXPORT
#else
#define KVP11_API extern KALMORA_EXPORT
#endif

/* A bound module: slot list and current slot. Zero-filled means empty. */
typedef struct KvXP11Context {
    uint64_t tag;
    /* Number of entries in slotList, and 0 whenever that pointer is null. KvXP11_SetCurrentSlot
       checks against it. */
    CK_ULONG slotCount;
    /* With a slotList of {0, 3}, index 1 selects slot id 3. KvXP11_ReInit carries the index over
       to the new list, so it names a position and not a particular token. */
    CK_ULONG slotIndex; /* index into slotList, not a slot id */
    /* Heap array owned by the context; it is replaced by KvXP11_ReInit and freed by KvXP11_Final.
       It is filled with only those slots that held a token at that moment. */
    CK_SLOT_ID* slotList;
    /* Starts at 0 after each initialisation and is replaced as a whole by KvXP11_SetFlag. */
    CK_ULONG option;
    /* Owned by the context, and null while no module is bound. KvXP11_Final frees it and closes
       the module. */
    KvXP11FunctionList* binding;
} KvXP11Context;

/* Bit 0 of a session's option word: labels in templates count their NUL. */
#define KVP11_OPTION_LABEL_NUL 0x1UL

/* One open session. It calls the module through a pointer it does not own, so the context has to
   outlive it. */
typedef struct KvXP11Session {
    uint64_t tag;
    CK_SESSION_HANDLE handle;
    CK_SESSION_INFO info;
    /* With bit 0 set, the label "key" has length 4 in a template, without it 3. PKCS#11 compares
       attributes byte for byte, so an object written in one form is not found by a search in the
       other. */
    CK_ULONG option;
    /* Dangles after KvXP11_Final on the context; close the sessions first. */
    KvXP11FunctionList* binding; /* borrowed from the context */
} KvXP11Session;

/* Object types: the class, and for secret keys the key type. */
enum KvXP11ObjectType {
    /* These numbers are the library's own and not PKCS#11 constants: KVP11_OBJ_AES is 38, while
       CKK_AES is 0x1F. They must not be put into a template as class or key type. The values have
       gaps, so they do not suit a dense table. */
    KVP11_OBJ_DATA = 16,
    KVP11_OBJ_CERTIFICATE = 17,
    KVP11_OBJ_PUBLIC_KEY = 18,
    KVP11_OBJ_PRIVATE_KEY = 19,
    /* From here on each value is a kind of secret key, so one PKCS#11 class, CKO_SECRET_KEY, is
       spread over several types. */
    KVP11_OBJ_DES = 20,
    KVP11_OBJ_DES2 = 21,
    KVP11_OBJ_DES3 = 36,
    KVP11_OBJ_AES = 38,
    KVP11_OBJ_RC4 = 52,
    KVP11_OBJ_GENERIC_SECRET = 68,
};

/* A heap byte string of the type data; empty is null and 0. */
typedef struct KvXP11Bytes {
    /* Binary data that may contain zero bytes, so only length tells where it ends, never a string
       function. */
    unsigned char* data;
    CK_ULONG length;
} KvXP11Bytes;

typedef struct KvXP11DataObject {
    KvXP11Bytes value;
} KvXP11DataObject;

/* Subject, issuer and serial number are attributes of their own in PKCS#11, beside the encoded
   certificate, which lets a search match them without parsing the value. */
typedef struct KvXP11CertObject {
    KvXP11Bytes subject;
    /* By PKCS#11 custom a certificate, its public key and its private key carry the same id, and
       that is how they are matched. */
    KvXP11Bytes id;
    KvXP11Bytes issuer;
    KvXP11Bytes serialNumber;
    KvXP11Bytes value; /* DER */
} KvXP11CertObject;

/* Holds either kind of key: modulus, publicExponent and modulusBits describe an RSA key, ecParams
   and ecPoint an EC key. Look at keyType before reading either group. */
typedef struct KvXP11PublicKeyObject {
    CK_ULONG keyType; /* CKK_RSA or CKK_EC */
    KvXP11Bytes id;
    KvXP11Bytes modulus;
    KvXP11Bytes publicExponent;
    /* Counted in bits, unlike the byte lengths around it: a 2048-bit modulus takes 256 bytes. */
    CK_ULONG modulusBits;
    /* CKA_EC_PARAMS in PKCS#11 is a DER encoding that names or describes the curve, not a curve
       name as text. */
    KvXP11Bytes ecParams;
    /* PKCS#11 wraps CKA_EC_POINT in a DER OCTET STRING: an uncompressed P-256 point of 65 bytes
       becomes 67 with its two header bytes. */
    KvXP11Bytes ecPoint;
} KvXP11PublicKeyObject;

/* A token does not reveal the secret parts of a key marked sensitive or not extractable, so a
   record read from one cannot be expected to hold them. */
typedef struct KvXP11PrivateKeyObject {
    CK_ULONG keyType;
    KvXP11Bytes id;
    KvXP11Bytes modulus; /* the private value for an EC key that is written */
    KvXP11Bytes publicExponent;
    KvXP11Bytes privateExponent;
    /* The five fields from here are the RSA values for the Chinese remainder theorem. With prime1
       11, prime2 3 and private exponent 7, exponent1 is 7 mod 10 = 7, exponent2 is 7 mod 2 = 1,
       and coefficient is the inverse of 3 mod 11, which is 4. Swapping the primes without
       recomputing the rest gives wrong results. */
    KvXP11Bytes prime1;
    KvXP11Bytes prime2;
    KvXP11Bytes exponent1;
    KvXP11Bytes exponent2;
    KvXP11Bytes coefficient;
    KvXP11Bytes ecParams;
    KvXP11Bytes ecPoint;
} KvXP11PrivateKeyObject;

typedef struct KvXP11SecretKeyObject {
    KvXP11Bytes id;
    KvXP11Bytes value;
    /* The encrypt and decrypt functions take no IV argument; among the structures they are given,
       this is the field for one. */
    KvXP11Bytes iv;
} KvXP11SecretKeyObject;

/* The array sits inside KvXP11Object, so another size changes the layout of that structure and
   each program that uses it has to be rebuilt. */
#define KVP11_LABEL_SIZE 256

typedef struct KvXP11Object {
    /* The module's name for the object, not a stored property: PKCS#11 does not promise the same
       handle for the same token object in a later run. */
    CK_OBJECT_HANDLE handle;
    char label[KVP11_LABEL_SIZE];
    CK_ULONG labelLength;
    /* Tells which structure data points to. The two must be changed together, since nothing else
       guards the cast from void*. */
    CK_ULONG type; /* KvXP11ObjectType */
    CK_BBOOL isPrivate;
    void* data; /* type data, owned */
} KvXP11Object;

/* KvXP11KeyFlags: attribute choice of the key writers and generators. */
enum KvXP11KeyFlags {
    /* The values are single bits and are combined with OR: 0x1000 | 0x8000 = 0x9000 asks for wrap
       and extractable. */
    KVP11_KEY_X931_GEN = 0x1,
    KVP11_KEY_DERIVE = 0x800,
    KVP11_KEY_WRAP = 0x1000,
    KVP11_KEY_UNWRAP = 0x2000,
    KVP11_KEY_SENSITIVE = 0x4000,
    KVP11_KEY_EXTRACTABLE = 0x8000,
    /* Each of the four OMIT bits is its attribute's own bit shifted left by four: 0x1000 becomes
       0x10000, 0x8000 becomes 0x80000. Leaving an attribute out of a template differs from setting
       it to false, because the token then applies its own default. */
    KVP11_KEY_OMIT_WRAP = 0x10000,
    KVP11_KEY_OMIT_UNWRAP = 0x20000,
    KVP11_KEY_OMIT_SENSITIVE = 0x40000,
    KVP11_KEY_OMIT_EXTRACTABLE = 0x80000,
    /* These four are phrased as refusals, so a flags word of 0 refuses nothing. */
    KVP11_KEY_NO_ENCRYPT = 0x100000,
    KVP11_KEY_NO_DECRYPT = 0x200000,
    KVP11_KEY_NO_SIGN = 0x400000,
    KVP11_KEY_NO_VERIFY = 0x800000,
};

/* Retry-counter selectors of KvXP11_GetRetryCounter. */
#define KVP11_RETRY_TOP_BYTE 0x10000
/* The two selectors have the same values as KVP11_KEY_OMIT_WRAP and KVP11_KEY_OMIT_UNWRAP, but
   belong to another parameter. The compiler cannot tell a mix-up, as both are plain ints. */
#define KVP11_RETRY_LOW_NIBBLE 0x20000

/* ---- Result codes ---- */
KVP11_API CK_ULONG KvXP11_ErrorCode(const char* operation, CK_ULONG value);
KVP11_API const char* KvXP11_ErrorMessage(CK_ULONG code);

/* ---- Module binding and context ---- */
KVP11_API CK_ULONG KvXP11_CheckLibrary(const char* path);
/* Expects a module already opened with dlopen and does not take it over: closing it remains the
   caller's job. */
KVP11_API CK_RV KvXP11_LoadLibraryProcessByFuncList(void* module, KvXP11FunctionList* out);
KVP11_API CK_ULONG KvXP11_MTInit(KvXP11Context* context, const char* path);
/* args may be null, or the table from KvXP11_SyncMutex. It matters only for the first user of the
   module in the process, whose locking choice the later ones share. */
KVP11_API CK_ULONG KvXP11_InitEx(KvXP11Context* context, const char* path, CK_C_INITIALIZE_ARGS* args);
KVP11_API CK_ULONG KvXP11_Init(KvXP11Context* context, const char* path);
KVP11_API CK_ULONG KvXP11_ReInit(KvXP11Context* context, const char* path, CK_C_INITIALIZE_ARGS* args);
/* A second call finds no binding and returns through KVP11_RTN_LIBRARY_NOT_LOAD, without touching
   the module again. */
KVP11_API CK_ULONG KvXP11_Final(KvXP11Context* context);
KVP11_API CK_ULONG KvXP11_SetCurrentSlot(KvXP11Context* context, CK_ULONG index);
/* Replaces the whole word and does not add to it: setting 1 and then 2 leaves 2. Pass all wanted
   bits together. */
KVP11_API CK_ULONG KvXP11_SetFlag(KvXP11Context* context, CK_ULONG word);
KVP11_API CK_ULONG KvXP11_GetSlotList(KvXP11Context* context, CK_BBOOL tokenPresent, CK_SLOT_ID* list,
                                      CK_ULONG* count);
KVP11_API CK_C_INITIALIZE_ARGS* KvXP11_SyncCriticalSection(void);
/* The table is static and shared by all callers, so it is neither freed nor changed. */
KVP11_API CK_C_INITIALIZE_ARGS* KvXP11_SyncMutex(void);
/* The four mutex functions are called by the module, so their signatures and CKR_ results follow
   PKCS#11 and not this library's own codes. */
KVP11_API CK_RV KvXP11_CreateMutex(void** out);
KVP11_API CK_RV KvXP11_DestroyMutex(void* mutex);
KVP11_API CK_RV KvXP11_LockMutex(void* mutex);
KVP11_API CK_RV KvXP11_UnlockMutex(void* mutex);

/* ---- Slots, tokens and sessions ---- */
KVP11_API CK_ULONG KvXP11_GetSlotInfo(KvXP11Context* context, CK_SLOT_INFO** out);
/* The text fields of CK_TOKEN_INFO are padded with blanks and have no NUL, so they cannot be
   printed as strings directly. */
KVP11_API CK_ULONG KvXP11_GetTokenInfo(KvXP11Context* context, CK_TOKEN_INFO* out);
KVP11_API CK_ULONG KvXP11_TokenFormat(KvXP11Context* context, const char* soPin, const char* userPin);
KVP11_API CK_ULONG KvXP11_TokenFormatEx(KvXP11Context* context, const char* soPin, const char* userPin,
                                        const char* label);
KVP11_API CK_ULONG KvXP11_SessionOpen(KvXP11Context* context, KvXP11Session* out);
KVP11_API CK_ULONG KvXP11_SessionOpenEx(KvXP11Context* context, KvXP11Session* out, int mode);
KVP11_API CK_ULONG KvXP11_SessionClose(KvXP11Session* session);
KVP11_API CK_ULONG KvXP11_GetSessionInfo(KvXP11Session* session, CK_BBOOL* loggedIn);

/* ---- Login and PINs ---- */
KVP11_API CK_ULONG KvXP11_Login(KvXP11Session* session, const char* pin);
/* Differs from KvXP11_Login by more than the missing underscore: the user type is a parameter
   here. */
KVP11_API CK_ULONG KvXP11Login(KvXP11Session* session, CK_USER_TYPE user, const char* pin);
/* The length is explicit here, while KvXP11_Login has only the pointer and so needs a
   NUL-terminated PIN. */
KVP11_API CK_ULONG KvXP11_SOLogin(KvXP11Session* session, const char* soPin, CK_ULONG length);
/* Starts a login made of several PINs: k and n come back from here, KvXP11_LoginUpdate takes one
   PIN per call and reports sharesLeft, and KvXP11_LoginFinal ends it. With a module that lacks the
   vendor's login entries, the table answers CKR_FUNCTION_NOT_SUPPORTED. */
KVP11_API CK_ULONG KvXP11_LoginInit(KvXP11Session* session, CK_ULONG* k, CK_ULONG* n);
KVP11_API CK_ULONG KvXP11_LoginUpdate(KvXP11Session* session, const char* pin, CK_ULONG* sharesLeft);
KVP11_API CK_ULONG KvXP11_LoginFinal(KvXP11Session* session);
KVP11_API CK_ULONG KvXP11_Logout(KvXP11Session* session);
KVP11_API CK_ULONG KvXP11_ChangePin(KvXP11Session* session, const char* oldPin, CK_ULONG oldLength,
                                    const char* newPin, CK_ULONG newLength);
/* PKCS#11 allows C_InitPIN only in a read/write session where the security officer is logged in,
   hence the two PINs. */
KVP11_API CK_ULONG KvXP11_InitPIN(KvXP11Session* session, const char* soPin, int soLength,
                                  const char* userPin, int userLength);
KVP11_API CK_ULONG KvXP11_ChangeSoPin(KvXP11Session* session, const char* oldPin, CK_ULONG oldLength,
                                      const char* newPin, CK_ULONG newLength);
KVP11_API CK_ULONG KvXP11_GetRetryCounter(KvXP11Session* session, int selector, int* out);
KVP11_API CK_RV KvXP11_HCAGetRecord(KvXP11Session* session, const char* label, int unused, void** out,
                                    CK_ULONG* outLength);
KVP11_API CK_ULONG KvXP11_BankLogin(KvXP11Session* session, const char* library, const char* sessionKeyFile,
                                    const char* pinFile);
KVP11_API CK_ULONG KvXP11_SetGEMPinFlag(KvXP11Context* context, unsigned char flag);
KVP11_API CK_ULONG KvXP11_GetGEMPinFlag(KvXP11Context* context, int* out);
KVP11_API CK_ULONG KvXP11_InitLoginState(KvXP11Context* context, const char* soPin);

/* ---- Object records and attributes ---- */
/* Handles asked for per C_FindObjects call: the room KvXP11_FindObject's array must give. */
#define KVP11_FIND_BATCH 128UL
/* C ignores the 128 in the parameter and passes a bare pointer, so the compiler does not catch a
   smaller array. It must have the full room even if one match is expected. */
KVP11_API CK_ULONG KvXP11_FindObject(KvXP11Session* session, CK_OBJECT_HANDLE handles[KVP11_FIND_BATCH],
                                     CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ULONG* found);
KVP11_API CK_ULONG KvXP11_ReadObject(KvXP11Session* session, KvXP11Object* object);
KVP11_API CK_ULONG KvXP11_ReadDataObject(KvXP11Session* session, KvXP11Object* object);
KVP11_API CK_ULONG KvXP11_ReadCertificateObject(KvXP11Session* session, KvXP11Object* object);
KVP11_API CK_ULONG KvXP11_ReadPublicKeyObject(KvXP11Session* session, KvXP11Object* object);
KVP11_API CK_ULONG KvXP11_ReadPrivateKeyObject(KvXP11Session* session, KvXP11Object* object);
/* keyType is a CKK_ constant here, not a KvXP11ObjectType. */
KVP11_API CK_ULONG KvXP11_ReadDESAESSecretKeyObject(CK_KEY_TYPE keyType, KvXP11Session* session,
                                                    KvXP11Object* object);
KVP11_API CK_ULONG KvXP11_ReadRC4SecretKeyObject(KvXP11Session* session, KvXP11Object* object);
KVP11_API CK_ULONG KvXP11_ReadObjectAttribute(KvXP11Session* session, KvXP11Object* object,
                                              CK_ATTRIBUTE_TYPE type);
KVP11_API CK_ULONG KvXP11_FreeObject(KvXP11Object* object);
/* Exported without the library's prefix and with C linkage, so no other function in the program
   may have this name. */
KVP11_API const char* GetAttributeType(CK_ATTRIBUTE_TYPE type);
/* Seven pairs of pointer and length, each length directly after the pointer it belongs to. */
KVP11_API CK_ULONG KvXP11_RSAKEY_AttrValue(KvXP11Session* session, KvXP11Object* object, uint8_t** modulus,
                                           int* modulusLength, uint8_t** exponent, int* exponentLength,
                                           uint8_t** prime1, int* prime1Length, uint8_t** prime2,
                                           int* prime2Length, uint8_t** exponent1, int* exponent1Length,
                                           uint8_t** exponent2, int* exponent2Length, uint8_t** coefficient,
                                           int* coefficientLength);
/* There is no parameter for the size of tmpl, so the caller must leave room behind the *count
   entries already there. */
KVP11_API CK_ULONG KvXP11_AddAttribute(CK_ATTRIBUTE* tmpl, int* count, int flags);
KVP11_API CK_ULONG KvXP11_ReadRSAPublicKeyMAC(KvXP11Session* session, const char* label, int unused,
                                              uint8_t** out);
KVP11_API CK_ULONG KvXP11_DeleteNoCertRSAKey(KvXP11Session* session, const char* spareLabel);

/* ---- Listing ---- */
KVP11_API CK_ULONG KvXP11_GetObjectList(KvXP11Session* session, KvXP11Object* filter, KvXP11Object** list,
                                        CK_ULONG* count);
/* Needs the count that KvXP11_GetObjectList gave with the list: each record owns its type data,
   and the array does not carry its own length. */
KVP11_API CK_ULONG KvXP11_ReleaseObjectList(KvXP11Object* list, CK_ULONG count);

/* ---- Writing ---- */
KVP11_API long KvXP11_WriteObject(KvXP11Session* session, KvXP11Object* object, int flags);
/* In PKCS#11 a session object disappears when its session is closed, whereas a token object stays.
   The write and delete functions return long; compare the result with the success code and do not
   test for a negative value. */
KVP11_API long KvXP11_WriteSessionObject(KvXP11Session* session, KvXP11Object* object, int flags);
KVP11_API long KvXP11_WriteDataObject(KvXP11Session* session, KvXP11Object* object);
KVP11_API long KvXP11_WriteCertificateObject(KvXP11Session* session, KvXP11Object* object);
KVP11_API long KvXP11_WritePublicKeyObject(KvXP11Session* session, KvXP11Object* object, int flags);
KVP11_API long KvXP11_WritePrivateKeyObject(KvXP11Session* session, KvXP11Object* object, int flags);
KVP11_API long KvXP11_WriteDESSecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags);
KVP11_API long KvXP11_WriteDES2SecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags);
KVP11_API long KvXP11_WriteDES3SecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags);
KVP11_API long KvXP11_WriteRC4SecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags);
KVP11_API long KvXP11_WriteAESSecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags);
KVP11_API long KvXP11_WriteGENERICSecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags);
KVP11_API long KvXP11_WriteSessionDESSecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags);
KVP11_API long KvXP11_WriteSessionDES3SecretKeyObject(KvXP11Session* session, KvXP11Object* object,
                                                      int flags);
KVP11_API long KvXP11_WriteSessionRC4SecretKeyObject(KvXP11Session* session, KvXP11Object* object, int flags);
/* In DES the low bit of each key byte is parity and makes the number of ones odd: 0x00 becomes
   0x01, 0x03 becomes 0x02, and 0x10 stays. The other seven bits carry the key, so the adjustment
   does not change what the key encrypts to. */
KVP11_API void KvXP11_DES_SetOddParity(KvXP11Object* object);

/* ---- Deleting ---- */
KVP11_API long KvXP11_DeleteObject(KvXP11Session* session, KvXP11Object* object);
KVP11_API long KvXP11_DeletePrivateKeyObject(KvXP11Session* session, KvXP11Object* object);
KVP11_API long KvXP11_DeletePubKeyObject(KvXP11Session* session, KvXP11Object* object);
KVP11_API long KvXP11_DeleteCertObject(KvXP11Session* session, KvXP11Object* object);
/* Takes the object handle, not the CKA_ID bytes that the records call id. */
KVP11_API long KvXP11_DeleteObjectByID(KvXP11Session* session, CK_OBJECT_HANDLE handle);

/* ---- Token crypto: digests, one-shot operations, derivation, streaming ---- */
/* KvXP11HashMode: the digest of the digest, HMAC and ECDH functions. */
enum KvXP11HashMode {
    /* Selectors, not digest sizes or CKM_ constants: KVP11_HASH_SHA256 is 259, while its digest
       has 32 bytes. */
    KVP11_HASH_MD5 = 256,
    KVP11_HASH_SHA1 = 257,
    KVP11_HASH_SHA224 = 258,
    KVP11_HASH_SHA256 = 259,
    KVP11_HASH_SHA384 = 260,
    KVP11_HASH_SHA512 = 261,
};
/* KvXP11CipherMode: 0x21n DES, 0x22n DES2/DES3, 0x24n AES; n the chaining. */
enum KvXP11CipherMode {
    /* For example 0x242 splits into family 0x24, AES, and chaining 2, CBC with padding. The last
       digit means ECB, CBC and padded CBC for 0, 1 and 2 in all three families. ECB and plain CBC
       take only whole blocks: 8 bytes for DES and DES3, 16 for AES. */
    KVP11_MODE_DES_ECB = 0x210,
    KVP11_MODE_DES_CBC = 0x211,
    KVP11_MODE_DES_CBC_PAD = 0x212,
    KVP11_MODE_DES3_ECB = 0x220,
    KVP11_MODE_DES3_CBC = 0x221,
    KVP11_MODE_DES3_CBC_PAD = 0x222,
    KVP11_MODE_AES_ECB = 0x240,
    KVP11_MODE_AES_CBC = 0x241,
    KVP11_MODE_AES_CBC_PAD = 0x242,
    KVP11_MODE_AES_GCM = 0x243,
    KVP11_MODE_AES_CTR = 0x244,
    /* AES key wrap adds 8 bytes of integrity check, so a 16-byte key needs 24 bytes of output. */
    KVP11_MODE_AES_KEY_WRAP = 0x245,
    KVP11_MODE_AES_VENDOR_0 = 0x247,
    KVP11_MODE_AES_VENDOR_1 = 0x248,
};
/* Vendor mechanisms of the middleware. */
#define KVP11_CKM_VENDOR_SM2 0x80000B21UL
/* PKCS#11 reserves mechanism numbers from 0x80000000 up for vendors. Another vendor's module may
   give the same number another meaning, so these belong to this middleware alone. */
#define KVP11_CKM_VENDOR_AES_0 0x80000170UL
#define KVP11_CKM_VENDOR_AES_1 0x80000171UL
#define KVP11_CKM_ECDH_ALTERNATIVE 0x1043UL

/* The digest state is kept in the session, not in a caller's object: call Init, then Update as
   often as needed, then Final, and do not interleave two digests in one session. */
KVP11_API CK_ULONG KvXP11_DigestInit(KvXP11Session* session, CK_ULONG mode);
KVP11_API CK_ULONG KvXP11_DigestUpdate(KvXP11Session* session, const unsigned char* data, CK_ULONG length);
KVP11_API CK_ULONG KvXP11_DigestFinal(KvXP11Session* session, unsigned char* out, CK_ULONG* outLength);
/* One-shot form without an Init call. It has no parameter for additional authenticated data; that
   is passed to KvXP11_EncryptInit. */
KVP11_API CK_ULONG KvXP11_Encrypt(KvXP11Session* session, KvXP11Object* key, const unsigned char* data,
                                  CK_ULONG length, unsigned char* out, CK_ULONG* outLength, int mechanism);
KVP11_API CK_ULONG KvXP11_Decrypt(KvXP11Session* session, KvXP11Object* key, const unsigned char* data,
                                  CK_ULONG length, unsigned char* out, CK_ULONG* outLength, int mechanism);
KVP11_API CK_ULONG KvXP11_DeriveKey(KvXP11Session* session, KvXP11Object* baseKey, const unsigned char* data,
                                    CK_ULONG dataLength, CK_MECHANISM_TYPE mechanism, CK_ULONG* keyLength,
                                    unsigned char* out);
/* keyLength is const and so purely an input, unlike in KvXP11_DeriveKey, where the function may
   write to it. kdfMode is a KvXP11HashMode. */
KVP11_API CK_ULONG KvXP11_ECDHComputeKey(KvXP11Session* session, KvXP11Object* privateKey,
                                         const unsigned char* point, CK_ULONG pointLength,
                                         const unsigned char* sharedData, CK_ULONG sharedLength,
                                         CK_ULONG kdfMode, unsigned char* out, const CK_ULONG* keyLength);
KVP11_API CK_RV KvXP11_ReadSensitiveKey(KvXP11Session* session, CK_OBJECT_HANDLE key, unsigned char* out,
                                        CK_ULONG* outLength);
KVP11_API CK_ULONG KvXP11_EncryptInit(KvXP11Session* session, CK_ULONG mode, KvXP11Object* key,
                                      const unsigned char* aad, CK_ULONG aadLength);
/* Output need not match input call by call. With AES-CBC, 20 bytes in can give 16 bytes out, with
   4 held back for the next call, so advance by outLength and not by length. */
KVP11_API CK_ULONG KvXP11_EncryptUpdate(KvXP11Session* session, const unsigned char* data, CK_ULONG length,
                                        unsigned char* out, CK_ULONG* outLength);
/* Needed even when all data has gone through Update. Padded CBC adds 1 to 16 bytes with AES: 32
   bytes of input give 48 in total. */
KVP11_API CK_ULONG KvXP11_EncryptFinal(KvXP11Session* session, unsigned char* out, CK_ULONG* outLength);
KVP11_API CK_ULONG KvXP11_DecryptInit(KvXP11Session* session, CK_ULONG mode, KvXP11Object* key,
                                      const unsigned char* aad, CK_ULONG aadLength);
KVP11_API CK_ULONG KvXP11_DecryptUpdate(KvXP11Session* session, const unsigned char* data, CK_ULONG length,
                                        unsigned char* out, CK_ULONG* outLength);
/* Whether padding or a GCM tag is right is known only here, so plaintext from KvXP11_DecryptUpdate
   must not be relied on until this call succeeds. */
KVP11_API CK_ULONG KvXP11_DecryptFinal(KvXP11Session* session, unsigned char* out, CK_ULONG* outLength);

/* ---- Key generation, MACs, random numbers, attribute changes, key wrap ---- */
#define KVP11_CKM_VENDOR_SM2_KEY_PAIR_GEN 0x80000B20UL

KVP11_API CK_ULONG KvXP11_GenerateKeyPairObject(KvXP11Session* session, KvXP11Object* publicKey,
                                                KvXP11Object* privateKey, int flags);
KVP11_API CK_ULONG KvXP11_GenerateRSAKeyPairObject(KvXP11Session* session, KvXP11Object* publicKey,
                                                   KvXP11Object* privateKey, int flags);
KVP11_API CK_ULONG KvXP11_GenerateECKeyPairObject(KvXP11Session* session, KvXP11Object* publicKey,
                                                  KvXP11Object* privateKey, int flags);
/* flags and keyLength are both int, so swapping them compiles without a warning. The AES and
   generic variants below take keyLength first. */
KVP11_API CK_ULONG KvXP11_GenerateKeyObject(KvXP11Session* session, KvXP11Object* key, int flags,
                                            int keyLength);
/* The DES variants need no length because the type fixes it: 8 bytes for DES, 16 for DES2 and 24
   for DES3, parity bits included. */
KVP11_API CK_ULONG KvXP11_GenerateDESSecretKeyObject(KvXP11Session* session, KvXP11Object* key, int flags);
KVP11_API CK_ULONG KvXP11_GenerateDES2SecretKeyObject(KvXP11Session* session, KvXP11Object* key, int flags);
KVP11_API CK_ULONG KvXP11_GenerateDES3SecretKeyObject(KvXP11Session* session, KvXP11Object* key, int flags);
KVP11_API CK_ULONG KvXP11_GenerateRC4SecretKeyObject(KvXP11Session* session, KvXP11Object* key, int flags);
KVP11_API CK_ULONG KvXP11_GenerateAESSecretKeyObject(int keyLength, KvXP11Session* session, KvXP11Object* key,
                                                     int flags);
KVP11_API CK_ULONG KvXP11_GenerateGENERICSecretKeyObject(int keyLength, KvXP11Session* session,
                                                         KvXP11Object* key, int flags);
KVP11_API CK_ULONG KvXP11_HMAC(KvXP11Session* session, CK_ULONG mode, KvXP11Object* key,
                               const unsigned char* data, CK_ULONG length, unsigned char* out,
                               CK_ULONG* outLength);
/* A full CMAC is one cipher block long: 16 bytes for AES, 8 for DES3. */
KVP11_API CK_ULONG KvXP11_CMAC(KvXP11Session* session, CK_ULONG keyType, KvXP11Object* key,
                               const unsigned char* data, CK_ULONG length, unsigned char* out,
                               CK_ULONG* outLength);
KVP11_API CK_ULONG KvXP11_GenRandomNumber(KvXP11Session* session, unsigned char* buffer, int length);
/* Neither text comes with a length, so both end at their first NUL. */
KVP11_API CK_ULONG KvXP11_ChangeObjLabel(KvXP11Session* session, KvXP11Object* object, const char* label,
                                         const char* id);
KVP11_API CK_ULONG KvXP11_SetObjWrap(KvXP11Session* session, KvXP11Object* key, int value);
KVP11_API CK_ULONG KvXP11_SetObjUnWrap(KvXP11Session* session, KvXP11Object* key, int value);
/* PKCS#11 lets CKA_EXTRACTABLE go from true to false but not back, so clearing it is final for
   that key. */
KVP11_API CK_ULONG KvXP11_SetObjExtractable(KvXP11Session* session, KvXP11Object* key, int value);
/* The wrapping key comes first and the key to be exported second; both have the same type, so the
   compiler does not notice a swap. PKCS#11 refuses to wrap a key that is not extractable. */
KVP11_API CK_ULONG KvXP11_Wrap(KvXP11Session* session, KvXP11Object* wrappingKey, KvXP11Object* key,
                               unsigned char* out, CK_ULONG* outLength, CK_ULONG mode);
KVP11_API CK_ULONG KvXP11_Unwrap(KvXP11Session* session, KvXP11Object* unwrappingKey,
                                 const unsigned char* blob, CK_ULONG blobLength, KvXP11Object* newKey,
                                 CK_ULONG valueLength, int flags, CK_ULONG mode);
/* Takes the key as separate pointer and length pairs, with the point before the curve parameters,
   while the RSA counterpart has only the record to work from. */
KVP11_API CK_ULONG KvXP11_DoWriteECCPublicKey(KvXP11Session* session, KvXP11Object* newKey, const char* label,
                                              const unsigned char* id, CK_ULONG idLength,
                                              const unsigned char* point, CK_ULONG pointLength,
                                              const unsigned char* params, CK_ULONG paramsLength);
KVP11_API CK_ULONG KvXP11_DoWriteRSAPublicKey(KvXP11Session* session, KvXP11Object* newKey);
