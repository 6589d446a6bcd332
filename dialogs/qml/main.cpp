// KvMess_qt, the QML dialog program: one command word and its arguments in, one window shown,
// one result line out (the last line on standard output, without a line feed).
#include <QByteArray>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QStringList>
#include <QUrl>
#include <QWindow>
#include <QtQml>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "HexArgument.h"
#include "KvXCrypt.h"
#include "Language.h"
#include "DialogResult.h"
#include "backend.h"
#include "captcha.h"
#include "markup.h"
#include "read.h"
#include "DialogLook.h"
#include "sendpassword.h"

namespace {

const char* const AllWords[] = {"big5", "gb", "english", "japanese"};

// Stores the word when the command honours it; "default" and every other word change nothing.
void storeLanguage(const char* word, std::initializer_list<const char*> honoured) {
    for (const char* known : honoured)
        if (std::strcmp(word, known) == 0) KvQBHO_setLanguage(word);
}
void storeAnyLanguage(const char* word) {
    for (const char* known : AllWords)
        if (std::strcmp(word, known) == 0) KvQBHO_setLanguage(word);
}

// An argument that does not decode is an empty text.
QByteArray hexArgument(const char* hex) {
    return decodeHexArgument(hex, HexNul::EndsText).value_or(QByteArray());
}

std::string base64Of(const QByteArray& bytes) {
    if (bytes.isEmpty()) return "";
    KvXCryptBlob blob{};
    std::string text;
    if (KvXCrypt_Encode(reinterpret_cast<const unsigned char*>(bytes.constData()),
                        static_cast<uint64_t>(bytes.size()), &blob, nullptr) == 0 &&
        blob.data)
        text.assign(reinterpret_cast<const char*>(blob.data), static_cast<size_t>(blob.length));
    KvCryptMemFree(blob.data);
    return text;
}

// Runs one window from the resources; the event loop's status, or -1 with nothing printed
// when the document gives no window. print writes the result line after the window closed.
int runWindow(int argc, char** argv, const char* url, const std::function<void()>& beforeLoop,
              const std::function<void()>& print) {
    auto* application = new QGuiApplication(argc, argv);
    setDialogDefaultFont();
    auto* engine = new QQmlApplicationEngine();
    engine->load(QUrl(QString::fromLatin1(url)));
    if (engine->rootObjects().isEmpty()) {
        delete engine;
        delete application;
        return -1;
    }
    if (auto* window = qobject_cast<QWindow*>(engine->rootObjects().first())) presentWindow(window);
    if (beforeLoop) beforeLoop();
    std::fflush(stdout);
    int status = application->exec();
    print();
    std::fflush(stdout);
    wipePasswords();
    delete engine;
    delete application;
    return status;
}

void printCode() {
    std::printf("%d", geterrorcode());
}

void displayStep(int seconds) {
    KvQBHO_sendString(BuiltInDisplayText, seconds, 0);
}

const char* alphabet(int kind) {
    switch (kind) {
        case 1:
            return "0123456789";
        case 2:
            return "0123456789abcdefghijklmnopqrstuvwxyz";
        case 3:
            return "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        case 4:
            return "abcdefghijklmnopqrstuvwxyz";
        case 5:
            return "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        case 6:
            return "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        case 7:
            return "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        default:
            return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    prepareDialogText();
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    qmlRegisterType<BackEnd>("io.qt.backend", 1, 0, "BackEnd");
    qmlRegisterType<SendPassword>("io.qt.sendpassword", 1, 0, "SendPassword");
    qmlRegisterType<ReadFile>("io.qt.readfile", 1, 0, "ReadFile");
    if (argc < 2) return 0;
    const std::string word = argv[1];
    auto arg = [&](int i) -> const char* { return i < argc ? argv[i] : ""; };
    auto number = [&](int i) { return std::atoi(arg(i)); };
    auto latin1 = [](const QString& text) { return text.toLatin1(); };

    if (word == "qtTestPass1") {
        int mode = number(2);
        if (mode < 0 || mode > 2) return 0;
        int seconds = number(3);
        if (seconds < 0) return 0;
        storeAnyLanguage(arg(4));
        static const char* const timed[] = {"qrc:/main.qml", "qrc:/123/password2.qml",
                                            "qrc:/passwordnokeyboard/main2.qml"};
        static const char* const untimed[] = {"qrc:/132456.qml", "qrc:/123/password_numberandword_notime.qml",
                                              "qrc:/passwordnokeyboard/main.qml"};
        if (seconds > 0) displayStep(seconds);
        auto before = [&] {
            if (mode == 1 && seconds > 0) std::printf("2\n");
        };
        return runWindow(argc, argv, seconds > 0 ? timed[mode] : untimed[mode], before,
                         [&] { std::printf("%d,%s", geterrorcode(), latin1(getpassword()).constData()); });
    }
    if (word == "qtTestCHPass" || word == "qtTestChPass") {
        int seconds = number(2);
        if (seconds < 0) return 0;
        storeAnyLanguage(arg(3));
        if (seconds > 0) displayStep(seconds);
        return runWindow(argc, argv,
                         seconds > 0 ? "qrc:/changepassword/CHPass_keyboard.qml"
                                     : "qrc:/changepassword/changepasswordnotime.qml",
                         nullptr, [&] {
                             std::printf("%d,%s,%s", geterrorcode(), latin1(getpassword()).constData(),
                                         latin1(getnewpassword()).constData());
                         });
    }
    if (word == "qtTestCaptcha") {
        const char* list = alphabet(number(2));
        int size = number(3);
        if (!list || (size != 0 && size != 1048576)) return 0;
        storeAnyLanguage(arg(4));
        int code = QCode::kBadArgument;
        if (std::strcmp(arg(5), "0") == 0 || std::strcmp(arg(5), "1") == 0)
            code = KvQCaptcha(list, true, std::strcmp(arg(5), "1") == 0);
        std::printf("Final ErrorCode: =====%d=====\n", code);
        std::printf("%d", code);
        std::fflush(stdout);
        return 0;
    }
    if (word == "qtTestGenerateTAC") {
        if (!*arg(2)) return 0;
        getcontent(styledTransactionText(hexArgument(arg(2))));
        getaccount(QString::fromUtf8(hexArgument(arg(6))));
        storeLanguage(arg(4), {"big5", "gb", "english", "japanese"});
        const char* url = std::strcmp(arg(5), "0") == 0   ? "qrc:/generateTag2/generatetag.qml"
                          : std::strcmp(arg(5), "1") == 0 ? "qrc:/generateTag2/generatetag_replug.qml"
                                                          : nullptr;
        if (!url) return 0;
        displayStep(number(3));
        return runWindow(argc, argv, url, nullptr, printCode);
    }
    if (word == "qtTestShowTip") {
        int seconds = number(2);
        if (seconds < 0) return 0;
        storeAnyLanguage(arg(3));
        if (seconds > 0) displayStep(seconds);
        return runWindow(argc, argv, seconds > 0 ? "qrc:/TextShowTip/main.qml" : "qrc:/TextShowTip/main2.qml",
                         nullptr, printCode);
    }
    if (word == "qtTestDeviceDetect" || word == "DravikDetectReplug" || word == "qtPellorTestReplug") {
        storeAnyLanguage(arg(2));
        if (word == "qtPellorTestReplug") std::printf("argv[2]=%s\n", arg(2));
        int seconds = number(3);
        if (seconds == 0) {
            std::printf("%d", QCode::kBadArgument);
            return 0;
        }
        int flags = number(5);
        const char* url = nullptr;
        if (word == "qtTestDeviceDetect")
            url = (flags & 0x10000) || !(flags & 0x20000) ? "qrc:/ReplugView/main.qml"
                                                          : "qrc:/ReplugView/onlyinsert.qml";
        else if (word == "DravikDetectReplug")
            url = (flags & 0x10000)   ? "qrc:/Replug_Dravik/ReplugDravik2.qml"
                  : (flags & 0x20000) ? "qrc:/Replug_Dravik/ReplugDravik.qml"
                                      : nullptr;
        else
            url = "qrc:/Pellor_TestPass/Pellor_Replug.qml";
        if (!url) return 0;
        displayStep(seconds);
        sendcounttimeswitch(number(4));
        return runWindow(argc, argv, url, nullptr, printCode);
    }
    if (word == "qtTestSelect") {
        if (!*arg(2)) return 0;
        QString readers = QString::fromLatin1(hexArgument(arg(2)));
        int pieces = readers.split(';', Qt::SkipEmptyParts).size();
        getshowreader(readers);
        sendreadercount(pieces > 0 ? pieces : 1);
        storeAnyLanguage(arg(3));
        std::printf("readercount=%d\n", pieces > 0 ? pieces : 1);
        return runWindow(argc, argv, "qrc:/SelectReader/showreader.qml", nullptr, [&] {
            std::printf("%d,%s", geterrorcode(), encodeHexArgument(latin1(getreaderfromcheck())).c_str());
        });
    }
    if (word == "123") {
        sendcharlist_toUI("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
        return runWindow(argc, argv, "qrc:/Captcha2/captcha.qml", nullptr, [] {});
    }
    if (word == "filedialog") {
        send_certificate_account_toUI(QString::fromLatin1(hexArgument(arg(2))));
        send_certificate_path_toUI(QString::fromLatin1(hexArgument(arg(3))));
        return runWindow(argc, argv, "qrc:/filedialog/filedialog.qml", nullptr, [&] {
            std::printf("%d,%s,%s,%s", geterrorcode(),
                        encodeHexArgument(getcertificate_account().toUtf8()).c_str(),
                        encodeHexArgument(getpath().toUtf8()).c_str(),
                        encodeHexArgument(getpassword().toUtf8()).c_str());
        });
    }
    if (word == "qtSelectFile" || word == "qtSelectPath") {
        const char* url = word == "qtSelectFile" ? "qrc:/qtSelectFile/qtSelectFile.qml"
                                                 : "qrc:/qtSelectPath/qtSelectPath.qml";
        return runWindow(argc, argv, url, nullptr, [&] {
            std::printf("%d,%s", geterrorcode(), encodeHexArgument(getpath().toUtf8()).c_str());
        });
    }
    if (word == "qtTestPass") {
        storeLanguage(arg(3), {"big5", "english"});
        return runWindow(argc, argv, "qrc:/Pellor_TestPass/password.qml", nullptr, [&] {
            std::printf("%d,%s", geterrorcode(), base64Of(latin1(getpassword())).c_str());
        });
    }
    if (word == "qtSelectCert") {
        storeLanguage(arg(2), {"big5", "gb", "english"});
        getcertinformation(QString::fromLocal8Bit(hexArgument(arg(3))));
        sendcertcount(number(4));
        return runWindow(argc, argv, "qrc:/Pellor_TestPass/select_ce.qml", nullptr,
                         [&] { std::printf("%d,%d", geterrorcode(), getcertindex()); });
    }
    if (word == "qtRendwickTestPass") {
        displayStep(number(2));
        return runWindow(
            argc, argv, "qrc:/Rendwick/PassWord.qml", [] { std::printf("test123\n"); },
            [&] { std::printf("%d,%s", geterrorcode(), latin1(getpassword()).constData()); });
    }
    if (word == "qtRendwickTestGenerateTAC") {
        if (*arg(2)) {
            getcontent(styledTransactionText(hexArgument(arg(2))));
            storeLanguage(arg(4), {"big5", "gb", "english", "japanese"});
        }
        displayStep(number(3));
        return runWindow(argc, argv, "qrc:/Rendwick/Replug.qml", nullptr, printCode);
    }
    if (word == "qtRendwickTestGenerateTAC2") {
        storeLanguage(arg(3), {"big5", "gb", "english", "japanese"});
        displayStep(number(2));
        return runWindow(argc, argv, "qrc:/Rendwick/Replug2.qml", nullptr, printCode);
    }
    return 0;
}
