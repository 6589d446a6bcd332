// Processing-code tables of the chip-card library: the format table (maximum field lengths
// per layout) and the compose-data groups.
#pragma once

#include <cstdint>

namespace KvWebATM {

struct tac_struct {
    int pcode;
    const uint64_t* maxLengths;
    int fieldCount;
};
constexpr int kFormatRows = 18;
extern const tac_struct format_table[kFormatRows];

// Stands for the checked account in a group's field list.
constexpr int kAccountField = 100;
struct ComposeGroup {
    const char* logLine;
    int fields[8];  // value positions in joining order, ended by -1
};
// The group of a processing code, or null for a code of no group.
const ComposeGroup* composeGroup(int pcode);
// Number of fields the component splits for a processing code; 0 for none.
int fieldCount(int pcode);

}  // namespace KvWebATM
