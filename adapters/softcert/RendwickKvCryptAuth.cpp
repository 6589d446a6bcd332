// Server authentication: the adapter hands out an encrypted random number and expects the
// encryption of the number derived from it. The key comes from values shared with the
// bank's side; they are settings (defaults below), never printed or logged.
//   KALMORA_SERVER_AUTH_GUID  the 36-character GUID text of the key source
//   KALMORA_SERVER_AUTH_WORD  the 15-character word of the key source
//   KALMORA_SERVER_AUTH_JOIN  the two letters between them
//   KALMORA_SERVER_AUTH_SALT  the 8-byte salt as 16 hexadecimal digits
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "KvCryptString.h"
#include "RendwickKvCrypt.h"
#include "Secret.h"
#include "SoftCertText.h"

extern "C" {
char ServerAuth[48] = {};
char ServerResponse[40] = {};
int bInitial = 0;
}

namespace {

using SoftCert::LibraryMemory;

constexpr const char* kDefaultGuid = "3F2A9C71-5B0D-4E8A-9C36-71D2E4B85A10";
constexpr const char* kDefaultWord = "KalmoraSoftCert";
constexpr const char* kDefaultJoin = "Kv";
constexpr const char* kDefaultSalt = "4B616C6D6F726131";
constexpr size_t kKeptChars = 39;
constexpr int kCipher3Des = 2;
constexpr int kModeCbc = 0x20;
constexpr uint64_t kIterations = 1;

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// SHA-1 of the key source, as Base64 without line breaks.
int keyText(Kalmora::WipedString& key) {
    Kalmora::WipedString source = "\"" + setting("KALMORA_SERVER_AUTH_GUID", kDefaultGuid) + "\"" +
                                  setting("KALMORA_SERVER_AUTH_JOIN", kDefaultJoin) + "\"" +
                                  setting("KALMORA_SERVER_AUTH_WORD", kDefaultWord) + "\"";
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

// The number's decimal text under the shared key, as Base64 without line breaks.
int encryptNumber(const Kalmora::WipedString& key, const Kalmora::WipedBytes& salt, uint32_t number,
                  char** out) {
    const std::string plain = std::to_string(number);
    void* cipher = nullptr;
    uint64_t length = 0;
    int rc = KvCrypt_SymmetricEncrypt(key.c_str(), reinterpret_cast<const unsigned char*>(plain.data()),
                                      plain.size(), salt.data(), salt.size(), kIterations, nullptr,
                                      kCipher3Des, kModeCbc, &cipher, &length);
    LibraryMemory<unsigned char> owned(static_cast<unsigned char*>(cipher));
    KvBlobWrapper text;
    if (rc == 0) rc = KvXCrypt_EncodeEx(owned.get(), length, text.get(), nullptr);
    if (rc == 0) *out = reinterpret_cast<char*>(text.release());
    return rc;
}

int saltBytes(Kalmora::WipedBytes& salt) {
    const std::string hex = setting("KALMORA_SERVER_AUTH_SALT", kDefaultSalt);
    unsigned char* raw = nullptr;
    int length = 0;
    int rc = KvXCrypt_HexDecode(hex.c_str(), static_cast<int>(hex.size()), &raw, &length);
    LibraryMemory<unsigned char> owned(raw);
    if (rc == 0) salt.assign(raw, raw + length);
    return rc;
}

void keep(char* target, size_t size, const char* text) {
    std::strncpy(target, text, std::min(kKeptChars, size - 1));
    target[size - 1] = '\0';
}

}  // namespace

extern "C" {

int GetM(char** challenge, char** response) {
    if (challenge == nullptr || response == nullptr) return KVX_ERR_BAD_ARGUMENT;
    Kalmora::WipedString key;
    Kalmora::WipedBytes salt;
    int rc = keyText(key);
    if (rc == 0) rc = saltBytes(salt);
    if (rc != 0) return rc;
    // A generator of this copy alone, seeded with the time in seconds and drawn over its whole
    // range; the process's rand() state stays the daemon's.
    std::mt19937 generator(static_cast<uint32_t>(std::time(nullptr)));
    const uint32_t number = generator();
    // The page answers with the encryption of the next number.
    const uint32_t expected = number + 1;
    char* first = nullptr;
    char* second = nullptr;
    rc = encryptNumber(key, salt, number, &first);
    if (rc == 0) rc = encryptNumber(key, salt, expected, &second);
    if (rc != 0) {
        KvCryptMemFree(first);
        KvCryptMemFree(second);
        return rc;
    }
    *challenge = first;
    *response = second;
    return 0;
}

char* GetServerAuth(void) {
    char* challenge = nullptr;
    char* response = nullptr;
    rtn = giErrno = GetM(&challenge, &response);
    if (rtn != 0) return nullptr;
    keep(ServerAuth, sizeof(ServerAuth), challenge);
    keep(ServerResponse, sizeof(ServerResponse), response);
    KvCryptMemFree(challenge);
    KvCryptMemFree(response);
    return newMem(ServerAuth);
}

int VerifyServerResponse(const char* response) {
    rtn = KVCRYPT_SERVER_RESPONSE;
    if (ServerResponse[0] != '\0' && response != nullptr && std::strcmp(response, ServerResponse) == 0) {
        rtn = 0;
        bInitial = 1;
    }
    return giErrno = rtn;
}

}  // extern "C"
