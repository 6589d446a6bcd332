/* Test helpers for key, signing and store tests: handles decoded from files
 * that the openssl command made, and command output. */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <openssl/ec.h>

#include "KvCryptOwners.h"
#include "KvXCrypt.h"
#include "fixtures.h"

namespace kvtest {

using Handle = kvx_handle_ptr;
using kvx_ec = kvx_ptr<EC_KEY, EC_KEY_free>;

/* The object of kind in a PEM (or DER with flags 0) file; null on failure. */
inline Handle load(int kind, const std::string& path, int flags = 0x2000) {
    const Bytes data = readFile(path);
    KvXCryptHandle* handle = nullptr;
    const int rc = KvXCrypt_DecodeObject(&handle, kind, data.data(), data.size(), flags, nullptr);
    EXPECT_EQ(rc, 0) << path;
    return Handle(handle);
}

/* Standard output of a shell command line (stderr discarded). */
inline std::string capture(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

inline std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

/* Makes a key pair with openssl: NAME.key (private PEM) and NAME.pub (public PEM). */
inline void makeKey(const TempDir& dir, const std::string& name, const std::string& genpkeyArgs) {
    ASSERT_TRUE(openssl(dir, "genpkey " + genpkeyArgs + " -out " + name + ".key"));
    ASSERT_TRUE(openssl(dir, "pkey -in " + name + ".key -pubout -out " + name + ".pub"));
}

}  // namespace kvtest
