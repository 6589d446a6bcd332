// The README's marked fenced blocks, for the tests that run them or compare them with the
// tree: "<!-- KIND: NAME -->" on the line before the block.
#pragma once

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "RigProcess.h"
#include "TempDir.h"

namespace readme {

// Blocks of one kind by name; NAME must match the name pattern.
inline std::map<std::string, std::string> blocks(const std::string& kind,
                                                 const std::string& name = "[a-z0-9-]+") {
    static const std::string text = readAll(KALMORA_README);
    const std::regex marked("<!-- " + kind + ": (" + name + ") -->\n```[a-z]*\n([^`]*)```");
    std::map<std::string, std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), marked), end; it != end; ++it)
        found[(*it)[1]] = (*it)[2];
    return found;
}

// Makes work a folder laid out like the source tree after scripts/run, where the README's
// commands are typed: build/install is the daemon's folder, scripts/ the tree's.
inline void layOutTree(const std::string& work, const std::string& daemonFolder) {
    std::filesystem::create_directories(work + "/build");
    std::filesystem::create_directory_symlink(daemonFolder, work + "/build/install");
    std::filesystem::create_directory_symlink(KALMORA_SCRIPTS_DIR, work + "/scripts");
}

// Runs a script made of README blocks with bash from work, standard error in its output.
inline KalmoraRig::Command run(const std::string& script, const std::string& work,
                               const std::vector<std::string>& environment) {
    KalmoraRig::ChildSetup setup;
    setup.directory = work;
    setup.environment = environment;
    return KalmoraRig::runCaptured({"bash", "-euo", "pipefail", "-c", "exec 2>&1\n" + script}, setup);
}

}  // namespace readme
