// End of a PEM certificate's validity, read without a crypto library: the PEM frame is
// stripped, the Base64 decoded and the DER walked by hand to notAfter.
#pragma once

#include <ctime>
#include <optional>
#include <string>

// notAfter as seconds since the epoch (UTC); empty when it cannot be read or is no UTCTime.
std::optional<long> getCertNotAfter(const std::string& pem);
// The notAfter value bytes as text, e.g. "301231235959Z".
std::optional<std::string> getCertNotAfterString(const std::string& pem);

// DER walkers. A node is a tag byte, length bytes and the value; every walker stays
// inside the remaining length and answers 0 or NULL when the node does not fit.
// Moves p onto the first value byte of notAfter; answers its length, 0 on failure.
int getNotAfter(unsigned char*& p, unsigned* remaining);
// Applies a zone of a sign and four digits (hhmm) to the fields, giving UTC.
void toUtcTime(const char* zone, std::tm& fields);
// Number of length bytes (1 for the short form).
unsigned DER_lol(const unsigned char* node, unsigned remaining);
// The value length.
unsigned DER_lov(const unsigned char* node, unsigned remaining);
// First content byte; remaining is reduced by the tag and length bytes.
unsigned char* DER_CNode(unsigned char* node, unsigned* remaining);
// The following node; remaining is reduced by the whole node.
unsigned char* DER_SNode(unsigned char* node, unsigned* remaining);
