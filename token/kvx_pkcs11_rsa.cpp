/* OpenSSL methods over token keys: the RSA method, the EC key method (ECDSA
 * signing and ECDH) and the EVP ciphers, each running its private or secret
 * operation on the token through the PKCS#11 layer. A token failure is left
 * in the key's exchange slot for the crypto library to report. */
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "KvCryptExchange.h"
#include "KvP11Crypt.h"
#include "Secret.h"
#include "kvlog.h"

// The binding sits in ex-data index 0, the slot OpenSSL's RSA_set_app_data also writes. The
// pointer is cast unchecked, so nothing but a KvXP11KeyBinding may be stored there on a key that
// uses this method.
KvXP11KeyBinding* kvp11BindingOfRsa(const RSA* rsa) {
    return rsa ? static_cast<KvXP11KeyBinding*>(RSA_get_ex_data(rsa, 0)) : nullptr;
}

// Same slot rule as for RSA keys; a null result means the key is not bound to a token, and both EC
// hooks then fail.
KvXP11KeyBinding* kvp11BindingOfEc(const EC_KEY* ec) {
    return ec ? static_cast<KvXP11KeyBinding*>(EC_KEY_get_ex_data(ec, 0)) : nullptr;
}

// The session is only borrowed: the pointer is dropped, not closed. The object is owned, first its
// contents and then its struct, and both structs go to free(), so they must come from the malloc
// family.
void kvp11FreeBinding(KvXP11KeyBinding* binding) {
    if (!binding) return;
    binding->session = nullptr;
    if (binding->object) {
        KvXP11_FreeObject(binding->object);
        std::free(binding->object);
    }
    std::free(binding);
}

namespace {

/* ---------------- RSA ---------------- */

void rsaFailure(RSA* rsa, const char* operation, CK_ULONG code) {
    // The token's code goes into the key's exchange slot because the RSA hooks can return no more
    // than -1 to OpenSSL.
    kvxCryptExchangeSetResult(kvxCryptExchangeRSA(rsa), static_cast<int>(code));
    KVLOG_E("%s %lu", operation, code);
}

// Common body of three of the four RSA hooks. It returns the number of bytes the token layer
// reports, or -1. An unbound key or a negative length fails before the token is reached, so those
// cases record no code in the exchange slot.
int rsaOneShot(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding,
               bool encrypt) {
    KvXP11KeyBinding* binding = kvp11BindingOfRsa(rsa);
    if (!binding || length < 0) return -1;
    // The output buffer is taken to be as long as the modulus, as OpenSSL requires of its callers:
    // 256 bytes for a 2048-bit key. The call replaces this capacity with the length produced.
    CK_ULONG room = static_cast<CK_ULONG>(RSA_size(rsa));
    // Raw RSA passes 3; every other padding value passes 1, without a distinction between them.
    const int selector = padding == RSA_NO_PADDING ? 3 : 1;
    const CK_ULONG rv =
        encrypt ? KvXP11_Encrypt(binding->session, binding->object, from, length, to, &room, selector)
                : KvXP11_Decrypt(binding->session, binding->object, from, length, to, &room, selector);
    if (rv != KVP11_RTN_OK) {
        rsaFailure(rsa, encrypt ? "KvXP11_Encrypt" : "KvXP11_Decrypt", rv);
        return -1;
    }
    return static_cast<int>(room);
}

int rsaPublicEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return rsaOneShot(length, from, to, rsa, padding, true);
}
// Takes the same path as private decryption: which key is used follows from the object in the
// binding, not from the hook OpenSSL called.
int rsaPublicDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return rsaOneShot(length, from, to, rsa, padding, false);
}
int rsaPrivateDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return rsaOneShot(length, from, to, rsa, padding, false);
}

/* The crypto library numbers PSS 6 (as OpenSSL's RSA_PKCS1_PSS_PADDING). */
constexpr int kPaddingX931 = 5;
constexpr int kPaddingPss = 6;

