// Transaction confirmation window. The bank's text may carry markup (bold, line breaks) and
// is shown as rich text then; it comes from a web page, so its document fetches nothing from
// files or the network, and it wraps and scrolls so that no line of it is hidden.
#include "GenerateTac.h"

#include <QCoreApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include "DialogLook.h"
#include "DialogResult.h"

namespace {
// Shows one transaction text and turns the user's reaction into a result code. The command passes
// the text to getcontent, builds the window, sets countdown and shows it; the constructor reads
// the text once, so getcontent has to come first. A one-second timer lowers countdown and asks for
// a repaint, and paintEvent writes the number into its label. The buttons, Escape and the end of
// the count set QErrorCode and close the window, after which getQErrorCode gives the answer.
char* content = nullptr;

// Only the program's own pictures may be named by the markup. A refused picture is answered
// with an empty one, not with nothing: on nothing Qt's image handler reads the file itself.
class SealedDocument : public QTextDocument {
  public:
    using QTextDocument::QTextDocument;

  protected:
    // Called by Qt when the document needs a resource. A name such as "qrc:/a.png" becomes the
    // resource path ":/a.png"; a picture with another scheme, or one that fails to load, becomes a
    // single transparent pixel. Other kinds, such as style sheets, get an empty answer.
    QVariant loadResource(int type, const QUrl& name) override {
        if (type != QTextDocument::ImageResource) return QVariant();
        QImage picture;
        if (name.scheme() == QLatin1String("qrc")) picture.load(QLatin1Char(':') + name.path());
        if (picture.isNull()) {
            picture = QImage(1, 1, QImage::Format_ARGB32);
            picture.fill(Qt::transparent);
        }
        return picture;
    }
};
}  // namespace

TransactionText::TransactionText(QWidget* parent) : QTextEdit(parent) {
    // Must come before any text is set and before the margin below, which belongs to the document
    // in use at that moment. The edit is the document's parent and deletes it.
    setDocument(new SealedDocument(this));
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    // Without a horizontal bar, text wider than the box could not be reached, so this depends on
    // the wrapping set in the next line. The vertical bar still appears when needed.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    document()->setDocumentMargin(0);
}

// Hides QTextEdit::setText, which is not virtual. "<b>100</b>" goes in as markup, while "1 < 2"
// holds no tag and is shown literally.
void TransactionText::setText(const QString& text) {
    // Qt's automatic rule: markup when the text looks like it.
    if (Qt::mightBeRichText(text))
        setHtml(text);
    else
        setPlainText(text);
}

// Keeps the pointer only. The buffer has to live until the window's constructor has converted it
// to a QString.
void getcontent(char* text) {
    content = text;
}

class Ui_GenerateTac {
  public:
    QWidget* centralwidget;
    QFrame* frame;
    TransactionText* label;
    QPushButton* pushButton;
    QPushButton* pushButton_2;
    QLabel* label_2;
    QLabel* label_3;
    QLabel* label_4;
    QLabel* label_5;
    QLabel* label_6;
    QLabel* label_7;

