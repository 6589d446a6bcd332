// Transaction code on the card and the adapter's MAC over it, and the advanced-reader
// check with the decryption of the page's reader list. Key material is assembled per call
// from settings and wiped after use.
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvBlobWrapper.h"
#include "KvCryptOwners.h"
#include "KvXWebATMCard.h"
#include "KvXWebATMDialogs.h"
#include "SK.h"
#include "Secret.h"
#include "kvlog.h"

using Kalmora::wipe;
using KvWebATM::Answer;
using KvWebATM::exchange;

namespace KvWebATM {

// An unset variable reads as empty text, so callers can use the result without a null check. The
// pointer belongs to the environment and must not be freed or changed.
const char* setting(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

}  // namespace KvWebATM

namespace {

// With 5 header bytes and the closing length byte, the longest command is 257 bytes, the size of
// the array in sendTac.
constexpr int kMaxTacData = 251;
constexpr uint32_t kMaxSerial = 47;  // the serial buffer holds 48 bytes
constexpr uint32_t kMaxTac = 23;     // 46 hex digits in the 48-byte TAC buffer
constexpr uint32_t kMacOffset = 11;  // the MAC covers 8 answer bytes from here
// Size the caller's serial buffer must really have: it is cleared in full, however short the
// serial is. The same holds for the TAC and MAC sizes below.
constexpr size_t kSerialBuffer = 48;
constexpr size_t kTacBuffer = 48;
constexpr size_t kMacBuffer = 112;
constexpr unsigned kHashSha1 = 2;
constexpr unsigned kHashSha256 = 4;

// Shared with the rest of the card code. This file reads the connection status and the last status
// word from it and stores the result of the advanced-reader check.
KvWebATMState& S = kvWebATMState();

// The TAC command (P2 80, or 90 with the record write) around data of at most 251 bytes.
int sendTac(const unsigned char* data, int length, uint8_t p2, Answer& answer, const char* logFormat) {
    // Header 00 E2 10, then P2 and the data length. Callers must keep length within 0 to
    // kMaxTacData, as neither the array nor the one-byte length field can hold more.
    uint8_t apdu[5 + kMaxTacData + 1] = {0x00, 0xE2, 0x10, p2, static_cast<uint8_t>(length)};
    if (length) memcpy(apdu + 5, data, static_cast<size_t>(length));
    // The closing 00 is the expected-length byte that asks the card for an answer. It follows the
    // data directly, so 3 data bytes make a command of 9.
    apdu[5 + length] = 0x00;
    const uint32_t apduLength = 6 + static_cast<uint32_t>(length);
    int rc = exchange(apdu, apduLength, answer);
    KVLOG_DUMP(KVLOG_DEBUG, "GetTAC", apdu, apduLength);
    // logFormat must take exactly these arguments in this order: text, number, text, number, hex
    // number.
    kvlog(KVLOG_DEBUG, 0, logFormat, KVLOG_SOURCE, __LINE__, __func__, rc, S.guiSW12);
    // The status word describes a finished exchange, so it is translated only when the transfer
    // itself succeeded.
    if (rc) return rc;
    return SW12_TRAN(S.guiSW12);
}

int hash(unsigned hashId, const unsigned char* data, size_t length, KvBlobWrapper& digest) {
    KvXCryptHandle* handle = nullptr;
    const int initialized = KvXCrypt_HashInit(&handle, hashId);
    if (initialized) return initialized;
    int rc = KvXCrypt_HashUpdate(handle, data, length, 0);
    if (rc == 0) return KvXCrypt_HashFinal(handle, 0, digest.get());
    // Only a failed update frees the handle here; on success the handle goes on to
    // KvXCrypt_HashFinal.
    KvXCryptFreeHandle(handle);
    return rc;
}

// Decodes a hex setting of exactly the given length into out.
int hexSetting(const char* name, unsigned char* out, int length) {
    const char* text = KvWebATM::setting(name);
    unsigned char* bytes = nullptr;
    int n = 0;
    if (int rc = KvXCrypt_HexDecode(text, static_cast<int>(strlen(text)), &bytes, &n)) return rc;
    // Exact, not at least: a 32-byte key needs 64 hex digits. A shorter value would leave part of
    // the key unset, so it is refused and out is not written.
    int rc = n == length ? KVATM_OK : KVATM_ERR_BAD_ARGUMENT;
    if (rc == KVATM_OK) memcpy(out, bytes, static_cast<size_t>(n));
    // The decoded bytes are key material, so they are cleared before the buffer is released, for a
    // wrong length too.
    wipe(bytes, static_cast<size_t>(n));
    KvCryptMemFree(bytes);
    return rc;
}

// Runs init, update and final in one go for either direction, so that both share the buffer
// handling. Success leaves the raw result bytes in out; they are not text and may contain NULs.
int skCipher(bool decrypt, unsigned long mechanism, const unsigned char* key, unsigned long keyLength,
             const unsigned char* in, unsigned long inLength, std::string& out) {
    SK_CTX ctx;
    memset(&ctx, 0, sizeof ctx);  // a zero chain is the zero IV
    unsigned long rc = decrypt ? SK_DecryptInit(&ctx, mechanism, key, keyLength)
                               : SK_EncryptInit(&ctx, mechanism, key, keyLength);
    // Leaves room for padding: a 32-byte digest grows to 48 bytes under AES with padding and gets
    // 64 here.
    out.assign(inLength + 32, '\0');
    // Goes in as the room available and comes back as the bytes written, which is why the final
    // call writes at buffer + n.
    unsigned long n = out.size();
    auto* buffer = reinterpret_cast<unsigned char*>(out.data());
    if (rc == 0)
        rc = decrypt ? SK_DecryptUpdate(&ctx, in, inLength, buffer, &n)
                     : SK_EncryptUpdate(&ctx, in, inLength, buffer, &n);
    unsigned long last = out.size() - n;
    if (rc == 0)
        rc = decrypt ? SK_DecryptFinal(&ctx, buffer + n, &last) : SK_EncryptFinal(&ctx, buffer + n, &last);
    // The context was set up with the key, so it is cleared on success and failure alike, before
    // rc is looked at.
    wipe(&ctx, sizeof ctx);
    if (rc) {
        // A decryption that fails at the padding may already have written plain text, so the whole
        // buffer is cleared.
        wipe(out.data(), out.size());
        return KVATM_ERR_GENERAL;
    }
    out.resize(n + last);
    return KVATM_OK;
}

void copyMac(char* mac, const char* text) {
    // The MAC is optional for callers: null means it is not wanted. Otherwise at most 111
    // characters are copied, and the cleared byte after them ends the string.
    if (!mac) return;
    memset(mac, 0, kMacBuffer);
    memcpy(mac, text, std::min(strlen(text), kMacBuffer - 1));
}

}  // namespace

extern "C" {

// Hashes both inputs together with SHA-256, encrypts the digest with AES-CBC and encodes the
// result as text. On success *mac belongs to the caller, which releases it as the library's
// memory, as the kvx_mem_ptr owners below do.
int CreateMAC(const unsigned char* first, int firstLength, const unsigned char* second, int secondLength,
              char** mac) {
    // Null is accepted for an input of length 0. Negative lengths must be refused before the
    // casts, which would turn them into huge sizes.
    if (!mac || firstLength < 0 || secondLength < 0 || (!first && firstLength) || (!second && secondLength))
        return KVATM_ERR_BAD_ARGUMENT;
    std::string joined(static_cast<size_t>(firstLength) + static_cast<size_t>(secondLength), '\0');
    if (firstLength) memcpy(joined.data(), first, static_cast<size_t>(firstLength));
    if (secondLength) memcpy(joined.data() + firstLength, second, static_cast<size_t>(secondLength));
    KvBlobWrapper digest;
    int rc = hash(kHashSha256, reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    wipe(joined.data(), joined.size());
    if (rc) return rc;
    unsigned char a[32], b[32], key[32];
    rc = hexSetting("KALMORA_MAC_AKEY", a, 32);
    if (rc == KVATM_OK) rc = hexSetting("KALMORA_MAC_BKEY", b, 32);
    // The key is the XOR of two settings, so both are needed to form it. The loop does not run at
    // all if either failed to load.
    for (int i = 0; rc == KVATM_OK && i < 32; ++i) key[i] = a[i] ^ b[i];
    std::string cipher;
    if (rc == KVATM_OK)
        rc = skCipher(false, SK_CKM_AES_CBC_PAD, key, sizeof key, digest.c_str(), digest.length(), cipher);
    // Runs before rc is checked, so key parts do not stay on the stack after a failed step either.
    wipe(a, sizeof a);
    wipe(b, sizeof b);
    wipe(key, sizeof key);
    wipe(digest->data, digest.length());
    if (rc) return rc;
    KvBlobWrapper text;
    rc = KvXCrypt_Encode(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), text.get(),
                         nullptr);
    if (rc) return rc;
    *mac = reinterpret_cast<char*>(text.release());
    return KVATM_OK;
}

// Sends the request and takes the answer apart: a length byte, the serial, two bytes of TAC
// length, the TAC. The serial is handed out as it came, the TAC as hex; the MAC is made only when
// a nonce is given.
int KvWebATM_DoGetTAC(const unsigned char* compose, int length, int unused, char* serial, char* tac,
                      char* mac, const unsigned char* nonce, int nonceLength) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    if (length >= kMaxTacData + 1) return KVATM_ERR_BUFFER_TOO_SMALL;
    if (length < 0 || (!compose && length) || !serial || !tac) return KVATM_ERR_BAD_ARGUMENT;
    Answer answer;
    if (int rc = sendTac(compose, length, 0x80, answer, "%s %d %s GetTAC rtn = %d , uiSW12 = %X")) return rc;
    // An empty answer counts as success and leaves serial, tac and mac untouched, so callers
    // should clear them beforehand.
    if (answer.length == 0) return KVATM_OK;
    // The lengths come from the card: they must lie inside its answer and our buffers.
    const uint8_t* a = answer.bytes;
    const uint32_t n = a[0];
    // n + 3 counts the length byte, the serial and the two TAC length bytes. It must hold before
    // those two bytes are read in the next step.
    if (n > kMaxSerial || n + 3 > answer.length) return KVATM_ERR_GENERAL;
    // High byte first: 00 08 means 8. With a serial of 8 bytes these are a[9] and a[10], and the
    // TAC starts at a[11], which is kMacOffset.
    const uint32_t t = static_cast<uint32_t>(a[n + 1]) << 8 | a[n + 2];
    if (t > kMaxTac || n + 3 + t > answer.length) {
        KVLOG_E("TAC answer of %u bytes declares serial %u and TAC %u", answer.length, n, t);
        return KVATM_ERR_GENERAL;
    }
    char* tacText = nullptr;
    int tacLength = 0;
    // Without a TAC tacText stays null and tacLength 0, and tac becomes an empty string further
    // down.
    if (t) {
        if (int rc = KvXCrypt_HexEncode(a + n + 3, static_cast<int>(t), &tacText, &tacLength)) return rc;
    }
    // Takes over the hex text, so each return from here on releases it.
    kvx_mem_ptr<char> tacOwner(tacText);
    KVLOG_D("KvXCAPI_HexEncode End TAClen %d TAC %s", tacLength, tacText ? tacText : "");
    int rc = KVATM_OK;
    if (nonce && nonceLength > 0) {
        char* macText = nullptr;
        // The MAC reads bytes 11 to 18, so the answer needs at least 19. This offset is fixed and
        // does not move with the serial's length.
        rc = answer.length >= kMacOffset + 8 ? CreateMAC(nonce, nonceLength, a + kMacOffset, 8, &macText)
                                             : KVATM_ERR_GENERAL;
        kvx_mem_ptr<char> macOwner(macText);
        KVLOG_D("MAC %s", macText ? macText : "");
        if (rc == KVATM_OK) {
            copyMac(mac, macText);
            KVLOG_D("cstrMAC");
        }
    }
    // Reached after a MAC failure as well: serial and TAC are still delivered, and rc reports the
    // MAC error. Clearing the buffers first also ends both strings.
    memset(serial, 0, kSerialBuffer);
    memcpy(serial, a + 1, n);
    KVLOG_D("cstrSN");
    memset(tac, 0, kTacBuffer);
    if (tacLength) memcpy(tac, tacText, static_cast<size_t>(tacLength));
    KVLOG_D("cstrTSAC");
    return rc;
}

// Unlike KvWebATM_DoGetTAC this does not take the answer apart: the caller gets all of it as hex,
// and the MAC is added on top when there is a nonce.
int KvWebATM_GetTACEx(const unsigned char* request, int length, int unused, char** answerText,
                      int* answerLength, char* mac, const unsigned char* nonce, int nonceLength) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    // Measured before a closing NUL is dropped, so 251 text bytes plus NUL are refused, while 250
    // plus NUL are sent as 250.
    if (length >= kMaxTacData + 1) return KVATM_ERR_BUFFER_TOO_SMALL;
    if (length < 0 || (!request && length) || !answerText || !answerLength) return KVATM_ERR_BAD_ARGUMENT;
    // A request handed over as text may carry its closing NUL: it is not card data.
    if (length > 0 && request[length - 1] == '\0') --length;
    Answer answer;
    if (int rc = sendTac(request, length, 0x80, answer, "%s %d %s GetTAC rtn = %d , uiSW12 = %X")) return rc;
    if (answer.length == 0) return KVATM_OK;
    char* hex = nullptr;
    int hexLength = 0;
    if (int rc = KvXCrypt_HexEncode(answer.bytes, static_cast<int>(answer.length), &hex, &hexLength))
        return rc;
    *answerText = hex;
    *answerLength = hexLength;
    // The hex answer has been handed over by now. If a MAC step below fails, the result is
    // non-zero, yet the caller still owns *answerText and must release it.
    if (!nonce || nonceLength <= 0) return KVATM_OK;
    if (answer.length < kMacOffset + 8) return KVATM_ERR_GENERAL;
    char* macText = nullptr;
    int rc = CreateMAC(nonce, nonceLength, answer.bytes + kMacOffset, 8, &macText);
    kvx_mem_ptr<char> macOwner(macText);
    KVLOG_D("MAC %s", macText ? macText : "");
    if (rc == KVATM_OK) {
        copyMac(mac, macText);
        KVLOG_D("cstrMAC");
    }
    return rc;
}

