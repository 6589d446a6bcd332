// Loaded adapter libraries (see AdapterInstance.h).
//
// Locking: each instance has its own call lock, so calls into it never overlap; one loader lock
// orders every load and unload; the shared instances' lock keeps a new shared instance from
// loading before the previous one of its path has sent its release call and unloaded.
#include "AdapterInstance.h"

#include <cerrno>
#include <cstring>
#include <map>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Console.h"
#include "Handles.h"
#include "PrivateFolder.h"
#include "Tool.h"
#include "ToolFile.h"
#include "ToolText.h"

namespace {

// Memory lines name the source that log readers know them by.
constexpr const char* kSource = "KalmoraSession";
using Text = Kalmora::c_unique_ptr<char>;

// Libraries are loaded and unloaded under one lock. The dynamic loader serialises these
// steps anyway, out of the thread sanitizer's sight; with the lock it also sees that a copy
// mapped where an unloaded one was begins after the unloaded one's last use.
std::mutex loaderLock;

void* openLibrary(const std::string& path) {
    std::lock_guard<std::mutex> hold(loaderLock);
    return dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

bool closeLibrary(void* handle) {
    std::lock_guard<std::mutex> hold(loaderLock);
    return CP_FreeLibrary(handle);
}

// Shared instances by installed path; a new one is loaded only after the last user of the
// previous one has sent its release call and unloaded it.
std::mutex sharedLock;
std::map<std::string, std::weak_ptr<AdapterInstance>> sharedAdapters;

void* lookUp(void* handle, const char* symbol) {
    dlerror();
    void* entry = dlsym(handle, symbol);
    if (const char* error = dlerror()) {
        printfColorWarningLine("[Warning] ", error);
        return nullptr;
    }
    return entry;
}

bool copyByReading(int in, int out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

// Copies the installed library without following links and never over an existing file.
bool copyAdapterFile(const char* from, const char* to) {
    Kalmora::unique_fd in(open(from, O_RDONLY | O_CLOEXEC));
    if (!in) {
        printfColorErrorLine("Copyfile failed: ", strerror(errno));
        return false;
    }
    Kalmora::unique_fd out(open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) {
        printfColorErrorLine("Copyfile failed: ", strerror(errno));
        return false;
    }
    bool ok = true;
    // In the kernel where it can; a plain read/write loop where the file systems differ.
    for (ssize_t n; ok && (n = copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0)) != 0;) {
        if (n > 0) continue;
        if (errno == EINTR) continue;
        ok = (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP) && copyByReading(in.get(), out.get());
        break;
    }
    // Read-only before it is loaded: no writer of a page-named file (or a slip of our own) can
    // change code the daemon runs. The folder stays ours, so the release can still delete it.
    if (ok && fchmod(out.get(), 0500) != 0) ok = false;
    if (!out.close()) ok = false;
    in.reset();
    if (!ok) {
        printfColorErrorLine("Copyfile failed: ", strerror(errno));
        unlink(to);
    }
    return ok;
}

}  // namespace

bool prepareAdapterCopyFolder(const char* folder, std::string& why) {
    if (!isEmpty(folder)) mkdir(folder, 0700);
    return isPrivateFolder(folder, why);
}

AdapterInstance::AdapterInstance(void* handle, std::string libraryPath, Source source,
                                 std::string sharedOrigin)
    : handle_(handle),
      libraryPath_(std::move(libraryPath)),
      source_(source),
      sharedOrigin_(std::move(sharedOrigin)) {}

AdapterInstance::~AdapterInstance() {
    std::unique_lock<std::mutex> sharing(sharedLock, std::defer_lock);
    if (source_ == Source::SharedInstalled) sharing.lock();
    if (callMethod_ || callJsonMapMethod_) control("Kalmora_Release", "-3", nullptr);
    showWarningState("Release adapter state: ", closeLibrary(handle_), "Success", "Fail");
    if (source_ == Source::PrivateCopy)
        showWarningState("Delete adapter state: ", deleteFile(libraryPath_.c_str()), "Success", "Fail");
}

bool AdapterInstance::bindEntryPoints() {
    bool ready = true;
    {
        std::lock_guard<std::mutex> hold(callLock_);
        if (!callMethod_ && !callJsonMapMethod_) {
            callMethod_ = reinterpret_cast<CallMethodFn>(lookUp(handle_, "callMethod"));
            callJsonMapMethod_ = reinterpret_cast<CallJsonMapMethodFn>(lookUp(handle_, "callJsonMapMethod"));
            ready = callMethod_ || callJsonMapMethod_;
        }
    }
    showNormalState("Json string callMethod: ", callMethod_ != nullptr, "Active", "Inactive");
    showNormalState("Json map callMethod: ", callJsonMapMethod_ != nullptr, "Active", "Inactive");
    return ready;
}

Text AdapterInstance::call(KalmoraJsonMap* map, const char* functionName) {
    std::lock_guard<std::mutex> hold(callLock_);
    char* answer = nullptr;
    if (callJsonMapMethod_)
        answer = callJsonMapMethod_(map, const_cast<char*>(functionName));
    else if (callMethod_)
        answer = callMethod_(map->jsonText);
    return Kalmora::to_c_unique(answer);
}

Text AdapterInstance::control(const char* functionName, const char* index, const char* url) {
    KalmoraMapPtr map = newKalmoraJsonMap();
    if (KALMORA_ALLOC_FAILED(map)) return Kalmora::c_nullptr<char>();
    addKalmoraJsonMapUnit(map.get(), "functionname", functionName);
    if (url) addKalmoraJsonMapUnit(map.get(), "url", url);
    addKalmoraJsonMapUnit(map.get(), "AdapterJsonKeyCheck", "true");
    addKalmoraJsonMapUnit(map.get(), "KalmoraFunctionIndex", index);
    return call(map.get(), functionName);
}

std::shared_ptr<AdapterInstance> loadAdapterCopy(const std::string& installed, const std::string& copyFolder,
                                                 const std::string& copyPath) {
    std::string why;
    if (!prepareAdapterCopyFolder(copyFolder.c_str(), why)) {
        printfColorWarningLine("Copy folder not used: ", why.c_str());
        return nullptr;
    }
    bool copied = copyAdapterFile(installed.c_str(), copyPath.c_str());
    showWarningState("Copy adapter state: ", copied, "Success", "Fail");
    if (!copied) return nullptr;
    void* handle = openLibrary(copyPath);
    showWarningState("Copied adapter: ", handle != nullptr, "Active", "Inactive");
    if (!handle) {
        // An unusable copy would otherwise stay behind, since the session runs on the installed library.
        deleteFile(copyPath.c_str());
        return nullptr;
    }
    return std::make_shared<AdapterInstance>(handle, copyPath, AdapterInstance::Source::PrivateCopy);
}

std::shared_ptr<AdapterInstance> loadInstalledAdapter(const std::string& installed,
                                                      const std::string& copyPath, const char* origin) {
    // Should the instance found become the last reference, its release takes sharedLock.
    DropAfterUnlock refused;
    std::lock_guard<std::mutex> hold(sharedLock);
    std::shared_ptr<AdapterInstance> adapter = sharedAdapters[installed].lock();
    if (adapter) {
        if (adapter->sharedOrigin() == origin) return adapter;
        printfColorWarningLine("Shared adapter in use by another origin: ", adapter->sharedOrigin().c_str());
        refused.keep(std::move(adapter));
        return nullptr;
    }
    void* handle = openLibrary(installed);
    showWarningState("Origin adapter: ", handle != nullptr, "Active", "Inactive");
    if (!handle) {
        const char* reason = dlerror();
        showErrorState("Origin adpater: ", isFileExist(installed.c_str()), "Exist", "Not Exist");
        showErrorState("Copied adpater: ", isFileExist(copyPath.c_str()), "Exist", "Not Exist");
        printfColorErrorLine("Adapter load error reason: ", reason ? reason : "");
        return nullptr;
    }
    adapter = std::make_shared<AdapterInstance>(handle, installed, AdapterInstance::Source::SharedInstalled,
                                                origin);
    sharedAdapters[installed] = adapter;
    return adapter;
}
