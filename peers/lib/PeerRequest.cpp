/*
 * Sends one request to another daemon and collects what came back. A caller describes the body as
 * PeerItem values and the answer as a list of kinds; sendPeerRequest wraps both in a
 * PeerRequestTx, and runPeerRequest puts that on a queue of its own. do_command then encodes the
 * items in order, ends the record and, when an answer is due, decodes it kind by kind. The outcome
 * travels through a shared PeerResult guarded by its lock: do_command fills it, and the destructor
 * marks it finished, which wakes a waiting caller.
 */
#include "peers/lib/PeerRequest.h"

#include "tqrapi/queue/JobQueue.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>

#include "peers/lib/CmMultiCluster.h"
#include "peers/lib/PeerRecord.h"
#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/DaemonSeal.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/log/dprintf.h"

// The first five fields must be there, or nothing is sent. The sixth is optional: without it
// limitAbort is 0, and a sixth field "1" sets it to 1.
int peerRouteCkptOrder(TqStream& s, const std::vector<std::string>& f) {
    if (f.size() < 5) return 0;
    auto* o = new OmbrigridCkptParms;
    // This reference holds the order through sealing and routing; the release at the end gives it
    // back whether or not the routing worked.
    o->get_ref(TQ_FUNC);
    o->stepId = f[0].c_str();
    o->action = std::atoi(f[1].c_str());
    o->jobId = f[2].c_str();
    o->directory = f[3].c_str();
    o->requestingMachine = tqsock::localHostName().c_str();
    o->limitAbort = f.size() > 5 ? std::atoi(f[5].c_str()) : 0;
    o->limitName = "wall_clock";
    auto* c = new Credential;
    c->userName = f[4].c_str();
    o->setCredential(c);
    // A daemon's order carries the daemon's authenticity data (made only
    // where the cluster key is held).
    if (tqwire::haveClusterKey()) tq_daemon_seal(o);
    Element* e = o;
    int ok = tq_route_item(s, e);
    o->rel_ref(TQ_FUNC);
    return ok;
}

// Items are joined by commas, so the integer 3 and the string a come out as int=3,string="a". The
// text of a job list goes in unquoted because peerReadJobList has already quoted its ids.
std::string renderPeerItems(const std::vector<PeerItem>& items) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += ',';
        switch (i.kind) {
            case PeerItem::INT: out += "int=" + std::to_string(i.value); break;
            case PeerItem::STRING: out += "string=" + PeerRecorder::quote(i.text); break;
            case PeerItem::INT_ELEMENT: out += "element=" + std::to_string(i.value); break;
            case PeerItem::STRING_ELEMENT: out += "element=" + PeerRecorder::quote(i.text); break;
            case PeerItem::JOB_LIST: out += "jobs=" + i.text + ",count=" + std::to_string(i.value); break;
            case PeerItem::MODIFY_PARMS: out += "modify=" + PeerRecorder::quote(i.text); break;
            case PeerItem::STRING_LIST:
            case PeerItem::STEP:
            case PeerItem::FAIR_SHARE_TABLE:
            case PeerItem::CKPT_ORDER:
            case PeerItem::MOVE_JOB_PARMS:
            case PeerItem::RESERVATION: {
                // These kinds differ only in their label. STRING_LIST is the last branch, so a
                // kind added to the cases above without a label of its own would show as
                // strings=[.
                out += i.kind == PeerItem::STEP               ? "machines=["
                       : i.kind == PeerItem::FAIR_SHARE_TABLE ? "fair_share=["
                       : i.kind == PeerItem::RESERVATION      ? "reservation=["
                       : i.kind == PeerItem::CKPT_ORDER       ? "ckpt_order=["
                       : i.kind == PeerItem::MOVE_JOB_PARMS   ? "move_job=["
                                                              : "strings=[";
                for (size_t k = 0; k < i.names.size(); ++k) {
                    if (k) out += ',';
                    out += PeerRecorder::quote(i.names[k]);
                }
                out += "]";
                break;
            }
            case PeerItem::CONTROL_PARMS: {
                out += "control=" + std::to_string(i.value) + ",uid=" + std::to_string(i.uid) +
                       ",user=" + PeerRecorder::quote(i.text) + ",hosts=";
                // Hosts are joined by a slash and not quoted, a and b giving hosts=a/b, which sets
                // them apart from the commas between the fields.
                for (size_t k = 0; k < i.hosts.size(); ++k) out += (k ? "/" : "") + i.hosts[k];
                out += i.sign ? ",signed" : ",unsigned";
                break;
            }
        }
    }
    return out;
}

