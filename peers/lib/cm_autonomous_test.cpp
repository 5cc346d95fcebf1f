// The autonomous central manager's transactions on port-0 listeners, with
// a fake schedd that answers its requests.
#include <gtest/gtest.h>

#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/ConfigFileReader.h"
#include "config/ConfigSegment.h"
#include "peers/lib/CmUserCommands.h"
#include "peers/lib/PeerRequest.h"
#include "peers/lib/StandIns.h"
#include "peers/lib/StartdInfo.h"
#include "peers/lib/peer_test_util.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransWire.h"

using nettest::waitFor;

namespace {

// A schedd that answers the central manager: JobStart (3) with
// `startAnswer`, SendAllJobs (25) with an empty list, 118, 65 and 4 with 1.
// What it got is kept as lines "CODE STEP m1,m2 master=M tasks=N".  It
// serves its connections one after the other, or with `concurrent` each on
// a thread of its own; with `holdStarts` a JobStart's answer waits until
// `releaseStarts`.
class FakeSchedd {
public:
    FakeSchedd() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSchedd() {
        stop_ = true;
        releaseStarts();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (auto& t : connections_) t.join();
    }
    void holdStartAnswers() {
        std::lock_guard<std::mutex> g(lock_);
        holdStarts = true;
    }
    void releaseStarts() {
        std::lock_guard<std::mutex> g(lock_);
        holdStarts = false;
        released_.notify_all();
    }
    // JobStarts that came while the answers were held.
    int heldStarts() {
        std::lock_guard<std::mutex> g(lock_);
        return heldStarts_;
    }
    int port() const { return port_; }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }
    size_t count(const std::string& prefix) {
        size_t n = 0;
        for (const auto& l : got())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    std::atomic<int> startAnswer{1};
    std::atomic<bool> concurrent{false};

private:
    void serve() {
        while (!stop_) {
            if (tqsock::waitReadable(fd_, 100) != 1) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            auto conversation = [this, c] {
                TqStream* s = tqwire::openStream(c);
                tqwire::setTimeoutMs(*s, 3000);
                while (one(*s)) {}
                tqwire::closeStream(s);
            };
            if (concurrent)
                connections_.emplace_back(conversation);
            else
                conversation();
        }
    }
    bool one(TqStream& s) {
        s.decode();
        unsigned route = 0;
        int version = 0;
        if (!s.route(route) || !s.route(version)) return false;
        const int code = static_cast<int>(route & 0xFFFFFF);
        if (code == 0) return false;
        s.setRouteFlag(route);
        std::string line = std::to_string(code);
        int answer = 1;
        if (code == 3) {
            string id;
            Element* e = nullptr;
            if (!s.route(id) || !Element::route_decode(s, e)) return false;
            line += " " + std::string(id.c_str());
            if (auto* st = dynamic_cast<Step*>(e)) {
                std::string ms;
                AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
                while (auto* a = st->machineList().list.next(cur))
                    ms += (ms.empty() ? "" : ",") + std::string(a->object ? a->object->name.c_str() : "?");
                int tasks = 0;
                UiList<Node>::cursor_t nc = nullptr;
                while (Node* n = st->nodes.next(nc)) {
                    UiList<Task>::cursor_t tc = nullptr;
                    while (n->tasks.next(tc)) ++tasks;
                }
                line += " " + ms + " master=" + std::to_string(st->verifyMasterMachine()) +
                        " tasks=" + std::to_string(tasks) + " dispatch=" + (st->dispatchTime > 0 ? "now" : "0");
            }
            tq_release_element(e);
            answer = startAnswer.load();
            {
                std::unique_lock<std::mutex> g(lock_);
                if (holdStarts) {
                    ++heldStarts_;
                    released_.wait_for(g, std::chrono::seconds(5), [this] { return !holdStarts; });
                }
            }
        } else if (code == 65) {
            string id, why;
            if (!s.route(id) || !s.route(why)) return false;
            line += " " + std::string(id.c_str()) + " " + why.c_str();
        }
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(lock_);
            got_.push_back(line);
        }
        s.encode();
        if (code == 25) {
            Element* end = Element::allocate_int(0);
            const int ok = tq_route_item(s, end);
            if (!ok || !s.endofrecord(TRUE)) return false;
            return true;
        }
        if (!s.route(answer) || !s.endofrecord(TRUE)) return false;
        return true;
    }

    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;
    std::mutex lock_;
    std::condition_variable released_;
    bool holdStarts = false;
    int heldStarts_ = 0;
    std::vector<std::string> got_;
};

