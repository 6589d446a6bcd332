// Value store: 16 channels of encrypted values that pages of listed origins share.
// One mutex serialises every store, read and clear, together with the daemon's
// allow-list state, which only this store uses.
#include "KalmoraValue.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "AES.h"
#include "Console.h"
#include "KalmoraLimits.h"
#include "SecureRandom.h"
#include "Tool.h"
#include "ToolText.h"
#include "checkURL.h"

namespace {

constexpr const char* kSource = "KalmoraValue";
constexpr int kRecordCount = 16;

struct ValueRecord {
    char* channel;
    char* domainList;
    int timeout;
    time_t expiry;
    unsigned char* cipher;
    unsigned long cipherLength;
};

std::mutex storeMutex;
ValueRecord value_list[kRecordCount];
unsigned char KalmoraValue_AES_Key[32];
unsigned char KalmoraValue_AES_IV[32];  // the first 16 bytes are the CBC IV
bool keyDrawn = false;
time_t (*clockSource)() = nullptr;

time_t currentTime() {
    return clockSource ? clockSource() : std::time(nullptr);
}

std::string timeText(time_t value) {
    return std::to_string(static_cast<long long>(value));
}

time_t expiryFrom(time_t now, int timeout) {
    return timeout == 0 ? 0 : now + static_cast<time_t>(timeout) * 60;
}

void clearRecord(int index) {
    ValueRecord& record = value_list[index];
    std::free(record.channel);
    std::free(record.domainList);
    std::free(record.cipher);
    record = ValueRecord{};
}

int findChannel(const char* channel) {
    for (int i = 0; i < kRecordCount; ++i) {
        if (value_list[i].channel && strcasecmp(value_list[i].channel, channel) == 0) return i;
    }
    return -1;
}

// A free record, or else the highest of the expired ones after freeing them all.
int takeRecord() {
    for (int i = 0; i < kRecordCount; ++i) {
        if (!value_list[i].channel) return i;
    }
    const time_t now = currentTime();
    int taken = -1;
    for (int i = 0; i < kRecordCount; ++i) {
        if (value_list[i].expiry != 0 && value_list[i].expiry < now) {
            clearRecord(i);
            taken = i;
        }
    }
    return taken;
}

// The allow-list holds the record's domain list only for the duration of one read.
struct AllowListScope {
    explicit AllowListScope(const char* domainList) { setUnlockURL(domainList); }
    ~AllowListScope() { freeCheckURL(); }
    AllowListScope(const AllowListScope&) = delete;
    AllowListScope& operator=(const AllowListScope&) = delete;
};

}  // namespace

void KalmoraValue_init() {
    std::lock_guard<std::mutex> lock(storeMutex);
    // Without a secret key the values would be stored as good as plain: refuse to store then.
    keyDrawn = getSecureRandom(KalmoraValue_AES_Key, sizeof KalmoraValue_AES_Key) &&
               getSecureRandom(KalmoraValue_AES_IV, sizeof KalmoraValue_AES_IV);
    for (int i = 0; i < kRecordCount; ++i) clearRecord(i);
}

void KalmoraValue_init(int index) {
    if (index < 0 || index >= kRecordCount) return;
    std::lock_guard<std::mutex> lock(storeMutex);
    clearRecord(index);
}

int KalmoraValue_set_value(const char* channel, const char* domainList, int timeout, const char* value) {
    // Fixed line numbers: the ones log readers know for these reports, not this file's.
    if (!channel) reportNullArgument("channel", kSource, 55);
    if (!domainList) reportNullArgument("domain_list", kSource, 56);
    if (!value) reportNullArgument("value", kSource, 61);
    if (!channel || !domainList || !value || timeout < 0) return KALMORA_ERR_NOT_FOUND;
    // Sixteen channels of page-sized texts would pin the daemon's memory until it ends.
    const size_t largest = std::max({strlen(channel), strlen(domainList), strlen(value)});
    if (largest > KalmoraLimits::maxValueBytes()) {
        printfColorWarningLine("KalmoraValue too large, bytes: ", std::to_string(largest).c_str());
        return KALMORA_ERR_NOT_FOUND;
    }

    std::lock_guard<std::mutex> lock(storeMutex);
    int index = findChannel(channel);
    if (index < 0) {
        index = takeRecord();
        if (index < 0) {
            printfColorWarningLine("KalmoraValue: ", "Full");
            return KALMORA_ERR_VALUE_STORE_FULL;
        }
        value_list[index].channel = newMem(channel);
        if (!value_list[index].channel) {
            reportAllocFailure(kSource, 123);
            return KALMORA_ERR_VALUE_NOT_STORED;
        }
    }
    ValueRecord& record = value_list[index];
    std::free(record.domainList);
    record.domainList = newMem(domainList);
    record.timeout = timeout;
    record.expiry = expiryFrom(currentTime(), timeout);

    std::free(record.cipher);
    record.cipher = nullptr;
    record.cipherLength = 0;
    unsigned long length = 0;
    unsigned char* cipher = keyDrawn && record.domainList
                                ? AES256_Encrypt_CBC(reinterpret_cast<const unsigned char*>(value),
                                                     KalmoraValue_AES_Key, KalmoraValue_AES_IV, &length)
                                : nullptr;
    if (!cipher) {
        reportAllocFailure(kSource, 123);
        printfColorWarningLine("KalmoraValue: ", "Encrypt Error");
        return KALMORA_ERR_VALUE_NOT_STORED;
    }
    record.cipher = cipher;
    record.cipherLength = length;
    return KALMORA_OK;
}

char* KalmoraValue_get_value(const char* channel, const char* origin) {
    char* answer = newMem("");
    if (!channel) reportNullArgument("channel", kSource, 142);
    if (!origin) reportNullArgument("domain", kSource, 143);
    if (!channel || !origin) return answer;

    std::lock_guard<std::mutex> lock(storeMutex);
    const int index = findChannel(channel);
    if (index < 0) {
        printfColorWarningLine("KalmoraValue no current channel", channel);
        return answer;
    }
    ValueRecord& record = value_list[index];
    {
        AllowListScope allowList(record.domainList);
        // An empty domain list leaves the allow-list empty, which admits nobody.
        if (!record.domainList || !*record.domainList || !checkDomain(origin)) {
            printfColorWarningLine("KalmoraValue url check fail", origin);
            return answer;
        }
    }

    if (record.expiry != 0) {
        const time_t now = currentTime();
        printfColorLine("KalmoraValue current_time: ", timeText(now).c_str());
        if (record.expiry < now) {
            printfColorWarningLine("KalmoraValue: ", "Timeout");
            printfColorWarningLine("KalmoraValue expired_time: ", timeText(record.expiry).c_str());
            return answer;
        }
        record.expiry = expiryFrom(now, record.timeout);
        printfColorLine("KalmoraValue update expired_time: ", timeText(record.expiry).c_str());
    } else {
        printfColorLine("KalmoraValue: ", "No expired time");
    }

    std::free(answer);
    answer = nullptr;
    int plainLength = 0;
    // A record whose encryption failed holds no value: it reads as undecryptable.
    if (record.cipher) {
        answer = AES256_Decrypt_CBC(record.cipher, record.cipherLength, KalmoraValue_AES_Key,
                                    KalmoraValue_AES_IV, plainLength);
    }
    if (!answer) reportAllocFailure(kSource, 203);
    return answer;
}

void KalmoraValue_setClock(time_t (*now)()) {
    std::lock_guard<std::mutex> lock(storeMutex);
    clockSource = now;
}
