// USB HID token layer. Within the process one mutex guards the token table, the connection
// list and the handle numbers; between processes named semaphores keep listings and
// connections apart, and exchanges with one device.
#include "HIDUsb.h"

#include <fcntl.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "HidTransport.h"

namespace {

// Finds the token, gives it a name, hands out connection numbers and carries commands to it. A
// listing merges the devices present into g_pUKeyInfo; connecting looks a name up there, so a
// listing in the same process must come first. The number a connection returns leads a transmit to
// its record in g_pUKeyDev, and from there to the semaphore that guards the exchange. Connection
// numbers share one transport handle, g_handle. A command goes out as one feature report, and the
// answer is polled until the device is no longer busy.
constexpr uint16_t kVendor = 0x32A3;
constexpr int kInterface = 3;
constexpr uint64_t kTypeHid = 2;
constexpr int kTableRecords = 26;
constexpr size_t kNameBytes = 33;
constexpr size_t kListBytes = 858;  // 26 names of 33 bytes
constexpr size_t kCollectBytes = 1024;
// With the four header bytes this gives 2044, which fits the largest request report of 2048.
constexpr unsigned long kMaxCommand = 2040;
constexpr size_t kResponseReport = 1024;
constexpr size_t kReceiveData = 2048;
// Indexed by the transmit mode. At 2 ms a pause, mode 0 waits about 120 seconds and mode 1 about
// 360; raising either beyond kStaleSeconds would let another process take over a running exchange.
constexpr unsigned long kPollLimit[2] = {60000, 180000};
constexpr int kMaxHandleCount = 0x7FFFFFF8;
const char kListSemaphore[] = "UKEY_LISTDEV_SEM_94D703B189D102FA";
const char kNamePrefix[] = "USBKEY  MSC";
// A holder that died inside an exchange never posts: past the longest polling run of an
// exchange (180000 reads 2 ms apart) its semaphore is taken as stale.
constexpr time_t kStaleSeconds = 390;

bool isToken(const KalmoraHidDevice& d) {
    return d.vendor == kVendor && (d.product == 0x3201 || d.product == 0x3202);
}

// Gives for example "VID_32a3_PID_3201_bus_1,_device_5". The same text is the key of the token
// table, the test for the device when connecting and the stem of the semaphore names, so its form
// must stay the same in all of them.
std::string devicePath(const KalmoraHidDevice& d) {
    char path[256];
    std::snprintf(path, sizeof path, "VID_%04x_PID_%04x_bus_%d,_device_%d", d.vendor, d.product, d.bus,
                  d.address);
    return path;
}

// One place in the token table. The name is built from the slot number, so a token keeps its name
// for as long as its record stays.
struct UKeyInfo {
    uint64_t slot = 0;  // position + 1, 0 when free
    std::string path;
    std::string name;
    uint64_t type = 0;
};

// One connection: the number the caller holds, and the named semaphores opened for its device.
struct UKeyDev {
    int handle;
    std::string path;
    uint64_t type;
    sem_t* apdu;
    sem_t* begin;
};

std::mutex ukeysc_info_mutex;
bool g_merged = false;
UKeyInfo g_pUKeyInfo[kTableRecords];
std::list<UKeyDev> g_pUKeyDev;   // newest first
// Below 0 means that no device is open. The first connection sets it, and later ones reuse it
// whatever number they are given.
int g_handle = -1;               // the transport handle, opened by the first connection
std::list<int> g_hHIDKeyHandle;  // handle numbers handed out, ascending
int g_handle_num = 0;
KalmoraHidTransport* g_transport = nullptr;

KalmoraHidTransport& transport() {
    // Without a replacement set through UKeySetTransport, the raw HID transport is used.
    return g_transport != nullptr ? *g_transport : kalmoraHidRaw();
}

// ---- semaphores ----

sem_t* UKey_InitSem(const char* name) {
    // The starting count of 1 makes it a lock, and it applies only when the name is new; an
    // existing semaphore keeps its count. A failure becomes null, which waiting and releasing pass
    // over, so the work then goes on without the lock.
    sem_t* s = sem_open(name, O_CREAT, 0644, 1);
    return s == SEM_FAILED ? nullptr : s;
}

// Returns both when the semaphore is taken and when the time runs out, and the caller goes on
// either way. The deadline is absolute and set once, so a wait interrupted by a signal resumes
// without getting longer.
void UKey_WaitSem(sem_t* s) {
    if (s == nullptr) return;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kStaleSeconds;
    while (sem_timedwait(s, &until) != 0 && errno == EINTR) {
    }
}

void UKey_ReleaseSem(sem_t* s) {
    if (s != nullptr) sem_post(s);
}

void UKey_DestorySem(const char* name, sem_t* s) {
    if (s != nullptr) sem_close(s);
    sem_unlink(name);
}

// The list semaphore around a whole listing or connection; its name goes with it.
class ListLock {
  public:
    ListLock() : sem_(UKey_InitSem(kListSemaphore)) { UKey_WaitSem(sem_); }
    ~ListLock() {
        // Posting comes first, since the semaphore may not be used after sem_close.
        UKey_ReleaseSem(sem_);
        UKey_DestorySem(kListSemaphore, sem_);
    }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

