// Keys made and changed on the token: generated pairs and secret keys, MACs,
// random bytes, label and attribute changes, wrapping and unwrapping.
#include <openssl/evp.h>

#include "KvP11Crypt.h"
#include "TokenKeys.h"

namespace kvtoken {
namespace {

// Makes, changes, wraps and uses keys on the token through the layer, then checks the outcome from
// outside or by reading it back. Tests put a key on the token under a label, name it again by that
// label for the operation, and compare the result with the openssl program, with pkcs11-tool or
// with a known vector. The session stays logged in from SetUp until a test logs out, and that
// comes last because private keys are refused afterwards. This helper puts the program name before
// the arguments and returns its status and output.
KalmoraRig::SoftHsmToken::Result openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return KalmoraRig::SoftHsmToken::run(argv);
}

// Starts every test logged in. The helpers write a secret key, read its value back and read a
// single attribute as a number, finding keys by type and label.
class KeysTest : public TokenTest {
  protected:
    void SetUp() override {
        TokenTest::SetUp();
        login();
    }
    /* A secret key of known value on the token. */
    void writeSecret(CK_ULONG type, const std::string& label, const Bytes& value,
                     int flags = KVP11_KEY_EXTRACTABLE) {
        KvXP11Object key = record(type, label, true);
        static_cast<KvXP11SecretKeyObject*>(key.data)->value = bytes(value);
        // writeAndFree releases the record, so it is not freed again here. A failed ASSERT returns
        // from this helper and not from the test, so the label in the message tells which key is
        // missing.
        ASSERT_EQ(0, writeAndFree(&session_, key, flags)) << label;
    }
    // Reads the key back by label. The result is empty when the read fails or the token does not
    // give the value out.
    Bytes secretValue(CK_ULONG type, const std::string& label) {
        KvXP11Object key = named(type, label, true);
        EXPECT_EQ(0u, KvXP11_ReadObject(&session_, &key)) << label;
        // A failed read can leave data null, so it is tested before the cast is followed.
        const Bytes value =
            key.data ? bytesOf(static_cast<KvXP11SecretKeyObject*>(key.data)->value) : Bytes{};
        KvXP11_FreeObject(&key);
        return value;
    }
    // Returns 0 when the attribute is neither CK_ULONG-sized nor a single byte, so an expected 0
    // does not tell that case from a real zero.
    CK_ULONG ulongAttribute(CK_ULONG type, const std::string& label, bool isPrivate,
                            CK_ATTRIBUTE_TYPE attribute) {
        KvXP11Object o = named(type, label, isPrivate);
        EXPECT_EQ(0u, KvXP11_ReadObjectAttribute(&session_, &o, attribute));
        CK_ULONG value = 0;
        // Reading an attribute turns the record into a data object that holds the raw bytes. The
        // cast is therefore to KvXP11DataObject even though a key was asked for.
        const KvXP11Bytes& b = static_cast<KvXP11DataObject*>(o.data)->value;
        // Numbers such as CKA_VALUE_LEN arrive in the size and byte order of CK_ULONG. They are
        // copied because the buffer need not be aligned for it.
        if (b.length == sizeof value) memcpy(&value, b.data, sizeof value);
        // Flags such as CKA_EXTRACTABLE are one byte, 0 or 1.
        if (b.length == 1) value = b.data[0];
        KvXP11_FreeObject(&o);
        return value;
    }
};

// The name becomes part of the gtest name, so it must be unique and made of letters, digits or
// underscores.
struct PairCase {
    const char* name;
    bool ec;
};
class GeneratedPairTest : public KeysTest, public ::testing::WithParamInterface<PairCase> {};

// A generated pair signs through the bridge; openssl verifies with the public
// half read from the token by pkcs11-tool.
TEST_P(GeneratedPairTest, SignsAndVerifiesWithOpenssl) {
    KvXP11Object pub = record(KVP11_OBJ_PUBLIC_KEY, "gen", false);
    KvXP11Object priv = record(KVP11_OBJ_PRIVATE_KEY, "gen", true);
    auto* pubData = static_cast<KvXP11PublicKeyObject*>(pub.data);
    // Both halves get the same ID, which in PKCS#11 is what ties a private key to its public key.
    pubData->id = bytes({0x42});
    static_cast<KvXP11PrivateKeyObject*>(priv.data)->id = bytes({0x42});
    // The size of the key is set on the public record alone: a curve for EC, a modulus length for
    // RSA.
    if (GetParam().ec)
        pubData->ecParams = bytes(p256Params());
    else
        pubData->modulusBits = 2048;
    ASSERT_EQ(0u, KvXP11_GenerateKeyPairObject(&session_, &pub, &priv, 0));
    EXPECT_NE(0u, pub.handle);
    EXPECT_NE(0u, priv.handle);
    // The label is taken now.
    EXPECT_EQ(9101u, KvXP11_GenerateKeyPairObject(&session_, &pub, &priv, 0));
    KvXP11_FreeObject(&pub);
    KvXP11_FreeObject(&priv);

    KvXCryptHandle* key = nullptr;
    ASSERT_EQ(0, KvXP11Crypt_GetPrivateKey(&session_, "gen", 0, &key));
    const Bytes digest = kvtest::randomBytes(32, 21);
    // Starts empty; the signing call supplies the buffer. The bytes are written to a file before
    // KvXCryptFreeBlob releases them.
    KvXCryptBlob sig{0, nullptr};
    ASSERT_EQ(0, KvXCrypt_PureSign(key, digest.data(), digest.size(), 4, &sig));
    kvtest::writeFile(token_.file("sig.bin"), Bytes(sig.data, sig.data + sig.length));
    KvXCryptFreeBlob(&sig);
    KvXCryptFreeHandle(key);
    kvtest::writeFile(token_.file("digest.bin"), digest);
    // The tool writes to a relative path that is read below through token_.file, so it has to run
    // in the token's directory.
    ASSERT_EQ(0,
              token_.tool({"--read-object", "--type", "pubkey", "--label", "gen", "-o", "pub.der"}).status);
    // The digest option tells pkeyutl that the input is a finished SHA-256 digest. Any 32 bytes
    // pass for one, so random bytes will do.
    const auto verified =
        openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", token_.file("pub.der"), "-in",
                 token_.file("digest.bin"), "-sigfile", token_.file("sig.bin"), "-pkeyopt", "digest:sha256"});
    EXPECT_EQ(0, verified.status) << verified.out;
}

