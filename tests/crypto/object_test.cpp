// Handles, blobs, allocator, set-up and the decoding and encoding of every
// object kind, checked against objects and output of the openssl command.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "KvCryptLib.h"
#include "fixtures.h"

using kvtest::Bytes;

namespace {

KvXCryptHandle* decodeFile(int kind, const std::string& name, int flags = 0, const char* password = nullptr) {
    const Bytes data = kvtest::readFile(kvtest::object(name));
    KvXCryptHandle* handle = nullptr;
    EXPECT_EQ(KvXCrypt_DecodeObject(&handle, kind, data.data(), data.size(), flags, password), 0) << name;
    return handle;
}

std::string encodeText(KvXCryptHandle* handle, int kind, const void* armour, int flags = 0x1000) {
    KvXCryptBlob out = {0, nullptr};
    EXPECT_EQ(KvXCrypt_EncodeObject(handle, kind, &out, flags, armour), 0);
    const Bytes text = kvtest::take(out);
    return std::string(text.begin(), text.end());
}

Bytes encodeDer(KvXCryptHandle* handle, int kind, const void* armour = nullptr) {
    KvXCryptBlob out = {0, nullptr};
    EXPECT_EQ(KvXCrypt_EncodeObject(handle, kind, &out, 0, armour), 0);
    return kvtest::take(out);
}

std::string opensslText(const std::string& args) {
    kvtest::TempDir dir;
    EXPECT_TRUE(kvtest::run("cd '" + kvtest::objects().path() + "' && openssl " + args + " > '" +
                            dir.file("out") + "' 2>/dev/null"))
        << args;
    return kvtest::readText(dir.file("out"));
}

void* countingAlloc(size_t size) {
    void* block = std::malloc(size);
    if (block) std::memset(block, 0xA5, size);  // the library must zero it
    return block;
}

}  // namespace

TEST(ObjectModel, FreeFunctionsAcceptNullAndHalfFilledRecords) {
    KvXCryptFreeHandle(nullptr);
    KvXCryptFreeBlob(nullptr);
    KvXCryptBlob blob = {7, nullptr};
    KvXCryptFreeBlob(&blob);
    EXPECT_EQ(blob.length, 7u);
    for (int kind : {8, 9, 10, 42}) {
        KvXCryptHandle* handle = nullptr;
        ASSERT_EQ(kvxCryptCreateHandle(&handle, kind, nullptr, nullptr, nullptr), 0);
        KvXCryptFreeHandle(handle);
    }
}

TEST(ObjectModel, AllocatorHooksZeroFillAndNeverRecurse) {
    KvCryptSetMemCallBack(KvCryptMemAlloc, KvCryptMemRealloc, KvCryptMemFree);
    void* block = KvCryptMemAlloc(16);
    ASSERT_NE(block, nullptr);
    block = KvCryptMemRealloc(block, 32);
    KvCryptMemFree(block);

    KvCryptSetMemCallBack(countingAlloc, nullptr, nullptr);
    auto* bytes = static_cast<unsigned char*>(KvCryptMemAlloc(64));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Bytes(bytes, bytes + 64), Bytes(64, 0));
    KvCryptMemFree(bytes);
    KvCryptSetMemCallBack(nullptr, nullptr, nullptr);
}

TEST(ObjectModel, HandleAccessorsCheckInOrder) {
    KvXCryptHandle* cert = decodeFile(1, "cert.der");
    KvXCryptHandle* key = decodeFile(6, "rsa_trad.der");
    void* out = nullptr;
    EXPECT_EQ(kvxCryptGetHandle(&out, cert, 1), 0);
    EXPECT_EQ(out, cert->object);
    EXPECT_EQ(kvxCryptGetHandle(&out, cert, 2), 5006);
    EXPECT_EQ(kvxCryptGetHandle(nullptr, cert, 1), 5005);
    EXPECT_EQ(kvxCryptGetHandleEx(&out, cert, 1), 5005);
    ASSERT_EQ(kvxCryptGetHandleEx(&out, key, 6), 0);
    EXPECT_EQ(out, kvxCryptRSAPriMethod());

    KvXCryptHandle empty = {2, nullptr, nullptr, nullptr};
    EXPECT_EQ(kvxCryptGetHandle(&out, &empty, 1), 5005);  // null object wins over the kind
    KvXCryptFreeHandle(cert);
    KvXCryptFreeHandle(key);
}

