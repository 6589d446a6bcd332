/* Key creation: new key pairs, keys from raw components, the public half of a
 * private key, and the checks that two keys belong together. */
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstring>

#include "KvCryptKey.h"
#include "KvCryptLib.h"

namespace {

using EcKeyPtr = kvx_ptr<EC_KEY, EC_KEY_free>;
using RsaPtr = kvx_ptr<RSA, RSA_free>;
using PkeyPtr = kvx_ptr<EVP_PKEY, EVP_PKEY_free>;
using BnPtr = kvx_ptr<BIGNUM, BN_free>;
using BnClearPtr = kvx_ptr<BIGNUM, BN_clear_free>;
using BnCtxPtr = kvx_ptr<BN_CTX, BN_CTX_free>;
using PointPtr = kvx_ptr<EC_POINT, EC_POINT_free>;

/* The supported curves, tried in this order when parameters name one. */
struct CurveRow {
    // Key into OpenSSL's object table, used both to build a key on the curve and to look up the
    // OID bytes that curveOfParams compares.
    int nid;
    unsigned bits;
    // A second size that selects the same curve: 512 and 521 both give secp521r1. The other rows
    // repeat their own size, so one test covers all rows.
    unsigned altBits;
};
constexpr CurveRow kCurves[] = {
    {NID_X9_62_prime256v1, 256, 256},
    {NID_secp384r1, 384, 384},
    {NID_secp521r1, 512, 521},
};

/* The curve whose DER OBJECT IDENTIFIER the parameters are, or NID_undef. */
int curveOfParams(const unsigned char* params, uint64_t length) {
    // OpenSSL owns the objects and their bytes, so nothing is freed here.
    for (const CurveRow& row : kCurves) {
        const ASN1_OBJECT* oid = OBJ_nid2obj(row.nid);
        const std::size_t contentLength = OBJ_length(oid);
        // The two bytes skipped are the DER tag and length, so only the OID content is compared.
        // The prime256v1 content has 8 bytes and needs a length of 10; the two secp curves have 5
        // and need 7. The length test must come first: it keeps memcmp inside the caller's buffer.
        if (length == contentLength + 2 && std::memcmp(params + 2, OBJ_get0_data(oid), contentLength) == 0)
            return row.nid;
    }
    return NID_undef;
}

/* An empty EC key on the curve the parameters name. */
int keyOnCurve(const unsigned char* params, uint64_t length, EcKeyPtr& ec) {
    // curveOfParams reads params without a null test, so null has to stop here.
    if (!params) return KVX_ERR_BAD_ARGUMENT;
    const int nid = curveOfParams(params, length);
    if (nid == NID_undef) return KVX_ERR_BAD_ARGUMENT;
    // The new key has its group but neither point nor scalar; the caller must set them before
    // handing the key out.
    ec.reset(EC_KEY_new_by_curve_name(nid));
    return ec ? 0 : KVX_ERR_MEMORY;
}

// Reads big-endian bytes into a new number that the caller owns. Null means either a length beyond
// int or a failed allocation, so callers test the length first and can then report null as
// KVX_ERR_MEMORY.
BIGNUM* toBn(const unsigned char* bytes, uint64_t length) {
    return kvxCryptFitsInt(length) ? BN_bin2bn(bytes, static_cast<int>(length), nullptr) : nullptr;
}

/* Wraps a new key in a handle of the kind with its two tables. */
int handOut(PkeyPtr key, int kind, KvXCryptHandle** out) {
    // EC and RSA keys both come through here and get the same tables; only private or public
    // decides which.
    const bool isPrivate = kind == KVX_KIND_PRIVATE_KEY;
    const KvXCryptASN1Method* methods =
        isPrivate ? kvxCryptASN1PrivateKeyMethod() : kvxCryptASN1PublicKeyMethod();
    const KvXCryptKeyMethod* keyMethod = isPrivate ? kvxCryptRSAPriMethod() : kvxCryptRSAPubMethod();
    if (int rc =
            kvxCryptCreateHandle(out, kind, key.get(), methods, const_cast<KvXCryptKeyMethod*>(keyMethod)))
        return rc;
    // The handle holds the pointer from here on. On the error return above, the owner still has
    // the key and frees it.
    key.release();
    return 0;
}

int handOutEc(EcKeyPtr ec, int kind, KvXCryptHandle** out) {
    PkeyPtr key(EVP_PKEY_new());
    if (!key) return KVX_ERR_MEMORY;
    // Makes encoders write the curve's OID instead of its explicit parameters.
    EC_KEY_set_asn1_flag(ec.get(), OPENSSL_EC_NAMED_CURVE);
    // The assignment takes over the EC key only when it succeeds, so release comes after it;
    // releasing earlier would leak the key on failure.
    if (!EVP_PKEY_assign_EC_KEY(key.get(), ec.get())) return KVX_ERR_KEYGEN;
    ec.release();
    return handOut(std::move(key), kind, out);
}

int handOutRsa(RsaPtr rsa, int kind, KvXCryptHandle** out) {
    PkeyPtr key(EVP_PKEY_new());
    if (!key) return KVX_ERR_MEMORY;
    // Same ownership step as in handOutEc: the RSA belongs to the EVP_PKEY only after success.
    if (!EVP_PKEY_assign_RSA(key.get(), rsa.get())) return KVX_ERR_KEYGEN;
    rsa.release();
    return handOut(std::move(key), kind, out);
}

/* The EC point, also inside a DER OCTET STRING with a one-byte length. */
bool decodePoint(const EC_GROUP* group, EC_POINT* point, const unsigned char* bytes, uint64_t length,
                 BN_CTX* ctx) {
    // The first try's error must not stay queued when the wrapped form decodes:
    // the next operation would read it as its own failure reason.
    ERR_set_mark();
    // The raw form is tried first. A wrapped uncompressed P-256 point has 67 bytes: 04 41, then
    // the 65 point bytes. Its leading 04 looks like an uncompressed point, but 67 is the wrong
    // size, so the first try fails and the second skips two bytes.
    const bool decoded = EC_POINT_oct2point(group, point, bytes, length, ctx) ||
                         (length > 2 && EC_POINT_oct2point(group, point, bytes + 2, length - 2, ctx));
    // When both tries fail only the mark is removed, and their errors stay queued for the caller
    // to deal with.
    if (decoded)
        ERR_pop_to_mark();
    else
        ERR_clear_last_mark();
    return decoded;
}

// The number returned is borrowed from the key and lives no longer than it does. Call this only
// for a key whose type is known to be RSA.
const BIGNUM* rsaN(const EVP_PKEY* key) {
    const BIGNUM* n = nullptr;
    RSA_get0_key(EVP_PKEY_get0_RSA(key), &n, nullptr, nullptr);
    return n;
}

const BIGNUM* rsaE(const EVP_PKEY* key) {
    const BIGNUM* e = nullptr;
    RSA_get0_key(EVP_PKEY_get0_RSA(key), nullptr, &e, nullptr);
    return e;
}

void dumpBn(const char* label, const BIGNUM* value) {
    // The buffer holds numbers up to 4096 bits; a larger or absent one is left out of the log
    // without a message.
    if (!value || BN_num_bytes(value) > 512) return;
    unsigned char bytes[512];
    const int length = BN_bn2bin(value, bytes);
    KVLOG_DUMP(KVLOG_ERROR, label, bytes, length);
}

// Accepts either key kind, which KVX_HANDLE_CHECK cannot do because it expects exactly one.
int checkKeyHandle(KvXCryptHandle* key) {
    if (!key || !key->object) return KVX_ERR_BAD_ARGUMENT;
    if (key->kind != KVX_KIND_PRIVATE_KEY && key->kind != KVX_KIND_PUBLIC_KEY) return KVX_ERR_WRONG_KIND;
    return 0;
}

}  // namespace