const PairCase kPairs[] = {{"rsa2048", false}, {"p256", true}};
INSTANTIATE_TEST_SUITE_P(Pairs, GeneratedPairTest, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairCase>& info) { return info.param.name; });

TEST_F(KeysTest, SecretKeysAreGeneratedWithTheirLength) {
    // A length of 0 or below selects 32 bytes; 16 is taken as given.
    struct {
        const char* label;
        int length;
        CK_ULONG expected;
    } cases[] = {{"aes0", 0, 32}, {"aesneg", -5, 32}, {"aes16", 16, 16}};
    for (const auto& c : cases) {
        KvXP11Object key = record(KVP11_OBJ_AES, c.label, true);
        ASSERT_EQ(0u, KvXP11_GenerateKeyObject(&session_, &key, KVP11_KEY_EXTRACTABLE, c.length)) << c.label;
        KvXP11_FreeObject(&key);
        // The length is read from the token, so it shows what was made and not what was asked for.
        EXPECT_EQ(c.expected, ulongAttribute(KVP11_OBJ_AES, c.label, true, CKA_VALUE_LEN)) << c.label;
    }
    KvXP11Object des3 = record(KVP11_OBJ_DES3, "des3", true);
    EXPECT_EQ(0u, KvXP11_GenerateKeyObject(&session_, &des3, KVP11_KEY_EXTRACTABLE, 0));
    // The same record again: its label is now in use, and nothing is made over it.
    EXPECT_EQ(9101u, KvXP11_GenerateKeyObject(&session_, &des3, KVP11_KEY_EXTRACTABLE, 0));
    KvXP11_FreeObject(&des3);
    // A triple DES key has one fixed size, 24 bytes, so the 0 passed as length is not a request
    // for 32 as it is for AES.
    EXPECT_EQ(24u, secretValue(KVP11_OBJ_DES3, "des3").size());
    KvXP11Object data = record(KVP11_OBJ_DATA, "x", false);
    EXPECT_EQ(9023u, KvXP11_GenerateKeyObject(&session_, &data, 0, 0));
    KvXP11_FreeObject(&data);
}

