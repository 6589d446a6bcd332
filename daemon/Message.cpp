// Message envelope between the daemon and its monitor, hex SHA digests on mbed TLS,
// and the receiver controls. No transport exists, so nothing is ever sent or received.
#include "Message.h"

#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Console.h"
#include "Tool.h"
#include "ToolFile.h"
#include "ToolText.h"

namespace {

// Makes, serialises, checks and releases message records. One getKalmoraMessage() stamps the
// current time and computes the hash; the other takes both from JSON, so that verifyMessage() can
// recompute the hash and compare. Both cut the time text into four parts at kTimeCuts;
// joinedTime() puts them together again for the hash, the JSON form and the age check. A record
// owns its texts and goes back through KalmoraMessageFinal(), which the failure paths use for
// half-made records too.
constexpr const char* kSource = "Message";

// The time text is cut at these character positions into the four time parts.
constexpr size_t kTimeCuts[5] = {0, 3, 7, 11, 16};

KalmoraMessageCallback StartFunction = nullptr;
KalmoraMessageCallback StopFunction = nullptr;
KalmoraMessageCallback RestartFunction = nullptr;
KalmoraMessageCallback FinalFunction = nullptr;
bool* MessageLock = nullptr;
std::thread threadLock;  // the receiver thread; never started without a transport

const unsigned char* bytesOf(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}

// Characters [begin, end) of text, clamped to its length so that a short text gives empty parts.
char* cutPart(const char* text, size_t begin, size_t end) {
    // The text 12345 cut at [3, 7) is clamped to [3, 5) and gives 45; [7, 11) becomes [5, 5) and
    // gives an empty part.
    const size_t length = std::strlen(text);
    return getRangeValue(text, std::min(begin, length), std::min(end, length));
}

// 0123456789ABCDEF becomes 012, 3456, 789A and BCDEF. On failure the parts already made stay in
// the record, so the caller must release it with KalmoraMessageFinal().
bool cutTimeParts(KalmoraMessage* message, const char* timeText) {
    char** parts[4] = {&message->TimeValue1, &message->TimeValue2, &message->TimeValue3,
                       &message->TimeValue4};
    for (int i = 0; i < 4; ++i) {
        *parts[i] = cutPart(timeText, kTimeCuts[i], kTimeCuts[i + 1]);
        if (!*parts[i]) return false;
    }
    return true;
}

std::string orNull(const char* text) {
    // Building a std::string from null is undefined. A missing Instruction therefore enters the
    // hash as the text (null), both when the hash is made and when it is checked.
    return text ? text : "(null)";
}

std::string joinedTime(const KalmoraMessage* message) {
    return orNull(message->TimeValue1) + orNull(message->TimeValue2) + orNull(message->TimeValue3) +
           orNull(message->TimeValue4);
}

// A zero-filled record, so that KalmoraMessageFinal can release a half-made one.
KalmoraMessage* newRecord() {
    auto record = Kalmora::make_c_unique<KalmoraMessage>(1);
    if (!record) return nullptr;
    std::memset(record.get(), 0, sizeof(KalmoraMessage));
    return record.release();
}

std::string hexOf(unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", value);
    return text;
}

// Upper-case hex of a one-shot digest of the text's bytes; NULL for NULL.
template <size_t Length, typename Digest>
char* hexDigest(const char* text, Digest digest) {
    if (!text) return nullptr;
    unsigned char out[64];  // room for the largest digest: mbed TLS takes 64-byte outputs
    if (digest(bytesOf(text), std::strlen(text), out) != 0) return nullptr;
    // Only the first Length bytes belong to the digest: SHA-384 fills 48 of the 64 and gives 96
    // digits.
    return StringToHex(out, Length);
}

}  // namespace

char* StringToHex(const unsigned char* bytes, unsigned long count) {
    if (!bytes) return nullptr;
    return HexEncode(bytes, count);
}

char* SHA512(const char* text) {
    return hexDigest<64>(text, [](const unsigned char* in, size_t n, unsigned char* out) {
        return mbedtls_sha512_ret(in, n, out, 0);
    });
}

