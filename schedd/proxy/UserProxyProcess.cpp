/*
 * Runs a tquserproxy child that handles files as the job's user, and speaks its protocol over
 * three pipes. File operations go through runOperation: spawn a child if needed, give it the
 * credential, write the file lists, exchange flags and data, read the acknowledgement, stop the
 * child. toChild_ and fromChild_ carry records to and from it, fds_[2] is its standard error and
 * peer_ the connection to the other schedd. mergeJobObjects, the re-parse, needs spawnChild first
 * and can leave the child running for a file operation. Reasons for failures go into errorText_,
 * the caller's own string.
 */
#include "schedd/proxy/UserProxyProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/ConfigKeys.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "thread/Event.h"
#include "thread/TqThread.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/PipedNetFile.h"

namespace {

constexpr int kSet = 56;
constexpr uint64_t kCat = 0x83;

// Guards g_settings together with g_settingsSet, since configure may replace the settings while
// another thread is making a proxy.
std::mutex g_settingsLock;
UserProxySettings g_settings;
bool g_settingsSet = false;

// Fills in defaults on the first call unless configure came earlier. The answer is a copy taken
// under the lock, so the reader has one consistent set whatever configure does next.
UserProxySettings currentSettings() {
    std::lock_guard<std::mutex> g(g_settingsLock);
    if (!g_settingsSet) {
        g_settings.bin = TQ_DEFAULT_BIN;
        // The buffer starts zeroed and one byte less than its size is offered, so a name that
        // fills the offered 255 bytes still ends in a null.
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) == 0) g_settings.localHost = host;
        g_settingsSet = true;
    }
    return g_settings;
}

string errnoText(int err) {
    char buf[128];
    // This is the GNU form of strerror_r: the text is where the returned pointer says, which need
    // not be buf.
    const char* t = strerror_r(err, buf, sizeof buf);
    return string(t ? t : "");
}

// The stream made here takes over fd and closes it when it is deleted; the stream itself belongs
// to the caller.
TqStream* makeStream(int fd, bool encoding, int timeoutSeconds) {
    auto* s = new TqStream(new FileDesc(fd, true), true);
    s->set_timeout(timeoutSeconds);
    s->setRemoteVersion(204);
    if (encoding)
        s->encode();
    else
        s->decode();
    return s;
}

} // namespace

// Looks up the schedd's record of a step by its id. It may be empty, and then task variables are
// neither saved nor restored. A record it hands out carries a reference that has to be dropped
// with rel_stepRef.
std::function<ScheddStep*(const string&)> UserProxyProcess::stepRecord;

// Affects proxies made from now on, since the constructor copies what it needs. An empty bin is
// replaced by the default directory, as the program path is built from it.
void UserProxyProcess::configure(const UserProxySettings& s) {
    std::lock_guard<std::mutex> g(g_settingsLock);
    g_settings = s;
    if (g_settings.bin.empty()) g_settings.bin = TQ_DEFAULT_BIN;
    g_settingsSet = true;
}

UserProxySettings UserProxyProcess::settings() { return currentSettings(); }

// peer is borrowed: the destructor does not delete it, so it has to stay valid until the file
// exchange is over.
UserProxyProcess::UserProxyProcess(TqStream* peer, const char* operation, ZmJob* job, string& errorText, int routeCode)
    : UserProxyProcess(operation, job, errorText) {
    peer_ = peer;
    routeCode_ = routeCode;
}

// job and errorText are used in place and not owned, so both must last until the operations on
// this object have ended.
UserProxyProcess::UserProxyProcess(const char* operation, ZmJob* job, string& errorText)
    : errorText_(errorText), job_(job) {
    UserProxySettings s = currentSettings();
    localHost_ = s.localHost.c_str();
    programPath_ = s.bin.c_str();
    programPath_ += "/tquserproxy";
    operation_ = operation ? operation : "";
    stderrTimeoutSeconds_ = s.stderrTimeoutSeconds;
}

// Reached through the last rel_ref. The two pipe ends given to the streams are closed by deleting
// these; after childTermination toChild_ is null and fds_[2] is -1, so nothing is closed twice.
UserProxyProcess::~UserProxyProcess() {
    delete toChild_; // closes pipe end [0]
    delete fromChild_;
    if (fds_[2] >= 0) close(fds_[2]);
    delete exitEvent_;
}

int UserProxyProcess::get_ref(const char*) {
    std::lock_guard<std::mutex> g(refLock_);
    return ++refCount_;
}

// The count is copied under the lock and the object deleted after the guard is gone, because the
// guard would otherwise unlock a destroyed mutex. On an answer of 0 the object no longer exists. A
// count below zero means a release without its get_ref and is raised through tqexcept.
int UserProxyProcess::rel_ref(const char* tag) {
    int n;
    {
        std::lock_guard<std::mutex> g(refLock_);
        n = --refCount_;
    }
    if (n < 0) tqexcept("UserProxyProcess reference count below zero", tag ? tag : TQ_FUNC, 1);
    if (n == 0) delete this;
    return n;
}

int UserProxyProcess::display_ref() {
    std::lock_guard<std::mutex> g(refLock_);
    return refCount_;
}

// Takes effective user id 0 for the program about to be executed. Without privilege, seteuid(0)
// succeeds only if the real or saved user id is 0. The answer is 1 on failure, with the reason
// written directly to descriptor 2, and 0 otherwise.
int UserProxyProcess::initialize() {
    // In the child, between fork and exec: only async-signal-safe calls.
    if (seteuid(0) != 0) {
        char buf[160];
        int n =
            std::snprintf(buf, sizeof buf, "%s: Unable to SET_EFFECTIVE_ID(%d)\n", "UserProxyProcess::initialize", 0);
        if (n > 0) {
            ssize_t w = write(2, buf, static_cast<size_t>(n));
            (void)w;
        }
        return 1;
    }
    return 0;
}

void UserProxyProcess::exec_failure() {
    dprintfx(D_ALWAYS, "%s: Error: exec of %s process failed, errno = %d.\n", TQ_FUNC, programPath_.c_str(), errno);
}

