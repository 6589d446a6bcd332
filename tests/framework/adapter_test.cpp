// The test adapter driven through its exported entry points, loaded the way the daemon
// loads an adapter: a private copy of the library file, opened with RTLD_LOCAL.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "Json.h"
#include "ProcessLibrary.h"
#include "TempDir.h"
#include "Tool.h"

namespace {

namespace fs = std::filesystem;
using MapEntry = char* (*)(KalmoraJsonMap*, char*);
using TextEntry = char* (*)(char*);

// This origin matches the pattern "*.example.com" that SetUp() puts in the environment, so
// unlock() without an argument opens the copy. Under the pattern "localhost" the same origin gets
// 61908.
constexpr const char* kAllowed = "https://app.example.com";

// One loaded copy of the test adapter.
class AdapterCopy {
  public:
    // The loader knows an open library by its file, so opening one file twice would give the same
    // handle and the same statics. A file for each object gives it its own call count, lock state
    // and function table. copy_file throws when the target exists, so two copies in one folder
    // need two names.
    explicit AdapterCopy(const fs::path& file) {
        fs::copy_file(KALMORA_TEST_ADAPTER, file);
        if (!KalmoraRig::loadProcessLibrary()) throw std::runtime_error(dlerror());
        // RTLD_NOW resolves the undefined functions here, so a missing one fails the load with a
        // dlerror() text instead of ending a later call. RTLD_LOCAL keeps this copy's symbols from
        // serving libraries opened after it.
        handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        // A name that is not exported leaves a null pointer and does not throw; entriesFound()
        // reports it.
        mapEntry_ = reinterpret_cast<MapEntry>(dlsym(handle_, "callJsonMapMethod"));
        textEntry_ = reinterpret_cast<TextEntry>(dlsym(handle_, "callMethod"));
    }
    // Released before unloading, as the daemon does.
    ~AdapterCopy() {
        // Index -3 selects the release by itself. Releasing twice answers "0" again, so a test
        // that has already released its copy can still destroy it.
        if (mapEntry_ != nullptr) call(R"({"FunctionName":"Kalmora_Release","KalmoraFunctionIndex":"-3"})");
        dlclose(handle_);
    }
    // A second owner of the handle would release and close the library twice.
    AdapterCopy(const AdapterCopy&) = delete;
    AdapterCopy& operator=(const AdapterCopy&) = delete;

    // Sends the JSON request as a map, with its "FunctionName" as the name.
    std::string call(const std::string& json) const {
        // The map stays with the caller: the entry point only reads it, and KalmoraJsonFinal()
        // frees it once the answer is held as a std::string. A request that cannot be parsed
        // throws here, so tests of broken JSON go through callText() instead.
        KalmoraJsonMap* map = getKalmoraJsonMap(json.c_str());
        if (map == nullptr) throw std::invalid_argument(json);
        auto name = Kalmora::to_c_unique(getKalmoraJsonCharType(map, "FunctionName"));
        std::string answer = take(mapEntry_(map, name.get()));
        KalmoraJsonFinal(map);
        return answer;
    }
    // The entry point takes a writable char*, so the literal is copied first. Null is handed on as
    // null and not as an empty text, because the two are different inputs.
    std::string callText(const char* json) const {
        std::string copy = json != nullptr ? json : "";
        return take(textEntry_(json != nullptr ? copy.data() : nullptr));
    }
    // Passes both arguments on untouched, so a test can make either one null, which call() cannot
    // do. The map remains the test's to free.
    std::string callMap(KalmoraJsonMap* map, const char* name) const {
        return take(mapEntry_(map, const_cast<char*>(name)));
    }
    // Index -2 selects the unlock. The url goes into the JSON without escaping, so it must hold no
    // quote or backslash. The answer is "0" when the copy is open and "61908" when the origin is
    // refused.
    std::string unlock(const char* url = kAllowed) const {
        return call(std::string(R"({"FunctionName":"Kalmora_Unlock","KalmoraFunctionIndex":"-2","url":")") +
                    url + "\"}");
    }
    bool entriesFound() const { return mapEntry_ != nullptr && textEntry_ != nullptr; }

