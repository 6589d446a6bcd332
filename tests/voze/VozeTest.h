// Fixtures of the government-card tests: a SoftHSM2 token holding "cert1" and its key (same
// CKA_ID) and a second certificate with its key, government-style certificates in the token
// folder (all made by scripts/make-test-token), and the shell recipes that check our output
// from outside.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SoftHsmRig.h"
#include "TempDir.h"

namespace vozetest {

constexpr const char* kPin = "739514";
constexpr const char* kAKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr const char* kBKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0";
constexpr const char* kGuid = "6A1F2C3D-4E5F-4061-8273-94A5B6C7D8E9";
constexpr const char* kWord = "VozeReaders1";
constexpr const char* kJoin = "Gv";
constexpr const char* kSalt = "0102030405060708";

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A shell command line run in folder; its standard output (standard error with "2>&1").
inline std::string shell(const std::string& folder, const std::string& command) {
    std::string out;
    FILE* p = popen(("cd '" + folder + "' && " + command).c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
    return out;
}

// The PEM texts of a listing ("PEM;PEM;"), sorted: the token's object order is its own.
inline std::vector<std::string> listed(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = text.find(';', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    std::sort(out.begin(), out.end());
    return out;
}

// The settings the adapter reads, as "NAME=value".
inline std::vector<std::string> settings() {
    return {
        std::string("KALMORA_MAC_AKEY=") + kAKey,         std::string("KALMORA_MAC_BKEY=") + kBKey,
        std::string("KALMORA_SERVER_AUTH_GUID=") + kGuid, std::string("KALMORA_SERVER_AUTH_WORD=") + kWord,
        std::string("KALMORA_SERVER_AUTH_JOIN=") + kJoin, std::string("KALMORA_SERVER_AUTH_SALT=") + kSalt};
}

// The token and the certificate files in its folder: cert1 (citizen, signing) and enc
// (encryption) on the token with their keys; org and plain only as files (NAME.pem).
class VozeToken {
  public:
    VozeToken() {
        KalmoraRig::SoftHsmToken::Options options;
        options.label = "VozeCard";
        options.userPin = kPin;
        options.cardObjects = true;
        token_ = std::make_unique<KalmoraRig::SoftHsmToken>(options);
    }
    bool ready() const { return token_->ready() && !readAll(file("cert1.der")).empty(); }
    const std::string& folder() const { return token_->folder(); }
    std::string file(const std::string& name) const { return token_->file(name); }
    const KalmoraRig::SoftHsmToken& token() const { return *token_; }
    // The certificate as one line of Base64, as a page passes it.
    std::string base64(const std::string& name) const {
        return trimmed(shell(folder(), "base64 -w0 " + name + ".der"));
    }

  private:
    std::unique_ptr<KalmoraRig::SoftHsmToken> token_;
};

}  // namespace vozetest
