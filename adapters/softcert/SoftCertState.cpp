// The software-certificate adapter's exported state (declared in RendwickKvCrypt.h),
// defined in one place: one set per loaded library copy.
#include "RendwickKvCrypt.h"

extern "C" {
int32_t giErrno = 0;
int32_t rtn = 0;
KvXCryptBlob pRtnCertBlob = {0, nullptr};
KvXCryptBlob pRtnPublicKeyblob = {0, nullptr};
KvXCryptBlob pRtnPrivateKeyblob = {0, nullptr};
char* pPureSignRtnCert = nullptr;
const char* wxUIPath = "./KvMess_wx ";
char ServerAuth[48] = {};
char ServerResponse[40] = {};
int bInitial = 0;
}