// The size alone picks the algorithm: 256, 384, 512 and 521 give an EC key, any other size goes to
// RSA. So 2048 makes an RSA key, while 512 makes a secp521r1 key and never a 512-bit RSA one.
int KvXCrypt_GenerateKeyPair(uint64_t bits, int, KvXCryptHandle** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    for (const CurveRow& row : kCurves) {
        if (bits != row.bits && bits != row.altBits) continue;
        EcKeyPtr ec(EC_KEY_new_by_curve_name(row.nid));
        if (!ec) return KVX_ERR_MEMORY;
        if (!EC_KEY_generate_key(ec.get())) return KVX_ERR_KEYGEN;
        return handOutEc(std::move(ec), KVX_KIND_PRIVATE_KEY, out);
    }
    // RSA_generate_key_ex takes an int, and the cast below would cut a larger size down to a
    // different one.
    if (bits > 0x7FFFFFFF) return KVX_ERR_KEYGEN;
    RsaPtr rsa(RSA_new());
    BnPtr e(BN_new());
    if (!rsa || !e) return KVX_ERR_MEMORY;
    // The public exponent is 65537. OpenSSL copies it into the key, so e stays owned here.
    if (!BN_set_word(e.get(), RSA_F4) ||
        !RSA_generate_key_ex(rsa.get(), static_cast<int>(bits), e.get(), nullptr)) {
        KVX_OPENSSL_ERROR("RSA_generate_key_ex");
        return KVX_ERR_KEYGEN;
    }
    return handOutRsa(std::move(rsa), KVX_KIND_PRIVATE_KEY, out);
}

