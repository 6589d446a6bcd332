// An adapter used only by tests: a few handlers on the framework, so the framework and
// the daemon can be driven before the real adapters exist. Settings, read from the
// environment:
//   KALMORA_TEST_ADAPTER_ORIGINS  allow-list patterns, read once at set-up (default "localhost")
//   KALMORA_TEST_ADAPTER_VERSION  the version text GetVersion answers (default "1.2.3.4")
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "Adapter.h"
#include "JsonFunction.h"

namespace {

using Kalmora::JsonFunction;
using Checks = Kalmora::JsonFunction::Checks;

int callCount = 0;  // per loaded copy: shows that two copies keep apart

const char* setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

char* ComponentAPI_GetVersion(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetVersion", Checks::kNoOrigin);
    return f.run("TestGetVersion", [] { return newMem(setting("KALMORA_TEST_ADAPTER_VERSION", "1.2.3.4")); });
}

// Answers the text of "data".
char* ComponentAPI_Echo(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_Echo");
    const char* data = f.text("data");
    return f.run("TestEcho", [&] { return newMem(data); });
}

// Sleeps "ms" milliseconds, then answers "0".
char* ComponentAPI_Sleep(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_Sleep");
    long ms = f.number("ms");
    return f.run("TestSleep", [&] {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return newMem(0);
    });
}

// Answers "<first>,<count>", "(null)" for an absent text: shows what a component receives.
char* ComponentAPI_Describe(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_Describe");
    const char* first = f.text("first");
    long count = f.number("count");
    return f.run("TestDescribe", [&] {
        // Written once into the answer: the text may be most of a request of many megabytes.
        const char* head = first != nullptr ? first : "(null)";
        const std::string tail = "," + std::to_string(count);
        const size_t length = strlen(head);
        char* answer = newMemSize(length + tail.size() + 1);
        if (answer != nullptr) {
            memcpy(answer, head, length);
            memcpy(answer + length, tail.c_str(), tail.size());
        }
        return answer;
    });
}

// Counts its calls in this loaded copy.
char* ComponentAPI_Counter(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_Counter", Checks::kNoKeys);
    return f.run("TestCounter", [] { return newMem(++callCount); });
}

char* ComponentAPI_Throw(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_Throw", Checks::kNoKeys);
    return f.run("TestThrow", []() -> char* { throw std::runtime_error("test component failure"); });
}

// Not a standard exception: the JSON function lets it pass, the entry point must stop it.
char* ComponentAPI_ThrowUnknown(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_ThrowUnknown", Checks::kNoKeys);
    return f.run("TestThrowUnknown", []() -> char* { throw 42; });
}

// A component that gives no text.
char* ComponentAPI_Nothing(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_Nothing", Checks::kNoKeys);
    return f.run("TestNothing", []() -> char* { return nullptr; });
}

constexpr KalmoraAdapterRow kRows[] = {
    {"GetVersion", ComponentAPI_GetVersion},
    {"Echo", ComponentAPI_Echo},
    {"Sleep", ComponentAPI_Sleep},
    {"Describe", ComponentAPI_Describe},
    {"Counter", ComponentAPI_Counter},
    {"Throw", ComponentAPI_Throw},
    {"ThrowUnknown", ComponentAPI_ThrowUnknown},
    {"Nothing", ComponentAPI_Nothing},
};

const char* originPatterns() {
    return setting("KALMORA_TEST_ADAPTER_ORIGINS", "localhost");
}

}  // namespace

const KalmoraAdapterInfo& kalmoraAdapterInfo() {
    static const KalmoraAdapterInfo adapter{
        "KalmoraTestAdapter",    kRows,   sizeof(kRows) / sizeof(kRows[0]),
        ComponentAPI_GetVersion, nullptr, nullptr,
        originPatterns};
    return adapter;
}
