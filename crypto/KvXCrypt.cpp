/* Object model of the crypto library: allocator, once-only set-up of OpenSSL and
 * our object ids, handles and blobs, the handle check, the OpenSSL error report
 * and the hash-id table. */
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "KvCryptLib.h"
#include "KvCryptProcess.h"

KvXCryptAllocFn XMemAlloc = nullptr;
KvXCryptReallocFn XMemRealloc = nullptr;
KvXCryptFreeFn XMemFree = nullptr;

int NID_ms_scard_logon = 0;
int NID_szOID_SUBJECT_DIR_ATTRS = 0;
int NID_szTailOfCitizenID = 0;
int NID_szSUBJECTTYPE = 0;
int NID_szORGANIZATIONID = 0;
int NID_szCardRank = 0;
int NID_szEntityOID = 0;
int NID_szEmail = 0;
int NID_szCDCEmpID = 0;
int NID_szCMCData = 0;
int NID_szAppleMerchantID = 0;

namespace {

int kvcryptinit = 0;
OSSL_PROVIDER* legacyProvider = nullptr;
OSSL_PROVIDER* defaultProvider = nullptr;

/* Our object ids. A null short name means the OID text is the name. OpenSSL 3
 * already knows several of them under its own names, so the names here are
 * what the library shows and accepts for those NIDs. */
struct KvxObjectRow {
    int* nid;
    const char* oid;
    const char* sn;
    const char* ln;
};
constexpr KvxObjectRow kObjects[] = {
    {&NID_ms_scard_logon, "1.3.6.1.4.1.311.20.2.2", "msSmartcardLogin", "Microsoft Smartcardlogin"},
    {&NID_szOID_SUBJECT_DIR_ATTRS, "2.5.29.9", "subjectDirectoryAttributes",
     "X509v3 Subject Directory Attributes"},
    {&NID_szTailOfCitizenID, "2.16.886.1.100.2.51", nullptr, nullptr},
    {&NID_szSUBJECTTYPE, "2.16.886.1.100.2.1", nullptr, nullptr},
    {&NID_szORGANIZATIONID, "2.16.886.1.100.2.101", nullptr, nullptr},
    {&NID_szCardRank, "2.16.886.1.100.2.2", nullptr, nullptr},
    {&NID_szEntityOID, "2.16.886.1.100.2.102", nullptr, nullptr},
    {&NID_szEmail, "1.2.840.113549.1.9.1", "Email", "emailAddress"},
    {&NID_szCDCEmpID, "2.16.886.1.100.2.202", nullptr, nullptr},
    {&NID_szCMCData, "1.3.6.1.5.5.7.12.2", "msCMCData", "Microsoft CMC data"},
    {&NID_szAppleMerchantID, "1.2.840.113635.100.6.32", "appleMerchantID", "Apple Pay Merchant Identifier"},
};
/* Further input spellings. */
struct KvxNameAlias {
    const char* name;
    int* nid;
};
constexpr KvxNameAlias kInputAliases[] = {{"E", &NID_szEmail}};

/* OpenSSL refuses to create an id it already knows (and a second time after a
 * release, since 3.0 never removes added objects): the process library looks up first. */
int registerObject(const KvxObjectRow& row) {
    const int nid = kvxCryptProcessObject(row.oid, row.sn ? row.sn : row.oid, row.ln ? row.ln : row.oid);
    if (nid == NID_undef) KVX_OPENSSL_ERROR("OBJ_create");
    return nid;
}

/* Adds to OpenSSL's own seeding, as the library always did. */
void seedRandom() {
    unsigned char seed[256] = {};
    std::srand(static_cast<unsigned>(std::time(nullptr)) | static_cast<unsigned>(getpid()));
    for (unsigned char& byte : seed) byte |= static_cast<unsigned char>(std::rand() & 0xFF);
    RAND_seed(seed, sizeof seed);
}

constexpr KvxHashInfo kHashes[] = {
    {0, "SHA1", NID_sha1WithRSAEncryption, NID_ecdsa_with_SHA1},
    {1, "MD5", NID_md5WithRSAEncryption, NID_md5WithRSAEncryption},
    {2, "SHA1", NID_sha1WithRSAEncryption, NID_ecdsa_with_SHA1},
    {3, "SHA224", NID_sha224WithRSAEncryption, NID_ecdsa_with_SHA224},
    {4, "SHA256", NID_sha256WithRSAEncryption, NID_ecdsa_with_SHA256},
    {5, "SHA384", NID_sha384WithRSAEncryption, NID_ecdsa_with_SHA384},
    {6, "SHA512", NID_sha512WithRSAEncryption, NID_ecdsa_with_SHA512},
    {11, "SM3", NID_SM2_with_SM3, NID_SM2_with_SM3},
};

}  // namespace

/* ---- Allocator ---- */

void* KvCryptMemAlloc(size_t size) {
    // A hook set to ourselves would recurse: fall back to the C library.
    void* block =
        (XMemAlloc && XMemAlloc != &KvCryptMemAlloc) ? XMemAlloc(size) : std::malloc(size ? size : 1);
    if (block) std::memset(block, 0, size);
    return block;
}

