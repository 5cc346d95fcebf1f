/*
 * Decides which machine of an ordered candidate list runs a manager role, with one FailoverRole
 * object for each role. setup finds this machine's place in the list: the first entry is the
 * primary and starts out active, a later one is an alternate in stand-by. From then on tick drives
 * both sides: an active machine sends heartbeats to the candidates below it, and a stand-by one
 * checks those above it and takes over when they fall silent. Messages from other masters come in
 * through heartbeat, notify, request and retiring, and can make an active alternate step back.
 * Entry points such as these take lock_, while the helpers ending in Locked expect it to be held.
 */
#include "master/Failover.h"

#include <cmath>

#include "master/MasterParams.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TransAction.h"

namespace {

// Rows are looked up by role number, and kTexts and the table in sendLocal by the row's kind, so
// all three must keep the same order. The role bits differ in every row, so the results of setup
// for several roles can be combined in one word.
const FailoverRoleSpec kSpecs[FAILOVER_ROLES] = {
    {FAILOVER_CM,
     TQ_DAEMON_CM,
     66,
     67,
     68,
     69,
     70,
     TQ_KIND_CM,
     0x1,
     0x40,
     0xEF583C1Au,
     "CM",
     "central manager",
     "Central Manager",
     "Talvo_CM",
     40,
     42,
     "Central manager recovery took place",
     "Alternate central manager returned to stand-by state",
     "CMtimeout",
     "CMnotify",
     "CMheartbeat",
     "CMrequest",
     "CMretiring"},
    {FAILOVER_RESD,
     TQ_DAEMON_RESMGR,
     192,
     193,
     194,
     195,
     196,
     TQ_KIND_RESMGR,
     0x800,
     0x1000,
     0xE0C3C6F7u,
     "RESD",
     "resource manager",
     "Resource Manager",
     "Talvo_RESD",
     50,
     52,
     "Resource manager recovery took place",
     "Alternate resource manager returned to stand-by state",
     "RESDtimeout",
     "RESDnotify",
     "RESDheartbeat",
     "RESDrequest",
     "RESDretiring"},
    {FAILOVER_REGMGR,
     TQ_DAEMON_REGMGR,
     197,
     189,
     198,
     199,
     200,
     TQ_KIND_REGMGR,
     0x200,
     0x400,
     0x3AD5F53Eu,
     "REGMGR",
     "region manager",
     "Region Manager",
     "Talvo_RegMgr",
     49,
     51,
     "Region manager recovery took place",
     "Alternate region manager returned to stand-by state",
     "RegMgrtimeout",
     "RegMgrnotify",
     "RegMgrheartbeat",
     "RegMgrrequest",
     "RegMgrretiring"},
};

// The texts in which the three roles differ beyond their names.
struct RoleTexts {
    const char* primary;     // "Primary CM machine is %s\n"
    const char* alternate;   // "%s is an alternate CM machine \n"
    const char* listName;    // "cmr_list"
    const char* checkDue;    // the timer's check line
    const char* lowerNotify; // the fan-out line to a lower candidate
    const char* notifyTag;   // "CM_NOTIFY"
    const char* retiringTag; // "CM_retiring"
    const char* requestTag;  // "CM_REQUEST"
    const char* retiringOut; // "CM_RETIRING"
    const char* enterName;   // "enter_CM_state"
    const char* exitName;    // "exit_CM_state"
};

// The primary, alternate and lowerNotify texts are used as format strings: the first two take one
// name, the third takes the notified machine and then the manager. A changed text must keep these
// %s places and their order.
const RoleTexts kTexts[FAILOVER_ROLES] = {
    {"Primary CM machine is %s\n", "%s is an alternate CM machine \n", "cmr_list", "Checking for heartbeat.\n",
     "Notifying %s, that central manager is %s\n", "CM_NOTIFY", "CM_retiring", "CM_REQUEST", "CM_RETIRING",
     "enter_CM_state", "exit_CM_state"},
    {"Primary RESD machine is %s\n", "%s is an alternate RESD machine \n", "resdr_list",
     "Checking for resource manager heartbeat.\n", "Notifying %s, resource manager is %s\n", "RESD_NOTIFY",
     "resd_retiring", "RESD_REQUEST", "RESD_RETIRING", "enter_RESD_state", "exit_RESD_state"},
    {"Primary Region Manager machine is %s\n", "%s is an Alternate Region Manager machine \n", "regmgrr_list",
     "Checking for heartbeat.\n", "Notifying %s, region manager is %s\n", "REGMGR_NOTIFY", "REGMGR_retiring",
     "REGMGR_REQUEST", "REGMGR_RETIRING", "enter_RegMgr_state", "exit_RegMgr_state"},
};

template <class... A>
std::string fmt(const char* f, A... a) {
    return ::string::format(f, a...).c_str();
}

// Heads the mails about takeovers and failures; the text below it heads the mail about a return to
// stand-by.
const char* kProblem = "Talvoren Problem\n";
const char* kInformation = "Talvoren Information\n";

} // namespace

