// Signing with a nonce and the transaction MAC over nonce and signature, the server
// challenge, and the decryption of the page's advanced-reader list. The MAC key comes from
// two settings and lives only within one computation:
//   KALMORA_MAC_AKEY, KALMORA_MAC_BKEY  64 hexadecimal digits each; the key is their XOR
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvBlobWrapper.h"
#include "KvCryptString.h"
#include "KvXGPKICrypt.h"
#include "PageInput.h"
#include "RendwickVOZECrypt.h"
#include "Secret.h"
#include "ServerKey.h"
#include "Tool.h"
#include "ToolText.h"
#include "kvlog.h"

namespace {

// Length of the key and of each half: 64 hexadecimal digits make 32 bytes, which is the key size
// AES-256 requires.
constexpr size_t kMacKeyBytes = 32;
constexpr int kCipherAes256 = 7;
constexpr int kModeCbc = 0x20;
// The AES block size, which CBC requires as the length of its initial vector.
constexpr int kIvBytes = 16;
constexpr size_t kKeptChars = 39;
constexpr int kBase64Data = 0x2;
// Either this bit or kBase64Data marks the page's data as Base64: flags of 0x2, 0x1000 or 0x1002
// all lead to decoding in VOZE_SignDataUpdateEx.
constexpr int kBase64Update = 0x1000;

// One half of the MAC key from its setting; 5005 when unset or not 32 bytes of hex.
int macKeyHalf(const char* name, Kalmora::WipedBytes& half) {
    // half is filled only when the result is 0. A setting of 62 digits decodes without error to 31
    // bytes and is then refused by the length check.
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return KVX_ERR_BAD_ARGUMENT;
    unsigned char* bytes = nullptr;
    int length = 0;
    int rc = KvXCrypt_HexDecode(text, static_cast<int>(std::strlen(text)), &bytes, &length);
    if (rc == 0 && static_cast<size_t>(length) == kMacKeyBytes) half.assign(bytes, bytes + length);
    if (rc == 0 && static_cast<size_t>(length) != kMacKeyBytes) rc = KVX_ERR_BAD_ARGUMENT;
    // The decoder's buffer holds half of the key, so it is wiped before it is freed, also when the
    // length was wrong.
    if (bytes != nullptr) Kalmora::wipe(bytes, static_cast<size_t>(length));
    KvCryptMemFree(bytes);
    return rc;
}

int sha256(const std::string& data, KvBlobWrapper& digest) {
    KvXCryptHandle* hash = nullptr;
    int rc = KvXCrypt_HashInit(&hash, KVX_HASH_SHA256);
    if (rc != 0) return rc;
    rc = KvXCrypt_HashUpdate(hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0);
    // The final step frees the handle on success only.
    if (rc == 0) rc = KvXCrypt_HashFinal(hash, 0, digest.get());
    if (rc != 0) KvXCryptFreeHandle(hash);
    return rc;
}

// The signature on one line, its MAC into TMAC, and the answer: a copy of the line when the
// MAC was made. Takes the signature text.
char* withMac(const KvBlobWrapper& nonce, char* signature, const char* caller) {
    // The MAC is made over this one-line form, the very text that the page receives, so whoever
    // checks it must use the answer unchanged.
    char* line = get_string(signature);
    KvCryptMemFree(signature);
    if (line == nullptr) return vozeFinish(KVX_ERR_MEMORY);
    const uint64_t length = std::strlen(line);
    kvlog(KVLOG_DEBUG, 0, "%s %d %s tmpSig = '%s', len = %d", KVLOG_SOURCE, __LINE__, caller, line,
          static_cast<int>(length));
    // Clearing first means that a failed MAC leaves an empty text and not the previous one.
    // CreateMAC also relies on these zeros for the terminator.
    std::memset(TMAC, 0, sizeof TMAC);
    rtn = CreateMAC(nonce.c_str(), nonce.length(), line, length, TMAC);
    if (rtn == 0) return line;
    // A signature without its MAC is not handed out. The line is freed with std::free, the
    // signature above with KvCryptMemFree; the two must not be mixed.
    std::free(line);
    return nullptr;
}

// Gives the decoded bytes, which are what the MAC covers, not the nonce's text. A null or empty
// nonce is an error, not an empty value.
int decodeNonce(const char* nonce, KvBlobWrapper& bytes) {
    if (isEmpty(nonce)) return KVX_ERR_BAD_ARGUMENT;
    return KvXCrypt_Decode(nonce, std::strlen(nonce), bytes.get(), nullptr);
}

using OneShot = char* (*)(const char*, const char*, const char*, int, int);

char* signWithNonce(const char* pin, const char* data, const char* codePage, const char* nonce, int flags,
                    int hashFlag, OneShot sign, const char* caller) {
    KvBlobWrapper nonceBytes;
    // A bad nonce ends the call before any PIN dialog or signature.
    if (int rc = decodeNonce(nonce, nonceBytes)) return vozeFinish(rc);
    char* signature = sign(pin, data, codePage, flags, hashFlag);
    // The signing function has reported its own error by now. withMac is not reached, so TMAC is
    // not cleared on this path and belongs to this call only if the answer is not null.
    if (signature == nullptr) return nullptr;
    return withMac(nonceBytes, signature, caller);
}

// Copies at most 39 characters, or fewer if the array is smaller. strncpy adds no terminator when
// it cuts a text; the zeros set before and the size - 1 limit provide it.
void keep(char* target, size_t size, const char* text) {
    std::memset(target, 0, size);
    std::strncpy(target, text, std::min(kKeptChars, size - 1));
}

}  // namespace

