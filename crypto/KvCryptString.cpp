/* The string-level API: each call decodes its texts into handles, runs the
 * library's operations, encodes the result as text and releases every handle
 * it made; outputs are handed out only when the whole call succeeded. */
#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "Handles.h"
#include "KvCryptCert.h"
#include "KvCryptEnvelope.h"
#include "KvCryptLib.h"
#include "KvCryptOCSP.h"
#include "KvCryptPKCS12.h"
#include "KvCryptPKCS7Sign.h"
#include "KvCryptPKCS7Verify.h"
#include "KvCryptStore.h"
#include "KvCryptString.h"
#include "Secret.h"

namespace {

// Block size for hashing a file piece by piece, so that a large file is hashed without being held
// in memory.
constexpr std::size_t kFileBlock = 8192;
// Room for a digest on the stack. The hash calls pass it as the blob's capacity and then read the
// real length back from the blob, so a hash with a longer result would need a larger value here.
constexpr std::size_t kDigestBuffer = 128;
// Length in bytes of the tag that is split off the end of GCM data when the caller passes no
// separate tag.
constexpr int kGcmTagLength = 16;
// Extra output room beyond the input length. A padding block cipher can write up to one block more
// than it was given, which is 16 bytes for AES.
constexpr std::size_t kCipherSlack = 32;

/* A text decoded as an object of kind (Base64 or PEM). */
int decodeText(const char* text, int kind, const char* password, kvx_handle_ptr* out) {
    KvXCryptHandle* handle = nullptr;
    const int rc = KvXCrypt_DecodeObject(&handle, kind, reinterpret_cast<const unsigned char*>(text),
                                         std::strlen(text), KVX_ENC_TEXT_INPUT, password);
    // Ownership is taken before the result code is looked at, so whatever the decoder stored is
    // released by the caller's smart pointer on success and failure alike.
    out->reset(handle);
    return rc;
}

/* The object as Base64 lines without armour, in a new string. */
int encodeText(KvXCryptHandle* handle, int kind, char** out) {
    // The blob starts empty and comes back with a buffer made by the encoder. That buffer is
    // passed on as the string itself, without another copy.
    KvXCryptBlob blob = {0, nullptr};
    if (int rc = KvXCrypt_EncodeObject(handle, kind, &blob, KVX_ENC_BASE64_OUTPUT, nullptr)) return rc;
    *out = reinterpret_cast<char*>(blob.data);
    return 0;
}

/* Every required key-usage bit must be in the certificate's; a certificate
 * without the extension passes. */
int checkKeyUsage(KvXCryptHandle* cert, int required) {
    int usage = 0;
    const int rc = KvXCrypt_CertGetKeyUsage(cert, &usage);
    // Only the missing extension counts as a pass. Other read errors are returned, so a
    // certificate whose usage can't be read is refused even when no bits are required.
    if (rc == KVX_ERR_NOT_PRESENT) return 0;
    if (rc) return rc;
    // The comparison is with the whole mask, not with zero: required 0xC0 against a usage of 0x80
    // gives 0x80, which is not 0xC0, so one matching bit out of two is refused. A required value
    // of 0 accepts any usage.
    return (usage & required) == required ? 0 : KVX_ERR_KEY_USAGE;
}

/* Upper-case hex of the bytes in a new string. */
int hexText(const unsigned char* data, std::size_t length, char** out) {
    // Two digits for each byte and one closing NUL: the bytes 0A FF need 5 characters for "0AFF".
    auto* text = static_cast<char*>(KvCryptMemAlloc(2 * length + 1));
    if (!text) return KVX_ERR_MEMORY;
    // Each call writes two digits and a NUL, and the next call overwrites that NUL with its first
    // digit. The size 3 is therefore needed even in the middle of the text, and the last NUL lands
    // in the extra byte.
    for (std::size_t i = 0; i < length; ++i) std::snprintf(text + 2 * i, 3, "%02X", data[i]);
    *out = text;
    return 0;
}

// Runs one hash over the whole input and returns it as hex text. The handle has an owner during
// init and update, so an early return releases it, and the owner must let go once the final step
// has succeeded.
int hashHex(const unsigned char* data, uint64_t length, int hashId, char** out) {
    KvXCryptHandle* hash = nullptr;
    if (int rc = KvXCrypt_HashInit(&hash, static_cast<uint32_t>(hashId))) return rc;
    kvx_handle_ptr owner(hash);
    if (int rc = KvXCrypt_HashUpdate(hash, data, length, 0)) return rc;
    unsigned char digest[kDigestBuffer];
    KvXCryptBlob blob = {sizeof digest, digest};
    // On failure the handle is still ours and the owner releases it on return. On success it is
    // already gone, hence the release below, without which it would be freed twice.
    if (int rc = KvXCrypt_HashFinal(hash, 0, &blob)) return rc;
    owner.release();  // a successful final releases the hash handle
    return hexText(digest, static_cast<std::size_t>(blob.length), out);
}

/* A certificate-text getter: decode, read, release. */
template <class Read>
int withCert(const char* cert, Read read) {
    if (!cert) return KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr handle;
    if (int rc = decodeText(cert, KVX_KIND_CERT, nullptr, &handle)) return rc;
    return read(handle.get());
}

/* A buffer of the library's allocator that is wiped before release: it may
 * hold plaintext. */
struct PlainBuffer {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    ~PlainBuffer() {
        Kalmora::wipe(data, size);
        KvCryptMemFree(data);
    }
    // Meant to be called once for each object: a second call would overwrite the pointer to the
    // first buffer without freeing it.
    bool allocate(std::size_t n) {
        size = n;
        data = static_cast<unsigned char*>(KvCryptMemAlloc(n));
        return data != nullptr;
    }
    // Gives the buffer to the caller unwiped. From then on the caller must free it with the
    // library's allocator, and the destructor no longer touches it.
    unsigned char* release() {
        unsigned char* p = data;
        data = nullptr;
        return p;
    }
};

/* Update and final into a new buffer; handed out only when the final step succeeds. */
int encryptAll(KvXCryptHandle* key, const unsigned char* data, uint64_t length, unsigned char* tag,
               int tagSize, int flags, void** out, uint64_t* outLength) {
    // The cipher calls report their lengths as int, so input plus slack has to fit one. This also
    // keeps the sum of the two partial lengths within range.
    if (!kvxCryptFitsInt(length + kCipherSlack)) return KVX_ERR_BAD_ARGUMENT;
    PlainBuffer buffer;
    if (!buffer.allocate(static_cast<std::size_t>(length) + kCipherSlack)) return KVX_ERR_MEMORY;
    int first = 0, last = 0;
    if (int rc = KvXCrypt_EncryptUpdate(key, data, length, buffer.data, &first, 0)) return rc;
    // The final step continues where update stopped. With AES-CBC and padding, 20 bytes of input
    // give 16 from update and 16 more from here, 32 in total in a buffer of 52.
    if (int rc = KvXCrypt_EncryptFinal(key, tag, tagSize, buffer.data + first, &last, flags)) return rc;
    *outLength = static_cast<uint64_t>(first + last);
    *out = buffer.release();
    return 0;
}

// Mirror of encryptAll for a handle set up for decryption, where a tag, if there is one, was
// already given at initialisation. The reported length leaves out the extra NUL, so binary
// plaintext should be read by length and not as a string.
int decryptAll(KvXCryptHandle* key, const unsigned char* data, uint64_t length, int flags, void** out,
               uint64_t* outLength) {
    if (!kvxCryptFitsInt(length + 1)) return KVX_ERR_BAD_ARGUMENT;
    // Zero-filled with one byte more, so the plaintext ends with a NUL.
    PlainBuffer buffer;
    // One byte is for the closing NUL and the slack is for ciphers that write a block ahead before
    // padding is removed.
    if (!buffer.allocate(static_cast<std::size_t>(length) + 1 + kCipherSlack)) return KVX_ERR_MEMORY;
    int first = 0, last = 0;
    if (int rc = KvXCrypt_DecryptUpdate(key, data, static_cast<int>(length), buffer.data, &first, 0))
        return rc;
    // In an authenticated mode such as GCM the tag is settled only by the final step, so the bytes
    // update wrote must not leave this function before it succeeds. On failure they are wiped with
    // the buffer.
    if (int rc = KvXCrypt_DecryptFinal(key, buffer.data + first, &last, flags)) return rc;
    *outLength = static_cast<uint64_t>(first + last);
    *out = buffer.release();
    return 0;
}

/* The recipients' certificates in a growing array of handles. */
struct Recipients {
    std::vector<KvXCryptHandle*> handles;
    Recipients() { handles.reserve(10); }
    ~Recipients() {
        for (KvXCryptHandle* handle : handles) KvXCryptFreeHandle(handle);
    }
    // Takes the certificate by value, so it is owned by the argument until the array has it.
    int add(kvx_handle_ptr cert) {
        try {
            // The pointer is stored first and released from its owner afterwards. If growing the
            // array fails, the certificate still has its owner and is freed on return.
            handles.push_back(cert.get());
        } catch (const std::bad_alloc&) {
            return KVX_ERR_MEMORY;
        }
        cert.release();
        return 0;
    }
};

/* Each certificate of a PEM text, or the whole text as one certificate when
 * it does not start with a PEM block; only white space may follow the blocks. */
int readRecipients(const char* text, int keyUsage, Recipients* out) {
    const char* cursor = text;
    const char* end = text + std::strlen(text);
    bool any = false;
    for (;;) {
        unsigned char* der = nullptr;
        int derLength = 0;
        // Each success moves the cursor past the block it read, which is what ends the loop. A
        // failure means either that no block is left or that the next one is unreadable; the code
        // after the loop tells the two apart.
        if (getDERfromPEM(&cursor, end, "CERTIFICATE", &der, &derLength) != 0) break;
        kvx_mem_ptr<unsigned char> owner(der);
        any = true;
        KvXCryptHandle* raw = nullptr;
        if (int rc =
                KvXCrypt_DecodeObject(&raw, KVX_KIND_CERT, der, static_cast<uint64_t>(derLength), 0, nullptr))
            return rc;
        kvx_handle_ptr cert(raw);
        if (int rc = checkKeyUsage(cert.get(), keyUsage)) return rc;
        if (int rc = out->add(std::move(cert))) return rc;
    }
    // With no block found, the text may still be bare Base64 of a single certificate, so it goes
    // through the general decoder.
    if (!any) {
        kvx_handle_ptr cert;
        if (int rc = decodeText(text, KVX_KIND_CERT, nullptr, &cert)) return rc;
        if (int rc = checkKeyUsage(cert.get(), keyUsage)) return rc;
        return out->add(std::move(cert));
    }
    // Guards against quietly dropping a recipient. With two good blocks followed by a damaged
    // third, the loop stops at the third, its text is found here, and the call fails instead of
    // encrypting for two recipients only.
    for (; cursor < end; ++cursor)
        if (!std::isspace(static_cast<unsigned char>(*cursor))) return KVX_ERR_DECODE_CERT;
    return 0;
}

/* A PFX opened with its password: the first key and the first user
 * certificate, each only when asked for. */
struct OpenedP12 {
    kvx_handle_ptr p12, key, cert;
};
// Decodes, unpacks with the password, then fetches what was asked for; the getters work on the
// unpacked content, so this order matters. Each handle goes into the output at once, so after a
// failure the caller's OpenedP12 releases the parts already made.
int openP12(const unsigned char* data, uint64_t length, const char* password, bool wantKey, bool wantCert,
            OpenedP12* out) {
    if (!data) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* raw = nullptr;
    if (int rc = KvXCrypt_DecodeObject(&raw, KVX_KIND_PKCS12, data, length, 0, nullptr)) return rc;
    out->p12.reset(raw);
    if (int rc = KvXCrypt_P12Unpack(raw, password, 0)) return rc;
    // A key that was asked for but can't be fetched fails the call, so callers may use the key
    // without checking it. The same holds for the certificate below.
    if (wantKey) {
        KvXCryptHandle* key = nullptr;
        if (int rc = KvXCrypt_P12GetPrivateKey(raw, 0, 0, &key)) return rc;
        out->key.reset(key);
    }
    if (wantCert) {
        KvXCryptHandle* cert = nullptr;
        if (int rc = KvXCrypt_P12GetUserCertificate(raw, 0, 0, &cert)) return rc;
        out->cert.reset(cert);
    }
    return 0;
}

// A store with neither certificates nor CRLs, for signing calls that need a store handle but are
// given no trust material.
int emptyStore(kvx_handle_ptr* out) {
    KvXCryptHandle* store = nullptr;
    if (int rc = KvXCrypt_LoadStore(&store, nullptr, nullptr)) return rc;
    out->reset(store);
    return 0;
}

}  // namespace

