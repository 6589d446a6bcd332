// Dialog commands of the chip-ATM-card adapter and the rules by which their reply lines are
// read. Reply lines may carry PINs: they are wiped before they are freed and never logged.
#include "KvXWebATMDialogs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KvBlobWrapper.h"
#include "KvConnectUI.h"
#include "KvXCrypt.h"
#include "KvXWebATMResult.h"
#include "Secret.h"

extern "C" {
// Index into kLanguageWords. It is exported, so other code may store a number here that has no
// word; language() therefore checks the range at each use.
int giUILanguage = 0;
int isAdvTipsDlgWait = 0;
int AdvTipsDlgWaitTime = 60;
}

namespace {

constexpr const char* kQtProgram = "./KvMess_qt";
constexpr const char* kWxProgram = "./Lib/KvMess_wx";
// The order is the numbering of giUILanguage: 0 auto, 1 big5, 2 english, 3 gb. The limit 4 in
// language() and SetLanguage must follow the number of words.
constexpr const char* kLanguageWords[] = {"auto", "big5", "english", "gb"};

// Where a dialog knows this flag it is tested first, so it wins over the other flags that choose a
// command form.
constexpr int kFlagBankWindow = 0x80000;  // bank's PIN window; wx windows elsewhere
constexpr int kFlagCountDown = 0x1000003;
constexpr int kFlagPlainPassword = 0x1000004;
constexpr int kFlagLanguageFirst = 0x40000;
constexpr int kFlagNoDeviceDetect = 0x800000;
// Either bit is enough to ask for detection, but kFlagNoDeviceDetect overrules both.
constexpr int kFlagsDeviceDetect = 0x10000 | 0x20000;

std::string language() {
    // A number outside 0 to 3 falls back to 0, so 7 yields "auto" and never reads past the table.
    const int i = giUILanguage >= 0 && giUILanguage < 4 ? giUILanguage : 0;
    return kLanguageWords[i];
}

std::string text(const char* value) {
    // A std::string must not be built from null. The empty string also keeps the argument's place,
    // so the ones after it do not move up.
    return value ? value : "";
}

// Builds the line for printing only. run() hands the arguments over one by one, so an argument
// with blanks stays whole there even though it looks split in the printed text.
std::string commandText(const KvDialogCommand& command) {
    std::string line = command.program;
    for (const std::string& arg : command.arguments) line += " " + arg;
    return line;
}

// The launcher's code, else 0 with the program's last line.
int run(const KvDialogCommand& command, std::string& line) {
    // Holds bare pointers into command.arguments, so the command must stay unchanged until the
    // launcher returns.
    std::vector<const char*> argv;
    for (const std::string& arg : command.arguments) argv.push_back(arg.c_str());
    // The launcher is given no count; the null pointer marks the end of the arguments.
    argv.push_back(nullptr);
    char* reply = nullptr;
    int rc = KvConnectUIExec(command.program.c_str(), argv.data(), &reply);
    // A launcher failure leaves line as it was, so callers must look at the code before they read
    // the line.
    if (rc) return rc;
    // A program that printed nothing gives an empty line, which codeWithFields then refuses
    // because it has no comma.
    line = reply ? reply : "";
    Kalmora::wipedText(reply);
    return KVATM_OK;
}

// Rule A: the code before the first comma.
int ruleA(const KvDialogCommand& command) {
    // A launcher error and the dialog's own code share one return value; the launcher's comes
    // first, since without a run there is no line to read.
    std::string line;
    int rc = run(command, line);
    return rc ? rc : KvUIReplyCode(line.c_str());
}

// Field n of a line (1 the first after the code) as a string; false when missing.
bool field(const std::string& line, int n, std::string& value) {
    // The field arrives as a separate buffer, which is wiped once its text is copied; the copy in
    // value is then the caller's to wipe.
    char* raw = KvUIReplyField(line.c_str(), n);
    if (!raw) return false;
    value = raw;
    Kalmora::wipedText(raw);
    return true;
}

// Copies the closing NUL too and uses malloc, so the receiver of a password releases it with
// free(). Null means out of memory, and the callers turn that into KVATM_ERR_MEMORY.
char* heapCopy(const std::string& value) {
    char* copy = static_cast<char*>(malloc(value.size() + 1));
    if (copy) memcpy(copy, value.c_str(), value.size() + 1);
    return copy;
}

// Rules B to D begin alike: a line without a comma is malformed, a non-zero code ends.
int codeWithFields(const std::string& line) {
    // "0,1234" passes and yields 0, "5070," yields 5070, but a bare "5070" is reported as
    // KVATM_ERR_BAD_ARGUMENT, whatever its number says.
    if (line.find(',') == std::string::npos) return KVATM_ERR_BAD_ARGUMENT;
    return KvUIReplyCode(line.c_str());
}

}  // namespace