  private:
    // The answer is a heap block that passes to the caller, an empty answer included, so it is
    // copied and then given to free().
    static std::string take(char* answer) {
        // An entry point never answers null.
        if (answer == nullptr) throw std::logic_error("null answer");
        std::string text = answer;
        free(answer);
        return text;
    }

    void* handle_ = nullptr;
    MapEntry mapEntry_ = nullptr;
    TextEntry textEntry_ = nullptr;
};

// Each test starts with the same two settings and its own folder. The copies are locals of the
// test body, so they are unloaded while the fixture and its folder still stand.
class AdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The environment belongs to the whole process, so both settings are put back for each
        // test; otherwise the version set by VersionIsASetting could reach a test run after it. A
        // test that wants other values must set them before load().
        setenv("KALMORA_TEST_ADAPTER_ORIGINS", "*.example.com", 1);
        unsetenv("KALMORA_TEST_ADAPTER_VERSION");
    }
    std::unique_ptr<AdapterCopy> load(const char* name = "RendwickKvCryptAdapter-A_SID.so") {
        return std::make_unique<AdapterCopy>(dir_ / name);
    }

    // Must stand before dir_: members are initialised in the order they are declared, and dir_
    // takes its path from this one.
    KalmoraRig::TempDir temp_{"kalmora-adapter"};
    const fs::path dir_ = temp_.path();
};

// The dynamic symbols a library defines, version-node names left out.
std::set<std::string> exportedSymbols(const char* library) {
    std::string command = std::string("nm -D --defined-only ") + library;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error(command);
    std::set<std::string> exported;
    char line[512];
    // A line of nm reads like "0000000000001139 T callMethod": address, type letter, name. The
    // name is what follows the last blank.
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        text.erase(text.find_last_not_of("\r\n") + 1);
        // The script's anonymous version node has no name; any other node is no code symbol.
        if (text.find(" A ") == std::string::npos) exported.insert(text.substr(text.rfind(' ') + 1));
    }
    // Without this check a failed nm would look like a library that exports nothing.
    if (pclose(pipe) != 0) throw std::runtime_error(command);
    return exported;
}

// The names of an export list file, one a line.
void addNamesIn(const char* file, std::set<std::string>& names) {
    std::ifstream in(file);
    // An empty name is left out, since it would stand for a symbol that no library exports.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.insert(line);
}

