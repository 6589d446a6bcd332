// What a component takes from the page: a secret the page gives or the user types, data
// bytes the page may send as Base64, and a certificate's serial number as hex text. Each
// adapter keeps its own rules for which flags mean Base64 and which window asks.
#pragma once

#include <cstddef>

#include "Secret.h"

namespace Kalmora {

// A password window: 0 with a new heap text, else the window's code.
using SecretDialog = int (*)(char** typed);

// The page's secret, else the one typed in the window; 0 or the window's code.
int pageSecret(const char* given, SecretDialog dialog, WipedString& secret);

// The data as bytes, decoded from Base64 when base64 is set. The full decoded length is
// kept, NUL bytes included, so that binary data is signed whole; 0 or the decoder's code.
int pageBytes(const char* data, bool base64, WipedBytes& bytes);

// The serial number of a certificate text (PEM or Base64) as upper-case hex pairs, at most
// maxBytes of them, in a new heap text; 0 or the crypto library's code.
int certSerialHex(const char* cert, int flags, size_t maxBytes, char** hex);

}  // namespace Kalmora