// ---- the channel ---------------------------------------------------------------

int UserProxyProcess::spawnChild() {
    static const char* fn = TQ_FUNC;
    // Once an add fails, rc stays negative and the remaining adds are skipped, so the one check
    // after the list covers them together.
    ArgList args;
    int rc = args.add(programPath_.c_str());
    if (rc == 0) rc = args.add("-i");
    // operationWords_ takes the place of operation_ when it is filled: a re-parse supplies "-p"
    // and its fields as separate words, while a plain operation such as "-r" is a single one.
    if (operationWords_.empty()) {
        if (rc == 0) rc = args.add(operation_.c_str());
    } else {
        for (const std::string& w : operationWords_)
            if (rc == 0) rc = args.add(w.c_str());
    }
    if (rc < 0) {
        dprintfToBuf(errorText_, 3,
                     "%s The Schedd on %s cannot prepare arguments necessary to spawn the user proxy child "
                     "process.\n",
                     "", localHost_.c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, errorText_.c_str());
        return -2;
    }
    // An event from an earlier spawn is dropped first. The new one is handed to open along with
    // the child and is what waitAndDeRef later waits on.
    delete exitEvent_;
    exitEvent_ = new Event();
    int fds[3] = {-1, -1, -1};
    rc = open(exitEvent_, fds, programPath_.c_str(), args);
    if (rc < 0) {
        // A failure comes back as a negated errno, so -2 turns into errno 2 for the message.
        int err = -rc;
        dprintfToBuf(errorText_, kCat, kSet, 59,
                     "%s7288-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n", "",
                     localHost_.c_str(), programPath_.c_str(), err, errnoText(err).c_str());
        dprintfx(D_ALWAYS, "(QELMOR) %s: %s", fn, errorText_.c_str());
        return -2;
    }
    // Seen from this side, [0] feeds the child's input, [1] delivers its output and [2] its
    // standard error. The first two become record streams; the third stays a plain descriptor that
    // is read when the child stops or its parse fails.
    for (int i = 0; i < 3; ++i) fds_[i] = fds[i];
    toChild_ = makeStream(fds_[0], true, stderrTimeoutSeconds_);
    fromChild_ = makeStream(fds_[1], false, stderrTimeoutSeconds_);
    fds_[0] = fds_[1] = -1; // the streams own them now
    return 0;
}

// Has to come first on a newly spawned child, before lists or files are written. Sends the job's
// credential as one record and then waits for the child's ready flag. Answers 0, or -2 with
// errorText_ set.
int UserProxyProcess::giveChildIdentity() {
    static const char* fn = TQ_FUNC;
    Credential* cred = job_ ? dynamic_cast<Credential*>(job_->credential()) : nullptr;
    const char* user = cred ? cred->userName.c_str() : "";
    dprintfx(D_PROXY, "(QELMOR) %s: Writing user %s credential to tquserproxy child process.\n", fn, user);
    Element* e = cred;
    toChild_->encode();
    // A job without a Credential ends in the same message as a failed write, with an empty user
    // name.
    if (!cred || !tq_route_item(*toChild_, e) || !toChild_->endofrecord(TRUE)) {
        dprintfToBuf(errorText_, kCat, kSet, 60,
                     "%s7288-885 The Schedd on %s cannot write the user %s credentials to the tquserproxy child "
                     "process.\n",
                     "", localHost_.c_str(), user);
        return -2;
    }
    dprintfx(D_PROXY, "(QELMOR) %s: Reading ready to read list flag from tquserproxy process.\n", fn);
    return childIsReady() ? 0 : -2;
}

// Reads the text that the child sends behind a zero flag or acknowledgement and adds it to
// errorText_. The caller sets its own message first, because dprintfToBuf replaces what the string
// held. If the text cannot be read, a message saying so is added instead.
void UserProxyProcess::appendChildMessage() {
    string msg;
    if (!fromChild_->route(msg))
        dprintfToBuf(msg, kCat, kSet, 63,
                     "%s7288-888 The Schedd on %s cannot read the error message from the tquserproxy child "
                     "process.\n",
                     "", localHost_.c_str());
    errorText_ += msg;
}

// Answers 1 or 0, not the 0 and -2 used by the callers around it. There is no skiprecord before
// the read, unlike in receiveAck and readChildFlag: this flag is the first thing taken from a new
// child.
int UserProxyProcess::childIsReady() {
    dprintfx(D_PROXY, "Receiving ready flag from tquserproxy child.\n");
    fromChild_->decode();
    int ready = 0;
    if (!fromChild_->route(ready)) {
        dprintfToBuf(errorText_, kCat, kSet, 61,
                     "%s7288-886 The Schedd on %s cannot read the ready flag from the tquserproxy child process.\n", "",
                     localHost_.c_str());
        return 0;
    }
    if (ready != 0) return 1;
    dprintfToBuf(errorText_, kCat, kSet, 62, "%s7288-887 The tquserproxy child process cannot continue on %s.\n", "",
                 localHost_.c_str());
    appendChildMessage();
    return 0;
}

// Translates the child's acknowledgement: a positive value gives 0, -1 gives -1 for a refused
// file, and 0 gives -2 with the child's explanation added. A failed read also gives -2. So an
// acknowledgement of 1 means success, although this method then answers 0.
int UserProxyProcess::receiveAck(const char* what) {
    fromChild_->decode();
    int ack = 0;
    bool ok = fromChild_->skiprecord() && fromChild_->route(ack);
    if (!ok) ack = 0;
    dprintfx(D_PROXY, "%s: received ack = %d from tquserproxy.\n", TQ_FUNC, ack);
    if (!ok) {
        dprintfToBuf(errorText_, kCat, kSet, 64,
                     "%s7288-889 The Schedd on %s cannot read the acknowledgement from the tquserproxy child "
                     "process.\n",
                     "", localHost_.c_str());
        return -2;
    }
    if (ack == -1) return -1;
    if (ack != 0) return 0;
    // The word in what selects the message that goes in front of the child's text; with another
    // word the child's text is added to whatever errorText_ holds.
    if (what && std::strcmp(what, "copy") == 0)
        dprintfToBuf(errorText_, kCat, kSet, 65,
                     "%s7288-890 The tquserproxy child process of the Schedd on %s could not copy all files.\n", "",
                     localHost_.c_str());
    else if (what && std::strcmp(what, "delete") == 0)
        dprintfToBuf(errorText_, kCat, kSet, 69,
                     "%s7288-894 The tquserproxy child process of the Schedd on %s could not delete all files.\n", "",
                     localHost_.c_str());
    appendChildMessage();
    return -2;
}

