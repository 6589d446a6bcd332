// The software-certificate adapter through the daemon, as a bank page drives it with curl:
// sessions and origins, key pairs and requests, PKCS#12 export and parsing, signing,
// encryption, certificate fields and files, each result checked with the openssl command.
#include <string>

#include "SoftCertDaemonTest.h"

namespace {

// The DER bytes behind a Base64 text, through the openssl command.
std::string der(const std::string& work, const std::string& base64Lines) {
    // Each call overwrites the same b64.txt in the work folder, so the decoded bytes are taken
    // from the return value and not from a file kept for later. The text goes in as wrapped lines,
    // the form "base64 -d" reads without its -A switch.
    writeAll(work + "/b64.txt", base64Lines);
    return openssl({"base64", "-d", "-in", work + "/b64.txt"});
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---- Sessions and origins ----

TEST_F(SoftCertTest, OpensByPathIdAndByFolderAndName) {
    // Four ways to name the component: two path ids, and two folder names with the same ComName.
    // Each must lead to the same library version.
    for (const Members& how : {Members{{"PathID", "26DDB1DA21BC45508C184B6601E2B5E6"}},
                               Members{{"PathID", "27A69977871A41F580B5520DD49B6654"}},
                               Members{{"LibDir", "Rendwick"}, {"ComName", "RendwickKvCryptAdapter"}},
                               Members{{"LibDir", "BankRendwick"}, {"ComName", "RendwickKvCryptAdapter"}}}) {
        // The two members that stay the same come first and the naming under test is appended, so
        // the rounds differ in nothing else.
        Members members{{"FunctionName", "KalmoraEcho"}, {"minServerVersion", "1.3.23.1214"}};
        members.insert(members.end(), how.begin(), how.end());
        Reply reply = post(json(members), kPage);
        // An assertion and not an expectation: without a session id the calls below would have
        // nothing to run on.
        ASSERT_EQ(reply.result(), "0") << reply.body;
        EXPECT_EQ(reply.json["LibVersion"], kVersion);
        const std::string session = reply.json["SessionID"];
        // A fresh session starts with last code 0, before any component function has run in it.
        EXPECT_EQ(result(session, "GetErrorCode"), "0");
        EXPECT_EQ(result(session, "KalmoraRelease"), "<none>");
    }
}

// The host begins like a bank.example name but belongs to evil.test. A check that compared from
// the left, or looked for the bank's name anywhere in the origin, would let it in; the end of the
// host name has to decide.
TEST_F(SoftCertTest, RefusesAnOriginOutsideTheBankDomain) {
    Reply reply = post(json({{"FunctionName", "GetVersion"},
                             {"minServerVersion", "1.3.23.1214"},
                             {"LibDir", "Rendwick"},
                             {"ComName", "RendwickKvCryptAdapter"}}),
                       "https://www.bank.example.evil.test");
    EXPECT_EQ(reply.result(), "61908") << reply.body;
    // The refusal must also withhold the session id, since a page holding one could go on to call
    // functions.
    EXPECT_EQ(reply.json.count("SessionID"), 0u);
}

// Overriding bankDomain changes only the setting the fixture supplies; everything else is
// inherited from SoftCertTest.
class NoBankDomainTest : public SoftCertTest {
    std::string bankDomain() override { return ""; }
};

TEST_F(NoBankDomainTest, AnEmptySettingUnlocksNoPage) {
    // kPage is the origin the other tests are accepted from, so its refusal here comes from the
    // setting alone. The second origin shows that a page on the local machine, with a port, gets
    // no exception.
    for (const char* origin : {kPage, "https://localhost:8443"}) {
        Reply reply = post(json({{"FunctionName", "KalmoraEcho"},
                                 {"minServerVersion", "1.3.23.1214"},
                                 {"LibDir", "Rendwick"},
                                 {"ComName", "RendwickKvCryptAdapter"}}),
                           origin);
        EXPECT_EQ(reply.result(), "61908") << origin << ": " << reply.body;
    }
}

TEST_F(SoftCertTest, KeyCheckAndNameLookup) {
    const std::string session = open();
    // Without "cstrkeypass" under the key check: the component is not called.
    EXPECT_EQ(result(session, "CryptParsePKCS12",
                     {{"pfxpath", "/nope"}, {"cstrpass", "x"}, {"AdapterJsonKeyCheck", "true"}}),
              "61016");
    // Without the check the component decides: an empty key password is 5005.
    EXPECT_EQ(result(session, "CryptParsePKCS12", {{"pfxpath", "/nope"}, {"cstrpass", "x"}}), "5005");
    // The code a function answers with is also kept as the session's last code, which GetErrorCode
    // reads back.
    EXPECT_EQ(result(session, "GetErrorCode"), "5005");
    // Index 9 with the name ReadFile runs ReadFile, found by name.
    writeAll(file("plain.txt"), "by name");
    // Name and index travel together and the name wins. The file's text comes back as the result
    // itself, not as a code.
    EXPECT_EQ(result(session, "ReadFile", {{"KalmoraFunctionIndex", "9"}, {"filepath", file("plain.txt")}}),
              "by name");
    EXPECT_EQ(result(session, "NoSuchFunction"), "61005");
}

// ---- Keys, requests and PKCS#12 files ----

TEST_F(SoftCertTest, KeyPairRequestAndExportReadBackByOpenssl) {
    const std::string session = open();
    // The answer is the private key as Base64 lines, encrypted under cstrpass. The same password
    // has to come back with the key in each later call that uses it.
    const std::string key =
        result(session, "CryptGenerateKeyPair", {{"KeyLength", "2048"}, {"cstrpass", "keypw"}});
    // The line feed proves two things: a key came back at all, since a failure answers with an
    // empty text, and it spans several lines, so the calls below carry a multi-line text in their
    // members.
    ASSERT_TRUE(contains(key, "\n")) << key;

    // Hash flag 4 selects SHA-256, which the request's signature algorithm confirms further down.
    Members request{{"cstrpassword", "keypw"}, {"iHashFlag", "4"}};
    // textMember gives a list of members and not a single one, so its results are spliced into the
    // request. The subject's parts are separated by a line feed: "CN=Kalmora Page\nO=Bank" becomes
    // the two name parts CN and O.
    for (const Members& m :
         {textMember("cstrPriKey", key), textMember("cstrSubject", "CN=Kalmora Page\nO=Bank")})
        request.insert(request.end(), m.begin(), m.end());
    const std::string csr = result(session, "GenerateCertRequest2", request);
    ASSERT_FALSE(csr.empty()) << result(session, "GetErrorCode");
    // The function answers with the bare Base64 body; the PEM label has to be added before openssl
    // can read it.
    writeAll(file("page.csr"), pem("CERTIFICATE REQUEST", csr));
    // The signature inside the request is checked against the public key it carries, which ties
    // the request to the generated private key.
    EXPECT_EQ(opensslStatus({"req", "-in", file("page.csr"), "-verify", "-noout"}), 0);
    const std::string shown = openssl({"req", "-in", file("page.csr"), "-noout", "-subject", "-text"});
    EXPECT_TRUE(contains(shown, "CN = Kalmora Page")) << shown;
    EXPECT_TRUE(contains(shown, "sha256WithRSAEncryption")) << shown;

    // The bank issues the certificate; the page stores key and certificate as a PFX.
    makeUser("unused");
    // The CA files come from the makeUser call above; the user it names plays no further part.
    // Signing the page's own request gives a certificate that matches the generated key.
    openssl({"x509", "-req", "-in", file("page.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
             "-days", "30", "-set_serial", "7", "-out", file("page.pem")});
    // One password does two jobs here: it opens the encrypted private key and then protects the
    // PFX, as reading the file back with "keypw" shows.
    Members exported{{"cstrPassword", "keypw"}, {"strOutFilePath", file("page.pfx")}};
    for (const Members& m :
         {textMember("cstrPriKey", key), textMember("cstrCert", readAll(file("page.pem")))})
        exported.insert(exported.end(), m.begin(), m.end());
    EXPECT_EQ(result(session, "ExportPKCS12", exported), "0");
    EXPECT_EQ(result(session, "GetErrorCode"), "0");
    // The -legacy switch lets OpenSSL 3 open files that use the older PKCS#12 ciphers, and -nodes
    // prints the key unencrypted so that its PEM label can be looked for.
    const std::string back =
        openssl({"pkcs12", "-legacy", "-in", file("page.pfx"), "-passin", "pass:keypw", "-nodes"});
    EXPECT_TRUE(contains(back, "subject=CN = Kalmora Page, O = Bank")) << back;
    EXPECT_TRUE(contains(back, "PRIVATE KEY")) << back;

    // A chain from the bank as PKCS#7: its user certificate goes into the PFX.
    const std::string chain =
        openssl({"crl2pkcs7", "-nocrl", "-certfile", file("ca.pem"), "-certfile", file("page.pem")});
    // The member list is rebuilt from scratch. Appending to the old one would send the first
    // certificate and the first output path along with the new ones.
    exported = {{"cstrPassword", "keypw"}, {"strOutFilePath", file("chain.pfx")}};
    for (const Members& m : {textMember("cstrPriKey", key), textMember("cstrCert", chain)})
        exported.insert(exported.end(), m.begin(), m.end());
    EXPECT_EQ(result(session, "ExportPKCS12", exported), "0");
    const std::string certs =
        openssl({"pkcs12", "-legacy", "-in", file("chain.pfx"), "-passin", "pass:keypw", "-nokeys"});
    // The CA certificate was given first when the chain was built, so simply taking the first
    // certificate would fail here. The one belonging to the user must be picked.
    EXPECT_TRUE(contains(certs, "subject=CN = Kalmora Page")) << certs;
    // First and last occurrence at the same place means one certificate and no more. The
    // comparison would also hold with none at all, which the subject check before it rules out.
    EXPECT_EQ(certs.find("BEGIN CERTIFICATE"), certs.rfind("BEGIN CERTIFICATE")) << certs;
}

TEST_F(SoftCertTest, KeyLengthChoosesTheCurve) {
    const std::string session = open();
    struct Case {
        const char* length;
        const char* shown;
    };
    // 512 is accepted as another way to ask for the 521-bit curve, while 1024 gives an RSA key.
    // The parenthesis in "(1024 bit" stays open because openssl may print more after the size.
    for (const Case& c : {Case{"256", "prime256v1"}, Case{"384", "secp384r1"}, Case{"512", "secp521r1"},
                          Case{"521", "secp521r1"}, Case{"1024", "(1024 bit"}}) {
        const std::string key =
            result(session, "CryptGenerateKeyPair", {{"KeyLength", c.length}, {"cstrpass", "pw"}});
        writeAll(file("key.der"), der(work, key));
        // Reading the key back with the password proves the DER is an encrypted private key
        // openssl understands, and the text names the curve or the RSA size.
        const std::string text = openssl(
            {"pkey", "-inform", "DER", "-in", file("key.der"), "-passin", "pass:pw", "-noout", "-text"});
        EXPECT_TRUE(contains(text, c.shown)) << c.length << ": " << text.substr(0, 200);
    }
    // A key is not handed out without a password. The function answers with a text, so the failure
    // shows as an empty one and the reason has to be fetched with GetErrorCode.
    EXPECT_EQ(result(session, "CryptGenerateKeyPair", {{"KeyLength", "256"}, {"cstrpass", ""}}), "");
    EXPECT_EQ(result(session, "GetErrorCode"), "5005");
}

TEST_F(SoftCertTest, ParsesPfxFilesOfOpensslWithAndWithoutLegacy) {
    makeUser("user");
    const std::string session = open();
    EXPECT_EQ(result(session, "GetRtnCertificate"), "");
    // The fingerprint is a digest over the whole DER certificate, so equal fingerprints below mean
    // the certificate came through the parse unchanged.
    const std::string fingerprint = openssl({"x509", "-in", file("user.pem"), "-noout", "-fingerprint"});
    for (bool legacy : {false, true}) {
        const std::string pfx = makePfx("user", "filepw", legacy);
        // Two passwords with different roles: cstrpass opens the file, and cstrkeypass is the one
        // the private key is encrypted under when it is handed out.
        ASSERT_EQ(result(session, "CryptParsePKCS12",
                         {{"pfxpath", pfx}, {"cstrpass", "filepw"}, {"cstrkeypass", "pagepw"}}),
                  "0")
            << legacy;
        const std::string cert = result(session, "GetRtnCertificate");
        // Reading the certificate does not use it up: a second call gives the same text until
        // another parse replaces it.
        EXPECT_EQ(cert, result(session, "GetRtnCertificate"));
        writeAll(file("back.pem"), pem("CERTIFICATE", cert));
        EXPECT_EQ(openssl({"x509", "-in", file("back.pem"), "-noout", "-fingerprint"}), fingerprint);
        // The key leaves the file under the page's key password only.
        writeAll(file("back.key"), der(work, result(session, "GetRtnPrivateKey")));
        EXPECT_EQ(opensslStatus({"pkey", "-inform", "DER", "-in", file("back.key"), "-passin", "pass:pagepw",
                                 "-noout"}),
                  0);
        EXPECT_NE(opensslStatus({"pkey", "-inform", "DER", "-in", file("back.key"), "-passin", "pass:filepw",
                                 "-noout"}),
                  0);
    }
    // A wrong password and a missing file leave no texts of the earlier parse.
    EXPECT_EQ(result(session, "CryptParsePKCS12",
                     {{"pfxpath", file("user.pfx")}, {"cstrpass", "wrong"}, {"cstrkeypass", "pagepw"}}),
              "5071");
    // The round before left a certificate in this session, so an empty text here shows that a
    // failed parse clears what was kept instead of leaving the old result to be taken for the new
    // one.
    EXPECT_EQ(result(session, "GetRtnCertificate"), "");
    EXPECT_EQ(result(session, "CryptParsePKCS12",
                     {{"pfxpath", file("missing.pfx")}, {"cstrpass", "filepw"}, {"cstrkeypass", "pagepw"}}),
              "5902");
    EXPECT_EQ(result(session, "GetErrorCode"), "5902");
}

TEST_F(SoftCertTest, TwoSessionsKeepTheirOwnParse) {
    makeUser("alice", "/CN=Alice");
    makeUser("bob", "/CN=Bob");
    const std::string a = open();
    // The second session is opened under the other path id while the first is still open, so both
    // live in the daemon at once.
    const std::string b = open({{"PathID", "27A69977871A41F580B5520DD49B6654"}});
    EXPECT_EQ(result(a, "CryptParsePKCS12",
                     {{"pfxpath", makePfx("alice", "pw", false)}, {"cstrpass", "pw"}, {"cstrkeypass", "k"}}),
              "0");
    EXPECT_EQ(result(b, "CryptParsePKCS12",
                     {{"pfxpath", makePfx("bob", "pw", true)}, {"cstrpass", "pw"}, {"cstrkeypass", "k"}}),
              "0");
    // Both parses are finished before either result is read. If the sessions shared one store, the
    // later parse would win and Alice's session would answer with Bob's certificate.
    for (const auto& [session, name] : {std::pair{a, "Alice"}, std::pair{b, "Bob"}}) {
        writeAll(file("kept.pem"), pem("CERTIFICATE", result(session, "GetRtnCertificate")));
        EXPECT_TRUE(contains(openssl({"x509", "-in", file("kept.pem"), "-noout", "-subject"}), name)) << name;
    }
}

// ---- Signing and encryption ----

TEST_F(SoftCertTest, SignaturesVerifyWithOpenssl) {
    makeUser("user");
    const std::string pfx = makePfx("user", "pw", false);
    const std::string session = open();
    const std::string data = "transfer 100 to account 42";

    // PKCS#7 from the file, data as text and as Base64.
    for (const Members& given :
         {Members{{"cstrdata", data}}, Members{{"cstrdata", KalmoraRig::base64(data)}, {"iFlags", "4096"}}}) {
        // P12Sign takes file and password in one call and needs no parse beforehand. With iFlags
        // 4096 (0x1000) the data is decoded from Base64 first, so both rounds must sign the same
        // bytes.
        Members members{{"pfxpath", pfx}, {"cstrpassword", "pw"}, {"iHashFlag", "4"}};
        members.insert(members.end(), given.begin(), given.end());
        const std::string signature = result(session, "P12Sign", members);
        writeAll(file("p12.p7"), pem("PKCS7", signature));
        // "cms -verify" prints the signed content once signature and chain hold, so the comparison
        // also proves that the data is inside the PKCS#7. "-purpose any" drops the check for a
        // mail-signing certificate.
        EXPECT_EQ(openssl({"cms", "-verify", "-inform", "PEM", "-in", file("p12.p7"), "-CAfile",
                           file("ca.pem"), "-purpose", "any"}),
                  data);
    }
    EXPECT_EQ(result(session, "P12Sign", {{"pfxpath", pfx}, {"cstrpassword", "bad"}, {"cstrdata", data}}),
              "");
    EXPECT_EQ(result(session, "GetErrorCode"), "5071");

    // PKCS#7 from the texts the parse keeps, with the page's key password.
    ASSERT_EQ(result(session, "CryptParsePKCS12",
                     {{"pfxpath", pfx}, {"cstrpass", "pw"}, {"cstrkeypass", "pagepw"}}),
              "0");
    // CryptSign works from texts, so the password is the one given as cstrkeypass to the parse,
    // not the PFX file's own.
    Members sign{{"cstrKeyPass", "pagepw"}, {"cstrData", data}, {"iHashFlag", "4"}};
    for (const Members& m : {textMember("cstrCert", result(session, "GetRtnCertificate")),
                             textMember("cstrKey", result(session, "GetRtnPrivateKey"))})
        sign.insert(sign.end(), m.begin(), m.end());
    const std::string signature = result(session, "CryptSign", sign);
    writeAll(file("text.p7"), pem("PKCS7", signature));
    EXPECT_EQ(openssl({"cms", "-verify", "-inform", "PEM", "-in", file("text.p7"), "-CAfile", file("ca.pem"),
                       "-purpose", "any"}),
              data);
    // keyCertSign is not in the certificate's key usage.
    sign.push_back({"iKeyUsage", "4"});
    // The list is the one that has just signed successfully plus iKeyUsage, so the refusal can
    // only come from that member.
    EXPECT_EQ(result(session, "CryptSign", sign), "");
    EXPECT_EQ(result(session, "GetErrorCode"), "5017");

    // The signature value of the signer is the encrypted digest openssl finds there.
    Members digest{{"iSignerIndex", "0"}};
    for (const Members& m : {textMember("cstrSignature", signature)})
        digest.insert(digest.end(), m.begin(), m.end());
    const std::string value = result(session, "CryptPKCS7GetEncryptedDigest", digest);
    // value.bin, content.txt and user.pub are prepared together; the raw signature check at the
    // end of the test needs the last two.
    writeAll(file("value.bin"), der(work, value));
    writeAll(file("content.txt"), data);
    openssl({"x509", "-in", file("user.pem"), "-pubkey", "-noout", "-out", file("user.pub")});
    // An RSA signature is as long as the modulus: 256 bytes are 2048 bits.
    EXPECT_EQ(readAll(file("value.bin")).size(), 256u);

    // Raw signature: the data hashed first (0x10000) with SHA-256.
    const std::string raw =
        result(session, "P12PureSign",
               {{"cstrpfxpath", pfx}, {"cstrpassword", "pw"}, {"cstrdata", data}, {"iHashFlag", "65540"}});
    // The flag 65540 is 0x10000 + 4, hash first and SHA-256. The result is a bare signature
    // without a container, so openssl needs the public key and the content separately and hashes
    // the content itself.
    writeAll(file("raw.sig"), der(work, raw));
    EXPECT_EQ(opensslStatus({"dgst", "-sha256", "-verify", file("user.pub"), "-signature", file("raw.sig"),
                             file("content.txt")}),
              0);
}

TEST_F(SoftCertTest, EncryptionOpensWithOpenssl) {
    makeUser("user");
    const std::string session = open();
    const std::string secret = "for the holder only";
    Members members{{"cstrData", secret}};
    for (const Members& m : {textMember("cstrCert", readAll(file("user.pem")))})
        members.insert(members.end(), m.begin(), m.end());
    // Encrypting takes only the holder's certificate; neither a password nor a private key is
    // sent.
    const std::string envelope = result(session, "CryptCertEncrypt", members);
    writeAll(file("env.der"), der(work, envelope));
    // No recipient certificate is named, so openssl tries the given key on the recipients in the
    // envelope.
    EXPECT_EQ(
        openssl({"cms", "-decrypt", "-inform", "DER", "-in", file("env.der"), "-inkey", file("user.key")}),
        secret);
    // Two PEM certificates: each holder opens the envelope.
    makeUser("second", "/CN=Second Holder");
    members = {{"cstrData", secret}};
    // The two PEM blocks are joined into one cstrCert text, and each must become a recipient.
    // Using only the first would leave the second holder unable to decrypt.
    for (const Members& m : {textMember("cstrCert", readAll(file("user.pem")) + readAll(file("second.pem")))})
        members.insert(members.end(), m.begin(), m.end());
    writeAll(file("both.der"), der(work, result(session, "CryptCertEncrypt", members)));
    for (const char* holder : {"user", "second"})
        EXPECT_EQ(openssl({"cms", "-decrypt", "-inform", "DER", "-in", file("both.der"), "-inkey",
                           file(std::string(holder) + ".key")}),
                  secret)
            << holder;

    openssl({"x509", "-in", file("user.pem"), "-pubkey", "-noout", "-out", file("user.pub")});
    members = {{"cstrData", secret}};
    for (const Members& m : {textMember("cstrPubKey", readAll(file("user.pub")))})
        members.insert(members.end(), m.begin(), m.end());
    // This is plain RSA encryption without an envelope, so the text has to fit into one block:
    // with a 2048-bit key and PKCS#1 v1.5 padding, which pkeyutl assumes by default, at most 256 -
    // 11 = 245 bytes. The secret has 19.
    writeAll(file("rsa.bin"), der(work, result(session, "CryptPublicEncrypt", members)));
    EXPECT_EQ(openssl({"pkeyutl", "-decrypt", "-inkey", file("user.key"), "-in", file("rsa.bin")}), secret);
}

// ---- Certificate fields ----

TEST_F(SoftCertTest, CertificateFieldsMatchOpenssl) {
    makeUser("user", "/CN=Field Reader/O=Bank");
    const std::string session = open();
    // Line ends as some pages send them: carriage return and line feed.
    std::string crlf;
    // Each line feed becomes two characters and every other character is copied, so the same
    // certificate is sent with different line ends.
    for (char c : readAll(file("user.pem"))) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const Members cert = textMember("cstrCert", crlf);

    // The serial number is expected as upper-case hex digits without a prefix or separators.
    EXPECT_EQ(result(session, "CryptCertGetSerialNumber", cert), "1A2B3C4D5E");
    const std::string subject = result(session, "CryptCertGetSubject", cert);
    EXPECT_TRUE(contains(subject, "Field Reader")) << subject;
    const std::string notAfter = result(session, "CryptCertGetNotAfter", cert);
    // Nineteen characters fit a date and time such as YYYY-MM-DD HH:MM:SS: 10 + 1 + 8.
    EXPECT_EQ(notAfter.size(), 19u) << notAfter;
    const std::string enddate =
        openssl({"x509", "-in", file("user.pem"), "-noout", "-enddate", "-dateopt", "iso_8601"});
    // openssl prints a name, an equals sign and the date, so the year starts one character past
    // the sign. Both texts must put the four-digit year first.
    EXPECT_EQ(notAfter.substr(0, 4), enddate.substr(enddate.find('=') + 1, 4));
    EXPECT_EQ(result(session, "CryptCertGetNotBefore", cert).size(), 19u);

    const std::string publicKey = result(session, "CryptCertGetPublicKey", cert);
    writeAll(file("ours.pub"), pem("PUBLIC KEY", publicKey));
    // Both sides are printed by openssl, so differences in line wrapping fall away and only the
    // key itself is compared.
    EXPECT_EQ(openssl({"pkey", "-pubin", "-in", file("ours.pub")}),
              openssl({"x509", "-in", file("user.pem"), "-pubkey", "-noout"}));

    EXPECT_EQ(result(session, "CryptCertGetSubject", {{"cstrCert", ""}}), "");
    EXPECT_EQ(result(session, "GetErrorCode"), "5005");
}

// ---- Files ----

TEST_F(SoftCertTest, FilesAreReadWrittenAndDeleted) {
    const std::string session = open();
    const std::string path = file("page.txt");
    EXPECT_EQ(result(session, "WriteFile", {{"cstrdata", "hello bank"}, {"cstrFilePath", path}}), "0");
    EXPECT_EQ(readAll(path), "hello bank");
    EXPECT_EQ(result(session, "ReadFile", {{"filepath", path}}), "hello bank");

    // The length has to be given: built from the literal alone, the string would end at the zero
    // byte and hold one byte instead of four.
    const std::string binary("\x01\x00\xFF\x7F", 4);
    EXPECT_EQ(result(session, "WriteFile",
                     {{"cstrdata", KalmoraRig::base64(binary)}, {"cstrFilePath", path}, {"iFlags", "4096"}}),
              "0");
    // The four bytes replace the ten of "hello bank" in the same file, so a write that did not
    // shorten the file would show here.
    EXPECT_EQ(readAll(path), binary);
    // GetPFXBASE64 encodes whatever the file holds; these four bytes are no PFX and still come
    // back.
    EXPECT_EQ(der(work, result(session, "GetPFXBASE64", {{"path", path}})), binary);
    EXPECT_EQ(der(work, result(session, "ReadFile", {{"filepath", path}, {"iFlags", "4096"}})), binary);

    // Bad Base64 leaves the file as it was.
    EXPECT_EQ(result(session, "WriteFile",
                     {{"cstrdata", "@@not base64@@"}, {"cstrFilePath", path}, {"iFlags", "4096"}}),
              "5008");
    // The Base64 has to be decoded before the file is opened for writing, or the failed call would
    // already have emptied it.
    EXPECT_EQ(readAll(path), binary);

    // Digests: SHA-256 as bytes (4) and as Base64 (0x1004).
    const std::string sha256 = openssl({"dgst", "-sha256", "-binary", path});
    EXPECT_EQ(der(work, result(session, "ReadFile", {{"filepath", path}, {"iFlags", "4100"}})), sha256);
    const std::string md5 = openssl({"dgst", "-md5", "-binary", path});
    // The low part of the flag picks the digest and 0x1000 asks for Base64: 4100 is 0x1000 + 4 for
    // SHA-256, 4097 is 0x1000 + 1 for MD5.
    EXPECT_EQ(der(work, result(session, "ReadFile", {{"filepath", path}, {"iFlags", "4097"}})), md5);

    EXPECT_EQ(result(session, "ReadFile", {{"filepath", file("missing")}}), "");
    EXPECT_EQ(result(session, "GetErrorCode"), "5902");
    writeAll(file("empty"), "");
    EXPECT_EQ(result(session, "GetPFXBASE64", {{"path", file("empty")}}), "");
    // A missing file and an empty one both answer with an empty text; only the last code tells
    // them apart, 5902 against 5006.
    EXPECT_EQ(result(session, "GetErrorCode"), "5006");

    EXPECT_EQ(result(session, "DeleteFile", {{"filepath", path}}), "0");
    EXPECT_FALSE(std::filesystem::exists(path));
    // A missing file: -1, the last code unchanged.
    EXPECT_EQ(result(session, "DeleteFile", {{"filepath", path}}), "-1");
    // 5006 still stems from the empty file above: neither the successful deletion nor the failed
    // one has touched the last code.
    EXPECT_EQ(result(session, "GetErrorCode"), "5006");
}

TEST_F(SoftCertTest, DialogStrings) {
    const std::string session = open();
    struct Case {
        const char* id;
        const char* location;
        const char* contents;
        const char* answer;
    };
    // Location 51005 sets the window's title and 51007 its information line; 51006 is accepted as
    // well. An unknown dialog id gives 5004, and empty contents for a valid place give 5005.
    for (const Case& c : {Case{"28001", "51005", "Title", "0"}, Case{"28001", "51007", "Info", "0"},
                          Case{"28001", "51006", "Nothing", "0"}, Case{"28002", "51005", "Other", "5004"},
                          Case{"28001", "51005", "", "5005"}}) {
        EXPECT_EQ(result(session, "SetDialogString",
                         {{"DialogID", c.id}, {"Location", c.location}, {"Contents", c.contents}}),
                  c.answer)
            << c.id << " " << c.location;
        // The last code is read straight after each call, before the next case can replace it.
        EXPECT_EQ(result(session, "GetErrorCode"), c.answer);
    }
}

}  // namespace
