// Re-plug window. Its state lives in this file's globals: one window per process.
#include "replugview.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

#include "DialogLook.h"
#include "DialogResult.h"
#include "KvSCUtil.h"
#include "KvUsbDetect.h"
#include "Language.h"

namespace {

// Leads the user through pulling a card or token out and putting it back, and closes with a result
// code. The constructor checks presence once and sets how many status changes are needed and which
// comes first. A one-second timer then polls, counts each expected change, and runs down either
// the time limit or, once the sequence is complete, the closing delay. Painting turns the same
// globals into prompt, number and picture. getcounttime has to set the times before the first
// tick, as the constructor leaves them alone.
constexpr int kPresent = 0;
constexpr int kAbsent = 14;
constexpr size_t kMaxReaders = 10;

int inputcounttime = 0;
// Counts down to the time-out when there is a limit, and up from 0 when there is none.
int replugtime = 0;
int waittime = 0;
// Expected status changes seen so far; the sequence is complete when it reaches replug_flag.
int replug_count = 0;
int replug_flag = 0;
// The status the next poll has to show to count as a change; it alternates between present and
// absent.
int nextstatus = 0;
int bg_index = 0;
// Names of the readers of one presence check; at most ten are asked.
std::vector<std::string> readerlist;

// Leaves the list empty when the query fails, which sends both status functions to the USB table
// instead.
void getReaderList() {
    readerlist.clear();
    char* list = nullptr;
    uint32_t length = 0;
    if (KvSCListReaders(nullptr, &list, &length) != 0 || list == nullptr) {
        KvSCMemFree(list);
        return;
    }
    // The names lie one after another, each ended by a NUL, with an empty name at the end. For
    // "A", "BC" and the end mark, length 6, the pointer visits offsets 0, 2 and 5 and stops at 5.
    // The strings are copies, so the buffer can be freed afterwards.
    for (const char* name = list; name < list + length && *name != '\0' && readerlist.size() < kMaxReaders;
         name += readerlist.back().size() + 1)
        readerlist.emplace_back(name);
    KvSCMemFree(list);
}

void trace(const char* line) {
    std::printf("%s\n", line);
    // Through a pipe the output would otherwise sit in a buffer until it fills or the program
    // ends.
    std::fflush(stdout);
}

struct Prompts {
    const char* insert;
    const char* pullOut;
    const char* detecting;
};
const struct {
    const char* word;
    Prompts prompts;
} kPrompts[] = {
    {"default", {"請插入放行之憑證。", "請先將放行之憑證拔出後，\n重新插入。", "載具偵測中..."}},
    {"big5", {"請插入放行之憑證。", "請先將放行之憑證拔出後，\n重新插入。", "載具偵測中..."}},
    {"gb", {"请插入放行之凭证。", "请先将放行之凭证拔出后，\n重新插入。", "载具侦测中..."}},
    {"english",
     {"Please insert your token.", "Please draw out your \ntoken and insert again.", "Detecting..."}},
    {"japanese",
     {"証明書を挿入してください", "証明書を抜いたあと、もう\n一度挿入してください。", "検出は、..."}},
};

// The known-device table without the two rows of the vendor whose tokens this program does
// not serve.
std::vector<tagUSBInfo>& dialogUsbTable() {
    // Built on the first call and kept until the process ends, so the data pointer given to
    // DetectSetUSBList stays valid.
    static std::vector<tagUSBInfo> table = [] {
        std::vector<tagUSBInfo> rows;
        for (const tagUSBInfo& row : tokenList)
            if (row.vid != 0x2F76) rows.push_back(row);
        return rows;
    }();
    return table;
}

}  // namespace

void useDialogUsbTable() {
    DetectSetUSBList(dialogUsbTable().data(), static_cast<int>(dialogUsbTable().size()));
}

// For 542, which is 2 * 256 + 30, replugtime becomes 30 and waittime 3. The added 1 pays for the
// tick that completes the sequence, because that tick already lowers waittime.
void getcounttime(int count) {
    inputcounttime = count;
    replugtime = count % 256;
    waittime = count / 256 + 1;
}

// One reader with status 0 is enough for present, so the loop stops at the first.
int get_InitialCardStatus() {
    getReaderList();
    int result = kAbsent;
    if (!readerlist.empty()) {
        for (const std::string& name : readerlist) {
            if (DetectCardStatus(name.c_str()) == 0) {
                result = kPresent;
                break;
            }
        }
    } else {
        result = DetectUSBStatus("Ostrel", "") == 0 ? kPresent : kAbsent;
    }
    readerlist.clear();
    return result;
}

int get_CardStatus() {
    getReaderList();
    int result;
    if (!readerlist.empty()) {
        // Every reader must hold a card; a failing one counts as absent.
        int sum = 0;
        for (const std::string& name : readerlist) sum += DetectCardStatus(name.c_str());
        result = sum == 0 ? kPresent : kAbsent;
    } else {
        result = DetectUSBStatus(nullptr, "") == 0 ? kPresent : kAbsent;
    }
    readerlist.clear();
    return result;
}