// Signs the data and returns the PKCS#7 as Base64 text. The store is borrowed: it is passed on and
// stays the caller's, while the certificate and key are decoded here and released on return.
int KvCrypt_Sign(const char* cert, const char* key, const char* password, KvXCryptHandle* store,
                 const unsigned char* data, uint64_t length, int signFlags, int keyUsage, int algorithmFlags,
                 char** out) {
    if (!cert || !key || !data || !out) return KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr certificate, privateKey;
    if (int rc = decodeText(cert, KVX_KIND_CERT, nullptr, &certificate)) return rc;
    // Checked before the private key is decoded, so an unsuitable certificate is refused without
    // opening the key.
    if (int rc = checkKeyUsage(certificate.get(), keyUsage)) return rc;
    if (int rc = decodeText(key, KVX_KIND_PRIVATE_KEY, password, &privateKey)) return rc;
    KvXCryptHandle* signature = nullptr;
    if (int rc = KvXCrypt_Sign(certificate.get(), privateKey.get(), store, data, length, signFlags,
                               algorithmFlags, &signature))
        return rc;
    kvx_handle_ptr owner(signature);
    *out = nullptr;
    return encodeText(signature, KVX_KIND_PKCS7, out);
}

// Verifies the signature first, then checks the signer's key usage, because the signer is known
// only from the verification. Signer info and certificate texts are optional: pass null for what
// isn't wanted.
int KvCrypt_Verify(KvXCryptHandle* store, const char* signature, const unsigned char* data, uint64_t length,
                   const char* signerFilter, int verifyFlags, int keyUsage, int64_t time, char** signerInfo,
                   char** signerCert) {
    if (!signature || !data) return KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr p7;
    if (int rc = decodeText(signature, KVX_KIND_PKCS7, nullptr, &p7)) return rc;
    KvXCryptHandle *infoRaw = nullptr, *certRaw = nullptr;
    // The signer's certificate is requested even if the caller doesn't want its text, since the
    // key usage check needs it. The signer info is requested only on demand.
    const int rc = KvXCrypt_Verify(store, p7.get(), data, length, signerFilter, 0, verifyFlags, time,
                                   signerInfo ? &infoRaw : nullptr, &certRaw);
    // Both results get owners before the code is checked, so anything stored by a failed
    // verification is released too.
    kvx_handle_ptr info(infoRaw), cert(certRaw);
    if (rc) return rc;
    // A verification that succeeds without naming a signer is still an error here, because the key
    // usage could not be checked.
    if (!cert) return KVX_ERR_NO_SIGNER_CERT;
    if (int usage = checkKeyUsage(cert.get(), keyUsage)) return usage;
    // Both texts or neither.
    kvx_mem_ptr<char> infoText, certText;
    if (signerInfo) {
        char* text = nullptr;
        if (int encoded = encodeText(info.get(), KVX_KIND_SIGNER_INFO, &text)) return encoded;
        infoText.reset(text);
    }
    if (signerCert) {
        char* text = nullptr;
        if (int encoded = encodeText(cert.get(), KVX_KIND_CERT, &text)) return encoded;
        certText.reset(text);
    }
    // Nothing can fail from here on. Moving either assignment up into its encoding step would let
    // a later failure leave the caller with one text and an error code.
    if (signerInfo) *signerInfo = infoText.release();
    if (signerCert) *signerCert = certText.release();
    return 0;
}