void* KvCryptMemRealloc(void* block, size_t size) {
    if (XMemRealloc && XMemRealloc != &KvCryptMemRealloc) return XMemRealloc(block, size);
    return std::realloc(block, size);
}

void KvCryptMemFree(void* block) {
    if (!block) return;
    if (XMemFree && XMemFree != &KvCryptMemFree)
        XMemFree(block);
    else
        std::free(block);
}

void KvCryptSetMemCallBack(KvXCryptAllocFn alloc, KvXCryptReallocFn realloc, KvXCryptFreeFn free) {
    XMemAlloc = alloc;
    XMemRealloc = realloc;
    XMemFree = free;
}

/* ---- Set-up ---- */

void KvXCryptInitialize(void) {
    ERR_clear_error();
    if (kvcryptinit) return;
    kvcryptinit = 1;
    // OpenSSL 3 already allocates with the C library; setting its functions now
    // would fail because it has allocated during its own start.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG |
                            OPENSSL_INIT_ENGINE_ALL_BUILTIN,
                        nullptr);
    // DES, RC4 and RC2-40 live in the legacy provider; loading it alone would
    // hide AES, so the default one comes too.
    if (!legacyProvider) legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!defaultProvider) defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    for (const KvxObjectRow& row : kObjects) *row.nid = registerObject(row);
    ASN1_STRING_set_default_mask(static_cast<unsigned long>(-2049L));  // all but BMPString
    seedRandom();
    ERR_clear_error();
}

void KvXCryptRelease(void) {
    if (!kvcryptinit) return;
    // OpenSSL 3 keeps its tables until exit; only the providers are ours to drop.
    if (legacyProvider) OSSL_PROVIDER_unload(legacyProvider);
    if (defaultProvider) OSSL_PROVIDER_unload(defaultProvider);
    legacyProvider = defaultProvider = nullptr;
    ERR_clear_error();
    kvcryptinit = 0;
}

/* ---- Handles and blobs ---- */

int kvxCryptCreateHandle(KvXCryptHandle** out, int kind, void* object, const KvXCryptASN1Method* methods,
                         void* extra) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    auto* handle = static_cast<KvXCryptHandle*>(KvCryptMemAlloc(sizeof(KvXCryptHandle)));
    if (!handle) return KVX_ERR_MEMORY;
    handle->kind = kind;
    handle->object = object;
    handle->methods = methods;
    handle->extra = extra;
    *out = handle;
    return KVX_OK;
}

int kvxCryptGetHandle(void** out, KvXCryptHandle* handle, int kind) {
    if (!handle || !out || !handle->object) return KVX_ERR_BAD_ARGUMENT;
    if (handle->kind != kind) return KVX_ERR_WRONG_KIND;
    *out = handle->object;
    return KVX_OK;
}

int kvxCryptGetHandleEx(void** out, KvXCryptHandle* handle, int kind) {
    if (!handle || !out) return KVX_ERR_BAD_ARGUMENT;
    if (handle->kind != kind) return KVX_ERR_WRONG_KIND;
    if (!handle->object || !handle->extra) return KVX_ERR_BAD_ARGUMENT;
    *out = handle->extra;
    return KVX_OK;
}

void KvXCryptFreeHandle(KvXCryptHandle* handle) {
    if (!handle) return;
    if (handle->methods) {
        // The Free slot releases the object, what extra owns and the record.
        if (handle->methods->Free) handle->methods->Free(handle);
        return;
    }
    switch (handle->kind) {
        case KVX_KIND_STORE:
            X509_STORE_free(static_cast<X509_STORE*>(handle->object));
            break;
        case KVX_KIND_HASH:
            if (auto* hash = static_cast<KvXCryptHashCtx*>(handle->object)) {
                EVP_MD_CTX_free(hash->context);
                KvCryptMemFree(hash);
            }
            break;
        case KVX_KIND_SYMKEY:
            if (auto* key = static_cast<KvXCryptSymKey*>(handle->object)) {
                // Cleaning the context also lets a token cipher drop its binding.
                EVP_CIPHER_CTX_free(key->context);
                OPENSSL_cleanse(key, sizeof *key);
                KvCryptMemFree(key);
            }
            break;
        default:
            break;
    }
    KvCryptMemFree(handle);
}

void KvXCryptFreeBlob(KvXCryptBlob* blob) {
    if (!blob || !blob->data) return;
    KvCryptMemFree(blob->data);
    blob->data = nullptr;
    blob->length = 0;
}

int kvxCryptBlobReserve(KvXCryptBlob* out, std::size_t size, std::size_t extra,
                        kvx_mem_ptr<unsigned char>* allocated, unsigned char** buffer) {
    if (out->data) {
        if (out->length < size) {
            out->length = size;
            return KVX_ERR_BUFFER_TOO_SMALL;
        }
        *buffer = out->data;
        return KVX_OK;
    }
    allocated->reset(static_cast<unsigned char*>(KvCryptMemAlloc(size + extra)));
    if (!*allocated) return KVX_ERR_MEMORY;
    *buffer = allocated->get();
    return KVX_OK;
}

