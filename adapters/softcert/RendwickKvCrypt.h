// Component functions and exported state of the software-certificate adapter: key pairs,
// certificate requests and PKCS#12 files, signing and encryption with software
// certificates, certificate fields, files that the page names, and the wx dialogs.
// Text answers are new heap texts (free); data functions answer null on failure and keep
// the reason in giErrno.
#pragma once

#include <stdint.h>

#include "AdapterExport.h"
#include "DialogTexts.h"
#include "KvXCrypt.h"

extern "C" {

// ---- Exported state, one set per loaded library copy (SoftCertState.cpp) ----
// Last result code, read back by GetErrorCode.
KALMORA_ADAPTER_EXPORT extern int32_t giErrno;
// Set by DeleteFile and the server exchange; GetErrorCode does not read it.
KALMORA_ADAPTER_EXPORT extern int32_t rtn;
// The last PKCS#12 parse: certificate, its public key, the private key under the page's
// key password; Base64 lines.
KALMORA_ADAPTER_EXPORT extern KvXCryptBlob pRtnCertBlob;
KALMORA_ADAPTER_EXPORT extern KvXCryptBlob pRtnPublicKeyblob;
KALMORA_ADAPTER_EXPORT extern KvXCryptBlob pRtnPrivateKeyblob;
// Certificate of the file the last P12PureSign used.
KALMORA_ADAPTER_EXPORT extern char* pPureSignRtnCert;
// The dialog program, relative to the working directory (the daemon's folder); the final
// blank is not part of the file name.
KALMORA_ADAPTER_EXPORT extern const char* wxUIPath;
// Server exchange: the last challenge and the expected response.
KALMORA_ADAPTER_EXPORT extern char ServerAuth[48];
KALMORA_ADAPTER_EXPORT extern char ServerResponse[40];
KALMORA_ADAPTER_EXPORT extern int bInitial;

// ---- Keys, requests and PKCS#12 files ----
KALMORA_ADAPTER_EXPORT char* GetVersion(void);
KALMORA_ADAPTER_EXPORT int GetErrorCode(void);
// Private key (with its public key) encoded under pass; 256/384 and 512/521 choose EC curves.
KALMORA_ADAPTER_EXPORT char* CryptGenerateKeyPair(long keyLength, const char* pass, long flags);
KALMORA_ADAPTER_EXPORT char* GenerateCertRequest2(const char* priKey, const char* password,
                                                  const char* subject, long hashFlag);
KALMORA_ADAPTER_EXPORT int ExportPKCS12(const char* priKey, const char* password, const char* cert,
                                        const char* outFilePath, long flags);
KALMORA_ADAPTER_EXPORT int CryptParsePKCS12(const char* pfxPath, const char* pass, const char* keyPass);
KALMORA_ADAPTER_EXPORT char* GetRtnPrivateKey(void);
KALMORA_ADAPTER_EXPORT char* GetRtnCertificate(void);
KALMORA_ADAPTER_EXPORT int Component_Init(void);
KALMORA_ADAPTER_EXPORT int Component_Release(void);
// Derives a symmetric key, which cannot be encoded as a private key: always null, the
// library's refusal in giErrno.
KALMORA_ADAPTER_EXPORT char* CryptGenerateKey(int algorithm, const char* password, const unsigned char* salt,
                                              int saltLength, int count, int flags);

// ---- Signing, encryption and certificate fields ----
KALMORA_ADAPTER_EXPORT char* CryptSign(const char* cert, const char* key, const char* keyPass, long store,
                                       const char* data, long flags, long keyUsage, long hashFlag);
KALMORA_ADAPTER_EXPORT char* P12Sign(const char* pfxPath, const char* password, const char* data, long flags,
                                     long keyUsage, long hashFlag);
KALMORA_ADAPTER_EXPORT char* P12PureSign(const char* pfxPath, const char* password, const char* data,
                                         long flags, long keyUsage, long hashFlag);
KALMORA_ADAPTER_EXPORT char* CryptPKCS7GetEncryptedDigest(const char* signature, long signerIndex,
                                                          long flags);
KALMORA_ADAPTER_EXPORT char* CryptCertEncrypt(const char* cert, const char* data, long flags, long keyUsage);
KALMORA_ADAPTER_EXPORT char* CryptPublicEncrypt(const char* publicKey, const char* data, long flags);
KALMORA_ADAPTER_EXPORT char* CryptCertGetPublicKey(const char* cert, long flags);
KALMORA_ADAPTER_EXPORT char* CryptCertGetSubject(const char* cert, long flags);
KALMORA_ADAPTER_EXPORT char* CryptCertGetSerialNumber(const char* cert, long flags);
KALMORA_ADAPTER_EXPORT char* CryptCertGetNotBefore(const char* cert, long flags);
KALMORA_ADAPTER_EXPORT char* CryptCertGetNotAfter(const char* cert, long flags);
// A new copy of text without its line feeds; 5005 for a null or empty text.
KALMORA_ADAPTER_EXPORT int RemoveWrap(const char* text, char** out);
KALMORA_ADAPTER_EXPORT char* CryptSymEncrypt(const char* data, const char* keyHex, const char* ivHex,
                                             int algorithm, int mode, int flags);
KALMORA_ADAPTER_EXPORT char* CryptSymDecrypt(const char* data, const char* keyHex, const char* ivHex,
                                             int algorithm, int mode, int flags);

// ---- Files and dialog texts ----
// Every path a page names (here and in the PKCS#12 functions) is refused with 5903 inside
// the daemon's private and install folders (PageFile.h); files are written whole or not at all.
KALMORA_ADAPTER_EXPORT char* GetPFXBASE64(const char* path);
KALMORA_ADAPTER_EXPORT char* ReadFile(const char* filePath, long flags);
KALMORA_ADAPTER_EXPORT int WriteFile(const char* data, const char* filePath, long flags);
KALMORA_ADAPTER_EXPORT int DeleteFile(const char* filePath, long flags);
KALMORA_ADAPTER_EXPORT char* SelectFile(const char* caption);
KALMORA_ADAPTER_EXPORT int SetDialogString(long dialogId, long location, const char* contents);

// ---- Dialogs ----
// Head up to the first separator (the whole text without one); the tail after it, left
// untouched when there is none. 0, or 5005 for a null text.
KALMORA_ADAPTER_EXPORT int SpliteUIRtn(const char* text, char separator, char** head, int* headLength,
                                       char** tail, int* tailLength);
// The PKCS#12 password from the wx password window; 0 with a new heap text, else the code.
KALMORA_ADAPTER_EXPORT int KvwxPWDDlg(char** password);
// The wx file window; 0 with the chosen path still in hexadecimal, else the code (also in giErrno).
KALMORA_ADAPTER_EXPORT int KvwxSelectFileDlg(const char* captionHex, char** pathHex);

// ---- Server exchange (no JSON function reaches it) ----
KALMORA_ADAPTER_EXPORT int GetM(char** challenge, char** response);
KALMORA_ADAPTER_EXPORT char* GetServerAuth(void);
KALMORA_ADAPTER_EXPORT int VerifyServerResponse(const char* response);
}

// Result codes of this adapter beside the crypto library's.
enum RendwickKvCryptResult : int {
    KVCRYPT_DIALOG_CANCELLED = 5070,  // what the dialog program answers when the user cancels
    KVCRYPT_SERVER_RESPONSE = 5907,   // wrong, missing or premature server response
    KVCRYPT_DELETE_FAILED = -1,       // DeleteFile: the system's answer
};
