// Inbound and outbound transaction bases and the end-of-batch command.
#include "tqrapi/trans/TransAction.h"

#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

// ---- inbound ---------------------------------------------------------------

InboundTransAction::InboundTransAction(TqStream& stream, Machine* peer) : TransAction(&stream, peer) {}

InboundTransAction::~InboundTransAction() = default;

// Without a stream there is no peer to ask, so the current protocol version stands in.
int InboundTransAction::remoteVersion() { return stream() ? tqwire::remoteVersion(*stream()) : TQ_PROTOCOL_CURRENT; }

uint32_t InboundTransAction::routeFlag() { return stream() ? tqwire::routeWord(*stream()) : 0; }

void InboundTransAction::log_trans_start() {}

void InboundTransAction::log_trans_end() {}

// Zero lets CommandDriver::run execute the request; a subclass answers nonzero to have it skipped.
int InboundTransAction::commandFilter() { return 0; }

// Status 1 keeps the driver from counting a failed receive and closing the connection, which it
// does on status 0.
int InboundTransAction::validateFailure() {
    setStatus(1);
    return 1;
}

// ---- outbound --------------------------------------------------------------

OutboundTransAction::OutboundTransAction(int command, SocketType type)
    : TransAction(nullptr, nullptr), command_(command), sockType_(type) {}

OutboundTransAction::~OutboundTransAction() = default;

int OutboundTransAction::enableRoute(Element*) { return 1; }

// MachineQueue::runBatch sets this version before each attempt.
int OutboundTransAction::remoteVersion() { return targetVersion_; }

uint32_t OutboundTransAction::routeFlag() { return tqRouteWord(sender_, receiver_, command_); }

// The ran mark is set before the first step, so even an attempt that fails halfway counts as run
// and the queue will not repeat a run-once request. reExecute is called until it answers nonzero;
// the result is the status, 0 for failure.
int OutboundTransAction::executeCommand(TqStream* s) {
    setStream(s);
    setCommandRan(true);
    while (reExecute() == 0) {}
    return getStatus();
}

void OutboundTransAction::enqueued(MachineQueue* q) { queue_ = q; }

void OutboundTransAction::dequeued() { queue_ = nullptr; }

void OutboundTransAction::requeue() {}

void OutboundTransAction::start() {}

void OutboundTransAction::purge() {}

void OutboundTransAction::cancel() {}

// By default a failed request is tried again, with no limit on attempts; a subclass that wants one
// overrides this.
int OutboundTransAction::reInit(int) { return RETRY; }

// ---- end of a batch -------------------------------------------------------

void EOTCmd::set_thread_control() { tqtrans::loseControl(); }

// Only failure touches the status: no stream, or a record end that could not be sent.
void EOTCmd::do_command() {
    TqStream* s = stream();
    if (!s || !tqwire::endRecord(*s)) {
        setStatus(0);
        return;
    }
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", tqwire::fd(*s));
    // On an SSL connection the close notice follows when the queue closes
    // the connection right after this command (SslFileDesc::close).
}
