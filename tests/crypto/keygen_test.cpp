/* Key creation and key-pair checks: generated sizes and curves, keys from
 * components (checked by the openssl command), public halves and the checks. */
#include <openssl/bn.h>
#include <openssl/err.h>

#include "KvCryptKey.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

// These are DER OBJECT IDENTIFIER elements, compared byte for byte with what KvXCrypt_KeyEcParams
// returns: tag 06, a length byte, then the body, so 06 08 is followed by eight bytes here and 06
// 05 by five in the next two.
const Bytes kP256Params = fromHex("06082a8648ce3d030107");
const Bytes kP384Params = fromHex("06052b81040022");
const Bytes kP521Params = fromHex("06052b81040023");

// Failure is recorded with EXPECT because gtest allows ASSERT macros only in functions returning
// void. A failed call therefore still returns a Handle, possibly around null, and a caller that
// dereferences it should assert first.
Handle generate(uint64_t bits) {
    KvXCryptHandle* out = nullptr;
    EXPECT_EQ(KvXCrypt_GenerateKeyPair(bits, 0, &out), 0) << bits;
    return Handle(out);
}

// Derives a separate public handle through the API, so the private handle passed in stays with its
// caller and both can be used side by side.
Handle publicOf(KvXCryptHandle* priv) {
    KvXCryptHandle* out = nullptr;
    EXPECT_EQ(KvXCrypt_GetPublicKey(priv, &out), 0);
    return Handle(out);
}

// The getter is passed as a function pointer, so one helper serves the modulus, primes, exponents,
// point, scalar and curve parameters, which share this signature. A failing getter is reported,
// and whatever the blob then holds goes through take().
Bytes component(int (*getter)(KvXCryptHandle*, KvXCryptBlob*), KvXCryptHandle* key) {
    KvXCryptBlob blob = {0, nullptr};
    EXPECT_EQ(getter(key, &blob), 0);
    return take(blob);
}

// Checks how the single bits argument selects both the algorithm and the strength. 256, 384, 512
// and 521 give EC keys and 1024 gives RSA; 512 is rounded to the P-521 curve, so its handle
// reports 521 bits and not the 512 asked for.
TEST(KeyGen, SizesPickCurvesOrRsa) {
    struct Row {
        uint64_t bits;
        int type;
        // Null marks an RSA row and selects the exponent check below instead of the curve check.
        const Bytes* params;
        int keyBits;
    } rows[] = {{256, 408, &kP256Params, 256},
                {384, 408, &kP384Params, 384},
                {512, 408, &kP521Params, 521},
                {521, 408, &kP521Params, 521},
                {1024, 6, nullptr, 1024}};
    for (const Row& row : rows) {
        Handle key = generate(row.bits);
        ASSERT_TRUE(key);
        // The kind tells a private handle (6) from a public one (7) whatever the algorithm, while
        // the key type separates EC from RSA.
        EXPECT_EQ(key->kind, 6);
        EXPECT_EQ(KvXCrypt_KeyType(key.get()), row.type) << row.bits;
        EXPECT_EQ(KvXCrypt_KeyBits(key.get()), row.keyBits) << row.bits;
        if (row.params) {
            EXPECT_EQ(component(KvXCrypt_KeyEcParams, key.get()), *row.params) << row.bits;
        } else {
            // The exponent comes back as big-endian bytes without a leading zero: 01 00 01 is
            // 65536 + 1 = 65537.
            EXPECT_EQ(component(KvXCrypt_KeyExponent, key.get()), Bytes({1, 0, 1}));
        }
    }
    // A null output pointer is a bad argument and gets 5005, even though 2048 is a size that works
    // elsewhere.
    EXPECT_EQ(KvXCrypt_GenerateKeyPair(2048, 0, nullptr), 5005);
}