int KvXCrypt_CreateRSAPublicKey(const unsigned char* modulus, uint64_t modulusLength,
                                const unsigned char* exponent, uint64_t exponentLength, int,
                                KvXCryptHandle** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    if (!modulus || !exponent) return KVX_ERR_BAD_ARGUMENT;
    // With the lengths settled here, a null number below can only mean that memory ran out.
    if (!kvxCryptFitsInt(modulusLength) || !kvxCryptFitsInt(exponentLength)) return KVX_ERR_BAD_ARGUMENT;
    BnPtr n(toBn(modulus, modulusLength)), e(toBn(exponent, exponentLength));
    RsaPtr rsa(RSA_new());
    if (!n || !e || !rsa) return KVX_ERR_MEMORY;
    // On success the RSA owns both numbers, hence the two releases afterwards; on failure they are
    // still freed here.
    if (!RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr)) return KVX_ERR_MEMORY;
    n.release();
    e.release();
    return handOutRsa(std::move(rsa), KVX_KIND_PUBLIC_KEY, out);
}

/* The debug lines below name an old OpenSSL function and reason (one with a tab), not the
 * call that failed: that is the text log readers search for. */
int KvXCrypt_CreateECPublicKey(const unsigned char* point, uint64_t pointLength, const unsigned char* params,
                               uint64_t paramsLength, int, KvXCryptHandle** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    if (!point) return KVX_ERR_BAD_ARGUMENT;
    EcKeyPtr ec;
    if (int rc = keyOnCurve(params, paramsLength, ec)) return rc;
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) {
        KVLOG_D("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE,\tERR_R_MALLOC_FAILURE");
        return KVX_ERR_MEMORY;
    }
    PointPtr pub(EC_POINT_new(EC_KEY_get0_group(ec.get())));
    if (!pub) {
        KVLOG_D("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE, ERR_R_MALLOC_FAILURE");
        return KVX_ERR_MEMORY;
    }
    // Decoding also refuses a point that is not on the curve. The key takes a copy, so pub is
    // freed on return.
    if (!decodePoint(EC_KEY_get0_group(ec.get()), pub.get(), point, pointLength, ctx.get()) ||
        !EC_KEY_set_public_key(ec.get(), pub.get())) {
        KVLOG_D("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE, ERR_R_EC_LIB");
        KVLOG_DUMP(KVLOG_DEBUG, "ecpoint", point, pointLength);
        // A refused point is an ordinary answer; its errors must not be read as the reason for a
        // later failure.
        ERR_clear_error();
        return KVX_ERR_BAD_ARGUMENT;
    }
    return handOutEc(std::move(ec), KVX_KIND_PUBLIC_KEY, out);
}