TEST_F(AdapterTest, ExportsOnlyTheEntryPointsAndItsList) {
    // Every adapter offers the crypto library's API and the INI functions besides its entries.
    std::set<std::string> entries = {"callJsonMapMethod", "callMethod"};
    addNamesIn(KALMORA_CRYPTO_EXPORTS_FILE, entries);
    addNamesIn(KALMORA_INI_EXPORTS_FILE, entries);
    // The sets must be equal, so a symbol too many fails as well as one that is lacking.
    EXPECT_EQ(exportedSymbols(KALMORA_TEST_ADAPTER), entries);

    std::set<std::string> listed = entries;
    // The macro holds names parted by white space. The second library must export exactly these on
    // top of what the plain adapter exports.
    std::istringstream helpers(KALMORA_HELPER_EXPORTS);
    for (std::string symbol; helpers >> symbol;) listed.insert(symbol);
    EXPECT_EQ(exportedSymbols(KALMORA_EXPORTS_TEST_ADAPTER), listed);

    // A listed symbol is the routine itself, reachable through the loader.
    ASSERT_TRUE(KalmoraRig::loadProcessLibrary()) << dlerror();
    void* library = dlopen(KALMORA_EXPORTS_TEST_ADAPTER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using CopyStr = char* (*)(const char*, long);
    auto copy = reinterpret_cast<CopyStr>(dlsym(library, "copyStr"));
    ASSERT_NE(copy, nullptr);
    // The length counts characters without the closing NUL, so 3 gives the four bytes "abc\0".
    char* text = copy("abcdef", 3);
    EXPECT_STREQ(text, "abc");
    free(text);
    dlclose(library);
}

// What the calls print on the console, colour codes removed.
template <typename Calls>
std::string consoleOf(Calls&& calls) {
    char path[] = "/tmp/kalmora-console-XXXXXX";
    int file = mkstemp(path);
    if (file < 0) throw std::runtime_error("mkstemp");
    // Text still waiting in the buffer from before would otherwise be written to the file and
    // counted with the output of the calls.
    std::fflush(stdout);
    // dup2() replaces descriptor 1 itself, so output of the loaded library is caught too. The
    // saved duplicate is the only way back to the real console.
    int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    calls();
    // The buffer must be emptied while descriptor 1 still leads to the file, or the last lines
    // would go to the console and be missing from the result.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    // Takes out sequences such as ESC "[32m", which could otherwise stand in the middle of a text
    // that a test searches for.
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// load() stands outside consoleOf(), so the set-up text can be counted only because set-up happens
// at the first call and not at loading. The second call must not print it again.
TEST_F(AdapterTest, SetsUpOnceAndCountsItsFunctions) {
    auto adapter = load();
    std::string console = consoleOf([&] {
        adapter->call(R"({"FunctionName":"GetVersion"})");
        adapter->call(R"({"FunctionName":"GetVersion"})");
    });
    EXPECT_EQ(occurrences(console, "Init adapter: KalmoraTestAdapter"), 1u) << console;
    EXPECT_EQ(occurrences(console, "Success enable:"), 1u);
    // Eight is the number of rows in the test adapter's table. The three system functions are the
    // version (-1), the unlock (-2) and the release (-3). The line end in the searched text keeps
    // "8" from matching "80".
    EXPECT_EQ(occurrences(console, "\tComponent api: 8\n"), 1u);
    EXPECT_EQ(occurrences(console, "\tSystem api: 3\n"), 1u);
}

struct DispatchCase {
    const char* name;
    const char* request;
    const char* answer;
};
// CTest shows the case by its name.
void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

class DispatchTest : public AdapterTest, public ::testing::WithParamInterface<DispatchCase> {};

// Each case runs on a fresh copy, so no state passes between cases; the Counter case can therefore
// expect "1".
TEST_P(DispatchTest, AnswersOnAnUnlockedCopy) {
    auto adapter = load();
    ASSERT_TRUE(adapter->entriesFound());
    ASSERT_EQ(adapter->unlock(), "0");
    EXPECT_EQ(adapter->call(GetParam().request), GetParam().answer);
}

// Indexes count the adapter's rows from 0: GetVersion is 0, Echo 1, Describe 3, Nothing 7, and 8
// is one past the end. An index from 0 up serves only if its row bears the requested name,
// otherwise the name is searched: "3" with "Echo" finds Describe, so Echo is looked up and answers
// "x". The system indexes -1 to -3 win over the name. 61005 means no such function, 61011 an
// exception, 61016 a missing key.
const DispatchCase kDispatchCases[] = {
    {"by_index", R"({"FunctionName":"Echo","KalmoraFunctionIndex":"1","data":"x"})", "x"},
    {"no_index_falls_back_to_name", R"({"FunctionName":"Echo","data":"x"})", "x"},
    {"no_index_runs_row_zero", R"({"FunctionName":"GetVersion"})", "1.2.3.4"},
    {"index_of_another_function_runs_the_named_one",
     R"({"FunctionName":"Echo","KalmoraFunctionIndex":"3","data":"x"})", "x"},
    {"index_past_the_end", R"({"FunctionName":"Echo","KalmoraFunctionIndex":"8","data":"x"})", "x"},
    {"index_below_system_calls", R"({"FunctionName":"Echo","KalmoraFunctionIndex":"-4","data":"x"})", "x"},
    {"index_true_reads_one", R"({"FunctionName":"echo","KalmoraFunctionIndex":"true","data":"x"})", "x"},
    {"name_ignores_case_by_index", R"({"FunctionName":"ECHO","KalmoraFunctionIndex":"1","data":"x"})", "x"},
    {"name_ignores_case_by_search", R"({"FunctionName":"getversion","KalmoraFunctionIndex":"5"})", "1.2.3.4"},
    {"unknown_name", R"({"FunctionName":"NoSuchFunction"})", "61005"},
    {"system_index_ignores_name", R"({"FunctionName":"NoSuchFunction","KalmoraFunctionIndex":"-1"})",
     "1.2.3.4"},
    {"system_call_by_name", R"({"FunctionName":"kalmora_getversion"})", "1.2.3.4"},
    {"no_answer_becomes_empty", R"({"FunctionName":"Nothing","KalmoraFunctionIndex":"7"})", ""},
    {"standard_exception", R"({"FunctionName":"Throw"})", "61011"},
    {"other_exception", R"({"FunctionName":"ThrowUnknown"})", "61011"},
    {"missing_key_with_check", R"({"FunctionName":"Describe","AdapterJsonKeyCheck":"TRUE","first":"a"})",
     "61016"},
    {"missing_keys_without_check", R"({"FunctionName":"Describe"})", "(null),0"},
    {"check_other_than_true", R"({"FunctionName":"Describe","AdapterJsonKeyCheck":"yes"})", "(null),0"},
    {"all_keys_with_check",
     R"({"FunctionName":"Describe","AdapterJsonKeyCheck":"true","first":"a","count":"3"})", "a,3"},
    {"no_keys_function_ignores_check", R"({"FunctionName":"Counter","AdapterJsonKeyCheck":"true"})", "1"},
};

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique in the table.
INSTANTIATE_TEST_SUITE_P(Adapter, DispatchTest, ::testing::ValuesIn(kDispatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The version is open to a locked copy because its handler is built with Checks::kNoOrigin; the
// other handlers called here keep the origin check.
TEST_F(AdapterTest, LockedCopyAnswersOnlyItsVersion) {
    auto adapter = load();
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Echo","data":"x"})"), "61908");
    // The origin check comes before the key check.
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Describe","AdapterJsonKeyCheck":"true"})"), "61908");
    // The answer is 61908 and not 61011: the check stops the call before the throwing body runs.
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Throw"})"), "61908");
    EXPECT_EQ(adapter->call(R"({"FunctionName":"GetVersion"})"), "1.2.3.4");
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Kalmora_GetVersion","KalmoraFunctionIndex":"-1"})"),
              "1.2.3.4");
}

