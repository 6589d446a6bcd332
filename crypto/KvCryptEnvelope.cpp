/* CMS envelopes: made for recipient certificates, opened through a key
 * handle's own RSA or EC method (a token key decrypts on the token), and
 * combined with a PKCS#7 signature. */
#include "KvCryptEnvelope.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvCryptExchange.h"
#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptPKCS7Sign.h"
#include "KvCryptPKCS7Verify.h"
#include "Secret.h"

namespace {

using CmsPtr = kvx_ptr<CMS_ContentInfo, CMS_ContentInfo_free>;
using BioPtr = kvx_ptr<BIO, BIO_free_all>;

/* OpenSSL 3 offers no call that presets or reads the content-encryption key
 * of an EnvelopedData; these are the leading fields of its 3.0 structures.
 * contentInfoOf checks them against public accessors before any use. */
struct KvxCmsEncryptedContentInfo {
    // The first three fields are what gets encoded; cipher, key and keylen live in memory alone,
    // so a freshly decoded envelope has no key here until a recipient has been opened.
    ASN1_OBJECT* contentType;
    X509_ALGOR* contentEncryptionAlgorithm;
    ASN1_OCTET_STRING* encryptedContent;
    const EVP_CIPHER* cipher;
    unsigned char* key;
    size_t keylen;
};
struct KvxCmsEnvelopedData {
    int32_t version;
    // Declared as void* because just its pointer size matters, which keeps recipientInfos and
    // encryptedContentInfo at the right offsets.
    void* originatorInfo;
    STACK_OF(CMS_RecipientInfo) * recipientInfos;
    KvxCmsEncryptedContentInfo* encryptedContentInfo;
};
struct KvxCmsContentInfo {
    ASN1_OBJECT* contentType;
    // In OpenSSL this slot is a union over the content types, so it may be read as enveloped data
    // only after the type has been checked.
    KvxCmsEnvelopedData* envelopedData;
};

// Returns a pointer into cms, not a copy: it must not be freed and is gone once cms is freed. Any
// mismatch yields nullptr, which callers have to treat as a failure.
KvxCmsEncryptedContentInfo* contentInfoOf(CMS_ContentInfo* cms) {
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_enveloped) return nullptr;
    const auto* view = reinterpret_cast<KvxCmsContentInfo*>(cms);
    // Comparing the pointer with the one from the public accessor shows that recipientInfos sits
    // at the expected offset. That must hold before the next field, encryptedContentInfo, is
    // followed.
    if (!view->envelopedData || view->envelopedData->recipientInfos != CMS_get0_RecipientInfos(cms))
        return nullptr;
    KvxCmsEncryptedContentInfo* info = view->envelopedData->encryptedContentInfo;
    if (!info || OBJ_obj2nid(info->contentType) != OBJ_obj2nid(CMS_get0_eContentType(cms))) return nullptr;
    return info;
}

/* Content ciphers by the envelope flags' low byte. */
struct CipherRow {
    int id;
    const char* name;
};
constexpr CipherRow kCiphers[] = {
    {KVX_CIPHER_AES128, "AES-128-CBC"}, {KVX_CIPHER_AES128_ALT, "AES-128-CBC"},
    {KVX_CIPHER_DES, "DES-CBC"},        {KVX_CIPHER_3DES, "DES-EDE3-CBC"},
    {KVX_CIPHER_AES192, "AES-192-CBC"}, {KVX_CIPHER_AES256, "AES-256-CBC"},
};

// The mask drops the higher flag bits, so 0x4006 (detached plus id 6) still looks up id 6. The
// result is nullptr for an id missing from the table and also for a name the library does not
// know.
const EVP_CIPHER* contentCipher(int flags) {
    for (const CipherRow& row : kCiphers)
        if (row.id == (flags & 0xFF)) return EVP_get_cipherbyname(row.name);
    return nullptr;
}

/* The key-transport hash: SHA-224 to SHA-512 by hash id, else SHA-1. */
const EVP_MD* transportDigest(int flags) {
    // Masking to the low nibble keeps the OAEP bit 0x40 out of the hash id. An id outside the four
    // cases is not an error but takes the default.
    switch (flags & 0xF) {
        case KVX_HASH_SHA224:
        case KVX_HASH_SHA256:
        case KVX_HASH_SHA384:
        case KVX_HASH_SHA512:
            return kvxCryptHashDigest(static_cast<unsigned>(flags & 0xF));
        default:
            return EVP_sha1();
    }
}

