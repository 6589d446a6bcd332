/* Object decoding and encoding by kind: the ASN.1 method table of every kind,
 * the DecodeObject/EncodeObject dispatchers and the two key method tables. */
#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>

#include "KvCryptASN1Sign.h"
#include "KvCryptIterations.h"
#include "KvCryptLib.h"
#include "KvCryptOCSP.h"

namespace {

// Shape of an OpenSSL d2i function, which lets one decoder template serve the different object
// types.
template <class T>
using D2I = T* (*)(T**, const unsigned char**, long);
// Shape of an i2d function: with a null output it returns just the size, otherwise it writes and
// moves the pointer past what it wrote.
template <class T>
using I2D = int (*)(const T*, unsigned char**);

/* How a kind logs the bytes it could not decode: keys, PKCS#8 and PKCS#12
 * hold secrets, so only their length goes to the log. */
enum class DumpBytes { Yes, LengthOnly };

/* Text input to DER (a new buffer) or the caller's DER, then the kind's DER
 * decoder; 5045 when that fails, the coder's code when the text is bad. */
template <class T>
int genericDecode(T** object, const unsigned char* data, uint64_t length, int flags, const char* labels,
                  D2I<T> d2i, DumpBytes dump) {
    // The blob stays empty for DER input, which is how the end of the function tells a buffer of
    // its own from the caller's data.
    KvXCryptBlob der = {0, nullptr};
    const unsigned char* bytes = data;
    uint64_t size = length;
    if (flags & KVX_ENC_TEXT_INPUT) {
        int rc = KvXCrypt_Decode(reinterpret_cast<const char*>(data), length, &der, labels);
        // A text error leaves before *object is written, so callers start with a null pointer and
        // check the code before using it.
        if (rc != KVX_OK) return rc;
        bytes = der.data;
        size = der.length;
    }
    int rc = KVX_OK;
    // d2i moves the pointer it is given, so it works on a copy and bytes still marks the start of
    // the data for the log.
    const unsigned char* cursor = bytes;
    // A size that does not fit an int is not passed to OpenSSL at all. It gives a null object and
    // so ends in the same error path as malformed DER.
    T* decoded = kvxCryptFitsInt(size) ? d2i(nullptr, &cursor, static_cast<long>(size)) : nullptr;
    if (!decoded) {
        KVX_OPENSSL_ERROR("d2i fail");
        if (dump == DumpBytes::Yes)
            KVLOG_DUMP(KVLOG_ERROR, "Data", bytes, static_cast<unsigned long>(size));
        else
            KVLOG_E("Data %llu", static_cast<unsigned long long>(size));
        // This general code tells the callers that the structure itself was bad, and most of them
        // replace it with the code of their own kind.
        rc = KVX_ERR_ENCODING;
    }
    if (der.data) {
        // For secret kinds the decoded copy is wiped before it is released. The caller's own input
        // is not touched.
        if (dump == DumpBytes::LengthOnly) OPENSSL_cleanse(der.data, der.length);
        KvXCryptFreeBlob(&der);
    }
    *object = decoded;
    return rc;
}

/* Wraps a decoded object in a new handle; frees the object when that fails. */
template <class T, void (*Free)(T*)>
int wrap(KvXCryptHandle** out, int kind, T* object, const KvXCryptASN1Method* methods, const void* extra) {
    // The extra pointer is stored without const because its meaning depends on the kind: key
    // handles carry a constant method table there, while a PKCS#12 handle can carry a list that it
    // owns.
    int rc = kvxCryptCreateHandle(out, kind, object, methods, const_cast<void*>(extra));
    if (rc != KVX_OK) Free(object);
    return rc;
}

/* DER of the object, or Base64 lines with the label when asked (flag 0x1000). */
template <class T>
int genericEncode(const T* object, I2D<T> i2d, KvXCryptBlob* out, int flags, const char* label, bool secret) {
    // The first i2d call measures and the second one writes. Any difference between the two sizes
    // is treated as an encoding failure.
    const int size = i2d(object, nullptr);
    if (size < 0) return KVX_ERR_ENCODING;
    if (flags & KVX_ENC_BASE64_OUTPUT) {
        // Base64 output needs the DER in a temporary buffer first, which is wiped after encoding
        // when the object is secret.
        kvx_mem_ptr<unsigned char> der(
            static_cast<unsigned char*>(KvCryptMemAlloc(static_cast<std::size_t>(size) + 1)));
        if (!der) return KVX_ERR_MEMORY;
        unsigned char* p = der.get();
        if (i2d(object, &p) != size) return KVX_ERR_ENCODING;
        int rc = KvXCrypt_Encode(der.get(), static_cast<uint64_t>(size), out, label);
        if (secret) OPENSSL_cleanse(der.get(), static_cast<std::size_t>(size));
        return rc;
    }
    // Binary output is written straight into the space reserved for the blob, and the commit comes
    // only after i2d has produced the expected size, so a failed encoding is not committed.
    kvx_mem_ptr<unsigned char> allocated;
    unsigned char* buffer = nullptr;
    if (int rc = kvxCryptBlobReserve(out, static_cast<std::size_t>(size), 1, &allocated, &buffer)) return rc;
    unsigned char* p = buffer;
    if (i2d(object, &p) != size) return KVX_ERR_ENCODING;
    kvxCryptBlobCommit(out, &allocated, static_cast<std::size_t>(size));
    return KVX_OK;
}

// A missing argument and a pointer to 0 both read as 0, so callers that must tell them apart also
// test the pointer itself.
int armourValue(const void* armour) {
    return armour ? *static_cast<const int*>(armour) : 0;
}

/* The Free slot of every table: the object, then the record. */
template <class T, void (*Free)(T*)>
void freeSlot(KvXCryptHandle* handle) {
    // A null handle is accepted and ignored. The extra field is not released here, so a kind that
    // owns something there needs its own Free function, as PKCS#12 does.
    if (!handle) return;
    Free(static_cast<T*>(handle->object));
    KvCryptMemFree(handle);
}

/* ---- Kind-specific decode and encode ---- */

/* i2d functions take a non-const object for a few types; adapt them. */
int i2dPrivateKey(const EVP_PKEY* key, unsigned char** out) {
    return i2d_PrivateKey(key, out);
}
// For the public key the raw form leaves out the algorithm identifier that i2d_PUBKEY would add.
int i2dPublicKeyRaw(const EVP_PKEY* key, unsigned char** out) {
    return i2d_PublicKey(key, out);
}

}  // namespace

