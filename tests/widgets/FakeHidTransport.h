// A HID transport of software for the token layer's tests: listed devices, the frames sent,
// and the reports a token answers with, queued per request.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "HidTransport.h"

class FakeHidTransport : public KalmoraHidTransport {
  public:
    using Bytes = std::vector<uint8_t>;

    // A touch token on bus 1, address 5, on interface 3.
    static KalmoraHidDevice token(uint16_t product = 0x3201, int address = 5);
    // The response report carrying this payload (data and status word).
    static Bytes responseReport(const Bytes& payload);

    std::vector<KalmoraHidDevice> devices;
    int listResult = 0;
    int openResult = 7;
    int opens = 0;
    int getFailsAt = -1;  // index of the read that fails, -1 none
    std::vector<Bytes> sent;
    // Answers a command with the reports the following reads return; a read with none left
    // writes nothing over the caller's preset.
    std::function<std::deque<Bytes>(const Bytes& command)> token_logic;

    int listDevices(int interfaceNumber, std::vector<KalmoraHidDevice>& out) override;
    int open(const KalmoraHidDevice& device) override;
    int setFeature(int handle, const uint8_t* report, size_t length) override;
    int getFeature(int handle, uint8_t* report, size_t length) override;

    int reads = 0;

  private:
    std::deque<Bytes> pending_;
};