// Joins a certificate and a separate signer info into one PKCS#7 text. Both are kept as handles
// only until the joined signature has been encoded.
int KvCrypt_ComposeSignature(const char* cert, const char* signerInfo, int flags, char** out) {
    if (!cert || !signerInfo || !out) return KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr certificate, info;
    if (int rc = decodeText(cert, KVX_KIND_CERT, nullptr, &certificate)) return rc;
    if (int rc = decodeText(signerInfo, KVX_KIND_SIGNER_INFO, nullptr, &info)) return rc;
    KvXCryptHandle* signature = nullptr;
    if (int rc = KvXCrypt_ComposeSignature(certificate.get(), info.get(), flags, &signature)) return rc;
    kvx_handle_ptr owner(signature);
    return encodeText(signature, KVX_KIND_PKCS7, out);
}

// Rebuilds a signature from the certificate and signer info, as KvCrypt_ComposeSignature does, but
// verifies it directly as a handle without going through text. Only the result code comes back.
int KvCrypt_VerifyDigest(KvXCryptHandle* store, const char* cert, const char* signerInfo,
                         const unsigned char* data, uint64_t length, const char* signerFilter,
                         int verifyFlags, int64_t time) {
    if (!cert || !signerInfo || !data) return KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr certificate, info;
    if (int rc = decodeText(cert, KVX_KIND_CERT, nullptr, &certificate)) return rc;
    if (int rc = decodeText(signerInfo, KVX_KIND_SIGNER_INFO, nullptr, &info)) return rc;
    KvXCryptHandle* signature = nullptr;
    if (int rc = KvXCrypt_ComposeSignature(certificate.get(), info.get(), verifyFlags, &signature)) return rc;
    kvx_handle_ptr owner(signature);
    // The detached flag is added whatever the caller passed, because the signed data comes in as a
    // separate argument.
    return KvXCrypt_Verify(store, signature, data, length, signerFilter, 0, verifyFlags | KVX_VERIFY_DETACHED,
                           time, nullptr, nullptr);
}