/* Decryption failures by the oldest queued reason (OpenSSL's CMS numbers). */
constexpr KvxReasonCode kDecryptReasons[] = {
    {CMS_R_ERROR_GETTING_PUBLIC_KEY, KVX_ERR_DECODE_PKCS7},
    {CMS_R_NO_CONTENT, KVX_ERR_DECODE_CERT},
    {CMS_R_MD_BIO_INIT_ERROR, KVX_ERR_DECRYPT},
};

/* Adds each recipient it can; the key context gets OAEP or the KDF digest. */
int addRecipients(CMS_ContentInfo* cms, STACK_OF(X509) * recipients, int flags, int transportFlags) {
    // The result is the number of recipients added, or -1 as soon as one that was added cannot be
    // configured. Zero means that none could be served, and the caller refuses both outcomes.
    const EVP_MD* md = transportDigest(transportFlags);
    int added = 0;
    for (int i = 0; i < sk_X509_num(recipients); ++i) {
        X509* cert = sk_X509_value(recipients, i);
        // CMS_KEY_PARAM makes OpenSSL create the recipient's key context now, so padding and
        // digest can be set before the content key is encrypted. Without it there would be no
        // context to adjust below.
        CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms, cert, flags | CMS_KEY_PARAM);
        if (!ri) {
            ERR_clear_error();  // a recipient OpenSSL cannot serve is left out
            continue;
        }
        ++added;
        EVP_PKEY_CTX* ctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
        const int type = EVP_PKEY_get_base_id(X509_get0_pubkey(cert));
        bool set = true;
        // The whole high nibble of the low byte has to equal 0x40; any other value leaves an RSA
        // recipient on OpenSSL's default PKCS#1 v1.5 padding. The same digest serves both OAEP and
        // its MGF1 mask.
        if (type == EVP_PKEY_RSA && (transportFlags & 0xF0) == KVX_TRANSPORT_OAEP)
            set = ctx && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
        else if (type == EVP_PKEY_EC)
            set = ctx && EVP_PKEY_CTX_set_ecdh_kdf_md(ctx, md) > 0;
        // Unlike a certificate that cannot be served, a failed setting stops everything, so no
        // envelope goes out with weaker or other parameters than were asked for.
        if (!set) return -1;
    }
    return added;
}

/* OpenSSL's content set-up wipes a preset key before it reaches the
 * recipients (it keeps only keys it drew itself), so an envelope with the
 * caller's key is finished here: recipients first, then the content. */
