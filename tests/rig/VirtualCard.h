// A card of software behind the virtual reader: what answers the APDUs. The program
// kalmora_vcard runs one of these behind a reader's TCP port.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace KalmoraVcard {

using Bytes = std::vector<unsigned char>;

class CardLogic {
  public:
    virtual ~CardLogic() = default;
    // The answer to one command APDU, status word included.
    virtual Bytes answer(const Bytes& apdu) = 0;
    // Power off, on or reset: the card forgets its session (selected file, verified PIN).
    virtual void reset() {}
};

// Answers from a script: lines "COMMAND ANSWER" in hex (blanks inside ANSWER allowed), the first matching
// line wins; a COMMAND ending in "*" matches every APDU that begins with it; "#" starts a comment. Unmatched
// APDUs answer 6D00. "silent=MS" before an ANSWER keeps the card silent for MS milliseconds the first time
// the line matches (a card that stops answering). Null with the reason for a bad script.
std::unique_ptr<CardLogic> scriptCard(const std::string& scriptText, std::string& why);

// Further card kinds register here by name (--card NAME), given the remaining arguments.
using CardFactory = std::unique_ptr<CardLogic> (*)(const std::vector<std::string>& arguments,
                                                   std::string& why);
struct CardKind {
    const char* name;
    CardFactory make;
};
const std::vector<CardKind>& cardKinds();

// The chip ATM card (VirtualAtmCard.cpp).
std::unique_ptr<CardLogic> atmCard(const std::vector<std::string>& arguments, std::string& why);

Bytes fromHex(const std::string& text, bool& ok);
std::string toHex(const Bytes& bytes);

}  // namespace KalmoraVcard
