/* Exported C API of the crypto library: handles, blobs, result codes, the
 * allocator, set-up, the coder, object decoding and encoding, hashes and ciphers.
 * Each adapter links the static library and exports these through its own list. */
#pragma once

#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>

#include "KalmoraExport.h"

#ifdef __cplusplus
#define KVXCRYPT_API extern "C" KALMORA_EXPORT
#else
#define KVXCRYPT_API extern KALMORA_EXPORT
#endif

/* Handle kinds: the OpenSSL object behind a handle. */
enum KvXCryptHandleKind {
    KVX_KIND_CERT = 1,         /* X509 */
    KVX_KIND_CERT_REQUEST = 2, /* X509_REQ */
    KVX_KIND_CRL = 3,          /* X509_CRL */
    KVX_KIND_PKCS7 = 4,        /* PKCS7 */
    KVX_KIND_SIGNER_INFO = 5,  /* PKCS7_SIGNER_INFO */
    KVX_KIND_PRIVATE_KEY = 6,  /* EVP_PKEY, extra = kvRsaPriMethod */
    KVX_KIND_PUBLIC_KEY = 7,   /* EVP_PKEY, extra = kvRsaPubMethod */
    KVX_KIND_STORE = 8,        /* X509_STORE, no method table */
    KVX_KIND_HASH = 9,         /* KvXCryptHashCtx, no method table */
    KVX_KIND_SYMKEY = 10,      /* KvXCryptSymKey, no method table */
    KVX_KIND_PKCS12 = 11,      /* PKCS12, extra = KvXCryptP12List once unpacked */
    KVX_KIND_PKCS8 = 12,       /* X509_SIG (encrypted PKCS#8) */
    KVX_KIND_PKCS8_INFO = 13,  /* PKCS8_PRIV_KEY_INFO */
    KVX_KIND_OCSP_REQUEST = 100,
    KVX_KIND_OCSP_RESPONSE = 101,
};

/* Result codes; 0 is success. */
enum KvXCryptResult {
    KVX_OK = 0,
    KVX_ERR_GENERAL = 5001,
    KVX_ERR_MEMORY = 5002,
    KVX_ERR_BUFFER_TOO_SMALL = 5003,
    KVX_ERR_NOT_SUPPORTED = 5004,
    KVX_ERR_BAD_ARGUMENT = 5005,
    KVX_ERR_WRONG_KIND = 5006,
    KVX_ERR_BAD_BASE64 = 5008,
    KVX_ERR_BAD_HEX = 5009,
    KVX_ERR_CERT_EXPIRED = 5011,
    KVX_ERR_CERT_NOT_YET_VALID = 5012,
    KVX_ERR_CERT_REJECTED = 5014,
    KVX_ERR_ISSUER_NOT_FOUND = 5015,
    KVX_ERR_CERT_SIGNATURE = 5016,
    KVX_ERR_KEY_USAGE = 5017,
    KVX_ERR_REVOKED = 5020, /* + CRL reason 1..6, 8 */
    KVX_ERR_CRL_EXPIRED = 5030,
    KVX_ERR_CRL_NOT_YET_VALID = 5031,
    KVX_ERR_CRL_NOT_FOUND = 5032,
    KVX_ERR_CRL_SIGNATURE = 5034,
    KVX_ERR_NO_SIGNER = 5035,
    KVX_ERR_SIGNATURE_INVALID = 5036,
    KVX_ERR_CONTENT_MISMATCH = 5037,
    KVX_ERR_DECODE_CERT = 5040,
    KVX_ERR_DECODE_CRL = 5041,
    KVX_ERR_DECODE_PKCS7 = 5042,
    KVX_ERR_DECODE_KEY = 5043,
    KVX_ERR_DECODE_REQUEST = 5044,
    KVX_ERR_ENCODING = 5045,
    KVX_ERR_DECODE_PKCS12 = 5046,
    KVX_ERR_NOT_PRESENT = 5050,
    KVX_ERR_NO_CONTENT = 5051,
    KVX_ERR_NO_SIGNER_CERT = 5052,
    KVX_ERR_NO_SIGNER_INFO = 5053,
    KVX_ERR_KEY_MISMATCH = 5060,
    KVX_ERR_SIGN = 5061,
    KVX_ERR_SM2_VERIFY = 5062,
    KVX_ERR_ENCRYPT = 5063,
    KVX_ERR_DECRYPT = 5064,
    KVX_ERR_KEYGEN = 5065,
    KVX_ERR_WRONG_PASSWORD = 5071,
    KVX_ERR_P12_UNREADABLE = 5091,
    KVX_ERR_P12_BAG = 5092,
    KVX_ERR_P12_SHROUDED_BAG = 5093,
    KVX_ERR_P12_NO_KEY = 5094,
    KVX_ERR_P12_NO_CERT = 5095,
    KVX_ERR_P12_NOT_UNPACKED = 5100,
    KVX_ERR_INDEX = 5101,
    KVX_ERR_CRL_ISSUER_NOT_IN_STORE = 5401,
    KVX_ERR_OCSP_NO_SIGNATURE = 5410,
    KVX_ERR_OCSP_NO_SIGNER_CERT = 5411,
    KVX_ERR_OCSP_NO_RESPONSE_BYTES = 5412,
    KVX_ERR_OCSP_NOT_BASIC = 5413,
    KVX_ERR_OCSP_DECODE = 5414,
    KVX_ERR_OCSP_NO_SINGLE = 5415,
    KVX_ERR_OCSP_STATUS_UNKNOWN = 5416,
    KVX_ERR_OCSP_RESPONDER = 5417,
    KVX_ERR_OCSP_NONCE = 5418,
    /* A response that is not successful, by its status. */
    KVX_ERR_OCSP_MALFORMED_REQUEST = 5420,
    KVX_ERR_OCSP_INTERNAL_ERROR = 5421,
    KVX_ERR_OCSP_TRY_LATER = 5422,
    KVX_ERR_OCSP_SIG_REQUIRED = 5423,
    KVX_ERR_OCSP_UNAUTHORIZED = 5424,
    KVX_ERR_OCSP_OTHER_STATUS = 5425,
    KVX_ERR_OCSP_SEND = 5503,
    KVX_ERR_OCSP_RECEIVE = 5504,
    KVX_ERR_OCSP_SEND_STALLED = 5505,
    KVX_ERR_OCSP_TIMEOUT = 5510,
    KVX_ERR_OCSP_NONBLOCK = 5511,
    KVX_ERR_FILE = 5902,
    KVX_ERR_NO_ANSWER = 5902, /* a dialog program gave no answer: the same code */
};

