// Definitions of the dialog texts shared by the adapters.
#include "DialogTexts.h"

extern "C" {
int GlobalUILanguage = 0;
char* PWDDlgTitle = nullptr;
char* PWDDlgInfo = nullptr;
}
