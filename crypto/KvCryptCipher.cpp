/* Hashes in steps, password-based key derivation, symmetric key handles and
 * encryption and decryption in steps (ECB, CBC, CTR, GCM, RC4). */
#include <openssl/err.h>
#include <openssl/proverr.h>

#include <climits>
#include <cstring>

#include "KvCryptLib.h"

/* A failed cipher step: the step's line, OpenSSL's queue, then the code. */
#define KVX_CIPHER_FAIL(step, code) (KVLOG_D("%s", step), KVX_OPENSSL_ERROR(step), (code))

namespace {

// Wraps OpenSSL digests, key derivation and symmetric ciphers behind handles and returns KVX
// codes. A symmetric key record holds the key bytes, an IV and a cipher context; it is filled from
// raw bytes or a password and becomes a handle at the very end. Each message then runs as init,
// any number of updates and final on that one context, so two messages cannot be interleaved on
// the same handle. The cipher finals leave the handle with the caller for the next init, whereas a
// successful hash final frees its handle.
constexpr int kGcmTagLength = 16;
constexpr int kMaxHashId = 6;

// What chooseCipher settles for one cipher: the OpenSSL name, the exact key size and the IV size,
// both in bytes. The lengths serve to check a caller's key and to tell key derivation how many
// bytes to make.
struct CipherChoice {
    const char* name;
    int keyLength;
    int ivLength;
};

/* Cipher and lengths for a cipher id and mode bits: 0, 5004 or 5005. */
int chooseCipher(uint32_t cipherId, uint32_t mode, CipherChoice* choice) {
    if (cipherId == KVX_CIPHER_REFUSED) return KVX_ERR_NOT_SUPPORTED;
    if (cipherId > KVX_CIPHER_AES256) return KVX_ERR_BAD_ARGUMENT;
    // RC4 is settled before the mode is looked at, so mode bits have no effect on it. Its IV
    // length of 0 means that derivation makes key bytes alone.
    if (cipherId == KVX_CIPHER_RC4) {
        *choice = {"RC4", 16, 0};
        return KVX_OK;
    }
    if (cipherId == KVX_CIPHER_DES || cipherId == KVX_CIPHER_3DES) {
        const bool des = cipherId == KVX_CIPHER_DES;
        // Just these two bits count for DES and Triple-DES; other mode bits are ignored here,
        // while the AES branch below tests a wider mask.
        switch (mode & 0x30) {
            case 0:
            case KVX_MODE_CBC_STRICT_IV:
                *choice = {des ? "DES-CBC" : "DES-EDE3-CBC", des ? 8 : 24, 8};
                return KVX_OK;
            // ECB uses no IV, yet the length stays 8, so a derived key still gets 8 IV bytes and
            // the strict IV check still expects 8.
            case KVX_MODE_ECB:
                *choice = {des ? "DES-ECB" : "DES-EDE3", des ? 8 : 24, 8};
                return KVX_OK;
            default:
                return KVX_ERR_BAD_ARGUMENT;
        }
    }
    static constexpr const char* kAes[3][4] = {{"aes-128-cbc", "aes-128-ecb", "aes-128-gcm", "aes-128-ctr"},
                                               {"aes-192-cbc", "aes-192-ecb", "aes-192-gcm", "aes-192-ctr"},
                                               {"aes-256-cbc", "aes-256-ecb", "aes-256-gcm", "aes-256-ctr"}};
    // The index picks both the table row and the key size: 16 + 8 * size gives 16, 24 or 32 bytes.
    // AES-192 has index 1 and so 24 bytes. An id that is neither AES-192 nor AES-256 takes row 0.
    const int size = cipherId == KVX_CIPHER_AES192 ? 1 : cipherId == KVX_CIPHER_AES256 ? 2 : 0;
    int form;
    // The masked bits must equal one mode exactly. A mix of two modes matches no case and is
    // refused, not settled by precedence.
    switch (mode & 0x1B0) {
        case 0:
        case KVX_MODE_CBC_STRICT_IV:
            form = 0;
            break;
        case KVX_MODE_ECB:
            form = 1;
            break;
        case KVX_MODE_GCM:
            form = 2;
            break;
        case KVX_MODE_CTR:
            form = 3;
            break;
        default:
            return KVX_ERR_BAD_ARGUMENT;
    }
    *choice = {kAes[size][form], 16 + 8 * size, 16};
    return KVX_OK;
}

/* A zero-filled key record with a context holding the chosen cipher. */
int newSymKey(uint32_t cipherId, uint32_t mode, CipherChoice* choice, kvx_mem_ptr<KvXCryptSymKey>* record) {
    KvXCryptInitialize();
    // The record goes to the caller's pointer at once and stays there when a later step fails.
    // Callers therefore run dropSymKey on any error, which also frees a context that was already
    // attached.
    record->reset(static_cast<KvXCryptSymKey*>(KvCryptMemAlloc(sizeof(KvXCryptSymKey))));
    if (!*record) return KVX_ERR_MEMORY;
    if (int rc = chooseCipher(cipherId, mode, choice)) return rc;
    // The lookup gives null for a name the loaded OpenSSL does not offer, which is reported as
    // unsupported and not as a bad argument.
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(choice->name);
    if (!cipher) return KVX_ERR_NOT_SUPPORTED;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context) return KVX_ERR_MEMORY;
    (*record)->context = context;
    EVP_CIPHER_CTX_set_flags(context, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Sets the cipher without key or IV. cipherInit later reads the cipher back from the context,
    // so the record needs no cipher field of its own.
    if (!EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, 1)) {
        KVX_OPENSSL_ERROR("EVP_CipherInit_ex");
        return KVX_ERR_NOT_SUPPORTED;
    }
    return KVX_OK;
}

