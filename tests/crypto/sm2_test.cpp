/* SM2 verification against signatures made by the openssl command (with the
 * identifier set on both sides), the range checks on r and s, and SM3. */
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include "KvCryptKey.h"
#include "key_fixtures.h"
#include "sm2.h"

using namespace kvtest;

namespace {

constexpr int kSm3Message = 0x1000B;

// The fixture is built anew for each test, so each has its own key pair and directory.
class Sm2 : public ::testing::Test {
  protected:
    void SetUp() override {
        makeKey(dir, "s", "-algorithm SM2");
        pub = load(7, dir.file("s.pub"));
        priv = load(6, dir.file("s.key"));
        // Fatal, because the tests go on to read pub->object.
        ASSERT_TRUE(pub && priv);
        message = bytesOf("message digest for the bank");
        // The file and the member hold the same bytes: openssl signs the one and the tests verify
        // the other.
        writeFile(dir.file("msg"), message);
    }
    /* A signature by openssl over msg under the identifier. */
    Bytes opensslSignature(const std::string& id) {
        // With -rawin the command hashes the message itself, mixing the identifier into the
        // digest. Each call overwrites the file sig, so the bytes are read back at once.
        EXPECT_TRUE(openssl(dir, "pkeyutl -sign -inkey s.key -rawin -in msg -digest sm3 -pkeyopt distid:" +
                                     id + " -out sig"));
        return readFile(dir.file("sig"));
    }
    // Each caller wraps the result in a kvx_ec.
    EC_KEY* ecKey() { return kvxCryptEcKeyOf(static_cast<EVP_PKEY*>(pub->object)); }

    TempDir dir;
    Handle pub, priv;
    Bytes message;
};

TEST_F(Sm2, OpensslSignatureVerifiesOnlyUnderItsIdentifier) {
    const Bytes sig = opensslSignature(KVX_SM2_DEFAULT_ID);
    EXPECT_EQ(
        KvXCrypt_PureVerify(pub.get(), sig.data(), sig.size(), message.data(), message.size(), kSm3Message),
        0);
    // One flipped bit in the last byte, 'k' to 'j', keeps the length and changes only the digest.
    Bytes other = message;
    other.back() ^= 1;
    EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), sig.data(), sig.size(), other.data(), other.size(), kSm3Message),
              5062);

    // PureVerify has no identifier argument. A signature made under another identifier therefore
    // fails with 5062, the same code as a changed message.
    const Bytes otherId = opensslSignature("1234567812345679");
    EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), otherId.data(), otherId.size(), message.data(), message.size(),
                                  kSm3Message),
              5062);
    // Checked directly under the identifier it was made with, it verifies.
    kvx_ec key(ecKey());
    // The 16 passed below counts the characters without the terminating zero.
    const auto* id = reinterpret_cast<const uint8_t*>("1234567812345679");
    EXPECT_EQ(
        ossl_sm2_do_verify(key.get(), otherId.data(), otherId.size(), id, 16, message.data(), message.size()),
        1);

    // Bytes after the DER SEQUENCE are not looked at.
    Bytes trailing = sig;
    // The DER length ends the signature before these two bytes, so the result stays 1.
    trailing.insert(trailing.end(), {0xDE, 0xAD});
    EXPECT_EQ(ossl_sm2_do_verify(key.get(), trailing.data(), trailing.size(),
                                 reinterpret_cast<const uint8_t*>(KVX_SM2_DEFAULT_ID), 16, message.data(),
                                 message.size()),
              1);
}

struct RangeCase {
    const char* name;
    int r; /* 0, 1 or -1: 0, n, or a value from the signature */
    int s;
    // When true, the s chosen above is replaced by n - r.
    bool sumIsOrder;
};
// Without this, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the key fixture with the parameter, so each range case also gets a fresh key.
class Sm2Range : public Sm2, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Sm2Range, OutOfRangeIsBadSignature) {
    const RangeCase& c = GetParam();
    kvx_ec key(ecKey());
    // Borrowed from the key, so key has to outlive n.
    const BIGNUM* n = EC_GROUP_get0_order(EC_KEY_get0_group(key.get()));
    // A new BIGNUM is zero. The -1 choice yields the number 1, which is in range, so only the
    // other value can cause the refusal.
    BIGNUM* r = c.r == 0 ? BN_new() : BN_dup(c.r == 1 ? n : BN_value_one());
    BIGNUM* s = c.s == 0 ? BN_new() : BN_dup(c.s == 1 ? n : BN_value_one());
    // r is 1 here, so s becomes n - 1. Both lie within 1 to n - 1, and only their sum is refused.
    if (c.sumIsOrder) BN_sub(s, n, r);  // r + s = n gives t = 0
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object now owns r and s, and ECDSA_SIG_free releases them with it.
    ECDSA_SIG_set0(sig, r, s);
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is why OPENSSL_free follows.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    // Emptied first, so the error read below can only come from the verification.
    ERR_clear_error();
    EXPECT_EQ(ossl_sm2_do_verify(key.get(), der, length, reinterpret_cast<const uint8_t*>(KVX_SM2_DEFAULT_ID),
                                 16, message.data(), message.size()),
              0);
    const unsigned long error = ERR_peek_last_error();
    // Reason numbers are reused between OpenSSL libraries, so the library is checked as well.
    EXPECT_EQ(ERR_GET_LIB(error), ERR_LIB_SM2);
    EXPECT_EQ(ERR_GET_REASON(error), 101);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
}

