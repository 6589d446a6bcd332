// The main road with the real widget dialog program in an X server: the page signs without a
// PIN, the password window shows the page's title, and the user types the PIN into it.
#include <future>
#include <string>

#include "VozeDaemonTest.h"
#include "XRig.h"

namespace {

using vozetest::kPin;
using vozetest::Members;

// Drives signing and PIN checks through a running daemon while the test plays the user in an X
// server. The server starts before the daemon, which receives its environment and so opens windows
// there. Requests that wait for a window run on another thread, leaving the test free to find,
// fill or close it; the future then yields the answer.
class VozeWindows : public vozetest::VozeDaemon {
  protected:
    void SetUp() override {
        VozeDaemon::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it is
        // checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        x = std::make_unique<KalmoraRig::XServer>();
        ASSERT_TRUE(x->running());
        startDaemon({}, {{KVMESS_QT_VOZE, "KvMess_qt_VOZE"}}, x->environment());
    }
    std::future<std::string> later(const std::string& function, const Members& more) {
        // Copies the function name and members, so the thread does not depend on the caller's
        // temporaries.
        return std::async(std::launch::async, [=] { return call(function, more); });
    }
    void typeInto(const std::string& title, const std::string& text) {
        const std::string w = x->findWindow(title);
        ASSERT_FALSE(w.empty()) << "no window " << title;
        x->focus(w);
        x->type(w, text);
        x->key(w, "Return");
    }
    std::unique_ptr<KalmoraRig::XServer> x;
};

TEST_F(VozeWindows, SignsWithThePinTypedInThePasswordWindow) {
    // Set before signing, since typeInto finds the window by this title.
    ASSERT_EQ(
        call("SetDialogString", {{"DialogID", "28001"}, {"Location", "51005"}, {"Contents", "Card PIN"}}),
        "0");
    ASSERT_EQ(
        call("SetDialogString", {{"DialogID", "28001"}, {"Location", "51007"}, {"Contents", "Your PIN"}}),
        "0");
    auto signature = later("VOZE_SignData", {{"cstrData", "pay 7"}, {"iFlags", "0"}, {"iHashFlag", "4"}});
    typeInto("Card PIN", kPin);
    EXPECT_EQ(signer(signature.get(), "pay 7"), "subject=CN=cert1") << lastError();
}

TEST_F(VozeWindows, ClosedPasswordWindowCancels) {
    ASSERT_EQ(
        call("SetDialogString", {{"DialogID", "28001"}, {"Location", "51005"}, {"Contents", "Card PIN"}}),
        "0");
    ASSERT_EQ(
        call("SetDialogString", {{"DialogID", "28001"}, {"Location", "51007"}, {"Contents", "Your PIN"}}),
        "0");
    auto answer = later("VOZE_VerifyPIN", {{"iFlags", "0"}});
    const std::string w = x->findWindow("Card PIN");
    ASSERT_FALSE(w.empty());
    x->focus(w);
    x->closeWindow(w);
    // Closing the window gives the same code as a cancelled password dialog.
    EXPECT_EQ(answer.get(), "5070");
}

}  // namespace
