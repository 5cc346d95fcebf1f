// A munged of a test's own: its key, socket and files in a temporary
// directory, stopped (by its pid) when the object goes.  Never the
// machine's munged.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/security/security_test_util.h"

namespace sectest {

class TestMunged {
public:
    // True when the MUNGE programs are installed.
    static bool available() { return access("/usr/sbin/munged", X_OK) == 0 && access("/usr/sbin/mungekey", X_OK) == 0; }
    TestMunged() {
        if (dir_.path().empty() || !available()) return;
        // Others must reach the socket (tests run commands as other users).
        chmod(dir_.path().c_str(), 0711);
        std::string key = dir_.sub("key");
        pid_t k = fork();
        if (k == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/sbin/mungekey", "mungekey", "--create", ("--keyfile=" + key).c_str(), nullptr);
            _exit(127);
        }
        int st = 0;
        if (k < 0 || waitpid(k, &st, 0) != k || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return;
        socket_ = dir_.sub("socket");
        pid_ = fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/sbin/munged", "munged", "-F", "-f", ("--key-file=" + key).c_str(),
                  ("--socket=" + socket_).c_str(), ("--pid-file=" + dir_.sub("pid")).c_str(),
                  ("--log-file=" + dir_.sub("log")).c_str(), ("--seed-file=" + dir_.sub("seed")).c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (access(socket_.c_str(), F_OK) == 0) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~TestMunged() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    TestMunged(const TestMunged&) = delete;
    TestMunged& operator=(const TestMunged&) = delete;
    bool ready() const { return ready_; }
    const std::string& socket() const { return socket_; }

private:
    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A test munged that the library's MUNGE calls use while the object lives.
class LibraryMunged {
public:
    LibraryMunged() {
        if (munged_.ready()) tq_munge_set_socket(munged_.socket());
    }
    ~LibraryMunged() { tq_munge_set_socket(""); }
    LibraryMunged(const LibraryMunged&) = delete;
    LibraryMunged& operator=(const LibraryMunged&) = delete;
    bool ready() const { return munged_.ready(); }
    const std::string& socket() const { return munged_.socket(); }

private:
    TestMunged munged_;
};

} // namespace sectest
