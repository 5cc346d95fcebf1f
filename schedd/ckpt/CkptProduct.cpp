/*
 * Gives a checkpointing job step its virtual network addresses and keeps them, with the job id, in
 * files in the step's checkpoint directory. startFiles() is the way in: a fresh start gets
 * addresses from the network's server and writes the files, while a restart reads them back,
 * checks them against the step and asks the server for the same addresses. Both paths rely on
 * walk() giving machines and task instances in the same order. The result lives in the step's
 * vipInfo, and vipReleased tells whether addresses are still to be given back, which
 * releaseVirtualAddresses() does. Error texts collect in one string that ends up in the step's
 * messages.
 */
#include "schedd/ckpt/CkptProduct.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "schedd/ckpt/VipAlias.h"
#include "schedd/ckpt/VipServerClient.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/EuidScope.h"
#include "tqrapi/text/tquser.h"

namespace {

const char* const kAddInfo = "int ZmStep::addOmbrigridVirtualInfo(String&, String&)";
const char* const kRestart = "int ZmStep::addOmbrigridVirtualRestartInfo(String&)";
const char* const kRelease = "void ZmStep::releaseVirtualAddresses()";
const char* const kStart = "int ZmDaemon::initiateStepStart(ScheddStep*, ZmStep*)";
// A bit of the step variables' flags: set, it makes startFiles() read the files of an earlier run
// instead of writing new ones.
constexpr int kRestartFlag = 0x2;
// A bit of the same flags: while it is set, releasesAtEnd() answers false.
constexpr int kMpichFlag = 0x40;
// A longer address file is cut here, not refused. The line broken by the cut has no newline and is
// dropped, so the restart fails if a needed record is lost.
constexpr size_t kVipFileLimit = 1 << 20;

// A text for the step's messages: formatted, logged (always) and appended.
void note(std::string& errors, const std::string& text) {
    dprintfx(D_ALWAYS, "%s", text.c_str());
    errors += text;
}

// Text beyond 2047 characters is cut to fit the buffer. The arguments go to snprintf as they are,
// so a std::string must be passed as c_str().
template <class... A>
std::string fmt(const char* f, A... a) {
    char buf[2048];
    snprintf(buf, sizeof buf, f, a...);
    return buf;
}

void timeLine(const char* what) {
    // The flag is tested first so that the clock is not read for nothing; the before and after
    // lines around a server call show how long it took.
    if (!dprintf_flag_is_set(D_CHECKPOINT)) return;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    dprintfx(D_CHECKPOINT, "CKPT_VIP: %d.%d %s.\n", static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec), what);
}

// The parallel environment's host: the step's first machine.
std::string pqeHost(ZmStep& s) {
    StepMachine* m = s.getFirstMachine();
    return m ? m->name.c_str() : "";
}

// Creates the address record on first use, so callers never test for null. The reference is good
// only as long as the step keeps the same vipInfo.
ZmStepVip& vipOf(ZmStep& s) {
    if (!s.vipInfo) s.vipInfo = std::make_shared<ZmStepVip>();
    return *s.vipInfo;
}

// Both readAsUser() and writeAsUser() pass through here before switching identity. An empty name,
// an unknown user and uid 0 are refused, with the reason in why.
bool userIds(const std::string& user, uid_t& uid, gid_t& gid, std::string& why) {
    if (user.empty() || tq_getUserID(user.c_str(), &uid, &gid) != 0) {
        why = "the user " + user + " has no entry on this machine";
        return false;
    }
    if (uid == 0) {
        why = "the files of a step are never written or read as root";
        return false;
    }
    return true;
}

