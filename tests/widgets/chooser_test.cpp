// File, folder, certificate and reader choosers and the transaction confirmation window,
// each driven in a real window; hex arguments and results as the callers write and read them.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "CommandHex.h"
#include "DialogTest.h"
#include "TempDir.h"

namespace WidgetsTest {
namespace {

using KalmoraRig::commandHex;

// File chooser window (mode 0): path field at 190,53, OK at 130,111, Cancel at 250,111.
TEST_F(WidgetDialog, FileChooserReturnsTypedPathAsHex) {
    auto program = start({"qtSelectFile", "0", "0"});
    std::string w = window("^請選擇存擋路徑$");
    ASSERT_TRUE(x().click(w, 190, 53));
    // Typed by hand, existing or not; Chinese comes back as its UTF-8 bytes.
    const std::string path = "/tmp/憑證/b.pfx";
    ASSERT_TRUE(x().type(w, path));
    ASSERT_TRUE(x().click(w, 130, 111));
    EXPECT_EQ(finish(*program), "0," + commandHex(path));
}

TEST_F(WidgetDialog, FileChooserEmptyOkAndCancel) {
    auto empty = start({"qtSelectFile", "0"});
    std::string w = window("^請選擇存擋路徑$");
    ASSERT_TRUE(x().click(w, 130, 111));
    EXPECT_EQ(finish(*empty), "5005,");

    // After Cancel the field's text still comes back.
    auto cancelled = start({"qtSelectPath"});
    w = window("^請選擇存擋路徑$");
    ASSERT_TRUE(x().click(w, 190, 53));
    ASSERT_TRUE(x().type(w, "/a"));
    ASSERT_TRUE(x().click(w, 250, 110));
    EXPECT_EQ(finish(*cancelled), "5070," + commandHex("/a"));
}

class WidgetFileDialog : public WidgetDialog {
  protected:
    void SetUp() override {
        WidgetDialog::SetUp();
        std::filesystem::create_directories(home_ + "/Desktop");
        std::ofstream(home_ + "/Desktop/b.pfx") << "x";
    }
    std::vector<std::string> env() const { return {"HOME=" + home_}; }
    KalmoraRig::TempDir folder_{"kalmora-home"};
    const std::string home_ = folder_.path();
};

// What the government-card adapter sends: the platform's open-file dialog at once.
TEST_F(WidgetFileDialog, DirectDialogChoosesOrCancels) {
    auto program = start({"qtSelectFile", "1", "0"}, env());
    std::string w = window("^請選擇pfx檔案$");
    shot(w, "open_file_dialog");
    ASSERT_TRUE(acceptPath(x(), w, "^請選擇pfx檔案$", home_ + "/Desktop/b.pfx"));
    EXPECT_EQ(finish(*program), "0," + commandHex(home_ + "/Desktop/b.pfx"));

    auto cancelled = start({"qtSelectFile", "1", "0"}, env());
    w = window("^請選擇pfx檔案$");
    ASSERT_TRUE(x().key(w, "Escape"));
    EXPECT_EQ(finish(*cancelled), "5070,");
}

TEST_F(WidgetFileDialog, BrowseFillsTheField) {
    auto program = start({"qtSelectFile", "0", "0"}, env());
    std::string w = window("^請選擇存擋路徑$");
    ASSERT_TRUE(x().click(w, 345, 54));  // browse
    std::string dialog = window("^Open File$");
    ASSERT_TRUE(acceptPath(x(), dialog, "^Open File$", home_ + "/Desktop/b.pfx"));
    ASSERT_TRUE(x().click(w, 130, 111));
    EXPECT_EQ(finish(*program), "0," + commandHex(home_ + "/Desktop/b.pfx"));
}

const std::string kTwoCertificates = "Wang]0A1B]2023/01/01]2026/01/01[Lee]0C2D]2023/02/01]2026/02/01";

// Certificate chooser: the first row at y 70; OK at 183,278, Cancel at 293,278.
TEST_F(WidgetDialog, CertificateChooserPicksSecondRow) {
    auto program = start({"qtSelectCert", commandHex(kTwoCertificates), "2"});
    std::string w = window("^憑證檢視$");
    shot(w, "certificate_chooser");
    ASSERT_TRUE(x().click(w, 100, 70));
    ASSERT_TRUE(x().key(w, "Down"));
    ASSERT_TRUE(x().click(w, 183, 278));
    EXPECT_EQ(finish(*program), "0,2");
}

// A count beyond the records and the ten rows shows what is there: moving down stops at the
// last record. The table has the keyboard when the window opens, so its first row is current;
// an empty list has no current row, which gives 0.
TEST_F(WidgetDialog, CertificateChooserCountBeyondRecords) {
    auto program = start({"qtSelectCert", commandHex(kTwoCertificates), "12", "big5"});
    std::string w = window("^憑證檢視$");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(x().key(w, "Down"));
    ASSERT_TRUE(x().click(w, 183, 278));
    EXPECT_EQ(finish(*program), "0,2");

    auto empty = start({"qtSelectCert", "", "0"});
    w = window("^憑證檢視$");
    ASSERT_TRUE(x().click(w, 183, 278));
    EXPECT_EQ(finish(*empty), "0,0");

    auto cancelled = start({"qtSelectCert", commandHex(kTwoCertificates), "1"});
    w = window("^憑證檢視$");
    ASSERT_TRUE(x().click(w, 100, 70));
    ASSERT_TRUE(x().click(w, 293, 278));
    EXPECT_EQ(finish(*cancelled), "5070,0");
}

TEST_F(WidgetDialog, YarlChooserPrintsListAndRow) {
    auto program = start({"qtSelectCertYarl", commandHex(kTwoCertificates), "40"});
    std::string w = window("^請選擇憑證$");
    ASSERT_TRUE(x().click(w, 100, 80));
    ASSERT_TRUE(x().click(w, 259, 278));
    EXPECT_EQ(finish(*program), "decode_cert_information=" + kTwoCertificates + "\nargv[3]=40\n0,1");

    // A list that is not hex decodes to nothing: an empty table.
    auto broken = start({"qtSelectCertYarl", "4G", "1"});
    w = window("^請選擇憑證$");
    ASSERT_TRUE(x().click(w, 369, 278));
    EXPECT_EQ(finish(*broken), "decode_cert_information=\nargv[3]=1\n5070,0");
}

// Reader chooser: combo at 200,30, OK at 145,101, Cancel at 255,100.
TEST_F(WidgetDialog, ReaderChooser) {
    auto first = start({"qtTestSelect", commandHex("ACS ACR39U;Generic Smart Card Reader;"), "english"});
    std::string w = window("^Please Select Readers$");
    shot(w, "reader_chooser");
    ASSERT_TRUE(x().click(w, 145, 101));
    EXPECT_EQ(finish(*first), "0," + commandHex("ACS ACR39U"));

    // Runs of ";" are one separator: two names, the second one chosen by key.
    auto second = start({"qtTestSelect", commandHex(";;Reader A;;Reader B"), "japanese"});
    w = window("^カードリーダーを選択してください$");
    ASSERT_TRUE(x().click(w, 200, 30));  // opens the list
    // The list is a window of its own beside the chooser.
    ASSERT_TRUE(KalmoraRig::waitFor(
        "the reader list open",
        [&] {
            const std::string shown =
                x().xdotool({"search", "--onlyvisible", "--pid", std::to_string(second->pid())}).out;
            return std::count(shown.begin(), shown.end(), '\n') >= 2;
        },
        30));
    ASSERT_TRUE(x().key(w, "Down"));
    ASSERT_TRUE(x().key(w, "Down"));
    ASSERT_TRUE(x().key(w, "Return"));
    ASSERT_TRUE(x().click(w, 145, 101));
    EXPECT_EQ(finish(*second), "0," + commandHex("Reader B"));

    auto cancelled = start({"qtTestSelect", commandHex("R"), "gb"});
    w = window("^请选择读卡机$");
    ASSERT_TRUE(x().click(w, 255, 100));
    EXPECT_EQ(finish(*cancelled), "5070,");
}

// Transaction window: OK at 120,410, Cancel at 220,410; the count-down closes it with 5073.
TEST_F(WidgetDialog, TransactionTextIsShownAsPlainText) {
    const std::string text = "轉帳 1,000 元\n<b>to</b> 0123-456";
    auto program = start({"qtTestGenerateTAC", commandHex(text), "30"});
    std::string w = window("^請確認交易內容$");
    shot(w, "transaction");
    ASSERT_TRUE(x().click(w, 120, 410));
    EXPECT_EQ(finish(*program), "0");
}

TEST_F(WidgetDialog, TransactionCountDownAndCancel) {
    auto expiring = start({"qtTestGenerateTAC", commandHex("ABC"), "2"});
    window("^請確認交易內容$");
    EXPECT_EQ(expiring->wait(15), 0);
    EXPECT_EQ(expiring->output(), "5073");

    auto immediate = start({"qtTestGenerateTAC", "", "x"});
    window("^請確認交易內容$");
    EXPECT_EQ(immediate->wait(15), 0);
    EXPECT_EQ(immediate->output(), "5073");

    auto cancelled = start({"qtTestGenerateTAC", commandHex("ABC"), "30"});
    std::string w = window("^請確認交易內容$");
    ASSERT_TRUE(x().click(w, 220, 410));
    EXPECT_EQ(finish(*cancelled), "5070");
}

}  // namespace
}  // namespace WidgetsTest
