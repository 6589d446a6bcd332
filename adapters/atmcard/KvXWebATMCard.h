// Internals shared by the chip-card library's sources: the exchange over the current
// connection.
#pragma once

#include <cstdint>
#include <memory>

#include "KvXCrypt.h"
#include "KvXWebATM.h"

namespace KvWebATM {

// One answer: a zero-filled 256-byte buffer of which 255 bytes are offered to the card,
// so the answer is always followed by a NUL.
struct Answer {
    uint8_t bytes[256];
    uint32_t length;
};

// Sends an APDU over the current connection; the status word goes to the library state.
// noDump keeps the command out of the log (PIN blocks).
int exchange(const uint8_t* apdu, uint32_t length, Answer& answer, bool noDump = false);

}  // namespace KvWebATM

namespace KvWebATM {

// A setting of the deployment from the environment; "" when unset. The MAC key halves and
// the advanced-reader list's key sources must equal the bank's, so none is built in:
//   KALMORA_MAC_AKEY, KALMORA_MAC_BKEY  64 hex digits each
//   KALMORA_ATM_ADV_INFIX                       text between class id and class name
//   KALMORA_ATM_ADV_SALT                        16 hex digits
//   KALMORA_ATM_ADV_CLASS_ID, KALMORA_ATM_ADV_CLASS_NAME
const char* setting(const char* name);

}  // namespace KvWebATM
