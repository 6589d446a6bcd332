/* The exchange record's ex-data indexes, owned by libKalmoraProcess.so (see KvCryptProcess.h).
 * An index's callbacks stay registered until the process ends: were they in an adapter copy,
 * the next RSA_free or EC_KEY_free after the copy's unload would jump into unmapped code, and
 * every copy would add two more indexes. */
#include "KvCryptProcess.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <mutex>

namespace {

void freeRecord(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    OPENSSL_free(ptr);
}

/* A duplicated key (EC_KEY_dup, RSA copies) gets its own record, so the two
 * keys never free one record twice. */
int dupRecord(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** from, int, long, void*) {
    if (!*from) return 1;
    void* copy = OPENSSL_memdup(*from, sizeof(KvXCryptExchange));
    *from = copy;
    return copy != nullptr;
}

}  // namespace

int kvxCryptProcessExchangeIndexRSA(void) {
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, dupRecord, freeRecord);
    return index;
}

int kvxCryptProcessExchangeIndexEC(void) {
    static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, dupRecord, freeRecord);
    return index;
}

int kvxCryptProcessObject(const char* oid, const char* sn, const char* ln) {
    static std::mutex registering;
    std::lock_guard<std::mutex> hold(registering);
    ASN1_OBJECT* known = OBJ_txt2obj(oid, 1);
    if (!known) {
        ERR_clear_error();
        return NID_undef;  // not dotted text
    }
    int nid = OBJ_obj2nid(known);
    ASN1_OBJECT_free(known);
    // Created once: libcrypto never removes an added object, so later copies find it.
    if (nid == NID_undef) nid = OBJ_create(oid, sn, ln);
    return nid;
}
