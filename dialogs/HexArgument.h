// Texts that cross a dialog program's command line and result line as hex: two digits per
// byte, either case on the way in, upper case on the way out as the callers expect.
#pragma once

#include <QByteArray>

#include <optional>
#include <string>

// The widget and QML programs hand a decoded argument on as a C text, which ends at a NUL;
// the wx stand-in keeps every byte.
enum class HexNul { EndsText, Kept };

// The bytes, or nothing for an argument that is not whole pairs of hex digits.
std::optional<QByteArray> decodeHexArgument(const char* hex, HexNul nul);

std::string encodeHexArgument(const QByteArray& bytes);
