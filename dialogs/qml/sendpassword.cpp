// SendPassword and the globals it reads and writes; one process serves one window, so the
// globals are the whole state.
#include "sendpassword.h"

#include <QDateTime>
#include <QUrl>

#include <random>

#include "DialogResult.h"
#include "SecretText.h"

// A window that closes without handing back a code reports a cancel: a closed confirmation
// is no confirmed transaction, and a closed PIN window sends no PIN.
int errcode = QCode::kCancelled;
QString password, newpassword;
QString certificate_account_fromUI, certificate_path_fromUI;
QString certificate_account, certificate_path;
QString CharList, Answer;
int index_of_cert = 0;

namespace {
// Seeded with the current second, so draws within one second repeat, as windows expect.
std::mt19937 generatorOfThisSecond() {
    return std::mt19937(static_cast<std::mt19937::result_type>(QDateTime::currentSecsSinceEpoch()));
}
// The text QML handed over may share its buffer with the window's field: wiped in place.
void wipeAndClear(QString& text) {
    wipe(text);
    text.clear();
}
}  // namespace

void SendPassword::setErrorcode(int inputerrorcode) {
    errcode = inputerrorcode;
}
void SendPassword::setPassword(const QString& intputpassword) {
    password = intputpassword;
}
void SendPassword::setNewPassword(const QString& intputpassword) {
    newpassword = intputpassword;
}
void SendPassword::setAccount(const QString& inputaccount) {
    certificate_account_fromUI = inputaccount;
}
void SendPassword::setPath(const QString& inputpath) {
    // A chosen file comes as a URL: its own conversion gives back names with "#", "%" or "?",
    // which cutting off "file://" would leave percent-encoded. Typed paths stay as typed.
    certificate_path_fromUI =
        inputpath.startsWith(QLatin1String("file:")) ? QUrl(inputpath).toLocalFile() : inputpath;
}
QString SendPassword::get_Answer() {
    return Answer;
}
int SendPassword::get_randomvalue() {
    return static_cast<int>(generatorOfThisSecond()() & 0x7fffffff);
}
QString SendPassword::get_charlist() {
    return CharList;
}
QString SendPassword::get_certificate_Account() {
    return certificate_account;
}
QString SendPassword::get_certificate_Path() {
    return certificate_path;
}
void SendPassword::setCertindex(int inputcertindex) {
    index_of_cert = inputcertindex;
}

int geterrorcode() {
    return errcode;
}
QString getpassword() {
    return password;
}
QString getnewpassword() {
    return newpassword;
}
QString getpath() {
    return certificate_path_fromUI;
}
QString getcertificate_account() {
    return certificate_account_fromUI;
}
int getcertindex() {
    return index_of_cert;
}
QString send_certificate_account_toUI(const QString& account) {
    certificate_account = account;
    return certificate_account;
}
QString send_certificate_path_toUI(const QString& path) {
    certificate_path = path;
    return certificate_path;
}

void sendcharlist_toUI(const char* list) {
    CharList = QString::fromLocal8Bit(list);
    std::mt19937 generator = generatorOfThisSecond();
    for (int i = 0; i < 6; ++i) Answer += CharList.at(static_cast<int>(generator() % CharList.size()));
}

void wipePasswords() {
    wipeAndClear(password);
    wipeAndClear(newpassword);
}
