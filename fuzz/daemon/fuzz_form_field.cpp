// Feeds arbitrary form bodies to the form field decoder, whole and cut in three at points the
// input chooses: the field's bytes never outgrow the body, and the cuts change nothing but what
// a "=" inside a value drops (only the value's bytes of the piece that holds it), so the whole
// body's bytes begin those of the cut one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "KalmoraForm.h"

namespace {

void append(void* context, const char* data, size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

std::string decoded(const char* body, size_t size, size_t first, size_t second) {
    std::string field;
    FormField decoder("Parameter", &append, &field);
    decoder.feed(body, first);
    decoder.feed(body + first, second - first);
    decoder.feed(body + second, size - second);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char* body = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;
    size_t first = data[0] % (length + 1);
    size_t second = data[1] % (length + 1);
    if (first > second) std::swap(first, second);
    const std::string whole = decoded(body, length, length, length);
    const std::string cut = decoded(body, length, first, second);
    if (cut.compare(0, whole.size(), whole) != 0 || cut.size() > length) __builtin_trap();
    return 0;
}