// Shared body of the two exported calls below, which differ in P2 and the log text. It makes no
// MAC.
static int getTacText(const unsigned char* request, int length, char** answerText, int* answerLength,
                      uint8_t p2, const char* logFormat) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    if (length >= kMaxTacData + 1) return KVATM_ERR_BUFFER_TOO_SMALL;
    if (length < 0 || (!request && length) || !answerText || !answerLength) return KVATM_ERR_BAD_ARGUMENT;
    if (length > 0 && request[length - 1] == '\0') --length;
    Answer answer;
    if (int rc = sendTac(request, length, p2, answer, logFormat)) return rc;
    // Success without output: the two results keep their old values, so the caller should preset
    // them.
    if (answer.length == 0) return KVATM_OK;
    // The hex buffer goes straight to the caller, who owns it from then on.
    return KvXCrypt_HexEncode(answer.bytes, static_cast<int>(answer.length), answerText, answerLength);
}

int KvWebATM_GetTAC(const unsigned char* request, int length, int unused, char** answerText,
                    int* answerLength) {
    return getTacText(request, length, answerText, answerLength, 0x80,
                      "%s %d %s GetTAC rtn = %d , uiSW12 = %X");
}

int KvWebATM_WRITE_RECORD_W_SNUM_TAC(const unsigned char* request, int length, int unused, char** answerText,
                                     int* answerLength) {
    return getTacText(request, length, answerText, answerLength, 0x90,
                      "%s %d %s GetTAC rtn = %d , guiSW12 = %X");
}

