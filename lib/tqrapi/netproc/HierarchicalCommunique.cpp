#include "tqrapi/netproc/HierarchicalCommunique.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "thread/Semaphore.h"
#include "thread/TqThread.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {
std::atomic<int> g_connectMs{10000};
std::atomic<int> g_answerMs{300000};
std::mutex g_nameLock;
std::string g_localName;

std::string localName() {
    std::lock_guard<std::mutex> g(g_nameLock);
    return g_localName.empty() ? tqsock::localHostName() : g_localName;
}

void failAll(HicFailures& out, const std::vector<std::string>& names, size_t from, int code) {
    for (size_t i = from; i < names.size(); ++i) out.push_back({names[i], code});
}

// The connections of messages that were answered, kept for the next
// message to the same node and port (the receivers serve one request after
// another on a connection): a start order and the RmStartdFiles that
// follow it, or the next step's, need no new connection and no new
// challenge (the counter of the sealed requests goes on).  A connection is
// kept a short while only, so that a node that vanished without closing
// it (a machine switched off) is not waited for through it longer than
// that; one that the peer closed, or that has anything unasked to read, is
// never used again.  A message on a kept connection that then fails is a
// failed delivery, as on a new one: nothing is sent twice.
class KeptStreams {
public:
    static constexpr int kKeepMs = 2000;
    static constexpr size_t kPerNode = 8;

    TqStream* take(const std::string& key) {
        const auto now = Clock::now();
        std::vector<TqStream*> dead;
        TqStream* found = nullptr;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = idle_.find(key);
            if (it == idle_.end()) return nullptr;
            std::vector<Entry>& list = it->second;
            // The most recent first: the one least likely to have gone stale.
            while (!list.empty() && !found) {
                Entry e = list.back();
                list.pop_back();
                if (now - e.since < std::chrono::milliseconds(kKeepMs) && quiet(*e.stream))
                    found = e.stream;
                else
                    dead.push_back(e.stream);
            }
            if (list.empty()) idle_.erase(it);
        }
        for (TqStream* s : dead) tqwire::closeStream(s);
        return found;
    }

    void put(const std::string& key, TqStream* s) {
        const auto now = Clock::now();
        std::vector<TqStream*> dead;
        {
            std::lock_guard<std::mutex> g(lock_);
            // The old ones of every node go here too: a node that gets no
            // more messages does not keep its connections.
            for (auto it = idle_.begin(); it != idle_.end();) {
                std::vector<Entry>& list = it->second;
                size_t keep = 0;
                for (Entry& e : list) {
                    if (now - e.since < std::chrono::milliseconds(kKeepMs))
                        list[keep++] = e;
                    else
                        dead.push_back(e.stream);
                }
                list.resize(keep);
                it = list.empty() ? idle_.erase(it) : std::next(it);
            }
            std::vector<Entry>& mine = idle_[key];
            if (mine.size() < kPerNode) {
                mine.push_back({s, now});
                s = nullptr;
            }
        }
        if (s) dead.push_back(s);
        for (TqStream* d : dead) tqwire::closeStream(d);
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        TqStream* stream;
        Clock::time_point since;
    };
    // Nothing to read and no end seen: the peer still waits for a request.
    static bool quiet(TqStream& s) {
        struct pollfd p = {tqwire::fd(s), POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    std::mutex lock_;
    std::map<std::string, std::vector<Entry>> idle_;
};

KeptStreams& keptStreams() {
    // Never destroyed: a sending thread may still put a connection back
    // while the process ends.
    static auto* kept = new KeptStreams;
    return *kept;
}

// One hop: the message to the head of `list`, with the rest of the list;
// answers the failures of that subtree.
HicFailures sendToHead(const std::string& originator, int senderKind, int receiverKind, int flag, int port,
                       HierarchicalData* payload, const std::vector<std::string>& list) {
    HicFailures out;
    std::string why;
    const std::string key = list[0] + ":" + std::to_string(port);
    TqStream* s = keptStreams().take(key);
    if (s) {
        dprintfx(D_HIERARCHICAL, "HierarchicalCommunique: A kept connection to %s carries the message.\n",
                 list[0].c_str());
    } else {
        int fd = tqsock::connectInet(list[0].c_str(), port, TQ_SOCK_STREAM, g_connectMs.load(), &why);
        if (fd < 0) {
            dprintfx(D_HIERARCHICAL, "HierarchicalCommunique: Cannot reach %s: %s.\n", list[0].c_str(), why.c_str());
            out.push_back({list[0], HIC_NOT_REACHABLE});
            failAll(out, list, 1, HIC_PARENT_FAILED);
            return out;
        }
        s = tqwire::openStream(fd);
        tqwire::setTimeoutMs(*s, g_answerMs.load());
        if (!tqwire::askChallenge(*s, g_connectMs.load(), &why)) {
            // Connected, but the exchange did not begin: a failed delivery.
            dprintfx(D_HIERARCHICAL, "HierarchicalCommunique: Delivery to %s failed: %s.\n", list[0].c_str(),
                     why.c_str());
            tqwire::closeStream(s);
            out.push_back({list[0], HIC_DELIVERY_FAILED});
            failAll(out, list, 1, HIC_PARENT_FAILED);
            return out;
        }
    }
    tqwire::encode(*s);
    uint32_t route = tqRouteWord(senderKind, receiverKind, TQ_HIERARCHICAL_MESSAGE);
    string orig(originator.c_str());
    int sk = senderKind, rk = receiverKind, fl = flag, pt = port;
    // The list goes whole: the head learns the name it was sent to.
    int n = static_cast<int>(list.size());
    Element* e = payload;
    bool ok = tqwire::writeHeader(*s, route, TQ_PROTOCOL_CURRENT) && s->route(orig) && s->route(sk) && s->route(rk) &&
              s->route(fl) && s->route(pt) && tq_route_item(*s, e) && s->route(n);
    for (int i = 0; ok && i < n; ++i) {
        string name(list[static_cast<size_t>(i)].c_str());
        ok = s->route(name);
    }
    ok = ok && s->endofrecord(TRUE);
    HicFailures answered;
    if (ok) {
        s->decode();
        int count = 0;
        ok = s->skiprecord() && s->route_count(count);
        for (int i = 0; ok && i < count; ++i) {
            string name;
            int code = 0;
            ok = s->route(name) && s->route(code);
            if (ok) answered.push_back({name.c_str(), code});
        }
    }
    if (ok)
        keptStreams().put(key, s);
    else
        tqwire::closeStream(s);
    if (!ok) {
        dprintfx(D_HIERARCHICAL, "HierarchicalCommunique: Delivery to %s failed.\n", list[0].c_str());
        out.push_back({list[0], HIC_DELIVERY_FAILED});
        failAll(out, list, 1, HIC_PARENT_FAILED);
        return out;
    }
    return answered;
}

} // namespace