/* Releases a record that never became a handle. */
void dropSymKey(kvx_mem_ptr<KvXCryptSymKey>* record) {
    // The pointer is empty when the record itself could not be allocated. A null context further
    // down is harmless, as EVP_CIPHER_CTX_free accepts null.
    if (!*record) return;
    EVP_CIPHER_CTX_free((*record)->context);
    // The record holds key and IV in the clear, so it is wiped before its memory goes back.
    OPENSSL_cleanse(record->get(), sizeof(KvXCryptSymKey));
    record->reset();
}

// Hands the record over to a new handle. The smart pointer lets go after the handle exists;
// releasing earlier would leak the key on failure, and not releasing would free a record the
// handle still points to. On failure the record is wiped here, so callers have nothing left to
// clean up.
int wrapSymKey(kvx_mem_ptr<KvXCryptSymKey>* record, KvXCryptHandle** out) {
    int rc = kvxCryptCreateHandle(out, KVX_KIND_SYMKEY, record->get(), nullptr, nullptr);
    if (rc != KVX_OK) {
        dropSymKey(record);
        return rc;
    }
    record->release();
    return KVX_OK;
}

bool isGcm(const EVP_CIPHER_CTX* context) {
    return EVP_CIPHER_CTX_get_mode(context) == EVP_CIPH_GCM_MODE;
}

// The context's app data pointer doubles as the mark of a token key. newSymKey does not set it, so
// its presence sends a key down the token branches of init and final.
bool isTokenKey(const EVP_CIPHER_CTX* context) {
    return EVP_CIPHER_CTX_get_app_data(context) != nullptr;
}

/* Whether an encryption still holds an incomplete block: a final step on a
 * copy without padding fails exactly then (OpenSSL 3 hides the buffer). */
bool encryptionHasPartialBlock(EVP_CIPHER_CTX* context) {
    // Stream-like modes such as CTR and GCM report a block size of 1 and hold no incomplete block.
    // Token keys are left out before any copy of their context is attempted.
    if (isTokenKey(context) || EVP_CIPHER_CTX_get_block_size(context) <= 1) return false;
    kvx_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> copy(EVP_CIPHER_CTX_new());
    // If no copy can be made the answer is false, and the real final step then reports whatever is
    // wrong.
    if (!copy || !EVP_CIPHER_CTX_copy(copy.get(), context)) return false;
    // With padding on, the final step would fill the block and succeed. Example: after 20 bytes of
    // AES-CBC, 4 bytes are held, so the unpadded final fails and the result is true; after 32
    // bytes nothing is held and it is false.
    EVP_CIPHER_CTX_set_padding(copy.get(), 0);
    unsigned char scratch[EVP_MAX_BLOCK_LENGTH];
    int length = 0;
    const bool partial = EVP_EncryptFinal_ex(copy.get(), scratch, &length) != 1;
    // The failure was provoked on purpose, so its entry must not remain in the error queue for a
    // later report to pick up.
    ERR_clear_error();
    return partial;
}

