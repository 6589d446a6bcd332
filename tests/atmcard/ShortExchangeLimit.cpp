// Built into a test copy of the chip-ATM-card adapter only: a card exchange runs out of time
// after 1.5 s instead of 60 s, so the daemon tests see a silent card time out quickly. The
// installed adapter never carries it.
#include "KvSCUtil.h"

namespace {

struct ShortLimit {
    ShortLimit() { kvscSetExchangeLimit(1500); }
} shortLimit;

}  // namespace
