/*
 * Answers the queries for jobs, machines, regions and registered hosts that arrive on a stream. A
 * job, machine or region query reads its QueryParms, settles who is asking, picks the objects,
 * switches the stream to encoding, sends them and closes with an integer telling whether the
 * requester is an administrator. Objects are picked under a lock and held by references, so that
 * jobs can be written to the connection after the store's content lock is given back. The route
 * flag set on the stream before sending selects the form of the answer and is put back to 0
 * afterwards.
 */
#include "resmgr/ResMgrQuery.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "config/ConfigKeys.h"
#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tquser.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Guards g_settings, the settings put in by setResMgrQuerySettings; while that is empty, the
// settings come from the configuration.
std::mutex g_settingsLock;
std::optional<ResMgrQuerySettings> g_settings;

const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown address"; }

ResMgrDaemon* daemon() { return ResMgrDaemon::theResMgr; }

// A shared hold of the job store's content lock (the jobs' step lists and
// schedd hosts), when there is a daemon.
class ContentRead {
public:
    // The mutex is remembered rather than looked up again in the destructor, so the one unlocked
    // is the one locked. A thread must not nest two of these: std::shared_mutex does not allow a
    // thread that already holds it to lock it again.
    ContentRead() {
        if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) {
            lock_ = &d->apiStore().contentLock();
            lock_->lock_shared();
        }
    }
    ~ContentRead() {
        if (lock_) lock_->unlock_shared();
    }
    // A copy would give back the same shared hold twice.
    ContentRead(const ContentRead&) = delete;
    ContentRead& operator=(const ContentRead&) = delete;

private:
    std::shared_mutex* lock_ = nullptr;
};

// The configuration the queries read: the daemon's, else the process's.
TqConfig* queryConfig() {
    ResMgrDaemon* d = daemon();
    TqConfig* c = d ? d->configuration() : nullptr;
    // May still be null when the process has no configuration either, so callers test the result.
    return c ? c : TqNetProcess::theConfig;
}

// A record decoded from the wire starts without references: one pair
// frees it.
void releaseDecoded(Element* e) {
    if (e) tq_release_element(e);
}

// The query parameters of a request, decoded type first; null when they
// cannot be read or are no query parameters.
QueryParms* receiveParms(TqStream& s) {
    tqwire::decode(s);
    Element* e = nullptr;
    // A failed decode can leave a partly built element behind, hence the release on this path too.
    if (!Element::route_decode(s, e) || !e) {
        releaseDecoded(e);
        return nullptr;
    }
    auto* q = e->type() == TQ_ELEM_CONTEXT ? dynamic_cast<QueryParms*>(static_cast<Context*>(e)) : nullptr;
    if (!q) {
        releaseDecoded(e);
        return nullptr;
    }
    // This reference is the caller's; it is given back with rel_ref("QueryParms") once the query
    // is done.
    q->get_ref("QueryParms");
    return q;
}

// An empty list matches nothing, so a filter whose flag is set but whose list is empty selects no
// step.
bool listHas(const Vector<string>& list, const char* text) {
    for (int i = 0; i < list.size(); ++i)
        if (strcmpx(list[i].c_str(), text) == 0) return true;
    return false;
}

std::string localUserName(uid_t uid) {
    struct passwd pw;
    char* buf = static_cast<char*>(std::malloc(128));
    std::string name;
    // The buffer's address is passed, so the free below takes whatever buf points to after the
    // call.
    if (buf && getpwuid_tq(uid, &pw, &buf, 128) == 0 && pw.pw_name) name = pw.pw_name;
    std::free(buf);
    return name;
}

// Membership counts in two ways: the user is listed in the group's entry, or the group is the
// user's primary one, which the entry's member list need not show. A failed look-up of the group
// or the user counts as no member.
bool userInGroup(const std::string& user, const std::string& group) {
    if (user.empty() || group.empty()) return false;
    struct group gr, *gres = nullptr;
    struct passwd pw, *pres = nullptr;
    std::vector<char> buf(16384), pbuf(16384);
    if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &gres) != 0 || !gres) return false;
    for (char** m = gr.gr_mem; m && *m; ++m)
        if (user == *m) return true;
    return getpwnam_r(user.c_str(), &pw, pbuf.data(), pbuf.size(), &pres) == 0 && pres && pw.pw_gid == gr.gr_gid;
}