TEST(ObjectModel, SetUpRegistersObjectsOnceAndClearsErrors) {
    KvXCryptInitialize();
    const int email = NID_szEmail;
    EXPECT_NE(email, NID_undef);
    EXPECT_EQ(OBJ_txt2nid("1.2.840.113549.1.9.1"), email);
    EXPECT_STREQ(kvxCryptNid2Sn(email), "Email");
    EXPECT_EQ(kvxCryptTxt2Nid("Email"), email);
    EXPECT_EQ(kvxCryptTxt2Nid("E"), email);
    EXPECT_EQ(kvxCryptTxt2Nid("emailAddress"), email);
    EXPECT_STREQ(kvxCryptNid2Ln(NID_szCMCData), "Microsoft CMC data");
    ASSERT_NE(NID_szTailOfCitizenID, NID_undef);
    EXPECT_STREQ(OBJ_nid2sn(NID_szTailOfCitizenID), "2.16.886.1.100.2.51");
    EXPECT_EQ(OBJ_txt2nid("1.2.840.113635.100.6.32"), NID_szAppleMerchantID);

    ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
    const int tail = NID_szTailOfCitizenID;
    KvXCryptInitialize();
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Release and set-up again find the same objects.
    KvXCryptRelease();
    KvXCryptInitialize();
    EXPECT_EQ(NID_szTailOfCitizenID, tail);
    EXPECT_EQ(NID_szEmail, email);
    EXPECT_NE(EVP_get_cipherbyname("DES-CBC"), nullptr);
}

TEST(ObjectModel, OpensslReasonsMapAndTheReportEmptiesTheQueue) {
    KvXCryptInitialize();
    // OpenSSL 3's renumbered common reasons read as the older numbers.
    const std::pair<int, int> renumbered[] = {{ERR_R_MALLOC_FAILURE, 65},
                                              {ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, 66},
                                              {ERR_R_PASSED_NULL_PARAMETER, 67},
                                              {ERR_R_INTERNAL_ERROR, 68},
                                              {ERR_R_DISABLED, 69},
                                              {ERR_R_NESTED_ASN1_ERROR, 58},
                                              {ERR_R_MISSING_ASN1_EOS, 63},
                                              {ERR_R_ASN1_LIB, 13},
                                              {X509_R_CERT_ALREADY_IN_HASH_TABLE, 101}};
    for (const auto& [reason, old] : renumbered) {
        ERR_raise(ERR_LIB_X509, reason);
        EXPECT_EQ(kvxCryptErrorReason(), old) << reason;
        ERR_clear_error();
    }
    ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    EXPECT_EQ(kvxCryptErrorReason(), KVX_REASON_MALLOC_FAILURE);
    static constexpr KvxReasonCode table[] = {{KVX_REASON_MALLOC_FAILURE, 5002}};
    EXPECT_EQ(kvxCryptReasonToCode(table, 5001), 5002);
    KVX_OPENSSL_ERROR("test step");
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(kvxCryptReasonToCode(table, 5001), 5001);
}

TEST(ObjectModel, HashIdTable) {
    const std::pair<unsigned, const char*> known[] = {{0, "SHA1"},   {1, "MD5"},    {2, "SHA1"},
                                                      {3, "SHA224"}, {4, "SHA256"}, {5, "SHA384"},
                                                      {6, "SHA512"}, {11, "SM3"},   {0x24, "SHA256"}};
    for (const auto& [id, name] : known) {
        const KvxHashInfo* info = kvxCryptHashInfo(id);
        ASSERT_NE(info, nullptr) << id;
        EXPECT_STREQ(info->name, name);
        EXPECT_NE(kvxCryptHashDigest(id), nullptr) << id;
    }
    for (unsigned id : {7u, 8u, 9u, 10u, 12u, 15u}) EXPECT_EQ(kvxCryptHashInfo(id), nullptr) << id;
    EXPECT_EQ(kvxCryptHashInfo(4)->ecSignatureNid, NID_ecdsa_with_SHA256);
    EXPECT_EQ(kvxCryptHashInfo(1)->ecSignatureNid, NID_md5WithRSAEncryption);
    EXPECT_EQ(kvxCryptHashInfo(11)->rsaSignatureNid, NID_SM2_with_SM3);
}

