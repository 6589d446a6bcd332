// Certificate chooser with the columns subject, issuer, start date and expiry date.
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>

#include "DialogLook.h"
#include "DialogResult.h"
#include "SelectCert.h"

// Lists certificates in a four-column table and reports which row the user confirmed. getcertdata2
// has to run before the window is constructed, because the constructor reads the list and count
// from these globals and fills the table once. Rows keep the order of the records, so selectedRow
// is an index into them. OK stores that row and a result code; Cancel stores just the code.
char* cert_data2 = nullptr;
int certcount2 = 0;
QString certinformation2;

// Stores the pointer without copying, so the buffer has to stay valid until the constructor has
// read it.
void getcertdata2(char* list, int count) {
    cert_data2 = list;
    certcount2 = count;
}

class Ui_SelectCert_Yarl {
  public:
    QWidget* centralwidget;
    QTableView* tableView;
    QLabel* label;
    QPushButton* pushButton;
    QPushButton* pushButton_2;

    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("SelectCert_Yarl"));
        w->resize(450, 300);
        centralwidget = new QWidget(w);
        centralwidget->setObjectName(QStringLiteral("centralwidget"));
        tableView = new QTableView(centralwidget);
        tableView->setObjectName(QStringLiteral("tableView"));
        tableView->setGeometry(QRect(20, 40, 401, 201));
        tableView->setStyleSheet(QStringLiteral("background-image: url(:/white.PNG);"));
        label = new QLabel(centralwidget);
        label->setObjectName(QStringLiteral("label"));
        label->setGeometry(QRect(23, 10, 59, 16));
        pushButton = new QPushButton(centralwidget);
        pushButton->setObjectName(QStringLiteral("pushButton"));
        pushButton->setGeometry(QRect(214, 263, 91, 31));
        QFont font;
        font.setPointSize(13);
        pushButton->setFont(font);
        pushButton_2 = new QPushButton(centralwidget);
        pushButton_2->setObjectName(QStringLiteral("pushButton_2"));
        pushButton_2->setGeometry(QRect(324, 263, 91, 31));
        w->setCentralWidget(centralwidget);
        auto tr = [](const char* text) { return QCoreApplication::translate("SelectCert_Yarl", text); };
        w->setWindowTitle(tr("MainWindow"));
        label->setText(tr("憑證列表"));
        pushButton->setText(tr("確認"));
        pushButton_2->setText(tr("取消"));
        QMetaObject::connectSlotsByName(w);
    }
};

SelectCert_Yarl::SelectCert_Yarl(QWidget* parent)
    : QMainWindow(parent), QErrorCode(QCode::kCancelled), selectedRow(-1) {
    ui = new Ui_SelectCert_Yarl;
    ui->setupUi(this);
    model = new QStandardItemModel;
    ui->tableView->setModel(model);
    // The columns have to exist first: the model refuses header data for a column it does not
    // have.
    model->setColumnCount(4);
    const char* headers[] = {"憑證主旨", "憑證發行者", "憑證起始日", "憑證到期日"};
    for (int c = 0; c < 4; ++c)
        model->setHeaderData(c, Qt::Horizontal, QString::fromUtf8(headers[c]), Qt::EditRole);
    setWindowTitle(QStringLiteral("請選擇憑證"));
    cancelOnEscape(this, [this] { on_pushButton_2_clicked(); });
    certinformation2 = QString::fromUtf8(cert_data2);
    const QStringList records = certificateRecords(cert_data2, certcount2);
    for (int j = 0; j < records.size(); ++j) {
        // The fields of a record are separated by "]". "A]B]C]D" fills the four columns; "A]B"
        // gives two fields and is padded with two empty ones, so that f[c] stays in range. Fields
        // past the fourth are not shown.
        QStringList f = records[j].split(QLatin1Char(']'));
        while (f.size() < 4) f.append(QString());
        for (int c = 0; c < 4; ++c) model->setItem(j, c, new QStandardItem(tr(f[c].toUtf8().constData())));
    }
    fitCertificateColumns(ui->tableView, {0, 1});
}

SelectCert_Yarl::~SelectCert_Yarl() {
    delete ui;
    // A view does not own the model set on it, and this one has no parent, so it is deleted by
    // hand; its items go with it.
    delete model;
}

void SelectCert_Yarl::on_pushButton_clicked() {
    QErrorCode = QCode::kOk;
    // The row of the current cell, or -1 when no cell is current, as with an empty table. Sorting
    // the view would break the match between row and record.
    selectedRow = ui->tableView->currentIndex().row();
    close();
}

void SelectCert_Yarl::on_pushButton_2_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}

void SelectCert_Yarl::paintEvent(QPaintEvent*) {
    images_[0].load(QStringLiteral(":/module2.bmp"));
    QPainter painter(this);
    painter.drawImage(QRect(0, 0, width(), height()), images_[0]);
}
