// How each dialog program decodes a hex argument: the widget program hands a C text or none
// on, the QML program an empty text for one that does not decode, the wx stand-in refuses it
// and keeps the bytes after a NUL.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "HexArgument.h"

namespace {

using Text = std::optional<std::string>;  // nothing: no text handed on, or the argument refused

struct HexCase {
    const char* name;
    std::string hex;
    Text widget;
    std::string qml;
    Text wx;
};
std::ostream& operator<<(std::ostream& out, const HexCase& c) {
    return out << c.name;
}

// Each program's use of the codec.
Text widgetDecodes(const std::string& hex) {
    const auto text = decodeHexArgument(hex.c_str(), HexNul::EndsText);
    return text ? Text(text->constData()) : std::nullopt;
}
std::string qmlDecodes(const std::string& hex) {
    return decodeHexArgument(hex.c_str(), HexNul::EndsText).value_or(QByteArray()).toStdString();
}
Text wxDecodes(const std::string& hex) {
    const auto bytes = decodeHexArgument(hex.c_str(), HexNul::Kept);
    return bytes ? Text(bytes->toStdString()) : std::nullopt;
}

class HexArgument : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexArgument, EachProgramsDecoding) {
    const HexCase& c = GetParam();
    EXPECT_EQ(widgetDecodes(c.hex), c.widget);
    EXPECT_EQ(qmlDecodes(c.hex), c.qml);
    EXPECT_EQ(wxDecodes(c.hex), c.wx);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Cases, HexArgument,
    ::testing::Values(HexCase{"upper_case", "4142", "AB", "AB", "AB"},
                      HexCase{"lower_case", "6a6b", "jk", "jk", "jk"}, HexCase{"empty", "", "", "", ""},
                      HexCase{"odd_length", "414", std::nullopt, "", std::nullopt},
                      HexCase{"bad_pair", "41ZZ", std::nullopt, "", std::nullopt},
                      HexCase{"one_bad_digit", "4G41", std::nullopt, "", std::nullopt},
                      HexCase{"embedded_nul", "410042", "A", "A", "A\0B"s},
                      HexCase{"high_bytes", "C3A9FF", "\xC3\xA9\xFF"s, "\xC3\xA9\xFF"s, "\xC3\xA9\xFF"s}),
    [](const auto& info) { return std::string(info.param.name); });

// Upper-case digits, every byte, and back again.
TEST(HexArgumentOut, EncodesEveryByteInUpperCase) {
    const QByteArray bytes("a\0\xC3\xA9\xFF", 5);
    EXPECT_EQ(encodeHexArgument(bytes), "6100C3A9FF");
    EXPECT_EQ(decodeHexArgument(encodeHexArgument(bytes).c_str(), HexNul::Kept), bytes);
    EXPECT_EQ(encodeHexArgument(QByteArray()), "");
}

}  // namespace
