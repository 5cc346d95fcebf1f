// The central manager's reservation requests as the frame runs them on a
// connection: a changed reservation (whole or one occurrence), a removal
// (whole, named occurrences, unknown), a step's binding and the
// resynchronisation; every change reaches the reservation queue file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/requests/requests_test_util.h"
#include "schedd/requests/reservations.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"
#include <thread>

namespace {

class ReservationRequestsTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        char tmpl[] = "/tmp/tq_resreq_XXXXXX";
        dir_ = mkdtemp(tmpl);
        ScheddParams p = daemon_->params();
        p.spool = dir_;
        p.reservationHistoryPath = dir_ + "/reservation_history";
        p.acctFlags = 0x8;
        daemon_->setParams(p);
        daemon_->openQueuesForTest();
        daemon_->openHistoryFiles();
    }
    void TearDown() override {
        ScheddRequestsTest::TearDown();
        std::filesystem::remove_all(dir_);
    }

    static Reservation* makeReservation(const char* id, int kind = 1, time_t end = -1, int occurrence = -1) {
        auto* r = new Reservation;
        r->get_ref("test");
        r->id(string(id));
        r->kind = kind;
        r->endTime = end;
        r->occurrence = occurrence;
        r->duration = 600;
        r->recurrence(RecurringSchedule{1000, 3600});
        return r;
    }
    // One request of class TX from `from`: `body` writes the items on the
    // peer's end, then the record is ended and the frame runs on ours.
    template <class TX>
    int serve(nettest::StreamPair& p, const char* from, int code, const std::function<void(TqStream&)>& body) {
        TqStream& s = *p.peer;
        tqwire::encode(s);
        EXPECT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, code), 204));
        body(s);
        EXPECT_TRUE(tqwire::endRecord(s));
        uint32_t route = 0;
        int version = 0;
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        return CommandDriver<TX>::run(*p.ours, Machine::get_machine(from), nullptr);
    }
    static void routeReservation(TqStream& s, Reservation* r) {
        Element* e = r;
        EXPECT_TRUE(tq_route_item(s, e));
    }
    static void routeElement(TqStream& s, int v) {
        Element* e = Element::allocate_int(v);
        EXPECT_TRUE(tq_route_item(s, e));
        e->deallocate();
    }
    static int readAck(TqStream& s) {
        struct pollfd pfd = {tqwire::fd(s), POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) return -99;
        tqwire::decode(s);
        int v = -99;
        if (!s.route(v)) return -99;
        tqwire::skipRecord(s);
        return v;
    }
    // The stored reservations by id, with their end times.
    std::map<std::string, Reservation*> stored() {
        UiList<Reservation> list;
        daemon_->reservationQueue()->scan_all(list);
        std::map<std::string, Reservation*> out;
        while (Reservation* r = list.delete_first()) {
            out[r->id().c_str()] = r;
            held_.push_back(r);
        }
        return out;
    }
    int change(Reservation* r) {
        nettest::StreamPair p;
        serve<ChangeReservationInboundTransaction>(p, "cmhost", 124, [&](TqStream& s) { routeReservation(s, r); });
        return readAck(*p.peer);
    }
    int remove(const char* id, int type, std::vector<int> occurrences) {
        nettest::StreamPair p;
        serve<RemoveReservationInboundTransaction>(p, "cmhost", 125, [&](TqStream& s) {
            string i(id);
            int end = 5000, t = type;
            EXPECT_TRUE(s.route(i) && s.route(end) && s.route(t));
            auto* a = new ArrayElement(TQ_ELEM_INT);
            for (int o : occurrences) a->add(Element::allocate_int(o));
            Element* e = a;
            EXPECT_TRUE(tq_route_item(s, e));
            a->deallocate();
        });
        return readAck(*p.peer);
    }
    void TearDownHeld() {
        for (Reservation* r : held_) r->rel_ref("test");
        held_.clear();
    }
    ~ReservationRequestsTest() override { TearDownHeld(); }

    std::string dir_;
    std::vector<Reservation*> held_;
};