// One row per hash: a name prefix and the combined hash-and-sign mechanism for each of the two
// paddings that depend on the hash.
struct HashMechanisms {
    const char* name;
    // How many leading characters must agree. Four are enough for SHA1, since the other names
    // already differ at the fourth character; the others need six to tell, say, SHA256 from
    // SHA224.
    std::size_t compared;
    CK_MECHANISM_TYPE x931;
    CK_MECHANISM_TYPE pss;
};
constexpr HashMechanisms kHashMechanisms[] = {
    {"SHA1", 4, CKM_SHA1_RSA_X9_31, CKM_SHA1_RSA_PKCS_PSS},
    {"SHA224", 6, 0x80000135UL, CKM_SHA224_RSA_PKCS_PSS},
    {"SHA256", 6, 0x80000136UL, CKM_SHA256_RSA_PKCS_PSS},
    {"SHA384", 6, 0x80000137UL, CKM_SHA384_RSA_PKCS_PSS},
    {"SHA512", 6, 0x80000138UL, CKM_SHA512_RSA_PKCS_PSS},
};

// Chooses the token mechanism from the padding and, for X9.31 and PSS only, from the hash name
// left in the key's exchange slot. That name must therefore be set before the signing call. Any
// padding other than none, X9.31 or PSS is handled as PKCS#1 v1.5.
CK_MECHANISM_TYPE privateEncryptMechanism(RSA* rsa, int padding) {
    if (padding == RSA_NO_PADDING) return CKM_RSA_X_509;
    if (padding != kPaddingX931 && padding != kPaddingPss) return CKM_RSA_PKCS;
    const KvXCryptExchange* exchange = kvxCryptExchangeRSA(rsa);
    const char* name = exchange ? exchange->hashName : "";
    KVLOG_DUMP(KVLOG_DEBUG, "Hash", reinterpret_cast<const unsigned char*>(name), strnlen(name, 6));
    // Prefix comparison, case-sensitive: "SHA256" passes over the SHA1 and SHA224 rows and takes
    // the third. "SHA-256" agrees with no row and falls through to the mechanism without a hash.
    for (const HashMechanisms& row : kHashMechanisms)
        if (std::strncmp(name, row.name, row.compared) == 0)
            return padding == kPaddingPss ? row.pss : row.x931;
    return padding == kPaddingPss ? CKM_RSA_PKCS_PSS : CKM_RSA_X9_31;
}

// The signing hook. Unlike rsaOneShot it hands the layer a mechanism number instead of a small
// selector, with CKM_RSA_PKCS expressed as 0. RSA_sign arrives here with PKCS#1 padding and so
// uses that 0.
int rsaPrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    KvXP11KeyBinding* binding = kvp11BindingOfRsa(rsa);
    if (!binding || length < 0) return -1;
    CK_ULONG room = static_cast<CK_ULONG>(RSA_size(rsa));
    KVLOG_D("padding : %d", padding);
    const CK_MECHANISM_TYPE mechanism = privateEncryptMechanism(rsa, padding);
    const CK_ULONG rv = KvXP11_Encrypt(binding->session, binding->object, from, length, to, &room,
                                       mechanism == CKM_RSA_PKCS ? 0 : static_cast<int>(mechanism));
    if (rv != KVP11_RTN_OK) {
        rsaFailure(rsa, "KvXP11_Encrypt", rv);
        return -1;
    }
    return static_cast<int>(room);
}

// No sign or verify hook is set, so OpenSSL's RSA_sign builds the DigestInfo itself and calls the
// private-encrypt hook, and RSA_verify calls the public-decrypt hook. The caller owns the result,
// which is null when allocation fails.
RSA_METHOD* makeRsaMethod() {
    RSA_METHOD* method = RSA_meth_new("Tessaly PKCS#11 PKCS#1 RSA", 0);
    if (!method) return nullptr;
    RSA_meth_set_pub_enc(method, rsaPublicEncrypt);
    RSA_meth_set_pub_dec(method, rsaPublicDecrypt);
    RSA_meth_set_priv_enc(method, rsaPrivateEncrypt);
    RSA_meth_set_priv_dec(method, rsaPrivateDecrypt);
    return method;
}

/* ---------------- EC ---------------- */