char* SHA384(const char* text) {
    return hexDigest<48>(text, [](const unsigned char* in, size_t n, unsigned char* out) {
        // The last argument 1 selects SHA-384 instead of SHA-512; in SHA224() it selects SHA-224
        // instead of SHA-256 in the same way.
        return mbedtls_sha512_ret(in, n, out, 1);
    });
}

char* SHA256(const char* text) {
    return hexDigest<32>(text, [](const unsigned char* in, size_t n, unsigned char* out) {
        return mbedtls_sha256_ret(in, n, out, 0);
    });
}

char* SHA224(const char* text) {
    return hexDigest<28>(text, [](const unsigned char* in, size_t n, unsigned char* out) {
        return mbedtls_sha256_ret(in, n, out, 1);
    });
}

char* SHA1(const char* text) {
    return hexDigest<20>(text, [](const unsigned char* in, size_t n, unsigned char* out) {
        return mbedtls_sha1_ret(in, n, out);
    });
}

KalmoraMessage* getKalmoraMessage(const char* from, const char* to, const char* instruction,
                                  const char* message) {
    if (!from || !to || !message) return nullptr;
    KalmoraMessage* record = newRecord();
    if (!record) return nullptr;
    record->From = newMem(from);
    record->To = newMem(to);
    record->Instruction = newMem(instruction);
    record->Message = newMem(message);
    auto timeText = Kalmora::to_c_unique(getTimeValueStr());
    // A null Instruction copy is a failure only when the caller gave an instruction, since that
    // field is optional.
    bool complete = record->From && record->To && record->Message && (!instruction || record->Instruction) &&
                    timeText && cutTimeParts(record, timeText.get());
    if (complete) {
        // Comes last because the hash covers the other fields and the time parts.
        record->HashValue = getKalmoraMessageHash(record);
        complete = record->HashValue != nullptr;
    }
    if (KALMORA_ALLOC_FAILED(complete)) {
        KalmoraMessageFinal(record);
        return nullptr;
    }
    return record;
}

KalmoraMessage* getKalmoraMessage(const char* json) {
    if (!json) return nullptr;
    KalmoraMessage* record = newRecord();
    if (!record) return nullptr;
    record->From = getJsonCharValue(json, "From");
    record->To = getJsonCharValue(json, "To");
    record->Instruction = getJsonCharValue(json, "Instruction");
    record->Message = getJsonCharValue(json, "Message");
    record->HashValue = getJsonCharValue(json, "HashValue");
    char timeText[20] = {0};
    auto timeValue = Kalmora::to_c_unique(getJsonCharValue(json, "TimeValue"));
    ArrayCopy(timeText, sizeof timeText, timeValue.get());
    // Only a failed cut rejects the envelope here. Fields whose lookup gave null stay null, so
    // code that uses the record must allow for that.
    if (KALMORA_ALLOC_FAILED(cutTimeParts(record, timeText))) {
        KalmoraMessageFinal(record);
        return nullptr;
    }
    return record;
}

char* getKalmoraMessageHash(const KalmoraMessage* message) {
    if (!message) return nullptr;
    // Sender and checker must join the fields identically, so order and separator are part of the
    // message format. From A, To B, Instruction C and Message D give AB, the time characters, a
    // CR, then CD. HashValue itself stays out.
    const std::string input = orNull(message->From) + orNull(message->To) + joinedTime(message) + "\r" +
                              orNull(message->Instruction) + orNull(message->Message);
    return SHA512(input.c_str());
}

char* KalmoraMessageToJson(const KalmoraMessage* message) {
    // Stricter than getKalmoraMessage(): an envelope without Instruction can be made and hashed
    // but has no JSON form.
    if (!message || !message->From || !message->To || !message->Instruction || !message->Message ||
        !message->HashValue)
        return nullptr;
    const std::string timeValue = joinedTime(message);
    // Values go in unescaped: the envelope carries only texts of our own programs.
    const char* format =
        "{\"From\":\"%s\", \"To\":\"%s\", \"Instruction\":\"%s\", \"Message\":\"%s\", \"TimeValue\":\"%s\", "
        "\"HashValue\":\"%s\"}";
    // This pass only measures. The second call must take the same format and arguments, or the
    // text may no longer fit the block.
    const int length = std::snprintf(nullptr, 0, format, message->From, message->To, message->Instruction,
                                     message->Message, timeValue.c_str(), message->HashValue);
    if (length < 0) return nullptr;
    char* json = newMemSize(static_cast<unsigned long>(length) + 1);
    if (!json) return nullptr;
    std::snprintf(json, static_cast<size_t>(length) + 1, format, message->From, message->To,
                  message->Instruction, message->Message, timeValue.c_str(), message->HashValue);
    return json;
}

