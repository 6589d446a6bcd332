// Software HID transport for the token layer's tests.
#include "FakeHidTransport.h"

#include <algorithm>
#include <cstring>

// Plays a HID token in memory: setFeature records a frame and hands its command to token_logic,
// whose reports are queued for getFeature to return one by one. Public fields set the results and
// count the calls.
KalmoraHidDevice FakeHidTransport::token(uint16_t product, int address) {
    KalmoraHidDevice d;
    d.vendor = 0x32A3;
    d.product = product;
    d.bus = 1;
    d.address = address;
    d.node = "fake";
    return d;
}

FakeHidTransport::Bytes FakeHidTransport::responseReport(const Bytes& payload) {
    Bytes report(1024, 0);
    report[0] = 0x31;
    // The length is high byte first: 300 bytes give 0x01, 0x2C. It keeps the full payload size
    // even when the copy below stops at 1020, the room left after the four-byte header.
    report[2] = static_cast<uint8_t>(payload.size() >> 8);
    report[3] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), 1020), report.begin() + 4);
    return report;
}

int FakeHidTransport::listDevices(int interfaceNumber, std::vector<KalmoraHidDevice>& out) {
    if (interfaceNumber != 3) return -1;
    out = devices;
    return listResult;
}

int FakeHidTransport::open(const KalmoraHidDevice&) {
    ++opens;
    return openResult;
}

int FakeHidTransport::setFeature(int, const uint8_t* report, size_t length) {
    Bytes frame(report, report + length);
    sent.push_back(frame);
    const size_t n = length >= 4 ? (frame[2] << 8 | frame[3]) : 0;
    Bytes command(frame.begin() + 4, frame.begin() + 4 + std::min(n, length - 4));
    // Replaces the queue, so unread reports of an earlier command are dropped.
    pending_ = token_logic ? token_logic(command) : std::deque<Bytes>{};
    return static_cast<int>(length);
}

int FakeHidTransport::getFeature(int, uint8_t* report, size_t length) {
    // Counts from 0, and a failing read leaves the queue untouched.
    if (reads++ == getFailsAt) return -5;
    if (pending_.empty()) return static_cast<int>(length);
    const Bytes next = pending_.front();
    pending_.pop_front();
    // An empty report uses up its turn but writes nothing.
    if (!next.empty()) std::memcpy(report, next.data(), std::min(length, next.size()));
    return static_cast<int>(length);
}