ECDSA_SIG* ecdsaSign(const unsigned char* digest, int digestLength, const BIGNUM*, const BIGNUM*,
                     EC_KEY* ec) {
    // The two unnamed BIGNUM parameters would carry a precomputed nonce inverse and r. They are
    // ignored because the token makes its own nonce.
    KvXP11KeyBinding* binding = kvp11BindingOfEc(ec);
    if (!binding || digestLength < 0) return nullptr;
    // Tokens want at least 24 bytes: leading zeros leave the value unchanged.
    unsigned char padded[24] = {};
    // The digest is right-aligned in the buffer: a 20-byte SHA-1 digest lands at offset 4, behind
    // four zero bytes. Digests of 24 bytes or more are passed on unchanged.
    if (static_cast<unsigned>(digestLength) < sizeof padded) {
        KVLOG_DUMP(KVLOG_DEBUG, "dgst", digest, digestLength);
        std::memcpy(padded + sizeof padded - digestLength, digest, digestLength);
        digest = padded;
        digestLength = sizeof padded;
    }
    // Large enough for the P-521 curve in either form: r and s take 66 bytes each, 132 together,
    // and the DER form needs at most 139.
    unsigned char out[150] = {};
    CK_ULONG room = sizeof out;
    const CK_ULONG rv = KvXP11_Encrypt(binding->session, binding->object, digest, digestLength, out, &room,
                                       static_cast<int>(CKM_ECDSA));
    if (rv != KVP11_RTN_OK) {
        kvxCryptExchangeSetResult(kvxCryptExchangeEC(ec), static_cast<int>(rv));
        KVLOG_E("KvXP11_Encrypt %lu", rv);
        return nullptr;
    }
    // DER from some tokens, r followed by s from the standard ones.
    const unsigned char* p = out;
    if (ECDSA_SIG* der = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(room))) {
        // Raw r and s may by chance begin like a DER sequence. The parse counts only if it used up
        // every byte the token returned; otherwise the parsed value is dropped and the bytes are
        // split in half.
        if (p == out + room) return der;
        ECDSA_SIG_free(der);
    }
    // The failed DER attempt leaves entries in OpenSSL's error queue that a later caller would
    // take for a signing error.
    ERR_clear_error();
    // Both numbers are fixed-width and big-endian, so the border is the middle: 64 bytes give 32
    // for r and 32 for s.
    const int half = static_cast<int>(room / 2);
    BIGNUM* r = BN_bin2bn(out, half, nullptr);
    BIGNUM* s = BN_bin2bn(out + half, static_cast<int>(room) - half, nullptr);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On the failure path all three are
    // still owned here, and the free functions accept null for whichever was not created.
    if (!r || !s || !sig || !ECDSA_SIG_set0(sig, r, s)) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return nullptr;
    }
    return sig;
}

/* The EC method has no verification of its own: token private keys do not
 * verify (public-key handles keep OpenSSL's method). */
int ecdsaVerifyRefused(int, const unsigned char*, int, const unsigned char*, int, EC_KEY*) {
    // OpenSSL reads -1 as an error and 0 as a signature that does not match, so the refusal cannot
    // be mistaken for a bad signature.
    return -1;
}
int ecdsaVerifySigRefused(const unsigned char*, int, const ECDSA_SIG*, EC_KEY*) {
    return -1;
}

// Sends the peer's point to the token and returns the derived secret in a new buffer. It answers 1
// on success and 0 on failure, and the two output parameters are written only on success.
int ecdhComputeKey(unsigned char** secret, size_t* secretLength, const EC_POINT* peer, const EC_KEY* ec) {
    KvXP11KeyBinding* binding = kvp11BindingOfEc(ec);
    if (!binding) {
        KVLOG_E("pKey = NULL");
        return 0;
    }
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    BN_CTX* context = BN_CTX_new();
    if (!context) {
        KVLOG_E("bn_ctx = NULL");
        return 0;
    }
    // With no buffer this call only measures: an uncompressed point is one format byte plus x and
    // y, so 65 bytes on P-256. Zero means the point could not be encoded.
    const size_t pointLength =
        EC_POINT_point2oct(group, peer, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, context);
    if (pointLength == 0) {
        KVLOG_E("ulEphemeralPubKeyLen = 0");
        BN_CTX_free(context);
        return 0;
    }
    std::vector<unsigned char> point(pointLength);
    EC_POINT_point2oct(group, peer, POINT_CONVERSION_UNCOMPRESSED, point.data(), pointLength, context);
    BN_CTX_free(context);
    KVLOG_DUMP(KVLOG_DEBUG, "ucpEphemeralPubKey, ulEphemeralPubKeyLen", point.data(), point.size());
    // The shared secret is the x coordinate: as long as the field.
    const CK_ULONG length = static_cast<CK_ULONG>((EC_GROUP_get_degree(group) + 7) / 8);
    // The caller in OpenSSL takes over this buffer and frees it with OPENSSL_free, so it has to
    // come from OpenSSL's allocator and not from malloc or new.
    auto* out = static_cast<unsigned char*>(OPENSSL_zalloc(length));
    if (!out) return 0;
    const CK_ULONG rv = KvXP11_ECDHComputeKey(binding->session, binding->object, point.data(), point.size(),
                                              nullptr, 0, 0, out, &length);
    if (rv != KVP11_RTN_OK) {
        KVLOG_E("KvXP11_ECDHComputeKey %lu", rv);
        kvxCryptExchangeSetResult(kvxCryptExchangeEC(const_cast<EC_KEY*>(ec)), static_cast<int>(rv));
        // The token may have written part of the secret before it failed, so the buffer is cleared
        // before release.
        OPENSSL_clear_free(out, length);
        return 0;
    }
    *secret = out;
    *secretLength = length;
    return 1;
}