  private:
    sem_t* sem_;
};

// ---- token table ----

uint64_t SaveUKeyInfo(const std::string& path, const std::string& prefix, uint64_t type) {
    std::lock_guard<std::mutex> lock(ukeysc_info_mutex);
    for (int i = 0; i < kTableRecords; ++i) {
        UKeyInfo& r = g_pUKeyInfo[i];
        // The first free place is taken, so the number of a removed token is given out again.
        // Place 0 with the prefix "USBKEY  MSCA" gives "USBKEY  MSCA01".
        if (r.slot != 0) continue;
        char name[kNameBytes];
        std::snprintf(name, sizeof name, "%s%02d", prefix.c_str(), i + 1);
        r.slot = static_cast<uint64_t>(i + 1);
        r.path = path.substr(0, 255);
        r.name = name;
        r.type = type;
        return UKEY_OK;
    }
    return UKEY_ERR_EXHAUSTED;
}

uint64_t GetUKeyInfo(const char* name, std::string& path, uint64_t& type) {
    std::lock_guard<std::mutex> lock(ukeysc_info_mutex);
    // An unknown name, an empty one and null all give the same error; path and type are then left
    // as they were.
    if (name == nullptr || *name == '\0') return UKEY_ERR_EXHAUSTED;
    for (const UKeyInfo& r : g_pUKeyInfo) {
        if (r.slot != 0 && r.name == name) {
            path = r.path;
            type = r.type;
            return UKEY_OK;
        }
    }
    return UKEY_ERR_EXHAUSTED;
}

// Names of the records in use, each with its NUL, then one more NUL.
std::string GetAllDevs(unsigned long& count) {
    std::lock_guard<std::mutex> lock(ukeysc_info_mutex);
    std::string list;
    count = 0;
    for (const UKeyInfo& r : g_pUKeyInfo) {
        // The 2 leaves room for this name's NUL and the one that closes the list.
        if (r.slot == 0 || r.name.empty() || list.size() + r.name.size() + 2 > kCollectBytes) continue;
        list += r.name;
        list += '\0';
        ++count;
    }
    // An empty table therefore gives a list of one byte, and a single token "USBKEY  MSCA01" one
    // of 16: 14 characters and two NULs.
    list += '\0';
    return list;
}

struct MergeItem {
    std::string path;
    std::string prefix;
    uint64_t type;
};

void MergeUKeyInfo(const std::vector<MergeItem>& items) {
    // New tokens are only collected under the lock and saved after it is released: SaveUKeyInfo
    // takes the same mutex, which is not recursive, and would block for good inside this block.
    std::vector<const MergeItem*> fresh;
    {
        std::lock_guard<std::mutex> lock(ukeysc_info_mutex);
        if (!g_merged) {
            for (UKeyInfo& r : g_pUKeyInfo) r = UKeyInfo();
            g_merged = true;
        }
        // A token no longer present loses its record.
        for (UKeyInfo& r : g_pUKeyInfo) {
            if (r.slot == 0) continue;
            bool kept = false;
            // Records are matched by path. One that is still present is left untouched, with its
            // slot and name, so names from an earlier listing remain usable.
            for (const MergeItem& item : items) kept = kept || item.path == r.path;
            if (!kept) r = UKeyInfo();
        }
        // Runs after the removal above, so that the places of vanished tokens are free for the new
        // ones.
        for (const MergeItem& item : items) {
            bool known = false;
            for (const UKeyInfo& r : g_pUKeyInfo) known = known || (r.slot != 0 && r.path == item.path);
            if (!known) fresh.push_back(&item);
        }
    }
    for (const MergeItem* item : fresh) SaveUKeyInfo(item->path, item->prefix, item->type);
}

void SaveDevHandle(int handle, const std::string& path, uint64_t type, sem_t* apdu, sem_t* begin) {
    std::lock_guard<std::mutex> lock(ukeysc_info_mutex);
    g_pUKeyDev.push_front(UKeyDev{handle, path, type, apdu, begin});
}

bool GetDevHandleInfo(int handle, uint64_t& type, sem_t*& apdu) {
    std::lock_guard<std::mutex> lock(ukeysc_info_mutex);
    // Copies the fields out under the mutex, so the caller can wait on the semaphore without
    // holding up the table.
    for (const UKeyDev& d : g_pUKeyDev) {
        if (d.handle == handle) {
            type = d.type;
            apdu = d.apdu;
            return true;
        }
    }
    return false;
}

// Report id and report length of a request frame for a command of n bytes.
void requestReport(unsigned long n, uint8_t& id, size_t& length) {
    // The report must hold the command and four header bytes, in steps of 8. For n = 5, k is 2 and
    // the report has 16 bytes; for n = 252, k is 32 and it has 256.
    if (n < 253) {
        const unsigned long k = (n + 4 + 7) / 8;
        id = static_cast<uint8_t>(k);
        length = 8 * k;
    } else if (n <= 508) {
        // From here the steps are 16 bytes above 256. For n = 253, k is 1: id 0x21 and 272 bytes.
        // For n = 508, k is 16: id 0x30 and 512 bytes, exactly 508 + 4.
        const unsigned long k = (n - 252 + 15) / 16;
        id = static_cast<uint8_t>(0x20 + k);
        length = 256 + 16 * k;
    } else if (n <= 1020) {
        id = 0x31;
        length = 1024;
    } else {
        id = 0x32;
        length = 2048;
    }
}

void sleepTwoMilliseconds() {
    usleep(2000);
}

}  // namespace

