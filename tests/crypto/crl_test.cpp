/* CRLs built here, read back through the library and by `openssl crl -text`:
 * versions, reasons, time types, sorting and lookups, negative serials. */
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "KvCryptBuild.h"
#include "KvCryptCRL.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

// Puts the raw handle into an owning Handle at once, so a test that stops at a failed ASSERT still
// releases the CRL.
Handle newCrl() {
    KvXCryptHandle* out = nullptr;
    EXPECT_EQ(KvXCrypt_CreateCRL(&out), 0);
    return Handle(out);
}

// Borrows the OpenSSL object inside the handle so that tests can inspect it without the library.
// The cast is unchecked, so pass only CRL handles, and the pointer must not outlive the handle.
X509_CRL* crlOf(const Handle& crl) {
    return static_cast<X509_CRL*>(crl->object);
}

struct Lookup {
    int rc;
    int reason;
    std::string time;
};
// The presets "unchanged" and -1 differ from every answer the tests expect, so an output the call
// failed to write shows up. The buffer fits the 19 characters of a time such as
// 20240101000000+0000 and its NUL.
Lookup lookup(const Handle& crl, const char* serial) {
    char time[20] = "unchanged";
    int reason = -1;
    const int rc = KvXCrypt_CRLGetRevoked(crl.get(), serial, time, &reason, 0);
    return {rc, reason, time};
}

TEST(Crl, VersionFollowsReasonsAndExtensions) {
    Handle crl = newCrl();
    int count = -1;
    ASSERT_EQ(KvXCrypt_CRLGetRevokedCount(crl.get(), &count), 0);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), "01", "20240101000000+0000", 0), 0);
    ASSERT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), "02", "240101000000+0000", 0), 0);
    // OpenSSL reports the encoded version number, where 0 means v1 and 1 means v2. Two entries
    // without a reason leave the CRL at v1, whichever time form they use.
    EXPECT_EQ(X509_CRL_get_version(crlOf(crl)), 0);
    // A reason is stored as an entry extension, and entry extensions exist only in v2, so this
    // call has to raise the version.
    ASSERT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), "03", "20240101000000+0000", 5021), 0);
    EXPECT_EQ(X509_CRL_get_version(crlOf(crl)), 1);
    Handle other = newCrl();
    const unsigned char number[] = {0x05};
    KvXCryptBlob blob = {1, const_cast<unsigned char*>(number)};
    // A CRL extension alone raises the version as well, here without any revoked entry.
    ASSERT_EQ(KvXCrypt_CRLSetExtension(other.get(), "crlNumber", &blob, 0), 0);
    EXPECT_EQ(X509_CRL_get_version(crlOf(other)), 1);
    // A certificate extension that has no place in a CRL is refused with 5004.
    EXPECT_EQ(KvXCrypt_CRLSetExtension(other.get(), "certificatePolicies", "x", 0), 5004);
}