TEST_F(AdapterTest, UnlockRule) {
    auto adapter = load();
    // A request without a url is refused like a wrong one.
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Kalmora_Unlock","KalmoraFunctionIndex":"-2"})"), "61908");
    // The pattern must match the end of the host: "app.example.com.evil" contains the allowed
    // domain but does not end with it. The next line shows that an origin with a path is refused
    // even when its host matches.
    EXPECT_EQ(adapter->unlock("https://app.example.com.evil"), "61908");
    EXPECT_EQ(adapter->unlock("https://app.example.com/path"), "61908");
    EXPECT_EQ(adapter->unlock("not a url"), "61908");
    // Refused attempts leave the copy locked.
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Echo","data":"x"})"), "61908");

    // The host is compared without regard to case, and a port does not hinder the match.
    EXPECT_EQ(adapter->unlock("https://APP.example.com:8443"), "0");
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Echo","data":"x"})"), "x");
    // Once unlocked the copy stays so, whatever a later unlock carries.
    EXPECT_EQ(adapter->unlock("https://evil.test"), "0");
    // On an open copy not even the url is needed, whereas the same request without one was refused
    // above.
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Kalmora_Unlock"})"), "0");
}

TEST_F(AdapterTest, OriginPatternIsASetting) {
    // Replaces the value from SetUp() and must come before load(), because the patterns are read
    // only once.
    setenv("KALMORA_TEST_ADAPTER_ORIGINS", "localhost", 1);
    auto adapter = load();
    EXPECT_EQ(adapter->unlock(kAllowed), "61908");
    // A pattern without a port accepts the host on port 54321.
    EXPECT_EQ(adapter->unlock("https://localhost:54321"), "0");
}

TEST_F(AdapterTest, VersionIsASetting) {
    // The version text is deliberately one that equals an error code: it must come back as it is.
    setenv("KALMORA_TEST_ADAPTER_VERSION", "61005", 1);
    auto adapter = load();
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Kalmora_GetVersion","KalmoraFunctionIndex":"-1"})"), "61005");
}