// ---- the communique -------------------------------------------------------------

void HierarchicalCommunique::setTimeouts(int connectMs, int answerMs) {
    if (connectMs > 0) g_connectMs.store(connectMs);
    if (answerMs > 0) g_answerMs.store(answerMs);
}

HierarchicalCommunique::HierarchicalCommunique(int senderKind, int receiverKind, int flag)
    : sender_(senderKind), receiver_(receiverKind), flag_(flag) {}

HierarchicalCommunique::~HierarchicalCommunique() {
    if (data_) data_->rel_ref(TQ_FUNC);
}

void HierarchicalCommunique::data(HierarchicalData* payload) {
    if (payload) payload->get_ref(TQ_FUNC);
    if (data_) data_->rel_ref(TQ_FUNC);
    data_ = payload;
}

std::vector<std::vector<std::string>> HierarchicalCommunique::split(const std::vector<std::string>& names, int ways) {
    std::vector<std::vector<std::string>> out;
    if (names.empty() || ways <= 0) return out;
    size_t k = std::min(names.size(), static_cast<size_t>(ways));
    size_t base = names.size() / k, extra = names.size() % k, at = 0;
    for (size_t i = 0; i < k; ++i) {
        size_t len = base + (i < extra ? 1 : 0);
        out.emplace_back(names.begin() + static_cast<long>(at), names.begin() + static_cast<long>(at + len));
        at += len;
    }
    return out;
}

HicFailures HierarchicalCommunique::forward(const std::string& originator, int senderKind, int receiverKind, int flag,
                                            int port, HierarchicalData* payload,
                                            const std::vector<std::string>& names) {
    auto lists = split(names);
    std::vector<HicFailures> results(lists.size());
    std::vector<std::thread> threads;
    for (size_t i = 1; i < lists.size(); ++i)
        threads.emplace_back(
            [&, i] { results[i] = sendToHead(originator, senderKind, receiverKind, flag, port, payload, lists[i]); });
    if (!lists.empty()) results[0] = sendToHead(originator, senderKind, receiverKind, flag, port, payload, lists[0]);
    for (auto& t : threads) t.join();
    HicFailures all;
    for (auto& r : results) all.insert(all.end(), r.begin(), r.end());
    return all;
}

