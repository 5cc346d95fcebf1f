/*
 * Decides which requests the resource manager accepts, and carries the transactions it sends out
 * or queues for itself. An inbound request is looked up by its route code in the command table and
 * refused unless the sender fits the row found there. Outbound notices write one record, report
 * the result through setStatus, and leave it to reInit to choose between another try and giving
 * up. Local transactions hold a machine reference and own the received data until they are
 * destroyed.
 */
#include "resmgr/ResMgrTransactions.h"

#include <cstdlib>

#include "resmgr/ResMgrCommands.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown address"; }

// The daemon kind the request proves: the sender kind of its route word
// once the request proves a daemon sent it; 0 otherwise.
int provenKind(InboundTransAction& tx) {
    if (!tx.stream() || !tqwire::senderProven(*tx.stream())) return 0;
    const int kind = tqRouteSender(tx.routeFlag());
    // A proven sender whose route word gives no positive kind yields -1, which keeps it distinct
    // from the 0 of an unproven one.
    return kind > 0 ? kind : -1;
}

} // namespace

// ---- inbound ---------------------------------------------------------------------

int resMgrFilter(InboundTransAction& tx) {
    // Returns 0 to admit and 1 to refuse. A code with no table row is refused without asking
    // resMgrSenderAdmitted, and a refusal also sets the status to 0.
    int code = tqRouteCode(tx.routeFlag());
    const ResMgrCommandRow* row = resMgrCommand(code);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    // With no daemon object the check still runs, against empty sender lists.
    ResMgrSenderLists none;
    const ResMgrSenderLists& lists = d ? d->senderLists() : none;
    if (row && resMgrSenderAdmitted(row->sender, tx.peer(), provenKind(tx), lists)) return 0;
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s refused: the sender is not %s.\n", ResMgrDaemon::programName(),
             row ? row->name : "unknown", code, peerName(tx.peer()), row ? resMgrSenderName(row->sender) : "known");
    tx.setStatus(0);
    return 1;
}

void resMgrNotServed(InboundTransAction& tx) {
    int code = tqRouteCode(tx.routeFlag());
    const ResMgrCommandRow* row = resMgrCommand(code);
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s is not served yet; the request is skipped.\n",
             ResMgrDaemon::programName(), row ? row->name : "unknown", code, peerName(tx.peer()));
    if (tx.stream()) tqwire::skipRecord(*tx.stream());
    tx.setStatus(0);
}

// The base class logs first, then a null peer raises an exception entry. Code 180 and peers that
// are not a ResMgrMachine leave without being marked; for the rest SEEN is set under the machine's
// write lock, since other threads may use the same flags.
void InboundColTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    Machine* m = peer();
    if (!m) tqexcept("InboundColTransAction created with tqmachine NULL.", "resmgr/CollectorCmd", 1);
    if (tqRouteCode(routeFlag()) == 180) return;
    auto* rm = dynamic_cast<ResMgrMachine*>(m);
    if (!rm) return;
    static const char* fn = TQ_FUNC;
    rm->writeLock(fn);
    rm->setFlags(ResMgrMachine::SEEN);
    rm->writeUnlock(fn);
}

// ---- local transactions -----------------------------------------------------------

ResMgrLocalTransaction::ResMgrLocalTransaction(int code, ResMgrMachine* machine, datum* data)
    : OutboundTransAction(code, TQ_SOCK_STREAM), machine_(machine), data_(data) {
    // This reference keeps the machine alive while the update waits in a queue; the destructor
    // gives it back.
    if (machine_) machine_->get_ref(TQ_FUNC);
}

ResMgrLocalTransaction::~ResMgrLocalTransaction() {
    if (data_) {
        // The bytes go back through free and the datum through delete, so a caller must have
        // allocated them with malloc and new respectively.
        std::free(data_->dptr);
        delete data_;
    }
    if (machine_) machine_->rel_ref(TQ_FUNC);
}

void ResMgrLocalTransaction::do_command() {
    dprintfx(D_ALWAYS, "%s: The update %d of %s is not applied yet; it is dropped.\n", ResMgrDaemon::programName(),
             command(), machine_ ? machine_->name().c_str() : "");
}

// ---- the two notices -------------------------------------------------------------

int ResMgrNoticeTransaction::reInit(int) {
    // The count rises before the test: with a limit of 3, the first and second failures return
    // RETRY and the third returns GIVE_UP.
    if (++attempts_ < RESMGR_NOTICE_ATTEMPTS) return RETRY;
    dprintfx(D_ALWAYS, "%s: Transaction %d to %s failed %d times; it is given up.\n", ResMgrDaemon::programName(),
             command(), queue() ? queue()->host().c_str() : "", attempts_);
    return GIVE_UP;
}

RESDnotifyTxOut::RESDnotifyTxOut() : ResMgrNoticeTransaction(193) { setKinds(TQ_KIND_RESMGR, TQ_KIND_MASTER); }

void RESDnotifyTxOut::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    // Nothing is routed between encode and endRecord, so the route code alone carries the message.
    tqwire::encode(*s);
    setStatus(tqwire::endRecord(*s) ? 1 : 0);
}

SchedulerRegistrationOutboundTransaction::SchedulerRegistrationOutboundTransaction() : ResMgrNoticeTransaction(210) {
    setKinds(TQ_KIND_RESMGR, TQ_KIND_SCHEDD);
    list_.referenceElements = true;
}

void SchedulerRegistrationOutboundTransaction::do_command() {
    static const char* fn = TQ_FUNC;
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    // The list goes before the action word, and the receiver has to read them in that order. Any
    // failed step sets status 0 and stops; status 1 is set only once the record has been ended.
    if (!list_.routeFastPath(*s)) {
        dprintfx(D_DAEMON, "%s: unable to send the list of SchedulerRegistration objects\n", fn);
        setStatus(0);
        return;
    }
    if (!tqwire::routeInt(*s, action_)) {
        dprintfx(D_DAEMON, "%s: unable to send _scheduler_registration_action\n", fn);
        setStatus(0);
        return;
    }
    if (!tqwire::endRecord(*s)) {
        dprintfx(D_DAEMON, "%s: unable to send endofrecord\n", fn);
        setStatus(0);
        return;
    }
    setStatus(1);
}

int SchedulerRegistrationOutboundTransaction::reInit(int failure) {
    // A schedd that went down gets the whole list at its next ScheddReset.
    MachineQueue* q = queue();
    Machine* m = q ? Machine::find_machine(q->host().c_str(), 1) : nullptr;
    bool down = false;
    if (auto* rm = dynamic_cast<ResMgrMachine*>(m)) {
        static const char* fn = TQ_FUNC;
        rm->readLock(fn);
        // Only a known ResMgrMachine with SCHEDD_UP clear counts as down. If there is no queue or
        // the machine is not found, down stays false and the ordinary attempt limit applies.
        down = (rm->flags() & ResMgrMachine::SCHEDD_UP) == 0;
        rm->readUnlock(fn);
    }
    // The machine is used no further, so the reference that came with the lookup is dropped before
    // either return.
    if (m) m->rel_ref(TQ_FUNC);
    if (down) {
        dprintfx(D_ALWAYS, "%s: The schedd of %s is down; the scheduler registration list is not sent again.\n",
                 ResMgrDaemon::programName(), q ? q->host().c_str() : "");
        return GIVE_UP;
    }
    return ResMgrNoticeTransaction::reInit(failure);
}
