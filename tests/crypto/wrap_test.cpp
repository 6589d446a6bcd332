/* Key wrap against RFC 3394, CMAC against NIST SP 800-38B, ECDH against
 * `openssl pkeyutl -derive`, and the key transport's unwrapping of hostile input. */
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/evp.h>

#include "KvCryptExchange.h"
#include "KvCryptKey.h"
#include "KvCryptWrap.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

// Copies the library's buffer into a Bytes and frees it with KvCryptMemFree, so the caller must
// not touch data afterwards. length must not exceed what the library handed out.
Bytes takeMem(unsigned char* data, int length) {
    Bytes out(data, data + length);
    KvCryptMemFree(data);
    return out;
}

// Runs one wrap (direction 1) or unwrap (direction 0) and returns the library's code for the test
// to compare. *out is written only on code 0, after the call has returned, so in and *out may be
// the same object.
int wrap(int id, const Bytes& kek, const Bytes& in, int direction, Bytes* out) {
    unsigned char* data = nullptr;
    int length = 0;
    const int rc = KvXCrypt_SymWrapKey(id, kek.data(), static_cast<int>(kek.size()), in.data(),
                                       static_cast<int>(in.size()), direction, &data, &length);
    if (rc == 0) *out = takeMem(data, length);
    // A refused call must leave the pointer null, since nobody would free a buffer handed out
    // along with an error.
    EXPECT_TRUE(rc == 0 || data == nullptr);
    return rc;
}

// One known answer, in lower-case hex as the results are compared as text. The rows pair id 5 with
// a 16-byte kek, 6 with 24 bytes and 7 with 32.
struct WrapVector {
    const char* name;
    int id;
    const char* kek;
    const char* key;
    const char* wrapped;
};
class Rfc3394 : public ::testing::TestWithParam<WrapVector> {};

TEST_P(Rfc3394, WrapsAndUnwraps) {
    const WrapVector& v = GetParam();
    Bytes out;
    ASSERT_EQ(wrap(v.id, fromHex(v.kek), fromHex(v.key), 1, &out), 0);
    EXPECT_EQ(hex(out), v.wrapped);
    // out is both the input and the destination here; wrap assigns it only once the library is
    // done reading.
    ASSERT_EQ(wrap(v.id, fromHex(v.kek), out, 0, &out), 0);
    EXPECT_EQ(hex(out), v.key);
}

constexpr const char* kKek256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The vector's name becomes part of the test's name, so it may hold only letters, digits and
// underscores. The wrapped form is 8 bytes longer than the key: 16 bytes give 24, and 32 give 40.
INSTANTIATE_TEST_SUITE_P(
    Wrap, Rfc3394,
    ::testing::Values(
        WrapVector{"aes128_kek_128_key", 5, "000102030405060708090a0b0c0d0e0f",
                   "00112233445566778899aabbccddeeff", "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"},
        WrapVector{"aes192_kek_128_key", 6, "000102030405060708090a0b0c0d0e0f1011121314151617",
                   "00112233445566778899aabbccddeeff", "96778b25ae6ca435f92b5b97c050aed2468ab8a17ad84e5d"},
        WrapVector{"aes256_kek_256_key", 7, kKek256,
                   "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f",
                   "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"}),
    [](const ::testing::TestParamInfo<WrapVector>& info) { return std::string(info.param.name); });