struct KindCase {
    const char* name;
    int kind;
    const char* derFile;
    const char* pemFile;  // openssl's PEM of the same object, or null
    int armour;           // armour value that reproduces that PEM
};

// Short names in test output.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeEveryKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(DecodeEveryKind, DerPemAndBareBase64RoundTrip) {
    const KindCase& c = GetParam();
    const Bytes der = kvtest::readFile(kvtest::object(c.derFile));
    ASSERT_FALSE(der.empty());

    KvXCryptHandle* fromDer = decodeFile(c.kind, c.derFile);
    ASSERT_NE(fromDer, nullptr);
    EXPECT_EQ(fromDer->kind, c.kind);
    EXPECT_EQ(encodeDer(fromDer, c.kind), der);

    // Bare Base64 lines of the DER decode with the text flag.
    KvXCryptBlob lines = {0, nullptr};
    ASSERT_EQ(KvXCrypt_Encode(der.data(), der.size(), &lines, nullptr), 0);
    KvXCryptHandle* fromBase64 = nullptr;
    ASSERT_EQ(KvXCrypt_DecodeObject(&fromBase64, c.kind, lines.data, lines.length, 0x2000, nullptr), 0);
    EXPECT_EQ(encodeDer(fromBase64, c.kind), der);
    // Without an armour argument the text output is those bare lines.
    const std::string bare = encodeText(fromDer, c.kind, nullptr);
    EXPECT_EQ(bare, std::string(reinterpret_cast<char*>(lines.data), lines.length));
    KvXCryptFreeBlob(&lines);

    if (c.pemFile) {
        const std::string pem = kvtest::readText(kvtest::object(c.pemFile));
        KvXCryptHandle* fromPem = nullptr;
        ASSERT_EQ(KvXCrypt_DecodeObject(&fromPem, c.kind, reinterpret_cast<const unsigned char*>(pem.data()),
                                        pem.size(), 0x2000, nullptr),
                  0);
        EXPECT_EQ(encodeDer(fromPem, c.kind), der);
        EXPECT_EQ(encodeText(fromPem, c.kind, &c.armour), pem);
        KvXCryptFreeHandle(fromPem);
    }
    KvXCryptFreeHandle(fromBase64);
    KvXCryptFreeHandle(fromDer);
}

INSTANTIATE_TEST_SUITE_P(Objects, DecodeEveryKind,
                         ::testing::Values(KindCase{"certificate", 1, "cert.der", "cert.pem", 1},
                                           KindCase{"request", 2, "req.der", "req.pem", 1},
                                           KindCase{"crl", 3, "crl.der", "crl.pem", 1},
                                           KindCase{"pkcs7", 4, "p7.der", "p7.pem", 1},
                                           KindCase{"signed_pkcs7", 4, "signed.p7.der", nullptr, 0},
                                           KindCase{"private_key_pkcs1", 6, "rsa_trad.der", nullptr, 0},
                                           KindCase{"public_key", 7, "pub.der", "pub.pem", 1},
                                           KindCase{"pkcs12", 11, "p12.der", nullptr, 0},
                                           KindCase{"pkcs8_encrypted", 12, "p8enc.der", "p8enc.pem", 1},
                                           KindCase{"pkcs8_info", 13, "p8.der", nullptr, 0},
                                           KindCase{"ocsp_request", 100, "ocspreq.der", nullptr, 0},
                                           KindCase{"ocsp_response", 101, "ocsprsp.der", nullptr, 0}),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Objects, SignerInfoIsBareBase64Only) {
    const Bytes p7der = kvtest::readFile(kvtest::object("signed.p7.der"));
    const unsigned char* cursor = p7der.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(p7der.size()));
    ASSERT_NE(p7, nullptr);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7_SIGNER_INFO(si, &der);
    ASSERT_GT(length, 0);
    KvXCryptHandle* handle = nullptr;
    ASSERT_EQ(KvXCrypt_DecodeObject(&handle, 5, der, static_cast<uint64_t>(length), 0, nullptr), 0);
    EXPECT_EQ(encodeDer(handle, 5), Bytes(der, der + length));
    const int armour = 1;
    EXPECT_EQ(encodeText(handle, 5, &armour).rfind("-----", 0), std::string::npos);
    KvXCryptFreeHandle(handle);
    EXPECT_EQ(KvXCrypt_DecodeObject(&handle, 5, der, 10, 0, nullptr), 5045);
    OPENSSL_free(der);
    PKCS7_free(p7);
}

