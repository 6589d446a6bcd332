// SendPassword, the QML type through which windows hand back their result code, PINs,
// account, path and chosen certificate, and read the captcha answer and the chooser inputs.
#pragma once

#include <QObject>
#include <QString>

extern int errcode;
extern QString password, newpassword;
extern QString certificate_account_fromUI, certificate_path_fromUI;
extern QString certificate_account, certificate_path;
extern QString CharList, Answer;
extern int index_of_cert;

class SendPassword : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE void setErrorcode(int inputerrorcode);
    Q_INVOKABLE void setPassword(const QString& intputpassword);
    Q_INVOKABLE void setNewPassword(const QString& intputpassword);
    Q_INVOKABLE void setAccount(const QString& inputaccount);
    Q_INVOKABLE void setPath(const QString& inputpath);
    Q_INVOKABLE QString get_Answer();
    Q_INVOKABLE int get_randomvalue();
    Q_INVOKABLE QString get_charlist();
    Q_INVOKABLE QString get_certificate_Account();
    Q_INVOKABLE QString get_certificate_Path();
    Q_INVOKABLE void setCertindex(int inputcertindex);
};

// The dispatcher's side.
int geterrorcode();
QString getpassword();
QString getnewpassword();
QString getpath();
QString getcertificate_account();
int getcertindex();
QString send_certificate_account_toUI(const QString& account);
QString send_certificate_path_toUI(const QString& path);
// Stores the captcha alphabet and draws the six-character answer from it.
void sendcharlist_toUI(const char* list);
// Wipes the PINs once the result line is out.
void wipePasswords();
