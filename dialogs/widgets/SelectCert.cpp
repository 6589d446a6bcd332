// Certificate chooser with the columns holder, start date, expiry date and serial number.
#include "SelectCert.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>

#include "DialogLook.h"
#include "DialogResult.h"

// These globals carry the command's list to the window: getcertdata fills them and the SelectCert
// constructor reads them, so the call has to come before the window is built. Until then the list
// is null and the count is 0, which gives an empty table.
char* cert_data = nullptr;
int certcount = 0;
QString certinformation;
namespace {
QString g_unusedText;
// Upper limit of table rows, applied in certificateRecords whatever count the command line gives.
constexpr int kMaxRows = 10;
}  // namespace

// Keeps the pointer and does not copy the text, so the caller's buffer has to live at least until
// the SelectCert constructor has read it; qtSelectCert holds it in a local for the whole run.
void getcertdata(char* list, int count, QString text) {
    cert_data = list;
    certcount = count;
    g_unusedText = text;
}

QStringList certificateRecords(const char* list, int count) {
    // A null list becomes an empty string, and splitting that still gives one empty piece, so a
    // count of 1 then yields one blank record rather than none.
    const QStringList pieces = QString::fromUtf8(list).split(QLatin1Char('['));
    // A count beyond the records given or beyond the table would index past the list.
    const int rows = std::min({count, static_cast<int>(pieces.size()), kMaxRows});
    // The smallest of the three limits wins: a count of 5 with two records in the list gives 2
    // rows, and a count of 12 with twenty records gives 10. A zero or negative count ends in an
    // empty list.
    return rows > 0 ? pieces.mid(0, rows) : QStringList();
}

// Needs a table whose model is already set and filled: the column modes apply to columns that
// exist, and the tool tips are copied only for the rows present at the time of the call.
void fitCertificateColumns(QTableView* table, std::initializer_list<int> nameColumns) {
    QAbstractItemModel* model = table->model();
    QHeaderView* header = table->horizontalHeader();
    // Sets the mode of the whole header first; the loop below then overrides it for the name
    // columns, so the reverse order would undo the stretching.
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->setTextElideMode(Qt::ElideRight);
    for (int column : nameColumns) {
        header->setSectionResizeMode(column, QHeaderView::Stretch);
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, column);
            // Copies the displayed text into the tool tip role of the same cell, so the full name
            // stays readable when the column cuts it.
            model->setData(index, model->data(index), Qt::ToolTipRole);
        }
    }
}

namespace {
// Gives the active and inactive groups the same colour, so the button text does not change when
// the window loses focus; only a disabled button looks different.
QPalette buttonPalette(const QColor& text, const QColor& disabled) {
    QPalette p;
    p.setColor(QPalette::Active, QPalette::ButtonText, text);
    p.setColor(QPalette::Inactive, QPalette::ButtonText, text);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return p;
}
}  // namespace