// A role outside the table gets the first row, so -1 yields the central manager's.
const FailoverRoleSpec& failoverRoleSpec(int role) { return kSpecs[role < 0 || role >= FAILOVER_ROLES ? 0 : role]; }

void FailoverTimer::IntervalAction() { role_->tick(); }

FailoverRole::FailoverRole(int role, FailoverHost* host) : spec_(failoverRoleSpec(role)), host_(host), timer_(this) {}

// Stops the timer first, because its action calls tick on this object.
FailoverRole::~FailoverRole() { timer_.stop(); }

// Builds the role afresh from the host's current configuration and returns its bits: the primary
// bit, the alternate bit, or 0 when this machine has no part in the role. It neither starts the
// primary's daemon nor sets the timer period for the new role; armTimer does the latter and relies
// on the bits set here.
unsigned FailoverRole::setup() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const RoleTexts& t = kTexts[spec_.kind];
    const int role = spec_.kind;
    // An alternate still active (it took the role over again since it was
    // asked to hand it back) hands it back now: its daemon must not run on
    // in stand-by.
    if (state_ == ACTIVE && (bits_ & spec_.alternateBit)) exitLocked(0);
    state_ = NONE;
    own_ = 0;
    current_ = 0;
    bits_ = 0;
    interval_ = host_->failoverHeartbeatInterval(role);
    timeout_ = host_->failoverTimeout(role);
    std::vector<std::string> list;
    std::string region;
    if (!host_->failoverCandidates(role, &list, &region)) {
        if (spec_.kind == FAILOVER_REGMGR) dprintfx(D_ALWAYS, "No region definition.\n");
        return 0;
    }
    if (spec_.kind == FAILOVER_REGMGR) {
        region_ = region;
        dprintfx(D_ALWAYS, "This machine is in region %s.\n", region.c_str());
    }
    const std::string primary = list.empty() ? std::string() : list.front();
    lastKnown_ = primary;
    if (spec_.kind == FAILOVER_CM)
        dprintfx(D_ALWAYS, "CentralManager = %s\n", primary.c_str());
    else if (spec_.kind == FAILOVER_RESD)
        dprintfx(D_ALWAYS, "ResourceManager = %s\n", primary.c_str());
    else
        dprintfx(D_ALWAYS, "Primary region manager machine is %s\n", primary.c_str());
    host_->failoverRemoveRecord(role);
    const long now = host_->failoverNow();
    const std::string me = host_->failoverLocalName();
    primary_ = 0;
    // Only the first entry can be the primary. Names are compared through the host rather than as
    // plain strings, so its rules decide when two names mean the same machine.
    if (!primary.empty() && host_->failoverNameCompare(me, primary) == 0) {
        bits_ |= spec_.primaryBit;
        state_ = ACTIVE;
        stateTime_ = now;
        primary_ = 1;
        dprintfx(D_DAEMON, t.primary, primary.c_str());
    } else {
        for (const std::string& n : list) {
            if (host_->failoverNameCompare(me, n) != 0) continue;
            bits_ |= spec_.alternateBit;
            dprintfx(D_DAEMON, t.alternate, me.c_str());
            break;
        }
    }
    if (bits_ & spec_.alternateBit) {
        // An alternate whose daemon cannot be started would fail at takeover, so it loses its bit
        // here. Its state stays NONE, which makes tick do nothing for it.
        if (host_->failoverValidateDaemon(role) < 1) {
            if (spec_.kind != FAILOVER_REGMGR)
                dprintfx(D_ALWAYS, "%s is unable to serve as alternate %s\n", me.c_str(), spec_.roleText);
            host_->failoverErrorLog(spec_.errorId,
                                    fmt("%s is unable to serve as alternate %s", me.c_str(), spec_.roleTitle));
            host_->failoverMail(kProblem, fmt("Machine is unable to serve as an alternate %s", spec_.roleText), 5);
            bits_ &= ~spec_.alternateBit;
        } else {
            state_ = STANDBY;
            stateTime_ = now;
        }
    }
    list_.clear();
    for (size_t i = 0; i < list.size(); ++i) {
        RecoveryEntry e;
        e.name = list[i];
        // Every entry starts as just heard, so each candidate has a full timeout to send its first
        // heartbeat before it counts as silent.
        e.lastHeard = now;
        e.alive = 1;
        // The test for 0 keeps a later duplicate from replacing a position already found: in a, b,
        // b the machine b gets 1, not 2. A machine that is not in the list also ends with 0, so
        // own_ alone does not prove that it is the primary.
        if (host_->failoverNameCompare(me, list[i]) == 0 && own_ == 0) own_ = static_cast<int>(i);
        dprintfx(D_DAEMON, "Adding machine %s to %s\n", list[i].c_str(), t.listName);
        list_.push_back(e);
    }
    return bits_;
}

