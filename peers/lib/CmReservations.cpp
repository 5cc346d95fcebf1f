/*
 * Keeps a central manager's reservations under one mutex and exchanges them with schedds. held_
 * maps an id to a reservation, on which the store owns one reference, and to its schedd; ended_
 * remembers what expire() removed, so that take() does not bring it back. The request builders
 * only fill in a CmReservationRequest, whose body runs later, on the connection that
 * cmSendReservationRequest opens. cmSyncReservations uses the same transaction class with a body
 * that first reads the schedd's list into the store and then sends back what the store holds for
 * it.
 */
#include "peers/lib/CmReservations.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "peers/lib/PeerRequest.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransThread.h"

namespace {

constexpr const char* kTag = "CmReservations";
// A schedd's list of reservations is read up to this many.
constexpr int kMaxSynced = 100000;

bool sameMachine(const std::string& a, const std::string& b) { return Machine::nameCompare(a.c_str(), b.c_str()) == 0; }

bool lists(const Vector<string>& v, const std::string& name) {
    for (int i = 0; i < v.size(); ++i)
        if (sameMachine(v[i].c_str(), name)) return true;
    return false;
}

bool canceled(const Reservation& r, int index) {
    for (int i = 0; i < r.canceledOccurrences.size(); ++i)
        if (r.canceledOccurrences[i] == index) return true;
    return false;
}

// One exchange on a connection of its own.
class CmReservationTx : public OutboundTransAction {
public:
    CmReservationTx(int code, std::function<bool(TqStream&)> body, std::shared_ptr<PeerResult> r)
        : OutboundTransAction(code, TQ_SOCK_STREAM), body_(std::move(body)), result_(std::move(r)) {
        setKinds(TQ_KIND_CM, TQ_KIND_SCHEDD);
    }
    // The end is announced here and not in do_command, so that a waiting caller is woken even when
    // do_command never ran; ok then keeps its initial value.
    ~CmReservationTx() override {
        std::lock_guard<std::mutex> g(result_->lock);
        result_->finished = true;
        result_->cv.notify_all();
    }
    void set_thread_control() override { tqtrans::loseControl(); }
    int reInit(int) override { return GIVE_UP; }
    void do_command() override {
        TqStream& s = *stream();
        s.encode();
        bool ok = body_(s);
        // The lock is taken only after the body has returned, so nobody waits for it during the
        // network exchange.
        std::lock_guard<std::mutex> g(result_->lock);
        result_->sent = ok;
        result_->ok = ok;
        setStatus(ok ? 1 : 0);
    }

private:
    std::function<bool(TqStream&)> body_;
    std::shared_ptr<PeerResult> result_;
};

// The read lock covers the routing of the whole record and is given back whether or not that
// worked.
bool routeRecord(TqStream& s, Reservation* r) {
    r->contextReadLock(&s);
    Element* e = r;
    const bool ok = tq_route_item(s, e) != 0;
    r->contextUnLock(&s);
    return ok;
}

// The body's items, the end of the record and one integer back.
std::function<bool(TqStream&)> withAnswer(std::function<bool(TqStream&)> items, std::shared_ptr<int> answer) {
    // The answer is written only after the integer has arrived, so its value means something only
    // when the body returned true.
    return [items = std::move(items), answer](TqStream& s) {
        if (!items(s) || !s.endofrecord(TRUE)) return false;
        s.decode();
        int v = 0;
        if (!s.route(v)) return false;
        s.skiprecord();
        *answer = v;
        return true;
    };
}

} // namespace

CmReservations::~CmReservations() {
    for (auto& [id, h] : held_) h.r->rel_ref(kTag);
}

// Tells whether [from, to) meets an occurrence. Ends are exclusive: a single reservation from 1000
// for 60 seconds is busy for 1059 to 1060 but not for 1060 to 1070.
bool CmReservations::busy(const Reservation& r, time_t from, time_t to) {
    const RecurringSchedule rec = r.recurrence();
    if (r.kind != Reservation::KIND_RECURRING || !rec.recurring())
        return r.startTime < to && from < r.startTime + r.duration;
    int k = rec.indexAtTime(from);
    if (k < 0) k = 0;
    // The occurrence under way at `from` and the ones that begin before `to`.
    for (; k < kMaxSynced; ++k) {
        // An occurrence must begin before endTime, and a negative endTime sets no limit. With
        // 30-second occurrences at 1200 and 1300 and the range 1240 to 1310, the first is over at
        // 1230, but the second begins before 1310 and makes the range busy. A canceled one is
        // passed over.
        const time_t t = rec.timeAtIndex(k);
        if (t < 0 || t >= to || (r.endTime >= 0 && t >= r.endTime)) break;
        if (!canceled(r, k) && from < t + r.duration) return true;
    }
    return false;
}