int HierarchicalCommunique::rootSend() {
    if (!data_) return 0;
    dprintfx(D_HIERARCHICAL, "HierarchicalCommunique::rootSend: %d destinations, kinds %d to %d, flag %d.\n",
             static_cast<int>(destinations_.size()), sender_, receiver_, flag_);
    std::string orig = originator_.empty() ? localName() : originator_;
    HicFailures failed;
    {
        // No lock across the network: a silent node may keep the delivery
        // waiting for its answer, and a drain, a reconfiguration or a
        // shut-down that wants the configuration lock must not wait for it.
        SemaphoreConfig::Yield noHold;
        failed = forward(orig, sender_, receiver_, flag_, port_, data_, destinations_);
    }
    data_->clearErrorMachines();
    for (auto& f : failed) data_->addErrorMachine(string(f.first.c_str()), f.second);
    if (!failed.empty()) data_->reportFailure();
    HierarchicalData* d = data_;
    data_ = nullptr;
    d->destroy();
    return static_cast<int>(failed.size());
}

namespace {
void rootSendBody(void* arg) {
    auto* hc = static_cast<HierarchicalCommunique*>(arg);
    hc->rootSend();
    delete hc;
}
} // namespace

int HierarchicalCommunique::startRootSend(HierarchicalCommunique* hc) {
    if (!hc) return -1;
    int rc = Thread::start(Thread::default_attrs, &rootSendBody, hc, 0, "HierarchicalCommunique::rootSend");
    if (rc < 0) {
        delete hc; // the start failure is logged by Thread::start
        return rc;
    }
    return 0;
}

// ---- receiving ------------------------------------------------------------------

namespace {

std::atomic<int> g_failurePort{0};

// What a node forwards after its answer.
struct Relay {
    std::string originator;
    int senderKind, receiverKind, flag, port;
    HierarchicalData* payload; // one reference
    std::vector<std::string> names;
};

// The failures of a node's subtree to the originator: a 102 on the failure
// port, sealed as any daemon request, answered with an int.
bool sendFailureReport(const Relay& r, const HicFailures& failed, std::string* why) {
    const int port = g_failurePort.load();
    if (port <= 0) {
        *why = "no port to report to";
        return false;
    }
    int fd = tqsock::connectInet(r.originator.c_str(), port, TQ_SOCK_STREAM, g_connectMs.load(), why);
    if (fd < 0) return false;
    TqStream* s = tqwire::openStream(fd);
    if (!s) {
        *why = "no stream";
        return false;
    }
    tqwire::setTimeoutMs(*s, g_connectMs.load());
    bool ok = tqwire::askChallenge(*s, g_connectMs.load(), why) != 0;
    const int from = r.receiverKind, to = r.senderKind;
    ok = ok && tqwire::writeHeader(*s, tqRouteWord(from, to, TQ_HIERARCHICAL_FAILURE), TQ_PROTOCOL_CURRENT);
    Element* e = r.payload;
    int count = static_cast<int>(failed.size());
    ok = ok && tq_route_item(*s, e) && s->route(count);
    for (size_t i = 0; ok && i < failed.size(); ++i) {
        string name(failed[i].first.c_str());
        int code = failed[i].second;
        ok = s->route(name) && s->route(code);
    }
    ok = ok && s->endofrecord(TRUE);
    int ack = 0;
    if (ok) {
        s->decode();
        ok = s->skiprecord() && s->route(ack);
        if (!ok) *why = "no answer came";
    } else if (why->empty()) {
        *why = "the report could not be sent";
    }
    tqwire::closeStream(s);
    return ok;
}

void reportBelow(const Relay& r, const HicFailures& failed) {
    if (failed.empty()) return;
    std::string why;
    if (sendFailureReport(r, failed, &why)) return;
    for (const auto& f : failed) {
        string text;
        dprintfx(D_ALWAYS, "HierarchicalMessageIn: The failure of %s (%s) cannot be reported to %s: %s.\n",
                 f.first.c_str(), HierarchicalData::hicErrorString(f.second, text).c_str(), r.originator.c_str(),
                 why.c_str());
    }
}

void relayBody(void* arg) {
    auto* r = static_cast<Relay*>(arg);
    {
        // Nothing of the daemon is held while the subtree is reached.
        SemaphoreConfig::Yield noHold;
        HicFailures below = HierarchicalCommunique::forward(r->originator, r->senderKind, r->receiverKind, r->flag,
                                                            r->port, r->payload, r->names);
        reportBelow(*r, below);
    }
    r->payload->rel_ref(TQ_METHOD);
    delete r;
}

} // namespace

