// The password and file windows of the wx dialog program: the command lines this adapter
// sends and how it reads the answer line "code,value". Passwords never reach the console.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvConnectUI.h"
#include "RendwickKvCrypt.h"
#include "Secret.h"
#include "SoftCertText.h"

namespace {

constexpr const char* kPasswordWindowOption = "1024";

// wxUIPath without its final blank, which is not part of the file name.
std::string programPath() {
    std::string path = wxUIPath != nullptr ? wxUIPath : "";
    while (!path.empty() && path.back() == ' ') path.pop_back();
    return path;
}

// Runs the dialog program; the answer line, or the launcher's code (5902).
int runDialog(const std::vector<std::string>& args, Kalmora::WipedString& answer) {
    std::vector<const char*> list;
    for (const std::string& a : args) list.push_back(a.c_str());
    list.push_back(nullptr);
    char* line = nullptr;
    int rc = KvConnectUIExec(programPath().c_str(), list.data(), &line);
    auto owned = Kalmora::wipedText(line);  // may carry a password
    if (rc == 0) answer = line != nullptr ? line : "";
    return rc;
}

// Hexadecimal of a text (two upper-case digits per byte).
int hexText(const char* text, std::string& hex) {
    char* raw = nullptr;
    int length = 0;
    int rc = KvXCrypt_HexEncode(reinterpret_cast<const unsigned char*>(text),
                                static_cast<int>(std::strlen(text)), &raw, &length);
    kvx_mem_ptr<char> owned(raw);
    if (rc == 0) hex.assign(raw, static_cast<size_t>(length));
    return rc;
}

// Code and value of an answer line; a head that is not a number counts as 0.
struct Answer {
    int code = 0;
    Kalmora::wiped_c_ptr<char> value;
};
Answer splitAnswer(const std::string& line) {
    Answer answer;
    char* head = nullptr;
    char* tail = nullptr;
    int headLength = 0;
    int tailLength = 0;
    SpliteUIRtn(line.c_str(), ',', &head, &headLength, &tail, &tailLength);
    answer.code = head != nullptr ? std::atoi(head) : 0;
    std::free(head);
    answer.value.reset(tail);
    return answer;
}

}  // namespace

extern "C" {

int SpliteUIRtn(const char* text, char separator, char** head, int* headLength, char** tail,
                int* tailLength) {
    if (text == nullptr) return KVX_ERR_BAD_ARGUMENT;
    const char* at = std::strchr(text, separator);
    const size_t length = at != nullptr ? static_cast<size_t>(at - text) : std::strlen(text);
    if (head != nullptr) *head = copyStr(text, static_cast<long>(length));
    if (headLength != nullptr) *headLength = static_cast<int>(length);
    if (at == nullptr) return 0;
    const size_t rest = std::strlen(at + 1);
    if (tail != nullptr) *tail = copyStr(at + 1, static_cast<long>(rest));
    if (tailLength != nullptr) *tailLength = static_cast<int>(rest);
    return 0;
}

int KvwxPWDDlg(char** password) {
    if (password == nullptr) return KVX_ERR_BAD_ARGUMENT;
    std::vector<std::string> args = {"wxTestPass", kPasswordWindowOption, std::to_string(GlobalUILanguage)};
    if (PWDDlgTitle != nullptr && PWDDlgInfo != nullptr) {
        std::string title;
        std::string info;
        if (int rc = hexText(PWDDlgTitle, title)) return rc;
        if (int rc = hexText(PWDDlgInfo, info)) return rc;
        args.push_back(title);
        args.push_back(info);
    }
    Kalmora::WipedString line;
    if (int rc = runDialog(args, line)) return rc;
    Answer answer = splitAnswer(line);
    if (answer.code != 0) return answer.code;
    // Exactly as read: a line feed the program printed belongs to the password.
    *password = newMem(answer.value ? answer.value.get() : "");
    return *password != nullptr ? 0 : KVX_ERR_MEMORY;
}

int KvwxSelectFileDlg(const char* captionHex, char** pathHex) {
    if (pathHex == nullptr) return giErrno = KVX_ERR_BAD_ARGUMENT;
    Kalmora::WipedString line;
    giErrno = runDialog(
        {"wxTestSelectFile", captionHex != nullptr ? captionHex : "", std::to_string(GlobalUILanguage)},
        line);
    if (giErrno != 0) return giErrno;
    Answer answer = splitAnswer(line);
    giErrno = answer.code;
    if (giErrno != 0) return giErrno;
    if (!answer.value || *answer.value == '\0') return giErrno = KVX_ERR_ENCODING;
    *pathHex = newMem(answer.value.get());
    return giErrno;
}

}  // extern "C"