// "key=value" fields after "RECORD::", separated by ":".
bool field(const std::string& line, const std::string& head, const std::string& key, std::string& value) {
    // The head includes its colons, so "STEP::" does not match a line that begins with
    // "STEP_PMD::".
    if (line.compare(0, head.size(), head) != 0) return false;
    size_t at = head.size();
    // For "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0" the search starts at 15, cuts
    // out "task_id=3" and answers "3" for the key task_id. The first match wins, and a value
    // cannot hold a colon because the colon ends the field.
    while (at <= line.size()) {
        size_t end = line.find(':', at);
        std::string f = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t eq = f.find('=');
        if (eq != std::string::npos && f.substr(0, eq) == key) {
            value = f.substr(eq + 1);
            return true;
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

// The whole text must be used up, so "4x" fails. errno is cleared first because strtol sets it
// only on an error and an old value would look like an overflow. A minus sign passes, which is
// harmless as the callers compare the value with what the step itself has.
bool number(const std::string& text, long& v) {
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    errno = 0;
    v = strtol(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

} // namespace

namespace ckptproduct {

// A true answer also promises that the step has its variables, and later code here uses
// stepVarsIfAny() without a null test on the strength of it.
bool eligible(const Step& step) {
    const StepVars* v = step.stepVarsIfAny();
    return step.jobType == 1 && v && (v->flags & TQ_STEPVARS_OMBRIGRID);
}

// An absolute subdirectory wins alone; otherwise it is put below the base, which itself falls back
// to or is put below iwd. With iwd "/home/u", ckptDir "ck" and ckptSubdir "run1" the answer is
// "/home/u/ck/run1". An empty answer means failure, with the reason in err.
std::string checkpointDirectory(const Step& step, std::string& err) {
    const StepVars* v = step.stepVarsIfAny();
    std::string sub = v ? v->ckptSubdir.c_str() : "";
    std::string base = v ? v->ckptDir.c_str() : "";
    const std::string iwd = v ? v->iwd.c_str() : "";
    if (base.empty()) base = iwd;
    if (!base.empty() && base[0] != '/' && !iwd.empty()) base = iwd + "/" + base;
    std::string dir;
    if (!sub.empty() && sub[0] == '/')
        dir = sub;
    else if (!base.empty())
        dir = sub.empty() ? base : base + "/" + sub;
    else
        dir = sub;
    if (dir.find_first_of("\n\r") != std::string::npos) {
        err = "the checkpoint directory holds a line break";
        return "";
    }
    // A relative path would depend on the daemon's current directory, so it is refused rather than
    // completed.
    if (dir.empty() || dir[0] != '/') {
        err = "the checkpoint directory \"" + dir + "\" is not an absolute path";
        return "";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Builds one entry per run of task instances on the same machine, leaving out master tasks. The
// order of entries and instances is the order of the records in the address file, so changing it
// makes existing files unusable for a restart. The entries point into the step and must not
// outlive it. On a false answer out may be partly filled.
bool walk(Step& step, std::vector<WalkEntry>& out, std::string& err) {
    out.clear();
    const std::string id = step.id().c_str();
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = step.nodes.next(nc)) {
        int current = -1;
        std::string previous;
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.next(tc)) {
            if (t->isMaster == 1) continue;
            UiList<TaskInstance>::cursor_t ic = nullptr;
            while (TaskInstance* ti = t->instances.next(ic)) {
                const std::string machine = ti->machineName.c_str();
                if (machine.empty()) {
                    err = fmt("Step %s task %d has a NULL machine.\n", id.c_str(), ti->taskId);
                    return false;
                }
                // A new entry opens when the machine changes or a new node begins. Instances on A,
                // A, B give two entries, but A, B, A give three. The count is fixed at the
                // opening: a usage count of 2 with 3 instances in the task makes 6.
                if (current < 0 || machine != previous) {
                    NodeMachineUsage* usage = nullptr;
                    decltype(n->machines)::cursor_t mc = nullptr;
                    while (auto* a = n->machines.list.next(mc))
                        if (a->object && std::string(a->object->name.c_str()) == machine) {
                            usage = a->attribute;
                            break;
                        }
                    if (!usage) {
                        err = fmt("Step %s has a NULL NodeMachineUsage object for machine %s.\n", id.c_str(),
                                  machine.c_str());
                        return false;
                    }
                    out.push_back({machine, usage, usage->count * t->numInstances, {}});
                    current = static_cast<int>(out.size()) - 1;
                }
                out[current].instances.push_back(ti);
                previous = machine;
            }
        }
    }
    return true;
}

// Adds up the machines of every node, so a machine listed in two nodes counts twice. The sum can
// differ from the number of entries walk() finds.
int machineCount(Step& step) {
    int n = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* node = step.nodes.next(nc)) n += node->machines.list.count;
    return n;
}

std::string vipFileText(const std::string& master, int machines, const std::vector<WalkEntry>& entries,
                        const std::vector<std::string>& pmd) {
    std::string t = "TQ_API_VERSION::version=" + std::to_string(kApiVersion) + "\n";
    t += "STEP_PQE::virtual_ip=" + master + "\n";
    t += "STEP::step_pmd_count=" + std::to_string(machines) + "\n";
    // Each machine's record is followed directly by those of its task instances, and the restart
    // reads them back in just this order. The i-th address belongs to the i-th entry, and the
    // shorter list ends the loop.
    for (size_t i = 0; i < entries.size() && i < pmd.size(); ++i) {
        t += "STEP_PMD::virtual_ip=" + pmd[i] + ":task_instance_count=" + std::to_string(entries[i].taskInstanceCount) +
             "\n";
        for (TaskInstance* ti : entries[i].instances)
            t += "TASK_INSTANCE::task_id=" + std::to_string(ti->taskId) + ":task_instance_adapter_count=0\n";
    }
    return t;
}

// Writes a temporary file as the user and renames it over the old one, so a reader finds either
// the old content or the whole new one. After an error the temporary file is removed and the old
// file is left as it was.
int writeAsUser(const std::string& user, const std::string& dir, const std::string& name, const std::string& content,
                std::string& errors) {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string why;
    if (!userIds(user, uid, gid, why)) {
        note(errors, fmt("CKPT: Unable to create ckpt_subdir, %s: %s.\n", dir.c_str(), why.c_str()));
        return -1;
    }
    EuidScope as(uid, gid);
    if (!as.ok()) {
        note(errors, fmt("CKPT: Unable to create ckpt_subdir, %s: cannot become %s.\n", dir.c_str(), user.c_str()));
        return -1;
    }
    dprintfx(D_CHECKPOINT, "CKPT: Creating ckpt_subdir %s.\n", dir.c_str());
    // The directory and its missing parents, as the user.
    for (size_t at = 1; at <= dir.size(); ++at) {
        // Stops at each slash and at the end: "/a/b" makes "/a" at 2 and "/a/b" at 4. Existing
        // directories answer EEXIST and are passed over.
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            note(errors, fmt("CKPT: Unable to create ckpt_subdir, %s, rc=%d.\n", dir.c_str(), errno));
            return -1;
        }
    }
    // EEXIST is also the answer for a plain file of that name, so the type still has to be
    // checked.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        note(errors, fmt("CKPT: Unable to create ckpt_subdir, %s: not a directory.\n", dir.c_str()));
        return -1;
    }
    const std::string dest = dir + "/" + name;
    // The temporary file is in the target directory, because rename cannot move a file between
    // file systems.
    std::string tmpl = dest + ".XXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        note(errors, fmt("CKPT: Unable to copy %s to %s, rc=%d.\n", name.c_str(), dest.c_str(), errno));
        return -1;
    }
    size_t done = 0;
    bool ok = true;
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(w);
    }
    const int werr = errno;
    // mkostemp creates the file for its owner alone, so the mode is widened here. The sync comes
    // before the rename, so that the final name does not appear before the data is on disk.
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // close() stands first so that the descriptor is closed even when ok is already false.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.data(), dest.c_str()) != 0) {
        note(errors, fmt("CKPT: Unable to copy %s to %s, rc=%d.\n", name.c_str(), dest.c_str(), ok ? errno : werr));
        ::unlink(tmp.data());
        return -1;
    }
    return 0;
}

