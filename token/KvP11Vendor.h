/* Vendor constants, parameters and function list of the government-card middleware that the
 * standard PKCS#11 header does not carry; its entry-point types are part of the module
 * binding (KvProcessBinding.h). */
#pragma once

#include <p11-kit/pkcs11.h>

#include "KvProcessBinding.h"

/* Record objects of the card (found by label, value at most 1024 bytes). */
#define KVP11_CKO_VENDOR_RECORD 0x80484341UL
/* Key type of key pairs on the SM2 curve; handled like CKK_EC. */
#define KVP11_CKK_VENDOR_SM2 0x80000016UL
/* Return value the middleware gives for a malformed PIN; handled like CKR_PIN_INVALID. */
#define KVP11_CKR_VENDOR_PIN_INVALID 0x80000008UL
/* Slot parameter of the PIN-pad flag. */
#define KVP11_SLOT_PARAM_PIN_FLAG 5UL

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
