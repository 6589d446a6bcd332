/* Key wrap (RFC 3394, RFC 3217), CMAC, ECDH with the NIST concatenation KDF,
 * and the key transport of the library's own format to a certificate holder. */
#include <openssl/cmac.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "KvCryptCert.h"
#include "KvCryptExchange.h"
#include "KvCryptKey.h"
#include "KvCryptLib.h"
#include "KvCryptWrap.h"
#include "Secret.h"

namespace {

using Bytes = std::vector<unsigned char>;
using CipherCtxPtr = kvx_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using CmacCtxPtr = kvx_ptr<CMAC_CTX, CMAC_CTX_free>;
using EcKeyPtr = kvx_ptr<EC_KEY, EC_KEY_free>;

/* A KvCryptMemAlloc buffer that holds key material: wiped before release. */
struct WipedMem {
    // Wiping covers exactly length bytes, so length has to be set to the true size as soon as data
    // is.
    unsigned char* data = nullptr;
    std::size_t length = 0;
    ~WipedMem() { reset(); }
    // The bytes must be wiped before the block goes back to the allocator. Clearing both fields
    // afterwards makes a second call harmless to the old block.
    void reset() {
        Kalmora::wipe(data, length);
        KvCryptMemFree(data);
        data = nullptr;
        length = 0;
    }
    // Hands the block over without wiping it; from here on the receiver answers for the key
    // material.
    unsigned char* release() {
        unsigned char* p = data;
        data = nullptr;
        length = 0;
        return p;
    }
};

/* Cipher ids of wrap and CMAC with the OpenSSL names and the key length. */
struct WrapRow {
    int id;
    // wrapName serves KvXCrypt_SymWrapKey and cbcName serves CMAC, so one row keeps both uses on
    // the same key length, counted in bytes.
    const char* wrapName;
    const char* cbcName;
    int keyLength;
};
constexpr WrapRow kWrapCiphers[] = {
    {KVX_CIPHER_3DES, "id-smime-alg-CMS3DESwrap", "DES-EDE3-CBC", 24},
    {KVX_CIPHER_AES128_ALT, "id-aes128-wrap", "aes-128-cbc", 16},
    {KVX_CIPHER_AES192, "id-aes192-wrap", "aes-192-cbc", 24},
    {KVX_CIPHER_AES256, "id-aes256-wrap", "aes-256-cbc", 32},
};

// The length of the AES-256 row, which the key transport uses for wrapping; the two have to change
// together.
constexpr int kTransportKekLength = 32;
constexpr int kTripleDesTwoKeyLength = 16;

/* The row and the key to use (a 16-byte Triple-DES key becomes K1 K2 K1):
 * 0, 5004 for an id outside the table, 5005 for a key of another length. */
int chooseCipher(int cipherId, const unsigned char* key, int keyLength, const WrapRow** row,
                 Kalmora::WipedBytes& used) {
    *row = nullptr;
    for (const WrapRow& r : kWrapCiphers)
        if (r.id == cipherId) *row = &r;
    // The id is judged before the key, so an unknown cipher is reported as not supported even when
    // the key is missing too.
    if (!*row) return KVX_ERR_NOT_SUPPORTED;
    if (!key) return KVX_ERR_BAD_ARGUMENT;
    // The first eight bytes are appended to the sixteen given, which makes the 24 bytes the
    // three-key cipher expects.
    if ((*row)->id == KVX_CIPHER_3DES && keyLength == kTripleDesTwoKeyLength) {
        used.assign(key, key + kTripleDesTwoKeyLength);
        used.insert(used.end(), key, key + 8);
        return KVX_OK;
    }
    // Keys are neither cut nor padded: 24 bytes for AES-256 are an error.
    if (keyLength != (*row)->keyLength) return KVX_ERR_BAD_ARGUMENT;
    used.assign(key, key + keyLength);
    return KVX_OK;
}

// An unchecked cast; callers first make sure that the handle holds a key.
EVP_PKEY* pkeyOf(KvXCryptHandle* handle) {
    return static_cast<EVP_PKEY*>(handle->object);
}

/* Length of the DER element at the start of in, header included; 0 when the
 * header is not a definite length of one or two length octets or the element
 * does not fit into the input. */
std::size_t leadingElementLength(const unsigned char* in, std::size_t length) {
    // Tag and first length byte must be there before in[1] is read.
    if (length < 2) return 0;
    std::size_t total;
    if (in[1] & 0x80) {
        // Only the forms a public key of our curves takes: 0x81 and one length byte.
        if (in[1] != 0x81 || length < 3) return 0;
        // Tag, 0x81 and the length byte make three header bytes: 30 81 9B gives 155 + 3 = 158. In
        // the short form, 30 59 gives 89 + 2 = 91.
        total = static_cast<std::size_t>(in[2]) + 3;
    } else {
        total = static_cast<std::size_t>(in[1]) + 2;
    }
    // An element that claims more bytes than the input has counts as unreadable, so callers may
    // use the result as an offset.
    return total <= length ? total : 0;
}

/* Bytes of the raw ECDH secret of an EC key: (field degree + 7) / 8, 0 when unknown. */
std::size_t secretLength(EVP_PKEY* key) {
    EcKeyPtr ec(kvxCryptEcKeyOf(key));
    const int degree = ec ? EC_GROUP_get_degree(EC_KEY_get0_group(ec.get())) : 0;
    // Rounds up to whole bytes: 256 bits give 32, and 521 bits give 66.
    return degree > 0 ? static_cast<std::size_t>((degree + 7) / 8) : 0;
}

}  // namespace