// Starts from a copy of OpenSSL's own method, so operations not replaced below, such as key
// generation, keep their software behaviour.
EC_KEY_METHOD* makeEcMethod() {
    EC_KEY_METHOD* method = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    if (!method) return nullptr;
    int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                EC_KEY*) = nullptr;
    int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    ECDSA_SIG* (*signSig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) = nullptr;
    // Reads the default hooks because EC_KEY_METHOD_set_sign replaces all three at once; without
    // the fetched value the encoding wrapper would be lost.
    EC_KEY_METHOD_get_sign(method, &sign, &setup, &signSig);
    // OpenSSL's sign wrapper encodes what the sig hook returns; no set-up is needed.
    EC_KEY_METHOD_set_sign(method, sign, nullptr, ecdsaSign);
    EC_KEY_METHOD_set_verify(method, ecdsaVerifyRefused, ecdsaVerifySigRefused);
    EC_KEY_METHOD_set_compute_key(method, ecdhComputeKey);
    return method;
}

/* ---------------- ciphers ---------------- */

KvXP11KeyBinding* bindingOf(EVP_CIPHER_CTX* context) {
    return static_cast<KvXP11KeyBinding*>(EVP_CIPHER_CTX_get_app_data(context));
}

// What an init takes from its arguments: no IV at all, an IV, or an IV together with additional
// authenticated data passed through the key parameter.
enum class IvUse { None, Plain, AadInKey };

/* Ends a CTR or GCM operation this context left open, so that a
 * re-initialised context starts afresh instead of on the token's old state. */
void closeOpen(KvXP11KeyBinding* binding) {
    // The open field is 0 for nothing open, 1 for an encryption and 2 for a decryption. The
    // direction has to be remembered because each has its own final call on the session.
    if (!binding->open) return;
    unsigned char scratch[128];
    CK_ULONG room = sizeof scratch;
    if (binding->open == 1)
        KvXP11_EncryptFinal(binding->session, scratch, &room);
    else
        KvXP11_DecryptFinal(binding->session, scratch, &room);
    // The final call can deliver leftover plaintext, so the discarded output is wiped. Its result
    // is ignored, and the context counts as closed either way.
    Kalmora::wipe(scratch, sizeof scratch);
    binding->open = 0;
}

/* The layer's init with the IV in the bound record for the one call. */
CK_ULONG layerInit(KvXP11KeyBinding* binding, CK_ULONG mode, bool enc, const unsigned char* iv,
                   CK_ULONG ivLength, const unsigned char* aad, CK_ULONG aadLength) {
    // Callers must have checked that the binding has an object. The data pointer may be null, in
    // which case the IV is not passed on.
    auto* secret = static_cast<KvXP11SecretKeyObject*>(binding->object->data);
    if (secret && iv) secret->iv = KvXP11Bytes{const_cast<unsigned char*>(iv), ivLength};
    const CK_ULONG rv = enc ? KvXP11_EncryptInit(binding->session, mode, binding->object, aad, aadLength)
                            : KvXP11_DecryptInit(binding->session, mode, binding->object, aad, aadLength);
    // The record only borrowed the caller's IV buffer. Clearing it after the call, on failure too,
    // keeps a pointer to memory that may be gone out of the long-lived key object.
    if (secret) secret->iv = KvXP11Bytes{};
    return rv;
}

