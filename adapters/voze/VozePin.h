// What the signing components share: the PIN from the page or the password dialog, and the
// page's data bytes.
#pragma once

#include "Secret.h"

namespace Voze {

// The page's PIN, or the one the user types in the password dialog (its code otherwise).
int pinFor(const char* pagePin, Kalmora::WipedString& pin);
// The data as bytes, decoded from Base64 when asked; the full length, NUL bytes included.
int pageData(const char* data, bool base64, Kalmora::WipedBytes& out);

}  // namespace Voze
