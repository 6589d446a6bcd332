// Small helpers shared by the utility library's tests: console capture and shell commands.
#pragma once

#include <gtest/gtest.h>

#include "TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace utiltest {

// Everything the call writes to standard output.
inline std::string captureStdout(const std::function<void()>& call) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Standard output of a shell command line built by the test itself.
inline std::string runCommand(const std::string& commandLine) {
    std::string out;
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

}  // namespace utiltest
