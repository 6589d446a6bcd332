// The government card's context: the module list beside the host program, opening and
// closing one use of the token, the choice and listing of its certificates.
#include "KvXGPKICrypt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Console.h"
#include "ExecutablePath.h"
#include "KvCryptCert.h"
#include "KvCryptOwners.h"
#include "KvP11Crypt.h"
#include "KvP11Result.h"
#include "VozeState.h"
#include "kvlog.h"

namespace {

// Finds a PKCS#11 module that can open the government card, keeps one token session in a context,
// and selects, lists or encodes the certificates found there. The setters and initList fill one
// file-wide settings record, which getTokenInfo and KvXGPKI_Init read later, so the module list
// must be built before a context is opened. Reader listing, certificate listing and card detection
// each open their own context and close it on success and failure alike. KvVOZE_GetCachedCert
// instead reads a context that its caller keeps open.
constexpr const char* kSource = "KvXGPKICrypt";
constexpr size_t kPathSize = 260;
// Room for 22 candidate paths. initList adds two per module name, so the two fallback names take
// four entries.
constexpr size_t kListSize = 22;
constexpr size_t kExePathSize = 256;
constexpr const char* kFallbackModules[] = {"libGovCard_p11v1_V302_00001.so", "libGovCard_p11v1_V1351.so"};
constexpr const char* kCert1 = "cert1";
constexpr int kDigitalSignature = 0x80;
constexpr int kKeyEncipherment = 0x20;
constexpr int kDataEncipherment = 0x10;
constexpr size_t kInitialBlobs = 10;

// The module settings of this adapter instance.
struct ModuleSettings {
    char dirpath[kPathSize];
    char path[kPathSize];
    char liblist[kListSize][kPathSize];
    int32_t count;
    char readerName[256];
    uint32_t slot;
};
ModuleSettings M = {};

// Clearing first and copying at most size - 1 characters keeps the target terminated: a 260-byte
// field holds up to 259. A null value leaves it empty. The value must not point into the target,
// which is wiped before the copy.
void store(char* target, size_t size, const char* value) {
    std::memset(target, 0, size);
    if (value != nullptr) std::strncpy(target, value, size - 1);
}

// Each entry is cut at 259 characters, like every stored path.
void addModule(const char* directory, const char* name) {
    // A full list drops further names silently, which keeps the write below inside liblist.
    if (M.count >= static_cast<int32_t>(kListSize)) return;
    store(M.liblist[M.count++], kPathSize, (std::string(directory) + name).c_str());
}

// Moves a token's object record into a list of one that the context owns.
int listOfOne(KvXP11Object& object, KvXP11Object** list) {
    auto* copy = static_cast<KvXP11Object*>(std::calloc(1, sizeof(KvXP11Object)));
    if (KALMORA_ALLOC_FAILED(copy)) {
        KvXP11_FreeObject(&object);
        return KVX_ERR_MEMORY;
    }
    *copy = object;
    // The copy above is shallow, so both records point at the same data. Clearing this pointer
    // leaves the list as the single owner.
    object.data = nullptr;
    *list = copy;
    return 0;
}

// The cast is unchecked: record.data must be non-null and hold a certificate object. The reference
// points into the record and dies with it.
const KvXP11Bytes& certValue(const KvXP11Object& record) {
    return static_cast<const KvXP11CertObject*>(record.data)->value;
}

// The caller owns the handle. chooseByUsage wraps it in a kvx_handle_ptr, while findMatchedKey
// passes it on to its own caller.
int decodeCert(const KvXP11Object& record, KvXCryptHandle** out) {
    if (record.data == nullptr) return KVX_ERR_DECODE_CERT;
    const KvXP11Bytes& value = certValue(record);
    return KvXCrypt_DecodeObject(out, KVX_KIND_CERT, value.data, value.length, 0, nullptr);
}

int pemText(const KvXP11Object& record, KvXCryptBlob* out) {
    if (record.data == nullptr) return KVX_ERR_DECODE_CERT;
    const KvXP11Bytes& value = certValue(record);
    return KvXCrypt_Encode(value.data, value.length, out, "CERTIFICATE");
}

// The candidate walk of the signing and encryption choice: the newest certificate by
// notBefore (or notAfter) among those whose key usage has the wanted bit.
int chooseByUsage(const KvXP11Object* list, uint64_t count, int flags, int wanted, bool signing,
                  int32_t* index) {
    int rc = 0;
    std::string best;
    for (uint64_t i = 0; i < count; ++i) {
        KvXCryptHandle* handle = nullptr;
        rc = decodeCert(list[i], &handle);
        kvx_handle_ptr cert(handle);
        // A failed candidate is skipped, yet its code stays in rc and becomes the result if no
        // later one replaces it and none is chosen.
        if (rc != 0) continue;
        int usage = 0;
        rc = KvXCrypt_CertGetKeyUsage(handle, &usage);
        KVLOG_D("KvXCrypt_CertGetKeyUsage %d %X", rc, usage);
        if (rc != 0 || (usage & wanted) == 0) continue;
        // The validity check applies to signing alone; the encryption choice passes signing as
        // false, so KVGPKI_VALID_NOW has no effect there.
        if (signing && (flags & KVGPKI_VALID_NOW) != 0) {
            rc = kvxCryptValidateCert(static_cast<X509*>(handle->object), 0);
            if (rc != 0) continue;
        }
        char time[KVX_TIME_TEXT_SIZE + 12] = {};
        rc = (flags & KVGPKI_NEWEST_BY_NOT_AFTER) != 0 ? KvXCrypt_CertGetNotAfter(handle, 0, time)
                                                       : KvXCrypt_CertGetNotBefore(handle, 0, time);
        if (rc != 0) continue;
        // Times are compared as text. The empty start value lets the first non-empty time win, and
        // an equal time keeps the earlier certificate.
        if (std::string(time) > best) {
            best = time;
            *index = static_cast<int32_t>(i);
        }
        // A signature-only certificate ends the search.
        if (signing && (usage & kKeyEncipherment) == 0) break;
    }
    // With nothing chosen this is the code of the last candidate, which is 0 if that one merely
    // lacked the wanted bit. Callers therefore have to test the index as well as the result, as
    // KvVOZE_DetectCard does.
    return *index >= 0 ? 0 : rc;
}

}  // namespace

