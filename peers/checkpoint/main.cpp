// tq_obkp-checkpoint: the checkpoint program the master runs for a step as
// the job's user (stand-in).
//
//   tq_obkp-checkpoint JOBID FILE [-k]
//
// Writes FILE (the job id and the time; never through a symbolic link,
// mode 0600), appends one line to the file that TQ_OBKP_LOG names when it
// is set, waits SLEEP seconds and exits with EXIT (both from
// /etc/talvoren/obkp_checkpoint.conf, "KEY = value" lines; default 0 and 0),
// so that a test can abort a running checkpoint and choose its end.  It
// refuses to run as root (exit 1).  No shell is involved; the arguments are
// data.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

constexpr const char* kName = "tq_obkp-checkpoint";
constexpr const char* kSettings = "/etc/talvoren/obkp_checkpoint.conf";

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int setting(const std::string& key, int fallback) {
    std::ifstream in(kSettings);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
        while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.erase(0, 1);
        if (k != key) continue;
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (end != v.c_str() && n >= 0 && n <= 3600) return static_cast<int>(n);
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    if (getuid() == 0 || geteuid() == 0) {
        std::fprintf(stderr, "%s: refusing to run as root.\n", kName);
        return 1;
    }
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "-k") != 0)) {
        std::fprintf(stderr, "usage: %s JOBID FILE [-k]\n", kName);
        return 2;
    }
    const std::string job = argv[1], file = argv[2];
    const bool kill = argc == 4;
    const std::string text =
        "job " + job + " time " + std::to_string(static_cast<long long>(::time(nullptr))) + (kill ? " -k" : "") + "\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kName, file.c_str(), std::strerror(errno));
        return 3;
    }
    const bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kName, file.c_str(), std::strerror(errno));
        return 3;
    }
    if (const char* log = std::getenv("TQ_OBKP_LOG"); log && *log) {
        int lfd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lfd >= 0) {
            writeAll(lfd, std::string(kName) + ": " + text);
            ::close(lfd);
        } else {
            std::fprintf(stderr, "%s: cannot open the log %s: %s\n", kName, log, std::strerror(errno));
        }
    }
    std::fprintf(stderr, "%s: checkpoint of job %s written to %s\n", kName, job.c_str(), file.c_str());
    const int pause = setting("SLEEP", 0);
    if (pause > 0) ::sleep(static_cast<unsigned>(pause));
    return setting("EXIT", 0);
}