TEST_F(ReservationRequestsTest, AChangedReservationIsStoredOrReplacesTheHeldOne) {
    Reservation* a = makeReservation("node1.1.r", 1, 90000);
    EXPECT_EQ(change(a), 0);
    EXPECT_EQ(daemon_->trees().reservationCount(), 1);
    auto s = stored();
    ASSERT_EQ(s.count("node1.1.r"), 1u);
    EXPECT_EQ(s["node1.1.r"]->kind, 1);
    EXPECT_EQ(s["node1.1.r"]->endTime, 90000);
    EXPECT_EQ(s["node1.1.r"]->recurrence().period, 3600);
    // The same id again: the held copy is replaced in the tree and the file.
    a->endTime = 120000;
    EXPECT_EQ(change(a), 0);
    EXPECT_EQ(daemon_->trees().reservationCount(), 1);
    EXPECT_EQ(stored()["node1.1.r"]->endTime, 120000);
    Reservation* held = daemon_->trees().findReservation(string("node1.1.r"));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->endTime, 120000);
    // One occurrence of it: its first occurrence, the file unchanged.
    Reservation* occ = makeReservation("node1.1.r", 1, 1, 3);
    EXPECT_EQ(change(occ), 0);
    ASSERT_NE(held->firstOccurrence(), nullptr);
    EXPECT_EQ(held->firstOccurrence()->occurrence, 3);
    EXPECT_EQ(stored()["node1.1.r"]->endTime, 120000);
    held->rel_ref("test");
    // One occurrence of a reservation not held: answered, nothing changes.
    Reservation* stray = makeReservation("node1.9.r", 1, 1, 2);
    EXPECT_EQ(change(stray), 0);
    EXPECT_EQ(daemon_->trees().reservationCount(), 1);
    EXPECT_EQ(stored().count("node1.9.r"), 0u);
    EXPECT_EQ(logged("RES: ChangeReservationCmd: failed to find reservation  node1.9.r"), 1);
    for (Reservation* r : {a, occ, stray}) r->rel_ref("test");
}

TEST_F(ReservationRequestsTest, AnythingButAReservationIsNotAnswered) {
    nettest::StreamPair p;
    EXPECT_EQ(serve<ChangeReservationInboundTransaction>(p, "cmhost", 124, [](TqStream& s) { routeElement(s, 7); }), 0);
    EXPECT_EQ(readAck(*p.peer), -99);
    EXPECT_EQ(logged("RES: ChangeReservationCmd: failed to receive a Reservation object from the CM."), 1);
    EXPECT_EQ(daemon_->trees().reservationCount(), 0);
}

TEST_F(ReservationRequestsTest, RemovalsOfWholeReservationsAndOfOccurrences) {
    Reservation* a = makeReservation("node1.1.r");
    Reservation* b = makeReservation("node1.2.r");
    a->canceledOccurrences.insert(2);
    ASSERT_EQ(change(a), 0);
    ASSERT_EQ(change(b), 0);
    // Unknown: -1, nothing removed.
    EXPECT_EQ(remove("node1.7.r", 0, {}), -1);
    EXPECT_EQ(logged("RES: RemoveReservationCmd: Cannot locate reservation with id: node1.7.r."), 1);
    EXPECT_EQ(daemon_->trees().reservationCount(), 2);
    // A type of removal that is neither a whole reservation nor occurrences
    // removes nothing: -1.
    EXPECT_EQ(remove("node1.2.r", 7, {}), -1);
    EXPECT_EQ(daemon_->trees().reservationCount(), 2);
    EXPECT_EQ(stored().count("node1.2.r"), 1u);
    // Named occurrences: 2 (already canceled, twice), -1 and a negative
    // index add nothing, 4 is added once; the reservation stays, in the
    // file too.
    EXPECT_EQ(remove("node1.1.r", 1, {2, 2, -1, -5}), 0);
    EXPECT_EQ(stored()["node1.1.r"]->canceledOccurrences.size(), 1);
    EXPECT_EQ(remove("node1.1.r", 1, {4, 4}), 0);
    {
        Reservation* r = stored()["node1.1.r"];
        ASSERT_EQ(r->canceledOccurrences.size(), 2);
        EXPECT_EQ(r->canceledOccurrences[1], 4);
    }
    EXPECT_EQ(daemon_->trees().reservationCount(), 2);
    // A whole reservation, named by one of its occurrences' ids: gone from
    // the tree and the file.
    EXPECT_EQ(remove("node1.2.r.3", 0, {}), 0);
    EXPECT_EQ(daemon_->trees().reservationCount(), 1);
    EXPECT_EQ(stored().count("node1.2.r"), 0u);
    // Occurrences without names: the reservation goes as a whole.
    EXPECT_EQ(remove("node1.1.r", 1, {}), 0);
    EXPECT_EQ(daemon_->trees().reservationCount(), 0);
    EXPECT_TRUE(stored().empty());
    a->rel_ref("test");
    b->rel_ref("test");
}

