// Keys and certificates made by openssl for the token tests, with their parts
// as the writers take them.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "TokenTest.h"

namespace kvtoken {

/* One RSA-2048 key, one P-256 key and a self-signed certificate per key, made
 * once per test process. */
struct TestKeys {
    // The tests also reach files that have no member of their own through this directory, for
    // example dir.file("rsa.crt").
    kvtest::TempDir dir;
    std::string rsaKey, rsaCert, ecKey, ecCert; /* PEM key files, DER certificates */
    // The order of the commands matters, because each one reads files that earlier ones wrote.
    // They use bare file names while the members hold dir.file paths, so both must be kept in step
    // when a file is renamed.
    TestKeys() {
        rsaKey = dir.file("rsa.pem");
        rsaCert = dir.file("rsa.der");
        ecKey = dir.file("ec.pem");
        ecCert = dir.file("ec.der");
        kvtest::openssl(dir, "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem");
        kvtest::openssl(dir,
                        "req -x509 -new -key rsa.pem -subj /CN=Token-RSA -days 30 -outform DER -out rsa.der");
        kvtest::openssl(dir, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
        kvtest::openssl(dir,
                        "req -x509 -new -key ec.pem -subj /CN=Token-EC -days 30 -outform DER -out ec.der");
        kvtest::openssl(dir, "pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out rsa.p8");
        kvtest::openssl(dir, "pkcs8 -topk8 -nocrypt -in ec.pem -outform DER -out ec.p8");
        // PEM copies of the certificates, for openssl commands such as pkcs12 -export that are
        // given rsa.crt.
        kvtest::openssl(dir, "x509 -inform DER -in rsa.der -out rsa.crt");
        kvtest::openssl(dir, "x509 -inform DER -in ec.der -out ec.crt");
        kvtest::openssl(dir, "pkey -in rsa.pem -pubout -out rsa.pub");
        kvtest::openssl(dir, "pkey -in ec.pem -pubout -out ec.pub");
        // A second P-256 key, independent of ec.pem but on the same curve, as a key agreement
        // between the two requires.
        kvtest::openssl(dir, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out peer.pem");
        kvtest::openssl(dir, "pkey -in peer.pem -pubout -out peer.pub");
    }
};
// The first call runs the openssl commands and later calls share the result, so a test must not
// change these files.
inline const TestKeys& keys() {
    static TestKeys k;
    return k;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
// Gives an empty pointer when the file cannot be opened or parsed.
inline PkeyPtr loadKey(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    return PkeyPtr(key, EVP_PKEY_free);
}

// OpenSSL allocates the number because bn starts as null, so it is freed here. The bytes are
// big-endian without leading zeros: an exponent of 65537 gives the three bytes 01 00 01. An
// unknown name gives an empty result.
inline Bytes bnParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// The point is raw, without a DER wrapper: an uncompressed P-256 point takes 1 + 32 + 32 = 65
// bytes. If the call fails, length stays 0 and the result is empty.
inline Bytes ecPoint(EVP_PKEY* key) {
    unsigned char buffer[256];
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buffer, sizeof buffer, &length);
    return Bytes(buffer, buffer + length);
}

// Must name the same curve as the genpkey command for ec.pem, or the records would pair a point
// with the wrong curve.
inline const Bytes& p256Params() {
    static const Bytes params{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    return params;
}

// d2i_X509 moves the pointer it is given, hence the separate p. The subject belongs to the
// certificate, so it is encoded before X509_free. The input must be a valid DER certificate.
inline Bytes certSubject(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    unsigned char* out = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(cert), &out);
    Bytes subject(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    return subject;
}

/* Records ready for the writers (type data owned by the record). */
inline KvXP11Object rsaPublic(const std::string& label, const Bytes& id) {
    auto key = loadKey(keys().rsaKey);
    // The type constant decides which struct record allocates, so it must agree with the cast
    // below.
    KvXP11Object o = record(KVP11_OBJ_PUBLIC_KEY, label, false);
    auto* d = static_cast<KvXP11PublicKeyObject*>(o.data);
    d->keyType = CKK_RSA;
    d->id = bytes(id);
    d->modulus = bytes(bnParam(key.get(), "n"));
    d->publicExponent = bytes(bnParam(key.get(), "e"));
    return o;
}

inline KvXP11Object rsaPrivate(const std::string& label, const Bytes& id) {
    auto key = loadKey(keys().rsaKey);
    KvXP11Object o = record(KVP11_OBJ_PRIVATE_KEY, label, true);
    auto* d = static_cast<KvXP11PrivateKeyObject*>(o.data);
    d->keyType = CKK_RSA;
    d->id = bytes(id);
    d->modulus = bytes(bnParam(key.get(), "n"));
    d->publicExponent = bytes(bnParam(key.get(), "e"));
    d->privateExponent = bytes(bnParam(key.get(), "d"));
    // The numbered parts belong together: exponent1 is d mod (prime1 - 1), and the coefficient is
    // the inverse of prime2 modulo prime1. Swapping the primes alone would break the key.
    d->prime1 = bytes(bnParam(key.get(), "rsa-factor1"));
    d->prime2 = bytes(bnParam(key.get(), "rsa-factor2"));
    d->exponent1 = bytes(bnParam(key.get(), "rsa-exponent1"));
    d->exponent2 = bytes(bnParam(key.get(), "rsa-exponent2"));
    d->coefficient = bytes(bnParam(key.get(), "rsa-coefficient1"));
    return o;
}

inline KvXP11Object ecPublic(const std::string& label, const Bytes& id) {
    auto key = loadKey(keys().ecKey);
    KvXP11Object o = record(KVP11_OBJ_PUBLIC_KEY, label, false);
    auto* d = static_cast<KvXP11PublicKeyObject*>(o.data);
    d->keyType = CKK_EC;
    d->id = bytes(id);
    d->ecParams = bytes(p256Params());
    d->ecPoint = bytes(ecPoint(key.get()));
    return o;
}

inline KvXP11Object ecPrivate(const std::string& label, const Bytes& id) {
    auto key = loadKey(keys().ecKey);
    KvXP11Object o = record(KVP11_OBJ_PRIVATE_KEY, label, true);
    auto* d = static_cast<KvXP11PrivateKeyObject*>(o.data);
    d->keyType = CKK_EC;
    d->id = bytes(id);
    // For an EC key the modulus field carries the private value.
    d->modulus = bytes(bnParam(key.get(), "priv"));
    d->ecParams = bytes(p256Params());
    return o;
}

inline KvXP11Object certificate(const std::string& path, const std::string& label, const Bytes& id) {
    // The path must lead to a DER file, since certSubject parses these bytes directly.
    const Bytes der = kvtest::readFile(path);
    KvXP11Object o = record(KVP11_OBJ_CERTIFICATE, label, false);
    auto* d = static_cast<KvXP11CertObject*>(o.data);
    d->value = bytes(der);
    d->subject = bytes(certSubject(der));
    d->id = bytes(id);
    return o;
}

}  // namespace kvtoken
