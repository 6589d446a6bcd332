/* What the crypto library registers in the process's one libcrypto: made once by the
 * shared library libKalmoraProcess.so, which every adapter copy links and which is never
 * unloaded, so no registration points into a copy that the daemon unloads. */
#pragma once

#include "KalmoraExport.h"

#ifdef __cplusplus
#define KVPROCESS_API extern "C" KALMORA_EXPORT
#else
#define KVPROCESS_API extern KALMORA_EXPORT
#endif

/* The ex-data indexes of the exchange record on RSA and EC keys (1 when nothing in the
 * process allocated one before), with the record's copy and release callbacks; -1 when
 * libcrypto refused them. */
KVPROCESS_API int kvxCryptProcessExchangeIndexRSA(void);
KVPROCESS_API int kvxCryptProcessExchangeIndexEC(void);