bool finishWithKey(CMS_ContentInfo* cms, const unsigned char* data, uint32_t length, const unsigned char* key,
                   uint64_t keyLength, bool detached) {
    KvxCmsEncryptedContentInfo* info = contentInfoOf(cms);
    // The key must fit the cipher exactly, for instance 16 bytes for AES-128-CBC or 24 for
    // DES-EDE3-CBC; it is neither padded nor cut.
    if (!info || !info->cipher || keyLength != static_cast<uint64_t>(EVP_CIPHER_get_key_length(info->cipher)))
        return false;
    // The copy comes from OpenSSL's allocator because the CMS structure owns this field and
    // releases it with OpenSSL's own free.
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(keyLength));
    if (!copy) return false;
    std::memcpy(copy, key, keyLength);
    info->key = copy;
    info->keylen = keyLength;
    bool ok = true;
    bool agreement = false;
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    for (int i = 0; ok && i < sk_CMS_RecipientInfo_num(infos); ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
        agreement = agreement || CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_AGREE;
        // Encrypts the content key that was just placed in info->key to this recipient, so the key
        // has to be set before the loop. The first failure ends the loop, but control still
        // reaches the wipe below.
        ok = CMS_RecipientInfo_encrypt(cms, ri) > 0;
    }
    unsigned char iv[EVP_MAX_IV_LENGTH];
    const int ivLength = EVP_CIPHER_get_iv_length(info->cipher);
    kvx_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    // CBC padding adds at most one block, so one extra block is always enough room. With AES, 5
    // bytes become 16 in a 21-byte buffer, and 32 bytes become 48.
    std::vector<unsigned char> encrypted(length +
                                         static_cast<std::size_t>(EVP_CIPHER_get_block_size(info->cipher)));
    int written = 0;
    int last = 0;
    // The chain stops at the first failure, including one carried over from the recipients. A new
    // random IV is drawn for each envelope because the caller may use the same content key again.
    ok = ok && ctx && (ivLength <= 0 || RAND_bytes(iv, ivLength) == 1) &&
         EVP_EncryptInit_ex(ctx.get(), info->cipher, nullptr, info->key, ivLength > 0 ? iv : nullptr) &&
         EVP_EncryptUpdate(ctx.get(), encrypted.data(), &written, data, static_cast<int>(length)) &&
         EVP_EncryptFinal_ex(ctx.get(), encrypted.data() + written, &last);
    // This runs before ok is tested, so success and failure both wipe the key. Clearing the
    // pointer as well keeps CMS_ContentInfo_free from freeing the same memory a second time.
    OPENSSL_clear_free(info->key, info->keylen);
    info->key = nullptr;
    info->keylen = 0;
    if (!ok) return false;
    X509_ALGOR* algorithm = info->contentEncryptionAlgorithm;
    ASN1_TYPE* parameter = ASN1_TYPE_new();
    // Stores the IV from the cipher context as the algorithm's parameter; a recipient needs it to
    // decrypt the first block. X509_ALGOR_set0 takes over the value only on success, so on failure
    // the parameter still owns it and is freed whole.
    if (!parameter || EVP_CIPHER_param_to_asn1(ctx.get(), parameter) <= 0 ||
        !X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_CIPHER_get_type(info->cipher)), parameter->type,
                         parameter->value.ptr)) {
        ASN1_TYPE_free(parameter);
        return false;
    }
    parameter->value.ptr = nullptr;  // now the algorithm's
    ASN1_TYPE_free(parameter);
    // Drops any content set earlier. For a detached envelope the field then stays null, which
    // leaves the encrypted content out of the encoding.
    ASN1_OCTET_STRING_free(info->encryptedContent);
    info->encryptedContent = nullptr;
    if (!detached) {
        info->encryptedContent = ASN1_OCTET_STRING_new();
        if (!info->encryptedContent ||
            !ASN1_OCTET_STRING_set(info->encryptedContent, encrypted.data(), written + last))
            return false;
    }
    // The version the set-up would have written: 2 with a key-agreement recipient.
    reinterpret_cast<KvxCmsContentInfo*>(cms)->envelopedData->version = agreement ? 2 : 0;
    return true;
}

/* The key handle's certificate check shared by decryption and parsing. */
int checkRecipient(KvXCryptHandle* cert, KvXCryptHandle* key) {
    // The certificate is optional; without one there is nothing to compare and the key is used as
    // it is.
    if (!cert) return KVX_OK;
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    EVP_PKEY* pub = X509_get0_pubkey(static_cast<X509*>(cert->object));
    if (!pub) {
        // Empties the error queue so that an unreadable public key does not show up as the cause
        // of some later failure.
        ERR_clear_error();
        return KVX_ERR_GENERAL;
    }
    return kvxCheckKeyPair(key, pub);
}

int decodeEnvelope(const unsigned char* der, uint64_t length, CmsPtr* out) {
    if (!der || !kvxCryptFitsInt(length)) return KVX_ERR_BAD_ARGUMENT;
    // d2i moves the pointer it is given, so it works on a copy.
    const unsigned char* cursor = der;
    out->reset(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(length)));
    if (!*out) {
        KVX_OPENSSL_ERROR("d2i_CMS_ContentInfo");
        return KVX_ERR_DECODE_PKCS7;
    }
    return KVX_OK;
}

}  // namespace

