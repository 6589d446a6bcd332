// Reads the bank's domain setting for the allow-list.
#include "BankDomain.h"

#include <cstdlib>

const char* kalmoraBankDomainPatterns() {
    const char* patterns = std::getenv("KALMORA_BANK_DOMAIN");
    return patterns != nullptr ? patterns : "";
}