TEST(Wrap, RefusalsAndIntegrity) {
    const Bytes k16 = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes data = fromHex("00112233445566778899aabbccddeeff");
    Bytes out;
    // An id outside the wrapping ciphers is answered 5004, including -1 and 8, the neighbour just
    // above the AES-256 id.
    EXPECT_EQ(wrap(3, k16, data, 1, &out), 5004);
    EXPECT_EQ(wrap(4, k16, data, 1, &out), 5004);
    EXPECT_EQ(wrap(8, k16, data, 1, &out), 5004);
    EXPECT_EQ(wrap(-1, k16, data, 1, &out), 5004);
    // 48 hex digits are 24 bytes, a valid AES length but not the 16 that id 5 takes, so the key
    // length is judged against the id.
    EXPECT_EQ(wrap(5, fromHex(std::string(48, 'a')), data, 1, &out), 5005);
    EXPECT_EQ(wrap(5, k16, Bytes(12, 1), 1, &out), 5063);  // not a multiple of 8
    ASSERT_EQ(wrap(5, k16, data, 1, &out), 0);
    ASSERT_EQ(out.size(), 24u);
    Bytes back;
    Bytes otherKey = k16;
    // A single changed bit in the kek must already be noticed: the unwrap recovers a wrong
    // integrity value and answers 5064 instead of handing out a garbage key.
    otherKey[0] ^= 1;
    EXPECT_EQ(wrap(5, otherKey, out, 0, &back), 5064);
    // Now the right kek meets a changed ciphertext, which must fail with the same code as the
    // wrong kek.
    out[3] ^= 0x40;
    EXPECT_EQ(wrap(5, k16, out, 0, &back), 5064);
    // Five bytes are too short to be a wrapped key. On unwrapping a bad length counts as 5064,
    // whereas the bad length on wrapping above gave 5063.
    EXPECT_EQ(wrap(5, k16, Bytes(5, 0), 0, &back), 5064);
}

TEST(Wrap, TwoKeyTripleDesIsK1K2K1) {
    const Bytes k1k2 = fromHex("0123456789abcdeffedcba9876543210");
    Bytes k1k2k1 = k1k2;
    // Appends the first 8 bytes again, turning K1 K2 (16 bytes) into K1 K2 K1 (24). The range is
    // read from k1k2 because a vector must not be given a range of itself to insert.
    k1k2k1.insert(k1k2k1.end(), k1k2.begin(), k1k2.begin() + 8);
    // Some of these bytes, such as 0a, have even parity, so the comparisons below also demand that
    // the key comes back without its DES parity bits being adjusted.
    const Bytes key = fromHex("29230a2e5e4ef1b1a1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6");
    // The CMS Triple-DES wrap draws a random IV, so compare across the two
    // key forms by unwrapping.
    Bytes wrapped, back;
    ASSERT_EQ(wrap(2, k1k2, key, 1, &wrapped), 0);
    ASSERT_EQ(wrap(2, k1k2k1, wrapped, 0, &back), 0);
    EXPECT_EQ(back, key);
    ASSERT_EQ(wrap(2, k1k2k1, key, 1, &wrapped), 0);
    ASSERT_EQ(wrap(2, k1k2, wrapped, 0, &back), 0);
    EXPECT_EQ(back, key);
    // Eight bytes are a single DES key, which has no two-key or three-key reading and is refused.
    EXPECT_EQ(wrap(2, fromHex("0123456789abcdef"), key, 1, &wrapped), 5005);
}

// One known answer in hex; an empty message string stands for a message of no bytes.
struct CmacVector {
    const char* name;
    int id;
    const char* key;
    const char* message;
    const char* mac;
};
class Cmac : public ::testing::TestWithParam<CmacVector> {};

// For the empty message data() may be null with a length of 0, and the call must still succeed and
// give a MAC.
TEST_P(Cmac, MatchesSp800_38B) {
    const CmacVector& v = GetParam();
    const Bytes key = fromHex(v.key), message = fromHex(v.message);
    unsigned char* mac = nullptr;
    int length = 0;
    ASSERT_EQ(KvXCrypt_CMac(v.id, key.data(), static_cast<int>(key.size()), nullptr, 0, message.data(),
                            static_cast<int>(message.size()), &mac, &length),
              0);
    EXPECT_EQ(hex(takeMem(mac, length)), v.mac);
}

constexpr const char* kAes128 = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char* kMsg64 =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f24"
    "45df4f9b17ad2b417be66c3710";
// The lengths cover both ways CMAC ends a message: 16 and 64 bytes fill their last AES block,
// while 0 and 40 (two blocks and 8 bytes) need padding and the other subkey. The shorter messages
// are beginnings of kMsg64.
INSTANTIATE_TEST_SUITE_P(
    Wrap, Cmac,
    ::testing::Values(
        CmacVector{"aes128_empty", 5, kAes128, "", "bb1d6929e95937287fa37d129b756746"},
        CmacVector{"aes128_16", 5, kAes128, "6bc1bee22e409f96e93d7e117393172a",
                   "070a16b46b4d4144f79bdd9dd04a287c"},
        CmacVector{"aes128_40", 5, kAes128,
                   "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411",
                   "dfa66747de9ae63030ca32611497c827"},
        CmacVector{"aes128_64", 5, kAes128, kMsg64, "51f0bebf7e3b9d92fc49741779363cfe"},
        CmacVector{"aes256_64", 7, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kMsg64,
                   "e1992190549f6ed5696a2c056c315410"}),
    [](const ::testing::TestParamInfo<CmacVector>& info) { return std::string(info.param.name); });

