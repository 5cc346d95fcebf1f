/*
 * Runs one cleanup pass over a list file that may grow at the same time. pass() first takes back
 * old snapshots, then renames the list to a fresh snapshot name, runs the program on it with no
 * lock held, and finally appends what is left through copyList(). Work on the spool's files is
 * done under the spool owner's identity in short EuidScope blocks, while the change of owner and
 * the program start happen outside them. The mutex is taken separately for the rename and inside
 * copyList(), so a caller must not already hold it.
 */
#include "schedd/ckpt/CkptCleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "schedd/support/TalvoProcess.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/EuidScope.h"
#include "tqrapi/text/tquser.h"

namespace {

// The spool's owner does the file work, as the list's writer does.
struct SpoolOwner {
    uid_t uid;
    gid_t gid;
};
// When the spool cannot be examined, the current effective ids are used, so the later identity
// switch changes nothing.
SpoolOwner spoolOwner(const std::string& spool) {
    struct stat st {};
    if (::stat(spool.c_str(), &st) == 0) return {st.st_uid, st.st_gid};
    return {geteuid(), getegid()};
}

// Answers false on a read error, and out may then hold part of the file; copyList() drops that
// part and writes nothing.
bool readWhole(int fd, std::string& out, const std::string& name) {
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", name.c_str(), errno,
                     strerror(errno));
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Snapshots an earlier pass could not give back: "ckpt_file_list_" and six
// characters of mkstemp's.
std::vector<std::string> leftoverSnapshots(const std::string& spool) {
    std::vector<std::string> found;
    DIR* d = ::opendir(spool.c_str());
    if (!d) return found;
    const std::string prefix = std::string(CkptCleanup::kListName) + "_";
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // The prefix has 15 characters, so only names of exactly 21 pass, and the list itself is
        // never taken for a snapshot.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            found.push_back(spool + "/" + name);
    }
    ::closedir(d);
    return found;
}

} // namespace

bool CkptCleanup::copyList(const std::string& destination, const std::string& source, std::mutex& lock) {
    std::lock_guard<std::mutex> g(lock);
    int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", source.c_str(), 0, errno,
                 strerror(errno));
        return false;
    }
    struct stat st {};
    // The type is checked on the open descriptor rather than on the path, so the file checked is
    // the file read. O_NOFOLLOW has already made a link fail at the open.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: %s is not a regular file; it is not taken back.\n", source.c_str());
        ::close(in);
        return false;
    }
    std::string text;
    const bool read = readWhole(in, text, source);
    ::close(in);
    if (!read) return false;
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int out = ::open(destination.c_str(), flags, 0644);
    if (out < 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", destination.c_str(),
                 O_WRONLY | O_CREAT | O_APPEND, errno, strerror(errno));
        return false;
    }
    struct stat before {};
    ::fstat(out, &before);
    size_t done = 0;
    // A write may take fewer bytes than asked: with 1000 bytes and a first write of 600, the next
    // round asks for the remaining 400. An empty source skips the loop and counts as appended.
    while (done < text.size()) {
        ssize_t w = ::write(out, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", destination.c_str(), errno,
                     strerror(errno));
            // All or nothing: the lines stay in the source.
            if (::ftruncate(out, before.st_size) != 0)
                dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot cut %s back to %lld bytes. errno=%d [%s]\n",
                         destination.c_str(), static_cast<long long>(before.st_size), errno, strerror(errno));
            ::close(out);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    const bool ok = ::close(out) == 0;
    if (!ok)
        dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", destination.c_str(), errno,
                 strerror(errno));
    return ok;
}

