/* Exported C interface of the bridge: token keys as crypto-library handles and
 * the OpenSSL methods and ciphers whose private and secret operations run on
 * the token. */
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "KvP11APIs.h"
#include "KvXCrypt.h"

/* The link from an OpenSSL key or cipher context to its token object: RSA
 * keys hold it at ex-data index 0 (the application data), EC keys at EC_KEY
 * ex-data index 0, cipher contexts as their application data. */
typedef struct KvXP11KeyBinding {
    KvXP11Session* session; /* borrowed: stays open while the key is in use */
    /* moveIntoBinding fills in the handle, type, private flag and type data. In a borrowed key
       handle the type data belongs to the record's owner and must be detached before the binding
       is freed. */
    KvXP11Object* object;   /* owned copy; empty label, addressed by handle */
    /* Starts at 0, because the binding is allocated zeroed. */
    int open;               /* a CTR or GCM operation of this context is active on the token */
    /* ECB and CBC contexts: the mode, and the chaining value for the next blocks. */
    CK_ULONG mode;
    /* Sixteen bytes hold one AES block; a DES or triple-DES block fills only the first eight. */
    unsigned char chain[16];
    /* Zero in a new binding, so no chaining value is present until one has been stored. */
    CK_ULONG chainLength;
} KvXP11KeyBinding;

/* ---- Methods and ciphers ---- */
KVP11_API const EVP_CIPHER* kvx_pkcs11_des(void);
/* Chosen for key types 0 and 1 when the mode bits 0x30 are 0 or 0x20, which makes CBC the default
   mode. */
KVP11_API const EVP_CIPHER* kvx_pkcs11_des_cbc(void);
/* Key type 2 with mode bit 0x10. The accessors without a mode suffix are the ECB ones throughout
   this list. */
KVP11_API const EVP_CIPHER* kvx_pkcs11_des3_ede(void);
KVP11_API const EVP_CIPHER* kvx_pkcs11_des3_ede_cbc(void);
/* The AES accessors are reached through a table indexed by key type: 5 for 128 bits, 6 for 192 and
   7 for 256. A new key size needs a row there as well as its accessors here. */
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes128(void);
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes128_cbc(void);
/* Mode bit 0x100 selects CTR. It exists for AES only; the DES key types look at bits 0x30 alone. */
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes128_ctr(void);
/* Mode bit 0x80 selects GCM, also for AES only. Combined with another mode bit of the mask 0x1F0
   it is refused. */
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes128_gcm(void);
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes192(void);
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes192_cbc(void);
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes192_ctr(void);
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes192_gcm(void);
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes256(void);
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes256_cbc(void);
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes256_ctr(void);
KVP11_API const EVP_CIPHER* kvx_pkcs11_aes256_gcm(void);
/* Installed on every RSA key built from a token object, public ones included, so their public
   operations also go through this method. */
KVP11_API const RSA_METHOD* KvX_RSA_PKCS1_PKCS11(void);
/* OpenSSL 3 keeps ECDSA and ECDH in one EC_KEY_METHOD: both accessors answer it. */
KVP11_API const EC_KEY_METHOD* KvX_ECDSA_PKCS11(void);
/* Keys built from private EC objects get their method through the ECDSA accessor, and since one
   method covers both uses that is enough for ECDH too. */
KVP11_API const EC_KEY_METHOD* KvX_ECDH_PKCS11(void);
/* Same parameters as OpenSSL's RSA_sign: type is the NID of the digest, and m is the digest itself
   rather than the message. */
KVP11_API int kvxp11_RSA_sign(int type, const unsigned char* m, unsigned int mLength,
                              unsigned char* signature, unsigned int* signatureLength, RSA* rsa);
/* Same parameters as OpenSSL's RSA_verify, with the signature length passed by value. */
KVP11_API int kvxp11_RSA_verify(int type, const unsigned char* m, unsigned int mLength,
                                const unsigned char* signature, unsigned int signatureLength, RSA* rsa);
/* Follows RSA_sign_ASN1_OCTET_STRING, the older OpenSSL form that wraps m in an OCTET STRING
   without naming a digest. */
KVP11_API int kvxp11_RSA_sign_ASN1_OCTET_STRING(int type, const unsigned char* m, unsigned int mLength,
                                                unsigned char* signature, unsigned int* signatureLength,
                                                RSA* rsa);
/* The signature is not const here, unlike in kvxp11_RSA_verify; OpenSSL's own function of this
   form declares it the same way. */
KVP11_API int kvxp11_RSA_verify_ASN1_OCTET_STRING(int type, const unsigned char* m, unsigned int mLength,
                                                  unsigned char* signature, unsigned int signatureLength,
                                                  RSA* rsa);