    void setupUi(QMainWindow* w) {
        if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("GenerateTac"));
        w->resize(355, 437);
        w->setStyleSheet(QString());
        centralwidget = new QWidget(w);
        centralwidget->setObjectName(QStringLiteral("centralwidget"));
        frame = new QFrame(centralwidget);
        frame->setObjectName(QStringLiteral("frame"));
        frame->setGeometry(QRect(20, 10, 309, 230));
        frame->setStyleSheet(QStringLiteral("background-color: rgb(255, 255, 255);"));
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setFrameShadow(QFrame::Raised);
        label = new TransactionText(frame);
        label->setObjectName(QStringLiteral("label"));
        label->setGeometry(QRect(10, 10, 291, 211));
        // The object names matter: connectSlotsByName ties a button to its slot through them.
        auto button = [this](const char* name, QRect geometry) {
            auto* b = new QPushButton(centralwidget);
            b->setObjectName(QLatin1String(name));
            b->setGeometry(geometry);
            return b;
        };
        pushButton = button("pushButton", QRect(80, 390, 81, 41));
        pushButton_2 = button("pushButton_2", QRect(180, 390, 81, 41));
        auto red = [this](const char* name, QRect geometry, int pointSize) {
            auto* l = new QLabel(centralwidget);
            l->setObjectName(QLatin1String(name));
            l->setGeometry(geometry);
            l->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
            l->setWordWrap(true);
            // A size of 0 leaves the label with the font it inherits.
            if (pointSize > 0) {
                QFont font;
                font.setPointSize(pointSize);
                l->setFont(font);
            }
            return l;
        };
        label_2 = red("label_2", QRect(20, 260, 321, 16), 0);
        label_3 = red("label_3", QRect(20, 280, 341, 21), 12);
        label_4 = red("label_4", QRect(20, 300, 321, 41), 12);
        label_5 = red("label_5", QRect(130, 360, 61, 21), 0);
        label_6 = red("label_6", QRect(190, 360, 61, 21), 0);
        // Sits between label_5 and label_6, so that the three read as one line: the word for
        // "remaining", the number, the word for "seconds".
        label_7 = red("label_7", QRect(170, 360, 61, 21), 0);
        w->setCentralWidget(centralwidget);
        retranslateUi(w);
        // Has to run after the buttons exist and are named. It connects clicked() of "pushButton"
        // to on_pushButton_clicked and does the same for "pushButton_2"; if a name and its slot
        // differ, that button does nothing.
        QMetaObject::connectSlotsByName(w);
    }

    void retranslateUi(QMainWindow* w) {
        auto tr = [](const char* text) { return QCoreApplication::translate("GenerateTac", text); };
        w->setWindowTitle(tr("MainWindow"));
        // A placeholder, like the window title and the "10" below. The constructor replaces the
        // first two after setupUi, and the first paint replaces the number.
        label->setText(tr("TextLabel"));
        pushButton->setText(tr("確認"));
        pushButton_2->setText(tr("取消"));
        label_2->setText(tr("請閱讀下列訊息，並在閱讀完畢後，於下方按[確定]："));
        label_3->setText(tr("1.請確認讀卡機上資料（金額及轉出，轉入帳號）是否正確"));
        label_4->setText(tr("2.請於讀卡機上輸入密碼，並按下 [確認] 鍵。再依螢幕上的\n指示，繼續進行交易"));
        label_5->setText(tr("剩餘："));
        label_6->setText(tr("秒"));
        label_7->setText(tr("10"));
    }
};

// The code starts as cancelled, so closing the window by its frame counts as a cancel.
GenerateTac::GenerateTac(QWidget* parent) : QMainWindow(parent), QErrorCode(QCode::kCancelled) {
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &GenerateTac::onTimeOut);
    // Runs from construction on, but ticks before the window is shown do not count, because
    // onTimeOut ignores them while it is invisible.
    timer->start(1000);
    ui = new Ui_GenerateTac;
    ui->setupUi(this);
    ui->label->setText(QString::fromUtf8(content));
    setWindowTitle(QStringLiteral("請確認交易內容"));
    cancelOnEscape(this, [this] { on_pushButton_2_clicked(); });
}

GenerateTac::~GenerateTac() {
    // Ui_GenerateTac is no QObject and has no parent, so it is deleted by hand; the widgets it
    // points to belong to the window.
    delete ui;
}

void GenerateTac::on_pushButton_clicked() {
    QErrorCode = QCode::kOk;
    close();
}

void GenerateTac::on_pushButton_2_clicked() {
    QErrorCode = QCode::kCancelled;
    close();
}

void GenerateTac::onTimeOut() {
    // A tick that comes after the window closed must not overwrite the user's answer.
    if (!isVisible()) return;
    // From 2, the first tick leaves 1 and the second reaches 0 and closes. A countdown left at its
    // default of 0 ends at the first visible tick.
    countdown -= 1;
    if (countdown <= 0) {
        QErrorCode = QCode::kTimedOut;
        close();
    }
    update();
}

void GenerateTac::paintEvent(QPaintEvent*) {
    images_[0].load(QStringLiteral(":/pwd_bg_ch2.bmp"));
    QPainter painter(this);
    painter.drawImage(QRect(0, 0, width(), height()), images_[0]);
    // The shown number is refreshed only here, which is why onTimeOut ends with update().
    ui->label_7->setText(QString::number(countdown));
}
