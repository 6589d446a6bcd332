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

#include "CaptchaLauncher.h"
#include "DialogLook.h"
#include "DialogResult.h"
#include "HexArgument.h"
#include "KvXCrypt.h"
#include "Language.h"
#include "ReplugFlags.h"
#include "backend.h"
#include "markup.h"
#include "read.h"
#include "sendpassword.h"

namespace {

const char* const AllWords[] = {"big5", "gb", "english", "japanese"};

// Stores the word when the command honours it; "default" and every other word change nothing.
void storeLanguage(const char* word, std::initializer_list<const char*> honoured) {
    // The comparison is exact: "BIG5" matches nothing here, although KvQBHO_setLanguage would
    // accept it.
    for (const char* known : honoured)
        if (std::strcmp(word, known) == 0) KvQBHO_setLanguage(word);
}
// Unlike setLanguange, this does not turn to the system's language when the word is unknown;
// Language keeps its value.
void storeAnyLanguage(const char* word) {
    for (const char* known : AllWords)
        if (std::strcmp(word, known) == 0) KvQBHO_setLanguage(word);
}

// An argument that does not decode is an empty text.
QByteArray hexArgument(const char* hex) {
    // EndsText cuts the decoded bytes at the first NUL, since the commands use them as text.
    return decodeHexArgument(hex, HexNul::EndsText).value_or(QByteArray());
}

std::string base64Of(const QByteArray& bytes) {
    if (bytes.isEmpty()) return "";
    // Zeroed first, so that the release below never sees an undefined pointer when the encoder
    // fails early.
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
    // Qt keeps a reference to argc for the application's whole life. The parameter of this
    // function outlives the application, which is deleted before the return.
    auto* application = new QGuiApplication(argc, argv);
    setDialogDefaultFont();
    auto* engine = new QQmlApplicationEngine();
    engine->load(QUrl(QString::fromLatin1(url)));
    // A document that fails to load leaves no root object. Without this check the event loop would
    // run with no window to end it.
    if (engine->rootObjects().isEmpty()) {
        delete engine;
        delete application;
        return -1;
    }
    // A root object that is no window is not presented, but the event loop still runs for it.
    if (auto* window = qobject_cast<QWindow*>(engine->rootObjects().first())) presentWindow(window);
    if (beforeLoop) beforeLoop();
    // Standard output to a pipe is buffered in full, so without this flush the lines printed so
    // far would reach the caller only after the window closed.
    std::fflush(stdout);
    int status = application->exec();
    // Called without a check, so every caller must pass a callable, even an empty one; beforeLoop
    // may be null.
    print();
    std::fflush(stdout);
    // Must follow print, because the result lines of the password commands read the typed texts.
    wipePasswords();
    // The engine and its QML objects need a living application, so they go first.
    delete engine;
    delete application;
    return status;
}

void printCode() {
    std::printf("%d", geterrorcode());
}

// The result is not looked at: when the step fails, the count-down keeps its earlier value and the
// window still opens. Zero or negative seconds become 300.
void displayStep(int seconds) {
    KvQBHO_sendString(BuiltInDisplayText, seconds, 0);
}

// Unlike the widget program, kind 6 puts the upper-case letters before the lower-case ones.
QByteArray alphabet(int kind) {
    using namespace CaptchaAlphabet;
    // An unknown kind, or a missing one read as 0, gives an empty list, on which widgetCaptcha
    // ends without a window.
    switch (kind) {
        case 1:
            return kDigits;
        case 2:
            return QByteArray(kDigits) + kLower;
        case 3:
            return QByteArray(kDigits) + kUpper;
        case 4:
            return kLower;
        case 5:
            return kUpper;
        case 6:
            return QByteArray(kDigits) + kUpper + kLower;
        case 7:
            return QByteArray(kLower) + kUpper;
        default:
            return {};
    }
}

// The command line as the commands read it: an argument past the end reads as empty text, as
// the adapters leave trailing arguments out.
class CommandLine {
  public:
    CommandLine(int argc, char** argv) : argc_(argc), argv_(argv) {}
    const char* arg(int i) const { return i < argc_ ? argv_[i] : ""; }
    // A missing argument or one that does not start with a number reads as 0, so each command has
    // to decide what 0 means. Only decimal is understood: "0x20000" reads as 0.
    int number(int i) const { return std::atoi(arg(i)); }
    int runWindow(const char* url, const std::function<void()>& beforeLoop,
                  const std::function<void()>& print) const {
        // The leading :: reaches the free function; without it the name would find this member,
        // which takes other arguments.
        return ::runWindow(argc_, argv_, url, beforeLoop, print);
    }

