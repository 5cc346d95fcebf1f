#include "tqrapi/job/HistoryRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqDatum.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// The writer's fragments are at most its 4096-byte buffer; anything far
// longer is not a fragment header of a history record.
constexpr off_t kMaxFragment = 64 * 1024;
constexpr off_t kMaxRecord = off_t(64) << 20;
constexpr uint32_t kJobType = TQ_TYPE_JOB;

uint32_t be32(const unsigned char* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// The file read through a window, so that framing and the search for the
// next record after damage do not cost a system call per word.
class FileBytes {
public:
    FileBytes(int fd, off_t size) : fd_(fd), size_(size) {}
    off_t size() const { return size_; }
    // Copies n bytes from `at`; false when they are not all in the file.
    bool get(off_t at, size_t n, void* out) {
        if (at < 0 || at + off_t(n) > size_) return false;
        if (n > kWindow) return pread(fd_, out, n, at) == ssize_t(n);
        if (base_ < 0 || at < base_ || at + off_t(n) > base_ + off_t(have_)) {
            const size_t want = size_t(std::min<off_t>(kWindow, size_ - at));
            const ssize_t got = pread(fd_, window_, want, at);
            if (got < 0) return false;
            base_ = at;
            have_ = size_t(got);
            if (have_ < n) return false;
        }
        std::memcpy(out, window_ + (at - base_), n);
        return true;
    }

private:
    static constexpr size_t kWindow = 256 * 1024;
    int fd_;
    off_t size_;
    off_t base_ = -1;
    size_t have_ = 0;
    unsigned char window_[kWindow];
};

// Whether a record may start at `at`: a first fragment of a sane length
// whose body begins with the type of a job.  Fewer than eight bytes left
// count as a start, since a writer may be in the middle of it.
bool plausibleStart(FileBytes& f, off_t at) {
    if (f.size() - at < 8) return true;
    unsigned char h[8];
    if (!f.get(at, 8, h)) return false;
    const off_t len = be32(h) & 0x7fffffffu;
    return len >= 4 && len <= kMaxFragment && be32(h + 4) == kJobType;
}

enum class Frame { Whole, PastEnd, Broken };

// The record that starts at `at`: its end and, when asked, its bytes
// without the fragment headers.  A record is whole when its fragments are
// sane and its last one ends inside the file.
Frame frameAt(FileBytes& f, off_t at, off_t* end, std::string* payload) {
    if (payload) payload->clear();
    if (f.size() - at >= 8 && !plausibleStart(f, at)) return Frame::Broken;
    off_t total = 0;
    for (off_t p = at;;) {
        unsigned char h[4];
        if (!f.get(p, 4, h)) return Frame::PastEnd;
        const uint32_t w = be32(h);
        const off_t len = w & 0x7fffffffu;
        if (len > kMaxFragment || (total += len) > kMaxRecord) return Frame::Broken;
        if (p + 4 + len > f.size()) return Frame::PastEnd;
        if (payload) {
            const size_t was = payload->size();
            payload->resize(was + size_t(len));
            if (len && !f.get(p + 4, size_t(len), payload->data() + was)) return Frame::Broken;
        }
        p += 4 + len;
        if (w & 0x80000000u) {
            if (total < 4) return Frame::Broken;
            *end = p;
            return Frame::Whole;
        }
    }
}

// The next offset from `from` on where a whole record starts (for which
// `accept` answers true as well), or -1.
off_t nextRecord(FileBytes& f, off_t from, const std::function<bool(off_t, off_t, const std::string&)>& accept) {
    std::string payload;
    for (off_t at = from; at + 8 <= f.size(); ++at) {
        unsigned char h[8];
        if (!f.get(at, 8, h)) return -1;
        if (be32(h + 4) != kJobType) continue;
        off_t end = 0;
        if (frameAt(f, at, &end, accept ? &payload : nullptr) != Frame::Whole) continue;
        if (!accept || accept(at, end, payload)) return at;
    }
    return -1;
}

// The job of one record's bytes, or null when they do not hold exactly one.
Job* decodeRecord(const std::string& payload) {
    datum d{const_cast<char*>(payload.data()), int(payload.size())};
    TqStream s(&d, XDR_DECODE);
    s.setRouteFlag(TQ_ROUTE_HISTORY);
    Element* e = nullptr;
    const int ok = tq_route_item(s, e);
    Job* job = ok ? dynamic_cast<Job*>(e) : nullptr;
    if (job && xdr_getpos(tq_xdr(s)) == unsigned(payload.size())) return job;
    if (e) tq_release_element(e);
    return nullptr;
}

} // namespace

