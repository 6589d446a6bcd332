// Fixtures of the government-card tests: a SoftHSM2 token holding "cert1" and its key (same
// CKA_ID) and a second certificate with its key, government-style certificates made with
// openssl in the token folder, and the shell recipes that check our output from outside.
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

// openssl configuration of the test certificates: key usages and the government attributes.
constexpr const char* kCertConfig =
    "[req]\ndistinguished_name=dn\n[dn]\n"
    "[citizen]\nkeyUsage=critical,digitalSignature,nonRepudiation\n2.5.29.9=ASN1:SEQUENCE:citizen_sda\n"
    "[citizen_sda]\na1=SEQUENCE:citizen_type\na2=SEQUENCE:citizen_tail\n"
    "[citizen_type]\ntype=OID:2.16.886.1.100.2.1\nvalues=SET:citizen_type_v\n"
    "[citizen_type_v]\nv=OID:2.16.886.1.100.3.1.1\n"
    "[citizen_tail]\ntype=OID:2.16.886.1.100.2.51\nvalues=SET:citizen_tail_v\n"
    "[citizen_tail_v]\nv=PRINTABLESTRING:5678\n"
    "[encrypt]\nkeyUsage=critical,keyEncipherment,dataEncipherment\n2.5.29.9=ASN1:SEQUENCE:enc_sda\n"
    "[enc_sda]\na1=SEQUENCE:enc_type\n"
    "[enc_type]\ntype=OID:2.16.886.1.100.2.1\nvalues=SET:enc_type_v\n[enc_type_v]\nv=OID:2.16.886.1.100.3.9."
    "9\n"
    "[org]\nkeyUsage=digitalSignature\n2.5.29.9=ASN1:SEQUENCE:org_sda\n"
    "[org_sda]\na1=SEQUENCE:org_type\na2=SEQUENCE:org_id\na3=SEQUENCE:org_entity\na4=SEQUENCE:org_rank\n"
    "[org_type]\ntype=OID:2.16.886.1.100.2.1\nvalues=SET:org_type_v\n[org_type_v]\nv=OID:2.16.886.1.100.3.2."
    "49\n"
    "[org_id]\ntype=OID:2.16.886.1.100.2.101\nvalues=SET:org_id_v\n[org_id_v]\nv=UTF8String:98765432\n"
    "[org_entity]\ntype=OID:2.16.886.1.100.2.102\nvalues=SET:org_entity_v\n"
    "[org_entity_v]\nv=OID:2.16.886.1.100.4.7\n"
    "[org_rank]\ntype=OID:2.16.886.1.100.2.2\nvalues=SET:org_rank_v\n[org_rank_v]\nv=UTF8String:A1\n"
    "[plain]\nbasicConstraints=CA:FALSE\n";

// The token and the certificate files in its folder: cert1 (citizen, signing) and enc
// (encryption) on the token with their keys; org and plain only as files (NAME.pem).
class VozeToken {
  public:
    VozeToken() {
        KalmoraRig::SoftHsmToken::Options options;
        options.label = "VozeCard";
        options.userPin = kPin;
        token_ = std::make_unique<KalmoraRig::SoftHsmToken>(options);
        if (!token_->ready()) return;
        writeAll(file("certs.cnf"), kCertConfig);
        for (const char* name : {"cert1", "enc", "org", "plain"}) {
            const std::string section = std::string(name) == "cert1" ? "citizen"
                                        : name == std::string("enc") ? "encrypt"
                                                                     : name;
            shell(folder(), std::string("openssl req -x509 -newkey rsa:2048 -nodes -keyout ") + name +
                                ".key -subj /CN=" + name + " -days 30 -config certs.cnf -extensions " +
                                section + " -out " + name + ".pem 2>&1 && openssl x509 -in " + name +
                                ".pem -outform DER -out " + name + ".der");
        }
        put("enc", "02");
        put("cert1", "01");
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
    void put(const std::string& name, const std::string& id) {
        token_->tool({"--write-object", file(name + ".key"), "--type", "privkey", "--id", id, "--label",
                      name + "-key"});
        token_->tool({"--write-object", file(name + ".der"), "--type", "cert", "--id", id, "--label", name});
    }
    std::unique_ptr<KalmoraRig::SoftHsmToken> token_;
};

}  // namespace vozetest