extern "C" {

// Resets to 0 first, so null or an unknown word selects "auto" and still returns success. The
// comparison is exact: "english" gives 2, "English" gives 0.
int SetLanguage(const char* word, int unused) {
    giUILanguage = 0;
    for (int i = 1; word && i < 4; ++i)
        if (strcmp(word, kLanguageWords[i]) == 0) giUILanguage = i;
    return KVATM_OK;
}

// Runs the PIN window and takes field 1 of the reply. With the plain flag the field is the
// password itself; otherwise it is encoded and goes through KvXCrypt_Decode. On success *password
// is a malloc'd string owned by the caller.
int UI_PasswdDlg(int flags, int kind, char** password) {
    if (!password) return KVATM_ERR_BAD_ARGUMENT;
    KvDialogCommand command{kQtProgram, {}};
    // The bank window takes neither kind nor language; the other two forms differ in the
    // additional "60" before the language.
    if (flags & kFlagBankWindow)
        command.arguments = {"qtRendwickTestPass", "60"};
    else if (flags & kFlagCountDown)
        command.arguments = {"qtTestPass", std::to_string(kind), "60", language()};
    else
        command.arguments = {"qtTestPass", std::to_string(kind), language()};
    // Printed before the run, when the command holds no reply data yet; the flush makes the line
    // appear before the dialog blocks.
    printf("sComm = %s\n", commandText(command).c_str());
    fflush(stdout);
    std::string line;
    int rc = run(command, line);
    // From here each step runs only while rc is still 0, so failures also reach the wipes at the
    // end instead of returning early.
    if (rc == KVATM_OK) rc = codeWithFields(line);
    std::string value;
    if (rc == KVATM_OK && !field(line, 1, value)) rc = KVATM_ERR_BAD_ARGUMENT;
    if (rc == KVATM_OK) {
        if (flags & kFlagPlainPassword) {
            *password = heapCopy(value);
        } else {
            KvBlobWrapper decoded;
            rc = KvXCrypt_Decode(value.c_str(), value.size(), decoded.get(), nullptr);
            if (rc == KVATM_OK) {
                // Built from pointer and length, so the decoded bytes need no closing NUL;
                // heapCopy adds the one the caller relies on.
                std::string plain(reinterpret_cast<const char*>(decoded.c_str()), decoded.length());
                *password = heapCopy(plain);
                Kalmora::wipe(plain);
                // The decoded PIN exists twice, in the string and in the blob. Both are cleared
                // here, while the blob is still in scope.
                Kalmora::wipe(decoded->data, decoded.length());
            }
        }
        // Catches a failed heapCopy in either branch; after a decoding error rc is already set and
        // *password was not written.
        if (rc == KVATM_OK && !*password) rc = KVATM_ERR_MEMORY;
    }
    Kalmora::wipe(value);
    Kalmora::wipe(line);
    return rc;
}

// Like UI_PasswdDlg, but the reply carries two values, the current PIN in field 1 and the new one
// in field 2, and both are copied without decoding. On success the caller frees both with free().
int UI_CHPasswdDlg(int flags, char** pin, char** newPin) {
    if (!pin || !newPin) return KVATM_ERR_BAD_ARGUMENT;
    KvDialogCommand command;
    // The forms differ in program and argument order, so they cannot share one list. The two Qt
    // forms end with the flags in decimal: 0x1000003 becomes "16777219".
    if (flags & kFlagBankWindow)
        command = {kWxProgram, {"wxTestCHPass", "6209", language()}};
    else if (flags & kFlagCountDown)
        command = {kQtProgram, {"qtTestCHPass", "60", language(), std::to_string(flags)}};
    else
        command = {kQtProgram, {"qtTestCHPass", language(), std::to_string(flags)}};
    std::string line;
    int rc = run(command, line);
    if (rc == KVATM_OK) rc = codeWithFields(line);
    std::string current, next;
    // Both fields must be there before either output is written, so a reply such as "0,1234" with
    // no second field changes neither pointer.
    if (rc == KVATM_OK && (!field(line, 1, current) || !field(line, 2, next))) rc = KVATM_ERR_BAD_ARGUMENT;
    if (rc == KVATM_OK) {
        *pin = heapCopy(current);
        *newPin = heapCopy(next);
        if (!*pin || !*newPin) rc = KVATM_ERR_MEMORY;
    }
    Kalmora::wipe(current);
    Kalmora::wipe(next);
    Kalmora::wipe(line);
    return rc;
}

// Returns only the reply's code, 0 meaning passed; no text comes back. The bank form ignores
// alphabet and ignoreCase.
int UI_CaptchaDlg(int flags, int alphabet, int ignoreCase) {
    if (flags & kFlagBankWindow) return ruleA({kWxProgram, {"wxTestCaptcha", "1", language()}});
    return ruleA(
        {kQtProgram,
         {"qtTestCaptcha", std::to_string(alphabet), "1048576", language(), std::to_string(ignoreCase)}});
}

// The mode picks the command word and the argument list, while reading the answer is the same for
// all. A mode not listed takes the default form, the only one that passes extra on.
int UI_GenerateTACDlg(int seconds, const char* hex, const char* extra, int mode) {
    const std::string s = std::to_string(seconds);
    KvDialogCommand command{kQtProgram, {}};
    switch (mode) {
        case 0x1000001:
            command.arguments = {"qtRendwickTestGenerateTAC", text(hex), s, language()};
            printf("sComm = %s\n", commandText(command).c_str());
            fflush(stdout);
            break;
        case 0x1000002:
            // This form has no place for hex, so whatever the caller passes there is dropped.
            command.arguments = {"qtRendwickTestGenerateTAC2", s, language()};
            break;
        case 0x1000005:
            // Same command as the next mode; they differ only in the closing "1" or "0", which
            // stands where the default form puts extra.
            command.arguments = {"qtTestGenerateTAC", text(hex), s, language(), "1"};
            break;
        case 0x1000006:
            command.arguments = {"qtTestGenerateTAC", text(hex), s, language(), "0"};
            break;
        default:
            command.arguments = {"qtTestGenerateTAC", text(hex), s, language(), text(extra)};
            break;
    }
    return ruleA(command);
}

int KvwxShowTipDlg(int number) {
    return ruleA({kWxProgram, {"wxTestShowTip", "60", std::to_string(number)}});
}

int KvBHODlg(const char* message) {
    // Order is language, message, "60", whereas KvShowTipDlg sends "60", language, message. The
    // program gets them by position, so the two lists are not interchangeable.
    return ruleA({kQtProgram, {"qtBHO", language(), text(message), "60"}});
}

int KvShowTipDlg(const char* message) {
    return ruleA({kQtProgram, {"qtShowTip", "60", language(), text(message)}});
}

int KvAdvTipsDlg(void) {
    return ruleA({kQtProgram, {"qtAdvReaderShowTip", "60"}});
}

// Sends the reader list as hex and gets the chosen name back as hex. Hex digits contain no commas
// or line breaks, so a reader name cannot be cut by the comma-separated one-line reply.
int KvSelectReaderDlg(const char* readers, char** reader) {
    if (!reader) return KVATM_ERR_BAD_ARGUMENT;
    const std::string list = text(readers);
    char* hex = nullptr;
    int hexLength = 0;
    if (int rc = KvXCrypt_HexEncode(reinterpret_cast<const unsigned char*>(list.data()),
                                    static_cast<int>(list.size()), &hex, &hexLength))
        return rc;
    // Copied by length, so the library's buffer can be released at once, before the dialog runs.
    std::string hexList(hex, static_cast<size_t>(hexLength));
    KvCryptMemFree(hex);
    std::string line;
    int rc = run({kQtProgram, {"qtTestSelect", hexList, language()}}, line);
    if (rc == KVATM_OK) rc = codeWithFields(line);
    std::string value;
    if (rc == KVATM_OK && !field(line, 1, value)) rc = KVATM_ERR_BAD_ARGUMENT;
    // Nothing has been written to *reader yet, so on failure the caller's pointer keeps its old
    // value.
    if (rc != KVATM_OK) return rc;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    unsigned char* name = nullptr;
    int nameLength = 0;
    rc = KvXCrypt_HexDecode(value.c_str(), static_cast<int>(value.size()), &name, &nameLength);
    // Ownership passes to the caller. This buffer comes from KvXCrypt_HexDecode, not malloc, and
    // such buffers are released with KvCryptMemFree, unlike the strings of the PIN dialogs.
    if (rc == KVATM_OK) *reader = reinterpret_cast<char*>(name);
    return rc;
}

// t1 and t2 travel as one argument joined by a slash. t3 and t4 do too, unless t3 is null: then t4
// goes alone. With t4 "c", a null t3 gives "c" but an empty t3 gives "/c".
int UI_DoTransferTACDlg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                        const char* t6) {
    KvDialogCommand command{kQtProgram,
                            {"qtTestDoTransferTAC", text(t1) + "/" + text(t2),
                             t3 ? text(t3) + "/" + text(t4) : text(t4), text(t5), text(t6)}};
    printf("sComm = %s\n", commandText(command).c_str());
    fflush(stdout);
    return ruleA(command);
}