// Signs with the library and verifies with the command, so a mistake shared by the library's own
// sign and verify could not hide here.
TEST(KeyGen, GeneratedKeysSignForOpenssl) {
    // The named-curve form and the traditional encodings are what openssl reads.
    TempDir dir;
    // By the size rule above, 256 yields an EC key and 2048 an RSA key, so both signature formats
    // and both public encodings go through the same steps.
    for (uint64_t bits : {256u, 2048u}) {
        Handle priv = generate(bits);
        Handle pub = publicOf(priv.get());
        KvXCryptBlob der = {0, nullptr};
        ASSERT_EQ(KvXCrypt_EncodeObject(pub.get(), 7, &der, 0, nullptr), 0);
        writeFile(dir.file("pub.der"), take(der));
        const Bytes message = randomBytes(77, 5);
        writeFile(dir.file("msg"), message);
        KvXCryptBlob sig = {0, nullptr};
        // The flag value 0x10004 has to agree with the -sha256 given to the command below;
        // changing one without the other makes verification fail.
        ASSERT_EQ(KvXCrypt_PureSign(priv.get(), message.data(), message.size(), 0x10004, &sig), 0);
        writeFile(dir.file("sig"), take(sig));
        EXPECT_TRUE(openssl(dir, "dgst -sha256 -verify pub.der -keyform DER -signature sig msg")) << bits;
        // The text dump names prime256v1 only when the curve is stored by its identifier, not as
        // explicit parameters. For RSA the same search looks for the decimal exponent, 65537.
        EXPECT_NE(
            capture("openssl pkey -pubin -inform DER -in " + quoted(dir.file("pub.der")) + " -text -noout")
                .find(bits == 256 ? "prime256v1" : "65537"),
            std::string::npos);
    }
}

/* The point in the compressed form (02 or 03, X). */
Bytes compressed(const Bytes& point) {
    // An uncompressed point is one prefix byte, then X and Y of equal size. For P-256 that is 65
    // bytes, so half is (65 - 1) / 2 = 32 and the result has 33 bytes.
    const std::size_t half = (point.size() - 1) / 2;
    Bytes out(point.begin() + 1, point.begin() + 1 + half);
    // X alone fits two points whose Y values differ in parity, so the prefix carries the lowest
    // bit of Y, found in the last byte: 03 for odd, 02 for even.
    out.insert(out.begin(), (point.back() & 1) ? 0x03 : 0x02);
    return out;
}

// Takes generated keys apart and rebuilds them from their parts, then checks that the rebuilt
// halves still work with the originals. The second half feeds in parts that do not belong together
// and expects 5005 with no handle.
TEST(KeyGen, EcKeysFromComponents) {
    struct Curve {
        uint64_t bits;
        const Bytes& params;
    } curves[] = {{256, kP256Params}, {384, kP384Params}, {521, kP521Params}};
    for (const Curve& curve : curves) {
        SCOPED_TRACE(curve.bits);
        Handle priv = generate(curve.bits);
        const Bytes point = component(KvXCrypt_KeyEcPoint, priv.get());
        const Bytes scalar = component(KvXCrypt_KeyEcValue, priv.get());
        const Bytes& params = curve.params;
        // Plain, inside an OCTET STRING with a one-byte length, and compressed.
        const Bytes forms[] = {
            point, fromHex("04" + hex(Bytes{static_cast<unsigned char>(point.size())}) + hex(point)),
            compressed(point)};
        // The wrapped form holds the point size as one raw byte: 65 becomes 41 and 97 becomes 61.
        // For P-521 it is 133, or 85, which strict DER would write as 81 85, so this form has to
        // be accepted by its shape.
        for (const Bytes& form : forms) {
            KvXCryptHandle* out = nullptr;
            // The queue is emptied first so that the peek at the end of the loop sees only errors
            // left by this one creation call.
            ERR_clear_error();
            ASSERT_EQ(
                KvXCrypt_CreateECPublicKey(form.data(), form.size(), params.data(), params.size(), 0, &out),
                0)
                << hex(form);
            Handle pub(out);
            EXPECT_EQ(pub->kind, 7);
            // Matching the private key proves that each form decoded to the same point, including
            // the Y that the compressed form leaves out.
            EXPECT_EQ(KvXCrypt_CheckKeyPair(priv.get(), pub.get()), 0);
            EXPECT_EQ(component(KvXCrypt_KeyEcParams, pub.get()), params);
            // A form that decoded on the second try leaves nothing queued for the next call.
            EXPECT_EQ(ERR_peek_error(), 0u);
        }

        KvXCryptHandle* out = nullptr;
        // Only the scalar and the curve are supplied. The public point has to be computed from
        // them, which the comparison with the original point confirms.
        ASSERT_EQ(
            KvXCrypt_CreateECPrivateKey(scalar.data(), scalar.size(), params.data(), params.size(), 0, &out),
            0);
        Handle rebuilt(out);
        EXPECT_EQ(rebuilt->kind, 6);
        EXPECT_EQ(component(KvXCrypt_KeyEcPoint, rebuilt.get()), point);
        // The rebuilt key signs for the original public key.
        Handle pub = publicOf(priv.get());
        const Bytes message = randomBytes(40, 3);
        KvXCryptBlob sig = {0, nullptr};
        ASSERT_EQ(KvXCrypt_PureSign(rebuilt.get(), message.data(), message.size(), 0x10004, &sig), 0);
        const Bytes value = take(sig);
        EXPECT_EQ(KvXCrypt_PureVerify(pub.get(), value.data(), value.size(), message.data(), message.size(),
                                      0x10004),
                  0);
    }

    Handle priv = generate(256);
    const Bytes point = component(KvXCrypt_KeyEcPoint, priv.get());
    // A well-formed identifier of a curve outside the three used above. It is paired with a point
    // of the usual 65 bytes, so the length gives no reason to refuse it.
    const Bytes secp256k1 = fromHex("06052b8104000a");
    // The length and the 04 prefix are right for an uncompressed P-256 point, so only the curve
    // equation can reject it: X and Y both consist of repeated 04 bytes.
    const Bytes badPoint(65, 0x04);
    struct Row {
        const char* name;
        const Bytes& point;
        // The shortened parameters are a temporary bound to this reference member. Brace
        // initialization of the aggregate extends its lifetime to that of the array; a constructor
        // would not, and the loop would read a dead object.
        const Bytes& params;
    } refused[] = {{"secp256k1", point, secp256k1},
                   {"params one byte short", point, Bytes(kP256Params.begin(), kP256Params.end() - 1)},
                   {"p256 point on p384", point, kP384Params},
                   {"point off the curve", badPoint, kP256Params}};
    for (const Row& row : refused) {
        KvXCryptHandle* out = nullptr;
        EXPECT_EQ(KvXCrypt_CreateECPublicKey(row.point.data(), row.point.size(), row.params.data(),
                                             row.params.size(), 0, &out),
                  5005)
            << row.name;
        // Checked apart from the code, because a caller that tests the pointer alone must not find
        // a handle after a refusal.
        EXPECT_EQ(out, nullptr) << row.name;
    }
    KvXCryptHandle* out = nullptr;
    EXPECT_EQ(KvXCrypt_CreateECPublicKey(nullptr, 0, kP256Params.data(), kP256Params.size(), 0, &out), 5005);
    // The length is 2^32 + 1. Cut to 32 bits it would become 1 and look plausible, so it must be
    // refused at full width and before any byte is read, as the buffer is far shorter.
    EXPECT_EQ(KvXCrypt_CreateECPrivateKey(point.data(), 0x100000001ull, kP256Params.data(),
                                          kP256Params.size(), 0, &out),
              5005);
    EXPECT_EQ(out, nullptr);
}

