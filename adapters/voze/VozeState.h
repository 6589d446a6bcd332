// What the government-PKI card adapter keeps between calls, one set per loaded library
// copy. The names are the adapter's exported interface, so they stay plain C globals.
#pragma once

#include <stdint.h>

#include "AdapterExport.h"
#include "DialogTexts.h"
#include "KvXCrypt.h"
#include "KvXGPKICrypt.h"

extern "C" {
// Last result code of the components and the dialogs, read back by get_lastError.
KALMORA_ADAPTER_EXPORT extern int32_t rtn;
// PEM of the certificate that the last VOZE_SignData or VOZE_PureSign used.
KALMORA_ADAPTER_EXPORT extern KvXCryptBlob cachedCertBlob;
// MAC of the last nonce signature.
KALMORA_ADAPTER_EXPORT extern char TMAC[100];
// Server exchange: the last challenge and the expected response.
KALMORA_ADAPTER_EXPORT extern char ServerAuth[48];
KALMORA_ADAPTER_EXPORT extern char ServerResponse[48];
KALMORA_ADAPTER_EXPORT extern int bInitial;
// The last PKCS#12 parse, as Base64 lines; the private key under the file's password.
KALMORA_ADAPTER_EXPORT extern KvXCryptBlob pRtnCertBlob;
KALMORA_ADAPTER_EXPORT extern KvXCryptBlob pRtnPublicKeyblob;
KALMORA_ADAPTER_EXPORT extern KvXCryptBlob pRtnPrivateKeyblob;
// The card module's file name beside the host program; the platform's shared-library suffix.
KALMORA_ADAPTER_EXPORT extern const char* GovCardName;
// The token use that a split signature keeps open from init to final.
KALMORA_ADAPTER_EXPORT extern KvXGPKIContext vozeCtx;
KALMORA_ADAPTER_EXPORT extern int32_t VerifyPinErrCounter;
// The dialog program, relative to the working directory (the daemon's folder).
KALMORA_ADAPTER_EXPORT extern const char* qtUIPath;
}

// How a component ends: code into rtn, and the answer only when code is 0.
inline char* vozeFinish(int code, char* answer = nullptr) {
    rtn = code;
    return code == 0 ? answer : nullptr;
}