// JobArrived as the schedd sends it: the routed job and the ending 9; or,
// with `garbage`, an integer where the job belongs.
class ArrivedTx : public OutboundTransAction {
public:
    ArrivedTx(Job* job, bool garbage, std::shared_ptr<PeerResult> r, int code = 7)
        : OutboundTransAction(code, TQ_SOCK_STREAM), job_(job), garbage_(garbage), r_(std::move(r)) {
        setKinds(TQ_KIND_SCHEDD, TQ_KIND_CM);
    }
    ~ArrivedTx() override {
        std::lock_guard<std::mutex> g(r_->lock);
        r_->finished = true;
        r_->cv.notify_all();
    }
    void set_thread_control() override { tqtrans::loseControl(); }
    int reInit(int) override { return GIVE_UP; }
    void do_command() override {
        TqStream& s = *stream();
        s.encode();
        s.setRouteFlag(routeFlag());
        bool ok;
        if (garbage_) {
            int v = 12345;
            ok = s.route(v) != 0;
        } else {
            Element* e = job_;
            ok = tq_route_item(s, e) != 0;
            Element* nine = Element::allocate_int(9);
            ok = ok && tq_route_item(s, nine) != 0;
        }
        if (!ok || !s.endofrecord(TRUE)) return;
        s.decode();
        int ack = 0;
        if (!s.route(ack)) return;
        std::vector<PeerItem> reply = {PeerItem::integer(ack)};
        // RecurringJobArrived: the occurrence id, then a second ack.
        if (command() == 171) {
            int second = 0;
            s.skiprecord();
            if (!s.route(second)) return;
            reply.push_back(PeerItem::integer(second));
        }
        std::lock_guard<std::mutex> g(r_->lock);
        r_->ok = true;
        r_->answer = ack;
        r_->reply = reply;
    }

private:
    Job* job_;
    bool garbage_;
    std::shared_ptr<PeerResult> r_;
};

Job* makeJob(const std::string& id, int steps, int parallelNodes = 0) {
    auto* j = new Job;
    j->get_ref("test");
    j->id(string(id.c_str()));
    j->owner = "alice";
    j->submitTime = 1766350000;
    for (int i = 0; i < steps; ++i) {
        Step* st = Step::allocate();
        st->number = i;
        if (parallelNodes) {
            st->jobType = 1;
            auto* n = Node::createNew();
            n->minInstances = parallelNodes;
            n->maxInstances = parallelNodes;
            st->addNode(n);
        }
        j->addStep(st);
    }
    return j;
}

// Sends StartdInfo to the collector port; true when the body went out.
bool sendStartdInfo(int port, const StartdInfo& info) {
    auto sent = std::make_shared<bool>(false);
    auto res = std::make_shared<PeerResult>();
    struct Tx : StartdNoticeTx {
        std::shared_ptr<PeerResult> r;
        Tx(StartdInfo i, std::shared_ptr<bool> s, std::shared_ptr<PeerResult> res)
            : StartdNoticeTx(STARTD_INFO, TQ_KIND_CM, std::move(i), std::move(s)), r(std::move(res)) {}
        ~Tx() override {
            std::lock_guard<std::mutex> g(r->lock);
            r->finished = true;
            r->cv.notify_all();
        }
    };
    runPeerRequest("127.0.0.1", port, new Tx(info, sent, res), *res, 3000);
    return *sent;
}

