/* Vendor constants and entry points of the government-card middleware that the
 * standard PKCS#11 header does not carry. */
#pragma once

#include <p11-kit/pkcs11.h>

/* Record objects of the card (found by label, value at most 1024 bytes). */
#define KVP11_CKO_VENDOR_RECORD 0x80484341UL
/* Key type of key pairs on the SM2 curve; handled like CKK_EC. */
#define KVP11_CKK_VENDOR_SM2 0x80000016UL
/* Return value the middleware gives for a malformed PIN; handled like CKR_PIN_INVALID. */
#define KVP11_CKR_VENDOR_PIN_INVALID 0x80000008UL
/* Slot parameter of the PIN-pad flag. */
#define KVP11_SLOT_PARAM_PIN_FLAG 5UL

/* Configuration record handed by value to C_TokenInitWithConfig. */
typedef struct KvXP11TokenConfig {
    unsigned long long flag; /* one flag byte, set to 1, in a 64-bit word */
    CK_ULONG pinFormatLevel;
    CK_ULONG reserved;
} KvXP11TokenConfig;

/* The middleware's GCM parameter: the draft layout without an IV-bits field. */
typedef struct KvXP11GcmParams {
    CK_BYTE* iv;
    CK_ULONG ivLength;
    CK_BYTE* aad;
    CK_ULONG aadLength;
    CK_ULONG tagBits;
} KvXP11GcmParams;

#ifdef __cplusplus
extern "C" {
#endif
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

/* The vendor's function list: the standard one followed by the slot-parameter
 * read and write words. */
typedef struct KvXP11VendorFunctionList {
    CK_FUNCTION_LIST standard;
    KvXP11_C_GetSlotParameter C_GetSlotParameter;
    KvXP11_C_SetSlotParameter C_SetSlotParameter;
} KvXP11VendorFunctionList;
#ifdef __cplusplus
}
#endif
