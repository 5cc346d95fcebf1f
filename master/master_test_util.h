// What the master's unit tests share: a scratch directory with stub
// programs, and a bounded wait for a condition.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

// Waits up to `ms` for f() to hold; answers whether it did.
template <class F>
bool eventually(F f, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// A directory under /tmp, removed with its contents at the end.
class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/tq_master_test_XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~ScratchDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    // An executable shell script `name` running `body`.
    std::string stub(const std::string& name, const std::string& body) const {
        std::string p = path + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), 0755);
        return p;
    }
    std::string path;
};
