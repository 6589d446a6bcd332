// Linux: posix_spawn with a working-directory action; a child is reaped by waitpid, any
// other process is watched through kill(pid, 0).
#include "ProgramControl.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

extern char** environ;

pid_t kalmoraStartProgram(const char* path) {
    if (!path || !*path) return -1;
    std::string program(path);
    std::string folder = program.substr(0, program.rfind('/'));
    if (folder.empty()) folder = "/";
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // The caller may block the signals it handles in its event loop; the program must not
    // inherit that, or it could not be ended by SIGTERM.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

bool kalmoraKillProgram(pid_t pid, int milliseconds) {
    if (pid <= 0) return true;
    if (kill(pid, SIGKILL) != 0 && errno == ESRCH) {
        waitpid(pid, nullptr, WNOHANG);
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        pid_t reaped = waitpid(pid, nullptr, WNOHANG);
        if (reaped == pid) return true;
        if (reaped < 0 && errno == ECHILD && kill(pid, 0) != 0 && errno == ESRCH) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
