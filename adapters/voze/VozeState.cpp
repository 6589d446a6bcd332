// The government-PKI card adapter's exported state, defined in one place.
#include "VozeState.h"

extern "C" {
// Starts as the general error, so a read before anything has run does not look like success, which
// is 0.
int32_t rtn = KVX_ERR_GENERAL;
KvXCryptBlob cachedCertBlob = {0, nullptr};
char TMAC[100] = {};
char ServerAuth[48] = {};
char ServerResponse[48] = {};
int bInitial = 0;
KvXCryptBlob pRtnCertBlob = {0, nullptr};
KvXCryptBlob pRtnPublicKeyblob = {0, nullptr};
KvXCryptBlob pRtnPrivateKeyblob = {0, nullptr};
const char* GovCardName = "libGovCard_p11v1_V1351.so";
KvXGPKIContext vozeCtx = {};
int32_t VerifyPinErrCounter = 0;
// Must not be null: commandText builds a string from it.
const char* qtUIPath = "./KvMess_qt_VOZE";
}
