/* PKCS#10 certificate requests, in one call or step by step, and the generic
 * entry points that sign or verify any object through its method table. */
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "KvCryptASN1Sign.h"
#include "KvCryptBuild.h"
#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptName.h"

namespace {

using RequestPtr = kvx_ptr<X509_REQ, X509_REQ_free>;
using NamePtr = kvx_ptr<X509_NAME, X509_NAME_free>;

// Frees the extensions along with the stack, so an extension pushed on a list held by
// ExtensionsPtr must not be freed elsewhere.
void freeExtensions(STACK_OF(X509_EXTENSION) * list) {
    sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
}
using ExtensionsPtr = kvx_ptr<STACK_OF(X509_EXTENSION), freeExtensions>;

/* A new request of version 1. Its signature algorithm starts as
 * sha1WithRSAEncryption, as a new certificate's does, so that an unsigned
 * request can be encoded; signing replaces it. */
X509_REQ* newRequest() {
    // The pointer frees a half-built request on each error return; release at the end hands it to
    // the caller, who must free it or pass it on.
    RequestPtr request(X509_REQ_new());
    if (!request) return nullptr;
    const X509_ALGOR* algorithm = nullptr;
    // OpenSSL gives a const pointer into the request itself, not a copy, so the later
    // X509_ALGOR_set0 writes through it straight into the request.
    X509_REQ_get0_signature(request.get(), nullptr, &algorithm);
    // The version field counts from zero: the value 0 is what PKCS#10 calls version 1.
    if (!X509_REQ_set_version(request.get(), 0) ||
        !X509_ALGOR_set0(const_cast<X509_ALGOR*>(algorithm), OBJ_nid2obj(NID_sha1WithRSAEncryption),
                         V_ASN1_NULL, nullptr))
        return nullptr;
    return request.release();
}

// Casts without looking at the kind, so callers run KVX_HANDLE_CHECK for KVX_KIND_CERT_REQUEST
// first.
X509_REQ* requestOf(KvXCryptHandle* request) {
    return static_cast<X509_REQ*>(request->object);
}

/* A name from the subject text; the null or empty text is the empty name. */
int subjectName(const char* text, NamePtr* out) {
    // Text is parsed by kvxCrypt_GetX509Name, so a null result there means the text was refused
    // and gives KVX_ERR_ENCODING. With no text only an allocation can fail, hence KVX_ERR_MEMORY.
    // The caller owns the name through out.
    out->reset(text && *text ? kvxCrypt_GetX509Name(text) : X509_NAME_new());
    if (*out) return 0;
    return text && *text ? KVX_ERR_ENCODING : KVX_ERR_MEMORY;
}

/* An extension OpenSSL builds from configuration text, without a configuration
 * context; null (error queue emptied) when it refuses the text. */
X509_EXTENSION* fromConfig(int nid, const char* text) {
    // Without a context, values that refer to something else are refused: "@section" has no
    // configuration to look in and "email:copy" no subject to copy from. Plain lists such as
    // "DNS:a.example,DNS:b.example" work, and a leading "critical," marks the extension critical.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, text);
    if (!extension) ERR_clear_error();
    return extension;
}

// Builds the comma-separated text that fromConfig expects for the key usage extension.
// KVX_REQ_DIGITAL_SIGNATURE with KVX_REQ_DATA_ENCIPHERMENT gives
// "digitalSignature,dataEncipherment". Bits outside the table are ignored, and the result is empty
// when none match, which the caller takes as no extension.
std::string keyUsageWords(int bits) {
    struct Word {
        int bit;
        const char* word;
    };
    static constexpr Word kWords[] = {{KVX_REQ_DIGITAL_SIGNATURE, "digitalSignature"},
                                      {KVX_REQ_KEY_ENCIPHERMENT, "keyEncipherment"},
                                      {KVX_REQ_DATA_ENCIPHERMENT, "dataEncipherment"}};
    std::string words;
    for (const Word& w : kWords)
        if (bits & w.bit) words += (words.empty() ? "" : ",") + std::string(w.word);
    return words;
}

/* Replaces the extensionRequest attribute by one holding the list. */
int setRequestedExtensions(X509_REQ* request, STACK_OF(X509_EXTENSION) * list) {
    // Deleting an attribute shifts the later ones down, so the search starts again from the
    // beginning (-1) each time until none is left. X509_REQ_delete_attr only detaches the
    // attribute; it has to be freed here.
    for (int at; (at = X509_REQ_get_attr_by_NID(request, NID_ext_req, -1)) >= 0;)
        X509_ATTRIBUTE_free(X509_REQ_delete_attr(request, at));
    return X509_REQ_add_extensions(request, list) ? 0 : KVX_ERR_MEMORY;
}

// Decides which keys a mode needs. A signed request needs the private key, and the public key is
// optional because it can be derived. An unsigned one needs either key. When both are given for an
// unsigned request, only the public key is checked, since the private key is then not used at all.
int checkGenerateKeys(KvXCryptHandle* privateKey, KvXCryptHandle* publicKey, int mode) {
    if (!(mode & KVX_REQ_UNSIGNED)) {
        if (int rc = KVX_HANDLE_CHECK(privateKey, KVX_KIND_PRIVATE_KEY, "hPrivateKey")) return rc;
    } else if (!privateKey) {
        if (int rc = KVX_HANDLE_CHECK(publicKey, KVX_KIND_PUBLIC_KEY, "hPublicKey")) return rc;
    } else if (!publicKey) {
        if (int rc = KVX_HANDLE_CHECK(privateKey, KVX_KIND_PRIVATE_KEY, "hPrivateKey")) return rc;
    }
    // A public key that was passed is checked in signed mode too, because it takes precedence over
    // the one derived from the private key.
    if (publicKey)
        if (int rc = KVX_HANDLE_CHECK(publicKey, KVX_KIND_PUBLIC_KEY, "hPublicKey")) return rc;
    return 0;
}

}  // namespace

