// Fixture of the black-box daemon tests: a private namespace per test process and a freshly
// installed daemon per test, with small builders for the page's requests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DaemonRig.h"

using KalmoraRig::Daemon;
using KalmoraRig::json;
using KalmoraRig::Members;
using KalmoraRig::Reply;

// An opening request for the test adapter installed as Rendwick/RendwickKvCryptAdapter.
inline Members opening(const std::string& functionName, Members more = {}) {
    Members members{{"FunctionName", functionName},
                    {"LibDir", "Rendwick"},
                    {"ComName", "RendwickKvCryptAdapter"},
                    {"minServerVersion", "1.3.23.1214"}};
    members.insert(members.end(), more.begin(), more.end());
    return members;
}

inline Members onSession(const std::string& sessionId, const std::string& functionName, Members more = {}) {
    Members members{{"SessionId", sessionId}, {"FunctionName", functionName}};
    members.insert(members.end(), more.begin(), more.end());
    return members;
}

class DaemonTest : public ::testing::Test {
  protected:
    virtual Daemon::Options options() { return {}; }
    // Runs before the daemon starts: a test may prepare /tmp here.
    virtual void prepare() {}

    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPrivateNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        std::filesystem::remove_all("/tmp/BankRendwickKalmora");
        prepare();
        daemon = std::make_unique<Daemon>(options());
        ASSERT_TRUE(daemon->running()) << daemon->consoleTail();
    }

    // The daemon must end cleanly; a test may have ended it itself.
    // A failed test shows the end of the daemon's console.
    void TearDown() override {
        if (!daemon) return;
        EXPECT_EQ(daemon->stopCleanly(true), "");
        if (HasFailure()) std::cout << daemon->consoleTail();
    }

    // Opens a session by "KalmoraEcho" and answers its id.
    std::string openSession(const std::string& origin = "https://localhost:8443", Members more = {}) {
        Reply reply = KalmoraRig::post(json(opening("KalmoraEcho", std::move(more))), origin);
        EXPECT_EQ(reply.result(), "0") << reply.body;
        return reply.json["SessionID"];
    }

    std::unique_ptr<Daemon> daemon;
};

// A daemon whose wall clock libfaketime moves by the offset in a file, read afresh on every
// call; its steady clock is left alone.
class FakedClockTest : public DaemonTest {
  protected:
    void SetUp() override {
#ifdef KALMORA_TSAN_BUILD
        GTEST_SKIP() << "libfaketime does not work under the thread sanitizer";
#endif
        DaemonTest::SetUp();
    }
    Daemon::Options options() override {
        setClock("+0");
        Daemon::Options o;
        o.environment = {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                         "FAKETIME_TIMESTAMP_FILE=" + clockFile, "FAKETIME_NO_CACHE=1",
                         "FAKETIME_DONT_FAKE_MONOTONIC=1",
                         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:intercept_tls_get_addr=0"};
        return o;
    }
    void setClock(const char* offset) {
        std::ofstream(clockFile) << offset;
    }
    const std::string clockFile = "/tmp/kalmora-test-clock";
};