int KvWebATM_VerifyPINEx_GetTAC(int unused) {
    // A built-in request of processing code 2590 with all-zero fields.
    static const char kSample[] = "2590000000000000000000000000000000000000000000000000000000000000";
    static_assert(sizeof kSample == 65, "the sample request holds 64 bytes");
    // 5 header bytes, 64 data bytes (0x40) and one more, which the initializer leaves at zero as
    // the expected-length byte.
    uint8_t apdu[70] = {0x00, 0xE2, 0x10, 0x80, 0x40};
    // Copies 64 of the 65 bytes, leaving out the literal's NUL.
    memcpy(apdu + 5, kSample, 64);
    Answer answer;
    int rc = exchange(apdu, sizeof apdu, answer);
    KVLOG_D("sendRawAPDU rtn = %d , uiSW12 = %X", rc, S.guiSW12);
    // Only the outcome is returned; the card's answer is dropped.
    return rc ? rc : SW12_TRAN(S.guiSW12);
}

// Derives a key from the two class texts and settings, then decrypts with triple DES. On success
// *plain is a block the caller releases with KvCryptMemFree.
int KvWebATM_DecryptMessage(const char* classId, const char* className, const unsigned char* cipher,
                            unsigned long length, int unused, char** plain) {
    if (!classId || !className || !cipher || !plain) return KVATM_ERR_BAD_ARGUMENT;
    std::string joined = std::string(classId) + KvWebATM::setting("KALMORA_ATM_ADV_INFIX") + className;
    // Cut to 63 bytes before hashing. The encrypting side must cut the same way, or longer texts
    // lead to another digest and so to another key.
    if (joined.size() > 63) joined.resize(63);
    KvBlobWrapper digest;
    int rc = hash(kHashSha1, reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    wipe(joined.data(), joined.size());
    if (rc) return rc;
    KvBlobWrapper keyText;
    // The digest's encoded text, not its raw bytes, serves as the password for the key derivation.
    rc = KvXCrypt_EncodeEx(digest.c_str(), digest.length(), keyText.get(), nullptr);
    wipe(digest->data, digest.length());
    if (rc) return rc;
    // 24 bytes are the three 8-byte keys of triple DES.
    unsigned char salt[8], key[24];
    rc = hexSetting("KALMORA_ATM_ADV_SALT", salt, sizeof salt);
    if (rc == KVATM_OK)
        rc = KvXCrypt_ByteToKey(reinterpret_cast<const char*>(keyText.c_str()),
                                static_cast<int>(keyText.length()), salt, sizeof salt, 1, KVX_KDF_PBKDF2, key,
                                sizeof key, nullptr, 0);
    wipe(keyText->data, keyText.length());
    std::string text;
    if (rc == KVATM_OK) rc = skCipher(true, SK_CKM_DES3_CBC_PAD, key, sizeof key, cipher, length, text);
    wipe(key, sizeof key);
    if (rc) return rc;
    auto* block = static_cast<char*>(KvCryptMemAlloc(text.size() + 1));
    if (!block) return KVATM_ERR_MEMORY;
    memcpy(block, text.data(), text.size());
    *plain = block;
    return KVATM_OK;
}

// Decides whether the reader is on the page's encrypted list and, if not, runs the dialogs the
// flags ask for. The return value is only 1 or 0 for advanced; the result code goes to *code,
// which may be null.
int KvWebATM_CheckAdvReader(const char* reader, const char* list, const char* classId, const char* className,
                            int flags, int replugSeconds, int* code) {
    // Stays KVATM_ERR_GENERAL when no list is given and no dialog replaces it.
    int rc = KVATM_ERR_GENERAL;
    bool advanced = false;
    std::string plain;
    bool decrypted = false;
    if (list && *list) {
        KvBlobWrapper cipher;
        rc = KvXCrypt_Decode(list, strlen(list), cipher.get(), nullptr);
        KVLOG_D("KvXCrypt_Decode rtn = %d", rc);
        char* text = nullptr;
        if (rc == KVATM_OK) {
            rc = KvWebATM_DecryptMessage(classId, className, cipher.c_str(), cipher.length(), 0, &text);
            KVLOG_D("DecryptMessage rtn = %d", rc);
        }
        if (rc == KVATM_OK) {
            plain = text;
            decrypted = true;
        }
        KvCryptMemFree(text);
    }
    // Goes on when the list was decrypted or none was given. A list that could not be decoded or
    // decrypted skips the dialogs, and its error is what *code reports.
    if (rc == KVATM_OK || !(list && *list)) {
        if (decrypted && reader) {
            size_t at = 0;
            // The bound includes plain.size(), so a list ending in ';' yields one last empty
            // fragment, which the test below passes over.
            while (!advanced && at <= plain.size()) {
                size_t end = plain.find(';', at);
                std::string fragment =
                    plain.substr(at, end == std::string::npos ? std::string::npos : end - at);
                // A fragment need only occur somewhere in the reader's name: the list "ABC;XYZ"
                // matches "My XYZ 0" by its second fragment. Empty fragments are skipped because
                // strstr finds an empty string in any name.
                if (!fragment.empty() && strstr(reader, fragment.c_str())) advanced = true;
                if (end == std::string::npos) break;
                at = end + 1;
            }
        }
        // A listed reader needs neither the captcha nor the re-plug, so the bits for both are
        // cleared and the two steps below fall away.
        if (advanced) flags &= ~(0x8000 | 0x10000 | 0x20000);
        bool stop = false;
        if (flags & 0x8000) {
            int captcha = UI_CaptchaDlg(flags, 1, 0);
            // A failed or cancelled captcha becomes the result and prevents the re-plug dialog; a
            // passed one leaves rc as it was.
            if (captcha) {
                rc = captcha;
                stop = true;
            }
        }
        // Tests the same flags as DetectReplugDlg. Without this test its refusal would overwrite
        // rc with KVATM_ERR_GENERAL although no detection was asked for.
        if (!stop && !(flags & 0x800000) && (flags & (0x10000 | 0x20000))) {
            rc = DetectReplugDlg(flags, KvPrepareDeviceDetect(flags, replugSeconds));
            KVLOG_D("rtn = %d", rc);
        }
    }
    if (code) *code = rc;
    // Written on each call, also after an error, so the shared state does not keep the verdict on
    // an earlier reader.
    S.gisAdvReader = advanced;
    return advanced ? 1 : 0;
}

}  // extern "C"
