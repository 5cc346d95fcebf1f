// JobQueue: the small spool files a new job carries in its queue record, and
// the thread that lets the record's copy go once the files are on disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>
#include <thread>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/queue/QueueRecord.h"

using tq::queue::QueueStore;

namespace {

constexpr uint32_t kCarriedMagic = 0x31435154u; // "TQC1" little-endian
// Most files one record holds: a job has at most as many executables as
// steps, and one job command file.
constexpr uint32_t kMostCarried = 4096;
// Threads that sync one batch's files side by side: the block layer merges
// the flushes of syncs that wait at the same moment, so a batch costs about
// as many flushes as it has files per thread.
constexpr size_t kSyncThreads = 64;

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// 0, or the errno of the open or the sync.  A link under the name is not
// followed.
int syncPath(const std::string& path, bool directory) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : O_NOFOLLOW));
    if (fd < 0) return errno;
    const int rc = (directory ? ::fsync(fd) : ::fdatasync(fd)) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

} // namespace

// ---- the record ------------------------------------------------------------------

// u32 magic "TQC1" | u32 count | per file: u32 kind | u32 index | u32 length | bytes
std::string JobQueue::encodeCarried(const std::vector<CarriedFile>& files) {
    std::string out;
    size_t total = 8;
    for (const CarriedFile& f : files) total += 12 + f.bytes.size();
    out.reserve(total);
    tq::queue::putU32(out, kCarriedMagic);
    tq::queue::putU32(out, uint32_t(files.size()));
    for (const CarriedFile& f : files) {
        tq::queue::putU32(out, uint32_t(f.kind));
        tq::queue::putU32(out, uint32_t(f.index));
        tq::queue::putU32(out, uint32_t(f.bytes.size()));
        out.append(f.bytes);
    }
    return out;
}

bool JobQueue::decodeCarried(std::string_view bytes, std::vector<CarriedFile>* files) {
    files->clear();
    if (bytes.size() < 8 || tq::queue::getU32(bytes.data()) != kCarriedMagic) return false;
    const uint32_t count = tq::queue::getU32(bytes.data() + 4);
    if (count > kMostCarried) return false;
    size_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - at < 12) return false;
        CarriedFile f;
        const uint32_t kind = tq::queue::getU32(bytes.data() + at);
        const uint32_t index = tq::queue::getU32(bytes.data() + at + 4);
        const uint32_t length = tq::queue::getU32(bytes.data() + at + 8);
        at += 12;
        if (kind != uint32_t(CarriedFile::kExecutable) && kind != uint32_t(CarriedFile::kCommandFile)) return false;
        if (index >= kMostCarried || (kind == uint32_t(CarriedFile::kCommandFile) && index != 0)) return false;
        if (bytes.size() - at < length) return false;
        f.kind = int(kind);
        f.index = int(index);
        f.bytes.assign(bytes.data() + at, length);
        at += length;
        files->push_back(std::move(f));
    }
    return at == bytes.size();
}

int JobQueue::scanCarried(const CarriedFn& fn) {
    int delivered = 0;
    std::vector<CarriedFile> files;
    int rc = store_p->scan("C", [&](std::string_view key, std::string_view payload) {
        int k = 0;
        if (!tq::queue::parseCarriedKey(key, &k)) return 0;
        if (!decodeCarried(payload, &files)) {
            dprintfx(D_ALWAYS, "JobQueue: the files that job key %d carries in %s cannot be read; they are skipped.\n",
                     k, store_p->path().c_str());
            return 0;
        }
        ++delivered;
        return fn ? fn(k, files) : 0;
    });
    return rc == QueueStore::kOk ? delivered : -1;
}

// ---- letting the copies go -----------------------------------------------------------

class JobQueue::CarriedRelease {
public:
    explicit CarriedRelease(QueueStore& store) : store_(store) {}
    ~CarriedRelease() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        // Without a thread (none could be made) the last batch is done here.
        process(pending_);
    }
    CarriedRelease(const CarriedRelease&) = delete;
    CarriedRelease& operator=(const CarriedRelease&) = delete;

    void hand(int key, std::vector<std::string> paths) {
        std::unique_lock<std::mutex> g(m_);
        lastAt_ = std::chrono::steady_clock::now();
        if (pending_.empty()) firstAt_ = lastAt_;
        pending_.push_back(Job{key, std::move(paths)});
        ++handed_;
        if (!started_ && !noThread_) {
            try {
                thread_ = std::thread([this] { work(); });
                started_ = true;
            } catch (const std::system_error&) {
                noThread_ = true;
            }
        }
        if (noThread_) {
            // The caller does the work: nothing is left waiting for a thread.
            std::vector<Job> batch;
            batch.swap(pending_);
            g.unlock();
            process(batch);
            g.lock();
            done_ += batch.size();
            cv_.notify_all();
            return;
        }
        if (pending_.size() == 1 || pending_.size() >= kReleaseBatch) cv_.notify_all();
    }

    void flush() {
        std::unique_lock<std::mutex> g(m_);
        const uint64_t want = handed_;
        ++flushing_;
        cv_.notify_all();
        cv_.wait(g, [&] { return done_ >= want || !started_; });
        --flushing_;
    }

