// Where modules are loaded from: only the running program's folder, judged after the system
// resolved links and "..", whatever a caller spelled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "KvP11ModulePath.h"

namespace {

namespace fs = std::filesystem;

// The expected paths have to be in resolved form, so links are removed here too. The static sits
// inside the function because the parameter list below already calls home() while the program's
// globals are being set up.
const std::string& home() {
    static const std::string folder = fs::canonical("/proc/self/exe").parent_path().string();
    return folder;
}

struct ModuleCase {
    const char* name;
    std::string requested;
    std::string loaded;  // empty: refused
};

class ModuleFile : public testing::TestWithParam<ModuleCase> {};

// An empty result means refused, so each case compares just one string.
TEST_P(ModuleFile, IsTheProgramsFolderOrNothing) {
    EXPECT_EQ(kvp11ModuleFile(GetParam().requested.c_str()), GetParam().loaded) << GetParam().requested;
}

// With a home of /a/bin, dot_dot_back_in asks for /a/bin/../bin/libcard.so and expects
// /a/bin/libcard.so. The names become test names, so they must be unique and use letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Module, ModuleFile,
    testing::Values(ModuleCase{"bare_name", "libcard.so", home() + "/libcard.so"},
                    ModuleCase{"absolute_in_folder", home() + "/libcard.so", home() + "/libcard.so"},
                    ModuleCase{"dot_dot_back_in",
                               home() + "/../" + fs::path(home()).filename().string() + "/libcard.so",
                               home() + "/libcard.so"},
                    ModuleCase{"shared_tmp", "/tmp/libcard.so", ""},
                    ModuleCase{"system_library", "/usr/lib/softhsm/libsofthsm2.so", ""},
                    ModuleCase{"dot_dot_out", home() + "/../libcard.so", ""},
                    ModuleCase{"relative_dot", "./libcard.so", ""},
                    ModuleCase{"relative_folder", "sub/libcard.so", ""},
                    ModuleCase{"folder_only", home() + "/", ""}, ModuleCase{"dot_name", home() + "/..", ""},
                    ModuleCase{"empty", "", ""}),
    [](const testing::TestParamInfo<ModuleCase>& info) { return std::string(info.param.name); });

// A folder link inside the program's folder counts where it leads.
TEST(ModuleFileLink, AFolderLinkOutOfTheProgramsFolderIsRefused) {
    // The process id keeps test processes running side by side from colliding on the link.
    const fs::path link = fs::path(home()) / ("module-link-" + std::to_string(getpid()));
    fs::create_directory_symlink("/tmp", link);
    const std::string loaded = kvp11ModuleFile((link / "libcard.so").c_str());
    // This removes the link itself, not /tmp, and does so before the checks.
    fs::remove(link);
    EXPECT_EQ(loaded, "");
    EXPECT_EQ(kvp11ModuleFile(nullptr), "");
}

}  // namespace