X509_EXTENSION* CreateX509Extension(ASN1_OBJECT* object, const unsigned char* der, int length, int critical) {
    // A null der is accepted only with length 0, which makes an empty value. A negative length
    // must be stopped here, because ASN1_OCTET_STRING_set would take it as a request to measure
    // the data with strlen.
    if (!object || (!der && length) || length < 0) return nullptr;
    kvx_ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(ASN1_OCTET_STRING_new());
    if (!value || !ASN1_OCTET_STRING_set(value.get(), der, length)) return nullptr;
    // OpenSSL copies both the object and the value into the extension, so the local value is still
    // freed here and the caller keeps its object. The caller owns the extension returned.
    return X509_EXTENSION_create_by_OBJ(nullptr, object, critical ? 1 : 0, value.get());
}

// Works for any kind of object: its method table, not its kind, decides whether it can be signed.
// A handle with no table or no Sign entry gives KVX_ERR_WRONG_KIND.
int KvXCrypt_SignObject(KvXCryptHandle* object, KvXCryptHandle* privateKey, int algorithmFlags) {
    if (int rc = KVX_HANDLE_CHECK(privateKey, KVX_KIND_PRIVATE_KEY, "hPrivateKey")) return rc;
    if (!object || !object->object) return KVX_ERR_BAD_ARGUMENT;
    if (!object->methods || !object->methods->Sign) return KVX_ERR_WRONG_KIND;
    return object->methods->Sign(object, privateKey, algorithmFlags);
}

// The counterpart of KvXCrypt_SignObject, with the public key and the Verify entry. The last
// argument is ignored and does not reach the method.
int KvXCrypt_VerifyObject(KvXCryptHandle* object, KvXCryptHandle* publicKey, int) {
    if (int rc = KVX_HANDLE_CHECK(publicKey, KVX_KIND_PUBLIC_KEY, "hPublicKey")) return rc;
    if (!object || !object->object) return KVX_ERR_BAD_ARGUMENT;
    if (!object->methods || !object->methods->Verify) return KVX_ERR_WRONG_KIND;
    return object->methods->Verify(object, publicKey);
}

