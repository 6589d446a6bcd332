/* Result codes of the chip-card library and the chip-ATM-card adapter besides the PC/SC
 * helpers' (KvSCResult.h); 0 is success. The 5xxx codes are the crypto library's. */
#pragma once

#include "KvXCrypt.h"

enum KvWebATMResult {
    KVATM_OK = 0,
    KVATM_ERR_PIN_LENGTH_DIALOG = 32, /* PIN length outside 6 to 12 (PIN step of GenerateTAC) */
    KVATM_ERR_NOT_SELECTED = 3002,    /* application not selected, or another card after the re-plug */
    KVATM_ERR_NOT_READY = 3005,       /* no card, connection or status query failed */
    KVATM_ERR_NO_READERS = 3011,
    KVATM_ERR_PIN_LENGTH = 3020,
    KVATM_ERR_PASSED_ON = 3036, /* passed on as it stands by the connection table */
    KVATM_ERR_CONNECT = 3999,
    KVATM_ERR_GENERAL = KVX_ERR_GENERAL,
    KVATM_ERR_MEMORY = KVX_ERR_MEMORY,
    KVATM_ERR_BUFFER_TOO_SMALL = KVX_ERR_BUFFER_TOO_SMALL,
    KVATM_ERR_UNSUPPORTED = KVX_ERR_NOT_SUPPORTED,
    KVATM_ERR_BAD_ARGUMENT = KVX_ERR_BAD_ARGUMENT,
    KVATM_ERR_BAD_HEX = KVX_ERR_BAD_HEX,
    KVATM_ERR_CAPTCHA = 5038,
    KVATM_ERR_CANCELLED = 5070, /* also the card's 69F0 */
    KVATM_ERR_TIMEOUT = 5073,
    KVATM_ERR_NO_DIALOG = 5902,
    KVATM_ERR_PIN_FORMAT = 5909,
};
