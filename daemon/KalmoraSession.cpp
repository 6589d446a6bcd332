// Page sessions (see KalmoraSession.h).
//
// Locking: one table lock guards the slots and the age queue; it is never held while an
// adapter runs, nor while the value store works (it has its own lock and matches page
// patterns). An adapter instance keeps its own calls apart (AdapterInstance.h) and is
// unloaded only when nothing refers to it any more: not a slot, not a call in progress.
#include "KalmoraSession.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AdapterInstance.h"
#include "Console.h"
#include "DaemonFolder.h"
#include "Handles.h"
#include "Json.h"
#include "KalmoraQueue.h"
#include "KalmoraResult.h"
#include "KalmoraValue.h"
#include "KvCryptProcess.h"
#include "PrivateFolder.h"
#include "Tool.h"
#include "ToolFile.h"
#include "ToolText.h"
#include "kvlog.h"

namespace {

constexpr const char* kSource = "KalmoraSession";
constexpr size_t NameSize = 64;
constexpr size_t MaxPath = 511;

struct PathRow {
    const char* pathId;
    const char* libDir;
    const char* comName;
};

constexpr PathRow PathTable[] = {
    {"26DDB1DA21BC45508C184B6601E2B5E6", "Rendwick", "RendwickKvCryptAdapter"},
    {"C2616BA7881243829BCE1C192882F71E", "Rendwick", "RendwickVOZECryptAdapter"},
    {"0575E658E55E46E18F8540D84CE3F7AD", "Rendwick", "RendwickWebATMAdapter"},
    {"27A69977871A41F580B5520DD49B6654", "BankRendwick", "RendwickKvCryptAdapter"},
    {"17543329A7E24A4C9B99FCAB8E4CDAAF", "BankRendwick", "RendwickVOZECryptAdapter"},
    {"3EAF68AD07AF476D8B19B6CB70026A31", "BankRendwick", "RendwickWebATMAdapter"},
    {"A53955F5AC6E42209FE279A16152875F", "BankRendwick", "RendwickEIDAdapter"},
    {"B4B8C7F1BA04488E9CDC8AA535311FFC", "BankRendwick", "RendwickEID___Adapter"},
    {"9ACEFE2E6AF64FE59DD48D9EE5507149", "BankRendwick", "RendwickEID__Adapter"},
};

// Names that only the daemon may send to an adapter.
constexpr const char* SystemCalls[] = {"Kalmora_Release", "Kalmora_Unlock", "Kalmora_GetVersion"};

using Text = Kalmora::c_unique_ptr<char>;

Text getText(const KalmoraJsonMap* map, const char* key) {
    return Kalmora::to_c_unique(getKalmoraJsonCharType(map, key));
}

bool sameName(const char* a, const char* b) {
    return a && b && strcasecmp(a, b) == 0;
}

const PathRow* findPair(const char* libDir, const char* comName) {
    for (const PathRow& row : PathTable) {
        bool match = sameName(row.libDir, libDir) && sameName(row.comName, comName);
        const char* state = match ? "Success" : "Fail";
        printfColorWarningLine("Path table compare: ", state);
        printfColorWarningLine("Lib: ", row.libDir);
        printfColorWarningLine("Component: ", row.comName);
        if (match) return &row;
    }
    return nullptr;
}

struct SessionSlot {
    std::string sessionId;
    std::string adapterName;
    std::string adapterVersion;
    std::string installerVersion;
    bool hasInstallerVersion = false;
    std::shared_ptr<AdapterInstance> adapter;
    std::string origin;  // the page origin that opened the session
    int mode = 0;
    time_t openingTime = 0;
    bool opening = false;  // taken, adapter not yet ready
};

std::mutex tableLock;
SessionSlot SessionList[KalmoraSessionSlots];
std::string CopyPath;
std::string ExecutePath;

int findSlot(const char* sessionId) {
    for (int i = 0; i < KalmoraSessionSlots; ++i)
        if (!SessionList[i].sessionId.empty() && SessionList[i].sessionId == sessionId) return i;
    return -1;
}

// Empties a slot under the table lock; its instance goes once the lock is free, which unloads
// it unless a call or another session still holds it.
void detachSlot(int index, DropAfterUnlock& dropped) {
    SessionSlot& slot = SessionList[index];
    if (slot.sessionId.empty()) return;
    printfColorLine("Release session index: ", index);
    printfColorLine("Release Session id: ", slot.sessionId.c_str());
    printfColorLine("Release AdapterName: ", slot.adapterName.c_str());
    printfColorLine("Release Adapter Version: ", slot.adapterVersion.c_str());
    printfColorLine("Release Installer Version: ", slot.installerVersion.c_str());
    dropped.keep(std::move(slot.adapter));
    slot = SessionSlot();
    KalmoraQueue_removeQueue(index);
}

bool isBusy(int index) {
    const SessionSlot& slot = SessionList[index];
    return slot.opening || (slot.adapter && slot.adapter->inCall());
}

// Releases the slot if it still holds this id (an opening that failed, or was overtaken
// by the daemon's end).
void releaseOpening(int index, const std::string& sessionId) {
    DropAfterUnlock released;
    std::lock_guard<std::mutex> hold(tableLock);
    if (SessionList[index].sessionId == sessionId) detachSlot(index, released);
}

void resetReply(KalmoraMapPtr& reply, int line) {
    reply = newKalmoraJsonMap();
    printfColorLine("reset Kalmora Json at file: ", kSource);
    printfColorLine("reset Kalmora Json at line: ", line);
    if (!reply) reportAllocFailure(kSource, line);
}

void resetReply(KalmoraMapPtr& reply, int line, int result) {
    resetReply(reply, line);
    if (reply) addKalmoraJsonMapUnit(reply.get(), "result", result);
}

void resetReply(KalmoraMapPtr& reply, int line, const char* result) {
    resetReply(reply, line);
    if (reply) addKalmoraJsonMapUnit(reply.get(), "result", result);
}

// A page may not run the daemon's own calls into the adapter, by name or by index.
bool isRefusedCall(const KalmoraJsonMap* request, const char* functionName) {
    for (const char* name : SystemCalls)
        if (sameName(functionName, name)) return true;
    return getKalmoraJsonLongType(request, "KalmoraFunctionIndex") < 0;
}

void forward(KalmoraMapPtr& reply, KalmoraJsonMap* request, const char* functionName,
             AdapterInstance& adapter) {
    if (isRefusedCall(request, functionName)) {
        printfColorWarningLine("Refused function: ", functionName);
        addKalmoraJsonMapUnit(reply.get(), "result", KALMORA_ERR_NOT_FOUND);
        return;
    }
    Text answer = adapter.call(request, functionName);
    const char* text = answer ? answer.get() : "";
    // On the same line as its label, escaped like every value: an answer that holds a line end
    // (a page's own text may come back in it) never starts a console or log line.
    if (getKalmoraJsonBoolType(request, "hide_result"))
        printfColorMaskedLine(" Component result: ", ConsoleResult, strlen(text));
    else
        printfColorLine(" Component result: ", ConsoleResult, text);
    addKalmoraJsonMapUnit(reply.get(), "result", text);
}

// Session ids as drawn: eight characters of 0-9 and A-Z, then "_SID".
constexpr size_t SessionIdRandom = 8;
constexpr size_t SessionIdSize = SessionIdRandom + 4;

bool isSessionId(const char* text) {
    for (size_t i = 0; i < SessionIdRandom; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'Z'))) return false;
    return strncmp(text + SessionIdRandom, "_SID", 4) == 0;
}