/* Encoding flags of DecodeObject/EncodeObject and the coder. */
enum KvXCryptEncodingFlags {
    KVX_ENC_TEXT_INPUT = 0x2000,    /* input is Base64 or PEM, else DER */
    KVX_ENC_BASE64_OUTPUT = 0x1000, /* output is Base64 lines (PEM on request), else DER */
};

/* Hash ids: the low four bits of a flags word. */
enum KvXCryptHashId {
    KVX_HASH_SHA1 = 0,
    KVX_HASH_MD5 = 1,
    KVX_HASH_SHA1_ALT = 2,
    KVX_HASH_SHA224 = 3,
    KVX_HASH_SHA256 = 4,
    KVX_HASH_SHA384 = 5,
    KVX_HASH_SHA512 = 6,
    KVX_HASH_SM3 = 11,
};

/* Key type numbers reported by the key method table's type slot. */
enum KvXCryptKeyType {
    KVX_KEYTYPE_RSA = 6,
    KVX_KEYTYPE_DSA = 116,
    KVX_KEYTYPE_EC = 408,
};

/* A caller's byte buffer: data null lets the library allocate (free with
 * KvXCryptFreeBlob); otherwise length is the capacity on entry and 5003 writes
 * the needed length back. */
typedef struct KvXCryptBlob {
    uint64_t length;
    unsigned char* data;
} KvXCryptBlob;

struct KvXCryptASN1Method;

/* A typed handle around one OpenSSL object (or a library record for kinds 9
 * and 10); allocated zero-filled, released with KvXCryptFreeHandle. */
typedef struct KvXCryptHandle {
    int32_t kind;
    void* object;
    const struct KvXCryptASN1Method* methods;
    void* extra;
} KvXCryptHandle;

/* The five operations of a kind; an empty slot is null. For private keys the
 * Encode armour argument is the PEM password text, else a pointer to an int. */