TEST(Crl, ReasonsAndTimesReadBack) {
    Handle crl = newCrl();
    // The added value is the code passed in and read is the code reported back. Adding 0 stores no
    // reason, yet it reads as 5020, just like an explicit 5020. The raw value 9 is stored but
    // reads back as 5001. A four-digit year is kept as GeneralizedTime and a two-digit year as
    // UTCTime.
    struct Row {
        const char* serial;
        const char* time;
        int added;
        int read;
        int timeType;
    } rows[] = {
        {"10", "20240101000000+0000", 0, 5020, V_ASN1_GENERALIZEDTIME},
        {"11", "240102030405+0000", 5020, 5020, V_ASN1_UTCTIME},
        {"12", "20240101000000+0000", 5021, 5021, V_ASN1_GENERALIZEDTIME},
        {"13", "20240101000000+0000", 5026, 5026, V_ASN1_GENERALIZEDTIME},
        {"14", "20240101000000+0000", 5028, 5028, V_ASN1_GENERALIZEDTIME},
        {"15", "20240101000000+0000", 9, 5001, V_ASN1_GENERALIZEDTIME},  // privilegeWithdrawn has no code
    };
    for (const Row& row : rows)
        ASSERT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), row.serial, row.time, row.added), 0);
    // The list has not been sorted, so index i is still the i-th entry added and can be compared
    // with rows[i].
    for (int i = 0; i < 6; ++i) {
        const Row& row = rows[i];
        KvXCryptBlob serial = {0, nullptr};
        char time[20];
        int reason = 0;
        ASSERT_EQ(KvXCrypt_CRLGetRevokedInfo(crl.get(), i, &serial, time, &reason), 0);
        EXPECT_EQ(hex(take(serial)), row.serial);
        EXPECT_EQ(reason, row.read) << row.serial;
        // 19 characters for each row means that the UTCTime entry also comes back with a
        // four-digit year.
        EXPECT_EQ(std::string(time).size(), 19u);
        const X509_REVOKED* entry = sk_X509_REVOKED_value(X509_CRL_get_REVOKED(crlOf(crl)), i);
        EXPECT_EQ(ASN1_STRING_type(X509_REVOKED_get0_revocationDate(entry)), row.timeType) << row.serial;
        // The extension must exist exactly when a reason was given. This tells row 10 from row 11,
        // which both read back as 5020.
        EXPECT_EQ(X509_REVOKED_get_ext_by_NID(entry, NID_crl_reason, -1) >= 0, row.added != 0) << row.serial;
    }
    EXPECT_EQ(lookup(crl, "11").time, "20240102030405+0000");
    // Not listed: answer 0, reason 0 and an empty time.
    const Lookup missing = lookup(crl, "99");
    // The return code does not tell whether a serial is listed, so callers must look at the
    // reason: 0 means not listed, while a listed entry without a reason gives 5020.
    EXPECT_EQ(missing.rc, 0);
    EXPECT_EQ(missing.reason, 0);
    EXPECT_EQ(missing.time, "");

    KvXCryptBlob serial = {0, nullptr};
    char time[20];
    int reason = 0;
    // With six entries the valid indexes are 0 to 5. The first one past the end and a negative one
    // both give 5001.
    EXPECT_EQ(KvXCrypt_CRLGetRevokedInfo(crl.get(), 6, &serial, time, &reason), 5001);
    EXPECT_EQ(KvXCrypt_CRLGetRevokedInfo(crl.get(), -1, &serial, time, &reason), 5001);
    unsigned char small[1];
    // Non-null data with length 0 is a caller's buffer without room, not a request to allocate.
    KvXCryptBlob tooSmall = {0, small};
    ASSERT_EQ(KvXCrypt_CRLGetRevokedInfo(crl.get(), 0, &tooSmall, time, &reason), 5003);
    EXPECT_EQ(tooSmall.length, 0u);  // the needed length is not written back
}

TEST(Crl, RefusalsLeaveTheCrl) {
    Handle crl = newCrl();
    // The date part has 13 digits, which is neither the 14 of a four-digit year nor the 12 of a
    // two-digit one.
    EXPECT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), "01", "2024010100000+0000", 0), 5045);
    EXPECT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), "01", "20240101000000+0000", -1), 5005);
    EXPECT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), "0G", "20240101000000+0000", 0), 5045);
    // Over-long serial text gets the size code 5003, not the 5045 that malformed digits get.
    EXPECT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), std::string(2049, '1').c_str(), "20240101000000+0000", 0),
              5003);
    EXPECT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), nullptr, "20240101000000+0000", 0), 5005);
    EXPECT_EQ(KvXCrypt_CRLSetIssuerName(crl.get(), "NOPE=x"), 5045);
    EXPECT_EQ(KvXCrypt_CRLSetLastUpdate(crl.get(), "20241301000000+0000"), 5045);
    int count = -1;
    // The count starts at -1, so reading 0 shows that the call wrote it and that none of the
    // refused additions left an entry behind.
    ASSERT_EQ(KvXCrypt_CRLGetRevokedCount(crl.get(), &count), 0);
    EXPECT_EQ(count, 0);
    char time[20];
    EXPECT_EQ(KvXCrypt_CRLGetNextUpdate(crl.get(), 0, time), 5045);  // a new CRL has none
    Handle cert = load(1, object("cert.pem"));
    // A valid handle of another kind gives 5006, and a null handle gives 5005.
    EXPECT_EQ(KvXCrypt_CRLGetRevokedCount(cert.get(), &count), 5006);
    EXPECT_EQ(KvXCrypt_CRLGetRevokedCount(nullptr, &count), 5005);
}

