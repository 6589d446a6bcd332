// What the signing components share: the PIN from the page or the password dialog.
#pragma once

#include "PageInput.h"
#include "VozeDialogs.h"

namespace Voze {

// The page's PIN, or the one the user types in the password dialog (its code otherwise).
inline int pinFor(const char* pagePin, Kalmora::WipedString& pin) {
    return Kalmora::pageSecret(pagePin, KvPwdDlg, pin);
}

}  // namespace Voze
