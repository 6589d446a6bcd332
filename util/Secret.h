// Secrets (PINs, passwords, keys, decrypted texts) are wiped before their memory is given
// back: wipes the compiler cannot drop, and owners that wipe when they go.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstring>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SecureRandom.h"

namespace Kalmora {

inline void wipe(void* bytes, size_t length) {
    if (bytes && length) explicit_bzero(bytes, length);
}
// Wipes a text's characters and empties it.
inline void wipe(std::string& text) {
    wipe(text.data(), text.size());
    text.clear();
}
// The characters of a NUL-terminated text.
inline void wipeText(char* text) {
    if (text) wipe(text, std::strlen(text));
}
// Random bytes in place of the secret, or zeros when none can be had: where a rebuilt
// key text or a marked plain text must not even leave zeros behind.
inline void wipeRandom(void* bytes, size_t length) {
    if (length == 0) return;
    if (length > 0x7fffffff || !getSecureRandom(bytes, static_cast<int>(length))) wipe(bytes, length);
}

inline void freeWipedRandom(void* memory, size_t length) {
    if (!memory) return;
    wipeRandom(memory, length);
    std::free(memory);
}

// A std::string or byte vector whose contents are wiped when it goes. What a reallocation
// leaves behind is not: size a growing secret before it is filled.
template <class Container>
struct Wiped : Container {
    using Container::Container;
    using Container::operator=;
    Wiped() = default;
    Wiped(Container&& taken) : Container(std::move(taken)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(this->data(), this->size() * sizeof(typename Container::value_type)); }
};
using WipedString = Wiped<std::string>;
using WipedBytes = Wiped<std::vector<unsigned char>>;

// Heap memory (malloc, newMem) wiped before it is freed: a text up to its NUL, or a buffer
// over the length the owner was given.
struct WipeFree {
    static constexpr size_t kText = static_cast<size_t>(-1);
    size_t length = kText;
    void operator()(void* memory) const {
        if (!memory) return;
        wipe(memory, length == kText ? std::strlen(static_cast<char*>(memory)) : length);
        std::free(memory);
    }
};
template <class T>
using wiped_c_ptr = std::unique_ptr<T, WipeFree>;

// A heap text that is wiped and freed when it goes.
inline wiped_c_ptr<char> wipedText(char* text) {
    return wiped_c_ptr<char>(text);
}
// A heap buffer of length bytes that is wiped and freed when it goes.
template <class T>
wiped_c_ptr<T> wipedBuffer(T* memory, size_t length) {
    return wiped_c_ptr<T>(memory, WipeFree{length});
}

}  // namespace Kalmora
