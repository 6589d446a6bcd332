/* OCSP requests and responses (RFC 6960) and the check of one certificate
 * against a responder over the library's own HTTP/1.0 and HTTPS client. */
#pragma once

#include <openssl/ocsp.h>

#include "KvXCrypt.h"

/* ---- Requests ---- */
KVXCRYPT_API int KvXCrypt_GetCertIssuer(KvXCryptHandle* subject, KvXCryptHandle* store, KvXCryptHandle** out);
KVXCRYPT_API int KvXCrypt_CreateOCSPRequest(KvXCryptHandle* unused, KvXCryptHandle* subject,
                                            KvXCryptHandle* store, const char* url, int reserved,
                                            KvXCryptHandle** out);
KVXCRYPT_API OCSP_REQUEST* kvxCrypt_CreateOCSPRequest(void* reserved, X509* issuer, X509* subject,
                                                      const EVP_MD* digest, const unsigned char* nonce,
                                                      int nonceLength, void* reserved2, OCSP_CERTID** id);
KVXCRYPT_API int KvXCrypt_OCSPReqAddReqExtensionByOID(KvXCryptHandle* request, const char* oid,
                                                      const char* value, int critical);
KVXCRYPT_API int KvXCrypt_OCSPReqAddSingleReqExtensionByOID(KvXCryptHandle* request, const char* oid,
                                                            const char* value, int critical);

/* ---- Extensions: the raw value into the blob, the critical flag (may be null) ---- */
KVXCRYPT_API int KvXCrypt_OCSPReqGetReqExtension(KvXCryptHandle* request, const char* id, int reserved,
                                                 KvXCryptBlob* value, int* critical);
KVXCRYPT_API int KvXCrypt_OCSPReqGetReqExtensionByOID(KvXCryptHandle* request, const char* id, int reserved,
                                                      KvXCryptBlob* value, int* critical);
KVXCRYPT_API int KvXCrypt_OCSPReqGetSingleReqExtensionByOID(KvXCryptHandle* request, const char* id,
                                                            int reserved, KvXCryptBlob* value, int* critical);
KVXCRYPT_API int KvXCrypt_OCSPRspGetRspExtension(KvXCryptHandle* response, const char* id, int reserved,
                                                 KvXCryptBlob* value, int* critical);
KVXCRYPT_API int KvXCrypt_OCSPRspGetRspExtensionByOID(KvXCryptHandle* response, const char* id, int reserved,
                                                      KvXCryptBlob* value, int* critical);
KVXCRYPT_API int KvXCrypt_OCSPRspGetSingleRspExtensionByOID(KvXCryptHandle* response, const char* id,
                                                            int reserved, KvXCryptBlob* value, int* critical);

/* ---- Responses ---- */
KVXCRYPT_API int KvXCryptOCSPVerifyResponse(KvXCryptHandle* responder, uint64_t length,
                                            const unsigned char* der, int reserved);
KVXCRYPT_API int KvXCrypt_OCSPRspGetRevokedInfo(KvXCryptHandle* response, KvXCryptBlob* serial, char* time,
                                                int* reason, int reserved);
KVXCRYPT_API int kvxCrypt_OCSP_get_basicrsp(OCSP_RESPONSE* response, OCSP_BASICRESP** out, int reserved);
KVXCRYPT_API int kvxCrypt_OCSP_response_verify(OCSP_RESPONSE* response, KvXCryptHandle* key,
                                               OCSP_BASICRESP** out, int reserved);
/* The Verify slot of OCSP responses: 0, or the code of the signature check. */
KVXCRYPT_API int kvxCrypt_ASN1_VerifyOCSPResponse(KvXCryptHandle* handle, KvXCryptHandle* key);
KVXCRYPT_API int kvxCrypt_Validate_OCSP_RESPONSE(X509* responder, OCSP_BASICRESP* basic,
                                                 const unsigned char* nonce, int nonceLength);
KVXCRYPT_API int kvxCrypt_CERT_ID_cmp(const OCSP_CERTID* a, const OCSP_CERTID* b);

/* ---- The check and its transport ---- */
KVXCRYPT_API int KvXCrypt_OCSPVerifyCert(KvXCryptHandle* signer, KvXCryptHandle* signingKey,
                                         KvXCryptHandle* subject, KvXCryptHandle* store,
                                         KvXCryptHandle* responder, const char* url, int timeout,
                                         int reserved, KvXCryptBlob* base64Response);
KVXCRYPT_API int KvXCrypt_OCSPVerifyCertByOCSPReq(KvXCryptHandle* request, KvXCryptHandle* signer,
                                                  KvXCryptHandle* signingKey, KvXCryptHandle* responder,
                                                  const char* url, int timeout, int reserved,
                                                  KvXCryptHandle** response);
/* The whole exchange; the response bytes are plain heap memory (free). */
KVXCRYPT_API int kvxCryptSendOCSPRequest(OCSP_REQUEST* request, const char* url, int timeout,
                                         unsigned char** response, int* responseLength, int reserved);

#ifdef __cplusplus
#include <string>

/* The responder URL split: scheme 1 plain TCP, 2 TLS. */
struct KvxOcspUrl {
    int scheme;
    std::string host;
    int port;
    std::string path;
};
void parseURL(const char* url, KvxOcspUrl* out);

/* What the evaluation of a response knows of the request. */
struct KvxOcspExpect {
    X509* responder;            /* the caller's responder certificate, or null */
    X509* issuer;               /* the subject's issuer: authorises a carried signer */
    X509_STORE* store;          /* trusted certificates: authorise a delegated signer */
    const unsigned char* nonce; /* the nonce sent, or null */
    int nonceLength;
    const OCSP_CERTID* id; /* the request's CertID, or null for the first single response */
};
/* The shared evaluation of a DER response: 0 good, 5020-5028 revoked, else a
 * code; the decoded response goes out for a good or revoked status. */
int kvxCryptEvaluateOCSPResponse(const unsigned char* der, long length, const KvxOcspExpect& expect,
                                 OCSP_RESPONSE** decoded);
#endif
