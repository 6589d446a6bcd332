// PIN login and signing on the government card: one call, or init/update/final on one
// context so that one PIN entry serves several signatures. PIN copies are wiped.
#include <cstdlib>
#include <cstring>

#include "KvCryptOwners.h"
#include "KvP11Crypt.h"
#include "KvP11Result.h"
#include "KvXGPKICrypt.h"
#include "Secret.h"
#include "kvlog.h"

namespace {

constexpr size_t kPinBuffer = 260;
// Put in the counter when the token reports a locked PIN. It equals the highest value the
// incorrect-PIN formula gives for low bits 0 to 3.
constexpr int kLockedCounter = 3;
constexpr size_t kSerialChars = 16;

using Signer = int (*)(KvXP11Session*, KvXP11Object*, int, int, const unsigned char*, uint64_t, char**);

// The chosen certificate of an open context, or null.
KvXP11Object* chosenCert(KvXGPKIContext* context) {
    // The first two tests catch a zero-filled context, whose chosen is 0 and would look valid. The
    // sign is tested before the cast because a negative index would turn into a huge unsigned one.
    if (context->certs == nullptr || context->certCount == 0 || context->chosen < 0 ||
        static_cast<uint64_t>(context->chosen) >= context->certCount)
        return nullptr;
    // Points into the context's own array, so it is invalid once the context has been closed.
    return &context->certs[context->chosen];
}

// Both one-shot signatures run through here and differ just in the signer passed in. The order is
// open and log in, sign, copy out the certificate, close.
int signOnce(const unsigned char* data, uint64_t length, const char* pin, int flags, int hashFlag,
             KvXCryptBlob* cert, char** signature, Signer signer) {
    KVLOG_D("-----Begin-----");
    // Returns before a context exists, so there is nothing to close on this path.
    if (data == nullptr || length == 0) return KVX_ERR_BAD_ARGUMENT;
    KvXGPKIContext context = {};
    int rc = KvVOZE_SignInit(&context, pin, flags, 0);
    if (rc == 0)
        rc = signer(&context.session, chosenCert(&context), flags, hashFlag, data, length, signature);
    // Encoded while the context is open, because the record belongs to it. If this step fails, the
    // caller gets an error although signature may already be set, and still has to free that text.
    if (rc == 0 && cert != nullptr) {
        const auto* record = static_cast<const KvXP11CertObject*>(chosenCert(&context)->data);
        rc = KvXCrypt_Encode(record->value.data, record->value.length, cert, "CERTIFICATE");
    }
    // Runs after a failed SignInit as well, since that call leaves closing the context to its
    // caller.
    KvVOZE_SignFinal(&context, 0);
    KVLOG_D("-----End----- rtn:%d", rc);
    return rc;
}

// Frees a key record that the token filled.
struct KeyRecord {
    // Zeroed at the start because the destructor also runs when findMatchedKey failed and filled
    // nothing.
    KvXP11Object record = {};
    ~KeyRecord() { KvXP11_FreeObject(&record); }
};

}  // namespace