namespace {

// A fair-share table: its name, then its entries ("USER=CPU", "@GROUP=CPU").
int routeFairShareTable(TqStream& s, const std::vector<std::string>& f) {
    string name(f.empty() ? "" : f[0].c_str());
    if (!s.route(name)) return 0;
    FairShareHashtable t(name.c_str());
    for (size_t k = 1; k < f.size(); ++k) {
        // Traced for "@staff=2.5": eq is 6 and group is true, so the name is the 5 characters
        // after the @, staff, with type 1 and cpu 2.5. For "ann=3" the name is ann with type 0. An
        // entry without an equals sign keeps its text as the name, less a leading @, and gets cpu
        // 0.
        const size_t eq = f[k].find('=');
        auto* fs = new FairShare;
        fs->get_ref("routeFairShareTable");
        const bool group = !f[k].empty() && f[k][0] == '@';
        fs->type = group ? 1 : 0;
        fs->name =
            f[k].substr(group ? 1 : 0, eq == std::string::npos ? std::string::npos : eq - (group ? 1 : 0)).c_str();
        fs->cpu = eq == std::string::npos ? 0 : std::strtod(f[k].c_str() + eq + 1, nullptr);
        t.do_add(fs);
        fs->rel_ref("routeFairShareTable");
    }
    return t.route(s, "routeFairShareTable");
}

// A reservation as the central manager sends it: id, kind, recurrence start
// and period, end time.
int routeReservation(TqStream& s, const std::vector<std::string>& f) {
    // A field that is left out takes the default, while one that is there but is not a number
    // reads as 0. The fields r1 and 1 alone give kind 1, start 0, period 0 and end -1.
    auto num = [&](size_t i, long long dflt) { return i < f.size() ? std::strtoll(f[i].c_str(), nullptr, 10) : dflt; };
    auto* r = new Reservation;
    r->get_ref("routeReservation");
    r->id(string(f.empty() ? "" : f[0].c_str()));
    r->kind = static_cast<int>(num(1, 0));
    r->recurStart = static_cast<time_t>(num(2, 0));
    r->recurPeriod = static_cast<int>(num(3, 0));
    r->endTime = static_cast<time_t>(num(4, -1));
    r->startTime = r->recurStart;
    Element* e = r;
    const int ok = tq_route_item(s, e);
    r->rel_ref("routeReservation");
    return ok;
}

} // namespace

int peerRouteStartStep(TqStream& s, const std::vector<std::string>& named, bool parallel) {
    auto* step = new Step;
    step->get_ref("peerRouteStartStep");
    // The current time stands unless a name gives another; when several do, the last one counts.
    step->dispatchTime = time(nullptr);
    // "@SECONDS" among the names is the step's dispatch time, not a machine.
    std::vector<std::string> machines;
    for (const std::string& m : named) {
        if (m.size() > 1 && m[0] == '@')
            step->dispatchTime = static_cast<time_t>(std::strtoll(m.c_str() + 1, nullptr, 10));
        else
            machines.push_back(m);
    }
    for (const std::string& m : machines) step->addMachine(string(m.c_str()));
    // Without machines the step goes out with no node, and addTask, which reads machines[0] for
    // the master task, is not reached.
    if (!machines.empty()) {
        auto* node = new Node;
        for (const std::string& m : machines) node->addMachine(string(m.c_str()), 1);
        // count must not exceed the number of machines, since instance i is placed on machines[i].
        // For a parallel step on n1 and n2 the first call gives one master instance on n1, the
        // second gives instance 0 on n1 and instance 1 on n2, so n1 holds two instances in all.
        auto addTask = [&](int master, size_t count) {
            auto* task = new Task;
            task->isMaster = master;
            task->numInstances = static_cast<int>(count);
            for (size_t i = 0; i < count; ++i) {
                auto* inst = new TaskInstance;
                inst->index = static_cast<int>(i);
                inst->machineName = machines[i].c_str();
                inst->get_ref("peerRouteStartStep");
                task->instances.insert_last(inst);
            }
            task->get_ref("peerRouteStartStep");
            node->tasks.insert_last(task);
        };
        // The master task on the first machine; a parallel step's other
        // task has one instance on every machine.
        addTask(1, 1);
        if (parallel) addTask(0, machines.size());
        step->addNode(node);
    }
    Element* e = step;
    const int ok = tq_route_item(s, e);
    step->rel_ref("peerRouteStartStep");
    return ok;
}

