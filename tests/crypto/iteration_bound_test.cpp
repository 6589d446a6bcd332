/* Iteration counts far beyond any real file are refused before anything is derived. The
 * files are made by openssl with ordinary counts and the counts rewritten in their DER:
 * openssl itself would take minutes to write them. A refused file ends this test at once;
 * one that were derived would hold it for minutes. */
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <functional>
#include <string>

#include "KvCryptIterations.h"
#include "KvCryptPKCS12.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

// Rewrites the iteration counts inside key and PKCS#12 files and checks which counts the library
// accepts. A case opens its file with a given count: the helper decodes the openssl-made file,
// setIterations() or setMacIterations() changes the number, and the result is encoded again and
// passed to the library. A count above the bound must give the bad argument code, while one within
// it must fail differently, because the derived key or MAC no longer matches. The files are made
// once and only read, so each case changes its own decoded copy.
constexpr uint64_t kHuge = 0x7FFFFFFF;
/* Within the bound but not the count the file was made with: the derivation runs and fails. */
constexpr uint64_t kOther = 1000;

template <class T, auto Free>
kvx_ptr<T, Free> unpack(const ASN1_TYPE* parameter, const ASN1_ITEM* item) {
    // The result is a decoded copy owned by the caller, or null if the parameter does not fit the
    // type. Changes to it have no effect until it is packed back.
    return kvx_ptr<T, Free>(static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter)));
}

/* Rewrites the count of a PBES2/PBKDF2 or PBEParameter algorithm in place. */
void setIterations(X509_ALGOR* algorithm, uint64_t count) {
    // PBES2 keeps its count two levels down, in the PBKDF2 parameters inside its own. Any other
    // algorithm is read as the older PBEPARAM, which holds the count directly.
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
        auto params = unpack<PBE2PARAM, PBE2PARAM_free>(algorithm->parameter, ASN1_ITEM_rptr(PBE2PARAM));
        ASSERT_TRUE(params);
        auto kdf =
            unpack<PBKDF2PARAM, PBKDF2PARAM_free>(params->keyfunc->parameter, ASN1_ITEM_rptr(PBKDF2PARAM));
        ASSERT_TRUE(kdf);
        ASSERT_EQ(ASN1_INTEGER_set_uint64(kdf->iter, count), 1);
        // The inner parameters are packed first, since the outer packing encodes whatever keyfunc
        // holds at that moment. In the other order the new count would be lost.
        ASSERT_TRUE(
            ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf.get(), &params->keyfunc->parameter));
        ASSERT_TRUE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), params.get(), &algorithm->parameter));
        return;
    }
    auto params = unpack<PBEPARAM, PBEPARAM_free>(algorithm->parameter, ASN1_ITEM_rptr(PBEPARAM));
    ASSERT_TRUE(params);
    ASSERT_EQ(ASN1_INTEGER_set_uint64(params->iter, count), 1);
    ASSERT_TRUE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), params.get(), &algorithm->parameter));
}

