// Scheduler registrations and events: the "scheduler_registrations" spool
// file, RegisterScheduler (202), EventQueueDisabled (225), RmApiEvent (203),
// the daemon's own registration and the registration list to the schedds
// (210).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrManagers.h"
#include "resmgr/ResMgrTransactions.h"
#include "tqrapi/containers/ListSupport.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetStream.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// The texts are matched by position, so their order has to follow the fields of
// SpoolListFile::Texts. Two swapped entries would still compile and log the wrong message.
const SpoolListFile::Texts kRegistrationTexts = {
    "rmdSchedulerRegistrationManager::openFile() LOCK: ",
    "rmdSchedulerRegistrationManager::closeFile() LOCK: ",
    "Scheduler registration file is new and will be initialized to contain no registrations.\n",
    "Loading scheduler registrations.\n",
    "Saving scheduler registrations.\n",
    "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing version\n",
    "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing registrations\n",
    "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing version\n",
    "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing registrations\n",
};

const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown address"; }

} // namespace

// ---- the spool file ------------------------------------------------------------

rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager()
    : SchedulerRegistrationManager(TQ_KIND_RESMGR),
      spool_("/tmp/spool"),
      file_("scheduler_registrations", kRegistrationTexts) {
    // The file object is told the directory separately from spool_, here and in spoolDirectory().
    // Both have to change together, or path() would no longer agree with the directory kept here.
    file_.directory(spool_.c_str());
}

rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() = default;

void rmdSchedulerRegistrationManager::spoolDirectory(const string& dir) {
    spool_ = dir;
    file_.directory(dir.c_str());
}

std::string rmdSchedulerRegistrationManager::path() const { return file_.path(); }

int rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations(ContextList<SchedulerRegistration>& into) {
    return file_.load(into) ? 1 : 0;
}

int rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
    return file_.save(list) ? 1 : 0;
}

bool rmdSchedulerRegistrationManager::reread() {
    ContextList<SchedulerRegistration> read;
    // The temporary list holds its elements by reference and does not delete them, so the
    // registrations read can pass into the list in memory and outlive this one.
    read.referenceElements = true;
    read.deleteElements = 0;
    // The list in memory is replaced only after a complete load. When the load fails it stays as
    // it was and the caller gets false.
    if (!doLoadSchedulerRegistrations(read)) return false;
    replaceSchedulerRegistrations(read);
    return true;
}

void rmdSchedulerRegistrationManager::printSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
    UiList<SchedulerRegistration>::cursor_t cur = nullptr;
    while (SchedulerRegistration* r = list.list.next(cur))
        dprintfx(D_DAEMON, "Scheduler <id=\"%s\", hostname=\"%s\", port=%d>\n", r->schedulerId.c_str(), r->host.c_str(),
                 r->port);
}

int rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
    bool created = false;
    if (!file_.open(&created)) {
        dprintfx(D_ALWAYS, "loadSchedulerRegistration() ERROR - Stream is not available.\n");
        return -1;
    }
    if (created) {
        dprintfx(D_DAEMON, "Scheduler registration file is new and will be initialized to contain no registrations.\n");
        // A file just created holds no list yet. The memory list is emptied and saved at once, so
        // the next open finds a version and an empty list to read. An existing file is read
        // instead, and its contents take the place of the list in memory.
        destroySchedulerRegistrations();
        doSaveSchedulerRegistrations(registrations());
    } else {
        reread();
    }
    printSchedulerRegistrations(registrations());
    file_.close();
    return 0;
}

