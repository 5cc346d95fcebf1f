#include "programs/tqcheckpriv/CheckPriv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "commands/frame/CmdFrame.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/security/ParentDirectory.h"
#include "tqrapi/text/texthelpers.h"

namespace {

int realOpen(const char* path, int flags, int mode) { return ::open(path, flags, mode); }
void realSleep(unsigned seconds) { ::sleep(seconds); }

CheckPrivOpenFn g_open = realOpen;
CheckPrivSleepFn g_sleep = realSleep;

bool retryable(int error) { return error == EINTR || error == EIO || error == ETIMEDOUT; }

} // namespace

void checkpriv_set_open(CheckPrivOpenFn fn) { g_open = fn ? fn : realOpen; }
void checkpriv_set_sleep(CheckPrivSleepFn fn) { g_sleep = fn ? fn : realSleep; }

void priv_perror(const char* path, int error) {
    char buf[256];
    dprintfx(D_ALWAYS | D_PLAIN, "%s: %s (%d)\n", path ? path : "", tq_linux_strerror_r(error, buf, sizeof(buf)),
             error);
}

int open_file(const char* directory, const char* name, int flags, int mode, int tries) {
    std::string path;
    if (name != nullptr && name[0] == '/') {
        path = name;
    } else {
        path = std::string(directory ? directory : "") + "/" + (name ? name : "");
    }
    // The path must fit the check's buffer; a longer one is refused, not cut.
    if (path.size() > static_cast<size_t>(CHECKPRIV_PATH_MAX)) {
        priv_perror(path.c_str(), ENAMETOOLONG);
        return 0;
    }
    int error = 0;
    for (int attempt = 0; attempt < (tries > 0 ? tries : 1); ++attempt) {
        error = 0;
        if (flags & O_WRONLY) error = checkParentDirectory(path.c_str(), mode);
        if (error == 0) {
            // No controlling terminal is taken from a device name, and the
            // open never waits: not for a FIFO's other end, nor for a device
            // (a FIFO without a reader is refused for writing at once).
            const int fd = g_open(path.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, mode);
            if (fd >= 0) {
                ::close(fd);
                return 1;
            }
            error = errno;
        }
        if (!retryable(error)) break;
        g_sleep(1);
    }
    priv_perror(path.c_str(), error);
    return 0;
}

namespace {

int check(int argc, char** argv, Printer* out) {
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        if (std::strncmp(argv[i], "-v", 2) == 0) {
            Printer::setDefPrinter(out);
            cmd_print_version("tqcheckpriv");
            Printer::setDefPrinter(nullptr);
            return 0;
        }
    }
    // Four names are needed; nothing past the given arguments is read.
    if (argv == nullptr || argc < 5) {
        dprintfx(D_ALWAYS | D_PLAIN, "Usage: %s directory input_file output_file error_file\n", "tqcheckpriv");
        return 1;
    }
    if (!open_file(argv[1], argv[2], O_RDONLY, 0, CHECKPRIV_TRIES)) return 255;
    if (!open_file(argv[1], argv[3], O_WRONLY | O_CREAT, 0666, CHECKPRIV_TRIES)) return 254;
    if (!open_file(argv[1], argv[4], O_WRONLY | O_CREAT, 0666, CHECKPRIV_TRIES)) return 253;
    return 0;
}

} // namespace

int checkpriv_main(int argc, char** argv) {
    Printer* out = new Printer(new PrinterToStdout(), D_ALWAYS);
    out->get_ref("int checkpriv_main(int, char**)");
    const int rc = check(argc, argv, out);
    out->rel_ref("int checkpriv_main(int, char**)");
    return rc;
}
