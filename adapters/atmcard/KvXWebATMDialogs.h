// Dialog commands of the chip-ATM-card adapter: each a run of the QML dialog program
// "./KvMess_qt" or the wx one "./Lib/KvMess_wx" (paths relative to the daemon's folder) with
// a command word and separate arguments; the answer is read from its last output line.
#pragma once

#include <string>
#include <vector>

#include "AdapterExport.h"

// A prepared command: the program and its arguments after the program name.
struct KvDialogCommand {
    std::string program;
    std::vector<std::string> arguments;
};

extern "C" {
KALMORA_ADAPTER_EXPORT extern int giUILanguage;
KALMORA_ADAPTER_EXPORT extern int isAdvTipsDlgWait;
KALMORA_ADAPTER_EXPORT extern int AdvTipsDlgWaitTime;

KALMORA_ADAPTER_EXPORT int SetLanguage(const char* word, int unused);
KALMORA_ADAPTER_EXPORT int UI_PasswdDlg(int flags, int kind, char** password);
KALMORA_ADAPTER_EXPORT int UI_CHPasswdDlg(int flags, char** pin, char** newPin);
KALMORA_ADAPTER_EXPORT int UI_CaptchaDlg(int flags, int alphabet, int ignoreCase);
KALMORA_ADAPTER_EXPORT int UI_GenerateTACDlg(int seconds, const char* hex, const char* extra, int mode);
KALMORA_ADAPTER_EXPORT int KvwxShowTipDlg(int number);
KALMORA_ADAPTER_EXPORT int KvBHODlg(const char* text);
KALMORA_ADAPTER_EXPORT int KvSelectReaderDlg(const char* readers, char** reader);
KALMORA_ADAPTER_EXPORT int KvShowTipDlg(const char* text);
KALMORA_ADAPTER_EXPORT int KvAdvTipsDlg(void);
KALMORA_ADAPTER_EXPORT int UI_DoTransferTACDlg(const char* t1, const char* t2, const char* t3, const char* t4,
                                               const char* t5, const char* t6);
KALMORA_ADAPTER_EXPORT int UI_DoPayTACDlg(const char* t1, const char* t2, const char* t3, const char* t4,
                                          const char* t5);
KALMORA_ADAPTER_EXPORT int UI_GenerateTACDlg_InAccount(int seconds, const char* text, const char* account,
                                                       int unused, const char* extra);
KALMORA_ADAPTER_EXPORT int KvSetAdvTipsDlg(int wait);
KALMORA_ADAPTER_EXPORT int KvSetAdvTipsDlgWaitTime(int seconds);
}

// The device-detection command for the flags (wx form with 0x80000, QML language-first form
// with 0x40000, else the QML seconds-first form).
KvDialogCommand KvPrepareDeviceDetect(int flags, int seconds);
// Runs it unless the flags ask for no device detection (5001 then).
int DetectReplugDlg(int flags, const KvDialogCommand& command);
