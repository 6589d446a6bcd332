// Processing-code tables of the chip-card library.
#include "KvXWebATMTables.h"

namespace KvWebATM {

namespace {

// Limits in value order, starting with the processing code. checkLength does not look at that
// first entry.
constexpr uint64_t k2500[] = {4, 8, 16};
constexpr uint64_t k2510[] = {4, 12, 8, 8, 14, 16};
constexpr uint64_t k2520[] = {4, 12, 8, 8, 14, 16, 16};
constexpr uint64_t k2531[] = {4, 12, 8, 8, 14, 5, 16, 16};
// The three layouts of 2566: the first two have 8 fields, the third has 7.
constexpr uint64_t k2566a[] = {4, 12, 16, 13, 8, 14, 10, 10};
constexpr uint64_t k2566b[] = {4, 12, 16, 8, 14, 2, 2, 30};
constexpr uint64_t k2566c[] = {4, 12, 16, 8, 14, 2, 3};
constexpr uint64_t k2590[] = {4, 16, 8, 14, 10, 4};

constexpr ComposeGroup kGroup2500{"----PCode : 2500----", {0, 1, 2, -1}};
constexpr ComposeGroup kGroup2510{"----PCode : 2561-2564----", {0, kAccountField, 2, 3, 4, 5, -1}};
constexpr ComposeGroup kGroup2520{"----PCode : 2521-2524----", {0, kAccountField, 2, 3, 4, 5, 6, -1}};
// Fills all eight places and leaves none for -1, so a loop over fields must also stop after eight.
constexpr ComposeGroup kGroup2531{"----PCode : 2531-2532----", {0, kAccountField, 2, 3, 4, 5, 6, 7}};
constexpr ComposeGroup kGroup2590{"----PCode : 2590----", {0, 1, 2, 3, 4, -1}};

}  // namespace

// fieldCount must equal the length of the array beside it, since the pointer carries no size. Keep
// kFormatRows in step too: missing rows would be filled with zeros and a null pointer.
const tac_struct format_table[kFormatRows] = {
    {2500, k2500, 3},  {2510, k2510, 6},  {2561, k2510, 6}, {2562, k2510, 6}, {2563, k2510, 6},
    {2564, k2510, 6},  {2520, k2520, 7},  {2521, k2520, 7}, {2522, k2520, 7}, {2523, k2520, 7},
    {2524, k2520, 7},  {2531, k2531, 8},  {2532, k2531, 8}, {2568, k2531, 8}, {2566, k2566a, 8},
    {2566, k2566b, 8}, {2566, k2566c, 7}, {2590, k2590, 6},
};

const ComposeGroup* composeGroup(int pcode) {
    switch (pcode) {
        case 2500:
            return &kGroup2500;
        case 2510:
        case 2561:
        case 2562:
        case 2563:
        case 2564:
            return &kGroup2510;
        case 2520:
        case 2521:
        case 2522:
        case 2523:
        case 2524:
            return &kGroup2520;
        case 2531:
        case 2532:
        // 2566 shares this group, although the format table gives it layouts of its own.
        case 2566:
        case 2568:
            return &kGroup2531;
        case 2590:
            return &kGroup2590;
        default:
            return nullptr;
    }
}

// One count per code: 2566 yields 8 here, while the format table also accepts it with 7.
int fieldCount(int pcode) {
    switch (pcode) {
        case 2500:
            return 3;
        case 2510:
        case 2561:
        case 2562:
        case 2563:
        case 2564:
        case 2590:
            return 6;
        case 2520:
        case 2521:
        case 2522:
        case 2523:
        case 2524:
            return 7;
        case 2531:
        case 2532:
        case 2566:
        case 2568:
            return 8;
        default:
            return 0;
    }
}

}  // namespace KvWebATM