struct FailCase {
    const char* name;
    int kind;
    int flags;
    int code;
};

// Short names in test output.
void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(DecodeFailure, GarbageGivesTheKindsCode) {
    const FailCase& c = GetParam();
    const Bytes garbage = c.flags ? kvtest::bytesOf("MIIBAAAA") : Bytes{0x30, 0x03, 0x02, 0x01};
    KvXCryptHandle* handle = reinterpret_cast<KvXCryptHandle*>(0x1);
    EXPECT_EQ(KvXCrypt_DecodeObject(&handle, c.kind, garbage.data(), garbage.size(), c.flags, nullptr),
              c.code);
    EXPECT_EQ(handle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, DecodeFailure,
    ::testing::Values(FailCase{"certificate", 1, 0, 5040}, FailCase{"request", 2, 0, 5044},
                      FailCase{"crl", 3, 0, 5041}, FailCase{"pkcs7", 4, 0, 5042},
                      FailCase{"signer_info", 5, 0, 5045}, FailCase{"private_key", 6, 0, 5043},
                      FailCase{"public_key", 7, 0, 5043}, FailCase{"pkcs12", 11, 0, 5046},
                      FailCase{"pkcs8", 12, 0, 5043}, FailCase{"pkcs8_info", 13, 0, 5043},
                      FailCase{"ocsp_request", 100, 0, 5045}, FailCase{"ocsp_response", 101, 0, 5045},
                      FailCase{"store_kind", 8, 0, 5005}, FailCase{"hash_kind", 9, 0, 5005},
                      FailCase{"symkey_kind", 10, 0, 5005}, FailCase{"unknown_kind", 14, 0, 5005},
                      FailCase{"certificate_bad_text", 1, 0x2000, 5040},
                      FailCase{"private_key_bad_text", 6, 0x2000, 5043}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(Objects, CertificateInputForms) {
    const std::string pem = kvtest::readText(kvtest::object("cert.pem"));
    std::string x509 = pem;
    x509.replace(x509.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CERTIFICATE");
    x509.replace(x509.find("END CERTIFICATE"), 15, "END X509 CERTIFICATE");
    KvXCryptHandle* handle = nullptr;
    ASSERT_EQ(KvXCrypt_DecodeObject(&handle, 1, reinterpret_cast<const unsigned char*>(x509.data()),
                                    x509.size(), 0x2000, nullptr),
              0);
    KvXCryptFreeHandle(handle);
    EXPECT_EQ(KvXCrypt_DecodeObject(&handle, 1, reinterpret_cast<const unsigned char*>(x509.data()),
                                    x509.size(), 0, nullptr),
              5040);
    EXPECT_EQ(KvXCrypt_DecodeObject(nullptr, 1, reinterpret_cast<const unsigned char*>(x509.data()), 10, 0,
                                    nullptr),
              5005);
    EXPECT_EQ(KvXCrypt_DecodeObject(&handle, 1, nullptr, 10, 0, nullptr), 5005);
}

TEST(Objects, PrivateKeyForms) {
    KvXCryptHandle* rsa = decodeFile(6, "rsa_trad.pem", 0x2000);
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(rsa->extra, kvxCryptRSAPriMethod());
    KvXCryptHandle* ec = decodeFile(6, "ec_trad.pem", 0x2000);
    ASSERT_NE(ec, nullptr);
    KvXCryptHandle* p8 = decodeFile(6, "rsa.key", 0x2000);
    EXPECT_EQ(encodeDer(p8, 6), kvtest::readFile(kvtest::object("rsa_trad.der")));
    KvXCryptHandle* encrypted = decodeFile(6, "p8enc.pem", 0x2000, "secret");
    ASSERT_NE(encrypted, nullptr);
    EXPECT_EQ(encodeDer(encrypted, 6), kvtest::readFile(kvtest::object("rsa_trad.der")));

    const std::string p8enc = kvtest::readText(kvtest::object("p8enc.pem"));
    KvXCryptHandle* handle = nullptr;
    EXPECT_EQ(KvXCrypt_DecodeObject(&handle, 6, reinterpret_cast<const unsigned char*>(p8enc.data()),
                                    p8enc.size(), 0x2000, "wrong"),
              5043);
    EXPECT_EQ(KvXCrypt_DecodeObject(&handle, 6, reinterpret_cast<const unsigned char*>(p8enc.data()),
                                    p8enc.size(), 0x2000, nullptr),
              5008);

    // Text output: unencrypted PKCS#8 with the empty password, encrypted with a
    // password, bare traditional Base64 without one.
    const std::string plain = encodeText(rsa, 6, "");
    EXPECT_EQ(plain.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(plain, kvtest::readText(kvtest::object("rsa.key")));
    const std::string locked = encodeText(ec, 6, "pw");
    EXPECT_EQ(locked.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
    kvtest::TempDir dir;
    kvtest::writeFile(dir.file("locked.pem"), locked);
    EXPECT_EQ(opensslText("pkey -in '" + dir.file("locked.pem") + "' -passin pass:pw -traditional"),
              kvtest::readText(kvtest::object("ec_trad.pem")));
    const std::string bare = encodeText(rsa, 6, nullptr);
    KvXCryptBlob lines = {0, nullptr};
    const Bytes trad = kvtest::readFile(kvtest::object("rsa_trad.der"));
    ASSERT_EQ(KvXCrypt_Encode(trad.data(), trad.size(), &lines, nullptr), 0);
    EXPECT_EQ(bare, std::string(reinterpret_cast<char*>(lines.data), lines.length));
    KvXCryptFreeBlob(&lines);

    // A caller's buffer gets the PEM text without a NUL.
    std::vector<unsigned char> buffer(plain.size());
    KvXCryptBlob out = {buffer.size() - 1, buffer.data()};
    EXPECT_EQ(KvXCrypt_EncodeObject(rsa, 6, &out, 0x1000, ""), 5003);
    EXPECT_EQ(out.length, plain.size());
    ASSERT_EQ(KvXCrypt_EncodeObject(rsa, 6, &out, 0x1000, ""), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), plain);
    for (KvXCryptHandle* h : {rsa, ec, p8, encrypted}) KvXCryptFreeHandle(h);
}

TEST(Objects, PublicKeyRawForm) {
    KvXCryptHandle* key = decodeFile(7, "pub.pem", 0x2000);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->extra, kvxCryptRSAPubMethod());
    const int zero = 0, one = 1;
    const Bytes raw = encodeDer(key, 7, &zero);
    EXPECT_EQ(raw, kvtest::readFile(kvtest::object("pub_rsa.der")));
    EXPECT_EQ(encodeDer(key, 7, &one), kvtest::readFile(kvtest::object("pub.der")));
    // Base64 output is always SubjectPublicKeyInfo.
    EXPECT_EQ(encodeText(key, 7, &one), kvtest::readText(kvtest::object("pub.pem")));
    KvXCryptHandle* again = decodeFile(7, "pub_rsa.der");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(encodeDer(again, 7), kvtest::readFile(kvtest::object("pub.der")));
    KvXCryptFreeHandle(again);
    KvXCryptFreeHandle(key);
}

TEST(Objects, ArmourChoices) {
    KvXCryptHandle* req = decodeFile(2, "req.der");
    const int two = 2, one = 1, zero = 0;
    EXPECT_EQ(encodeText(req, 2, &two).rfind("-----BEGIN NEW CERTIFICATE REQUEST-----\n", 0), 0u);
    EXPECT_EQ(encodeText(req, 2, &one).rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    EXPECT_EQ(encodeText(req, 2, &zero).rfind("-----", 0), std::string::npos);
    KvXCryptHandle* p8 = decodeFile(12, "p8enc.der");
    EXPECT_EQ(encodeText(p8, 12, &zero).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
    KvXCryptHandle* info = decodeFile(13, "p8.der");
    EXPECT_EQ(encodeText(info, 13, &zero), kvtest::readText(kvtest::object("rsa.key")));
    KvXCryptHandle* ocsp = decodeFile(101, "ocsprsp.der");
    EXPECT_EQ(encodeText(ocsp, 101, &one).rfind("-----BEGIN OCSP RESPONSE-----\n", 0), 0u);
    for (KvXCryptHandle* h : {req, p8, info, ocsp}) KvXCryptFreeHandle(h);
}

TEST(Objects, EncodeDispatcherChecks) {
    KvXCryptHandle* cert = decodeFile(1, "cert.der");
    EXPECT_EQ(KvXCrypt_EncodeObject(cert, 2, nullptr, 0, nullptr), 5006);  // kind before blob
    EXPECT_EQ(KvXCrypt_EncodeObject(cert, 1, nullptr, 0, nullptr), 5005);
    EXPECT_EQ(KvXCrypt_EncodeObject(nullptr, 1, nullptr, 0, nullptr), 5005);
    const Bytes der = kvtest::readFile(kvtest::object("cert.der"));
    std::vector<unsigned char> buffer(der.size());
    KvXCryptBlob out = {der.size() - 1, buffer.data()};
    EXPECT_EQ(KvXCrypt_EncodeObject(cert, 1, &out, 0, nullptr), 5003);
    EXPECT_EQ(out.length, der.size());
    ASSERT_EQ(KvXCrypt_EncodeObject(cert, 1, &out, 0, nullptr), 0);
    EXPECT_EQ(buffer, der);
    KvXCryptHandle bare = {1, cert->object, nullptr, nullptr};
    EXPECT_EQ(KvXCrypt_EncodeObject(&bare, 1, &out, 0, nullptr), 5006);
    KvXCryptFreeHandle(cert);
}

TEST(Objects, FailedKeyDecodesLogOnlyTheLength) {
    kvtest::TempDir dir;
    const std::string log = dir.file("crypto.log");
    kvlog_initialize(log.c_str(), 5);
    // Bytes that look like a key (0x30 ...) with a recognisable secret run.
    Bytes secret = {0x30, 0x10};
    for (int i = 0; i < 16; ++i) secret.push_back(0xAB);
    for (int kind : {6, 11, 12, 13, 1}) {
        KvXCryptHandle* handle = nullptr;
        EXPECT_NE(KvXCrypt_DecodeObject(&handle, kind, secret.data(), secret.size(), 0, nullptr), 0);
    }
    kvlog_initialize(nullptr, 0);
    std::string text;
    EXPECT_TRUE(kvtest::run("cat '" + dir.path() + "'/crypto*.log > '" + dir.file("all") + "'"));
    text = kvtest::readText(dir.file("all"));
    // Five failures name their 18 bytes; only the certificate's line shows them.
    int named = 0, shown = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (line.find("Data 18") == std::string::npos) continue;
        ++named;
        if (line.find("3010ABABABAB") != std::string::npos) ++shown;
    }
    EXPECT_EQ(named, 5);
    EXPECT_EQ(shown, 1);
}
