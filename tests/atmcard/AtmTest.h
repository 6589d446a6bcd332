// Fixtures of the chip-ATM-card tests: pcscd with the virtual reader in a private
// namespace, a virtual chip ATM card (or a scripted one), fake dialog programs written into
// a working folder, and the settings the MAC and the reader list need.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CommandHex.h"
#include "FakeDialog.h"
#include "PcscRig.h"
#include "TempDir.h"

namespace atmtest {

// Test values of the deployment settings.
constexpr const char* kAKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr const char* kBKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0";
constexpr const char* kInfix = "Kv";
constexpr const char* kSalt = "0102030405060708";
constexpr const char* kClassId = "6A1F2C3D-4E5F-4061-8273-94A5B6C7D8E9";
constexpr const char* kClassName = "KvWebATMReaders!";
constexpr const char* kTacKey = "0123456789ABCDEFFEDCBA98765432100011223344556677";

inline std::vector<std::string> settings() {
    return {std::string("KALMORA_MAC_AKEY=") + kAKey,
            std::string("KALMORA_MAC_BKEY=") + kBKey,
            std::string("KALMORA_ATM_ADV_INFIX=") + kInfix,
            std::string("KALMORA_ATM_ADV_SALT=") + kSalt,
            std::string("KALMORA_ATM_ADV_CLASS_ID=") + kClassId,
            std::string("KALMORA_ATM_ADV_CLASS_NAME=") + kClassName};
}

inline void applySettings() {
    for (const std::string& s : settings()) {
        size_t eq = s.find('=');
        setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
    }
}

// Runs a shell command line and answers its output.
inline std::string shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
    return out;
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The advanced-reader list as the bank's side encrypts it with the test settings, made by the
// openssl command in the given folder: Base64 of the triple-DES cipher text.
inline std::string encryptedReaderList(const std::string& folder, const std::string& plain) {
    std::string joined = std::string(kClassId) + kInfix + kClassName;
    std::string keyText = trimmed(
        shell("printf '%s' '" + joined.substr(0, 63) + "' | openssl dgst -sha1 -binary | base64 -w0"));
    std::string key = trimmed(shell("openssl kdf -keylen 24 -kdfopt digest:SHA1 -kdfopt pass:" + keyText +
                                    " -kdfopt hexsalt:" + kSalt + " -kdfopt iter:1 PBKDF2 | tr -d ':'"));
    std::string in = folder + "/reader-list";
    std::ofstream(in, std::ios::binary) << plain;
    return trimmed(
        shell("openssl enc -des-ede3-cbc -K " + key + " -iv 0000000000000000 -in " + in + " | base64 -w0"));
}

using KalmoraRig::FakeDialog;
using KalmoraRig::recordedRuns;

}  // namespace atmtest

// pcscd per test; cards made by the test. The working folder holds ./KvMess_qt and
// ./Lib/KvMess_wx.
class AtmCardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPcscNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        atmtest::applySettings();
        pcscd = std::make_unique<KalmoraRig::Pcscd>();
        ASSERT_TRUE(pcscd->running());
        work = std::make_unique<KalmoraRig::TempDir>("kalmora-atm");
        folder = work->path();
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
    }
    void TearDown() override {
        if (folder.empty()) return;
        std::filesystem::current_path(previous);
    }
    std::unique_ptr<KalmoraRig::VirtualCard> atmCard(std::vector<std::string> arguments = {}, int reader = 0,
                                                     bool inserted = true) {
        KalmoraRig::VirtualCard::Options options;
        options.reader = reader;
        options.inserted = inserted;
        options.card = {"atm"};
        options.card.insert(options.card.end(), arguments.begin(), arguments.end());
        auto card = std::make_unique<KalmoraRig::VirtualCard>(options);
        EXPECT_TRUE(card->running());
        return card;
    }
    std::unique_ptr<KalmoraRig::VirtualCard> scriptedCard(const std::string& script) {
        KalmoraRig::VirtualCard::Options options;
        options.script = script;
        auto card = std::make_unique<KalmoraRig::VirtualCard>(options);
        EXPECT_TRUE(card->running());
        return card;
    }
    void dialogs(const atmtest::FakeDialog& qt, const atmtest::FakeDialog& wx = {}) {
        qt.write(folder + "/KvMess_qt", record());
        wx.write(folder + "/Lib/KvMess_wx", record());
    }
    std::string record() const { return folder + "/dialog-runs"; }
    std::vector<std::vector<std::string>> runs() const { return atmtest::recordedRuns(record()); }

    std::unique_ptr<KalmoraRig::Pcscd> pcscd;
    std::unique_ptr<KalmoraRig::TempDir> work;
    std::string folder;
    std::filesystem::path previous;
};