TEST(KeyGen, RsaPrivateKeyFromPrimes) {
    Handle original = generate(1024);
    const Bytes p = component(KvXCrypt_KeyP, original.get());
    const Bytes q = component(KvXCrypt_KeyQ, original.get());
    const Bytes e = component(KvXCrypt_KeyExponent, original.get());
    KvXCryptHandle* out = nullptr;
    // The primes are handed over in reverse here and in generated order below; both calls must
    // succeed before the results can be compared.
    ASSERT_EQ(
        KvXCrypt_CreateRSAPrivateKey(q.data(), q.size(), p.data(), p.size(), e.data(), e.size(), 0, &out), 0);
    Handle swapped(out);
    ASSERT_EQ(
        KvXCrypt_CreateRSAPrivateKey(p.data(), p.size(), q.data(), q.size(), e.data(), e.size(), 0, &out), 0);
    Handle inOrder(out);
    // The modulus is the same in either order, but DMP1, DMQ1 and IQMP depend on which prime is
    // called p. Equal values therefore show that the order is normalized before they are computed.
    for (auto getter :
         {KvXCrypt_KeyModulus, KvXCrypt_KeyD, KvXCrypt_KeyDMP1, KvXCrypt_KeyDMQ1, KvXCrypt_KeyIQMP})
        EXPECT_EQ(component(getter, swapped.get()), component(getter, inOrder.get()));
    // p is the larger prime whatever the order given.
    const Bytes first = component(KvXCrypt_KeyP, swapped.get());
    const Bytes second = component(KvXCrypt_KeyQ, swapped.get());
    // Vectors compare byte by byte from the front, which for big-endian numbers of equal length is
    // numeric order. With different lengths the longer one is larger, so size is tested first.
    EXPECT_TRUE(first.size() > second.size() || (first.size() == second.size() && first > second));
    // Both arguments are private handles, so the pair check does not insist on one public and one
    // private half.
    EXPECT_EQ(KvXCrypt_CheckKeyPair(swapped.get(), original.get()), 0);

    // openssl accepts the rebuilt key as consistent.
    TempDir dir;
    KvXCryptBlob der = {0, nullptr};
    ASSERT_EQ(KvXCrypt_EncodeObject(swapped.get(), 6, &der, 0, nullptr), 0);
    writeFile(dir.file("k.der"), take(der));
    EXPECT_TRUE(openssl(dir, "rsa -inform DER -in k.der -check -noout"));
}

