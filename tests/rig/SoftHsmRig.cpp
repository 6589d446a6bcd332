// SoftHSM2 token rig: a private token folder and conf, the token initialised by
// softhsm2-util, and the command-line tools run against it.
#include "SoftHsmRig.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "RigProcess.h"

namespace KalmoraRig {

std::string besideProgram(const std::string& library) {
    namespace fs = std::filesystem;
    const fs::path link = fs::read_symlink("/proc/self/exe").parent_path() / fs::path(library).filename();
    // Test programs of one folder run side by side: the first one's link serves all.
    std::error_code ignored;
    if (!fs::is_symlink(link, ignored)) fs::create_symlink(library, link, ignored);
    return link.string();
}

const char* SoftHsmToken::module() {
    static const std::string beside = besideProgram("/usr/lib/softhsm/libsofthsm2.so");
    return beside.c_str();
}

SoftHsmToken::SoftHsmToken() : SoftHsmToken(Options{}) {}

SoftHsmToken::SoftHsmToken(const Options& options) : options_(options), folder_("kalmora-softhsm") {
    std::filesystem::create_directories(file("tokens"));
    const std::string conf = file("softhsm2.conf");
    std::ofstream(conf) << "directories.tokendir = " << folder() << "/tokens\n"
                        << "objectstore.backend = file\nlog.level = ERROR\n";
    if (const char* old = getenv("SOFTHSM2_CONF")) {
        hadConf_ = true;
        previousConf_ = old;
    }
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    Result init = run({"softhsm2-util", "--init-token", "--free", "--label", options_.label, "--so-pin",
                       options_.soPin, "--pin", options_.userPin});
    if (init.status != 0) why_ = "softhsm2-util --init-token: " + init.out;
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