// Wraps when direction is not 0 and unwraps otherwise, with two updates: one to learn the size and
// one to do the work. The caller gets a KvCryptMemAlloc buffer; after unwrapping it holds a plain
// key.
int KvXCrypt_SymWrapKey(int cipherId, const unsigned char* kek, int kekLength, const unsigned char* in,
                        int inLength, int direction, unsigned char** out, int* outLength) {
    KvXCryptInitialize();
    const WrapRow* row = nullptr;
    Kalmora::WipedBytes key;
    if (int rc = chooseCipher(cipherId, kek, kekLength, &row, key)) return rc;
    if (!in || inLength < 0 || !out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    const int failure = direction ? KVX_ERR_ENCRYPT : KVX_ERR_DECRYPT;
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(row->wrapName);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return KVX_ERR_MEMORY;
    // OpenSSL refuses to set up a wrap-mode cipher on a context without this flag, so it must come
    // before the init call.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (!cipher || !EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, direction ? 1 : 0)) {
        KVLOG_E("CipherInit failed");
        KVX_OPENSSL_ERROR("EVP_CipherInit_ex");
        return failure;
    }
    // The first update without a buffer asks for the output length.
    int needed = 0;
    // The length grows or shrinks with the direction: under AES a 32-byte key wraps to 40 bytes,
    // and 40 bytes unwrap to 32.
    if (EVP_CipherUpdate(ctx.get(), nullptr, &needed, in, inLength) <= 0 || needed <= 0) {
        KVLOG_E("CipherUpdate failed");
        KVX_OPENSSL_ERROR("EVP_CipherUpdate");
        return failure;
    }
    // Wiped on each early return, as a failed unwrap could leave parts of a key behind.
    WipedMem buffer;
    buffer.data = static_cast<unsigned char*>(KvCryptMemAlloc(static_cast<std::size_t>(needed)));
    if (!buffer.data) {
        KVLOG_E("malloc failed");
        return KVX_ERR_MEMORY;
    }
    buffer.length = static_cast<std::size_t>(needed);
    int written = 0;
    // Wrap ciphers handle the whole input in one update, so no final call follows. When
    // unwrapping, a wrong key or altered input fails here at the built-in integrity check.
    if (EVP_CipherUpdate(ctx.get(), buffer.data, &written, in, inLength) <= 0 || written <= 0) {
        KVLOG_E("CipherUpdate failed");
        KVX_OPENSSL_ERROR("EVP_CipherUpdate");
        return failure;
    }
    *outLength = written;
    *out = buffer.release();
    return KVX_OK;
}

