// One loaded adapter library: a session's private copy, or the installed library that the
// sessions share which could not use a copy. Loading, binding the entry points, calls that
// never overlap, and the unload with the adapter's release call live here.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Json.h"
#include "Tool.h"

// Shared-library suffix of the adapter files on this platform.
constexpr const char* KalmoraAdapterSuffix = ".so";

// Creates the daemon's folder under /tmp with mode 0700 and checks that it is a real
// folder of ours that nobody else can write; false with the reason otherwise.
bool prepareAdapterCopyFolder(const char* folder, std::string& why);

class AdapterInstance {
  public:
    enum class Source { PrivateCopy, SharedInstalled };
    // A loaded library (dlopen handle) at its path; a shared one with the origin it serves.
    AdapterInstance(void* handle, std::string libraryPath, Source source, std::string sharedOrigin = "");
    // Sends the adapter its release call when it has an entry point, unloads the library and
    // deletes a copy. Runs when the last reference goes: never under a lock the daemon's other
    // threads wait on (see DropAfterUnlock).
    ~AdapterInstance();
    AdapterInstance(const AdapterInstance&) = delete;
    AdapterInstance& operator=(const AdapterInstance&) = delete;

    // Binds the entry points once per instance (a shared one may have them already); false when
    // the library has neither.
    bool bindEntryPoints();
    bool hasMapEntry() const { return callJsonMapMethod_ != nullptr; }
    // The adapter's answer to a map and its function name; one call at a time per instance,
    // since an adapter keeps unsynchronised globals.
    Kalmora::c_unique_ptr<char> call(KalmoraJsonMap* map, const char* functionName);
    // A system call through a map made here, as the adapter framework expects it.
    Kalmora::c_unique_ptr<char> control(const char* functionName, const char* index, const char* url);
    // A call holds the instance (AdapterCall): its session is busy and is not evicted.
    bool inCall() const { return calls_ > 0; }
    const std::string& sharedOrigin() const { return sharedOrigin_; }

  private:
    friend class AdapterCall;

    using CallMethodFn = char* (*)(char*);
    using CallJsonMapMethodFn = char* (*)(KalmoraJsonMap*, char*);

    void* handle_;
    CallMethodFn callMethod_ = nullptr;
    CallJsonMapMethodFn callJsonMapMethod_ = nullptr;
    const std::string libraryPath_;
    const Source source_;
    // Origin the shared instance was unlocked for: an adapter stays unlocked once it is.
    const std::string sharedOrigin_;
    std::mutex callLock_;
    std::atomic<int> calls_{0};
};

// A call in progress: keeps the instance loaded and marks its session busy for eviction.
class AdapterCall {
  public:
    explicit AdapterCall(std::shared_ptr<AdapterInstance> adapter) : adapter_(std::move(adapter)) {
        ++adapter_->calls_;
    }
    ~AdapterCall() { --adapter_->calls_; }
    AdapterCall(const AdapterCall&) = delete;
    AdapterCall& operator=(const AdapterCall&) = delete;
    AdapterInstance& operator*() const { return *adapter_; }
    AdapterInstance* operator->() const { return adapter_.get(); }

  private:
    std::shared_ptr<AdapterInstance> adapter_;
};

// The session's private copy: the installed library copied to copyPath in copyFolder (which
// must be private) and loaded from there; null when it cannot be made or loaded.
std::shared_ptr<AdapterInstance> loadAdapterCopy(const std::string& installed, const std::string& copyFolder,
                                                 const std::string& copyPath);
// The installed library, shared by every session that could not use a copy. A shared instance
// stays unlocked for the origin that unlocked it, so it serves only that origin: null for
// another one, and when the library does not load (copyPath is named in the reasons).
std::shared_ptr<AdapterInstance> loadInstalledAdapter(const std::string& installed,
                                                      const std::string& copyPath, const char* origin);
// Drop after unlock: the instances that code takes from the session table or the shared
// instances while it holds their lock. The last reference's drop sends the release call and
// unloads the library, which waits for the instance's call in progress and takes the loader
// lock, so it must never run while another thread may wait on that lock. Declared before the
// lock's guard, it outlives the guard: the instances go once the lock is free, in the order kept.
class DropAfterUnlock {
  public:
    DropAfterUnlock() = default;
    DropAfterUnlock(const DropAfterUnlock&) = delete;
    DropAfterUnlock& operator=(const DropAfterUnlock&) = delete;
    ~DropAfterUnlock() {
        for (auto& adapter : kept_) adapter.reset();
    }
    void keep(std::shared_ptr<AdapterInstance> adapter) {
        if (adapter) kept_.push_back(std::move(adapter));
    }

  private:
    std::vector<std::shared_ptr<AdapterInstance>> kept_;
};
