// The adapter's dialogs end to end: a page's call through the daemon starts the KvMess_wx
// stand-in from the daemon's folder in a real X server, and the user types into its window.
#include <future>
#include <memory>
#include <string>

#include "SoftCertDaemonTest.h"
#include "XRig.h"

namespace {

using KalmoraRig::XServer;

class SoftCertDialogTest : public SoftCertTest {
  protected:
    void prepare() override {
        x = std::make_unique<XServer>();
        ASSERT_TRUE(x->running());
    }
    Daemon::Options options() override {
        Daemon::Options o = SoftCertTest::options();
        for (const std::string& setting : x->environment()) o.environment.push_back(setting);
        // The window program's Qt and D-Bus libraries keep memory until exit, and its report
        // would land in the daemon's console; the other daemon tests check the adapter's leaks.
        o.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
        return o;
    }
    std::vector<std::pair<std::string, std::string>> programs() override {
        return {{KVMESS_WX, "KvMess_wx"}};
    }

    // A page call that waits for the user, answered in the background.
    std::future<std::string> later(const std::string& session, const std::string& function,
                                   const Members& more) {
        return std::async(std::launch::async, [=] { return result(session, function, more); });
    }
    void typeInto(const std::string& title, const std::string& text) {
        const std::string w = x->findWindow(title);
        ASSERT_FALSE(w.empty()) << "no window " << title;
        x->focus(w);
        x->type(w, text);
        x->key(w, "Return");
    }

    std::unique_ptr<XServer> x;
};

TEST_F(SoftCertDialogTest, ChoosesAFileInTheWindow) {
    const std::string session = open();
    const std::string chosen = file("bank certificate.pfx");
    writeAll(chosen, "x");
    auto answer = later(session, "SelectFile", {{"caption", "Choose your PFX"}});
    typeInto("Choose your PFX", chosen);
    // The name field's completion list may take the first Return.
    for (int i = 0; i < 3 && answer.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready;
         ++i)
        x->key(x->findWindow("Choose your PFX", 1), "Return");
    EXPECT_EQ(answer.get(), chosen);
    EXPECT_EQ(result(session, "GetErrorCode"), "0");
}

TEST_F(SoftCertDialogTest, SignsWithThePasswordTypedInTheWindow) {
    makeUser("user");
    const std::string pfx = makePfx("user", "typed pw", false);
    const std::string session = open();
    EXPECT_EQ(result(session, "SetDialogString",
                     {{"DialogID", "28001"}, {"Location", "51005"}, {"Contents", "Bank PFX"}}),
              "0");
    EXPECT_EQ(result(session, "SetDialogString",
                     {{"DialogID", "28001"}, {"Location", "51007"}, {"Contents", "Password of your file"}}),
              "0");
    auto signature = later(session, "P12Sign", {{"pfxpath", pfx}, {"cstrdata", "pay 5"}, {"iHashFlag", "4"}});
    typeInto("Bank PFX", "typed pw");
    writeAll(file("sig.p7"), pem("PKCS7", signature.get()));
    EXPECT_EQ(openssl({"cms", "-verify", "-inform", "PEM", "-in", file("sig.p7"), "-CAfile", file("ca.pem"),
                       "-purpose", "any"}),
              "pay 5");
}

}  // namespace
