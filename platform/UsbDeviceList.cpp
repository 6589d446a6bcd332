// USB device list over libusb: descriptors only, so no device is opened or claimed and no
// access rights beyond reading the bus are needed.
#include "UsbDeviceList.h"

#include <libusb.h>

#include "Handles.h"

namespace {

// The list goes with the references it holds.
void freeDeviceList(libusb_device** list) {
    libusb_free_device_list(list, 1);
}

int libusbLister(std::vector<KalmoraUsbDevice>& devices) {
    libusb_context* raw = nullptr;
    if (libusb_init(&raw) != 0) return -1;
    Kalmora::free_with_ptr<libusb_context, libusb_exit> context(raw);
    libusb_device** rawList = nullptr;
    ssize_t count = libusb_get_device_list(context.get(), &rawList);
    if (count < 0) return -1;
    Kalmora::free_with_ptr<libusb_device*, freeDeviceList> list(rawList);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list.get()[i], &descriptor) == 0)
            devices.push_back({descriptor.idVendor, descriptor.idProduct});
    }
    return 0;
}

KalmoraUsbLister currentLister = libusbLister;

}  // namespace

int kalmoraListUsbDevices(std::vector<KalmoraUsbDevice>& devices) {
    devices.clear();
    return currentLister(devices);
}

void kalmoraSetUsbLister(KalmoraUsbLister lister) {
    currentLister = lister ? lister : libusbLister;
}
