// Console user: the answer follows the seat file as logind rewrites it, though the file is
// read only after a change, by the watch's own thread. Runs in a child with a private mount of the seat
// folder.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ConsoleUser.h"

namespace {

constexpr const char* SeatFolder = "/run/systemd/seats";

// Writes the seat file as logind does: a temp file renamed over it (or the file removed).
bool writeSeat(const char* activeUid) {
    const std::string seat = std::string(SeatFolder) + "/seat0";
    if (!activeUid) return unlink(seat.c_str()) == 0;
    const std::string temp = seat + ".tmp";
    FILE* file = fopen(temp.c_str(), "w");
    if (!file) return false;
    fprintf(file, "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=%s\n", activeUid);
    return fclose(file) == 0 && rename(temp.c_str(), seat.c_str()) == 0;
}

// True once the console user reads as expected (nullptr: none), within a generous limit: the
// watch publishes a change from its own thread.
bool seesUser(const char* expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int32_t uid = -1;
        const bool known = getConsoleUserId(uid);
        if (expected ? known && uid == atoi(expected) : !known) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// 0 when every step saw the seat as written; otherwise the number of the step that did not.
int followSeat() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", SeatFolder, "tmpfs", 0, "mode=0755") != 0)
        return 100;
    int32_t uid = -1;
    if (getConsoleUserId(uid)) return 1;  // no seat file yet
    if (!writeSeat("1234") || !seesUser("1234")) return 2;
    if (!getConsoleUserId(uid) || uid != 1234) return 3;  // unchanged, answered again
    if (!writeSeat("4321") || !seesUser("4321")) return 4;
    if (!writeSeat(nullptr) || !seesUser(nullptr)) return 5;
    // A seat written while no request asks is seen by the next one all the same.
    if (!writeSeat("1234") || !seesUser("1234")) return 6;
    return 0;
}

}  // namespace

TEST(ConsoleUser, FollowsTheSeatAsItChanges) {
    if (geteuid() != 0 || access(SeatFolder, F_OK) != 0) GTEST_SKIP() << "needs root and " << SeatFolder;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(followSeat());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no private mount of the seat folder";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that saw another seat";
}