struct Made {
    TempDir dir;
    Made() {
        // The key and then the certificate come first, as the later commands read them. EXPECT is
        // used because a constructor cannot contain the returning ASSERT macros.
        EXPECT_TRUE(openssl(dir, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.pem"));
        EXPECT_TRUE(openssl(dir, "req -x509 -key k.pem -subj /CN=Bound -days 2 -out c.pem"));
        EXPECT_TRUE(openssl(dir, "pkcs8 -topk8 -in k.pem -passout pass:pw -out pbes2.pem"));
        // The -v1 option selects an older algorithm, which takes setIterations() through its
        // PBEPARAM branch.
        EXPECT_TRUE(openssl(dir, "pkcs8 -topk8 -v1 PBE-SHA1-3DES -in k.pem -passout pass:pw -out pbes1.pem"));
        EXPECT_TRUE(openssl(dir, "pkcs12 -export -inkey k.pem -in c.pem -passout pass:pw -out modern.p12"));
        EXPECT_TRUE(
            openssl(dir, "pkcs12 -export -legacy -inkey k.pem -in c.pem -passout pass:pw -out legacy.p12"));
    }
};
const Made& made() {
    // Made at the first call and kept until the process ends, so the slow openssl commands run
    // once for all cases.
    static Made* files = new Made();
    return *files;
}

using P12Ptr = kvx_ptr<PKCS12, PKCS12_free>;
using SigPtr = kvx_ptr<X509_SIG, X509_SIG_free>;
// kvx_ptr takes a single function as its deleter. This one frees the elements along with the
// stack.
void freeSafes(STACK_OF(PKCS7) * safes) {
    sk_PKCS7_pop_free(safes, PKCS7_free);
}
void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}

P12Ptr readP12(const std::string& name) {
    const Bytes der = readFile(made().dir.file(name));
    // d2i moves the pointer it is given, so it gets a separate cursor. The result is null when the
    // bytes do not decode.
    const unsigned char* cursor = der.data();
    return P12Ptr(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
}

/* Unpacks the file's safes, lets the change work on them, packs them again and writes a
 * fresh MAC (one cheap iteration), so only the changed count stands between file and key. */
void changeSafes(PKCS12* p12, const std::function<void(STACK_OF(PKCS7) *)>& change) {
    kvx_ptr<STACK_OF(PKCS7), freeSafes> safes(PKCS12_unpack_authsafes(p12));
    ASSERT_TRUE(safes);
    change(safes.get());
    ASSERT_EQ(PKCS12_pack_authsafes(p12, safes.get()), 1);
    // The MAC covers the packed safes, so it has to be set after they are packed. With the old MAC
    // the password check would fail first and the changed count would never be reached.
    ASSERT_EQ(PKCS12_set_mac(p12, "pw", -1, nullptr, 0, 1, EVP_sha256()), 1);
}

Bytes der(PKCS12* p12) {
    return derOf(p12, i2d_PKCS12);
}

/* The unpacking's code for the file after the change. */
int unpackWith(const std::string& name, const std::function<void(PKCS12*)>& change) {
    P12Ptr p12 = readP12(name);
    EXPECT_TRUE(p12);
    // EXPECT does not leave the function, so the null case needs its own return.
    if (!p12) return -1;
    change(p12.get());
    const Bytes bytes = der(p12.get());
    KvXCryptHandle* handle = nullptr;
    // Decoding must succeed even with a huge count, so the code returned below comes from the
    // unpacking alone.
    EXPECT_EQ(KvXCrypt_DecodeObject(&handle, KVX_KIND_PKCS12, bytes.data(), bytes.size(), 0, nullptr), 0);
    Handle owner(handle);
    return KvXCrypt_P12Unpack(handle, "pw", 0);
}

void setMacIterations(PKCS12* p12, uint64_t count) {
    const ASN1_INTEGER* iterations = nullptr;
    // The pointer leads into the PKCS12 object itself, so writing through it changes the file to
    // be encoded. The stored MAC value stays as made with the old count, so a different count
    // within the bound ends in a mismatch.
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    ASSERT_NE(iterations, nullptr);
    ASSERT_EQ(ASN1_INTEGER_set_uint64(const_cast<ASN1_INTEGER*>(iterations), count), 1);
}

void setEncryptedSafeIterations(PKCS12* p12, uint64_t count) {
    changeSafes(p12, [&](STACK_OF(PKCS7) * safes) {
        int changed = 0;
        for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
            PKCS7* safe = sk_PKCS7_value(safes, i);
            // Safes of plain data have no encryption algorithm of their own and are skipped.
            if (OBJ_obj2nid(safe->type) != NID_pkcs7_encrypted) continue;
            setIterations(safe->d.encrypted->enc_data->algorithm, count);
            ++changed;
        }
        // Without this check a file with no encrypted safe would go on unchanged and the case
        // would not test the count.
        EXPECT_GT(changed, 0);
    });
}

void setKeyBagIterations(PKCS12* p12, uint64_t count) {
    changeSafes(p12, [&](STACK_OF(PKCS7) * safes) {
        int changed = 0;
        for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
            PKCS7* safe = sk_PKCS7_value(safes, i);
            // The encrypted key sits as a shrouded bag inside a plain data safe, so the encrypted
            // safes are passed over here.
            if (OBJ_obj2nid(safe->type) != NID_pkcs7_data) continue;
            kvx_ptr<STACK_OF(PKCS12_SAFEBAG), freeBags> bags(PKCS12_unpack_p7data(safe));
            ASSERT_TRUE(bags);
            for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
                PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
                if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
                X509_ALGOR* algorithm = nullptr;
                // The accessor returns a const pointer, but the algorithm has to be changed inside
                // the bag.
                X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &algorithm, nullptr);
                setIterations(algorithm, count);
                ++changed;
            }
            // The bags were decoded into a separate stack, so the safe must be built again from
            // them to carry the new count.
            PKCS7* repacked = PKCS12_pack_p7data(bags.get());
            ASSERT_NE(repacked, nullptr);
            // The check above comes before this free, so a failed packing leaves the old safe in
            // place. Setting a stack slot does not free its former element, which is why it is
            // released by hand.
            PKCS7_free(sk_PKCS7_value(safes, i));
            sk_PKCS7_set(safes, i, repacked);
        }
        EXPECT_GT(changed, 0);
    });
}

