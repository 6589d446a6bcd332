// BackEnd and the display-text step. AES comes from OpenSSL (no cipher of our own); the pad
// rule and the Base64 reading are the program's own, since they decide which texts pass.
#include "backend.h"

#include <QByteArray>
#include <QDebug>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "DialogResult.h"
#include "Language.h"

// Written by KvQBHO__sendString once the display text has decrypted, and read by windows through
// BackEnd::getCountDownTime.
int CountDownTime = 300;

namespace {

constexpr int DefaultCountDown = 300;
constexpr int kBadKey = 5001;
constexpr int kBadData = 5002;

// The sample transfer text that windows show while no display text was set.
const char SampleText[] =
    "付款日期：2016.02.15\n付款戶名：XXXXXXXXXXXXXX\n付款帳號：1234567890123\n付款金額：TWD1000000000.00\n"
    "收款人銀行：測試銀行東西南北路分行3039234\n收款人帳號：非約定892374923749823749\n收款人統編：09809820743"
    "\n"
    "收款人戶名：高麗菜\n參考手續費：0."
    "00\n全形數字測試：０１２３４５６７８９\n測試行1\n測試行2\n測試行3\n測試行4\n"
    "測試行5\n1Truth2is3a4handsome5guy6\n";

// Answers -1 for a character that is no hex digit, which fromHexSetting takes as the end of the
// setting.
int hexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A build setting given as hex text (the key and the IV).
QByteArray fromHexSetting(const char* text) {
    QByteArray bytes;
    // Works in whole pairs and stops at the first bad one: "0A1" gives the single byte 0x0A.
    // Testing text[i] first keeps text[i + 1] from being read past the terminator.
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        int high = hexNibble(text[i]), low = hexNibble(text[i + 1]);
        if (high < 0 || low < 0) break;
        bytes.append(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// Values run from 0 to 63; 64 marks everything outside the alphabet, "=" included, and ends the
// scan in Base64Decode.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 64;
}

bool isBlank(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

}  // namespace

const char* const BuiltInDisplayText = KALMORA_DISPLAY_TEXT;

// Works in two passes: the first counts the data characters up to the first foreign one and checks
// how the text ends, the second decodes exactly that many. Blanks are skipped in both.
int Base64Decode(const char* in, long length, unsigned char* out, unsigned long* outLength, long* consumed) {
    const auto* text = reinterpret_cast<const unsigned char*>(in);
    long n = 0, i = 0;
    for (; i < length; ++i) {
        if (isBlank(text[i])) continue;
        if (base64Value(text[i]) == 64) break;
        ++n;
    }
    if (i < length) {
        // The scan ended at a character outside the alphabet: only "=" may close a short group.
        if (n == 0 || n % 4 == 1) return QCode::kBadArgument;
        if (n % 4 != 0 && text[i] != '=') return QCode::kBadArgument;
    }
    if (consumed) *consumed = length;
    if (!out) {
        // Three bytes per started group of four: 8 data characters need 6 bytes.
        *outLength = static_cast<unsigned long>(3 * ((n + 3) / 4));
        return 0;
    }
    unsigned long written = 0;
    unsigned value = 0;
    int held = 0;
    // Counting up to n stops the loop before the "=" signs, so base64Value never yields 64 here.
    for (long j = 0, seen = 0; j < length && seen < n; ++j) {
        if (isBlank(text[j])) continue;
        value = (value << 6) | static_cast<unsigned>(base64Value(text[j]));
        ++seen;
        // Four characters of 6 bits fill 24 bits, which leave as three bytes, highest first.
        if (++held == 4) {
            out[written++] = static_cast<unsigned char>(value >> 16);
            out[written++] = static_cast<unsigned char>(value >> 8);
            out[written++] = static_cast<unsigned char>(value);
            value = 0;
            held = 0;
        }
    }
    // Three characters hold 18 bits, and the lowest 2 are dropped: "TWE=" collects 79236, which
    // gives 77 and 97, the bytes of "Ma".
    if (held == 3) {
        out[written++] = static_cast<unsigned char>(value >> 10);
        out[written++] = static_cast<unsigned char>(value >> 2);
    } else if (held == 2) {
        // Two characters hold 12 bits, and the lowest 4 are dropped: "TQ==" collects 1232, which
        // gives 77, the byte of "M".
        out[written++] = static_cast<unsigned char>(value >> 4);
    } else if (held == 1) {
        out[written++] = static_cast<unsigned char>((value << 2) | 4);
    }
    *outLength = written;
    return 0;
}

// The key length in bytes picks the AES size. *out and *outLength are written only on success, so
// a caller must not read or free them after an error code.
int AESDecrypt(const unsigned char* key, unsigned keyLength, const unsigned char* in, int inLength,
               unsigned char** out, unsigned* outLength, int pad, int mode) {
    const EVP_CIPHER* cipher = nullptr;
    switch (keyLength) {
        case 16:
            cipher = mode == 1 ? EVP_aes_128_cbc() : mode == 2 ? EVP_aes_128_cfb128() : EVP_aes_128_ecb();
            break;
        case 24:
            cipher = mode == 1 ? EVP_aes_192_cbc() : mode == 2 ? EVP_aes_192_cfb128() : EVP_aes_192_ecb();
            break;
        case 32:
            cipher = mode == 1 ? EVP_aes_256_cbc() : mode == 2 ? EVP_aes_256_cfb128() : EVP_aes_256_ecb();
            break;
        default:
            return kBadKey;
    }
    // Whole blocks are demanded in every mode, CFB included. A length of 0 passes and ends as an
    // empty result.
    if (inLength < 0 || inLength % 16 != 0) return kBadData;
    QByteArray iv = fromHexSetting(KALMORA_DISPLAY_IV);
    // CBC and CFB read a full 16-byte IV through the bare pointer, so a longer setting is cut to
    // that size.
    iv.resize(16);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    // OpenSSL may write up to one block more than it was given, hence the 16 spare bytes.
    std::unique_ptr<unsigned char[]> plain(new unsigned char[static_cast<size_t>(inLength) + 16]);
    int length = 0, last = 0;
    // OpenSSL's own padding check is switched off, because the pad is removed by hand below. Any
    // failing step ends the chain as kBadData.
    if (!context ||
        !EVP_DecryptInit_ex(context.get(), cipher, nullptr, key,
                            reinterpret_cast<const unsigned char*>(iv.data())) ||
        !EVP_CIPHER_CTX_set_padding(context.get(), 0) ||
        !EVP_DecryptUpdate(context.get(), plain.get(), &length, in, inLength) ||
        !EVP_DecryptFinal_ex(context.get(), plain.get() + length, &last))
        return kBadData;
    length += last;
    if ((pad & 1) && length > 0) {
        // The last byte, read signed, is the pad length; the other pad bytes are not compared.
        int padLength = static_cast<signed char>(plain[static_cast<size_t>(length - 1)]);
        // Bytes from 0x80 up read as negative and are refused, as is 17; 0 passes and removes
        // nothing. A last byte of 5 turns 32 bytes into 27. At least one block is present here, so
        // the length cannot drop below 0.
        if (padLength > 16 || padLength < 0) return kBadData;
        length -= padLength;
    }
    // The extra byte keeps the request above zero, since malloc(0) may answer null and an empty
    // result would then look like a failure.
    auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!block) return kBadData;
    std::memcpy(block, plain.get(), static_cast<size_t>(length));
    // A plain memset just before the release could be optimised away; this call is not.
    OPENSSL_cleanse(plain.get(), static_cast<size_t>(inLength) + 16);
    *out = block;
    *outLength = static_cast<unsigned>(length);
    return 0;
}

// Runs Base64Decode, then AESDecrypt, and leaves the outcome in ErrorCode. A text that fails
// either step changes neither CountDownTime nor DisplayData; an empty one clears DisplayData.
int KvQBHO__sendString(const QString& input, int seconds) {
    if (input.isEmpty()) {
        DisplayData.clear();
        ErrorCode = QCode::kBadArgument;
        return ErrorCode;
    }
    QString text = input;
    text.remove('\n');
    QByteArray bytes = text.toUtf8();
    // Four characters give at most three bytes, so a buffer of the text's own size is enough
    // without a first sizing call.
    QByteArray decoded(bytes.size() + 1, '\0');
    unsigned long decodedLength = 0;
    ErrorCode = Base64Decode(bytes.constData(), text.size(), reinterpret_cast<unsigned char*>(decoded.data()),
                             &decodedLength, nullptr);
    if (ErrorCode != 0) return ErrorCode;
    QByteArray key = fromHexSetting(KALMORA_DISPLAY_KEY);
    unsigned char* plain = nullptr;
    unsigned plainLength = 0;
    ErrorCode =
        AESDecrypt(reinterpret_cast<const unsigned char*>(key.constData()), static_cast<unsigned>(key.size()),
                   reinterpret_cast<const unsigned char*>(decoded.constData()),
                   static_cast<int>(decodedLength), &plain, &plainLength, 1, 1);
    // Comes before the result is looked at, so the key bytes are overwritten on failure too.
    key.fill('\0');
    if (ErrorCode != 0) return ErrorCode;
    // The plain text has no use beyond proving that the text decrypts.
    std::free(plain);
    // Empty data becomes a lone line feed here, so after a success getDisplayData no longer falls
    // back to the sample.
    if (!DisplayData.endsWith('\n')) DisplayData += '\n';
    CountDownTime = seconds > 0 ? seconds : DefaultCountDown;
    return ErrorCode;
}

int KvQBHO_sendString(const char* text, int seconds, int) {
    // Null becomes an empty text, which is answered with kBadArgument.
    return KvQBHO__sendString(text ? QString::fromLocal8Bit(text) : QString(), seconds);
}

QString BackEnd::getDisplayData() {
    return DisplayData.isEmpty() ? QString::fromUtf8(SampleText) : DisplayData;
}

int BackEnd::getCountDownTime() {
    // Guards against a zero or negative value, since CountDownTime is a global that other code can
    // set.
    return CountDownTime > 0 ? CountDownTime : DefaultCountDown;
}

// Overwrites the same ErrorCode that the language and display-text steps store, so the last writer
// wins.
void BackEnd::setErrorCode(int inputErrorCode) {
    ErrorCode = inputErrorCode;
}

QString BackEnd::getLanguage() {
    return Language;
}
