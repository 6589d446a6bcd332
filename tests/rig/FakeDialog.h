// Fake dialog programs: shell scripts that stand where an adapter starts a dialog program,
// answer by command word and record every run's arguments (and the last run's environment).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"

namespace KalmoraRig {

// Per command word, the shell lines to run and the reply line to print (without a line feed,
// as the dialog programs print it); any other word prints the reply file byte for byte when
// one is named. Every run appends its arguments (one a line, then "--") to the record file and
// writes its environment to the record file's name with ".env".
struct FakeDialog {
    struct Answer {
        std::string reply;
        std::string before;  // shell lines run before the reply
    };
    std::map<std::string, Answer> answers;
    std::string replyFile;

    void write(const std::string& path, const std::string& record) const {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path);
        out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record << "'; done\n"
            << "printf -- '--\\n' >> '" << record << "'\nenv > '" << record << ".env'\ncase \"$1\" in\n";
        for (const auto& [word, answer] : answers)
            out << "  " << word << ")\n"
                << answer.before << "\n    printf '%s' '" << answer.reply << "' ;;\n";
        if (!replyFile.empty()) out << "  *) cat '" << replyFile << "' ;;\n";
        out << "esac\n";
        out.close();
        chmod(path.c_str(), 0755);
    }
};

// The recorded runs: each the list of its arguments.
inline std::vector<std::vector<std::string>> recordedRuns(const std::string& record) {
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream in(readAll(record));
    for (std::string line; std::getline(in, line);) {
        if (line == "--")
            runs.emplace_back();
        else
            runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
}

// A fake dialog program in a folder of its own that prints what the test sets, for callers
// that are handed the program's path.
class ScriptedDialog {
  public:
    ScriptedDialog() : folder_("kalmora-dialog") {
        FakeDialog dialog;
        dialog.replyFile = folder_.file("reply");
        dialog.write(program(), record());
    }
    std::string program() const { return folder_.file("dialog"); }
    // What every following run prints, byte for byte.
    void reply(const std::string& output) const { writeAll(folder_.file("reply"), output); }
    bool ran() const { return std::filesystem::exists(record()); }
    // The arguments of the last run; none before the first.
    std::vector<std::string> lastArguments() const {
        auto runs = recordedRuns(record());
        return runs.empty() ? std::vector<std::string>{} : runs.back();
    }
    // The environment of the last run, one "NAME=value" a line.
    std::string lastEnvironment() const { return readAll(record() + ".env"); }
    // Forgets the runs so far.
    void forget() const { std::filesystem::remove(record()); }
    std::string file(const std::string& name) const { return folder_.file(name); }

  private:
    std::string record() const { return folder_.file("runs"); }
    TempDir folder_;
};

}  // namespace KalmoraRig