extern "C" {

char* VOZE_SignDataEx(const char* pin, const char* data, const char* codePage, const char* nonce, int flags,
                      int hashFlag) {
    return signWithNonce(pin, data, codePage, nonce, flags, hashFlag, VOZE_SignData, "VOZE_SignDataEx");
}

char* VOZE_PureSignEx(const char* pin, const char* data, const char* codePage, const char* nonce, int flags,
                      int hashFlag) {
    return signWithNonce(pin, data, codePage, nonce, flags, hashFlag, VOZE_PureSign, "VOZE_PureSignEx");
}

char* VOZE_SignDataUpdateEx(const char* data, const char*, const char* nonce, int flags, int hashFlag) {
    rtn = KVX_ERR_GENERAL;
    if (isEmpty(data) || isEmpty(nonce)) return vozeFinish(KVX_ERR_BAD_ARGUMENT);
    Kalmora::WipedBytes bytes;
    // The data is decoded or copied into a buffer that is wiped when it goes out of scope, on the
    // error exits below too.
    if (int rc = Kalmora::pageBytes(data, (flags & (kBase64Data | kBase64Update)) != 0, bytes))
        return vozeFinish(rc);
    KvBlobWrapper nonceBytes;
    if (int rc = decodeNonce(nonce, nonceBytes)) return vozeFinish(rc);
    char* signature = nullptr;
    // Works on the shared vozeCtx, so the steps of two signatures must not be interleaved.
    rtn = KvVOZE_SignUpdate(&vozeCtx, bytes.data(), bytes.size(), flags, hashFlag, &signature);
    if (rtn != 0) {
        KvCryptMemFree(signature);
        return nullptr;
    }
    return withMac(nonceBytes, signature, "VOZE_SignDataUpdateEx");
}

const char* GetTMAC(void) {
    return TMAC;
}

// The MAC is SHA-256 over nonce and signature, encrypted with AES-256-CBC and encoded as text. out
// must be as large as TMAC and zeroed by the caller, since the copy at the end writes no
// terminator.
int CreateMAC(const unsigned char* nonce, uint64_t nonceLength, const char* signature,
              uint64_t signatureLength, char* out) {
    rtn = KVX_ERR_GENERAL;
    if ((nonce == nullptr && nonceLength > 0) || signature == nullptr || out == nullptr)
        return rtn = KVX_ERR_BAD_ARGUMENT;
    std::string joined(reinterpret_cast<const char*>(nonce), nonceLength);
    // The nonce bytes come first and the signature's characters follow without a separator: 16
    // bytes and 344 characters give 360 bytes to hash. The other side has to join them in the same
    // order.
    joined.append(signature, signatureLength);
    KvBlobWrapper digest;
    if ((rtn = sha256(joined, digest)) != 0) return rtn;
    KVLOG_DUMP(KVLOG_DEBUG, "Hash", digest.c_str(), digest.length());
    Kalmora::WipedBytes a;
    Kalmora::WipedBytes b;
    if ((rtn = macKeyHalf("KALMORA_MAC_AKEY", a)) != 0) return rtn;
    if ((rtn = macKeyHalf("KALMORA_MAC_BKEY", b)) != 0) return rtn;
    Kalmora::WipedBytes key(kMacKeyBytes);
    // Neither setting alone gives the key; each byte is the XOR of both halves, for example 0x5A
    // and 0x0F give 0x55.
    for (size_t i = 0; i < kMacKeyBytes; ++i) key[i] = a[i] ^ b[i];
    // The fixed vector makes the result depend only on nonce, signature and key, so it can be
    // computed again for comparison.
    const unsigned char iv[kIvBytes] = {};
    void* cipher = nullptr;
    uint64_t cipherLength = 0;
    rtn =
        KvCrypt_SymmetricEncryptEx(kCipherAes256, digest.c_str(), digest.length(), key.data(), key.size(), iv,
                                   kIvBytes, nullptr, 0, kModeCbc, 0, nullptr, 0, &cipher, &cipherLength);
    if (rtn != 0) return rtn;
    KvBlobWrapper text;
    rtn = KvXCrypt_Encode(static_cast<unsigned char*>(cipher), cipherLength, text.get(), nullptr);
    // Freed before the result is looked at, so a failed encoding does not leak it.
    KvCryptMemFree(cipher);
    if (rtn != 0) return rtn;
    // Longer text is cut to leave the last byte of TMAC at zero. The limit is TMAC's size and not
    // that of out, which is passed without a length.
    std::memcpy(out, text.c_str(), std::min<uint64_t>(text.length(), sizeof TMAC - 1));
    std::printf("cstrMAC = %s\n", out);
    return rtn;
}

int GetM(char** challenge, char** response) {
    return kvServerKeyChallenge(challenge, response);
}

// Keeps challenge and expected response for VerifyServerResponse but returns the challenge alone.
// The page gets the kept copy, which keep() limits to 39 characters.
char* GetServerAuth(void) {
    char* challenge = nullptr;
    char* response = nullptr;
    if (GetM(&challenge, &response) != 0) return nullptr;
    keep(ServerAuth, sizeof ServerAuth, challenge);
    keep(ServerResponse, sizeof ServerResponse, response);
    KvCryptMemFree(challenge);
    KvCryptMemFree(response);
    return newMem(ServerAuth);
}

int VerifyServerResponse(const char* response) {
    rtn = KVVOZE_BAD_RESPONSE;
    // The test for an empty kept response refuses all input until GetServerAuth has stored one;
    // otherwise an empty text would match. A mismatch leaves bInitial as it was.
    if (ServerResponse[0] != '\0' && response != nullptr && std::strcmp(response, ServerResponse) == 0) {
        rtn = 0;
        bInitial = 1;
    }
    return rtn;
}

int DecryptMessage(const char* guid, const char* word, const unsigned char* cipher, uint64_t length,
                   char** plain) {
    return kvServerKeyDecrypt(guid, word, cipher, length, plain);
}

}  // extern "C"