/* A failed decryption final because a block was incomplete. */
bool failedOnPartialBlock() {
    // Peeking leaves the entry in the queue, so the caller can still report it when this was not
    // the cause. Two libraries are tested because the same reason can come from a provider cipher
    // or from the EVP layer.
    const unsigned long error = ERR_peek_error();
    return (ERR_GET_LIB(error) == ERR_LIB_PROV && ERR_GET_REASON(error) == PROV_R_WRONG_FINAL_BLOCK_LENGTH) ||
           (ERR_GET_LIB(error) == ERR_LIB_EVP && ERR_GET_REASON(error) == EVP_R_WRONG_FINAL_BLOCK_LENGTH);
}

/* Upper-case hex of the AAD for a token cipher, which takes it in the key's place. */
int tokenAadText(const unsigned char* aad, uint64_t aadLength, kvx_mem_ptr<char>* text) {
    // Without AAD the text stays null, and cipherInit then passes a null key argument to the token
    // cipher.
    if (!aad || aadLength == 0) return KVX_OK;
    if (!kvxCryptFitsInt(aadLength)) return KVX_ERR_BAD_ARGUMENT;
    char* hex = nullptr;
    int hexLength = 0;
    if (int rc = KvXCrypt_HexEncode(aad, static_cast<int>(aadLength), &hex, &hexLength)) return rc;
    text->reset(hex);
    return KVX_OK;
}

/* The shared start of an encryption (enc 1) or decryption (enc 0). */
int cipherInit(KvXCryptHandle* handle, const unsigned char* iv, const unsigned char* aad, uint64_t aadLength,
               const unsigned char* tag, int tagLength, int flags, int enc) {
    auto* key = static_cast<KvXCryptSymKey*>(handle->object);
    EVP_CIPHER_CTX* context = key->context;
    const int failCode = enc ? KVX_ERR_ENCRYPT : KVX_ERR_DECRYPT;
    if (!context) return KVX_ERR_BAD_ARGUMENT;
    if (aadLength && !aad) return KVX_ERR_BAD_ARGUMENT;
    if (!kvxCryptFitsInt(aadLength)) return KVX_ERR_BAD_ARGUMENT;
    if (tagLength < 0 || (tagLength > 0 && !tag)) return KVX_ERR_BAD_ARGUMENT;
    // A null IV falls back to the one stored with the key. A caller's IV carries no length: it
    // must have as many bytes as the cipher reads, which for GCM is the key's ivLength.
    const unsigned char* useIv = iv ? iv : key->iv;
    // Clears what the last message left behind. The code below still reads the cipher and the app
    // data from this context, so both must outlive the reset.
    if (!EVP_ResetContext(context))
        return KVX_CIPHER_FAIL(enc ? "EncryptInit failed" : "DecryptInit failed", failCode);

    if (isTokenKey(context)) {
        kvx_mem_ptr<char> hex;
        if (int rc = tokenAadText(aad, aadLength, &hex)) return rc;
        // No cipher argument: OpenSSL 3 would clean the context (and drop the
        // token binding) if the cipher were given again.
        if (!EVP_CipherInit_ex(context, nullptr, nullptr, reinterpret_cast<const unsigned char*>(hex.get()),
                               useIv, enc))
            return KVX_CIPHER_FAIL(enc ? "EncryptInit failed" : "DecryptInit failed", failCode);
    } else if (isGcm(context)) {
        // GCM is started in two calls because the IV length has to be set between choosing the
        // cipher and giving the IV. Passing key and IV in the first call would make OpenSSL read
        // the IV at its default length of 12 bytes.
        const EVP_CIPHER* cipher = EVP_CIPHER_CTX_get0_cipher(context);
        if (!EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, enc))
            return KVX_CIPHER_FAIL(enc ? "EncryptInit failed" : "DecryptInit failed", failCode);
        // The length comes from the key record: 16 for a password-derived AES key, or whatever
        // KvXCrypt_CreateKey was given.
        if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, key->ivLength, nullptr) <= 0)
            return KVX_CIPHER_FAIL("IV length set failed", failCode);
        if (!EVP_CipherInit_ex(context, nullptr, nullptr, key->key, useIv, enc))
            return KVX_CIPHER_FAIL("Key/IV set failed", failCode);
        // Decryption needs the expected tag before its final step, which does the comparison.
        // Encryption produces the tag at the end and skips this.
        if (!enc && tagLength != 0 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, tagLength, const_cast<unsigned char*>(tag)) <=
                0)
            return KVX_CIPHER_FAIL("Set tag failed", failCode);
        int ignored = 0;
        // A null output pointer tells OpenSSL that these bytes are AAD, to be authenticated and
        // not encrypted. They have to go in before the first data byte.
        if (aadLength != 0 && !EVP_CipherUpdate(context, nullptr, &ignored, aad, static_cast<int>(aadLength)))
            return KVX_CIPHER_FAIL("AAD set failed", failCode);
    } else {
        const EVP_CIPHER* cipher = EVP_CIPHER_CTX_get0_cipher(context);
        if (!EVP_CipherInit_ex(context, cipher, nullptr, key->key, useIv, enc))
            return KVX_CIPHER_FAIL(enc ? "EncryptInit failed" : "DecryptInit failed", failCode);
    }
    // Set on every start, on or off, so that one message's choice does not carry over. A message
    // sent without padding can be followed by a padded one on the same handle.
    EVP_CIPHER_CTX_set_padding(context, (flags & KVX_CIPHER_NO_PADDING) ? 0 : 1);
    return KVX_OK;
}

