// Transaction fields: the split of the page's field text, the confirmation text of the
// transaction window, the check and padding per processing code and the compose data that
// the TAC command carries.
#include <cstdio>
#include <cstring>
#include <string>

#include "KvXWebATMCard.h"
#include "KvXWebATMTables.h"
#include "kvlog.h"

namespace {

constexpr size_t kMaxComposeData = 255;
// Counted before hex encoding, which doubles it to at most 16382 digits.
constexpr size_t kMaxConfirmText = 8191;
// Also the size of the item array in ParseUserConirmData, so the count must be capped to it before
// the split.
constexpr int kMaxConfirmItems = 15;

// Copies without the NUL and relies on the allocator's zero fill for it. Returns null when no
// memory is left.
char* newText(const std::string& text) {
    auto* block = static_cast<char*>(KvCryptMemAlloc(text.size() + 1));
    if (block) memcpy(block, text.data(), text.size());
    return block;
}

// Null and empty both count as 0, so callers that must tell them apart test the pointer too.
size_t lengthOf(const char* value) {
    return value ? strlen(value) : 0;
}

// Replaces values[i] by a new block holding text.
bool replace(char** values, int i, const std::string& text) {
    // The new block is made before the old one is freed, so a failure leaves the old value in
    // place.
    char* block = newText(text);
    if (!block) return false;
    KvCryptMemFree(values[i]);
    values[i] = block;
    return true;
}

}  // namespace

extern "C" {

// Writes a new block for each item found, up to count. Slots beyond the last item are left
// untouched, so the caller has to null the array first; after a memory error the earlier blocks
// are still the caller's to free. Only the first character of itemSeparator is used.
int SplitStr(const char* text, char** values, int count, const char* itemSeparator,
             const char* valueSeparator, int unused) {
    if (!text || !values || !itemSeparator || !*itemSeparator) return KVATM_ERR_BAD_ARGUMENT;
    const char* rest = text;
    for (int i = 0; i < count && rest; ++i) {
        const char* end = strchr(rest, itemSeparator[0]);
        std::string item = end ? std::string(rest, static_cast<size_t>(end - rest)) : std::string(rest);
        // A separator at the very end still leaves an empty rest, so a;b; gives a third, empty
        // item if count allows it.
        rest = end ? end + 1 : nullptr;
        printf("[%d]ComposeData[%d] = %s\n", __LINE__, i, item.c_str());
        if (valueSeparator && *valueSeparator) {
            // The value is the second piece: separators at the start are skipped, and two in
            // a row count as one.
            size_t first = item.find_first_not_of(valueSeparator);
            // For amount==100=x split at the equals sign, first is 0, gap 6, second 8 and stop 11,
            // which yields 100.
            size_t gap =
                first == std::string::npos ? std::string::npos : item.find_first_of(valueSeparator, first);
            size_t second =
                gap == std::string::npos ? std::string::npos : item.find_first_not_of(valueSeparator, gap);
            // A name without a value becomes an empty string, not a null entry.
            if (second == std::string::npos) {
                item.clear();
            } else {
                size_t stop = item.find_first_of(valueSeparator, second);
                item = item.substr(second, stop == std::string::npos ? std::string::npos : stop - second);
            }
        }
        values[i] = newText(item);
        if (!values[i]) return KVATM_ERR_MEMORY;
    }
    fflush(stdout);
    return KVATM_OK;
}

int ParseUserConirmData(const char* input, const char* replacement, char** hex, int unused) {
    if (!input || !*input || !hex) return KVATM_ERR_BAD_ARGUMENT;
    int count = 1;
    for (const char* c = input; *c; ++c)
        if (*c == ';') ++count;
    // A closing semicolon starts no further item: a;b; counts 1 + 2 - 1 = 2.
    if (input[strlen(input) - 1] == ';') --count;
    if (count > kMaxConfirmItems) count = kMaxConfirmItems;
    printf("%s\npRetSize = %d\n", input, count);
    fflush(stdout);
    KVLOG_D("pRetSize = %d", count);
    char* items[kMaxConfirmItems] = {};
    int rc = SplitStr(input, items, count, ";", nullptr, 0);
    std::string text;
    // Text beyond the limit is dropped silently. The min keeps the unsigned subtraction from
    // wrapping.
    auto append = [&text](const std::string& piece) {
        text += piece.substr(0, kMaxConfirmText - std::min(text.size(), kMaxConfirmText));
    };
    for (int i = 0; rc == KVATM_OK && i < count; ++i) {
        std::string item = items[i] ? items[i] : "";
        KVLOG_D("ComposeData[%d] = %s", i, item.c_str());
        // Keeps name and value and drops what follows the second colon: Bank:004:x becomes
        // Bank:004.
        size_t firstColon = item.find(':');
        if (firstColon != std::string::npos) {
            size_t secondColon = item.find(':', firstColon + 1);
            if (secondColon != std::string::npos) item.resize(secondColon);
        }
        // Searched after the cut, so the marker counts only before a second colon. The replacement
        // takes the place of the marker and the rest of the item.
        size_t bank = item.find("OutBankID");
        if (replacement && *replacement && bank != std::string::npos) {
            append(item.substr(0, bank));
            append(replacement);
        } else {
            append(item);
        }
        append("<br>");
    }
    // Runs before the result is tested, so the items of a partly failed split are freed as well.
    for (char* item : items) KvCryptMemFree(item);
    if (rc) return rc;
    KVLOG_D("ParseUserConirmData ptr = %s", text.c_str());
    char* encoded = nullptr;
    int encodedLength = 0;
    rc = KvXCrypt_HexEncode(reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()), &encoded, &encodedLength);
    if (rc == KVATM_OK) *hex = encoded;
    return rc;
}