// Encrypts for the certificates in the text and returns the envelope as text. A null or empty
// certificate text is no error here: the encrypt call then gets a count of 0 and decides the
// outcome.
int KvCrypt_CertEncrypt(const char* certs, const unsigned char* data, uint64_t length, int envelopeFlags,
                        int keyUsage, int transportFlags, char** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    Recipients recipients;
    if (certs && *certs)
        if (int rc = readRecipients(certs, keyUsage, &recipients)) return rc;
    KvXCryptBlob envelope = {0, nullptr};
    if (int rc = KvXCrypt_Encrypt(recipients.handles.data(), static_cast<int>(recipients.handles.size()),
                                  data, length, nullptr, 0, envelopeFlags, transportFlags, &envelope))
        return rc;
    // The binary envelope is needed only until it has been turned into text, and is then freed.
    // The text buffer is a separate one and goes to the caller.
    kvx_mem_ptr<unsigned char> envelopeOwner(envelope.data);
    KvXCryptBlob text = {0, nullptr};
    if (int rc = KvXCrypt_Encode(envelope.data, envelope.length, &text, nullptr)) return rc;
    *out = reinterpret_cast<char*>(text.data);
    return 0;
}

// The certificate is optional; without it the decrypt call gets null and the key usage is not
// checked. The caller owns the plaintext, and may pass null for the length.
int KvCrypt_CertDecrypt(const char* cert, const char* key, const char* password, const char* envelope,
                        int flags, int keyUsage, void** out, uint64_t* outLength) {
    if (!out || !key || !envelope) return KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr certificate, privateKey;
    if (cert)
        if (int rc = decodeText(cert, KVX_KIND_CERT, nullptr, &certificate)) return rc;
    if (int rc = decodeText(key, KVX_KIND_PRIVATE_KEY, password, &privateKey)) return rc;
    KvXCryptBlob der = {0, nullptr};
    if (int rc = KvXCrypt_Decode(envelope, std::strlen(envelope), &der, nullptr)) return rc;
    kvx_mem_ptr<unsigned char> derOwner(der.data);
    // Done before decrypting, so a certificate with the wrong usage yields no plaintext.
    if (certificate)
        if (int rc = checkKeyUsage(certificate.get(), keyUsage)) return rc;
    KvXCryptBlob plain = {0, nullptr};
    if (int rc = KvXCrypt_Decrypt(certificate.get(), privateKey.get(), der.data, der.length, flags, &plain))
        return rc;
    *out = plain.data;
    if (outLength) *outLength = plain.length;
    return 0;
}

