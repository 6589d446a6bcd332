// hidraw back end of the HID transport. A hidraw node stands for one interface of a USB
// device; its sysfs parents give the interface number, the ids, the bus and the address.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "HidTransport.h"

namespace {

namespace fs = std::filesystem;

// Parses the first word of a one-value sysfs file; in base 16 "046d" gives 1133. False when the
// file cannot be read, is empty or does not start with a number, and value may have been
// overwritten by then.
bool readNumber(const fs::path& file, int base, long& value) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, base);
    return end != text.c_str();
}

class HidRaw : public KalmoraHidTransport {
  public:
    int listDevices(int interfaceNumber, std::vector<KalmoraHidDevice>& devices) override {
        devices.clear();
        std::error_code error;
        fs::directory_iterator nodes("/sys/class/hidraw", error);
        // A missing hidraw folder is a failure, unlike a readable folder without a match, which
        // gives 0 and an empty list.
        if (error) return -1;
        for (const fs::directory_entry& entry : nodes) {
            // .../usbB/B-P/B-P:C.I/0003:VVVV:PPPP.NNNN/hidraw/hidrawN
            fs::path hid = fs::canonical(entry.path() / "device", error);
            // A device unplugged since the folder was listed no longer resolves; only its node is
            // skipped.
            if (error) continue;
            fs::path usbInterface = hid.parent_path();
            fs::path usbDevice = usbInterface.parent_path();
            long number = -1, vendor = 0, product = 0, bus = 0, address = 0;
            // A node whose parent is no USB interface, such as a Bluetooth device's, has no
            // bInterfaceNumber and drops out here. The file is hexadecimal: "0a" is interface 10.
            if (!readNumber(usbInterface / "bInterfaceNumber", 16, number) || number != interfaceNumber)
                continue;
            if (!readNumber(usbDevice / "idVendor", 16, vendor) ||
                !readNumber(usbDevice / "idProduct", 16, product) ||
                !readNumber(usbDevice / "busnum", 10, bus) || !readNumber(usbDevice / "devnum", 10, address))
                continue;
            KalmoraHidDevice d;
            d.vendor = static_cast<uint16_t>(vendor);
            d.product = static_cast<uint16_t>(product);
            d.bus = static_cast<int>(bus);
            d.address = static_cast<int>(address);
            d.node = "/dev/" + entry.path().filename().string();
            devices.push_back(d);
        }
        // Directory order is unspecified, so sorting keeps the list the same between calls: bus 1
        // address 12 comes before bus 2 address 3.
        std::sort(devices.begin(), devices.end(), [](const KalmoraHidDevice& a, const KalmoraHidDevice& b) {
            return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
        });
        return 0;
    }

    int open(const KalmoraHidDevice& device) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept open until the process ends, as the token layer keeps its connection.
        return ::open(device.node.c_str(), O_RDWR | O_CLOEXEC);
    }

    int setFeature(int handle, const uint8_t* report, size_t length) override {
        if (length > INT_MAX) return -1;
        // The request code itself carries the length, which is how the kernel knows how many bytes
        // to take from report.
        int rc = ioctl(handle, HIDIOCSFEATURE(length), report);
        return rc < 0 ? -errno : rc;
    }

    int getFeature(int handle, uint8_t* report, size_t length) override {
        if (length > INT_MAX) return -1;
        // The buffer goes both ways: report[0] must name the wanted report before the call, and
        // the answer then overwrites the buffer.
        int rc = ioctl(handle, HIDIOCGFEATURE(length), report);
        return rc < 0 ? -errno : rc;
    }

  private:
    std::mutex mutex_;
};

}  // namespace

KalmoraHidTransport& kalmoraHidRaw() {
    // Built on the first call, which C++ makes thread-safe; every caller shares this one object
    // and so its mutex.
    static HidRaw transport;
    return transport;
}