// Pads and checks the fields that a processing code needs. The account block is allocated before
// the checks, so the caller has to free it after a refusal too. For 2500 and 2590 it stays an
// empty string.
int Check_TAC(char** values, int pcode, int flags, char** account) {
    if (!values || !account) return KVATM_ERR_BAD_ARGUMENT;
    *account = static_cast<char*>(KvCryptMemAlloc(15));
    if (!*account) return KVATM_ERR_MEMORY;
    KVLOG_D("check TAC info");
    if (pcode == 2500) {
        const size_t l1 = lengthOf(values[1]);
        // Flag 0x1 allows a field of 1 to 7 characters to be filled up with blanks to 8; an empty
        // one is not filled. With a second field of 16 this reaches the required sum of 24.
        if ((flags & 0x1) && l1 >= 1 && l1 <= 7) {
            std::string padded = values[1];
            padded.resize(8, ' ');
            if (!replace(values, 1, padded)) return KVATM_ERR_MEMORY;
        }
        return lengthOf(values[1]) + lengthOf(values[2]) == 24 ? KVATM_OK : KVATM_ERR_BAD_ARGUMENT;
    }
    if (pcode == 2590) {
        // Field 1 is widened to 16 and field 4 to 10 characters with blanks; longer values pass
        // unchanged.
        for (auto [field, width] : {std::pair<int, size_t>{1, 16}, {4, 10}}) {
            if (!values[field]) return KVATM_ERR_MEMORY;  // nothing to grow
            std::string padded = values[field];
            if (padded.size() < width) {
                padded.resize(width, ' ');
                if (!replace(values, field, padded)) return KVATM_ERR_MEMORY;
            }
        }
        return KVATM_OK;
    }
    const size_t accountLength = lengthOf(values[1]);
    // Up to 12 characters are zero-filled on the left and get 00 behind them: 12345 becomes
    // 00000001234500. A value of 14 is taken as it is; 13 or more than 14 is refused.
    if (values[1] && accountLength <= 12) {
        snprintf(*account, 15, "%s%s00", std::string(12 - accountLength, '0').c_str(), values[1]);
    } else if (accountLength == 14) {
        memcpy(*account, values[1], 14);
    } else {
        return KVATM_ERR_BAD_ARGUMENT;
    }
    // Code 2566 is the one that reaches this point without needing field 2; for the others it must
    // have 8 characters, after padding if flag 0x1 is set.
    if (pcode != 2566) {
        const size_t l2 = lengthOf(values[2]);
        if ((flags & 0x1) && l2 >= 1 && l2 <= 7) {
            std::string padded = values[2];
            padded.resize(8, ' ');
            if (!replace(values, 2, padded)) return KVATM_ERR_MEMORY;
        } else if (!values[2] || l2 != 8) {
            return KVATM_ERR_BAD_ARGUMENT;
        }
    }
    // These codes also need field 7, zero-filled on the left to 16 characters: 100 becomes
    // 0000000000000100.
    if (pcode == 2531 || pcode == 2532 || pcode == 2568) {
        const size_t l7 = lengthOf(values[7]);
        if (!values[7] || l7 > 16) return KVATM_ERR_BAD_ARGUMENT;
        if (!replace(values, 7, std::string(16 - l7, '0') + values[7])) return KVATM_ERR_MEMORY;
        KVLOG_D("[%d]ComposeData[7] = %s", __LINE__, values[7]);
    }
    return KVATM_OK;
}

// Joins the fields without separators in the order of the code's group, so their widths alone
// define the layout; this is why Check_TAC pads them beforehand.
int CombineComposeData(int pcode, char** values, const char* account, int unused, char** compose,
                       int* length) {
    if (!values || !compose || !length) return KVATM_ERR_BAD_ARGUMENT;
    const KvWebATM::ComposeGroup* group = KvWebATM::composeGroup(pcode);
    if (!group) {
        KVLOG_D("----Kv_RTN_FUNCTION_UNSUPPORT----");
        return KVATM_ERR_UNSUPPORTED;
    }
    KVLOG_D("%s", group->logLine);
    std::string joined;
    for (int field : group->fields) {
        // A negative entry ends the group's list before the end of its array.
        if (field < 0) break;
        // The account comes from its own argument, not from values, and is the one field that may
        // not be empty; other fields are refused only when null.
        const char* value = field == KvWebATM::kAccountField ? account : values[field];
        // A field the page did not send cannot be joined: the card would compute over a
        // shifted layout.
        if (!value || (field == KvWebATM::kAccountField && !*value)) {
            KVLOG_E("composeData field %d missing for PCode %d", field, pcode);
            return KVATM_ERR_BAD_ARGUMENT;
        }
        joined += value;
    }
    if (joined.size() > kMaxComposeData) joined.resize(kMaxComposeData);
    char* copy = newText(joined);
    *compose = copy;
    if (!copy) return KVATM_ERR_MEMORY;
    *length = static_cast<int>(joined.size());
    KVLOG_D("composeData len(%d) %s", *length, copy);
    return KVATM_OK;
}

}  // extern "C"