// Shared init of all the ciphers. The key bytes are never used as a key, since the real key is the
// token object in the binding. That binding must be attached as app data between the EVP call that
// selects the cipher and the one that passes key or IV.
int tokenInit(EVP_CIPHER_CTX* context, const unsigned char* key, const unsigned char* iv, int enc,
              CK_ULONG mode, IvUse ivUse, bool counter) {
    KvXP11KeyBinding* binding = bindingOf(context);
    // The set-up call that gives the context its cipher comes before the binding.
    if (!binding) return key == nullptr && iv == nullptr ? 1 : 0;
    if (!binding->object || binding->object->type == 0) return 0;
    // Has to come before any new init: the session still holds the earlier operation, and PKCS#11
    // allows only one active encryption or decryption of a kind per session.
    closeOpen(binding);
    // ECB, or a call without an IV, gives length 0, which blockCipher later reads as having
    // nothing to chain.
    const CK_ULONG ivLength = ivUse == IvUse::None || !iv ? 0 : EVP_CIPHER_CTX_get_iv_length(context);
    if (!counter) {
        // ECB and CBC run each batch of blocks as an operation of its own, so
        // nothing stays open on the session between OpenSSL's calls (OpenSSL's
        // final never reaches the token for them). The init checks the key.
        binding->mode = mode;
        binding->chainLength = ivLength;
        // A private copy is needed because the caller's IV need not outlive this call, while
        // blockCipher starts its first batch from it.
        if (ivLength) std::memcpy(binding->chain, iv, ivLength);
        if (layerInit(binding, mode, enc, iv, ivLength, nullptr, 0) != KVP11_RTN_OK) return 0;
        // The trial operation is closed at once without data. Left open, it would make the init in
        // blockCipher collide with it.
        unsigned char scratch[32];
        CK_ULONG room = sizeof scratch;
        const CK_ULONG rv = enc ? KvXP11_EncryptFinal(binding->session, scratch, &room)
                                : KvXP11_DecryptFinal(binding->session, scratch, &room);
        return rv == KVP11_RTN_OK ? 1 : 0;
    }
    unsigned char* aad = nullptr;
    int aadLength = 0;
    // For GCM the key parameter carries the additional data as zero-terminated hex text, measured
    // with strlen. Raw key bytes must not be passed here. A null key means no additional data.
    if (ivUse == IvUse::AadInKey && key) {
        const int textLength = static_cast<int>(std::strlen(reinterpret_cast<const char*>(key)));
        if (KvXCrypt_HexDecode(reinterpret_cast<const char*>(key), textLength, &aad, &aadLength) != 0) {
            KvCryptMemFree(aad);
            return 0;
        }
    }
    const CK_ULONG rv = layerInit(binding, mode, enc, iv, ivLength, aad, static_cast<CK_ULONG>(aadLength));
    KvCryptMemFree(aad);
    // Marks the operation open only if the token accepted it, which is what lets counterCipher
    // feed it and closeOpen end it.
    binding->open = rv == KVP11_RTN_OK ? (enc ? 1 : 2) : 0;
    return rv == KVP11_RTN_OK ? 1 : 0;
}

int desInit(EVP_CIPHER_CTX* c, const unsigned char* k, const unsigned char* iv, int enc) {
    return tokenInit(c, k, iv, enc, KVP11_MODE_DES_ECB, IvUse::None, false);
}
int desCbcInit(EVP_CIPHER_CTX* c, const unsigned char* k, const unsigned char* iv, int enc) {
    return tokenInit(c, k, iv, enc, KVP11_MODE_DES_CBC, IvUse::Plain, false);
}
int des3Init(EVP_CIPHER_CTX* c, const unsigned char* k, const unsigned char* iv, int enc) {
    return tokenInit(c, k, iv, enc, KVP11_MODE_DES3_ECB, IvUse::None, false);
}
int des3CbcInit(EVP_CIPHER_CTX* c, const unsigned char* k, const unsigned char* iv, int enc) {
    return tokenInit(c, k, iv, enc, KVP11_MODE_DES3_CBC, IvUse::Plain, false);
}
int aesInit(EVP_CIPHER_CTX* c, const unsigned char* k, const unsigned char* iv, int enc) {
    return tokenInit(c, k, iv, enc, KVP11_MODE_AES_ECB, IvUse::None, false);
}
int aesCbcInit(EVP_CIPHER_CTX* c, const unsigned char* k, const unsigned char* iv, int enc) {
    return tokenInit(c, k, iv, enc, KVP11_MODE_AES_CBC, IvUse::Plain, false);
}
int aesCtrInit(EVP_CIPHER_CTX* c, const unsigned char* k, const unsigned char* iv, int enc) {
    return tokenInit(c, k, iv, enc, KVP11_MODE_AES_CTR, IvUse::Plain, true);
}
int aesGcmInit(EVP_CIPHER_CTX* c, const unsigned char* k, const unsigned char* iv, int enc) {
    return tokenInit(c, k, iv, enc, KVP11_MODE_AES_GCM, IvUse::AadInKey, true);
}