extern "C" {

/* kind 1 */
int kvxCrypt_ASN1_DecodeCertificate(KvXCryptHandle** out, const unsigned char* data, uint64_t length,
                                    int flags, const char*);
int kvxCrypt_ASN1_EncodeCertificate(KvXCryptHandle* handle, KvXCryptBlob* out, int flags, const void* armour);
}

// Bad DER is reported as a certificate error, while other codes, such as those of the text
// decoder, pass through unchanged. The label string lists the accepted PEM names, separated by
// semicolons.
int kvxCrypt_ASN1_DecodeCertificate(KvXCryptHandle** out, const unsigned char* data, uint64_t length,
                                    int flags, const char*) {
    X509* cert = nullptr;
    int rc = genericDecode<X509>(&cert, data, length, flags, "CERTIFICATE;X509 CERTIFICATE", d2i_X509,
                                 DumpBytes::Yes);
    if (rc == KVX_ERR_ENCODING) return KVX_ERR_DECODE_CERT;
    if (rc != KVX_OK) return rc;
    // Later encodings (output, signing, verification) are built from the
    // parsed fields, never copied from the input.
    i2d_re_X509_tbs(cert, nullptr);
    return wrap<X509, X509_free>(out, KVX_KIND_CERT, cert, kvxCryptASN1CertificateMethod(), nullptr);
}

// The label matters only when Base64 output is requested: a pointer to a nonzero int gives
// CERTIFICATE armour, and a null pointer or 0 gives Base64 without a label. Binary output ignores
// it.
int kvxCrypt_ASN1_EncodeCertificate(KvXCryptHandle* handle, KvXCryptBlob* out, int flags,
                                    const void* armour) {
    return genericEncode<X509>(static_cast<X509*>(handle->object), i2d_X509, out, flags,
                               armourValue(armour) ? "CERTIFICATE" : nullptr, false);
}

/* The remaining kinds, one block each. */
#define KVX_SIMPLE_KIND(Name, Type, d2iFn, i2dFn, FreeFn, labels, failCode, dump)                     \
    extern "C" int kvxCrypt_ASN1_Decode##Name(KvXCryptHandle** out, const unsigned char* data,        \
                                              uint64_t length, int flags, const char*);               \
    extern "C" void kvxCrypt_ASN1_Free##Name(KvXCryptHandle* handle);                                 \
    int kvxCrypt_ASN1_Decode##Name(KvXCryptHandle** out, const unsigned char* data, uint64_t length,  \
                                   int flags, const char*) {                                          \
        Type* object = nullptr;                                                                       \
        int rc = genericDecode<Type>(&object, data, length, flags, labels, d2iFn, dump);              \
        if (rc == KVX_ERR_ENCODING) return failCode;                                                  \
        if (rc != KVX_OK) return rc;                                                                  \
        return wrap<Type, FreeFn>(out, kvxKind##Name, object, kvxCryptASN1##Name##Method(), nullptr); \
    }                                                                                                 \
    void kvxCrypt_ASN1_Free##Name(KvXCryptHandle* handle) {                                           \
        freeSlot<Type, FreeFn>(handle);                                                               \
    }