// period_ keeps the plain seconds, while the timer gets them scaled by the host's factor and
// rounded up. With a factor of 0.5, 3 seconds give 1.5 and so 2. A positive period never becomes
// 0, and a period of 0 or less is passed on as 0.
void FailoverRole::setPeriod(int seconds) {
    period_ = seconds;
    double ms = static_cast<double>(seconds) * host_->failoverMsPerSecond();
    int real = seconds > 0 ? static_cast<int>(std::ceil(ms)) : 0;
    if (seconds > 0 && real < 1) real = 1;
    timer_.update_interval(real);
}

// The primary wakes at the heartbeat interval and an alternate at the timeout. A machine with
// neither bit leaves the timer as it was.
void FailoverRole::armTimer() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (bits_ & spec_.primaryBit)
        setPeriod(interval_);
    else if (bits_ & spec_.alternateBit)
        setPeriod(timeout_);
}

void FailoverRole::stopTimer() { timer_.stop(); }

void FailoverRole::tick() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const long now = host_->failoverNow();
    timer_.now = now;
    dprintfx(D_DAEMON, "Entering %s at %d.\n", "virtual void FailoverTimer::IntervalAction()", static_cast<int>(now));
    if (state_ == STANDBY) {
        dprintfx(D_DAEMON, "In stand-by state, Last heartbeat check was at %d.\n", static_cast<int>(timer_.lastCheck));
        if (now - timer_.lastCheck >= timeout_) {
            dprintfx(D_DAEMON, "%s", kTexts[spec_.kind].checkDue);
            timer_.lastCheck = now;
            checkLocked(now);
        }
    }
    // Not an else branch: the check above may have made this machine active, and the active part
    // then runs in the same tick.
    if (state_ == ACTIVE) {
        dprintfx(D_DAEMON, "In active state, Last heartbeat was sent at %d.\n", static_cast<int>(timer_.lastSend));
        if (now - timer_.lastSend >= interval_) {
            dprintfx(D_DAEMON, "Queuing heartbeats.\n");
            timer_.lastSend = now;
            sendHeartbeats();
        }
    }
}

void FailoverRole::check(long now) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    checkLocked(now);
}

// Moves at most one step down the list for each call. With own_ 2, current_ 0 and both higher
// machines silent, the first call sets current_ to 1 and the next one takes over, so a nearer
// candidate gets its chance first.
void FailoverRole::checkLocked(long now) {
    // Only entries above this machine can be marked dead. Its own entry therefore stays alive, and
    // once current_ equals own_ the test below returns without another takeover. Silence of
    // exactly timeout_ already counts as dead.
    for (int p = 0; p < own_ && p < static_cast<int>(list_.size()); ++p)
        if (now - list_[p].lastHeard >= timeout_) list_[p].alive = 0;
    if (current_ < 0 || current_ >= static_cast<int>(list_.size()) || list_[current_].alive) return;
    dprintfx(D_ALWAYS, "NOT receiving heartbeat from %s %s\n", spec_.roleText, list_[current_].name.c_str());
    if (current_ + 1 == own_)
        enterLocked();
    else
        ++current_;
}

