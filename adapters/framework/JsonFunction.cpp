// Checks and reports shared by every JSON function of an adapter.
#include "JsonFunction.h"

#include <cstdio>
#include <cstring>

#include "Json.h"
#include "KalmoraResult.h"
#include "checkURL.h"

namespace Kalmora {

// Switches key checking on for the reads that follow; checkAnswer switches it off, so keys must be
// read between construction and run().
JsonFunction::JsonFunction(KalmoraJsonMap* map, const char* name, Checks checks, int line, const char* file)
    : map_(map), name_(name), checks_(checks), line_(line), file_(file) {
    printfColorLine("Into adapter function: ", name_);
    if (checks_ == Checks::kAll) setJsonCheck(true);
}

const char* JsonFunction::text(const char* key) {
    // Growing the vector moves only the owners, not the texts, so pointers returned earlier stay
    // valid.
    texts_.push_back(to_c_unique(getKalmoraJsonCharType(map_, key)));
    return texts_.back().get();
}

long JsonFunction::number(const char* key) {
    return getKalmoraJsonLongType(map_, key);
}

// Null means the component may run; otherwise the heap text is the refusal that run() returns.
char* JsonFunction::checkAnswer() {
    if (checks_ == Checks::kAll) setJsonCheck(false);
    // The origin check comes first: a locked adapter says so even when keys are missing.
    if (checks_ != Checks::kNoOrigin && !isUrlUnlock()) return newMem(KALMORA_ERR_ORIGIN_NOT_ALLOWED);
    if (checks_ == Checks::kAll) {
        int code = getJsonErrorCode();
        // A key error refuses the call only when the request itself sets AdapterJsonKeyCheck to
        // true.
        if (code != 0 && getKalmoraJsonBoolType(map_, "AdapterJsonKeyCheck")) return newMem(code);
    }
    return nullptr;
}

char* JsonFunction::exceptionAnswer() {
    printfColorWarningLine("", "Catch component exception");
    const char* base = std::strrchr(file_, '/');
    char where[512];
    // The line is the one where this object was constructed, not where the exception was thrown.
    std::snprintf(where, sizeof(where), "Safe in %s at %d lines in %s", name_, line_,
                  base ? base + 1 : file_);
    printfColorErrorLine("[Safe Line] ", where);
    return newMem(KALMORA_ERR_EXCEPTION);
}

}  // namespace Kalmora