void kvxCryptBlobCommit(KvXCryptBlob* out, kvx_mem_ptr<unsigned char>* allocated, std::size_t length) {
    if (*allocated) out->data = allocated->release();
    out->length = length;
}

int kvxCryptBlobPut(KvXCryptBlob* out, const unsigned char* data, std::size_t length) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    kvx_mem_ptr<unsigned char> allocated;
    unsigned char* buffer = nullptr;
    if (int rc = kvxCryptBlobReserve(out, length, 1, &allocated, &buffer)) return rc;
    if (length) std::memcpy(buffer, data, length);
    kvxCryptBlobCommit(out, &allocated, length);
    return KVX_OK;
}

int kvxCryptCheckHandleAt(const KvXCryptHandle* handle, int kind, const char* name, const char* file,
                          int line, const char* function) {
    if (!handle || !handle->object) {
        kvlog(KVLOG_DEBUG, 0, "%s %d %s %s %X is NULL", file, line, function, name,
              static_cast<unsigned>(kind));
        return KVX_ERR_BAD_ARGUMENT;
    }
    if (handle->kind != kind) {
        kvlog(KVLOG_DEBUG, 0, "%s %d %s %s %X type mismatch", file, line, function, name,
              static_cast<unsigned>(kind));
        return KVX_ERR_WRONG_KIND;
    }
    return KVX_OK;
}

/* ---- OpenSSL errors ---- */

int kvxCrypt_ErrorLog(const char* line, size_t length, void* prefix) {
    // OpenSSL ends its line with a line feed; the log adds its own.
    while (length && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    kvlog(KVLOG_DEBUG, 0, "%s %.*s", static_cast<const char*>(prefix), static_cast<int>(length), line);
    return 0;
}

void kvxCryptOpenSSLErrorAt(const char* file, int line, const char* function, const char* step) {
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "%s %d %s %s", file, line, function, step);
    // The callback stops the printer after one line; go on until the queue is
    // empty so a stale reason never leaks into the next operation's mapping.
    while (ERR_peek_error() != 0) ERR_print_errors_cb(kvxCrypt_ErrorLog, prefix);
}

namespace {
/* OpenSSL 3 renumbered its common reasons; the tables of the library use the
 * numbers of the older interface. */
constexpr KvxReasonCode kCommonReasons[] = {
    {ERR_R_MALLOC_FAILURE, KVX_REASON_MALLOC_FAILURE},
    {ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, KVX_REASON_SHOULD_NOT_HAVE_BEEN_CALLED},
    {ERR_R_PASSED_NULL_PARAMETER, KVX_REASON_PASSED_NULL_PARAMETER},
    {ERR_R_INTERNAL_ERROR, KVX_REASON_INTERNAL_ERROR},
    {ERR_R_DISABLED, KVX_REASON_DISABLED},
    {ERR_R_NESTED_ASN1_ERROR, KVX_REASON_NESTED_ASN1_ERROR},
    {ERR_R_MISSING_ASN1_EOS, KVX_REASON_MISSING_ASN1_EOS},
};
}  // namespace

int kvxCryptErrorReason() {
    const unsigned long error = ERR_peek_error();
    if (error == 0) return 0;
    const int reason = ERR_GET_REASON(error);
    return kalmoraCodeFor(kCommonReasons, reason, reason & 0xFFF);
}

/* ---- Hash ids ---- */

const KvxHashInfo* kvxCryptHashInfo(unsigned hashId) {
    for (const KvxHashInfo& row : kHashes)
        if (row.id == (hashId & 0xF)) return &row;
    return nullptr;
}

const EVP_MD* kvxCryptHashDigest(unsigned hashId) {
    const KvxHashInfo* info = kvxCryptHashInfo(hashId);
    return info ? EVP_get_digestbyname(info->name) : nullptr;
}

/* ---- Object names ---- */

int kvxCryptTxt2Nid(const char* text) {
    if (!text) return NID_undef;
    for (const KvxNameAlias& alias : kInputAliases)
        if (std::strcmp(alias.name, text) == 0 && *alias.nid) return *alias.nid;
    for (const KvxObjectRow& row : kObjects) {
        if (!*row.nid) continue;
        if ((row.sn && std::strcmp(row.sn, text) == 0) || (row.ln && std::strcmp(row.ln, text) == 0))
            return *row.nid;
    }
    return OBJ_txt2nid(text);
}

static const KvxObjectRow* objectRow(int nid) {
    if (nid == NID_undef) return nullptr;
    for (const KvxObjectRow& row : kObjects)
        if (*row.nid == nid) return &row;
    return nullptr;
}

const char* kvxCryptNid2Sn(int nid) {
    const KvxObjectRow* row = objectRow(nid);
    if (row) return row->sn ? row->sn : row->oid;
    return OBJ_nid2sn(nid);
}

const char* kvxCryptNid2Ln(int nid) {
    const KvxObjectRow* row = objectRow(nid);
    if (row) return row->ln ? row->ln : row->oid;
    return OBJ_nid2ln(nid);
}