// The owner of a job: its owner credential's user, else the owner field.
std::string jobOwner(Job* job) {
    if (auto* c = dynamic_cast<Credential*>(job->credential())) return c->userName.c_str();
    return job->owner.c_str();
}

// Gives an empty class name for a step without step variables.
std::string stepClass(Step* step) {
    StepVars* v = step->stepVarsIfAny();
    return v ? std::string(v->className.c_str()) : std::string();
}

// Collects every step of steppath, each with a reference, holding the
// store's lock shared for the walk only.
void collectAllSteps(std::vector<Step*>* out) {
    // The caller owes one rel_ref("QueryJobs") for each step collected. Without a daemon the
    // vector stays as it was.
    ResMgrDaemon* d = daemon();
    if (!d) return;
    ResMgrStepStore& store = d->steppath();
    store.lock_shared();
    out->reserve(store.count());
    SimpleVector<BT_Path::PList> path(0, 5);
    for (Step* st = store.locate_first(path); st; st = store.locate_next(path)) {
        st->get_ref("QueryJobs");
        out->push_back(st);
    }
    store.unlock();
}

} // namespace

// ---- settings ------------------------------------------------------------------------

ResMgrQuerySettings resMgrQuerySettings() {
    {
        // The lock covers just the copy of the override; the configuration is read after it is
        // given back.
        std::lock_guard<std::mutex> g(g_settingsLock);
        if (g_settings) return *g_settings;
    }
    ResMgrQuerySettings s;
    s.securityMechanism = TqConfig::clusterValue("SEC_ENABLEMENT");
    s.secAdminGroup = TqConfig::clusterValue("SEC_ADMIN_GROUP");
    s.admins = tq_split_config_list(TqConfig::clusterValue("TALVO_ADMIN"));
    return s;
}

// An empty optional drops the override, and the next query reads the configuration again.
void setResMgrQuerySettings(std::optional<ResMgrQuerySettings> s) {
    std::lock_guard<std::mutex> g(g_settingsLock);
    g_settings = std::move(s);
}

std::string resMgrJobScheddHost(Job* job) { return job ? std::string(job->scheddHost.c_str()) : std::string(); }

// ---- UserCommand ------------------------------------------------------------------------

UserCommand::UserCommand(TqStream& stream, Machine* peer) : TqUserCommand(stream, peer) { setStatus(1); }

UserCommand::~UserCommand() = default;

// Returns 0 when the command is to be refused and 1 when it may go on, which does not mean that
// the user is known: proven_ tells that. Three outcomes give 1: an unproven requester, a proven
// uid without a local account, and a proven uid whose name is found. Only the last sets proven_.
int UserCommand::initialize_for_usercommand(CmdParms* parms) {
    proven_ = false;
    userName = parms ? parms->userName : string();
    if (!parms) return 0;
    long uid = -1;
    std::string why;
    // On the Unix socket the kernel names the peer's user.
    if (TqStream* s = stream()) uid = s->peerUid();
    // A negative uid means the stream could not name the user, so the proof carried in the
    // parameters is tried; why then holds the reason for the log.
    if (uid < 0) {
        uid_t proven = 0;
        if (tq_cmdparms_user(parms, &proven, &why) == 0) uid = static_cast<long>(proven);
    }
    if (uid < 0) {
        dprintfx(D_DAEMON, "The requester %s of a query from %s is not proven (%s); it counts as no administrator.\n",
                 parms->userName.c_str(), peerName(peer()), why.c_str());
        return 1;
    }
    std::string name = localUserName(static_cast<uid_t>(uid));
    // A claim is compared only where there is one: a negative parms->uid or an empty user name
    // claims nothing. With a proven uid of 500, a claimed uid of 600 is refused, as is a claimed
    // name that differs from the account of uid 500.
    if ((parms->uid >= 0 && parms->uid != uid) ||
        (parms->userName.length() > 0 && !name.empty() && name != parms->userName.c_str())) {
        dprintfx(D_ALWAYS, "A query from %s claims user %s (uid %d) but comes from uid %ld; it is refused.\n",
                 peerName(peer()), parms->userName.c_str(), parms->uid, uid);
        return 0;
    }
    // Without a local name there is nothing to look up among the administrators, so proven_ stays
    // false and userName keeps the claimed text.
    if (name.empty()) {
        dprintfx(D_DAEMON, "The requester of a query from %s, uid %ld, is no user of this machine.\n", peerName(peer()),
                 uid);
        return 1;
    }
    // From here on userName is the name the system gives for the proven uid, not the text sent by
    // the requester.
    userName = name.c_str();
    proven_ = true;
    return 1;
}