// With reservation accounting on, a removal records one text per
// occurrence it cancels; the occurrence that the first-occurrence object
// carries takes that object's text.
TEST_F(ReservationRequestsTest, RemovalsAreRecordedInTheReservationHistory) {
    Reservation* a = makeReservation("node1.1.r");
    Reservation* b = makeReservation("node1.2.r");
    ASSERT_EQ(change(a), 0);
    ASSERT_EQ(change(b), 0);
    Reservation* occ = makeReservation("node1.1.r.3", 1, -1, 3);
    occ->owner = "first";
    ASSERT_EQ(change(occ), 0);
    EXPECT_EQ(remove("node1.1.r.3", 1, {3, 5}), 0);
    EXPECT_EQ(remove("node1.2.r", 0, {}), 0);
    std::ifstream f(dir_ + "/reservation_history");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("reservation_id=node1.1.r.3;occurrence=3;owner=first;", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(";actual_end=5000;"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("reservation_id=node1.1.r;occurrence=5;", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(";start=19000;"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("reservation_id=node1.2.r;occurrence=-1;", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(";actual_end=5000;"), std::string::npos) << lines[2];
    // Without reservation accounting nothing more is written.
    daemon_->setAcctFlags(0);
    EXPECT_EQ(remove("node1.1.r", 0, {}), 0);
    std::ifstream again(dir_ + "/reservation_history");
    int n = 0;
    for (std::string l; std::getline(again, l);) ++n;
    EXPECT_EQ(n, 3);
    for (Reservation* r : {a, b, occ}) r->rel_ref("test");
}

TEST_F(ReservationRequestsTest, JobBindSetsTheStepsReservationAndMethod) {
    const std::string step = storeStep(1, Step::IDLE, {}, 0, 0);
    struct Case {
        int method, stored;
    } cases[] = {{5, 4}, {8, 8}, {0, 4}};
    for (const Case& c : cases) {
        nettest::StreamPair p;
        serve<JobBindInboundTransaction>(p, "cmhost", 126, [&](TqStream& s) {
            string id(step.c_str()), res("node1.1.r.0");
            int m = c.method;
            EXPECT_TRUE(s.route(id) && s.route(res) && s.route(m));
        });
        EXPECT_EQ(readAck(*p.peer), 0) << c.method;
        ScheddStep* ss = daemon_->trees().findStep(string(step.c_str()), "test");
        ASSERT_NE(ss, nullptr);
        EXPECT_STREQ(ss->step->reservationId.c_str(), "node1.1.r.0");
        EXPECT_EQ(ss->step->reservationBinding, 1);
        EXPECT_EQ(ss->step->reservationBindingMethod, c.stored) << c.method;
        ss->rel_stepRef("test");
    }
    // An unknown step: answered all the same, logged.
    nettest::StreamPair p;
    serve<JobBindInboundTransaction>(p, "cmhost", 126, [&](TqStream& s) {
        string id("node1.99.0"), res("node1.1.r");
        int m = 4;
        EXPECT_TRUE(s.route(id) && s.route(res) && s.route(m));
    });
    EXPECT_EQ(readAck(*p.peer), 0);
    EXPECT_EQ(logged("RES: JobBindCmd: Cannot find step node1.99.0."), 1);
}

// The resynchronisation: the held reservation goes out, then the end
// marker; the central manager's copies come back and replace or join.
TEST_F(ReservationRequestsTest, ResynchronisationSendsTheHeldAndTakesTheCentralManagersCopies) {
    Reservation* a = makeReservation("node1.1.r", 1, 5000);
    ASSERT_EQ(change(a), 0);
    nettest::StreamPair p;
    TqStream& peer = *p.peer;
    tqwire::encode(peer);
    ASSERT_TRUE(tqwire::writeHeader(peer, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, 131), 204));
    ASSERT_TRUE(tqwire::endRecord(peer));
    uint32_t route = 0;
    int version = 0;
    ASSERT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
    auto done = std::async(std::launch::async, [&] {
        return CommandDriver<SendAllReservationsInboundTransaction>::run(*p.ours, Machine::get_machine("cmhost"),
                                                                         nullptr);
    });
    // What the schedd holds, then the end marker.
    tqwire::decode(peer);
    std::vector<std::string> got;
    int marker = 0;
    for (;;) {
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(peer, e) && e);
        if (e->type() == TQ_ELEM_INT) {
            e->to_int(marker);
            e->deallocate();
            break;
        }
        auto* r = dynamic_cast<Reservation*>(e);
        ASSERT_NE(r, nullptr);
        got.emplace_back(r->id().c_str());
        r->get_ref("test");
        r->rel_ref("test");
    }
    tqwire::skipRecord(peer);
    EXPECT_EQ(got, std::vector<std::string>{"node1.1.r"});
    EXPECT_EQ(marker, -1);
    // The central manager's copies: the held one changed, a new one.
    Reservation* changed = makeReservation("node1.1.r", 1, 9000);
    Reservation* fresh = makeReservation("node1.5.r", 0, -1);
    tqwire::encode(peer);
    routeReservation(peer, changed);
    routeReservation(peer, fresh);
    routeElement(peer, -1);
    ASSERT_TRUE(tqwire::endRecord(peer));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(done.get(), 1);
    EXPECT_EQ(daemon_->trees().reservationCount(), 2);
    auto s = stored();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s["node1.1.r"]->endTime, 9000);
    EXPECT_EQ(s["node1.5.r"]->kind, 0);
    EXPECT_EQ(logged("RES_SYNC: Sent 1 reservations to CM, received 2 reservations from CM."), 1);
    for (Reservation* r : {a, changed, fresh}) r->rel_ref("test");
}

// A user's reservation request as the frame runs it on a Unix connection
// (its peer credentials prove the test's user): the answer is the return
// code, then the number and the schedd's name.
struct ReservationAnswer {
    int rc = -99, number = -99;
    std::string host;
};

ReservationAnswer readReservationAnswer(TqStream& s) {
    ReservationAnswer a;
    tqwire::decode(s);
    string host;
    if (s.route(a.rc) && tqwire::skipRecord(s) && s.route(a.number) && s.route(host)) a.host = host.c_str();
    return a;
}

// Runs the request on a thread of its own that holds the global control
// lock as the frame's threads do, and answers what the user reads back.
ReservationAnswer askReservation(int kind, const char* step, int bind, const std::function<void()>& whileWaiting = {}) {
    nettest::StreamPair p;
    TqStream& s = *p.peer;
    tqwire::encode(s);
    EXPECT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 123), 204));
    auto* parms = new TqMakeReservationParms;
    parms->get_ref("test");
    parms->kind = kind;
    if (step) parms->stepId = step;
    parms->bind = bind;
    parms->duration = 600;
    parms->machines.insert(string("node1"));
    Element* e = parms;
    EXPECT_TRUE(tq_route_item(s, e));
    parms->rel_ref("test");
    EXPECT_TRUE(tqwire::endRecord(s));
    uint32_t route = 0;
    int version = 0;
    EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
    std::thread handler([&] { CommandDriver<MakeReservationInboundTransaction>::run(*p.ours, nullptr, nullptr); });
    if (whileWaiting) whileWaiting();
    ReservationAnswer a = readReservationAnswer(s);
    handler.join();
    return a;
}

