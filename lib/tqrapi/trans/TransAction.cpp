/*
 * Counts the references that keep a transaction alive and runs its command in one step. reExecute
 * marks the transaction as current on the thread and on its stream, calls the hooks around
 * do_command, then restores the earlier marks.
 */
#include "tqrapi/trans/TransAction.h"

#include <cstdlib>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransThread.h"

namespace {
thread_local TransAction* t_current = nullptr;
}

TransAction::TransAction(TqStream* stream, Machine* peer) : stream_(stream), peer_(peer) {}

TransAction::~TransAction() = default;

int TransAction::enableRoute(Element*) { return 1; }

int TransAction::remoteVersion() { return TQ_PROTOCOL_CURRENT; }

void TransAction::set_thread_control() { tqtrans::gainControl(); }

void* TransAction::specificationVector() { return nullptr; }

int TransAction::get_ref(const char*) {
    std::lock_guard<std::mutex> g(refLock_);
    return ++refCount_;
}

int TransAction::rel_ref(const char*) {
    int n;
    {
        std::lock_guard<std::mutex> g(refLock_);
        // The count starts at 0, so a release with no earlier get_ref gives -1 and aborts.
        n = --refCount_;
    }
    // The lock is released before the object can go away.
    if (n < 0) std::abort();
    if (n == 0) delete this;
    return n;
}

int TransAction::display_ref() { return refCount_; }

uint32_t TransAction::routeFlag() { return 0; }

void TransAction::log_trans_start() {}

void TransAction::log_trans_end() {}

TransAction* TransAction::current() { return t_current; }

int TransAction::reExecute() {
    // Kept so that a transaction run inside another's do_command gives the thread back to the
    // outer one.
    TransAction* outer = t_current;
    t_current = this;
    tqtrans::setCurrentTransaction(this);
    TransAction* onStream = nullptr;
    if (stream_) {
        onStream = stream_->transaction();
        stream_->setTransaction(this);
    }
    set_thread_control();
    log_trans_start();
    do_command();
    log_trans_end();
    // Members are still used here, so do_command must not drop the last reference. From the
    // initial 1, the first run reaches 0 and answers 1; further runs stay at 0.
    if (stepsLeft_ > 0) --stepsLeft_;
    done_ = stepsLeft_ == 0 ? 1 : 0;
    if (stream_) stream_->setTransaction(onStream);
    t_current = outer;
    tqtrans::setCurrentTransaction(outer);
    return done_ ? 1 : 0;
}