/* ECB and CBC: whole blocks from OpenSSL, which pads in software. Each batch
 * is one token operation started from the chaining value of the last one. */
int blockCipher(EVP_CIPHER_CTX* context, unsigned char* out, const unsigned char* in, size_t length) {
    KvXP11KeyBinding* binding = bindingOf(context);
    // Refuses to run before tokenInit has stored a mode. Block ciphers return 1 or 0 here, unlike
    // the counter ciphers, which return a byte count.
    if (!binding || !binding->object || binding->mode == 0) return 0;
    const bool enc = EVP_CIPHER_CTX_is_encrypting(context);
    unsigned char nextChain[16];
    const CK_ULONG chainLength = binding->chainLength;
    // Decryption chains on the last cipher block it was given, before it is overwritten.
    if (!enc && chainLength && length >= chainLength)
        std::memcpy(nextChain, in + length - chainLength, chainLength);
    // Every batch gets a fresh init from the saved chaining block, so 64 bytes sent as two batches
    // of 32 come out the same as in one. ECB has chainLength 0 and passes no IV.
    if (layerInit(binding, binding->mode, enc, chainLength ? binding->chain : nullptr, chainLength, nullptr,
                  0) != KVP11_RTN_OK)
        return 0;
    // Encryption offers the token one block more than the input, so out must have that space: 32
    // bytes of AES input declare 48.
    CK_ULONG room = length + (enc ? EVP_CIPHER_CTX_get_block_size(context) : 0);
    const CK_ULONG rv = enc ? KvXP11_Encrypt(binding->session, binding->object, in, length, out, &room, 0)
                            : KvXP11_Decrypt(binding->session, binding->object, in, length, out, &room, 0);
    // A batch must keep its length. A different count would mean the token padded or held back
    // data, and EVP would then place the following blocks wrongly.
    if (rv != KVP11_RTN_OK || room != length) return 0;
    // Encryption chains on the last block it produced, which exists only after the call; for 48
    // bytes of AES that is out + 32.
    if (enc && chainLength && length >= chainLength)
        std::memcpy(nextChain, out + length - chainLength, chainLength);
    // The chain moves on only after a successful batch, so a failed call leaves the previous value
    // in place.
    if (chainLength && length >= chainLength) std::memcpy(binding->chain, nextChain, chainLength);
    return 1;
}

/* CTR and GCM: every update, and the final step without input. */
int counterCipher(EVP_CIPHER_CTX* context, unsigned char* out, const unsigned char* in, size_t length) {
    KvXP11KeyBinding* binding = bindingOf(context);
    // No operation of this context on the token: never feed another one's.
    if (!binding || !binding->open) return -1;
    // From here the custom-cipher convention applies: the return value is the number of bytes
    // written, and -1 is failure.
    const bool enc = EVP_CIPHER_CTX_is_encrypting(context);
    const int block = 16;
    CK_ULONG rv;
    CK_ULONG room;
    // A null input or a zero length selects the final step, which closes the operation. After it,
    // the context needs a new init before it accepts data.
    if (in && length) {
        // The token may release bytes held from earlier calls, so encryption declares one extra
        // block: 20 bytes of input announce room for 36, and out must be that large.
        room = length + (enc ? block : 0);
        rv = enc ? KvXP11_EncryptUpdate(binding->session, in, length, out, &room)
                 : KvXP11_DecryptUpdate(binding->session, in, length, out, &room);
    } else {
        // The encrypting final declares 32 bytes, which leaves space for a GCM tag besides a held
        // block; decryption declares 16.
        room = enc ? 2 * block : block;
        rv = enc ? KvXP11_EncryptFinal(binding->session, out, &room)
                 : KvXP11_DecryptFinal(binding->session, out, &room);
        binding->open = 0;
    }
    if (rv != KVP11_RTN_OK) {
        // In PKCS#11 a failed update normally ends the operation as well, so closeOpen must not
        // try to finish it later.
        binding->open = 0;
        return -1;
    }
    return static_cast<int>(room);
}

