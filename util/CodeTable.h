// Tables from a foreign error space (OpenSSL reasons, verification errors, CKR values, card
// status words, ...) to our result codes: constexpr arrays of these rows, read by one lookup.
#pragma once

#include <cstddef>

template <class Foreign>
struct KalmoraCodeRow {
    Foreign foreign;
    int code;
};

// The code of the first row for value, or fallback when no row has it.
template <class Foreign, std::size_t N>
constexpr int kalmoraCodeFor(const KalmoraCodeRow<Foreign> (&rows)[N], Foreign value, int fallback) {
    for (const KalmoraCodeRow<Foreign>& row : rows)
        if (row.foreign == value) return row.code;
    return fallback;
}