int KvXCrypt_CreateECPrivateKey(const unsigned char* scalar, uint64_t scalarLength,
                                const unsigned char* params, uint64_t paramsLength, int,
                                KvXCryptHandle** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    if (!scalar || !kvxCryptFitsInt(scalarLength)) return KVX_ERR_BAD_ARGUMENT;
    EcKeyPtr ec;
    if (int rc = keyOnCurve(params, paramsLength, ec)) return rc;
    // This owner wipes the scalar's memory when it frees it.
    BnClearPtr d(toBn(scalar, scalarLength));
    if (!d) {
        KVLOG_D("BN_bin2bn,\tERR_R_MALLOC_FAILURE");
        return KVX_ERR_MEMORY;
    }
    const EC_GROUP* group = EC_KEY_get0_group(ec.get());
    PointPtr pub(EC_POINT_new(group));
    // Only the generator's factor is given, so the result is the scalar times the generator: the
    // public point is derived and the caller need not supply it.
    if (!pub || !EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, nullptr)) {
        KVLOG_D("SSL_F_SSL3_GET_CLIENT_KEY_EXCHANGE, ERR_R_MALLOC_FAILURE");
        return KVX_ERR_MEMORY;
    }
    // Both setters copy, so the local scalar and point are still freed here.
    if (!EC_KEY_set_private_key(ec.get(), d.get()) || !EC_KEY_set_public_key(ec.get(), pub.get()))
        return KVX_ERR_KEYGEN;
    return handOutEc(std::move(ec), KVX_KIND_PRIVATE_KEY, out);
}

// Rebuilds a full private key from two primes and the public exponent. For p=11, q=5, e=3: n=55,
// phi=40, d=27 (81 mod 40 is 1), dmp1=27 mod 10=7, dmq1=27 mod 4=3 and iqmp=9 (45 mod 11 is 1).
// *out is written only on success, and the caller then owns the key.
int kvxCrypt_CreateRSAPrivateKey(const unsigned char* pBytes, int pLength, const unsigned char* qBytes,
                                 int qLength, const unsigned char* eBytes, int eLength, int, EVP_PKEY** out) {
    KvXCryptInitialize();
    if (!pBytes || !qBytes || !eBytes || !out || pLength < 0 || qLength < 0 || eLength < 0)
        return KVX_ERR_BAD_ARGUMENT;
    RsaPtr rsa(RSA_new());
    if (!rsa) return KVX_ERR_MEMORY;
    BnCtxPtr ctx(BN_CTX_new());
    // The primes and the values derived from them are wiped when freed; n and e are public and use
    // the plain owner.
    BnClearPtr p(BN_bin2bn(pBytes, pLength, nullptr)), q(BN_bin2bn(qBytes, qLength, nullptr));
    BnPtr e(BN_bin2bn(eBytes, eLength, nullptr)), n(BN_new());
    BnClearPtr d(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()), dmp1(BN_new()), dmq1(BN_new()),
        iqmp(BN_new());
    if (!ctx || !p || !q || !e || !n || !d || !p1 || !q1 || !phi || !dmp1 || !dmq1 || !iqmp)
        return KVX_ERR_MEMORY;
    // p is always the larger prime.
    if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
    // The swap has to come before this: n and phi do not depend on the order, but dmp1, dmq1 and
    // iqmp do.
    if (!BN_mul(n.get(), p.get(), q.get(), ctx.get()) || !BN_sub(p1.get(), p.get(), BN_value_one()) ||
        !BN_sub(q1.get(), q.get(), BN_value_one()) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()))
        return KVX_ERR_MEMORY;
    // No inverse is an answer (5065), not an error left queued for the next call.
    if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get())) {
        // Happens when e shares a factor with phi: p=7, q=5 gives phi=24, and e=3 has no inverse.
        ERR_clear_error();
        return KVX_ERR_KEYGEN;
    }
    if (!BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) ||
        !BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()))
        return KVX_ERR_MEMORY;
    // Equal primes end here, since q then has no inverse modulo p.
    if (!BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get())) {
        ERR_clear_error();
        return KVX_ERR_KEYGEN;
    }
    ERR_clear_error();
    // Each set0 call takes its numbers only on success, and they are released straight after it.
    // At every early return each number therefore has exactly one owner and is freed once.
    if (!RSA_set0_key(rsa.get(), n.get(), e.get(), d.get())) return KVX_ERR_KEYGEN;
    n.release(), e.release(), d.release();
    if (!RSA_set0_factors(rsa.get(), p.get(), q.get())) return KVX_ERR_KEYGEN;
    p.release(), q.release();
    if (!RSA_set0_crt_params(rsa.get(), dmp1.get(), dmq1.get(), iqmp.get())) return KVX_ERR_KEYGEN;
    dmp1.release(), dmq1.release(), iqmp.release();
    PkeyPtr key(EVP_PKEY_new());
    if (!key) return KVX_ERR_MEMORY;
    if (!EVP_PKEY_assign_RSA(key.get(), rsa.get())) return KVX_ERR_KEYGEN;
    rsa.release();
    *out = key.release();
    return 0;
}