// A result of -1 means that the reservation never ends, which expire() relies on.
time_t CmReservations::lastEnd(const Reservation& r) {
    const RecurringSchedule rec = r.recurrence();
    if (r.kind != Reservation::KIND_RECURRING || !rec.recurring()) return r.startTime + r.duration;
    if (r.endTime < 0) return -1;
    // endTime limits when occurrences begin, not when they finish, so the last one is looked up
    // one second earlier. With occurrences at 1000 and 1100, endTime 1100 and duration 30, the
    // last begins at 1000 and the result is 1030.
    const int k = rec.indexAtTime(r.endTime - 1);
    return k < 0 ? r.endTime : rec.timeAtIndex(k) + r.duration;
}

// The parameters are checked first, without the lock; *id is written only with RESERVATION_OK. For
// a job step the machines come from stepMachines, and p.machines and known are not consulted.
int CmReservations::make(const TqMakeReservationParms& p, const std::string& schedd,
                         const std::vector<std::string>& known, const std::vector<std::string>& stepMachines,
                         time_t now, std::string* id) {
    if (p.requester.empty()) return RESERVATION_NOT_PERMITTED;
    if (p.duration <= 0 || p.number < 1 || p.scheddHost.empty()) return RESERVATION_REFUSED;
    std::vector<std::string> machines;
    if (p.kind == TqMakeReservationParms::KIND_JOBSTEP) {
        if (stepMachines.empty()) return RESERVATION_NO_SUCH_STEP;
        machines = stepMachines;
    } else {
        for (int i = 0; i < p.machines.size(); ++i) machines.push_back(p.machines[i].c_str());
        if (machines.empty()) return RESERVATION_REFUSED;
        for (const std::string& m : machines)
            if (std::none_of(known.begin(), known.end(), [&](const std::string& k) { return sameMachine(k, m); }))
                return RESERVATION_REFUSED;
    }
    // A start time of 0 or less means now.
    const time_t start = p.startTime > 0 ? p.startTime : now;
    auto* r = new Reservation;
    r->get_ref(kTag);
    // Host hostA and number 7 give the id "hostA.7.r", on which the check for duplicates below
    // rests.
    r->id(string((std::string(p.scheddHost.c_str()) + "." + std::to_string(p.number) + ".r").c_str()));
    r->owner = p.requester;
    r->startTime = start;
    r->duration = p.duration;
    r->createTime = now;
    for (const std::string& m : machines) r->machines.insert(string(m.c_str()));
    for (int i = 0; i < p.users.size(); ++i) r->users.insert(p.users[i]);
    for (int i = 0; i < p.groups.size(); ++i) r->groups.insert(p.groups[i]);
    if (p.period > 0) {
        r->kind = Reservation::KIND_RECURRING;
        r->recurrence(RecurringSchedule{start, p.period});
        r->endTime = p.endTime;
    }
    if (p.kind == TqMakeReservationParms::KIND_JOBSTEP && p.bind) r->boundSteps.insert(p.stepId);
    // Nobody else can see the new record before this point. The lock is then kept from the checks
    // to the insertion, so that two calls cannot both find the same machine free. A refusal
    // releases the only reference and with it the record.
    std::lock_guard<std::mutex> g(lock_);
    if (held_.count(r->id().c_str())) {
        r->rel_ref(kTag);
        return RESERVATION_REFUSED;
    }
    // A machine is reserved for one reservation at a time (the new one's
    // first occurrence against every occurrence held).
    for (auto& [hid, h] : held_) {
        bool shared = false;
        for (const std::string& m : machines) shared = shared || lists(h.r->machines, m);
        if (shared && busy(*h.r, start, start + p.duration)) {
            r->rel_ref(kTag);
            return RESERVATION_MACHINES_BUSY;
        }
    }
    *id = r->id().c_str();
    held_[*id] = Held{r, schedd};
    return RESERVATION_OK;
}

