// The government-card adapter's dialogs on the widget dialog program. Results come from
// the program's last output line; passwords never reach the console or the log.
#include "VozeDialogs.h"

#include <string.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvConnectUI.h"
#include "KvXCrypt.h"
#include "Secret.h"
#include "VozeState.h"

namespace {

// The file dialog's reply carries a hex path: a longer piece than the launcher keeps.
constexpr size_t kFilePieceChars = 1999;
constexpr int kReplugNoDialog = 0x800000;
constexpr int kReplugCard = 0x10000;
constexpr int kReplugToken = 0x20000;

const char* shown(const char* text) {
    return text != nullptr ? text : "(null)";
}

std::string commandText(const std::vector<std::string>& args) {
    std::string text = qtUIPath;
    for (const std::string& a : args) text += " " + a;
    return text;
}

// The NULL-terminated list the launcher takes; it points into args.
std::vector<const char*> argumentList(const std::vector<std::string>& args) {
    std::vector<const char*> list;
    for (const std::string& a : args) list.push_back(a.c_str());
    list.push_back(nullptr);
    return list;
}

// Runs the dialog program through the launcher; the reply line, or the launcher's code.
int runDialog(const std::vector<std::string>& args, std::string& reply) {
    char* text = nullptr;
    int rc = KvConnectUIExec(qtUIPath, argumentList(args).data(), &text);
    if (rc != 0) return rc;
    auto owned = Kalmora::wipedText(text);  // the line may hold a password
    reply = text != nullptr ? text : "";
    return 0;
}

}  // namespace

int KvPwdDlg(char** password) {
    rtn = KVX_ERR_GENERAL;
    std::printf("PWDDlgTitle = %s\nPWDDlgInfo = %s\n", shown(PWDDlgTitle), shown(PWDDlgInfo));
    if (password == nullptr) return rtn = KVX_ERR_BAD_ARGUMENT;
    std::vector<std::string> args = {"qtTestPass", "2", std::to_string(GlobalUILanguage)};
    if (PWDDlgTitle != nullptr && PWDDlgInfo != nullptr) {
        args.push_back(PWDDlgTitle);
        args.push_back(PWDDlgInfo);
    }
    std::printf("comm = %s\n", commandText(args).c_str());
    Kalmora::WipedString reply;  // holds the password
    rtn = runDialog(args, reply);
    if (rtn != 0) return rtn;
    if (reply.find(',') == std::string::npos) return rtn = KVX_ERR_BAD_ARGUMENT;
    rtn = KvUIReplyCode(reply.c_str());
    if (rtn == 0) {
        *password = KvUIReplyField(reply.c_str(), 1);
        if (*password == nullptr) rtn = KVX_ERR_BAD_ARGUMENT;
    }
    return rtn;
}

int KvCaptchaDlg(int) {
    std::string reply;
    int rc = runDialog({"qtTestCaptcha", "1", "1", std::to_string(GlobalUILanguage), "1", "0"}, reply);
    return rc != 0 ? rc : KvUIReplyCode(reply.c_str());
}

int KvwxReplugDlg(int flags, int seconds) {
    if ((flags & kReplugNoDialog) != 0 || (flags & (kReplugCard | kReplugToken)) == 0) return KVX_ERR_GENERAL;
    std::string reply;
    int rc = runDialog({"qtTestDeviceDetect", std::to_string(seconds), std::to_string(GlobalUILanguage),
                        std::to_string(flags)},
                       reply);
    return rc != 0 ? rc : KvUIReplyCode(reply.c_str());
}

int KvwxSelectFileDlg(char** path) {
    rtn = KVX_ERR_GENERAL;
    if (path == nullptr) return rtn;
    std::vector<std::string> args = {"qtSelectFile", "1", std::to_string(GlobalUILanguage)};
    std::printf("comm = %s\n", commandText(args).c_str());
    std::string piece;
    if (!KvRunUIProgram(qtUIPath, argumentList(args).data(), kFilePieceChars, piece)) return rtn;

    // Fields are separated by runs of blanks and commas; the line end closes the last one.
    std::vector<std::string> fields;
    const char* separators = " ,\t\r\n";
    for (size_t start = piece.find_first_not_of(separators); start != std::string::npos;) {
        size_t end = piece.find_first_of(separators, start);
        fields.push_back(piece.substr(start, end - start));
        start = end == std::string::npos ? end : piece.find_first_not_of(separators, end);
    }
    if (fields.size() < 2 || KvUIReplyCode(fields[0].c_str()) != 0) return rtn;

    std::printf("SplitString = '%s'\n", fields[1].c_str());
    unsigned char* bytes = nullptr;
    int length = 0;
    rtn = KvXCrypt_HexDecode(fields[1].c_str(), static_cast<int>(fields[1].size()), &bytes, &length);
    std::printf("KvXCrypt_HexDecode = %d\n", rtn);
    if (rtn == 0 && length > 0) *path = copyStr(reinterpret_cast<const char*>(bytes), length);
    KvCryptMemFree(bytes);
    // A path that did not decode still ends the dialog without one.
    return rtn = 0;
}