// Answers 0 with the content, -1 when the user is refused, which is already noted in errors, or a
// negative errno that the caller has to report. Content beyond limit is cut off and the answer is
// still 0.
int readAsUser(const std::string& user, const std::string& path, size_t limit, std::string& content,
               std::string& errors) {
    content.clear();
    uid_t uid = 0;
    gid_t gid = 0;
    std::string why;
    if (!userIds(user, uid, gid, why)) {
        note(errors, fmt("CKPT: Unable to read %s: %s.\n", path.c_str(), why.c_str()));
        return -1;
    }
    EuidScope as(uid, gid);
    // O_NONBLOCK keeps the open from waiting on a named pipe, which the regular-file test then
    // refuses.
    int fd = as.ok() ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = fd < 0 ? (errno != 0 ? errno : EPERM) : EINVAL;
        if (fd >= 0) ::close(fd);
        return -e;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > limit) {
            content.resize(limit);
            break;
        }
    }
    ::close(fd);
    return 0;
}

namespace {

// Gives a list of addresses back to the network's server.
void giveBack(ZmStep& step, const std::string& sig, const std::vector<std::string>& list) {
    ZmStepVip& v = vipOf(step);
    const std::string id = step.id().c_str();
    // With nothing to give back the server is not asked, and vipReleased stays as it was.
    if (list.empty()) return;
    std::shared_ptr<OmbrixVipClient> c = tq_find_vipserver(v.network);
    if (!c) {
        dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", sig.c_str(), id.c_str(),
                 v.network.c_str());
        return;
    }
    std::string err;
    timeLine("before status");
    c->status(err);
    timeLine("after status");
    timeLine("before release");
    const bool ok = c->release(list, err);
    timeLine("after release");
    if (!ok) {
        dprintfx(D_ALWAYS, "CKPT: %s: %s: %s\n", sig.c_str(), id.c_str(), err.c_str());
        return;
    }
    dprintfx(D_CHECKPOINT, "CKPT: %s: %s: Released %d addresses on network %s.\n", sig.c_str(), id.c_str(),
             static_cast<int>(list.size()), v.network.c_str());
    // Set only after the server has taken the addresses back; a failed release returns above and
    // leaves the flag alone.
    step.vipReleased = true;
}

} // namespace