// The id may name a single occurrence, so it is looked up as given and then by its base. Asking
// busy() about the one second from now makes the last second of a reservation count and the moment
// of its end not.
bool CmReservations::admits(const std::string& reservationId, const std::string& machine, time_t now) const {
    int occurrence = -1;
    const std::string base = cut_occurrence_id(string(reservationId.c_str()), occurrence).c_str();
    std::lock_guard<std::mutex> g(lock_);
    auto it = held_.find(reservationId);
    if (it == held_.end()) it = held_.find(base);
    if (it == held_.end()) return false;
    const Reservation& r = *it->second.r;
    if (!lists(r.machines, machine)) return false;
    return busy(r, now, now + 1);
}

// False means only that the id has already expired here, with its end in *ended. True does not
// mean that r was stored: a null r, or one no newer than the held one, also gives true. With
// update count 3 held, an arriving 3 changes nothing and a 4 replaces it. The caller keeps its own
// reference in every case.
bool CmReservations::take(Reservation* r, const std::string& schedd, time_t* ended) {
    if (!r) return true;
    const std::string id = r->id().c_str();
    std::lock_guard<std::mutex> g(lock_);
    if (auto e = ended_.find(id); e != ended_.end()) {
        if (ended) *ended = e->second;
        return false;
    }
    auto it = held_.find(id);
    if (it != held_.end()) {
        if (it->second.r->updateCount >= r->updateCount) return true;
        // This cannot release r itself, because the same object would have an equal update count
        // and would have returned above.
        it->second.r->rel_ref(kTag);
        held_.erase(it);
    }
    r->get_ref(kTag);
    held_[id] = Held{r, schedd};
    return true;
}

// Each reservation comes with a reference that the caller must release. It is taken under the
// lock, so that expire() or take() cannot free the record before the caller has it.
std::vector<Reservation*> CmReservations::of(const std::string& schedd) {
    std::vector<Reservation*> out;
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [id, h] : held_)
        if (sameMachine(h.schedd, schedd)) {
            h.r->get_ref(kTag);
            out.push_back(h.r);
        }
    return out;
}

// Null when the id is not held; otherwise the caller owns a reference and must release it.
Reservation* CmReservations::find(const std::string& id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = held_.find(id);
    if (it == held_.end()) return nullptr;
    it->second.r->get_ref(kTag);
    return it->second.r;
}

std::vector<CmReservations::Ended> CmReservations::expire(time_t now) {
    std::vector<Ended> out;
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = held_.begin(); it != held_.end();) {
        const time_t end = lastEnd(*it->second.r);
        // An end equal to now counts as over, in line with the exclusive ends in busy(); a
        // negative end is never reached.
        if (end >= 0 && end <= now) {
            // The id is copied to both places before the erase, which destroys the key it is read
            // from.
            out.push_back({it->first, it->second.schedd, end});
            ended_[it->first] = end;
            it->second.r->rel_ref(kTag);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

int CmReservations::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(held_.size());
}

std::string CmReservations::dump() const {
    std::ostringstream out;
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [id, h] : held_) {
        // A line looks like "hostA.7.r machines=m1,m2 start=1000 duration=60 schedd=hostA".
        out << id << " machines=";
        for (int i = 0; i < h.r->machines.size(); ++i) out << (i ? "," : "") << h.r->machines[i].c_str();
        out << " start=" << h.r->startTime << " duration=" << h.r->duration << " schedd=" << h.schedd << "\n";
    }
    return out.str();
}

// ---- the requests to a schedd -------------------------------------------------------

std::optional<int> cmSendReservationRequest(const std::string& schedd, int port, const CmReservationRequest& req,
                                            int timeoutMs) {
    // Result and answer are shared with the transaction, so they stay valid for whichever side
    // finishes last. An empty optional means that no answer came, which keeps it apart from an
    // answer of 0.
    auto r = std::make_shared<PeerResult>();
    auto answer = std::make_shared<int>(0);
    runPeerRequest(schedd, port, new CmReservationTx(req.code, withAnswer(req.body, answer), r), *r, timeoutMs);
    std::lock_guard<std::mutex> g(r->lock);
    if (!r->ok) return std::nullopt;
    return *answer;
}