// The session id in a file name of our own copies ("<ComName>-<SessionID><suffix>", ComName
// from the table), or null for any other name.
const char* copySessionId(const char* name) {
    for (const PathRow& row : PathTable) {
        const size_t prefix = strlen(row.comName);
        if (strncmp(name, row.comName, prefix) != 0 || name[prefix] != '-') continue;
        const char* id = name + prefix + 1;
        if (strnlen(id, SessionIdSize) == SessionIdSize && isSessionId(id) &&
            strcmp(id + SessionIdSize, KalmoraAdapterSuffix) == 0)
            return id;
    }
    return nullptr;
}

// Checks a version the page requires ("server" or "adapter") against the one at hand: it
// must not be higher, and it must be there.
bool verifyVersion(const char* what, const char* required, const char* actual) {
    std::string mini = std::string("Mini ") + what + " version: ";
    std::string real = std::string("Real ") + what + " version: ";
    std::string verify = std::string("Verify ") + what + " version: ";
    printfColorWarningLine(mini.c_str(), required ? required : "");
    printfColorWarningLine(real.c_str(), actual);
    int answer = checkVersion(required, actual);
    bool accepted = answer == 0 || answer == -1;
    showWarningState(verify.c_str(), accepted, "Pass", "Fail");
    return accepted;
}

