// The X rig itself: a server with a tray host, a window found, typed into and photographed,
// and a program's last output line kept as a dialog caller keeps it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "XRig.h"

namespace {

using KalmoraRig::XProgram;
using KalmoraRig::XServer;

TEST(XRig, ServerTrayWindowAndScreenshot) {
    XServer::Options options;
    options.tray = true;
    XServer x(options);
    ASSERT_TRUE(x.running());
    ASSERT_FALSE(x.display().empty());
    EXPECT_TRUE(x.windowShown("^panel$")) << "trayer did not show its panel";

    XProgram message(
        x, {"xmessage", "-title", "rig-window", "-buttons", "Yes:7,No:9", "-default", "Yes", "hello"});
    std::string window = x.findWindow("^rig-window$");
    ASSERT_FALSE(window.empty());
    int left = 0, top = 0, width = 0, height = 0;
    ASSERT_TRUE(x.geometry(window, left, top, width, height));
    EXPECT_GT(width, 0);
    ASSERT_TRUE(x.waitPainted(window));
    const KalmoraRig::Picture painted = x.picture(window);
    EXPECT_EQ(painted.width, width);
    EXPECT_FALSE(painted.blank());
    // A part reaching past the corner is cut to what lies inside.
    EXPECT_EQ(painted.crop(-5, -5, 10, 10).width, 5);

    std::string shot = std::filesystem::temp_directory_path() / "xrig_test.png";
    ASSERT_TRUE(x.screenshot(shot));
    EXPECT_EQ(x.run({"identify", "-format", "%wx%h", shot}).out, "1024x768");
    if (!getenv("KALMORA_KEEP_SHOTS")) std::filesystem::remove(shot);

    // xmessage ends with the chosen button's code; Return picks the default button.
    ASSERT_TRUE(x.key(window, "Return"));
    EXPECT_EQ(message.wait(10), 7);
    EXPECT_TRUE(x.waitWindowGone("^rig-window$"));
}

TEST(XRig, ProgramOutputAndSignals) {
    XServer x;
    ASSERT_TRUE(x.running());
    XProgram lines(x, {"sh", "-c", "echo trace; printf 'first\\n5070,abc'; echo \"$DISPLAY\" >&2"});
    EXPECT_EQ(lines.wait(10), 0);
    EXPECT_EQ(lines.lastLine(), "5070,abc");
    EXPECT_EQ(lines.errors(), x.display() + "\n");

    XProgram sleeper(x, {"sleep", "30"});
    EXPECT_EQ(sleeper.wait(0), -1);
    sleeper.signal(SIGTERM);
    sleeper.wait(5);
    EXPECT_TRUE(sleeper.exited());
    EXPECT_TRUE(sleeper.signalled());
}

// The waits fail with what they waited for and how things stood, and a program that ended
// is not waited for to the limit.
TEST(XRig, WaitsSayWhatWasMissing) {
    XServer x;
    ASSERT_TRUE(x.running());
    EXPECT_TRUE(x.picture("1234567").empty());
    auto unmapped = x.waitPainted("1234567", 1);
    EXPECT_FALSE(unmapped);
    EXPECT_NE(std::string(unmapped.message()).find("not mapped"), std::string::npos) << unmapped.message();

    XProgram late(x, {"sh", "-c", "echo first; sleep 1; echo ready; exec sleep 30"});
    EXPECT_TRUE(late.waitOutput("ready"));
    EXPECT_TRUE(late.running());
    XProgram ended(x, {"sh", "-c", "echo other"});
    const auto start = std::chrono::steady_clock::now();
    auto missing = ended.waitOutput("ready", 1, 30);
    EXPECT_FALSE(missing);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(std::string(missing.message()).find("ended without"), std::string::npos) << missing.message();
}

TEST(XRig, LastLine) {
    EXPECT_EQ(KalmoraRig::lastLineOf("a\nb\n"), "b");
    EXPECT_EQ(KalmoraRig::lastLineOf("a\nb"), "b");
    EXPECT_EQ(KalmoraRig::lastLineOf(""), "");
    EXPECT_EQ(KalmoraRig::lastLineOf("a\n\n"), "");
}

}  // namespace
