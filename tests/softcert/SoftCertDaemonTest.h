// Fixture of the software-certificate adapter's black-box tests: the real adapter installed in
// both allowed folders of a daemon in a private namespace, a page of an allowed origin, and
// certificates, keys and PKCS#12 files made with the openssl command in a work folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonTest.h"
#include "TempDir.h"

using KalmoraRig::post;

constexpr const char* kPage = "https://www.bank.example";
constexpr const char* kBankDomain = "*.bank.example";
constexpr const char* kVersion = "1.0.21.0317";

// The openssl command; its output, failing the test when it fails.
inline std::string openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    KalmoraRig::Command c = KalmoraRig::run(argv);
    std::string line;
    for (const auto& a : args) line += " " + a;
    EXPECT_EQ(c.status, 0) << "openssl" << line;
    return c.out;
}
inline int opensslStatus(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return KalmoraRig::run(argv).status;
}

// Base64 lines (or any text with line breaks) framed as PEM for the openssl command.
inline std::string pem(const std::string& label, const std::string& base64Lines) {
    std::string body = base64Lines;
    if (!body.empty() && body.back() != '\n') body += "\n";
    return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

// A member whose value may hold line breaks: sent Base64-encoded with the map's Base64 flag.
inline Members textMember(const std::string& name, const std::string& value) {
    return {{name, KalmoraRig::base64(value)}, {name + "_KalmoraBase64Flag", "true"}};
}

class SoftCertTest : public DaemonTest {
  protected:
    Daemon::Options options() override {
        Daemon::Options o;
        o.adapters = {{"Rendwick", "RendwickKvCryptAdapter"}, {"BankRendwick", "RendwickKvCryptAdapter"}};
        o.adapterFile = KALMORA_SOFTCERT_ADAPTER;
        o.environment = {std::string("KALMORA_BANK_DOMAIN=") + bankDomain()};
        o.programs = programs();
        return o;
    }
    virtual std::string bankDomain() { return kBankDomain; }
    virtual std::vector<std::pair<std::string, std::string>> programs() { return {}; }

    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        work = "/tmp/softcert-work";
        std::filesystem::create_directories(work);
        writeAll(file("ext.cnf"), "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment\n");
    }

    std::string file(const std::string& name) const { return work + "/" + name; }

    // Opens a session of the adapter by its folder and name (or by the members given).
    std::string open(Members how = {{"LibDir", "Rendwick"}, {"ComName", "RendwickKvCryptAdapter"}}) {
        Members members{{"FunctionName", "GetVersion"}, {"minServerVersion", "1.3.23.1214"}};
        members.insert(members.end(), how.begin(), how.end());
        Reply reply = post(json(members), kPage);
        EXPECT_EQ(reply.result(), kVersion) << reply.body;
        return reply.json["SessionID"];
    }

    Reply call(const std::string& session, const std::string& function, const Members& more = {}) {
        return post(json(onSession(session, function, more)), kPage);
    }
    std::string result(const std::string& session, const std::string& function, const Members& more = {}) {
        return call(session, function, more).result();
    }

    // A test CA and a user certificate with its key issued by it, as PEM files.
    void makeUser(const std::string& name, const std::string& subject = "/CN=Kalmora User/O=Bank") {
        if (!std::filesystem::exists(file("ca.pem")))
            openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out",
                     file("ca.pem"), "-subj", "/CN=Kalmora Test CA", "-days", "30"});
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", file(name + ".key"), "-out",
                 file(name + ".csr"), "-subj", subject});
        openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                 "-set_serial", "0x1A2B3C4D5E", "-days", "30", "-out", file(name + ".pem"), "-extfile",
                 file("ext.cnf")});
    }
    // A PKCS#12 file of the user's key and certificate, by the openssl command.
    std::string makePfx(const std::string& name, const std::string& password, bool legacy) {
        std::vector<std::string> args{"pkcs12",   "-export",           "-inkey", file(name + ".key"),
                                      "-in",      file(name + ".pem"), "-out",   file(name + ".pfx"),
                                      "-passout", "pass:" + password};
        if (legacy) args.insert(args.begin() + 1, {"-legacy"});
        openssl(args);
        return file(name + ".pfx");
    }

    std::string work;
};