bool verifyMessage(const KalmoraMessage* message) {
    if (!message) return false;
    const std::string joined = joinedTime(message).substr(0, 16);
    auto padded = Kalmora::to_c_unique(PaddingWith(joined.c_str(), 16, ' '));
    if (!padded) return false;
    unsigned long long messageTime = 0;
    // Each part moves up four bits for every digit after it: 13, 9, 5 and 0 digits. So 012, 3456,
    // 789A and BCDEF rebuild 0x0123456789ABCDEF.
    constexpr int shifts[4] = {52, 36, 20, 0};
    for (int i = 0; i < 4; ++i) {
        auto piece = Kalmora::to_c_unique(cutPart(padded.get(), kTimeCuts[i], kTimeCuts[i + 1]));
        if (!piece) return false;
        messageTime |= static_cast<unsigned long long>(charToLong(piece.get(), 16)) << shifts[i];
    }
    // With now at 102, a message from 100 passes with a difference of 2 and one from 99 fails with
    // 3. One from 103 wraps to 18446744073709551615 and fails too.
    const unsigned long long now = static_cast<unsigned long long>(getTimeValue());
    // Unsigned, so that a message dated ahead of our clock counts as very old.
    if (now - messageTime <= 2) {
        auto hash = Kalmora::to_c_unique(getKalmoraMessageHash(message));
        // A missing hash on either side counts as a mismatch and never reaches strcmp(). The
        // comparison is case-sensitive, so a hash in lower-case digits fails.
        const bool same = hash && message->HashValue && std::strcmp(hash.get(), message->HashValue) == 0;
        showWarningState("KalmoraMessage verify state: ", same, "Success", "Fail");
        return same;
    }
    printfColorWarningLine("KalmoraMessage now time value: ", hexOf(now).c_str());
    printfColorWarningLine("KalmoraMessage message time value: ", hexOf(messageTime).c_str());
    printfColorWarningLine("KalmoraMessage verify fail: ", "Replay attack");
    return false;
}

void KalmoraMessageFinal(KalmoraMessage* message) {
    if (!message) return;
    char* members[] = {message->From,       message->To,         message->Instruction,
                       message->Message,    message->TimeValue1, message->TimeValue2,
                       message->TimeValue3, message->TimeValue4, message->HashValue};
    // free() ignores null, so half-made records can pass through here. An owned text added to the
    // record must join this list, or it leaks.
    for (char* member : members) std::free(member);
    std::free(message);
}

// Null arguments are reported but do not end the call, so one call can print several reports
// before the final failure line.
bool sendIPCMsg(const char* from, const char* to, const char* instruction, const char* message) {
    // Fixed line numbers: the ones log readers know for these reports, not this file's.
    if (!from) reportNullArgument("kcstrInputFrom", kSource, 311);
    if (!to) reportNullArgument("kcstrInputTo", kSource, 312);
    if (checkNoValue(instruction)) printfColorWarningLine("", "Instruction is empty");
    showErrorState("Send message final result: ", false, "Success", "Fail");
    return false;
}

void setStart(KalmoraMessageCallback callback) {
    StartFunction = callback;
}
void setStop(KalmoraMessageCallback callback) {
    StopFunction = callback;
}
void setRestart(KalmoraMessageCallback callback) {
    RestartFunction = callback;
}
void setFinal(KalmoraMessageCallback callback) {
    FinalFunction = callback;
}
void setMessageLock(bool* flag) {
    MessageLock = flag;
}

void startMessageReceiver(const char* channel) {
    if (!channel) {
        reportNullArgument("inputChannel", kSource, 658);  // the known line, as above
        return;
    }
    printfColorLine("IPC mode: ", "Cross platform mode");
    // Holds the calling thread for half a second; a null channel returns before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void stopMessageReceiver() {
    // join() throws on a thread that was never started or is already joined, so the test lets this
    // be called at any time and more than once in a row.
    if (threadLock.joinable()) threadLock.join();
}
