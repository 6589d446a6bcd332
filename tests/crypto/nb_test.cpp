/* NB certificate and NB SecUser files built here from openssl's certificate and
 * key, turned into DER certificates and PKCS#12 files that openssl reads. */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "KvCryptKey.h"
#include "KvCryptNB.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

/* One DER element with a definite length in the shortest form. */
Bytes tlv(unsigned char identifier, const Bytes& content) {
    // Lengths below 128 take one byte, those below 256 take 81 and one byte, and larger ones 82
    // and two bytes: 300 is 0x012C and becomes 82 01 2C. Content has to stay below 65536 bytes,
    // because higher length bits are dropped.
    Bytes out = {identifier};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Joins elements that are already encoded, without adding a header, so they become siblings inside
// whatever encloses them.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Bytes seq(std::initializer_list<Bytes> parts) {
    return tlv(0x30, cat(parts));
}
// This and the next three are filler elements for the builders below. The tests depend on their
// type and position, not on their values.
const Bytes kPrintable = tlv(0x13, bytesOf("NB"));
const Bytes kEnum = tlv(0x0A, {1});
// The first content byte of a BIT STRING counts the unused bits, here 0, so AA is the actual data.
const Bytes kBits = tlv(0x03, {0, 0xAA});
const Bytes kEmptySeq = tlv(0x30, {});

// The extended layout differs by one empty SEQUENCE ahead of the inner one. The certificate is the
// last element at each level, so its bytes end the file; the damaged-file test uses this to find
// its first byte.
Bytes nbCert(const Bytes& cert, bool extended) {
    Bytes inner = seq({kEmptySeq, kBits, kEmptySeq, cert});
    Bytes middle = extended ? seq({kEmptySeq, inner}) : seq({inner});
    return seq({kPrintable, kEnum, kEmptySeq, kEmptySeq, middle});
}

// The encrypted key sits in an OCTET STRING near the very end, under several nested headers. As
// with the certificate, the extended layout puts one empty SEQUENCE before the part that leads to
// it.
Bytes nbSecUser(const Bytes& encrypted, bool extended) {
    Bytes holder = tlv(0x33, cat({tlv(0x18, bytesOf("20240101000000Z")), kEnum, kBits, kEnum,
                                  tlv(0xA0, seq({kEmptySeq, tlv(0x04, encrypted)}))}));
    Bytes keyPart = extended ? seq({kEmptySeq, seq({holder})}) : seq({seq({holder})});
    return seq({seq({kPrintable, tlv(0x02, {5}), kEmptySeq, kEmptySeq, kEmptySeq, kEnum, kPrintable,
                     kEmptySeq, tlv(0x04, {1, 2}), keyPart})});
}

/* The key text as the format holds it, encrypted under the password. */
Bytes encryptKey(const Bytes& p, const Bytes& q, const std::string& password) {
    // Five INTEGERs, with p third and q fourth. Both must already have the leading zero from
    // positive(), or they would encode negative numbers.
    Bytes plain = seq({tlv(0x02, {0}), tlv(0x02, {0x11}), tlv(0x02, p), tlv(0x02, q), tlv(0x02, {0x22})});
    // Rounds up to whole 8-byte blocks with zeros. Two 129-byte primes make 277 bytes, and (277 +
    // 7) / 8 * 8 = 280. The SEQUENCE header still states the real length, so a reader can ignore
    // the tail.
    plain.resize((plain.size() + 7) / 8 * 8, 0);
    unsigned char d[20];
    // The 20-byte digest supplies both secrets: two-key triple DES takes the first 16 bytes as its
    // key, and the last 4, written twice, fill the 8-byte IV.
    SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d);
    unsigned char iv[8];
    std::memcpy(iv, d + 16, 4);
    std::memcpy(iv + 4, d + 16, 4);
    // One spare block, since the cipher interface may write up to a block more than it was given;
    // the size is cut back at the end.
    Bytes out(plain.size() + 8);
    int n = 0, last = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, d, iv);
    // Padding is switched off before any data goes in. Otherwise a further block would be added to
    // the text that is already aligned.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + last));
    return out;
}

/* An INTEGER's content for a positive value: a leading zero when the top bit is set. */
Bytes positive(Bytes value) {
    // INTEGER content is two's complement, so 80 alone would mean -128, while 00 80 means 128.
    // Empty input is returned as it is.
    if (!value.empty() && (value[0] & 0x80)) value.insert(value.begin(), 0);
    return value;
}