// Gets the addresses for a fresh start and leaves the file's content in text, which the caller has
// to write. A step that is not eligible or is restarting answers 0 with text untouched, so 0 alone
// does not mean that addresses were got.
int addOmbrigridVirtualInfo(ZmStep& step, std::string& text, std::string& errors) {
    const std::string id = step.id().c_str();
    const StepVars* vars = step.stepVarsIfAny();
    if (!eligible(step) || (vars->flags & kRestartFlag)) return 0;
    ZmStepVip& v = vipOf(step);
    std::vector<WalkEntry> entries;
    std::string err;
    if (step.nodes.count == 0) {
        note(errors, fmt("Step %s doesn't have any Node objects.\n", id.c_str()));
        return -1;
    }
    if (!walk(step, entries, err)) {
        note(errors, err);
        return -1;
    }
    const int machines = machineCount(step);
    dprintfx(D_CHECKPOINT, "CKPT: %s: %s: %d networks: %s\n", kAddInfo, id.c_str(), 1, v.network.c_str());
    dprintfx(D_CHECKPOINT, "CKPT: %s: %s: machine_count is %d.\n", kAddInfo, id.c_str(), machines);
    std::vector<std::string> got;
    // Failures from here on leave through this: the schedd's interface is taken down, addresses
    // already got go back, and vipReleased is set so that the later releaseVirtualAddresses() in
    // startFiles() returns at once.
    auto fail = [&]() {
        ombrigrid_unmout_schedd_virtual_interface(step);
        dprintfx(D_ALWAYS, "%s: %s: releasing virtual addresses and returning %d.\n", kAddInfo, id.c_str(), -1);
        if (!got.empty() && !step.vipReleased) giveBack(step, kAddInfo, got);
        step.vipReleased = true;
        return -1;
    };
    std::shared_ptr<OmbrixVipClient> c = tq_find_vipserver(v.network);
    if (!c) {
        note(errors,
             fmt("CKPT: %s: %s: No vipserver found for network %s.\n", kAddInfo, id.c_str(), v.network.c_str()));
        return fail();
    }
    timeLine("before status");
    c->status(err);
    timeLine("after status");
    std::string mask;
    if (!c->getVipserverNetmask(mask, err)) {
        note(errors, fmt("CKPT: %s: %s: %s\n", kAddInfo, id.c_str(), err.c_str()));
        return fail();
    }
    v.netmask = mask;
    timeLine("before get");
    // Two more than the machines: with 3 machines and 3 entries 5 are asked for, got[0] to got[2]
    // go to the machines, got[3] to the master and got[4] to the schedd.
    const bool gotThem = c->get(machines + 2, got, id, err);
    timeLine("after get");
    if (!gotThem) {
        note(errors, fmt("CKPT: %s: %s: %s\n", kAddInfo, id.c_str(), err.c_str()));
        return fail();
    }
    step.vipReleased = false;
    dprintfx(D_CHECKPOINT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", kAddInfo, id.c_str(),
             static_cast<int>(got.size()), v.network.c_str());
    // One per machine entry, the master's and the schedd's: a server that
    // gives fewer, or the same address twice, fails the start.
    std::vector<std::string> sorted = got;
    // Sorting puts equal addresses side by side for adjacent_find. It is done on a copy because
    // the positions in got decide who receives which address.
    std::sort(sorted.begin(), sorted.end());
    // This also guards the indexes below: with 3 entries and only 4 addresses, got[2] would serve
    // both the third machine and the master.
    if (got.size() < entries.size() + 2 || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        note(errors, fmt("CKPT: %s: %s: The vipserver gave %d distinct addresses; the step needs %d.\n", kAddInfo,
                         id.c_str(), static_cast<int>(got.size()), static_cast<int>(entries.size()) + 2));
        return fail();
    }
    ombrigrid_get_and_set_interface_name(step, c->serverAddress());
    const size_t n = got.size();
    if (ombrigrid_set_and_mount_schedd_virtual_interface(step, got[n - 1], v.netmask) != 0) {
        note(errors, fmt("CKPT: %s: %s: Unable to mount the schedd's virtual address %s.\n", kAddInfo, id.c_str(),
                         got[n - 1].c_str()));
        return fail();
    }
    v.masterAddress = got[n - 2];
    v.pmdAddresses.assign(got.begin(), got.begin() + static_cast<long>(entries.size()));
    v.instanceAddresses.clear();
    // One address per task instance, in walk order: entries with 2 and 1 instances give got[0],
    // got[0], got[1].
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t k = 0; k < entries[i].instances.size(); ++k) v.instanceAddresses.push_back(got[i]);
    text = vipFileText(v.masterAddress, machines, entries, v.pmdAddresses);
    return 0;
}

