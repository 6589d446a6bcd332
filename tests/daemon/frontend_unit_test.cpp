// The front end's library logger: a message that the HTTP library repeats at once (a failing
// accept is retried in a loop) is written once per interval, not once per attempt.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "../util/UtilTestSupport.h"
#include "Kalmora.h"

namespace {

void logged(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    MHD_Logger(nullptr, format, arguments);
    va_end(arguments);
}

size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST(LibraryLogger, RepeatedMessageIsWrittenOncePerInterval) {
    const std::string out = utiltest::captureStdout([] {
        for (int i = 0; i < 1000; ++i) logged("Error accepting connection: %s\n", "Too many open files");
        logged("Other message %d\n", 7);
    });
    EXPECT_EQ(count(out, "Error accepting connection: Too many open files\n"), 1u) << out;
    EXPECT_EQ(count(out, "Other message 7\n"), 1u) << out;
}

}  // namespace
