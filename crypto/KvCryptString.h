/* The string-level API of the adapters: certificates, keys, signatures and
 * envelopes as Base64 or PEM text in, text out; every string and buffer it
 * hands out is released with KvCryptMemFree. */
#pragma once

#include "KvXCrypt.h"

/* Declares a flat interface in which certificates, keys and envelopes come in as text, while
   PKCS#12 containers and payloads come in as bytes with an explicit length. The store given to
   signing and verification is the one object passed as a handle. The shape of an out parameter
   tells who provides the storage: char** and void** receive a pointer set by the call, while a
   plain char* or int* points at room the caller already has. The int return is left for the
   status. */
KVXCRYPT_API int KvCrypt_Sign(const char* cert, const char* key, const char* password, KvXCryptHandle* store,
                              const unsigned char* data, uint64_t length, int signFlags, int keyUsage,
                              int algorithmFlags, char** out);
/* Two results come back through their own out parameters, so a caller may have two strings to
   release after one call. */
KVXCRYPT_API int KvCrypt_Verify(KvXCryptHandle* store, const char* signature, const unsigned char* data,
                                uint64_t length, const char* signerFilter, int verifyFlags, int keyUsage,
                                int64_t time, char** signerInfo, char** signerCert);
KVXCRYPT_API int KvCrypt_ComposeSignature(const char* cert, const char* signerInfo, int flags, char** out);
/* Takes cert and signerInfo as inputs where KvCrypt_Verify hands such values out, and has no out
   parameter, so the return code carries the whole verdict. */
KVXCRYPT_API int KvCrypt_VerifyDigest(KvXCryptHandle* store, const char* cert, const char* signerInfo,
                                      const unsigned char* data, uint64_t length, const char* signerFilter,
                                      int verifyFlags, int64_t time);
KVXCRYPT_API int KvCrypt_CertEncrypt(const char* certs, const unsigned char* data, uint64_t length,
                                     int envelopeFlags, int keyUsage, int transportFlags, char** out);
/* The plaintext is binary and may contain zero bytes, so it leaves as void** with outLength; its
   size must not be taken with strlen. */
KVXCRYPT_API int KvCrypt_CertDecrypt(const char* cert, const char* key, const char* password,
                                     const char* envelope, int flags, int keyUsage, void** out,
                                     uint64_t* outLength);
KVXCRYPT_API int KvCrypt_Hash(const unsigned char* data, uint64_t length, int hashId, char** out);
KVXCRYPT_API int KvCrypt_CertGetKeySize(const char* cert, int unused, int* out);
KVXCRYPT_API int KvCrypt_CertGetSerialNumber(const char* cert, int unused, char** out);
KVXCRYPT_API int KvCrypt_CertGetSubject(const char* cert, int flags, char** out);
KVXCRYPT_API int KvCrypt_CertGetIssuer(const char* cert, int flags, char** out);
KVXCRYPT_API int KvCrypt_CertGetDigest(const char* cert, int hashId, char** out);
/* out is char*, not char**: the caller supplies the storage and must size it beforehand, because
   the signature has no parameter for its capacity. The two date getters below have the same shape. */
KVXCRYPT_API int KvCrypt_CertGetVersion(const char* cert, int unused, char* out);
KVXCRYPT_API int KvCrypt_CertGetNotBefore(const char* cert, int unused, char* out);
KVXCRYPT_API int KvCrypt_CertGetNotAfter(const char* cert, int unused, char* out);
KVXCRYPT_API int KvCrypt_CertGetFXMLExtension(const char* cert, int question, char** out);
KVXCRYPT_API int KvCrypt_CertGetSignatureAlgorithm(const char* cert, int unused, char** out);
KVXCRYPT_API int KvCrypt_SignatureGetAlgorithm(const char* signature, int unused, int signerIndex,
                                               char** out);
