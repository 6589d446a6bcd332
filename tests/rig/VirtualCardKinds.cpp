// The card kinds kalmora_vcard offers besides the scripted card.
#include "VirtualCard.h"

namespace KalmoraVcard {

const std::vector<CardKind>& cardKinds() {
    static const std::vector<CardKind> kinds{{"atm", atmCard}};
    return kinds;
}

}  // namespace KalmoraVcard