// Holds plain pointers to the widgets and owns none of them: each widget has a Qt parent that
// deletes it, so deleting this object leaves the window's widgets alone.
class Ui_SelectCert {
  public:
    QWidget* centralwidget;
    QTableView* tableView;
    QPushButton* pushButton;
    QPushButton* pushButton_2;
    QLabel* label;

    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("SelectCert"));
        w->resize(450, 300);
        w->setStyleSheet(QStringLiteral("background-image: url(:/module2.bmp);"));
        centralwidget = new QWidget(w);
        centralwidget->setObjectName(QStringLiteral("centralwidget"));
        tableView = new QTableView(centralwidget);
        tableView->setObjectName(QStringLiteral("tableView"));
        tableView->setGeometry(QRect(20, 30, 411, 221));
        tableView->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);\nbackground-image: url(:/white.PNG);"));
        QFont buttonFont;
        buttonFont.setPointSize(13);
        buttonFont.setKerning(true);
        const QPalette palette = buttonPalette(QColor(230, 230, 230), QColor(148, 148, 148));
        pushButton = new QPushButton(centralwidget);
        pushButton->setObjectName(QStringLiteral("pushButton"));
        pushButton->setGeometry(QRect(140, 265, 87, 27));
        pushButton->setStyleSheet(QStringLiteral("background-image: url(:/m_button_1.bmp);"));
        pushButton->setFont(buttonFont);
        pushButton->setPalette(palette);
        pushButton_2 = new QPushButton(centralwidget);
        pushButton_2->setObjectName(QStringLiteral("pushButton_2"));
        pushButton_2->setGeometry(QRect(250, 265, 87, 27));
        pushButton_2->setStyleSheet(QStringLiteral("background-image: url(:/m_button_2.bmp);"));
        pushButton_2->setPalette(palette);
        label = new QLabel(centralwidget);
        label->setObjectName(QStringLiteral("label"));
        label->setGeometry(QRect(15, 9, 71, 20));
        label->setStyleSheet(QStringLiteral("background-image: url(:/m_button_1.bmp);"));
        QPalette labelPalette;
        labelPalette.setColor(QPalette::Active, QPalette::WindowText, QColor(230, 230, 230));
        labelPalette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(230, 230, 230));
        labelPalette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(128, 128, 128));
        label->setPalette(labelPalette);
        w->setCentralWidget(centralwidget);
        // The translation falls back to the given text when no translation is loaded, so these
        // literals are what the user then sees.
        auto tr = [](const char* text) { return QCoreApplication::translate("SelectCert", text); };
        w->setWindowTitle(tr("MainWindow"));
        pushButton->setText(tr("確認"));
        pushButton_2->setText(tr("取消"));
        label->setText(tr("原文訊息"));
        // Connects by object name, pairing for example pushButton with on_pushButton_clicked. It
        // has to run after the widgets are created and named, and renaming a widget or slot alone
        // silently breaks the button.
        QMetaObject::connectSlotsByName(w);
    }
};

// The result starts as cancelled with row -1, so closing the window by its frame reports the same
// as the cancel button.
SelectCert::SelectCert(QWidget* parent)
    : QMainWindow(parent), QErrorCode(QCode::kCancelled), selectedRow(-1) {
    ui = new Ui_SelectCert;
    ui->setupUi(this);
    model = new QStandardItemModel;
    // The view does not take ownership of the model, and the model has no parent, which is why the
    // destructor deletes it itself.
    ui->tableView->setModel(model);
    model->setColumnCount(4);
    const char* headers[] = {"憑證持有人", "起始日", "到期日", "序號"};
    for (int c = 0; c < 4; ++c)
        model->setHeaderData(c, Qt::Horizontal, QString::fromUtf8(headers[c]), Qt::EditRole);
    // Replaces the placeholder title that setupUi has just set.
    setWindowTitle(QStringLiteral("憑證檢視"));
    cancelOnEscape(this, [this] { on_pushButton_2_clicked(); });
    certinformation = QString::fromUtf8(cert_data);
    const QStringList records = certificateRecords(cert_data, certcount);
    for (int j = 0; j < records.size(); ++j) {
        // Pieces after the fourth, such as the empty one left by a closing bracket, are ignored;
        // the padding below makes the four lookups valid for short records.
        QStringList f = records[j].split(QLatin1Char(']'));
        while (f.size() < 4) f.append(QString());
        // Holder, start date, expiry date, serial number.
        const int order[4] = {0, 2, 3, 1};
        // Maps table column to field position: a record "A]77]2020]2021" shows A, 2020, 2021, 77.
        // setItem adds the row when it is missing and hands the item to the model.
        for (int c = 0; c < 4; ++c)
            model->setItem(j, c, new QStandardItem(tr(f[order[c]].toUtf8().constData())));
    }
    fitCertificateColumns(ui->tableView, {0});
}

SelectCert::~SelectCert() {
    delete ui;
    delete model;
}

void SelectCert::on_pushButton_clicked() {
    QErrorCode = QCode::kOk;
    // With no current cell the index is invalid and its row is -1; the command adds 1 before
    // printing, so that case reads as 0 and the first row as 1.
    selectedRow = ui->tableView->currentIndex().row();
    close();
}

// Leaves selectedRow at its initial -1. The Escape handler set up in the constructor calls this
// slot too.
void SelectCert::on_pushButton_2_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}

void SelectCert::paintEvent(QPaintEvent*) {
    // The picture is loaded again on each repaint and stretched to the current window size, so it
    // follows a resize.
    images_[0].load(QStringLiteral(":/module.bmp"));
    QPainter painter(this);
    painter.drawImage(QRect(0, 0, width(), height()), images_[0]);
}
