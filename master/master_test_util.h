// What the master's unit tests share: a scratch directory with stub
// programs, a fixture with a usable COMM directory, a bounded wait for a
// condition, and a master run in a child process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "master/Master.h"

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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

// A scratch directory with a COMM directory every user may use.
class MasterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
        comm = dir + "/comm";
        mkdir(comm.c_str(), 0777);
        chmod(comm.c_str(), 0777);
    }
    virtual MasterParams baseParams() {
        MasterParams p;
        p.comm = comm;
        p.masterLog = dir + "/MasterLog";
        return p;
    }
    std::string stub(const std::string& name, const std::string& body) { return scratch.stub(name, body); }
    ScratchDir scratch;
    std::string dir, comm;
};

// Runs `body` in a child process that is expected to end the process
// itself (objects the ending uses must outlive `body`); answers its exit code (9 when it did not end within 20 s, -1
// when it did not exit normally).
inline int masterChildExit(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        body();
        std::this_thread::sleep_for(std::chrono::seconds(20));
        _exit(9);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
