// Result codes of the daemon, the JSON layer and the adapter framework (61000 to 61999).
// Pages and adapters read them as decimal numbers, so a value never changes. Each code space
// has one header like this one; crypto's 5xxx codes are KvXCryptResult in KvXCrypt.h.
#pragma once

enum KalmoraResult : int {
    KALMORA_OK = 0,
    KALMORA_ERR_BAD_ARGUMENT = 61001,         // bad argument, unknown session, value not readable
    KALMORA_ERR_NUMBER_INVALID = 61003,       // no digits, or out of range
    KALMORA_ERR_NUMBER_NULL = 61004,          // NULL text to convert
    KALMORA_ERR_NOT_FOUND = 61005,            // function not found or parameter missing
    KALMORA_ERR_ADAPTER_NOT_ALLOWED = 61009,  // not in the path table, or no path information
    KALMORA_ERR_EXCEPTION = 61011,
    KALMORA_ERR_ORIGIN = 61012,  // no usable origin, or the console user changed
    KALMORA_ERR_MISSING_KEY = 61016,
    KALMORA_ERR_VALUE_STORE_FULL = 61019,
    KALMORA_ERR_VALUE_NOT_STORED = 61020,
    KALMORA_ERR_SERVER_TOO_OLD = 61203,
    KALMORA_ERR_ADAPTER_TOO_OLD = 61204,
    KALMORA_ERR_ADAPTER_NOT_LOADABLE = 61902,
    KALMORA_ERR_NOT_LOCALHOST = 61904,
    KALMORA_ERR_NO_ENTRY_POINT = 61906,
    KALMORA_ERR_ORIGIN_NOT_ALLOWED = 61908,
};

// An adapter's answer in this range is one of these codes, not data.
constexpr int KALMORA_CODE_FIRST = 61000;
constexpr int KALMORA_CODE_LAST = 61999;