private:
    struct Job {
        int key;
        std::vector<std::string> paths;
    };

    void work() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [this] { return stop_ || !pending_.empty(); });
            if (pending_.empty()) break; // stopping, nothing left
            // Others join the batch while submissions keep coming (their
            // syncs then overlap); it goes when they pause, when it is full
            // or when its first has waited long enough.
            while (!stop_ && flushing_ == 0 && pending_.size() < kReleaseBatch) {
                const auto due = std::min(firstAt_ + std::chrono::milliseconds(kReleaseMostMs),
                                          lastAt_ + std::chrono::milliseconds(kReleaseIdleMs));
                if (std::chrono::steady_clock::now() >= due) break;
                cv_.wait_until(g, due);
            }
            std::vector<Job> batch;
            batch.swap(pending_);
            g.unlock();
            process(batch);
            g.lock();
            done_ += batch.size();
            cv_.notify_all();
        }
    }

    // Syncs the batch's files side by side, then their directories, then
    // drops the records of the jobs whose files all made it.
    void process(std::vector<Job>& batch) {
        if (batch.empty()) return;
        std::vector<const std::string*> files;
        for (const Job& j : batch)
            for (const std::string& p : j.paths) files.push_back(&p);
        std::vector<int> errs(files.size(), 0);
        std::atomic<size_t> next{0};
        auto run = [&] {
            for (size_t i = next++; i < files.size(); i = next++) errs[i] = syncPath(*files[i], false);
        };
        std::vector<std::thread> helpers;
        for (size_t t = 1; t < kSyncThreads && t * 2 < files.size(); ++t) {
            try {
                helpers.emplace_back(run);
            } catch (const std::system_error&) {
                break; // this thread does the rest
            }
        }
        run();
        for (std::thread& t : helpers) t.join();
        std::set<std::string> dirs;
        for (const std::string* p : files) dirs.insert(directoryOf(*p));
        std::set<std::string> failedDirs;
        for (const std::string& d : dirs) {
            if (int e = syncPath(d, true)) {
                failedDirs.insert(d);
                dprintfx(D_ALWAYS, "JobQueue: cannot sync the directory %s: %s; its jobs keep their files' copies.\n",
                         d.c_str(), std::strerror(e));
            }
        }
        std::vector<int> drop;
        size_t i = 0;
        for (const Job& j : batch) {
            bool durable = true;
            for (const std::string& p : j.paths) {
                const int e = errs[i++];
                if (failedDirs.count(directoryOf(p))) durable = false;
                if (e == 0) continue;
                durable = false;
                // A file that went with its job (its record went with it): nothing to keep.
                if (e == ENOENT && !store_.contains(tq::queue::jobKey(j.key))) continue;
                dprintfx(D_ALWAYS, "JobQueue: cannot sync %s: %s; job key %d keeps the copy in %s.\n", p.c_str(),
                         std::strerror(e), j.key, store_.path().c_str());
            }
            if (durable) drop.push_back(j.key);
        }
        if (store_.dropCarried(drop, "JobQueue::releaseCarried") != QueueStore::kOk)
            dprintfx(D_ALWAYS, "JobQueue: the carried copies of %zu jobs cannot be dropped from %s; they stay.\n",
                     drop.size(), store_.path().c_str());
    }

    QueueStore& store_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Job> pending_;
    std::chrono::steady_clock::time_point firstAt_; // the batch's first job handed over
    std::chrono::steady_clock::time_point lastAt_;  // the last job handed over
    uint64_t handed_ = 0;
    uint64_t done_ = 0;
    int flushing_ = 0;
    bool stop_ = false;
    bool started_ = false;
    bool noThread_ = false;
    std::thread thread_;
};

void JobQueue::releaseCarried(int key, std::vector<std::string> paths) {
    std::shared_ptr<CarriedRelease> r;
    {
        std::lock_guard<std::mutex> g(releaseLock_);
        if (!release_) release_ = std::make_shared<CarriedRelease>(*store_p);
        r = release_;
    }
    r->hand(key, std::move(paths));
}

void JobQueue::flushCarried() {
    std::shared_ptr<CarriedRelease> r;
    {
        std::lock_guard<std::mutex> g(releaseLock_);
        r = release_;
    }
    if (r) r->flush();
}

void JobQueue::stopCarriedRelease() {
    std::shared_ptr<CarriedRelease> r;
    {
        std::lock_guard<std::mutex> g(releaseLock_);
        r.swap(release_);
    }
    r.reset(); // its last batch is done first
}
