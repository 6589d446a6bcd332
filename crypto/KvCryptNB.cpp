/* Legacy NB formats: a fixed path through each DER file is walked by tag
 * number; the SecUser key is two-key Triple-DES under a SHA-1 of the password
 * and becomes a PKCS#12 with the user's certificate. */
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptNB.h"
#include "KvCryptPKCS12.h"
#include "SK.h"
#include "Secret.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kSequence = 16;
constexpr int kPrintable = 19;
constexpr int kEnumerated = 10;
constexpr int kBitString = 3;
constexpr int kOctetString = 4;
constexpr int kInteger = 2;
constexpr int kGeneralizedTime = 24;
constexpr int kEnter = 0;
constexpr int kSkip = 1;
constexpr int kFormatError = -1;

/* The decryption works in a buffer of this size and on whole blocks. */
constexpr int kMaxEncryptedKey = 1024;
constexpr int kDesBlock = 8;

struct Step {
    int tag;
    int skip;
    bool extendedOnly;
};

/* Up to the certificate element, which is taken whole. */
constexpr Step kCertPath[] = {
    {kSequence, kEnter, false}, {kPrintable, kSkip, false}, {kEnumerated, kSkip, false},
    {kSequence, kSkip, false},  {kSequence, kSkip, false},  {kSequence, kEnter, false},
    {kSequence, kSkip, true},   {kSequence, kEnter, false}, {kSequence, kSkip, false},
    {kBitString, kSkip, false}, {kSequence, kSkip, false},
};

/* Up to the OCTET STRING of the encrypted key, which is entered. */
constexpr Step kSecUserPath[] = {
    {kSequence, kEnter, false},       {kSequence, kEnter, false},      {kPrintable, kSkip, false},
    {kInteger, kSkip, false},         {kSequence, kSkip, false},       {kSequence, kSkip, false},
    {kSequence, kSkip, false},        {kEnumerated, kSkip, false},     {kPrintable, kSkip, false},
    {kSequence, kSkip, false},        {kOctetString, kSkip, false},    {kSequence, kEnter, false},
    {kSequence, kSkip, true},         {kSequence, kEnter, false},      {kPrintable, kEnter, false},
    {kGeneralizedTime, kSkip, false}, {kEnumerated, kSkip, false},     {kBitString, kSkip, false},
    {kEnumerated, kSkip, false},      {KVX_NB_ANY_TAG, kEnter, false}, {kSequence, kEnter, false},
    {kSequence, kSkip, false},        {kOctetString, kEnter, false},
};

/* Walks the path from cursor; the content length of the last step goes out. */
template <std::size_t N>
int walk(const Step (&path)[N], bool extended, const uint8_t** cursor, const uint8_t* end,
         int* contentLength) {
    for (const Step& step : path) {
        if (step.extendedOnly && !extended) continue;
        if (checkNBFormat(cursor, static_cast<int>(end - *cursor), step.tag, step.skip, contentLength))
            return kFormatError;
    }
    return 0;
}

/* Two-key Triple-DES CBC decryption of whole blocks, no padding removed, on
 * the DES core of our own software cipher engine; on return the IV holds the
 * last input block. */
int cbc_decrypt_2k(const uint8_t key[16], uint8_t iv[8], uint8_t* out, const uint8_t* in, int length) {
    SK_CTX ctx = {};
    unsigned long written = static_cast<unsigned long>(length);
    bool ok = SK_DecryptInit(&ctx, SK_CKM_DES3_CBC, key, 16) == SK_CKR_OK;
    if (ok) {
        std::memcpy(ctx.chain, iv, kDesBlock);
        ok = SK_DecryptUpdate(&ctx, in, static_cast<unsigned long>(length), out, &written) == SK_CKR_OK &&
             written == static_cast<unsigned long>(length);
    }
    Kalmora::wipe(&ctx, sizeof ctx);  // the key schedule
    if (!ok) return KVX_ERR_DECODE_KEY;
    std::memcpy(iv, in + length - kDesBlock, kDesBlock);
    return 0;
}