// Asks the child to stop, collects its last error output and leaves the wait for its exit to a
// thread, so the caller is not held up by that wait. terminated_ makes a second call return at
// once. The call is final for this child: toChild_ is gone afterwards, which the list-writing
// methods check.
void UserProxyProcess::childTermination() {
    static const char* fn = "void UserProxyProcess::childTermination()";
    if (terminated_) return;
    terminated_ = true;
    Process::kill(SIGTERM);
    // A child its user has stopped takes the signal once it runs again.
    Process::kill(SIGCONT);
    // The child's own end of its input goes first: a child that waits on
    // its input sees the end at once.
    delete toChild_;
    toChild_ = nullptr;
    if (fds_[2] >= 0) {
        // What the child still says goes to the message, but not the line
        // with which it acknowledges the stop asked of it: that is no news
        // for the job's submitter.
        string said;
        Process::reportStdErr(fds_[2], fn, 1, said, stderrTimeoutSeconds_ * 1000);
        close(fds_[2]);
        fds_[2] = -1;
        static const std::string kStopped = "Received SIGTERM, exiting...";
        const std::string text = said.c_str();
        size_t b = 0;
        // Walks the text line by line, newline included. For "disk full\nReceived SIGTERM,
        // exiting...\n" the first line ends at e = 10 and is kept, and the second, starting at 10,
        // is dropped. A last line without a newline runs to text.size(), which is why the stop
        // line is compared in both forms.
        while (b < text.size()) {
            size_t e = text.find('\n', b);
            e = e == std::string::npos ? text.size() : e + 1;
            const std::string line = text.substr(b, e - b);
            if (line != kStopped + "\n" && line != kStopped) errorText_ += line.c_str();
            b = e;
        }
    }
    // This reference belongs to the waiting thread and keeps the object and its exitEvent_ alive
    // after the caller has released its own. It is taken before the thread starts, because the
    // thread may drop it at once.
    int n = get_ref(fn);
    dprintfx(D_REFS, "%s: User proxy process reference count incremented to %d\n", fn, n);
    int rc = Thread::start(Thread::default_attrs, &UserProxyProcess::waitAndDeRef, this, 2,
                           "UserProxyProcess::waitAndDeRef");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", rc);
        // No thread will drop the reference, so it is dropped here.
        n = rel_ref(fn);
        dprintfx(D_REFS, "%s: User proxy process reference count decremented to %d\n", fn, n);
    }
}

// Thread body for childTermination: waits until the exit event is posted, then drops the reference
// taken for it. That may delete p, so only the local n is used after it.
void UserProxyProcess::waitAndDeRef(void* arg) {
    static const char* fn = "static void UserProxyProcess::waitAndDeRef(void*)";
    auto* p = static_cast<UserProxyProcess*>(arg);
    if (p->exitEvent_) p->exitEvent_->wait();
    // Nothing is written into the caller's text here: the caller may have
    // released the object already.
    int n = p->rel_ref(fn);
    dprintfx(D_REFS, "%s: User proxy process reference count decremented to %d\n", fn, n);
}

// ---- the frame ---------------------------------------------------------------------

template <class Exchange>
int UserProxyProcess::runOperation(const char* name, bool spawn, bool terminate, Exchange exchange) {
    // The common frame of the file operations. A failed spawn returns without a call to
    // childTermination, as there is no child to stop; after a successful one the exchange's result
    // is kept while the child is stopped.
    if (spawn) {
        int rc = spawnChild();
        if (rc == -2) {
            dprintfx(D_ALWAYS, "(QELMOR) %s: %s", name, errorText_.c_str());
            return -2;
        }
        if (rc != 0) return rc;
    }
    int rc = exchange();
    if (terminate) childTermination();
    // Logged after the stop, since childTermination may have added the child's last error output
    // to errorText_.
    if (rc == -2) dprintfx(D_ALWAYS, "(QELMOR) %s: %s", name, errorText_.c_str());
    return rc;
}

// Writes a list without closing the record, so that a caller can put two lists into one record, as
// doCopyLocalFiles does. The caller has to end the record itself.
int UserProxyProcess::routeList(Vector<string>& list) {
    toChild_->encode();
    return tq_route_item(*toChild_, list);
}

// An empty list answers 0 without starting a child.
int UserProxyProcess::deleteFiles(Vector<string>& files) {
    if (files.size() == 0) return 0;
    return runOperation(TQ_METHOD, true, true, [&] { return doDeleteFiles(files); });
}

int UserProxyProcess::doDeleteFiles(Vector<string>& files) {
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
    dprintfx(D_PROXY, "(QELMOR) %s: Writing list of file names.\n", TQ_METHOD);
    if (!routeList(files) || !toChild_->endofrecord(TRUE)) {
        dprintfToBuf(errorText_, kCat, kSet, 54,
                     "%s7288-879 The Schedd on %s cannot write lists of file names to the tquserproxy child "
                     "process.\n",
                     "", localHost_.c_str());
        return -2;
    }
    int ack = receiveAck("delete");
    // A deletion does not tell a refused file from a broken channel: -1 and -2 both become -2.
    return ack < 0 ? -2 : ack;
}

// giveIdentity also decides about the spawn: nonzero starts a child and sends it the credential, 0
// uses the child that an earlier re-parse kept running. Either way the child is stopped at the
// end, so a kept child serves one such call.
int UserProxyProcess::copyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int giveIdentity) {
    return runOperation(TQ_METHOD, giveIdentity != 0, true,
                        [&] { return doCopyLocalFiles(sources, destinations, giveIdentity); });
}