// Under the mechanism QVSEC, compared without regard to case, the administrators are the members
// of the configured group; otherwise they are the names listed in TALVO_ADMIN. An unproven
// requester is refused before either is looked at.
int UserCommand::requesterIsAdmin() {
    if (!proven_) return 0;
    ResMgrQuerySettings s = resMgrQuerySettings();
    if (stricmp(s.securityMechanism.c_str(), "QVSEC") == 0) return userInGroup(userName.c_str(), s.secAdminGroup);
    return std::find(s.admins.begin(), s.admins.end(), std::string(userName.c_str())) != s.admins.end() ? 1 : 0;
}

// Closes an answer with 1 for an administrator and 0 for others, then ends the record. The stream
// must already be encoding. A failure to end the record sets the status to 0, while a failure to
// send the integer is just logged.
void UserCommand::send_ending_integer() {
    TqStream* s = stream();
    if (!s) return;
    Element* e = Element::allocate_int(requesterIsAdmin());
    if (!tq_route_item(*s, e)) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        setStatus(0);
    }
    e->deallocate();
}

// Gives up one reference per entry, so a step selected twice must have been referenced twice. The
// vector is cleared so that a second call releases nothing.
void UserCommand::release_refs(Vector<Step*>* selection) {
    for (int i = 0; i < selection->size(); ++i)
        if (Step* st = (*selection)[i]) st->rel_ref("UserCommand");
    selection->clear();
}

void UserCommand::scan_cmdjoblist(Vector<Step*>* selection) {
    if (jobList.size() == 0) dprintfx(D_DAEMON, "No jobs in the joblist\n");
    ResMgrDaemon* d = daemon();
    for (int i = 0; i < jobList.size(); ++i) {
        // check_step sets found through scan_steps. It is reset for each id, as a hit for one job
        // would otherwise hide that the next has none; the message below therefore also appears
        // when a job exists but none of its steps was accepted.
        found = 0;
        string id = jobList[i];
        if (d) d->scan_steps(selection, &id, this);
        if (!found) dprintfx(D_ALWAYS, "Job %s does not exist\n", id.c_str());
    }
}

void UserCommand::scan_cmdsteplist(Vector<Step*>* selection) {
    if (stepList.size() == 0) dprintfx(D_DAEMON, "No steps in the steplist\n");
    ResMgrDaemon* d = daemon();
    for (int i = 0; i < stepList.size(); ++i) {
        string id = stepList[i];
        Step* st = d ? d->steppath().find(&id) : nullptr;
        if (!st) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", id.c_str());
            continue;
        }
        if (check_step(st))
            selection->insert(st); // the reference of the look-up goes with it
        else
            st->rel_ref(nullptr);
    }
}

// Selects the steps of all jobs in jobpath without asking check_step. The locks are taken in the
// order content lock, steppath, jobpath, and given back in reverse; other code that needs several
// of them has to keep that order to avoid a deadlock.
void UserCommand::scan_joblist(Vector<Step*>* selection) {
    ResMgrDaemon* d = daemon();
    if (!d) return;
    ContentRead hold;
    d->steppath().lock_exclusive();
    d->jobpath().lock_exclusive();
    SimpleVector<BT_Path::PList> path(0, 5);
    for (Job* j = d->jobpath().locate_first(path); j; j = d->jobpath().locate_next(path)) {
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur)) selection->insert(st);
    }
    d->jobpath().unlock();
    d->steppath().unlock();
}

// The job is encoded into memory while the store's content lock is held
// shared (its step list and steps cannot change meanwhile), and written to
// the connection after the lock is given back: a requester that reads
// slowly holds up no change of the store.
int UserCommand::routeJob(Job* job) {
    TqStream* s = stream();
    if (!s || !job) return 0;
    // The memory stream is made for the first job and reused for later ones.
    if (!buffer_) buffer_ = std::make_unique<TqStream>(&bufferDatum_, XDR_ENCODE);
    TqStream& mem = *buffer_;
    // The route flag, the peer's version and the transaction are taken over so that the job is
    // encoded as it would be on the connection itself. The caller therefore sets the connection's
    // route flag before calling.
    mem.setRouteFlag(s->routeFlag());
    mem.setRemoteVersion(s->remoteVersion());
    mem.setTransaction(this);
    int ok;
    {
        ContentRead hold;
        Element* e = job;
        ok = tq_route_item(mem, e);
    }
    mem.setTransaction(nullptr);
    // The flush stands first in the expression so that it also runs after a failed encoding and
    // the reused stream does not carry leftovers into the next job.
    ok = mem.xdrbuf_flush() && ok;
    if (ok && bufferDatum_.dsize > 0)
        ok = XDR_PUTBYTES(tq_xdr(*s), bufferDatum_.dptr, static_cast<u_int>(bufferDatum_.dsize));
    // The encoded bytes are freed after each job and the datum is emptied, so the next job starts
    // with no buffer and nothing is freed twice.
    std::free(bufferDatum_.dptr);
    bufferDatum_ = datum{nullptr, 0};
    return ok;
}