// Draws a session id that no slot holds; false when no random id can be had.
bool drawSessionId(std::string& sessionId) {
    std::lock_guard<std::mutex> hold(tableLock);
    for (;;) {
        Text id = Kalmora::to_c_unique(genUUID());
        if (!id) return false;
        int index = findSlot(id.get());
        if (index < 0) {
            sessionId = id.get();
            return true;
        }
        printfColorLine("Session id collision index: ", index);
    }
}

// Takes a free slot, or evicts the earliest-opened session that no call is using.
int reserveSlot(const std::string& sessionId, const char* origin) {
    DropAfterUnlock evicted;
    std::lock_guard<std::mutex> hold(tableLock);
    int index = -1;
    for (int i = 0; i < KalmoraSessionSlots && index < 0; ++i)
        if (SessionList[i].sessionId.empty()) index = i;
    if (index < 0) {
        printfColorWarningLine("", "Kalmora slot is full, release the oldest one");
        index = KalmoraQueue_getQueue(&isBusy);
        if (index < 0) {
            printfColorWarningLine("", "Get the oldest SessionIndex fail");
            return -1;
        }
        detachSlot(index, evicted);
    }
    if (!KalmoraQueue_setQueue(index)) return -1;
    printfColorLine("Session index: ", index);
    SessionSlot& slot = SessionList[index];
    slot.sessionId = sessionId;
    slot.origin = origin;
    slot.opening = true;
    slot.openingTime = time(nullptr);
    printfColorLine("Init time: ", std::to_string(slot.openingTime).c_str());
    return index;
}

// A daemon function of an open session: the request, its slot and where the reply goes.
struct OwnCall {
    KalmoraMapPtr& reply;
    const KalmoraJsonMap* request;
    const char* origin;
    int index;
    DropAfterUnlock& released;  // a released session's instance
};

// How a daemon function holds the table lock while it runs.
enum class LockRule {
    // It reads or empties the session's slot.
    TableLocked,
    // It works on the value store, which has its own lock and matches page patterns.
    TableUnlocked,
};

// What a daemon function is to an opening request, which has no session yet: a release there
// releases nothing, an echo opens the session (in browser mode when asked), a value-store name
// goes to the adapter like any other.
enum class OwnRole { Release, Value, Echo };

struct OwnFunction {
    std::string_view name;  // compared ignoring case
    OwnRole role;
    LockRule lock;
    void (*run)(OwnCall& call);
};

void forceRelease(OwnCall& call) {
    printfColorLine("Force release: ", "Active");
    detachSlot(call.index, call.released);
}

// A session opened in browser mode stays until it is released by force or evicted.
void releaseUnlessBrowserMode(OwnCall& call) {
    if (SessionList[call.index].mode == 1) {
        printfColorLine("[Browser mode] Skip release process", "");
        return;
    }
    detachSlot(call.index, call.released);
}

void setValue(OwnCall& call) {
    Text channel = getText(call.request, "channel");
    Text domains = getText(call.request, "domain_list");
    int timeout = getKalmoraJsonIntType(call.request, "timeout");
    Text value = getText(call.request, "value");
    if (!channel || !domains || !value) {
        resetReply(call.reply, __LINE__, KALMORA_ERR_NOT_FOUND);
        return;
    }
    resetReply(call.reply, __LINE__,
               KalmoraValue_set_value(channel.get(), domains.get(), timeout, value.get()));
}