extern "C" {

// ---- Module list ----

void setPKCS11Directory(const char* directory) {
    store(M.dirpath, kPathSize, directory);
    if (directory != nullptr && *directory != '\0') KVLOG_D("pkcs11_dirpath = '%s'", M.dirpath);
}

void setPKCS11Path(const char* path) {
    store(M.path, kPathSize, path);
    if (path != nullptr && *path != '\0') KVLOG_D("pkcs11_path = '%s'", M.path);
}

// Rebuilds the list from the current settings, so it has to run again after a directory or path
// change. Each name goes in twice, first behind the directory and then as it stands, and
// getTokenInfo tries them in that order. The fallback names are used only when no path is set.
void initList(void) {
    M.count = 0;
    if (M.path[0] != '\0') {
        addModule(M.dirpath, M.path);
        addModule("", M.path);
        return;
    }
    for (const char* name : kFallbackModules) {
        addModule(M.dirpath, name);
        addModule("", name);
    }
}

void setReaderName(const char* name) {
    store(M.readerName, sizeof M.readerName, name);
}

void setReaderSlot(uint32_t slot) {
    M.slot = slot;
}

uint32_t getReaderSlot(void) {
    return M.slot;
}

int Component_Init(void) {
    rtn = KVX_ERR_GENERAL;
    char exe[kExePathSize] = {};
    size_t length = 0;
    // Leaves before the path and list are touched, so earlier module settings survive this
    // failure.
    if (kalmoraExecutablePath(exe, sizeof exe, &length) != 0) return rtn = KVP11_RTN_LOAD_LIBRARY_FAIL;
    // Reduces the program path to its directory. "/opt/app/./host" is cut at the first "/./" and
    // "/opt/app/host" at the last slash; both give "/opt/app".
    if (char* dot = std::strstr(exe, "/./"))
        *dot = '\0';
    else if (char* slash = std::strrchr(exe, '/'))
        *slash = '\0';
    // Has to come before initList, which reads the stored path.
    setPKCS11Path((std::string(exe) + "/" + GovCardName).substr(0, 511).c_str());
    std::printf("%s\n", M.path);
    initList();
    return rtn;
}

int Component_Release(void) {
    rtn = 0;
    return 0;
}

// Tries the listed modules in order and stops at the first that can open a session. On success
// context->p11 stays open for the caller; the probe session is closed again. An empty list gives
// KVP11_RTN_LOAD_LIBRARY_FAIL.
int getTokenInfo(KvXGPKIContext* context) {
    int result = KVP11_RTN_LOAD_LIBRARY_FAIL;
    for (int32_t i = 0; i < M.count; ++i) {
        const unsigned long start = kvlog_time();
        int rc = static_cast<int>(KvXP11_MTInit(&context->p11, M.liblist[i]));
        KVLOG_D("KvXP11_MTInit '%s' %d TimeCost:%lu", M.liblist[i], rc, kvlog_time() - start);
        if (rc != 0) {
            KvXP11_Final(&context->p11);
            if (rc == KVP11_RTN_FUNCTION_FAILED) rc = KVP11_RTN_TOKEN_NOT_PRESENT;
            // A module that does not load must not hide a more telling code from an earlier one:
            // token not present followed by a load failure still reports token not present.
            if (rc != KVP11_RTN_LOAD_LIBRARY_FAIL) result = rc;
            continue;
        }
        KvXP11Session probe = {};
        result = static_cast<int>(KvXP11_SessionOpen(&context->p11, &probe));
        KVLOG_D("KvXP11_SessionOpen, rtn = %d", result);
        if (result == 0) {
            KvXP11_SessionClose(&probe);
            break;
        }
        // A module that cannot open a session gives way to the next path.
        KvXP11_Final(&context->p11);
    }
    return result;
}

// The context is overwritten with zeros, so it must not hold an open session or certificates. A
// failure can leave the module open, for instance when the slot is refused, so KvXGPKI_Final has
// to follow even then.
int KvXGPKI_Init(KvXGPKIContext* context, int) {
    if (KALMORA_NULL_ARGUMENT(context, "context")) return KVX_ERR_BAD_ARGUMENT;
    std::memset(context, 0, sizeof *context);
    context->chosen = -1;
    int rc = getTokenInfo(context);
    KVLOG_D("getTokenInfo rtn = %d", rc);
    if (rc != 0) return rc;
    // The configured slot counts only when there are several; with a single slot the setting is
    // ignored.
    if (context->p11.slotCount > 1) {
        rc = static_cast<int>(KvXP11_SetCurrentSlot(&context->p11, M.slot));
        if (rc != 0) return rc;
    }
    const unsigned long start = kvlog_time();
    rc = static_cast<int>(KvXP11_SessionOpen(&context->p11, &context->session));
    KVLOG_D("KvXP11_SessionOpen %d TimeCost:%lu", rc, kvlog_time() - start);
    return rc;
}

// Releases in reverse order of use: certificates, login, session, then module. The binding tests
// allow a call after KvXGPKI_Init stopped early. Pointers into the certificate list are invalid
// afterwards.
int KvXGPKI_Final(KvXGPKIContext* context, int) {
    if (KALMORA_NULL_ARGUMENT(context, "context")) return KVX_ERR_BAD_ARGUMENT;
    KvXP11_ReleaseObjectList(context->certs, context->certCount);
    unsigned long start = kvlog_time();
    if (context->session.binding != nullptr) KvXP11_Logout(&context->session);
    KVLOG_D("KvXP11_Logout TimeCost:%lu", kvlog_time() - start);
    start = kvlog_time();
    if (context->session.binding != nullptr) KvXP11_SessionClose(&context->session);
    KVLOG_D("KvXP11_SessionClose TimeCost:%lu", kvlog_time() - start);
    start = kvlog_time();
    if (context->p11.binding != nullptr) KvXP11_Final(&context->p11);
    KVLOG_D("KvXP11_Final TimeCost:%lu", kvlog_time() - start);
    std::memset(context, 0, sizeof *context);
    return 0;
}

// The answer is a run of terminated names closed by one more zero byte: readers A and B give
// "A\0B\0\0", and no readers give a single zero. Either output may be null. *list must be null or
// a block KvCryptMemRealloc can resize, since its old value is passed in.
int KvVOZE_GetReaderList(char** list, int32_t* count) {
    KvXGPKIContext context = {};
    int rc = KvXGPKI_Init(&context, 0);
    if (rc == 0 && count != nullptr) *count = static_cast<int32_t>(context.p11.slotCount);
    if (rc == 0 && list != nullptr) {
        CK_SLOT_INFO* slots = nullptr;
        rc = static_cast<int>(KvXP11_GetSlotInfo(&context.p11, &slots));
        std::string names;
        for (CK_ULONG i = 0; rc == 0 && i < context.p11.slotCount; ++i) {
            const char* text = reinterpret_cast<const char*>(slots[i].slotDescription);
            // PKCS#11 slot descriptions are fixed-width and need not end in a zero byte, so the
            // length is bounded by the field.
            names.append(text, strnlen(text, sizeof slots[i].slotDescription));
            names.push_back('\0');
        }
        names.push_back('\0');
        std::free(slots);
        if (rc == 0) {
            *list = static_cast<char*>(KvCryptMemRealloc(*list, names.size()));
            if (*list == nullptr) rc = KVX_ERR_MEMORY;
            if (rc == 0) std::memcpy(*list, names.data(), names.size());
        }
    }
    KvXGPKI_Final(&context, 0);
    return rc;
}

// ---- Certificates ----

int KvXGPKI_GetCert(KvXP11Session* session, const char* label, int, int32_t* index, KvXP11Object** list,
                    uint64_t* count) {
    if (index == nullptr || list == nullptr || count == nullptr) return KVX_ERR_BAD_ARGUMENT;
    *count = 0;
    *index = -1;
    KvXP11Object object = {};
    int rc = KvXP11Crypt_ReadObject(session, label, KVP11_OBJ_CERTIFICATE, 0, 0, &object);
    if (rc != 0) {
        KvXP11_FreeObject(&object);
        return rc;
    }
    // Read before listOfOne takes over the record, because that call clears object.data.
    const KvXP11Bytes& value = certValue(object);
    KVLOG_DUMP(KVLOG_DEBUG, kCert1, value.data, value.length);
    rc = listOfOne(object, list);
    if (rc != 0) return rc;
    *count = 1;
    *index = 0;
    return 0;
}

int KvXGPKI_ListCerts(KvXP11Session* session, int flags, KvXP11Object** list, uint64_t* count) {
    if (list == nullptr || count == nullptr) return KVX_ERR_BAD_ARGUMENT;
    // When the labelled certificate is read, the list holds just that one. If that attempt fails,
    // the full listing below runs instead.
    if ((flags & KVGPKI_TRY_CERT1) != 0) {
        int32_t index = -1;
        if (KvXGPKI_GetCert(session, kCert1, flags, &index, list, count) == 0) return 0;
    }
    const unsigned long start = kvlog_time();
    KvXP11Object filter = {};
    filter.type = KVP11_OBJ_CERTIFICATE;
    filter.isPrivate = CK_FALSE;
    CK_ULONG n = 0;
    int rc = static_cast<int>(KvXP11_GetObjectList(session, &filter, list, &n));
    *count = n;
    KVLOG_D("KvXGPKI_ListCerts %d count %d TimeCost:%lu", rc, static_cast<int>(n), kvlog_time() - start);
    return rc;
}

int KvXGPKI_GetCertKUSign(KvXP11Session* session, int flags, int32_t* index, KvXP11Object** list,
                          uint64_t* count) {
    if (index == nullptr || list == nullptr || count == nullptr) return KVX_ERR_BAD_ARGUMENT;
    // A readable "cert1" is taken at once, without the usage walk; chooseByUsage decides only when
    // this read fails.
    if (KvXGPKI_GetCert(session, kCert1, flags, index, list, count) == 0) return 0;
    *index = -1;
    int rc = KvXGPKI_ListCerts(session, flags, list, count);
    if (rc != 0) return rc;
    if (*count == 0) return KVGPKI_NO_CERT;
    return chooseByUsage(*list, *count, flags, kDigitalSignature, true, index);
}

// Unlike the signing choice, this goes straight to the listing and walks all candidates for the
// data encipherment bit, with no early stop.
int KvXGPKI_GetCertKUENC(KvXP11Session* session, int flags, int32_t* index, KvXP11Object** list,
                         uint64_t* count) {
    if (index == nullptr || list == nullptr || count == nullptr) return KVX_ERR_BAD_ARGUMENT;
    *index = -1;
    int rc = KvXGPKI_ListCerts(session, flags, list, count);
    if (rc != 0) return rc;
    if (*count == 0) return KVGPKI_NO_CERT;
    return chooseByUsage(*list, *count, flags, kDataEncipherment, false, index);
}

// Finds the private key through the id it shares with the certificate: the id is copied into an
// otherwise empty key record, which KvXP11_ReadObject then fills. A null certHandle skips decoding
// the certificate.
int findMatchedKey(KvXP11Session* session, KvXP11Object* cert, int, KvXCryptHandle** certHandle,
                   KvXP11Object* key) {
    if (cert == nullptr || cert->data == nullptr || key == nullptr) return KVX_ERR_BAD_ARGUMENT;
    std::memset(key, 0, sizeof *key);
    key->type = KVP11_OBJ_PRIVATE_KEY;
    key->isPrivate = CK_TRUE;
    auto* data = static_cast<KvXP11PrivateKeyObject*>(std::calloc(1, sizeof(KvXP11PrivateKeyObject)));
    if (KALMORA_ALLOC_FAILED(data)) return KVX_ERR_MEMORY;
    // Attached before the id is copied, so on a later failure the allocation is still reachable
    // through key, which the caller has to release.
    key->data = data;
    const KvXP11Bytes& id = static_cast<const KvXP11CertObject*>(cert->data)->id;
    if (id.length > 0) {
        data->id.data = static_cast<unsigned char*>(std::malloc(id.length));
        if (KALMORA_ALLOC_FAILED(data->id.data)) return KVX_ERR_MEMORY;
        std::memcpy(data->id.data, id.data, id.length);
        data->id.length = id.length;
    }
    int rc = static_cast<int>(KvXP11_ReadObject(session, key));
    if (rc == 0 && certHandle != nullptr) rc = decodeCert(*cert, certHandle);
    return rc;
}

// Returns the certificates as PEM blobs in an array the caller owns. If encoding or growing fails
// midway, *list and *count still describe the blobs finished so far.
int KvVOZE_ListCerts(int flags, KvXCryptBlob** list, int32_t* count) {
    KvXGPKIContext context = {};
    int rc = KvXGPKI_Init(&context, 0);
    if (rc != 0) {
        KvXGPKI_Final(&context, 0);
        return rc;
    }
    if (list == nullptr || count == nullptr) {
        KvXGPKI_Final(&context, 0);
        return KVX_ERR_BAD_ARGUMENT;
    }
    *count = 0;
    size_t capacity = kInitialBlobs;
    *list = static_cast<KvXCryptBlob*>(std::calloc(capacity, sizeof(KvXCryptBlob)));
    if (*list == nullptr) {
        KvXGPKI_Final(&context, 0);
        return KVX_ERR_MEMORY;
    }
    rc = KvXGPKI_ListCerts(&context.session, flags, &context.certs, &context.certCount);
    for (uint64_t i = 0; rc == 0 && i < context.certCount; ++i) {
        const KvXP11Object& record = context.certs[i];
        // With flags 0 the listed certificates are encoded without being decoded first. Otherwise
        // all the requested bits must be present: 0x30 does not match a usage of 0x20.
        if (flags != 0) {
            KvXCryptHandle* handle = nullptr;
            rc = decodeCert(record, &handle);
            kvx_handle_ptr cert(handle);
            int usage = 0;
            if (rc == 0) rc = KvXCrypt_CertGetKeyUsage(handle, &usage);
            // An undecodable certificate or one without key usage is left out, not fatal.
            if (rc != 0 || (flags & usage) != flags) continue;
        }
        if (static_cast<size_t>(*count) == capacity) {
            auto* grown =
                static_cast<KvXCryptBlob*>(std::realloc(*list, 2 * capacity * sizeof(KvXCryptBlob)));
            if (grown == nullptr) {
                rc = KVX_ERR_MEMORY;
                break;
            }
            // realloc leaves the added half undefined. Growing from 10 to 20 clears entries 10 to
            // 19, so unused slots stay empty as after calloc.
            std::memset(grown + capacity, 0, capacity * sizeof(KvXCryptBlob));
            *list = grown;
            capacity *= 2;
        }
        rc = pemText(record, &(*list)[*count]);
        if (rc != 0) break;
        // Counted only after the encoding succeeded, so *count never includes a half-made blob.
        ++*count;
    }
    KvXGPKI_Final(&context, 0);
    return rc;
}

int KvVOZE_DetectCard(int flags, int32_t* certType) {
    KvXGPKIContext context = {};
    int rc = KvXGPKI_Init(&context, 0);
    if (rc == 0)
        rc = KvXGPKI_GetCertKUSign(&context.session, flags, &context.chosen, &context.certs,
                                   &context.certCount);
    // The choice can return 0 without having picked anything; this check keeps the index below
    // from being -1.
    if (rc == 0 && (context.chosen < 0 || context.certCount == 0)) rc = KVGPKI_NO_CERT;
    if (rc == 0) {
        const KvXP11Bytes& value = certValue(context.certs[context.chosen]);
        KvXCryptBlob text = {0, nullptr};
        rc = KvXCrypt_Encode(value.data, value.length, &text, nullptr);
        int32_t type = -1;
        if (rc == 0) rc = KvVOZE_GetCertType(reinterpret_cast<const char*>(text.data), 0, &type);
        KvXCryptFreeBlob(&text);
        // Written once a certificate was chosen, even if encoding or typing it failed, in which
        // case it may still be -1. Without a chosen certificate the caller's variable is
        // untouched.
        if (certType != nullptr) *certType = type;
    }
    KvXGPKI_Final(&context, 0);
    return rc;
}

// Needs a context that is still open and already has a chosen certificate; it does not contact the
// token itself. The text goes to the caller's blob.
int KvVOZE_GetCachedCert(KvXGPKIContext* context, KvXCryptBlob* out) {
    if (context == nullptr || out == nullptr) return KVX_ERR_BAD_ARGUMENT;
    if (context->p11.binding == nullptr || context->session.binding == nullptr)
        return KVP11_RTN_LIBRARY_NOT_LOAD;
    if (context->certs == nullptr || context->certCount == 0 || context->chosen < 0) return KVGPKI_NO_CERT;
    return pemText(context->certs[context->chosen], out);
}

}  // extern "C"
