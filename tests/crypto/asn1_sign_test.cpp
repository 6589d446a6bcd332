/* Signing and verifying certificates, requests, CRLs and OCSP requests through
 * key handles, checked by "openssl verify", "req -verify", "crl -verify" and
 * "ocsp -req_text". */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <string>

#include "KvCryptASN1Sign.h"
#include "KvCryptKey.h"
#include "cert_fixtures.h"

using namespace kvtest;

namespace {

// Calls through the handle's method table, so certificates, requests, CRLs and OCSP requests share
// one path. The low nibble of `flags` is the hash id.
int signObject(KvXCryptHandle* object, KvXCryptHandle* key, int flags) {
    return object->methods->Sign(object, key, flags);
}
int verifyObject(KvXCryptHandle* object, KvXCryptHandle* key) {
    return object->methods->Verify(object, key);
}

/* The object written as DER into the folder. */
std::string write(const TempDir& dir, KvXCryptHandle* object, const std::string& name) {
    // A blob that starts with null data leaves the allocation to the library, and take() then
    // moves the bytes out of it.
    KvXCryptBlob der = {0, nullptr};
    EXPECT_EQ(KvXCrypt_EncodeObject(object, object->kind, &der, 0, nullptr), 0);
    writeFile(dir.file(name), take(der));
    return dir.file(name);
}

// The public half comes as a separate handle, which the returned Handle owns from here on.
Handle publicOf(KvXCryptHandle* key) {
    KvXCryptHandle* pub = nullptr;
    EXPECT_EQ(KvXCrypt_GetPublicKey(key, &pub), 0);
    return Handle(pub);
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Asn1Sign, CertificateWithEcKeyVerifiesInOpenssl) {
    TempDir dir;
    makeSelfSigned(dir, "ec", "/CN=EC Self", "", object("ec.key"));
    Handle cert = load(KVX_KIND_CERT, dir.file("ec.pem"));
    Handle key = load(KVX_KIND_PRIVATE_KEY, object("ec.key"));
    // Signs again, through the library, the certificate openssl has just made. The checks that
    // follow therefore test the library's signature and not the one in the file.
    ASSERT_EQ(signObject(cert.get(), key.get(), KVX_HASH_SHA256), 0);
    const std::string path = write(dir, cert.get(), "ec.der");
    const std::string parsed = capture("openssl asn1parse -inform DER -in " + quoted(path));
    // Both identifiers, each with an explicit NULL parameter.
    EXPECT_EQ(count(parsed, ":ecdsa-with-SHA256"), 2) << parsed;
    // A certificate names its signature algorithm twice, inside the signed part and beside the
    // signature, and the two must agree. That is why both counts are 2.
    EXPECT_EQ(count(parsed, "prim: NULL"), 2) << parsed;
    ASSERT_TRUE(run("openssl x509 -inform DER -in " + quoted(path) + " -out " + quoted(dir.file("re.pem"))));
    // By default openssl does not check the signature of a self-signed root. Without -check_ss_sig
    // a broken signature could still print OK.
    EXPECT_NE(capture("openssl verify -check_ss_sig -CAfile " + quoted(dir.file("re.pem")) + " " +
                      quoted(dir.file("re.pem")))
                  .find(": OK"),
              std::string::npos);
    Handle pub = publicOf(key.get());
    EXPECT_EQ(verifyObject(cert.get(), pub.get()), 0);
    // pub.pem belongs to the RSA key, so it cannot match a signature made with the EC key. The
    // mismatch is reported as 5036.
    Handle otherPub = load(KVX_KIND_PUBLIC_KEY, object("pub.pem"));
    EXPECT_EQ(verifyObject(cert.get(), otherPub.get()), 5036);

    // MD5 has no ECDSA form: the RSA identifier is written.
    ASSERT_EQ(signObject(cert.get(), key.get(), KVX_HASH_MD5), 0);
    EXPECT_NE(capture("openssl asn1parse -inform DER -in " + quoted(write(dir, cert.get(), "md5.der")))
                  .find(":md5WithRSAEncryption"),
              std::string::npos);
}

TEST(Asn1Sign, KeyHandlesOfTheWrongHalf) {
    Handle cert = load(KVX_KIND_CERT, object("cert.pem"));
    Handle key = load(KVX_KIND_PRIVATE_KEY, object("rsa.key"));
    Handle pub = load(KVX_KIND_PUBLIC_KEY, object("pub.pem"));
    // A public key cannot sign and gives 5061. The verification two lines below still succeeds, so
    // the refused attempt did not spoil the certificate's signature.
    EXPECT_EQ(signObject(cert.get(), pub.get(), KVX_HASH_SHA256), 5061);
    EXPECT_EQ(verifyObject(cert.get(), key.get()), 5036);  // a private key has no verify slot
    EXPECT_EQ(verifyObject(cert.get(), pub.get()), 0);     // openssl signed it with this key
    // 7 is no known hash id and is refused. In the next call 0x14 leaves 4 once the high nibble is
    // dropped, which is a known one. These calls come last because a successful signing replaces
    // openssl's signature, which the check above relies on.
    EXPECT_EQ(signObject(cert.get(), key.get(), 7), 5061);
    EXPECT_EQ(signObject(cert.get(), key.get(), 0x14), 0);  // only the low nibble is the hash id
}

TEST(Asn1Sign, UnverifiableAlgorithmsAndBadValues) {
    Handle cert = load(KVX_KIND_CERT, object("cert.pem"));
    Handle pub = load(KVX_KIND_PUBLIC_KEY, object("pub.pem"));
    auto* x509 = static_cast<X509*>(cert->object);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* outer = nullptr;
    // Both pointers lead into the certificate, so they must not be freed and hold only as long as
    // it does. The SM2 identifier below is the test's own and is freed.
    X509_get0_signature(&signature, &outer, x509);
    X509_ALGOR* sm2 = X509_ALGOR_new();
    X509_ALGOR_set0(sm2, OBJ_nid2obj(NID_SM2_with_SM3), V_ASN1_UNDEF, nullptr);
    // Adapter with untyped parameters for the generic verify function. It encodes the signed part
    // anew from the object's current fields. The cast is needed because the OpenSSL function takes
    // a non-const certificate.
    auto tbs = [](const void* o, unsigned char** p) {
        return i2d_re_X509_tbs(static_cast<X509*>(const_cast<void*>(o)), p);
    };
    // The raw function follows OpenSSL's convention: 1 for a match and -1 when the check cannot be
    // made, here for an unsupported algorithm and, two lines down, for a missing key. The Verify
    // method turns such outcomes into library error codes.
    EXPECT_EQ(kvxCrypt_ASN1_verify(tbs, sm2, signature, x509, pub.get()), -1);
    EXPECT_EQ(kvxCrypt_ASN1_verify(tbs, outer, signature, x509, pub.get()), 1);
    EXPECT_EQ(kvxCrypt_ASN1_verify(tbs, outer, signature, x509, nullptr), -1);
    X509_ALGOR_free(sm2);

    ASN1_BIT_STRING* value = ASN1_BIT_STRING_new();
    const unsigned char bytes[] = {1, 2, 3};
    // The return value is the number of bytes stored, so an empty value gives 0, the same as a
    // failure. The test then checks that three bytes are stored as three.
    EXPECT_EQ(kvxCrypt_ASN1_setSignatureValue(value, bytes, 0), 0);
    EXPECT_EQ(kvxCrypt_ASN1_setSignatureValue(value, bytes, 3), 3);
    EXPECT_EQ(ASN1_STRING_length(value), 3);
    ASN1_BIT_STRING_free(value);
    // Empties OpenSSL's per-thread error queue, so entries left by the failures provoked here do
    // not confuse a later test.
    ERR_clear_error();
}

TEST(Asn1Sign, DigestForSigningElsewhere) {
    Handle cert = load(KVX_KIND_CERT, object("cert.pem"));
    auto* x509 = static_cast<X509*>(cert->object);
    auto tbs = [](const void* o, unsigned char** p) {
        return i2d_re_X509_tbs(static_cast<X509*>(const_cast<void*>(o)), p);
    };
    KvXCryptBlob digest = {0, nullptr};
    // Hash id 0 is SHA-1, and the return value is the digest length, 20 bytes. The expected digest
    // below is made from the same encoding of the signed part.
    EXPECT_EQ(kvxCrypt_ASN1_getHashValue(tbs, nullptr, nullptr, nullptr, x509, 0, &digest), 20);
    unsigned char* der = nullptr;
    // With a null pointer OpenSSL allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    const int length = i2d_re_X509_tbs(x509, &der);
    unsigned char expected[20];
    SHA1(der, static_cast<std::size_t>(length), expected);
    OPENSSL_free(der);
    EXPECT_EQ(take(digest), Bytes(expected, expected + 20));
    EXPECT_EQ(kvxCrypt_ASN1_getHashValue(tbs, nullptr, nullptr, nullptr, x509, 7, &digest), 0);
    unsigned char small[4];
    KvXCryptBlob shortBlob = {4, small};
    // A caller's buffer of 4 bytes cannot hold a SHA-256 digest. The call returns 0 but sets the
    // length to the 32 bytes needed, so a caller can tell how much to provide.
    EXPECT_EQ(kvxCrypt_ASN1_getHashValue(tbs, nullptr, nullptr, nullptr, x509, KVX_HASH_SHA256, &shortBlob),
              0);
    EXPECT_EQ(shortBlob.length, 32u);
}

/* A request signed outside the library: digest out, signature of that digest
 * by the raw signing call, signature back; openssl accepts it. */
class ExternalRequest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExternalRequest, VerifiesInOpenssl) {
    TempDir dir;
    const std::string keyFile = object(std::string(GetParam()) + ".key");
    ASSERT_TRUE(openssl(dir, "req -new -key " + quoted(keyFile) + " -subj /CN=External -out req.pem"));
    Handle req = load(KVX_KIND_CERT_REQUEST, dir.file("req.pem"));
    Handle key = load(KVX_KIND_PRIVATE_KEY, keyFile);
    KvXCryptBlob digest = {0, nullptr};
    // This call has to come first and on the same handle: the call that puts the signature back is
    // not given the SHA-256 id, yet the finished request verifies as SHA-256.
    ASSERT_EQ(kvxCrypt_ASN1_GetCertRequestHashValue(req.get(), KVX_HASH_SHA256, &digest), 0);
    KvXCryptBlob signature = {0, nullptr};
    // Signs the digest as it stands. The hash id only says which hash produced it, and hashing
    // again here would give a signature that openssl rejects.
    ASSERT_EQ(KvXCrypt_PureSign(key.get(), digest.data, digest.length, KVX_HASH_SHA256, &signature), 0);
    KvXCryptFreeBlob(&digest);
    ASSERT_EQ(kvxCrypt_ASN1_SetCertRequestSignature(req.get(), 0, signature.data,
                                                    static_cast<int>(signature.length)),
              0);
    KvXCryptFreeBlob(&signature);
    const std::string path = write(dir, req.get(), "req.der");
    // openssl writes its verdict to standard error, hence the redirection. Because of the pipe,
    // the exit status of the command is that of cat.
    EXPECT_NE(
        capture("openssl req -verify -noout -inform DER -in " + quoted(path) + " 2>&1 | cat").find("OK"),
        std::string::npos);
    Handle pub = publicOf(key.get());
    EXPECT_EQ(verifyObject(req.get(), pub.get()), 0);
}
INSTANTIATE_TEST_SUITE_P(Keys, ExternalRequest, ::testing::Values("rsa", "ec"),
                         [](const auto& info) { return std::string(info.param); });

