// SoftHSM2 token rig: a private token folder, its conf and the token made by
// scripts/make-test-token, and the command-line tools run against it.
#include "SoftHsmRig.h"

#include <cstdlib>

#include "RigProcess.h"

namespace KalmoraRig {

// Each object has the token script fill its own folder, then points SOFTHSM2_CONF at the conf
// there, so programs started through tool() and run() find that token. The variable is
// process-wide, so overlapping objects must be destroyed in reverse order of creation for the
// right value to come back.
const char* SoftHsmToken::module() {
    return "/usr/lib/softhsm/libsofthsm2.so";
}

SoftHsmToken::SoftHsmToken() : SoftHsmToken(Options{}) {}

SoftHsmToken::SoftHsmToken(const Options& options) : options_(options), folder_("kalmora-softhsm") {
    if (const char* old = getenv("SOFTHSM2_CONF")) {
        // The flag tells a variable that was unset from one that was empty; the text is copied
        // because the later setenv may invalidate getenv's pointer.
        hadConf_ = true;
        previousConf_ = old;
    }
    std::vector<std::string> argv{KALMORA_MAKE_TEST_TOKEN, "--label", options_.label,  "--so-pin",
                                  options_.soPin,          "--pin",   options_.userPin};
    if (!options_.cardObjects) argv.push_back("--empty");
    argv.push_back(folder());
    Result made = run(argv);
    // Failure does not throw: the prefix keeps why_ non-empty even if the script printed nothing,
    // so ready() turns false.
    if (made.status != 0) why_ = "make-test-token: " + made.out;
    setenv("SOFTHSM2_CONF", file("softhsm2.conf").c_str(), 1);
}

SoftHsmToken::~SoftHsmToken() {
    if (hadConf_)
        setenv("SOFTHSM2_CONF", previousConf_.c_str(), 1);
    else
        unsetenv("SOFTHSM2_CONF");
}

SoftHsmToken::Result SoftHsmToken::tool(const std::vector<std::string>& args, bool login) const {
    std::vector<std::string> argv{"pkcs11-tool", "--module", module(), "--token-label", options_.label};
    if (login) argv.insert(argv.end(), {"--login", "--pin", options_.userPin});
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, folder());
}

SoftHsmToken::Result SoftHsmToken::run(const std::vector<std::string>& argv, const std::string& folder) {
    ChildSetup setup;
    setup.directory = folder;
    return runCaptured(argv, setup, true);
}

}  // namespace KalmoraRig
