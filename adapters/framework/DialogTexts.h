// The password window's texts and the language number that every adapter's dialogs send:
// one definition, which the adapters export.
#pragma once

#include "AdapterExport.h"

extern "C" {
// Passed as the language argument; nothing sets it, so it stays 0.
KALMORA_ADAPTER_EXPORT extern int GlobalUILanguage;
// Password window title and text, set by the page; null until then.
KALMORA_ADAPTER_EXPORT extern char* PWDDlgTitle;
KALMORA_ADAPTER_EXPORT extern char* PWDDlgInfo;
}
