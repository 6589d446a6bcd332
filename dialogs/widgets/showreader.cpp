// Reader chooser with texts by the language word.
#include "showreader.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QPushButton>

#include <cstring>

#include "Language.h"
#include "DialogLook.h"
#include "DialogResult.h"

namespace {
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
        comboBox = new QComboBox(centralwidget);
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
    printLangSetting(getlanguage2());
    cancelOnEscape(this, [this] { on_pushButtonCancel_clicked(); });
    if (reader == nullptr) return;
    // Runs of ";" count as one separator, as strtok reads them.
    char* save = nullptr;
    int index = 0;
    for (char* name = strtok_r(reader, ";", &save); name != nullptr; name = strtok_r(nullptr, ";", &save))
        ui->comboBox->insertItem(index++, tr(name));
}

showreader::~showreader() {
    delete ui;
}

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
    readerName = ui->comboBox->currentText();
    close();
}

void showreader::on_pushButtonCancel_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}
