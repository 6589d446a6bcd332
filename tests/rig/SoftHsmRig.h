// Test rig for PKCS#11: a SoftHSM2 token of its own in a temp folder, made by
// scripts/make-test-token as a developer makes one (its conf exported as SOFTHSM2_CONF
// for this process and its children), and pkcs11-tool run against it with the output
// captured.
#pragma once

#include <string>
#include <vector>

#include "RigProcess.h"
#include "TempDir.h"

namespace KalmoraRig {

class SoftHsmToken {
  public:
    struct Options {
        std::string label = "KalmoraTest";
        std::string soPin = "12345678";
        std::string userPin = "123456";
        // The government card's certificates and keys ("cert1", "enc"; their files and
        // org.pem, plain.pem in the folder), else an empty token.
        bool cardObjects = false;
    };
    // Standard output and standard error together.
    using Result = Command;

    SoftHsmToken();
    explicit SoftHsmToken(const Options& options);
    // Removes the token folder and restores the SOFTHSM2_CONF seen before.
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    // False (with the reason) when the token could not be made.
    bool ready() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    const Options& options() const { return options_; }
    const std::string& folder() const { return folder_.path(); }
    std::string file(const std::string& name) const { return folder_.file(name); }
    static const char* module();

    // pkcs11-tool --module M --token-label L [--login --pin P] ARGS.
    Result tool(const std::vector<std::string>& args, bool login = true) const;
    // Any program, run in the token folder with the token's conf.
    static Result run(const std::vector<std::string>& argv, const std::string& folder = "");

  private:
    Options options_;
    TempDir folder_;
    std::string why_;
    std::string previousConf_;
    bool hadConf_ = false;
};

}  // namespace KalmoraRig