extern "C" {

int KvXGPKI_InitLogin(KvXGPKIContext* context, const char* pin, int, int, int32_t* counter) {
    // An empty PIN is turned away before the token sees it, so it can't use up one of the card's
    // tries.
    if (context == nullptr || pin == nullptr || *pin == '\0') return KVX_ERR_BAD_ARGUMENT;
    char copy[kPinBuffer] = {};
    // Copies at most 259 bytes; the last byte of the zero-filled buffer stays NUL.
    std::strncpy(copy, pin, kPinBuffer - 1);
    // The result is kept aside because the session info must be read after the attempt: the
    // counter below comes from the device error this login left behind.
    int login = static_cast<int>(KvXP11_Login(&context->session, copy));
    // Wiped right after the login, ahead of the first return that follows it.
    Kalmora::wipe(copy, sizeof copy);
    if (KvXP11_GetSessionInfo(&context->session, nullptr) != 0) return KVGPKI_SESSION_INFO;
    // Zero is also what remains after success and after errors other than a wrong or locked PIN,
    // so the counter has meaning only together with the result.
    if (counter != nullptr) *counter = 0;
    switch (login) {
        // A session that is already logged in serves the caller as well as a fresh login, so it
        // counts as success.
        case KVP11_RTN_USER_ALREADY_LOGGED_IN:
            return 0;
        case KVP11_RTN_PIN_INCORRECT:
            // Turns the low four bits of the device error into their distance from 3: low bits 2
            // give 1, and low bits 1 give 2.
            if (counter != nullptr)
                *counter = std::abs(static_cast<int>(context->session.info.ulDeviceError & 0xF) - 3);
            return login;
        case KVP11_RTN_PIN_LOCKED:
            if (counter != nullptr) *counter = kLockedCounter;
            return login;
        default:
            return login;
    }
}

// On failure the context stays as far open as it got. The caller must close it, as signOnce does
// through SignFinal.
int KvVOZE_SignInit(KvXGPKIContext* context, const char* pin, int flags, int) {
    KVLOG_D("-----Begin-----");
    if (context == nullptr) return KVX_ERR_BAD_ARGUMENT;
    int rc = KvXGPKI_Init(context, 0);
    if (rc == 0) {
        const unsigned long start = kvlog_time();
        rc = KvXGPKI_GetCertKUSign(&context->session, flags, &context->chosen, &context->certs,
                                   &context->certCount);
        KVLOG_D("KvXGPKI_GetCertKUSign %d TimeCost:%lu", rc, kvlog_time() - start);
    }
    // Checked before the login, so no PIN is sent to a card that has no certificate to sign with.
    if (rc == 0 && chosenCert(context) == nullptr) rc = KVGPKI_NO_CERT;
    // With flags 0x1000 the context ends up open and chosen but not logged in, and
    // KvVOZE_SignInitLogin can supply the PIN later.
    if (rc == 0 && (flags & KVGPKI_NO_LOGIN) == 0) {
        const unsigned long start = kvlog_time();
        rc = KvXGPKI_InitLogin(context, pin, flags, 0, nullptr);
        KVLOG_D("KvXGPKI_InitLogin %d TimeCost:%lu", rc, kvlog_time() - start);
    }
    KVLOG_D("-----End----- rtn:%d", rc);
    return rc;
}

int KvVOZE_SignInitLogin(KvXGPKIContext* context, const char* pin, int flags, int reserved) {
    if (context == nullptr) return KVX_ERR_BAD_ARGUMENT;
    return KvXGPKI_InitLogin(context, pin, flags, reserved, nullptr);
}

int KvVOZE_SignUpdate(KvXGPKIContext* context, const unsigned char* data, uint64_t length, int flags,
                      int hashFlag, char** signature) {
    if (context == nullptr || data == nullptr || length == 0) return KVX_ERR_BAD_ARGUMENT;
    // Covers an update without an init, and one after an init that failed before it chose a
    // certificate.
    if (context->session.binding == nullptr || chosenCert(context) == nullptr) return KVGPKI_NO_SESSION;
    // The key is looked up again on each update, so the context keeps just the session and the
    // certificate, and no key record outlives a call.
    int rc = internalFindMatchedKeyAndSign(&context->session, chosenCert(context), flags, hashFlag, data,
                                           length, signature);
    KVLOG_D("%d", rc);
    return rc;
}

// Reports 0 whatever the closing step returned.
int KvVOZE_SignFinal(KvXGPKIContext* context, int flags) {
    KvXGPKI_Final(context, flags);
    return 0;
}

int internalFindMatchedKeyAndSign(KvXP11Session* session, KvXP11Object* cert, int flags, int hashFlag,
                                  const unsigned char* data, uint64_t length, char** signature) {
    KeyRecord key;
    KvXCryptHandle* handle = nullptr;
    int rc = findMatchedKey(session, cert, flags, &handle, &key.record);
    // Takes the handle before the error check so that it is freed on both paths. The raw pointer
    // stays usable below because the owner lives until the function returns.
    kvx_handle_ptr certHandle(handle);
    if (rc != 0) return rc;
    const unsigned long start = kvlog_time();
    rc = KvXP11Crypt_XSignData(session, handle, data, length, flags, hashFlag, key.record, signature);
    KVLOG_D("KvXP11Crypt_XSignData %d TimeCost:%lu", rc, kvlog_time() - start);
    return rc;
}

int internalFindMatchedKeyAndPureSign(KvXP11Session* session, KvXP11Object* cert, int flags, int hashFlag,
                                      const unsigned char* data, uint64_t length, char** signature) {
    KeyRecord key;
    // Null asks for no certificate handle, as the plain signature call below takes only the
    // session and the key.
    int rc = findMatchedKey(session, cert, flags, nullptr, &key.record);
    if (rc != 0) return rc;
    const unsigned long start = kvlog_time();
    // Here flags have already done their work in the key lookup; only hashFlag reaches the
    // signature itself.
    rc = KvXP11Crypt_XPureSign(session, data, length, hashFlag, signature, key.record);
    KVLOG_D("KvXP11Crypt_XPureSign %d TimeCost:%lu", rc, kvlog_time() - start);
    return rc;
}

int KvVOZE_Sign(const unsigned char* data, uint64_t length, const char* pin, int flags, int hashFlag, int,
                KvXCryptBlob* cert, char** signature) {
    return signOnce(data, length, pin, flags, hashFlag, cert, signature, internalFindMatchedKeyAndSign);
}

int KvVOZE_PureSign(const unsigned char* data, uint64_t length, const char* pin, int flags, int hashFlag, int,
                    KvXCryptBlob* cert, char** signature) {
    return signOnce(data, length, pin, flags, hashFlag, cert, signature, internalFindMatchedKeyAndPureSign);
}

int KvVOZE_VerifyPIN(const char* pin, int flags, int, int32_t* counter) {
    KvXGPKIContext context = {};
    int rc = KvXGPKI_Init(&context, 0);
    // When opening the token fails, or the PIN is null or empty, counter keeps the value the
    // caller had in it.
    if (rc == 0) rc = KvXGPKI_InitLogin(&context, pin, flags, 0, counter);
    KvXGPKI_Final(&context, 0);
    return rc;
}

// The session is not logged in first: the old PIN goes to the token within the change call itself.
int KvVOZE_ChangePIN(const char* oldPin, const char* newPin, int, int) {
    if (oldPin == nullptr || newPin == nullptr) return KVX_ERR_BAD_ARGUMENT;
    KvXGPKIContext context = {};
    int rc = KvXGPKI_Init(&context, 0);
    if (rc == 0)
        rc = static_cast<int>(
            KvXP11_ChangePin(&context.session, oldPin, std::strlen(oldPin), newPin, std::strlen(newPin)));
    KvXGPKI_Final(&context, 0);
    return rc;
}

int KvVOZE_GetSerialNumber(char* buffer) {
    if (buffer == nullptr) return KVX_ERR_BAD_ARGUMENT;
    KvXGPKIContext context = {};
    int rc = KvXGPKI_Init(&context, 0);
    CK_TOKEN_INFO info = {};
    if (rc == 0) rc = static_cast<int>(KvXP11_GetTokenInfo(&context.p11, &info));
    if (rc == 0) {
        // PKCS#11 gives the serial number as 16 characters padded with blanks and without a NUL,
        // so the end is found by stepping back over padding. "AB12" and twelve blanks give n = 4;
        // a field of padding alone gives 0. Blanks inside the number are kept.
        size_t n = kSerialChars;
        while (n > 0 && (info.serialNumber[n - 1] == ' ' || info.serialNumber[n - 1] == '\0' ||
                         info.serialNumber[n - 1] == 0xFF))
            --n;
        std::memcpy(buffer, info.serialNumber, n);
    }
    KvXGPKI_Final(&context, 0);
    return rc;
}

// The encryption certificate's key, logged in; the certificate as a crypto handle when asked.
static int openDecryption(KvXGPKIContext& context, const char* pin, int flags, KeyRecord& key,
                          KvXCryptHandle** cert = nullptr) {
    // Leaves the context open whatever the result, because the key and the session must remain
    // usable for the caller's decryption; both callers close it.
    int rc = KvXGPKI_Init(&context, 0);
    if (rc == 0)
        rc = KvXGPKI_GetCertKUENC(&context.session, flags, &context.chosen, &context.certs,
                                  &context.certCount);
    if (rc == 0 && chosenCert(&context) == nullptr) rc = KVGPKI_NO_CERT;
    // Comes before the key search because PKCS#11 shows private objects only to a logged-in
    // session. Unlike SignInit, this path logs in whatever KVGPKI_NO_LOGIN says.
    if (rc == 0) rc = KvXGPKI_InitLogin(&context, pin, flags, 0, nullptr);
    if (rc == 0) rc = findMatchedKey(&context.session, chosenCert(&context), flags, cert, &key.record);
    return rc;
}

int KvVOZE_Decrypt(const char* text, uint64_t length, const char* pin, int flags, int, KvXCryptBlob* out) {
    if (text == nullptr || length == 0 || out == nullptr) return KVX_ERR_BAD_ARGUMENT;
    KvXGPKIContext context = {};
    int rc;
    {
        // The inner block makes the key record and the certificate handle go away before
        // KvXGPKI_Final closes the token they came from.
        KeyRecord key;
        KvXCryptHandle* cert = nullptr;
        rc = openDecryption(context, pin, flags, key, &cert);
        kvx_handle_ptr certOwner(cert);
        if (rc == 0)
            rc = KvXP11Crypt_XDecrypt(&context.session, cert, text, static_cast<CK_ULONG>(length), flags, out,
                                      key.record);
    }
    KvXGPKI_Final(&context, 0);
    return rc;
}

int KvVOZE_RSADecrypt(const char* text, uint64_t length, const char* pin, int flags, int, unsigned char* out,
                      uint64_t* outLength) {
    if (text == nullptr || length == 0 || out == nullptr || outLength == nullptr) return KVX_ERR_BAD_ARGUMENT;
    KvXGPKIContext context = {};
    int rc;
    {
        KeyRecord key;
        rc = openDecryption(context, pin, flags, key);
        KvXCryptBlob cipher = {0, nullptr};
        // The page's text is decoded to raw cipher bytes here, after the login, so malformed text
        // is reported only once the PIN has been accepted.
        if (rc == 0) rc = KvXCrypt_Decode(text, length, &cipher, nullptr);
        // Carries the caller's buffer size into the call and the written length back out. A local
        // is used because CK_ULONG may differ in width from uint64_t, and so that a failure leaves
        // *outLength alone.
        CK_ULONG n = static_cast<CK_ULONG>(*outLength);
        if (rc == 0)
            rc = static_cast<int>(
                KvXP11_Decrypt(&context.session, &key.record, cipher.data, cipher.length, out, &n, 0));
        if (rc == 0) *outLength = n;
        KvXCryptFreeBlob(&cipher);
    }
    KvXGPKI_Final(&context, 0);
    return rc;
}

}  // extern "C"