TEST(Wrap, TripleDesCmacMatchesOpensslMac) {
    TempDir dir;
    // 37 bytes are four DES blocks and 5 bytes over, so the padded ending is exercised with the
    // 8-byte block too.
    const Bytes message = randomBytes(37, 3);
    writeFile(dir.file("msg"), message);
    const Bytes k1k2 = fromHex("0123456789abcdeffedcba9876543210");
    Bytes k1k2k1 = k1k2;
    k1k2k1.insert(k1k2k1.end(), k1k2.begin(), k1k2.begin() + 8);
    // openssl gets the three-key form, because DES-EDE3 takes 24 key bytes; its answer serves as
    // the reference for both forms below.
    const std::string theirs =
        capture("cd " + quoted(dir.path()) +
                " && openssl mac -cipher DES-EDE3-CBC -macopt hexkey:" + hex(k1k2k1) + " -in msg CMAC");
    // The cast gives both list elements the type const Bytes*; without it the loop could not
    // deduce one type for the braced list.
    for (const Bytes* key : {&k1k2, static_cast<const Bytes*>(&k1k2k1)}) {
        unsigned char* mac = nullptr;
        int length = 0;
        ASSERT_EQ(KvXCrypt_CMac(2, key->data(), static_cast<int>(key->size()), nullptr, 0, message.data(),
                                static_cast<int>(message.size()), &mac, &length),
                  0);
        ASSERT_EQ(length, 8);
        // The tool's output ends in a newline and may use upper-case digits, so a newline is added
        // to our side and a lower-cased copy is made of theirs, which stays unchanged for the
        // second round.
        EXPECT_EQ(hex(takeMem(mac, length)) + "\n", [&] {
            std::string lower = theirs;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower;
        }());
    }
}

// The key doubles as the message, as only the argument checks matter. Id 6 with 16 bytes is a
// wrong key length and shares code 5005 with the null output pointer.
TEST(Wrap, CmacRefusals) {
    const Bytes key = fromHex(kAes128);
    unsigned char* mac = nullptr;
    int length = 0;
    EXPECT_EQ(KvXCrypt_CMac(3, key.data(), 16, nullptr, 0, key.data(), 16, &mac, &length), 5004);
    EXPECT_EQ(KvXCrypt_CMac(6, key.data(), 16, nullptr, 0, key.data(), 16, &mac, &length), 5005);
    EXPECT_EQ(KvXCrypt_CMac(5, key.data(), 16, nullptr, 0, key.data(), 16, nullptr, &length), 5005);
    // None of the refusals may have stored a buffer.
    EXPECT_EQ(mac, nullptr);
}

/* Two key pairs per curve made by openssl, their shared secret by pkeyutl. */
class Ecdh : public ::testing::Test {
  protected:
    TempDir dir;
    Handle privateOf(const std::string& name) { return load(6, dir.file(name + ".key")); }
    Handle publicOf(const std::string& name) { return load(7, dir.file(name + ".pub")); }
    // Writes the pairs a and b and their shared secret z, replacing those of an earlier call in
    // the same test. A failed assertion here returns only from this helper, so the calling test
    // carries on.
    void makePair(const std::string& curve) {
        makeKey(dir, "a", "-algorithm EC -pkeyopt ec_paramgen_curve:" + curve);
        makeKey(dir, "b", "-algorithm EC -pkeyopt ec_paramgen_curve:" + curve);
        ASSERT_TRUE(openssl(dir, "pkeyutl -derive -inkey a.key -peerkey b.pub -out z"));
    }
    // The library call reports no output length, so the caller states in size how many bytes to
    // copy; it must not exceed what the call produces. An outLength of 0 asks for the raw secret.
    // A failed call records a test failure and yields empty Bytes.
    Bytes derive(KvXCryptHandle* priv, KvXCryptHandle* peer, int outLength, uint32_t flags, std::size_t size,
                 const Bytes& info = {}) {
        unsigned char* out = nullptr;
        EXPECT_EQ(KvXCrypt_ECDHComputeKey(priv, peer, info.empty() ? nullptr : info.data(), info.size(),
                                          outLength, flags, &out),
                  0);
        return out ? takeMem(out, static_cast<int>(size)) : Bytes();
    }
};

