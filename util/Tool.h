// Owned heap texts, Base64 and hex coding, and the JSON scanners of the utility library.
// Every text handed out here is released by its receiver with free().
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gsl/pointers>

namespace Kalmora {

// Owner of memory from newMem/newMemSize/malloc (also texts an adapter returns): the deleter is free.
template <typename T>
using c_unique_ptr = std::unique_ptr<T, void (*)(void*)>;

template <typename T>
c_unique_ptr<T> to_c_unique(T* p) {
    return c_unique_ptr<T>(p, &std::free);
}

// malloc of count elements, not zeroed; empty when malloc fails.
template <typename T>
c_unique_ptr<T> make_c_unique(unsigned long count) {
    return c_unique_ptr<T>(static_cast<T*>(std::malloc(count * sizeof(T))), &std::free);
}

template <typename T>
c_unique_ptr<T> c_nullptr() {
    return c_unique_ptr<T>(nullptr, &std::free);
}

}  // namespace Kalmora

// Owned strings.
char* newMem(const char* text);
char* newMem(int value);
char* newMem(long value);
char* newMem(unsigned long value);
char* newMem(float value);
char* newMem(double value);
char* newMem(bool value);
char* newMemSize(unsigned long size);
// The same block not zeroed, for a text its writer fills whole.
char* newMemUnfilled(unsigned long size);

template <typename T>
char* _newMem(T value) {
    return newMem(std::to_string(value).c_str());
}

void ArrayCopy(char* destination, unsigned destinationSize, const char* source);
void ArrayCopyFree(char* destination, unsigned destinationSize, char* source);

// Base64: the text decoder takes the standard alphabet only; the byte decoder also takes
// the URL-safe one.
char* Base64Encode(const char* text);
std::unique_ptr<char[]> Base64Encode(gsl::not_null<char const*> text);
int Base64encode_len(int n);
int _Base64encode(char* out, const char* bytes, int n);
char* Base64Decode(const char* text);
// The same in the heap block of the text (length characters and room for a NUL), which it
// hands on cut to the decoded size (it may move), or frees when it cannot be resized; a body
// of many megabytes is so never held twice.
char* Base64DecodeInPlace(char* text, unsigned long length);
int Base64decode_len(const char* text);
int _Base64decode(void* out, const char* text);
std::string Base64Decode(const void* data, unsigned long length);
std::string Base64Decode(const std::string& text);
char* Base64DecodeFix(const char* text);
// The same for the first length characters of a text (a range of a larger one).
char* Base64DecodeFix(const char* text, unsigned long length);
// What Base64DecodeFix writes, into out (room for length characters and a NUL); the
// characters written.
size_t undoJsonEscapes(char* out, const char* text, unsigned long length);
void replaceAll(std::string& text, const char* pattern, const char* replacement);

// Hexadecimal text.
char* HexEncode(const unsigned char* data, unsigned long length);
unsigned char* HexDecode(const char* text);
unsigned char CharToByte(char c);

// Single-key scanners over a JSON text, without building a map.
char* getJsonCharValue(const char* jsonText, const char* key);
bool getJsonBoolValue(const char* jsonText, const char* key);
long getJsonLongValue(const char* jsonText, const char* key);