class AutonomousCmTest : public testing::Test {
protected:
    // The names the requests compare are known without the name service,
    // so that a slow one cannot outlast the requests' time-outs.
    void SetUp() override {
        Machine::clearIndex();
        const std::string me = tqsock::localHostName();
        Machine::setTestResolver({{me, me},
                                  {"localhost", me},
                                  {"other.example", "other.example"},
                                  {"stranger.example", "stranger.example"},
                                  {"elsewhere.invalid", "elsewhere.invalid"}});
    }
    void TearDown() override {
        cm_.reset();
        Machine::clearTestResolver();
    }

    void start(std::vector<std::string> schedds, std::vector<std::pair<std::string, int>> startds) {
        cm_ = std::make_unique<NegotiatorStandIn>();
        PeerOptions o;
        o.autonomous = true;
        o.recordFile = scratch_.path("record");
        o.ports = {{"negotiator", 0}, {"collector", 0}};
        cm_->settings().readTimeoutMs = 3000;
        cm_->setOptions(o);
        AutonomousCm::Settings s;
        s.schedds = std::move(schedds);
        s.scheddPort = schedd_.port();
        s.masterPort = 1; // nothing listens: the notice fails quietly
        s.startds = std::move(startds);
        s.negotiationInterval = 1;
        s.requestTimeoutMs = 2000;
        cm_->setAutonomousSettings(s);
        cm_->initCommandTable();
        ASSERT_EQ(cm_->config(), 0);
        cm_->startThreads();
        ASSERT_NE(cm_->autonomous(), nullptr);
    }
    std::shared_ptr<PeerResult> arrive(Job* job, bool garbage = false, int code = 7) {
        auto r = std::make_shared<PeerResult>();
        runPeerRequest("127.0.0.1", cm_->boundPort("negotiator"), new ArrivedTx(job, garbage, r, code), *r, 3000);
        return r;
    }
    std::shared_ptr<PeerResult> report(int code, const std::string& step, std::vector<PeerItem> more = {}) {
        std::vector<PeerItem> items = {PeerItem::str(step), PeerItem::integer(0)};
        for (auto& i : more) items.push_back(i);
        return sendPeerRequest("127.0.0.1", cm_->boundPort("negotiator"), code, TQ_KIND_SCHEDD, TQ_KIND_CM, items, true,
                               3000);
    }
    size_t heldSteps() {
        return cm_->autonomous()->withCore([](CmScheduler& c) { return c.steps().size(); });
    }

    peertest::Scratch scratch_;
    FakeSchedd schedd_;
    std::unique_ptr<NegotiatorStandIn> cm_;
};

// One command's routed parameters to the central manager, as tqjobctl or
// the schedd sends them; the integer answer, when one came.
class JobCommandTx : public OutboundTransAction {
public:
    JobCommandTx(int code, TqJobCmdParms* parms, std::shared_ptr<PeerResult> r)
        : OutboundTransAction(code, TQ_SOCK_STREAM), parms_(parms), r_(std::move(r)) {
        setKinds(TQ_KIND_API, TQ_KIND_CM);
        parms_->get_ref("test");
    }
    ~JobCommandTx() override {
        parms_->rel_ref("test");
        std::lock_guard<std::mutex> g(r_->lock);
        r_->finished = true;
        r_->cv.notify_all();
    }
    void set_thread_control() override { tqtrans::loseControl(); }
    int reInit(int) override { return GIVE_UP; }
    void do_command() override {
        TqStream& s = *stream();
        s.encode();
        Element* e = parms_;
        if (!tq_route_item(s, e) || !s.endofrecord(TRUE)) return;
        s.decode();
        int answer = 0;
        if (!s.route(answer)) return;
        std::lock_guard<std::mutex> g(r_->lock);
        r_->ok = true;
        r_->answer = answer;
    }

private:
    TqJobCmdParms* parms_;
    std::shared_ptr<PeerResult> r_;
};