TEST_F(Ecdh, RawSecretMatchesOpensslOnBothSides) {
    for (const char* curve : {"P-256", "P-521"}) {
        makePair(curve);
        const Bytes z = readFile(dir.file("z"));
        // The secret is as long as the curve's field: 256 bits give 32 bytes, and 521 bits round
        // up to 66.
        ASSERT_EQ(z.size(), std::string(curve) == "P-256" ? 32u : 66u);
        Handle a = privateOf("a"), b = privateOf("b"), aPub = publicOf("a"), bPub = publicOf("b");
        EXPECT_EQ(derive(a.get(), bPub.get(), 0, 0, z.size()), z) << curve;
        // The other side's private key with the first side's public key must reach the same
        // secret.
        EXPECT_EQ(derive(b.get(), aPub.get(), 0, 0, z.size()), z) << curve;
    }
}

// An independent reference for the derivation: SHA-256 over a four-byte big-endian counter, Z and
// the shared info, repeated from counter 1 and cut to length. Only the counter's low byte is
// filled in, so it holds for up to 255 blocks, or 8160 bytes.
Bytes sha256Kdf(const Bytes& z, const Bytes& info, std::size_t length) {
    Bytes out;
    for (uint32_t counter = 1; out.size() < length; ++counter) {
        Bytes input = {0, 0, 0, static_cast<unsigned char>(counter)};
        input.insert(input.end(), z.begin(), z.end());
        input.insert(input.end(), info.begin(), info.end());
        unsigned char md[32];
        unsigned mdLength = 0;
        EVP_Digest(input.data(), input.size(), md, &mdLength, EVP_sha256(), nullptr);
        out.insert(out.end(), md, md + 32);
    }
    out.resize(length);
    return out;
}

TEST_F(Ecdh, KdfGivesWholeAndPartBlocks) {
    makePair("P-256");
    const Bytes z = readFile(dir.file("z"));
    const Bytes info = bytesOf("kalmora shared info");
    Handle a = privateOf("a"), bPub = publicOf("b");
    // With flags 4 the result must match SHA-256. 48 bytes take one whole 32-byte digest and the
    // first 16 bytes of the second, so both the counter's step and the cut are checked.
    const Bytes derived = derive(a.get(), bPub.get(), 48, 4, 48, info);
    EXPECT_EQ(derived, sha256Kdf(z, info, 48));
    // SHA-1 and no shared info: the first block is SHA-1(counter 1 || Z).
    Bytes input = {0, 0, 0, 1};
    input.insert(input.end(), z.begin(), z.end());
    unsigned char md[20];
    EVP_Digest(input.data(), input.size(), md, nullptr, EVP_sha1(), nullptr);
    // 20 bytes are exactly one SHA-1 digest, chosen by flags 2; derive passes a null pointer for
    // the empty info.
    EXPECT_EQ(derive(a.get(), bPub.get(), 20, 2, 20), Bytes(md, md + 20));
}

