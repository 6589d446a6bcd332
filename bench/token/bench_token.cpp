// RSA-2048 PKCS#7 signing through the bridge (crypto library, token key
// handle, RSA method, PKCS#11 layer) against raw C_Sign of the same digest
// on SoftHSM2, in one run. Prints both rates and their ratio (goal >= 0.9).
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KvCryptPKCS7Sign.h"
#include "KvP11Crypt.h"
#include "SoftHsmRig.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// A file that can't be opened gives an empty vector rather than an error, so a missing certificate
// shows up later, when decoding it fails.
Bytes readFile(const std::string& path) {
    Bytes data;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            data.insert(data.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return data;
}

// The bytes go into their own malloc block because the callers pass temporary vectors, which are
// gone by the time the key object is written to the token.
KvXP11Bytes copyOf(const Bytes& b) {
    KvXP11Bytes out{static_cast<unsigned char*>(std::malloc(b.size())), b.size()};
    std::memcpy(out.data, b.data(), b.size());
    return out;
}

// Passing a null BIGNUM makes OpenSSL allocate one, which is freed here once copied. The result is
// big-endian with no leading zero bytes, so a 2048-bit modulus takes 256 bytes.
Bytes bn(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    Bytes out(BN_num_bytes(value));
    BN_bn2bin(value, out.data());
    BN_free(value);
    return out;
}

// The constant false result lets run report a problem and leave in a single return statement.
bool fail(const char* what, long code) {
    std::fprintf(stderr, "bench_token: %s failed: %ld\n", what, code);
    return false;
}

// One failed operation turns the whole measurement into 0, which run later reads as a signing
// failure. Otherwise 200 rounds in 0.5 seconds give 400 per second.
template <class F>
double perSecond(int rounds, F&& operation) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!operation()) return 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return rounds / seconds;
}