// The schedd's hold and release of a step go back to it as JobFlags with
// the hold bit set and cleared; a user's command without a credential
// proves no user and goes nowhere; parameters of another command are not
// taken.
TEST_F(AutonomousCmTest, HoldsComeBackAsJobFlagsAndUnprovenCommandsGoNowhere) {
    const std::string me = tqsock::localHostName();
    start({me}, {{"m1", 1}});
    ASSERT_TRUE(waitFor([&] { return schedd_.count("118") == 1; }, 3000));
    Job* j = makeJob(me + ".1", 1);
    ASSERT_TRUE(arrive(j)->ok);
    auto command = [&](int code, TqJobCmdParms* parms) {
        auto r = std::make_shared<PeerResult>();
        runPeerRequest("127.0.0.1", cm_->boundPort("negotiator"), new JobCommandTx(code, parms, r), *r, 3000);
        parms->rel_ref("test");
        return r;
    };
    auto flags = [&] {
        return cm_->autonomous()->withCore([&](CmScheduler& c) { return c.step(me + ".1.0")->flags; });
    };
    auto hold = [&](int type) {
        auto* h = new TqHoldParms;
        h->get_ref("test");
        h->holdType = type;
        h->steps.insert(string((me + ".1.0").c_str()));
        return command(CM_HOLD, h);
    };
    auto r = hold(0);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->answer, 1);
    ASSERT_TRUE(waitFor([&] { return schedd_.count("4") == 1; }, 3000));
    EXPECT_EQ(flags(), Step::FLAG_USER_HOLD);
    ASSERT_TRUE(hold(3)->ok);
    ASSERT_TRUE(waitFor([&] { return schedd_.count("4") == 2; }, 3000));
    // A release is kept only once the schedd has answered its JobFlags,
    // which comes after the fake schedd has recorded it.
    EXPECT_TRUE(waitFor([&] { return flags() == 0; }, 3000)) << "flags " << flags();

    auto* cancel = new TqCancelParms;
    cancel->get_ref("test");
    cancel->jobs.insert(string((me + ".1").c_str()));
    r = command(CM_USER_CANCEL, cancel);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->answer, CM_NO_USER);
    auto* wrong = new TqCancelParms;
    wrong->get_ref("test");
    wrong->jobs.insert(string((me + ".1").c_str()));
    EXPECT_FALSE(command(CM_HOLD, wrong)->ok) << "a hold with cancel parameters was answered";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(schedd_.count("6"), 0u);
    EXPECT_EQ(schedd_.count("4"), 2u);
    j->rel_ref("test");
}

// What a hold asks of whom: a user's hold, a system hold only of an
// administrator, a release of a system hold only by one.
TEST(CmApplyHold, TheHoldBitsAndWhoMaySetThem) {
    struct Case {
        int flagsBefore, type;
        bool admin, allowed;
        int flagsAfter;
    };
    const Case cases[] = {
        {0, 0, false, true, Step::FLAG_USER_HOLD},
        {0, 1, false, false, 0},
        {0, 1, true, true, Step::FLAG_SYSTEM_HOLD},
        {Step::FLAG_USER_HOLD, 3, false, true, 0},
        {Step::FLAG_SYSTEM_HOLD, 3, false, false, Step::FLAG_SYSTEM_HOLD},
        {Step::FLAG_SYSTEM_HOLD | Step::FLAG_USER_HOLD, 3, true, true, 0},
        {0x4, 0, false, true, 0x4 | Step::FLAG_USER_HOLD},
        {0, 7, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flagsBefore) + "/" + std::to_string(c.type) + (c.admin ? " admin" : ""));
        CmStep s;
        s.flags = c.flagsBefore;
        EXPECT_EQ(cmApplyHold(s, c.type, c.admin, 1000), c.allowed);
        EXPECT_EQ(s.flags, c.flagsAfter);
        EXPECT_EQ(s.userHoldTime, c.allowed && c.type == 0 ? 1000 : 0);
        EXPECT_EQ(s.systemHoldTime, c.allowed && c.type == 1 ? 1000 : 0);
    }
}