/* ---- Token keys as crypto-library handles ---- */
/* Flags: the text is an object ID in hexadecimal; a public key marked private. */
#define KVP11_FLAG_HEX_ID 0x1000000
/* Read by KvXP11Crypt_GetPublicKey, where it marks the record private before the token is read. It
   can be joined with the ID flag: 0x1100000 asks for a private-marked public key by its
   hexadecimal ID. */
#define KVP11_FLAG_PRIVATE_PUBLIC_KEY 0x100000

/* Takes the record's type data, so the record must come from a read that filled it in. Once the
   binding has been allocated the data is gone from the record even if the conversion fails, and
   the caller must not use it again. An object that is neither a private nor a public key, or a key
   that is neither RSA nor EC, gives KVX_ERR_DECODE_KEY. */
KVP11_API int KvXP11Crypt_P11ToKeyHandle(KvXP11Session* session, KvXP11Object* record, int flags,
                                         KvXCryptHandle** out);
/* The text is a label unless KVP11_FLAG_HEX_ID is set. The session is stored in the handle's
   binding without being copied, so it has to outlive the handle. */
KVP11_API int KvXP11Crypt_GetPrivateKey(KvXP11Session* session, const char* text, int flags,
                                        KvXCryptHandle** out);
/* The flags are CK_ULONG here but int in the private-key call. They are narrowed to int on the way
   in, which both flag bits above survive. */
KVP11_API int KvXP11Crypt_GetPublicKey(KvXP11Session* session, const char* text, CK_ULONG flags,
                                       KvXCryptHandle** out);
/* Returns the first RSA private key whose modulus and exponent equal the certificate's, or
   KVX_ERR_NOT_PRESENT when none does. If converting the match fails, that code is returned and the
   search does not go on. */
KVP11_API int KvXP11Crypt_FindPrivateKey(KvXP11Session* session, KvXCryptHandle* cert, int unused,
                                         KvXCryptHandle** out);
/* Like KvXP11Crypt_P11ToKeyHandle it takes over the record's type data, but the binding goes into
   a cipher context instead of a key. The new context is set up for encryption, with neither key
   nor IV. */
KVP11_API int KvXP11Crypt_P11SymToKeyHandle(KvXP11Session* session, KvXP11Object* record, int keyType,
                                            int mode, KvXCryptHandle** out);
/* Looks the key up by label only; there is no hexadecimal ID form. Labels too long for the record
   are cut before the search. Key type 4 is refused after the read, other unknown types before it. */
KVP11_API int KvXP11Crypt_GetSymmetricKey(KvXP11Session* session, const char* label, int keyType,
                                          int isPrivate, int mode, KvXCryptHandle** out);
/* The result is the raw PKCS#11 object handle. The key handle stays the owner of its binding and
   must still be released as usual. */
KVP11_API int KvXP11Crypt_TransKeyToP11hKey(KvXCryptHandle* handle, CK_OBJECT_HANDLE* out);
/* Both accessors return a pointer to a constant table with static lifetime, so the caller has
   nothing to free. */
KVP11_API const KvXCryptASN1Method* kvxCryptASN1P11PrivateKeyMethod(void);
KVP11_API const KvXCryptASN1Method* kvxCryptASN1P11PublicKeyMethod(void);
/* Despite the name it is the free entry of the public table too. It accepts null, releases the
   binding and the OpenSSL key, and finally frees the handle itself. */
KVP11_API void kvxCrypt_ASN1_FreeP11PrivateKey(KvXCryptHandle* handle);

#ifdef __cplusplus
#include <vector>

/* The binding of an RSA or EC key, null when it has none. */
KvXP11KeyBinding* kvp11BindingOfRsa(const RSA* rsa);
/* The key stays the holder of the pointer, so the result must not be used after the key's handle
   has been released. */
KvXP11KeyBinding* kvp11BindingOfEc(const EC_KEY* ec);
/* Releases a binding with its object copy and the copy's type data. */
void kvp11FreeBinding(KvXP11KeyBinding* binding);
/* A key handle over type data that stays the record owner's (the X functions
 * take the record by value), and its release, which leaves that data alone. */
int kvp11BorrowedKeyHandle(KvXP11Session* session, KvXP11Object* record, KvXCryptHandle** out);
/* The required counterpart of kvp11BorrowedKeyHandle. The ordinary release would free the type
   data along with the binding, and the record's owner would then hold a dangling pointer. */
