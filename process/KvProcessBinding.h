/* What the process library and the PKCS#11 layer share: the export macro of
 * libKalmoraProcess.so and the module binding that the layer fills and the process library's
 * module state is keyed by, so neither side needs the other's whole interface. */
#pragma once

#include <p11-kit/pkcs11.h>

#include "KalmoraExport.h"

#ifdef __cplusplus
#define KVPROCESS_API extern "C" KALMORA_EXPORT
#else
#define KVPROCESS_API extern KALMORA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration record handed by value to the middleware's C_TokenInitWithConfig. */
typedef struct KvXP11TokenConfig {
    unsigned long long flag; /* one flag byte, set to 1, in a 64-bit word */
    CK_ULONG pinFormatLevel;
    CK_ULONG reserved;
} KvXP11TokenConfig;

/* The middleware's entry points that the standard PKCS#11 header does not carry. */
typedef CK_RV (*KvXP11_C_LoginBegin)(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_ULONG* k, CK_ULONG* n);
typedef CK_RV (*KvXP11_C_LoginNext)(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin,
                                    CK_ULONG pinLength, CK_ULONG* sharesLeft);
typedef CK_RV (*KvXP11_C_LoginEnd)(CK_SESSION_HANDLE session, CK_USER_TYPE user);
/* Bound for completeness; the layer never calls it. */
typedef CK_RV (*KvXP11_C_Ext_SetUserInfo)(void* info);
typedef CK_RV (*KvXP11_C_GetSlotParameter)(CK_SLOT_ID slot, CK_ULONG parameter, CK_ULONG* length,
                                           CK_BYTE* value);
typedef CK_RV (*KvXP11_C_SetSlotParameter)(CK_SLOT_ID slot, CK_ULONG parameter, CK_ULONG length,
                                           CK_BYTE* value);
typedef CK_RV (*KvXP11_C_TokenInitWithConfig)(CK_SLOT_ID slot, CK_UTF8CHAR* soPin, CK_ULONG soPinLength,
                                              CK_UTF8CHAR* label, KvXP11TokenConfig config);
typedef CK_RV (*KvXP11_C_GetUserPINFormatLevel)(CK_SESSION_HANDLE session, CK_BYTE* level);

/* The module's entry points in the layer's own order; the vendor entries are
 * stubs answering CKR_FUNCTION_NOT_SUPPORTED when the module lacks them, and
 * the two slot-parameter words stay null unless the module carries them. */
typedef struct KvXP11FunctionList {
    void* module;
    char path[1024];
    CK_C_Initialize C_Initialize;
    CK_C_GetSlotList C_GetSlotList;
    CK_C_Finalize C_Finalize;
    CK_C_GetSlotInfo C_GetSlotInfo;
    CK_C_GetTokenInfo C_GetTokenInfo;
    CK_C_InitToken C_InitToken;
    CK_C_OpenSession C_OpenSession;
    CK_C_Login C_Login;
    CK_C_InitPIN C_InitPIN;
    CK_C_Logout C_Logout;
    CK_C_CloseSession C_CloseSession;
    CK_C_GetSessionInfo C_GetSessionInfo;
    CK_C_SetPIN C_SetPIN;
    CK_C_FindObjectsInit C_FindObjectsInit;
    CK_C_FindObjects C_FindObjects;
    CK_C_FindObjectsFinal C_FindObjectsFinal;
    CK_C_CreateObject C_CreateObject;
    CK_C_GetAttributeValue C_GetAttributeValue;
    CK_C_DestroyObject C_DestroyObject;
    CK_C_DigestInit C_DigestInit;
    CK_C_Digest C_Digest;
    CK_C_DigestUpdate C_DigestUpdate;
    CK_C_DigestFinal C_DigestFinal;
    CK_C_GenerateKey C_GenerateKey;
    CK_C_GenerateKeyPair C_GenerateKeyPair;
    CK_C_EncryptInit C_EncryptInit;
    CK_C_Encrypt C_Encrypt;
    CK_C_DecryptInit C_DecryptInit;
    CK_C_Decrypt C_Decrypt;
    CK_C_SignInit C_SignInit;
    CK_C_Sign C_Sign;
    CK_C_VerifyInit C_VerifyInit;
    CK_C_Verify C_Verify;
    CK_C_EncryptUpdate C_EncryptUpdate;
    CK_C_EncryptFinal C_EncryptFinal;
    CK_C_DecryptUpdate C_DecryptUpdate;
    CK_C_DecryptFinal C_DecryptFinal;
    CK_C_SignUpdate C_SignUpdate;
    CK_C_SignFinal C_SignFinal;
    CK_C_VerifyUpdate C_VerifyUpdate;
    CK_C_VerifyFinal C_VerifyFinal;
    CK_C_VerifyRecoverInit C_VerifyRecoverInit;
    CK_C_VerifyRecover C_VerifyRecover;
    CK_C_SetAttributeValue C_SetAttributeValue;
    CK_C_WrapKey C_WrapKey;
    CK_C_UnwrapKey C_UnwrapKey;
    CK_C_DeriveKey C_DeriveKey;
    CK_C_DigestKey C_DigestKey;
    CK_C_GenerateRandom C_GenerateRandom;
    KvXP11_C_LoginBegin C_LoginBegin;
    KvXP11_C_LoginNext C_LoginNext;
    KvXP11_C_LoginEnd C_LoginEnd;
    KvXP11_C_Ext_SetUserInfo C_Ext_SetUserInfo;
    KvXP11_C_GetSlotParameter C_GetSlotParameter;
    KvXP11_C_SetSlotParameter C_SetSlotParameter;
    KvXP11_C_TokenInitWithConfig C_TokenInitWithConfig;
    CK_C_CloseAllSessions C_CloseAllSessions;
    KvXP11_C_GetUserPINFormatLevel C_GetUserPINFormatLevel;
} KvXP11FunctionList;

#ifdef __cplusplus
}
#endif
