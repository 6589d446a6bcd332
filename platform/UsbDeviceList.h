// The attached USB devices by vendor and product id, read from the bus descriptors without
// opening any device (libusb); tests put a fixed list in its place.
#pragma once

#include <cstdint>
#include <vector>

struct KalmoraUsbDevice {
    uint16_t vendor;
    uint16_t product;
};

// 0 with the list filled, -1 when the device list cannot be read.
using KalmoraUsbLister = int (*)(std::vector<KalmoraUsbDevice>& devices);

int kalmoraListUsbDevices(std::vector<KalmoraUsbDevice>& devices);
// Replaces the lister for tests; null restores the libusb one.
void kalmoraSetUsbLister(KalmoraUsbLister lister);