void FailoverRole::enter() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    enterLocked();
}

// Takes the role over: starts the daemon, records this machine as the manager, and makes its own
// entry the current one. The timer then changes from the timeout to the shorter or longer
// heartbeat interval, and the first heartbeats go out at once instead of waiting for the next
// tick.
void FailoverRole::enterLocked() {
    const std::string me = host_->failoverLocalName();
    dprintfx(D_ALWAYS, "Alternate %s %s will become an active %s\n", spec_.roleText, me.c_str(), spec_.roleText);
    host_->failoverErrorLog(
        spec_.errorId, fmt("Alternate %s %s will become an active %s.", spec_.roleTitle, me.c_str(), spec_.roleTitle));
    host_->failoverStartDaemon(spec_.kind);
    changeLastKnown(me);
    updateEntry(own_);
    setPeriod(interval_);
    sendHeartbeats();
    state_ = ACTIVE;
    stateTime_ = host_->failoverNow();
    host_->failoverMail(kProblem, spec_.recoveryBody, 20);
    if (spec_.kind == FAILOVER_CM) host_->failoverScheddQueryTimer(5000);
}

void FailoverRole::exit(int position) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    exitLocked(position);
}

// Steps back in favour of the candidate at position. A position outside the list changes nothing,
// so the role then stays active.
void FailoverRole::exitLocked(int position) {
    if (position < 0 || position >= static_cast<int>(list_.size())) return;
    const RoleTexts& t = kTexts[spec_.kind];
    const std::string me = host_->failoverLocalName();
    dprintfx(D_ALWAYS, "Alternate %s %s will return to stand-by state\n", spec_.roleText, me.c_str());
    if (spec_.kind == FAILOVER_CM)
        host_->failoverErrorLog(spec_.errorId,
                                fmt("Alternate %s %s will return to stand-by state", spec_.roleTitle, me.c_str()));
    const std::string target = list_[position].name;
    dprintfx(D_DAEMON, "Master::%s - about to send %s to %s\n", t.exitName, t.retiringOut, target.c_str());
    // Sent while the local daemon still runs; the receiving master handles it in retiring and may
    // recycle its own daemon.
    host_->failoverSendToMaster(spec_.kind, spec_.retiringCode, target, nullptr, false);
    state_ = STANDBY;
    stateTime_ = host_->failoverNow();
    // Makes the target current and counts it as heard now, so it gets a full timeout before a
    // check can take the role back from it.
    updateEntry(position);
    host_->failoverStopDaemon(spec_.kind);
    setPeriod(timeout_);
    host_->failoverMail(kInformation, spec_.standbyBody, 20);
    if (spec_.kind == FAILOVER_CM) host_->failoverScheddQueryTimer(0);
}

void FailoverRole::handBack() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A primary never hands back, as there is nobody above it; an alternate returns the role to
    // the first candidate.
    if (state_ == ACTIVE && (bits_ & spec_.alternateBit)) exitLocked(0);
}

// Sets current_ and renews the entry together, so the machine believed to be the manager does not
// start out with an old time stamp.
void FailoverRole::updateEntry(int position) {
    if (position < 0 || position >= static_cast<int>(list_.size())) return;
    current_ = position;
    list_[position].alive = 1;
    list_[position].lastHeard = host_->failoverNow();
}

// The host is told while lastKnown_ still holds the previous name, and the record is written last.
// The callers that react to another master follow this with sendLocal, as this method does not
// inform the local daemons.
void FailoverRole::changeLastKnown(const std::string& name) {
    host_->failoverManagerChanged(spec_.kind, name);
    lastKnown_ = name;
    dprintfx(D_ALWAYS, "Switching %s to %s\n", spec_.roleText, name.c_str());
    host_->failoverWriteRecord(spec_.kind, name);
}