TEST(Asn1Sign, EcRequestWithoutAnEcdsaForm) {
    TempDir dir;
    ASSERT_TRUE(openssl(dir, "req -new -key " + quoted(object("ec.key")) + " -subj /CN=X -out req.pem"));
    Handle req = load(KVX_KIND_CERT_REQUEST, dir.file("req.pem"));
    KvXCryptBlob digest = {0, nullptr};
    // Taking an MD5 digest for an EC request still works. The failure, 5005, comes only when a
    // signature is put back, as MD5 with ECDSA has no identifier. The eight zero bytes are
    // therefore never judged as a signature.
    ASSERT_EQ(kvxCrypt_ASN1_GetCertRequestHashValue(req.get(), KVX_HASH_MD5, &digest), 0);
    KvXCryptFreeBlob(&digest);
    const unsigned char signature[8] = {};
    EXPECT_EQ(kvxCrypt_ASN1_SetCertRequestSignature(req.get(), 0, signature, 8), 5005);
}

TEST(Asn1Sign, RequestAndCrlVerifyInOpenssl) {
    TempDir dir;
    Handle key = load(KVX_KIND_PRIVATE_KEY, object("rsa.key"));
    Handle req = load(KVX_KIND_CERT_REQUEST, object("req.pem"));
    // The request and the CRL are signed with hashes other than SHA-256, so the algorithm names in
    // openssl's output show that the requested hash was really used.
    ASSERT_EQ(signObject(req.get(), key.get(), KVX_HASH_SHA384), 0);
    const std::string reqPath = write(dir, req.get(), "req.der");
    const std::string shownReq =
        capture("openssl req -verify -text -noout -inform DER -in " + quoted(reqPath) + " 2>&1 | cat");
    EXPECT_NE(shownReq.find("verify OK"), std::string::npos) << shownReq;
    EXPECT_NE(shownReq.find("sha384WithRSAEncryption"), std::string::npos);

    Handle crl = load(KVX_KIND_CRL, object("crl.pem"));
    ASSERT_EQ(signObject(crl.get(), key.get(), KVX_HASH_SHA512), 0);
    const std::string crlPath = write(dir, crl.get(), "crl.der");
    // openssl needs the issuer's certificate to check a CRL. cert.pem carries the public half of
    // the RSA key that signed it.
    const std::string shownCrl =
        capture("openssl crl -inform DER -in " + quoted(crlPath) + " -noout -text -CAfile " +
                quoted(object("cert.pem")) + " 2>&1 | cat");
    EXPECT_NE(shownCrl.find("verify OK"), std::string::npos) << shownCrl;
    // As in a certificate, the algorithm stands both inside the signed part and beside the
    // signature.
    EXPECT_EQ(count(shownCrl, "sha512WithRSAEncryption"), 2) << shownCrl;
    Handle pub = load(KVX_KIND_PUBLIC_KEY, object("pub.pem"));
    EXPECT_EQ(verifyObject(crl.get(), pub.get()), 0);
}

