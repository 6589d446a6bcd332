// The fixed shape of every JSON function: key reads under the key check, the origin
// and key checks, the component call inside the exception guard, and the freeing of
// the text keys the component borrowed.
#pragma once

#include <exception>
#include <vector>

#include "Console.h"
#include "Tool.h"

struct KalmoraJsonMap;

namespace Kalmora {

class JsonFunction {
  public:
    enum class Checks {
        kAll,       // reads keys; origin and key checks
        kNoKeys,    // reads no keys: origin check only
        kNoOrigin,  // GetVersion: no keys and no origin check
    };

    // The source line and file name go into the exception report.
    JsonFunction(KalmoraJsonMap* map, const char* name, Checks checks = Checks::kAll,
                 int line = __builtin_LINE(), const char* file = __builtin_FILE());
    JsonFunction(const JsonFunction&) = delete;
    JsonFunction& operator=(const JsonFunction&) = delete;

    // A text key: null when absent; owned here until the function answers.
    const char* text(const char* key);
    // A number key: "true" 1, "false" 0, else its leading decimal number; absent 0.
    long number(const char* key);

    // Runs the checks, then the component, which answers a heap text (or null).
    template <typename Component>
    char* run(const char* componentName, Component&& component) {
        if (char* refusal = checkAnswer()) return refusal;
        try {
            printfColorLine("Ready into component func: ", componentName);
            char* answer = component();
            printfColorLine("Finish component func: ", componentName);
            return answer;
        } catch (const std::exception&) {
            return exceptionAnswer();
        }
    }

  private:
    char* checkAnswer();
    char* exceptionAnswer();

    KalmoraJsonMap* map_;
    const char* name_;
    Checks checks_;
    int line_;
    const char* file_;
    std::vector<c_unique_ptr<char>> texts_;
};

}  // namespace Kalmora