namespace {
// The macro builds these names by joining kvxKind to its first argument, so a new block needs a
// constant with the matching suffix.
constexpr int kvxKindCRL = KVX_KIND_CRL;
constexpr int kvxKindPKCS7 = KVX_KIND_PKCS7;
constexpr int kvxKindSignerInfo = KVX_KIND_SIGNER_INFO;
constexpr int kvxKindPKCS8 = KVX_KIND_PKCS8;
constexpr int kvxKindPKCS8Info = KVX_KIND_PKCS8_INFO;
constexpr int kvxKindOCSPRequest = KVX_KIND_OCSP_REQUEST;
constexpr int kvxKindOCSPResponse = KVX_KIND_OCSP_RESPONSE;
}  // namespace

// Each use defines the Decode and Free functions of one kind. The Encode functions are written by
// hand further down because their armour rules differ.
KVX_SIMPLE_KIND(CRL, X509_CRL, d2i_X509_CRL, i2d_X509_CRL, X509_CRL_free, "X509 CRL", KVX_ERR_DECODE_CRL,
                DumpBytes::Yes)
KVX_SIMPLE_KIND(PKCS7, PKCS7, d2i_PKCS7, i2d_PKCS7, PKCS7_free, "PKCS7", KVX_ERR_DECODE_PKCS7, DumpBytes::Yes)
KVX_SIMPLE_KIND(SignerInfo, PKCS7_SIGNER_INFO, d2i_PKCS7_SIGNER_INFO, i2d_PKCS7_SIGNER_INFO,
                PKCS7_SIGNER_INFO_free, nullptr, KVX_ERR_ENCODING, DumpBytes::Yes)
KVX_SIMPLE_KIND(PKCS8, X509_SIG, d2i_X509_SIG, i2d_X509_SIG, X509_SIG_free, "ENCRYPTED PRIVATE KEY",
                KVX_ERR_DECODE_KEY, DumpBytes::LengthOnly)
KVX_SIMPLE_KIND(PKCS8Info, PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO,
                PKCS8_PRIV_KEY_INFO_free, "PRIVATE KEY", KVX_ERR_DECODE_KEY, DumpBytes::LengthOnly)
KVX_SIMPLE_KIND(OCSPRequest, OCSP_REQUEST, d2i_OCSP_REQUEST, i2d_OCSP_REQUEST, OCSP_REQUEST_free,
                "OCSP REQUEST", KVX_ERR_ENCODING, DumpBytes::Yes)
KVX_SIMPLE_KIND(OCSPResponse, OCSP_RESPONSE, d2i_OCSP_RESPONSE, i2d_OCSP_RESPONSE, OCSP_RESPONSE_free,
                "OCSP RESPONSE", KVX_ERR_ENCODING, DumpBytes::Yes)
#undef KVX_SIMPLE_KIND

extern "C" {
// Declaring these with C linkage first gives the definitions below the same linkage, although
// those do not repeat it.
int kvxCrypt_ASN1_EncodeCRL(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour);
int kvxCrypt_ASN1_EncodePKCS7(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour);
int kvxCrypt_ASN1_EncodeSignerInfo(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void*);
int kvxCrypt_ASN1_EncodePKCS8(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour);
int kvxCrypt_ASN1_EncodePKCS8Info(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour);
int kvxCrypt_ASN1_EncodeOCSPRequest(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour);
int kvxCrypt_ASN1_EncodeOCSPResponse(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour);
int kvxCrypt_ASN1_DecodeCertRequest(KvXCryptHandle** out, const unsigned char* data, uint64_t length,
                                    int flags, const char*);
int kvxCrypt_ASN1_EncodeCertRequest(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour);
int kvxCrypt_ASN1_DecodePKCS12(KvXCryptHandle** out, const unsigned char* data, uint64_t length, int flags,
                               const char*);
int kvxCrypt_ASN1_EncodePKCS12(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour);
void kvxCrypt_ASN1_FreeCertificate(KvXCryptHandle* h);
void kvxCrypt_ASN1_FreeCertRequest(KvXCryptHandle* h);
void kvxCrypt_ASN1_FreePKCS12(KvXCryptHandle* h);
void kvxCrypt_ASN1_FreePrivateKey(KvXCryptHandle* h);
void kvxCrypt_ASN1_FreePublicKey(KvXCryptHandle* h);
}

// The armour argument points to an int here. With Base64 output, a pointer to 1 gives X509 CRL
// armour and a pointer to 0 gives plain Base64.
int kvxCrypt_ASN1_EncodeCRL(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour) {
    return genericEncode<X509_CRL>(static_cast<X509_CRL*>(h->object), i2d_X509_CRL, out, flags,
                                   armourValue(armour) ? "X509 CRL" : nullptr, false);
}

int kvxCrypt_ASN1_EncodePKCS7(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour) {
    return genericEncode<PKCS7>(static_cast<PKCS7*>(h->object), i2d_PKCS7, out, flags,
                                armourValue(armour) ? "PKCS7" : nullptr, false);
}

