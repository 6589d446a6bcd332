// Private temporary folder of one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// Makes a uniquely named folder under /tmp and deletes it with its contents on destruction. Beside
// it, two helpers read and write whole files in binary mode, so bytes pass unchanged.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/kalmora-test-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~TempDir() {
        // Takes the error from remove_all, which would otherwise throw from a destructor and end
        // the program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