// Returns 0 once the registration is in the file and in memory, else -1. The caller holds the
// registrations lock, which covers the list in memory, while the open file covers the exchange
// with other processes. From the reread to the save the file stays open, so both work on the same
// contents.
int rmdSchedulerRegistrationManager::persistSchedulerRegistration(SchedulerRegistration* r) {
    if (!r) return -1;
    bool created = false;
    if (!file_.open(&created)) {
        dprintfx(D_ALWAYS, "addSchedulerRegistration() ERROR - Stream is not available.\n");
        return -1;
    }
    // What another process (a resource manager sharing the spool) wrote
    // since is kept.
    if (!created) reread();
    // The list as it will be saved: the one in memory changes only once the
    // file holds it.
    ContextList<SchedulerRegistration> next;
    next.referenceElements = true;
    next.deleteElements = 0;
    UiList<SchedulerRegistration>::cursor_t cur = nullptr;
    // An entry with the same id is left out and the new one goes to the end, so an id occurs once.
    // With A, B and C stored, registering B again gives A, C and the new B.
    while (SchedulerRegistration* e = registrations().list.next(cur))
        if (strcmpx(e->schedulerId.c_str(), r->schedulerId.c_str()) != 0) next.insert_last(e);
    next.insert_last(r);
    const int saved = doSaveSchedulerRegistrations(next);
    // When the save fails, the list in memory is left without the new registration and the caller
    // learns of it by -1. The file is closed on either outcome.
    if (saved) replaceSchedulerRegistrations(next);
    file_.close();
    return saved ? 0 : -1;
}

int rmdSchedulerRegistrationManager::unpersistSchedulerRegistration(const string& id) {
    bool created = false;
    if (!file_.open(&created)) {
        dprintfx(D_ALWAYS, "removeSchedulerRegistration() ERROR - Stream is not available.\n");
        return -1;
    }
    if (!created) reread();
    // The id is looked up after the reread, so a registration written by another process can be
    // removed too. The result has three values: 1 for removed, 0 for an id that is not registered,
    // which leaves the file unwritten, and -1 when the file cannot be opened or saved.
    if (!getSchedulerRegistration(id)) {
        file_.close();
        return 0;
    }
    ContextList<SchedulerRegistration> next;
    next.referenceElements = true;
    next.deleteElements = 0;
    UiList<SchedulerRegistration>::cursor_t cur = nullptr;
    while (SchedulerRegistration* e = registrations().list.next(cur))
        if (strcmpx(e->schedulerId.c_str(), id.c_str()) != 0) next.insert_last(e);
    const int saved = doSaveSchedulerRegistrations(next);
    if (saved) replaceSchedulerRegistrations(next);
    file_.close();
    return saved ? 1 : -1;
}

// ---- the daemon's own registration and the list to the schedds -----------------

int ResMgrDaemon::passRegistrationOn(SchedulerRegistration* r, int action) {
    static const char* fn = TQ_FUNC;
    const int generation = configGeneration();
    std::vector<ResMgrMachine*> targets;
    // The walk only picks the targets: machines of the current configuration whose connected flag
    // is set. Each is tested under its read lock and kept with a reference. The transactions are
    // queued after the walk, so queueToSchedd does not run inside it.
    Machine::machineNamePath([&](Machine* m) {
        auto* rm = dynamic_cast<ResMgrMachine*>(m);
        if (!rm) return;
        dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", fn, m->name().c_str());
        rm->readLock(fn);
        dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", fn, m->name().c_str());
        const bool send = rm->isCurrent(generation) && (rm->flags() & ResMgrMachine::CONNECTED) != 0;
        rm->readUnlock(fn);
        dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
        if (send) {
            m->get_ref(fn);
            targets.push_back(rm);
        }
    });
    int queued = 0;
    for (ResMgrMachine* m : targets) {
        // Each target gets a transaction of its own, all carrying the same registration and
        // action. It is handed to queueToSchedd and not touched here again. The machine's
        // reference is released after the queueing.
        auto* tx = new SchedulerRegistrationOutboundTransaction();
        tx->addSchedulerRegistration(r);
        tx->action(action);
        queueToSchedd(m, tx);
        ++queued;
        m->rel_ref(fn);
    }
    return queued;
}

// ---- RegisterScheduler (202) ----------------------------------------------------------

namespace {

// The user that the request proves: the peer of the Unix socket, else the
// credential over the parameters.  Empty when none is proven.
std::string provenUser(TqStream& s, RmRegistrationParms& parms, uid_t* uidOut) {
    uid_t uid = 0;
    long peer = s.peerUid();
    // Zero is a valid uid, so only a negative value means that the socket proves no peer. The
    // credential in the parameters is examined only in that case, and a refused one gives the
    // empty name.
    if (peer >= 0) {
        uid = static_cast<uid_t>(peer);
    } else {
        std::string why;
        if (tq_cmdparms_user(&parms, &uid, &why) != 0) {
            dprintfx(D_ALWAYS, "RegisterScheduler: the requester's credential is refused: %s\n", why.c_str());
            return "";
        }
    }
    struct passwd pw, *res = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with a null result for a uid that has no entry, so both are tested. The
    // name points into the local buffer and is returned as a string of its own. The uid is stored
    // only when a name was found.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_name) return "";
    if (uidOut) *uidOut = uid;
    return res->pw_name;
}

} // namespace