TEST(Crl, SortedAndUnsortedListsAnswerAlike) {
    Handle crl = newCrl();
    // The serials are 256, 2 and 1, so the list starts out of order and the first lookups cannot
    // depend on sorting.
    for (const char* serial : {"0100", "02", "01"})
        ASSERT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), serial, "20240101000000+0000", 5022), 0);
    // A negative serial, as a CRL read from a file may hold.
    std::unique_ptr<ASN1_INTEGER, void (*)(ASN1_INTEGER*)> negative(ASN1_INTEGER_new(), ASN1_INTEGER_free);
    ASSERT_TRUE(ASN1_INTEGER_set(negative.get(), -5));
    // Uses the lower-level call, which takes an ASN1_INTEGER and so can carry the sign.
    ASSERT_EQ(kvxCrypt_CRLAddRevoked(crlOf(crl), negative.get(), "20240101000000+0000", 5024), 0);
    // Gathers the reason for each listed serial, for the absent "03" and for the negative one, so
    // the same questions can be compared before and after the sort.
    auto answers = [&] {
        std::vector<int> reasons;
        for (const char* serial : {"01", "02", "0100", "03"}) reasons.push_back(lookup(crl, serial).reason);
        char time[20];
        int reason = 0;
        EXPECT_EQ(kvxcrypt_CRLRevoked(crlOf(crl), negative.get(), time, &reason), 0);
        reasons.push_back(reason);
        return reasons;
    };
    const std::vector<int> before = answers();
    EXPECT_EQ(before, (std::vector<int>{5022, 5022, 5022, 0, 5024}));
    ASSERT_EQ(KvXCrypt_CRLSortRevoked(crl.get()), 0);
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        KvXCryptBlob serial = {0, nullptr};
        char time[20];
        int reason = 0;
        ASSERT_EQ(KvXCrypt_CRLGetRevokedInfo(crl.get(), i, &serial, time, &reason), 0);
        order.push_back(hex(take(serial)));
    }
    // The order is by value: -5, 1, 2, 256. Comparing the bytes from the left would put 0100
    // before 02. The serial blob carries only the magnitude, so -5 shows as "05".
    EXPECT_EQ(order, (std::vector<std::string>{"05", "01", "02", "0100"}));  // -5 first
    EXPECT_EQ(answers(), before);
    // 3 is smaller than the 256 at the end of the sorted list, so a lookup that trusted the old
    // order after this addition could miss it.
    ASSERT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), "03", "20240101000000+0000", 0), 0);
    EXPECT_EQ(lookup(crl, "03").reason, 5020);  // found after the sort
    EXPECT_EQ(lookup(crl, "0100").reason, 5022);
}

