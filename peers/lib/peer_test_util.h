// What the stand-ins' tests share: reading record lines and a scratch
// directory for record and settings files.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace peertest {

// The fields of a record line (tab separated).
inline std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t e = line.find('\t', b);
        out.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) return out;
        b = e + 1;
    }
}

// A directory under /tmp made for the test and removed with everything in it.
struct Scratch {
    std::string dir;
    Scratch() {
        char t[] = "/tmp/tq_peers_testXXXXXX";
        const char* made = ::mkdtemp(t);
        dir = made ? made : "";
    }
    ~Scratch() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string path(const std::string& n) const { return dir + "/" + n; }
    void write(const std::string& n, const std::string& text) const { std::ofstream(path(n)) << text; }
    bool exists(const std::string& n) const {
        struct stat st;
        return ::lstat(path(n).c_str(), &st) == 0;
    }
};

} // namespace peertest
