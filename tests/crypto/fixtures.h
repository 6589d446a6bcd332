/* Test helpers for the crypto library: a private temp folder, the openssl
 * command, files and hex, and objects made at test time by openssl recipes. */
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "KvXCrypt.h"
#include "TempDir.h"

namespace kvtest {

using Bytes = std::vector<unsigned char>;

using KalmoraRig::TempDir;

/* Runs a shell command line; true on exit status 0. Output is discarded unless
 * the command redirects it. */
bool run(const std::string& command);
/* Runs "openssl ARGS" in the folder; true on success. */
bool openssl(const TempDir& dir, const std::string& args);

Bytes readFile(const std::string& path);
std::string readText(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
void writeFile(const std::string& path, const std::string& text);
std::string hex(const Bytes& data);
Bytes fromHex(const std::string& text);
Bytes bytesOf(const std::string& text);
Bytes randomBytes(std::size_t count, unsigned seed);

/* The blob's bytes, then the blob released. */
Bytes take(KvXCryptBlob& blob);

/* An OpenSSL object's DER through its i2d function; empty when encoding fails. */
template <class T>
Bytes derOf(const T* object, int (*encode)(const T*, unsigned char**)) {
    unsigned char* out = nullptr;
    const int length = encode(object, &out);
    Bytes bytes(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return bytes;
}

/* One folder of objects made by openssl, built once per test process:
 *   rsa.key (PKCS#8 PEM), rsa_trad.pem ("RSA PRIVATE KEY"), rsa_trad.der, ec.key,
 *   ec_trad.pem ("EC PRIVATE KEY"), p8.der (PrivateKeyInfo), p8enc.pem / p8enc.der
 *   (password "secret"), pub.pem / pub.der (SubjectPublicKeyInfo), pub_rsa.der
 *   (RSAPublicKey), cert.pem / cert.der (self-signed by rsa.key, CN=Kalmora Test CA),
 *   req.pem / req.der, crl.pem / crl.der (one revoked serial), p7.pem / p7.der
 *   (certificate bag), signed.p7.der (signed data), p12.der (rsa.key and cert,
 *   password "secret"), ocspreq.der and ocsprsp.der. */
const TempDir& objects();
inline std::string object(const std::string& name) {
    return objects().file(name);
}

}  // namespace kvtest
