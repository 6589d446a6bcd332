// The shared key: SHA-1 of the key source as Base64 text, stretched by PBKDF2 into a
// three-key 3DES key and vector (CBC, PKCS#7 padding).
#include "ServerKey.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "KvBlobWrapper.h"
#include "KvCryptOwners.h"
#include "KvCryptString.h"
#include "Secret.h"

namespace {

// Derives one symmetric key from a guid, a word, a join text and a salt, and uses it to issue a
// challenge with its expected response or to decrypt a message. Both entry points build the key
// text first, then the salt, and hand them to the cipher with the same iteration count, cipher and
// mode, which must stay equal for one to open what the other made. Nothing is cached: the settings
// are read from the environment on every call.
constexpr const char* kDefaultGuid = "3F2A9C71-5B0D-4E8A-9C36-71D2E4B85A10";
constexpr const char* kDefaultWord = "KalmoraSoftCert";
constexpr const char* kDefaultJoin = "Kv";
constexpr const char* kDefaultSalt = "4B616C6D6F726131";
constexpr int kCipher3Des = 2;
constexpr int kModeCbc = 0x20;
constexpr uint64_t kIterations = 1;

// A variable that is set but empty counts as unset. The result points into the environment or at a
// constant, so it must not be freed, nor kept across a change of that variable.
const char* setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// The quotes are part of the hashed text: guid G, word W and join Kv give "G"Kv"W". The key is the
// Base64 text of the digest, not its raw bytes, and is assigned only when every step succeeded.
int keyText(const char* guid, const char* word, Kalmora::WipedString& key) {
    Kalmora::WipedString source = std::string("\"") + guid + "\"" +
                                  setting("KALMORA_SERVER_AUTH_JOIN", kDefaultJoin) + "\"" + word + "\"";
    KvXCryptHandle* hash = nullptr;
    int rc = KvXCrypt_HashInit(&hash, KVX_HASH_SHA1_ALT);
    if (rc == 0)
        rc = KvXCrypt_HashUpdate(hash, reinterpret_cast<const unsigned char*>(source.data()), source.size(),
                                 0);
    KvBlobWrapper digest;
    // The final step frees the hash handle on success only.
    if (rc == 0) rc = KvXCrypt_HashFinal(hash, 0, digest.get());
    if (rc != 0) KvXCryptFreeHandle(hash);
    KvBlobWrapper text;
    if (rc == 0) rc = KvXCrypt_EncodeEx(digest.c_str(), digest.length(), text.get(), nullptr);
    if (rc == 0) key = reinterpret_cast<const char*>(text.c_str());
    Kalmora::wipe(text->data, text.length());
    return rc;
}

// The setting is hex text, two digits to a byte: the 16 digits of the default give 8 bytes of
// salt. Text the decoder rejects ends the caller's work with its code.
int saltBytes(Kalmora::WipedBytes& salt) {
    const char* hex = setting("KALMORA_SERVER_AUTH_SALT", kDefaultSalt);
    unsigned char* raw = nullptr;
    int length = 0;
    int rc = KvXCrypt_HexDecode(hex, static_cast<int>(std::strlen(hex)), &raw, &length);
    kvx_mem_ptr<unsigned char> owned(raw);
    if (rc == 0) salt.assign(raw, raw + length);
    return rc;
}

// Encrypts the decimal digits, not the four bytes of the integer: 1205 goes in as the 4 characters
// "1205". out is written only on success.
int encryptNumber(const Kalmora::WipedString& key, const Kalmora::WipedBytes& salt, uint32_t number,
                  char** out) {
    const std::string plain = std::to_string(number);
    void* cipher = nullptr;
    uint64_t length = 0;
    int rc = KvCrypt_SymmetricEncrypt(key.c_str(), reinterpret_cast<const unsigned char*>(plain.data()),
                                      plain.size(), salt.data(), salt.size(), kIterations, nullptr,
                                      kCipher3Des, kModeCbc, &cipher, &length);
    kvx_mem_ptr<void> owned(cipher);
    KvBlobWrapper text;
    if (rc == 0) rc = KvXCrypt_EncodeEx(static_cast<unsigned char*>(cipher), length, text.get(), nullptr);
    // Releasing passes the buffer to the caller, who must free it; otherwise the wrapper would
    // free it on return.
    if (rc == 0) *out = reinterpret_cast<char*>(text.release());
    return rc;
}

}  // namespace

const char* kvServerKeyGuid() {
    return setting("KALMORA_SERVER_AUTH_GUID", kDefaultGuid);
}

const char* kvServerKeyWord() {
    return setting("KALMORA_SERVER_AUTH_WORD", kDefaultWord);
}

// Both outputs are set together or not at all, and the caller then owns the two texts. The
// successor is unsigned arithmetic, so 4294967295 is followed by 0.
int kvServerKeyChallenge(char** challenge, char** response) {
    if (challenge == nullptr || response == nullptr) return KVX_ERR_BAD_ARGUMENT;
    Kalmora::WipedString key;
    Kalmora::WipedBytes salt;
    int rc = keyText(kvServerKeyGuid(), kvServerKeyWord(), key);
    if (rc == 0) rc = saltBytes(salt);
    if (rc != 0) return rc;
    // From the system's secure source: a time-seeded number would let anyone who knows the
    // second predict the challenge.
    uint32_t number = 0;
    if (getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) return KVX_ERR_GENERAL;
    // The page answers with the encryption of the next number.
    const uint32_t expected = number + 1;
    char* first = nullptr;
    char* second = nullptr;
    rc = encryptNumber(key, salt, number, &first);
    if (rc == 0) rc = encryptNumber(key, salt, expected, &second);
    // The first text may already exist when the second encryption fails, so both are freed here.
    if (rc != 0) {
        KvCryptMemFree(first);
        KvCryptMemFree(second);
        return rc;
    }
    *challenge = first;
    *response = second;
    return 0;
}

// guid and word come from the caller, while the join text and salt still come from the settings,
// so these must match the ones used for encryption.
int kvServerKeyDecrypt(const char* guid, const char* word, const unsigned char* cipher, uint64_t length,
                       char** plain) {
    if (guid == nullptr || word == nullptr || cipher == nullptr || plain == nullptr)
        return KVX_ERR_BAD_ARGUMENT;
    Kalmora::WipedString key;
    Kalmora::WipedBytes salt;
    int rc = keyText(guid, word, key);
    if (rc == 0) rc = saltBytes(salt);
    if (rc != 0) return rc;
    void* out = nullptr;
    uint64_t outLength = 0;
    rc = KvCrypt_SymmetricDecrypt(key.c_str(), cipher, length, salt.data(), salt.size(), kIterations, nullptr,
                                  kCipher3Des, kModeCbc, &out, &outLength);
    kvx_mem_ptr<void> owned(out);
    if (rc != 0) return rc;
    auto* text = static_cast<char*>(KvCryptMemAlloc(outLength + 1));
    if (text == nullptr) return KVX_ERR_MEMORY;
    std::memcpy(text, out, outLength);
    // Must follow the copy and precede the owner's release, so that the freed buffer no longer
    // holds the plaintext.
    Kalmora::wipe(out, outLength);
    *plain = text;
    return 0;
}
