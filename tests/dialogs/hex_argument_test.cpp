// How each dialog program decodes a hex argument: the widget program hands a C text or none
// on, the QML program an empty text for one that does not decode, the wx stand-in refuses it.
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

Text widgetDecodes(const std::string& hex) {
    const auto text = widgetHexArgument(hex.c_str());
    return text ? Text(text.get()) : std::nullopt;
}
Text wxDecodes(const std::string& hex) {
    QByteArray bytes;
    if (!wxHexArgument(QString::fromStdString(hex), bytes)) return std::nullopt;
    return bytes.toStdString();
}

class HexArgument : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexArgument, EachProgramsDecoding) {
    const HexCase& c = GetParam();
    EXPECT_EQ(widgetDecodes(c.hex), c.widget);
    EXPECT_EQ(qmlHexArgument(c.hex.c_str()).toStdString(), c.qml);
    EXPECT_EQ(wxDecodes(c.hex), c.wx);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Cases, HexArgument,
    ::testing::Values(HexCase{"UpperCase", "4142", "AB", "AB", "AB"},
                      HexCase{"LowerCase", "6a6b", "jk", "jk", "jk"}, HexCase{"Empty", "", "", "", ""},
                      HexCase{"OddLength", "414", std::nullopt, "", std::nullopt},
                      HexCase{"BadPair", "41ZZ", std::nullopt, "", std::nullopt},
                      HexCase{"OneBadDigit", "4G41", std::nullopt, "", "\x04\x41"s},
                      HexCase{"EmbeddedNul", "410042", "A", "A", "A\0B"s},
                      HexCase{"HighBytes", "C3A9FF", "\xC3\xA9\xFF"s, "\xC3\xA9\xFF"s, "\xC3\xA9\xFF"s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