void getValue(OwnCall& call) {
    Text channel = getText(call.request, "channel");
    if (!channel) {
        resetReply(call.reply, __LINE__, KALMORA_ERR_NOT_FOUND);
        return;
    }
    Text value = Kalmora::to_c_unique(KalmoraValue_get_value(channel.get(), call.origin));
    if (value)
        resetReply(call.reply, __LINE__, value.get());
    else
        resetReply(call.reply, __LINE__, KALMORA_ERR_BAD_ARGUMENT);
}

void answerVersions(OwnCall& call) {
    const SessionSlot& slot = SessionList[call.index];
    printfColorLine("Browser mode: ", "Active");
    addKalmoraJsonMapUnit(call.reply.get(), "ServerVersion", KalmoraServerVersion);
    addKalmoraJsonMapUnit(call.reply.get(), "LibVersion", slot.adapterVersion.c_str());
    if (slot.hasInstallerVersion)
        addKalmoraJsonMapUnit(call.reply.get(), "InstallerVersion", slot.installerVersion.c_str());
    addKalmoraJsonMapUnit(call.reply.get(), "result", 0);
}

constexpr OwnFunction OwnFunctions[] = {
    {"KalmoraForceRelease", OwnRole::Release, LockRule::TableLocked, &forceRelease},
    {"KalmoraRelease", OwnRole::Release, LockRule::TableLocked, &releaseUnlessBrowserMode},
    {"KalmoraClose", OwnRole::Release, LockRule::TableLocked, &releaseUnlessBrowserMode},
    {"setKalmoraValue", OwnRole::Value, LockRule::TableUnlocked, &setValue},
    {"getKalmoraValue", OwnRole::Value, LockRule::TableUnlocked, &getValue},
    {"KalmoraEcho", OwnRole::Echo, LockRule::TableLocked, &answerVersions},
    {"Echo", OwnRole::Echo, LockRule::TableLocked, &answerVersions},
};

// The daemon function of that name, or null for a name the adapter answers.
// The length first: every request of an open session asks, and few names are of one length.
const OwnFunction* findOwnFunction(const char* name) {
    if (!name) return nullptr;
    const size_t length = strlen(name);
    for (const OwnFunction& row : OwnFunctions)
        if (length == row.name.size() && strncasecmp(name, row.name.data(), length) == 0) return &row;
    return nullptr;
}

bool hasOwnRole(const char* name, OwnRole role) {
    const OwnFunction* own = findOwnFunction(name);
    return own && own->role == role;
}

// Functions of an open session: a daemon function by its row's lock rule; any other name is
// forwarded with the table lock let go.
void processKnown(KalmoraMapPtr& reply, KalmoraJsonMap* request, const char* sessionId, const char* origin) {
    DropAfterUnlock released;
    std::unique_lock<std::mutex> hold(tableLock);
    int index = findSlot(sessionId);
    if (index < 0 || SessionList[index].opening) {
        printfColorErrorLine("Invalid session id: ", sessionId);
        addKalmoraJsonMapUnit(reply.get(), "result", KALMORA_ERR_BAD_ARGUMENT);
        return;
    }
    const KalmoraJsonText functionName = readKalmoraJsonText(request, "FunctionName");
    if (!functionName.text) {
        addKalmoraJsonMapUnit(reply.get(), "result", KALMORA_ERR_NOT_FOUND);
        return;
    }
    SessionSlot& slot = SessionList[index];
    if (slot.origin != origin) {
        // A session belongs to the page that opened it; another origin may not use or end it.
        printfColorWarningLine("Session origin mismatch: ", origin);
        addKalmoraJsonMapUnit(reply.get(), "result", KALMORA_ERR_ORIGIN);
        return;
    }
    printfColorLine("Find the loaded adapter", "");
    if (const OwnFunction* own = findOwnFunction(functionName.text)) {
        if (own->lock == LockRule::TableUnlocked) hold.unlock();
        OwnCall call{reply, request, origin, index, released};
        own->run(call);
        return;
    }
    // The adapter gets a name of its own: it may change the request it is handed.
    Text name = Kalmora::to_c_unique(newMem(functionName.text));
    if (!name) {
        addKalmoraJsonMapUnit(reply.get(), "result", KALMORA_ERR_NOT_FOUND);
        return;
    }
    AdapterCall adapter(slot.adapter);
    hold.unlock();
    forward(reply, request, name.get(), *adapter);
}