// Returns a new envelope that the caller must free with CMS_ContentInfo_free. Recipients are added
// first, then one of two routes fills in the content: finishWithKey for a caller's key, or
// OpenSSL's data BIO with a key it draws itself.
CMS_ContentInfo* kvxCrypt_CMS_encrypt(STACK_OF(X509) * recipients, const EVP_CIPHER* cipher,
                                      const unsigned char* data, uint32_t length,
                                      const unsigned char* contentKey, uint64_t contentKeyLength, int flags,
                                      int transportFlags) {
    if (!cipher || (!data && length)) return nullptr;
    CmsPtr cms(CMS_EnvelopedData_create(cipher));
    if (!cms) return nullptr;
    const bool detached = (flags & KVX_ENVELOPE_DETACHED) != 0;
    const int recipientFlags = CMS_BINARY | CMS_PARTIAL | (detached ? CMS_DETACHED : 0);
    const int added = addRecipients(cms.get(), recipients, recipientFlags, transportFlags);
    // An envelope nobody can open is refused, not handed out.
    if (added <= 0) {
        ERR_raise(ERR_LIB_CMS, CMS_R_ERROR_SETTING_RECIPIENTINFO);
        return nullptr;
    }
    // Has to come before CMS_dataInit, which decides from this setting whether the encrypted bytes
    // are collected in the structure or dropped.
    CMS_set_detached(cms.get(), detached ? 1 : 0);
    // Both a pointer and a non-zero length are needed to select the caller's key; otherwise a
    // random one is generated.
    if (contentKey && contentKeyLength) {
        if (!finishWithKey(cms.get(), data, length, contentKey, contentKeyLength, detached)) {
            ERR_raise(ERR_LIB_CMS, CMS_R_CMS_LIB);
            return nullptr;
        }
        return cms.release();
    }
    // Draws the content key, encrypts it to the recipients and returns a chain of BIOs, hence the
    // owner that frees the whole chain.
    BioPtr bio(CMS_dataInit(cms.get(), nullptr));
    if (!bio) {
        ERR_raise(ERR_LIB_CMS, CMS_R_CMS_LIB);
        return nullptr;
    }
    // Empty data skips the write, but the flush still completes the cipher, so an empty message
    // becomes one block of padding. CMS_dataFinal then moves the collected bytes into the
    // structure.
    if ((length && BIO_write(bio.get(), data, static_cast<int>(length)) != static_cast<int>(length)) ||
        BIO_flush(bio.get()) <= 0 || !CMS_dataFinal(cms.get(), bio.get())) {
        ERR_raise(ERR_LIB_CMS, CMS_R_CMS_DATAFINAL_ERROR);
        return nullptr;
    }
    return cms.release();
}

int KvXCrypt_Encrypt(KvXCryptHandle** recipients, int count, const unsigned char* data, uint64_t length,
                     const unsigned char* contentKey, uint64_t contentKeyLength, int envelopeFlags,
                     int transportFlags, KvXCryptBlob* out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    const EVP_CIPHER* cipher = contentCipher(envelopeFlags);
    // The cipher is settled first, so an unknown id is reported as not supported even when other
    // arguments are bad too.
    if (!cipher) return KVX_ERR_NOT_SUPPORTED;
    // The upper bound protects the narrowing to uint32_t further down. A count of zero passes here
    // but ends in KVX_ERR_ENCRYPT, since an envelope without recipients is refused.
    if (count < 0 || (count && !recipients) || length > 0xFFFFFFFFu || (!data && length))
        return KVX_ERR_BAD_ARGUMENT;
    kvx_signer_list_ptr certs(sk_X509_new_null());
    if (!certs) return KVX_ERR_MEMORY;
    for (int i = 0; i < count; ++i) {
        if (int rc = KVX_HANDLE_CHECK(recipients[i], KVX_KIND_CERT, "hCert")) return rc;
        // Pushing takes no reference, so the certificates still belong to their handles, which
        // must stay alive until the envelope is built.
        if (!sk_X509_push(certs.get(), static_cast<X509*>(recipients[i]->object))) return KVX_ERR_MEMORY;
    }
    CmsPtr cms(kvxCrypt_CMS_encrypt(certs.get(), cipher, data, static_cast<uint32_t>(length), contentKey,
                                    contentKeyLength, envelopeFlags & KVX_ENVELOPE_DETACHED, transportFlags));
    if (!cms) {
        KVX_OPENSSL_ERROR("CMS_encrypt");
        return KVX_ERR_ENCRYPT;
    }
    // A first pass with no buffer only measures the encoding; the second pass writes it into the
    // reserved space.
    const int size = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (size < 0) {
        KVX_OPENSSL_ERROR("i2d_CMS_ContentInfo");
        return KVX_ERR_ENCODING;
    }
    kvx_mem_ptr<unsigned char> allocated;
    unsigned char* buffer = nullptr;
    if (int rc = kvxCryptBlobReserve(out, static_cast<std::size_t>(size), 1, &allocated, &buffer)) return rc;
    // i2d advances the pointer it is given, so a separate one is passed and buffer keeps pointing
    // at the start.
    unsigned char* p = buffer;
    i2d_CMS_ContentInfo(cms.get(), &p);
    kvxCryptBlobCommit(out, &allocated, static_cast<std::size_t>(size));
    return KVX_OK;
}