void RmRegistrationInboundTransaction::do_command() {
    static const char* fn = "virtual void RmRegistrationInboundTransaction::do_command()";
    dprintfx(D_DAEMON, "Got register for events command\n");
    dprintfx(D_TRANSNAME, "@@@ RmRegistrationCmd\n");
    TqStream* s = stream();
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!s) {
        setStatus(0);
        return;
    }
    // The answer starts as a failure, so the paths that only log, such as parameters or
    // registration data that cannot be read, need not set it.
    ack_ = FAILED;
    std::unique_ptr<RmRegistrationParms> parms(RmRegistrationParms::createNew());
    SchedulerRegistration* reg = SchedulerRegistration::createNew();
    // This reference keeps the registration alive to the end of the method. It is still needed
    // after the registrations lock is released, for the event and for the list sent to the
    // schedds.
    reg->get_ref(fn);
    bool registering = false;
    tqwire::decode(*s);
    Element* target = parms.get();
    const int got = Element::route_decode(*s, target);
    // The decoder is given the prepared parameters, but may leave another record in the pointer.
    // Only such a foreign record is released here; the parameters belong to the unique_ptr, and
    // releasing them too would free them twice.
    if (target != parms.get()) {
        // Another record came in its place.
        if (target) tq_release_element(target);
        target = nullptr;
    }
    if (!got || !target || !parms->verify_content()) {
        dprintfx(D_ALWAYS, "Could not receive registration parms, errno=%d.\n", errno);
    } else if (!reg->routeFastPath(*s)) {
        dprintfx(D_ALWAYS, "Could not receive registration data, errno=%d.\n", errno);
    } else {
        userName = parms->userName;
        uid_t proven = 0;
        const std::string user = provenUser(*s, *parms, &proven);
        // Action 0 registers and any other value unregisters. The choice also decides, at the end,
        // which action the schedds are told.
        registering = parms->action == 0;
        // The claimed name must equal the proven one, and a claimed uid must agree as well. A
        // negative uid claims nothing: with a proven uid of 501, a claim of 501 or -1 passes and a
        // claim of 502 is refused.
        if (user.empty() || user != parms->userName.c_str() ||
            (parms->uid >= 0 && static_cast<uid_t>(parms->uid) != proven)) {
            dprintfx(D_ALWAYS, "%s User %s(%d) is not valid on this host.\n", fn, parms->userName.c_str(), parms->uid);
            ack_ = USER_NOT_VALID;
        } else if (!d || std::find(d->params().administrators.begin(), d->params().administrators.end(), user) ==
                             d->params().administrators.end()) {
            dprintfx(D_ALWAYS, "%s User %s(%d) is not a Talvoren administrator.\n", fn, user.c_str(), parms->uid);
            ack_ = NOT_ADMINISTRATOR;
        } else if (registering) {
            // The empty id is the resource manager's own registration at
            // every schedd; a scheduler registered under it would replace it.
            if (reg->schedulerId.empty() || reg->host.empty() || reg->port <= 0 || reg->port > 65535) {
                dprintfx(D_ALWAYS,
                         "%s A scheduler registration needs an id, a host name and a port; \"%s\" on %s, "
                         "port %d is refused.\n",
                         fn, reg->schedulerId.c_str(), reg->host.c_str(), reg->port);
                ack_ = FAILED;
            } else {
                // Time and flag are set here, replacing what the sender put in the record.
                // EventQueueDisabled relies on both: it compares the time to recognise an older
                // registration and acts only while the flag is not 0.
                reg->registrationTime = static_cast<int>(time(nullptr));
                reg->flags = 1;
                dprintfx(D_DAEMON, "Registering scheduler id=%s, hostname=%s, port=%d, registration_time=%d\n",
                         reg->schedulerId.c_str(), reg->host.c_str(), reg->port, reg->registrationTime);
                rmdSchedulerRegistrationManager& m = d->registrations();
                // The lock is held for the change of the list and file, released while the event
                // is filled from the machine walk, and taken again to queue it. The walk thus
                // never runs under the registrations lock.
                m.lock().p(fn, "scheduler_registrations");
                const int rc = m.persistSchedulerRegistration(reg);
                m.lock().v(fn, "scheduler_registrations");
                if (rc != 0) {
                    dprintfx(D_ALWAYS,
                             "%s The registration of scheduler \"%s\" cannot be written to %s; it is not "
                             "made.\n",
                             fn, reg->schedulerId.c_str(), m.path().c_str());
                    ack_ = FAILED;
                } else {
                    dprintfx(D_DAEMON, "%s Send TQR_ALL_MACHINES_EVENT.\n", fn);
                    auto* ev = new AllMachinesRmEvent;
                    ev->schedulerId = reg->schedulerId;
                    // Each name is stored at the index equal to the current size, so the names
                    // follow one another: the first at 0, the next at 1.
                    Machine::machineNamePath([&](Machine* mach) { ev->machines[ev->machines.size()] = mach->name(); });
                    m.lock().p(fn, "scheduler_registrations");
                    m.queueEvent(ev);
                    m.lock().v(fn, "scheduler_registrations");
                    ack_ = DONE;
                }
            }
        } else {
            rmdSchedulerRegistrationManager& m = d->registrations();
            m.lock().p(fn, "scheduler_registrations");
            // The three results become three answers: 0 is an id that was not registered, a
            // negative value means the removal could not be saved, and 1 is done. No event is
            // queued for a removal.
            const int rc = m.unpersistSchedulerRegistration(reg->schedulerId);
            m.lock().v(fn, "scheduler_registrations");
            if (rc == 0) {
                dprintfx(D_ALWAYS,
                         "%s Request to unregister scheduler failed. Scheduler ID \"%s\" is not registered.\n", fn,
                         reg->schedulerId.c_str());
                ack_ = NOT_REGISTERED;
            } else if (rc < 0) {
                dprintfx(D_ALWAYS, "%s The removal of scheduler \"%s\" cannot be written to %s; it stays registered.\n",
                         fn, reg->schedulerId.c_str(), m.path().c_str());
                ack_ = FAILED;
            } else {
                ack_ = DONE;
            }
        }
    }
    // Every path after the first decode arrives here, so a refused or unreadable request is
    // answered too, with the value left in ack_.
    tqwire::encode(*s);
    int ack = ack_;
    if (!tqwire::routeInt(*s, ack) || !tqwire::endRecord(*s)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);
        setStatus(0);
    }
    // The schedds are told only after a change that was saved, and after the requester has been
    // answered. A failed send does not stop this, because the registration has already changed.
    if (ack_ == DONE && d)
        d->passRegistrationOn(reg, registering ? SchedulerRegistrationOutboundTransaction::REGISTERED
                                               : SchedulerRegistrationOutboundTransaction::UNREGISTERED);
    reg->rel_ref(fn);
}

