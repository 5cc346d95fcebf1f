/*
 * Sends one result record to a waiting command, or hands it to a schedd that passes it on to
 * another cluster. The record itself decides the route in send: a relay schedd's name wins,
 * otherwise host and port are used. Either way a request carries it: do_command writes the record
 * and reads one int back, and reInit decides about another try. Reference counts keep the record
 * alive as long as its request; the relay hook is shared between threads under a mutex.
 */
#include "tqrapi/job/ReturnData.h"

#include <ctime>
#include <mutex>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/trans/TransWire.h"

// The :: is needed, since inside the class the plain name time means the member and not the C
// function.
ReturnData::ReturnData() : time(static_cast<int>(::time(nullptr))) {}

std::span<const TqField<ReturnData>> ReturnData::fieldTable() {
    // Static because the returned span owns nothing and points into the table; a plain local array
    // would be gone on return.
    static const TqField<ReturnData> t[] = {
        {TQS_RdReturnCmdType, RC_ALL, &ReturnData::returnCmdType},
        {TQS_RdDataType, RC_ALL, &ReturnData::dataType},
        {TQS_RdCode, RC_ALL, &ReturnData::code},
        {TQS_RdRc, RC_ALL, &ReturnData::rc},
        {TQS_RdText, RC_ALL, &ReturnData::text},
        {TQS_RdJobId, RC_ALL, &ReturnData::jobId},
        {TQS_RdDestHost, RC_ALL, &ReturnData::destHost},
        {TQS_RdSocketPort, RC_ALL, &ReturnData::socketPort},
        {TQS_RdFlags, RC_ALL, &ReturnData::flags},
        {TQS_RdTime, RC_ALL, &ReturnData::time},
        {TQS_RdOrigCluster, RC_ALL, &ReturnData::origCluster},
        {TQS_RdRelaySchedd, RC_ALL, &ReturnData::relaySchedd},
        {TQS_RdJobScheddHost, RC_ALL, &ReturnData::jobScheddHost},
        {TQS_RdModifyInts, RC_ALL, &ReturnData::modifyInts},
        {TQS_RdModifyTexts, RC_ALL, &ReturnData::modifyTexts},
        {TQS_RdModifyTexts2, RC_ALL, &ReturnData::modifyTexts2},
    };
    return t;
}

RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnData* d, int receiver)
    : OutboundTransAction(136, TQ_SOCK_STREAM), data(d) {
    if (data) data->get_ref(TQ_FUNC);
    setKinds(TQ_KIND_SCHEDD, receiver);
}

RemoteReturnDataOutboundTransaction::~RemoteReturnDataOutboundTransaction() {
    if (data) data->rel_ref(TQ_FUNC);
    data = nullptr;
}

void RemoteReturnDataOutboundTransaction::do_command() {
    TqStream* s = stream();
    if (!s || !data) {
        setStatus(0);
        return;
    }
    tqwire::encode(*s);
    Element* e = data;
    if (!tq_route_item(*s, e) || !tqwire::endRecord(*s)) {
        setStatus(0);
        return;
    }
    tqwire::decode(*s);
    // Reset before the read, so that an answer from an earlier attempt does not stand when this
    // one fails.
    answer = -1;
    if (!tqwire::routeInt(*s, answer)) {
        setStatus(0);
        return;
    }
    tqwire::skipRecord(*s);
    // The command took the data, or said it does not want them: either way
    // sending them again changes nothing.
    setStatus(1);
}

int RemoteReturnDataOutboundTransaction::reInit(int) {
    // With limit 3, calls one to three answer RETRY; the fourth raises attempts to 4, and the log
    // prints 4 - 1 = 3.
    if (++attempts <= limit) return RETRY;
    dprintfx(D_ALWAYS, "Return data for job %s could not be sent to %s port %d; given up after %d attempts.\n",
             data ? data->jobId.c_str() : "", data ? data->destHost.c_str() : "", data ? data->socketPort : -1,
             attempts - 1);
    return GIVE_UP;
}

namespace {
std::mutex& relayLock() {
    static std::mutex m;
    return m;
}
tqreturn::Relay& relayHook() {
    static tqreturn::Relay r;
    return r;
}
} // namespace

void tqreturn::setRelay(Relay relay) {
    std::lock_guard<std::mutex> g(relayLock());
    relayHook() = std::move(relay);
}

void tqreturn::send(ReturnData* data) {
    if (!data) return;
    data->get_ref(TQ_FUNC); // a fresh record goes when its request does
    if (!data->relaySchedd.empty()) {
        // The hook is copied under the lock and called after its release, so a hook that is slow
        // or itself calls setRelay does not block on this mutex.
        Relay relay;
        {
            std::lock_guard<std::mutex> g(relayLock());
            relay = relayHook();
        }
        auto* tx = new RemoteReturnDataOutboundTransaction(data, TQ_KIND_SCHEDD);
        if (relay) {
            relay(tx);
        } else {
            dprintfx(D_ALWAYS, "Return data for job %s to cluster %s cannot be passed on: no way to schedd %s.\n",
                     data->jobId.c_str(), data->origCluster.c_str(), data->relaySchedd.c_str());
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        }
    } else if (data->destHost.empty() || data->socketPort <= 0 || data->socketPort > 65535) {
        dprintfx(D_ALWAYS, "Return data for job %s have no destination (host \"%s\", port %d); not sent.\n",
                 data->jobId.c_str(), data->destHost.c_str(), data->socketPort);
    } else {
        auto* tx = new RemoteReturnDataOutboundTransaction(data, TQ_KIND_API);
        Machine* m = Machine::get_machine(data->destHost.c_str());
        if (!m || !m->queueTransaction(nullptr, data->socketPort, tx, TQ_SOCK_STREAM, 0)) {
            // The queue did not take the request, which has no reference yet: taking one and
            // dropping it destroys it, and its destructor lets go of the record.
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        }
    }
    // Where no request was made, dropping this reference is what frees a fresh record, so a caller
    // without a reference must not touch the record after send.
    data->rel_ref(TQ_FUNC);
}
