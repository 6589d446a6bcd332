/* PKCS#12 unpacking and export, PKCS#8 key information and its password
 * encryption. The export layout is the one older readers expect, so its
 * ciphers, iteration counts and MAC are given explicitly: OpenSSL 3's own
 * defaults (AES-256, SHA-256 MAC) differ. */
#include "KvCryptPKCS12.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

#include "KvCryptIterations.h"
#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptStore.h"

namespace {

// Frees the stack together with the safes in it; sk_PKCS7_free alone would release the stack and
// leave its elements behind. It is a function of its own because kvx_ptr needs a free function
// that takes the pointer as its one argument.
void freeSafes(STACK_OF(PKCS7) * safes) {
    sk_PKCS7_pop_free(safes, PKCS7_free);
}
void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}

using P12ListPtr = kvx_ptr<KvXCryptP12List, kvxCryptFreeP12List>;
using SafesPtr = kvx_ptr<STACK_OF(PKCS7), freeSafes>;
using BagsPtr = kvx_ptr<STACK_OF(PKCS12_SAFEBAG), freeBags>;
using P8InfoPtr = kvx_ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using PkeyPtr = kvx_ptr<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = kvx_ptr<X509, X509_free>;
using PKCS12Ptr = kvx_ptr<PKCS12, PKCS12_free>;

// The count for the key bag and for the certificate bags of an export.
constexpr int kExportIterations = 2048;
// One iteration is the format's default, so OpenSSL writes no count into the exported MAC. When
// such a file is read back, macWithinBound sees a null count and lets it pass.
constexpr int kMacIterations = 1;
// In bytes. It serves the export MAC and also stands in when KvXCrypt_PKCS8Encrypt is given a salt
// length of 0.
constexpr int kSaltLength = 8;
constexpr int kPkcs8DefaultIterations = 2048;
/* Why the builder refused: the key is not the certificate's. */
constexpr KvxReasonCode kExportReasons[] = {
    {X509_R_KEY_VALUES_MISMATCH, KVX_ERR_KEY_MISMATCH},
};
/* OpenSSL's PKCS#12 password-based decryption error (PKCS12_R_PKCS12_PBE_CRYPT_ERROR). */
constexpr int kReasonPbeCrypt = 117;

/* The password as OpenSSL takes it: null and empty mean the absent password. */
struct Password {
    // Null and "" both have length 0 but derive different PKCS#12 keys: null adds no bytes, while
    // "" adds its two-byte terminator. The pointer is therefore what tells the two apart and must
    // be passed on unchanged.
    const char* text;
    int length;
};
// The result borrows the caller's text, so it must not outlive it.
Password passwordOf(const char* text) {
    if (!text || !*text) return {nullptr, 0};
    return {text, static_cast<int>(std::strlen(text))};
}

/* The MAC decides which password the file was made with; a file written with
 * an empty password text passes as the empty string instead of absent. */
bool macPassword(PKCS12* p12, const char* text, Password* used) {
    // Without a MAC there is nothing to test the password against, so the file is refused, and
    // KvXCrypt_P12Unpack answers KVX_ERR_WRONG_PASSWORD for it.
    if (!PKCS12_mac_present(p12)) return false;
    *used = passwordOf(text);
    if (PKCS12_verify_mac(p12, used->text, used->length)) return true;
    // Only the absent password has a second form to try, so a wrong non-empty text ends here.
    if (used->text) return false;
    // The first attempt may have queued an error, which must not remain if the second one passes.
    ERR_clear_error();
    *used = {"", 0};
    return PKCS12_verify_mac(p12, "", 0) == 1;
}

/* A MAC without a count is the default of one iteration. */
bool macWithinBound(const PKCS12* p12) {
    // Stays null both for a file without a MAC and for a MAC without a count, and either one
    // counts as within the bound.
    const ASN1_INTEGER* iterations = nullptr;
    if (PKCS12_mac_present(p12)) PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    return !iterations || kvxCryptCountWithinBound(iterations);
}

/* The password-based algorithm of an encrypted safe; null when it has none. */
const X509_ALGOR* encryptionOf(const PKCS7* safe) {
    // The d member is a union, so this read is valid only for a safe whose type is
    // NID_pkcs7_encrypted. The caller tests the type first.
    const PKCS7_ENCRYPT* encrypted = safe->d.encrypted;
    return encrypted && encrypted->enc_data ? encrypted->enc_data->algorithm : nullptr;
}

