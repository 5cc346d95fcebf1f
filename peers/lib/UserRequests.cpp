/*
 * Sends a user's request to a schedd and reads its answer, over one fresh connection per request.
 * A request connects and writes the header, then routes the parameters and ends the record, and
 * then turns the stream to decoding. The target's host decides both the transport and whether the
 * parameters are signed first. Failures come back as a null stream, false or -1, and the stream is
 * closed over to its owner's scope in a unique_ptr, so no connection is kept between requests.
 */
#include "peers/lib/UserRequests.h"

#include <memory>

#include "config/ConfigKeys.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr const char* kTag = "peerReadQueryAnswer";

// The connection and the request's header; null with the reason.
std::unique_ptr<TqStream> openRequest(const PeerUserTarget& t, int code, std::string* why) {
    const bool local = t.host.empty();
    std::string path = t.comm + "/" + TQ_SCHEDD_UNIX_STREAM;
    int fd = local ? tqsock::connectUnix(path.c_str(), TQ_SOCK_STREAM, t.timeoutMs, why)
                   : tqsock::connectInet(t.host.c_str(), t.port, TQ_SOCK_STREAM, t.timeoutMs, why);
    if (fd < 0) return nullptr;
    auto* desc = new FileDesc(fd);
    // The descriptor counts whole seconds, so 2500 ms becomes 2 and 500 ms, which would divide
    // down to 0, is raised to 1.
    desc->set_timeout(t.timeoutMs / 1000 > 0 ? t.timeoutMs / 1000 : 1);
    auto s = std::make_unique<TqStream>(desc);
    // The record is left open here; sendParms ends it after the parameters, so both belong to one
    // record.
    if (!tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, code), TQ_PROTOCOL_CURRENT)) {
        if (why) *why = "cannot send the request's header";
        return nullptr;
    }
    return s;
}

// The parameters routed and the record ended; signed first over TCP.
bool sendParms(const PeerUserTarget& t, TqStream& s, CmdParms& parms, std::string* why) {
    if (!t.host.empty()) {
        if (!t.mungeSocket.empty()) tq_munge_set_socket(t.mungeSocket);
        Vector<unsigned> out(0, 5);
        // Must come before the routing below, because the parameters themselves are what is sent.
        if (enCryptData(&parms, out) != 0) {
            if (why) *why = "cannot prove the user through munged";
            return false;
        }
    }
    Element* e = &parms;
    if (!tq_route_item(s, e) || !s.endofrecord(TRUE)) {
        if (why) *why = "cannot send the request";
        return false;
    }
    return true;
}

} // namespace

int peerReadQueryAnswer(TqStream& s, std::vector<PeerQueriedJob>* jobs) {
    s.decode();
    s.setRouteFlag(TQ_ROUTE_QUERY_ANSWER);
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            tq_release_element(e);
            return -1;
        }
        // An integer is the only regular end of the loop; its value is returned as it came.
        if (e->type() == TQ_ELEM_INT) {
            int v = -1;
            e->to_int(v);
            tq_release_element(e);
            s.skiprecord();
            return v;
        }
        auto* job = dynamic_cast<Job*>(e);
        if (!job) {
            tq_release_element(e);
            return -1;
        }
        // Held until everything needed is copied into q as strings; the job is not used after the
        // release below.
        job->get_ref(kTag);
        PeerQueriedJob q;
        q.id = job->id().c_str();
        // The credential's user name wins; the job's own owner field serves only when there is no
        // such credential.
        if (auto* c = dynamic_cast<Credential*>(job->credential()))
            q.owner = c->userName.c_str();
        else
            q.owner = job->owner.c_str();
        UiList<Step>::cursor_t cur = nullptr;
        while (Step* st = job->steps().next(cur)) {
            // Both lists grow together, so the same index means the same step.
            q.steps.push_back(st->id().c_str());
            q.reservations.push_back(st->reservationId.c_str());
        }
        // Without a list the jobs are still decoded, since the ending integer comes after them.
        if (jobs) jobs->push_back(std::move(q));
        job->rel_ref(kTag);
    }
}

int peerQuery(const PeerUserTarget& t, QueryParms& parms, std::vector<PeerQueriedJob>* jobs, std::string* why) {
    std::unique_ptr<TqStream> s = openRequest(t, 31, why);
    // A null stream ends the call before sendParms can dereference it; *why was left to the step
    // that failed.
    if (!s || !sendParms(t, *s, parms, why)) return -1;
    const int end = peerReadQueryAnswer(*s, jobs);
    if (end < 0 && why) *why = "the answer broke off";
    return end;
}

bool peerMakeReservation(const PeerUserTarget& t, TqMakeReservationParms& parms, PeerReservationAnswer* out,
                         std::string* why) {
    std::unique_ptr<TqStream> s = openRequest(t, 123, why);
    if (!s || !sendParms(t, *s, parms, why)) return false;
    s->decode();
    string host;
    // The return code has a record to itself, so the rest of it is skipped before number and host
    // are read. If the answer breaks off later, out->rc may already be set.
    if (!s->route(out->rc) || !s->skiprecord() || !s->route(out->number) || !s->route(host)) {
        if (why) *why = "the answer broke off";
        return false;
    }
    out->host = host.c_str();
    return true;
}