void HierarchicalMessageIn::setFailurePort(int port) { g_failurePort.store(port); }

void HierarchicalMessageIn::setLocalName(const std::string& name) {
    std::lock_guard<std::mutex> g(g_nameLock);
    g_localName = name;
}

void HierarchicalMessageIn::do_command() {
    TqStream& s = *stream();
    string orig;
    int sk = 0, rk = 0, flag = 0, port = 0, n = 0;
    Element* e = nullptr;
    bool ok = s.route(orig) && s.route(sk) && s.route(rk) && s.route(flag) && s.route(port) && tq_route_item(s, e);
    HierarchicalData* payload = dynamic_cast<HierarchicalData*>(e);
    if (e && !payload) {
        tq_release_element(e);
        ok = false;
    }
    if (payload) payload->get_ref(TQ_FUNC);
    ok = ok && payload && s.route_count(n) && n > 0;
    std::vector<std::string> rest;
    for (int i = 0; ok && i < n; ++i) {
        string name;
        ok = s.route(name);
        rest.push_back(name.c_str());
    }
    std::string me = ok ? rest.front() : std::string();
    if (ok) rest.erase(rest.begin());
    if (!ok) {
        dprintfx(D_ALWAYS, "HierarchicalMessageIn: Cannot read the hierarchical message.\n");
        if (payload) payload->rel_ref(TQ_FUNC);
        setStatus(0);
        return;
    }
    s.skiprecord();
    HicFailures failed;
    // The message as this node has it: the delivery learns the originator
    // from it.
    HierarchicalCommunique here(sk, rk, flag);
    here.originator(orig.c_str());
    here.port(port);
    here.destination(rest);
    Semaphore done(0);
    int rc = 0;
    payload->deliver(&done, rc, here);
    // The wait for the delivery to release `done` runs without the global
    // control hold, so the daemon serves other requests meanwhile.
    tqtrans::loseControl();
    done.p();
    tqtrans::gainControl();
    if (rc != 0) failed.push_back({me, rc});

    // The answer tells this node's own outcome at once; the subtree is
    // reached after it, apart from this request (no wait on another node
    // while serving), and what it fails comes to the originator as a 102.
    s.encode();
    int count = static_cast<int>(failed.size());
    ok = s.route(count);
    for (auto& f : failed) {
        string name(f.first.c_str());
        int code = f.second;
        ok = ok && s.route(name) && s.route(code);
    }
    if (!ok || !s.endofrecord(TRUE)) setStatus(0);
    if (!rest.empty()) {
        auto* r = new Relay{orig.c_str(), sk, rk, flag, port, payload, std::move(rest)};
        payload->get_ref(TQ_FUNC);
        if (Thread::start(Thread::default_attrs, &relayBody, r, 0, TQ_METHOD) < 0) {
            // No thread: the subtree is not reached, and the originator hears it.
            HicFailures notReached;
            failAll(notReached, r->names, 0, HIC_PARENT_FAILED);
            reportBelow(*r, notReached);
            r->payload->rel_ref(TQ_FUNC);
            delete r;
        }
    }
    payload->rel_ref(TQ_FUNC);
}

bool HierarchicalFailureIn::admit(HierarchicalData&) { return true; }

void HierarchicalFailureIn::do_command() {
    TqStream& s = *stream();
    Element* e = nullptr;
    int count = 0;
    bool ok = tq_route_item(s, e);
    HierarchicalData* payload = dynamic_cast<HierarchicalData*>(e);
    if (e && !payload) {
        tq_release_element(e);
        ok = false;
    }
    if (payload) payload->get_ref(TQ_FUNC);
    ok = ok && payload && s.route_count(count);
    for (int i = 0; ok && i < count; ++i) {
        string name;
        int code = 0;
        ok = s.route(name) && s.route(code);
        if (ok) payload->addErrorMachine(name, code);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "HierarchicalFailureIn: Cannot read the failure report.\n");
        if (payload) payload->rel_ref(TQ_FUNC);
        setStatus(0);
        return;
    }
    s.skiprecord();
    if (admit(*payload)) payload->reportFailure();
    payload->destroy();
    s.encode();
    int ack = 1;
    if (!s.route(ack) || !s.endofrecord(TRUE)) setStatus(0);
}