// Sends both lists in one record, then waits for a single acknowledgement that covers the whole
// copy. The lists belong together by position: the file at index i of sources goes to index i of
// destinations.
int UserProxyProcess::doCopyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int giveIdentity) {
    if (giveIdentity) {
        int rc = giveChildIdentity();
        if (rc != 0) return rc;
    }
    dprintfx(D_PROXY, "(QELMOR) %s: Writing lists of file names.\n", TQ_METHOD);
    // toChild_ is null when a proxy given by the caller has been stopped already; that case ends
    // in the message for a failed write.
    if (!toChild_ || !routeList(sources) || !routeList(destinations) || !toChild_->endofrecord(TRUE)) {
        dprintfToBuf(errorText_, kCat, kSet, 54,
                     "%s7288-879 The Schedd on %s cannot write lists of file names to the tquserproxy child "
                     "process.\n",
                     "", localHost_.c_str());
        return -2;
    }
    int ack = receiveAck("copy");
    // As with deletions, -1 and -2 both become -2, so a refused file is not told apart here.
    return ack < 0 ? -2 : ack;
}

// Starts a child of its own, which reads the files as the user while this side passes their bytes
// on to peer_.
int UserProxyProcess::sendFiles(Vector<string>& files) {
    return runOperation(TQ_METHOD, true, true, [&] { return transmitFilesFromChild(files); });
}

namespace {

// A transfer error: -1 when the file failed and the streams are intact,
// else -2 with the streams marked.  The error's text follows 7288-877.
int transferError(TqError* e, const string& name, const string& host, string& errorText, TqStream* peer,
                  TqStream* toChild, TqStream* fromChild, bool* peerOk, bool* childOk) {
    int r;
    // A file error leaves both connections in step, so -1 is answered and the acknowledgement can
    // still be read. For another kind the streams are checked for a live connection; the ones
    // found without it are marked, which makes finalAck skip its read.
    if (e->kind() & PipedNetFile::FILE_ERROR) {
        r = -1;
    } else {
        if (!peer || !peer->connection()) *peerOk = false;
        if (!toChild || !fromChild || !toChild->connection() || !fromChild->connection()) *childOk = false;
        r = -2;
    }
    dprintfToBuf(errorText, kCat, kSet, 52,
                 "%s7288-877 The Schedd on %s encountered the following error while attempting to transmit the file "
                 "%s:\n",
                 "", host.c_str(), name.c_str());
    // The explanation is taken before the error is deleted; the handler that caught it must not
    // touch it again.
    errorText += e->explain();
    delete e;
    return r;
}

} // namespace

// ---- the pieces of the file exchanges --------------------------------------------------

int UserProxyProcess::sendFileList(const char* fn, Vector<string>& files, bool giveIdentity) {
    // The opening shared by both directions of transfer: identity if asked for, then the list as
    // one record. After this, both sides go through the files in list order, so later flags carry
    // no file name.
    if (giveIdentity) {
        int rc = giveChildIdentity();
        if (rc != 0) return rc;
    }
    dprintfx(D_PROXY, "(QELMOR) %s: Writing lists of file names to tquserproxy child.\n", fn);
    if (!toChild_ || !routeList(files) || !toChild_->endofrecord(TRUE)) {
        dprintfToBuf(errorText_, kCat, kSet, 54,
                     "%s7288-879 The Schedd on %s cannot write lists of file names to the tquserproxy child "
                     "process.\n",
                     "", localHost_.c_str());
        return -2;
    }
    return 0;
}

// skiprecord moves on to the child's next record before the flag is read. A failed read also sets
// the flag to 0, so a caller that tests just the flag sees a child that is not ready.
bool UserProxyProcess::readChildFlag(int* flag) {
    fromChild_->decode();
    if (fromChild_->skiprecord() && fromChild_->route(*flag)) return true;
    *flag = 0;
    return false;
}

// The record is ended straight after the flag because the other schedd waits for it before it
// takes its next step.
bool UserProxyProcess::sendPeerFlag(int flag) {
    peer_->encode();
    return peer_->route(flag) && peer_->endofrecord(TRUE);
}

// passRecord also moves past the flag's record. The sending side asks for that; the receiving side
// does it later, just before the file's data. A missing peer_ counts as a failed read.
bool UserProxyProcess::readPeerFlag(int* flag, bool passRecord) {
    if (!peer_) return false;
    peer_->decode();
    return peer_->skiprecord() && peer_->route(*flag) && (!passRecord || peer_->skiprecord());
}

void UserProxyProcess::peerFlagError(const string& name) {
    dprintfToBuf(errorText_, kCat, kSet, 55,
                 "%s7288-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
                 "", localHost_.c_str(), name.c_str());
}

// Reads the child's acknowledgement and keeps the worse of the two results: r = -1 with -2 from
// the child gives -2, r = -2 with -1 stays -2, and a success leaves r as it was. With either
// stream marked as broken nothing is read, and r stands.
int UserProxyProcess::finalAck(int r, bool childOk, bool peerOk) {
    if (childOk && peerOk) {
        int ack = receiveAck("copy");
        if (ack < r) r = ack;
    }
    return r;
}

