// Small helpers shared by the utility library's tests: console capture and shell commands.
#pragma once

#include <gtest/gtest.h>

#include "TempDir.h"

using KalmoraRig::TempDir;

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace utiltest {

// Everything the call writes to standard output. GoogleTest prints a failure's message
// there too: when an assertion inside the call failed, the captured text is shown again,
// so the values and the message are not lost with the capture.
inline std::string captureStdout(const std::function<void()>& call) {
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    const int partsBefore = result->total_part_count();
    fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    if (result->total_part_count() > partsBefore && testing::Test::HasFailure())
        std::printf("---- output captured around the failure ----\n%s----\n", out.c_str());
    return out;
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