// The unnamed pointer and int are ignored. The result is the full MAC of one cipher block, 16
// bytes for AES and 8 for Triple-DES, in a buffer from KvCryptMemAlloc.
int KvXCrypt_CMac(int cipherId, const unsigned char* key, int keyLength, const void*, int,
                  const unsigned char* data, int dataLength, unsigned char** mac, int* macLength) {
    KvXCryptInitialize();
    const WrapRow* row = nullptr;
    Kalmora::WipedBytes used;
    if (int rc = chooseCipher(cipherId, key, keyLength, &row, used)) return rc;
    // Null data is accepted together with length 0, since the MAC of an empty message is well
    // defined.
    if ((!data && dataLength > 0) || dataLength < 0 || !mac || !macLength) return KVX_ERR_BAD_ARGUMENT;
    CmacCtxPtr ctx(CMAC_CTX_new());
    if (!ctx) return KVX_ERR_MEMORY;
    // CMAC is built on CBC chaining, so OpenSSL is given the CBC cipher and not the wrap cipher of
    // the row.
    if (!CMAC_Init(ctx.get(), used.data(), used.size(), EVP_get_cipherbyname(row->cbcName), nullptr)) {
        KVX_OPENSSL_ERROR("CMAC_Init");
        return KVX_ERR_SIGN;
    }
    if (!CMAC_Update(ctx.get(), data, static_cast<std::size_t>(dataLength))) {
        KVX_OPENSSL_ERROR("CMAC_Update");
        return KVX_ERR_SIGN;
    }
    unsigned char block[EVP_MAX_BLOCK_LENGTH];
    std::size_t length = 0;
    if (!CMAC_Final(ctx.get(), block, &length)) {
        KVX_OPENSSL_ERROR("CMAC_Final");
        return KVX_ERR_SIGN;
    }
    auto* buffer = static_cast<unsigned char*>(KvCryptMemAlloc(length));
    if (!buffer) return KVX_ERR_MEMORY;
    std::memcpy(buffer, block, length);
    *mac = buffer;
    *macLength = static_cast<int>(length);
    return KVX_OK;
}