// The sending side. For each file the child says whether it can read it, that flag goes to the
// other schedd, the other schedd answers whether it can take the file, and then the bytes go from
// the pipe to the connection. The first file that fails ends the loop. The order has to mirror
// transmitFilesToChild, which runs these steps from the other end.
int UserProxyProcess::transmitFilesFromChild(Vector<string>& files) {
    static const char* fn = TQ_METHOD;
    int rc = sendFileList(fn, files, true);
    if (rc != 0) return rc;
    int r = 0;
    bool childOk = true, peerOk = peer_ != nullptr;
    for (int i = 0; i < files.size() && r == 0; ++i) {
        const string name = files[i];
        dprintfx(D_PROXY,
                 "(QELMOR) %s: Step 1: Reading ready to send file flag from tquserproxy process for file %s.\n", fn,
                 name.c_str());
        int flag = 0;
        // A failed read does not end the loop yet: the flag is 0 now, and that still has to reach
        // the other schedd below.
        if (!readChildFlag(&flag)) {
            childOk = false;
            dprintfToBuf(errorText_, kCat, kSet, 66,
                         "%s7288-891 The Schedd on %s cannot read the ready to send flag from the tquserproxy child "
                         "process for file %s.\n",
                         "", localHost_.c_str(), name.c_str());
            dprintfx(D_PROXY, "(QELMOR) %s: %s", fn, errorText_.c_str());
        }
        if (flag) {
            dprintfx(D_PROXY, "(QELMOR) %s: Child tquserproxy process is READY to send file %s.\n", fn, name.c_str());
        } else {
            dprintfx(D_PROXY, "(QELMOR) %s: Child tquserproxy process is NOT READY to send file %s.\n", fn,
                     name.c_str());
            r = -2;
        }
        dprintfx(D_PROXY, "(QELMOR) %s: Step 1a: Sending ready to send flag on transaction stream for file %s.\n", fn,
                 name.c_str());
        if (!peer_) {
            r = -2;
            peerOk = false;
            break;
        }
        // Sent even when the child is not ready, so that the receiver learns of it and does not
        // wait for data. Only after that does r == -2 end the loop.
        if (!sendPeerFlag(flag)) {
            dprintfToBuf(errorText_, kCat, kSet, 67,
                         "%s7288-892 The Schedd on %s cannot transmit the ready status on the transaction stream for "
                         "file %s.\n",
                         "", localHost_.c_str(), name.c_str());
            r = -2;
            peerOk = false;
            break;
        }
        if (r == -2) break;
        dprintfx(D_PROXY, "%s: Step 2: Receiving ready to receive file flag from transaction stream for file %s.\n", fn,
                 name.c_str());
        int peerFlag = 0;
        if (!readPeerFlag(&peerFlag, true)) {
            peerFlagError(name);
            r = -2;
            peerOk = false;
            break;
        }
        // A refusal by the receiver is an answer about this file, not a broken connection, so it
        // gives -1 and both streams stay marked as usable.
        if (peerFlag == 0) {
            r = -1;
            dprintfx(D_PROXY, "(QELMOR) %s: Receiver is NOT READY to transmit file %s.\n", fn, name.c_str());
            break;
        }
        dprintfx(D_PROXY, "(QELMOR) %s: Receiver is READY to transmit file %s.\n", fn, name.c_str());
        // Moves past the child's flag record to the one in which the file's data begins.
        if (!fromChild_->skiprecord()) {
            dprintfToBuf(errorText_, kCat, kSet, 68,
                         "%s7288-893 The Schedd on %s cannot read files over the pipe from the tquserproxy process "
                         "for file %s.\n",
                         "", localHost_.c_str(), name.c_str());
            return -2;
        }
        dprintfx(D_ALWAYS,
                 "Step 3: Receiving file %s from child tquserproxy process, and transmitting on transaction stream.\n",
                 name.c_str());
        // No local file is given, as the data passes from the child's pipe to the peer without
        // being stored here.
        PipedNetFile pf(name, nullptr, peer_, fromChild_, toChild_);
        try {
            pf.forwardFileToSocket();
        } catch (TqError* e) {
            r = transferError(e, name, localHost_, errorText_, peer_, toChild_, fromChild_, &peerOk, &childOk);
        }
        peer_->decode();
        if (!peer_->skiprecord()) peerOk = false;
    }
    // If the child itself reported that it was not ready, this is where its explanation is fetched
    // and added to errorText_.
    return finalAck(r, childOk, peerOk);
}

// newChild decides both whether a child is spawned and whether it gets the credential. With 0 the
// child must be the one kept by mergeJobObjects, still running and already identified. The child
// is stopped afterwards in both cases.
int UserProxyProcess::receiveFiles(Vector<string>& files, int newChild) {
    static const char* fn = TQ_METHOD;
    if (newChild) dprintfx(D_PROXY, "(QELMOR) %s: Calling spawnChild\n", fn);
    return runOperation(fn, newChild != 0, true, [&] {
        dprintfx(D_PROXY, "(QELMOR) %s: Calling transmitFilesToChild\n", fn);
        return transmitFilesToChild(files, newChild);
    });
}

