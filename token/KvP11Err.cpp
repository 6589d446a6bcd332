/* PKCS#11 return values as the layer's decimal codes, and their names. */
#include <cstddef>

#include "KvP11Lib.h"

namespace {

/* Like the shared code-table rows, with the code's name beside it for
 * KvXP11_ErrorMessage. */
struct CkrRow {
    // The raw value a PKCS#11 call returned. The rows of kLayerNames have no such value and hold
    // 0, so that table must be searched by code only.
    CK_RV value;
    // The decimal code the layer reports. It need not be unique: 9040 stands in two rows, since
    // the middleware's malformed-PIN value shares it with 0xA1.
    CK_ULONG code;
    const char* name;
};

/* The PKCS#11 2.11 return values in ascending order, numbered from 9001. */
constexpr CkrRow kCkrTable[] = {
    {0x1, 9001, "KvP11_RTN_CANCEL"},
    {0x2, 9002, "KvP11_RTN_HOST_MEMORY"},
    {0x3, 9003, "KvP11_RTN_SLOT_ID_INVALID"},
    {0x5, 9004, "KvP11_RTN_GENERAL_ERROR"},
    {0x6, 9005, "KvP11_RTN_FUNCTION_FAILED"},
    {0x7, 9006, "KvP11_RTN_ARGUMENTS_BAD"},
    {0x8, 9007, "KvP11_RTN_NO_EVENT"},
    {0x9, 9008, "KvP11_RTN_NEED_TO_CREATE_THREADS"},
    {0xA, 9009, "KvP11_RTN_CANT_LOCK"},
    {0x10, 9010, "KvP11_RTN_ATTRIBUTE_READ_ONLY"},
    {0x11, 9011, "KvP11_RTN_ATTRIBUTE_SENSITIVE"},
    {0x12, 9012, "KvP11_RTN_ATTRIBUTE_TYPE_INVALID"},
    {0x13, 9013, "KvP11_RTN_ATTRIBUTE_VALUE_INVALID"},
    {0x20, 9014, "KvP11_RTN_DATA_INVALID"},
    {0x21, 9015, "KvP11_RTN_DATA_LEN_RANGE"},
    {0x30, 9016, "KvP11_RTN_DEVICE_ERROR"},
    {0x31, 9017, "KvP11_RTN_DEVICE_MEMORY"},
    {0x32, 9018, "KvP11_RTN_DEVICE_REMOVED"},
    {0x40, 9019, "KvP11_RTN_ENCRYPTED_DATA_INVALID"},
    {0x41, 9020, "KvP11_RTN_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, 9021, "KvP11_RTN_FUNCTION_CANCELED"},
    {0x51, 9022, "KvP11_RTN_FUNCTION_NOT_PARALLEL"},
    {0x54, 9023, "KvP11_RTN_FUNCTION_NOT_SUPPORTED"},
    {0x60, 9024, "KvP11_RTN_KEY_HANDLE_INVALID"},
    {0x62, 9025, "KvP11_RTN_KEY_SIZE_RANGE"},
    {0x63, 9026, "KvP11_RTN_KEY_TYPE_INCONSISTENT"},
    {0x64, 9027, "KvP11_RTN_KEY_NOT_NEEDED"},
    {0x65, 9028, "KvP11_RTN_KEY_CHANGED"},
    {0x66, 9029, "KvP11_RTN_KEY_NEEDED"},
    {0x67, 9030, "KvP11_RTN_KEY_INDIGESTIBLE"},
    {0x68, 9031, "KvP11_RTN_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, 9032, "KvP11_RTN_KEY_NOT_WRAPPABLE"},
    {0x6A, 9033, "KvP11_RTN_KEY_UNEXTRACTABLE"},
    {0x70, 9034, "KvP11_RTN_MECHANISM_INVALID"},
    {0x71, 9035, "KvP11_RTN_MECHANISM_PARAM_INVALID"},
    {0x82, 9036, "KvP11_RTN_OBJECT_HANDLE_INVALID"},
    {0x90, 9037, "KvP11_RTN_OPERATION_ACTIVE"},
    {0x91, 9038, "KvP11_RTN_OPERATION_NOT_INITIALIZED"},
    {0xA0, 9039, "KvP11_RTN_PIN_INCORRECT"},
    {0xA1, 9040, "KvP11_RTN_PIN_INVALID"},
    {0xA2, 9041, "KvP11_RTN_PIN_LEN_RANGE"},
    {0xA3, 9042, "KvP11_RTN_PIN_EXPIRED"},
    {0xA4, 9043, "KvP11_RTN_PIN_LOCKED"},
    {0xB0, 9044, "KvP11_RTN_SESSION_CLOSED"},
    {0xB1, 9045, "KvP11_RTN_SESSION_COUNT"},
    {0xB3, 9046, "KvP11_RTN_SESSION_HANDLE_INVALID"},
    {0xB4, 9047, "KvP11_RTN_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xB5, 9048, "KvP11_RTN_SESSION_READ_ONLY"},
    {0xB6, 9049, "KvP11_RTN_SESSION_EXISTS"},
    {0xB7, 9050, "KvP11_RTN_SESSION_READ_ONLY_EXISTS"},
    {0xB8, 9051, "KvP11_RTN_SESSION_READ_WRITE_SO_EXISTS"},
    {0xC0, 9052, "KvP11_RTN_SIGNATURE_INVALID"},
    {0xC1, 9053, "KvP11_RTN_SIGNATURE_LEN_RANGE"},
    {0xD0, 9054, "KvP11_RTN_TEMPLATE_INCOMPLETE"},
    {0xD1, 9055, "KvP11_RTN_TEMPLATE_INCONSISTENT"},
    {0xE0, 9056, "KvP11_RTN_TOKEN_NOT_PRESENT"},
    {0xE1, 9057, "KvP11_RTN_TOKEN_NOT_RECOGNIZED"},
    {0xE2, 9058, "KvP11_RTN_TOKEN_WRITE_PROTECTED"},
    {0xF0, 9059, "KvP11_RTN_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xF1, 9060, "KvP11_RTN_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xF2, 9061, "KvP11_RTN_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, 9062, "KvP11_RTN_USER_ALREADY_LOGGED_IN"},
    {0x101, 9063, "KvP11_RTN_USER_NOT_LOGGED_IN"},
    {0x102, 9064, "KvP11_RTN_USER_PIN_NOT_INITIALIZED"},
    {0x103, 9065, "KvP11_RTN_USER_TYPE_INVALID"},
    {0x104, 9066, "KvP11_RTN_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, 9067, "KvP11_RTN_USER_TOO_MANY_TYPES"},
    {0x110, 9068, "KvP11_RTN_WRAPPED_KEY_INVALID"},
    {0x112, 9069, "KvP11_RTN_WRAPPED_KEY_LEN_RANGE"},
    {0x113, 9070, "KvP11_RTN_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, 9071, "KvP11_RTN_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, 9072, "KvP11_RTN_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, 9073, "KvP11_RTN_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, 9074, "KvP11_RTN_RANDOM_NO_RNG"},
    {0x150, 9075, "KvP11_RTN_BUFFER_TOO_SMALL"},
    {0x160, 9076, "KvP11_RTN_SAVED_STATE_INVALID"},
    {0x170, 9077, "KvP11_RTN_INFORMATION_SENSITIVE"},
    {0x180, 9078, "KvP11_RTN_STATE_UNSAVEABLE"},
    {0x190, 9079, "KvP11_RTN_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, 9080, "KvP11_RTN_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, 9081, "KvP11_RTN_MUTEX_BAD"},
    {0x1A1, 9082, "KvP11_RTN_MUTEX_NOT_LOCKED"},
    {0x80000000UL, 9083, "KvP11_RTN_VENDOR_DEFINED"},
    /* The middleware's own malformed-PIN value. */
    {KVP11_CKR_VENDOR_PIN_INVALID, 9040, "KvP11_RTN_PIN_INVALID"},
};

/* The layer's own codes with names; everything else is unknown. */
constexpr CkrRow kLayerNames[] = {
    {0, KVP11_RTN_OK, "KvP11_RTN_OK"},
    {0, KVP11_RTN_MEMORY_ALLOCATE_FAIL, "KvP11_RTN_MEMORY_ALLOCATE_FAIL"},
    {0, KVP11_RTN_OBJECT_NOT_EXIST, "KvP11_RTN_OBJECT_NOT_EXIST"},
    {0, KVP11_RTN_OBJECT_EXIST, "KvP11_RTN_OBJECT_EXIST"},
    {0, KVP11_RTN_OBJECT_HAS_PROBLEM, "KvP11_RTN_OBJECT_HAS_PROBLEM"},
    {0, KVP11_RTN_LOAD_LIBRARY_FAIL, "KvP11_RTN_LOAD_LIBRARY_FAIL"},
    {0, KVP11_RTN_LIBRARY_NOT_LOAD, "KvP11_RTN_LIBRARY_NOT_LOAD"},
    {0, KVP11_RTN_SLOT_NOT_FOUND, "KvP11_RTN_SLOT_NOT_FOUND"},
};

// Tells whether a value is already one of the decimal codes. Errors from 5000 to 5999 come from
// the crypto library. The standard values in the table cannot be confused with them, as 0x1A1 is
// only 417 and the next one is 0x80000000.
bool isLayerOrCryptoCode(CK_ULONG value) {
    return (value >= 5000 && value <= 5999) || kvp11IsLayerCode(value);
}

}  // namespace

// Turns a raw return value into a layer code and logs it. Codes that are already decimal pass
// through unchanged, so a function may hand on the result of another layer call without checking
// which kind it is.
CK_ULONG KvXP11_ErrorCode(const char* operation, CK_ULONG value) {
    // Success leaves before any logging, so only errors appear in the log.
    if (value == CKR_OK) return KVP11_RTN_OK;
    for (const CkrRow& row : kCkrTable)
        if (row.value == value) {
            // The code replaces the value, so 0xA0 becomes 9039 from here on. The loop must stop
            // at this point, because further rounds would compare the new code with raw values.
            value = row.code;
            break;
        }
    // Recognised codes are logged in decimal, the form in which they are listed and returned.
    if (isLayerOrCryptoCode(value)) {
        // A null operation is logged as empty text, since a null pointer must not be given to %s.
        KVLOG_E("%s ulErr %lu", operation ? operation : "", value);
        return value;
    }
    // What is left has no code of its own, so it is logged in hexadecimal, as PKCS#11 values are
    // written. The log is the only place where the number survives if the next line replaces it.
    KVLOG_E("%s ulErr %lX", operation ? operation : "", value);
    // A value with the vendor bit set is returned as it came, so the caller can still tell what
    // the middleware reported. Any other one is folded into the unknown error: 0x200, if it is no
    // layer code, ends that way.
    return (value & CKR_VENDOR_DEFINED) ? value : static_cast<CK_ULONG>(KVP11_RTN_UNKNOW_ERROR);
}

// Expects a code as returned by KvXP11_ErrorCode, not a raw PKCS#11 value. The result is a
// constant string that is never null and must not be freed.
const char* KvXP11_ErrorMessage(CK_ULONG code) {
    // The bounds are the first and last code of the table. A row added with 9084 needs the upper
    // bound raised as well, or its name would not be found. For 9040 the first of the two rows
    // answers, and both carry the same name.
    if (code >= 9001 && code <= 9083)
        for (const CkrRow& row : kCkrTable)
            if (row.code == code) return row.name;
    // Also reached by a code inside the range above if no row matched it. The comparison uses the
    // code, because value is 0 in each of these rows.
    for (const CkrRow& row : kLayerNames)
        if (row.code == code) return row.name;
    // Vendor values that KvXP11_ErrorCode passed through unchanged have no row, so they end here
    // with the same name as the unknown error.
    return "KvP11_RTN_UNKNOW_ERROR";
}