std::string renderPeerReply(const std::vector<PeerItem>& reply) {
    std::string out;
    for (const auto& i : reply) {
        if (!out.empty()) out += ' ';
        // Only strings and job lists have a form of their own; every other kind prints its value
        // as an integer. A string x and the integer 7 give string:"x" int:7.
        if (i.kind == PeerItem::STRING)
            out += "string:" + PeerRecorder::quote(i.text);
        else if (i.kind == PeerItem::JOB_LIST)
            out += "jobs:" + i.text + " count:" + std::to_string(i.value);
        else
            out += "int:" + std::to_string(i.value);
    }
    return out;
}

bool parsePeerReplyShape(const std::string& text, std::vector<PeerItem::Kind>* out) {
    // Collected apart, so that *out is left as it was when a part is refused.
    std::vector<PeerItem::Kind> kinds;
    size_t b = 0;
    for (;;) {
        // For "s,i" the first round finds the comma at 1, takes s and moves b to 2; the second
        // finds none, takes i and ends. A trailing or doubled comma yields an empty part, which is
        // refused.
        size_t e = text.find(',', b);
        std::string part = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (part == "i")
            kinds.push_back(PeerItem::INT);
        else if (part == "s")
            kinds.push_back(PeerItem::STRING);
        else if (part == "jobs")
            kinds.push_back(PeerItem::JOB_LIST);
        else
            return false;
        if (e == std::string::npos) break;
        b = e + 1;
    }
    *out = std::move(kinds);
    return true;
}

bool PeerResult::wait(int ms) {
    std::unique_lock<std::mutex> g(lock);
    // Testing finished lets a call return at once when the request has already ended, and ignores
    // wake-ups without cause. True means only that the request has ended; whether it worked is in
    // ok.
    return cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return finished; });
}

PeerRequestTx::PeerRequestTx(int code, int sender, int receiver, std::vector<PeerItem> items, bool expectAnswer,
                             std::shared_ptr<PeerResult> result)
    : PeerRequestTx(code, sender, receiver, std::move(items),
                    expectAnswer ? std::vector<PeerItem::Kind>{PeerItem::INT} : std::vector<PeerItem::Kind>{},
                    std::move(result)) {}

// result must not be null, as do_command and the destructor use it unchecked.
PeerRequestTx::PeerRequestTx(int code, int sender, int receiver, std::vector<PeerItem> items,
                             std::vector<PeerItem::Kind> reply, std::shared_ptr<PeerResult> result)
    : OutboundTransAction(code, TQ_SOCK_STREAM),
      items_(std::move(items)),
      reply_(std::move(reply)),
      result_(std::move(result)) {
    setKinds(sender, receiver);
}

