// The autonomous central manager's reservations (CmReservations.h): the
// schedd's MakeReservation (123), what follows a reservation made, the
// resynchronisation after every job list and the end of reservations.
#include <algorithm>

#include "peers/lib/AutonomousCm.h"
#include "peers/lib/CmReservations.h"
#include "peers/lib/PeerDaemon.h"
#include "peers/lib/StandIns.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"

namespace {

// Carries reservations between the central manager and its schedds. A decoded request is matched
// to a configured schedd by its connection, then makeReservation picks the candidate machines and
// has reservations_ decide. Once the return code is answered, reservationMade sends the outcome
// back in requests of its own; syncReservations and endReservations later bring a schedd into line
// with what has ended. The steps in core_ and the settings are read under lock_, but requests go
// out with it released, so a slow schedd does not block other users of that state.
AutonomousCm* autonomousOf(PeerDaemon& d) { return NegotiatorStandIn::autonomousOf(&d); }

// MakeReservation (123): the routed request; answered with the return code.
// Only a configured schedd may forward one; once answered, the reservation
// goes to that schedd and the steps it binds are bound.
class CmMakeReservationIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;
    // Gives back the reference taken in decodeItems; after a failed decode parms_ is null and
    // there is nothing to release.
    ~CmMakeReservationIn() override {
        if (parms_) parms_->rel_ref("CmMakeReservationIn");
    }

protected:
    bool decodeItems(TqStream& s, std::string& items) override {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        parms_ = dynamic_cast<TqMakeReservationParms*>(e);
        // An element of another type is released here, because the destructor only knows parms_,
        // which is null in this case.
        if (!parms_) {
            tq_release_element(e);
            return false;
        }
        // The parameters must outlive decoding: answerFor and answered both read them.
        parms_->get_ref("CmMakeReservationIn");
        items = "reservation=\"" + parms_->reservationName() + "\",kind=" + std::to_string(parms_->kind) +
                ",requester=\"" + parms_->requester.c_str() + "\"";
        return true;
    }
    // The early returns leave rc_ at RESERVATION_REFUSED, so answered does nothing after them.
    std::optional<int> answerFor(PeerDaemon& d, int code) override {
        AutonomousCm* cm = autonomousOf(d);
        if (!cm || !parms_) return RESERVATION_REFUSED;
        schedd_ = cm->scheddName(peer());
        if (schedd_.empty()) {
            dprintfx(D_ALWAYS, "%s: MakeReservation (%d) from %s, which is no schedd of this cluster; refused.\n",
                     d.program().c_str(), code, PeerDaemon::peerName(peer()).c_str());
            return RESERVATION_NOT_PERMITTED;
        }
        rc_ = cm->makeReservation(schedd_, *parms_, &id_);
        return rc_;
    }
    // Relies on the schedd_, id_ and rc_ that answerFor stored.
    void answered(PeerDaemon& d) override {
        AutonomousCm* cm = autonomousOf(d);
        if (cm && rc_ == RESERVATION_OK) cm->reservationMade(schedd_, id_, *parms_);
    }

private:
    TqMakeReservationParms* parms_ = nullptr;
    std::string schedd_, id_;
    int rc_ = RESERVATION_REFUSED;
};

} // namespace

CommandDriverFn cmMakeReservationDriver() { return &CommandDriver<CmMakeReservationIn>::run; }

