// Command dispatcher: checks and decodes the arguments, runs the one window, prints the
// result line. Passwords and PINs leave only on that line; their copies are wiped.
#include "Util.h"

#include <QApplication>
#include <QDebug>
#include <QDir>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CaptchaLauncher.h"
#include "DialogLook.h"
#include "DialogResult.h"
#include "GenerateTac.h"
#include "HexArgument.h"
#include "Language.h"
#include "MainWindow2.h"
#include "OstrelTouchDetect.h"
#include "Password_NumKeyboard.h"
#include "SecretText.h"
#include "SelectCert.h"
#include "SelectFile.h"
#include "password_keyboard.h"
#include "password_nokb.h"
#include "replugview.h"
#include "showreader.h"

namespace {

// Argument k after the command word.
char* arg(char** argv, int k) {
    // argv[0] is the program and argv[1] the command word, so argument 1 is argv[2]. The commands
    // compute n = argc - 2 and must check k <= n first: with argc 5, n is 3 and argument 3 is
    // argv[4], the last one.
    return argv[k + 1];
}

// Text that does not start with a number gives 0, so a malformed mode is treated as mode 0 and not
// refused.
int number(const char* text) {
    return std::atoi(text);
}

// The attribute lets the compiler check the arguments against a literal format string at each
// call.
void writeResult(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeResult(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // Standard output is buffered when it goes to a pipe; flushing here lets the reader see lines
    // written before a window opens while that window is still up.
    std::fflush(stdout);
}

// The printed code is always kBadArgument, while the exit status is the caller's choice: some
// commands exit with 0 on a refusal, so only the printed line shows it. The format has to contain
// exactly one %d.
int refuse(const char* format, int exitStatus) {
    writeResult(format, QCode::kBadArgument);
    return exitStatus;
}

// The windows take a C text, or none for an argument that does not decode.
char* textOf(std::optional<QByteArray>& bytes) {
    // The pointer leads into the caller's own byte array, hence the reference parameter: the
    // optional has to stay alive and unchanged as long as a window may read the text.
    return bytes ? bytes->data() : nullptr;
}

// The application object. Qt reads options such as -platformpluginpath from its argument
// list, and titles and texts on our command line come from the page: Qt gets the program
// name alone.
class DialogApp {
  public:
    // The widget look is set up in the body, after app_ has been constructed.
    explicit DialogApp(char** argv) : argv_{argv[0], nullptr}, app_(argc_, argv_) { setUpWidgetLook(); }
    int exec() { return app_.exec(); }

  private:
    // Declared before app_ on purpose: QApplication keeps a reference to the count and the pointer
    // to the list, and members are initialised in declaration order and destroyed in reverse.
    int argc_ = 1;
    char* argv_[2];
    QApplication app_;
};

}  // namespace

// Mode 0 opens the numeric pad, 1 the full keyboard class and 2 the window without one; the typed
// text follows the code on the result line.
int qtTestPass(int argc, char** argv) {
    // Written before any check, so this line precedes the result and the refusal alike.
    writeResult("argc = %d\n", argc);
    const int n = argc - 2;
    if (n < 1) return refuse("errorcode=%d", QCode::kBadArgument);
    const int mode = number(arg(argv, 1));
    // For any other mode the argc line stays the only output and the exit status is 0.
    if (mode < 0 || mode > 2) return 0;
    // Has to exist before any widget is constructed, so in each command it stands ahead of the
    // window.
    DialogApp app(argv);
    int loop = 0;
    // Declared outside the branches because each window is destroyed at the end of its own branch,
    // before the result line is written.
    QByteArray password;
    int code;
    if (mode == 0) {
        Password_NumKeyboard window;
        presentWindow(&window);
        loop = app.exec();
        password = window.getPassWord().toLatin1();
        code = window.getQErrorCode();
    } else if (mode == 1) {
        password_keyboard window;
        presentWindow(&window);
        loop = app.exec();
        password = window.getPassWord().toLatin1();
        code = window.getQErrorCode();
    } else {
        password_nokb window;
        // Title and content are optional and are set before the window is shown.
        if (n >= 3) window.setPassTitle(arg(argv, 3));
        if (n >= 4) window.setContent(arg(argv, 4));
        presentWindow(&window);
        loop = app.exec();
        password = window.getPassWord().toLatin1();
        code = window.getQErrorCode();
    }
    writeResult("%d,%s", code, password.constData());
    // Comes after the write, which still reads these bytes.
    wipe(password);
    return loop;
}

int qtTestChPass(int argc, char** argv) {
    const int n = argc - 2;
    char big5[] = "big5";
    // setLanguange takes a non-const char pointer, so the default word is a local array and not a
    // string literal.
    setLanguange(n >= 1 ? arg(argv, 1) : big5);
    DialogApp app(argv);
    MainWindow2 window;
    presentWindow(&window);
    const int loop = app.exec();
    // Both texts are copied to byte arrays of their own, so that each can be wiped once the line
    // is out.
    QByteArray oldPin = window.getOriPassWord().toLatin1();
    QByteArray newPin = window.getNewPassWord().toLatin1();
    writeResult("%d,%s,%s", window.getQErrorCode(), oldPin.constData(), newPin.constData());
    wipe(oldPin);
    wipe(newPin);
    return loop;
}

// A mode other than 0 goes straight to the system dialog; mode 0 shows the small window with the
// path field.
int qtSelectFile(int argc, char** argv) {
    const int n = argc - 2;
    if (n < 1) return refuse("errorcode=%d\n", QCode::kBadArgument);
    const int mode = number(arg(argv, 1));
    setFlag(mode);
    setTitle(n >= 2 ? arg(argv, 2) : nullptr);
    DialogApp app(argv);
    if (mode != 0) {
        // This dialog runs its own loop, so the branch returns 0 without calling app.exec. An
        // empty path is the only sign of a cancel.
        const QString path = askPfxFile();
        if (path.isEmpty())
            writeResult("%d,", QCode::kCancelled);
        else
            writeResult("0,%s", encodeHexArgument(path.toUtf8()).c_str());
        return 0;
    }
    SelectFile window;
    presentWindow(&window);
    const int loop = app.exec();
    const int code = window.getQErrorCode();
    // The path is written whatever the code is, so after a cancel the line can still carry the
    // text left in the field.
    writeResult("%d,%s", code, encodeHexArgument(window.getPath().toUtf8()).c_str());
    return loop;
}

// Takes no arguments of its own; the unused count keeps the signature that the command table
// needs.
int qtSelectPath(int, char** argv) {
    DialogApp app(argv);
    selectpath window;
    presentWindow(&window);
    const int loop = app.exec();
    const int code = window.getQErrorCode();
    writeResult("%d,%s", code, encodeHexArgument(window.getPath().toUtf8()).c_str());
    return loop;
}

// Expects the encoded list, the record count and optionally the language word, which defaults to
// big5.
int qtSelectCert(int argc, char** argv) {
    const int n = argc - 2;
    if (n < 2) return refuse("errorcode=%d", QCode::kBadArgument);
    char big5[] = "big5";
    const int count = number(arg(argv, 2));
    setLanguange(n >= 3 ? arg(argv, 3) : big5);
    // Has to stay in scope until the window is built, because getcertdata stores only the pointer.
    // An argument that does not decode is passed on as null, which shows one blank row for a count
    // of 1 or more.
    auto list = decodeHexArgument(arg(argv, 1), HexNul::EndsText);
    getcertdata(textOf(list), count, QString());
    DialogApp app(argv);
    SelectCert window;
    presentWindow(&window);
    const int loop = app.exec();
    // Rows are counted from 1 on this line: row 0 prints as 1, and 0 means that no row was chosen.
    writeResult("%d,%d", window.QErrorCode, window.selectedRow + 1);
    return loop;
}

// Takes the encoded reader list and the language word, both required. The chosen name goes out
// encoded again, after the code.
int qtTestSelect(int argc, char** argv) {
    const int n = argc - 2;
    if (n < 2) return refuse("errorcode=%d\n", QCode::kBadArgument);
    auto list = decodeHexArgument(arg(argv, 1), HexNul::EndsText);
    getshowreader(textOf(list));
    setLanguange(arg(argv, 2));
    DialogApp app(argv);
    showreader window;
    presentWindow(&window);
    const int loop = app.exec();
    const int code = window.getQErrorCode();
    writeResult("%d,%s", code, encodeHexArgument(window.getSelectReaderName().toLatin1()).c_str());
    return loop;
}

int qtTestGenerateTAC(int argc, char** argv) {
    const int n = argc - 2;
    if (n < 2) return refuse("%d\n", QCode::kBadArgument);
    auto text = decodeHexArgument(arg(argv, 1), HexNul::EndsText);
    getcontent(textOf(text));
    DialogApp app(argv);
    GenerateTac window;
    // Set on the finished window object but before it is shown and the event loop starts.
    window.countdown = number(arg(argv, 2));
    presentWindow(&window);
    const int loop = app.exec();
    writeResult("%d", window.getQErrorCode());
    return loop;
}

int qtTestDeviceDetect(int argc, char** argv) {
    const int n = argc - 2;
    // The flags are the third argument: without them the command is refused rather than
    // reading past the argument list.
    if (n < 3) return refuse("%d", 0);
    const int count = number(arg(argv, 1));
    // In this function the flags only go to the debug log, although the command insists on having
    // them.
    const int flags = number(arg(argv, 3));
    getcounttime(count);
    setLanguange(arg(argv, 2));
    qDebug() << "(main)ReplugFlag=" << flags;
    // A negative count is refused before the application object exists, so no window appears; the
    // exit status is 0 and only the printed code tells.
    if (count < 0) return refuse("%d", 0);
    useDialogUsbTable();
    DialogApp app(argv);
    replugview window;
    presentWindow(&window);
    const int loop = app.exec();
    writeResult("%d", window.QErrorCode);
    return loop;
}

// Arguments in order: alphabet number, shuffle choice, language word, ignore-case choice, window
// kind. All five are required.
int qtTestCaptcha(int argc, char** argv) {
    const int n = argc - 2;
    if (n < 5) return refuse("%d\n", QCode::kBadArgument);
    const int alphabet = number(arg(argv, 1));
    const bool shuffle = number(arg(argv, 2)) == kCaptchaShuffle;
    // Exactly 1 turns this on; any other number, or text that is no number, leaves it off.
    const bool ignoreCase = number(arg(argv, 4)) == 1;
    const int kind = number(arg(argv, 5));
    using namespace CaptchaAlphabet;
    // Zero-filled, so strcat starts from an empty string. The longest join, three groups plus the
    // terminator, has to fit in these 70 bytes; check that when extending a group.
    char chars[70] = {};
    auto join = [&chars](std::initializer_list<const char*> groups) {
        for (const char* g : groups) std::strcat(chars, g);
    };
    switch (alphabet) {
        case 2:
            join({kDigits, kLower});
            break;
        case 3:
            join({kDigits, kUpper});
            break;
        case 4:
            join({kLower});
            break;
        case 5:
            join({kUpper});
            break;
        case 6:
            join({kDigits, kLower, kUpper});
            break;
        case 7:
            join({kLower, kUpper});
            break;
        default:
            // Alphabet 1 and any unknown number end up here with digits only, so the character set
            // is never empty because of a bad number.
            join({kDigits});
            break;
    }
    setLanguange(arg(argv, 3));
    // Another window kind shows nothing and writes nothing.
    if (kind == static_cast<int>(CaptchaKind::Picture)) {
        writeResult("%d", KvQCaptcha(chars, shuffle, ignoreCase).code);
    } else if (kind == static_cast<int>(CaptchaKind::WithPassword)) {
        CaptchaOutcome outcome = KvQCaptcha(chars, shuffle, ignoreCase, CaptchaKind::WithPassword);
        writeResult("%d,%s", outcome.code, outcome.password.constData());
        // Only this kind brings back a password, so only this branch has a copy to wipe, after it
        // has been written.
        wipe(outcome.password);
    }
    // Paths that reach this point share one exit status, whether or not a window was shown, so the
    // outcome has to be read from the printed line.
    return QCode::kBadArgument;
}

int qtSelectCertYarl(int argc, char** argv) {
    const int n = argc - 2;
    if (n < 2) return refuse("errorcode=%d", QCode::kBadArgument);
    auto list = decodeHexArgument(arg(argv, 1), HexNul::EndsText);
    const int count = number(arg(argv, 2));
    getcertdata2(textOf(list), count);
    // This command writes two information lines before the window opens, the list and the count,
    // so the result is the third line. A list that does not decode prints as empty text.
    writeResult("decode_cert_information=%s\n", list ? list->constData() : "");
    // The label matches the real position: argument 2 after the command word is argv[3].
    writeResult("argv[3]=%d\n", count);
    DialogApp app(argv);
    SelectCert_Yarl window;
    presentWindow(&window);
    const int loop = app.exec();
    writeResult("%d,%d", window.QErrorCode, window.selectedRow + 1);
    return loop;
}

int qtOstrelTouchDetect(int argc, char** argv) {
    const int n = argc - 2;
    if (n < 1) return refuse("%d", 0);
    const int seconds = number(arg(argv, 1));
    // Zero is accepted and only negative values are refused, again with exit status 0 and before
    // any window is created.
    if (seconds < 0) return refuse("%d", 0);
    set_counttime(seconds);
    char big5[] = "big5";
    setLanguange(n >= 2 ? arg(argv, 2) : big5);
    DialogApp app(argv);
    OstrelTouchDetect window;
    presentWindow(&window);
    const int loop = app.exec();
    writeResult("%d", window.QErrorCode);
    return loop;
}

// Hands the unchanged argc and argv to the command, since arg() and the n = argc - 2 checks count
// from the full list. A new command needs a row in this table and the same signature.
int runCommand(int argc, char** argv) {
    if (argc < 2) return 0;
    static const struct {
        const char* word;
        int (*run)(int, char**);
    } kCommands[] = {
        {"qtTestPass", qtTestPass},
        {"qtTestChPass", qtTestChPass},
        {"qtSelectFile", qtSelectFile},
        {"qtSelectPath", qtSelectPath},
        {"qtSelectCert", qtSelectCert},
        {"qtTestSelect", qtTestSelect},
        {"qtTestGenerateTAC", qtTestGenerateTAC},
        {"qtTestDeviceDetect", qtTestDeviceDetect},
        {"qtTestCaptcha", qtTestCaptcha},
        {"qtSelectCertYarl", qtSelectCertYarl},
        {"qtOstrelTouchDetect", qtOstrelTouchDetect},
    };
    // The word has to match exactly, including case. An unknown word, like a missing one, writes
    // nothing and returns 0.
    for (const auto& c : kCommands)
        if (std::strcmp(argv[1], c.word) == 0) return c.run(argc, argv);
    return 0;
}