TEST(KeyGen, RsaExponentWithoutInverseHandsOutNothing) {
    // A prime p = 1 mod 3 makes 3 share a factor with (p-1)(q-1).
    BIGNUM* p = BN_new();
    BIGNUM* q = BN_new();
    BIGNUM* three = BN_new();
    BIGNUM* one = BN_new();
    BN_set_word(three, 3);
    BN_set_word(one, 1);
    // The add and rem arguments force p mod 3 = 1, so p - 1 is a multiple of 3 and e = 3 has no
    // inverse. With p = 7, for instance, p - 1 = 6 and no d satisfies 3d = 1 mod 6.
    ASSERT_TRUE(BN_generate_prime_ex(p, 512, 0, three, one, nullptr));
    // q needs no such condition: one prime with the shared factor is enough to rule out an
    // inverse.
    ASSERT_TRUE(BN_generate_prime_ex(q, 512, 0, nullptr, nullptr, nullptr));
    // BN_bn2bin writes exactly BN_num_bytes bytes, so the vectors are sized from it; 512 bits make
    // 64 bytes each.
    Bytes pBytes(BN_num_bytes(p)), qBytes(BN_num_bytes(q));
    BN_bn2bin(p, pBytes.data());
    BN_bn2bin(q, qBytes.data());
    const unsigned char e = 3;
    KvXCryptHandle* out = nullptr;
    // All arguments are well formed and the failure arises in the arithmetic, so the code is 5065
    // and not the 5005 that the null prime below receives.
    EXPECT_EQ(KvXCrypt_CreateRSAPrivateKey(pBytes.data(), pBytes.size(), qBytes.data(), qBytes.size(), &e, 1,
                                           0, &out),
              5065);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KvXCrypt_CreateRSAPrivateKey(nullptr, 0, qBytes.data(), qBytes.size(), &e, 1, 0, &out), 5005);
    BN_free(p);
    BN_free(q);
    BN_free(three);
    BN_free(one);
}

TEST(KeyGen, RsaPublicKeyFromComponents) {
    Handle priv = generate(1024);
    const Bytes n = component(KvXCrypt_KeyModulus, priv.get());
    const Bytes e = component(KvXCrypt_KeyExponent, priv.get());
    KvXCryptHandle* out = nullptr;
    ASSERT_EQ(KvXCrypt_CreateRSAPublicKey(n.data(), n.size(), e.data(), e.size(), 0, &out), 0);
    Handle pub(out);
    EXPECT_EQ(pub->kind, 7);
    EXPECT_EQ(KvXCrypt_CheckKeyPair(priv.get(), pub.get()), 0);
    // A missing exponent is an error; no default such as 65537 is filled in. From here on, out
    // still holds the address owned by pub, so only the returned codes are checked.
    EXPECT_EQ(KvXCrypt_CreateRSAPublicKey(n.data(), n.size(), nullptr, 0, 0, &out), 5005);
    // Lengths beyond 32 bits are a bad argument, not a memory failure.
    EXPECT_EQ(KvXCrypt_CreateRSAPublicKey(n.data(), 0x100000000ull + n.size(), e.data(), e.size(), 0, &out),
              5005);
}

TEST(KeyGen, PublicHalfOfAnEcKeyHasNoScalar) {
    Handle priv = generate(384);
    Handle pub = publicOf(priv.get());
    ASSERT_TRUE(pub);
    KvXCryptBlob blob = {0, nullptr};
    // Asking a public handle for the scalar is an error, not an empty success, so a caller can
    // tell the two apart by the code.
    EXPECT_EQ(KvXCrypt_KeyEcValue(pub.get(), &blob), 5043);
    EXPECT_EQ(component(KvXCrypt_KeyEcPoint, pub.get()), component(KvXCrypt_KeyEcPoint, priv.get()));
    KvXCryptBlob der = {0, nullptr};
    // Encoded as a private key it would fail: there is nothing private in it.
    EXPECT_EQ(KvXCrypt_EncodeObject(pub.get(), 7, &der, 0x1000, nullptr), 0);
    // The string is built from the pointer and the length, so it needs no terminator, and it is a
    // copy, so the blob can be freed before the search.
    const std::string text(reinterpret_cast<char*>(der.data), der.length);
    KvXCryptFreeBlob(&der);
    EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
    // This answers 5006, the code CheckKeyPair gives for a certificate, and not the 5005 that
    // GenerateKeyPair gives for a null output.
    EXPECT_EQ(KvXCrypt_GetPublicKey(pub.get(), nullptr), 5006);
}