/* SHA-1 of the password through the library's hash functions. */
int passwordDigest(const char* password, unsigned char digest[20]) {
    KvXCryptHandle* hash = nullptr;
    if (int rc = KvXCrypt_HashInit(&hash, KVX_HASH_SHA1)) return rc;
    kvx_handle_ptr owner(hash);
    if (int rc = KvXCrypt_HashUpdate(hash, reinterpret_cast<const unsigned char*>(password),
                                     std::strlen(password), 0))
        return rc;
    KvXCryptBlob blob = {20, digest};
    if (int rc = KvXCrypt_HashFinal(hash, 0, &blob)) return rc;
    owner.release();  // a successful final releases the hash handle
    return 0;
}

/* The content of the INTEGER at the cursor, walking within [*cursor, end). */
int takeInteger(const uint8_t** cursor, const uint8_t* end, const uint8_t** value, int* length) {
    if (checkNBFormat(cursor, static_cast<int>(end - *cursor), kInteger, kEnter, length)) return kFormatError;
    *value = *cursor;
    *cursor += *length;
    return 0;
}

}  // namespace

int kvxasn1_get_length(const uint8_t** cursor, int* indefinite, uint64_t* length, int remaining) {
    const uint8_t* p = *cursor;
    if (remaining < 1) return 0;
    const uint8_t first = *p++;
    --remaining;
    *indefinite = 0;
    if (first == 0x80) {
        *indefinite = 1;
        *length = 0;
    } else if (first < 0x80) {
        *length = first;
    } else {
        int count = first & 0x7F;
        // Lengths beyond 32 bits cannot describe an input we are given.
        if (count > 4 || count > remaining) return 0;
        uint64_t value = 0;
        while (count-- > 0) value = (value << 8) | *p++;
        *length = value;
    }
    *cursor = p;
    return 1;
}

int kvxASN1_get_object(const uint8_t** cursor, uint64_t* contentLength, int* tag, int* cls,
                       uint64_t remaining) {
    const uint8_t* p = *cursor;
    if (remaining < 1) return KVX_ASN1_ERROR;
    const uint8_t identifier = *p++;
    --remaining;
    int number = identifier & 0x1F;
    if (number == 0x1F) {
        number = 0;
        uint8_t byte;
        do {
            if (remaining < 1 || number > (0x7FFFFFFF >> 7)) return KVX_ASN1_ERROR;
            byte = *p++;
            --remaining;
            number = (number << 7) | (byte & 0x7F);
        } while (byte & 0x80);
    }
    int indefinite = 0;
    const int lengthRemaining = remaining > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(remaining);
    if (!kvxasn1_get_length(&p, &indefinite, contentLength, lengthRemaining)) return KVX_ASN1_ERROR;
    *tag = number;
    *cls = identifier & 0xC0;
    *cursor = p;
    return (identifier & KVX_ASN1_CONSTRUCTED) | (indefinite ? KVX_ASN1_INDEFINITE : 0);
}

int checkNBFormat(const uint8_t** cursor, int remaining, int tag, int skip, int* contentLength) {
    if (remaining <= 0) return kFormatError;
    const uint8_t* p = *cursor;
    uint64_t length = 0;
    int number = 0, cls = 0;
    if (kvxASN1_get_object(&p, &length, &number, &cls, static_cast<uint64_t>(remaining)) & KVX_ASN1_ERROR)
        return kFormatError;
    if (tag != KVX_NB_ANY_TAG && number != tag) return kFormatError;
    // The content must lie within the input, whatever the parent says.
    const uint64_t left = static_cast<uint64_t>(remaining - (p - *cursor));
    if (length > left) return kFormatError;
    *contentLength = static_cast<int>(length);
    *cursor = skip > 0 ? p + length : p;
    return 0;
}