// The receiving side, and the mirror of transmitFilesFromChild. For each file it reads the
// sender's flag, asks the child whether it can write the file, returns that answer to the sender,
// then passes the bytes on to the child. The child acknowledges each file as well as the whole
// list, so a failed write stops the loop before the next file.
int UserProxyProcess::transmitFilesToChild(Vector<string>& files, int giveIdentity) {
    static const char* fn = TQ_METHOD;
    if (giveIdentity) dprintfx(D_PROXY, "(QELMOR) %s: Calling getChildIdentity.\n", fn);
    int rc = sendFileList(fn, files, giveIdentity != 0);
    if (rc != 0) return rc;
    int r = 0;
    bool childOk = true, peerOk = peer_ != nullptr;
    for (int i = 0; i < files.size() && r == 0; ++i) {
        const string name = files[i];
        dprintfx(D_PROXY, "%s: Step 1: Receiving ready to send file flag from transaction stream for file %s.\n", fn,
                 name.c_str());
        int senderFlag = 0;
        if (!readPeerFlag(&senderFlag, false)) {
            peerFlagError(name);
            r = -2;
            peerOk = false;
            break;
        }
        // The sender gave up on this file and sends no data for it. The loop ends with -1, which
        // the closing acknowledgement can still lower to -2.
        if (senderFlag == 0) {
            dprintfx(D_PROXY, "(QELMOR) %s: Sender is NOT READY to transmit file %s.\n", fn, name.c_str());
            r = -1;
            break;
        }
        dprintfx(D_PROXY, "(QELMOR) %s: Sender is READY to transmit file %s.\n", fn, name.c_str());
        dprintfx(D_PROXY,
                 "(QELMOR) %s: Step 2: Reading ready to receive file flag from tquserproxy process for file %s.\n", fn,
                 name.c_str());
        int flag = 0;
        const bool flagRead = readChildFlag(&flag);
        if (!flagRead) {
            dprintfToBuf(errorText_, kCat, kSet, 56,
                         "%s7288-881 The Schedd on %s cannot read the ready to receive flag from the tquserproxy "
                         "child process for file %s.\n",
                         "", localHost_.c_str(), name.c_str());
            r = -2;
        }
        if (flag > 0) {
            dprintfx(D_PROXY, "(QELMOR) %s: Child tquserproxy process is READY to receive file %s.\n", fn,
                     name.c_str());
        } else {
            dprintfx(D_PROXY, "(QELMOR) %s: Child tquserproxy process is NOT READY to receive file %s.\n", fn,
                     name.c_str());
            r = -2;
        }
        dprintfx(D_PROXY, "(QELMOR) %s: Step 2a: Sending ready to receive flag on transaction stream for file %s.\n",
                 fn, name.c_str());
        // The answer goes out before r is looked at, since the sender waits for it; a 0 tells it
        // not to send the file.
        if (!sendPeerFlag(flag)) {
            dprintfToBuf(errorText_, kCat, kSet, 57,
                         "%s7288-882 The Schedd on %s cannot transmit the ready status on the transaction stream for "
                         "file %s.\n",
                         "", localHost_.c_str(), name.c_str());
            return -2;
        }
        // Two acknowledgements are read here, and both are skipped if the flag could not be read,
        // as the child's stream can no longer be relied on.
        if (r < 0) {
            // The refused file's acknowledgement, then the final one.
            r = finalAck(r, flagRead, peerOk);
            return finalAck(r, flagRead, peerOk);
        }
        // Both streams are moved past their flag records before the copy starts; otherwise the
        // flags' records would still be current when the data is read.
        peer_->decode();
        if (!fromChild_->skiprecord() || !peer_->skiprecord()) {
            dprintfToBuf(errorText_, kCat, kSet, 58,
                         "%s7288-883 The Schedd on %s cannot forward the file %s from the transaction stream to the "
                         "tquserproxy process.\n",
                         "", localHost_.c_str(), name.c_str());
            r = -2;
            break;
        }
        dprintfx(D_ALWAYS,
                 "%s: Step 3: Receiving file %s from transaction stream, and transmitting to child "
                 "tquserproxy process.\n",
                 fn, name.c_str());
        PipedNetFile pf(name, nullptr, peer_, fromChild_, toChild_);
        try {
            pf.forwardFileToPipe();
        } catch (TqError* e) {
            r = transferError(e, name, localHost_, errorText_, peer_, toChild_, fromChild_, &peerOk, &childOk);
        }
        // The result for this one file. A negative r makes the loop condition fail, so the files
        // behind it are not started.
        r = finalAck(r, childOk, peerOk);
    }
    return finalAck(r, childOk, peerOk);
}

// ---- the re-parse -------------------------------------------------------------------

bool UserProxyProcess::reparseArgument(const std::string& submitDir, int jobNumber, const std::string& scheddHost,
                                       int steps, const std::string& executable, int routeCode,
                                       const std::string& followUp, std::vector<std::string>* out, std::string* why) {
    // Each field is an argument of its own: a blank stays inside its field.
    for (const std::string* f : {&submitDir, &scheddHost, &executable}) {
        // Checked for the three text fields; the numbers cannot be empty. An empty field would
        // reach the child as an empty argument.
        if (f->empty() || f->find('\n') != std::string::npos) {
            if (why) *why = "the re-parse field \"" + *f + "\" is empty or holds a newline";
            return false;
        }
        // A field of 1023 characters passes, one of 1024 is refused.
        if (f->size() > 1023) {
            if (why) *why = "a re-parse field is longer than 1023 characters";
            return false;
        }
    }
    // The child can be kept for just two follow-ups: writing files that come over the stream, or
    // copying them on this machine. An empty word means none.
    if (!followUp.empty() && followUp != "-w" && followUp != "-rw") {
        if (why) *why = "the follow-up operation \"" + followUp + "\" is not -w or -rw";
        return false;
    }
    *out = {"-p",
            submitDir,
            std::to_string(jobNumber),
            scheddHost,
            std::to_string(steps),
            executable,
            std::to_string(routeCode)};
    // Directory "/home/u", job 7, host "h", 2 steps, executable "a.out", code 140 and "-w" give
    // -p, /home/u, 7, h, 2, a.out, 140, -w: eight words, or seven without a follow-up.
    if (!followUp.empty()) out->push_back(followUp);
    return true;
}

// Drives the re-parse on a child that spawnChild has started: identity, command file out, job
// object back. The answer tells the stage that failed: -2 for the identity, -1 for sending the
// command file, -3 for the returned job object, 0 when the job was merged.
int UserProxyProcess::mergeJobObjects(const char* usersJcf, int keepChild) {
    static const char* fn = TQ_METHOD;
    dprintfx(D_PROXY, "(QELMOR) %s: calling giveChildIdentity, users_jcf = %s\n", fn, usersJcf ? usersJcf : "");
    int rc = giveChildIdentity();
    dprintfx(D_PROXY, "(QELMOR) %s: giveChildIdentity returned rc = %d\n", fn, rc);
    int result = 0;
    if (rc != 0) {
        // The proxy's own reason stays: the message only goes in front.
        string reason = errorText_;
        dprintfToBuf(errorText_, kCat, kSet, 51, "%s7288-876 The Schedd on %s cannot start the tquserproxy process.\n",
                     "", localHost_.c_str());
        errorText_ += reason;
        result = rc;
    } else {
        dprintfx(D_PROXY, "(QELMOR) %s: calling sendUsersJCF\n", fn);
        if (sendUsersJCF(string(usersJcf ? usersJcf : "")) == 0) {
            dprintfx(D_PROXY, "(QELMOR) %s: calling getJobObject\n", fn);
            if (getJobObject() != 0) result = -3;
        } else {
            result = -1;
        }
    }
    // A child is kept only after success and on request. After a failure it is stopped even with
    // keepChild set, so the caller must not pass this proxy on to a file operation.
    if (!keepChild || result != 0) {
        dprintfx(D_PROXY, "(QELMOR) %s: Calling childTermination.\n", fn);
        childTermination();
    }
    return result;
}

