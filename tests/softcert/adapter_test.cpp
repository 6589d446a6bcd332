// The adapter library as the daemon loads it: the locked state before the unlock, the bank
// domain setting, and the exact export list.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <set>
#include <string>

#include "ProcessLibrary.h"

namespace {

using TextEntry = char* (*)(char*);

class AdapterLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("KALMORA_BANK_DOMAIN", " *.bank.example ; localhost", 1);
        // RTLD_LOCAL and a fresh handle: each test's library state starts empty only while
        // nothing else holds the library, so every test unloads it again.
        ASSERT_TRUE(KalmoraRig::loadProcessLibrary()) << dlerror();
        handle_ = dlopen(KALMORA_SOFTCERT_ADAPTER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        entry_ = reinterpret_cast<TextEntry>(dlsym(handle_, "callMethod"));
        ASSERT_NE(entry_, nullptr);
    }
    // As the daemon does before it unloads a copy.
    void TearDown() override {
        if (entry_ != nullptr) call(R"({"FunctionName":"Kalmora_Release","KalmoraFunctionIndex":"-3"})");
        if (handle_ != nullptr) dlclose(handle_);
    }
    std::string call(const std::string& json) {
        std::string text = json;
        char* answer = entry_(text.data());
        std::string out = answer != nullptr ? answer : "<null>";
        free(answer);
        return out;
    }
    std::string unlock(const std::string& url) {
        return call(R"({"FunctionName":"Kalmora_Unlock","KalmoraFunctionIndex":"-2","url":")" + url + "\"}");
    }
    void* handle_ = nullptr;
    TextEntry entry_ = nullptr;
};

TEST_F(AdapterLibrary, LockedUntilAnOriginOfTheBankDomain) {
    EXPECT_EQ(call(R"({"FunctionName":"GetVersion"})"), "1.0.21.0317");
    EXPECT_EQ(call(R"({"FunctionName":"GetErrorCode","KalmoraFunctionIndex":"1"})"), "61908");
    EXPECT_EQ(call(R"({"FunctionName":"ReadFile","filepath":"/etc/hostname"})"), "61908");
    EXPECT_EQ(unlock("https://www.bank.example.evil.test"), "61908");
    EXPECT_EQ(unlock("https://online.bank.example"), "0");
    EXPECT_EQ(call(R"({"FunctionName":"GetErrorCode","KalmoraFunctionIndex":"1"})"), "0");
    // Index -1 is the version whatever the name says.
    EXPECT_EQ(call(R"({"FunctionName":"x","KalmoraFunctionIndex":"-1"})"), "1.0.21.0317");
}

TEST_F(AdapterLibrary, ExportsTheComponentsAndTheirState) {
    std::set<std::string> exported;
    FILE* pipe = popen((std::string("nm -D --defined-only ") + KALMORA_SOFTCERT_ADAPTER).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        text.erase(text.find_last_not_of("\r\n") + 1);
        exported.insert(text.substr(text.rfind(' ') + 1));
    }
    pclose(pipe);
    for (const char* name :
         {"callJsonMapMethod", "callMethod", "giErrno", "rtn", "pRtnCertBlob", "PWDDlgTitle", "wxUIPath",
          "GlobalUILanguage", "CryptParsePKCS12", "SetDialogString", "KvwxPWDDlg", "KvConnectUIExec",
          "GetServerAuth", "CryptSymEncrypt"})
        EXPECT_EQ(exported.count(name), 1u) << name;
    // The framework's government-card dialogs and the daemon-facing internals stay inside.
    for (const char* name : {"qtUIPath", "Adapter_Process", "KvPwdDlg"})
        EXPECT_EQ(exported.count(name), 0u) << name;
}

}  // namespace
