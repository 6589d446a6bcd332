// Re-plug window against pcscd with the virtual reader's two slots: cards pulled out and put
// back while the window polls once a second.
#include <cstdio>
#include <fstream>

#include "DialogTest.h"
#include "PcscRig.h"
#include "TempDir.h"

namespace WidgetsTest {
namespace {

using KalmoraRig::VirtualCard;

class WidgetReplug : public WidgetDialog {
  protected:
    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPcscNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        pcscd_ = std::make_unique<KalmoraRig::Pcscd>(withReaders());
        ASSERT_TRUE(pcscd_->running());
        WidgetDialog::SetUp();
    }
    virtual bool withReaders() const { return true; }

    std::unique_ptr<VirtualCard> card(int reader) {
        VirtualCard::Options options;
        options.reader = reader;
        options.script = "00A4* 9000\n";
        auto c = std::make_unique<VirtualCard>(options);
        EXPECT_TRUE(c->running());
        return c;
    }

    // Waits for two more of the window's once-a-second looks at the readers (the USB list
    // without readers), each written to standard output: the second one began after the
    // state that the test set up.
    void polled(XProgram& program) {
        const bool readers = withReaders();
        ASSERT_TRUE(next(program, readers ? "DetectCardStatus " : "DetectUSBStatus ", readers ? 4 : 2));
    }

  private:
    std::unique_ptr<KalmoraRig::Pcscd> pcscd_;
};

TEST_F(WidgetReplug, PresentCardPulledAndPutBack) {
    auto first = card(0);
    auto second = card(1);
    auto program = start({"qtTestDeviceDetect", "60", "english", "196608"});
    std::string w = window("^MainWindow$");
    polled(*program);
    shot(w, "replug_pull_out");
    ASSERT_TRUE(first->remove());
    polled(*program);
    EXPECT_TRUE(program->running());
    ASSERT_TRUE(first->insert());
    // The tick that sees the card again closes the window.
    EXPECT_EQ(program->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(program->output()), "0");
    EXPECT_NE(program->output().find("in the if waittime<=0\n"), std::string::npos);
}

TEST_F(WidgetReplug, AbsentCardNeedsInsertRemoveInsert) {
    auto program = start({"qtTestDeviceDetect", "60", "big5", "0"});
    std::string w = window("^MainWindow$");
    polled(*program);
    auto first = card(0);
    auto second = card(1);
    polled(*program);
    // Inserting alone is not enough.
    EXPECT_TRUE(program->running());
    ASSERT_TRUE(first->remove());
    polled(*program);
    EXPECT_TRUE(program->running());
    ASSERT_TRUE(first->insert());
    EXPECT_EQ(program->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(program->output()), "0");
}

// Polls need a card in every reader, the start check in one: a card in one of two readers
// counts as present at the start and absent at every poll.
TEST_F(WidgetReplug, CardInOneOfTwoReaders) {
    auto first = card(0);
    auto program = start({"qtTestDeviceDetect", "60", "gb", "0"});
    window("^MainWindow$");
    polled(*program);
    EXPECT_TRUE(program->running());
    auto second = card(1);
    EXPECT_EQ(program->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(program->output()), "0");
}

TEST_F(WidgetReplug, TimeOutAndCancel) {
    auto first = card(0);
    auto second = card(1);
    auto expiring = start({"qtTestDeviceDetect", "2", "big5", "0"});
    window("^MainWindow$");
    EXPECT_EQ(expiring->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(expiring->output()), "5073");
    EXPECT_NE(expiring->output().find("in the if count1<=0\n"), std::string::npos);

    // The low byte 0 of 256 is no time at all: the first tick ends it.
    auto empty = start({"qtTestDeviceDetect", "256", "big5", "0"});
    EXPECT_EQ(empty->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(empty->output()), "5073");

    auto cancelled = start({"qtTestDeviceDetect", "60", "english", "0"});
    std::string w = window("^MainWindow$");
    ASSERT_TRUE(x().click(w, 262, 130));
    EXPECT_EQ(cancelled->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(cancelled->output()), "5070");
}

// Count 0: no time limit, the count label hidden, and the completing tick closes with 0.
TEST_F(WidgetReplug, NoTimeLimit) {
    auto first = card(0);
    auto second = card(1);
    auto program = start({"qtTestDeviceDetect", "0", "big5", "0"});
    window("^MainWindow$");
    polled(*program);
    polled(*program);
    ASSERT_TRUE(program->running());
    ASSERT_TRUE(second->remove());
    polled(*program);
    ASSERT_TRUE(second->insert());
    EXPECT_EQ(program->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(program->output()), "0");
}

class WidgetReplugNoReader : public WidgetReplug {
  protected:
    bool withReaders() const override { return false; }
};

// No reader and no token: the USB table is asked and the time runs out.
TEST_F(WidgetReplugNoReader, AbsentTokenTimesOut) {
    auto program = start({"qtTestDeviceDetect", "2", "big5", "0"});
    window("^MainWindow$");
    EXPECT_EQ(program->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(program->output()), "5073");
    EXPECT_NE(program->output().find("DetectUSBStatus"), std::string::npos);
}

// No reader at all: the window follows the Ostrel token on the USB list (software devices
// in place of the bus).
TEST_F(WidgetReplugNoReader, UsbTokenPulledAndPutBack) {
    KalmoraRig::TempDir folder("kalmora-usb");
    const std::string present = folder.file("present");
    std::ofstream(present) << "1";
    auto program = start({"qtTestDeviceDetect", "60", "big5", "0"}, {"KALMORA_FAKE_USB=" + present},
                         FAKE_DEVICES_PROGRAM);
    window("^MainWindow$");
    polled(*program);
    std::remove(present.c_str());
    polled(*program);
    EXPECT_TRUE(program->running()) << program->output() << program->errors();
    std::ofstream(present) << "1";
    EXPECT_EQ(program->wait(15), 0);
    EXPECT_EQ(KalmoraRig::lastLineOf(program->output()), "0");
}

}  // namespace
}  // namespace WidgetsTest