// Opens the command file in this process and sends it through the pipe once the child has said it
// is ready. Answers 0, or -1 with errorText_ set.
int UserProxyProcess::sendUsersJCF(const string& path) {
    static const char* fn = TQ_METHOD;
    dprintfx(D_PROXY, "%s: Creating FileDesc for JCF file %s.\n", fn, path.c_str());
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link; links in the
    // directories before it are still followed.
    FileDesc* file = FileDesc::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (!file) {
        dprintfToBuf(errorText_, kCat, kSet, 51, "%s7288-876 The Schedd on %s cannot start the tquserproxy process.\n",
                     "", localHost_.c_str());
        dprintfx(0x800000001ULL, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n", fn,
                 localHost_.c_str(), path.c_str());
        return -1;
    }
    dprintfx(D_PROXY, "%s: Creating PipedNetFile for JCF file %s.\n", fn, path.c_str());
    PipedNetFile pf(path, file, nullptr, fromChild_, toChild_);
    dprintfx(D_PROXY, "(QELMOR) %s: Reading ready to receive file flag from tquserproxy process.\n", fn);
    int ready = 0;
    fromChild_->decode();
    bool ok = fromChild_->skiprecord() && fromChild_->route(ready);
    if (!ok) ready = 0;
    dprintfx(D_PROXY, "(QELMOR) %s: Received ready = %d\n", fn, ready);
    int result = 0;
    // A flag that could not be read and a flag of 0 are treated alike: the file is not sent.
    if (!ok || ready == 0) {
        dprintfx(D_PROXY, "(QELMOR) %s: Error occured reading the ready flag from tquserproxy. Received ready = %d\n",
                 fn, ready);
        dprintfToBuf(errorText_, kCat, kSet, 51, "%s7288-876 The Schedd on %s cannot start the tquserproxy process.\n",
                     "", localHost_.c_str());
        result = -1;
    } else {
        dprintfx(D_PROXY, "%s: Calling sendFile.\n", fn);
        fromChild_->skiprecord();
        try {
            pf.sendFile();
        } catch (TqError* e) {
            dprintfx(D_PROXY, "%s: Caught error from sendFile.\n", fn);
            dprintfToBuf(errorText_, kCat, kSet, 52,
                         "%s7288-877 The Schedd on %s encountered the following error while attempting to transmit "
                         "the file %s:\n",
                         "", localHost_.c_str(), path.c_str());
            errorText_ += e->explain();
            delete e;
            dprintfx(D_PROXY, "(QELMOR) %s: %s.\n", fn, errorText_.c_str());
            result = -1;
        }
    }
    // The descriptor object belongs to this method and is deleted whether the transfer was
    // refused, failed or succeeded.
    delete file;
    return result;
}