// Gives the first match by the host's comparison, or -1 when the name is not a candidate.
int FailoverRole::find(const std::string& name) {
    for (size_t i = 0; i < list_.size(); ++i)
        if (host_->failoverNameCompare(list_[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

void FailoverRole::notify(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    notifyLocked(name);
}

// Accepts another machine as the manager, by rank. The primary ignores it, and an alternate
// ignores its own name and those below it. With own_ 2 and an active state, word from position 1
// makes this machine retire in favour of 1; in stand-by it only moves current_ up when the sender
// ranks higher. A name outside the list is still taken over and passed to the local daemons.
void FailoverRole::notifyLocked(const std::string& name) {
    dprintfx(D_DAEMON, "Received %s from machine = %s\n", kTexts[spec_.kind].notifyTag, name.c_str());
    if (bits_ & spec_.primaryBit) return;
    if (bits_ & spec_.alternateBit) {
        int p = find(name);
        if (p >= 0) {
            if (p >= own_) return;
            if (state_ == ACTIVE)
                exitLocked(p);
            else if (p < current_)
                updateEntry(p);
        }
    }
    changeLastKnown(name);
    sendLocal();
}

void FailoverRole::heartbeat(const std::string& sender) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const long now = host_->failoverNow();
    dprintfx(D_DAEMON, "Received heartbeat from machine = %s\n", sender.c_str());
    int p = find(sender);
    if (p < 0) return;
    // The old value is kept because only a change from dead to alive counts as news. Regular
    // heartbeats just renew the time, while the first one after a silence is treated like a
    // notification and can end this machine's active state.
    const int was = list_[p].alive;
    list_[p].alive = 1;
    list_[p].lastHeard = now;
    if (!was) notifyLocked(list_[p].name);
}

// Handles a local daemon's report that it could not reach the manager it knows. An outdated name
// is answered with the current one. If the name is right, the candidates are asked who is active,
// unless this machine is active and its daemon exists: then only a mail goes out, since asking
// others would not help.
void FailoverRole::timeout(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const char* role = spec_.roleText;
    dprintfx(D_DAEMON, "Received timeout on %s \"%s\"\n", role, name.c_str());
    if (name != lastKnown_) {
        dprintfx(D_DAEMON, "A daemon's %s \"%s\" does not match master's \"%s\"\n", role, name.c_str(),
                 lastKnown_.c_str());
        sendLocal();
    } else if (state_ == ACTIVE) {
        dprintfx(D_DAEMON, "This machine is an active %s\n", role);
        if (host_->failoverDaemonExists(spec_.kind)) {
            std::string body = fmt("A local Talvoren daemon was unable to connect to the %s on %s.\n", role,
                                   host_->failoverLocalName().c_str());
            host_->failoverMail(kProblem, body, 0);
            dprintfx(D_ALWAYS, "%s", body.c_str());
        } else {
            sendRequests();
        }
    } else {
        sendRequests();
    }
}

// Asks every candidate, not only the current one, since any of them may have taken over; those
// that are not active stay silent in request.
void FailoverRole::sendRequests() {
    const RoleTexts& t = kTexts[spec_.kind];
    dprintfx(D_DAEMON, "Sending %s to %d potential %ss\n", t.requestTag, static_cast<int>(list_.size()),
             spec_.roleText);
    for (const RecoveryEntry& e : list_) {
        dprintfx(D_DAEMON, "Sending %s request to %s\n", spec_.roleText, e.name.c_str());
        host_->failoverSendToMaster(spec_.kind, spec_.requestCode, e.name, nullptr, false);
    }
}

void FailoverRole::request(const std::string& requester) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Only the active machine answers, so the requester does not get an outdated name from one in
    // stand-by.
    if (state_ != ACTIVE) return;
    host_->failoverSendToMaster(spec_.kind, spec_.notifyCode, requester, &lastKnown_, false);
}

void FailoverRole::retiring(const std::string& sender) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    dprintfx(D_DAEMON, "Received %s from machine = %s\n", kTexts[spec_.kind].retiringTag, sender.c_str());
    if (state_ != ACTIVE) return;
    // A machine that became active a short while ago is left alone. With an interval of 30 and a
    // start at 1000, a message at 1030 is ignored and one at 1031 recycles the daemon.
    if (host_->failoverNow() - stateTime_ <= interval_) return;
    if (spec_.kind != FAILOVER_RESD)
        dprintfx(D_ALWAYS, "Recycling %s due to retiring alternate %s %s\n",
                 host_->failoverDaemonPath(spec_.kind).c_str(), spec_.roleText, sender.c_str());
    host_->failoverStopDaemon(spec_.kind);
    host_->failoverStartDaemon(spec_.kind);
}

// Tells the others who the manager is, in three steps: the candidates below this machine, the
// local daemons, then the machines that are not candidates. With candidates a, b, c, machines a to
// e and own_ 1, c is told first, then d and e, while a gets nothing. The candidates are read anew
// from the host, but own_ still comes from the last setup.
void FailoverRole::sendNotifications() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const RoleTexts& t = kTexts[spec_.kind];
    const int role = spec_.kind;
    std::vector<std::string> list;
    std::string region;
    if (!host_->failoverCandidates(role, &list, &region)) {
        dprintfx(D_ALWAYS, "%s: this machine has no %s candidates; nothing is forwarded.\n", spec_.notifyName,
                 spec_.roleText);
        return;
    }
    for (size_t p = static_cast<size_t>(own_) + 1; p < list.size(); ++p) {
        dprintfx(D_DAEMON, t.lowerNotify, list[p].c_str(), lastKnown_.c_str());
        host_->failoverSendToMaster(role, spec_.notifyCode, list[p], &lastKnown_, false);
    }
    sendLocal();
    std::string notified;
    for (const std::string& m : host_->failoverMachines(role)) {
        bool candidate = false;
        for (const std::string& c : list)
            if (host_->failoverNameCompare(c, m) == 0) candidate = true;
        if (candidate) continue;
        dprintfx(D_DAEMON, "Notifying %s, that %s is %s\n", m.c_str(), spec_.roleText, lastKnown_.c_str());
        host_->failoverSendToMaster(role, spec_.notifyCode, m, &lastKnown_, false);
        // Each name brings its own leading comma, so the text can be put straight after the
        // managers: "a,b,c" and ",d,e" give "a,b,c,d,e".
        notified += "," + m;
    }
    if (spec_.kind == FAILOVER_RESD) {
        dprintfx(D_DAEMON, "sendRESDnotifications end\n");
    } else if (spec_.kind == FAILOVER_REGMGR) {
        std::string managers;
        for (const std::string& c : list) {
            if (!managers.empty()) managers += ',';
            managers += c;
        }
        dprintfx(D_DAEMON, "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
                 region.c_str(), lastKnown_.c_str(), managers.c_str(), (managers + notified).c_str());
    }
}