TEST(Crl, BuiltCrlAsOpensslShowsIt) {
    TempDir dir;
    // The same certificate file serves as issuer here and as a revoked certificate below, through
    // two separate handles.
    Handle ca = load(1, object("cert.pem"));
    Handle crl = newCrl();
    ASSERT_EQ(KvXCrypt_CRLSetIssuer(crl.get(), ca.get()), 0);
    ASSERT_EQ(KvXCrypt_CRLSetLastUpdate(crl.get(), "20240101000000+0000"), 0);
    ASSERT_EQ(KvXCrypt_CRLSetNextUpdate(crl.get(), "20340101000000+0000"), 0);
    ASSERT_EQ(KvXCrypt_CRLAddRevoked(crl.get(), "1234", "20240601120000+0000", 5021), 0);
    Handle revokedCert = load(1, object("cert.pem"));
    // No serial is passed: it comes from the certificate, and KvXCrypt_CRLGetCertRevoked finds the
    // entry by the same certificate.
    ASSERT_EQ(KvXCrypt_CRLAddCertRevoked(crl.get(), revokedCert.get(), "20240602120000+0000", 5026), 0);
    // Big-endian, so 01 00 is 256, the number openssl prints further down.
    const unsigned char number[] = {0x01, 0x00};
    KvXCryptBlob blob = {2, const_cast<unsigned char*>(number)};
    ASSERT_EQ(KvXCrypt_CRLSetExtension(crl.get(), "crlNumber", &blob, 0), 0);
    char* issuer = nullptr;
    ASSERT_EQ(KvXCrypt_CRLGetIssuer(crl.get(), 0, &issuer), 0);
    EXPECT_STREQ(issuer, "CN=Kalmora Test CA");
    KvCryptMemFree(issuer);
    char time[20];
    ASSERT_EQ(KvXCrypt_CRLGetNextUpdate(crl.get(), 0, time), 0);
    EXPECT_STREQ(time, "20340101000000+0000");
    int reason = 0;
    ASSERT_EQ(KvXCrypt_CRLGetCertRevoked(crl.get(), revokedCert.get(), time, &reason, 0), 0);
    EXPECT_EQ(reason, 5026);

    Handle key = load(6, object("rsa.key"));
    // Signing comes after all the setters because the signature covers the issuer, times, entries
    // and extensions.
    ASSERT_EQ(KvXCrypt_SignObject(crl.get(), key.get(), 4), 0);
    KvXCryptBlob der = {0, nullptr};
    ASSERT_EQ(KvXCrypt_EncodeObject(crl.get(), 3, &der, 0, nullptr), 0);
    writeFile(dir.file("c.crl"), take(der));
    // The error stream is merged in so that openssl's own message appears in the failure output if
    // it cannot read the file.
    const std::string text = capture("openssl crl -inform DER -in " + quoted(dir.file("c.crl")) +
                                     " -text -noout -CAfile " + quoted(object("cert.pem")) + " 2>&1");
    for (const char* part :
         {"Version 2 (0x1)", "Issuer: CN = Kalmora Test CA", "Last Update: Jan  1 00:00:00 2024 GMT",
          "Next Update: Jan  1 00:00:00 2034 GMT", "Serial Number: 1234", "Key Compromise",
          "Certificate Hold", "X509v3 CRL Number: \n                256"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST(Crl, ExtensionsReadBackAsTreesAndTexts) {
    Handle crl = newCrl();
    const unsigned char number[] = {0x01, 0x02};
    KvXCryptBlob numberBlob = {2, const_cast<unsigned char*>(number)};
    ASSERT_EQ(KvXCrypt_CRLSetExtension(crl.get(), "crlNumber", &numberBlob, 0), 0);
    unsigned char keyId[] = {0xAB, 0xCD, 0x01};
    KvXCryptBlob keyIdBlob = {3, keyId};
    // Only the key identifier is given, and the two other members stay null. The structure points
    // at local blobs, which must live until the call returns.
    KvXCryptAuthorityKeyId aki = {&keyIdBlob, nullptr, nullptr};
    ASSERT_EQ(KvXCrypt_CRLSetExtension(crl.get(), "authorityKeyIdentifier", &aki, 0), 0);
    // A tab separates the names on input, while the text answer checked below joins them with a
    // comma.
    ASSERT_EQ(KvXCrypt_CRLSetExtension(crl.get(), "issuerAltName", "DNS=ca.example\tEmail=ca@example.com", 0),
              0);
    ASSERT_EQ(KvXCrypt_CRLSetLastUpdate(crl.get(), "20240101000000+0000"), 0);
    ASSERT_EQ(KvXCrypt_CRLSetIssuerName(crl.get(), "CN=Ext CA"), 0);
    Handle key = load(6, object("ec.key"));
    ASSERT_EQ(KvXCrypt_SignObject(crl.get(), key.get(), 4), 0);

    // The same extension by dotted identifier and by name.
    for (const char* id : {"2.5.29.20", "crlNumber"}) {
        KvXCryptBlob value = {0, nullptr};
        int critical = -1;
        // The output parameter is typed as an attribute tree, but for crlNumber it is filled as a
        // blob. The caller has to know which shape an extension has and cast to match.
        ASSERT_EQ(KvXCrypt_CRLGetExtension(crl.get(), id, 0, reinterpret_cast<KvXCryptAttributes*>(&value),
                                           &critical),
                  0)
            << id;
        EXPECT_EQ(hex(take(value)), "0102") << id;
        EXPECT_EQ(critical, 0);
    }
    KvXCryptAttributes tree = {0, nullptr};
    EXPECT_EQ(KvXCrypt_CRLGetExtension(crl.get(), "no such extension", 0, &tree, nullptr), 5005);
    // A known name whose extension is absent gives 5050, while an unknown name gives 5005.
    EXPECT_EQ(KvXCrypt_CRLGetExtension(crl.get(), "deltaCRL", 0, &tree, nullptr), 5050);
    EXPECT_EQ(KvXCrypt_CRLGetExtension(crl.get(), "crlNumber", 0, nullptr, nullptr), 5005);

    KvXCryptBlob text = {0, nullptr};
    // With 0x1000 the encoded CRL comes out as text, the form KvCrypt_CRLGetExtension takes as a C
    // string.
    ASSERT_EQ(KvXCrypt_EncodeObject(crl.get(), 3, &text, 0x1000, nullptr), 0);
    const Bytes textBytes = take(text);
    const std::string crlText(textBytes.begin(), textBytes.end());
    // Questions 1, 2 and 3 read the key identifier, the alternative names and the CRL number set
    // above. Question 4 is out of range and gives 5005.
    struct Row {
        int question;
        int code;
        const char* answer;
    } rows[] = {
        {1, 0, "ABCD01"}, {2, 0, "DNS=ca.example,Email=ca@example.com"}, {3, 0, "0102"}, {4, 5005, ""}};
    for (const Row& row : rows) {
        // Has to start as null, because the free at the end of the loop also runs for the refused
        // question.
        char* out = nullptr;
        EXPECT_EQ(KvCrypt_CRLGetExtension(crlText.c_str(), row.question, &out), row.code) << row.question;
        if (row.code == 0) {
            EXPECT_STREQ(out, row.answer) << row.question;
        }
        KvCryptMemFree(out);
    }
    char* out = nullptr;
    EXPECT_EQ(KvCrypt_CRLGetExtension("not a crl", 1, &out), 5008);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