typedef struct KvXCryptASN1Method {
    int (*Encode)(KvXCryptHandle* handle, KvXCryptBlob* out, int flags, const void* armour);
    int (*Decode)(KvXCryptHandle** out, const unsigned char* data, uint64_t length, int flags,
                  const char* password);
    int (*Sign)(KvXCryptHandle* handle, KvXCryptHandle* privateKey, int flags);
    int (*Verify)(KvXCryptHandle* handle, KvXCryptHandle* key);
    void (*Free)(KvXCryptHandle* handle);
} KvXCryptASN1Method;

/* The key operations in the extra field of every key handle; the token layer
 * fills the same layout for token keys. The verify slot takes the signature
 * before the data. */
typedef struct KvXCryptKeyMethod {
    int (*encrypt)(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags,
                   KvXCryptBlob* out);
    int (*decrypt)(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags,
                   KvXCryptBlob* out);
    int (*sign)(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags,
                KvXCryptBlob* out);
    int (*verify)(KvXCryptHandle* key, const unsigned char* signature, uint64_t signatureLength,
                  const unsigned char* data, uint64_t dataLength, int flags);
    int (*size)(KvXCryptHandle* key);
    int (*type)(KvXCryptHandle* key);
    int (*modulus)(KvXCryptHandle* key, KvXCryptBlob* out);
    int (*exponent)(KvXCryptHandle* key, KvXCryptBlob* out);
    uint32_t (*flags)(KvXCryptHandle* key);
} KvXCryptKeyMethod;

/* The unpacked content of a PKCS#12 handle (its extra field), in file order;
 * an entry may be null where a bag did not decode. */
typedef struct KvXCryptP12List {
    struct stack_st_EVP_PKEY* keys;
    struct stack_st_X509* caCertificates;
    struct stack_st_X509* userCertificates;
} KvXCryptP12List;

/* A decoded extension as a tree: leaves hold bytes (with one zero byte after
 * them), lists hold further nodes. Released with KvXCryptFreeAttributes. */
struct KvXCryptAttribute;
typedef struct KvXCryptAttributes {
    int32_t count;
    struct KvXCryptAttribute* items;
} KvXCryptAttributes;
typedef struct KvXCryptAttribute {
    int32_t isList;
    char* name;
    union {
        KvXCryptBlob value;          /* isList 0 */
        KvXCryptAttributes children; /* isList 1 */
    } u;
} KvXCryptAttribute;

/* ---- Allocator ---- */
typedef void* (*KvXCryptAllocFn)(size_t size);
typedef void* (*KvXCryptReallocFn)(void* block, size_t size);
typedef void (*KvXCryptFreeFn)(void* block);
KVXCRYPT_API KvXCryptAllocFn XMemAlloc;
KVXCRYPT_API KvXCryptReallocFn XMemRealloc;
KVXCRYPT_API KvXCryptFreeFn XMemFree;

KVXCRYPT_API void* KvCryptMemAlloc(size_t size); /* zero-filled */
KVXCRYPT_API void* KvCryptMemRealloc(void* block, size_t size);
KVXCRYPT_API void KvCryptMemFree(void* block);
KVXCRYPT_API void KvCryptSetMemCallBack(KvXCryptAllocFn alloc, KvXCryptReallocFn realloc,
                                        KvXCryptFreeFn free);

/* ---- Set-up, handles, blobs ---- */
KVXCRYPT_API void KvXCryptInitialize(void);
KVXCRYPT_API void KvXCryptRelease(void);
KVXCRYPT_API int kvxCryptCreateHandle(KvXCryptHandle** out, int kind, void* object,
                                      const KvXCryptASN1Method* methods, void* extra);
KVXCRYPT_API int kvxCryptGetHandle(void** out, KvXCryptHandle* handle, int kind);
KVXCRYPT_API int kvxCryptGetHandleEx(void** out, KvXCryptHandle* handle, int kind);
KVXCRYPT_API void KvXCryptFreeHandle(KvXCryptHandle* handle);
KVXCRYPT_API void KvXCryptFreeBlob(KvXCryptBlob* blob);
KVXCRYPT_API int kvxCrypt_ErrorLog(const char* line, size_t length, void* prefix);

