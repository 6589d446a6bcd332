// HID devices reached through feature reports on one USB interface: the transport under the
// USB token layer, with a hidraw back end on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct KalmoraHidDevice {
    uint16_t vendor = 0;
    uint16_t product = 0;
    int bus = 0;       // USB bus number
    int address = 0;   // device address on the bus
    std::string node;  // what open() needs (the hidraw device file)
};

class KalmoraHidTransport {
  public:
    virtual ~KalmoraHidTransport() = default;
    // 0 with the devices whose HID interface is the given one, in bus order; negative when
    // no device list can be had.
    virtual int listDevices(int interfaceNumber, std::vector<KalmoraHidDevice>& devices) = 0;
    // A handle (0 or more), or negative.
    virtual int open(const KalmoraHidDevice& device) = 0;
    // report[0] is the report id; the bytes moved, or negative, as a control transfer answers.
    virtual int setFeature(int handle, const uint8_t* report, size_t length) = 0;
    virtual int getFeature(int handle, uint8_t* report, size_t length) = 0;
};

// The hidraw back end: devices from /sys/class/hidraw, reports through HIDIOC[SG]FEATURE.
KalmoraHidTransport& kalmoraHidRaw();
