// The bank's domain patterns that unlock a page origin: one setting shared by every
// adapter, so the allow-list is never built into a library.
#pragma once

// The environment variable KALMORA_BANK_DOMAIN, patterns separated by ";" as setUnlockURL
// takes them; "" when it is unset, which unlocks no page.
const char* kalmoraBankDomainPatterns();