// A job is reached from its step only under the store's content lock,
// which its deletion holds exclusively: the jobs are collected so, each
// with a reference that keeps it while it is encoded.
int UserCommand::route_joblist(Vector<Step*>* selection) {
    // Sends each job once however its steps are spread over the selection: steps of jobs A, B, A
    // give A, B. An empty selection sends nothing and returns 1.
    std::vector<Job*> jobs;
    {
        std::unordered_set<Job*> seen;
        ContentRead hold;
        for (int i = 0; i < selection->size(); ++i) {
            Step* st = (*selection)[i];
            if (!st) continue;
            string id = st->id();
            selectedSteps.insert(id);
            // enableRoute looks the step ids up here while a job is encoded, so the index must be
            // complete before the first job is sent.
            selectedIndex_.insert(id.c_str());
            Job* j = st->job();
            if (j && seen.insert(j).second) {
                j->get_ref("UserCommand");
                jobs.push_back(j);
            }
        }
    }
    TqStream* s = stream();
    int ok = 1;
    for (Job* j : jobs) {
        // The first failure ends the sending, but the loop below still releases the references of
        // all collected jobs.
        if (!ok) break;
        s->setRouteFlag(TQ_ROUTE_RM_JOB_ANSWER);
        ok = routeJob(j);
        s->setRouteFlag(0);
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
            setStatus(0);
        }
    }
    for (Job* j : jobs) j->rel_ref("UserCommand");
    // Cleared so that a later selection of the same command does not let these steps through.
    selectedSteps.clear();
    selectedIndex_.clear();
    return ok;
}

// Sends the job once per selected step, without removing repeats: two steps of one job send it
// twice. Steps without a job are passed over, and the first failure returns 0 without changing the
// status.
int UserCommand::route_steplist(Vector<Step*>* selection) {
    TqStream* s = stream();
    for (int i = 0; i < selection->size(); ++i) {
        Step* st = (*selection)[i];
        Job* j = nullptr;
        string id;
        {
            ContentRead hold;
            if (st && (j = st->job()) != nullptr) j->get_ref("UserCommand");
            if (st) id = st->id();
        }
        if (!j) continue;
        // The job's encoding holds each of its steps' read locks in turn,
        // inside the store's content lock.
        s->setRouteFlag(0);
        int ok = routeJob(j);
        j->rel_ref("UserCommand");
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot send step %s\n", id.c_str());
            return 0;
        }
    }
    return 1;
}

// The steps of one job of jobpath that the command accepts, each with a
// reference of its own.
void ResMgrDaemon::scan_steps(Vector<Step*>* selection, string* jobId, UserCommand* command) {
    // The look-up gives a reference to the job, which keeps it until the rel_ref at the end.
    Job* job = jobpath().find(jobId);
    if (!job) return;
    std::shared_lock<std::shared_mutex> hold(apiStore().contentLock());
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        string id = st->id();
        // The step is looked up again by its id to get a counted reference from steppath; a step
        // of the job that is not in steppath is left out. The reference goes into the selection
        // when the command accepts the step, else it is dropped at once.
        Step* stored = steppath().find(&id);
        if (!stored) continue;
        if (command->check_step(stored))
            selection->insert(stored);
        else
            stored->rel_ref(nullptr);
    }
    job->rel_ref(nullptr);
}

// ---- QueryJobs ---------------------------------------------------------------------------

int QueryJobs::check_step(Step* step) {
    // A hostCheck of 0 accepts any step, even a null one; otherwise the job's schedd host must be
    // in hostList. Either way of accepting sets found, which scan_cmdjoblist reads.
    if (hostCheck == 0) {
        found = 1;
        return 1;
    }
    if (step && listHas(hostList, resMgrJobScheddHost(step->job()).c_str())) {
        found = 1;
        return 1;
    }
    return 0;
}