void FailoverRole::sendLocal() {
    // The local daemons that must know each role's manager; -1 fills the unused places and is
    // skipped below, as is a daemon that is not running.
    static const int kLocal[FAILOVER_ROLES][3] = {{FAILOVER_TO_STARTD, FAILOVER_TO_SCHEDD, -1},
                                                  {FAILOVER_TO_STARTD, FAILOVER_TO_SCHEDD, FAILOVER_TO_REGMGR},
                                                  {FAILOVER_TO_STARTD, -1, -1}};
    for (int d : kLocal[spec_.kind]) {
        if (d < 0 || !host_->failoverLocalDaemonRuns(d)) continue;
        host_->failoverSendLocal(spec_.kind, d, lastKnown_);
    }
}

void FailoverRole::sendHeartbeats() {
    // Heartbeats go only down the list, because a machine watches just the candidates above it.
    // The last candidate therefore sends none.
    for (size_t p = static_cast<size_t>(own_) + 1; p < list_.size(); ++p)
        host_->failoverSendToMaster(spec_.kind, spec_.heartbeatCode, list_[p].name, nullptr, true);
}

int FailoverRole::state() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return state_;
}

std::string FailoverRole::lastKnown() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return lastKnown_;
}

int FailoverRole::ownPosition() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return own_;
}

int FailoverRole::currentPosition() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return current_;
}

// Returns a copy made under the lock, so the caller can walk it while heartbeats change the real
// list.
std::vector<RecoveryEntry> FailoverRole::entries() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return list_;
}

bool FailoverRole::isPrimary() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return (bits_ & spec_.primaryBit) != 0;
}

bool FailoverRole::isAlternate() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return (bits_ & spec_.alternateBit) != 0;
}

// Gives the period in unscaled seconds, not the value handed to the timer.
int FailoverRole::timerPeriod() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return period_;
}