// Builds the request in full before signing it, as the signature covers the subject, the public
// key and the attributes. Errors before the signing step leave *out untouched; a signing error
// sets it to null.
int KvXCrypt_GenerateCertRequest(KvXCryptHandle* privateKey, KvXCryptHandle* publicKey, const char* subject,
                                 const char* subjectAltName, const char* challengePassword, int mode,
                                 int keyUsage, int algorithmFlags, KvXCryptHandle** out) {
    KvXCryptInitialize();
    if (int rc = checkGenerateKeys(privateKey, publicKey, mode)) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    NamePtr name;
    if (int rc = subjectName(subject, &name)) return rc;
    RequestPtr request(newRequest());
    if (!request) return KVX_ERR_MEMORY;
    // The request takes a copy of the name, so the local one is freed on return.
    if (!X509_REQ_set_subject_name(request.get(), name.get())) return KVX_ERR_GENERAL;
    kvx_handle_ptr derived;
    KvXCryptHandle* keySource = publicKey;
    if (!keySource) {
        KvXCryptHandle* half = nullptr;
        if (int rc = KvXCrypt_GetPublicKey(privateKey, &half)) return rc;
        // The derived handle is ours and lives until the function returns; a public key passed by
        // the caller stays the caller's.
        derived.reset(half);
        keySource = half;
    }
    if (!X509_REQ_set_pubkey(request.get(), static_cast<EVP_PKEY*>(keySource->object)))
        return KVX_ERR_GENERAL;

    // Extensions OpenSSL refuses to build are left out without an error.
    ExtensionsPtr requested(sk_X509_EXTENSION_new_null());
    if (!requested) return KVX_ERR_MEMORY;
    const std::string words = keyUsage > 0 ? keyUsageWords(keyUsage) : std::string();
    X509_EXTENSION* usage = words.empty() ? nullptr : fromConfig(NID_key_usage, words.c_str());
    // A successful push gives the extension to the list. After a failed one it belongs to nobody
    // and must be freed by hand.
    if (usage && !sk_X509_EXTENSION_push(requested.get(), usage)) {
        X509_EXTENSION_free(usage);
        return KVX_ERR_MEMORY;
    }
    X509_EXTENSION* alt = subjectAltName ? fromConfig(NID_subject_alt_name, subjectAltName) : nullptr;
    if (alt && !sk_X509_EXTENSION_push(requested.get(), alt)) {
        X509_EXTENSION_free(alt);
        return KVX_ERR_MEMORY;
    }
    // An empty list is skipped so that a request without extensions carries no extensionRequest
    // attribute. OpenSSL encodes the list into the attribute, so the list itself is still freed
    // here.
    if (sk_X509_EXTENSION_num(requested.get()) > 0 &&
        !X509_REQ_add_extensions(request.get(), requested.get()))
        return KVX_ERR_MEMORY;
    if (challengePassword &&
        !X509_REQ_add1_attr_by_NID(request.get(), NID_pkcs9_challengePassword, V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char*>(challengePassword),
                                   static_cast<int>(std::strlen(challengePassword))))
        return KVX_ERR_MEMORY;

    KvXCryptHandle* handle = nullptr;
    if (int rc = kvxCryptCreateHandle(&handle, KVX_KIND_CERT_REQUEST, request.get(),
                                      kvxCryptASN1CertRequestMethod(), nullptr))
        return rc;
    // The handle owns the request from here on. Releasing it earlier would leak it if the handle
    // could not be created; not releasing it would free it twice.
    request.release();
    kvx_handle_ptr owner(handle);
    if (!(mode & KVX_REQ_UNSIGNED)) {
        // The handle is still held by owner, so a signing failure frees it together with the
        // request.
        if (int rc = KvXCrypt_SignObject(handle, privateKey, algorithmFlags)) {
            *out = nullptr;
            return rc;
        }
    }
    *out = owner.release();
    return 0;
}

// Starts the stepwise way: set the subject, key and alternative names, then sign with
// KvXCrypt_SignObject, or take the hash, sign it elsewhere and store the result with
// KvXCrypt_CertReqSetSignature. The setters must come before the hash or the signature, which
// cover what they set.
int KvXCrypt_CreateCertReq(KvXCryptHandle** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    RequestPtr request(newRequest());
    if (!request) return KVX_ERR_MEMORY;
    if (int rc = kvxCryptCreateHandle(out, KVX_KIND_CERT_REQUEST, request.get(),
                                      kvxCryptASN1CertRequestMethod(), nullptr))
        return rc;
    request.release();
    return 0;
}