// Reads the address file line by line beside a fresh walk() of the step, and any difference ends
// the restart. All checks on the file come before the first server call, and the step's address
// record is filled only at the end, so a failure on the way leaves its addresses unchanged.
int addOmbrigridVirtualRestartInfo(ZmStep& step, const std::string& user, std::string& errors) {
    const std::string id = step.id().c_str();
    ZmStepVip& v = vipOf(step);
    std::string err;
    const std::string dir = checkpointDirectory(step, err);
    if (dir.empty()) {
        note(errors, fmt("%s: %s: %s.\n", kRestart, id.c_str(), err.c_str()));
        return -1;
    }
    const std::string path = dir + "/" + kVipFile;
    std::string body;
    const int rc = readAsUser(user, path, kVipFileLimit, body, errors);
    if (rc != 0) {
        if (rc < -1)
            note(errors, fmt("%s: %s: Unable to open file %s for reading, errno=%d (%s).\n", kRestart, id.c_str(),
                             path.c_str(), -rc, strerror(-rc)));
        return -1;
    }
    // Lines, each ended by a newline.
    std::vector<std::string> lines;
    for (size_t at = 0; at < body.size();) {
        size_t nl = body.find('\n', at);
        if (nl == std::string::npos) break; // a last line without its newline is no line
        lines.push_back(body.substr(at, nl - at));
        at = nl + 1;
    }
    size_t next = 0;
    // Hands out the next line and moves on; at the end of the file, or at a line above 8191
    // characters, it answers false and stays where it is.
    auto line = [&](std::string& out) {
        if (next >= lines.size() || lines[next].size() > 8191) {
            dprintfx(D_ALWAYS, "%s: %s: Error reading line from file %s.\n", kRestart, id.c_str(), path.c_str());
            return false;
        }
        out = lines[next++];
        return true;
    };
    auto bad = [&](const std::string& text) {
        note(errors, text);
        return -1;
    };
    std::string l, val;
    if (!line(l)) return bad(fmt("%s: %s: Error reading line from file %s.\n", kRestart, id.c_str(), path.c_str()));
    long version = 0;
    if (!field(l, "TQ_API_VERSION::", "version", val) || !number(val, version))
        return bad(fmt("%s: %s: Error reading TQ_API_VERSION from file %s.\n", kRestart, id.c_str(), path.c_str()));
    if (version != kApiVersion)
        return bad(fmt("%s: %s: File %s was created with TQ_API_VERSION %d.  This Schedd is running %d.\n", kRestart,
                       id.c_str(), path.c_str(), static_cast<int>(version), kApiVersion));
    std::string master;
    if (!line(l) || !field(l, "STEP_PQE::", "virtual_ip", master))
        return bad(fmt("%s: %s: Error reading STEP_PQE from file %s.\n", kRestart, id.c_str(), path.c_str()));
    if (!tq_valid_vip(master))
        return bad(fmt("%s: %s: File %s names the master address \"%s\", which is no usable IPv4 address.\n", kRestart,
                       id.c_str(), path.c_str(), master.c_str()));
    long count = 0;
    if (!line(l) || !field(l, "STEP::", "step_pmd_count", val) || !number(val, count))
        return bad(fmt("%s: %s: Error reading step pmd count from file %s.\n", kRestart, id.c_str(), path.c_str()));
    std::vector<WalkEntry> entries;
    if (!walk(step, entries, err)) return bad(err);
    std::vector<std::string> pmd, inst;
    for (size_t e = 0; e < entries.size(); ++e) {
        // The file must cover at least the step's entries: a count of 2 fails at the third one, as
        // 3 > 2. A larger count passes, because the number written comes from machineCount() and
        // not from the entries.
        if (static_cast<long>(e + 1) > count)
            return bad(fmt("%s: %s: File %s has pmd count of %d, but this job step has at least %d machines.\n",
                           kRestart, id.c_str(), path.c_str(), static_cast<int>(count), static_cast<int>(e + 1)));
        std::string addr, cnt;
        long c = 0;
        if (!line(l) || !field(l, "STEP_PMD::", "virtual_ip", addr) ||
            !field(l, "STEP_PMD::", "task_instance_count", cnt) || !number(cnt, c))
            return bad(fmt("%s: %s: Error reading STEP_PMD from file %s.\n", kRestart, id.c_str(), path.c_str()));
        // A machine may not share the master's address. Two entries with the same address do pass,
        // and the list for the server below holds it once.
        if (!tq_valid_vip(addr) || addr == master)
            return bad(fmt("%s: %s: File %s names the address \"%s\" for machine %s, which is not usable.\n", kRestart,
                           id.c_str(), path.c_str(), addr.c_str(), entries[e].machine.c_str()));
        if (c != entries[e].taskInstanceCount)
            return bad(
                fmt("%s: %s: File %s has a task instance count of %d for machine %s, but this job step has %d.\n",
                    kRestart, id.c_str(), path.c_str(), static_cast<int>(c), entries[e].machine.c_str(),
                    entries[e].taskInstanceCount));
        pmd.push_back(addr);
        for (TaskInstance* ti : entries[e].instances) {
            dprintfx(D_CHECKPOINT, "RESTART adding virtual ip %s to task %d\n", addr.c_str(), ti->taskId);
            std::string tid;
            long t = 0;
            if (!line(l) || !field(l, "TASK_INSTANCE::", "task_id", tid) || !number(tid, t))
                return bad(
                    fmt("%s: %s: Error reading TASK_INSTANCE from file %s.\n", kRestart, id.c_str(), path.c_str()));
            // The ids have to come in walk order, since the address is stored by position and not
            // by task id.
            if (t != ti->taskId)
                return bad(fmt("%s: %s: Error reading file %s. Task ID mismatch encountered.\n", kRestart, id.c_str(),
                               path.c_str()));
            inst.push_back(addr);
        }
    }
    // The server takes the addresses back for this step only when they are
    // its own and were the step's: a forged file gets no address.
    std::vector<std::string> all{master};
    for (const std::string& a : pmd)
        if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
    std::shared_ptr<OmbrixVipClient> c = tq_find_vipserver(v.network);
    if (!c)
        return bad(fmt("CKPT: %s: %s: No vipserver found for network %s.\n", kRestart, id.c_str(), v.network.c_str()));
    timeLine("before status");
    c->status(err);
    timeLine("after status");
    std::string mask;
    if (!c->getVipserverNetmask(mask, err)) return bad(fmt("CKPT: %s: %s: %s\n", kRestart, id.c_str(), err.c_str()));
    timeLine("before use");
    // From here the server counts the addresses as this step's, so each later failure has to give
    // them back.
    const bool used = c->use(all, id, err);
    timeLine("after use");
    if (!used)
        return bad(fmt("CKPT: %s: %s: The vipserver refused the addresses of file %s: %s\n", kRestart, id.c_str(),
                       path.c_str(), err.c_str()));
    dprintfx(D_CHECKPOINT, "CKPT: %s: %s: Re-using addresses on network %s on restart.\n", kRestart, id.c_str(),
             v.network.c_str());
    // The schedd's own address is not in the file, so a new one is got for it at every restart.
    std::vector<std::string> fresh;
    timeLine("before get");
    const bool got = c->get(1, fresh, id, err);
    timeLine("after get");
    if (!got || fresh.empty()) {
        // Released directly, because the step's record is not filled yet and
        // releaseVirtualAddresses() would not find these addresses. After a failed mount below,
        // the schedd's new address joins the list first.
        c->release(all, err);
        return bad(fmt("CKPT: %s: %s: %s\n", kRestart, id.c_str(), err.c_str()));
    }
    dprintfx(D_CHECKPOINT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", kRestart, id.c_str(), 1,
             v.network.c_str());
    ombrigrid_get_and_set_interface_name(step, c->serverAddress());
    if (ombrigrid_set_and_mount_schedd_virtual_interface(step, fresh[0], mask) != 0) {
        all.push_back(fresh[0]);
        c->release(all, err);
        return bad(fmt("CKPT: %s: %s: Unable to mount the schedd's virtual address %s.\n", kRestart, id.c_str(),
                       fresh[0].c_str()));
    }
    dprintfx(D_CHECKPOINT, "RESTART: master address virtual is set to %s\n", master.c_str());
    v.masterAddress = master;
    v.netmask = mask;
    v.pmdAddresses = pmd;
    v.instanceAddresses = inst;
    step.vipReleased = false;
    return 0;
}

