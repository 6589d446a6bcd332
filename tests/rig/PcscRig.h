// Test rig for card access: pcscd in a private network and mount namespace with the virtual
// reader driver (two readers, or none), and virtual cards of our own (kalmora_vcard) that
// answer from a script or a card kind, record what they received, and can be pulled and put
// back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "TempDir.h"

namespace KalmoraRig {

// Moves this process into a private network and mount namespace with the loopback up and a
// fresh tmpfs on /run/pcscd (pcscd's socket path is fixed). Children inherit it. Once per
// process; false with the reason when not permitted.
bool enterPcscNamespace(std::string& why);
// Only the tmpfs on /run/pcscd, for a process already in a private namespace of its own
// (DaemonRig's enterPrivateNamespace).
bool privatePcscdFolder(std::string& why);

// pcscd -f, stopped with the object. With readers, the virtual reader driver gives
// "Virtual PCD 00 00" (TCP 35963) and "Virtual PCD 00 01" (35964); without, pcscd has no
// reader at all.
class Pcscd {
  public:
    explicit Pcscd(bool readers = true);
    // Readers named "<friendlyName> 00 0N" on channels ports 35963, 35965, ... (two each).
    Pcscd(const std::string& friendlyName, int channels);
    ~Pcscd();
    Pcscd(const Pcscd&) = delete;
    Pcscd& operator=(const Pcscd&) = delete;
    // True once pcscd answers (and lists its readers), as the constructor waited for.
    bool running() const { return pid_ > 0 && ready_; }
    void stop();
    static std::string readerName(int index);
    static unsigned short readerPort(int index);

  private:
    void start(const std::string& friendlyName, int channels);
    pid_t pid_ = -1;
    bool ready_ = false;
    TempDir folder_{"kalmora-pcscd"};
};

// Waits until the reader reports a card (present) or none; false on time-out.
bool waitForCard(const std::string& reader, bool present, int milliseconds = 5000);

// One card process behind a reader. The record of received APDUs (upper-case hex, one a
// line) stays in its folder until the object goes.
class VirtualCard {
  public:
    struct Options {
        int reader = 0;  // 0 or 1
        std::string atr = "3B8C80018031C0640000000000009000";
        std::string script;             // script text (see VirtualCard.h) ...
        std::vector<std::string> card;  // ... or a card kind and its arguments
        bool inserted = true;           // waits until the reader sees the card
        // Hex start of the APDU at which the card falls silent once, until answerAgain().
        std::string silentOn;
    };
    explicit VirtualCard(const Options& options);
    ~VirtualCard();
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& folder() const { return folder_.path(); }
    std::string readerName() const { return Pcscd::readerName(options_.reader); }
    // Pull the card out of the reader / put it back; each waits until the reader sees it.
    bool remove();
    bool insert();
    // The silent card answers the APDU it holds, and every later one.
    bool answerAgain();
    // The APDUs received so far, as hex lines, and forgetting them.
    std::vector<std::string> received() const;
    void clearReceived();

  private:
    Options options_;
    TempDir folder_{"kalmora-vcard"};
    pid_t pid_ = -1;
};

}  // namespace KalmoraRig