long tq_count_history_records(int fd, off_t* offset, bool* broken, const HistoryDamageFn& damage) {
    *broken = false;
    struct stat st;
    if (fstat(fd, &st) != 0) return *broken = true, 0;
    auto f = std::make_unique<FileBytes>(fd, st.st_size);
    long n = 0;
    for (off_t at = *offset; at < f->size();) {
        off_t end = 0;
        const Frame fr = frameAt(*f, at, &end, nullptr);
        if (fr == Frame::Whole) {
            // A fragment cut short has a length that runs into the records
            // after it: what follows is then no record start, and a whole
            // record begins inside the one framed.
            if (end < f->size() && !plausibleStart(*f, end)) {
                const off_t inside = nextRecord(*f, at + 1, {});
                if (inside >= 0 && inside < end) {
                    if (damage) damage(at, inside - at);
                    at = inside;
                    continue;
                }
            }
            ++n;
            at = *offset = end;
            continue;
        }
        const off_t next = nextRecord(*f, at + 1, {});
        if (next < 0) {
            // Nothing whole after it: a record being written, or the last
            // bytes of one that will never be.
            *broken = true;
            return n;
        }
        if (damage) damage(at, next - at);
        at = next;
    }
    return n;
}

bool tq_history_torn_tail(int fd, off_t* whole) {
    *whole = 0;
    bool broken = false;
    tq_count_history_records(fd, whole, &broken);
    if (!broken) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    auto f = std::make_unique<FileBytes>(fd, st.st_size);
    return plausibleStart(*f, *whole);
}

int tq_read_history(const char* path, const std::function<bool(Job*)>& fn, const HistoryDamageFn& damage) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    auto f = std::make_unique<FileBytes>(fd, st.st_size);
    int n = 0;
    std::string payload;
    for (off_t at = 0; at < f->size();) {
        off_t end = 0;
        Job* job = nullptr;
        if (frameAt(*f, at, &end, &payload) == Frame::Whole) job = decodeRecord(payload);
        if (job) {
            ++n;
            const bool more = fn(job);
            tq_release_element(job);
            if (!more) break;
            at = end;
            continue;
        }
        const off_t next = nextRecord(*f, at + 1, [](off_t, off_t, const std::string& bytes) {
            Job* j = decodeRecord(bytes);
            if (j) tq_release_element(j);
            return j != nullptr;
        });
        if (damage) damage(at, (next < 0 ? f->size() : next) - at);
        if (next < 0) break;
        at = next;
    }
    ::close(fd);
    return n;
}

std::string tq_history_run_key(const Step* step) {
    if (!step) return "";
    return std::string(step->id().c_str()) + "/" + std::to_string(static_cast<long long>(step->dispatchTime)) + "/" +
           std::to_string(static_cast<long long>(step->completionDate));
}

namespace {
std::string when(time_t t) {
    if (t <= 0) return "-";
    char b[64];
    struct tm tmv;
    gmtime_r(&t, &tmv);
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tmv);
    return b;
}
std::string exitText(int status) {
    char b[64];
    if (WIFEXITED(status))
        std::snprintf(b, sizeof b, "exited %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::snprintf(b, sizeof b, "killed by signal %d", WTERMSIG(status));
    else
        std::snprintf(b, sizeof b, "status %d", status);
    return b;
}
} // namespace

std::string tq_history_describe(Job* job) {
    if (!job) return "";
    std::string out;
    out += "job id:     " + std::string(job->id().c_str()) + "\n";
    out += "owner:      " + std::string(job->owner.c_str()) + "\n";
    out += "submitted:  " + when(job->submitTime) + " from " + job->submitHost.c_str() + "\n";
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        char usage[128];
        std::snprintf(usage, sizeof usage, "user %d.%06d s, system %d.%06d s", s->usage.userSec, s->usage.userUsec,
                      s->usage.sysSec, s->usage.sysUsec);
        out += "step:       " + std::string(s->id().c_str()) + " (" + s->stateName() + ")\n";
        out += "  started:  " + when(s->startDate ? s->startDate : s->dispatchTime) + "\n";
        out += "  ended:    " + when(s->completionDate) + "\n";
        out += "  exit:     " + exitText(s->exitCode) + "\n";
        out += "  usage:    " + std::string(usage) + "\n";
    }
    return out;
}