// A signer info has no PEM label of its own, so the armour argument is ignored and Base64 output
// is bare.
int kvxCrypt_ASN1_EncodeSignerInfo(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void*) {
    return genericEncode<PKCS7_SIGNER_INFO>(static_cast<PKCS7_SIGNER_INFO*>(h->object), i2d_PKCS7_SIGNER_INFO,
                                            out, flags, nullptr, false);
}

/* PKCS#8 forms are armoured whenever an armour argument is given. */
int kvxCrypt_ASN1_EncodePKCS8(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour) {
    return genericEncode<X509_SIG>(static_cast<X509_SIG*>(h->object), i2d_X509_SIG, out, flags,
                                   armour ? "ENCRYPTED PRIVATE KEY" : nullptr, true);
}

// The armour rule is the same as for the encrypted form. The DER here holds the private key in the
// clear, so wiping the temporary copy matters even more.
int kvxCrypt_ASN1_EncodePKCS8Info(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour) {
    return genericEncode<PKCS8_PRIV_KEY_INFO>(static_cast<PKCS8_PRIV_KEY_INFO*>(h->object),
                                              i2d_PKCS8_PRIV_KEY_INFO, out, flags,
                                              armour ? "PRIVATE KEY" : nullptr, true);
}

// A request is not secret, so its temporary DER is released without wiping, and the label depends
// on the int value.
int kvxCrypt_ASN1_EncodeOCSPRequest(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour) {
    return genericEncode<OCSP_REQUEST>(static_cast<OCSP_REQUEST*>(h->object), i2d_OCSP_REQUEST, out, flags,
                                       armourValue(armour) ? "OCSP REQUEST" : nullptr, false);
}

int kvxCrypt_ASN1_EncodeOCSPResponse(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour) {
    return genericEncode<OCSP_RESPONSE>(static_cast<OCSP_RESPONSE*>(h->object), i2d_OCSP_RESPONSE, out, flags,
                                        armourValue(armour) ? "OCSP RESPONSE" : nullptr, false);
}

/* kind 2 */
int kvxCrypt_ASN1_DecodeCertRequest(KvXCryptHandle** out, const unsigned char* data, uint64_t length,
                                    int flags, const char*) {
    X509_REQ* req = nullptr;
    int rc = genericDecode<X509_REQ>(&req, data, length, flags, "CERTIFICATE REQUEST;NEW CERTIFICATE REQUEST",
                                     d2i_X509_REQ, DumpBytes::Yes);
    if (rc == KVX_ERR_ENCODING) return KVX_ERR_DECODE_REQUEST;
    if (rc != KVX_OK) return rc;
    // This drops the encoding cached while parsing, for the same reason as with certificates:
    // later output is then built from the parsed fields.
    i2d_re_X509_REQ_tbs(req, nullptr);
    return wrap<X509_REQ, X509_REQ_free>(out, KVX_KIND_CERT_REQUEST, req, kvxCryptASN1CertRequestMethod(),
                                         nullptr);
}

int kvxCrypt_ASN1_EncodeCertRequest(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour) {
    // The value picks between two label styles: 2 gives NEW CERTIFICATE REQUEST, another nonzero
    // value gives CERTIFICATE REQUEST, and 0 or a null pointer gives none.
    const int value = armourValue(armour);
    const char* label = value == 2 ? "NEW CERTIFICATE REQUEST" : value ? "CERTIFICATE REQUEST" : nullptr;
    return genericEncode<X509_REQ>(static_cast<X509_REQ*>(h->object), i2d_X509_REQ, out, flags, label, false);
}

/* kind 11: bare Base64 only on input; "PKCS12" armour when asked on output. */
int kvxCrypt_ASN1_DecodePKCS12(KvXCryptHandle** out, const unsigned char* data, uint64_t length, int flags,
                               const char*) {
    PKCS12* p12 = nullptr;
    // The null label list goes with bare Base64 input. On failure just the length is logged,
    // because the container can hold private keys.
    int rc = genericDecode<PKCS12>(&p12, data, length, flags, nullptr, d2i_PKCS12, DumpBytes::LengthOnly);
    if (rc == KVX_ERR_ENCODING) return KVX_ERR_DECODE_PKCS12;
    if (rc != KVX_OK) return rc;
    // The extra field starts out null, and the Free function copes with that because
    // kvxCryptFreeP12List returns at once on a null list.
    return wrap<PKCS12, PKCS12_free>(out, KVX_KIND_PKCS12, p12, kvxCryptASN1PKCS12Method(), nullptr);
}

int kvxCrypt_ASN1_EncodePKCS12(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour) {
    return genericEncode<PKCS12>(static_cast<PKCS12*>(h->object), i2d_PKCS12, out, flags,
                                 armourValue(armour) ? "PKCS12" : nullptr, true);
}

// pop_free releases the elements as well as the stack and accepts a null stack, so a partly filled
// list can be passed. The list owns one reference to each key and certificate it holds.
void kvxCryptFreeP12List(KvXCryptP12List* list) {
    if (!list) return;
    sk_EVP_PKEY_pop_free(list->keys, EVP_PKEY_free);
    sk_X509_pop_free(list->caCertificates, X509_free);
    sk_X509_pop_free(list->userCertificates, X509_free);
    KvCryptMemFree(list);
}

