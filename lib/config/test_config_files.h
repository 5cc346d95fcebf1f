// Fixtures shared by the configuration's tests (not part of the library):
// System V keys of this test process, removed before and after use, and a
// private directory of files, removed with them.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tqtest {

// Key `n` of this process in the key range `base` (the high byte), so that
// tests run side by side never share a segment.
inline key_t process_key(unsigned base, int n) {
    static const unsigned pid = static_cast<unsigned>(getpid());
    return static_cast<key_t>((base << 24) | ((pid & 0xFFFFu) << 8) | (static_cast<unsigned>(n) & 0xFFu));
}

// Removes the segment and the semaphore set of a key when made and when gone.
struct KeyGuard {
    explicit KeyGuard(key_t k) : key(k) { cleanup(); }
    ~KeyGuard() { cleanup(); }
    void cleanup() {
        int shm = shmget(key, 0, 0);
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
        int sem = semget(key, 0, 0);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
    }
    key_t key;
};

// A fresh directory under /tmp; the files written through it are removed
// with it.
struct TempFiles {
    TempFiles() {
        char tmpl[] = "/tmp/tq_cfgtest_XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
    }
    ~TempFiles() {
        for (const auto& f : made) unlink(f.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        made.push_back(p);
        return p;
    }
    std::string dir;
    std::vector<std::string> made;
};

} // namespace tqtest
