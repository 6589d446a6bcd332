/* Extensions of openssl-made certificates as attribute trees and blobs, the
 * ten fixed questions, subject directory attributes and OCSP values. */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <string>

#include "KvCryptCert.h"
#include "cert_fixtures.h"

using namespace kvtest;

namespace {

// Makes certificates with the openssl command, loads them through the library and compares what
// its extension calls return. One folder of certificates is built at the first certs() call and
// shared by the tests, while get() reads a fresh handle from disk, so a test may change its own
// copy in memory. Attribute trees are flattened by shape() into one line of text, and blobs are
// copied and released by take(). The parameterized tests also check that the OpenSSL error queue
// is empty afterwards, since a leftover entry would disturb a later call.
constexpr const char* kReq = "[req]\ndistinguished_name=dn\n[dn]\n";

struct Certs {
    TempDir dir;
    Certs() {
        // The section names chain: v3 refers to pol, pol to notice, and the attribute sequence sda
        // to attr1, attr2 and attr3. The three attributes hold an OID, a PrintableString and an
        // INTEGER, one for each way ValuesByType expects a value to come back.
        writeFile(
            dir.file("full.cnf"),
            std::string(kReq) +
                "[v3]\ncertificatePolicies=@pol\nsubjectAltName=DNS:a.example,email:a@b.tw\n"
                "basicConstraints=critical,CA:TRUE,pathlen:0\nextendedKeyUsage=serverAuth,clientAuth\n"
                "keyUsage=digitalSignature,keyCertSign\n"
                "crlDistributionPoints=URI:http://crl.example/ca.crl\n"
                "authorityInfoAccess=OCSP;URI:http://ocsp.example/,caIssuers;URI:http://ca.example/ca.crt\n"
                "2.5.29.9=ASN1:SEQUENCE:sda\n1.2.840.113635.100.6.32=ASN1:UTF8String:merchant.tw.example\n"
                "nsComment=just a comment\n1.2.3.4.5=ASN1:UTF8String:free text\n"
                "[pol]\npolicyIdentifier=1.2.3.4\nuserNotice.1=@notice\nCPS.1=http://cps.example/\n"
                "[notice]\nexplicitText=Hello\n"
                "[sda]\na1=SEQUENCE:attr1\na2=SEQUENCE:attr2\na3=SEQUENCE:attr3\n"
                "[attr1]\ntype=OID:2.16.886.1.100.2.1\nvalues=SET:vals1\n[vals1]\nv=OID:1.2.3.4\n"
                "[attr2]\ntype=OID:2.16.886.1.100.2.51\nvalues=SET:vals2\n[vals2]\nv=PRINTABLESTRING:1234\n"
                "[attr3]\ntype=OID:2.16.886.1.100.2.2\nvalues=SET:vals3\n[vals3]\nv=INTEGER:7\n");
        // The key comes first because the next call is given its path.
        makeKey(dir, "full", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        makeSelfSigned(dir, "full", "/CN=Full", "-config full.cnf -extensions v3", dir.file("full.key"));
        // Here the CPS address is the only qualifier, so the first entry under the policy is a
        // leaf and not a list. Question 2 is expected to answer 5050 for it.
        writeFile(dir.file("odd.cnf"), std::string(kReq) +
                                           "[v3]\nbasicConstraints=CA:FALSE\ncertificatePolicies=@pol\n"
                                           "[pol]\npolicyIdentifier=1.2.3.5\nCPS.1=http://cps.example/\n");
        makeSelfSigned(dir, "odd", "/CN=Odd", "-config odd.cnf -extensions v3");
        // A path length of 256 no longer fits in one byte, and this policy has no qualifiers at
        // all.
        writeFile(dir.file("long.cnf"), std::string(kReq) +
                                            "[v3]\nbasicConstraints=CA:TRUE,pathlen:256\n"
                                            "certificatePolicies=1.2.3.6\n");
        makeSelfSigned(dir, "long", "/CN=Long", "-config long.cnf -extensions v3");
        // This must follow the making of "full", which issues it. The keyid form copies the
        // issuer's key identifier, which is why tests compare it with skid("full"). The single
        // alternative name leaves question 9 with no later name to return.
        makeIssued(
            dir, "leaf", "/CN=Leaf", "full",
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nsubjectAltName=DNS:only.example");
        // With issuer:always and no keyid, the extension is present but carries only issuer name
        // and serial, so question 4 has no key identifier to give.
        makeIssued(dir, "nokeyid", "/CN=No Key Id", "full", "authorityKeyIdentifier=issuer:always");
    }
    // Each call reads the PEM file again, so the extension that one test appends never reaches
    // another test.
    Handle get(const std::string& name) const { return load(KVX_KIND_CERT, dir.file(name + ".pem")); }
    // Asks openssl for the expected identifier, so the library's answer is checked against an
    // independent source.
    std::string skid(const std::string& name) const {
        const std::string text =
            capture("openssl x509 -noout -ext subjectKeyIdentifier -in " + quoted(dir.file(name + ".pem")));
        std::string hexText;
        // The first line is a heading whose letters and digits could pass as hex, so reading
        // starts after its newline. Colons and spaces are dropped: "AB:01" becomes "AB01", in the
        // upper case that openssl prints.
        for (char c : text.substr(text.find('\n') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c))) hexText += c;
        return hexText;
    }
};
const Certs& certs() {
    // Built at the first call and kept for the whole process. If the constructor throws, the
    // static stays unset and the next call tries again.
    static Certs* made = new Certs();
    return *made;
}

/* A tree as text: name=hex for leaves, name{...} for lists. */
std::string shape(const KvXCryptAttributes& tree) {
    std::string text;
    for (int i = 0; i < tree.count; ++i) {
        const KvXCryptAttribute& item = tree.items[i];
        if (i) text += ";";
        text += item.name;
        if (item.isList) {
            text += "{" + shape(item.u.children) + "}";
        } else {
            text += "=";
            // A null pointer prints as "null", while a value of length zero with a pointer prints
            // nothing after the equals sign, so the two stay distinct.
            text += item.u.value.data ? hex(Bytes(item.u.value.data, item.u.value.data + item.u.value.length))
                                      : "null";
        }
    }
    return text;
}

std::string hexOf(const std::string& text) {
    return hex(bytesOf(text));
}

// One call and its result: a failing case expects an empty tree text, meaning the call must leave
// no items behind.
struct TreeCase {
    const char* name;
    const char* cert;
    const char* extension;
    int code;
    std::string tree;
};
class Tree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(Tree, Shape) {
    const TreeCase& c = GetParam();
    Handle cert = certs().get(c.cert);
    // Starting from an empty tree makes shape() give "" when a failing call leaves it untouched.
    KvXCryptAttributes tree = {0, nullptr};
    ASSERT_EQ(KvXCrypt_CertGetExtension(cert.get(), c.extension, 0, &tree, nullptr), c.code);
    EXPECT_EQ(shape(tree), c.tree);
    KvXCryptFreeAttributes(&tree);
    EXPECT_EQ(ERR_peek_error(), 0u);  // the next operation maps the oldest queued reason
}

// CA is expected as four bytes, 000000ff for true and 00000000 for false, while a path length of 0
// is the single byte 00. The "odd" case asks by dotted OID where the others use names. The last
// four cases separate the failures: 5050 for an extension the certificate lacks, 5004 and 5001 for
// ones it has but that give no tree, and 5005 for a name that is not known.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tree,
    ::testing::Values(TreeCase{"san", "full", "subjectAltName", 0,
                               "DNS=" + hexOf("a.example") + ";Email=" + hexOf("a@b.tw")},
                      TreeCase{"basic constraints", "full", "basicConstraints", 0, "CA=000000ff;PATHLEN=00"},
                      TreeCase{"basic constraints false", "odd", "2.5.29.19", 0, "CA=00000000"},
                      TreeCase{"policy with notice and cps", "full", "certificatePolicies", 0,
                               "1.2.3.4{UserNotice{Notice Text=" + hexOf("Hello") +
                                   "};CPS=" + hexOf("http://cps.example/") + "}"},
                      TreeCase{"policy without qualifiers", "long", "certificatePolicies", 0, "1.2.3.6{}"},
                      TreeCase{"distribution point", "full", "crlDistributionPoints", 0,
                               "fullname{URI=" + hexOf("http://crl.example/ca.crl") + "}"},
                      TreeCase{"authority info access", "full", "authorityInfoAccess", 0,
                               "OCSP{URI=" + hexOf("http://ocsp.example/") +
                                   "};caIssuers{URI=" + hexOf("http://ca.example/ca.crt") + "}"},
                      TreeCase{"absent", "odd", "subjectAltName", 5050, ""},
                      TreeCase{"unsupported kind", "full", "nsComment", 5004, ""},
                      TreeCase{"no method", "full", "1.2.3.4.5", 5001, ""},
                      TreeCase{"unknown name", "full", "noSuchExtension", 5005, ""}),
    [](const auto& info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores here, so "basic constraints"
        // becomes "basic_constraints". Two names must not become equal by this.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(Extension, AuthorityKeyIdentifierAndCritical) {
    Handle leaf = certs().get("leaf");
    KvXCryptAttributes tree = {0, nullptr};
    // Neither 0 nor 1, so the check below proves that the call wrote the flag.
    int critical = -1;
    ASSERT_EQ(KvXCrypt_CertGetExtension(leaf.get(), "authorityKeyIdentifier", 0, &tree, &critical), 0);
    EXPECT_EQ(critical, 0);
    std::string expected = certs().skid("full");
    // skid() keeps upper case while shape() prints lower case.
    for (char& c : expected) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(shape(tree), "keyid=" + expected);
    // The same variable receives the next tree, so this one has to be released first.
    KvXCryptFreeAttributes(&tree);
    Handle full = certs().get("full");
    ASSERT_EQ(KvXCrypt_CertGetExtension(full.get(), "basicConstraints", 0, &tree, &critical), 0);
    EXPECT_EQ(critical, 1);
    KvXCryptFreeAttributes(&tree);
}

TEST(Extension, BlobKinds) {
    Handle full = certs().get("full");
    KvXCryptAttributes record = {0, nullptr};
    ASSERT_EQ(KvXCrypt_CertGetExtension(full.get(), "extendedKeyUsage", 0, &record, nullptr), 0);
    KvXCryptBlob blob;
    // For this kind the record carries a blob and not a tree. Copying the bytes reads it without a
    // cast between unrelated types, and needs both structs to have the same size.
    std::memcpy(&blob, &record, sizeof blob);
    // OpenSSL's flags for server and client authentication are 1 and 2, so together they give 3,
    // written as four bytes with the highest first.
    EXPECT_EQ(hex(take(blob)), "00000003");

    unsigned char small[2] = {0xAA, 0xAA};
    // A caller's buffer of two bytes is too short for the key identifier. The call must answer
    // 5003 and leave both the length and the 0xAA filler as they were.
    KvXCryptBlob shortBlob = {2, small};
    std::memcpy(&record, &shortBlob, sizeof record);
    EXPECT_EQ(KvXCrypt_CertGetExtension(full.get(), "subjectKeyIdentifier", 0, &record, nullptr), 5003);
    std::memcpy(&shortBlob, &record, sizeof shortBlob);
    EXPECT_EQ(shortBlob.length, 2u);
    EXPECT_EQ(small[0], 0xAA);
}

TEST(Extension, RepeatedExtensionKeepsTheLastTree) {
    Handle full = certs().get("full");
    auto* x509 = static_cast<X509*>(full->object);
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, "second.example", -1);
    // Ownership moves inward: the name takes the text and the push gives the name to the list, so
    // the one free of the list below releases all three.
    GENERAL_NAME_set0_value(dns, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, dns);
    // The append flag adds a second extension of the same type without touching the first. The
    // names are encoded here, so the list can be freed straight after.
    ASSERT_TRUE(X509_add1_ext_i2d(x509, NID_subject_alt_name, names, 0, X509V3_ADD_APPEND));
    GENERAL_NAMES_free(names);
    KvXCryptAttributes tree = {0, nullptr};
    ASSERT_EQ(KvXCrypt_CertGetExtension(full.get(), "subjectAltName", 0, &tree, nullptr), 0);
    EXPECT_EQ(shape(tree), "DNS=" + hexOf("second.example"));
    KvXCryptFreeAttributes(&tree);  // the leak checker sees whether the first tree was released
}

// The text is compared only when the code is 0, so failing cases leave it empty.
struct QuestionCase {
    const char* name;
    const char* cert;
    int question;
    int code;
    const char* text;
};
class Question : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(Question, Answers) {
    const QuestionCase& c = GetParam();
    Handle cert = certs().get(c.cert);
    char* text = nullptr;
    ASSERT_EQ(KvXCrypt_CertGetFXMLExtension(cert.get(), c.question, &text), c.code);
    if (c.code == 0) {
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.text);
    }
    KvCryptMemFree(text);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Question 2 puts the policy, the CPS address and the notice on separate lines, although the tree
// lists the notice first. Question 7 is decimal: digitalSignature 128 plus keyCertSign 4 gives
// 132. Question 8 keeps the type prefixes, while question 9 skips the first name and drops the
// prefix. Numbers 0 and 11 lie just outside the range and give 5005.
INSTANTIATE_TEST_SUITE_P(
    Cases, Question,
    ::testing::Values(QuestionCase{"q1 crl url", "full", 1, 0, "http://crl.example/ca.crl"},
                      QuestionCase{"q2 policy", "full", 2, 0, "1.2.3.4\nhttp://cps.example/\nHello"},
                      QuestionCase{"q2 without qualifiers", "long", 2, 0, "1.2.3.6"},
                      QuestionCase{"q2 first qualifier a leaf", "odd", 2, 5050, ""},
                      QuestionCase{"q2 absent", "leaf", 2, 5050, ""},
                      QuestionCase{"q3 ocsp url", "full", 3, 0, "http://ocsp.example/"},
                      QuestionCase{"q4 without key id", "nokeyid", 4, 5050, ""},
                      QuestionCase{"q6 ca path 0", "full", 6, 0, "1\n0\n"},
                      QuestionCase{"q6 not ca", "odd", 6, 0, "0\n0\n"},
                      QuestionCase{"q6 path 256", "long", 6, 0, "1\n10\n"},
                      QuestionCase{"q7 key usage", "full", 7, 0, "132"},
                      QuestionCase{"q8 names", "full", 8, 0, "DNS=a.example,Email=a@b.tw"},
                      QuestionCase{"q9 later names", "full", 9, 0, "a@b.tw"},
                      QuestionCase{"q9 one name", "leaf", 9, 5045, ""},
                      QuestionCase{"q10 merchant", "full", 10, 0, "merchant.tw.example"},
                      QuestionCase{"q10 absent", "odd", 10, 5050, ""},
                      QuestionCase{"q0", "full", 0, 5005, ""}, QuestionCase{"q11", "full", 11, 5005, ""}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(Question, KeyIdentifiersAsUpperHex) {
    char* text = nullptr;
    // Question 4 gives the issuer's key identifier and question 5 the certificate's own. They are
    // tested apart from the table because the values change with each newly made key.
    ASSERT_EQ(KvXCrypt_CertGetFXMLExtension(certs().get("leaf").get(), 4, &text), 0);
    EXPECT_EQ(std::string(text), certs().skid("full"));
    KvCryptMemFree(text);
    ASSERT_EQ(KvXCrypt_CertGetFXMLExtension(certs().get("leaf").get(), 5, &text), 0);
    EXPECT_EQ(std::string(text), certs().skid("leaf"));
    KvCryptMemFree(text);
}

TEST(DirectoryAttributes, ValuesByType) {
    Handle full = certs().get("full");
    KvXCryptBlob blob = {0, nullptr};
    ASSERT_EQ(KvXCrypt_CertGetSubjectDirectoryAttrs(full.get(), "2.16.886.1.100.2.1", 0, &blob), 0);
    Bytes field = take(blob);
    // An OID value comes back as dotted text in a fixed field of 128 bytes, closed by a zero, so
    // the size says nothing about the text length.
    ASSERT_EQ(field.size(), 128u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field.data())), "1.2.3.4");
    EXPECT_EQ(field[127], 0);
    ASSERT_EQ(KvXCrypt_CertGetSubjectDirectoryAttrs(full.get(), "2.16.886.1.100.2.51", 0, &blob), 0);
    // A PrintableString gives just its characters, with no padding or closing zero.
    EXPECT_EQ(take(blob), bytesOf("1234"));
    // Any other value type gives the whole extension value.
    ASSERT_EQ(KvXCrypt_CertGetSubjectDirectoryAttrs(full.get(), "2.16.886.1.100.2.2", 0, &blob), 0);
    // 0x30 is the DER tag of a SEQUENCE, so this is the outer list of attributes and not the
    // integer 7.
    EXPECT_EQ(take(blob).front(), 0x30);
    // A missing attribute type and, below, a certificate without the extension both give 5050.
    EXPECT_EQ(KvXCrypt_CertGetSubjectDirectoryAttrs(full.get(), "2.16.886.1.100.2.101", 0, &blob), 5050);
    EXPECT_EQ(KvXCrypt_CertGetSubjectDirectoryAttrs(certs().get("odd").get(), "2.16.886.1.100.2.1", 0, &blob),
              5050);

    ASSERT_EQ(KvXCrypt_CertGetUnknownExtension(full.get(), "1.2.3.4.5", 0, &blob, nullptr), 0);
    // The UTF8String's tag and length are removed and only its characters returned.
    EXPECT_EQ(take(blob), bytesOf("free text"));
    // The certificate does have this extension, yet this call answers 5050 for it.
    EXPECT_EQ(KvXCrypt_CertGetUnknownExtension(full.get(), "subjectAltName", 0, &blob, nullptr), 5050);
}

TEST(OcspExtension, RawValuesAndRefusedKinds) {
    ASN1_OCTET_STRING* nonce = ASN1_OCTET_STRING_new();
    // The content is itself DER: tag 04, length 02, then AB CD. The expected result keeps those
    // first two bytes, which shows that the value is returned without decoding.
    ASN1_OCTET_STRING_set(nonce, reinterpret_cast<const unsigned char*>("\x04\x02\xAB\xCD"), 4);
    X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, NID_id_pkix_OCSP_Nonce, 1, nonce);
    KvXCryptBlob blob = {0, nullptr};
    int critical = 0;
    ASSERT_EQ(kvxCryptGetOCSPExtensionValue(extension, &blob, &critical), 0);
    EXPECT_EQ(critical, 1);
    EXPECT_EQ(hex(take(blob)), "0402abcd");
    // The same content under another extension type is refused with 5001, so the type decides and
    // not the bytes. The extension holds its own copy of the nonce, which is why each is freed
    // separately.
    X509_EXTENSION* crlId = X509_EXTENSION_create_by_NID(nullptr, NID_id_pkix_OCSP_CrlID, 0, nonce);
    EXPECT_EQ(kvxCryptGetOCSPExtensionValue(crlId, &blob, nullptr), 5001);
    EXPECT_EQ(kvxCryptGetOCSPExtensionValue(nullptr, &blob, nullptr), 5001);
    X509_EXTENSION_free(extension);
    X509_EXTENSION_free(crlId);
    ASN1_OCTET_STRING_free(nonce);
    // Releasing a null pointer and an empty tree has to return quietly; there is no value to
    // check.
    KvXCryptFreeAttributes(nullptr);
    KvXCryptAttributes empty = {0, nullptr};
    KvXCryptFreeAttributes(&empty);
}

}  // namespace