int KvCrypt_Hash(const unsigned char* data, uint64_t length, int hashId, char** out) {
    // A null pointer is accepted when the length is 0, which gives the hash of empty input.
    if ((!data && length) || !out) return KVX_ERR_BAD_ARGUMENT;
    return hashHex(data, length, hashId, out);
}

// The public key is a new handle taken from the certificate, so it has its own owner and is
// released once its size is read.
int KvCrypt_CertGetKeySize(const char* cert, int, int* out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return withCert(cert, [&](KvXCryptHandle* c) {
        KvXCryptHandle* key = nullptr;
        if (int rc = KvXCrypt_CertGetPublicKey(c, &key)) return rc;
        kvx_handle_ptr owner(key);
        *out = KvXCrypt_KeySize(key);
        return 0;
    });
}

// The serial number arrives as bytes and becomes hex, two digits for each byte, so leading zeros
// within a byte are kept: 01 0A gives "010A".
int KvCrypt_CertGetSerialNumber(const char* cert, int, char** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return withCert(cert, [&](KvXCryptHandle* c) {
        KvXCryptBlob serial = {0, nullptr};
        if (int rc = KvXCrypt_CertGetSerialNumber(c, 0, &serial)) return rc;
        kvx_mem_ptr<unsigned char> owner(serial.data);
        return hexText(serial.data, static_cast<std::size_t>(serial.length), out);
    });
}

int KvCrypt_CertGetSubject(const char* cert, int flags, char** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return withCert(cert, [&](KvXCryptHandle* c) { return KvXCrypt_CertGetSubject(c, flags, out); });
}

int KvCrypt_CertGetIssuer(const char* cert, int flags, char** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return withCert(cert, [&](KvXCryptHandle* c) { return KvXCrypt_CertGetIssuer(c, flags, out); });
}

int KvCrypt_CertGetDigest(const char* cert, int hashId, char** out) {
    if (!cert || !out) return KVX_ERR_BAD_ARGUMENT;
    // The bytes exactly as the text holds them, without parsing.
    KvXCryptBlob der = {0, nullptr};
    // Since only the text encoding is undone, the digest covers the encoded certificate itself and
    // can't be changed by a parse and re-encode.
    if (int rc = KvXCrypt_Decode(cert, std::strlen(cert), &der, "CERTIFICATE")) return rc;
    kvx_mem_ptr<unsigned char> owner(der.data);
    return hashHex(der.data, der.length, hashId, out);
}

int KvCrypt_CertGetVersion(const char* cert, int unused, char* out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return withCert(cert, [&](KvXCryptHandle* c) { return KvXCrypt_CertGetVersion(c, unused, out); });
}

int KvCrypt_CertGetNotBefore(const char* cert, int unused, char* out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return withCert(cert, [&](KvXCryptHandle* c) { return KvXCrypt_CertGetNotBefore(c, unused, out); });
}

int KvCrypt_CertGetNotAfter(const char* cert, int unused, char* out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return withCert(cert, [&](KvXCryptHandle* c) { return KvXCrypt_CertGetNotAfter(c, unused, out); });
}

int KvCrypt_CertGetFXMLExtension(const char* cert, int question, char** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return withCert(cert, [&](KvXCryptHandle* c) { return KvXCrypt_CertGetFXMLExtension(c, question, out); });
}

int KvCrypt_CertGetSignatureAlgorithm(const char* cert, int unused, char** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    return withCert(cert,
                    [&](KvXCryptHandle* c) { return KvXCrypt_CertGetSignatureAlgorithm(c, unused, out); });
}

// The signer index is passed on unchecked by this function, so its range is a matter for the call
// below.
int KvCrypt_SignatureGetAlgorithm(const char* signature, int unused, int signerIndex, char** out) {
    if (!signature || !out) return KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr p7;
    if (int rc = decodeText(signature, KVX_KIND_PKCS7, nullptr, &p7)) return rc;
    return KvXCrypt_SignatureGetAlgorithm(p7.get(), unused, signerIndex, out);
}

