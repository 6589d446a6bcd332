/* What the crypto library registers in the process's one libcrypto: made once by the
 * shared library libKalmoraProcess.so, which every adapter copy links and which is never
 * unloaded, so no registration points into a copy that the daemon unloads. */
#pragma once

#include <stdint.h>

#include "KvProcessBinding.h"

/* The exchange record between the crypto library and key methods supplied from outside, kept
 * here as the copy callback below duplicates it whole. Both directions have a field of their
 * own, so a hash name the library left is never read back as a result code. The record is
 * made once per key on first use and released with the key. */
typedef struct KvXCryptExchange {
    /* Short name of the digest ("SHA1" ... "SHA512") that the library stores
     * before a message-mode PSS or X9.31 operation; empty when none. */
    char hashName[16];
    /* Set by an outside method that failed: resultCode is the code to return. */
    int32_t hasResult;
    int32_t resultCode;
} KvXCryptExchange;

/* The ex-data indexes of the exchange record on RSA and EC keys (1 when nothing in the
 * process allocated one before), with the record's copy and release callbacks; -1 when
 * libcrypto refused them. */
KVPROCESS_API int kvxCryptProcessExchangeIndexRSA(void);
KVPROCESS_API int kvxCryptProcessExchangeIndexEC(void);

/* The nid of the object with this dotted id in the process's one libcrypto, created with the
 * given short and long names when it is not known yet; 0 (NID_undef) when it cannot be. The
 * look-up and the creation are one step for every copy: libcrypto 3.0 does not make the pair
 * atomic, and two copies that created one id at once left a second entry behind. */
KVPROCESS_API int kvxCryptProcessObject(const char* oid, const char* sn, const char* ln);