int KvXCrypt_CertReqSetSubject(KvXCryptHandle* request, const char* subject) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_CERT_REQUEST, "hReq")) return rc;
    KvXCryptInitialize();
    NamePtr name;
    if (int rc = subjectName(subject, &name)) return rc;
    return X509_REQ_set_subject_name(requestOf(request), name.get()) ? 0 : KVX_ERR_GENERAL;
}

int KvXCrypt_CertReqSetPublicKey(KvXCryptHandle* request, KvXCryptHandle* key) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_CERT_REQUEST, "hReq")) return rc;
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_PUBLIC_KEY, "hKey")) return rc;
    return X509_REQ_set_pubkey(requestOf(request), static_cast<EVP_PKEY*>(key->object)) ? 0 : KVX_ERR_GENERAL;
}

// Null or empty text is a success that changes nothing.
int KvXCrypt_CertReqSetSubjectAltNames(KvXCryptHandle* request, const char* subjectAltName) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_CERT_REQUEST, "hReq")) return rc;
    KvXCryptInitialize();
    if (!subjectAltName || !*subjectAltName) return 0;
    X509_EXTENSION* alt = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, subjectAltName);
    if (!alt) {
        // A refused text is reported and the request stays as it was.
        KVX_OPENSSL_ERROR("X509V3_EXT_conf_nid");
        return 0;
    }
    // OpenSSL returns a decoded copy of the requested extensions, or null when there are none.
    // Adding to the copy does not change the request, so the whole list is written back by
    // setRequestedExtensions, which keeps extensions such as key usage.
    ExtensionsPtr list(X509_REQ_get_extensions(requestOf(request)));
    if (!list) list.reset(sk_X509_EXTENSION_new_null());
    if (!list || !sk_X509_EXTENSION_push(list.get(), alt)) {
        X509_EXTENSION_free(alt);
        return KVX_ERR_MEMORY;
    }
    return setRequestedExtensions(requestOf(request), list.get());
}

int KvXCrypt_CertReqGetPublicKey(KvXCryptHandle* request, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_CERT_REQUEST, "hReq")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // This call returns a reference of our own. The new handle takes it over, and it is released
    // below only when no handle was made.
    EVP_PKEY* key = X509_REQ_get_pubkey(requestOf(request));
    if (!key) {
        KVX_OPENSSL_ERROR("X509_REQ_get_pubkey");
        return KVX_ERR_GENERAL;
    }
    const int rc = kvxCryptCreateHandle(out, KVX_KIND_PUBLIC_KEY, key, kvxCryptASN1PublicKeyMethod(),
                                        const_cast<KvXCryptKeyMethod*>(kvxCryptRSAPubMethod()));
    if (rc) EVP_PKEY_free(key);
    return rc;
}

// Gives the hash to be signed outside this library; the request must already hold its subject, key
// and attributes.
int KvXCrypt_CertReqGetHash(KvXCryptHandle* request, int algorithmFlags, KvXCryptBlob* out) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_CERT_REQUEST, "hReq")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return kvxCrypt_ASN1_GetCertRequestHashValue(request, algorithmFlags, out);
}

// Stores a signature made elsewhere. It is not checked against the public key here;
// KvXCrypt_VerifyObject does that. The algorithm flags should be those given to
// KvXCrypt_CertReqGetHash, so that the algorithm named in the request fits the hash that was
// signed.
int KvXCrypt_CertReqSetSignature(KvXCryptHandle* request, const unsigned char* signature, int length,
                                 int algorithmFlags) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_CERT_REQUEST, "hReq")) return rc;
    // Shorter than any signature of the supported keys.
    if (!signature || length < 16) return KVX_ERR_BAD_ARGUMENT;
    return kvxCrypt_ASN1_SetCertRequestSignature(request, algorithmFlags, signature, length);
}

int KvXCrypt_CertReqGetSubject(KvXCryptHandle* request, int, char** out) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_CERT_REQUEST, "hReq")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // The name still belongs to the request and is only read here. The caller's second argument is
    // ignored; the format passed on is 0.
    return kvxGetCertX509Name(X509_REQ_get_subject_name(requestOf(request)), 0, out);
}