// Three kinds of refusal: 5005 for a null key or output pointer, 5006 for a public key in the
// private place or the reverse, and 5043 for an RSA key on either side.
TEST_F(Ecdh, RefusesWrongKeys) {
    makePair("P-256");
    makeKey(dir, "r", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    Handle a = privateOf("a"), aPub = publicOf("a"), bPub = publicOf("b"), r = privateOf("r"),
           rPub = publicOf("r");
    unsigned char* out = nullptr;
    EXPECT_EQ(KvXCrypt_ECDHComputeKey(nullptr, bPub.get(), nullptr, 0, 0, 0, &out), 5005);
    EXPECT_EQ(KvXCrypt_ECDHComputeKey(aPub.get(), bPub.get(), nullptr, 0, 0, 0, &out), 5006);
    EXPECT_EQ(KvXCrypt_ECDHComputeKey(a.get(), a.get(), nullptr, 0, 0, 0, &out), 5006);
    EXPECT_EQ(KvXCrypt_ECDHComputeKey(a.get(), bPub.get(), nullptr, 0, 0, 0, nullptr), 5005);
    EXPECT_EQ(KvXCrypt_ECDHComputeKey(r.get(), bPub.get(), nullptr, 0, 0, 0, &out), 5043);
    EXPECT_EQ(KvXCrypt_ECDHComputeKey(a.get(), rPub.get(), nullptr, 0, 0, 0, &out), 5043);
    EXPECT_EQ(out, nullptr);
}

/* A token's ECDH method: it computes through OpenSSL, or fails and leaves
 * its own code in the key's exchange record. */
int tokenComputeKey(unsigned char** secret, size_t* length, const EC_POINT* peer, const EC_KEY* ec) {
    // Slot 0 of the key's extra data is the test's switch: null makes the method fail. It returns
    // before allocating, so nothing is left to free.
    if (EC_KEY_get_ex_data(ec, 0) == nullptr) {
        kvxCryptExchangeSetResult(kvxCryptExchangeEC(const_cast<EC_KEY*>(ec)), 9008);
        return 0;
    }
    // Rounds the field's bits up to bytes, so P-256 gives (256 + 7) / 8 = 32.
    const int field = (EC_GROUP_get_degree(EC_KEY_get0_group(ec)) + 7) / 8;
    *secret = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<std::size_t>(field)));
    // The computation runs on a copy set back to OpenSSL's own method. With the original key,
    // ECDH_compute_key would call this function again without end.
    EC_KEY* software = EC_KEY_dup(ec);
    EC_KEY_set_method(software, EC_KEY_OpenSSL());
    const int n = ECDH_compute_key(*secret, static_cast<std::size_t>(field), peer, software, nullptr);
    EC_KEY_free(software);
    *length = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0;
}

TEST_F(Ecdh, TokenKeyComputesThroughItsMethod) {
    makePair("P-256");
    const Bytes z = readFile(dir.file("z"));
    Handle a = privateOf("a"), bPub = publicOf("b");
    EC_KEY_METHOD* method = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    EC_KEY_METHOD_set_compute_key(method, tokenComputeKey);
    for (bool works : {true, false}) {
        // The token is a duplicate, so the method and the switch set on it leave the key in handle
        // a as it was.
        EC_KEY* token = EC_KEY_dup(EVP_PKEY_get0_EC_KEY(static_cast<EVP_PKEY*>(a->object)));
        EC_KEY_set_method(token, method);
        EC_KEY_set_ex_data(token, 0, works ? token : nullptr);
        EVP_PKEY* pkey = EVP_PKEY_new();
        // The EVP_PKEY takes over the token key here, so it must not be freed separately.
        EVP_PKEY_assign_EC_KEY(pkey, token);
        KvXCryptHandle* raw = nullptr;
        ASSERT_EQ(kvxCryptCreateHandle(&raw, 6, pkey, kvxCryptASN1PrivateKeyMethod(),
                                       const_cast<KvXCryptKeyMethod*>(kvxCryptRSAPriMethod())),
                  0);
        Handle tokenKey(raw);
        unsigned char* out = nullptr;
        // Called directly rather than through derive, which expects code 0, while the failing
        // round must return the 9008 the method left in the exchange record.
        const int rc = KvXCrypt_ECDHComputeKey(tokenKey.get(), bPub.get(), nullptr, 0, 0, 0, &out);
        if (works) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(takeMem(out, 32), z);
        } else {
            EXPECT_EQ(rc, 9008);
            EXPECT_EQ(out, nullptr);
        }
    }
    // Freed only after the loop: the keys point to this method rather than copying it, and each
    // round's handle is gone by now.
    EC_KEY_METHOD_free(method);
}