// Reads the child's verdict on the parse. With 1 the job object follows and is read at once; with
// 2 the parse failed and the reason is on standard error; with 3 the command file gave another
// number of steps than the submitting cluster sent. mergeJobObjects turns a nonzero answer into
// -3.
int UserProxyProcess::getJobObject() {
    static const char* fn = TQ_METHOD;
    dprintfx(D_PROXY, "(QELMOR) %s: Reading ready to receive job object flag from tquserproxy process.\n", fn);
    int flag = 0;
    fromChild_->decode();
    if (!fromChild_->skiprecord() || !fromChild_->route(flag)) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Error occurred reading ready flag from tquserproxy process.\n", fn);
        dprintfToBuf(errorText_, kCat, kSet, 53,
                     "%s7288-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                     localHost_.c_str());
        return -1;
    }
    dprintfx(D_PROXY, "(QELMOR) %s: Received ready = %d\n", fn, flag);
    switch (flag) {
        case 1: return routeJobObject();
        case 2:
            dprintfx(D_ALWAYS,
                     "(QELMOR) %s: tquserproxy process returned ready flag %d indicating an error occurred during "
                     "parse.\n",
                     fn, flag);
            if (fds_[2] >= 0) {
                // The proxy's standard error (the parser's messages) up to its
                // end: the child ends after a failed parse.
                Process::reportStdErr(fds_[2], fn, 1, errorText_, stderrTimeoutSeconds_ * 1000);
                // Closed and set to -1 so that childTermination, which follows this failure, does
                // not read or close it again.
                close(fds_[2]);
                fds_[2] = -1;
            }
            return -1;
        case 3:
            dprintfx(D_ALWAYS,
                     "(QELMOR) %s: tquserproxy process returned ready flag %d indicating the step counts do not match "
                     "between reparsed job object and submitting cluster's job object.\n",
                     fn, flag);
            dprintfToBuf(errorText_, kCat, kSet, 53,
                         "%s7288-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                         localHost_.c_str());
            return -1;
        default: return 0;
    }
}

// Puts a copy of each step's master task variables into the schedd's step record before the
// incoming job object writes over them. restoreTaskVars reads them back from there. Steps without
// a record are passed over, but their environment is cleared all the same.
void UserProxyProcess::saveTaskVars() {
    static const char* fn = TQ_METHOD;
    dprintfx(D_PROXY,
             "(QELMOR) %s: Walking each step in the job: clearing the environment variable vector, saving the master "
             "tasks TaskVars and resetting the blocking value.\n",
             fn);
    UiList<Step>::cursor_t cur = nullptr;
    while (Step* step = job_->steps().next(cur)) {
        if (StepVars* v = step->stepVarsIfAny()) v->environment = "";
        ScheddStep* ss = stepRecord ? stepRecord(step->id()) : nullptr;
        if (!ss) continue;
        Task* master = step->masterTask();
        if (master) {
            // A copy is needed because the task's own variables are about to be overwritten. The
            // reference taken here belongs to the step record.
            auto* copy = new TaskVars(*master->taskVars());
            copy->get_ref(fn);
            // The starters' requests read the copy under the step's lock.
            ss->Lock(fn);
            TaskVars* old = ss->masterTaskVars;
            ss->masterTaskVars = copy;
            ss->UnLock(fn);
            // The earlier copy is released after the lock is dropped, so the lock covers nothing
            // more than the exchange of the pointers.
            if (old) old->rel_ref(fn);
        }
        // Drops the reference that came with the record from stepRecord.
        ss->rel_stepRef(fn);
    }
}

// Counterpart of saveTaskVars, run once the new job object is in. Answers -1 at the first step
// whose master task has no saved variables.
int UserProxyProcess::restoreTaskVars() {
    static const char* fn = TQ_METHOD;
    dprintfx(D_PROXY, "(QELMOR) %s: Walking each step in the updated job and restoring the TaskVars.\n", fn);
    UiList<Step>::cursor_t cur = nullptr;
    while (Step* step = job_->steps().next(cur)) {
        ScheddStep* ss = stepRecord ? stepRecord(step->id()) : nullptr;
        if (!ss) continue;
        TaskVars* saved = ss->masterTaskVars;
        // A step without a master task (a serial step) had nothing saved.
        if (!saved && !step->masterTask()) {
            ss->rel_stepRef(fn);
            continue;
        }
        // The re-parsed step has a master task but its record holds no saved variables, so there
        // is nothing to restore from. The step's reference is dropped before leaving.
        if (!saved) {
            dprintfToBuf(errorText_, kCat, kSet, 53,
                         "%s7288-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                         localHost_.c_str());
            ss->rel_stepRef(fn);
            return -1;
        }
        UiList<Node>::cursor_t nc = nullptr;
        // The master task's saved values go to the tasks of every node, not just to the master.
        // Executables, their arguments and sizes and the flags are put back; the other variables
        // stay as the re-parse gave them.
        while (Node* n = step->nodes.next(nc)) {
            UiList<Task>::cursor_t tc = nullptr;
            while (Task* t = n->tasks.next(tc)) {
                TaskVars* tv = t->taskVars();
                tv->executable(string(saved->executable().c_str()));
                tv->execArgs = saved->execArgs;
                tv->taskExecutable(string(saved->taskExecutable().c_str()));
                tv->taskExecArgs = saved->taskExecArgs;
                tv->execSize = saved->execSize;
                tv->taskExecSize = saved->taskExecSize;
                tv->flags = saved->flags;
            }
        }
        ss->rel_stepRef(fn);
    }
    return 0;
}

// Decodes the child's job object over job_ while protecting what the re-parse must not change. For
// code 140 the task variables and the cluster record are set aside first and put back afterwards;
// the steps' scale-across flags are kept for either code.
int UserProxyProcess::routeJobObject() {
    static const char* fn = TQ_METHOD;
    if (routeCode_ == 140 && job_) saveTaskVars();
    dprintfx(D_PROXY, "(QELMOR) %s: Reading job object over stdout.\n", fn);
    // The code is placed in the low 24 bits: 140 is 0x8C and gives 0x8200008C, 100 is 0x64 and
    // gives 0x82000064.
    fromChild_->setRouteFlag(0x82000000u | (static_cast<unsigned>(routeCode_) & 0xFFFFFFu));
    fromChild_->decode();
    // A job from another cluster keeps the cluster record it came with (its
    // submitting and sending cluster, the schedds that sent and took it in):
    // a cluster_list in the command file gives the reparsed job a record of
    // its own, which must not write over it.
    ClusterInfo* kept = routeCode_ == 140 && job_ ? job_->clusterInfo() : nullptr;
    if (kept) {
        // The reference of our own keeps the record alive while the job does not point to it.
        kept->get_ref(fn);
        job_->clusterInfo(nullptr);
    }
    // Whether each step runs across clusters is what the received job says
    // (the sending side decided it, and a distributed copy says it whatever
    // its command file's cluster option): the re-parse neither adds nor
    // drops the flag.
    std::vector<bool> scaleAcross;
    // One entry per step in list order, taken before the decode. A step without variables counts
    // as not running across clusters.
    if (job_) {
        UiList<Step>::cursor_t cur = nullptr;
        while (Step* step = job_->steps().next(cur)) {
            StepVars* v = step->stepVarsIfAny();
            scaleAcross.push_back(v && (v->flags & TQ_STEPVARS_SCALE_ACROSS));
        }
    }
    int result = 0;
    Element* target = job_;
    // The decode has to fill the existing job. If target comes back pointing to another element,
    // that element is released and the result is a failure, so the callers' pointer to the job
    // stays valid.
    if (!job_ || !fromChild_->skiprecord() || !Element::route_decode(*fromChild_, target) || target != job_) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) %s: Error occurred during transmission of Job object from the tquserproxy process.\n", fn);
        dprintfToBuf(errorText_, kCat, kSet, 53,
                     "%s7288-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                     localHost_.c_str());
        if (target && target != job_) tq_release_element(target);
        result = -1;
    }
    // Reset after a failure too, so the code does not affect what is read from this child later.
    fromChild_->setRouteFlag(0);
    // Done after a failed decode as well, so the job does not lose its cluster record; then the
    // extra reference is dropped.
    if (kept) {
        job_->clusterInfo(kept);
        kept->rel_ref(fn);
    }
    dprintfx(D_PROXY, "(QELMOR) %s: Done reading job object for job %s\n", fn, job_ ? job_->id().c_str() : "");
    if (result == 0) {
        UiList<Step>::cursor_t cur = nullptr;
        size_t i = 0;
        // Steps are matched by position, and the loop ends with the shorter list. A remembered
        // true sets the flag and false clears it, whatever the command file said.
        for (Step* step = job_->steps().next(cur); step && i < scaleAcross.size();
             step = job_->steps().next(cur), ++i) {
            StepVars& v = step->stepVars();
            if (scaleAcross[i])
                v.flags |= TQ_STEPVARS_SCALE_ACROSS;
            else
                v.flags &= ~TQ_STEPVARS_SCALE_ACROSS;
        }
    }
    // Runs after a failed decode too, since that may have overwritten some of the tasks; the
    // answer is -1 in that case whether or not the restore succeeds.
    if (routeCode_ == 140 && job_ && restoreTaskVars() != 0) return -1;
    return result;
}
