/* SM2 verification and digests over OpenSSL's SM2 curve and SM3. Failures
 * queue an error under the SM2 library number with the reasons callers know. */
#include "sm2.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <vector>

#include "KvCryptLib.h"

namespace {

// Covers a signature that does not decode, an r or s outside its range, and a zero t.
constexpr int kReasonBadSignature = 101;
constexpr int kReasonIdTooLarge = 111;

// Size in bytes of an SM3 digest, so of both Z_A and e; the callers' out buffers must hold this
// much.
constexpr int kDigestLength = 32;

// Returns 0 so that a caller can queue the reason and leave in one statement.
int fail(int reason) {
    ERR_raise(ERR_LIB_SM2, reason);
    return 0;
}

using BnPtr = kvx_ptr<BIGNUM, BN_free>;
using BnCtxPtr = kvx_ptr<BN_CTX, BN_CTX_free>;
using MdCtxPtr = kvx_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using PointPtr = kvx_ptr<EC_POINT, EC_POINT_free>;
using SigPtr = kvx_ptr<ECDSA_SIG, ECDSA_SIG_free>;

/* e as a big number, or null with the reason queued. */
BnPtr messageDigest(const EC_KEY* key, const uint8_t* id, uint64_t idLength, const uint8_t* message,
                    uint64_t messageLength) {
    uint8_t e[kDigestLength];
    // The hash functions have already queued their own reason when this fails, so none is added
    // here.
    if (!SM2_Compute_SM3_Hash(e, id, idLength, message, messageLength, key)) return nullptr;
    BnPtr value(BN_bin2bn(e, kDigestLength, nullptr));
    if (!value) fail(KVX_REASON_BN_LIB);
    return value;
}

// Relies on the digest step having run first: that step rejects a key without a group or public
// point, which is why neither is tested here.
int signatureVerify(const EC_KEY* key, const ECDSA_SIG* signature, const BIGNUM* e) {
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const BIGNUM* order = EC_GROUP_get0_order(group);
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s stay owned by the signature and must not be freed here.
    ECDSA_SIG_get0(signature, &r, &s);

    BnCtxPtr ctx(BN_CTX_new());
    PointPtr point(EC_POINT_new(group));
    BnPtr t(BN_new()), x1(BN_new());
    if (!ctx || !point || !t || !x1) return fail(KVX_REASON_MALLOC_FAILURE);

    // r and s in [1, n-1], t = (r + s) mod n != 0.
    if (BN_cmp(r, BN_value_one()) < 0 || BN_cmp(s, BN_value_one()) < 0 || BN_cmp(order, r) <= 0 ||
        BN_cmp(order, s) <= 0)
        return fail(kReasonBadSignature);
    // The range check alone does not exclude a zero sum: r = 1 and s = n - 1 both pass it, yet add
    // up to n, which reduces to 0. With t = 0 the public key would drop out of the equation below.
    if (!BN_mod_add(t.get(), r, s, order, ctx.get())) return fail(KVX_REASON_BN_LIB);
    if (BN_is_zero(t.get())) return fail(kReasonBadSignature);

    // (x1, y1) = [s]G + [t]P_A; valid when (e + x1) mod n == r.
    if (!EC_POINT_mul(group, point.get(), s, EC_KEY_get0_public_key(key), t.get(), ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group, point.get(), x1.get(), nullptr, ctx.get()))
        return fail(KVX_REASON_EC_LIB);
    // t is free for reuse once the point is computed. e is a full 256-bit value that may exceed n,
    // and the modular addition reduces it: with n = 23, e = 30 and x1 = 5 the result is 12, so
    // only r = 12 would match.
    if (!BN_mod_add(t.get(), e, x1.get(), order, ctx.get())) return fail(KVX_REASON_BN_LIB);
    // A mismatch here returns 0 without queueing a reason.
    return BN_cmp(r, t.get()) == 0;
}

}  // namespace