// Reads the job id that startFiles() saved at the first start. It is called after the addresses
// are back in place, so on a failure startFiles() has to release them.
int addOmbrigridJobIdInfo(ZmStep& step, const std::string& user, std::string& errors) {
    ZmStepVip& v = vipOf(step);
    std::string err;
    const std::string dir = checkpointDirectory(step, err);
    const std::string path = dir + "/" + kJobIdFile;
    std::string body;
    if (dir.empty() || readAsUser(user, path, 1023, body, errors) != 0) {
        note(errors, fmt("Cannot open checkpoint ombrigrid job id file, %s.\n", path.c_str()));
        return -1;
    }
    // The file ends with a NUL byte, which must not become part of the id. A file without one is
    // taken whole, up to 1023 bytes.
    const size_t nul = body.find('\0');
    if (nul != std::string::npos) body.resize(nul);
    v.jobId = body;
    dprintfx(D_CHECKPOINT, "RESTART, set ombrigrid job id to %s\n", v.jobId.c_str());
    return 0;
}

// Collects the addresses recorded in the step, without empty ones and repeats, as
// instanceAddresses names a machine's address once per task instance. It does nothing once
// vipReleased is set, so it may be called again.
void releaseVirtualAddresses(ZmStep& step) {
    if (step.vipReleased) return;
    ZmStepVip& v = vipOf(step);
    std::vector<std::string> list;
    auto add = [&](const std::string& a) {
        if (!a.empty() && std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    };
    add(v.masterAddress);
    add(step.vip.c_str());
    for (const std::string& a : v.pmdAddresses) add(a);
    for (const std::string& a : v.instanceAddresses) add(a);
    // The interface goes down before the address is given back; otherwise the server could hand
    // out an address still in use on this machine.
    ombrigrid_unmout_schedd_virtual_interface(step);
    giveBack(step, kRelease, list);
}

// Answers 0 when all is in place or the step is not eligible. On -1 the step's messages hold the
// reasons and releaseVirtualAddresses() has been called. The owner's identity is used for the
// files only.
int startFiles(ZmStep& step, const std::string& owner) {
    if (!eligible(step)) return 0;
    const std::string id = step.id().c_str();
    ZmStepVip& v = vipOf(step);
    std::string errors;
    std::vector<std::string> failures;
    const StepVars* vars = step.stepVarsIfAny();
    // On a restart the job id is read only when the addresses were taken over, so at most one of
    // the two failures is reported.
    if (vars->flags & kRestartFlag) {
        if (addOmbrigridVirtualRestartInfo(step, owner, errors) != 0)
            failures.push_back(
                fmt("%s: %s: Errors encountered while adding Ombrigrid virtual IP addresses to job "
                    "step on restart from a checkpoint.\n",
                    kStart, id.c_str()));
        else if (addOmbrigridJobIdInfo(step, owner, errors) != 0)
            failures.push_back(
                fmt("%s: %s: Errors encountered while adding Ombrigrid job id to job step on restart "
                    "from a checkpoint.\n",
                    kStart, id.c_str()));
    } else {
        std::string err;
        std::string dir = checkpointDirectory(step, err);
        uid_t uid = 0;
        gid_t gid = 0;
        std::string why;
        if (!dir.empty() && !userIds(owner, uid, gid, why)) {
            // Nothing is asked of the server for a step whose files cannot be written.
            note(errors, fmt("CKPT: Unable to create ckpt_subdir, %s: %s.\n", dir.c_str(), why.c_str()));
            dir.clear();
        }
        std::string text;
        bool vipOk = false;
        if (dir.empty() && !err.empty())
            note(errors, fmt("%s: %s: %s.\n", kAddInfo, id.c_str(), err.c_str()));
        else
            vipOk = addOmbrigridVirtualInfo(step, text, errors) == 0 &&
                    writeAsUser(owner, dir, kVipFile, text, errors) == 0;
        if (!vipOk)
            failures.push_back(
                fmt("%s: %s: Errors encountered while adding Ombrigrid virtual IP addresses to job step.\n", kStart,
                    id.c_str()));
        // An id the step already has is kept; the job's own id is only the fallback.
        if (v.jobId.empty() && step.job()) v.jobId = step.job()->id().c_str();
        // The NUL byte is written as part of the content, so an id of 3 characters makes a file of
        // 4 bytes. Without usable addresses no id file is written, and both failures are reported.
        if (!vipOk || writeAsUser(owner, dir, kJobIdFile, std::string(v.jobId) + '\0', errors) != 0)
            failures.push_back(
                fmt("%s: %s: Errors encountered while saving Ombrigrid Job Id for job step.\n", kStart, id.c_str()));
        else
            dprintfx(D_CHECKPOINT, "PQE: %s: Master VIP is %s and PQE Hostname is %s for step %s.\n", kStart,
                     v.masterAddress.c_str(), pqeHost(step).c_str(), id.c_str());
    }
    if (failures.empty()) return 0;
    // The details come first and the summaries after them. Only the summaries are logged here,
    // since note() has already logged the details.
    std::string all = errors;
    for (const std::string& f : failures) {
        dprintfx(D_ALWAYS, "%s", f.c_str());
        all += f;
    }
    step.messages(string(all.c_str()));
    // Matters when the addresses were got but a later file failed: vipReleased is then still false
    // and they go back to the server.
    releaseVirtualAddresses(step);
    return -1;
}

// eligible() has to come first, because it vouches for the pointer used after it.
bool releasesAtEnd(const Step& step) { return eligible(step) && !(step.stepVarsIfAny()->flags & kMpichFlag); }

} // namespace ckptproduct
