// The flag bits of the re-plug commands' last argument, as the adapters set them: which
// sequence proves that the user is at the card.
#pragma once

// Out and back in (or in, out and in again when the card is out at opening).
constexpr int kReplugFull = 0x10000;
// Without kReplugFull: putting the card in is enough when it is out at opening.
constexpr int kReplugInsertOnly = 0x20000;
