// Shared helpers of the queue store tests.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/queue/QueueJournal.h"
#include "tqrapi/queue/QueueRecord.h"

namespace tq::queue::testing {

// A scratch directory removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tq_queue_XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        if (DIR* d = ::opendir(path_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") ::unlink((path_ + "/" + n).c_str());
            }
            ::closedir(d);
        }
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A job "host.KEY" of alice under job-queue key `key`, with `steps` idle
// steps (`dress`, when given, fills each step in before it is added); the
// caller holds its one reference.
inline Job* makeJob(int key, int steps = 2, const std::function<void(Step*)>& dress = {}) {
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id(string("host.") + string(key));
    j->number = key;
    j->jobQueueKey = key;
    j->owner = "alice";
    for (int i = 0; i < steps; ++i) {
        Step* s = Step::allocate();
        s->number = i;
        s->state(Step::IDLE, 100);
        if (dress) dress(s);
        j->addStep(s);
    }
    return j;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline off_t fileSizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A journal entry header of the older, unchained form ("TQJ1"), as earlier
// versions wrote it.
inline std::string olderEntryHeader(uint64_t seq, const std::string& body) {
    std::string h;
    putU32(h, kEntryMagicV1);
    putU32(h, uint32_t(body.size()));
    putU64(h, seq);
    putU32(h, crc32cOf(body));
    putU32(h, crc32c(h.data(), h.size()));
    return h;
}

// Flips a bit in the sequence number of the journal entry that holds
// `marker`, so that the entry's header no longer checks out.
inline bool damageEntryHolding(const std::string& journal, const std::string& marker) {
    std::string j = readFile(journal);
    size_t at = j.find(marker);
    size_t entry = at == std::string::npos ? at : j.rfind("TQJ2", at);
    if (entry == std::string::npos) return false;
    j[entry + 9] ^= 0x10;
    writeFile(journal, j);
    return true;
}

} // namespace tq::queue::testing