void kvp11ReleaseBorrowedKeyHandle(KvXCryptHandle* handle);
/* The bytes of a hexadecimal object ID: the decoder's code, or 5005 when it holds none. */
int kvp11HexId(const char* text, std::vector<unsigned char>& id);
#endif

/* ---- Certificates on the token ---- */
KVP11_API int KvXP11Crypt_HexDecode(const char* text, int length, unsigned char** out, int* outLength);
KVP11_API int KvXP11Crypt_HexEncode(const unsigned char* data, int length, char** out, int* outLength);
KVP11_API int KvXP11Crypt_ReadObject(KvXP11Session* session, const char* label, int type, int isPrivate,
                                     int unused, KvXP11Object* out);
KVP11_API int KvXP11Crypt_DeleteObject(KvXP11Session* session, const char* label, int type, int isPrivate,
                                       int flags);
/* Adds an object handle beside the label, placed before the type. The other arguments are those of
   KvXP11Crypt_DeleteObject. */
KVP11_API int KvXP11Crypt_DeleteObjectEx(KvXP11Session* session, const char* label, CK_OBJECT_HANDLE handle,
                                         int type, int isPrivate, int flags);
KVP11_API int KvXP11Crypt_WriteCertificate(KvXP11Session* session, KvXCryptHandle* cert, const char* label,
                                           const char* id, const unsigned char* trailer, int flags);
/* Takes the certificate as text, where KvXP11Crypt_WriteCertificate takes a handle, and has no
   trailer argument. */
KVP11_API int KvP11_WriteX509Cert(KvXP11Session* session, const char* text, const char* label, const char* id,
                                  int flags);
KVP11_API int KvXP11Crypt_ReadCertificate(KvXP11Session* session, const char* text, int flags,
                                          KvXCryptHandle** out);
/* Gives the certificate as a character string, where KvXP11Crypt_ReadCertificate gives a library
   handle. */
KVP11_API int KvP11_ReadCertificate(KvXP11Session* session, const char* label, int flags, char** out);
KVP11_API int KvXP11Crypt_ListCerts(KvXP11Session* session, int unused, KvXP11Object** list, CK_ULONG* count);
KVP11_API int KvP11_WriteP7Cert(KvXP11Session* session, const char* text, const char* label, const char* id,
                                int flags);
KVP11_API int KvP11_AcceptCert(KvXP11Session* session, const char* text, const unsigned char* trailer,
                               int flags);
KVP11_API int KvXP11Crypt_DeleteCertificate(KvXP11Session* session, const char* text, int flags);
KVP11_API int KvXP11Crypt_GetCertByKeyUsage(KvXP11Session* session, int unused, int keyUsage, int* index,
                                            KvXP11Object** list, CK_ULONG* count);
KVP11_API int KvP11_DeleteExpiredCertificate(KvXP11Session* session, int unused);

/* ---- Signing with token keys ---- */
KVP11_API int KvXP11Crypt_XPureSign(KvXP11Session* session, const unsigned char* data, CK_ULONG length,
                                    int flags, char** out, KvXP11Object key);
/* The record is passed by value, but that copies only the pointer to its type data, which remains
   the caller's. This is the situation the borrowed key handle and its separate release are meant
   for. */
KVP11_API int KvXP11Crypt_XSignData(KvXP11Session* session, KvXCryptHandle* cert, const unsigned char* data,
                                    CK_ULONG length, int signFlags, int hashFlags, KvXP11Object key,
                                    char** out);
KVP11_API int KvP11_Sign(KvXP11Session* session, const char* label, KvXCryptHandle* store,
                         const unsigned char* data, CK_ULONG length, int signFlags, int hashFlags,
                         char** out);
KVP11_API int KvP11_PureSign(KvXP11Session* session, const char* label, const unsigned char* data,
                             CK_ULONG length, int flags, char** out);
/* There is no session argument. A token key passed as handle brings its own session along in its
   binding, so that session must still be open. */
KVP11_API int KvP11_SignUpdate(KvXCryptHandle* store, KvXCryptHandle* cert, KvXCryptHandle* key,
                               const unsigned char* data, CK_ULONG length, int signFlags, int hashFlags,
                               char** out);
KVP11_API int KvP11_SignByCertString(KvXP11Session* session, const char* certText, const char* keyLabel,
                                     KvXCryptHandle* store, const unsigned char* data, CK_ULONG length,
                                     int signFlags, int hashFlags, char** out);

/* Flag bit 2: the certificate object is private. */
#define KVP11_FLAG_PRIVATE_CERT 0x4

