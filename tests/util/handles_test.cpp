// The owners of system handles: each descriptor is closed exactly once, by its last owner.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include "Handles.h"
#include "TempDir.h"

namespace {

using KalmoraRig::TempDir;

// A closed number makes F_GETFD fail. A descriptor opened in between may take the same number, so
// check right after the close.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(Handles, DescriptorOwnerClosesOnceAndHandsOver) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        Kalmora::unique_fd first(fds[0]);
        Kalmora::unique_fd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), fds[0]);
        EXPECT_TRUE(isOpen(fds[0]));
    }
    EXPECT_FALSE(isOpen(fds[0]));

    Kalmora::unique_fd writer(fds[1]);
    // The release gives up the descriptor without closing it, so raw must get a new owner or it
    // stays open.
    const int raw = writer.release();
    EXPECT_FALSE(writer);
    EXPECT_TRUE(isOpen(raw));
    Kalmora::unique_fd again(raw);
    EXPECT_TRUE(again.close());
    EXPECT_FALSE(isOpen(raw));
    EXPECT_FALSE(again.close());  // nothing left to close
}

TEST(Handles, ClosingAFileTellsWhetherItWorked) {
    TempDir dir;
    Kalmora::unique_file file(std::fopen(dir.file("f").c_str(), "w"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(Kalmora::closeFile(file));
    EXPECT_FALSE(file);
    // The first call left the owner empty, so the second has nothing to close and answers false.
    EXPECT_FALSE(Kalmora::closeFile(file));
}

}  // namespace