class Ui_replugview {
  public:
    QWidget* centralwidget;
    QLabel* label;
    QPushButton* pushButton;
    QLabel* label_2;

    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("replugview"));
        w->resize(398, 151);
        w->setStyleSheet(QString());
        centralwidget = new QWidget(w);
        centralwidget->setObjectName(QStringLiteral("centralwidget"));
        label = new QLabel(centralwidget);
        label->setObjectName(QStringLiteral("label"));
        // The picture's whole free right half: the prompts' first lines are wider than 131 px.
        label->setGeometry(QRect(210, 40, 182, 51));
        label->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);"));
        label->setWordWrap(true);
        pushButton = new QPushButton(centralwidget);
        pushButton->setObjectName(QStringLiteral("pushButton"));
        pushButton->setGeometry(QRect(230, 120, 64, 21));
        pushButton->setStyleSheet(QStringLiteral("border-image: url(:/btn_c.bmp);"));
        label_2 = new QLabel(centralwidget);
        label_2->setObjectName(QStringLiteral("label_2"));
        label_2->setGeometry(QRect(250, 90, 59, 16));
        label_2->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);"));
        w->setCentralWidget(centralwidget);
        auto tr = [](const char* text) { return QCoreApplication::translate("replugview", text); };
        w->setWindowTitle(tr("MainWindow"));
        label->setText(tr("TextLabel"));
        pushButton->setText(QString());
        label_2->setText(QString());
        QMetaObject::connectSlotsByName(w);
    }
};

// Starting with the card in takes two changes: out, in. Starting without it takes three: in, out,
// in. Either way the sequence ends with the card present.
replugview::replugview(QWidget* parent) : QMainWindow(parent), QErrorCode(QCode::kCancelled) {
    if (get_InitialCardStatus() == kPresent) {
        nextstatus = kAbsent;
        bg_index = 1;
        replug_flag = 2;
    } else {
        nextstatus = kPresent;
        bg_index = 0;
        replug_flag = 3;
    }
    ui = new Ui_replugview;
    ui->setupUi(this);
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &replugview::onTimeOut);
    timer->start(1000);
    setWindowFlag(Qt::FramelessWindowHint);
    cancelOnEscape(this, [this] { on_pushButton_clicked(); });
}

replugview::~replugview() {
    delete ui;
}

void replugview::onTimeOut() {
    // A tick after the window closed must not overwrite the result.
    if (!isVisible()) return;
    const int rtn = get_CardStatus();
    if (inputcounttime == 0) ui->label_2->hide();
    // A poll that repeats the old status changes nothing, so a card left in place for many ticks
    // counts once.
    if (rtn == nextstatus) {
        trace("in the if rtn==nextstatus");
        bg_index = rtn == kPresent ? 1 : 0;
        nextstatus = rtn == kPresent ? kAbsent : kPresent;
        replug_count += 1;
    }
    // Checked after the change was counted, so a final change seen on the last second still
    // completes instead of timing out. With replugtime 30 the window gives up on the 30th tick.
    if (replug_count < replug_flag) {
        if (inputcounttime > 0) {
            replugtime -= 1;
            if (replugtime <= 0) {
                trace("in the if count1<=0");
                QErrorCode = QCode::kTimedOut;
                close();
            }
        } else {
            replugtime += 1;
        }
    } else {
        trace("in the if replug_count>=replug_flag");
        // With waittime 3 the completing tick leaves 2, the next 1, and the one after that closes
        // with OK.
        waittime -= 1;
        if (waittime <= 0) {
            trace("in the if waittime<=0");
            QErrorCode = QCode::kOk;
            close();
        }
    }
    trace("in the end of timer");
    // The prompt, number and picture are set in paintEvent, so each tick has to ask for a repaint.
    update();
}

void replugview::on_pushButton_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}

void replugview::paintEvent(QPaintEvent*) {
    const QString language = getlanguage2();
    const bool complete = replug_count >= replug_flag;
    const Prompts* prompts = nullptr;
    // A language word without a row leaves the pointer null, and the label then keeps the text it
    // had.
    for (const auto& p : kPrompts)
        if (language == QLatin1String(p.word)) prompts = &p.prompts;
    const char* prompt;
    if (complete) {
        bg_index = 1;
        ui->label_2->setText(QString::number(waittime));
        prompt = prompts != nullptr ? prompts->detecting : nullptr;
    } else if (bg_index == 1) {
        ui->label_2->setText(QString::number(replugtime));
        prompt = prompts != nullptr ? prompts->pullOut : nullptr;
    } else {
        bg_index = 0;
        ui->label_2->setText(QString::number(replugtime));
        prompt = prompts != nullptr ? prompts->insert : nullptr;
    }
    if (prompt != nullptr) ui->label->setText(QString::fromUtf8(prompt));
    images_[0].load(QStringLiteral(":/Tolm_1.bmp"));
    images_[1].load(QStringLiteral(":/Tolm_2.bmp"));
    QPainter painter(this);
    painter.drawImage(QRect(0, 0, width(), height()), images_[bg_index]);
    if (language == QLatin1String("english"))
        ui->pushButton->setStyleSheet(QStringLiteral("border-image:url(:/btn_e.bmp);color:#FFFFFF"));
}