/* ---- Symmetric keys, data objects and MACs by label ---- */
/* Bit of a wrap call's type and flags arguments: the key is not private. */
#define KVP11_FLAG_PUBLIC_KEY_OBJECT 0x200000

KVP11_API int KvXP11_GenerateSymKey(KvXP11Session* session, const char* label, int isPrivate, int type,
                                    int flags, CK_ULONG keyLength, CK_OBJECT_HANDLE* out);
KVP11_API int KvP11_WriteSymKeyObject(KvXP11Session* session, const char* label, int type, int isPrivate,
                                      const unsigned char* value, CK_ULONG length, int flags);
KVP11_API int KvP11_WriteDataObject(KvXP11Session* session, const char* label, int isPrivate,
                                    const unsigned char* value, CK_ULONG length, int flags);
KVP11_API int KvP11_ReadDataObject(KvXP11Session* session, const char* label, int isPrivate, int unused,
                                   void** out, CK_ULONG* outLength);
KVP11_API int KvP11_ReadSymKeyObject(KvXP11Session* session, const char* label, int type, int isPrivate,
                                     int unused, void** out, CK_ULONG* outLength);
KVP11_API int KvP11_ReadObjectAttribute(KvXP11Session* session, const char* text, int type, int isPrivate,
                                        CK_ATTRIBUTE_TYPE attribute, int flags, void** out,
                                        CK_ULONG* outLength);
/* Yields the kind of handle that the ByHandle calls below and the MAC calls take. */
KVP11_API int KvP11_GetKeyHandle(KvXP11Session* session, const char* label, int type, int isPrivate,
                                 int unused, CK_OBJECT_HANDLE* out);
KVP11_API int KvP11_ChangeObjLabel(KvXP11Session* session, const char* label, int type, const char* newLabel,
                                   int flags);
/* The handle is declared as CK_ULONG, which is the type behind CK_OBJECT_HANDLE in PKCS#11, so
   values from the handle lookups fit without a cast. */
KVP11_API int KvP11_ChangeObjLabelEx(KvXP11Session* session, const char* label, CK_ULONG handle, int type,
                                     const char* newLabel, const char* newId, int flags);
KVP11_API int KvP11_SetObjExtractable(KvXP11Session* session, const char* label, int type, int value);
/* There is no isPrivate argument. KVP11_FLAG_PUBLIC_KEY_OBJECT carries that information with the
   opposite sense: a set bit means not private, whereas a set isPrivate elsewhere means private. */
KVP11_API int KvP11_WrapKey(KvXP11Session* session, const char* label, int type, const char* wrappingLabel,
                            int wrappingType, int flags, unsigned char* out, CK_ULONG* outLength,
                            CK_ULONG mode);
/* No object handle comes back. The new key is named by newLabel, the kind of name
   KvP11_GetKeyHandle takes. */
KVP11_API int KvP11_UnWrapKey(KvXP11Session* session, const char* unwrappingLabel, int unwrappingType,
                              const unsigned char* data, CK_ULONG length, const char* newLabel, int newType,
                              CK_ULONG valueLength, int flags, CK_ULONG mode);
KVP11_API int KvP11_SymEncrypt(KvXP11Session* session, const char* label, int type, int isPrivate,
                               const unsigned char* iv, CK_ULONG ivLength, const unsigned char* aad,
                               CK_ULONG aadLength, const unsigned char* data, CK_ULONG length, int mode,
                               unsigned char* out, CK_ULONG* outLength);
/* No isPrivate argument stands between type and iv, unlike in KvP11_SymDecryptByHandle, so the two
   argument lists cannot be swapped one for one. */
KVP11_API int KvP11_SymEncryptByHandle(KvXP11Session* session, CK_OBJECT_HANDLE handle, int type,
                                       const unsigned char* iv, CK_ULONG ivLength, const unsigned char* aad,
                                       CK_ULONG aadLength, const unsigned char* data, CK_ULONG length,
                                       int mode, unsigned char* out, CK_ULONG* outLength);
/* The tag is an input of its own with its own length, apart from data. The encrypting calls have
   no matching output argument. */
KVP11_API int KvP11_SymDecrypt(KvXP11Session* session, const char* label, int type, int isPrivate,
                               const unsigned char* iv, CK_ULONG ivLength, const unsigned char* aad,
                               CK_ULONG aadLength, const unsigned char* tag, CK_ULONG tagLength,
                               const unsigned char* data, CK_ULONG length, int mode, unsigned char* out,
                               CK_ULONG* outLength);