// Takes the source position as arguments because the macro below expands in the public function.
// The handle check thus receives that function's name and line, not those of this helper.
int checkSymKey(KvXCryptHandle* handle, const char* file, int line, const char* function) {
    return kvxCryptCheckHandleAt(handle, KVX_KIND_SYMKEY, "hKey", file, line, function);
}
#define KVX_CHECK_KEY(handle) checkSymKey((handle), KVLOG_SOURCE, __LINE__, __func__)

}  // namespace

/* ---- Hashes ---- */

int KvXCrypt_HashInit(KvXCryptHandle** out, uint32_t hashId) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    // The low four bits select the hash and may be 0 to 6. Higher bits do not count here but are
    // passed on: 0x16 passes the test, 0x17 is refused.
    if ((hashId & 0xF) > kMaxHashId) return KVX_ERR_BAD_ARGUMENT;
    const EVP_MD* digest = kvxCryptHashDigest(hashId);
    if (!digest) return KVX_ERR_NOT_SUPPORTED;
    kvx_mem_ptr<KvXCryptHashCtx> record(
        static_cast<KvXCryptHashCtx*>(KvCryptMemAlloc(sizeof(KvXCryptHashCtx))));
    if (!record) return KVX_ERR_MEMORY;
    kvx_ptr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!context) return KVX_ERR_MEMORY;
    if (!EVP_DigestInit_ex(context.get(), digest, nullptr)) {
        KVX_OPENSSL_ERROR("EVP_DigestInit_ex");
        return KVX_ERR_NOT_SUPPORTED;
    }
    // The record borrows the context while both smart pointers still own their parts. If the
    // handle cannot be made, leaving the function frees both; once it exists, both are released to
    // it.
    record->context = context.get();
    if (int rc = kvxCryptCreateHandle(out, KVX_KIND_HASH, record.get(), nullptr, nullptr)) return rc;
    context.release();
    record.release();
    return KVX_OK;
}

int KvXCrypt_HashUpdate(KvXCryptHandle* hash, const unsigned char* data, uint64_t length, int) {
    if (int rc = KVX_HANDLE_CHECK(hash, KVX_KIND_HASH, "hHash")) return rc;
    // An empty piece is accepted even with a null pointer, but the handle has been checked by
    // then.
    if (length == 0) return KVX_OK;
    if (!data) return KVX_ERR_BAD_ARGUMENT;
    auto* record = static_cast<KvXCryptHashCtx*>(hash->object);
    if (!EVP_DigestUpdate(record->context, data, static_cast<std::size_t>(length))) {
        KVX_OPENSSL_ERROR("EVP_DigestUpdate");
        return KVX_ERR_GENERAL;
    }
    return KVX_OK;
}