// The starts of one pass go out side by side: none waits for the answer to
// another, and each answer is taken when it comes.
TEST_F(AutonomousCmTest, StartsDoNotWaitForEachOthersAnswers) {
    const std::string me = tqsock::localHostName();
    schedd_.concurrent = true;
    start({me}, {{"m1", 4}});
    ASSERT_TRUE(waitFor([&] { return schedd_.count("118") == 1; }, 3000));
    schedd_.holdStartAnswers();
    Job* j = makeJob(me + ".1", 3);
    ASSERT_TRUE(arrive(j)->ok);
    // All three starts are at the schedd while it answers none of them.
    ASSERT_TRUE(waitFor([&] { return schedd_.heldStarts() == 3; }, 3000)) << "the starts waited for each other";
    auto pending = [&] {
        return cm_->autonomous()->withCore([](CmScheduler& c) {
            int n = 0;
            for (const auto& [id, s] : c.steps()) n += s.state == CmStep::PENDING;
            return n;
        });
    };
    EXPECT_EQ(pending(), 0) << "no answer came yet";
    schedd_.releaseStarts();
    ASSERT_TRUE(waitFor([&] { return pending() == 3; }, 3000));
    EXPECT_EQ(schedd_.count("3 "), 3u);
    size_t recorded = 0;
    for (const std::string& l : cm_->recorder().lines())
        if (l.find("\tout\t3\tJobStart\t") != std::string::npos && l.find("\tint:1") != std::string::npos) ++recorded;
    EXPECT_EQ(recorded, 3u);
    j->rel_ref("test");
}