int KvXCrypt_CreateRSAPrivateKey(const unsigned char* p, uint64_t pLength, const unsigned char* q,
                                 uint64_t qLength, const unsigned char* e, uint64_t eLength, int unused,
                                 KvXCryptHandle** out) {
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    if (!p || !q || !e) return KVX_ERR_BAD_ARGUMENT;
    // The inner function takes int lengths; this test keeps the casts below from changing a value.
    if (!kvxCryptFitsInt(pLength) || !kvxCryptFitsInt(qLength) || !kvxCryptFitsInt(eLength))
        return KVX_ERR_BAD_ARGUMENT;
    EVP_PKEY* key = nullptr;
    if (int rc = kvxCrypt_CreateRSAPrivateKey(p, static_cast<int>(pLength), q, static_cast<int>(qLength), e,
                                              static_cast<int>(eLength), unused, &key))
        return rc;
    // The temporary owner frees the key if no handle can be made.
    return handOut(PkeyPtr(key), KVX_KIND_PRIVATE_KEY, out);
}

int KvXCrypt_GetPublicKey(KvXCryptHandle* privateKey, KvXCryptHandle** out) {
    if (int rc = KVX_HANDLE_CHECK(privateKey, KVX_KIND_PRIVATE_KEY, "hPriKey")) return rc;
    if (!out) return KVX_ERR_BAD_ARGUMENT;
    auto* source = static_cast<EVP_PKEY*>(privateKey->object);
    if (kvxCryptPkeyType(source) == KVX_KEYTYPE_EC) {
        // The helper returns a key that the caller must free, unlike the borrowed RSA further
        // down.
        EcKeyPtr ec(kvxCryptEcKeyOf(source));
        if (!ec) return KVX_ERR_DECODE_KEY;
        // Only the curve and the point: a public handle must not carry the scalar.
        EcKeyPtr pub(EC_KEY_new());
        if (!pub) return KVX_ERR_MEMORY;
        // Group and point are both copied, so the public handle stays valid after the private one
        // is freed.
        if (!EC_KEY_set_group(pub.get(), EC_KEY_get0_group(ec.get())) ||
            !EC_KEY_set_public_key(pub.get(), EC_KEY_get0_public_key(ec.get())))
            return KVX_ERR_MEMORY;
        return handOutEc(std::move(pub), KVX_KIND_PUBLIC_KEY, out);
    }
    const RSA* rsa = EVP_PKEY_get0_RSA(source);
    if (!rsa) return KVX_ERR_DECODE_KEY;
    // A fresh RSA on OpenSSL's software method: the public half computes in
    // software whatever method (a token's) the private key uses.
    RsaPtr copy(RSA_new_method(nullptr));
    if (!copy) return KVX_ERR_MEMORY;
    // RSA_new_method(nullptr) starts from the current default, which a program or engine can
    // replace, so the software method is set explicitly.
    RSA_set_method(copy.get(), RSA_PKCS1_OpenSSL());
    const BIGNUM *n = nullptr, *e = nullptr;
    RSA_get0_key(rsa, &n, &e, nullptr);
    // The set0 call below takes ownership, and the source key still owns its numbers, so it must
    // be given duplicates.
    BnPtr nCopy(n ? BN_dup(n) : nullptr), eCopy(e ? BN_dup(e) : nullptr);
    if (!nCopy || !eCopy || !RSA_set0_key(copy.get(), nCopy.get(), eCopy.get(), nullptr))
        return KVX_ERR_MEMORY;
    nCopy.release(), eCopy.release();
    return handOutRsa(std::move(copy), KVX_KIND_PUBLIC_KEY, out);
}

