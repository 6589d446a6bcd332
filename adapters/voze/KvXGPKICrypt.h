// The government card through its PKCS#11 module: the context of one use of the token, the
// module list, the choice and listing of certificates, PIN login and card signing, and the
// government fields of a certificate. Every operation opens and closes its own context;
// only the split signature keeps one (vozeCtx) between calls.
#pragma once

#include <stdint.h>

#include "AdapterExport.h"
#include "KvP11APIs.h"
#include "KvXCrypt.h"

// One open use of the token; zero-filled is empty.
typedef struct KvXGPKIContext {
    KvXP11Context p11;
    // SignUpdate takes a null session.binding as the sign that nothing is open, so a context must
    // be zero-filled before its first use.
    KvXP11Session session;
    // The choosing calls fill this together with certCount and chosen. Key lookup and signing get
    // a pointer into this array, so it has to stay in place until they return.
    KvXP11Object* certs;  // owned
    uint64_t certCount;
    // A zero-filled context holds 0 here, not -1, so the index means something only while certs is
    // set and chosen is below certCount.
    int32_t chosen;  // index into certs, -1 when none
} KvXGPKIContext;

// Flags of the page that this layer reads.
enum KvXGPKIFlags {
    KVGPKI_NEWEST_BY_NOT_AFTER = 0x4,
    KVGPKI_VALID_NOW = 0x10,
    KVGPKI_TRY_CERT1 = 0x80,
    // KvVOZE_SignInit skips the PIN step when this bit is set. VOZE_SignDataUpdate uses the same
    // value, 0x1000, to choose how the page's data is read, so the bit's meaning depends on which
    // call gets it.
    KVGPKI_NO_LOGIN = 0x1000,
};

// Results of this layer beside the crypto library's and the PKCS#11 layer's.
enum KvXGPKIResult {
    // What SignUpdate answers when the context has no session binding or no usable chosen
    // certificate, for instance when no init came before it.
    KVGPKI_NO_SESSION = 5006,
    // Stands for a certificate search that itself returned 0 but left no valid index, so callers
    // need not tell an empty card from a bad choice.
    KVGPKI_NO_CERT = 5010,
    // KvXGPKI_InitLogin answers this when the session state can't be read after the login attempt,
    // and it then hides the login's own result.
    KVGPKI_SESSION_INFO = 9046,
};