TEST_F(AutonomousCmTest, AJobFromTheScheddStartsAtOnceAndItsCompletionStartsTheNext) {
    const std::string me = tqsock::localHostName();
    start({me}, {{"m1", 1}});
    // The schedd's ScheddInfo is answered (the fair-share interval, 0).
    auto info19 = sendPeerRequest("127.0.0.1", cm_->boundPort("collector"), 19, TQ_KIND_SCHEDD, TQ_KIND_CM,
                                  {PeerItem::str(me), PeerItem::integer(0)}, true, 3000);
    ASSERT_TRUE(info19->ok);
    EXPECT_EQ(info19->answer, 0);
    // At start: the job list, then the queue enabled.
    ASSERT_TRUE(waitFor([&] { return schedd_.count("118") == 1; }, 3000));
    EXPECT_EQ(schedd_.got().front(), "25");

    Job* a = makeJob(me + ".1", 1);
    Job* b = makeJob(me + ".2", 1);
    b->submitTime += 1;
    auto r = arrive(a);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->answer, 1);
    ASSERT_TRUE(waitFor([&] { return schedd_.count("3 ") == 1; }, 3000));
    EXPECT_EQ(schedd_.got().back(), "3 " + me + ".1.0 m1 master=1 tasks=1 dispatch=now");
    ASSERT_TRUE(arrive(b)->ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(schedd_.count("3 "), 1u) << "the second job waits for the slot";

    // Running, then completed: the slot goes to the second job.
    EXPECT_EQ(report(9, me + ".1.0")->answer, 1);
    EXPECT_EQ(report(10, me + ".1.0", {PeerItem::integer(0)})->answer, 1);
    ASSERT_TRUE(waitFor([&] { return schedd_.count("3 ") == 2; }, 3000));
    EXPECT_EQ(schedd_.got().back(), "3 " + me + ".2.0 m1 master=1 tasks=1 dispatch=now");

    // The same job sent again is replaced, not doubled.
    ASSERT_TRUE(arrive(b)->ok);
    EXPECT_EQ(heldSteps(), 1u);
    // A recurring job: occurrence id 1, then the ack; its step is held too.
    Job* rec = makeJob(me + ".3", 1);
    auto rr = arrive(rec, false, 171);
    ASSERT_TRUE(rr->ok);
    ASSERT_EQ(rr->reply.size(), 2u);
    EXPECT_EQ(rr->reply[0].value, 1);
    EXPECT_EQ(rr->reply[1].value, 1);
    EXPECT_EQ(heldSteps(), 2u);
    rec->rel_ref("test");
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(AutonomousCmTest, AParallelStepGetsItsMachinesAndOneThatCanNeverFitIsToldSo) {
    const std::string me = tqsock::localHostName();
    start({me}, {{"m1", 1}, {"m2", 1}});
    ASSERT_TRUE(waitFor([&] { return schedd_.count("118") == 1; }, 3000));
    Job* p = makeJob(me + ".5", 1, 2);
    Job* big = makeJob(me + ".6", 1, 3);
    ASSERT_TRUE(arrive(p)->ok);
    ASSERT_TRUE(waitFor([&] { return schedd_.count("3 ") == 1; }, 3000));
    // The master task on the first machine, one more task on both.
    EXPECT_EQ(schedd_.got().back(), "3 " + me + ".5.0 m1,m2 master=1 tasks=2 dispatch=now");
    ASSERT_TRUE(arrive(big)->ok);
    ASSERT_TRUE(waitFor([&] { return schedd_.count("65 ") == 1; }, 3000));
    EXPECT_EQ(schedd_.got().back(), "65 " + me + ".6.0 not enough machines");
    p->rel_ref("test");
    big->rel_ref("test");
}

TEST_F(AutonomousCmTest, ARefusedStartFreesTheSlotAndWaitsAnInterval) {
    const std::string me = tqsock::localHostName();
    start({me}, {{"m1", 1}});
    ASSERT_TRUE(waitFor([&] { return schedd_.count("118") == 1; }, 3000));
    schedd_.startAnswer = -1;
    Job* a = makeJob(me + ".1", 1);
    ASSERT_TRUE(arrive(a)->ok);
    ASSERT_TRUE(waitFor([&] { return schedd_.count("3 ") == 1; }, 3000));
    schedd_.startAnswer = 1;
    // Tried again after the interval (1 s here), not at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(schedd_.count("3 "), 1u);
    ASSERT_TRUE(waitFor([&] { return schedd_.count("3 ") == 2; }, 4000));
    a->rel_ref("test");
}

// Bad input and senders outside the cluster.
TEST_F(AutonomousCmTest, UndecodableJobsAndStrangersChangeNothing) {
    const std::string me = tqsock::localHostName();
    // Only a schedd elsewhere is configured: this host is a stranger.
    start({"elsewhere.invalid"}, {{"m1", 1}});
    Job* a = makeJob(me + ".1", 1);
    auto r = arrive(a);
    ASSERT_TRUE(r->ok) << "a misdirected JobArrived is acked";
    EXPECT_EQ(r->answer, 1);
    EXPECT_EQ(heldSteps(), 0u);
    // A report of a step it does not hold, and one from a stranger: acked.
    EXPECT_EQ(report(10, me + ".1.0", {PeerItem::integer(0)})->answer, 1);
    EXPECT_EQ(report(11, me + ".1.0", {PeerItem::str("m1")})->answer, 1);
    // ScheddInfo from a machine that is no schedd: no answer.
    auto info19 = sendPeerRequest("127.0.0.1", cm_->boundPort("collector"), 19, TQ_KIND_SCHEDD, TQ_KIND_CM,
                                  {PeerItem::str(me), PeerItem::integer(0)}, true, 1500);
    EXPECT_FALSE(info19->ok);
    // An undecodable JobArrived gets no ack and is recorded bad.
    auto bad = arrive(a, true);
    EXPECT_FALSE(bad->ok);
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& l : cm_->recorder().lines())
                if (l.find("\tbad\t7\t") != std::string::npos) return true;
            return false;
        },
        3000));
    // A StartdInfo naming a configured machine from this host (which is
    // not that machine) is ignored.
    StartdInfo info;
    info.name = "m1";
    info.state = "Down";
    ASSERT_TRUE(sendStartdInfo(cm_->boundPort("collector"), info));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cm_->autonomous()->withCore([](CmScheduler& c) {
        const CmScheduler::Machine* m = c.machine("m1");
        EXPECT_TRUE(m && !m->reported);
        return 0;
    });
    EXPECT_EQ(schedd_.count("3 "), 0u);
    a->rel_ref("test");
}

