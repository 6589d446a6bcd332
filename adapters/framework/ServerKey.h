// The key that the adapters share with the bank's pages for the server challenge and the
// advanced-reader list. It is derived at run time from settings and never printed or logged:
//   KALMORA_SERVER_AUTH_GUID  the 36-character GUID text of the key source
//   KALMORA_SERVER_AUTH_WORD  the word of the key source
//   KALMORA_SERVER_AUTH_JOIN  the two letters between them
//   KALMORA_SERVER_AUTH_SALT  the 8-byte salt as 16 hexadecimal digits
#pragma once

#include <stdint.h>

// The two key-source texts as the settings give them (or their defaults).
const char* kvServerKeyGuid();
const char* kvServerKeyWord();
// A fresh challenge and the response the page must send back, each the Base64 text (no
// line breaks) of a decimal number under the key; texts of the crypto library's heap.
int kvServerKeyChallenge(char** challenge, char** response);
// The plain text, NUL-terminated on the crypto library's heap, of cipher bytes under the key
// made from the two given key-source texts.
int kvServerKeyDecrypt(const char* guid, const char* word, const unsigned char* cipher, uint64_t length,
                       char** plain);