int KvCrypt_PKCS7GetUserCertificate(const char* signature, char** out) {
    if (!signature || !out) return KVX_ERR_BAD_ARGUMENT;
    kvx_handle_ptr p7;
    if (int rc = decodeText(signature, KVX_KIND_PKCS7, nullptr, &p7)) return rc;
    KvXCryptHandle* cert = nullptr;
    if (int rc = KvXCrypt_PKCS7GetUserCertificate(p7.get(), &cert)) return rc;
    kvx_handle_ptr owner(cert);
    return encodeText(cert, KVX_KIND_CERT, out);
}

// Checks one certificate's status over OCSP. Only the subject is required. The signer, its key,
// the responder and the store texts may be null or empty, and the status call then gets null
// handles or a store loaded without certificates.
int KvCrypt_OCSPVerifyCert(const char* signerCert, const char* signingKey, const char* password,
                           const char* subject, const char* storeCerts, const char* responder,
                           const char* url, int timeout) {
    if (!subject) return KVX_ERR_BAD_ARGUMENT;
    // Treats an empty text like a missing one, so that "" is not sent to the decoder, where it
    // would be handled as a certificate or key to read.
    auto given = [](const char* text) { return text && *text; };
    kvx_handle_ptr signer, key, subjectCert, responderCert, store;
    if (given(signerCert))
        if (int rc = decodeText(signerCert, KVX_KIND_CERT, nullptr, &signer)) return rc;
    if (given(signingKey))
        if (int rc = decodeText(signingKey, KVX_KIND_PRIVATE_KEY, password, &key)) return rc;
    if (int rc = decodeText(subject, KVX_KIND_CERT, nullptr, &subjectCert)) return rc;
    if (given(responder))
        if (int rc = decodeText(responder, KVX_KIND_CERT, nullptr, &responderCert)) return rc;
    KvXCryptHandle* storeRaw = nullptr;
    if (int rc = KvXCrypt_LoadStore(&storeRaw, given(storeCerts) ? storeCerts : nullptr, nullptr)) return rc;
    store.reset(storeRaw);
    KvXCryptBlob raw = {0, nullptr};
    const int rc = KvXCrypt_OCSPVerifyCert(signer.get(), key.get(), subjectCert.get(), store.get(),
                                           responderCert.get(), url, timeout, 0, &raw);
    // The response is not handed out. It is freed before the code is returned, so a failed check
    // releases it as well.
    KvXCryptFreeBlob(&raw);
    return rc;
}