// Converts one key and appends it to the list. A key that cannot be converted leaves no entry, so
// the key count may be lower than the number of key bags in the file.
int addKey(const PKCS8_PRIV_KEY_INFO* info, STACK_OF(EVP_PKEY) * keys) {
    PkeyPtr key(EVP_PKCS82PKEY(info));
    if (!key) {
        ERR_clear_error();  // a key that does not convert is skipped
        return KVX_OK;
    }
    // The push stores the pointer without taking a reference. The owner lets go only after the
    // push succeeded, so a failed push still frees the key.
    if (!sk_EVP_PKEY_push(keys, key.get())) return KVX_ERR_MEMORY;
    key.release();
    return KVX_OK;
}

// A localKeyID attribute ties a certificate to a private key and so decides the list. In a file
// from KvXCrypt_ExportPKCS12, the key's certificate carries the attribute and lands in userCerts,
// while the extra certificates have none and land in caCerts.
int addCert(const PKCS12_SAFEBAG* bag, STACK_OF(X509) * caCerts, STACK_OF(X509) * userCerts) {
    if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return KVX_OK;
    // A certificate that does not decode keeps its place as an empty entry.
    CertPtr cert(PKCS12_SAFEBAG_get1_cert(bag));
    // A failed decode is tolerated here, so its error must not stay queued and be taken for the
    // reason of a later failure.
    ERR_clear_error();
    STACK_OF(X509)* list = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) ? userCerts : caCerts;
    if (!sk_X509_push(list, cert.get())) return KVX_ERR_MEMORY;
    cert.release();
    return KVX_OK;
}

// Takes over the caller's reference in either case: the new handle holds it on success, and it is
// freed here on failure. Callers must not free the key after this call.
int privateKeyHandle(EVP_PKEY* key, KvXCryptHandle** out) {
    const int rc = kvxCryptCreateHandle(out, KVX_KIND_PRIVATE_KEY, key, kvxCryptASN1PrivateKeyMethod(),
                                        const_cast<KvXCryptKeyMethod*>(kvxCryptRSAPriMethod()));
    if (rc) EVP_PKEY_free(key);
    return rc;
}

/* The list of an unpacked handle after the common checks. */
int listOf(KvXCryptHandle* p12, KvXCryptP12List** list) {
    if (int rc = KVX_HANDLE_CHECK(p12, KVX_KIND_PKCS12, "hP12")) return rc;
    // The extra slot is filled only by a complete KvXCrypt_P12Unpack, so every count and get call
    // depends on that call having succeeded once.
    if (!p12->extra) return KVX_ERR_P12_NOT_UNPACKED;
    *list = static_cast<KvXCryptP12List*>(p12->extra);
    return KVX_OK;
}

// The shared body of the three count calls, with sizeOf picking the list. A bad or still packed
// handle is reported before a null count.
int countOf(KvXCryptHandle* p12, int* count, int (*sizeOf)(const KvXCryptP12List*)) {
    KvXCryptP12List* list = nullptr;
    if (int rc = listOf(p12, &list)) return rc;
    if (!count) return KVX_ERR_BAD_ARGUMENT;
    *count = sizeOf(list);
    return KVX_OK;
}

// The shared body of the two certificate getters, with the member pointer choosing the list. The
// new handle gets its own reference, so it stays valid after the PKCS#12 handle is unpacked again
// or freed.
int certAt(KvXCryptHandle* p12, int index, KvXCryptHandle** out, STACK_OF(X509) * KvXCryptP12List::*which) {
    KvXCryptP12List* list = nullptr;
    if (int rc = listOf(p12, &list)) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    STACK_OF(X509)* certs = list->*which;
    // Only the upper end is tested here. For a negative index sk_X509_value returns null, which
    // the next check turns into KVX_ERR_P12_NO_CERT. With two certificates, index 2 gives
    // KVX_ERR_INDEX and index -1 gives KVX_ERR_P12_NO_CERT.
    if (index >= sk_X509_num(certs)) return KVX_ERR_INDEX;
    X509* cert = sk_X509_value(certs, index);
    // Null is also what addCert stored for a certificate that did not decode, so a counted
    // position can still answer that there is no certificate.
    if (!cert || !X509_up_ref(cert)) return KVX_ERR_P12_NO_CERT;
    const int rc = kvxCryptCreateHandle(out, KVX_KIND_CERT, cert, kvxCryptASN1CertificateMethod(), nullptr);
    if (rc) X509_free(cert);
    return rc;
}

}  // namespace