// The caller holds the content lock, as the step list is walked here. A job without steps passes.
int QueryJobs::everyStepPasses(Job* job) {
    UiList<Step>::cursor_t cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
        if (!check_step(st)) return 0;
    return 1;
}

// Takes the content lock itself; code that already holds it calls everyStepPasses instead.
int QueryJobs::check_job(Job* job) {
    ContentRead hold;
    return everyStepPasses(job);
}

// Decides for each element whether it goes out. Elements other than steps pass, and a query for
// all passes everything. Otherwise a step must be in the index filled by route_joblist: of a job
// with three steps of which one was selected, the job goes out with that one step.
int QueryJobs::enableRoute(Element* element) {
    if (queryFlags & QUERY_ALL) return 1;
    if (!element || element->sub_type() != TQ_TYPE_STEP) return 1;
    auto* st = dynamic_cast<Step*>(static_cast<Context*>(element));
    return st && selectedIndex_.count(st->id().c_str()) ? 1 : 0;
}

// The pointer leads into parms_ and ends with freeParms.
void* QueryJobs::specificationVector() { return parms_ ? &parms_->intValues : nullptr; }

// The requester still gets the ending integer, so it reads a complete, empty answer.
int QueryJobs::validateFailure() {
    dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
    if (TqStream* s = stream()) {
        tqwire::encode(*s);
        send_ending_integer();
    }
    return getStatus();
}

// Setting the pointer to null makes a second call harmless.
void QueryJobs::freeParms() {
    if (parms_) parms_->rel_ref("QueryParms");
    parms_ = nullptr;
}

void QueryJobs::do_command() {
    dprintfx(D_DAEMON, "Got Query jobs command\n");
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    parms_ = receiveParms(*s);
    if (!parms_) {
        dprintfx(D_ALWAYS, "QueryJobs cannot receive QueryParms.\n");
        setStatus(0);
        return;
    }
    // A refused requester gets no jobs, just the ending integer, which is 0 because proven_ was
    // not set.
    if (!initialize_for_usercommand(parms_)) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        tqwire::encode(*s);
        send_ending_integer();
        freeParms();
        return;
    }
    userList = parms_->owners;
    hostList = parms_->hosts;
    stepList = parms_->stepIds;
    jobList = parms_->jobIds;
    classList = parms_->classes;
    groupList = parms_->groups;
    queryFlags = parms_->queryFlags;
    hostCheck = 0;
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: start\n", userName.c_str(), peerName(peer()));

    if (queryFlags & QUERY_ALL) {
        std::vector<Step*> all;
        collectAllSteps(&all);
        // Consecutive steps of one job send it once.
        std::vector<Job*> jobs;
        {
            ContentRead hold;
            Step* previous = nullptr;
            // Only neighbours are compared, so this relies on the steps of a job standing together
            // in steppath: A, A, B gives A, B, but A, B, A would give A twice. The comparison is
            // with the previous step, not the last job taken, so a job that failed everyStepPasses
            // is not tested again for its next step.
            for (Step* st : all) {
                Job* j = st->job();
                Step* prev = previous;
                previous = st;
                if (!j || (prev && prev->job() == j) || !everyStepPasses(j)) continue;
                j->get_ref("QueryJobs");
                jobs.push_back(j);
            }
        }
        // The jobs have references of their own by now, so the steps' references need not be kept
        // during the sending.
        for (Step* st : all) st->rel_ref("QueryJobs");
        tqwire::encode(*s);
        s->setRouteFlag(TQ_ROUTE_RM_JOB_ANSWER);
        for (Job* j : jobs) {
            dprintfx(D_DAEMON, "QueryJobs: send job %s\n", j->id().c_str());
            if (!routeJob(j)) {
                dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
                setStatus(0);
                s->setRouteFlag(0);
                // Leaving the loop skips no release: the references are dropped in a loop of their
                // own after the ending integer.
                break;
            }
        }
        dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
        send_ending_integer();
        for (Job* j : jobs) j->rel_ref("QueryJobs");
        s->setRouteFlag(0);
    } else {
        Vector<Step*> selection{0, 5};
        // Named jobs or steps take precedence: the host, user, class and group filters below are
        // then not applied. The two lists add up, and a step named by both enters twice with two
        // references, though route_joblist sends its job once.
        if (jobList.size() > 0 || stepList.size() > 0) {
            scan_cmdjoblist(&selection);
            scan_cmdsteplist(&selection);
        } else {
            std::vector<Step*> all;
            collectAllSteps(&all);
            ContentRead hold;
            for (Step* st : all) {
                Job* j = st->job();
                bool pass = j != nullptr;
                // The filters whose flags are set must all match. With QUERY_USER and QUERY_CLASS,
                // a step of a listed user in an unlisted class is left out.
                if (pass && (queryFlags & QUERY_HOST)) pass = listHas(hostList, resMgrJobScheddHost(j).c_str());
                if (pass && (queryFlags & QUERY_USER)) pass = listHas(userList, jobOwner(j).c_str());
                if (pass && (queryFlags & QUERY_CLASS)) pass = listHas(classList, stepClass(st).c_str());
                if (pass && (queryFlags & QUERY_GROUP)) pass = listHas(groupList, j->group.c_str());
                if (pass && check_step(st)) {
                    // The new reference is taken before the one from collectAllSteps is dropped,
                    // so the count cannot reach zero in between. release_refs gives this one back.
                    st->get_ref("UserCommand");
                    selection.insert(st);
                }
                st->rel_ref("QueryJobs");
            }
        }
        tqwire::encode(*s);
        route_joblist(&selection);
        send_ending_integer();
        release_refs(&selection);
    }
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: end\n", userName.c_str(), peerName(peer()));
    freeParms();
}