// The two handles may come in either order and be of either kind, because only the public parts
// are compared.
int KvXCrypt_CheckKeyPair(KvXCryptHandle* first, KvXCryptHandle* second) {
    if (int rc = checkKeyHandle(first)) return rc;
    if (int rc = checkKeyHandle(second)) return rc;
    auto* a = static_cast<EVP_PKEY*>(first->object);
    auto* b = static_cast<EVP_PKEY*>(second->object);
    const int typeA = kvxCryptPkeyType(a), typeB = kvxCryptPkeyType(b);
    if (typeA != typeB) {
        KVLOG_D("Type 1 : %X, Type 2 %X unmatch", typeA, typeB);
        return KVX_ERR_KEY_MISMATCH;
    }
    // Equal types that are neither RSA nor EC, such as two DSA keys, cannot be compared here and
    // get a general error instead of a mismatch.
    if (typeA != KVX_KEYTYPE_RSA && typeA != KVX_KEYTYPE_EC) return KVX_ERR_GENERAL;
    return kvxCryptSamePublicKey(a, b) ? 0 : KVX_ERR_KEY_MISMATCH;
}

int kvxCheckKeyPair(KvXCryptHandle* key, EVP_PKEY* other) {
    if (!key || !key->object || !other) return KVX_ERR_BAD_ARGUMENT;
    auto* own = static_cast<EVP_PKEY*>(key->object);
    const int typeA = kvxCryptPkeyType(own), typeB = kvxCryptPkeyType(other);
    // The type test must come first, as the RSA getters below need both keys to be RSA.
    if (typeA != typeB) {
        KVLOG_E("Key type mismatch %X %X", typeA, typeB);
        return KVX_ERR_KEY_MISMATCH;
    }
    if (typeA == KVX_KEYTYPE_RSA) {
        if (BN_cmp(rsaN(own), rsaN(other)) == 0 && BN_cmp(rsaE(own), rsaE(other)) == 0) return 0;
        // Only public numbers are logged, although the first key may be a private one.
        dumpBn("PriKey modulus", rsaN(own));
        dumpBn("PriKey exponent", rsaE(own));
        dumpBn("PubKey modulus", rsaN(other));
        dumpBn("PubKey exponent", rsaE(other));
        return KVX_ERR_KEY_MISMATCH;
    }
    // EC keys are compared by their points too: a mismatched key would
    // otherwise make a signature that never verifies.
    if (typeA == KVX_KEYTYPE_EC) return kvxCryptSamePublicKey(own, other) ? 0 : KVX_ERR_KEY_MISMATCH;
    // Other key types are matched by type number alone, where KvXCrypt_CheckKeyPair returns
    // KVX_ERR_GENERAL.
    return 0;
}

int kvxCheckKeyPairLite(KvXCryptHandle* key, EVP_PKEY* other) {
    if (!key || !key->object || !other) return KVX_ERR_BAD_ARGUMENT;
    auto* own = static_cast<EVP_PKEY*>(key->object);
    const int typeA = kvxCryptPkeyType(own), typeB = kvxCryptPkeyType(other);
    if (typeA != typeB) {
        KVLOG_E("Key type mismatch %X %X", typeA, typeB);
        return KVX_ERR_KEY_MISMATCH;
    }
    // For other types, EC included, an equal type number is enough; points are compared only by
    // kvxCheckKeyPair.
    if (typeA != KVX_KEYTYPE_RSA) return 0;
    const BIGNUM* n1 = rsaN(own);
    const BIGNUM* n2 = rsaN(other);
    if (!n1 || !n2) return KVX_ERR_KEY_MISMATCH;
    const int bits = BN_num_bits(n1);
    if (bits <= 64 || bits != BN_num_bits(n2)) return 0;
    BnPtr top1(BN_new()), top2(BN_new());
    // Shifting by bits - 64 leaves the top 64 bits: a 2048-bit modulus is shifted by 1984. The
    // size test above keeps the shift positive. Differences in the lower bits, or in the exponent,
    // do not count here.
    if (!top1 || !top2 || !BN_rshift(top1.get(), n1, bits - 64) || !BN_rshift(top2.get(), n2, bits - 64))
        return KVX_ERR_MEMORY;
    return BN_cmp(top1.get(), top2.get()) == 0 ? 0 : KVX_ERR_KEY_MISMATCH;
}