bool run() {
    KalmoraRig::SoftHsmToken token;
    if (!token.ready()) return fail(token.why().c_str(), 0);
    const std::string dir = token.folder();
    KalmoraRig::SoftHsmToken::run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                   "rsa_keygen_bits:2048", "-out", dir + "/key.pem"});
    // The certificate is self-signed with the key that is later imported into the token, so
    // certificate and signer belong together when the PKCS#7 is built.
    KalmoraRig::SoftHsmToken::run({"openssl", "req", "-x509", "-new", "-key", dir + "/key.pem", "-subj",
                                   "/CN=Bench", "-outform", "DER", "-out", dir + "/cert.der"});
    FILE* f = std::fopen((dir + "/key.pem").c_str(), "r");
    EVP_PKEY* pkey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    if (!pkey) return fail("key", 0);

    KvXP11Context context{};
    KvXP11Session session{};
    if (long rv = KvXP11_MTInit(&context, KalmoraRig::SoftHsmToken::module())) return fail("init", rv);
    // The break leaves the slot with the matching label as the current one, so the search has to
    // finish before the session is opened.
    for (CK_ULONG i = 0; i < context.slotCount; ++i) {
        KvXP11_SetCurrentSlot(&context, i);
        CK_TOKEN_INFO info{};
        if (KvXP11_GetTokenInfo(&context, &info) == 0 &&
            std::strncmp(reinterpret_cast<char*>(info.label), token.options().label.c_str(), 32) == 0)
            break;
    }
    if (long rv = KvXP11_SessionOpen(&context, &session)) return fail("session", rv);
    if (long rv = KvXP11_Login(&session, token.options().userPin.c_str())) return fail("login", rv);
    KvXP11Object key{};
    key.type = KVP11_OBJ_PRIVATE_KEY;
    key.isPrivate = 1;
    std::strcpy(key.label, "bench");
    auto* parts = static_cast<KvXP11PrivateKeyObject*>(std::calloc(1, sizeof(KvXP11PrivateKeyObject)));
    key.data = parts;
    parts->keyType = CKK_RSA;
    parts->id = copyOf({1});
    parts->modulus = copyOf(bn(pkey, "n"));
    parts->publicExponent = copyOf(bn(pkey, "e"));
    parts->privateExponent = copyOf(bn(pkey, "d"));
    // OpenSSL numbers the CRT values from 1: factor1 and factor2 are the two primes, exponent1 and
    // exponent2 the private exponent reduced for each, and coefficient1 the inverse that joins the
    // two halves.
    parts->prime1 = copyOf(bn(pkey, "rsa-factor1"));
    parts->prime2 = copyOf(bn(pkey, "rsa-factor2"));
    parts->exponent1 = copyOf(bn(pkey, "rsa-exponent1"));
    parts->exponent2 = copyOf(bn(pkey, "rsa-exponent2"));
    parts->coefficient = copyOf(bn(pkey, "rsa-coefficient1"));
    EVP_PKEY_free(pkey);
    if (long rv = KvXP11_WriteObject(&session, &key, 0)) return fail("write key", rv);
    // The handle is saved before the object is freed, because the raw signing loop still needs it
    // to name the key on the token.
    const CK_OBJECT_HANDLE handle = key.handle;
    KvXP11_FreeObject(&key);

    KvXCryptHandle* signer = nullptr;
    if (int rc = KvXP11Crypt_GetPrivateKey(&session, "bench", 0, &signer))
        return fail("token key handle", rc);
    const Bytes certDer = readFile(dir + "/cert.der");
    KvXCryptHandle* cert = nullptr;
    if (int rc = KvXCrypt_DecodeObject(&cert, KVX_KIND_CERT, certDer.data(), certDer.size(), 0, nullptr))
        return fail("certificate", rc);

    const Bytes data(1024, 0x61);
    unsigned char digest[32];
    unsigned int digestLength = 0;
    EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr);
    // CKM_RSA_PKCS pads its input but does not hash it, so the digest must already be wrapped as a
    // DigestInfo. The 19 prefix bytes and the 32 digest bytes make 51 bytes to sign.
    Bytes digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    digestInfo.insert(digestInfo.end(), digest, digest + 32);

    KvXP11FunctionList* f11 = session.binding;
    // C_Sign ends the operation that C_SignInit started, so both calls are repeated for every
    // signature. The 256-byte buffer is exactly one RSA-2048 signature.
    auto raw = [&] {
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        unsigned char signature[256];
        CK_ULONG length = sizeof signature;
        return f11->C_SignInit(session.handle, &mechanism, handle) == CKR_OK &&
               f11->C_Sign(session.handle, digestInfo.data(), digestInfo.size(), signature, &length) ==
                   CKR_OK;
    };
    // This side is handed the full 1024 bytes instead of a ready digest, and freeing the result is
    // part of the timed work.
    auto bridge = [&] {
        KvXCryptHandle* p7 = nullptr;
        const int rc = KvXCrypt_Sign(cert, signer, nullptr, data.data(), data.size(), 0, 4, &p7);
        KvXCryptFreeHandle(p7);
        return rc == 0;
    };
    // Warm up both, then alternate rounds and keep each one's best.
    perSecond(20, raw);
    perSecond(20, bridge);
    double rawRate = 0, bridgeRate = 0;
    for (int round = 0; round < 5; ++round) {
        rawRate = std::max(rawRate, perSecond(200, raw));
        bridgeRate = std::max(bridgeRate, perSecond(200, bridge));
    }
    // Since the maximum is kept, a zero means that none of the five measurements on that side
    // completed.
    if (rawRate == 0 || bridgeRate == 0) return fail("signing", 0);
    std::printf("raw C_Sign (SHA-256 DigestInfo, RSA-2048): %.0f signatures/s\n", rawRate);
    std::printf("PKCS#7 through the bridge (1 KiB, SHA-256): %.0f signatures/s\n", bridgeRate);
    std::printf("ratio bridge/raw: %.3f (goal >= 0.9)\n", bridgeRate / rawRate);
    // The signer was made from the session, so it is released before the session is closed, and
    // the session before its context.
    KvXCryptFreeHandle(cert);
    KvXCryptFreeHandle(signer);
    KvXP11_SessionClose(&session);
    KvXP11_Final(&context);
    return true;
}

}  // namespace

int main() {
    return run() ? 0 : 1;
}