// Appends in file order, so indexes follow the order of the bags. A null or empty stack is a
// success that adds nothing. On failure the three lists keep what was added before, and the caller
// still owns them.
int dump_certs_keys_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, int passwordLength,
                         STACK_OF(EVP_PKEY) * keys, STACK_OF(X509) * caCerts, STACK_OF(X509) * userCerts) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        int rc = KVX_OK;
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
                rc = addKey(PKCS12_SAFEBAG_get0_p8inf(bag), keys);
                break;
            case NID_pkcs8ShroudedKeyBag: {
                const X509_ALGOR* algorithm = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
                // The iteration count comes from the file and sets the cost of the key derivation,
                // so it is checked before any decryption starts.
                if (!kvxCryptPbeWithinBound(algorithm)) return KVX_ERR_BAD_ARGUMENT;
                // The decrypted key information lives only for this case; addKey builds a separate
                // key from it.
                P8InfoPtr info(PKCS12_decrypt_skey(bag, password, passwordLength));
                if (!info) {
                    KVX_OPENSSL_ERROR("PKCS12_decrypt_skey");
                    return KVX_ERR_P12_SHROUDED_BAG;
                }
                rc = addKey(info.get(), keys);
                break;
            }
            case NID_certBag:
                rc = addCert(bag, caCerts, userCerts);
                break;
            // A bag may hold a further list of bags. Its contents join the same three lists, at
            // the position where the nested bag stands.
            case NID_safeContentsBag:
                rc = dump_certs_keys_bags(PKCS12_SAFEBAG_get0_safes(bag), password, passwordLength, keys,
                                          caCerts, userCerts);
                break;
            default:
                break;  // CRL, secret and unknown bags carry nothing we hand out
        }
        if (rc) return rc;
    }
    return KVX_OK;
}

// Checks the MAC, then opens each safe and sorts its bags into a new list. The handle changes only
// at the very end, so after a failure it still has the list of an earlier successful unpack, if
// there was one.
int KvXCrypt_P12Unpack(KvXCryptHandle* p12, const char* password, int) {
    if (int rc = KVX_HANDLE_CHECK(p12, KVX_KIND_PKCS12, "hP12")) return rc;
    KvXCryptInitialize();
    auto* file = static_cast<PKCS12*>(p12->object);
    // This must come before macPassword, because verifying the MAC already runs the key derivation
    // with the file's count.
    if (!macWithinBound(file)) return KVX_ERR_BAD_ARGUMENT;
    // Keeps the form of the password that matched the MAC, null or "". The safes and shrouded keys
    // below have to be decrypted with that same form.
    Password used = {nullptr, 0};
    if (!macPassword(file, password, &used)) {
        ERR_clear_error();
        return KVX_ERR_WRONG_PASSWORD;
    }
    SafesPtr safes(PKCS12_unpack_authsafes(file));
    if (!safes) {
        KVX_OPENSSL_ERROR("PKCS12_unpack_authsafes");
        return KVX_ERR_P12_UNREADABLE;
    }
    P12ListPtr list(static_cast<KvXCryptP12List*>(KvCryptMemAlloc(sizeof(KvXCryptP12List))));
    if (!list) return KVX_ERR_MEMORY;
    list->keys = sk_EVP_PKEY_new_null();
    list->caCertificates = sk_X509_new_null();
    list->userCertificates = sk_X509_new_null();
    // Any stack that could not be allocated ends the call, and the owner frees the list with
    // whatever it already holds.
    if (!list->keys || !list->caCertificates || !list->userCertificates) return KVX_ERR_MEMORY;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        BagsPtr bags;
        const int type = OBJ_obj2nid(safe->type);
        // Plain data safes are read without a password, encrypted ones only after their count has
        // passed the bound, and safes of other types are skipped without an error.
        if (type == NID_pkcs7_data)
            bags.reset(PKCS12_unpack_p7data(safe));
        else if (type == NID_pkcs7_encrypted && !kvxCryptPbeWithinBound(encryptionOf(safe)))
            return KVX_ERR_BAD_ARGUMENT;
        else if (type == NID_pkcs7_encrypted)
            bags.reset(PKCS12_unpack_p7encdata(safe, used.text, used.length));
        else
            continue;
        if (!bags) {
            KVX_OPENSSL_ERROR("PKCS12_unpack_p7");
            return KVX_ERR_P12_BAG;
        }
        if (int rc = dump_certs_keys_bags(bags.get(), used.text, used.length, list->keys,
                                          list->caCertificates, list->userCertificates))
            return rc;
    }
    // The old list goes only now that the new one is complete. Handles given out earlier hold
    // references of their own and are not affected.
    kvxCryptFreeP12List(static_cast<KvXCryptP12List*>(p12->extra));
    p12->extra = list.release();
    return KVX_OK;
}

