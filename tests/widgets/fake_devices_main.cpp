// The dialog program with software devices in place of the USB bus, for the window tests:
// KALMORA_FAKE_TOKEN lists the status words a touch token answers in turn (the last one
// repeats; unset, no token), and an Ostrel token is on the USB list while the file that
// KALMORA_FAKE_USB names exists.
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "FakeHidTransport.h"
#include "HIDUsb.h"
#include "UsbDeviceList.h"
#include "Util.h"

namespace {

int fakeUsb(std::vector<KalmoraUsbDevice>& devices) {
    devices.clear();
    const char* file = std::getenv("KALMORA_FAKE_USB");
    if (file != nullptr && access(file, F_OK) == 0) devices.push_back({0x32A3, 0x3201});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kalmoraSetUsbLister(fakeUsb);
    static FakeHidTransport token;
    if (const char* answers = std::getenv("KALMORA_FAKE_TOKEN")) {
        std::vector<unsigned> words;
        std::stringstream list(answers);
        for (std::string word; std::getline(list, word, ',');) words.push_back(std::stoul(word, nullptr, 16));
        token.devices = {FakeHidTransport::token()};
        token.token_logic = [words, next = size_t(0)](const FakeHidTransport::Bytes&) mutable {
            const unsigned sw = words.empty() ? 0x6985 : words[std::min(next++, words.size() - 1)];
            return std::deque<FakeHidTransport::Bytes>{
                FakeHidTransport::responseReport({static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)})};
        };
    }
    UKeySetTransport(&token);
    return runCommand(argc, argv);
}
