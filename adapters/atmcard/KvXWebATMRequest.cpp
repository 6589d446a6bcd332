// TAC request formatter. The layouts pad every field to its full width; value 1 (the
// account) is zero-filled to 12 digits and followed by "00", as the compose path does.
#include "KvXWebATMRequest.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "KvXWebATMResult.h"
#include "KvXWebATMTables.h"
#include "kvlog.h"

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Cuts the text into key and value pairs. "a=1;b=2" with ";" and "=" gives (a,1) and (b,2). The
// pairs are views into text and are valid only as long as it lives.
std::vector<Pair> split(std::string_view text, std::string_view delimiters, std::string_view keySeparators) {
    std::vector<Pair> pairs;
    size_t at = 0;
    while (at < text.size()) {
        // Each character of delimiters ends a token on its own; the string is a set, not a
        // sequence to match.
        const size_t end = text.find_first_of(delimiters, at);
        const std::string_view token =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Two delimiters in a row make an empty token, which adds no value.
        if (!token.empty()) {
            if (keySeparators.empty()) {
                pairs.emplace_back(std::string_view(), token);
            } else {
                // A token without a key, or without any separator, carries no value.
                const size_t key = token.find_first_of(keySeparators);
                // Splits at the first separator: "a=b=c" has the value "b=c". "a=" is kept with an
                // empty value, so that field keeps its place, while "=b" and "a" are dropped.
                if (key != 0 && key != std::string_view::npos)
                    pairs.emplace_back(token.substr(0, key), token.substr(key + 1));
            }
        }
        if (end == std::string_view::npos) break;
        // Blanks after a delimiter are skipped, so "a=1; b=2" yields the key "b" and not " b",
        // which would sort differently.
        at = end + 1;
        while (at < text.size() && text[at] == ' ') ++at;
    }
    return pairs;
}

// Compares from index 1 because value 0 is the processing code, which verifyData checks as a
// number. A length equal to the limit passes: 16 characters fit a limit of 16, 17 do not.
bool checkLength(const std::vector<std::string>& values, const uint64_t* first, const uint64_t* last) {
    if (first == last) return false;
    const size_t n = std::min(values.size(), static_cast<size_t>(last - first));
    for (size_t i = 1; i < n; ++i)
        if (values[i].size() > first[i]) return false;
    return true;
}

// Reads the processing code from value 0 and looks for a table row that fits the count and the
// lengths of the values. Success assures GetTacRequestApdu that the indexes its layout reads
// exist.
int verifyData(const std::vector<std::string>& values, int& pcode) {
    if (values.empty()) {
        KVLOG_D("Argument iPCode does not match with data");
        return KVATM_ERR_BAD_ARGUMENT;
    }
    const char* text = values[0].c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    const long number = strtol(text, &end, 10);
    // Refuses text without digits and numbers too large for long; the int limits matter where long
    // is wider than int and the cast would change the value.
    if (end == text || errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        KVLOG_D("Invalid PCode : %s", text);
        return KVATM_ERR_BAD_ARGUMENT;
    }
    // Set before the table search, so the caller can print the code even when no row fits.
    pcode = static_cast<int>(number);
    // The search goes on after a row that does not fit, because one code can have several rows:
    // 2566 has three, told apart by field count and lengths.
    for (const KvWebATM::tac_struct& row : KvWebATM::format_table) {
        if (row.pcode == pcode && static_cast<size_t>(row.fieldCount) == values.size() &&
            checkLength(values, row.maxLengths, row.maxLengths + row.fieldCount))
            return KVATM_OK;
    }
    KVLOG_D("No matching format found for PCode : %s", text);
    return KVATM_ERR_BAD_ARGUMENT;
}

// Formats twice: the first snprintf only measures, the second writes. The arguments pass through C
// varargs, so they must be plain types that match the format, such as int and const char*.
template <class... Args>
std::string string_format(const char* format, Args... args) {
    const int size = snprintf(nullptr, 0, format, args...);
    // A negative size is a formatting error and would become a huge length after the cast.
    // GetTacRequestApdu catches the exception and returns KVATM_ERR_BAD_ARGUMENT.
    if (size < 0) throw std::invalid_argument("Error during formatting.");
    // snprintf needs one more byte for its NUL: a 28-character request uses 29 bytes and is then
    // cut back to 28.
    std::string out(static_cast<size_t>(size) + 1, '\0');
    snprintf(out.data(), out.size(), format, args...);
    out.resize(static_cast<size_t>(size));
    return out;
}

}  // namespace

namespace Kv {
namespace WebATM {

std::vector<std::string> ParseTacRequestData(std::string_view text, std::string_view delimiters,
                                             std::string_view keySeparators) {
    std::vector<Pair> pairs = split(text, delimiters, keySeparators);
    // Keys compare as text, so "10" comes before "2". The sort is stable, so equal keys stay in
    // the order of the text.
    if (!pairs.empty() && !keySeparators.empty())
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const Pair& a, const Pair& b) { return a.first < b.first; });
    std::vector<std::string> values;
    // Copies the views into strings, so the result no longer depends on the request text.
    for (const Pair& pair : pairs) values.emplace_back(pair.second);
    return values;
}