int CkptCleanup::pass(const Settings& s) {
    // Anything before the first slash is dropped, so "run /opt/clean" becomes "/opt/clean". The
    // text after it, blanks included, is one path, since no shell splits it.
    const size_t slash = s.program.find('/');
    if (slash == std::string::npos || !s.listLock) return 1;
    const std::string program = s.program.substr(slash);
    const std::string list = s.spool + "/" + kListName;
    const SpoolOwner owner = spoolOwner(s.spool);

    // What an earlier pass could not give back goes back first.
    for (const std::string& left : leftoverSnapshots(s.spool)) {
        EuidScope as(owner.uid, owner.gid);
        dprintfx(D_ALWAYS, "CkptFileCleanup: taking back %s, left by an earlier pass.\n", left.c_str());
        if (copyList(list, left, *s.listLock)) ::unlink(left.c_str());
    }

    std::string snapshot = list + "_XXXXXX";
    {
        EuidScope as(owner.uid, owner.gid);
        std::vector<char> name(snapshot.begin(), snapshot.end());
        name.push_back('\0');
        // mkstemp fills in the X's in place, hence the writable copy, and reserves the name with
        // an empty file that the rename below replaces in one step.
        int fd = ::mkstemp(name.data());
        if (fd < 0) {
            dprintfx(D_ALWAYS, "CkptFileCleanup: cannot create a snapshot %s, errno = %d [%s].\n", snapshot.c_str(),
                     errno, strerror(errno));
            return -1;
        }
        ::close(fd);
        snapshot = name.data();
        std::lock_guard<std::mutex> g(*s.listLock);
        if (::rename(list.c_str(), snapshot.c_str()) != 0) {
            dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(),
                     snapshot.c_str(), errno, strerror(errno));
            ::unlink(snapshot.c_str());
            return 1;
        }
    }

    // The program edits the snapshot: it becomes the administrative user's.
    const std::string user = s.user.empty() ? tq_admin_user_name() : s.user;
    uid_t auid = 0;
    gid_t agid = 0;
    // The file is given away through its descriptor, outside the spool owner's EuidScope. A
    // failure is only logged, and the program is still run.
    if (tq_getUserID(user.c_str(), &auid, &agid) == 0 && auid != 0) {
        int fd = ::open(snapshot.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (::fchown(fd, auid, agid) != 0)
                dprintfx(D_ALWAYS, "CkptFileCleanup: cannot give %s to %s, errno = %d [%s].\n", snapshot.c_str(),
                         user.c_str(), errno, strerror(errno));
            ::close(fd);
        }
    }

    AdminExit::Request r;
    r.path = program;
    r.argv = {program, snapshot, std::to_string(s.interval)};
    r.throughShell = false;
    r.user = user;
    // Without a timeoutMs of its own, an interval of 300 gives 600 * 1000 = 600000 ms and one of
    // 3600 gives 3600000 ms.
    r.timeoutMs = s.timeoutMs > 0 ? s.timeoutMs : std::max(s.interval, 600) * 1000;
    AdminExit::Result res = AdminExit::run(r);
    int rc = 0;
    if (res.start != 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                 program.c_str(), -res.start, strerror(-res.start));
        rc = -1;
    } else {
        dprintfx(D_CHECKPOINT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.c_str());
        // Long output is logged in pieces of 132 bytes: 300 bytes become 132, 132 and 36.
        for (size_t at = 0; at < res.err.size(); at += 132) {
            if (at == 0) dprintfx(D_CHECKPOINT, "Output from checkpoint cleanup program:\n");
            dprintfx(D_CHECKPOINT | D_PLAIN, "\t%s", res.err.substr(at, 132).c_str());
        }
        if (res.timedOut)
            dprintfx(D_ALWAYS,
                     "CkptFileCleanup: Checkpoint cleanup program %s did not end within %d seconds and is "
                     "killed.\n",
                     program.c_str(), r.timeoutMs / 1000);
        // The wait status is taken apart by hand: the low seven bits are the signal, the next one
        // the core dump, the byte above the exit code. A status of 0x0300 logs termsig 0 and
        // retcode 3, and rc stays 0.
        dprintfx(D_CHECKPOINT,
                 "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, retcode = "
                 "%d\n",
                 program.c_str(), res.status & 0x7f, res.status & 0x80, (res.status >> 8) & 0xff);
    }
    // Reached also when the program did not start, so the untouched snapshot goes back into the
    // list.
    EuidScope as(owner.uid, owner.gid);
    if (copyList(list, snapshot, *s.listLock))
        ::unlink(snapshot.c_str());
    else
        dprintfx(D_ALWAYS, "CkptFileCleanup: %s is kept; its lines are taken back at the next pass.\n",
                 snapshot.c_str());
    return rc;
}