// What the central manager takes of the cluster configuration.
TEST(AutonomousCmSettings, SchedulersStartdsAndTheirStartersComeFromTheConfiguration) {
    ConfigFileReader reader;
    ConfigFileSet files;
    std::vector<std::string> errors;
    ASSERT_TRUE(reader.loadTexts({{"cfg",
                                   "tq_cluster: type = cluster\n  schedd_list = s0\n"
                                   "default: type = machine_group\n"
                                   "big: type = machine_group\n  max_starters = 4\n"
                                   "s1: type = machine\n  schedd_host = true\n"
                                   "w1: type = machine\n  startd = true\n"
                                   "w2: type = machine\n  startd = yes\n  max_starters = 3\n"
                                   "w3: type = machine\n  startd = true\n  machine_group = big\n"
                                   "w4: type = machine\n  startd = false\n  max_starters = 9\n"
                                   "w5: type = machine\n  startd = true\n  max_starters = -2\n"}},
                                 &files, &errors));
    TqStanzaSet set;
    tq_build_stanza_set(files, &set);
    std::map<std::string, std::string> keys = {
        {"schedd_list", "s0"}, {"SCHEDD_STREAM_PORT", "9700"}, {"NEGOTIATOR_INTERVAL", "2"}};
    AutonomousCm::Settings s = AutonomousCm::settingsFrom(set, [&](const std::string& k) {
        auto it = keys.find(k);
        return it == keys.end() ? std::string() : it->second;
    });
    EXPECT_EQ(s.schedds, (std::vector<std::string>{"s0", "s1"}));
    std::map<std::string, int> startds(s.startds.begin(), s.startds.end());
    EXPECT_EQ(startds, (std::map<std::string, int>{{"w1", 1}, {"w2", 3}, {"w3", 4}, {"w5", 1}}));
    EXPECT_EQ(s.scheddPort, 9700);
    EXPECT_EQ(s.masterPort, 9616);
    EXPECT_EQ(s.negotiationInterval, 2);
    EXPECT_EQ(s.updateInterval, 300);
}