// Fills out with hash(counter, z, sharedInfo) blocks, the counter rising by one per block; returns
// 1 on success and 0 on failure. With SHA-256 and 48 bytes wanted, block 1 gives 32 bytes and
// block 2 the other 16. After a failure out may be partly filled.
int kvxECDH_KDF_NIST(unsigned char* out, size_t outLength, const unsigned char* z, size_t zLength,
                     const unsigned char* sharedInfo, size_t sharedInfoLength, const EVP_MD* digest) {
    // Also keeps the 32-bit counter from wrapping: even with 20-byte SHA-1 blocks, 2^30 bytes take
    // about 54 million rounds.
    constexpr size_t kLimit = size_t{1} << 30;
    if (sharedInfoLength > kLimit || outLength > kLimit || zLength > kLimit || !digest || !out) return 0;
    kvx_ptr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (!ctx) return 0;
    const size_t mdLength = static_cast<size_t>(EVP_MD_get_size(digest));
    // Counting starts at 1 and the counter is hashed as four big-endian bytes. Both sides must do
    // the same, or they derive different keys.
    for (uint32_t counter = 1; outLength > 0; ++counter) {
        const unsigned char counterBytes[4] = {
            static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
            static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
        if (!EVP_DigestInit_ex(ctx.get(), digest, nullptr) || !EVP_DigestUpdate(ctx.get(), counterBytes, 4) ||
            !EVP_DigestUpdate(ctx.get(), z, zLength) ||
            (sharedInfoLength && !EVP_DigestUpdate(ctx.get(), sharedInfo, sharedInfoLength)))
            return 0;
        if (outLength >= mdLength) {
            if (!EVP_DigestFinal_ex(ctx.get(), out, nullptr)) return 0;
            out += mdLength;
            outLength -= mdLength;
            continue;
        }
        // A digest is written at full length, so the last partial block goes through scratch to
        // avoid running past out. The unused rest is key material too and is cleansed.
        unsigned char scratch[EVP_MAX_MD_SIZE];
        if (!EVP_DigestFinal_ex(ctx.get(), scratch, nullptr)) return 0;
        std::memcpy(out, scratch, outLength);
        OPENSSL_cleanse(scratch, sizeof scratch);
        outLength = 0;
    }
    return 1;
}

// Computes the shared secret of an own private key and a peer's public key. Depending on flags,
// *out receives the raw secret or outLength bytes derived from it. In the raw case the length is
// not reported, so callers work it out from the curve.
int KvXCrypt_ECDHComputeKey(KvXCryptHandle* privateKey, KvXCryptHandle* peerKey,
                            const unsigned char* sharedInfo, uint64_t sharedInfoLength, int outLength,
                            uint32_t flags, unsigned char** out) {
    if (int rc = KVX_HANDLE_CHECK(privateKey, KVX_KIND_PRIVATE_KEY, "hPriKey")) return rc;
    if (int rc = KVX_HANDLE_CHECK(peerKey, KVX_KIND_PUBLIC_KEY, "hEphemeralPubKey")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    EVP_PKEY* own = pkeyOf(privateKey);
    if (kvxCryptPkeyType(own) != KVX_KEYTYPE_EC || kvxCryptPkeyType(pkeyOf(peerKey)) != KVX_KEYTYPE_EC)
        return KVX_ERR_DECODE_KEY;
    // The low four bits of flags choose the KDF; a value other than the two named ones means the
    // raw secret, and outLength is then ignored.
    const unsigned kdf = flags & 0xF;
    const bool withKdf = kdf == KVX_ECDH_KDF_SHA1 || kdf == KVX_ECDH_KDF_SHA256;
    if (withKdf && (outLength <= 0 || (!sharedInfo && sharedInfoLength))) return KVX_ERR_BAD_ARGUMENT;
    EcKeyPtr ec(kvxCryptEcKeyOf(own));
    EcKeyPtr peer(kvxCryptEcKeyOf(pkeyOf(peerKey)));
    // A key object can exist without a public point, and the computation below needs the peer's.
    if (!ec || !peer || !EC_KEY_get0_public_key(peer.get())) return KVX_ERR_DECODE_KEY;
    kvx_ptr<BN_CTX, BN_CTX_free> bn(BN_CTX_new());
    if (!bn) {
        KVLOG_E("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE,\tERR_R_MALLOC_FAILURE");
        return KVX_ERR_GENERAL;
    }
    const int degree = EC_GROUP_get_degree(EC_KEY_get0_group(ec.get()));
    if (degree <= 0) {
        KVLOG_E("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE, ERR_R_ECDH_LIB");
        return KVX_ERR_GENERAL;
    }
    WipedMem secret;
    // The secret is one field element, rounded up to whole bytes: 66 for a 521-bit curve.
    secret.length = static_cast<std::size_t>((degree + 7) / 8);
    secret.data = static_cast<unsigned char*>(KvCryptMemAlloc(secret.length));
    if (!secret.data) return KVX_ERR_MEMORY;
    // A token key computes through its own method and leaves its code in the
    // exchange record when it fails.
    kvxCryptExchangeReset(own);
    // With no KDF function passed, OpenSSL copies out the x coordinate of the shared point.
    if (ECDH_compute_key(secret.data, secret.length, EC_KEY_get0_public_key(peer.get()), ec.get(), nullptr) <=
        0) {
        const int code = kvxCryptExchangeResult(own, KVX_ERR_GENERAL);
        KVLOG_E("ECDH_compute_key %d", code);
        KVX_OPENSSL_ERROR("ECDH_compute_key");
        return code;
    }
    if (!withKdf) {
        *out = secret.release();
        return KVX_OK;
    }
    // The raw secret stays in its own buffer and is wiped on return; just the derived bytes leave
    // the function.
    WipedMem derived;
    derived.length = static_cast<std::size_t>(outLength);
    derived.data = static_cast<unsigned char*>(KvCryptMemAlloc(derived.length));
    if (!derived.data) return KVX_ERR_MEMORY;
    const EVP_MD* digest = kdf == KVX_ECDH_KDF_SHA1 ? EVP_sha1() : EVP_sha256();
    if (!kvxECDH_KDF_NIST(derived.data, derived.length, secret.data, secret.length, sharedInfo,
                          static_cast<std::size_t>(sharedInfoLength), digest)) {
        KVLOG_E("kvxECDH_KDF_NIST error");
        *out = nullptr;
        return KVX_ERR_GENERAL;
    }
    *out = derived.release();
    return KVX_OK;
}

// Encrypts a key for a certificate holder. Keys other than EC use public-key encryption directly.
// For EC the output is the encoded ephemeral public key followed by the wrapped key: a 91-byte
// public key and a 32-byte key wrapped to 40 bytes make 131. flags has no effect on the EC branch.
int KvXCrypt_WrapKey(KvXCryptHandle* cert, const unsigned char* key, int keyLength, int flags,
                     unsigned char** out, int* outLength) {
    if (int rc = KVX_HANDLE_CHECK(cert, KVX_KIND_CERT, "hCert")) return rc;
    if (!key || keyLength <= 0 || !out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle* recipientRaw = nullptr;
    if (int rc = KvXCrypt_CertGetPublicKey(cert, &recipientRaw)) return rc;
    kvx_handle_ptr recipient(recipientRaw);
    if (kvxCryptPkeyType(pkeyOf(recipient.get())) != KVX_KEYTYPE_EC) {
        KvXCryptBlob encrypted = {0, nullptr};
        if (int rc = KvXCrypt_PublicEncrypt(recipient.get(), key, static_cast<uint64_t>(keyLength), flags,
                                            &encrypted))
            return rc;
        *out = encrypted.data;
        *outLength = static_cast<int>(encrypted.length);
        return KVX_OK;
    }
    // A fresh key pair on the recipient's curve; its secret wraps the key.
    KvXCryptHandle* ephemeralRaw = nullptr;
    if (int rc = KvXCrypt_GenerateKeyPair(static_cast<uint64_t>(KvXCrypt_KeyBits(recipient.get())), 0,
                                          &ephemeralRaw))
        return rc;
    kvx_handle_ptr ephemeral(ephemeralRaw);
    unsigned char* raw = nullptr;
    // Flags of 0 ask for the raw secret, so the length argument does not limit what comes back.
    if (int rc = KvXCrypt_ECDHComputeKey(ephemeral.get(), recipient.get(), nullptr, 0, kTransportKekLength, 0,
                                         &raw))
        return rc;
    WipedMem secret;
    secret.data = raw;
    // Recomputed from the curve, because the call above returns no length and the wipe must cover
    // the whole secret.
    secret.length = secretLength(pkeyOf(ephemeral.get()));
    // The first 32 bytes become the wrapping key. A 224-bit curve yields 28 bytes and is refused
    // here instead of being read past its end; a 384-bit one yields 48, of which the last 16 go
    // unused.
    if (secret.length < static_cast<std::size_t>(kTransportKekLength)) return KVX_ERR_ENCRYPT;
    unsigned char* wrappedRaw = nullptr;
    int wrappedLength = 0;
    // AES key wrap takes whole 8-byte units and at least 16 bytes, so on the EC branch a key of
    // another length fails here.
    if (int rc = KvXCrypt_SymWrapKey(KVX_CIPHER_AES256, secret.data, kTransportKekLength, key, keyLength, 1,
                                     &wrappedRaw, &wrappedLength))
        return rc;
    kvx_mem_ptr<unsigned char> wrapped(wrappedRaw);
    KvXCryptHandle* publicRaw = nullptr;
    // Just the public half travels with the result; the ephemeral private key is released when
    // this call returns.
    if (int rc = KvXCrypt_GetPublicKey(ephemeral.get(), &publicRaw)) return rc;
    kvx_handle_ptr ephemeralPublic(publicRaw);
    KvXCryptBlob der = {0, nullptr};
    if (int rc = KvXCrypt_EncodeObject(ephemeralPublic.get(), KVX_KIND_PUBLIC_KEY, &der, 0, nullptr))
        return rc;
    kvx_mem_ptr<unsigned char> derOwner(der.data);
    const std::size_t total = static_cast<std::size_t>(der.length) + static_cast<std::size_t>(wrappedLength);
    auto* buffer = static_cast<unsigned char*>(KvCryptMemAlloc(total));
    if (!buffer) return KVX_ERR_MEMORY;
    // The public key must come first: KvXCrypt_UnwrapKey finds the boundary from its DER header,
    // as no separate length is stored.
    std::memcpy(buffer, der.data, static_cast<std::size_t>(der.length));
    std::memcpy(buffer + der.length, wrapped.get(), static_cast<std::size_t>(wrappedLength));
    *out = buffer;
    *outLength = static_cast<int>(total);
    return KVX_OK;
}

// Reverses KvXCrypt_WrapKey and picks the branch by the type of the private key, which must
// therefore match the certificate used for wrapping. On the EC branch flags is not used.
int KvXCrypt_UnwrapKey(KvXCryptHandle* privateKey, const unsigned char* in, int inLength, int flags,
                       unsigned char** out, int* outLength) {
    if (int rc = KVX_HANDLE_CHECK(privateKey, KVX_KIND_PRIVATE_KEY, "hPrikey")) return rc;
    if (!in || inLength <= 0 || !out || !outLength) return KVX_ERR_BAD_ARGUMENT;
    if (kvxCryptPkeyType(pkeyOf(privateKey)) != KVX_KEYTYPE_EC) {
        KvXCryptBlob plain = {0, nullptr};
        if (int rc = KvXCrypt_PrivateDecrypt(privateKey, in, static_cast<uint64_t>(inLength), flags, &plain))
            return rc;
        *out = plain.data;
        *outLength = static_cast<int>(plain.length);
        return KVX_OK;
    }
    // The length of the leading public key comes from the input: never read
    // past it, and leave at least the wrapped key behind it.
    const std::size_t keyLength = leadingElementLength(in, static_cast<std::size_t>(inLength));
    // Equality is refused as well, since nothing would be left to unwrap. For 131 bytes with a
    // 91-byte public key, 40 remain.
    if (keyLength == 0 || keyLength >= static_cast<std::size_t>(inLength)) return KVX_ERR_DECODE_KEY;
    KvXCryptHandle* decoded = nullptr;
    if (int rc = KvXCrypt_DecodeObject(&decoded, KVX_KIND_PUBLIC_KEY, in, keyLength, 0, nullptr)) return rc;
    kvx_handle_ptr ephemeral(decoded);
    unsigned char* raw = nullptr;
    // The private key with the ephemeral public key gives the same secret that the sender got from
    // the opposite halves.
    if (int rc =
            KvXCrypt_ECDHComputeKey(privateKey, ephemeral.get(), nullptr, 0, kTransportKekLength, 0, &raw))
        return rc;
    WipedMem secret;
    secret.data = raw;
    secret.length = secretLength(pkeyOf(privateKey));
    // Curves under 256 bits give too short a secret for the 32-byte KEK.
    if (secret.length < static_cast<std::size_t>(kTransportKekLength)) return KVX_ERR_DECRYPT;
    // The rest of the input is the wrapped key. The integrity check of the unwrap rejects a secret
    // that does not match, so a wrong private key ends in an error and not in a wrong key.
    return KvXCrypt_SymWrapKey(KVX_CIPHER_AES256, secret.data, kTransportKekLength, in + keyLength,
                               inLength - static_cast<int>(keyLength), 0, out, outLength);
}