int ossl_sm2_compute_z_digest(uint8_t* out, const uint8_t* id, uint64_t idLength, const EC_KEY* key) {
    // A null identifier is accepted only with length 0; ENTL is then two zero bytes.
    if (!out || !key || (!id && idLength)) return fail(KVX_REASON_INTERNAL_ERROR);
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* pub = EC_KEY_get0_public_key(key);
    if (!group || !pub) return fail(KVX_REASON_INTERNAL_ERROR);
    // ENTL is the identifier's length in bits as two bytes.
    if (idLength >= 8192) return fail(kReasonIdTooLarge);
    // The limit above keeps this from wrapping: 8191 bytes give 65528 bits, while 8192 would give
    // 65536 and become 0. A 16-byte identifier gives 128, hashed as 00 80.
    const uint16_t bits = static_cast<uint16_t>(idLength * 8);
    const uint8_t entl[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits & 0xFF)};

    BnCtxPtr ctx(BN_CTX_new());
    MdCtxPtr md(EVP_MD_CTX_new());
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), xG(BN_new()), yG(BN_new()), xA(BN_new()), yA(BN_new());
    if (!ctx || !md || !p || !a || !b || !xG || !yG || !xA || !yA) return fail(KVX_REASON_MALLOC_FAILURE);

    if (!EVP_DigestInit(md.get(), EVP_sm3()) || !EVP_DigestUpdate(md.get(), entl, sizeof entl) ||
        (idLength && !EVP_DigestUpdate(md.get(), id, idLength)))
        return fail(KVX_REASON_EVP_LIB);
    if (!EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get())) return fail(KVX_REASON_EC_LIB);
    if (!EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), xG.get(), yG.get(),
                                         ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group, pub, xA.get(), yA.get(), ctx.get()))
        return fail(KVX_REASON_EC_LIB);

    // p itself is not hashed; it only sets the width of each field element.
    const int width = BN_num_bytes(p.get());
    std::vector<uint8_t> element(width);
    // The order is part of the definition of Z_A; changing it changes every digest.
    for (const BIGNUM* value : {a.get(), b.get(), xG.get(), yG.get(), xA.get(), yA.get()}) {
        // Left-pads with zeros to the full width: with a 32-byte p, the value 5 becomes 31 zero
        // bytes and 05. Without the padding, a coordinate with leading zero bytes would hash
        // differently.
        if (BN_bn2binpad(value, element.data(), width) < 0) return fail(KVX_REASON_INTERNAL_ERROR);
        if (!EVP_DigestUpdate(md.get(), element.data(), width)) return fail(KVX_REASON_EVP_LIB);
    }
    if (!EVP_DigestFinal(md.get(), out, nullptr)) return fail(KVX_REASON_EVP_LIB);
    return 1;
}

int SM2_Compute_SM3_Hash(uint8_t* out, const uint8_t* id, uint64_t idLength, const uint8_t* message,
                         uint64_t messageLength, const EC_KEY* key) {
    KVLOG_DUMP(KVLOG_DEBUG, "msg", message, messageLength);
    // out first holds Z_A and is then overwritten with e, so it must not overlap the message, and
    // its content means nothing unless 1 is returned.
    if (!ossl_sm2_compute_z_digest(out, id, idLength, key)) return 0;
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) return fail(KVX_REASON_MALLOC_FAILURE);
    if (!EVP_DigestInit(md.get(), EVP_sm3()) || !EVP_DigestUpdate(md.get(), out, kDigestLength) ||
        (messageLength && !EVP_DigestUpdate(md.get(), message, messageLength)) ||
        !EVP_DigestFinal(md.get(), out, nullptr))
        return fail(KVX_REASON_EVP_LIB);
    KVLOG_DUMP(KVLOG_DEBUG, "z", out, kDigestLength);
    return 1;
}

int ossl_sm2_do_verify(const EC_KEY* key, const uint8_t* signature, uint64_t signatureLength,
                       const uint8_t* id, uint64_t idLength, const uint8_t* message, uint64_t messageLength) {
    if (!key || !signature || !kvxCryptFitsInt(signatureLength)) return fail(KVX_REASON_INTERNAL_ERROR);
    // The decoder advances the pointer it is given, so it gets a copy.
    const unsigned char* cursor = signature;
    // Bytes after the SEQUENCE are not looked at.
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signatureLength)));
    if (!sig) return fail(kReasonBadSignature);
    BnPtr e = messageDigest(key, id, idLength, message, messageLength);
    if (!e) return 0;
    return signatureVerify(key, sig.get(), e.get());
}

// Null data with length 0 is valid and gives the digest of the empty input. Rejected arguments
// return 0 with no reason queued.
int SM3_Hash(uint8_t* out, const uint8_t* data, uint64_t length) {
    if (!out || (!data && length)) return 0;
    return EVP_Digest(data, length, out, nullptr, EVP_sm3(), nullptr) ? 1 : 0;
}
