// Prints the clock helpers' texts; the clock tests run it under a faked clock.
#include <cstdio>

#include "Tool.h"
#include "ToolFile.h"

int main() {
    auto date = Kalmora::to_c_unique(getDate());
    std::printf("DATE=%s\nVALUE=%ld\n", date ? date.get() : "<null>", getTimeValue());
    return 0;
}