// This kind can't use freeSlot, because the list in the extra field belongs to the handle and has
// to go along with the PKCS12 object and the record.
void kvxCrypt_ASN1_FreePKCS12(KvXCryptHandle* h) {
    if (!h) return;
    kvxCryptFreeP12List(static_cast<KvXCryptP12List*>(h->extra));
    PKCS12_free(static_cast<PKCS12*>(h->object));
    KvCryptMemFree(h);
}

void kvxCrypt_ASN1_FreeCertificate(KvXCryptHandle* h) {
    freeSlot<X509, X509_free>(h);
}
void kvxCrypt_ASN1_FreeCertRequest(KvXCryptHandle* h) {
    freeSlot<X509_REQ, X509_REQ_free>(h);
}
// For keys the extra field points to a constant method table, so freeing the object and the record
// is enough and the table must be left alone.
void kvxCrypt_ASN1_FreePrivateKey(KvXCryptHandle* h) {
    freeSlot<EVP_PKEY, EVP_PKEY_free>(h);
}
void kvxCrypt_ASN1_FreePublicKey(KvXCryptHandle* h) {
    freeSlot<EVP_PKEY, EVP_PKEY_free>(h);
}

/* kind 6 */
int kvcrypt_passwd_cb(char* buffer, int size, int, void* password) {
    if (!password || !buffer || size < 0) return -1;
    const char* text = static_cast<const char*>(password);
    int length = static_cast<int>(std::strlen(text));
    if (length > size) length = size;
    std::memcpy(buffer, text, static_cast<std::size_t>(length));
    return length;
}

int kvxCrypt_ASN1_DecodePrivateKey(KvXCryptHandle** out, const unsigned char* data, uint64_t length,
                                   int flags, const char* password) {
    // The dispatcher initialises the library too, but this function can also be reached directly
    // or through the method table.
    KvXCryptInitialize();
    EVP_PKEY* key = nullptr;
    // Text with a non-empty password goes through OpenSSL's PEM reader, which can decrypt it. DER
    // input and text without a password take the generic path, where the password is not used.
    if ((flags & KVX_ENC_TEXT_INPUT) && password && *password) {
        if (!kvxCryptFitsInt(length)) return KVX_ERR_BAD_ARGUMENT;
        // The check comes before the PEM reader, so text that fails it is refused before any key
        // derivation or decryption is attempted.
        if (!kvxCryptPemKeysWithinBound(data, static_cast<int>(length))) return KVX_ERR_BAD_ARGUMENT;
        // The BIO reads the caller's bytes in place without copying them, so data must stay valid
        // until the key has been read.
        kvx_ptr<BIO, BIO_free> bio(BIO_new_mem_buf(data, static_cast<int>(length)));
        if (!bio) return KVX_ERR_MEMORY;
        key = PEM_read_bio_PrivateKey(bio.get(), nullptr, kvcrypt_passwd_cb, const_cast<char*>(password));
        if (!key) {
            KVX_OPENSSL_ERROR("PEM_read_bio_PrivateKey");
            return KVX_ERR_DECODE_KEY;
        }
    } else {
        // d2i_AutoPrivateKey works out the key type from the DER, which is why labels for RSA, DSA
        // and EC can share one decoder.
        int rc = genericDecode<EVP_PKEY>(&key, data, length, flags,
                                         "PRIVATE KEY;RSA PRIVATE KEY;DSA PRIVATE KEY;EC PRIVATE KEY",
                                         d2i_AutoPrivateKey, DumpBytes::LengthOnly);
        if (rc == KVX_ERR_ENCODING) return KVX_ERR_DECODE_KEY;
        if (rc != KVX_OK) return rc;
    }
    // The RSA private method table is attached whatever the key type. It has static storage, so
    // the handle does not own it.
    return wrap<EVP_PKEY, EVP_PKEY_free>(out, KVX_KIND_PRIVATE_KEY, key, kvxCryptASN1PrivateKeyMethod(),
                                         kvxCryptRSAPriMethod());
}

