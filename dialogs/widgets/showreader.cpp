// Reader chooser with texts by the language word.
#include "showreader.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QScreen>
#include <QStylePainter>

#include <algorithm>
#include <cstring>

#include "DialogLook.h"
#include "DialogResult.h"
#include "Language.h"

namespace {
// Lets the user pick one card reader from a drop-down list, with title and buttons in the chosen
// language. getshowreader hands over a list separated by semicolons, and the constructor cuts it
// into entries, so it has to be called first. The box shortens long names just for display; OK
// copies the full name into readerName before closing. Cancel leaves readerName alone and sets its
// own result code.
char* reader = nullptr;

struct ReaderTexts {
    const char* word;
    const char* title;
    const char* ok;
    const char* cancel;
};
const ReaderTexts kReaderTexts[] = {
    {"big5", "請選擇讀卡機", "確定", "取消"},
    {"gb", "请选择读卡机", "确定", "取消"},
    {"english", "Please Select Readers", "OK", "Cancel"},
    {"japanese", "カードリーダーを選択してください", "決定する", "キャンセル"},
};

// Reader names differ in their last words (the slot number): a name too long for the box keeps
// its end and loses its middle, with an ellipsis, in the box and in its list.
class ReaderComboBox : public QComboBox {
  public:
    using QComboBox::QComboBox;

    // The width has to be set before the base call, which lays out the popup. With a 221 px box, a
    // 1024 px screen and a frame of 1, a size hint of 300 gives 326; a hint of 1200 is held to
    // 1004, and one of 100 is raised to the box's 221.
    void showPopup() override {
        // The list as wide as its longest name, within the screen.
        const int widest = view()->sizeHintForColumn(0) + 2 * view()->frameWidth() + 24;
        const QScreen* screen = this->screen();
        const int room = screen != nullptr ? screen->availableGeometry().width() - 20 : widest;
        view()->setMinimumWidth(std::max(width(), std::min(widest, room)));
        QComboBox::showPopup();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        const QRect text =
            style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
        // Only this local option gets the shortened text. currentText() still returns the whole
        // name, which the OK slot relies on.
        option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideMiddle, text.width());
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

}  // namespace

void getshowreader(char* list) {
    reader = list;
}

class Ui_showreader {
  public:
    QWidget* centralwidget;
    QComboBox* comboBox;
    QPushButton* pushButtonOK;
    QPushButton* pushButtonCancel;

    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("showreader"));
        w->resize(410, 125);
        centralwidget = new QWidget(w);
        centralwidget->setObjectName(QStringLiteral("centralwidget"));
        comboBox = new ReaderComboBox(centralwidget);
        // Covers names still too long for the popup after showPopup has limited it to the screen.
        comboBox->view()->setTextElideMode(Qt::ElideMiddle);
        comboBox->setObjectName(QStringLiteral("comboBox"));
        comboBox->setGeometry(QRect(90, 10, 221, 41));
        pushButtonOK = new QPushButton(centralwidget);
        pushButtonOK->setObjectName(QStringLiteral("pushButtonOK"));
        pushButtonOK->setGeometry(QRect(110, 81, 71, 41));
        pushButtonCancel = new QPushButton(centralwidget);
        pushButtonCancel->setObjectName(QStringLiteral("pushButtonCancel"));
        pushButtonCancel->setGeometry(QRect(220, 80, 71, 41));
        w->setCentralWidget(centralwidget);
        auto tr = [](const char* text) { return QCoreApplication::translate("showreader", text); };
        w->setWindowTitle(tr("MainWindow"));
        pushButtonOK->setText(tr("確認"));
        pushButtonCancel->setText(tr("取消"));
        QMetaObject::connectSlotsByName(w);
    }
};

showreader::showreader(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_showreader), QErrorCode(QCode::kCancelled) {
    ui->setupUi(this);
    // Runs after setupUi, whose button texts and title it replaces.
    printLangSetting(getlanguage2());
    cancelOnEscape(this, [this] { on_pushButtonCancel_clicked(); });
    // Without a list the box stays empty, but the texts and the Escape handling are already in
    // place, so the window can still be cancelled.
    if (reader == nullptr) return;
    // Runs of ";" count as one separator, as strtok reads them.
    char* save = nullptr;
    int index = 0;
    // "A;;B;" gives the two entries A and B. strtok_r writes NULs over the separators, so the list
    // has to be in writable memory and has to be set afresh before another window is built from
    // it.
    for (char* name = strtok_r(reader, ";", &save); name != nullptr; name = strtok_r(nullptr, ";", &save)) {
        // The whole name as a tool tip where the box cuts it.
        const QString shown = tr(name);
        ui->comboBox->insertItem(index, shown);
        ui->comboBox->setItemData(index++, shown, Qt::ToolTipRole);
    }
}

showreader::~showreader() {
    delete ui;
}

// A word that is not in the table leaves the texts from setupUi as they are.
void showreader::printLangSetting(const QString& language) {
    for (const ReaderTexts& t : kReaderTexts) {
        if (language != QLatin1String(t.word)) continue;
        setWindowTitle(QString::fromUtf8(t.title));
        ui->pushButtonOK->setText(QString::fromUtf8(t.ok));
        ui->pushButtonCancel->setText(QString::fromUtf8(t.cancel));
        return;
    }
}

void showreader::on_pushButtonOK_clicked() {
    QErrorCode = QCode::kOk;
    // Empty when the box has no entries, so the caller has to check the name as well as the code.
    readerName = ui->comboBox->currentText();
    close();
}

void showreader::on_pushButtonCancel_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}