bool peerReadJobList(TqStream& s, PeerItem* out, const std::function<void(Job*)>& each) {
    // The job-list route word holds only while the list is read. The loop is left by a break or by
    // its bound, never by a return, so the former word is put back for whatever is read next.
    const unsigned int word = s.routeFlag();
    s.setRouteFlag(0x23000019u);
    std::string ids = "[";
    bool ok = false;
    // The bound leaves room for 65536 jobs and the count element after them. If that many elements
    // bring no count, the loop ends with ok still false.
    for (int n = 0; n <= PeerRequestTx::kMaxJobs; ++n) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) break;
        // The integer marks the end of the list. Its count is passed on as sent and is not
        // compared with the number of jobs read.
        if (e->type() == TQ_ELEM_INT) {
            int count = 0;
            e->to_int(count);
            e->deallocate();
            out->kind = PeerItem::JOB_LIST;
            out->value = count;
            ok = true;
            break;
        }
        if (auto* j = dynamic_cast<Job*>(e)) {
            if (ids.size() > 1) ids += ',';
            ids += PeerRecorder::quote(j->id().c_str());
            if (each) each(j);
        }
        if (e->type() == TQ_ELEM_CONTEXT) {
            // A decoded record starts without references: one pair frees it.
            auto* c = static_cast<Context*>(e);
            c->get_ref("readJobList");
            c->rel_ref("readJobList");
        } else {
            e->deallocate();
        }
    }
    s.setRouteFlag(word);
    // The ids read so far are handed over even when the list broke off; kind and value are set
    // only with the count.
    out->text = ids + "]";
    return ok;
}

// Runs when the queue deletes the request, or when runPeerRequest does so after a refused enQueue,
// so a waiter is released even if do_command never ran.
PeerRequestTx::~PeerRequestTx() {
    std::function<void(PeerResult&)> then;
    {
        std::lock_guard<std::mutex> g(result_->lock);
        result_->finished = true;
        // Moved out under the lock but called after it is dropped: the callback may lock the
        // result itself, which would deadlock on a mutex still held here.
        then = std::move(result_->onFinished);
        result_->cv.notify_all();
    }
    if (then) then(*result_);
}

void PeerRequestTx::set_thread_control() { tqtrans::loseControl(); }

void PeerRequestTx::do_command() {
    TqStream& s = *stream();
    s.encode();
    bool ok = true;
    for (auto& i : items_) {
        if (!ok) break;
        switch (i.kind) {
            case PeerItem::INT: {
                int v = i.value;
                ok = s.route(v) != 0;
                break;
            }
            case PeerItem::STRING: {
                string t(i.text.c_str());
                ok = s.route(t) != 0;
                break;
            }
            case PeerItem::INT_ELEMENT: {
                Element* e = Element::allocate_int(i.value);
                ok = e && e->route(s) != 0;
                if (e) e->deallocate();
                break;
            }
            case PeerItem::STRING_ELEMENT: {
                Element* e = Element::allocate_string(i.text.c_str());
                ok = e && e->route(s) != 0;
                if (e) e->deallocate();
                break;
            }
            case PeerItem::JOB_LIST: ok = false; break; // never sent
            case PeerItem::STRING_LIST: {
                Vector<string> v(0, 5);
                for (const std::string& n : i.names) v.insert(string(n.c_str()));
                GenericVector& gv = v;
                ok = route_element(s, gv) != 0;
                break;
            }
            // The value of a STEP says whether it is parallel. Items made by PeerItem::list have 0
            // there and so send the master task alone.
            case PeerItem::STEP: ok = peerRouteStartStep(s, i.names, i.value != 0) != 0; break;
            case PeerItem::RESERVATION: ok = routeReservation(s, i.names) != 0; break;
            case PeerItem::FAIR_SHARE_TABLE: ok = routeFairShareTable(s, i.names) != 0; break;
            case PeerItem::CKPT_ORDER: ok = peerRouteCkptOrder(s, i.names) != 0; break;
            case PeerItem::MODIFY_PARMS: ok = peerRouteModifyParms(s, i.text) != 0; break;
            case PeerItem::MOVE_JOB_PARMS: ok = cmRouteMoveJobParms(s, i.names) != 0; break;
            case PeerItem::CONTROL_PARMS: {
                auto* p = new CtlParms;
                p->get_ref(TQ_METHOD);
                p->cmdType = i.value;
                p->command = i.value;
                p->uid = i.uid;
                p->userName = i.text.c_str();
                for (const std::string& h : i.hosts) p->hosts.insert(string(h.c_str()));
                Vector<unsigned> auth;
                // enCryptData runs once all fields and hosts are set, and must return 0. Otherwise
                // the parameters are not routed and the request fails.
                if (i.sign && enCryptData(p, auth) != 0) {
                    std::fprintf(stderr, "no MUNGE credential could be made for the parameters\n");
                    ok = false;
                } else {
                    Element* e = p;
                    ok = tq_route_item(s, e) != 0;
                }
                p->rel_ref(TQ_METHOD);
                break;
            }
        }
    }
    // The record is ended only after every item was routed. On a failure sent and ok both stay
    // false.
    if (!ok || !s.endofrecord(TRUE)) {
        setStatus(0);
        return;
    }
    {
        std::lock_guard<std::mutex> g(result_->lock);
        result_->sent = true;
        // With no answer due, the exchange is complete here. Otherwise ok waits for the whole
        // answer, so sent without ok tells that the body went out but the answer was not read in
        // full.
        if (reply_.empty()) result_->ok = true;
    }
    if (reply_.empty()) return;
    s.decode();
    // Gathered apart from the result: if a later item cannot be read, the early return leaves
    // reply empty rather than half filled.
    std::vector<PeerItem> got;
    // The last integer or job count read; strings leave it alone. A string followed by the integer
    // 7 gives 7, and an answer of strings only gives no value.
    std::optional<int> last;
    for (PeerItem::Kind k : reply_) {
        if (k == PeerItem::JOB_LIST) {
            PeerItem list;
            if (!peerReadJobList(s, &list, nullptr)) {
                setStatus(0);
                return;
            }
            got.push_back(list);
            last = list.value;
        } else if (k == PeerItem::STRING) {
            string t;
            if (!s.route(t)) {
                setStatus(0);
                return;
            }
            got.push_back(PeerItem::str(t.c_str()));
        } else {
            int v = 0;
            if (!s.route(v)) {
                setStatus(0);
                return;
            }
            got.push_back(PeerItem::integer(v));
            last = v;
        }
    }
    // Whatever the peer sent beyond the expected kinds is dropped with the rest of the record. The
    // lock is taken only after the last read, so nobody waits for it while the stream is slow.
    s.skiprecord();
    std::lock_guard<std::mutex> g(result_->lock);
    result_->answer = last;
    result_->reply = std::move(got);
    result_->ok = true;
}