// ---- EventQueueDisabled (225) ------------------------------------------------------------

void EventQueueDisabledInboundTransaction::do_command() {
    static const char* fn = "virtual void EventQueueDisabledInboundTransaction::do_command()";
    dprintfx(D_TRANSNAME, "@@@ EventQueueDisabledInboundTransaction transaction received from %s\n", peerName(peer()));
    TqStream* s = stream();
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    if (!registration.routeFastPath(*s)) {
        dprintfx(D_ALWAYS, "%s: unable to receive scheduler_registration data\n", fn);
        setStatus(0);
        return;
    }
    if (!d) return;
    rmdSchedulerRegistrationManager& m = d->registrations();
    m.lock().p(fn, "scheduler_registrations");
    // The stored registration is looked up, compared and changed under one hold of the lock,
    // because the pointer belongs to the list. A report counts only if the stored time is not
    // later: stored 100 and reported 100 is acted on, while stored 120 means the scheduler has
    // registered again since, and the report is ignored.
    SchedulerRegistration* stored = m.getSchedulerRegistration(registration.schedulerId);
    if (!stored) {
        if (!registration.schedulerId.empty())
            dprintfx(D_ALWAYS,
                     "ERROR: EventQueueDisabledInboundTransaction::do_command(): Scheduler registration \"%s\" is "
                     "not found in RMD. Possibly, RMD spool is not on NFS.\n",
                     registration.schedulerId.c_str());
    } else if (stored->registrationTime <= registration.registrationTime && stored->flags != 0) {
        dprintfx(D_ALWAYS,
                 "EventQueueDisabledInboundTransaction::do_command(): Starting ResourceMananagerUpRmEvent "
                 "to re-establish contact.\n");
        auto* ev = new ResourceManagerUpRmEvent;
        ev->schedulerId = stored->schedulerId;
        // The event is still used by this method after it is created, so a reference is held
        // across queueEvent and dropped afterwards. The queue then decides how long the event
        // lives.
        ev->get_ref(fn);
        m.queueEvent(ev, *stored);
        ev->rel_ref(fn);
        // Clearing the flag makes a repeated report for this registration do nothing. A new
        // registration sets it to 1 again. The change is made in memory only; the file is not
        // saved here.
        stored->flags = 0;
        dprintfx(D_ALWAYS,
                 "EventQueueDisabledInboundTransaction::do_command(): Event queue for scheduler %s on %s has been "
                 "disabled.\n",
                 stored->schedulerId.c_str(), stored->host.c_str());
    }
    m.lock().v(fn, "scheduler_registrations");
}