extern "C" {
// ---- Context and module list ----
KALMORA_ADAPTER_EXPORT int Component_Init(void);
KALMORA_ADAPTER_EXPORT int Component_Release(void);
KALMORA_ADAPTER_EXPORT void setPKCS11Directory(const char* directory);
KALMORA_ADAPTER_EXPORT void setPKCS11Path(const char* path);
KALMORA_ADAPTER_EXPORT void initList(void);
KALMORA_ADAPTER_EXPORT void setReaderName(const char* name);
// The number is a position in the slot array of KvXP11_GetSlotInfo, as P11SetSlotByReaderName
// passes it, and not a PKCS#11 slot ID.
KALMORA_ADAPTER_EXPORT void setReaderSlot(uint32_t slot);
KALMORA_ADAPTER_EXPORT uint32_t getReaderSlot(void);
KALMORA_ADAPTER_EXPORT int getTokenInfo(KvXGPKIContext* context);
KALMORA_ADAPTER_EXPORT int KvXGPKI_Init(KvXGPKIContext* context, int flags);
// Callers run this after a failed KvXGPKI_Init or a failed login as well, so it has to cope with a
// context that is only partly filled.
KALMORA_ADAPTER_EXPORT int KvXGPKI_Final(KvXGPKIContext* context, int flags);
KALMORA_ADAPTER_EXPORT int KvVOZE_GetReaderList(char** list, int32_t* count);

// ---- Certificates on the card ----
KALMORA_ADAPTER_EXPORT int KvXGPKI_GetCert(KvXP11Session* session, const char* label, int flags,
                                           int32_t* index, KvXP11Object** list, uint64_t* count);
KALMORA_ADAPTER_EXPORT int KvXGPKI_ListCerts(KvXP11Session* session, int flags, KvXP11Object** list,
                                             uint64_t* count);
// Fills index, list and count together. A result of 0 does not yet prove that a certificate was
// chosen; callers check the index against the count before they use it.
KALMORA_ADAPTER_EXPORT int KvXGPKI_GetCertKUSign(KvXP11Session* session, int flags, int32_t* index,
                                                 KvXP11Object** list, uint64_t* count);
KALMORA_ADAPTER_EXPORT int KvXGPKI_GetCertKUENC(KvXP11Session* session, int flags, int32_t* index,
                                                KvXP11Object** list, uint64_t* count);
// The caller owns both results: the key record is freed with KvXP11_FreeObject and the certificate
// handle through its owner type. Pass null for certHandle when only the key is needed.
KALMORA_ADAPTER_EXPORT int findMatchedKey(KvXP11Session* session, KvXP11Object* cert, int flags,
                                          KvXCryptHandle** certHandle, KvXP11Object* key);
// The caller frees each blob with KvXCryptFreeBlob and then the array itself with free, as
// VOZE_EnumCerts does.
KALMORA_ADAPTER_EXPORT int KvVOZE_ListCerts(int flags, KvXCryptBlob** list, int32_t* count);
KALMORA_ADAPTER_EXPORT int KvVOZE_DetectCard(int flags, int32_t* certType);
KALMORA_ADAPTER_EXPORT int KvVOZE_GetCachedCert(KvXGPKIContext* context, KvXCryptBlob* out);

// ---- PIN and signing ----
KALMORA_ADAPTER_EXPORT int KvXGPKI_InitLogin(KvXGPKIContext* context, const char* pin, int flags,
                                             int reserved, int32_t* counter);
KALMORA_ADAPTER_EXPORT int KvVOZE_SignInit(KvXGPKIContext* context, const char* pin, int flags, int reserved);
// Completes a SignInit that ran with KVGPKI_NO_LOGIN, on the same context. It logs in but chooses
// no certificate.
KALMORA_ADAPTER_EXPORT int KvVOZE_SignInitLogin(KvXGPKIContext* context, const char* pin, int flags,
                                                int reserved);
// Each call signs its own data and gives a complete signature; nothing is accumulated for
// SignFinal, which just closes the context.
KALMORA_ADAPTER_EXPORT int KvVOZE_SignUpdate(KvXGPKIContext* context, const unsigned char* data,
                                             uint64_t length, int flags, int hashFlag, char** signature);
KALMORA_ADAPTER_EXPORT int KvVOZE_SignFinal(KvXGPKIContext* context, int flags);
KALMORA_ADAPTER_EXPORT int KvVOZE_Sign(const unsigned char* data, uint64_t length, const char* pin, int flags,
                                       int hashFlag, int reserved, KvXCryptBlob* cert, char** signature);
KALMORA_ADAPTER_EXPORT int KvVOZE_PureSign(const unsigned char* data, uint64_t length, const char* pin,
                                           int flags, int hashFlag, int reserved, KvXCryptBlob* cert,
                                           char** signature);
KALMORA_ADAPTER_EXPORT int internalFindMatchedKeyAndSign(KvXP11Session* session, KvXP11Object* cert,
                                                         int flags, int hashFlag, const unsigned char* data,
                                                         uint64_t length, char** signature);
KALMORA_ADAPTER_EXPORT int internalFindMatchedKeyAndPureSign(KvXP11Session* session, KvXP11Object* cert,
                                                             int flags, int hashFlag,
                                                             const unsigned char* data, uint64_t length,
                                                             char** signature);
KALMORA_ADAPTER_EXPORT int KvVOZE_VerifyPIN(const char* pin, int flags, int reserved, int32_t* counter);
KALMORA_ADAPTER_EXPORT int KvVOZE_ChangePIN(const char* oldPin, const char* newPin, int flags, int reserved);
KALMORA_ADAPTER_EXPORT int KvVOZE_GetSerialNumber(char* buffer);
KALMORA_ADAPTER_EXPORT int KvVOZE_Decrypt(const char* text, uint64_t length, const char* pin, int flags,
                                          int reserved, KvXCryptBlob* out);
// outLength goes both ways: the room in out on entry, the number of bytes written on success. On
// failure it keeps the caller's value.
KALMORA_ADAPTER_EXPORT int KvVOZE_RSADecrypt(const char* text, uint64_t length, const char* pin, int flags,
                                             int reserved, unsigned char* out, uint64_t* outLength);

// ---- Government certificate fields ----
KALMORA_ADAPTER_EXPORT int KvVOZE_GetCertType(const char* cert, int unused, int32_t* type);
KALMORA_ADAPTER_EXPORT int KvVOZE_GetCertTypeOID(const char* cert, int unused, char** out);
KALMORA_ADAPTER_EXPORT int KvVOZE_GetEntityOID(const char* cert, int unused, char** out);
KALMORA_ADAPTER_EXPORT int KvVOZE_GetTailOfCitizenID(const char* cert, int unused, char** out);
KALMORA_ADAPTER_EXPORT int KvVOZE_GetOrganizationID(const char* cert, int unused, char** out);
KALMORA_ADAPTER_EXPORT int KvVOZE_GetCardRank(const char* cert, int unused, char** out);
// Releases the texts that the field functions above allocate, since those come from the crypto
// library's allocator.
KALMORA_ADAPTER_EXPORT void KvCertInfoMemFree(void* text);
}
