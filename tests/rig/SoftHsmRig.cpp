// SoftHSM2 token rig: a private token folder and conf, the token initialised by
// softhsm2-util, and the command-line tools run against it.
#include "SoftHsmRig.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "RigProcess.h"

extern char** environ;

namespace KalmoraRig {

const char* SoftHsmToken::module() {
    return "/usr/lib/softhsm/libsofthsm2.so";
}

SoftHsmToken::SoftHsmToken() : SoftHsmToken(Options{}) {}

SoftHsmToken::SoftHsmToken(const Options& options) : options_(options) {
    char name[] = "/tmp/kalmora-softhsm-XXXXXX";
    if (!mkdtemp(name)) {
        why_ = "mkdtemp failed";
        return;
    }
    folder_ = name;
    std::filesystem::create_directories(folder_ + "/tokens");
    const std::string conf = folder_ + "/softhsm2.conf";
    std::ofstream(conf) << "directories.tokendir = " << folder_ << "/tokens\n"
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
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

SoftHsmToken::Result SoftHsmToken::tool(const std::vector<std::string>& args, bool login) const {
    std::vector<std::string> argv{"pkcs11-tool", "--module", module(), "--token-label", options_.label};
    if (login) argv.insert(argv.end(), {"--login", "--pin", options_.userPin});
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, folder_);
}

SoftHsmToken::Result SoftHsmToken::run(const std::vector<std::string>& argv, const std::string& folder) {
    Result result;
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return result;
    std::vector<std::string> args = argv;
    std::vector<char*> list;
    for (std::string& arg : args) list.push_back(arg.data());
    list.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, list[0], &actions, nullptr, list.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned == 0) result.status = collectChild(pid, fds[0], result.out);
    close(fds[0]);
    return result;
}

}  // namespace KalmoraRig
