// PKCS#7 signing through KvXCrypt_Sign beside OpenSSL's CMS_sign, the check
// of that signature (through the library's key operations and through
// KvXCrypt_Verify) beside CMS_verify, and envelopes made and opened by
// KvXCrypt_Encrypt/Decrypt beside CMS_encrypt/CMS_decrypt, on the same
// RSA-2048 key, certificate and data in one run. Prints rates and the ratios
// (ours / OpenSSL's).
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "KvCryptEnvelope.h"
#include "KvCryptKey.h"
#include "KvCryptPKCS7Sign.h"
#include "KvCryptPKCS7Verify.h"
#include "KvXCrypt.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 10;
constexpr int kPerRound = 100;

// One key and one certificate in two forms: pkey and cert for the OpenSSL side, the three handles
// for the library side. There is no destructor, so main releases each member at its end.
struct Fixture {
    EVP_PKEY* pkey = nullptr;
    X509* cert = nullptr;
    KvXCryptHandle* key = nullptr;
    KvXCryptHandle* pub = nullptr;
    KvXCryptHandle* certHandle = nullptr;
    std::vector<unsigned char> data = std::vector<unsigned char>(1024, 0x5A);
};

bool makeFixture(Fixture& f) {
    f.pkey = EVP_RSA_gen(2048);
    f.cert = X509_new();
    if (!f.pkey || !f.cert) return false;
    ASN1_INTEGER_set(X509_get_serialNumber(f.cert), 1);
    // The offsets are seconds from now, so the certificate is valid from this moment for 86400 s,
    // one day.
    X509_gmtime_adj(X509_getm_notBefore(f.cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(f.cert), 86400);
    X509_NAME* name = X509_get_subject_name(f.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench"), -1,
                               -1, 0);
    // Issuer equal to subject makes the certificate self-signed. Names, dates and public key have
    // to be in place before X509_sign, because the signature covers them.
    X509_set_issuer_name(f.cert, name);
    X509_set_pubkey(f.cert, f.pkey);
    if (!X509_sign(f.cert, f.pkey, EVP_sha256())) return false;

    // The library gets the key and the certificate as DER, so both sides work on the same values.
    // A null pointer makes i2d allocate the buffer itself.
    unsigned char* der = nullptr;
    int length = i2d_PrivateKey(f.pkey, &der);
    int rc = KvXCrypt_DecodeObject(&f.key, 6, der, length, 0, nullptr);
    OPENSSL_free(der);
    // Back to null so that i2d_X509 allocates afresh; given the old pointer, it would write into
    // the freed buffer.
    der = nullptr;
    length = i2d_X509(f.cert, &der);
    // The codes are OR-ed: a failure of one of the three calls keeps rc non-zero, but its value
    // need not be a single call's code.
    rc |= KvXCrypt_DecodeObject(&f.certHandle, 1, der, length, 0, nullptr);
    OPENSSL_free(der);
    rc |= KvXCrypt_GetPublicKey(f.key, &f.pub);
    return rc == 0;
}

/* Alternating blocks of both sides, so drift hits them alike; operations per second. */
void race(const char* what, const std::function<bool()>& ours, const std::function<bool()>& theirs) {
    double oursSeconds = 0, theirsSeconds = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The pairs hold pointers, so one loop body serves both sides and adds to the right total.
        // The clock is read around a block of 100 operations, which keeps its own cost out of the
        // figures.
        for (auto [op, total] : {std::pair{&ours, &oursSeconds}, std::pair{&theirs, &theirsSeconds}}) {
            const auto start = Clock::now();
            for (int i = 0; i < kPerRound; ++i)
                if (!(*op)()) {
                    // One failed operation ends the whole comparison without a figure, so a
                    // printed ratio covers successful operations only.
                    std::printf("%s: an operation failed\n", what);
                    return;
                }
            *total += std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    // 10 rounds of 100 make 1000 operations a side. With 0.5 s for ours and 0.4 s for OpenSSL the
    // rates are 2000/s and 2500/s and the ratio is 0.4 / 0.5 = 0.800; above 1 means ours is
    // faster.
    const double n = kRounds * kPerRound;
    std::printf("%-44s ours %8.1f/s  OpenSSL %8.1f/s  ratio %.3f\n", what, n / oursSeconds, n / theirsSeconds,
                theirsSeconds / oursSeconds);
}

/* The library's check of its own SignedData: content digest against the
 * messageDigest attribute, then the signature over the attributes. */
bool checkSignerInfo(const Fixture& f, PKCS7* p7) {
    // Index 0 is enough here, as the message was signed with a single certificate and key.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    ASN1_TYPE* digestAttribute = PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest);
    unsigned char digest[32];
    KvXCryptHandle* hash = nullptr;
    // The blob wraps the stack buffer, so the final hash lands in digest and there is nothing to
    // free.
    KvXCryptBlob blob = {sizeof digest, digest};
    if (!digestAttribute || KvXCrypt_HashInit(&hash, 4) ||
        KvXCrypt_HashUpdate(hash, f.data.data(), f.data.size(), 0) || KvXCrypt_HashFinal(hash, 0, &blob))
        return false;
    const ASN1_OCTET_STRING* expected = digestAttribute->value.octet_string;
    // The length is tested first, so memcmp cannot read past a shorter attribute.
    if (expected->length != 32 || std::memcmp(expected->data, digest, 32) != 0) return false;
    unsigned char* attributes = nullptr;
    // In the message the attributes carry an implicit context tag, but the signature is over their
    // encoding as a SET. This template writes the SET tag and keeps the stored order, which gives
    // back the signed bytes.
    const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attributes,
                                     ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    const int rc =
        KvXCrypt_PureVerify(f.pub, si->enc_digest->data, si->enc_digest->length, attributes, length, 0x10004);
    OPENSSL_free(attributes);
    return rc == 0;
}

}  // namespace

int main() {
    KvXCryptInitialize();
    Fixture f;
    if (!makeFixture(f)) {
        std::printf("set-up failed\n");
        return 1;
    }
    // CMS_BINARY keeps OpenSSL from converting line ends, and CMS_NOSMIMECAP leaves out the
    // capabilities attribute. Neither detaches the content, so the CMS_verify calls below need no
    // separate data.
    const int flags = CMS_BINARY | CMS_NOSMIMECAP;
    race(
        "PKCS#7 sign (RSA-2048, SHA-256, attributes)",
        [&] {
            KvXCryptHandle* out = nullptr;
            if (KvXCrypt_Sign(f.certHandle, f.key, nullptr, f.data.data(), f.data.size(), 0x400, 4, &out))
                return false;
            // Releasing the result is part of the timed operation on both sides.
            KvXCryptFreeHandle(out);
            return true;
        },
        [&] {
            BIO* in = BIO_new_mem_buf(f.data.data(), static_cast<int>(f.data.size()));
            CMS_ContentInfo* cms = CMS_sign(f.cert, f.pkey, nullptr, in, flags);
            BIO_free(in);
            CMS_ContentInfo_free(cms);
            return cms != nullptr;
        });

    // Both messages are made once, outside the timing, so the next two comparisons measure
    // checking alone.
    KvXCryptHandle* signature = nullptr;
    KvXCrypt_Sign(f.certHandle, f.key, nullptr, f.data.data(), f.data.size(), 0x400, 4, &signature);
    BIO* in = BIO_new_mem_buf(f.data.data(), static_cast<int>(f.data.size()));
    CMS_ContentInfo* cms = CMS_sign(f.cert, f.pkey, nullptr, in, flags);
    BIO_free(in);
    // Borrowed from the handle: p7 is valid only until signature is freed.
    auto* p7 = static_cast<PKCS7*>(signature->object);
    race(
        "signature check of the SignedData", [&] { return checkSignerInfo(f, p7); },
        [&] {
            BIO* out = BIO_new(BIO_s_mem());
            // The certificate is self-signed and no store is passed, so the chain check is
            // switched off; the content digest and the signature are still checked.
            const int ok =
                CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
            BIO_free(out);
            return ok == 1;
        });
    race(
        "KvXCrypt_Verify of the SignedData",
        [&] {
            return KvXCrypt_Verify(nullptr, signature, f.data.data(), f.data.size(), nullptr, 0, 0, 0,
                                   nullptr, nullptr) == 0;
        },
        [&] {
            BIO* out = BIO_new(BIO_s_mem());
            const int ok =
                CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
            BIO_free(out);
            return ok == 1;
        });
    CMS_ContentInfo_free(cms);
    KvXCryptFreeHandle(signature);

    STACK_OF(X509)* recipients = sk_X509_new_null();
    // The push takes no reference of its own. That is why the end frees only the stack with
    // sk_X509_free and the certificate separately; sk_X509_pop_free would free it twice.
    sk_X509_push(recipients, f.cert);
    const int envelopeFlags = CMS_BINARY;
    race(
        "envelope (AES-256-CBC, RSA PKCS#1 v1.5)",
        [&] {
            KvXCryptBlob out = {0, nullptr};
            if (KvXCrypt_Encrypt(&f.certHandle, 1, f.data.data(), f.data.size(), nullptr, 0, 7, 0, &out))
                return false;
            KvXCryptFreeBlob(&out);
            return true;
        },
        [&] {
            BIO* in = BIO_new_mem_buf(f.data.data(), static_cast<int>(f.data.size()));
            CMS_ContentInfo* made = CMS_encrypt(recipients, in, EVP_aes_256_cbc(), envelopeFlags);
            BIO_free(in);
            CMS_ContentInfo_free(made);
            return made != nullptr;
        });
    // Both sides open this same envelope, made by the library.
    KvXCryptBlob envelope = {0, nullptr};
    KvXCrypt_Encrypt(&f.certHandle, 1, f.data.data(), f.data.size(), nullptr, 0, 7, 0, &envelope);
    race(
        "opening the envelope",
        [&] {
            KvXCryptBlob plain = {0, nullptr};
            if (KvXCrypt_Decrypt(f.certHandle, f.key, envelope.data, envelope.length, 0, &plain))
                return false;
            KvXCryptFreeBlob(&plain);
            return true;
        },
        [&] {
            // d2i moves the pointer it is given, so it gets a copy; envelope.data must stay at the
            // start for the next pass and for the release. Parsing is timed here because
            // KvXCrypt_Decrypt also starts from the encoded bytes.
            const unsigned char* cursor = envelope.data;
            CMS_ContentInfo* opened =
                d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(envelope.length));
            BIO* out = BIO_new(BIO_s_mem());
            const int ok = opened && CMS_decrypt(opened, f.pkey, f.cert, nullptr, out, CMS_BINARY);
            BIO_free(out);
            CMS_ContentInfo_free(opened);
            return ok == 1;
        });
    KvXCryptFreeBlob(&envelope);
    sk_X509_free(recipients);
    KvXCryptFreeHandle(f.key);
    KvXCryptFreeHandle(f.pub);
    KvXCryptFreeHandle(f.certHandle);
    EVP_PKEY_free(f.pkey);
    X509_free(f.cert);
    return 0;
}