int KvXCrypt_HashFinal(KvXCryptHandle* hash, int, KvXCryptBlob* out) {
    if (int rc = KVX_HANDLE_CHECK(hash, KVX_KIND_HASH, "hHash")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    auto* record = static_cast<KvXCryptHashCtx*>(hash->object);
    const int size = EVP_MD_CTX_get_size(record->context);
    if (size <= 0) return KVX_ERR_GENERAL;
    kvx_mem_ptr<unsigned char> allocated;
    unsigned char* buffer = nullptr;
    // Room is reserved before the digest is finished. If that fails, the running hash is untouched
    // and the handle stays valid, so the caller can try again with another blob.
    if (int rc = kvxCryptBlobReserve(out, static_cast<std::size_t>(size), 0, &allocated, &buffer)) return rc;
    unsigned int written = 0;
    if (!EVP_DigestFinal_ex(record->context, buffer, &written)) {
        KVX_OPENSSL_ERROR("EVP_DigestFinal_ex");
        return KVX_ERR_GENERAL;
    }
    kvxCryptBlobCommit(out, &allocated, written);
    // Success uses up the handle, and the caller must not touch or free it again. On the error
    // returns above it still belongs to the caller.
    KvXCryptFreeHandle(hash);
    return KVX_OK;
}

/* ---- Key derivation ---- */

int PKCS5_PBKDF1_gen_keyiv(const EVP_MD* digest, const char* password, int passwordLength,
                           const unsigned char* salt, int saltLength, int iterations, unsigned char* key,
                           int keyLength, unsigned char* iv, int ivLength) {
    const int size = EVP_MD_get_size(digest);
    // PBKDF1 cannot stretch its output beyond one digest. SHA-1 gives 20 bytes, too few for a
    // 16-byte key with a 16-byte IV; SHA-256 gives 32 and just fits.
    if (size < keyLength + ivLength) return KVX_ERR_BAD_ARGUMENT;
    kvx_ptr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!context) return KVX_ERR_MEMORY;
    unsigned char t[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    // The first round hashes the password followed by the salt. The && chain stops at the first
    // failing step.
    bool ok = EVP_DigestInit_ex(context.get(), digest, nullptr) &&
              EVP_DigestUpdate(context.get(), password, static_cast<std::size_t>(passwordLength)) &&
              EVP_DigestUpdate(context.get(), salt, static_cast<std::size_t>(saltLength)) &&
              EVP_DigestFinal_ex(context.get(), t, &length);
    // Later rounds hash the previous digest alone. Counting starts at 1 because one round is done
    // already: 1000 iterations run this loop 999 times, while 0 and 1 both give the first digest.
    for (unsigned i = 1; ok && i < static_cast<unsigned>(iterations); ++i)
        ok = EVP_DigestInit_ex(context.get(), digest, nullptr) &&
             EVP_DigestUpdate(context.get(), t, length) && EVP_DigestFinal_ex(context.get(), t, &length);
    if (ok) {
        // The key takes the front of the digest and the IV the bytes right after it. The length
        // tests keep a null pointer out of memcpy, since an unused part may be passed as null.
        if (keyLength) std::memcpy(key, t, static_cast<std::size_t>(keyLength));
        if (ivLength) std::memcpy(iv, t + keyLength, static_cast<std::size_t>(ivLength));
    } else {
        KVX_OPENSSL_ERROR("PBKDF1 digest");
    }
    OPENSSL_cleanse(t, sizeof t);
    return ok ? KVX_OK : KVX_ERR_GENERAL;
}

int PKCS5_PBKDF2_gen_keyiv(const char* password, int passwordLength, const unsigned char* salt,
                           int saltLength, int iterations, unsigned char* key, int keyLength,
                           unsigned char* iv, int ivLength) {
    // The sum is made in size_t but goes to OpenSSL as int below. KvXCrypt_ByteToKey has already
    // refused lengths whose sum exceeds INT_MAX; a direct caller must see to that.
    const std::size_t total = static_cast<std::size_t>(keyLength) + static_cast<std::size_t>(ivLength);
    if (total == 0) return KVX_OK;
    unsigned char local[1024];
    kvx_mem_ptr<unsigned char> heap;
    unsigned char* buffer = local;
    if (total > sizeof local) {
        heap.reset(static_cast<unsigned char*>(KvCryptMemAlloc(total)));
        if (!heap) return KVX_ERR_MEMORY;
        buffer = heap.get();
    }
    // OpenSSL 3 refuses 0 iterations, where the older library computed one.
    const int rounds = iterations < 1 ? 1 : iterations;
    // Key and IV come from a single run and are cut from one output. For AES-256 that is 48 bytes:
    // 0 to 31 the key, 32 to 47 the IV. Changing either length moves the cut. The hash is SHA-1
    // whatever the caller's flags say.
    const bool ok = PKCS5_PBKDF2_HMAC_SHA1(password, passwordLength, salt, saltLength, rounds,
                                           static_cast<int>(total), buffer) == 1;
    if (ok) {
        if (keyLength) std::memcpy(key, buffer, static_cast<std::size_t>(keyLength));
        if (ivLength) std::memcpy(iv, buffer + keyLength, static_cast<std::size_t>(ivLength));
    } else {
        KVX_OPENSSL_ERROR("PKCS5_PBKDF2_HMAC_SHA1");
    }
    // Runs on success and failure alike, and before the heap buffer is freed, because either
    // buffer may hold key bytes.
    OPENSSL_cleanse(buffer, total);
    return ok ? KVX_OK : KVX_ERR_GENERAL;
}

int KvXCrypt_ByteToKey(const char* password, int passwordLength, const unsigned char* salt, int saltLength,
                       int iterations, uint32_t kdfFlags, unsigned char* key, int keyLength,
                       unsigned char* iv, int ivLength) {
    if (!password) password = "";
    // A length of -1 asks for a NUL-terminated password to be measured; other negative lengths are
    // refused below.
    if (passwordLength == -1) {
        const std::size_t measured = std::strlen(password);
        if (measured > INT_MAX) return KVX_ERR_BAD_ARGUMENT;
        passwordLength = static_cast<int>(measured);
    }
    // A null pointer is fine where its length is 0. The last test is written as a subtraction
    // because keyLength + ivLength could itself overflow.
    if (passwordLength < 0 || saltLength < 0 || keyLength < 0 || ivLength < 0 || (saltLength > 0 && !salt) ||
        (keyLength > 0 && !key) || (ivLength > 0 && !iv) || keyLength > INT_MAX - ivLength)
        return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    // Bits 8 to 11 choose the derivation. The low four bits name a hash and are read for PBKDF1
    // alone.
    switch (kdfFlags & 0xF00) {
        case KVX_KDF_PBKDF2:
        case KVX_KDF_PBKDF2_ALT:
            return PKCS5_PBKDF2_gen_keyiv(password, passwordLength, salt, saltLength, iterations, key,
                                          keyLength, iv, ivLength);
        case KVX_KDF_PBKDF1: {
            // The round count is compared unsigned below: a negative one would run
            // about four billion rounds.
            if ((kdfFlags & 0xF) > kMaxHashId || iterations < 0) return KVX_ERR_BAD_ARGUMENT;
            const EVP_MD* digest = kvxCryptHashDigest(kdfFlags & 0xF);
            if (!digest) return KVX_ERR_NOT_SUPPORTED;
            return PKCS5_PBKDF1_gen_keyiv(digest, password, passwordLength, salt, saltLength, iterations, key,
                                          keyLength, iv, ivLength);
        }
        default:
            return KVX_ERR_BAD_ARGUMENT;
    }
}

/* ---- Symmetric keys ---- */

int KvXCrypt_CreateKey(uint32_t cipherId, const unsigned char* keyBytes, int keyLength,
                       const unsigned char* iv, int ivLength, uint32_t mode, KvXCryptHandle** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    CipherChoice choice{};
    kvx_mem_ptr<KvXCryptSymKey> record;
    // From here on errors are gathered in rc and not returned, so that every failure meets the one
    // dropSymKey call below.
    int rc = newSymKey(cipherId, mode, &choice, &record);
    // The field holds 32 bytes: a longer IV would overrun it.
    if (rc == KVX_OK &&
        (!keyBytes || keyLength < 0 || ivLength < 0 || ivLength > static_cast<int>(sizeof record->iv)))
        rc = KVX_ERR_BAD_ARGUMENT;
    if (rc == KVX_OK) {
        // Holds the largest key in use, the 32 bytes of AES-256. The key is put together here and
        // reaches the record once its length is known to be right.
        unsigned char material[32] = {};
        int length = keyLength;
        if (cipherId == KVX_CIPHER_3DES && keyLength == 16) {
            // Two-key Triple-DES: K1 K2 K1.
            std::memcpy(material, keyBytes, 16);
            // The third part repeats the first, turning 16 bytes into the 24 that the cipher
            // expects.
            std::memcpy(material + 16, keyBytes, 8);
            length = 24;
        } else if (keyLength == choice.keyLength) {
            std::memcpy(material, keyBytes, static_cast<std::size_t>(keyLength));
        }
        // A key of the wrong size was not copied and is refused here: 16 bytes for AES-256 leave
        // length at 16 against 32. Keys are neither cut nor filled up.
        if (length != choice.keyLength) {
            rc = KVX_ERR_BAD_ARGUMENT;
        } else {
            std::memcpy(record->key, material, static_cast<std::size_t>(length));
            record->keyLength = length;
        }
        OPENSSL_cleanse(material, sizeof material);
    }
    // Strict mode demands the cipher's full IV length. Otherwise a shorter IV is accepted and the
    // zero-filled field supplies the rest: 12 bytes for AES-CBC are followed by 4 zero bytes.
    if (rc == KVX_OK && (mode & KVX_MODE_CBC_STRICT_IV) && ivLength != choice.ivLength)
        rc = KVX_ERR_BAD_ARGUMENT;
    if (rc != KVX_OK) {
        dropSymKey(&record);
        return rc;
    }
    if (iv && ivLength > 0) std::memcpy(record->iv, iv, static_cast<std::size_t>(ivLength));
    // Keeps the length the caller gave, not the cipher's default, because the GCM start reads it
    // as the IV length.
    record->ivLength = ivLength;
    return wrapSymKey(&record, out);
}

int KvXCrypt_GenerateKeyEx(uint32_t cipherId, uint32_t mode, const char* password, const unsigned char* salt,
                           uint64_t saltLength, uint64_t iterations, uint32_t kdfFlags,
                           KvXCryptHandle** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    CipherChoice choice{};
    kvx_mem_ptr<KvXCryptSymKey> record;
    int rc = newSymKey(cipherId, mode, &choice, &record);
    // Salt length and iteration count travel on as int: refuse what does not fit.
    if (rc == KVX_OK && (!kvxCryptFitsInt(saltLength) || !kvxCryptFitsInt(iterations)))
        rc = KVX_ERR_BAD_ARGUMENT;
    // The bytes are derived straight into the record, so a failure may leave part of a key there;
    // dropSymKey wipes it. The -1 means that the password must end in a NUL.
    if (rc == KVX_OK)
        rc =
            KvXCrypt_ByteToKey(password, -1, salt, static_cast<int>(saltLength), static_cast<int>(iterations),
                               kdfFlags, record->key, choice.keyLength, record->iv, choice.ivLength);
    if (rc != KVX_OK) {
        dropSymKey(&record);
        return rc;
    }
    record->keyLength = choice.keyLength;
    record->ivLength = choice.ivLength;
    return wrapSymKey(&record, out);
}

int KvXCrypt_GenerateKey(uint32_t cipherId, const char* password, const unsigned char* salt,
                         uint64_t saltLength, uint64_t iterations, uint32_t mode, KvXCryptHandle** out) {
    // Mode bits outside 0x30 are dropped. A mode of 0x100 thus becomes 0, which chooses CBC;
    // KvXCrypt_GenerateKeyEx takes the full mode.
    return KvXCrypt_GenerateKeyEx(cipherId, mode & 0x30, password, salt, saltLength, iterations,
                                  KVX_KDF_PBKDF2, out);
}

/* ---- Encryption ---- */

int KvXCrypt_EncryptInit(KvXCryptHandle* handle, const unsigned char* iv, const unsigned char* aad,
                         uint64_t aadLength, int flags) {
    if (int rc = KVX_CHECK_KEY(handle)) return rc;
    // Encryption has no tag to give at the start; KvXCrypt_EncryptFinal delivers it.
    return cipherInit(handle, iv, aad, aadLength, nullptr, 0, flags, 1);
}

int KvXCrypt_EncryptUpdate(KvXCryptHandle* handle, const unsigned char* in, uint64_t inLength,
                           unsigned char* out, int* outLength, int) {
    if (int rc = KVX_CHECK_KEY(handle)) return rc;
    if (!outLength || !kvxCryptFitsInt(inLength) || (inLength && (!in || !out))) return KVX_ERR_BAD_ARGUMENT;
    auto* key = static_cast<KvXCryptSymKey*>(handle->object);
    // A block cipher may write more than this call brought in, as it also puts out bytes held from
    // earlier. With 15 bytes held, 17 more give 32, so out needs room for inLength plus one block
    // less a byte.
    if (!EVP_EncryptUpdate(key->context, out, outLength, in, static_cast<int>(inLength)))
        return KVX_CIPHER_FAIL("EncryptUpdate failed", KVX_ERR_ENCRYPT);
    return KVX_OK;
}

int KvXCrypt_EncryptFinal(KvXCryptHandle* handle, unsigned char* tag, int tagCapacity, unsigned char* out,
                          int* outLength, int flags) {
    if (int rc = KVX_CHECK_KEY(handle)) return rc;
    if (!out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    auto* key = static_cast<KvXCryptSymKey*>(handle->object);
    EVP_CIPHER_CTX* context = key->context;
    // Tested before the real final step, so an incomplete block is reported as a bad argument and
    // the context stays as it was; more data can still be added.
    if ((flags & KVX_CIPHER_NO_PADDING) && encryptionHasPartialBlock(context)) return KVX_ERR_BAD_ARGUMENT;
    if (!EVP_EncryptFinal_ex(context, out, outLength))
        return KVX_CIPHER_FAIL("EncryptFinal failed", KVX_ERR_ENCRYPT);
    if (!isGcm(context)) return KVX_OK;
    // The tag goes to its own buffer when that holds all 16 bytes. A smaller or missing buffer is
    // not an error: the tag then follows the ciphertext in out.
    const bool tagApart = tag && tagCapacity >= kGcmTagLength;
    if (isTokenKey(context)) {
        // A token cipher ends its final output with the tag.
        if (tagApart && *outLength >= kGcmTagLength) {
            *outLength -= kGcmTagLength;
            std::memcpy(tag, out + *outLength, kGcmTagLength);
        }
        return KVX_OK;
    }
    unsigned char computed[kGcmTagLength];
    // OpenSSL has the tag ready after the final step, so this cannot move above it.
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kGcmTagLength, computed) <= 0)
        return KVX_CIPHER_FAIL("EncryptFinal failed", KVX_ERR_ENCRYPT);
    KVLOG_DUMP(KVLOG_DEBUG, "rtag", computed, kGcmTagLength);
    if (tagApart) {
        std::memcpy(tag, computed, kGcmTagLength);
    } else {
        // This path needs 16 further bytes of room in out. GCM's final step itself writes nothing,
        // so outLength goes from 0 to 16.
        std::memcpy(out + *outLength, computed, kGcmTagLength);
        *outLength += kGcmTagLength;
    }
    return KVX_OK;
}