// Where the adapter of an opening is installed: folder and name as the path table spells them.
struct AdapterPlace {
    char folder[NameSize] = {};
    char name[NameSize] = {};
};

// A session being opened: its reserved slot and, once loaded, its adapter.
struct Opening {
    KalmoraMapPtr& reply;
    const std::string& sessionId;
    const char* origin;
    int index;
    std::shared_ptr<AdapterInstance> adapter;

    // Releases the half-opened session and answers only the code (or the adapter's text).
    template <class Result>
    void fail(int line, Result result) {
        releaseOpening(index, sessionId);
        adapter.reset();
        resetReply(reply, line, result);
    }
};

// The versions an opening found: the adapter's own and the installer's, from its version file.
struct AdapterVersions {
    char version[512] = {};
    Text installer = Kalmora::c_nullptr<char>();
};

// Step 1: the adapter the page names, by its path id or by folder and name, if the path
// table holds it; false after the refusal is answered.
bool findAdapter(KalmoraMapPtr& reply, const KalmoraJsonMap* request, AdapterPlace& place) {
    Text pathId = getText(request, "PathID");
    Text libDir = getText(request, "LibDir");
    Text comName = getText(request, "ComName");
    ArrayCopy(place.folder, NameSize, libDir ? libDir.get() : "");
    ArrayCopy(place.name, NameSize, comName ? comName.get() : "");
    sanitize_file_name(place.folder, NameSize);
    sanitize_file_name(place.name, NameSize);
    printfColorLine("Adapter folder: ", place.folder);
    printfColorLine("Adapter name: ", place.name);
    bool matched = false;
    if (!isEmpty(pathId.get())) {
        printfColorLine("Path id mode: ", "Active");
        matched = KalmoraSession_searchPathTable(pathId.get(), place.folder, place.name);
    } else {
        printfColorLine("Path id check location mode: ", "Active");
    }
    if (!matched) {
        const PathRow* row = findPair(place.folder, place.name);
        if (!row) {
            printfColorLine("Out of path table connection: ", "Reject");
            resetReply(reply, __LINE__, KALMORA_ERR_ADAPTER_NOT_ALLOWED);
            return false;
        }
        // The pair matches ignoring case; file names on this platform do not, so the
        // installed spelling is used.
        ArrayCopy(place.folder, NameSize, row->libDir);
        ArrayCopy(place.name, NameSize, row->comName);
    }
    if (!*place.folder || !*place.name) {
        printfColorLine("No path information connection: ", "Reject");
        resetReply(reply, __LINE__, KALMORA_ERR_ADAPTER_NOT_ALLOWED);
        return false;
    }
    return true;
}