int KvXCrypt_Decrypt(KvXCryptHandle* cert, KvXCryptHandle* key, const unsigned char* envelope,
                     uint64_t length, int, KvXCryptBlob* out) {
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_PRIVATE_KEY, "hKey")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    CmsPtr cms;
    if (int rc = decodeEnvelope(envelope, length, &cms)) return rc;
    if (int rc = checkRecipient(cert, key)) return rc;
    auto* pkey = static_cast<EVP_PKEY*>(key->object);
    // A secure-memory BIO keeps the plaintext in OpenSSL's secure heap where one is set up.
    BioPtr plain(BIO_new(BIO_s_secmem()));
    if (!plain) return KVX_ERR_MEMORY;
    // Must stay ahead of CMS_decrypt, because the exchange result is read for the same key after a
    // failure and should belong to this call.
    kvxCryptExchangeReset(pkey);
    // Streaming, and a key that does not decrypt is an error rather than a random key.
    if (!CMS_decrypt(cms.get(), pkey, cert ? static_cast<X509*>(cert->object) : nullptr, nullptr, plain.get(),
                     CMS_STREAM | CMS_DEBUG_DECRYPT)) {
        // A token key's method may have left its own code for the refusal.
        const int rc = kvxCryptReasonToCode(kDecryptReasons, kvxCryptExchangeResult(pkey, KVX_ERR_DECRYPT));
        // The return code is worked out before this line because it depends on the oldest entry in
        // the error queue.
        KVX_OPENSSL_ERROR("CMS_decrypt");
        return rc;
    }
    char* bytes = nullptr;
    // The bytes still belong to the BIO and are valid only until plain is destroyed at return.
    const long size = BIO_get_mem_data(plain.get(), &bytes);
    if (size < 0) return KVX_ERR_GENERAL;
    return kvxCryptBlobPut(out, reinterpret_cast<unsigned char*>(bytes), static_cast<std::size_t>(size));
}

int KvXCrypt_ParseEnvelopedData(KvXCryptHandle* cert, KvXCryptHandle* key, const unsigned char* envelope,
                                uint64_t length, int, unsigned char** contentKey, const EVP_CIPHER** cipher) {
    if (int rc = KVX_HANDLE_CHECK(key, KVX_KIND_PRIVATE_KEY, "hKey")) return rc;
    KvXCryptInitialize();
    CmsPtr cms;
    if (int rc = decodeEnvelope(envelope, length, &cms)) return rc;
    if (int rc = checkRecipient(cert, key)) return rc;
    auto* pkey = static_cast<EVP_PKEY*>(key->object);
    bool opened = false;
    // CMS_decrypt_set1_pkey unwraps the content key into the structure without decrypting the
    // content. Other content types are turned away first, with an error queued so that the shared
    // failure path has a reason to report.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
        ERR_raise(ERR_LIB_CMS, CMS_R_TYPE_NOT_ENVELOPED_DATA);
    else
        opened =
            CMS_decrypt_set1_pkey(cms.get(), pkey, cert ? static_cast<X509*>(cert->object) : nullptr) == 1;
    if (!opened) {
        const int rc = kvxCryptReasonToCode(kDecryptReasons, KVX_ERR_DECRYPT);
        KVX_OPENSSL_ERROR("CMS_decrypt");
        return rc;
    }
    const KvxCmsEncryptedContentInfo* info = contentInfoOf(cms.get());
    if (!info) return KVX_ERR_GENERAL;
    // The cipher is looked up from the encoded algorithm identifier, as the in-memory cipher field
    // is not part of the DER.
    const EVP_CIPHER* found = EVP_get_cipherbyobj(info->contentEncryptionAlgorithm->algorithm);
    // Success from CMS_decrypt_set1_pkey does not prove that a key was recovered: with no
    // certificate to single out a recipient, it can return 1 without one.
    if (!info->key || !found) return KVX_ERR_DECRYPT;
    if (cipher) *cipher = found;
    // Both outputs are optional. The key's length is not handed back, so a caller has to derive it
    // from the cipher.
    if (contentKey) {
        auto* copy = static_cast<unsigned char*>(std::calloc(1, info->keylen));
        if (!copy) return KVX_ERR_MEMORY;
        std::memcpy(copy, info->key, info->keylen);
        *contentKey = copy;
    }
    return KVX_OK;
}