// The pointer is only borrowed: it has to outlive its use here, and null brings back the raw
// transport.
void UKeySetTransport(KalmoraHidTransport* t) {
    g_transport = t;
}

extern "C" {

uint64_t UKeySCListDevs_HID(char* names, unsigned long* len, unsigned long* count) {
    if (len == nullptr || count == nullptr) return UKEY_ERR_ARGUMENT;
    std::vector<KalmoraHidDevice> devices;
    // A failed enumeration is reported as an empty list with success, and the token table is not
    // touched.
    if (transport().listDevices(kInterface, devices) != 0) {
        *len = 1;
        *count = 0;
        if (names != nullptr) names[0] = '\0';
        return UKEY_OK;
    }
    std::vector<MergeItem> items;
    for (const KalmoraHidDevice& d : devices) {
        if (!isToken(d)) continue;
        char prefix[sizeof kNamePrefix + 1];
        std::snprintf(prefix, sizeof prefix, "%s%c", kNamePrefix, 'A');
        items.push_back(MergeItem{devicePath(d), prefix, kTypeHid});
        break;  // one token at most
    }
    MergeUKeyInfo(items);
    unsigned long listed = 0;
    const std::string list = GetAllDevs(listed);
    const unsigned long needed = static_cast<unsigned long>(list.size());
    // A call without a buffer only asks for the size. It still refreshes the table, because the
    // merge has already run.
    if (names == nullptr) {
        *len = needed;
        *count = 0;
        return UKEY_OK;
    }
    if (*len < needed) {
        *len = needed;
        *count = 0;
        return UKEY_ERR_BUFFER;
    }
    std::memcpy(names, list.data(), list.size());
    *len = needed;
    *count = listed;
    return UKEY_OK;
}

uint64_t UKeySCListDevs(char* names, unsigned long* len, unsigned long* count) {
    if (len == nullptr || count == nullptr) return UKEY_ERR_ARGUMENT;
    // Held until return, so listings and connections in other processes wait for the whole of this
    // one.
    ListLock lock;
    char internal[kListBytes] = {};
    unsigned long internalLength = sizeof internal;
    unsigned long internalCount = 0;
    if (UKeySCListDevs_HID(internal, &internalLength, &internalCount) == UKEY_OK) {
        // The needed length is stored below even if nothing was copied, so a caller can ask with
        // null first and then come back with a buffer of that size.
        if (names != nullptr && *len >= internalLength) {
            std::memcpy(names, internal, internalLength);
            *count = internalCount;
        }
        *len = internalLength;
    }
    return UKEY_OK;
}

uint64_t UKeySCConnectDev_HID(const char* path, int* handle) {
    if (path == nullptr || handle == nullptr) return UKEY_ERR_ARGUMENT;
    std::vector<KalmoraHidDevice> devices;
    // The devices are listed afresh rather than taken from the table. A token plugged in again
    // under another address has another path and is not found until the next listing.
    if (transport().listDevices(kInterface, devices) != 0 || devices.empty()) return UKEY_ERR_NOT_FOUND;
    const KalmoraHidDevice* found = nullptr;
    for (const KalmoraHidDevice& d : devices)
        if (isToken(d) && devicePath(d) == path) {
            found = &d;
            break;
        }
    if (found == nullptr) return UKEY_ERR_NOT_FOUND;

    // Held across the open, so that two threads connecting at once cannot both see g_handle below
    // 0 and open the device twice.
    std::lock_guard<std::mutex> lock(ukeysc_info_mutex);
    if (g_handle < 0) {
        const int opened = transport().open(*found);
        if (opened < 0) return UKEY_ERR_TRANSFER;
        g_handle = opened;
        g_handle_num = 1;
        g_hHIDKeyHandle.assign(1, 1);
        *handle = 1;
        return UKEY_OK;
    }
    // Later connections share the open device and get the lowest number not handed out.
    if (g_hHIDKeyHandle.empty()) return UKEY_ERR_HANDLE;
    if (g_handle_num > kMaxHandleCount) return UKEY_ERR_EXHAUSTED;
    ++g_handle_num;
    int number = 1;
    auto at = g_hHIDKeyHandle.begin();
    // Numbers start at 1 and the list is ascending, so the first mismatch is the gap: {1, 2} gives
    // 3 at the end, {1, 3} gives 2 between them. Inserting at that position keeps the order this
    // search relies on.
    while (at != g_hHIDKeyHandle.end() && *at == number) {
        ++at;
        ++number;
    }
    g_hHIDKeyHandle.insert(at, number);
    *handle = number;
    return UKEY_OK;
}

uint64_t UKeySCConnectDev(const char* name, int* handle) {
    if (handle == nullptr) return UKEY_ERR_ARGUMENT;
    ListLock lock;
    std::string path;
    uint64_t type = 0;
    if (uint64_t rc = GetUKeyInfo(name, path, type)) return rc;
    // Built from the device path, so that processes connected to the same token open the same
    // semaphore.
    const std::string apduName = (path + "_apdu").substr(0, 255);
    const std::string beginName = (path + "_begin").substr(0, 255);
    sem_t* apdu = UKey_InitSem(apduName.c_str());
    sem_t* begin = UKey_InitSem(beginName.c_str());
    if (type != kTypeHid) return UKEY_ERR_ARGUMENT;
    int h = -1;
    if (uint64_t rc = UKeySCConnectDev_HID(path.c_str(), &h)) return rc;
    // Without this record UKeySCTransmit would not know the number and would refuse it.
    SaveDevHandle(h, path, type, apdu, begin);
    *handle = h;
    return UKEY_OK;
}

uint64_t UKeySCTransmitEx_HID(const unsigned char* command, unsigned long commandLength, unsigned long mode,
                              unsigned char* out, unsigned long* outLength) {
    // The length is checked before the frame is built, since requestReport puts anything above
    // 1020 into a report of 2048 bytes.
    if (mode > 1 || command == nullptr || outLength == nullptr || commandLength > kMaxCommand)
        return UKEY_ERR_ARGUMENT;
    uint8_t id = 0;
    size_t reportLength = 0;
    requestReport(commandLength, id, reportLength);
    std::vector<uint8_t> frame(reportLength, 0);
    // The frame starts with the report id, a zero byte and the command length, high byte first:
    // 258 bytes are written as 01 02. The command follows at offset 4, and the rest stays zero.
    frame[0] = id;
    frame[2] = static_cast<uint8_t>(commandLength >> 8);
    frame[3] = static_cast<uint8_t>(commandLength);
    std::memcpy(frame.data() + 4, command, commandLength);
    const int device = g_handle;
    if (transport().setFeature(device, frame.data(), frame.size()) < 0) return UKEY_ERR_TRANSFER;
    sleepTwoMilliseconds();

    std::vector<uint8_t> receive(4 + kReceiveData);
    for (unsigned long reads = 0;; ++reads) {
        // Both the clearing and the preset are repeated before each read, because the test below
        // recognises an unwritten buffer by them; a 0x60 left from the last read would look like a
        // busy device.
        std::fill(receive.begin(), receive.end(), 0);
        receive[0] = 0x31;
        if (transport().getFeature(device, receive.data(), kResponseReport) < 0) return UKEY_ERR_TRANSFER;
        // Busy, or nothing written over the preset: ask again.
        const bool busy = receive[0] == 0x60 ||
                          (receive[0] == 0x31 && receive[1] == 0 && receive[2] == 0 && receive[3] == 0);
        if (!busy) break;
        // Checked only after a busy answer, so an answer that arrives on the last permitted read
        // is still accepted.
        if (reads >= kPollLimit[mode]) return UKEY_ERR_NO_ANSWER;
        sleepTwoMilliseconds();
    }
    // High byte first, so 01 02 means 258 bytes. The count includes the two status bytes, which is
    // why less than 2 is refused.
    const unsigned long n = receive[2] * 256UL + receive[3];
    if (n < 2 || n > kReceiveData) return UKEY_ERR_TRANSFER;
    // By now the device has carried out the command. A caller that asks for the size with null, or
    // passes too small a buffer, and then calls again sends the command a second time.
    if (out == nullptr) {
        *outLength = n;
        return UKEY_OK;
    }
    if (*outLength < n) {
        *outLength = n;
        return UKEY_ERR_BUFFER;
    }
    std::memcpy(out, receive.data() + 4, n);
    *outLength = n;
    return UKEY_OK;
}

uint64_t UKeySCTransmit_HID(int handle, const unsigned char* command, unsigned long commandLength,
                            unsigned long mode, unsigned char* response, unsigned long* responseLength,
                            unsigned long* statusWord) {
    if (mode > 1 || handle < 0 || command == nullptr || commandLength < 5 || responseLength == nullptr ||
        statusWord == nullptr)
        return UKEY_ERR_ARGUMENT;
    unsigned char internal[kResponseReport] = {};
    unsigned long n = sizeof internal;
    if (uint64_t rc = UKeySCTransmitEx_HID(command, commandLength, mode, internal, &n)) return rc;
    *statusWord = static_cast<unsigned long>(internal[n - 2]) << 8 | internal[n - 1];
    // The last two bytes are the status word and are not counted as data. An answer of just 90 00
    // gives status 0x9000 and a data length of 0. The status word is stored before the buffer
    // checks, so it is valid even when the buffer is too small.
    const unsigned long dataLength = n - 2;
    if (response == nullptr) {
        *responseLength = dataLength;
        return UKEY_OK;
    }
    if (*responseLength < dataLength) {
        *responseLength = dataLength;
        return UKEY_ERR_BUFFER;
    }
    std::memcpy(response, internal, dataLength);
    *responseLength = dataLength;
    return UKEY_OK;
}

uint64_t UKeySCTransmit(int handle, const unsigned char* command, unsigned long commandLength,
                        unsigned long mode, unsigned char* response, unsigned long* responseLength,
                        unsigned long* statusWord) {
    uint64_t type = 0;
    sem_t* apdu = nullptr;
    if (!GetDevHandleInfo(handle, type, apdu)) return UKEY_ERR_HANDLE;
    // Covers sending and polling together; otherwise another user of the token could send between
    // the two and collect this answer. There must be no return between here and the release.
    UKey_WaitSem(apdu);
    const uint64_t rc = type == kTypeHid ? UKeySCTransmit_HID(handle, command, commandLength, mode, response,
                                                              responseLength, statusWord)
                                         : UKEY_ERR_ARGUMENT;
    UKey_ReleaseSem(apdu);
    return rc;
}

uint64_t ListDevs(char* names, unsigned long* len, unsigned long* count) {
    return UKeySCListDevs(names, len, count);
}

uint64_t ConnectDev(const char* name, int* handle) {
    return UKeySCConnectDev(name, handle);
}

uint64_t CheckUserTouch(int handle) {
    static const unsigned char kTouchQuery[] = {0xFF, 0x01, 0x00, 0x00, 0x00};
    unsigned char response[8192];
    unsigned long length = sizeof response;
    unsigned long statusWord = 0;
    // Mode 0 selects the shorter polling limit. A failure of the exchange itself is passed on
    // before the status word is looked at, since it may not have been set.
    const uint64_t rc =
        UKeySCTransmit(handle, kTouchQuery, sizeof kTouchQuery, 0, response, &length, &statusWord);
    if (rc != UKEY_OK) return rc;
    if (statusWord == 0x9000) return UKEY_OK;
    if (statusWord == 0x6985) return UKEY_NOT_TOUCHED;
    // Only 9000 is a touch: any other answer is an error, never taken for one.
    return UKEY_ERR_STATUS;
}

}  // extern "C"