KVXCRYPT_API int KvCrypt_PKCS7GetUserCertificate(const char* signature, char** out);
/* There is no out parameter here; the outcome of the check is told by the return code alone. */
KVXCRYPT_API int KvCrypt_OCSPVerifyCert(const char* signerCert, const char* signingKey, const char* password,
                                        const char* subject, const char* storeCerts, const char* responder,
                                        const char* url, int timeout);
/* iv comes without a length, so the caller must supply as many bytes as the chosen cipher and mode
   read. Decryption needs the same password, salt, iterations, iv, cipherId and mode again, since
   nothing but the data and its length is handed back. */
KVXCRYPT_API int KvCrypt_SymmetricEncrypt(const char* password, const unsigned char* data, uint64_t length,
                                          const unsigned char* salt, uint64_t saltLength, uint64_t iterations,
                                          const unsigned char* iv, int cipherId, int mode, void** out,
                                          uint64_t* outLength);
KVXCRYPT_API int KvCrypt_SymmetricDecrypt(const char* password, const unsigned char* data, uint64_t length,
                                          const unsigned char* salt, uint64_t saltLength, uint64_t iterations,
                                          const unsigned char* iv, int cipherId, int mode, void** out,
                                          uint64_t* outLength);
/* tag is writable and belongs to the caller, who states its room in tagSize; it must be kept with
   the ciphertext because decryption takes it as an input. */
KVXCRYPT_API int KvCrypt_SymmetricEncryptEx(int cipherId, const unsigned char* data, uint64_t length,
                                            const unsigned char* key, uint64_t keyLength,
                                            const unsigned char* iv, int ivLength, const unsigned char* aad,
                                            uint64_t aadLength, int mode, int flags, unsigned char* tag,
                                            uint32_t tagSize, void** out, uint64_t* outLength);
/* The parameters do not mirror the encrypting call: tag and tagLength stand before mode and flags
   here, and aadLength is an int instead of a uint64_t. Copying an argument list from one call to
   the other mixes them up. */
KVXCRYPT_API int KvCrypt_SymmetricDecryptEx(int cipherId, const unsigned char* data, uint64_t length,
                                            const unsigned char* key, uint64_t keyLength,
                                            const unsigned char* iv, int ivLength, const unsigned char* aad,
                                            int aadLength, const unsigned char* tag, int tagLength, int mode,
                                            int flags, void** out, uint64_t* outLength);
KVXCRYPT_API int KvCrypt_P12GetUserCertificateCount(const unsigned char* p12, uint64_t length,
                                                    const char* password, int* out);
KVXCRYPT_API int KvCrypt_P12Sign(const unsigned char* p12, uint64_t length, const char* password,
                                 const unsigned char* data, uint64_t dataLength, int signFlags, int unused,
                                 int algorithmFlags, char** out);
/* Returns two strings, the signature and the certificate, so both have to be released. */
KVXCRYPT_API int KvCrypt_P12PureSign(const unsigned char* p12, uint64_t length, const char* password,
                                     const unsigned char* data, uint64_t dataLength, int unused, int unused2,
                                     int pureSignFlags, char** signature, char** cert);
/* The caller provides the blob structure itself; the call fills in its length and data pointer. */
KVXCRYPT_API int KvCrypt_P12XGetUserCertificate(const unsigned char* p12, uint64_t length,
                                                const char* password, KvXCryptBlob* out);
KVXCRYPT_API int KvCrypt_FiltrateP12(const unsigned char* p12, uint64_t length, const char* password,
                                     void** out, uint64_t* outLength);
KVXCRYPT_API int KvCrypt_CheckPFX(const unsigned char* p12, uint64_t length, const char* password,
                                  const char* subjectFilter, int unused, int unused2);
/* outLength is an int here, unlike the uint64_t lengths of the other buffer results, so the
   variable passed must have that type. */
KVXCRYPT_API int KvXCrypt_ReadFileAndHash(const char* path, int hashId, int unused, void** out,
                                          int* outLength);
KVXCRYPT_API int KvXCrypt_DeleteFile(const char* path);
