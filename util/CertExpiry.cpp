// Certificate expiry reader: a bounded hand walk of the DER certificate to its
// notAfter field and the conversion of that UTCTime into seconds since the epoch.
#include "CertExpiry.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>

#include "Console.h"
#include "Tool.h"
#include "ToolText.h"

namespace {

// True when the node's length field states zero, which DER_lov cannot tell from a misfit.
bool statesZeroLength(const unsigned char* node, unsigned lengthBytes) {
    // A length byte of 0x80 does not count as zero: DER_lol gives 1 for it, so the test here fails
    // and DER_SNode refuses the node.
    if (lengthBytes == 1) return node[1] == 0;
    for (unsigned i = 2; i <= lengthBytes; ++i)
        if (node[i]) return false;
    return true;
}

}  // namespace

unsigned DER_lol(const unsigned char* node, unsigned remaining) {
    if (!node || remaining < 2) return 0;
    if (!(node[1] & 0x80)) return 1;
    // The low seven bits count the length bytes that follow, and the leading byte is added: 0x82
    // gives 3.
    const unsigned count = (node[1] & 0x7Fu) + 1;
    return count < remaining ? count : 0;
}

unsigned DER_lov(const unsigned char* node, unsigned remaining) {
    if (!node || remaining < 2) return 0;
    if (node[1] < 0x80) return node[1] + 2u <= remaining ? node[1] : 0;
    const unsigned n = node[1] & 0x7Fu;
    // More than eight bytes would overflow the 64-bit value. The second test keeps the reads below
    // in bounds and the subtraction in the return from wrapping.
    if (n > 8 || n + 1 >= remaining) return 0;
    uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value = (value << 8) | node[2 + i];
    // For 30 82 03 10, n is 2 and the value 0x310 = 784, accepted only when at least 788 bytes
    // remain.
    return value <= uint64_t(remaining) - 2 - n ? unsigned(value) : 0;
}

// A null node makes DER_lol answer 0, so a failed step passes through a chain of calls as null and
// one check at the end is enough. The count still runs to the end of the buffer, not of the
// entered node.
unsigned char* DER_CNode(unsigned char* node, unsigned* remaining) {
    if (!remaining) return nullptr;
    const unsigned lol = DER_lol(node, *remaining);
    if (lol == 0) return nullptr;
    *remaining -= 1 + lol;
    return node + 1 + lol;
}

unsigned char* DER_SNode(unsigned char* node, unsigned* remaining) {
    if (!remaining) return nullptr;
    const unsigned lol = DER_lol(node, *remaining);
    if (lol == 0) return nullptr;
    const unsigned lov = DER_lov(node, *remaining);
    // Empty values are legal, so 05 00 is stepped over as two bytes; any other zero from DER_lov
    // is a failure.
    if (lov == 0 && !statesZeroLength(node, lol)) return nullptr;
    *remaining -= 1 + lol + lov;
    return node + 1 + lol + lov;
}

int getNotAfter(unsigned char*& p, unsigned* remaining) {
    if (!p || !remaining) return 0;
    unsigned char* node = DER_CNode(p, remaining);  // Certificate
    node = DER_CNode(node, remaining);              // TBSCertificate
    // version [0], serialNumber, signature, issuer
    for (int i = 0; i < 4; ++i) node = DER_SNode(node, remaining);
    node = DER_CNode(node, remaining);  // Validity
    node = DER_SNode(node, remaining);  // notBefore
    // Read before DER_CNode, which moves past the length bytes and lowers the remaining count.
    const unsigned length = DER_lov(node, *remaining);
    unsigned char* value = DER_CNode(node, remaining);
    if (!value || length == 0) return 0;
    p = value;
    return static_cast<int>(length);
}

void toUtcTime(const char* zone, std::tm& fields) {
    int hours = 0, minutes = 0;
    if (!zone || (zone[0] != '+' && zone[0] != '-') || std::sscanf(zone + 1, "%2d%2d", &hours, &minutes) != 2)
        return;
    // A local time ahead of UTC ("+hhmm") is brought back by that offset.
    const int sign = zone[0] == '+' ? 1 : -1;
    // Fields may leave their normal range: 02:10 with "+0530" becomes hour -3, minute -20, which
    // timegm turns into 20:40 of the previous day.
    fields.tm_hour -= sign * hours;
    fields.tm_min -= sign * minutes;
}

std::optional<std::string> getCertNotAfterString(const std::string& pem) {
    std::string body = pem;
    remove_substring(body, "-----BEGIN CERTIFICATE-----");
    remove_substring(body, "-----END CERTIFICATE-----");
    body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return c == '\r' || c == '\n'; }),
               body.end());
    std::string der = Base64Decode(body);
    if (der.empty()) {
        printfColorErrorLine("Error: ", "invalid Base64 string");
        return std::nullopt;
    }
    // Keeps the cast below from wrapping to a small count.
    if (der.size() > UINT32_MAX) der.resize(UINT32_MAX);
    unsigned remaining = static_cast<unsigned>(der.size());
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    const int length = getNotAfter(p, &remaining);
    if (length <= 0) {
        printfColorErrorLine("Error: ", "invalid certificate encoding");
        return std::nullopt;
    }
    // p points into der, so the text is copied out before der goes away.
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
}

std::optional<long> getCertNotAfter(const std::string& pem) {
    const std::optional<std::string> text = getCertNotAfterString(pem);
    if (!text) return std::nullopt;
    // The walk does not check the tag, so this pattern is what refuses a time with a four-digit
    // year.
    static const std::regex utcTime(R"((\d{10}(\d{2})?)(Z|[+-]\d{4}))");
    std::smatch parts;
    if (!std::regex_match(*text, parts, utcTime)) {
        printfColorErrorLine("Invalid UTCTime format: ", text->c_str());
        return std::nullopt;
    }
    // Two-digit years 50-99 are 1950-1999, 00-49 are 2000-2049.
    std::string digits = parts[1].str();
    digits.insert(0, digits[0] >= '5' ? "19" : "20");
    // Ten digits carry no seconds and reach twelve with the century, so zero seconds are added.
    if (digits.size() == 12) digits += "00";
    std::tm fields{};
    const char* end = strptime(digits.c_str(), "%Y%m%d%H%M%S", &fields);
    if (!end || *end) {
        printfColorErrorLine("Invalid UTCTime format: ", text->c_str());
        return std::nullopt;
    }
    const std::string zone = parts[3].str();
    if (zone != "Z") toUtcTime(zone.c_str(), fields);
    // Reads the fields as UTC whatever the local time zone, where mktime would shift them.
    return static_cast<long>(timegm(&fields));
}