// Each row breaks one rule. n itself is the first value too large, because the upper bound is n -
// 1.
const RangeCase kRanges[] = {
    {"r_zero", 0, -1, false}, {"s_zero", -1, 0, false},   {"r_is_n", 1, -1, false},
    {"s_is_n", -1, 1, false}, {"sum_is_n", -1, -1, true},
};
INSTANTIATE_TEST_SUITE_P(Sm2, Sm2Range, ::testing::ValuesIn(kRanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sm3, StandardExamples) {
    uint8_t out[32];
    ASSERT_EQ(SM3_Hash(out, reinterpret_cast<const uint8_t*>("abc"), 3), 1);
    EXPECT_EQ(hex(Bytes(out, out + 32)), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    std::string sixtyFour;
    // 64 bytes fill one block exactly, so the padding needs a second block, which the three bytes
    // of "abc" do not.
    for (int i = 0; i < 16; ++i) sixtyFour += "abcd";
    ASSERT_EQ(SM3_Hash(out, reinterpret_cast<const uint8_t*>(sixtyFour.data()), 64), 1);
    EXPECT_EQ(hex(Bytes(out, out + 32)), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
    // Only the output pointer is null; the message pointer is valid.
    EXPECT_EQ(SM3_Hash(nullptr, out, 1), 0);
}

TEST(Sm2Digest, IdentifierLimitAndOtherCurves) {
    TempDir dir;
    // P-256 rather than the SM2 curve, to show that the Z digest is not tied to one curve.
    makeKey(dir, "p", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    Handle pub = load(7, dir.file("p.pub"));
    kvx_ec key(kvxCryptEcKeyOf(static_cast<EVP_PKEY*>(pub->object)));
    uint8_t z[32], z2[32];
    // Any curve: Z uses that curve's parameters and differs with the identifier.
    ASSERT_EQ(ossl_sm2_compute_z_digest(z, reinterpret_cast<const uint8_t*>("a"), 1, key.get()), 1);
    ASSERT_EQ(ossl_sm2_compute_z_digest(z2, reinterpret_cast<const uint8_t*>("b"), 1, key.get()), 1);
    EXPECT_NE(Bytes(z, z + 32), Bytes(z2, z2 + 32));
    // The identifier's bit length must fit in two bytes.
    const Bytes longId(8192, 'x');
    ERR_clear_error();
    // 8192 bytes are 65,536 bits, one more than two bytes can hold.
    EXPECT_EQ(ossl_sm2_compute_z_digest(z, longId.data(), longId.size(), key.get()), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), 111);
    // 8191 bytes are 65,528 bits, which still fit, so this is the longest identifier accepted.
    EXPECT_EQ(ossl_sm2_compute_z_digest(z, longId.data(), 8191, key.get()), 1);
}

TEST_F(Sm2, PureSignHandsTheSm2DigestToTheKey) {
    // A software key signs e with its encrypt slot (ECDSA over e).
    KvXCryptBlob sig = {0, nullptr};
    ASSERT_EQ(KvXCrypt_PureSign(priv.get(), message.data(), message.size(), kSm3Message, &sig), 0);
    const Bytes ours = take(sig);
    kvx_ec key(ecKey());
    uint8_t e[32];
    // Recomputes e independently from the default identifier, the message and the public key.
    ASSERT_EQ(SM2_Compute_SM3_Hash(e, reinterpret_cast<const uint8_t*>(KVX_SM2_DEFAULT_ID), 16,
                                   message.data(), message.size(), key.get()),
              1);
    // Checked as plain ECDSA over the 32 bytes of e, because that is what the software key
    // produced. The signature equation differs from SM2's.
    EXPECT_EQ(ECDSA_verify(0, e, 32, ours.data(), static_cast<int>(ours.size()), key.get()), 1);
    EXPECT_EQ(KvXCrypt_KeyType(pub.get()), 408);
}

}  // namespace