int AutonomousCm::makeReservation(const std::string& schedd, const TqMakeReservationParms& p, std::string* id) {
    std::vector<std::string> known, stepMachines;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& [name, starters] : settings_.startds) known.push_back(name);
        if (p.kind == TqMakeReservationParms::KIND_JOBSTEP) {
            // For an unknown step stepMachines stays empty, and the request still goes to make,
            // which returns the code.
            if (const CmStep* s = core_.step(p.stepId.c_str())) {
                // A minimum of zero or less counts as one machine.
                const size_t need = s->nodeMin > 0 ? static_cast<size_t>(s->nodeMin) : 1;
                std::vector<std::string> from = s->candidates.empty() ? known : s->candidates;
                std::sort(from.begin(), from.end());
                // Takes the first names in sorted order, so the same candidates give the same
                // choice: with need 2 and candidates c, a, b it picks a and b.
                for (size_t i = 0; i < from.size() && stepMachines.size() < need; ++i) stepMachines.push_back(from[i]);
                // A partial set is dropped: with need 3 and only a and b, make receives no step
                // machines instead of two.
                if (stepMachines.size() < need) stepMachines.clear();
            }
        }
    }
    // Works on the copies gathered above, so lock_ is no longer held here.
    const int rc = reservations_.make(p, schedd, known, stepMachines, time(nullptr), id);
    dprintfx(D_ALWAYS, "%s: Reservation %s for %s: %d (%s).\n", daemon_.program().c_str(), p.reservationName().c_str(),
             p.requester.c_str(), rc, reservation_rc(rc));
    return rc;
}

// The reservation is sent before the bindings, which refer to it by id. A failed send is only
// recorded and does not stop the ones after it.
void AutonomousCm::reservationMade(const std::string& schedd, const std::string& id, const TqMakeReservationParms& p) {
    Settings set = settings();
    auto send = [&](const CmReservationRequest& q) {
        std::optional<int> a = cmSendReservationRequest(schedd, set.scheddPort, q, set.requestTimeoutMs);
        daemon_.recorder().line("out", q.code, q.name, schedd, q.items, a ? "int:" + std::to_string(*a) : "closed");
    };
    if (Reservation* r = reservations_.find(id)) {
        send(cmChangeReservation(r));
        // find hands out a referenced reservation, so it is released once sent.
        r->rel_ref("reservationMade");
    }
    if (p.kind != TqMakeReservationParms::KIND_JOBSTEP || !p.bind) return;
    // Every step of the job runs in the reservation from now on.
    std::vector<std::string> bound;
    {
        std::lock_guard<std::mutex> g(lock_);
        const CmStep* s = core_.step(p.stepId.c_str());
        // The request names one step, but its job id widens the binding to all steps of that job.
        // The ids are copied because step pointers are only used under lock_.
        if (s) bound = core_.stepsNamed(s->jobId);
        for (const std::string& st : bound)
            if (CmStep* c = core_.step(st)) c->reservationId = id;
    }
    for (const std::string& st : bound) send(cmJobBind(st, id));
}

void AutonomousCm::syncReservations(const std::string& schedd) {
    Settings set = settings();
    int received = 0, sent = 0;
    std::vector<CmReservations::Ended> over;
    const bool ok =
        cmSyncReservations(schedd, set.scheddPort, reservations_, set.requestTimeoutMs, &received, &sent, &over);
    daemon_.recorder().line("out", 131, "SendAllReservationsCmd", schedd, "",
                            ok ? "received:" + std::to_string(received) + " sent:" + std::to_string(sent) : "closed");
    // What ended here while the schedd could not be told leaves it now.
    for (const CmReservations::Ended& e : over) {
        CmReservationRequest q = cmRemoveReservation(e.id, e.end);
        std::optional<int> a = cmSendReservationRequest(schedd, set.scheddPort, q, set.requestTimeoutMs);
        daemon_.recorder().line("out", q.code, q.name, schedd, q.items, a ? "int:" + std::to_string(*a) : "closed");
    }
}

// Each removal goes to the schedd stored with the ended reservation, and one that cannot be
// reached does not keep the others from being told.
void AutonomousCm::endReservations() {
    std::vector<CmReservations::Ended> ended = reservations_.expire(time(nullptr));
    if (ended.empty()) return;
    Settings set = settings();
    for (const CmReservations::Ended& e : ended) {
        CmReservationRequest q = cmRemoveReservation(e.id, e.end);
        std::optional<int> a = cmSendReservationRequest(e.schedd, set.scheddPort, q, set.requestTimeoutMs);
        daemon_.recorder().line("out", q.code, q.name, e.schedd, q.items, a ? "int:" + std::to_string(*a) : "closed");
    }
}

bool AutonomousCm::reservationAdmits(const std::string& reservationId, const std::string& machine, time_t now) const {
    return reservations_.admits(reservationId, machine, now);
}