KVP11_API int KvP11_SymDecryptByHandle(KvXP11Session* session, CK_OBJECT_HANDLE handle, int type,
                                       int isPrivate, const unsigned char* iv, CK_ULONG ivLength,
                                       const unsigned char* aad, CK_ULONG aadLength, const unsigned char* tag,
                                       CK_ULONG tagLength, const unsigned char* data, CK_ULONG length,
                                       int mode, unsigned char* out, CK_ULONG* outLength);
KVP11_API int KvP11_GenerateMAC(KvXP11Session* session, const char* label, int type, const unsigned char* iv,
                                const unsigned char* data, CK_ULONG length, int unused, int mode,
                                unsigned char* out, CK_ULONG* outLength);
/* Hands its result back through a pointer to a string instead of a caller's buffer, and lacks the
   unused argument, so mode follows length directly. */
KVP11_API int KvP11_GenerateMACEx(KvXP11Session* session, const char* label, int type,
                                  const unsigned char* iv, const unsigned char* data, CK_ULONG length,
                                  int mode, char** out, CK_ULONG* outLength);
KVP11_API int KvP11_HMAC(KvXP11Session* session, CK_OBJECT_HANDLE handle, const char* label, CK_ULONG mode,
                         int isPrivate, const unsigned char* data, CK_ULONG length, int unused,
                         unsigned char* out, CK_ULONG* outLength);
/* The parameter types are the same as in KvP11_HMAC, but the fourth argument is a key type here
   and a mode there. The compiler cannot notice a mix-up. */
KVP11_API int KvP11_CMAC(KvXP11Session* session, CK_OBJECT_HANDLE handle, const char* label, CK_ULONG keyType,
                         int isPrivate, const unsigned char* data, CK_ULONG length, int unused,
                         unsigned char* out, CK_ULONG* outLength);

/* ---- Key pairs and key objects ---- */
KVP11_API int KvXP11Crypt_GenerateKeyPair(KvXP11Session* session, const char* privateLabel,
                                          const char* privateId, const char* publicLabel,
                                          const char* publicId, CK_ULONG bits, int flags,
                                          KvXCryptHandle** out);
/* The curve is given as text where the RSA call takes a bit count; the remaining arguments are in
   the same order. */
KVP11_API int KvXP11Crypt_GenerateECKeyPair(KvXP11Session* session, const char* privateLabel,
                                            const char* privateId, const char* publicLabel,
                                            const char* publicId, const char* curve, int flags,
                                            KvXCryptHandle** out);
KVP11_API int KvXP11Crypt_DeleteKey(KvXP11Session* session, KvXCryptHandle* key);
KVP11_API int KvP11Crypt_WritePrivateKey(KvXP11Session* session, KvXCryptHandle* key, const char* label,
                                         const char* id, int flags);
/* Takes the key as text with a password, where KvP11Crypt_WritePrivateKey takes a key handle and
   needs none. */
KVP11_API int KvP11_WritePrivateKey(KvXP11Session* session, const char* text, const char* label,
                                    const char* id, const char* password, int flags);
KVP11_API int KvP11Crypt_WritePublicKey(KvXP11Session* session, KvXCryptHandle* key, const char* label,
                                        const char* id, int flags);
KVP11_API int getUTCTimeString(char* out, int days, int years);

/* ---- Decryption, OCSP, PFX files and self-signed certificates ---- */
KVP11_API int KvXP11Crypt_XDecrypt(KvXP11Session* session, KvXCryptHandle* cert, const char* text,
                                   CK_ULONG length, int flags, KvXCryptBlob* out, KvXP11Object key);
/* Names the key by label and returns a string with its length, while KvXP11Crypt_XDecrypt takes
   the key record by value and fills a blob. */
KVP11_API int KvP11_Decrypt(KvXP11Session* session, const char* label, const char* text, int flags,
                            char** out, CK_ULONG* outLength);
KVP11_API int KvXP11Crypt_OCSPVerifyCert(KvXP11Session* session, const char* certLabel, const char* keyLabel,
                                         const char* subject, const char* store, const char* responder,
                                         const char* url, int unused);
/* The file content is binary and may contain zero bytes, so its length is passed along, unlike
   that of the text arguments. */
KVP11_API int KvP11Crypt_WritePFX(KvXP11Session* session, const unsigned char* pfx, int length,
                                  const char* password, const char* label, const char* id, int flags);
/* Days, years and the two key usages are four ints in a row, so a wrong order compiles without
   complaint. */
KVP11_API int KvP11Crypt_GenSelfSignCert(KvXP11Session* session, const char* label, int bits,
                                         const char* subject, int days, int years, int keyUsage,
                                         int extendedKeyUsage, const char* upn, const char* basicConstraints,
                                         int flags, int algorithmFlags);