// ---- machines -------------------------------------------------------------------------------

void MachineRouter::addHost(const std::string& name) { names_.push_back(name); }

// A machine that belongs to several groups is added once for each; route_machines removes the
// repeats.
void MachineRouter::addMachineGroup(TqMachineGroup* group) {
    if (!group) return;
    for (TqMachine* m : group->machines())
        if (m) names_.push_back(m->name().c_str());
}

// Names are compared by Machine::nameCompare, not as plain text, so its rules decide which
// spellings are the same host.
int MachineRouter::enableRoute(ResMgrMachine* m) const {
    if (!m) return 0;
    for (const std::string& n : names_)
        if (Machine::nameCompare(n.c_str(), m->name().c_str()) == 0) return 1;
    return 0;
}

// Sends the named machines in the order of names_. A name without a ResMgrMachine, or one that
// admit turns down, is passed over and is no failure; 0 means that sending failed.
int MachineRouter::route_machines(TqStream& s, const std::function<int(ResMgrMachine*)>& admit) {
    static const char* fn = TQ_FUNC;
    std::unordered_set<std::string> sent;
    for (const std::string& n : names_) {
        Machine* m = Machine::find_machine(n.c_str(), 1);
        auto* rm = dynamic_cast<ResMgrMachine*>(m);
        int ok = 1;
        // Repeats are found by the machine's own name, so two names that lead to one machine send
        // it once. It is noted as sent before admit is asked, so a refused machine is not asked
        // about again. admit runs before the read lock is taken, since admitMachine takes that
        // lock itself.
        if (rm && sent.insert(rm->name().c_str()).second && admit(rm)) {
            rm->readLock(fn);
            // The record wraps the machine and lives just for this step, so it is encoded while
            // the read lock is held.
            TqMachineRecord record(rm);
            Element* e = &record;
            ok = tq_route_item(s, e);
            rm->readUnlock(fn);
        }
        if (m) m->rel_ref(fn);
        if (!ok) return 0;
    }
    return 1;
}

namespace {

// Whether the daemon counts the machine: current in the configuration and
// seen since; the caller may hold the machine's lock.
bool currentAndSeen(ResMgrMachine* m) {
    // Takes no lock, which lets callers use it inside their own hold of the machine. It is false
    // for a null machine or without a daemon.
    ResMgrDaemon* d = daemon();
    return m && d && m->isCurrent(d->configGeneration()) && (m->flags() & ResMgrMachine::SEEN);
}

} // namespace

int QueryMachines::admitMachine(ResMgrMachine* m) {
    static const char* fn = TQ_FUNC;
    // For flags other than exactly QUERY_ALL the names collected in the router decide; a query for
    // all also requires the machine to be current and seen.
    if (queryFlags != QUERY_ALL) return router_.enableRoute(m);
    m->readLock(fn);
    bool ok = currentAndSeen(m);
    if (!ok)
        dprintfx(D_DAEMON, "QueryMachines: machine %s is not sent (flags 0x%x, in the configuration: %d)\n",
                 m->name().c_str(), m->flags(), daemon() ? m->isCurrent(daemon()->configGeneration()) : 0);
    m->readUnlock(fn);
    return ok ? 1 : 0;
}

