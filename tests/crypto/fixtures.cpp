/* Test helpers for the crypto library: temp folders, the openssl command and
 * the objects it makes for the tests. */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace kvtest {

// Turns shell commands, files, hex and blobs into inputs for the crypto tests. openssl() runs its
// command inside a given folder through run(), make() turns a failure into an exception, and
// buildObjects() chains such commands so that later ones read the files of earlier ones. objects()
// starts that chain at its first call and hands out the same folder afterwards. The commands need
// a POSIX shell with openssl on its path.
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

bool openssl(const TempDir& dir, const std::string& args) {
    // The cd happens in the child shell, so the test's own working folder stays the same. The path
    // is in single quotes and must not contain one; the arguments go in as written and bring their
    // own quoting.
    return run("cd '" + dir.path() + "' && openssl " + args + " >/dev/null 2>&1");
}

Bytes readFile(const std::string& path) {
    // A file that cannot be opened gives an empty result and no error.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path) {
    const Bytes data = readFile(path);
    return std::string(data.begin(), data.end());
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, bytesOf(text));
}

std::string hex(const Bytes& data) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : data) {
        // High half first, always two digits: 0x0F becomes "0f".
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

Bytes fromHex(const std::string& text) {
    Bytes data;
    // A last digit without a partner is ignored, so "abc" gives the single byte AB. Text that is
    // not hex makes stoi throw.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        data.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return data;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes randomBytes(std::size_t count, unsigned seed) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 generator(seed);
    Bytes data(count);
    for (unsigned char& byte : data) byte = static_cast<unsigned char>(generator());
    return data;
}

Bytes take(KvXCryptBlob& blob) {
    // The copy must come before the release, which ends the life of the blob's bytes.
    Bytes data(blob.data, blob.data + blob.length);
    KvXCryptFreeBlob(&blob);
    return data;
}

namespace {

void make(const TempDir& dir, const std::string& args) {
    // Throwing stops the build at the first failed command, before later ones trip over a missing
    // file.
    if (!openssl(dir, args)) throw std::runtime_error("openssl " + args + " failed");
}

void buildObjects(const TempDir& d) {
    make(d, "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key");
    make(d, "rsa -in rsa.key -traditional -out rsa_trad.pem");
    make(d, "rsa -in rsa.key -traditional -outform DER -out rsa_trad.der");
    make(d, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key");
    make(d, "ec -in ec.key -out ec_trad.pem");
    make(d, "pkcs8 -topk8 -nocrypt -in rsa.key -outform DER -out p8.der");
    make(d, "pkcs8 -topk8 -in rsa.key -passout pass:secret -out p8enc.pem");
    // The DER form must be the same object (same salt), not a second encryption.
    if (!run("cd '" + d.path() + "' && sed '1d;$d' p8enc.pem | openssl base64 -d > p8enc.der"))
        throw std::runtime_error("p8enc.der failed");
    make(d, "pkey -in rsa.key -pubout -out pub.pem");
    make(d, "pkey -in rsa.key -pubout -outform DER -out pub.der");
    make(d, "rsa -in rsa.key -RSAPublicKey_out -outform DER -out pub_rsa.der");
    make(d, "req -x509 -new -key rsa.key -subj '/CN=Kalmora Test CA' -days 30 -sha256 -out cert.pem");
    make(d, "x509 -in cert.pem -outform DER -out cert.der");
    make(d, "req -new -key rsa.key -subj '/CN=Kalmora Request' -out req.pem");
    make(d, "req -in req.pem -outform DER -out req.der");

    // The fields are separated by tabs: R for revoked, expiry, revocation time with reason,
    // serial, file name and subject. Serial 1234 is the one the OCSP request below asks about, so
    // the CRL and the OCSP answer both report it as revoked.
    writeFile(d.file("index.txt"),
              std::string("R\t301231235959Z\t260101000000Z,keyCompromise\t1234\tunknown\t/CN=Revoked\n"));
    writeFile(d.file("crlnumber"), std::string("01\n"));
    writeFile(d.file("ca.cnf"), "[ca]\ndefault_ca = ca_here\n[ca_here]\ndatabase = " + d.file("index.txt") +
                                    "\ncrlnumber = " + d.file("crlnumber") +
                                    "\ndefault_md = sha256\ndefault_crl_days = 30\n");
    make(d, "ca -config ca.cnf -gencrl -keyfile rsa.key -cert cert.pem -out crl.pem");
    make(d, "crl -in crl.pem -outform DER -out crl.der");
    make(d, "crl2pkcs7 -nocrl -certfile cert.pem -out p7.pem");
    make(d, "pkcs7 -in p7.pem -outform DER -out p7.der");
    writeFile(d.file("data.txt"), std::string("signed content\n"));
    make(d,
         "smime -sign -nodetach -binary -in data.txt -signer cert.pem -inkey rsa.key -outform DER -out "
         "signed.p7.der");
    make(d, "pkcs12 -export -inkey rsa.key -in cert.pem -passout pass:secret -out p12.der");
    // The response below reads this request, so it must exist first.
    make(d, "ocsp -issuer cert.pem -serial 0x1234 -no_nonce -reqout ocspreq.der");
    make(d,
         "ocsp -index index.txt -rsigner cert.pem -rkey rsa.key -CA cert.pem -reqin ocspreq.der -ndays 1 "
         "-respout ocsprsp.der");
}

}  // namespace

const TempDir& objects() {
    static TempDir* dir = [] {
        auto* made = new TempDir();
        buildObjects(*made);
        // The folder is deleted at process exit. The handler is registered only after a complete
        // build; if buildObjects() throws, the static stays unset and the next call builds again.
        std::atexit([] { delete dir; });
        return made;
    }();
    return *dir;
}

}  // namespace kvtest