  private:
    // Points at main's own arguments, so copies of this object are cheap and own nothing.
    int argc_;
    char** argv_;
};

// Characters outside Latin-1 are lost. Callers use constData() of the result inside one printf
// statement, through whose end the temporary lives.
QByteArray latin1(const QString& text) {
    return text.toLatin1();
}

// Reads mode, seconds and language from arguments 2 to 4. Mode 1 with 60 seconds opens
// password2.qml, prints "2" on a line of its own before the event loop, and ends with the code and
// the password.
int testPass1(const CommandLine& line) {
    int mode = line.number(2);
    // The mode indexes the two arrays of three documents below, so other values must end here.
    if (mode < 0 || mode > 2) return 0;
    int seconds = line.number(3);
    if (seconds < 0) return 0;
    storeAnyLanguage(line.arg(4));
    static const char* const timed[] = {"qrc:/main.qml", "qrc:/123/password2.qml",
                                        "qrc:/passwordnokeyboard/main2.qml"};
    static const char* const untimed[] = {"qrc:/132456.qml", "qrc:/123/password_numberandword_notime.qml",
                                          "qrc:/passwordnokeyboard/main.qml"};
    if (seconds > 0) displayStep(seconds);
    // The extra line belongs to the timed window of mode 1 alone; it is sent before the event loop
    // starts.
    auto before = [&] {
        if (mode == 1 && seconds > 0) std::printf("2\n");
    };
    return line.runWindow(seconds > 0 ? timed[mode] : untimed[mode], before,
                          [&] { std::printf("%d,%s", geterrorcode(), latin1(getpassword()).constData()); });
}

// Arguments 2 and 3 are seconds and language. The result line holds the code, the old password and
// the new one; 0 seconds picks the window without a count-down.
int changePass(const CommandLine& line) {
    int seconds = line.number(2);
    if (seconds < 0) return 0;
    storeAnyLanguage(line.arg(3));
    if (seconds > 0) displayStep(seconds);
    return line.runWindow(seconds > 0 ? "qrc:/changepassword/CHPass_keyboard.qml"
                                      : "qrc:/changepassword/changepasswordnotime.qml",
                          nullptr, [&] {
                              std::printf("%d,%s,%s", geterrorcode(), latin1(getpassword()).constData(),
                                          latin1(getnewpassword()).constData());
                          });
}

// Goes through KvQCaptcha instead of runWindow and writes its own lines. A bad kind or size prints
// nothing at all.
int widgetCaptcha(const CommandLine& line) {
    const QByteArray list = alphabet(line.number(2));
    int size = line.number(3);
    if (list.isEmpty() || (size != 0 && size != kCaptchaShuffle)) return 0;
    storeAnyLanguage(line.arg(4));
    int code = QCode::kBadArgument;
    // Only "0" and "1" open the window, with "1" asking to ignore letter case. Anything else, a
    // missing argument included, is reported as kBadArgument without a window.
    if (std::strcmp(line.arg(5), "0") == 0 || std::strcmp(line.arg(5), "1") == 0)
        code = KvQCaptcha(list.constData(), true, std::strcmp(line.arg(5), "1") == 0).code;
    std::printf("Final ErrorCode: =====%d=====\n", code);
    std::printf("%d", code);
    std::fflush(stdout);
    return 0;
}

// Content, seconds, language, variant and account come from arguments 2 to 6, the texts as hex.
// They are handed over before the window loads, so its document can read them from the start.
int generateTac(const CommandLine& line) {
    if (!*line.arg(2)) return 0;
    getcontent(styledTransactionText(hexArgument(line.arg(2))));
    getaccount(QString::fromUtf8(hexArgument(line.arg(6))));
    storeLanguage(line.arg(4), {"big5", "gb", "english", "japanese"});
    const char* url = std::strcmp(line.arg(5), "0") == 0   ? "qrc:/generateTag2/generatetag.qml"
                      : std::strcmp(line.arg(5), "1") == 0 ? "qrc:/generateTag2/generatetag_replug.qml"
                                                           : nullptr;
    // A variant other than "0" or "1" ends here with nothing printed and the count-down untouched.
    if (!url) return 0;
    displayStep(line.number(3));
    return line.runWindow(url, nullptr, printCode);
}

int showTip(const CommandLine& line) {
    int seconds = line.number(2);
    // Negative seconds show nothing, while 0 opens the window without a count-down and skips the
    // display step.
    if (seconds < 0) return 0;
    storeAnyLanguage(line.arg(3));
    if (seconds > 0) displayStep(seconds);
    return line.runWindow(seconds > 0 ? "qrc:/TextShowTip/main.qml" : "qrc:/TextShowTip/main2.qml", nullptr,
                          printCode);
}

// The three re-plug windows: seconds, count and flags at the same places; document picks the
// window from the flags, or none.
int replug(const CommandLine& line, const char* (*document)(int flags)) {
    int seconds = line.number(3);
    // A missing argument lands here too. Negative seconds pass, and the display step turns them
    // into 300.
    if (seconds == 0) {
        std::printf("%d", QCode::kBadArgument);
        return 0;
    }
    const char* url = document(line.number(5));
    // Null means that the flags ask for no window of this command; nothing is printed then.
    if (!url) return 0;
    displayStep(seconds);
    sendcounttimeswitch(line.number(4));
    return line.runWindow(url, nullptr, printCode);
}

// The insert-only window needs kReplugInsertOnly without kReplugFull: "131072" (0x20000) opens it,
// while 0 and both bits together open the full one.
int deviceDetect(const CommandLine& line) {
    storeAnyLanguage(line.arg(2));
    return replug(line, [](int flags) {
        return (flags & kReplugFull) || !(flags & kReplugInsertOnly) ? "qrc:/ReplugView/main.qml"
                                                                     : "qrc:/ReplugView/onlyinsert.qml";
    });
}

// Stricter than deviceDetect: with neither bit set there is no window. With both set, kReplugFull
// wins.
int dravikReplug(const CommandLine& line) {
    storeAnyLanguage(line.arg(2));
    return replug(line, [](int flags) -> const char* {
        return (flags & kReplugFull)         ? "qrc:/Replug_Dravik/ReplugDravik2.qml"
               : (flags & kReplugInsertOnly) ? "qrc:/Replug_Dravik/ReplugDravik.qml"
                                             : nullptr;
    });
}

int pellorReplug(const CommandLine& line) {
    storeAnyLanguage(line.arg(2));
    // Printed before replug checks the seconds, so this line appears even when the answer is
    // kBadArgument.
    std::printf("argv[2]=%s\n", line.arg(2));
    return replug(line, [](int) { return "qrc:/Pellor_TestPass/Pellor_Replug.qml"; });
}

int selectReader(const CommandLine& line) {
    if (!*line.arg(2)) return 0;
    QString readers = QString::fromLatin1(hexArgument(line.arg(2)));
    // Empty pieces do not count: "A;;B" gives 2. A text of separators alone gives 0, which is
    // raised to 1 below, while the window still gets the undivided text.
    int pieces = readers.split(';', Qt::SkipEmptyParts).size();
    getshowreader(readers);
    sendreadercount(pieces > 0 ? pieces : 1);
    storeAnyLanguage(line.arg(3));
    std::printf("readercount=%d\n", pieces > 0 ? pieces : 1);
    return line.runWindow("qrc:/SelectReader/showreader.qml", nullptr, [&] {
        // The name goes out as hex of its Latin-1 bytes, so a comma in it cannot be taken for the
        // field separator.
        std::printf("%d,%s", geterrorcode(), encodeHexArgument(latin1(getreaderfromcheck())).c_str());
    });
}

int replugCaptcha(const CommandLine& line) {
    using namespace CaptchaAlphabet;
    sendcharlist_toUI((QByteArray(kDigits) + kLower + kUpper).constData());
    // The empty callable is needed because runWindow calls print without a check; this command
    // adds no result line of its own.
    return line.runWindow("qrc:/Captcha2/captcha.qml", nullptr, [] {});
}

// Account and path arrive as hex of Latin-1 text, while the answers leave as hex of UTF-8. In hex,
// a comma in a path or password cannot split the four fields.
int fileDialog(const CommandLine& line) {
    send_certificate_account_toUI(QString::fromLatin1(hexArgument(line.arg(2))));
    send_certificate_path_toUI(QString::fromLatin1(hexArgument(line.arg(3))));
    return line.runWindow("qrc:/filedialog/filedialog.qml", nullptr, [&] {
        std::printf(
            "%d,%s,%s,%s", geterrorcode(), encodeHexArgument(getcertificate_account().toUtf8()).c_str(),
            encodeHexArgument(getpath().toUtf8()).c_str(), encodeHexArgument(getpassword().toUtf8()).c_str());
    });
}

// Shared by the file and the folder window, which differ only in their document.
int choosePath(const CommandLine& line, const char* url) {
    return line.runWindow(url, nullptr, [&] {
        std::printf("%d,%s", geterrorcode(), encodeHexArgument(getpath().toUtf8()).c_str());
    });
}

int selectFile(const CommandLine& line) {
    return choosePath(line, "qrc:/qtSelectFile/qtSelectFile.qml");
}

int selectPath(const CommandLine& line) {
    return choosePath(line, "qrc:/qtSelectPath/qtSelectPath.qml");
}

int pellorPass(const CommandLine& line) {
    // Only these two words count here: "gb" or "japanese" leaves Language as it was.
    storeLanguage(line.arg(3), {"big5", "english"});
    return line.runWindow("qrc:/Pellor_TestPass/password.qml", nullptr, [&] {
        // Base64 contains no comma, so the password stays one field whatever was typed.
        std::printf("%d,%s", geterrorcode(), base64Of(latin1(getpassword())).c_str());
    });
}

int selectCert(const CommandLine& line) {
    storeLanguage(line.arg(2), {"big5", "gb", "english"});
    getcertinformation(QString::fromLocal8Bit(hexArgument(line.arg(3))));
    // The count comes from the caller and is not checked against the certificate text.
    sendcertcount(line.number(4));
    return line.runWindow("qrc:/Pellor_TestPass/select_ce.qml", nullptr,
                          [&] { std::printf("%d,%d", geterrorcode(), getcertindex()); });
}

int rendwickPass(const CommandLine& line) {
    // Runs without a check of the seconds, so a missing argument gives a count-down of 300, not a
    // window without one.
    displayStep(line.number(2));
    return line.runWindow(
        "qrc:/Rendwick/PassWord.qml", [] { std::printf("test123\n"); },
        [&] { std::printf("%d,%s", geterrorcode(), latin1(getpassword()).constData()); });
}

int rendwickTac(const CommandLine& line) {
    // Unlike generateTac, an empty content does not end the command: the window still opens, but
    // the language argument is skipped along with the content.
    if (*line.arg(2)) {
        getcontent(styledTransactionText(hexArgument(line.arg(2))));
        storeLanguage(line.arg(4), {"big5", "gb", "english", "japanese"});
    }
    displayStep(line.number(3));
    return line.runWindow("qrc:/Rendwick/Replug.qml", nullptr, printCode);
}

// Takes no content, so seconds and language stand one place earlier than in rendwickTac.
int rendwickTac2(const CommandLine& line) {
    storeLanguage(line.arg(3), {"big5", "gb", "english", "japanese"});
    displayStep(line.number(2));
    return line.runWindow("qrc:/Rendwick/Replug2.qml", nullptr, printCode);
}

// One row per command word (exact letter case); no command takes a fixed argument count.
struct Command {
    const char* word;
    int (*run)(const CommandLine&);
};

// Both spellings of the change-password word lead to the same function, since main compares letter
// case exactly.
constexpr Command kCommands[] = {
    {"qtTestPass1", testPass1},
    {"qtTestCHPass", changePass},
    {"qtTestChPass", changePass},
    {"qtTestCaptcha", widgetCaptcha},
    {"qtTestGenerateTAC", generateTac},
    {"qtTestShowTip", showTip},
    {"qtTestDeviceDetect", deviceDetect},
    {"DravikDetectReplug", dravikReplug},
    {"qtPellorTestReplug", pellorReplug},
    {"qtTestSelect", selectReader},
    {"123", replugCaptcha},
    {"filedialog", fileDialog},
    {"qtSelectFile", selectFile},
    {"qtSelectPath", selectPath},
    {"qtTestPass", pellorPass},
    {"qtSelectCert", selectCert},
    {"qtRendwickTestPass", rendwickPass},
    {"qtRendwickTestGenerateTAC", rendwickTac},
    {"qtRendwickTestGenerateTAC2", rendwickTac2},
};

}  // namespace

// An unknown word, or none, shows nothing and ends with 0.
int main(int argc, char** argv) {
    prepareDialogText();
    // Qt reads this attribute while the application is being built, so it must be set before
    // runWindow creates one.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // The types must be registered before an engine loads a document that imports them.
    qmlRegisterType<BackEnd>("io.qt.backend", 1, 0, "BackEnd");
    qmlRegisterType<SendPassword>("io.qt.sendpassword", 1, 0, "SendPassword");
    qmlRegisterType<ReadFile>("io.qt.readfile", 1, 0, "ReadFile");
    if (argc < 2) return 0;
    // What the command returns becomes the exit status: the event loop's status, -1 when the
    // document gave no window, or 0 when the arguments were refused.
    for (const Command& command : kCommands)
        if (std::strcmp(argv[1], command.word) == 0) return command.run(CommandLine(argc, argv));
    return 0;
}