// Applies the same test as admitMachine to the record being encoded, but without locking, as
// route_machines already holds the machine's read lock then. Elements that are no machines pass.
int QueryMachines::enableRoute(Element* element) {
    if (!element || element->sub_type() != TQ_TYPE_MACHINE) return 1;
    auto* rec = dynamic_cast<TqMachineRecord*>(static_cast<Context*>(element));
    auto* m = rec ? dynamic_cast<ResMgrMachine*>(rec->machine()) : nullptr;
    if (queryFlags != QUERY_ALL) return router_.enableRoute(m);
    return currentAndSeen(m) ? 1 : 0;
}

void QueryMachines::do_command() {
    static const char* fn = TQ_FUNC;
    dprintfx(D_DAEMON, "Got Query machines command\n");
    TqStream* s = stream();
    QueryParms* parms = s ? receiveParms(*s) : nullptr;
    if (!parms) {
        dprintfx(D_ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        setStatus(0);
        return;
    }
    // Called here for proven_ and userName, on which the ending integer depends.
    initialize_for_usercommand(parms);
    hostList = parms->hosts;
    queryFlags = parms->queryFlags;
    tqwire::encode(*s);
    s->setRouteFlag(TQ_ROUTE_RM_MACHINE_ANSWER);
    if (queryFlags & QUERY_ALL) {
        router_.routeAll(true);
        if (TqConfig* config = queryConfig()) {
            std::vector<TqMachineGroup*> groups;
            for (TqStanza* st : config->stanzas().of(TQ_STANZA_MACHINE_GROUP))
                if (auto* g = dynamic_cast<TqMachineGroup*>(st)) groups.push_back(g);
            // Sorting by group name makes the order of the answer independent of the order in
            // which the stanzas are kept.
            std::sort(groups.begin(), groups.end(),
                      [](TqMachineGroup* a, TqMachineGroup* b) { return a->name() < b->name(); });
            for (TqMachineGroup* g : groups) router_.addMachineGroup(g);
            dprintfx(D_DAEMON, "QueryMachines: %zu machine groups name %zu machines\n", groups.size(),
                     router_.names().size());
        }
    } else if (queryFlags & QUERY_HOST) {
        for (int i = 0; i < hostList.size(); ++i) {
            Machine* m = Machine::find_machine(hostList[i].c_str(), 1);
            // Hosts that no machine is known for are left out of the answer without an error.
            if (!m) continue;
            if (auto* rm = dynamic_cast<ResMgrMachine*>(m)) {
                dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", fn, rm->name().c_str());
                rm->readLock(fn);
                dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", fn, rm->name().c_str());
                // The machine's own name is added, not the text of the request, so that the later
                // look-up and comparison start from the same name.
                if (currentAndSeen(rm)) router_.addHost(rm->name().c_str());
                rm->readUnlock(fn);
                dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, rm->name().c_str());
            }
            m->rel_ref(fn);
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    }
    // With an unknown query type the router has no names, so nothing is sent but the ending
    // integer. After a failed send the ending integer is left out too.
    if (!router_.route_machines(*s, [this](ResMgrMachine* m) { return admitMachine(m); })) {
        dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
        setStatus(0);
    } else {
        send_ending_integer();
    }
    s->setRouteFlag(0);
    parms->rel_ref("QueryParms");
}

// ---- regions -----------------------------------------------------------------------------------

void QueryRegions::do_command() {
    dprintfx(D_DAEMON, "Got Query regions command\n");
    TqStream* s = stream();
    QueryParms* parms = s ? receiveParms(*s) : nullptr;
    if (!parms) {
        dprintfx(D_ALWAYS, "QueryRegions cannot receive QueryParms.\n");
        setStatus(0);
        return;
    }
    initialize_for_usercommand(parms);
    queryFlags = parms->queryFlags;
    tqwire::encode(*s);
    s->setRouteFlag(TQ_ROUTE_RM_REGION_ANSWER);
    if (queryFlags & QUERY_ALL) {
        std::vector<TqRegion*> regions;
        // Each region gets its own reference before the cluster's is given back, so the regions
        // stay usable while they are sent without it.
        if (TqCluster* c = TqConfig::thisCluster()) {
            for (TqStanza* st : c->members())
                if (auto* r = dynamic_cast<TqRegion*>(st)) {
                    r->get_ref("QueryRegions");
                    regions.push_back(r);
                }
            c->rel_ref("QueryRegions");
        }
        bool failed = false;
        // The loop goes on after a failure, without sending, because each region's reference still
        // has to be released.
        for (TqRegion* r : regions) {
            if (!failed) {
                std::string name;
                r->get_name(name);
                dprintfx(D_DAEMON, "tqrstatus: send region %s\n", name.c_str());
                Element* e = r;
                if (!tq_route_item(*s, e)) {
                    dprintfx(D_ALWAYS, "Cannot send region %s\n", name.c_str());
                    setStatus(0);
                    s->setRouteFlag(0);
                    failed = true;
                }
            }
            r->rel_ref("QueryRegions");
        }
        dprintfx(D_ALWAYS, "tqrstatus: All regions sent\n");
    } else {
        dprintfx(D_ALWAYS, "Unknown query regions command type\n");
    }
    send_ending_integer();
    s->setRouteFlag(0);
    parms->rel_ref("QueryParms");
}

// ---- registered hosts -----------------------------------------------------------------------------

void MachineListFunctor::operator()(TqMachine* m) {
    if (!m) return;
    // Inserting at the front leaves the machines in the reverse of the order visited. The list
    // does not stand in for a reference, so one is taken under the name that do_command later
    // releases.
    list_->insert_first(m);
    m->get_ref("void MachineListFunctor::operator()(TqMachine*)");
}

void QueryRegisteredHostsInboundTransaction::do_command() {
    static const char* fn = "virtual void QueryRegisteredHostsInboundTransaction::do_command()";
    dprintfx(D_TRANSNAME, "@@@ QueryRegisteredHosts transaction received from %s\n", peerName(peer()));
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    // This query uses no parameters, so the rest of the request is skipped before the stream turns
    // to encoding.
    tqwire::skipRecord(*s);
    tqwire::encode(*s);
    TqConfig* config = queryConfig();
    std::shared_ptr<const MasterConfigData> master = config ? config->masterConfig() : nullptr;
    // Without a configuration database nothing is sent and the status is left alone. No machine
    // has been collected yet, so there is nothing to release.
    if (!master || !(master->sourceFlags & TQ_SOURCE_DATABASE)) {
        dprintfx(D_ALWAYS,
                 "%s: Configuration host %s queried registered machine list but config database is not in use\n", fn,
                 peerName(peer()));
        return;
    }
    // The hosts registered in the configuration database (this build keeps
    // no database: the list starts empty), then every configured machine of
    // the machine groups not in it yet.
    Vector<string> hosts{0, 5};
    UiList<TqMachine> collected;
    MachineListFunctor collect(&collected);
    for (TqStanza* st : config->stanzas().of(TQ_STANZA_MACHINE_GROUP))
        if (auto* g = dynamic_cast<TqMachineGroup*>(st)) g->traverseMemberMachines(collect, TqMachineGroup::NO_LOCK);
    UiList<TqMachine>::cursor_t cur = nullptr;
    for (TqMachine* m = collected.next(cur); m; m = collected.next(cur)) {
        // A machine in two groups is collected twice but enters hosts once, compared by name.
        if (listHas(hosts, m->name().c_str())) continue;
        dprintfx(D_CONFIG, "Merging configured host %s to registered hosts\n", m->name().c_str());
        hosts.insert(m->name());
    }
    dprintfx(D_CONFIG, "Registered hostlist size =%d\n", hosts.size());
    for (int i = 0; i < hosts.size(); ++i)
        dprintfx(D_CONFIG, "Found registered host[%d]=%s in list\n", i, hosts[i].c_str());
    if (!tq_route_item(*s, static_cast<GenericVector&>(hosts))) {
        dprintfx(D_ALWAYS, "%s: unable to send the registered host list to %s\n", fn, peerName(peer()));
        setStatus(0);
    } else if (getStatus()) {
        int ok = tqwire::endRecord(*s);
        setStatus(ok ? 1 : 0);
        if (!ok) dprintfx(D_DAEMON, "%s: unable to send endofrecord\n", fn);
    }
    // The second walk goes over collected, not hosts, so the references of the repeated machines
    // are released as well. It comes before destroy, which takes the list apart.
    cur = nullptr;
    for (TqMachine* m = collected.next(cur); m; m = collected.next(cur))
        m->rel_ref("void MachineListFunctor::operator()(TqMachine*)");
    collected.destroy();
}