// The last argument is a password string here, not an armour int. With Base64 output, null gives
// unlabelled Base64 of the DER, an empty string gives unencrypted PEM, and other text gives PEM
// encrypted with it. Without the Base64 flag the password is ignored and DER comes out.
int kvxCrypt_ASN1_EncodePrivateKey(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* password) {
    auto* key = static_cast<EVP_PKEY*>(h->object);
    if (!(flags & KVX_ENC_BASE64_OUTPUT) || !password)
        return genericEncode<EVP_PKEY>(key, i2dPrivateKey, out, flags, nullptr, true);

    const char* text = static_cast<const char*>(password);
    const EVP_CIPHER* cipher = nullptr;
    if (*text) {
        // Triple DES is preferred and single DES is the fallback. When neither is available the
        // call fails, so a key for which a password was given is not written unencrypted.
        cipher = EVP_get_cipherbyname("DES-EDE3-CBC");
        if (!cipher) cipher = EVP_get_cipherbyname("DES-CBC");
        if (!cipher) return KVX_ERR_NOT_SUPPORTED;
    }
    // The PEM text may hold the key in the clear, so it is built in a BIO that takes its memory
    // from OpenSSL's secure heap when one is set up.
    kvx_ptr<BIO, BIO_free> bio(BIO_new(BIO_s_secmem()));
    if (!bio) return KVX_ERR_MEMORY;
    const int textLength = static_cast<int>(std::strlen(text));
    // The password is passed directly with its length, so no callback is needed. A null cipher
    // tells OpenSSL to write the key unencrypted, and the password arguments are then null and 0.
    if (!PEM_write_bio_PrivateKey(
            bio.get(), key, cipher,
            cipher ? reinterpret_cast<unsigned char*>(const_cast<char*>(text)) : nullptr,
            cipher ? textLength : 0, nullptr, nullptr)) {
        KVX_OPENSSL_ERROR("PEM_write_bio_PrivateKey");
        return KVX_ERR_ENCODING;
    }
    char* pem = nullptr;
    // pem points into the BIO's own memory, which goes away when the function returns, so the
    // bytes have to be stored in the blob before that.
    const long pemLength = BIO_get_mem_data(bio.get(), &pem);
    if (pemLength < 0) return KVX_ERR_ENCODING;
    return kvxCryptBlobPut(out, reinterpret_cast<unsigned char*>(pem), static_cast<std::size_t>(pemLength));
}

/* kind 7: SubjectPublicKeyInfo, or else a bare PKCS#1 RSAPublicKey. */
int kvxCrypt_ASN1_DecodePublicKey(KvXCryptHandle** out, const unsigned char* data, uint64_t length, int flags,
                                  const char*) {
    static constexpr const char* kLabels = "PUBLIC KEY;RSA PUBLIC KEY;DSA PUBLIC KEY";
    EVP_PKEY* key = nullptr;
    int rc = genericDecode<EVP_PKEY>(&key, data, length, flags, kLabels, d2i_PUBKEY, DumpBytes::Yes);
    // Only a structural failure leads to the second decoder. The first attempt has already logged
    // an error and a dump by then, so a bare PKCS#1 key leaves those log entries even though the
    // call succeeds.
    if (rc == KVX_ERR_ENCODING)
        rc = genericDecode<EVP_PKEY>(&key, data, length, flags, kLabels, d2i_PUBKEY2, DumpBytes::Yes);
    // Unlike the other decoders, this one also turns text and memory errors into the key error, so
    // callers can't tell them apart.
    if (rc != KVX_OK) return KVX_ERR_DECODE_KEY;
    return wrap<EVP_PKEY, EVP_PKEY_free>(out, KVX_KIND_PUBLIC_KEY, key, kvxCryptASN1PublicKeyMethod(),
                                         kvxCryptRSAPubMethod());
}

// Base64 output uses SubjectPublicKeyInfo even when the armour value is 0. In binary output a null
// armour and a nonzero value both give SubjectPublicKeyInfo, and just a pointer to 0 selects the
// raw form.
int kvxCrypt_ASN1_EncodePublicKey(KvXCryptHandle* h, KvXCryptBlob* out, int flags, const void* armour) {
    auto* key = static_cast<EVP_PKEY*>(h->object);
    if (flags & KVX_ENC_BASE64_OUTPUT)
        return genericEncode<EVP_PKEY>(key, i2d_PUBKEY, out, flags,
                                       armourValue(armour) ? "PUBLIC KEY" : nullptr, false);
    // An armour argument set to 0 asks for the raw key: PKCS#1 for RSA, the
    // point for EC.
    if (armour && armourValue(armour) == 0)
        return genericEncode<EVP_PKEY>(key, i2dPublicKeyRaw, out, flags, nullptr, false);
    return genericEncode<EVP_PKEY>(key, i2d_PUBKEY, out, flags, nullptr, false);
}

/* ---- Tables ---- */

