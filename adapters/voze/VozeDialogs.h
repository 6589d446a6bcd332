// The government-card adapter's four dialogs (password, captcha, re-plug, file choice),
// each a run of the widget dialog program.
#pragma once

#include <stdint.h>

#include "AdapterHelpers.h"
#include "DialogTexts.h"
#include "VozeState.h"

// 0 with the typed password in a new heap string (5070 cancelled, 5005 malformed, 5902 no answer).
int KvPwdDlg(char** password);
// 0 when the captcha was typed correctly (5038 wrong, 5070 cancelled).
int KvCaptchaDlg(int unused);
// 0 when the device was removed and inserted again in time; 5001 when the flags ask for no dialog.
int KvwxReplugDlg(int flags, int seconds);
// 0, with the chosen path when there is one; else 5001.
int KvwxSelectFileDlg(char** path);
