// Sends arbitrary request text through both entry points of the test adapter, unlocked, so
// that dispatch, the key and origin checks and the exception guards all see hostile input.
#include <strings.h>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Adapter.h"
#include "FuzzSupport.h"
#include "Json.h"
#include "Tool.h"

namespace {

char* ask(char* answer) {
    // An entry point never answers null.
    if (answer == nullptr) __builtin_trap();
    return answer;
}

// A release would leave every later input without handlers, and a long sleep stalls the run.
bool skipped(const KalmoraJsonMap* map, const char* name) {
    if (getKalmoraJsonLongType(map, "KalmoraFunctionIndex") == -3) return true;
    if (name != nullptr && strcasecmp(name, "Kalmora_Release") == 0) return true;
    return getKalmoraJsonLongType(map, "ms") > 10;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceConsole();
    setenv("KALMORA_TEST_ADAPTER_ORIGINS", "*.example.com", 1);
    std::string unlock =
        R"({"FunctionName":"Kalmora_Unlock","KalmoraFunctionIndex":"-2","url":"https://app.example.com"})";
    std::free(ask(callMethod(unlock.data())));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = asText(data, size);
    KalmoraJsonMap* map = getKalmoraJsonMap(text.c_str());
    auto name = Kalmora::to_c_unique(map != nullptr ? getKalmoraJsonCharType(map, "FunctionName") : nullptr);
    if (map != nullptr && skipped(map, name.get())) {
        KalmoraJsonFinal(map);
        return 0;
    }
    std::free(ask(callMethod(text.data())));
    if (map != nullptr) {
        std::free(ask(callJsonMapMethod(map, name.get())));
        KalmoraJsonFinal(map);
    }
    return 0;
}