// Step 2: the session's private copy of the library, else the shared installed one, with its
// entry points; false after the opening failed.
bool loadAdapter(Opening& opening, const AdapterPlace& place) {
    std::string installed = ExecutePath + "/" + place.folder + "/" + place.name + KalmoraAdapterSuffix;
    std::string copy = CopyPath + "/" + place.name + "-" + opening.sessionId + KalmoraAdapterSuffix;
    printfColorLine("Original adapter: ", installed.c_str());
    printfColorLine("Copy adapter: ", copy.c_str());
    if (installed.size() > MaxPath || copy.size() > MaxPath) {
        printfColorErrorLine("Adapter path too long: ", installed.c_str());
        opening.fail(__LINE__, KALMORA_ERR_ADAPTER_NOT_LOADABLE);
        return false;
    }
    opening.adapter = loadAdapterCopy(installed, CopyPath, copy);
    if (!opening.adapter) opening.adapter = loadInstalledAdapter(installed, copy, opening.origin);
    if (!opening.adapter) {
        opening.fail(__LINE__, KALMORA_ERR_ADAPTER_NOT_LOADABLE);
        return false;
    }
    if (!opening.adapter->bindEntryPoints()) {
        printfColorWarningLine("", "All callMethod load fail");
        opening.fail(__LINE__, KALMORA_ERR_NO_ENTRY_POINT);
        return false;
    }
    printfColorLine(opening.adapter->hasMapEntry() ? "Json map init: " : "Json string init: ", "Active");
    return true;
}

// Step 3: unlocks the adapter for the page's origin, reads its version, checks both versions
// against what the page requires and reads the installer's version; the reply gets the
// versions. False after the opening failed.
bool bringUp(Opening& opening, const KalmoraJsonMap* request, AdapterVersions& versions) {
    AdapterInstance& adapter = *opening.adapter;
    Text unlocked = adapter.control("Kalmora_Unlock", "-2", opening.origin);
    const char* unlockAnswer = unlocked ? unlocked.get() : "";
    if (strcasecmp(unlockAnswer, "0") != 0) {
        printfColorWarningLine("Unlock result: ", unlockAnswer);
        std::string answer = unlockAnswer;  // the adapter's text goes with the release
        opening.fail(__LINE__, answer.c_str());
        return false;
    }
    printfColorLine("Unlock: ", "Success");

    Text versionAnswer = adapter.control("Kalmora_GetVersion", "-1", nullptr);
    char* version = versions.version;
    ArrayCopy(version, sizeof versions.version, versionAnswer ? versionAnswer.get() : "");
    if (!*version) {
        printfColorWarningLine("Init adapter: ", "Fail");
        opening.fail(__LINE__, KALMORA_ERR_ADAPTER_NOT_LOADABLE);
        return false;
    }
    long versionCode = charToLong(version);
    if (versionCode >= KALMORA_CODE_FIRST && versionCode <= KALMORA_CODE_LAST) {
        printfColorWarningLine("Parse component version error: ", static_cast<int>(versionCode));
        opening.fail(__LINE__, static_cast<int>(versionCode));
        return false;
    }
    printfColorLine("Extract component version: ", "Success");

    Text installerName = getText(request, "InstallerName");
    Text minServer = getText(request, "minServerVersion");
    Text minLib = getText(request, "minLibVersion");
    if (installerName) sanitize_file_name(installerName.get(), strlen(installerName.get()));
    const char* requiredLib = isEmpty(minLib.get()) ? "0.0.0.0" : minLib.get();
    addKalmoraJsonMapUnit(opening.reply.get(), "ServerVersion", KalmoraServerVersion);
    addKalmoraJsonMapUnit(opening.reply.get(), "LibVersion", version);
    if (!verifyVersion("server", minServer.get(), KalmoraServerVersion)) {
        opening.fail(__LINE__, KALMORA_ERR_SERVER_TOO_OLD);
        return false;
    }
    if (!verifyVersion("adapter", requiredLib, version)) {
        opening.fail(__LINE__, KALMORA_ERR_ADAPTER_TOO_OLD);
        return false;
    }

    if (!isEmpty(installerName.get())) {
        printfColorLine("InstallerName: ", installerName.get());
        std::string file = ExecutePath + "/" + installerName.get() + "Version.txt";
        printfColorLine("InstallerVersionFile: ", file.c_str());
        versions.installer = Kalmora::to_c_unique(readFile(file.c_str(), "r"));
        printfColorLine("InstallerVersion: ", versions.installer ? versions.installer.get() : "");
        if (versions.installer)
            addKalmoraJsonMapUnit(opening.reply.get(), "InstallerVersion", versions.installer.get());
    }
    return true;
}