// Only t1 and t2 are joined; the slash stays even when one is null, so null and "b" give "/b".
int UI_DoPayTACDlg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5) {
    KvDialogCommand command{kQtProgram,
                            {"qtTestDoPayTAC", text(t1) + "/" + text(t2), text(t3), text(t4), text(t5)}};
    printf("sComm = %s\n", commandText(command).c_str());
    fflush(stdout);
    return ruleA(command);
}

int UI_GenerateTACDlg_InAccount(int seconds, const char* message, const char* account, int unused,
                                const char* extra) {
    return ruleA({kQtProgram,
                  {"qtTestGenerateTAC_InAccount", text(message), std::to_string(seconds), language(),
                   text(account), text(extra)}});
}

int KvSetAdvTipsDlg(int wait) {
    isAdvTipsDlgWait = wait;
    return KVATM_OK;
}

int KvSetAdvTipsDlgWaitTime(int seconds) {
    AdvTipsDlgWaitTime = seconds;
    return KVATM_OK;
}

}  // extern "C"

// Only builds the command, so the caller can keep it and run it later through DetectReplugDlg. The
// Qt program receives the whole flags value in decimal as its last argument.
KvDialogCommand KvPrepareDeviceDetect(int flags, int seconds) {
    const std::string s = std::to_string(seconds);
    if (flags & kFlagBankWindow) return {kWxProgram, {"wxTestDeviceDetect", s, language()}};
    if (flags & kFlagLanguageFirst)
        return {kQtProgram, {"qtTestDeviceDetect", language(), s, "1", std::to_string(flags)}};
    return {kQtProgram, {"qtTestDeviceDetect", s, language(), "1", std::to_string(flags)}};
}

int DetectReplugDlg(int flags, const KvDialogCommand& command) {
    // The refusal wins over the request: 0x810000 asks for detection with 0x10000 but returns
    // KVATM_ERR_GENERAL because of 0x800000, and no program is started.
    if ((flags & kFlagNoDeviceDetect) || !(flags & kFlagsDeviceDetect)) return KVATM_ERR_GENERAL;
    std::string line;
    if (int rc = run(command, line)) return rc;
    // Rule E: the code before the first blank.
    char* end = nullptr;
    // strtol stops at the first character that is not a digit, so "5070 text" gives 5070 and no
    // comma is needed here.
    long code = strtol(line.c_str(), &end, 10);
    // strtol also yields 0 for text without a number. A line such as "error" would then count as
    // success, so 0 is accepted only when the line starts with '0'.
    if (code == 0 && (line.empty() || line[0] != '0')) return KVATM_ERR_BAD_ARGUMENT;
    return static_cast<int>(code);
}