std::shared_ptr<PeerResult> sendPeerRequest(const std::string& host, int port, int code, int sender, int receiver,
                                            const std::vector<PeerItem>& items, bool expectAnswer, int timeoutMs) {
    return sendPeerRequest(host, port, code, sender, receiver, items,
                           expectAnswer ? std::vector<PeerItem::Kind>{PeerItem::INT} : std::vector<PeerItem::Kind>{},
                           timeoutMs);
}

std::shared_ptr<PeerResult> sendPeerRequest(const std::string& host, int port, int code, int sender, int receiver,
                                            const std::vector<PeerItem>& items,
                                            const std::vector<PeerItem::Kind>& reply, int timeoutMs) {
    // The caller and the request share the result, so either may let go of it first, also when the
    // wait times out.
    auto result = std::make_shared<PeerResult>();
    runPeerRequest(host, port, new PeerRequestTx(code, sender, receiver, items, reply, result), *result, timeoutMs);
    return result;
}

// Takes tx over: once enQueue accepts it, the queue owns it and it must not be touched here. The
// port counts only for a host that is not a path.
void runPeerRequest(const std::string& host, int port, OutboundTransAction* tx, PeerResult& result, int timeoutMs) {
    // A path names a Unix stream socket.
    auto* q = !host.empty() && host[0] == '/' ? new MachineQueue(host.c_str(), TQ_SOCK_STREAM)
                                              : new MachineQueue(host.c_str(), port, TQ_SOCK_STREAM);
    q->setQueueParameters(timeoutMs, 100, 100, timeoutMs);
    // Deleting a refused request runs its destructor; for a PeerRequestTx that marks the result
    // finished, so the wait below returns at once.
    if (!q->enQueue(tx)) delete tx;
    // Waits two seconds longer than timeoutMs, so 10000 gives at most 12000. The return value is
    // not used, as the flags in result tell the outcome.
    result.wait(timeoutMs + 2000);
    q->shutdown();
    q->rel_ref("sendPeerRequest");
}