// Step 4: the ready adapter goes into its slot, unless the daemon ended every session
// meanwhile; an echo is answered here, any other function is forwarded.
void handOver(Opening& opening, KalmoraJsonMap* request, const char* name, const AdapterPlace& place,
              const AdapterVersions& versions) {
    bool echo = hasOwnRole(name, OwnRole::Echo);
    std::unique_lock<std::mutex> hold(tableLock);
    SessionSlot& slot = SessionList[opening.index];
    if (slot.sessionId != opening.sessionId) {
        // The daemon ended every session while this one was opening.
        hold.unlock();
        opening.adapter.reset();
        resetReply(opening.reply, __LINE__, KALMORA_ERR_BAD_ARGUMENT);
        return;
    }
    slot.adapter = opening.adapter;
    slot.adapterName = place.name;
    slot.adapterVersion = versions.version;
    slot.hasInstallerVersion = versions.installer != nullptr;
    slot.installerVersion = versions.installer ? versions.installer.get() : "";
    slot.mode = echo && getKalmoraJsonLongType(request, "KalmoraMode") == 1 ? 1 : 0;
    slot.opening = false;
    if (echo) {
        addKalmoraJsonMapUnit(opening.reply.get(), "result", 0);
        return;
    }
    AdapterCall call(std::move(opening.adapter));
    hold.unlock();
    forward(opening.reply, request, name, *call);
}

// Opens a session for a request without a session id, in the four steps above. Only reserving,
// releasing and handing over the slot take the table lock; the adapter loads and comes up
// without it.
void processNew(KalmoraMapPtr& reply, KalmoraJsonMap* request, const std::string& sessionId,
                const char* origin) {
    Text functionName = getText(request, "FunctionName");
    if (!functionName) {
        resetReply(reply, __LINE__, KALMORA_ERR_NOT_FOUND);
        return;
    }
    const char* name = functionName.get();
    if (hasOwnRole(name, OwnRole::Release)) {
        printfColorLine("No specific adapter to release", "");
        return;
    }
    AdapterPlace place;
    if (!findAdapter(reply, request, place)) return;

    int index = reserveSlot(sessionId, origin);
    if (index < 0) return;
    Opening opening{reply, sessionId, origin, index, nullptr};
    if (!loadAdapter(opening, place)) return;
    AdapterVersions versions;
    if (!bringUp(opening, request, versions)) return;
    handOver(opening, request, name, place, versions);
}

}  // namespace

void KalmoraSession_Init(const char* copyPath, const char* executePath) {
    std::string why;
    bool safe = copyPath && prepareAdapterCopyFolder(copyPath, why);
    setLog(Kalmora::kDaemonName, kSource);
    // The adapters' exchange record is agreed at ex-data index 1: taken before any adapter loads.
    kvxCryptProcessExchangeIndexRSA();
    kvxCryptProcessExchangeIndexEC();
    if (KALMORA_NULL_ARGUMENT(copyPath, "inputCopyPath")) return;
    if (KALMORA_NULL_ARGUMENT(executePath, "inputExecutePath")) return;
    if (!safe) printfColorWarningLine("Copy folder unsafe, loading installed adapters: ", why.c_str());
    std::lock_guard<std::mutex> hold(tableLock);
    CopyPath = std::string(copyPath).substr(0, 4095);
    ExecutePath = executePath;
    KalmoraValue_init();
}

