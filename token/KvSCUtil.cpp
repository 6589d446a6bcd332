// PC/SC helpers over pcsc-lite. Counts cross the library's interface as DWORD (8 bytes
// here) and are converted at each call; reader states are judged by their state bits, as
// pcsc-lite keeps an event counter in the upper half of the word.
#include "KvSCUtil.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "CodeTable.h"
#include "Handles.h"
#include "KvSCProcess.h"
#include "Secret.h"
#include "kvlog.h"

// Every adapter copy runs in the daemon, which holds the process library, and its waits must
// see the daemon's stop; the dialog programs link these helpers without that library. Weak
// references keep them free of it: there no wait is watched.
#pragma weak kvscProcessWatch
#pragma weak kvscProcessUnwatch

namespace {

/* pcsc-lite's codes are 32-bit values in a LONG of 8 bytes. */
constexpr unsigned long kPcscCodeBits = 0xFFFFFFFFUL;
constexpr unsigned long pcscCode(LONG result) {
    return static_cast<unsigned long>(result) & kPcscCodeBits;
}

/* Transmit failures. */
constexpr KalmoraCodeRow<unsigned long> kTransmitCodes[] = {
    {pcscCode(SCARD_E_NOT_TRANSACTED), KVSC_ERR_NOT_TRANSACTED},
    {pcscCode(SCARD_W_RESET_CARD), KVSC_ERR_RESET},
    {pcscCode(SCARD_W_REMOVED_CARD), KVSC_ERR_REMOVED},
};

/* Card status words as sendAPDU judges them. */
constexpr KalmoraCodeRow<unsigned long> kStatusWordCodes[] = {
    {0x9000, KVSC_OK},
    {0x6A82, KVSC_ERR_SW_FILE_NOT_FOUND},
    {0x6608, KVSC_ERR_SW_6608},
    {0x6620, KVSC_ERR_SW_6620},
};

int transmitFailure(LONG result) {
    KVLOG_E("SCardTransmit fail: %lX", static_cast<unsigned long>(result));
    return kalmoraCodeFor(kTransmitCodes, pcscCode(result), KVSC_ERR_TRANSMIT);
}

int statusWordCode(int sw) {
    return kalmoraCodeFor(kStatusWordCodes, static_cast<unsigned long>(sw), KVSC_ERR_SW_OTHER);
}

/* A context released when it goes out of scope. */
class Context {
  public:
    Context() { result_ = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_); }
    ~Context() {
        if (ok()) SCardReleaseContext(context_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    bool ok() const { return result_ == SCARD_S_SUCCESS; }
    LONG result() const { return result_; }
    SCARDCONTEXT get() const { return context_; }

  private:
    SCARDCONTEXT context_ = 0;
    LONG result_;
};

template <class T>
using sc_ptr = Kalmora::free_with_ptr<T, KvSCMemFree>;
using RecordRelease = Kalmora::FreeWith<KvSCStatusRelease>;

const SCARD_IO_REQUEST* pciFor(uint32_t protocol) {
    switch (protocol) {
        case SCARD_PROTOCOL_T0:
            return SCARD_PCI_T0;
        case SCARD_PROTOCOL_T1:
            return SCARD_PCI_T1;
        case SCARD_PROTOCOL_RAW:
            return SCARD_PCI_RAW;
        default:
            return nullptr;
    }
}

/* Readers that present a card of software, never a real one. */
bool isVirtualReader(const char* name) {
    for (const char* mark : {"AKS VR", "AKS ifdh", "Rainbow Technologies iKeyVirtualReader"})
        if (strstr(name, mark)) return true;
    return false;
}

constexpr int kMaxQueriedReaders = 20;
constexpr uint32_t kShortApduMaxData = 255;

/* Header and Lc of a short APDU followed by the data; false when the data cannot be
 * described by a one-byte Lc. */
bool buildShortApdu(int cla, int ins, int p1, int p2, const uint8_t* data, uint32_t dataLength,
                    uint8_t (&apdu)[5 + kShortApduMaxData], uint32_t& length) {
    if (dataLength > kShortApduMaxData || (dataLength > 0 && !data)) return false;
    apdu[0] = static_cast<uint8_t>(cla);
    apdu[1] = static_cast<uint8_t>(ins);
    apdu[2] = static_cast<uint8_t>(p1);
    apdu[3] = static_cast<uint8_t>(p2);
    apdu[4] = static_cast<uint8_t>(dataLength);
    if (dataLength) memcpy(apdu + 5, data, dataLength);
    length = 5 + dataLength;
    return true;
}

/* How long one exchange may take before its caller is answered. Above a pin-pad reader's
 * own entry time-out: the advanced reader's PIN verification is one exchange that waits for
 * the user at the reader. */
constexpr int kExchangeLimitMs = 60000;
std::atomic<int> gExchangeLimitMs{kExchangeLimitMs};

/* One SCardTransmit on a thread of its own, shared with the caller until it ends. */
struct PendingTransmit {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool stopping = false; /* the daemon stops: the caller waits no longer */
    bool abandoned = false;
    SCARDHANDLE card;
    SCARDCONTEXT context = 0; /* the connection's, once the caller has given up */
    const SCARD_IO_REQUEST* pci;
    Kalmora::WipedBytes apdu; /* may carry a PIN block */
    Kalmora::WipedBytes answer;
    DWORD answerLength = 0;
    LONG result = SCARD_F_UNKNOWN_ERROR;
};

/* A stuck exchange runs code of this library after its caller has returned, and an adapter
 * copy is unloaded when its page session ends: the copy stays mapped from then on. */
void keepThisLibraryMapped() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&keepThisLibraryMapped), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void runTransmit(const std::shared_ptr<PendingTransmit>& pending) {
    DWORD length = static_cast<DWORD>(pending->answer.size());
    const LONG result =
        SCardTransmit(pending->card, pending->pci, pending->apdu.data(),
                      static_cast<DWORD>(pending->apdu.size()), nullptr, pending->answer.data(), &length);
    std::unique_lock<std::mutex> lock(pending->mutex);
    pending->result = result;
    pending->answerLength = length;
    pending->done = true;
    if (pending->abandoned) {
        // The caller dropped the connection to us: it is released now that the reader answered.
        lock.unlock();
        KVLOG_E("late answer %lX of an exchange that ran out of time", static_cast<unsigned long>(result));
        SCardDisconnect(pending->card, SCARD_LEAVE_CARD);
        SCardReleaseContext(pending->context);
        return;
    }
    pending->ended.notify_all();
}

void stopWaiting(void* context) {
    auto* pending = static_cast<PendingTransmit*>(context);
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->stopping = true;
    pending->ended.notify_all();
}

/* The caller's wait as the daemon's stop sees it, from before the exchange begins until after
 * the wait's lock is given back: the stop wakes the wait under the process library's lock and
 * then takes the wait's own. */
class StopWatch {
  public:
    explicit StopWatch(PendingTransmit& pending)
        : watched_(kvscProcessWatch != nullptr),
          ticket_(watched_ ? kvscProcessWatch(&stopWaiting, &pending) : 0) {}
    ~StopWatch() {
        if (ticket_) kvscProcessUnwatch(ticket_);
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    /* The daemon stopped before: the exchange must not begin. */
    bool stopped() const { return watched_ && !ticket_; }

  private:
    bool watched_;
    unsigned long ticket_;
};

/* SCardTransmit with a time limit. pcsc-lite's SCardCancel ends only a wait for a status
 * change, and no other call reaches a transmit that the reader holds, so the caller stops
 * waiting instead: the card record gives up its connection, which the exchange releases
 * when the reader finally answers, and the caller reconnects. */
LONG transmitWithin(_scinfo* card, const uint8_t* apdu, uint32_t length, uint8_t* answer,
                    DWORD* answerLength) {
    auto pending = std::make_shared<PendingTransmit>();
    StopWatch watch(*pending);
    if (watch.stopped()) {
        KVLOG_E("the service stops: no exchange begins");
        return SCARD_E_CANCELLED;
    }
    pending->card = card->card;
    pending->pci = card->sendPci;
    pending->apdu.assign(apdu, apdu + length);
    pending->answer.resize(*answerLength);
    std::thread worker;
    try {
        worker = std::thread(runTransmit, pending);
    } catch (const std::system_error& e) {
        // Out of threads: the exchange is still made, only without its limit.
        KVLOG_E("no thread for the exchange (%s)", e.what());
        return SCardTransmit(card->card, card->sendPci, apdu, length, nullptr, answer, answerLength);
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    const auto limit = std::chrono::milliseconds(gExchangeLimitMs.load());
    pending->ended.wait_for(lock, limit, [&] { return pending->done || pending->stopping; });
    if (pending->done) {
        lock.unlock();
        worker.join();
        if (pending->result == SCARD_S_SUCCESS) {
            memcpy(answer, pending->answer.data(), pending->answerLength);
            *answerLength = pending->answerLength;
        }
        return pending->result;
    }
    const bool stopping = pending->stopping;
    pending->abandoned = true;
    pending->context = card->context;
    card->card = 0;
    card->context = 0;
    lock.unlock();
    worker.detach();
    keepThisLibraryMapped();
    if (stopping) {
        KVLOG_E("the service stops: the card's connection is dropped");
        return SCARD_E_CANCELLED;
    }
    KVLOG_E("no answer within %d ms: the card's connection is dropped", gExchangeLimitMs.load());
    return SCARD_E_TIMEOUT;
}

/* One transmit: the PC/SC result mapped, and an answer of at least the status word. */
int transmit(_scinfo* card, const uint8_t* apdu, uint32_t length, uint8_t* answer, uint32_t capacity,
             uint32_t& received) {
    DWORD answerLength = capacity;
    LONG result = transmitWithin(card, apdu, length, answer, &answerLength);
    if (result != SCARD_S_SUCCESS) return transmitFailure(result);
    // A card that drops during an exchange can leave a success without any answer bytes.
    if (answerLength < 2) {
        KVLOG_E("answer of %lu bytes has no status word", static_cast<unsigned long>(answerLength));
        return KVSC_ERR_TRANSMIT;
    }
    received = static_cast<uint32_t>(answerLength);
    return KVSC_OK;
}

}  // namespace

extern "C" {

void* KvSCMemMalloc(size_t size) {
    return malloc(size);
}

void* KvSCMemRealloc(void* block, size_t size) {
    return realloc(block, size);
}

void KvSCMemFree(void* block) {
    free(block);
}

void KvSCStatusInit(_scinfo* card) {
    if (!card) return;
    memset(card, 0, sizeof *card);
    card->atrLength = 33;
    card->readerNameLength = sizeof card->readerName;
}

int KvSCListReaders(const char* groups, char** list, uint32_t* length) {
    if (!list || !length) return KVSC_ERR_BAD_ARGUMENT;
    Context context;
    if (!context.ok()) {
        KVLOG_E("SCardEstablishContext fail: %lX", static_cast<unsigned long>(context.result()));
        return KVSC_ERR_CONTEXT;
    }
    DWORD needed = 0;
    LONG result = SCardListReaders(context.get(), groups, nullptr, &needed);
    if (result == SCARD_E_NO_READERS_AVAILABLE) {
        char* empty = static_cast<char*>(KvSCMemMalloc(1));
        if (!empty) return KVSC_ERR_MEMORY;
        empty[0] = '\0';
        *list = empty;
        *length = 1;
        return KVSC_OK;
    }
    if (result != SCARD_S_SUCCESS) {
        KVLOG_E("SCardListReaders fail: %lX", static_cast<unsigned long>(result));
        return KVSC_ERR_LIST_READERS;
    }
    sc_ptr<char> names(static_cast<char*>(KvSCMemMalloc(needed)));
    if (!names) {
        KVLOG_E("KvSCMalloc(%lu) fail", static_cast<unsigned long>(needed));
        return KVSC_ERR_MEMORY;
    }
    result = SCardListReaders(context.get(), groups, names.get(), &needed);
    if (result != SCARD_S_SUCCESS) {
        KVLOG_E("SCardListReaders fail: %lX", static_cast<unsigned long>(result));
        return KVSC_ERR_LIST_READERS;
    }
    *list = names.release();
    *length = static_cast<uint32_t>(needed);
    return KVSC_OK;
}

int KvSCScanCardInReader(const char* reader, int exclusive, _scinfo** card) {
    if (!card) return KVSC_ERR_BAD_ARGUMENT;
    std::unique_ptr<_scinfo, RecordRelease> record(*card);
    *card = nullptr;
    if (!record || !record->context) {
        record.reset(static_cast<_scinfo*>(KvSCMemMalloc(sizeof(_scinfo))));
        if (!record) return KVSC_ERR_MEMORY;
        KvSCStatusInit(record.get());
        LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &record->context);
        if (result != SCARD_S_SUCCESS) {
            record->context = 0;
            KVLOG_E("SCardEstablishContext fail: %lX", static_cast<unsigned long>(result));
            return KVSC_ERR_CONTEXT;
        }
    }
    if (!reader) return KVSC_ERR_NO_CARD;
    if (record->card) {
        // A reused record gives up its old connection first, so no handle is left behind.
        SCardDisconnect(record->card, SCARD_LEAVE_CARD);
        record->card = 0;
    }
    DWORD protocol = 0;
    LONG result =
        SCardConnect(record->context, reader, exclusive ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &record->card, &protocol);
    if (result != SCARD_S_SUCCESS) {
        record->card = 0;
        KVLOG_E("SCardConnect '%s' fail: %lX", reader, static_cast<unsigned long>(result));
        return KVSC_ERR_NO_CARD;
    }
    DWORD nameLength = sizeof record->readerName;
    DWORD state = 0;
    DWORD atrLength = sizeof record->atr;
    result = SCardStatus(record->card, record->readerName, &nameLength, &state, &protocol, record->atr,
                         &atrLength);
    if (result != SCARD_S_SUCCESS) {
        KVLOG_E("SCardStatus fail: %lX", static_cast<unsigned long>(result));
        return KVSC_ERR_NO_CARD;
    }
    record->readerNameLength = static_cast<uint32_t>(nameLength);
    record->cardState = static_cast<uint32_t>(state);
    record->activeProtocol = static_cast<uint32_t>(protocol);
    record->atrLength = static_cast<uint32_t>(atrLength);
    if (state & SCARD_ABSENT) return KVSC_ERR_NO_CARD;
    record->sendPci = pciFor(record->activeProtocol);
    *card = record.release();
    return KVSC_OK;
}

int KvSCStatusRelease(_scinfo* card) {
    if (!card) return KVSC_OK;
    if (card->card) SCardDisconnect(card->card, SCARD_LEAVE_CARD);
    if (card->context) SCardReleaseContext(card->context);
    KvSCMemFree(card->extra);
    memset(card, 0, sizeof *card);
    KvSCMemFree(card);
    return KVSC_OK;
}

int KvSCStatusRelease2(_scinfo* card, uint32_t disposition) {
    KVLOG_D("KvSCStatusRelease2 begin");
    if (card) {
        if (card->card) {
            SCardEndTransaction(card->card, SCARD_LEAVE_CARD);
            LONG result = SCardDisconnect(card->card, disposition);
            KVLOG_D("SCardDisconnect rtn = %lX", static_cast<unsigned long>(result));
            card->card = 0;
        }
        KvSCStatusRelease(card);
    }
    KVLOG_D("KvSCStatusRelease2 end");
    return KVSC_OK;
}

int sendRawAPDU(_scinfo* card, const uint8_t* apdu, uint32_t length, uint8_t* answer, uint32_t* answerLength,
                int* sw) {
    return sendRawAPDUEx(card, apdu, length, answer, answerLength, sw, 0);
}

int sendRawAPDUEx(_scinfo* card, const uint8_t* apdu, uint32_t length, uint8_t* answer,
                  uint32_t* answerLength, int* sw, int noSendDump) {
    if (!card || !card->card) return KVSC_ERR_NOT_CONNECTED;
    if (!apdu || !answer || !answerLength || !sw) return KVSC_ERR_BAD_ARGUMENT;
    uint32_t received = 0;
    if (int rc = transmit(card, apdu, length, answer, *answerLength, received)) {
        KVLOG_E("lResult %X", rc);
        return rc;
    }
    *sw = answer[received - 2] << 8 | answer[received - 1];
    *answerLength = received - 2;
    if (!noSendDump) KVLOG_DUMP(KVLOG_DEBUG, "SEND", apdu, length);
    KVLOG_DUMP(KVLOG_DEBUG, "RECV", answer, *answerLength);
    KVLOG_D("uiSW12 %X", *sw);
    return KVSC_OK;
}

int sendRawAPDUs(_scinfo* card, int count, const uint8_t (*apdus)[256], const uint32_t* lengths,
                 uint8_t* answer, uint32_t* answerLength, int* sw) {
    if (count <= 0) return KVSC_ERR_GENERAL;
    if (!apdus || !lengths || !answerLength) return KVSC_ERR_BAD_ARGUMENT;
    const uint32_t capacity = *answerLength;
    int rc = KVSC_OK;
    for (int i = 0; i < count && rc == KVSC_OK; ++i) {
        if (lengths[i] > sizeof apdus[i]) return KVSC_ERR_BAD_ARGUMENT;
        *answerLength = capacity;
        rc = sendRawAPDU(card, apdus[i], lengths[i], answer, answerLength, sw);
    }
    return rc;
}

int sendAPDU(_scinfo* card, int cla, int ins, int p1, int p2, const uint8_t* data, uint32_t dataLength,
             char** answer, size_t* answerSize) {
    if (!card || !card->card) return KVSC_ERR_NOT_CONNECTED;
    if (!answer || !answerSize) return KVSC_ERR_BAD_ARGUMENT;
    uint8_t apdu[5 + kShortApduMaxData];
    uint32_t length = 0;
    if (!buildShortApdu(cla, ins, p1, p2, data, dataLength, apdu, length)) return KVSC_ERR_BAD_ARGUMENT;
    printf("APDU: ");
    for (uint32_t i = 0; i < length; ++i) printf("%02x ", apdu[i]);
    printf("\n");
    fflush(stdout);

    const size_t capacity = *answerSize ? *answerSize : 2;
    if (capacity > 0xFFFFFFFFu) return KVSC_ERR_BAD_ARGUMENT;
    sc_ptr<uint8_t> buffer(static_cast<uint8_t*>(KvSCMemMalloc(capacity)));
    if (!buffer) return KVSC_ERR_MEMORY;
    uint32_t received = 0;
    if (int rc = transmit(card, apdu, length, buffer.get(), static_cast<uint32_t>(capacity), received))
        return rc;
    const int sw = buffer.get()[received - 2] << 8 | buffer.get()[received - 1];
    if (received >= 3 && sw == 0x9000) {
        *answerSize = received - 2;
        *answer = reinterpret_cast<char*>(buffer.release());
        return KVSC_OK;
    }
    *answerSize = 0;
    return statusWordCode(sw);
}

int sendAPDU2(_scinfo* card, int cla, int ins, int p1, int p2, const uint8_t* data, uint32_t dataLength,
              char** answer, size_t* answerLength, int* sw) {
    if (!card || !card->card) return KVSC_ERR_NOT_CONNECTED;
    if (!answer || !*answer || !answerLength || !sw) return KVSC_ERR_BAD_ARGUMENT;
    uint8_t apdu[5 + kShortApduMaxData];
    uint32_t length = 0;
    if (!buildShortApdu(cla, ins, p1, p2, data, dataLength, apdu, length)) return KVSC_ERR_BAD_ARGUMENT;
    uint8_t buffer[256] = {};
    uint32_t received = 0;
    if (int rc = transmit(card, apdu, length, buffer, sizeof buffer, received)) {
        printf("Select Status Fail: %02X %02X  ", buffer[0], buffer[1]);
        fflush(stdout);
        return rc;
    }
    *sw = buffer[received - 2] << 8 | buffer[received - 1];
    // The caller's buffer holds at least 254 bytes: the most a 256-byte answer carries.
    if (*sw == 0x9000 && received > 2) {
        memcpy(*answer, buffer, received - 2);
        *answerLength = received - 2;
    }
    return KVSC_OK;
}

int KvSC_XGPKISelectFile(_scinfo* card, const uint8_t* fileId, int length, int unused) {
    if (!card || !card->card) return KVSC_ERR_NOT_CONNECTED;
    if (!fileId || length <= 0) return KVSC_ERR_BAD_ARGUMENT;
    char* answer = nullptr;
    size_t answerSize = 0;
    int rc =
        sendAPDU(card, 0x00, 0xA4, 0x02, 0x0C, fileId, static_cast<uint32_t>(length), &answer, &answerSize);
    KvSCMemFree(answer);
    return rc;
}

int KvSC_XReadSerial(_scinfo* card, uint8_t out[128]) {
    if (!card || !card->card) return KVSC_ERR_NOT_CONNECTED;
    if (!out) return KVSC_ERR_BAD_ARGUMENT;
    static const uint8_t kReadBinary16[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    uint32_t received = 0;
    if (int rc = transmit(card, kReadBinary16, sizeof kReadBinary16, out, 128, received)) return rc;
    // A refused read leaves no serial in the buffer: report the card's answer, not success.
    const int sw = out[received - 2] << 8 | out[received - 1];
    return sw == 0x9000 ? KVSC_OK : statusWordCode(sw);
}

int KvSC_VOZEGetCardNumber(const char* reader, uint8_t out[128]) {
    if (!out) return KVSC_ERR_BAD_ARGUMENT;
    _scinfo* card = nullptr;
    if (int rc = KvSCScanCardInReader(reader, 0, &card)) return rc;
    std::unique_ptr<_scinfo, RecordRelease> owner(card);
    static const uint8_t kSerialFile[] = {0xFE, 0x14};
    if (int rc = KvSC_XGPKISelectFile(card, kSerialFile, sizeof kSerialFile, 0)) return rc;
    return KvSC_XReadSerial(card, out);
}

int DetectCardStatus(const char* readerPrefix) {
    Context context;
    if (!context.ok()) return KVSC_ERR_CONTEXT;
    char* rawList = nullptr;
    uint32_t listLength = 0;
    if (int rc = KvSCListReaders(nullptr, &rawList, &listLength)) return rc;
    sc_ptr<char> list(rawList);
    const size_t prefixLength = readerPrefix ? strlen(readerPrefix) : 0;
    int rc = KVSC_ERR_NO_CARD;
    int queried = 0;
    for (const char* name = list.get(); *name && rc != KVSC_OK; name += strlen(name) + 1) {
        if (isVirtualReader(name)) continue;
        if (prefixLength && strncmp(name, readerPrefix, prefixLength) != 0) continue;
        SCARD_READERSTATE state{};
        state.szReader = name;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(context.get(), 0, &state, 1) != SCARD_S_SUCCESS) {
            rc = KVSC_ERR_STATUS;
            break;
        }
        if (state.dwEventState & SCARD_STATE_PRESENT) {
            rc = KVSC_OK;
            break;
        }
        if (++queried >= kMaxQueriedReaders) {
            rc = KVSC_ERR_BUFFER_TOO_SMALL;
            break;
        }
    }
    printf("DetectCardStatus %d\n", rc);
    fflush(stdout);
    return rc;
}

int DetectCardDisabledStatus(void) {
    printf("DetectCardDisabledStatus %d\n", 0);
    fflush(stdout);
    return KVSC_OK;
}

void kvscSetExchangeLimit(int milliseconds) {
    gExchangeLimitMs = milliseconds > 0 ? milliseconds : kExchangeLimitMs;
}

int bin_to_hex(const uint8_t* bytes, uint32_t count, char* text, int capacity, char separator) {
    if ((!bytes && count) || !text) return KVSC_ERR_BAD_ARGUMENT;
    const bool separated = separator > 0;
    int room = capacity;
    char* at = text;
    for (uint32_t i = 0; i < count; ++i) {
        if (room <= (separated ? 4 : 3)) return KVSC_ERR_BUFFER_TOO_SMALL;
        if (separated && i > 0) {
            *at++ = separator;
            --room;
        }
        snprintf(at, 3, "%02X", bytes[i]);
        at += 2;
        room -= 2;
    }
    if (room < 1) return KVSC_ERR_BUFFER_TOO_SMALL;
    *at = '\0';
    return KVSC_OK;
}

int hex_to_bin(const char* text, uint8_t* bytes, size_t* length) {
    if (!text || !bytes || !length) return KVSC_ERR_BAD_ARGUMENT;
    const size_t capacity = *length;
    size_t written = 0;
    *length = 0;
    const char* p = text;
    while (*p) {
        unsigned value = 0;
        if (*p == '.') {
            // A '.' stands for a byte of the form Fx, the next character being its mark.
            value = 0xF0;
            ++p;
            if (*p) ++p;
        }
        for (int digits = 0; digits < 2; ++digits) {
            const char c = *p;
            int nibble;
            if (c >= '0' && c <= '9')
                nibble = c - '0';
            else if (c >= 'a' && c <= 'f')
                nibble = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                nibble = c - 'A' + 10;
            else if (c == ':' || c == ' ' || c == '.' || c == '\0')
                break;
            else
                return KVSC_ERR_BAD_ARGUMENT;
            value = (value << 4 | static_cast<unsigned>(nibble)) & 0xFFu;
            ++p;
        }
        if (written >= capacity) return KVSC_ERR_BUFFER_TOO_SMALL;
        bytes[written++] = static_cast<uint8_t>(value);
        *length = written;
        if (*p == ':') ++p;
        if (*p == ' ') ++p;
    }
    return KVSC_OK;
}

}  // extern "C"
