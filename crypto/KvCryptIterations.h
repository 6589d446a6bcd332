/* The bound on password-derivation work that a file brings along: the iteration counts of
 * encrypted keys, PKCS#12 MACs and PBES2 parameters come from pages, and each one is CPU
 * time on the listener that serves the call. Callers check before OpenSSL derives. */
#pragma once

#include <openssl/x509.h>

#include <cstdint>

/* Far above what real files use (OpenSSL writes 2048, Java 10,000, the strongest current
 * advice for PBKDF2-HMAC-SHA1 about 1.3 million), and seconds of work at most. */
constexpr uint64_t kKvxMaxIterations = 10000000;

/* True for a count from 1 to the bound; a negative or oversized number is no real file's. */
bool kvxCryptCountWithinBound(const ASN1_INTEGER* count);
/* False when a password-based algorithm (PBES2 with PBKDF2, PKCS#5 v1.5 or a PKCS#12 PBE)
 * asks for a count outside the bound. Other algorithms, and parameters that do not decode,
 * pass: the decryption refuses those itself without deriving anything. */
bool kvxCryptPbeWithinBound(const X509_ALGOR* algorithm);
/* The same for each encrypted private key (PKCS#8) block of a PEM text. */
bool kvxCryptPemKeysWithinBound(const unsigned char* text, int length);