int KvXCrypt_SignAndEncrypt(KvXCryptHandle* signerCert, KvXCryptHandle* key, KvXCryptHandle* recipient,
                            KvXCryptHandle* store, const unsigned char* data, uint64_t length, int flags,
                            int algorithmFlags, KvXCryptBlob* out) {
    // The SignedData always carries its content and the signer's certificate.
    const int combined = flags & ~(KVX_SIGN_DETACHED | KVX_SIGN_NO_CERTS);
    KvXCryptHandle* signature = nullptr;
    if (int rc = KvXCrypt_Sign(signerCert, key, store, data, length, combined, algorithmFlags, &signature))
        return rc;
    // Takes ownership right after signing, so the handle is released on every later return.
    kvx_handle_ptr signatureOwner(signature);
    KvXCryptBlob der = {0, nullptr};
    if (int rc = KvXCrypt_EncodeObject(signature, KVX_KIND_PKCS7, &der, 0, nullptr)) return rc;
    kvx_mem_ptr<unsigned char> derOwner(der.data);
    // The same flags word also picks the content cipher through its low byte. The content key is
    // drawn fresh, and transport flags of 0 mean that an RSA recipient gets PKCS#1 v1.5 rather
    // than OAEP.
    return KvXCrypt_Encrypt(&recipient, 1, der.data, der.length, nullptr, 0, combined, 0, out);
}

int KvXCrypt_DecryptAndVerify(KvXCryptHandle* store, KvXCryptHandle* cert, KvXCryptHandle* key,
                              const unsigned char* envelope, uint64_t length, int, int verifyFlags,
                              KvXCryptBlob* out, KvXCryptHandle** signerCert) {
    // Checked up front because decryption writes to a local blob and would not notice a missing
    // output.
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptBlob plain = {0, nullptr};
    if (int rc = KvXCrypt_Decrypt(cert, key, envelope, length, 0, &plain)) return rc;
    // Decrypted text is wiped before its memory goes back (to the library's allocator).
    struct WipedBlob {
        KvXCryptBlob* blob;
        ~WipedBlob() {
            // The wipe needs the blob's pointer and length, so it has to come before the release.
            // The destructor covers the error returns below as well as success.
            Kalmora::wipe(blob->data, blob->length);
            KvXCryptFreeBlob(blob);
        }
    } plainOwner{&plain};
    KvXCryptHandle* signature = nullptr;
    if (int rc = KvXCrypt_DecodeObject(&signature, KVX_KIND_PKCS7, plain.data, plain.length, 0, nullptr))
        return rc;
    kvx_handle_ptr signatureOwner(signature);
    KvXCryptHandle* signer = nullptr;
    // No separate content is passed, as the signed data is expected to carry its own. The signer
    // is requested only when the caller wants it.
    if (int rc = KvXCrypt_Verify(store, signature, nullptr, 0, nullptr, 0, verifyFlags, 0, nullptr,
                                 signerCert ? &signer : nullptr))
        return rc;
    kvx_handle_ptr signerOwner(signer);
    // Content is copied out only after verification has succeeded, so a failed check leaves out
    // untouched. The signer is handed over last; if this step fails, signerOwner releases it and
    // *signerCert is not written.
    if (int rc = KvXCrypt_PKCS7GetContent(signature, out)) return rc;
    if (signerCert) *signerCert = signerOwner.release();
    return KVX_OK;
}
