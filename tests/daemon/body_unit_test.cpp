// The request body block: a body without a declared length grows and keeps its bytes, and
// what is handed on is the very text, closed by a NUL, ready to be decoded in place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KalmoraBody.h"

namespace {

TEST(RequestBody, GrowsWithoutADeclaredLengthAndHandsOnItsText) {
    RequestBody body;
    std::string expected;
    for (int piece = 0; piece < 200; ++piece) {
        const std::string bytes(piece * 37 % 8192 + 1, static_cast<char>('a' + piece % 26));
        ASSERT_TRUE(body.append(bytes.data(), bytes.size()));
        expected += bytes;
    }
    EXPECT_EQ(body.size(), expected.size());
    char* text = body.release();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), expected);
    free(text);
    EXPECT_EQ(body.size(), 0u);
}

TEST(RequestBody, ReservedRoomTakesTheBodyAndAnEmptyOneIsAnEmptyText) {
    RequestBody body;
    ASSERT_TRUE(body.append("", 0));  // nothing, before there is a block
    ASSERT_TRUE(body.reserve(6));
    ASSERT_TRUE(body.append("abc", 3));
    ASSERT_TRUE(body.append("def", 3));
    char* text = body.release();
    EXPECT_STREQ(text, "abcdef");
    free(text);
    char* empty = body.release();
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
}

}  // namespace
