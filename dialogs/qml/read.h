// ReadFile, the QML type that polls the card readers for the re-plug windows and gives the
// transaction text, account, reader list and certificate list to the windows.
#pragma once

#include <QObject>
#include <QString>

extern QString readernametoqt, readertomain, content_to_UI, account_to_UI, cert_information_to_UI;
extern int tempcount, counttimeswitch, count_of_cert;

class ReadFile : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE int readfile();
    Q_INVOKABLE int getreader();
    Q_INVOKABLE int readfilefirst();
    Q_INVOKABLE QString showreader();
    Q_INVOKABLE void sendreader(const QString& reader);
    Q_INVOKABLE int sendreadercount_toUI();
    Q_INVOKABLE QString showcontent();
    Q_INVOKABLE QString showaccount();
    Q_INVOKABLE int getcounttimeswitch();
    Q_INVOKABLE QString showcert();
    Q_INVOKABLE int sendcertcount_toUI();
};

// The dispatcher's side: each setter stores and answers the stored value.
QString getcontent(const QString& text);
QString getaccount(const QString& text);
QString getshowreader(const QString& text);
QString getcertinformation(const QString& text);
QString getreaderfromcheck();
void sendreadercount(int value);
void sendcounttimeswitch(int value);
void sendcertcount(int value);
