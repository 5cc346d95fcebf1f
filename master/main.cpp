// Talvo_master: the master daemon of a machine.
//
// Unless "-f" is the first word the program forks: the new process is the
// master, and the starting process waits until the master has passed its
// start-up checks (it then ends with 0) or has ended (it then ends with the
// master's own exit status), so the command that started the master
// reports how its start went.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "master/Master.h"
#include "tqrapi/log/dprintf.h"

namespace {

// Waits for the master's word or its end; answers the exit code.
int waitForMaster(pid_t child, int fd) {
    char c = 0;
    ssize_t n;
    do {
        n = read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n == 1) return 0;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    Master::quietmode = 0;
    if (argc > 1 && argv[1] && strncmp(argv[1], "-f", 2) == 0) Master::background = 0;
    if (Master::background == 1 && getppid() != 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            dprintfx(D_ALWAYS | D_CATALOG, 28, 107, "%1$s: 7288-477 Cannot fork child process. errno = %2$d\n",
                     Master::masterName(), errno);
            return 1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            dprintfx(D_ALWAYS | D_CATALOG, 28, 107, "%1$s: 7288-477 Cannot fork child process. errno = %2$d\n",
                     Master::masterName(), errno);
            return 1;
        }
        if (pid > 0) {
            close(fds[1]);
            return waitForMaster(pid, fds[0]);
        }
        close(fds[0]);
        g_masterStarterFd = fds[1];
        setsid();
    }
    auto* master = new Master(1);
    return master->main(argc, argv);
}