/* Transport bytes as the format defines them, made from openssl's pieces. */
TEST_F(Ecdh, UnwrapKeyReadsTransportAndRefusesShortInput) {
    makePair("P-256");
    ASSERT_TRUE(openssl(dir, "pkey -pubin -in a.pub -outform DER -out a.der"));
    // Pair a plays the sender's ephemeral key and b the recipient. A P-256 public key in DER is 91
    // bytes: a two-byte header and 0x59 = 89 bytes of content.
    const Bytes ephemeral = readFile(dir.file("a.der"));
    ASSERT_EQ(ephemeral.size(), 91u);
    const Bytes z = readFile(dir.file("z"));
    const Bytes key = randomBytes(32, 7);
    Bytes wrapped;
    // The 32-byte secret itself is the AES-256 kek, with no derivation in between. The wrapped key
    // is 32 + 8 = 40 bytes, so the transport comes to 91 + 40 = 131.
    ASSERT_EQ(wrap(7, Bytes(z.begin(), z.begin() + 32), key, 1, &wrapped), 0);
    Bytes transport = ephemeral;
    transport.insert(transport.end(), wrapped.begin(), wrapped.end());
    ASSERT_EQ(transport.size(), 131u);

    Handle b = privateOf("b");
    auto unwrap = [&](const Bytes& in, Bytes* out) {
        unsigned char* data = nullptr;
        int length = 0;
        const int rc = KvXCrypt_UnwrapKey(b.get(), in.data(), static_cast<int>(in.size()), 0, &data, &length);
        if (rc == 0) *out = takeMem(data, length);
        return rc;
    };
    Bytes out;
    ASSERT_EQ(unwrap(transport, &out), 0);
    EXPECT_EQ(out, key);
    // Lengths read from the blob never reach past it: headers claiming more
    // than there is, a key and nothing after it, three bytes, one byte.
    Bytes longHeader = {0x30, 0x81, 0xFF, 0x00};
    // The short length form at its largest: 0x7F announces 127 bytes and one follows.
    Bytes bigShort = {0x30, 0x7F, 0x00};
    EXPECT_NE(unwrap(longHeader, &out), 0);
    EXPECT_NE(unwrap(bigShort, &out), 0);
    EXPECT_NE(unwrap(ephemeral, &out), 0);
    EXPECT_NE(unwrap(Bytes{0x30}, &out), 0);
    Bytes damaged = transport;
    // The last byte belongs to the wrapped key, so the public key still parses and the failure
    // comes from the integrity check.
    damaged.back() ^= 1;
    EXPECT_EQ(unwrap(damaged, &out), 5064);
    EXPECT_EQ(KvXCrypt_UnwrapKey(b.get(), nullptr, 0, 0, nullptr, nullptr), 5005);
}

// Wraps to a certificate and unwraps with its private key. A zero size or secondByte in a row
// means that value is not checked. 0x59 is the DER length of the P-256 key, 0x81 announces a
// length in one further byte, and the RSA transport is one 2048-bit block, 256 bytes.
TEST_F(Ecdh, KeyTransportRoundTrips) {
    struct Row {
        const char* curve;
        const char* genpkey;
        std::size_t size;
        unsigned char secondByte;
    } rows[] = {{"P-256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 131, 0x59},
                {"P-521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", 0, 0x81},
                {"RSA-2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 256, 0}};
    const Bytes key = randomBytes(32, 11);
    for (const Row& row : rows) {
        // Each round overwrites r.key and r.pem, so the handles are loaded afresh inside the loop.
        makeKey(dir, "r", row.genpkey);
        ASSERT_TRUE(openssl(dir, "req -x509 -new -key r.key -subj /CN=R -days 2 -out r.pem"));
        Handle cert = load(1, dir.file("r.pem"));
        Handle priv = privateOf("r");
        unsigned char* out = nullptr;
        int length = 0;
        ASSERT_EQ(KvXCrypt_WrapKey(cert.get(), key.data(), 32, 0, &out, &length), 0) << row.curve;
        const Bytes transport = takeMem(out, length);
        if (row.size) {
            EXPECT_EQ(transport.size(), row.size) << row.curve;
        }
        if (row.secondByte) {
            EXPECT_EQ(transport[1], row.secondByte) << row.curve;
        }
        // takeMem has released the first buffer and transport holds its own copy, so out and
        // length can be used again.
        ASSERT_EQ(KvXCrypt_UnwrapKey(priv.get(), transport.data(), static_cast<int>(transport.size()), 0,
                                     &out, &length),
                  0)
            << row.curve;
        EXPECT_EQ(takeMem(out, length), key) << row.curve;
    }
    EXPECT_EQ(KvXCrypt_WrapKey(nullptr, key.data(), 32, 0, nullptr, nullptr), 5005);
}

}  // namespace