namespace {
// Sign and Verify slots: the generic ASN.1 signing module (KvCryptASN1Sign).
// The OCSP response's Verify slot comes with the OCSP response checks.
constexpr KvXCryptASN1Method kvASN1CertificateMethod = {
    kvxCrypt_ASN1_EncodeCertificate, kvxCrypt_ASN1_DecodeCertificate, kvxCrypt_ASN1_SignCertificate,
    kvxCrypt_ASN1_VerifyCertificate, kvxCrypt_ASN1_FreeCertificate};
// The slots are filled by position, in the order Encode, Decode, Sign, Verify, Free. Swapping two
// functions of the same type would still compile.
constexpr KvXCryptASN1Method kvASN1CertRequestMethod = {
    kvxCrypt_ASN1_EncodeCertRequest, kvxCrypt_ASN1_DecodeCertRequest, kvxCrypt_ASN1_SignCertRequest,
    kvxCrypt_ASN1_VerifyCertRequest, kvxCrypt_ASN1_FreeCertRequest};
constexpr KvXCryptASN1Method kvASN1CRLMethod = {kvxCrypt_ASN1_EncodeCRL, kvxCrypt_ASN1_DecodeCRL,
                                                kvxCrypt_ASN1_SignCRL, kvxCrypt_ASN1_VerifyCRL,
                                                kvxCrypt_ASN1_FreeCRL};
// A null Sign or Verify slot means that the kind does not offer that operation through its table,
// so code that calls a slot has to test it first.
constexpr KvXCryptASN1Method kvASN1PKCS7Method = {kvxCrypt_ASN1_EncodePKCS7, kvxCrypt_ASN1_DecodePKCS7,
                                                  nullptr, nullptr, kvxCrypt_ASN1_FreePKCS7};
constexpr KvXCryptASN1Method kvASN1SignerInfoMethod = {kvxCrypt_ASN1_EncodeSignerInfo,
                                                       kvxCrypt_ASN1_DecodeSignerInfo, nullptr, nullptr,
                                                       kvxCrypt_ASN1_FreeSignerInfo};
constexpr KvXCryptASN1Method kvASN1PrivateKeyMethod = {kvxCrypt_ASN1_EncodePrivateKey,
                                                       kvxCrypt_ASN1_DecodePrivateKey, nullptr, nullptr,
                                                       kvxCrypt_ASN1_FreePrivateKey};
constexpr KvXCryptASN1Method kvASN1PublicKeyMethod = {kvxCrypt_ASN1_EncodePublicKey,
                                                      kvxCrypt_ASN1_DecodePublicKey, nullptr, nullptr,
                                                      kvxCrypt_ASN1_FreePublicKey};
constexpr KvXCryptASN1Method kvASN1PKCS12Method = {kvxCrypt_ASN1_EncodePKCS12, kvxCrypt_ASN1_DecodePKCS12,
                                                   nullptr, nullptr, kvxCrypt_ASN1_FreePKCS12};
constexpr KvXCryptASN1Method kvASN1PKCS8Method = {kvxCrypt_ASN1_EncodePKCS8, kvxCrypt_ASN1_DecodePKCS8,
                                                  nullptr, nullptr, kvxCrypt_ASN1_FreePKCS8};
constexpr KvXCryptASN1Method kvASN1PKCS8InfoMethod = {kvxCrypt_ASN1_EncodePKCS8Info,
                                                      kvxCrypt_ASN1_DecodePKCS8Info, nullptr, nullptr,
                                                      kvxCrypt_ASN1_FreePKCS8Info};
constexpr KvXCryptASN1Method kvASN1OCSPRequestMethod = {
    kvxCrypt_ASN1_EncodeOCSPRequest, kvxCrypt_ASN1_DecodeOCSPRequest, kvxCrypt_ASN1_SignOCSPRequest,
    kvxCrypt_ASN1_VerifyOCSPRequest, kvxCrypt_ASN1_FreeOCSPRequest};
// A response can be verified through its table but not signed, while a request has both slots.
constexpr KvXCryptASN1Method kvASN1OCSPResponseMethod = {
    kvxCrypt_ASN1_EncodeOCSPResponse, kvxCrypt_ASN1_DecodeOCSPResponse, nullptr,
    kvxCrypt_ASN1_VerifyOCSPResponse, kvxCrypt_ASN1_FreeOCSPResponse};

// The third slot signs and the fourth verifies, so a private key has no verify function. The size,
// type, modulus, exponent and flags functions are shared with the public table.
constexpr KvXCryptKeyMethod kvRsaPriMethod = {
    KvXCrypt_PrivateEncrypt, KvXCrypt_PrivateDecrypt, KvXCrypt_PureSign,   nullptr,
    KvXCrypt_KeySize,        KvXCrypt_KeyType,        KvXCrypt_KeyModulus, KvXCrypt_KeyExponent,
    KvXCrypt_KeyFlags};
// The mirror image of the private table: the sign slot is null and the verify slot is filled.
constexpr KvXCryptKeyMethod kvRsaPubMethod = {
    KvXCrypt_PublicEncrypt, KvXCrypt_PublicDecrypt, nullptr,
    KvXCrypt_PureVerify,    KvXCrypt_KeySize,       KvXCrypt_KeyType,
    KvXCrypt_KeyModulus,    KvXCrypt_KeyExponent,   KvXCrypt_KeyFlags};

// Set after the first DecodeObject call has initialised the library, so later calls skip that
// step.
int dispatcherInit = 0;

// An unknown kind gives null, which DecodeObject reports as a bad argument. A new kind needs a
// case here as well as a table.
const KvXCryptASN1Method* methodsOfKind(int kind) {
    switch (kind) {
        case KVX_KIND_CERT:
            return &kvASN1CertificateMethod;
        case KVX_KIND_CERT_REQUEST:
            return &kvASN1CertRequestMethod;
        case KVX_KIND_CRL:
            return &kvASN1CRLMethod;
        case KVX_KIND_PKCS7:
            return &kvASN1PKCS7Method;
        case KVX_KIND_SIGNER_INFO:
            return &kvASN1SignerInfoMethod;
        case KVX_KIND_PRIVATE_KEY:
            return &kvASN1PrivateKeyMethod;
        case KVX_KIND_PUBLIC_KEY:
            return &kvASN1PublicKeyMethod;
        case KVX_KIND_PKCS12:
            return &kvASN1PKCS12Method;
        case KVX_KIND_PKCS8:
            return &kvASN1PKCS8Method;
        case KVX_KIND_PKCS8_INFO:
            return &kvASN1PKCS8InfoMethod;
        case KVX_KIND_OCSP_REQUEST:
            return &kvASN1OCSPRequestMethod;
        case KVX_KIND_OCSP_RESPONSE:
            return &kvASN1OCSPResponseMethod;
        default:
            return nullptr;
    }
}
}  // namespace