/* Object ids registered at set-up (NIDs; OpenSSL's own where it knows the id). */
KVXCRYPT_API int NID_ms_scard_logon;
KVXCRYPT_API int NID_szOID_SUBJECT_DIR_ATTRS;
KVXCRYPT_API int NID_szTailOfCitizenID;
KVXCRYPT_API int NID_szSUBJECTTYPE;
KVXCRYPT_API int NID_szORGANIZATIONID;
KVXCRYPT_API int NID_szCardRank;
KVXCRYPT_API int NID_szEntityOID;
KVXCRYPT_API int NID_szEmail;
KVXCRYPT_API int NID_szCDCEmpID;
KVXCRYPT_API int NID_szCMCData;
KVXCRYPT_API int NID_szAppleMerchantID;

/* ---- Coder: Base64, PEM and hex ---- */
KVXCRYPT_API int KvXCrypt_Encode(const unsigned char* data, uint64_t length, KvXCryptBlob* out,
                                 const char* label);
KVXCRYPT_API int KvXCrypt_EncodeEx(const unsigned char* data, uint64_t length, KvXCryptBlob* out,
                                   void* unused);
KVXCRYPT_API int KvXCrypt_Decode(const char* text, uint64_t length, KvXCryptBlob* out, const char* labels);
KVXCRYPT_API int kvbase64_encode_ex(const unsigned char* data, int length, char** text, uint64_t* textLength);
KVXCRYPT_API int getDERfromPEM(const char** cursor, const char* end, const char* label, unsigned char** der,
                               int* derLength);
KVXCRYPT_API int KvXCrypt_HexEncode(const unsigned char* data, int length, char** text, int* textLength);
KVXCRYPT_API int KvXCrypt_HexDecode(const char* text, int length, unsigned char** data, int* dataLength);
KVXCRYPT_API int HexToInt(char c);

/* ---- Objects by kind ---- */
KVXCRYPT_API int KvXCrypt_DecodeObject(KvXCryptHandle** out, int kind, const unsigned char* data,
                                       uint64_t length, int flags, const char* password);