int KvXCrypt_NBCert2X509Cert(const unsigned char* nb, int length, int extended, void** out, int* outLength) {
    if (!nb || length <= 0 || !out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    const uint8_t* cursor = nb;
    const uint8_t* end = nb + length;
    int content = 0;
    if (walk(kCertPath, extended > 0, &cursor, end, &content)) return kFormatError;
    const uint8_t* start = cursor;
    if (checkNBFormat(&cursor, static_cast<int>(end - cursor), kSequence, kSkip, &content))
        return kFormatError;
    const std::size_t whole = static_cast<std::size_t>(cursor - start);
    void* copy = KvCryptMemAlloc(whole);
    if (!copy) return KVX_ERR_MEMORY;
    std::memcpy(copy, start, whole);
    *out = copy;
    *outLength = static_cast<int>(whole);
    return 0;
}

int KvXCrypt_NBSecUser2PFX(const unsigned char* secUser, int length, const char* password,
                           KvXCryptHandle* cert, int extended, void** out, int* outLength) {
    if (!secUser || length <= 0 || !password || !*password || !out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    KvXCryptInitialize();
    Kalmora::WipedBytes digest(20);
    if (int rc = passwordDigest(password, digest.data())) return rc;

    const uint8_t* cursor = secUser;
    const uint8_t* end = secUser + length;
    int encryptedLength = 0;
    if (walk(kSecUserPath, extended > 0, &cursor, end, &encryptedLength)) return kFormatError;
    // Whole blocks that fit the working buffer; anything else is not a key.
    if (encryptedLength <= 0 || encryptedLength > kMaxEncryptedKey || encryptedLength % kDesBlock)
        return KVX_ERR_DECODE_KEY;

    Kalmora::WipedBytes decrypted(kMaxEncryptedKey);
    unsigned char* plain = decrypted.data();
    unsigned char iv[kDesBlock];
    std::memcpy(iv, digest.data() + 16, 4);
    std::memcpy(iv + 4, digest.data() + 16, 4);
    if (int rc = cbc_decrypt_2k(digest.data(), iv, plain, cursor, encryptedLength)) return rc;
    if (plain[0] != 0x30) return KVX_ERR_DECODE_KEY;

    const uint8_t* key = plain;
    const uint8_t* keyEnd = plain + encryptedLength;
    int skipped = 0;
    if (checkNBFormat(&key, static_cast<int>(keyEnd - key), kSequence, kEnter, &skipped) ||
        checkNBFormat(&key, static_cast<int>(keyEnd - key), kInteger, kSkip, &skipped) ||
        checkNBFormat(&key, static_cast<int>(keyEnd - key), kInteger, kSkip, &skipped))
        return kFormatError;
    const uint8_t *p = nullptr, *q = nullptr;
    int pLength = 0, qLength = 0;
    if (takeInteger(&key, keyEnd, &p, &pLength) || takeInteger(&key, keyEnd, &q, &qLength))
        return kFormatError;

    static const unsigned char kExponent[] = {0x01, 0x00, 0x01};
    KvXCryptHandle* built = nullptr;
    if (KvXCrypt_CreateRSAPrivateKey(p, static_cast<uint64_t>(pLength), q, static_cast<uint64_t>(qLength),
                                     kExponent, sizeof kExponent, 0, &built))
        return KVX_ERR_DECODE_KEY;
    kvx_handle_ptr rsa(built);
    // A key rebuilt from wrongly decrypted primes does not match the certificate.
    uint64_t pfxLength = 0;
    const int rc = KvXCrypt_ExportPKCS12(rsa.get(), cert, nullptr, 0, out, &pfxLength, password);
    if (rc == KVX_ERR_MEMORY) return rc;
    if (rc) return KVX_ERR_DECODE_KEY;
    *outLength = static_cast<int>(pfxLength);
    return 0;
}