TEST_F(KeysTest, MacsEqualOpensslMac) {
    const Bytes hmacKey = kvtest::randomBytes(32, 22);
    const Bytes aesKey = kvtest::randomBytes(16, 23);
    writeSecret(KVP11_OBJ_GENERIC_SECRET, "hmac", hmacKey);
    writeSecret(KVP11_OBJ_AES, "cmac", aesKey);
    kvtest::writeFile(token_.file("data.bin"), "authenticated by the token");
    const Bytes data = kvtest::readFile(token_.file("data.bin"));
    // Runs openssl over the same file and returns the MAC it wrote. The MAC name must be the last
    // argument, so callers put it at the end of their list.
    auto expected = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{
            "mac", "-binary", "-in", token_.file("data.bin"), "-out", token_.file("mac.bin")};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_EQ(0, openssl(all).status);
        return kvtest::readFile(token_.file("mac.bin"));
    };
    unsigned char out[64];
    CK_ULONG length = sizeof out;
    KvXP11Object hmac = named(KVP11_OBJ_GENERIC_SECRET, "hmac", true);
    ASSERT_EQ(0u, KvXP11_HMAC(&session_, KVP11_HASH_SHA256, &hmac, data.data(), data.size(), out, &length));
    EXPECT_EQ(expected({"-digest", "SHA256", "-macopt", "hexkey:" + kvtest::hex(hmacKey), "HMAC"}),
              Bytes(out, out + length));
    // The HMAC call left its result length, 32, in the variable, so the full capacity is set
    // again.
    length = sizeof out;
    KvXP11Object cmac = named(KVP11_OBJ_AES, "cmac", true);
    ASSERT_EQ(0u, KvXP11_CMAC(&session_, KVP11_OBJ_AES, &cmac, data.data(), data.size(), out, &length));
    // openssl builds CMAC from a CBC cipher, and the 16-byte key calls for the 128-bit one.
    EXPECT_EQ(expected({"-cipher", "AES-128-CBC", "-macopt", "hexkey:" + kvtest::hex(aesKey), "CMAC"}),
              Bytes(out, out + length));
    EXPECT_EQ(9023u, KvXP11_HMAC(&session_, 262, &hmac, data.data(), data.size(), out, &length));
    EXPECT_EQ(9023u, KvXP11_CMAC(&session_, KVP11_OBJ_DES, &cmac, data.data(), data.size(), out, &length));
    ASSERT_EQ(0u, KvXP11_Logout(&session_));
    KvXP11Object locked = named(KVP11_OBJ_GENERIC_SECRET, "hmac", true);
    // The number 262 was refused with 9023 above. Now it gives 9063, so the login is checked
    // before the algorithm.
    EXPECT_EQ(9063u, KvXP11_HMAC(&session_, 262, &locked, data.data(), data.size(), out, &length));
}

TEST_F(KeysTest, RandomLabelsAndAttributes) {
    unsigned char first[32] = {}, second[32] = {};
    ASSERT_EQ(0u, KvXP11_GenRandomNumber(&session_, first, sizeof first));
    ASSERT_EQ(0u, KvXP11_GenRandomNumber(&session_, second, sizeof second));
    // Two fair draws of 32 bytes are equal with a chance of 1 in 2^256, so equality means the
    // generator repeats itself.
    EXPECT_NE(Bytes(first, first + 32), Bytes(second, second + 32));

    KvXP11Object data = record(KVP11_OBJ_DATA, "old", false);
    static_cast<KvXP11DataObject*>(data.data)->value = bytes({1});
    ASSERT_EQ(0, writeAndFree(&session_, data));
    KvXP11Object taken = record(KVP11_OBJ_DATA, "taken", false);
    static_cast<KvXP11DataObject*>(taken.data)->value = bytes({2});
    ASSERT_EQ(0, writeAndFree(&session_, taken));
    KvXP11Object old = named(KVP11_OBJ_DATA, "old", false);
    // A label held by another data object is refused, and the object keeps its old name: the next
    // call still finds it as "old".
    EXPECT_EQ(9101u, KvXP11_ChangeObjLabel(&session_, &old, "taken", nullptr));
    EXPECT_EQ(0u, KvXP11_ChangeObjLabel(&session_, &old, "renamed", nullptr));
    ASSERT_EQ(0, writeAndFree(&session_, certificate(keys().rsaCert, "cert", {1})));
    KvXP11Object cert = named(KVP11_OBJ_CERTIFICATE, "cert", false);
    // The last argument replaces the ID. Its 20 characters show up in the listing as 40 hex
    // digits, the form searched for below.
    EXPECT_EQ(0u, KvXP11_ChangeObjLabel(&session_, &cert, "cert2", "id-of-twenty-chars!!"));
    const std::string objects = token_.tool({"--list-objects"}).out;
    // pkcs11-tool puts the labels of data objects in quotes and those of certificates not, so the
    // search texts differ.
    EXPECT_NE(std::string::npos, objects.find("'renamed'")) << objects;
    EXPECT_EQ(std::string::npos, objects.find("'old'")) << objects;
    EXPECT_NE(std::string::npos, objects.find("label:      cert2")) << objects;
    EXPECT_NE(std::string::npos, objects.find(kvtest::hex(kvtest::bytesOf("id-of-twenty-chars!!"))))
        << objects;

    writeSecret(KVP11_OBJ_AES, "switch", kvtest::randomBytes(16, 24));
    KvXP11Object key = named(KVP11_OBJ_AES, "switch", true);
    EXPECT_EQ(1u, ulongAttribute(KVP11_OBJ_AES, "switch", true, CKA_EXTRACTABLE));
    // PKCS#11 lets a key go from extractable to not extractable but not back, so this step comes
    // after the check for 1.
    EXPECT_EQ(0u, KvXP11_SetObjExtractable(&session_, &key, 0));
    EXPECT_EQ(0u, ulongAttribute(KVP11_OBJ_AES, "switch", true, CKA_EXTRACTABLE));
    // Only 0 and 1 are values for the flag. 7 is CKR_ARGUMENTS_BAD in PKCS#11.
    EXPECT_EQ(7u, KvXP11_SetObjExtractable(&session_, &key, 2));
    KvXP11Object priv = named(KVP11_OBJ_PRIVATE_KEY, "switch", true);
    // No private key or generic secret labelled "switch" was written. The answer is 9023 and not
    // 9100, so the type is judged before any lookup.
    EXPECT_EQ(9023u, KvXP11_SetObjWrap(&session_, &priv, 1));
    KvXP11Object generic = named(KVP11_OBJ_GENERIC_SECRET, "switch", true);
    EXPECT_EQ(9023u, KvXP11_SetObjExtractable(&session_, &generic, 1));
}