TEST(KeyGen, CheckKeyPair) {
    Handle rsa = generate(1024);
    Handle rsaOther = generate(1024);
    Handle ec = generate(256);
    Handle ecOther = generate(256);
    Handle ec384 = generate(384);
    Handle rsaPub = publicOf(rsa.get());
    Handle ecPub = publicOf(ec.get());
    TempDir dir;
    KvXCryptHandle* cert = nullptr;
    const Bytes certDer = readFile(object("cert.der"));
    ASSERT_EQ(KvXCrypt_DecodeObject(&cert, 1, certDer.data(), certDer.size(), 0, nullptr), 0);
    // The rows keep using the raw pointer, so this owner has to live until the loop over them has
    // finished.
    Handle certOwned(cert);

    // The rows borrow pointers from the handles above. Their codes separate three outcomes: 5060
    // for keys that do not belong together, 5006 for an object that is not a key and 5005 for
    // null. The EC pair is given public half first, so the order does not matter.
    struct Row {
        const char* name;
        KvXCryptHandle* a;
        KvXCryptHandle* b;
        int code;
    } rows[] = {
        {"rsa pair", rsa.get(), rsaPub.get(), 0},
        {"ec pair", ecPub.get(), ec.get(), 0},
        {"rsa keys of two pairs", rsa.get(), rsaOther.get(), 5060},
        {"ec keys of two pairs", ec.get(), ecOther.get(), 5060},
        {"ec keys on two curves", ec.get(), ec384.get(), 5060},
        {"rsa and ec", rsa.get(), ec.get(), 5060},
        {"certificate first", cert, rsa.get(), 5006},
        {"certificate second", rsa.get(), cert, 5006},
        {"null first", nullptr, rsa.get(), 5005},
    };
    for (const Row& row : rows) EXPECT_EQ(KvXCrypt_CheckKeyPair(row.a, row.b), row.code) << row.name;

    // The strict check compares EC points too, where it used to answer 0.
    EXPECT_EQ(kvxCheckKeyPair(ec.get(), static_cast<EVP_PKEY*>(ecOther->object)), 5060);
    EXPECT_EQ(kvxCheckKeyPair(ec.get(), static_cast<EVP_PKEY*>(ecPub->object)), 0);
    EXPECT_EQ(kvxCheckKeyPair(rsa.get(), static_cast<EVP_PKEY*>(rsaOther->object)), 5060);
}

// Contrasts the two checks on altered moduli. The lite check notices a change near the top but
// passes one in the last byte, so its 0 does not prove that the keys match.
TEST(KeyGen, LiteCheckLooksAtTheTopOfTheModulus) {
    Handle key2048 = generate(2048);
    Handle key1024 = generate(1024);
    const Bytes n = component(KvXCrypt_KeyModulus, key2048.get());
    const Bytes e = component(KvXCrypt_KeyExponent, key2048.get());
    // The altered moduli are no longer products of the generated primes, yet creation must
    // succeed, since a public key is taken from its components without such a test.
    auto publicWith = [&](const Bytes& modulus) {
        KvXCryptHandle* out = nullptr;
        EXPECT_EQ(KvXCrypt_CreateRSAPublicKey(modulus.data(), modulus.size(), e.data(), e.size(), 0, &out),
                  0);
        return Handle(out);
    };
    Bytes lowDiffers = n;
    // Flipping bit 1 keeps the modulus odd and its length unchanged, so the keys differ in nothing
    // but the low end.
    lowDiffers.back() ^= 0x02;
    Bytes topDiffers = n;
    // Byte 3 lies close to the top of the 256-byte modulus but below the leading byte, so the bit
    // length stays at 2048.
    topDiffers[3] ^= 0x01;
    Handle low = publicWith(lowDiffers);
    Handle top = publicWith(topDiffers);
    auto pkey = [](const Handle& h) { return static_cast<EVP_PKEY*>(h->object); };
    // Unrelated keys of 2048 and 1024 bits also get 0 from the lite check: a difference in size is
    // not reported as a mismatch.
    EXPECT_EQ(kvxCheckKeyPairLite(key2048.get(), pkey(key1024)), 0);
    EXPECT_EQ(kvxCheckKeyPairLite(key2048.get(), pkey(low)), 0);
    EXPECT_EQ(kvxCheckKeyPairLite(key2048.get(), pkey(top)), 5060);
    // The same low-end change that the lite check passed is a mismatch for the strict one.
    EXPECT_EQ(kvxCheckKeyPair(key2048.get(), pkey(low)), 5060);
}

}  // namespace
