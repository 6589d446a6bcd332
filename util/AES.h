// Text-level AES helpers: AES-256-CBC with the "KalmoraAESCBC" marker over the
// software cipher engine, and a zero-filled AES-128-CBC pair.
#pragma once

// Heap cipher bytes of "KalmoraAESCBC" + text + NUL, PKCS#7 padded; NULL on failure.
// key: 32 bytes, iv: 16 bytes; cipherLength may be null.
unsigned char* AES256_Encrypt_CBC(const unsigned char* inputText, const unsigned char* inputKey,
                                  const unsigned char* inputIV, unsigned long* cipherLength);
// Heap C text with the marker removed when present; plainLength counts the bytes
// before the marker is removed. NULL on failure.
char* AES256_Decrypt_CBC(const unsigned char* cipher, unsigned long length, const unsigned char* inputKey,
                         const unsigned char* inputIV, int& plainLength);

// Text + NUL, zero-filled to a multiple of 64; each 64-byte piece chained from the iv.
unsigned char* AES128_Encrypt_CBC(const unsigned char* inputText, const unsigned char* inputKey,
                                  const unsigned char* inputIV, unsigned long* cipherLength);
// Decrypted bytes of the filled length, followed by a zero byte; NULL on failure.
unsigned char* AES128_Decrypt_CBC(const unsigned char* cipher, unsigned long length,
                                  const unsigned char* inputKey, const unsigned char* inputIV);

// AES-128 primitives over shared static state: not thread-safe.
void AES128_ECB_encrypt(const unsigned char* input, const unsigned char* key, unsigned char* output);
void AES128_ECB_decrypt(const unsigned char* input, const unsigned char* key, unsigned char* output);
// A null key reuses the last expansion; a null iv continues the last chain.
// Encryption combines the chaining block into input in place.
void AES128_CBC_encrypt_buffer(unsigned char* output, unsigned char* input, unsigned length,
                               const unsigned char* key, const unsigned char* iv);
void AES128_CBC_decrypt_buffer(unsigned char* output, unsigned char* input, unsigned length,
                               const unsigned char* key, const unsigned char* iv);
