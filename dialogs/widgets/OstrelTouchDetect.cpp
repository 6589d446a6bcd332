// Touch-sensor window over the USB HID token layer.
#include "OstrelTouchDetect.h"

#include <QCoreApplication>
#include <QDebug>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include "DialogLook.h"
#include "DialogResult.h"
#include "HIDUsb.h"
#include "Language.h"

// Waits for a touch on the token and turns the outcome into a result code. The constructor lists
// the devices, connects to the first name and starts a one-second timer; each tick asks the token
// through the shared handle, closes with success on 0 and otherwise takes a second off the
// countdown until it runs out. The button and the Escape key cancel. The handle, the last result
// and the countdown are globals, not members, so they outlive the window, and set_counttime() has
// to be called before each window that needs a full wait.
int hDevice = 0;
uint64_t ulRet = 0;

namespace {

// Seconds left, counted down by onTimeOut(). The constructor does not reset it.
int replugtime = 60;
constexpr size_t kNamesBytes = 858;

struct TouchTexts {
    const char* word;
    const char* request;
    const char* button;
};
const TouchTexts kTouchTexts[] = {
    {"big5", "請觸碰載具上的觸控晶片。", "QPushButton{border-image: url(:/btn_c.bmp)}"},
    {"gb", "请触碰载具上的触控芯片。", "QPushButton{border-image: url(:/btn_c.bmp)}"},
    {"english", "Please touch the sensor.", "QPushButton{border-image: url(:/btn_e.bmp)}"},
    {"japanese", "Please touch the sensor.", "QPushButton{border-image: url(:/btn_e.bmp)}"},
};

}  // namespace

void set_counttime(int seconds) {
    replugtime = seconds > 0 ? seconds : 60;
}

class Ui_OstrelTouchDetect {
  public:
    QWidget* centralwidget;
    QLabel* label_2;
    QLabel* label;
    QPushButton* pushButton;

    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("OstrelTouchDetect"));
        w->resize(398, 151);
        w->setStyleSheet(QString());
        centralwidget = new QWidget(w);
        centralwidget->setObjectName(QStringLiteral("centralwidget"));
        label_2 = new QLabel(centralwidget);
        label_2->setObjectName(QStringLiteral("label_2"));
        label_2->setGeometry(QRect(250, 90, 59, 16));
        label = new QLabel(centralwidget);
        label->setObjectName(QStringLiteral("label"));
        label->setGeometry(QRect(170, 40, 171, 51));
        label->setWordWrap(true);
        pushButton = new QPushButton(centralwidget);
        pushButton->setObjectName(QStringLiteral("pushButton"));
        pushButton->setGeometry(QRect(230, 120, 64, 21));
        pushButton->setStyleSheet(QStringLiteral("border-image: url(:/btn_c.bmp);"));
        w->setCentralWidget(centralwidget);
        auto tr = [](const char* text) { return QCoreApplication::translate("OstrelTouchDetect", text); };
        w->setWindowTitle(tr("MainWindow"));
        label_2->setText(QString());
        label->setText(tr("請感應載具上的晶片"));
        pushButton->setText(QString());
        QMetaObject::connectSlotsByName(w);
    }
};

// Starts as failed, so a window closed before any tick, touch or cancel has set a code reports a
// failure.
OstrelTouchDetect::OstrelTouchDetect(QWidget* parent) : QMainWindow(parent), QErrorCode(QCode::kFailed) {
    ui = new Ui_OstrelTouchDetect;
    ui->setupUi(this);
    setWindowFlag(Qt::FramelessWindowHint);
    const QString language = getlanguage2();
    qDebug() << "Lang = " << language;
    printLangSetting(language);
    cancelOnEscape(this, [this] { on_pushButton_clicked(); });

    // Zeroed, so that the buffer reads as an empty string if the listing writes nothing.
    char names[kNamesBytes] = {};
    unsigned long length = sizeof names;
    unsigned long count = 0;
    ulRet = ListDevs(names, &length, &count);
    if (count == 0) std::printf("Not found device !!!");
    if (ulRet == 0) qDebug() << "Device Founded!";
    const char* name = names;
    // The names lie back to back, each ended by a zero byte: after "AB" at offset 0 the next
    // starts at 3. The walk stops at the count, at the end of the buffer or at an empty name,
    // whichever comes first.
    for (unsigned long i = 0; i < count && name < names + sizeof names && *name != '\0'; ++i) {
        std::printf("Dev%lu: %s\n", i, name);
        name += std::strlen(name) + 1;
    }
    // Connects through a local copy, so hDevice changes only on success. Passing the start of the
    // buffer selects the first listed name.
    int handle = hDevice;
    ulRet = ConnectDev(names, &handle);
    if (ulRet != 0) {
        std::printf("ConnectDev error, ulRet = 0x%08llx\n", static_cast<unsigned long long>(ulRet));
    } else {
        hDevice = handle;
        std::printf("ConnectDev ok.\n");
    }
    std::fflush(stdout);

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &OstrelTouchDetect::onTimeOut);
    timer->start(1000);
}

OstrelTouchDetect::~OstrelTouchDetect() {
    delete ui;
}

// A word that is not in the table leaves the text and button picture from setupUi() in place.
void OstrelTouchDetect::printLangSetting(const QString& language) {
    for (const TouchTexts& t : kTouchTexts) {
        if (language != QLatin1String(t.word)) continue;
        ui->label->setText(QString::fromUtf8(t.request));
        ui->pushButton->setStyleSheet(QString::fromUtf8(t.button));
        return;
    }
}

void OstrelTouchDetect::onTimeOut() {
    // A tick after the window closed must not overwrite the result.
    if (!isVisible()) return;
    ulRet = CheckUserTouch(hDevice);
    qDebug() << "ulRet = " << ulRet;
    // Every non-zero result counts as not touched, transfer errors included, so a passing error
    // costs one second and does not end the wait. With 2 seconds left, the first such tick leaves
    // 1 and the second reaches 0 and closes as timed out.
    if (ulRet != 0) {
        replugtime -= 1;
        if (replugtime <= 0) {
            QErrorCode = QCode::kTimedOut;
            close();
        }
    } else {
        QErrorCode = replugtime <= 0 ? QCode::kTimedOut : QCode::kOk;
        close();
    }
    // Requests a repaint, because the number on show is refreshed in paintEvent().
    update();
}

void OstrelTouchDetect::on_pushButton_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}

void OstrelTouchDetect::paintEvent(QPaintEvent*) {
    ui->label_2->setText(QString::number(replugtime));
    QPainter painter(this);
    // Stretches the picture over the whole window. Qt paints a parent before its children, so the
    // labels and the button appear on top of it.
    painter.drawImage(QRect(0, 0, width(), height()), QImage(QStringLiteral(":/Touch.jpg")));
}