/* ---- Decryption ---- */

int KvXCrypt_DecryptInit(KvXCryptHandle* handle, const unsigned char* iv, const unsigned char* aad,
                         int aadLength, const unsigned char* tag, int tagLength, int flags) {
    if (int rc = KVX_CHECK_KEY(handle)) return rc;
    // Checked while still signed: widened to 64 bits, -1 would turn into a huge length.
    if (aadLength < 0) return KVX_ERR_BAD_ARGUMENT;
    return cipherInit(handle, iv, aad, static_cast<uint64_t>(aadLength), tag, tagLength, flags, 0);
}

int KvXCrypt_DecryptUpdate(KvXCryptHandle* handle, const unsigned char* in, int inLength, unsigned char* out,
                           int* outLength, int) {
    if (int rc = KVX_CHECK_KEY(handle)) return rc;
    if (!outLength || inLength < 0 || (inLength && (!in || !out))) return KVX_ERR_BAD_ARGUMENT;
    auto* key = static_cast<KvXCryptSymKey*>(handle->object);
    // With padding on, a block cipher holds back the last full block, since it may be padding: 32
    // bytes of AES-CBC give 16 here and the rest at the final step. GCM plaintext comes out before
    // its tag is compared, so it must not be relied on until KvXCrypt_DecryptFinal succeeds.
    if (!EVP_DecryptUpdate(key->context, out, outLength, in, inLength))
        return KVX_CIPHER_FAIL("DecryptUpdate failed", KVX_ERR_DECRYPT);
    return KVX_OK;
}

int KvXCrypt_DecryptFinal(KvXCryptHandle* handle, unsigned char* out, int* outLength, int flags) {
    if (int rc = KVX_CHECK_KEY(handle)) return rc;
    if (!out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    auto* key = static_cast<KvXCryptSymKey*>(handle->object);
    // Padding and the GCM tag are checked in this call, so a wrong key, altered data or a wrong
    // tag can surface here.
    if (!EVP_DecryptFinal_ex(key->context, out, outLength)) {
        // No trial copy is needed as in encryption, because the error reason tells an incomplete
        // block apart. Ciphertext of 20 bytes without padding ends here as a bad argument.
        if ((flags & KVX_CIPHER_NO_PADDING) && failedOnPartialBlock()) {
            ERR_clear_error();
            return KVX_ERR_BAD_ARGUMENT;
        }
        return KVX_CIPHER_FAIL("DecryptFinal failed", KVX_ERR_DECRYPT);
    }
    return KVX_OK;
}