// A master drains and resumes its own machine's startd; a move-spool notice
// re-homes only a held job to a configured schedd.
TEST_F(AutonomousCmTest, MasterRequestsActOnTheirOwnMachineAndMovesNeedAScheddTarget) {
    const std::string me = tqsock::localHostName();
    // The second schedd does not exist: its job list is asked for in vain
    // (a name lookup can take seconds), which must hold up nothing else.
    start({me, "other.example"}, {{me, 1}});
    ASSERT_TRUE(waitFor([&] { return schedd_.count("118") == 1; }, 3000));
    auto master = [&](int code, std::vector<PeerItem> items = {}) {
        return sendPeerRequest("127.0.0.1", cm_->boundPort("negotiator"), code, TQ_KIND_MASTER, TQ_KIND_CM, items,
                               false, 3000);
    };
    auto drained = [&] {
        return cm_->autonomous()->withCore([&](CmScheduler& c) {
            const CmScheduler::Machine* m = c.machine(me);
            return m && m->drained;
        });
    };
    ASSERT_TRUE(master(45)->ok);
    ASSERT_TRUE(waitFor(drained, 10000));
    Job* a = makeJob(me + ".1", 1);
    ASSERT_TRUE(arrive(a)->ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(schedd_.count("3 "), 0u) << "a drained startd takes no start";
    ASSERT_TRUE(master(46)->ok);
    ASSERT_TRUE(waitFor([&] { return schedd_.count("3 ") == 1; }, 10000)) << "resumed: the step starts";

    auto move = [&](const std::string& job, const std::string& from, const std::string& to) {
        auto r = sendPeerRequest("127.0.0.1", cm_->boundPort("negotiator"), 156, TQ_KIND_SCHEDD, TQ_KIND_CM,
                                 {PeerItem::str(job), PeerItem::str(from), PeerItem::str(to)}, true, 3000);
        return r->ok && r->answer ? *r->answer : -99;
    };
    EXPECT_EQ(move(me + ".1", me, "stranger.example"), 2) << "the target is no schedd";
    EXPECT_EQ(move(me + ".9", me, "other.example"), 2) << "an unknown job";
    EXPECT_EQ(move(me + ".1", "other.example", me), 2) << "not held for that schedd";
    EXPECT_EQ(move(me + ".1", me, "other.example"), 1);
    EXPECT_EQ(cm_->autonomous()->withCore([&](CmScheduler& c) { return c.step(me + ".1.0")->schedd; }),
              "other.example");
    a->rel_ref("test");
}

// A startd's own report is taken: Busy makes its machine take no starts.
TEST_F(AutonomousCmTest, TheStartdOfThisHostReportsItsState) {
    const std::string me = tqsock::localHostName();
    start({me}, {{me, 1}});
    ASSERT_TRUE(waitFor([&] { return schedd_.count("118") == 1; }, 3000));
    StartdInfo info;
    info.name = me;
    info.state = "Busy";
    ASSERT_TRUE(sendStartdInfo(cm_->boundPort("collector"), info));
    ASSERT_TRUE(waitFor(
        [&] {
            return cm_->autonomous()->withCore([&](CmScheduler& c) {
                const CmScheduler::Machine* m = c.machine(me);
                return m && m->reported && m->startdState == "Busy";
            });
        },
        3000));
    Job* a = makeJob(me + ".1", 1);
    ASSERT_TRUE(arrive(a)->ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(schedd_.count("3 "), 0u) << "a Busy startd takes no start";
    // Idle again: the report itself runs a pass.
    info.state = "Idle";
    ASSERT_TRUE(sendStartdInfo(cm_->boundPort("collector"), info));
    ASSERT_TRUE(waitFor([&] { return schedd_.count("3 ") == 1; }, 3000));
    // StartdShutdown: the machine is down.
    auto down = sendPeerRequest("127.0.0.1", cm_->boundPort("collector"), STARTD_SHUTDOWN, TQ_KIND_STARTD, TQ_KIND_CM,
                                {}, false, 3000);
    ASSERT_TRUE(down->ok);
    ASSERT_TRUE(waitFor(
        [&] {
            return cm_->autonomous()->withCore([&](CmScheduler& c) { return c.machine(me)->startdState == "Down"; });
        },
        3000));
    a->rel_ref("test");
}

// What the startd tells of its machine arrives whole: the hardware read
// from this machine and the stanza's speed, features and pools are in the
// central manager's record of the notice.
TEST_F(AutonomousCmTest, TheMachinesHardwareArrivesWithItsReport) {
    const std::string me = tqsock::localHostName();
    start({me}, {{me, 1}});
    StartdInfo info;
    info.name = me;
    info.readHardware("/proc/meminfo", me);
    info.speed = 1.75;
    info.features = {"gpu", "big_memory"};
    info.pools = {2, 9};
    ASSERT_GT(info.totalMemoryMb, 0);
    ASSERT_TRUE(sendStartdInfo(cm_->boundPort("collector"), info));
    const std::string want = "\tin\t20\tStartdInfo\t";
    std::string line;
    ASSERT_TRUE(waitFor(
        [&] {
            std::ifstream f(scratch_.path("record"));
            for (std::string l; std::getline(f, l);)
                if (l.find(want) != std::string::npos) line = l;
            return !line.empty();
        },
        3000));
    EXPECT_NE(line.find("\t" + info.describe() + "\t"), std::string::npos) << line;
    EXPECT_NE(line.find(",speed=1.75,features=[\"gpu\",\"big_memory\"],pools=[2,9]"), std::string::npos) << line;
}

} // namespace