CmReservationRequest cmChangeReservation(Reservation* r) {
    r->get_ref(kTag);
    // The body runs after this function has returned and may be copied with the request, so the
    // reference hangs on a shared pointer: the last copy to go releases the reservation.
    std::shared_ptr<Reservation> held(r, [](Reservation* x) { x->rel_ref(kTag); });
    CmReservationRequest q;
    q.code = 124;
    q.name = "ChangeReservationCmd";
    q.items = std::string("reservation=\"") + r->id().c_str() + "\"";
    q.body = [held](TqStream& s) { return routeRecord(s, held.get()); };
    return q;
}

CmReservationRequest cmJobBind(const std::string& stepId, const std::string& reservationId) {
    CmReservationRequest q;
    q.code = 126;
    q.name = "JobBindCmd";
    // The recorded text and the body state the method separately, so a change to one has to be
    // made in the other.
    q.items = "step=\"" + stepId + "\",reservation=\"" + reservationId + "\",method=4";
    q.body = [stepId, reservationId](TqStream& s) {
        string st(stepId.c_str()), rid(reservationId.c_str());
        int method = 4;
        return s.route(st) && s.route(rid) && s.route(method);
    };
    return q;
}

CmReservationRequest cmRemoveReservation(const std::string& id, time_t end) {
    CmReservationRequest q;
    q.code = 125;
    q.name = "RemoveReservationCmd";
    q.items = "reservation=\"" + id + "\",type=0";
    q.body = [id, end](TqStream& s) {
        string rid(id.c_str());
        int e = static_cast<int>(end), type = 0;
        if (!s.route(rid) || !s.route(e) || !s.route(type)) return false;
        // The array stays empty but is still sent, as the fourth and last item of the record.
        auto* none = new ArrayElement(TQ_ELEM_INT);
        Element* v = none;
        const bool ok = tq_route_item(s, v) != 0;
        none->deallocate();
        return ok;
    };
    return q;
}

bool cmSyncReservations(const std::string& schedd, int port, CmReservations& store, int timeoutMs, int* received,
                        int* sent, std::vector<CmReservations::Ended>* over) {
    auto r = std::make_shared<PeerResult>();
    auto counts = std::make_shared<std::pair<int, int>>(0, 0);
    auto ended = std::make_shared<std::vector<CmReservations::Ended>>();
    // The store is captured by reference and must therefore outlive the transaction; the counts
    // and the ended list are shared instead.
    auto body = [&store, schedd, counts, ended](TqStream& s) {
        // The request has no items of its own, just the end of a record.
        if (!s.endofrecord(TRUE)) return false;
        // The schedd's reservations, up to its end marker.
        s.decode();
        for (int n = 0;; ++n) {
            Element* e = nullptr;
            // The end marker counts as one of the kMaxSynced items, so a list that has not ended
            // by then fails the exchange.
            if (n >= kMaxSynced || !Element::route_decode(s, e) || !e) {
                tq_release_element(e);
                return false;
            }
            if (auto* res = dynamic_cast<Reservation*>(e)) {
                // The reference keeps the record alive across take(), which may not store it, and
                // its id is still needed afterwards. A record that was not stored goes with the
                // release below. Every reservation read is counted, stored or not.
                res->get_ref(kTag);
                time_t end = 0;
                if (!store.take(res, schedd, &end)) ended->push_back({res->id().c_str(), schedd, end});
                res->rel_ref(kTag);
                ++counts->first;
                continue;
            }
            tq_release_element(e);
            break;
        }
        s.skiprecord();
        // Then every reservation held for it, and the end marker.
        s.encode();
        bool ok = true;
        // The store is asked only now, so what it has just taken over is sent back too. After a
        // failure the loop goes on merely to release the remaining references.
        for (Reservation* res : store.of(schedd)) {
            if (ok && routeRecord(s, res))
                ++counts->second;
            else
                ok = false;
            res->rel_ref(kTag);
        }
        if (!ok) return false;
        Element* end = Element::allocate_int(-1);
        ok = tq_route_item(s, end) != 0;
        end->deallocate();
        return ok && s.endofrecord(TRUE);
    };
    runPeerRequest(schedd, port, new CmReservationTx(131, body, r), *r, timeoutMs);
    std::lock_guard<std::mutex> g(r->lock);
    *received = counts->first;
    *sent = counts->second;
    // The counts and the ended list are handed out after a failure as well and then show how far
    // the exchange got.
    if (over) *over = *ended;
    return r->ok;
}