// Derives the key from password, salt and iterations, then encrypts. Decryption has to be given
// the same cipher, mode, salt, iterations and iv, so the caller must keep them along with the
// result.
int KvCrypt_SymmetricEncrypt(const char* password, const unsigned char* data, uint64_t length,
                             const unsigned char* salt, uint64_t saltLength, uint64_t iterations,
                             const unsigned char* iv, int cipherId, int mode, void** out,
                             uint64_t* outLength) {
    if (!password || (!data && length) || !out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* key = nullptr;
    if (int rc = KvXCrypt_GenerateKeyEx(static_cast<uint32_t>(cipherId), static_cast<uint32_t>(mode),
                                        password, salt, saltLength, iterations, 0, &key))
        return rc;
    kvx_handle_ptr owner(key);
    if (int rc = KvXCrypt_EncryptInit(key, iv, nullptr, 0, 0)) return rc;
    return encryptAll(key, data, length, nullptr, 0, 0, out, outLength);
}

// Repeats the derivation of KvCrypt_SymmetricEncrypt, so the two must change together: a different
// argument to the key step gives another key and makes older data unreadable.
int KvCrypt_SymmetricDecrypt(const char* password, const unsigned char* data, uint64_t length,
                             const unsigned char* salt, uint64_t saltLength, uint64_t iterations,
                             const unsigned char* iv, int cipherId, int mode, void** out,
                             uint64_t* outLength) {
    if (!password || (!data && length) || !out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* key = nullptr;
    if (int rc = KvXCrypt_GenerateKeyEx(static_cast<uint32_t>(cipherId), static_cast<uint32_t>(mode),
                                        password, salt, saltLength, iterations, 0, &key))
        return rc;
    kvx_handle_ptr owner(key);
    if (int rc = KvXCrypt_DecryptInit(key, iv, nullptr, 0, nullptr, 0, 0)) return rc;
    return decryptAll(key, data, length, 0, out, outLength);
}

// Works with a raw key instead of a password, and can take additional data and return a tag. The
// tag goes into the caller's buffer, whose size is tagSize.
int KvCrypt_SymmetricEncryptEx(int cipherId, const unsigned char* data, uint64_t length,
                               const unsigned char* key, uint64_t keyLength, const unsigned char* iv,
                               int ivLength, const unsigned char* aad, uint64_t aadLength, int mode,
                               int flags, unsigned char* tag, uint32_t tagSize, void** out,
                               uint64_t* outLength) {
    // Key length and tag size are narrowed to int further down, so larger values are refused here
    // before the casts could change them.
    if (!key || (!data && length) || !out || !outLength || !kvxCryptFitsInt(keyLength) ||
        tagSize > 0x7FFFFFFF)
        return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* handle = nullptr;
    if (int rc = KvXCrypt_CreateKey(static_cast<uint32_t>(cipherId), key, static_cast<int>(keyLength), iv,
                                    ivLength, static_cast<uint32_t>(mode), &handle))
        return rc;
    kvx_handle_ptr owner(handle);
    if (int rc = KvXCrypt_EncryptInit(handle, iv, aad, aadLength, flags)) return rc;
    return encryptAll(handle, data, length, tag, static_cast<int>(tagSize), flags, out, outLength);
}

int KvCrypt_SymmetricDecryptEx(int cipherId, const unsigned char* data, uint64_t length,
                               const unsigned char* key, uint64_t keyLength, const unsigned char* iv,
                               int ivLength, const unsigned char* aad, int aadLength,
                               const unsigned char* tag, int tagLength, int mode, int flags, void** out,
                               uint64_t* outLength) {
    if (!key || (!data && length) || !out || !outLength || !kvxCryptFitsInt(keyLength))
        return KVX_ERR_BAD_ARGUMENT;
    // GCM without a tag: the tag is the last 16 bytes of the data.
    if (mode == KVX_MODE_GCM && !tag) {
        // Needed before the subtraction: with 10 bytes of data, length minus 16 would wrap round
        // to a huge unsigned number. It also ensures that data isn't null when the tag pointer is
        // formed.
        if (length < static_cast<uint64_t>(kGcmTagLength)) return KVX_ERR_BAD_ARGUMENT;
        // With 48 bytes of data, the ciphertext is the first 32 and the tag starts at offset 32.
        // The length must be reduced first, because the tag's position is computed from it.
        length -= kGcmTagLength;
        tag = data + length;
        tagLength = kGcmTagLength;
    }
    KvXCryptHandle* handle = nullptr;
    if (int rc = KvXCrypt_CreateKey(static_cast<uint32_t>(cipherId), key, static_cast<int>(keyLength), iv,
                                    ivLength, static_cast<uint32_t>(mode), &handle))
        return rc;
    kvx_handle_ptr owner(handle);
    if (int rc = KvXCrypt_DecryptInit(handle, iv, aad, aadLength, tag, tagLength, flags)) return rc;
    return decryptAll(handle, data, length, flags, out, outLength);
}

// Asks for neither key nor certificate, so a PFX that lacks either can still be counted; a wrong
// password fails in the unpacking.
int KvCrypt_P12GetUserCertificateCount(const unsigned char* p12, uint64_t length, const char* password,
                                       int* out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    OpenedP12 opened;
    if (int rc = openP12(p12, length, password, false, false, &opened)) return rc;
    return KvXCrypt_P12GetUserCertificateCount(opened.p12.get(), 0, out);
}

// KvCrypt_Sign with the credentials taken from a PFX. The two unnamed-argument differences matter
// to callers: no store is accepted, an empty one is used, and no key usage is checked.
int KvCrypt_P12Sign(const unsigned char* p12, uint64_t length, const char* password,
                    const unsigned char* data, uint64_t dataLength, int signFlags, int, int algorithmFlags,
                    char** out) {
    if (!data || !out) return KVX_ERR_BAD_ARGUMENT;
    OpenedP12 opened;
    if (int rc = openP12(p12, length, password, true, true, &opened)) return rc;
    kvx_handle_ptr store;
    if (int rc = emptyStore(&store)) return rc;
    KvXCryptHandle* signature = nullptr;
    if (int rc = KvXCrypt_Sign(opened.cert.get(), opened.key.get(), store.get(), data, dataLength, signFlags,
                               algorithmFlags, &signature))
        return rc;
    kvx_handle_ptr owner(signature);
    return encodeText(signature, KVX_KIND_PKCS7, out);
}

// Returns the raw signature and the certificate as two separate texts, with no PKCS#7 around them.
// Both are handed out together or not at all.
int KvCrypt_P12PureSign(const unsigned char* p12, uint64_t length, const char* password,
                        const unsigned char* data, uint64_t dataLength, int, int, int pureSignFlags,
                        char** signature, char** cert) {
    if (!data || !signature || !cert) return KVX_ERR_BAD_ARGUMENT;
    OpenedP12 opened;
    if (int rc = openP12(p12, length, password, true, true, &opened)) return rc;
    KvXCryptBlob raw = {0, nullptr};
    if (int rc = KvXCrypt_PureSign(opened.key.get(), data, dataLength, pureSignFlags, &raw)) return rc;
    kvx_mem_ptr<unsigned char> rawOwner(raw.data);
    KvXCryptBlob text = {0, nullptr};
    if (int rc = KvXCrypt_Encode(raw.data, raw.length, &text, nullptr)) return rc;
    kvx_mem_ptr<char> signatureText(reinterpret_cast<char*>(text.data));
    char* certText = nullptr;
    // The last step that can fail, so the certificate text needs no owner, while the signature
    // text made earlier does. A new step after this one would need an owner for both.
    if (int rc = encodeText(opened.cert.get(), KVX_KIND_CERT, &certText)) return rc;
    *signature = signatureText.release();
    *cert = certText;
    return 0;
}

int KvCrypt_P12XGetUserCertificate(const unsigned char* p12, uint64_t length, const char* password,
                                   KvXCryptBlob* out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    // A PFX without a private key is no signing credential.
    OpenedP12 opened;
    if (int rc = openP12(p12, length, password, true, false, &opened)) return rc;
    kvx_handle_ptr store;
    if (int rc = emptyStore(&store)) return rc;
    KvXCryptHandle* cert = nullptr;
    if (int rc = KvXCrypt_P12GetUserCertificate(opened.p12.get(), 0, 0, &cert)) return rc;
    opened.cert.reset(cert);
    return KvXCrypt_EncodeObject(cert, KVX_KIND_CERT, out, KVX_ENC_BASE64_OUTPUT, nullptr);
}

// Builds a new PFX under the same password from just the first key and the first user certificate,
// so other entries of the input are not carried over.
int KvCrypt_FiltrateP12(const unsigned char* p12, uint64_t length, const char* password, void** out,
                        uint64_t* outLength) {
    if (!out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    OpenedP12 opened;
    if (int rc = openP12(p12, length, password, true, true, &opened)) return rc;
    return KvXCrypt_ExportPKCS12(opened.key.get(), opened.cert.get(), nullptr, 0, out, outLength, password);
}

// Needs the certificate but not the key, so a PFX without a private key can pass. The verdict is
// the result of the certificate validation.
int KvCrypt_CheckPFX(const unsigned char* p12, uint64_t length, const char* password,
                     const char* subjectFilter, int, int) {
    OpenedP12 opened;
    if (int rc = openP12(p12, length, password, false, true, &opened)) return rc;
    return KvXCrypt_ValidateCertificate(opened.cert.get(), subjectFilter, -1);
}

// Two functions in one, chosen by the low three bits of hashId: 1 to 6 return the file's binary
// digest, 0 and 7 return its content. The caller owns the buffer in both cases.
int KvXCrypt_ReadFileAndHash(const char* path, int hashId, int, void** out, int* outLength) {
    if (!out || !path) return KVX_ERR_BAD_ARGUMENT;
    Kalmora::unique_file file(std::fopen(path, "rb"));
    if (!file) {
        kvlog(KVLOG_DEBUG, 0, "%s %d %s fopen:%X", KVLOG_SOURCE, __LINE__, __func__,
              static_cast<unsigned>(errno));
        return KVX_ERR_FILE;
    }
    // Higher bits are ignored, so 0x12 selects hash 2, while 8 gives 0 and returns the content.
    const int id = hashId & 7;
    if (id >= 1 && id <= 6) {
        KvXCryptHandle* hash = nullptr;
        if (int rc = KvXCrypt_HashInit(&hash, static_cast<uint32_t>(id))) return rc;
        kvx_handle_ptr owner(hash);
        unsigned char block[kFileBlock];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, file.get())) > 0;)
            if (int rc = KvXCrypt_HashUpdate(hash, block, n, 0)) return rc;
        unsigned char digest[kDigestBuffer];
        KvXCryptBlob blob = {sizeof digest, digest};
        if (int rc = KvXCrypt_HashFinal(hash, 0, &blob)) return rc;
        owner.release();
        // The digest lies on the stack, so it is copied to a buffer the caller can keep and free.
        // The length, not the buffer's size, tells how many bytes count.
        auto* copy = static_cast<unsigned char*>(KvCryptMemAlloc(kDigestBuffer + 1));
        if (!copy) return KVX_ERR_MEMORY;
        std::memcpy(copy, digest, static_cast<std::size_t>(blob.length));
        *out = copy;
        *outLength = static_cast<int>(blob.length);
        return 0;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return KVX_ERR_FILE;
    const long size = std::ftell(file.get());
    // The length is returned as an int and one byte is added for the buffer, so the largest size
    // is one below the int maximum. A negative size means that the position could not be read.
    if (size < 0 || size > 0x7FFFFFFE) return KVX_ERR_FILE;
    // An empty file is an error only when its content is wanted; the hashing branch above accepts
    // one.
    if (size == 0) return KVX_ERR_WRONG_KIND;
    std::rewind(file.get());
    kvx_mem_ptr<unsigned char> buffer(
        static_cast<unsigned char*>(KvCryptMemAlloc(static_cast<std::size_t>(size) + 1)));
    if (!buffer) return KVX_ERR_MEMORY;
    // A short read counts as a failure, for instance when the file shrank after it was measured,
    // so a partly filled buffer is not handed out.
    if (std::fread(buffer.get(), 1, static_cast<std::size_t>(size), file.get()) !=
        static_cast<std::size_t>(size))
        return KVX_ERR_FILE;
    *out = buffer.release();
    *outLength = static_cast<int>(size);
    return 0;
}

int KvXCrypt_DeleteFile(const char* path) {
    if (!path) return KVX_ERR_BAD_ARGUMENT;
    // A file that doesn't exist is reported as a file error too, so callers that only want it gone
    // must allow for that code.
    return std::remove(path) == 0 ? 0 : KVX_ERR_FILE;
}