TEST_F(AdapterTest, CallsAfterReleaseNeverTouchTheFreedTable) {
    auto adapter = load();
    ASSERT_EQ(adapter->unlock(), "0");
    ASSERT_EQ(adapter->call(R"({"FunctionName":"Echo","KalmoraFunctionIndex":"1","data":"x"})"), "x");
    // A page may send the release itself, by index with any name.
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Echo","KalmoraFunctionIndex":"-3"})"), "0");

    // By index, by name alone and for row 0, a component function is now unknown. The copy was
    // open before, so 61005 comes from the emptied table and not from the origin check.
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Echo","KalmoraFunctionIndex":"1","data":"x"})"), "61005");
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Echo","data":"x"})"), "61005");
    EXPECT_EQ(adapter->call(R"({"FunctionName":"GetVersion"})"), "61005");
    // The system functions do not depend on the table and go on answering, by index and by name.
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Kalmora_GetVersion","KalmoraFunctionIndex":"-1"})"),
              "1.2.3.4");
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Kalmora_GetVersion"})"), "1.2.3.4");
    // There is no url here, so "0" shows that the copy is still open after its release; a locked
    // one would answer 61908.
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Kalmora_Unlock","KalmoraFunctionIndex":"-2"})"), "0");
    // The destructor of AdapterCopy counts on this, since it sends one more release.
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Kalmora_Release","KalmoraFunctionIndex":"-3"})"), "0");
    EXPECT_EQ(adapter->call(R"({"FunctionName":"Kalmora_Release"})"), "0");
}

TEST_F(AdapterTest, TwoCopiesKeepSeparateState) {
    auto first = load("RendwickKvCryptAdapter-AAAAAAAA_SID.so");
    auto second = load("RendwickKvCryptAdapter-BBBBBBBB_SID.so");
    ASSERT_EQ(first->unlock(), "0");
    // Opening the first copy leaves the second locked.
    EXPECT_EQ(second->call(R"({"FunctionName":"Counter"})"), "61908");

    EXPECT_EQ(first->call(R"({"FunctionName":"Counter"})"), "1");
    EXPECT_EQ(first->call(R"({"FunctionName":"Counter"})"), "2");
    ASSERT_EQ(second->unlock(), "0");
    // The count starts at 1 although the first copy has reached 2, and the call refused above was
    // not counted, as its body never ran.
    EXPECT_EQ(second->call(R"({"FunctionName":"Counter"})"), "1");

    EXPECT_EQ(first->call(R"({"FunctionName":"Kalmora_Release","KalmoraFunctionIndex":"-3"})"), "0");
    EXPECT_EQ(first->call(R"({"FunctionName":"Counter"})"), "61005");
    // Releasing the first copy takes neither the table nor the count from the second.
    EXPECT_EQ(second->call(R"({"FunctionName":"Counter"})"), "2");
}

TEST_F(AdapterTest, TextEntryParsesItsOwnMap) {
    auto adapter = load();
    ASSERT_EQ(adapter->unlock(), "0");
    // The key "FunctionName" is found whatever its case.
    EXPECT_EQ(adapter->callText(R"({"functionname":"Echo","data":"x"})"), "x");
    // A valid map without a function name is an unknown function, 61005, while text that cannot be
    // parsed, or null, gives an empty answer.
    EXPECT_EQ(adapter->callText(R"({"data":"x"})"), "61005");
    EXPECT_EQ(adapter->callText(R"({"FunctionName":)"), "");
    EXPECT_EQ(adapter->callText(nullptr), "");
}

TEST_F(AdapterTest, NullArgumentsAnswerEmpty) {
    auto adapter = load();
    KalmoraJsonMap* map = getKalmoraJsonMap(R"({"FunctionName":"GetVersion"})");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(adapter->callMap(nullptr, "GetVersion"), "");
    EXPECT_EQ(adapter->callMap(map, nullptr), "");
    // The same map still works after the two refused calls, so they neither freed nor changed it.
    EXPECT_EQ(adapter->callMap(map, "GetVersion"), "1.2.3.4");
    KalmoraJsonFinal(map);
}

}  // namespace