// The tests share one directory with two RSA keys and a certificate for each: u with 2048 bits and
// o with 1024. Tests may add files to it but must leave these in place for the others.
class NB : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the slow key generation is not repeated for
    // each test.
    static void SetUpTestSuite() {
        dir = new TempDir;
        makeKey(*dir, "u", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        makeKey(*dir, "o", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
        ASSERT_TRUE(openssl(*dir, "req -x509 -new -key u.key -subj /CN=NB -days 30 -outform DER -out u.der"));
        ASSERT_TRUE(
            openssl(*dir, "req -x509 -new -key o.key -subj /CN=Small -days 30 -outform DER -out o.der"));
    }
    static void TearDownTestSuite() { delete dir; }
    static TempDir* dir;

    static Bytes component(int (*getter)(KvXCryptHandle*, KvXCryptBlob*), KvXCryptHandle* key) {
        KvXCryptBlob blob = {0, nullptr};
        EXPECT_EQ(getter(key, &blob), 0);
        return take(blob);
    }
    // Runs one conversion and returns its code. On success the result is copied to pfx and the
    // library's buffer released; on failure pfx is left alone and the output must still be null,
    // so each refused case checks that too.
    int toPfx(const Bytes& file, const char* password, KvXCryptHandle* cert, bool extended, Bytes* pfx) {
        void* out = nullptr;
        int length = 0;
        const int rc = KvXCrypt_NBSecUser2PFX(file.data(), static_cast<int>(file.size()), password, cert,
                                              extended ? 1 : 0, &out, &length);
        if (rc == 0) {
            auto* bytes = static_cast<unsigned char*>(out);
            *pfx = Bytes(bytes, bytes + length);
            KvCryptMemFree(out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        return rc;
    }
};
// A static member needs this definition outside the class. It stays null until SetUpTestSuite
// fills it.
TempDir* NB::dir = nullptr;

// Wraps each certificate in both layouts and expects exactly the same bytes back. The two key
// sizes give certificates, and so enclosing lengths, of different sizes.
TEST_F(NB, CertificateComesOutWhole) {
    for (const char* name : {"u.der", "o.der"}) {
        const Bytes cert = readFile(dir->file(name));
        for (bool extended : {false, true}) {
            const Bytes file = nbCert(cert, extended);
            void* out = nullptr;
            int length = 0;
            ASSERT_EQ(
                KvXCrypt_NBCert2X509Cert(file.data(), static_cast<int>(file.size()), extended, &out, &length),
                0);
            auto* bytes = static_cast<unsigned char*>(out);
            EXPECT_EQ(Bytes(bytes, bytes + length), cert) << name << extended;
            KvCryptMemFree(out);
            // The wrong layout walks into another element and fails.
            EXPECT_EQ(KvXCrypt_NBCert2X509Cert(file.data(), static_cast<int>(file.size()), !extended, &out,
                                               &length),
                      -1);
        }
    }
}

TEST_F(NB, DamagedCertificateFilesFail) {
    const Bytes cert = readFile(dir->file("u.der"));
    const Bytes file = nbCert(cert, false);
    void* out = nullptr;
    int length = 0;
    // Every cut of the file fails instead of reading past its end.
    for (std::size_t cut = 1; cut < file.size(); cut += 7)
        EXPECT_EQ(KvXCrypt_NBCert2X509Cert(file.data(), static_cast<int>(cut), 0, &out, &length), -1) << cut;
    Bytes wrongTag = file;
    // The certificate ends the file, so this index is its first byte. Turning SEQUENCE (30) into
    // SET (31) leaves the lengths intact, and only the tag can cause the failure.
    wrongTag[wrongTag.size() - cert.size()] = 0x31;
    EXPECT_EQ(KvXCrypt_NBCert2X509Cert(wrongTag.data(), static_cast<int>(wrongTag.size()), 0, &out, &length),
              -1);
    // The header claims 0x7FFFFFFF content bytes while two follow. An end computed from it in
    // 32-bit arithmetic would overflow, so the length has to be compared with what remains.
    const Bytes huge = {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x13, 0x00};
    EXPECT_EQ(KvXCrypt_NBCert2X509Cert(huge.data(), static_cast<int>(huge.size()), 0, &out, &length), -1);
    // A missing input is a bad argument, 5005, unlike malformed content, which gives -1.
    EXPECT_EQ(KvXCrypt_NBCert2X509Cert(nullptr, 0, 0, &out, &length), 5005);
    EXPECT_EQ(out, nullptr);
}

TEST_F(NB, SecUserBecomesPfxThatOpensslReads) {
    Handle key = load(6, dir->file("u.key"));
    Handle cert = load(1, dir->file("u.der"), 0);
    // 2048-bit primes of 128 bytes with the top bit set: 129-byte INTEGERs.
    const Bytes p = positive(component(KvXCrypt_KeyP, key.get()));
    const Bytes q = positive(component(KvXCrypt_KeyQ, key.get()));
    // A 1024-bit prime fills 128 bytes with its top bit set, so the added zero makes 129.
    ASSERT_EQ(p.size(), 129u);
    for (bool extended : {false, true}) {
        const Bytes file = nbSecUser(encryptKey(p, q, "pass1234"), extended);
        Bytes pfx;
        ASSERT_EQ(toPfx(file, "pass1234", cert.get(), extended, &pfx), 0);
        writeFile(dir->file("out.p12"), pfx);
        // Both providers are named because the file uses algorithms that OpenSSL 3 keeps in the
        // legacy one, and asking for a provider explicitly stops the default one from loading by
        // itself.
        EXPECT_TRUE(openssl(*dir,
                            "pkcs12 -provider legacy -provider default -in out.p12 -passin pass:pass1234 "
                            "-nodes -out out.pem"));
        EXPECT_TRUE(openssl(*dir, "pkey -in out.pem -pubout -out out.pub"));
        // The public halves are compared because a private key can be encoded in more than one
        // form, while an equal public text means the same key.
        EXPECT_EQ(readText(dir->file("out.pub")), readText(dir->file("u.pub")));
    }
}

TEST_F(NB, WrongPasswordKeyOrFileNeverYieldsPfx) {
    Handle key = load(6, dir->file("u.key"));
    Handle cert = load(1, dir->file("u.der"), 0);
    Handle other = load(1, dir->file("o.der"), 0);
    const Bytes p = positive(component(KvXCrypt_KeyP, key.get()));
    const Bytes q = positive(component(KvXCrypt_KeyQ, key.get()));
    const Bytes file = nbSecUser(encryptKey(p, q, "pass1234"), false);
    Bytes pfx;
    // CBC decryption does not detect a wrong password; it just yields garbage. Either the garbage
    // fails to parse or what it yields is refused as a key, and which one happens depends on the
    // key generated for this run, so both codes are accepted.
    const int wrong = toPfx(file, "wrong", cert.get(), false, &pfx);
    EXPECT_TRUE(wrong == 5043 || wrong == -1) << wrong;
    EXPECT_EQ(toPfx(file, "pass1234", other.get(), false, &pfx), 5043);  // key of another certificate
    EXPECT_EQ(toPfx(file, "", cert.get(), false, &pfx), 5005);
    EXPECT_EQ(toPfx(file, nullptr, cert.get(), false, &pfx), 5005);
    EXPECT_EQ(toPfx(file, "pass1234", nullptr, false, &pfx), 5005);
    // A key handle in the certificate's place is an object of the wrong kind, which gives 5006,
    // not the 5005 of a null one.
    EXPECT_EQ(toPfx(file, "pass1234", key.get(), false, &pfx), 5006);
    // Password and certificate are valid here, so the failure comes from the file alone. Cuts at
    // 1, 6, 11 and so on fall inside headers as well as contents.
    for (std::size_t cut = 1; cut < file.size(); cut += 5)
        EXPECT_EQ(toPfx(Bytes(file.begin(), file.begin() + static_cast<long>(cut)), "pass1234", cert.get(),
                        false, &pfx),
                  -1)
            << cut;
    // An encrypted key that is not whole blocks, or longer than the working buffer.
    EXPECT_EQ(toPfx(nbSecUser(Bytes(13, 1), false), "pass1234", cert.get(), false, &pfx), 5043);
    // 1032 is 129 * 8, so it satisfies the whole-block rule and has to be refused for its length.
    // The 13 bytes above are the reverse case: short enough, but not whole blocks.
    EXPECT_EQ(toPfx(nbSecUser(Bytes(1032, 1), false), "pass1234", cert.get(), false, &pfx), 5043);
}

// In the expected flags 0x20 marks a constructed element, 0x01 an indefinite length and 0x80 an
// error. The high tag joins seven bits per byte: 81 01 is 1 * 128 + 1 = 129. Five length bytes are
// refused even though all five are present, while a missing length or tag byte is an error because
// the input ends.
TEST(NBWalker, ReadsHeaders) {
    struct Row {
        const char* name;
        Bytes input;
        int flags;
        int tag;
        uint64_t length;
    } rows[] = {
        {"short", {0x30, 0x03, 1, 2, 3}, 0x20, 16, 3},
        {"long_form", {0x04, 0x81, 0x01, 9}, 0, 4, 1},
        {"indefinite", {0x30, 0x80, 0, 0}, 0x21, 16, 0},
        {"high_tag", {0x1F, 0x81, 0x01, 0x00}, 0, 129, 0},
        {"length_runs_out", {0x04, 0x82, 0x01}, 0x80, 0, 0},
        {"tag_runs_out", {0x1F, 0x81}, 0x80, 0, 0},
        {"five_length_bytes", {0x04, 0x85, 1, 1, 1, 1, 1}, 0x80, 0, 0},
    };
    for (const Row& row : rows) {
        // The reader takes the address of the cursor, so it works on a separate pointer while the
        // row's data stays as it is. The last argument is the number of bytes it may read.
        const uint8_t* cursor = row.input.data();
        uint64_t length = 0;
        int tag = 0, cls = 0;
        EXPECT_EQ(kvxASN1_get_object(&cursor, &length, &tag, &cls, row.input.size()), row.flags) << row.name;
        // After an error the outputs carry no meaning, so the zeros in those rows are placeholders
        // and are not compared.
        if (row.flags & KVX_ASN1_ERROR) continue;
        EXPECT_EQ(tag, row.tag) << row.name;
        EXPECT_EQ(length, row.length) << row.name;
    }
}

}  // namespace