// RFC 3394 section 4.1: a 128-bit key wrapped under a 128-bit KEK.
TEST_F(KeysTest, AesKeyWrapMatchesTheRfcVector) {
    // The key has to be allowed both to wrap and to unwrap, since the test goes both ways with it.
    writeSecret(KVP11_OBJ_AES, "kek", kvtest::fromHex("009e604a6e419cd6a010ed980eea3d8a"),
                KVP11_KEY_WRAP | KVP11_KEY_UNWRAP | KVP11_KEY_EXTRACTABLE);
    // Written with the default flag, extractable; a token refuses to wrap a key that is not.
    writeSecret(KVP11_OBJ_AES, "payload", kvtest::fromHex("00112233445566778899aabbccddeeff"));
    KvXP11Object kek = named(KVP11_OBJ_AES, "kek", true);
    KvXP11Object payload = named(KVP11_OBJ_AES, "payload", true);
    unsigned char wrapped[64];
    CK_ULONG length = sizeof wrapped;
    ASSERT_EQ(0u, KvXP11_Wrap(&session_, &kek, &payload, wrapped, &length, KVP11_MODE_AES_KEY_WRAP));
    // AES key wrap adds 8 bytes: 16 bytes of key become 24, the length passed to the unwrap below.
    EXPECT_EQ("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5",
              kvtest::hex(Bytes(wrapped, wrapped + length)));
    EXPECT_EQ(9023u, KvXP11_Wrap(&session_, &kek, &payload, wrapped, &length, KVP11_MODE_AES_GCM));

    KvXP11Object copy = record(KVP11_OBJ_AES, "unwrapped", true);
    ASSERT_EQ(0u, KvXP11_Unwrap(&session_, &kek, wrapped, 24, &copy, 0, KVP11_KEY_EXTRACTABLE,
                                KVP11_MODE_AES_KEY_WRAP));
    EXPECT_EQ(kvtest::fromHex("00112233445566778899aabbccddeeff"), secretValue(KVP11_OBJ_AES, "unwrapped"));
    // Nothing is created over an existing label.
    EXPECT_EQ(9101u, KvXP11_Unwrap(&session_, &kek, wrapped, 24, &copy, 0, KVP11_KEY_EXTRACTABLE,
                                   KVP11_MODE_AES_KEY_WRAP));
    KvXP11_FreeObject(&copy);
}

