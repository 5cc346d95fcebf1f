/*
 * Carries the outcome of one job's spool move to the waiting command and waits for its
 * acknowledgement. The writer and the reader must route the same five fields in the same order,
 * because the record holds no field names. The transaction sends its own copy of the record, so a
 * retry carries the same data; do_command sets the status to 1 only once an answer of 1 has come
 * back, and reInit decides whether a failed send is tried again.
 */
#include "tqrapi/netproc/MoveSpoolReturn.h"

#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {
// A result text is a message line or a few: bounded for the reader.
constexpr size_t kMaxText = 8192;
} // namespace

bool tqWriteMoveSpoolResult(TqStream& s, const MoveSpoolResult& r) {
    int type = r.dataType, result = r.result, final = r.final;
    string text(r.text.substr(0, kMaxText).c_str()), id(r.jobId.c_str());
    s.encode();
    return s.route(type) && s.route(result) && s.route(text) && s.route(id) && s.route(final) && s.endofrecord(TRUE);
}

bool tqReadMoveSpoolResult(TqStream& s, MoveSpoolResult* r) {
    // Locals take the fields first, so a read that fails part way leaves *r untouched.
    int type = 0, result = 0, final = 0;
    string text, id;
    s.decode();
    if (!s.route(type) || !s.route(result) || !s.route(text) || !s.route(id) || !s.route(final)) return false;
    s.skiprecord();
    r->dataType = type;
    r->result = result;
    r->text = text.c_str();
    // The limit holds for what arrives too: a text of 9000 characters is cut to 8192.
    if (r->text.size() > kMaxText) r->text.resize(kMaxText);
    r->jobId = id.c_str();
    r->final = final;
    return true;
}

MoveSpoolReturnOutboundTransaction::MoveSpoolReturnOutboundTransaction(const MoveSpoolResult& r,
                                                                       const std::string& host, int port)
    : OutboundTransAction(156, TQ_SOCK_STREAM), record_(r), host_(host), port_(port) {
    setKinds(TQ_KIND_SCHEDD, TQ_KIND_API);
}

void MoveSpoolReturnOutboundTransaction::do_command() {
    TqStream* s = stream();
    if (!s || !tqWriteMoveSpoolResult(*s, record_)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) Cannot send the result of job %s to %s port %d.\n", record_.jobId.c_str(),
                 host_.c_str(), port_);
        setStatus(0);
        return;
    }
    int ack = 0;
    s->decode();
    if (!s->route(ack) || ack != 1) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) The command on %s port %d did not take the result of job %s.\n",
                 host_.c_str(), port_, record_.jobId.c_str());
        setStatus(0);
        return;
    }
    s->skiprecord();
    setStatus(1);
}

int MoveSpoolReturnOutboundTransaction::reInit(int) {
    // Calls 1 to 3 answer RETRY; the fourth finds attempts_ at 4, logs the loss and gives up.
    if (++attempts_ <= kRetryLimit) return RETRY;
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) The result of job %s (%d) could not be sent to %s port %d; it is dropped.\n",
             record_.jobId.c_str(), record_.result, host_.c_str(), port_);
    return GIVE_UP;
}
