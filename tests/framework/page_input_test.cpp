// The page-input pieces both signing adapters share: the secret from the page or the
// password window, page data as bytes, and a certificate's serial as hex.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "PageInput.h"
#include "Tool.h"

namespace {

// Checks how page input becomes secrets, bytes and serial text. Two fake password windows count
// their calls in windowCalls and either hand over a text or report a cancel, so a test sees both
// the result and whether the window was asked. The counter is shared and must be zeroed before
// each case. Certificates are made by running the openssl command line tool.
int windowCalls = 0;

int typedInWindow(char** typed) {
    ++windowCalls;
    *typed = newMem("typed 1234");
    return 0;
}
int cancelledWindow(char** typed) {
    ++windowCalls;
    *typed = nullptr;
    return 5070;
}

TEST(PageSecret, PageFirstThenTheWindow) {
    struct Case {
        const char* given;
        Kalmora::SecretDialog dialog;
        int code;
        const char* secret;
        int calls;
    };
    // An empty page value counts as none, like null, and a cancelled window's code comes back
    // unchanged.
    const Case cases[] = {
        {"page pin", typedInWindow, 0, "page pin", 0},
        {"", typedInWindow, 0, "typed 1234", 1},
        {nullptr, typedInWindow, 0, "typed 1234", 1},
        {nullptr, cancelledWindow, 5070, "", 1},
    };
    for (const Case& c : cases) {
        windowCalls = 0;
        Kalmora::WipedString secret;
        EXPECT_EQ(Kalmora::pageSecret(c.given, c.dialog, secret), c.code) << c.secret;
        EXPECT_EQ(secret, c.secret);
        EXPECT_EQ(windowCalls, c.calls) << c.secret;
    }
}

TEST(PageBytes, PlainTextOrBase64WithNulBytesKept) {
    Kalmora::WipedBytes bytes;
    ASSERT_EQ(Kalmora::pageBytes("AGEA", false, bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "AGEA");
    ASSERT_EQ(Kalmora::pageBytes("AGEA", true, bytes), 0);
    // "AGEA" decodes to the bytes 00 61 00; the length 3 is spelled out because a plain literal
    // would end at its first NUL.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("\0a\0", 3));
}

std::string certificateWithSerial(const char* serial) {
    const std::string command = std::string(
                                    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                    "-keyout /dev/null -subj /CN=serial -days 1 -set_serial ") +
                                serial + " 2>/dev/null";
    std::string pem;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) pem.append(buffer, read);
        pclose(pipe);
    }
    return pem;
}

TEST(CertSerialHex, UpperCasePairsCutToTheLimit) {
    const std::string pem = certificateWithSerial("0x1a2b3c4d5e");
    // Without a working openssl command the text is empty, so the test stops here.
    ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
    // The limit counts bytes, not digits: 3 keeps 1A2B3C, six digits of the five-byte serial.
    for (auto [limit, expected] : {std::pair<size_t, const char*>{64, "1A2B3C4D5E"}, {3, "1A2B3C"}}) {
        char* hex = nullptr;
        ASSERT_EQ(Kalmora::certSerialHex(pem.c_str(), 0, limit, &hex), 0);
        EXPECT_STREQ(hex, expected);
        std::free(hex);
    }
    char* hex = nullptr;
    EXPECT_NE(Kalmora::certSerialHex("not a certificate", 0, 64, &hex), 0);
    // A failure leaves the output pointer null, so there is nothing to free.
    EXPECT_EQ(hex, nullptr);
}

}  // namespace