TEST_F(KeysTest, EcPrivateKeyTravelsWithItsPublicValues) {
    writeSecret(KVP11_OBJ_AES, "kek", kvtest::randomBytes(16, 25), KVP11_KEY_WRAP | KVP11_KEY_UNWRAP);
    KvXP11Object pub = record(KVP11_OBJ_PUBLIC_KEY, "pair", false);
    KvXP11Object priv = record(KVP11_OBJ_PRIVATE_KEY, "pair", true);
    static_cast<KvXP11PublicKeyObject*>(pub.data)->ecParams = bytes(p256Params());
    // The private key is made extractable so that it can be wrapped afterwards.
    ASSERT_EQ(0u, KvXP11_GenerateKeyPairObject(&session_, &pub, &priv, KVP11_KEY_EXTRACTABLE));
    KvXP11_FreeObject(&pub);
    KvXP11_FreeObject(&priv);
    const Bytes iv(16, 0x66);
    KvXP11Object kek = record(KVP11_OBJ_AES, "kek", true);
    // The IV travels in the record of the wrapping key, and the same record serves the unwrap, so
    // both use the same one.
    static_cast<KvXP11SecretKeyObject*>(kek.data)->iv = bytes(iv);
    KvXP11Object key = named(KVP11_OBJ_PRIVATE_KEY, "pair", true);
    Bytes blob(1024);
    CK_ULONG length = blob.size();
    ASSERT_EQ(0u, KvXP11_Wrap(&session_, &kek, &key, blob.data(), &length, KVP11_MODE_AES_KEY_WRAP));
    // Cut to the real length first, because the checks below count back from the end.
    blob.resize(length);
    // SoftHSM keeps the point as a DER OCTET STRING: 67 bytes.
    ASSERT_GT(blob.size(), 10u + 1 + 67 + 1 + 4);
    // The key type closes the blob with the low byte first; 3 is CKK_EC. The length of the point
    // stands just before it, so the blob is read from the back.
    EXPECT_EQ(Bytes({3, 0, 0, 0}), Bytes(blob.end() - 4, blob.end()));
    EXPECT_EQ(67, blob[blob.size() - 5]);
    // A buffer with room for the wrapped key but not for the appendix.
    const CK_ULONG wrappedOnly = blob.size() - (10 + 1 + 67 + 1 + 4);
    Bytes small(wrappedOnly);
    CK_ULONG smallLength = small.size();
    EXPECT_EQ(9075u, KvXP11_Wrap(&session_, &kek, &key, small.data(), &smallLength, KVP11_MODE_AES_KEY_WRAP));
    // The refusal still reports the full size needed, so a caller can retry with a buffer that
    // fits.
    EXPECT_EQ(blob.size(), smallLength);

    // The record gets an ID but no curve; the curve has to come out of the blob's appendix.
    KvXP11Object moved = record(KVP11_OBJ_PRIVATE_KEY, "moved", true);
    static_cast<KvXP11PrivateKeyObject*>(moved.data)->id = bytes({0x0B});
    ASSERT_EQ(
        0u, KvXP11_Unwrap(&session_, &kek, blob.data(), blob.size(), &moved, 0, 0, KVP11_MODE_AES_KEY_WRAP));
    KvXP11_FreeObject(&moved);
    // The pair is whole again: the private key reads its curve from the new public key.
    KvXP11Object readBack = named(KVP11_OBJ_PRIVATE_KEY, "moved", true);
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &readBack));
    const auto* d = static_cast<KvXP11PrivateKeyObject*>(readBack.data);
    EXPECT_EQ(CKK_EC, d->keyType);
    EXPECT_EQ(p256Params(), bytesOf(d->ecParams));
    KvXP11_FreeObject(&readBack);

    // Lengths read from a blob are checked against what is left of it.
    Bytes forged{0x01, 0x02, 0x04, 0x05, 200, 0x04, 0x00, 2, 3, 0, 0, 0};
    KvXP11Object bad = record(KVP11_OBJ_PRIVATE_KEY, "forged", true);
    EXPECT_EQ(9068u, KvXP11_Unwrap(&session_, &kek, forged.data(), forged.size(), &bad, 0, 0,
                                   KVP11_MODE_AES_KEY_WRAP));
    // Here the point itself claims 250 bytes with 3 left. Any error will do for this one.
    Bytes longPoint{0x01, 0x02, 0x03, 250, 3, 0, 0, 0};
    EXPECT_NE(0u, KvXP11_Unwrap(&session_, &kek, longPoint.data(), longPoint.size(), &bad, 0, 0,
                                KVP11_MODE_AES_KEY_WRAP));
    KvXP11_FreeObject(&bad);
    KvXP11_FreeObject(&kek);
}

}  // namespace
}  // namespace kvtoken
