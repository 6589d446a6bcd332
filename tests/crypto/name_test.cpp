/* Name texts both ways, field selection and general-name texts. */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "KvCryptName.h"
#include "KvCryptOwners.h"
#include "cert_fixtures.h"

using namespace kvtest;

namespace {

using Name = kvx_ptr<X509_NAME, X509_NAME_free>;
using Names = kvx_ptr<GENERAL_NAMES, GENERAL_NAMES_free>;

// Copies the text into a string before releasing it, so callers have nothing to free. A failure
// comes back as "" with the code in rc, and a caller that passes no rc cannot tell it from an
// empty text.
std::string textOf(X509_NAME* name, int* rc = nullptr) {
    char* text = nullptr;
    const int code = kvxGetCertX509Name(name, 0, &text);
    if (rc) *rc = code;
    std::string result = text ? text : "";
    KvCryptMemFree(text);
    return result;
}

// Expects code 0 even when nothing is found: an absent field is a success with an empty value,
// which the "" cases further down rely on.
std::string selected(const std::string& text, int flags) {
    char* value = nullptr;
    EXPECT_EQ(kvxCryptSelectNameField(text.c_str(), flags, &value), 0);
    std::string result = value ? value : "";
    KvCryptMemFree(value);
    return result;
}

/* One entry stored with an explicit string type. */
struct Entry {
    // Resolved by OBJ_txt2obj with names allowed, so both short names such as CN and dotted
    // identifiers work.
    const char* type;
    int stringType;
    // Raw content in the encoding of stringType. It is a std::string because BMP data may contain
    // zero bytes, which a C string would cut off.
    std::string bytes;
};
struct NameTextCase {
    const char* name;
    std::vector<Entry> entries;
    std::string text;
};

class NameText : public ::testing::TestWithParam<NameTextCase> {};

// Builds the name entry by entry through the OpenSSL API, not from text, so string types and
// malformed bytes can be stored that a parser would convert or refuse.
TEST_P(NameText, ShowsEntriesInOrder) {
    KvXCryptInitialize();
    Name name(X509_NAME_new());
    for (const Entry& entry : GetParam().entries) {
        ASN1_OBJECT* object = OBJ_txt2obj(entry.type, 0);
        ASSERT_NE(object, nullptr) << entry.type;
        // Position -1 appends and set 0 starts a new component, which keeps the order of the case.
        // The string type is stored as given, without conversion. The name keeps its own copy of
        // the object, hence the free right after.
        ASSERT_TRUE(X509_NAME_add_entry_by_OBJ(name.get(), object, entry.stringType,
                                               reinterpret_cast<const unsigned char*>(entry.bytes.data()),
                                               static_cast<int>(entry.bytes.size()), -1, 0));
        ASN1_OBJECT_free(object);
    }
    EXPECT_EQ(textOf(name.get()), GetParam().text);
}

// In UTF-8 the two units become three bytes each: 4E2D gives e4 b8 ad and 6587 gives e6 96 87, the
// text expected in the BMP cases.
const std::string kBmpZhong("\x4e\x2d\x65\x87", 4);  // U+4E2D U+6587 in UTF-16BE
// Entries are joined by CR LF with none at the end, and types without a registered name appear in
// dotted form. D8 00 is half of a surrogate pair and has no character, so the value becomes empty
// while its "CN=" stays. The T61 byte eb passes through unconverted, so such a text need not be
// valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameText,
    ::testing::Values(
        NameTextCase{"plain",
                     {{"C", V_ASN1_PRINTABLESTRING, "TW"},
                      {"O", V_ASN1_UTF8STRING, "Org"},
                      {"CN", V_ASN1_PRINTABLESTRING, "Alice"}},
                     "C=TW\r\nO=Org\r\nCN=Alice"},
        NameTextCase{"bmp to utf8", {{"CN", V_ASN1_BMPSTRING, kBmpZhong}}, "CN=\xe4\xb8\xad\xe6\x96\x87"},
        NameTextCase{"t61 kept as stored", {{"CN", V_ASN1_T61STRING, "Zo\xeb"}}, "CN=Zo\xeb"},
        NameTextCase{"bad bmp is empty", {{"CN", V_ASN1_BMPSTRING, std::string("\xd8\x00", 2)}}, "CN="},
        NameTextCase{"email and national ids",
                     {{"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "a@b.tw"},
                      {"2.16.886.1.100.2.51", V_ASN1_PRINTABLESTRING, "1234"}},
                     "Email=a@b.tw\r\n2.16.886.1.100.2.51=1234"},
        NameTextCase{"unregistered type first and later",
                     {{"1.2.3.4.5", V_ASN1_UTF8STRING, "x"},
                      {"CN", V_ASN1_UTF8STRING, "y"},
                      {"1.2.3.4.6", V_ASN1_UTF8STRING, "z"}},
                     "1.2.3.4.5=x\r\nCN=y\r\n1.2.3.4.6=z"}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in parameter names, so "bmp to utf8"
        // becomes bmp_to_utf8. The cast to unsigned char matters because isalnum is undefined for
        // negative char values.
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(NameText, EmptyNameIs5001AndLeavesOutputAlone) {
    Name name(X509_NAME_new());
    // A non-null marker shows that the output is not even set to null on failure. It must not be
    // read or freed, which is why textOf, with its release at the end, is not used here.
    char* text = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(kvxGetCertX509Name(name.get(), 0, &text), 5001);
    EXPECT_EQ(text, reinterpret_cast<char*>(0x1));
}

TEST(NameText, CertificateFromOpensslWithBmpSubject) {
    TempDir dir;
    // The mask makes the command store the common name as a BMPSTRING, and utf8=yes makes it read
    // the -subj text as UTF-8. The dn section can stay empty because the subject comes from the
    // command line.
    writeFile(dir.file("bmp.cnf"),
              std::string("[req]\ndistinguished_name=dn\nstring_mask=MASK:0x800\nutf8=yes\n[dn]\n"));
    ASSERT_TRUE(openssl(
        dir, "req -x509 -new -key " + quoted(object("rsa.key")) +
                 " -config bmp.cnf -subj '/CN=\xe4\xb8\xad\xe6\x96\x87/DC=com/C=TW' -days 1 -out c.pem"));
    Handle cert = load(KVX_KIND_CERT, dir.file("c.pem"));
    // The subject name belongs to the certificate and is not freed here; it is valid only while
    // the cert handle lives.
    const std::string text = textOf(X509_get_subject_name(static_cast<X509*>(cert->object)));
    EXPECT_EQ(text, "CN=\xe4\xb8\xad\xe6\x96\x87\r\nDC=com\r\nC=TW");
    // The country search also matches the end of "DC=", which comes first.
    EXPECT_EQ(selected(text, KVX_NAME_C), "com");
}

// With several flags set, the order of the selector's table decides, not that of the text: OU | CN
// gives Alice although OU stands earlier in the text. A field that is absent is passed over, so CN
// | O on "O=Org" gives Org.
TEST(NameField, SelectsInTableOrder) {
    const std::string text = "C=TW\r\nO=Org\r\nOU=Sales\r\nCN=Alice\r\nEmail=a@b.tw";
    EXPECT_EQ(selected(text, KVX_NAME_CN), "Alice");
    EXPECT_EQ(selected(text, KVX_NAME_O | KVX_NAME_EMAIL), "Org");
    EXPECT_EQ(selected(text, KVX_NAME_EMAIL), "a@b.tw");
    EXPECT_EQ(selected(text, KVX_NAME_OU | KVX_NAME_CN), "Alice");
    EXPECT_EQ(selected("O=Org", KVX_NAME_CN), "");
    EXPECT_EQ(selected("O=Org", KVX_NAME_CN | KVX_NAME_O), "Org");
    // A flag that selects none of the fields yields an empty value and still code 0.
    EXPECT_EQ(selected(text, 0x1), "");
}

/* Name input: the text read back through the name text, or "" when refused. */
struct NameInputCase {
    const char* name;
    std::string input;
    // Needed next to text because "" is ambiguous: an empty input is accepted and gives an empty
    // name, while a refused input gives null.
    bool accepted;
    std::string text;
};
class NameInput : public ::testing::TestWithParam<NameInputCase> {};

// Feeds the text to the parser and reads the result back with textOf, so accepted cases also show
// how keys and separators are normalized.
TEST_P(NameInput, BuildsOrRefuses) {
    KvXCryptInitialize();
    Name name(kvxCrypt_GetX509Name(GetParam().input.c_str()));
    EXPECT_EQ(ERR_peek_error(), 0u);  // the next operation maps the oldest queued reason
    ASSERT_EQ(name != nullptr, GetParam().accepted);
    if (!name) return;
    // Reading back an empty name would answer 5001, as the test above shows, so the number of
    // entries is checked instead.
    if (GetParam().text.empty()) {
        EXPECT_EQ(X509_NAME_entry_count(name.get()), 0);
        return;
    }
    EXPECT_EQ(textOf(name.get()), GetParam().text);
}

// The length cases separate two limits. "CN=" with 1020 letters is a line of 1023 and fails
// because a common name may have only 64 characters. The dotted key with its equals sign takes 20
// characters, so 1003 more also make 1023, which is accepted, and 1004 make 1024, which is
// refused. A line break at the very end is allowed, but an empty line between entries is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameInput,
    ::testing::Values(
        NameInputCase{"plain", "C=TW\nO=Org\nCN=Alice", true, "C=TW\r\nO=Org\r\nCN=Alice"},
        NameInputCase{"crlf and blanks", "C = TW\r\n O= Org \r\nCN =Alice\r\n", true,
                      "C=TW\r\nO=Org\r\nCN=Alice"},
        NameInputCase{"own text is input", "C=TW\r\nO=Org\r\nCN=Alice", true, "C=TW\r\nO=Org\r\nCN=Alice"},
        NameInputCase{"aliases", "E=a@b.tw\nS=Taipei\nDN=q1\ndn=q2", true,
                      "Email=a@b.tw\r\nST=Taipei\r\ndnQualifier=q1\r\ndnQualifier=q2"},
        NameInputCase{"long name and dotted id", "commonName=Bob\n2.5.4.10=Org", true, "CN=Bob\r\nO=Org"},
        NameInputCase{"empty value", "CN=", true, "CN="}, NameInputCase{"empty text", "", true, ""},
        NameInputCase{"unknown key", "XYZ=1", false, ""},
        NameInputCase{"empty line", "CN=a\n\nO=b", false, ""}, NameInputCase{"no equals", "CN", false, ""},
        NameInputCase{"empty key", " =x", false, ""}, NameInputCase{"key case matters", "cn=x", false, ""},
        NameInputCase{"country too long", "C=TWN", false, ""},
        NameInputCase{"bad utf8", "CN=\xff\xfe", false, ""},
        NameInputCase{"line of 1023", "CN=" + std::string(1020, 'a'), false, ""},
        NameInputCase{"line of 1023 in a free attribute", "2.16.886.1.100.2.51=" + std::string(1003, 'a'),
                      true, "2.16.886.1.100.2.51=" + std::string(1003, 'a')},
        NameInputCase{"line of 1024", "2.16.886.1.100.2.51=" + std::string(1004, 'a'), false, ""}),
    [](const auto& info) {
        // Names must also stay unique after the replacement: the two cases with a line of 1023
        // differ only by the tail of their names.
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The type follows from the characters: Alice fits PRINTABLESTRING, c3 ab is U+00EB and fits the
// one-byte T61STRING, U+4E2D is above 255 and needs UTF8STRING, and an email address is IA5STRING.
TEST(NameInput, ChoosesStringTypesLikeOpenssl) {
    KvXCryptInitialize();
    Name name(kvxCrypt_GetX509Name("CN=Alice\nO=Zo\xc3\xab\nOU=\xe4\xb8\xad\nE=a@b.tw"));
    ASSERT_NE(name, nullptr);
    TempDir dir;
    // The first call with a null output only measures; the second writes into a buffer of exactly
    // that size.
    std::vector<unsigned char> der(static_cast<std::size_t>(i2d_X509_NAME(name.get(), nullptr)));
    // i2d advances the pointer it is given past the written bytes, so it gets a copy and
    // der.data() still marks the start.
    unsigned char* p = der.data();
    i2d_X509_NAME(name.get(), &p);
    writeFile(dir.file("name.der"), der);
    const std::string parsed = capture("openssl asn1parse -inform DER -in " + quoted(dir.file("name.der")));
    // asn1parse pads the type name to a fixed column, so the blanks before the colon are part of
    // the text searched for.
    EXPECT_NE(parsed.find("PRINTABLESTRING   :Alice"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("T61STRING"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("UTF8STRING"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("IA5STRING         :a@b.tw"), std::string::npos) << parsed;
    // T61 keeps one byte per character below 256.
    EXPECT_NE(textOf(name.get()).find("O=Zo\xeb"), std::string::npos);
}

/* General-name input: node names and shown values, or refused. */
struct GeneralNameCase {
    const char* name;
    std::string input;
    // Pairs of node name and shown value in input order. The node may differ from the key that was
    // typed: msUPN comes back as othername and E as Email.
    std::vector<std::pair<std::string, std::string>> shown; /* empty with accepted false: refused */
    bool accepted;
};
class GeneralNameInput : public ::testing::TestWithParam<GeneralNameCase> {};

TEST_P(GeneralNameInput, BuildsOrRefuses) {
    KvXCryptInitialize();
    Names names(kvxCrypt_GetGeneralName(GetParam().input.c_str()));
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASSERT_EQ(names != nullptr, GetParam().accepted);
    if (!names) return;
    // The count must match before the loop indexes the stack, since sk_GENERAL_NAME_value returns
    // null beyond the end.
    ASSERT_EQ(static_cast<std::size_t>(sk_GENERAL_NAME_num(names.get())), GetParam().shown.size());
    for (std::size_t i = 0; i < GetParam().shown.size(); ++i) {
        const KvxShownName shown =
            kvxCryptShowGeneralName(sk_GENERAL_NAME_value(names.get(), static_cast<int>(i)));
        EXPECT_EQ(shown.node, GetParam().shown[i].first);
        // Compared as hex because some values are raw bytes, which would be unreadable in a
        // failure message.
        EXPECT_EQ(hex(bytesOf(shown.value)), hex(bytesOf(GetParam().shown[i].second)));
    }
}

// Tabs separate the entries, which leaves line breaks free for the name inside DirName. Address
// parts keep their low byte: 300 - 256 = 44. Of seventeen numbers the first sixteen are kept and
// shown as raw bytes, not as text. One bad entry refuses the whole input, so "DNS=a" is lost along
// with the X400Name after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralNameInput,
    ::testing::Values(
        GeneralNameCase{"dns and ip",
                        "DNS=a.example\tIP Address=10.0.0.1",
                        {{"DNS", "a.example"}, {"IP Address", "10.0.0.1"}},
                        true},
        GeneralNameCase{"ip low byte", "IP Address=300.1.1.1", {{"IP Address", "44.1.1.1"}}, true},
        GeneralNameCase{"ip of 16 bytes is raw",
                        "IP Address=1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17",
                        {{"IP Address", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"}},
                        true},
        GeneralNameCase{"email uri and trims",
                        " Email = a@b.tw \tE=c@d.tw\tURI=http://x/",
                        {{"Email", "a@b.tw"}, {"Email", "c@d.tw"}, {"URI", "http://x/"}},
                        true},
        GeneralNameCase{"upn latin1", "msUPN=Zo\xeb", {{"othername", "Zo\xc3\xab"}}, true},
        GeneralNameCase{"dirname", "DirName=C=TW\nCN=Bob", {{"DirName", "/C=TW/CN=Bob"}}, true},
        GeneralNameCase{"registered id",
                        "Registered ID=1.3.6.1.5.5.7.3.1",
                        {{"Registered ID", "TLS Web Server Authentication"}},
                        true},
        GeneralNameCase{"empty text", "", {}, true},
        GeneralNameCase{"x400 refused", "DNS=a\tX400Name=x", {}, false},
        GeneralNameCase{"othername refused", "othername=x", {}, false},
        GeneralNameCase{"unknown key", "Foo=x", {}, false},
        GeneralNameCase{"bad dirname", "DirName=XYZ=1", {}, false},
        GeneralNameCase{"bad registered id", "Registered ID=no.such", {}, false},
        GeneralNameCase{"no equals", "DNS", {}, false}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(GeneralNameShown, UnsupportedKindsCarryTheirNul) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_STRING* x400 = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    // The set0 call hands x400 over to the name, so freeing the name at the end releases both.
    GENERAL_NAME_set0_value(name, GEN_X400, x400);
    const KvxShownName shown = kvxCryptShowGeneralName(name);
    EXPECT_STREQ(shown.node, "X400Name");
    // The text has 13 characters and the expected length is 14, so the terminating zero is part of
    // the value. A C string comparison would stop before it and miss the difference.
    EXPECT_EQ(shown.value, std::string("<UNSUPPORTED>", 14));
    GENERAL_NAME_free(name);
}

// The copy is released with KvCryptMemFree, the library's own counterpart, and not with free.
TEST(Strdup, CopiesAndRefusesNull) {
    char* copy = kvxstrdup("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    KvCryptMemFree(copy);
    EXPECT_EQ(kvxstrdup(nullptr), nullptr);
}

}  // namespace