TEST_F(ScheddRequestsTest, AReservationWithoutANumberIsAnsweredWithoutAskingTheCentralManager) {
    // No reservation queue is open: no number can be had.
    ReservationAnswer a = askReservation(TqMakeReservationParms::KIND_MACHINES, nullptr, 0);
    EXPECT_EQ(a.rc, RESERVATION_NO_NUMBER);
    EXPECT_EQ(a.number, -1);
    EXPECT_FALSE(a.host.empty());
    EXPECT_EQ(logged("RES: ZmDaemon::makeReservationCommand: ack = -9(RESERVATION_NO_NUMBER), rid = -1"), 1);
    EXPECT_EQ(logged("send request to make reservation"), 0);
}

TEST_F(ReservationRequestsTest, AnUnreachableCentralManagerGivesMinus8AfterThreeAttemptsWithoutTheControlLock) {
    // The central manager's port refuses: each attempt fails at once, and
    // the queue's waits between them are skipped.
    MachineQueue::setDelayHook([](int) {});
    const std::string step = storeStep(5, 0, {}, 0, 0);
    const std::string other = storeStep(6, 0, {}, 0, 0);
    std::string me;
    if (struct passwd* pw = getpwuid(getuid())) me = pw->pw_name;
    for (const char* id : {"node1.5", "node1.6"}) {
        ScheddJob* sj = daemon_->trees().findJob(string(id));
        ASSERT_NE(sj, nullptr);
        sj->job->owner = std::string(id) == "node1.5" ? me.c_str() : "someoneelse";
        sj->rel_ref("test");
    }
    // Another user's job: its steps are not the requester's to bind.
    ReservationAnswer refused = askReservation(TqMakeReservationParms::KIND_JOBSTEP, other.c_str(), 1);
    EXPECT_EQ(refused.rc, RESERVATION_NOT_PERMITTED);
    EXPECT_EQ(logged("may not bind job step " + other + " of someoneelse to a reservation."), 1);
    EXPECT_EQ(logged("send request to make reservation"), 0);
    bool tookControl = false;
    ReservationAnswer a = askReservation(TqMakeReservationParms::KIND_JOBSTEP, step.c_str(), 1, [&] {
        // While the request waits for the central manager, another request
        // can take the global control lock.
        ASSERT_TRUE(nettest::waitFor([&] { return logged("Wait for the jobstep " + step) == 1; }));
        tqtrans::gainControl();
        tookControl = true;
        tqtrans::loseControl();
    });
    MachineQueue::setDelayHook({});
    EXPECT_TRUE(tookControl);
    EXPECT_EQ(a.rc, RESERVATION_CM_UNREACHABLE);
    EXPECT_GE(a.number, 1);
    const std::string name = a.host + "." + std::to_string(a.number) + ".r";
    EXPECT_EQ(logged("RES: Tried to send request to make reservation " + name + " to CM 3 times. Giving up."), 1);
    EXPECT_EQ(logged("ack = -8(RESERVATION_CM_UNREACHABLE)"), 1);
    // Nothing was made: no step is bound.
    ScheddStep* ss = daemon_->trees().findStep(string(step.c_str()), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_STREQ(ss->step->reservationId.c_str(), "");
    ss->rel_stepRef("test");
}

// A central manager on this host that answers every MakeReservation with
// `rc`; it notes the requests' names ("host.number.r").
class AnsweringCm {
public:
    explicit AnsweringCm(int rc) : rc_(rc) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~AnsweringCm() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> g(lock_);
        return names_;
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            TqStream* s = tqwire::openStream(c);
            tqwire::setTimeoutMs(*s, 3000);
            uint32_t route = 0;
            int version = 0;
            // The requests of one connection, up to its end.
            while (tqwire::readHeader(*s, &route, &version) && tqRouteCode(route) == 123) {
                Element* e = nullptr;
                if (!Element::route_decode(*s, e) || !e) break;
                if (auto* p = dynamic_cast<TqMakeReservationParms*>(e)) {
                    std::lock_guard<std::mutex> g(lock_);
                    names_.push_back(p->reservationName());
                }
                tq_release_element(e);
                tqwire::skipRecord(*s);
                tqwire::encode(*s);
                int rc = rc_;
                if (!s->route(rc) || !tqwire::endRecord(*s)) break;
                tqwire::decode(*s);
            }
            tqwire::closeStream(s);
        }
    }
    int rc_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> names_;
};

