#include "tqrapi/job/HistoryRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>

#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"

long tq_count_history_records(int fd, off_t* offset, bool* broken) {
    *broken = false;
    struct stat st;
    if (fstat(fd, &st) != 0) return *broken = true, 0;
    long n = 0;
    bool inRecord = false;
    for (off_t at = *offset;;) {
        if (at == st.st_size) {
            *broken = inRecord;
            return n;
        }
        unsigned char h[4];
        if (pread(fd, h, 4, at) != 4) return *broken = true, n;
        const uint32_t word = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
        const off_t len = word & 0x7fffffffu;
        if (at + 4 + len > st.st_size) return *broken = true, n;
        at += 4 + len;
        inRecord = !(word & 0x80000000u);
        if (!inRecord) {
            ++n;
            *offset = at;
        }
    }
}

int tq_read_history(const char* path, const std::function<bool(Job*)>& fn) {
    FileDesc* fd = FileDesc::open(path, O_RDONLY | O_CLOEXEC);
    if (!fd) return -1;
    bool broken = false;
    off_t end = 0;
    const long records = tq_count_history_records(fd->fd(), &end, &broken);
    fd->lseek(0, SEEK_SET);
    TqStream s(fd, true);
    s.decode();
    s.setRouteFlag(TQ_ROUTE_HISTORY);
    int n = 0;
    for (; n < records; ++n) {
        if (n > 0) s.skiprecord();
        Element* e = nullptr;
        if (!tq_route_item(s, e)) {
            if (e) tq_release_element(e);
            return -1;
        }
        Job* job = dynamic_cast<Job*>(e);
        if (!job) {
            if (e) tq_release_element(e);
            return -1;
        }
        const bool more = fn(job);
        tq_release_element(e);
        if (!more) return n + 1;
    }
    return broken ? -1 : n;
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
    if (WIFEXITED(status)) std::snprintf(b, sizeof b, "exited %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) std::snprintf(b, sizeof b, "killed by signal %d", WTERMSIG(status));
    else std::snprintf(b, sizeof b, "status %d", status);
    return b;
}
}  // namespace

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