KVXCRYPT_API int KvXCrypt_EncodeObject(KvXCryptHandle* handle, int kind, KvXCryptBlob* out, int flags,
                                       const void* armour);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1CertificateMethod(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1CertRequestMethod(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1CRLMethod(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1PKCS7Method(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1SignerInfoMethod(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1PrivateKeyMethod(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1PublicKeyMethod(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1PKCS12Method(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1PKCS8Method(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1PKCS8InfoMethod(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1OCSPRequestMethod(void);
KVXCRYPT_API const KvXCryptASN1Method* kvxCryptASN1OCSPResponseMethod(void);
KVXCRYPT_API const KvXCryptKeyMethod* kvxCryptRSAPriMethod(void);
KVXCRYPT_API const KvXCryptKeyMethod* kvxCryptRSAPubMethod(void);
KVXCRYPT_API int kvcrypt_passwd_cb(char* buffer, int size, int rwflag, void* password);
/* PKCS#1 RSAPublicKey decoder, the second form tried for public keys. */
KVXCRYPT_API EVP_PKEY* d2i_PUBKEY2(EVP_PKEY** key, const unsigned char** der, long length);

/* Key operations behind the slots of kvRsaPriMethod / kvRsaPubMethod. They are
 * declared here because the two tables (KvCryptASN1Method.cpp) name them; the
 * key operations module (KvCryptKey*.cpp) defines every one of them. */
KVXCRYPT_API int KvXCrypt_PublicEncrypt(KvXCryptHandle* key, const unsigned char* data, uint64_t length,
                                        int flags, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_PublicDecrypt(KvXCryptHandle* key, const unsigned char* data, uint64_t length,
                                        int flags, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_PrivateEncrypt(KvXCryptHandle* key, const unsigned char* data, uint64_t length,
                                         int flags, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_PrivateDecrypt(KvXCryptHandle* key, const unsigned char* data, uint64_t length,
                                         int flags, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_PureSign(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags,
                                   KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_PureVerify(KvXCryptHandle* key, const unsigned char* signature,
                                     uint64_t signatureLength, const unsigned char* data, uint64_t dataLength,
                                     int flags);
KVXCRYPT_API int KvXCrypt_KeySize(KvXCryptHandle* key);
KVXCRYPT_API int KvXCrypt_KeyType(KvXCryptHandle* key);
KVXCRYPT_API int KvXCrypt_KeyModulus(KvXCryptHandle* key, KvXCryptBlob* out);
KVXCRYPT_API int KvXCrypt_KeyExponent(KvXCryptHandle* key, KvXCryptBlob* out);
KVXCRYPT_API uint32_t KvXCrypt_KeyFlags(KvXCryptHandle* key);

/* ---- Hashes, symmetric keys and ciphers ---- */
KVXCRYPT_API int KvXCrypt_HashInit(KvXCryptHandle** out, uint32_t hashId);
KVXCRYPT_API int KvXCrypt_HashUpdate(KvXCryptHandle* hash, const unsigned char* data, uint64_t length,
                                     int reserved);
/* Releases the hash handle when it succeeds. */
KVXCRYPT_API int KvXCrypt_HashFinal(KvXCryptHandle* hash, int reserved, KvXCryptBlob* out);

/* Cipher ids and mode bits of symmetric keys. */
enum KvXCryptCipherId {
    KVX_CIPHER_AES128 = 0,
    KVX_CIPHER_DES = 1,
    KVX_CIPHER_3DES = 2,
    KVX_CIPHER_REFUSED = 3,
    KVX_CIPHER_RC4 = 4,
    KVX_CIPHER_AES128_ALT = 5,
    KVX_CIPHER_AES192 = 6,
    KVX_CIPHER_AES256 = 7,
};
enum KvXCryptCipherMode {
    KVX_MODE_CBC = 0,
    KVX_MODE_ECB = 0x10,
    KVX_MODE_CBC_STRICT_IV = 0x20,
    KVX_MODE_GCM = 0x80,
    KVX_MODE_CTR = 0x100,
};
enum KvXCryptKdfFlags {
    KVX_KDF_PBKDF2 = 0x000,
    KVX_KDF_PBKDF1 = 0x100, /* digest by flags & 0xF */
    KVX_KDF_PBKDF2_ALT = 0x200,
};
#define KVX_CIPHER_NO_PADDING 0x10

/* The object of a kind-10 handle. The context pointer's application data is
 * null for a software key and the token binding for a token key. */
typedef struct KvXCryptSymKey {
    struct evp_cipher_ctx_st* context;
    unsigned char key[32];
    int32_t keyLength;
    unsigned char iv[32];
    int32_t ivLength;
} KvXCryptSymKey;

/* The object of a kind-9 handle. */
typedef struct KvXCryptHashCtx {
    struct evp_md_ctx_st* context;
} KvXCryptHashCtx;

KVXCRYPT_API int KvXCrypt_ByteToKey(const char* password, int passwordLength, const unsigned char* salt,
                                    int saltLength, int iterations, uint32_t kdfFlags, unsigned char* key,
                                    int keyLength, unsigned char* iv, int ivLength);
KVXCRYPT_API int KvXCrypt_CreateKey(uint32_t cipherId, const unsigned char* key, int keyLength,
                                    const unsigned char* iv, int ivLength, uint32_t mode,
                                    KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_GenerateKeyEx(uint32_t cipherId, uint32_t mode, const char* password,
                                        const unsigned char* salt, uint64_t saltLength, uint64_t iterations,
                                        uint32_t kdfFlags, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_GenerateKey(uint32_t cipherId, const char* password, const unsigned char* salt,
                                      uint64_t saltLength, uint64_t iterations, uint32_t mode,
                                      KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_EncryptInit(KvXCryptHandle* key, const unsigned char* iv, const unsigned char* aad,
                                      uint64_t aadLength, int flags);
KVXCRYPT_API int KvXCrypt_EncryptUpdate(KvXCryptHandle* key, const unsigned char* in, uint64_t inLength,
                                        unsigned char* out, int* outLength, int reserved);
KVXCRYPT_API int KvXCrypt_EncryptFinal(KvXCryptHandle* key, unsigned char* tag, int tagCapacity,
                                       unsigned char* out, int* outLength, int flags);
KVXCRYPT_API int KvXCrypt_DecryptInit(KvXCryptHandle* key, const unsigned char* iv, const unsigned char* aad,
                                      int aadLength, const unsigned char* tag, int tagLength, int flags);
KVXCRYPT_API int KvXCrypt_DecryptUpdate(KvXCryptHandle* key, const unsigned char* in, int inLength,
                                        unsigned char* out, int* outLength, int reserved);
KVXCRYPT_API int KvXCrypt_DecryptFinal(KvXCryptHandle* key, unsigned char* out, int* outLength, int flags);