void KalmoraSession_removeStaleCopies() {
    std::string why;
    if (!isPrivateFolder(CopyPath.c_str(), why)) return;
    Kalmora::unique_fd folder(open(CopyPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return;
    const int folderFd = folder.get();
    Kalmora::unique_dir entries(fdopendir(folderFd));
    if (!entries) return;
    folder.release();  // the listing owns the descriptor now
    // Under the table lock: a session that is opening holds its slot before its copy exists.
    std::lock_guard<std::mutex> hold(tableLock);
    while (const dirent* entry = readdir(entries.get())) {
        const char* id = copySessionId(entry->d_name);
        if (!id || findSlot(std::string(id, SessionIdSize).c_str()) >= 0) continue;
        struct stat info;
        if (fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (unlinkat(folderFd, entry->d_name, 0) == 0)
            printfColorLine("Stale adapter copy removed: ", entry->d_name);
        else
            printfColorWarningLine("Stale adapter copy not removed: ", entry->d_name);
    }
}

KalmoraJsonMap* KalmoraSession_Process(KalmoraJsonMap* request, const char* origin) {
    if (KALMORA_NULL_ARGUMENT(request, "JsonMap")) return nullptr;
    if (KALMORA_NULL_ARGUMENT(origin, "Origin")) return nullptr;
    KalmoraMapPtr reply = newKalmoraJsonMap();
    if (KALMORA_ALLOC_FAILED(reply)) return nullptr;
    showKalmoraJsonMap(request);
    // Read in place: the request is not changed while it is answered.
    const KalmoraJsonText sessionId = readKalmoraJsonText(request, "SessionId");
    if (!isEmpty(sessionId.text)) {
        processKnown(reply, request, sessionId.text, origin);
        return reply.release();
    }
    printfColorLine("Generate new session id", "");
    std::string id;
    if (KALMORA_ALLOC_FAILED(drawSessionId(id))) return nullptr;
    addKalmoraJsonMapUnit(reply.get(), "SessionID", id.c_str());
    printfColorLine("Session id: ", id.c_str());
    processNew(reply, request, id, origin);
    return reply.release();
}

void KalmoraReleaseSession(int index) {
    if (index < 0 || index >= KalmoraSessionSlots) return;
    DropAfterUnlock released;
    std::lock_guard<std::mutex> hold(tableLock);
    detachSlot(index, released);
}

int KalmoraSession_freeSession(int index) {
    if (index == -1) return -1;
    KalmoraReleaseSession(index);
    return 0;
}

void KalmoraSession_Final() {
    printfColorLine("[KalmoraFinal] ", "Start release all adapters");
    // Oldest first; an instance still in a call is unloaded when that call returns.
    DropAfterUnlock released;
    std::lock_guard<std::mutex> hold(tableLock);
    // A stamped slot without a session is taken off the queue too, or the loop never ends.
    for (int index; (index = KalmoraQueue_getQueue()) >= 0;) {
        detachSlot(index, released);
        KalmoraQueue_removeQueue(index);
    }
}

bool KalmoraSession_searchPathTable(const char* pathId, char* libDir, char* comName) {
    // The path-table checks report under the source KalmoraQueue, as log readers know them.
    if (!pathId) reportNullArgument("PathID", "KalmoraQueue", __LINE__);
    if (!libDir) reportNullArgument("LibDir", "KalmoraQueue", __LINE__);
    if (!comName) reportNullArgument("ComName", "KalmoraQueue", __LINE__);
    if (!pathId || !libDir || !comName) return false;
    for (const PathRow& row : PathTable) {
        if (strcasecmp(row.pathId, pathId) != 0) continue;
        ArrayCopy(libDir, NameSize, row.libDir);
        ArrayCopy(comName, NameSize, row.comName);
        return true;
    }
    return false;
}

bool KalmoraSession_isInPathTable(const char* libDir, const char* comName) {
    if (!libDir) reportNullArgument("LibDir", "KalmoraQueue", __LINE__);
    if (!comName) reportNullArgument("ComName", "KalmoraQueue", __LINE__);
    return libDir && comName && findPair(libDir, comName);
}

void sanitize_file_name(char* buffer, size_t size) {
    if (!buffer) return;
    static constexpr char Removed[] = "<>:\"/\\|?*;&$`'";
    size_t out = 0;
    for (size_t in = 0; in < size && buffer[in]; ++in)
        if (!strchr(Removed, buffer[in])) buffer[out++] = buffer[in];
    for (size_t i = out; i < size; ++i) buffer[i] = 0;
    if (out == 2 && buffer[0] == '.' && buffer[1] == '.') buffer[0] = buffer[1] = 0;
}

size_t SafeStrlen(const char* text) {
    return text ? strlen(text) : 0;
}