// Checks the values with verifyData, then picks the layout by processing code. Value 0 must be the
// code, which for ParseTacRequestData means it has the lowest key.
int GetTacRequestApdu(std::string& out, const std::vector<std::string>& values, int unused) {
    int pcode = 0;
    if (int rc = verifyData(values, pcode)) {
        printf("[%d]rtn = %d,pcode = %d\n", __LINE__, rc, pcode);
        fflush(stdout);
        return rc;
    }
    printf("[%d]pcode = %d\n", __LINE__, pcode);
    fflush(stdout);
    auto v = [&values](size_t i) { return values[i].c_str(); };
    // Zeros that fill the account to 12 digits: "%.*d" of 0 with this precision.
    const int fill = 12 - static_cast<int>(values.size() > 1 ? values[1].size() : 0);
    try {
        std::string text;
        if (pcode == 2500) {
            KVLOG_D("----PCode : 2500----");
            // No account here. The padded widths add up to 4 + 8 + 16 = 28 characters.
            text = string_format("%-4s%-8s%-16s", v(0), v(1), v(2));
            KVLOG_D("Data = 1:%s 2:%s 3:%s", v(0), v(1), v(2));
        } else if (pcode >= 2520 && pcode <= 2524) {
            KVLOG_D("----PCode : 2520-2524----");
            // The account takes 14 places, 12 digits and "00", so the request is 4 + 14 + 8 + 8 +
            // 14 + 16 + 16 = 80 characters long.
            text = string_format("%-4s%.*d%s00%-8s%-8s%-14s%-16s%-16s", v(0), fill, 0, v(1), v(2), v(3), v(4),
                                 v(5), v(6));
            KVLOG_D("Data = 1:%s 2:%s 3:%s 4:%s 5:%s 6:%s 7:%s", v(0), v(1), v(2), v(3), v(4), v(5), v(6));
        } else if (pcode == 2531 || pcode == 2532 || pcode == 2568) {
            KVLOG_D("----PCode : 2531-2532, 2568----");
            text = string_format("%-4s%.*d%s00%-8s%-8s%-14s%-5s%-16s%-16s", v(0), fill, 0, v(1), v(2), v(3),
                                 v(4), v(5), v(6), v(7));
            KVLOG_D("Data = 1:%s 2:%s 3:%s 4:%s 5:%s 6:%s 7:%s 8:%s", v(0), v(1), v(2), v(3), v(4), v(5),
                    v(6), v(7));
        } else if (pcode == 2510 || (pcode >= 2561 && pcode <= 2564)) {
            KVLOG_D("----PCode : 2510, 2561-2564----");
            text =
                string_format("%-4s%.*d%s00%-8s%-8s%-14s%-16s", v(0), fill, 0, v(1), v(2), v(3), v(4), v(5));
            KVLOG_D("Data = 1:%s 2:%s 3:%s 4:%s 5:%s 6:%s", v(0), v(1), v(2), v(3), v(4), v(5));
        } else if (pcode == 2566) {
            KVLOG_D("----PCode : 2566----");
            // Only the first of the three 2566 rows allows 13 characters in value 3; the others
            // stop at 8. That length therefore identifies the layout among requests of 8 values.
            if (values.size() == 8 && values[3].size() == 13) {
                KVLOG_D("業務類別: 其他");
                // The last field is padded to 8 places when it has up to 8 characters, else to 10,
                // giving 87 or 89 characters in all. Value 2 is right-aligned here, unlike in the
                // other layouts.
                text = values[7].size() < 9
                           ? string_format("%-4s%.*d%s00%16s%-13s%-8s%-14s%-10s%-8s", v(0), fill, 0, v(1),
                                           v(2), v(3), v(4), v(5), v(6), v(7))
                           : string_format("%-4s%.*d%s00%16s%-13s%-8s%-14s%-10s%-10s", v(0), fill, 0, v(1),
                                           v(2), v(3), v(4), v(5), v(6), v(7));
            } else if (values.size() == 8) {
                KVLOG_D("業務類別: 10");
                // This layout adds up to 90 characters, the one with 7 values below to 61.
                text = string_format("%-4s%.*d%s00%-16s%-8s%-14s%-2s%-2s%-30s", v(0), fill, 0, v(1), v(2),
                                     v(3), v(4), v(5), v(6), v(7));
            } else {
                KVLOG_D("業務類別: 20");
                text = string_format("%-4s%.*d%s00%-16s%-8s%-14s%-2s%-3s", v(0), fill, 0, v(1), v(2), v(3),
                                     v(4), v(5), v(6));
            }
        } else if (pcode == 2590) {
            KVLOG_D("----PCode : 2590----");
            // Value 1 is a plain 16-character field in this layout, so it gets no zero fill and no
            // "00"; the total is 56.
            text = string_format("%-4s%-16s%-8s%-14s%-10s%-4s", v(0), v(1), v(2), v(3), v(4), v(5));
            KVLOG_D("Data = 1:%s 2:%s 3:%s 4:%s 5:%s 6:%s", v(0), v(1), v(2), v(3), v(4), v(5));
        } else {
            // The branches above cover the codes in format_table, so this is reached only when a
            // row is added there without a branch here.
            KVLOG_D("----Kv_RTN_FUNCTION_UNSUPPORT----");
            return KVATM_ERR_UNSUPPORTED;
        }
        // The request is built in a local string and moved at the end, so an exception on the way
        // cannot leave half a request in out.
        out = std::move(text);
    } catch (const std::exception& e) {
        KVLOG_D("%s: %s", __func__, e.what());
        return KVATM_ERR_BAD_ARGUMENT;
    }
    KVLOG_D("### TAC request APDU = %s", out.c_str());
    return KVATM_OK;
}

}  // namespace WebATM
}  // namespace Kv
