/* The exchange slot record at ex-data index 1 of RSA and EC keys: allocation,
 * copying with the key and release with it. */
#include "KvCryptExchange.h"

#include <openssl/crypto.h>

#include <cstring>

#include "KvCryptProcess.h"

namespace {

/* The indexes come from the process-wide piece: their callbacks must outlive this copy. The
 * first index a class hands out is 1 (0 is the old application data), and the daemon asks
 * for them at its start, so they are the agreed index 1. */
int rsaIndex() {
    return kvxCryptProcessExchangeIndexRSA();
}
int ecIndex() {
    return kvxCryptProcessExchangeIndexEC();
}

template <class Key, void* (*Get)(const Key*, int), int (*Set)(Key*, int, void*)>
KvXCryptExchange* recordOf(Key* key, int index, bool create) {
    if (!key || index < 0) return nullptr;
    auto* record = static_cast<KvXCryptExchange*>(Get(key, index));
    if (record || !create) return record;
    record = static_cast<KvXCryptExchange*>(OPENSSL_zalloc(sizeof(KvXCryptExchange)));
    if (record && !Set(key, index, record)) {
        OPENSSL_free(record);
        return nullptr;
    }
    return record;
}

KvXCryptExchange* recordOfKey(EVP_PKEY* key, bool create) {
    if (!key) return nullptr;
    // A provider key hands out its cached legacy object; that object is the one
    // an outside method would see as well.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        return recordOf<RSA, RSA_get_ex_data, RSA_set_ex_data>(const_cast<RSA*>(EVP_PKEY_get0_RSA(key)),
                                                               rsaIndex(), create);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC)
        return recordOf<EC_KEY, EC_KEY_get_ex_data, EC_KEY_set_ex_data>(
            const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(key)), ecIndex(), create);
    return nullptr;
}

}  // namespace

KvXCryptExchange* kvxCryptExchangeRSA(RSA* rsa) {
    return recordOf<RSA, RSA_get_ex_data, RSA_set_ex_data>(rsa, rsaIndex(), true);
}

KvXCryptExchange* kvxCryptExchangeEC(EC_KEY* ec) {
    return recordOf<EC_KEY, EC_KEY_get_ex_data, EC_KEY_set_ex_data>(ec, ecIndex(), true);
}

void kvxCryptExchangeSetResult(KvXCryptExchange* exchange, int code) {
    if (!exchange) return;
    exchange->resultCode = code;
    exchange->hasResult = 1;
}

KvXCryptExchange* kvxCryptExchangeOf(EVP_PKEY* key) {
    return recordOfKey(key, true);
}

void kvxCryptExchangeReset(EVP_PKEY* key) {
    // The hash name stays: a PSS signer stores it before the operation, and the
    // token method reads it during the operation.
    if (KvXCryptExchange* record = recordOfKey(key, false)) {
        record->hasResult = 0;
        record->resultCode = 0;
    }
}

int kvxCryptExchangeResult(EVP_PKEY* key, int fallback) {
    KvXCryptExchange* record = recordOfKey(key, false);
    if (!record || !record->hasResult) return fallback;
    record->hasResult = 0;
    return record->resultCode;
}

int kvxCryptExchangeSetHash(EVP_PKEY* key, const char* name) {
    KvXCryptExchange* record = kvxCryptExchangeOf(key);
    if (!record) return KVX_ERR_MEMORY;
    std::strncpy(record->hashName, name, sizeof record->hashName - 1);
    record->hashName[sizeof record->hashName - 1] = '\0';
    return 0;
}