TEST(Asn1Sign, OcspRequest) {
    TempDir dir;
    Handle request = load(KVX_KIND_OCSP_REQUEST, object("ocspreq.der"), 0);
    Handle key = load(KVX_KIND_PRIVATE_KEY, object("rsa.key"));
    Handle pub = load(KVX_KIND_PUBLIC_KEY, object("pub.pem"));
    // In an OCSP request the signature is optional, so an unsigned one has its own code, 5410,
    // distinct from a signature that does not match.
    EXPECT_EQ(verifyObject(request.get(), pub.get()), 5410);
    ASSERT_EQ(signObject(request.get(), key.get(), KVX_HASH_SHA256), 0);
    ASSERT_EQ(signObject(request.get(), key.get(), KVX_HASH_SHA256), 0);  // replaces the first one
    const std::string path = write(dir, request.get(), "signed.der");
    const std::string shown = capture("openssl ocsp -reqin " + quoted(path) + " -req_text");
    EXPECT_NE(shown.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << shown;
    EXPECT_EQ(verifyObject(request.get(), pub.get()), 0);
    // Without a key the verification would have to find one among the certificates in the request.
    // Signing added none, so the result is 5411.
    EXPECT_EQ(verifyObject(request.get(), nullptr), 5411);  // no certificates to take the key from
    // Loading the written file shows that the signature survives encoding and parsing, not only in
    // the handle that made it.
    Handle back = load(KVX_KIND_OCSP_REQUEST, path, 0);
    EXPECT_EQ(verifyObject(back.get(), pub.get()), 0);
    // The temporary private key handle lives until the end of this statement, long enough for
    // publicOf to read it. A key of another type gives 5061 here, while the certificate test above
    // gets 5036 for its mismatch.
    Handle otherPub = publicOf(load(KVX_KIND_PRIVATE_KEY, object("ec.key")).get());
    EXPECT_EQ(verifyObject(back.get(), otherPub.get()), 5061);
}

}  // namespace