// ---- RmApiEvent (203) ------------------------------------------------------------------

bool RmdEventInboundTransaction::eventType(int type) {
    // The event types are taken as one range, both ends included, with the job key set excluded
    // because its number lies inside it. A type added within the range is accepted without a
    // change here.
    return type >= TQ_TYPE_ADD_JOB_EVENT && type <= TQ_TYPE_MACHINE_UPDATE_ADAPTER_EVENT && type != TQ_TYPE_JOB_KEY_SET;
}

void RmdEventInboundTransaction::do_command() {
    static const char* fn = "virtual void RmdEventInboundTransaction::do_command()";
    dprintfx(D_DAEMON, "Receiving RM API event\n");
    TqStream* s = stream();
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    int type = 0;
    if (!tqwire::routeInt(*s, type)) {
        dprintfx(D_ALWAYS, "%s: unable to receive event type\n", fn);
        setStatus(0);
        return;
    }
    // Only an event is made from what the sender names: any other record
    // type (a job key set, a machine ...) is refused before it is built.
    RmEvent* ev = nullptr;
    if (eventType(type)) {
        Context* c = Context::allocate_context(type);
        // The cast confirms that the allocated object really is an event. Any other object is
        // deleted directly, since no reference has been taken on it yet.
        ev = dynamic_cast<RmEvent*>(c);
        if (!ev) delete c;
    }
    if (!ev) {
        dprintfx(D_ALWAYS, "%s: unable to receive event data\n", fn);
        dprintfx(D_ALWAYS, "%s: %d is no event type.\n", fn, type);
        setStatus(0);
        return;
    }
    // From here on the event is held by this reference, and each way out releases it instead of
    // deleting the event.
    ev->get_ref(fn);
    if (!ev->routeFastPath(*s)) {
        dprintfx(D_ALWAYS, "%s: unable to receive event data\n", fn);
        ev->rel_ref(fn);
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    int zero = 0;
    // The acknowledgement, a zero, goes out before the event is applied, so it tells the sender
    // that the event was received and not what became of it. If it cannot be sent, the event is
    // dropped without being applied.
    if (!tqwire::routeInt(*s, zero) || !tqwire::endRecord(*s)) {
        dprintfx(D_DAEMON, "%s: unable to send the ack for the resource manager event data\n", fn);
        ev->rel_ref(fn);
        setStatus(0);
        return;
    }
    // The store gets the sender's name along with the event, or null when the peer is unknown.
    // Without a daemon the event has been acknowledged but changes nothing.
    if (d) d->apiStore().apply(*ev, peer() ? peer()->name().c_str() : nullptr);
    dprintfx(D_DAEMON, "%s: received event %s\n", fn, ev->eventName());
    ev->rel_ref(fn);
}