/* An encrypted PEM key with its count changed, as the text a page sends. */
std::string pemWith(const std::string& name, uint64_t count) {
    const std::string text = readText(made().dir.file(name));
    kvx_ptr<BIO, BIO_free> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // This reads only the encrypted envelope, so no password is needed and nothing is derived.
    SigPtr sig(PEM_read_bio_PKCS8(in.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(sig);
    if (!sig) return "";
    X509_ALGOR* algorithm = nullptr;
    X509_SIG_getm(sig.get(), &algorithm, nullptr);
    setIterations(algorithm, count);
    kvx_ptr<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(PEM_write_bio_PKCS8(out.get(), sig.get()), 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    // The data pointer belongs to the memory BIO, so the text is copied before the BIO is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(length));
}

int decodeKey(const std::string& name, uint64_t count) {
    const std::string pem = pemWith(name, count);
    KvXCryptHandle* handle = nullptr;
    // The password is passed along with the PEM text, so decoding and decryption happen in this
    // one call and its code is the result under test.
    const int rc = KvXCrypt_DecodeObject(&handle, KVX_KIND_PRIVATE_KEY,
                                         reinterpret_cast<const unsigned char*>(pem.data()), pem.size(),
                                         KVX_ENC_TEXT_INPUT, "pw");
    Handle owner(handle);
    return rc;
}

int decryptPkcs8(const std::string& name, uint64_t count) {
    const std::string pem = pemWith(name, count);
    KvXCryptHandle* encrypted = nullptr;
    // Reading the encrypted form without a password must succeed for every count; only the
    // decryption below may refuse it.
    EXPECT_EQ(
        KvXCrypt_DecodeObject(&encrypted, KVX_KIND_PKCS8, reinterpret_cast<const unsigned char*>(pem.data()),
                              pem.size(), KVX_ENC_TEXT_INPUT, nullptr),
        0);
    Handle owner(encrypted);
    KvXCryptHandle* info = nullptr;
    const int rc = KvXCrypt_PKCS8Decrypt(encrypted, "pw", 0, &info);
    // Takes charge of the output handle whether or not the decryption succeeded; it starts as null
    // for the failing case.
    Handle infoOwner(info);
    return rc;
}

// open takes the count to write and returns the library's code, so the same two tests can serve
// every kind of file.
struct BoundCase {
    const char* name;
    std::function<int(uint64_t count)> open;
};

// GoogleTest finds this by argument type and prints the case name in its messages in place of raw
// bytes.
void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.name;
}

class IterationBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(IterationBound, HugeCountIsRefusedAsBadArgument) {
    EXPECT_EQ(GetParam().open(kHuge), KVX_ERR_BAD_ARGUMENT);
    // One above the bound is the smallest count that must be refused, which fixes the limit
    // exactly.
    EXPECT_EQ(GetParam().open(kKvxMaxIterations + 1), KVX_ERR_BAD_ARGUMENT);
}

/* The same change within the bound reaches the derivation, which fails on its own. */
TEST_P(IterationBound, CountWithinTheBoundIsDerived) {
    const int rc = GetParam().open(kOther);
    EXPECT_NE(rc, KVX_OK);
    // Any code other than these two shows that the count was accepted and the operation failed
    // later.
    EXPECT_NE(rc, KVX_ERR_BAD_ARGUMENT);
}

// Each entry reaches a different place for a count: the two PEM key algorithms, the separate
// PKCS#8 decryption, the PKCS#12 MAC, its encrypted safes in new and old style, and its key bag.
// The names go to GoogleTest unchanged, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, IterationBound,
    ::testing::Values(
        BoundCase{"PemKeyPbes2", [](uint64_t n) { return decodeKey("pbes2.pem", n); }},
        BoundCase{"PemKeyPkcs12Pbe", [](uint64_t n) { return decodeKey("pbes1.pem", n); }},
        BoundCase{"Pkcs8DecryptPbes2", [](uint64_t n) { return decryptPkcs8("pbes2.pem", n); }},
        BoundCase{
            "P12Mac",
            [](uint64_t n) { return unpackWith("modern.p12", [n](PKCS12* p) { setMacIterations(p, n); }); }},
        BoundCase{"P12EncryptedSafePbes2",
                  [](uint64_t n) {
                      return unpackWith("modern.p12", [n](PKCS12* p) { setEncryptedSafeIterations(p, n); });
                  }},
        BoundCase{"P12EncryptedSafeRc2",
                  [](uint64_t n) {
                      return unpackWith("legacy.p12", [n](PKCS12* p) { setEncryptedSafeIterations(p, n); });
                  }},
        BoundCase{"P12ShroudedKeyBag",
                  [](uint64_t n) {
                      return unpackWith("modern.p12", [n](PKCS12* p) { setKeyBagIterations(p, n); });
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IterationBound, CountsAroundTheBound) {
    const struct {
        int64_t count;
        bool within;
    } cases[] = {{0, false},
                 {-1, false},
                 {1, true},
                 {2048, true},
                 {static_cast<int64_t>(kKvxMaxIterations), true},
                 {static_cast<int64_t>(kKvxMaxIterations) + 1, false}};
    // The bound itself is still allowed and 1 is the lowest valid count; zero and negative numbers
    // are refused.
    for (const auto& c : cases) {
        kvx_ptr<ASN1_INTEGER, ASN1_INTEGER_free> count(ASN1_INTEGER_new());
        ASSERT_EQ(ASN1_INTEGER_set_int64(count.get(), c.count), 1);
        EXPECT_EQ(kvxCryptCountWithinBound(count.get()), c.within) << c.count;
    }
    // A missing count is treated as out of bounds.
    EXPECT_FALSE(kvxCryptCountWithinBound(nullptr));
}

}  // namespace