int KvXCrypt_P12GetPrivateKeyCount(KvXCryptHandle* p12, int, int* count) {
    return countOf(p12, count, [](const KvXCryptP12List* list) { return sk_EVP_PKEY_num(list->keys); });
}

int KvXCrypt_P12GetCACertificateCount(KvXCryptHandle* p12, int, int* count) {
    return countOf(p12, count, [](const KvXCryptP12List* list) { return sk_X509_num(list->caCertificates); });
}

int KvXCrypt_P12GetUserCertificateCount(KvXCryptHandle* p12, int, int* count) {
    return countOf(p12, count,
                   [](const KvXCryptP12List* list) { return sk_X509_num(list->userCertificates); });
}

// Follows the same rules as certAt: an index at or past the count is KVX_ERR_INDEX, and a negative
// one is KVX_ERR_P12_NO_KEY through the null that the stack returns.
int KvXCrypt_P12GetPrivateKey(KvXCryptHandle* p12, int index, int, KvXCryptHandle** out) {
    KvXCryptP12List* list = nullptr;
    if (int rc = listOf(p12, &list)) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    if (index >= sk_EVP_PKEY_num(list->keys)) return KVX_ERR_INDEX;
    EVP_PKEY* key = sk_EVP_PKEY_value(list->keys, index);
    if (!key || !EVP_PKEY_up_ref(key)) return KVX_ERR_P12_NO_KEY;
    // The reference taken above passes to privateKeyHandle, which also frees it if no handle can
    // be made.
    return privateKeyHandle(key, out);
}

int KvXCrypt_P12GetCACertificate(KvXCryptHandle* p12, int index, int, KvXCryptHandle** out) {
    return certAt(p12, index, out, &KvXCryptP12List::caCertificates);
}

int KvXCrypt_P12GetUserCertificate(KvXCryptHandle* p12, int index, int, KvXCryptHandle** out) {
    return certAt(p12, index, out, &KvXCryptP12List::userCertificates);
}

// Builds the file in memory and writes out and outLength only after everything has succeeded. A
// caCount of 0 may come with a null caCerts.
int KvXCrypt_ExportPKCS12(KvXCryptHandle* key, KvXCryptHandle* cert, KvXCryptHandle** caCerts, int caCount,
                          void** out, uint64_t* outLength, const char* password) {
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_PRIVATE_KEY, "hKey")) return rc;
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!out || !outLength || caCount < 0 || (caCount && !caCerts)) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    kvx_cert_stack_ptr cas(sk_X509_new_null());
    if (!cas) return KVX_ERR_MEMORY;
    for (int i = 0; i < caCount; ++i) {
        if (int rc = KVX_HANDLE_CHECK(caCerts[i], KVX_KIND_CERT, "hCACert")) return rc;
        auto* ca = static_cast<X509*>(caCerts[i]->object);
        // The stack needs a reference of its own for each certificate, because the caller's
        // handles keep theirs. If the push fails, that reference is dropped by hand.
        if (!X509_up_ref(ca)) return KVX_ERR_GENERAL;
        if (!sk_X509_push(cas.get(), ca)) {
            X509_free(ca);
            return KVX_ERR_MEMORY;
        }
    }
    // A key of another type makes OpenSSL queue an unrelated reason first, so
    // the pair is checked here before anything is built.
    if (kvxCheckKeyPair(key, X509_get0_pubkey(static_cast<X509*>(cert->object))) == KVX_ERR_KEY_MISMATCH)
        return KVX_ERR_KEY_MISMATCH;
    const Password pass = passwordOf(password);
    // No MAC from the builder: the SHA-1 MAC with one iteration is set below.
    PKCS12Ptr p12(PKCS12_create(
        pass.text, nullptr, static_cast<EVP_PKEY*>(key->object), static_cast<X509*>(cert->object), cas.get(),
        NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC, kExportIterations, -1, 0));
    // The null salt makes OpenSSL draw 8 random bytes. If the MAC cannot be set, p12 is emptied,
    // so both failures share the handling below.
    if (p12 &&
        !PKCS12_set_mac(p12.get(), pass.text, pass.length, nullptr, kSaltLength, kMacIterations, EVP_sha1()))
        p12.reset();
    if (!p12) {
        // Read while the errors of the failed call are still queued, before the failure is
        // reported.
        const int rc = kvxCryptReasonToCode(kExportReasons, KVX_ERR_DECODE_KEY);
        KVX_OPENSSL_ERROR("PKCS12_create");
        return rc;
    }
    // Called without a buffer, i2d_PKCS12 only returns the size. The second call moves its pointer
    // past the bytes written, which is why p is a copy and der keeps the start.
    const int length = i2d_PKCS12(p12.get(), nullptr);
    if (length <= 0) {
        KVX_OPENSSL_ERROR("i2d_PKCS12");
        return KVX_ERR_DECODE_KEY;
    }
    kvx_mem_ptr<unsigned char> der(
        static_cast<unsigned char*>(KvCryptMemAlloc(static_cast<std::size_t>(length))));
    if (!der) return KVX_ERR_MEMORY;
    unsigned char* p = der.get();
    i2d_PKCS12(p12.get(), &p);
    *out = der.release();
    *outLength = static_cast<uint64_t>(length);
    return KVX_OK;
}