// The context owns its binding from the moment it is attached, so the caller must not free it too.
// A context without a binding yields 0.
int tokenCleanup(EVP_CIPHER_CTX* context) {
    KvXP11KeyBinding* binding = bindingOf(context);
    if (!binding) return 0;
    // Must precede the release, because closing needs the session pointer that the binding holds.
    closeOpen(binding);
    kvp11FreeBinding(binding);
    // Without this a second cleanup would find the freed binding and release it again.
    EVP_CIPHER_CTX_set_app_data(context, nullptr);
    return 1;
}

using InitHook = int (*)(EVP_CIPHER_CTX*, const unsigned char*, const unsigned char*, int);

// Block and key lengths are in bytes. The counter argument must agree with the one the init hook
// gives tokenInit: counterCipher refuses a context whose init did not leave an operation open.
EVP_CIPHER* makeCipher(int nid, int block, int keyLength, unsigned long flags, InitHook init, bool counter) {
    EVP_CIPHER* cipher = EVP_CIPHER_meth_new(nid, block, keyLength);
    if (!cipher) return nullptr;
    // The AES ciphers all declare a 16-byte IV, GCM included, so a GCM caller with another length
    // has to set it on the context before passing the IV.
    EVP_CIPHER_meth_set_iv_length(cipher, block == 8 ? 8 : 16);
    EVP_CIPHER_meth_set_flags(cipher, flags);
    EVP_CIPHER_meth_set_init(cipher, init);
    EVP_CIPHER_meth_set_do_cipher(cipher, counter ? counterCipher : blockCipher);
    EVP_CIPHER_meth_set_cleanup(cipher, tokenCleanup);
    return cipher;
}

// ALWAYS_CALL_INIT makes EVP run the init hook even without a key, which the token ciphers need
// because an IV alone must still reach the token.
constexpr unsigned long kEcbFlags = EVP_CIPH_ALWAYS_CALL_INIT;
constexpr unsigned long kCbcFlags = EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_CBC_MODE;
// CUSTOM_CIPHER bypasses EVP's own buffering and padding: updates arrive in whatever length the
// caller used, and the final step also reaches the hook.
constexpr unsigned long kCtrFlags =
    EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_CTR_MODE;
// CUSTOM_IV leaves the IV entirely to the init hook instead of having EVP copy it into the
// context.
constexpr unsigned long kGcmFlags =
    EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_CUSTOM_IV | EVP_CIPH_GCM_MODE;

}  // namespace

// Each generated function builds its cipher on first use and returns the same pointer from then
// on. The static initialisation is thread-safe in C++, and a null from a failed build is kept as
// well.
#define KVP11_CIPHER(name, nid, block, key, flags, init, counter)                                    \
    const EVP_CIPHER* name(void) {                                                                   \
        static const EVP_CIPHER* cipher = makeCipher((nid), (block), (key), (flags), init, counter); \
        return cipher;                                                                               \
    }

