// Reads arbitrary bytes as a job history file with both readers: they must
// neither crash, leak nor run away, report damage only inside the file and
// in file order, and never count more records than the bytes can hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tqrapi/job/HistoryRecords.h"
#include "tqrapi/job/Job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tq_job_model_init();
    const int fd = memfd_create("history", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const off_t end = static_cast<off_t>(size);
    off_t last = -1;
    auto damage = [&](off_t at, off_t length) {
        if (at <= last || length <= 0 || at + length > end) std::abort();
        last = at;
    };
    // A record is at least a fragment header and the job's type.
    const int n = tq_read_history(
        path, [](Job*) { return true; }, damage);
    if (n < 0 || static_cast<size_t>(n) * 8 > size) std::abort();
    last = -1;
    off_t at = 0;
    bool broken = false;
    const long counted = tq_count_history_records(fd, &at, &broken, damage);
    if (counted < 0 || static_cast<size_t>(counted) * 8 > size || at > end) std::abort();
    off_t whole = 0;
    if (tq_history_torn_tail(fd, &whole) && (whole > end || !broken)) std::abort();
    close(fd);
    return 0;
}