int KvXCrypt_PrivateKeyToPKCS8Info(KvXCryptHandle* key, int, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_PRIVATE_KEY, "hKey")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    P8InfoPtr info(EVP_PKEY2PKCS8(static_cast<EVP_PKEY*>(key->object)));
    if (!info) {
        KVX_OPENSSL_ERROR("EVP_PKEY2PKCS8");
        return KVX_ERR_GENERAL;
    }
    const int rc =
        kvxCryptCreateHandle(out, KVX_KIND_PKCS8_INFO, info.get(), kvxCryptASN1PKCS8InfoMethod(), nullptr);
    // The handle owns the object only if it was created; otherwise info still frees it on return.
    if (rc == KVX_OK) info.release();
    return rc;
}

// The key is built as a new object, so the info handle stays usable and is still the caller's to
// free.
int KvXCrypt_PKCS8InfoToPrivateKey(KvXCryptHandle* info, int, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(info, KVX_KIND_PKCS8_INFO, "hP8Info")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    EVP_PKEY* key = EVP_PKCS82PKEY(static_cast<PKCS8_PRIV_KEY_INFO*>(info->object));
    if (!key) {
        KVX_OPENSSL_ERROR("EVP_PKCS82PKEY");
        return KVX_ERR_GENERAL;
    }
    return privateKeyHandle(key, out);
}

// Zero selects a default: saltLength 0 and iterations 0 give an 8-byte salt and 2048 iterations. A
// caller passing its own salt with length 0 must therefore supply 8 readable bytes.
int KvXCrypt_PKCS8Encrypt(KvXCryptHandle* info, const char* password, const unsigned char* salt,
                          int saltLength, int iterations, int, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(info, KVX_KIND_PKCS8_INFO, "hP8Info")) return rc;
    if (!out || saltLength < 0) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    const int length = password ? static_cast<int>(std::strlen(password)) : 0;
    // A null salt is drawn at random by OpenSSL, with the length given.
    X509_SIG* encrypted = PKCS8_encrypt(
        NID_pbeWithSHA1AndDES_CBC, nullptr, password, length, const_cast<unsigned char*>(salt),
        saltLength ? saltLength : kSaltLength, iterations > 0 ? iterations : kPkcs8DefaultIterations,
        static_cast<PKCS8_PRIV_KEY_INFO*>(info->object));
    if (!encrypted) {
        KVX_OPENSSL_ERROR("PKCS8_encrypt");
        return KVX_ERR_GENERAL;
    }
    const int rc = kvxCryptCreateHandle(out, KVX_KIND_PKCS8, encrypted, kvxCryptASN1PKCS8Method(), nullptr);
    if (rc) X509_SIG_free(encrypted);
    return rc;
}

int KvXCrypt_PKCS8Decrypt(KvXCryptHandle* encrypted, const char* password, int, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(encrypted, KVX_KIND_PKCS8, "hP8")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(static_cast<X509_SIG*>(encrypted->object), &algorithm, nullptr);
    // The count is checked before PKCS8_decrypt, which would otherwise run the key derivation as
    // many times as the file asks.
    if (!kvxCryptPbeWithinBound(algorithm)) return KVX_ERR_BAD_ARGUMENT;
    const int length = password ? static_cast<int>(std::strlen(password)) : 0;
    PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(static_cast<X509_SIG*>(encrypted->object), password, length);
    if (!info) {
        // Only the oldest reason is read; a wrong password often queues a
        // cipher error first and so answers 5001.
        const int rc = kvxCryptErrorReason() == kReasonPbeCrypt ? KVX_ERR_DECRYPT : KVX_ERR_GENERAL;
        KVX_OPENSSL_ERROR("PKCS8_decrypt");
        return rc;
    }
    const int rc =
        kvxCryptCreateHandle(out, KVX_KIND_PKCS8_INFO, info, kvxCryptASN1PKCS8InfoMethod(), nullptr);
    if (rc) PKCS8_PRIV_KEY_INFO_free(info);
    return rc;
}