KVP11_CIPHER(kvx_pkcs11_des, NID_des_ecb, 8, 8, kEcbFlags, desInit, false)
KVP11_CIPHER(kvx_pkcs11_des_cbc, NID_des_cbc, 8, 8, kCbcFlags, desCbcInit, false)
KVP11_CIPHER(kvx_pkcs11_des3_ede, NID_des_ede3_ecb, 8, 24, kEcbFlags, des3Init, false)
KVP11_CIPHER(kvx_pkcs11_des3_ede_cbc, NID_des_ede3_cbc, 8, 24, kCbcFlags, des3CbcInit, false)
KVP11_CIPHER(kvx_pkcs11_aes128, NID_aes_128_ecb, 16, 16, kEcbFlags, aesInit, false)
KVP11_CIPHER(kvx_pkcs11_aes128_cbc, NID_aes_128_cbc, 16, 16, kCbcFlags, aesCbcInit, false)
KVP11_CIPHER(kvx_pkcs11_aes128_ctr, NID_aes_128_ctr, 16, 16, kCtrFlags, aesCtrInit, true)
KVP11_CIPHER(kvx_pkcs11_aes128_gcm, NID_aes_128_gcm, 16, 16, kGcmFlags, aesGcmInit, true)
KVP11_CIPHER(kvx_pkcs11_aes192, NID_aes_192_ecb, 16, 24, kEcbFlags, aesInit, false)
KVP11_CIPHER(kvx_pkcs11_aes192_cbc, NID_aes_192_cbc, 16, 24, kCbcFlags, aesCbcInit, false)
KVP11_CIPHER(kvx_pkcs11_aes192_ctr, NID_aes_192_ctr, 16, 24, kCtrFlags, aesCtrInit, true)
KVP11_CIPHER(kvx_pkcs11_aes192_gcm, NID_aes_192_gcm, 16, 24, kGcmFlags, aesGcmInit, true)
KVP11_CIPHER(kvx_pkcs11_aes256, NID_aes_256_ecb, 16, 32, kEcbFlags, aesInit, false)
KVP11_CIPHER(kvx_pkcs11_aes256_cbc, NID_aes_256_cbc, 16, 32, kCbcFlags, aesCbcInit, false)
KVP11_CIPHER(kvx_pkcs11_aes256_ctr, NID_aes_256_ctr, 16, 32, kCtrFlags, aesCtrInit, true)
KVP11_CIPHER(kvx_pkcs11_aes256_gcm, NID_aes_256_gcm, 16, 32, kGcmFlags, aesGcmInit, true)

// Owned, so that a library copy that the daemon unloads gives its method tables back.
const RSA_METHOD* KvX_RSA_PKCS1_PKCS11(void) {
    // Callers get a borrowed pointer and must not free it. Keys that use the method must not
    // outlive this library copy.
    static const std::unique_ptr<RSA_METHOD, void (*)(RSA_METHOD*)> method(makeRsaMethod(), RSA_meth_free);
    return method.get();
}

const EC_KEY_METHOD* KvX_ECDSA_PKCS11(void) {
    static const std::unique_ptr<EC_KEY_METHOD, void (*)(EC_KEY_METHOD*)> method(makeEcMethod(),
                                                                                 EC_KEY_METHOD_free);
    return method.get();
}

const EC_KEY_METHOD* KvX_ECDH_PKCS11(void) {
    // One method table carries both signing and derivation, so the same EC key can do either
    // without changing its method.
    return KvX_ECDSA_PKCS11();
}

// Token use depends on the key: the call reaches rsaPrivateEncrypt only if the RSA carries the
// method from KvX_RSA_PKCS1_PKCS11. The buffer must hold RSA_size bytes.
int kvxp11_RSA_sign(int type, const unsigned char* m, unsigned int mLength, unsigned char* signature,
                    unsigned int* signatureLength, RSA* rsa) {
    return RSA_sign(type, m, mLength, signature, signatureLength, rsa);
}

int kvxp11_RSA_verify(int type, const unsigned char* m, unsigned int mLength, const unsigned char* signature,
                      unsigned int signatureLength, RSA* rsa) {
    return RSA_verify(type, m, mLength, signature, signatureLength, rsa);
}

// OpenSSL wraps m in an ASN.1 octet string instead of a DigestInfo and does not use the type, so
// the signature does not name its hash.
int kvxp11_RSA_sign_ASN1_OCTET_STRING(int type, const unsigned char* m, unsigned int mLength,
                                      unsigned char* signature, unsigned int* signatureLength, RSA* rsa) {
    return RSA_sign_ASN1_OCTET_STRING(type, m, mLength, signature, signatureLength, rsa);
}

int kvxp11_RSA_verify_ASN1_OCTET_STRING(int type, const unsigned char* m, unsigned int mLength,
                                        unsigned char* signature, unsigned int signatureLength, RSA* rsa) {
    return RSA_verify_ASN1_OCTET_STRING(type, m, mLength, signature, signatureLength, rsa);
}