TEST_F(ReservationRequestsTest, AMadeReservationBindsEveryStepOfARecurringJobOnly) {
    AnsweringCm cm(0);
    ASSERT_GT(cm.port(), 0);
    ScheddParams p = daemon_->params();
    p.centralManagers = {"127.0.0.1"};
    p.negotiatorPort = cm.port();
    daemon_->setParams(p);
    std::string me;
    if (struct passwd* pw = getpwuid(getuid())) me = pw->pw_name;
    // node1.5: two steps, the first recurring; node1.6: one step, not.
    const std::string recurring = storeStep(5, 0, {}, 0, 0, [](ZmStep* s) { s->recurring = 1; });
    const std::string once = storeStep(6, 0, {}, 0, 0);
    {
        ScheddJob* sj = daemon_->trees().findJob(string("node1.5"));
        ASSERT_NE(sj, nullptr);
        auto* second = new ZmStep;
        second->number = 1;
        sj->job->addStep(second);
        ASSERT_NE(daemon_->trees().insertStep(second, 0), nullptr);
        sj->rel_ref("test");
    }
    for (const char* id : {"node1.5", "node1.6"}) {
        ScheddJob* sj = daemon_->trees().findJob(string(id));
        sj->job->owner = me.c_str();
        sj->rel_ref("test");
    }
    auto reservationOf = [&](const std::string& step) {
        ScheddStep* ss = daemon_->trees().findStep(string(step.c_str()), "test");
        if (!ss) return std::string("(no step)");
        std::string r =
            std::string(ss->step->reservationId.c_str()) + "/" + std::to_string(ss->step->reservationBinding);
        ss->rel_stepRef("test");
        return r;
    };

    ReservationAnswer a = askReservation(TqMakeReservationParms::KIND_JOBSTEP, recurring.c_str(), 1);
    ASSERT_EQ(a.rc, RESERVATION_OK);
    const std::string id = a.host + "." + std::to_string(a.number) + ".r";
    EXPECT_EQ(cm.names(), std::vector<std::string>{id});
    // The reservation's own id, the one the job's end looks its next
    // occurrence up by.
    EXPECT_EQ(reservationOf("node1.5.0"), id + "/1");
    EXPECT_EQ(reservationOf("node1.5.1"), id + "/1");

    ReservationAnswer b = askReservation(TqMakeReservationParms::KIND_JOBSTEP, once.c_str(), 1);
    EXPECT_EQ(b.rc, RESERVATION_OK);
    EXPECT_EQ(b.number, a.number + 1);
    EXPECT_EQ(reservationOf(once), "/0");
    EXPECT_EQ(logged("job node1.6 is not recurring; no step is bound."), 1);
}

} // namespace