// The decoders above the tables reach them through these accessors. The returned pointers refer to
// static constants, so they stay valid for the whole run and must not be freed.
const KvXCryptASN1Method* kvxCryptASN1CertificateMethod(void) {
    return &kvASN1CertificateMethod;
}
const KvXCryptASN1Method* kvxCryptASN1CertRequestMethod(void) {
    return &kvASN1CertRequestMethod;
}
const KvXCryptASN1Method* kvxCryptASN1CRLMethod(void) {
    return &kvASN1CRLMethod;
}
const KvXCryptASN1Method* kvxCryptASN1PKCS7Method(void) {
    return &kvASN1PKCS7Method;
}
const KvXCryptASN1Method* kvxCryptASN1SignerInfoMethod(void) {
    return &kvASN1SignerInfoMethod;
}
const KvXCryptASN1Method* kvxCryptASN1PrivateKeyMethod(void) {
    return &kvASN1PrivateKeyMethod;
}
const KvXCryptASN1Method* kvxCryptASN1PublicKeyMethod(void) {
    return &kvASN1PublicKeyMethod;
}
const KvXCryptASN1Method* kvxCryptASN1PKCS12Method(void) {
    return &kvASN1PKCS12Method;
}
const KvXCryptASN1Method* kvxCryptASN1PKCS8Method(void) {
    return &kvASN1PKCS8Method;
}
const KvXCryptASN1Method* kvxCryptASN1PKCS8InfoMethod(void) {
    return &kvASN1PKCS8InfoMethod;
}
const KvXCryptASN1Method* kvxCryptASN1OCSPRequestMethod(void) {
    return &kvASN1OCSPRequestMethod;
}
const KvXCryptASN1Method* kvxCryptASN1OCSPResponseMethod(void) {
    return &kvASN1OCSPResponseMethod;
}
const KvXCryptKeyMethod* kvxCryptRSAPriMethod(void) {
    return &kvRsaPriMethod;
}
const KvXCryptKeyMethod* kvxCryptRSAPubMethod(void) {
    return &kvRsaPubMethod;
}

/* ---- Dispatchers ---- */

int KvXCrypt_DecodeObject(KvXCryptHandle** out, int kind, const unsigned char* data, uint64_t length,
                          int flags, const char* password) {
    // A null out is refused first because the result is cleared before the kind and the data are
    // checked. A call that fails on those checks therefore leaves a null handle, not an old
    // pointer.
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    if (!dispatcherInit) {
        KvXCryptInitialize();
        dispatcherInit = 1;
    }
    *out = nullptr;
    const KvXCryptASN1Method* methods = methodsOfKind(kind);
    if (!methods || !data) return KVX_ERR_BAD_ARGUMENT;
    // The password reaches the decoder of every kind, but the private key decoder is the one that
    // uses it.
    return methods->Decode(out, data, length, flags, password);
}

int KvXCrypt_EncodeObject(KvXCryptHandle* handle, int kind, KvXCryptBlob* out, int flags,
                          const void* armour) {
    // The handle is checked against the expected kind first, because the encoder casts its object
    // to that kind's type without a further test.
    if (int rc = KVX_HANDLE_CHECK(handle, kind, "pHandle")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // A handle with no table and a table with no Encode function give different codes: the first
    // counts as the wrong kind, the second as an unsupported operation.
    if (!handle->methods) return KVX_ERR_WRONG_KIND;
    if (!handle->methods->Encode) return KVX_ERR_NOT_SUPPORTED;
    // The table comes from the handle, not from a lookup by kind, so a handle created with a
    // different table is encoded by its own function. The meaning of armour is left to that
    // function: an int for most kinds, a password for private keys.
    return handle->methods->Encode(handle, out, flags, armour);
}
