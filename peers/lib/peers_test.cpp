#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "peers/lib/peer_test_util.h"
#include "peers/lib/PeerRequest.h"
#include "peers/lib/StandIns.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransWire.h"

using nettest::RawClient;
using nettest::waitFor;
using peertest::fields;
using peertest::Scratch;

namespace {

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

enum Which { NEGOTIATOR, RESMGR, MASTER };

std::unique_ptr<PeerDaemon> makeStandIn(Which w) {
    switch (w) {
        case NEGOTIATOR: return std::make_unique<NegotiatorStandIn>();
        case RESMGR: return std::make_unique<ResourceManagerDouble>();
        case MASTER: return std::make_unique<MasterDouble>();
    }
    return nullptr;
}

// The negotiator has two listeners. The reset goes to one and all other codes to the other, but
// that is a choice of port only: the batch test sends machine records to the negotiator port and
// gets the collector's answers there.
const char* listenerOf(Which w, int code) {
    switch (w) {
        case NEGOTIATOR: return code == PEER_SCHEDD_RESET ? "negotiator" : "collector";
        case RESMGR: return "resmgr";
        case MASTER: return "master";
    }
    return "";
}

int receiverOf(Which w) { return w == NEGOTIATOR ? TQ_KIND_CM : w == RESMGR ? TQ_KIND_RESMGR : TQ_KIND_MASTER; }

class StandInTest : public testing::Test {
protected:
    // The machine index belongs to the class and not to a daemon, so entries of an earlier test
    // would otherwise still be found.
    void SetUp() override { Machine::clearIndex(); }
    void TearDown() override { daemon_.reset(); }

    // Starts a stand-in on ephemeral ports with the given options added.
    PeerDaemon* start(Which w, PeerOptions o = {}) {
        daemon_ = makeStandIn(w);
        which_ = w;
        if (o.recordFile.empty()) o.recordFile = scratch_.path("record");
        daemon_->settings().readTimeoutMs = 3000;
        // Port 0 lets the system choose a free one, which boundPort() tells afterwards. Every
        // listener name is filled in whichever daemon is started, and a port set by the test
        // stays.
        for (const char* l : {"negotiator", "collector", "resmgr", "master"})
            if (!o.ports.count(l)) o.ports[l] = 0;
        daemon_->setOptions(o);
        daemon_->initCommandTable();
        EXPECT_EQ(daemon_->config(), 0);
        EXPECT_EQ(daemon_->start(), 0);
        return daemon_.get();
    }
    int port(int code) { return daemon_->boundPort(listenerOf(which_, code)); }

    std::shared_ptr<PeerResult> send(int code, const std::vector<PeerItem>& items, bool expectAnswer,
                                     int timeoutMs = 3000) {
        return sendPeerRequest("127.0.0.1", port(code), code, TQ_KIND_SCHEDD, receiverOf(which_), items, expectAnswer,
                               timeoutMs);
    }
    // The record lines that are not signals, once there are `n` of them.
    std::vector<std::string> recorded(size_t n) {
        // Recording happens on the daemon's side of the connection and may lag behind the sender.
        // After 3 s whatever is there is returned, so callers check the count before they index.
        waitFor([&] { return daemon_->recorder().lines().size() >= n; }, 3000);
        return daemon_->recorder().lines();
    }

    // Declared before daemon_ and so destroyed after it: the directory must outlast a daemon that
    // still writes its record there.
    Scratch scratch_;
    std::unique_ptr<PeerDaemon> daemon_;
    Which which_ = NEGOTIATOR;
};

// Each transaction a stand-in serves: what it reads, what it records and
// what it answers.
TEST_F(StandInTest, TransactionsAreRecordedAndAnsweredAsEachStandInSays) {
    struct Case {
        const char* what;
        Which who;
        PeerOptions opts;
        int code;
        std::vector<PeerItem> items;
        std::optional<int> answer; // none: nothing may come back
        const char* name;
        const char* recordedItems;
    };
    PeerOptions interval30;
    interval30.interval = 30;
    PeerOptions negativeInterval;
    negativeInterval.interval = -1;
    PeerOptions keyBase;
    keyBase.keyBase = 0x20000;
    // A name and twelve integers with a 7 in fourth place, so that a shifted or reversed list
    // would not match infoItems.
    std::vector<PeerItem> info{PeerItem::str("node1")};
    for (int i = 0; i < 12; ++i) info.push_back(PeerItem::integer(i == 3 ? 7 : 0));
    const char* infoItems = "name=\"node1\",ints=[0,0,0,7,0,0,0,0,0,0,0,0]";
    // The same code means different things to different daemons: 19 is answered with the interval
    // by the collector and not at all by the resource manager, while 22 is the other way round.
    // Where a body is skipped, its size is recorded: 4 bytes for an integer, 12 for "table", which
    // is a 4-byte length and 5 characters padded to 8.
    Case cases[] = {
        {"collector answers its interval", NEGOTIATOR, interval30, 19, info, 30, "ScheddInfo", infoItems},
        {"collector interval defaults to 0", NEGOTIATOR, {}, 19, info, 0, "ScheddInfo", infoItems},
        {"a negative interval is answered as it is", NEGOTIATOR, negativeInterval, 19, info, -1, "ScheddInfo",
         infoItems},
        {"negotiator reads a reset and answers nothing", NEGOTIATOR, {}, 22, {}, std::nullopt, "ScheddReset", "-"},
        {"collector reads a shut-down notice", NEGOTIATOR, {}, 24, {}, std::nullopt, "ScheddShutdown", "-"},
        {"negotiator acknowledges a removed-step report",
         NEGOTIATOR,
         {},
         8,
         {PeerItem::str("n1.4.0"), PeerItem::integer(0)},
         1,
         "JobStatus",
         "step=\"n1.4.0\",dispatch=0"},
        {"negotiator acknowledges a hold", NEGOTIATOR, {}, 40, {PeerItem::integer(3)}, 1, "ScheddHold", "bytes=4"},
        {"negotiator makes every reservation",
         NEGOTIATOR,
         {},
         123,
         {PeerItem::integer(1)},
         0,
         "MakeReservation",
         "bytes=4"},
        {"negotiator answers fair-share data with its interval",
         NEGOTIATOR,
         interval30,
         153,
         {PeerItem::str("table")},
         30,
         "SendFairShareData",
         "bytes=12"},
        {"resource manager answers the default key base", RESMGR, {}, 22, {}, 0x10000, "ScheddReset", "-"},
        {"resource manager answers a given key base", RESMGR, keyBase, 22, {}, 0x20000, "ScheddReset", "-"},
        {"resource manager records a machine record", RESMGR, {}, 19, info, std::nullopt, "ScheddInfo", infoItems},
        {"resource manager records a shut-down notice", RESMGR, {}, 24, {}, std::nullopt, "ScheddShutdown", "-"},
        {"resource manager skips a registration",
         RESMGR,
         {},
         210,
         {PeerItem::integer(0), PeerItem::integer(1)},
         std::nullopt,
         "SchedulerRegistrationCmd",
         "bytes=8"},
        {"master records a time-out report",
         MASTER,
         {},
         66,
         {PeerItem::str("cm\t1")},
         std::nullopt,
         "CMtimeout",
         "cm=\"cm\\t1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.who, c.opts);
        // Ask for an answer in every case: where none is due the read must
        // fail, which shows the stand-in wrote nothing back.
        auto r = send(c.code, c.items, true, c.answer ? 3000 : 600);
        // The result is shared with the sending side, so its fields are read under its lock.
        std::lock_guard<std::mutex> g(r->lock);
        EXPECT_TRUE(r->sent);
        EXPECT_EQ(r->answer, c.answer);
        auto lines = recorded(1);
        ASSERT_EQ(lines.size(), 1u);
        auto f = fields(lines[0]);
        ASSERT_EQ(f.size(), 7u) << lines[0];
        EXPECT_EQ(f[1], "in");
        EXPECT_EQ(f[2], std::to_string(c.code));
        EXPECT_EQ(f[3], c.name);
        EXPECT_EQ(f[4], PeerDaemon::peerName(daemon_->localMachine()));
        EXPECT_EQ(f[5], c.recordedItems);
        EXPECT_EQ(f[6], c.answer ? "int:" + std::to_string(*c.answer) : "-");
        daemon_.reset();
    }
    // Every run appended to the one record file.
    EXPECT_EQ(fileLines(scratch_.path("record")).size(), std::size(cases));
}

TEST_F(StandInTest, OneConnectionCarriesABatchOfRequests) {
    PeerOptions o;
    o.interval = 5;
    start(NEGOTIATOR, o);
    RawClient c(daemon_->boundPort("negotiator"));
    // The machine record runs to the end of its record: what follows it on
    // the connection is still read as requests of their own.
    c.sendRecord(tqRouteWord(2, 3, 19), 204, {1, 'a' << 24, 3}); // name "a", one number
    c.sendRecord(tqRouteWord(2, 3, 22), 204, {});
    c.sendRecord(tqRouteWord(2, 3, 24), 204, {});
    c.sendRecord(tqRouteWord(2, 3, 19), 204, {0}); // empty name, no numbers
    int v = 0;
    ASSERT_TRUE(c.readInt(&v));
    EXPECT_EQ(v, 5);
    ASSERT_TRUE(c.readInt(&v));
    EXPECT_EQ(v, 5); // the two answers are the collector's only
    // Four requests, two answers: the short wait shows that 22 and 24 produced nothing.
    EXPECT_FALSE(c.readInt(&v, 300));
    auto lines = recorded(4);
    ASSERT_EQ(lines.size(), 4u);
    // The body was a length of 1, the letter a in the top byte of a padded word and the number 3;
    // whatever follows the name is taken as integers up to the end of the record.
    EXPECT_EQ(fields(lines[0])[5], "name=\"a\",ints=[3]");
    EXPECT_EQ(fields(lines[1])[2], "22");
    EXPECT_EQ(fields(lines[2])[2], "24");
    EXPECT_EQ(fields(lines[3])[5], "name=\"\",ints=[]");
}

TEST_F(StandInTest, SilentStandInReadsButNeverAnswers) {
    PeerOptions o;
    o.silent = true;
    o.keyBase = 77;
    start(RESMGR, o);
    RawClient c(daemon_->boundPort("resmgr"));
    c.sendRecord(tqRouteWord(2, 12, 22), 204, {});
    int v = 0;
    EXPECT_FALSE(c.readInt(&v, 500));
    auto lines = recorded(1);
    ASSERT_EQ(lines.size(), 1u);
    // The request was read and recorded as usual; the answer field tells that the reply was held
    // back on purpose.
    EXPECT_EQ(fields(lines[0])[6], "silent");
    // The connection stays open: a second request is read as well.
    c.sendRecord(tqRouteWord(2, 12, 24), 204, {});
    EXPECT_EQ(recorded(2).size(), 2u);
    // Closing after an unanswered request would also look silent to the client. One connection for
    // both requests shows that it was kept.
    EXPECT_EQ(daemon_->activeConnections(), 1);
}

TEST_F(StandInTest, DroppingStandInClosesEveryConnectionAtOnce) {
    PeerOptions o;
    o.drop = true;
    start(NEGOTIATOR, o);
    for (const char* l : {"negotiator", "collector"}) {
        SCOPED_TRACE(l);
        RawClient c(daemon_->boundPort(l));
        ASSERT_GE(c.fd, 0);
        // Nothing is sent first: the close comes on connecting and not as a reaction to a request.
        EXPECT_TRUE(c.closedByPeer());
    }
    auto lines = recorded(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(fields(lines[0])[1], "drop");
    EXPECT_EQ(fields(lines[0])[6], "closed");
    // Through the class library's queue the request fails, never hangs.
    auto r = send(19, {PeerItem::str("n")}, true);
    EXPECT_FALSE(r->ok);
}

TEST_F(StandInTest, UndecodableRequestChangesNothingAndClosesTheConnection) {
    struct Case {
        const char* what;
        Which who;
        int code;
        // Words put on the wire as they are. {40, 0} announces a 40-byte name and carries 4 bytes,
        // and {9, 0x41424344} announces 9 and carries 4, so decoding runs past the record.
        std::vector<int> body;
    } cases[] = {
        {"machine record without its name", NEGOTIATOR, 19, {}},
        {"name longer than its record", NEGOTIATOR, 19, {40, 0}},
        {"time-out report without the name", MASTER, 66, {}},
        {"time-out report with a cut name", MASTER, 66, {9, 0x41424344}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerOptions o;
        o.interval = 12;
        start(c.who, o);
        {
            RawClient raw(port(c.code));
            raw.sendRecord(tqRouteWord(2, receiverOf(c.who), c.code), 204, c.body);
            EXPECT_TRUE(raw.closedByPeer());
        }
        auto lines = recorded(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(fields(lines[0])[1], "bad");
        EXPECT_EQ(fields(lines[0])[6], "closed");
        // The next good request is served as before.
        if (c.who == NEGOTIATOR) {
            // Of the two daemons in the table only the negotiator answers its request, so only
            // there can a reply prove that the daemon still serves.
            auto r = send(19, {PeerItem::str("n")}, true);
            EXPECT_EQ(r->answer, 12);
        }
        daemon_.reset();
    }
}

TEST_F(StandInTest, CodesWithoutAnEntryCloseTheConnection) {
    start(RESMGR);
    RawClient raw(daemon_->boundPort("resmgr"));
    // The body is a well-formed name, the letter A with its padding, and the master would accept
    // this code. So it is the missing entry that closes the connection, before anything is
    // recorded.
    raw.sendRecord(tqRouteWord(2, 12, 66), 204, {1, 0x41000000});
    EXPECT_TRUE(raw.closedByPeer());
    EXPECT_TRUE(daemon_->recorder().lines().empty());
}

TEST_F(StandInTest, SendersThatAreNotAdmittedChangeNothing) {
    PeerOptions o;
    // A list with one other host shuts out the local machine. The key base 99 is the answer an
    // admitted sender gets, so reading nothing and later 99 tells the two cases apart.
    o.allow = {"elsewhere.invalid"};
    o.keyBase = 99;
    start(RESMGR, o);
    RawClient raw(daemon_->boundPort("resmgr"));
    raw.sendRecord(tqRouteWord(2, 12, 22), 204, {});
    int v = 0;
    EXPECT_FALSE(raw.readInt(&v, 500));
    auto lines = recorded(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(fields(lines[0])[6], "refused");
    daemon_.reset();

    // The local machine by its name is admitted.
    o.allow = {tqsock::localHostName()};
    start(RESMGR, o);
    auto r = send(22, {}, true);
    EXPECT_EQ(r->answer, 99);
}

TEST_F(StandInTest, HangUpRereadsTheSettingsAndABadFileKeepsThem) {
    scratch_.write("cfg", "# collector\nFAIR_SHARE_INTERVAL = 10\nSILENT = false\n");
    PeerOptions o;
    o.configFile = scratch_.path("cfg");
    auto* d = static_cast<NegotiatorStandIn*>(start(NEGOTIATOR, o));
    EXPECT_EQ(d->interval(), 10);

    scratch_.write("cfg", "FAIR_SHARE_INTERVAL = 0x20\n");
    // The handler is called directly, with no real signal sent, so the settings are in place when
    // it returns.
    d->handleSighup();
    EXPECT_EQ(d->interval(), 32);
    EXPECT_EQ(send(19, {PeerItem::str("n")}, true)->answer, 32);

    // Each text must be refused as a whole. SILENT and DROP are both valid alone and conflict
    // together, so no value may take effect before the entire file has been checked.
    for (const char* bad : {"FAIR_SHARE_INTERVAL = soon\n", "SILENT = maybe\n", "no equals sign\n",
                            "SILENT = true\nDROP = true\n", "COLLECTOR_STREAM_PORT = 70000\n"}) {
        SCOPED_TRACE(bad);
        scratch_.write("cfg", bad);
        d->handleSighup();
        EXPECT_EQ(d->interval(), 32);
        EXPECT_FALSE(d->silent());
    }
    // A file that has disappeared is treated like a bad one: the settings stay as they are and do
    // not fall back to defaults.
    std::remove(scratch_.path("cfg").c_str());
    d->handleSighup();
    EXPECT_EQ(d->interval(), 32);

    scratch_.write("cfg", "SILENT = yes\n");
    d->handleSighup();
    EXPECT_TRUE(d->silent());
    EXPECT_EQ(d->interval(), 0); // the keyword is gone: its default again
    auto sig = fields(d->recorder().lines()[0]);
    EXPECT_EQ(sig[1], "sig");
    EXPECT_EQ(sig[2], std::to_string(SIGHUP));
    EXPECT_EQ(sig[3], "SIGHUP");
}

TEST_F(StandInTest, CommandLineWinsOverTheSettingsFile) {
    scratch_.write("cfg", "JOB_KEY_BASE = 5\nSILENT = true\n");
    PeerOptions o;
    o.configFile = scratch_.path("cfg");
    o.keyBase = 6;
    // An explicit false must beat true in the file. That works only if an option left unset is
    // kept apart from one set to false.
    o.silent = false;
    auto* d = static_cast<ResourceManagerDouble*>(start(RESMGR, o));
    EXPECT_EQ(d->keyBase(), 6);
    EXPECT_FALSE(d->silent());
}

TEST_F(StandInTest, StartRefusesABadSettingsFileAndATakenPort) {
    scratch_.write("cfg", "JOB_KEY_BASE = many\n");
    auto d = std::make_unique<ResourceManagerDouble>();
    PeerOptions o;
    o.configFile = scratch_.path("cfg");
    d->setOptions(o);
    // The bad value is found by config(), before a port is opened; a port in use can be noticed
    // only by start(), as the second half shows.
    EXPECT_NE(d->config(), 0);
    d.reset();

    start(RESMGR);
    int taken = daemon_->boundPort("resmgr");
    auto second = std::make_unique<ResourceManagerDouble>();
    PeerOptions o2;
    o2.ports["resmgr"] = taken;
    second->setOptions(o2);
    EXPECT_EQ(second->config(), 0);
    EXPECT_NE(second->start(), 0);
}

TEST_F(StandInTest, MasterDoubleRecordsTheConfiguratorsSignals) {
    PeerOptions o;
    // Without this a SIGINT starts the shutdown, as the second daemon below shows. With it the
    // three signals are recorded in the order they came.
    o.stay = true;
    auto* d = start(MASTER, o);
    d->handleSigint();
    d->handleSigterm();
    EXPECT_FALSE(d->shuttingDown()); // --stay: recorded only
    d->handleSighup();
    auto lines = d->recorder().lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(fields(lines[0])[3], "SIGINT");
    EXPECT_EQ(fields(lines[1])[3], "SIGTERM");
    EXPECT_EQ(fields(lines[2])[3], "SIGHUP");
    d->handleSigterm();
    daemon_.reset();

    start(MASTER);
    daemon_->handleSigint();
    EXPECT_TRUE(daemon_->shuttingDown());
}

// ---- the master double's sending mode --------------------------------------------

// What a schedd would read of the master's requests.
struct SeenRequest {
    int code = 0;
    uint32_t route = 0;
    std::string text;
    // A value no row sends, so an element that was never decoded cannot pass for a 0 or 1.
    int element = -1000;
};
// Filled by the schedd side's handlers, which run on the daemon's threads, and read by the test,
// so each access to g_seen takes this lock.
std::mutex g_seenLock;
std::vector<SeenRequest> g_seen;

struct SchedSide : InboundTransAction {
    SchedSide(TqStream& s, Machine* p) : InboundTransAction(s, p) {}
    // The code decides what is read: 67 and 193 carry a string, the four element codes an Element
    // that gets 1 as its answer, and the rest have no body. A decoding failure sets the status and
    // leaves nothing in g_seen.
    void do_command() override {
        TqStream& s = *stream();
        SeenRequest r;
        r.route = routeFlag();
        r.code = tqRouteCode(r.route);
        bool answer = false;
        if (r.code == 67 || r.code == 193) {
            string t;
            if (!s.route(t)) return setStatus(0);
            r.text = t.c_str();
        } else if (r.code == 111 || r.code == 112 || r.code == 113 || r.code == 145) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return setStatus(0);
            e->to_int(r.element);
            e->deallocate();
            answer = true;
        }
        {
            std::lock_guard<std::mutex> g(g_seenLock);
            // Stored before the answer goes out. For the answered codes the sender therefore finds
            // its request already in g_seen when it has its reply; the others give no such sign.
            g_seen.push_back(r);
        }
        if (!answer) return;
        s.encode();
        int one = 1;
        if (!s.route(one) || !s.endofrecord(TRUE)) setStatus(0);
    }
};

class SchedSideDaemon : public TqNetProcess {
public:
    SchedSideDaemon() : TqNetProcess(TQ_KIND_SCHEDD) {
        settings_.ephemeralPorts = true;
        settings_.readTimeoutMs = 3000;
        // One handler serves all ten codes of the test, since it reads the code from the route
        // word. A code left out here would have no entry and its request would not reach the
        // handler.
        for (int c : {45, 46, 47, 67, 111, 112, 113, 145, 170, 193})
            commands_.set(c, "MasterRequest", &CommandDriver<SchedSide>::run);
    }
};

TEST(MasterDoubleSend, EachRequestReachesTheScheddAsItsItems) {
    Machine::clearIndex();
    Scratch scratch;
    SchedSideDaemon sched;
    int port = sched.startStreamConnectionThread(0);
    ASSERT_GT(port, 0);
    struct Case {
        // Rows without a string or value test the defaults: 193 sends an empty string and 113
        // sends the element 1. A value of 0 is given explicitly for 145 and 111 and must not be
        // mistaken for none.
        int code;
        std::optional<std::string> text;
        std::optional<int> value;
        const char* printedItems;
        const char* answer;
    } cases[] = {
        {45, {}, {}, "-", "-"},
        {46, {}, {}, "-", "-"},
        {47, {}, {}, "-", "-"},
        {170, {}, {}, "-", "-"},
        {67, std::string("cm\"x"), {}, "string=\"cm\\\"x\"", "-"},
        {193, {}, {}, "string=\"\"", "-"},
        {113, {}, {}, "element=1", "int:1"},
        {145, {}, 0, "element=0", "int:1"},
        {111, {}, 0, "element=0", "int:1"},
        {112, {}, 1, "element=1", "int:1"},
    };
    {
        std::lock_guard<std::mutex> g(g_seenLock);
        g_seen.clear();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A new sender for each row keeps its recorder at one line, while the file named below
        // collects the lines of all rows.
        MasterDouble m;
        PeerOptions o;
        o.sendCode = c.code;
        o.sendString = c.text;
        o.sendInt = c.value;
        o.to = "127.0.0.1:" + std::to_string(port);
        o.recordFile = scratch.path("sent");
        m.setOptions(o);
        // Success for a code without an answer need not mean that the schedd has read the request
        // yet, hence the wait after the loop.
        EXPECT_EQ(m.sendMode(), 0);
        auto lines = m.recorder().lines();
        ASSERT_EQ(lines.size(), 1u);
        auto f = fields(lines[0]);
        EXPECT_EQ(f[1], "out");
        EXPECT_EQ(f[2], std::to_string(c.code));
        EXPECT_EQ(f[5], c.printedItems);
        EXPECT_EQ(f[6], c.answer);
    }
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(g_seenLock);
        return g_seen.size() == std::size(cases);
    }));
    // Each request came on a connection of its own: they may be served in
    // any order.
    std::map<int, SeenRequest> byCode;
    {
        std::lock_guard<std::mutex> g(g_seenLock);
        // Keyed by code, so a request lost and another doubled would leave fewer entries than rows
        // even though the count of g_seen was right.
        for (const auto& r : g_seen) byCode[r.code] = r;
    }
    ASSERT_EQ(byCode.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(byCode[c.code].route, tqRouteWord(TQ_KIND_MASTER, TQ_KIND_SCHEDD, c.code));
    }
    EXPECT_EQ(byCode[67].text, "cm\"x");
    EXPECT_EQ(byCode[193].text, "");
    EXPECT_EQ(byCode[113].element, 1);
    EXPECT_EQ(byCode[145].element, 0);
    EXPECT_EQ(byCode[112].element, 1);
    EXPECT_EQ(fileLines(scratch.path("sent")).size(), std::size(cases));
}

TEST(MasterDoubleSend, FailuresAreReportedNotHidden) {
    Machine::clearIndex();
    // Nothing listens on the port of a socket that was closed again.
    int port = 0;
    {
        std::string why;
        int fd = tqsock::listenInet(0, TQ_SOCK_STREAM, &port, &why);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    MasterDouble m;
    PeerOptions o;
    o.sendCode = 113;
    o.to = "127.0.0.1:" + std::to_string(port);
    m.setOptions(o);
    // 1 stands for a peer that could not be reached, and 2 below for options that cannot be used:
    // an unknown code or a port that is not a number.
    EXPECT_EQ(m.sendMode(), 1);
    EXPECT_EQ(fields(m.recorder().lines().at(0))[6], "closed");

    o.sendCode = 999;
    m.setOptions(o);
    EXPECT_EQ(m.sendMode(), 2);
    o.sendCode = 45;
    o.to = "127.0.0.1:notaport";
    m.setOptions(o);
    EXPECT_EQ(m.sendMode(), 2);
}

// ---- options and the record format -----------------------------------------------

TEST(PeerOptionsTest, CommandLinesAreCheckedWhole) {
    struct Case {
        std::vector<const char*> args;
        PeerOptionSet set;
        const char* error; // "" accepted; else a part of the message
    };
    // The list names the listeners, and with a single one the option is plain --port. The flags
    // allow, in order, --interval, --key-base and the sending options.
    PeerOptionSet cm{{"negotiator", "collector"}, true, false, false};
    PeerOptionSet rm{{"resmgr"}, false, true, false};
    PeerOptionSet master{{"master"}, false, false, true};
    Case cases[] = {
        {{"-f", "-c", "/comm", "-C", "x", "-d"}, cm, ""},
        {{"--negotiator-port", "0", "--collector-port", "9612", "--interval", "-3"}, cm, ""},
        {{"--port", "9618", "--key-base", "0x10000", "--allow", "n1", "--silent"}, rm, ""},
        {{"--send", "113", "--to", "h:1", "--int", "0", "--string", "", "--stay"}, master, ""},
        {{"--port", "1"}, cm, "unknown option --port"},
        {{"--key-base", "1"}, cm, "unknown option"},
        {{"--negotiator-port", "65536"}, cm, "port from 0 to 65535"},
        {{"--negotiator-port"}, cm, "port"},
        {{"--interval", "ten"}, cm, "integer"},
        {{"--key-base", "0x1FFFFFFFF"}, rm, "integer"},
        {{"--silent", "--drop"}, rm, "exclude"},
        {{"--send", "0"}, master, "transaction code"},
        {{"--allow", ""}, rm, "host name"},
        {{"-c"}, rm, "COMM"},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("prog")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        PeerOptions o;
        std::string err = parsePeerOptions(static_cast<int>(argv.size()), argv.data(), c.set, &o);
        SCOPED_TRACE(err);
        if (*c.error == 0) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos);
        }
    }
}

// Hexadecimal is taken as a 32-bit pattern, so 0xFFFFFFFF is -1, while decimal must lie in the
// range of int and 2147483648 is refused. 0x100000000 needs 33 bits and is refused too.
TEST(PeerOptionsTest, IntegersInDecimalAndHexadecimal) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"0", true, 0},
        {"-12", true, -12},
        {"0x10000", true, 0x10000},
        {"0xFFFFFFFF", true, -1},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"0x", false, 0},
        {"12a", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"0x100000000", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int v = 0;
        EXPECT_EQ(parsePeerInt(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(PeerRecordTest, LinesKeepTheirSevenFieldsWhateverTheTexts) {
    Scratch s;
    PeerRecorder r;
    std::string why;
    ASSERT_TRUE(r.open(s.path("r"), &why)) << why;
    // Tabs and line ends in plain fields become blanks, since they would break the line into more
    // fields or lines. quote() escapes special characters instead, so nothing of the text is lost:
    // the byte 0xff is written as the four characters \xFF.
    r.line("in", 19, "Schedd\tInfo", "host\nname", "name=" + PeerRecorder::quote("a\"b\\c\x01\xff\n"), "int:0");
    // Empty fields are written as -, which keeps the count at seven.
    r.line("sig", 1, "SIGHUP", "-", "", "");
    auto lines = fileLines(s.path("r"));
    ASSERT_EQ(lines.size(), 2u);
    auto f = fields(lines[0]);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[3], "Schedd Info");
    EXPECT_EQ(f[4], "host name");
    EXPECT_EQ(f[5], "name=\"a\\\"b\\\\c\\x01\\xFF\\n\"");
    auto g = fields(lines[1]);
    EXPECT_EQ(g[5], "-");
    EXPECT_EQ(g[6], "-");
    EXPECT_FALSE(r.open(s.path("missing/dir/r"), &why));
}

// A daemon of one request that answers a string and then integers, as the
// schedd answers a job number request; the reply may be cut short.
class ReplyServer {
public:
    // STRING_ONLY still ends its record, so the client sees a complete record that is too short
    // and not one broken off in the middle.
    enum Cut { WHOLE, STRING_ONLY, NOTHING };
    // Listening starts before the thread, so port() is valid and a client can connect as soon as
    // the constructor returns.
    ReplyServer(std::string text, std::vector<int> ints, Cut cut) {
        std::string why;
        listenFd_ = tqsock::listenInet(0, TQ_SOCK_STREAM, &port_, &why);
        EXPECT_GE(listenFd_, 0) << why;
        thread_ = std::thread([this, text, ints, cut] {
            // Bounded, so that a client that never connects cannot make the join in the destructor
            // wait for ever.
            if (tqsock::waitReadable(listenFd_, 5000) != 1) return;
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            TqStream* s = tqwire::openStream(fd);
            if (!s) return;
            uint32_t route = 0;
            int version = 0;
            if (tqwire::readHeader(*s, &route, &version)) {
                route_ = route;
                if (cut != NOTHING) {
                    tqwire::encode(*s);
                    string t(text.c_str());
                    bool ok = s->route(t) != 0;
                    if (cut == WHOLE)
                        for (int v : ints) ok = ok && tqwire::routeInt(*s, v) != 0;
                    if (ok) tqwire::endRecord(*s);
                }
            }
            tqwire::closeStream(s);
        });
    }
    ~ReplyServer() {
        // Joined first, because the thread uses listenFd_ until it has accepted.
        if (thread_.joinable()) thread_.join();
        if (listenFd_ >= 0) ::close(listenFd_);
    }
    int port() const { return port_; }
    // Waits for the thread to end, so the value is final; it is 0 if no header was read. The
    // attempt to reply is over by then as well.
    uint32_t route() {
        if (thread_.joinable()) thread_.join();
        return route_;
    }

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<uint32_t> route_{0};
    std::thread thread_;
};

TEST(PeerRequestTest, AnswersOfStringsAndIntegersAreReadInOrder) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<int> ints;
        ReplyServer::Cut cut;
        const char* shape;
        bool ok;
        const char* printed;
        std::optional<int> last;
    } cases[] = {
        {"host and job number", "n1", {7}, ReplyServer::WHOLE, "s,i", true, "string:\"n1\" int:7", 7},
        {"a drained schedd", "Drained", {-1}, ReplyServer::WHOLE, "s,i", true, "string:\"Drained\" int:-1", -1},
        {"the last integer is the answer",
         "a b",
         {3, 4},
         ReplyServer::WHOLE,
         "s,i,i",
         true,
         "string:\"a b\" int:3 int:4",
         4},
        {"an answer without its number", "n1", {}, ReplyServer::STRING_ONLY, "s,i", false, "", std::nullopt},
        {"no answer at all", "", {}, ReplyServer::NOTHING, "s,i", false, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyServer srv(c.text, c.ints, c.cut);
        std::vector<PeerItem::Kind> shape;
        ASSERT_TRUE(parsePeerReplyShape(c.shape, &shape));
        auto r = sendPeerRequest("127.0.0.1", srv.port(), 30, TQ_KIND_MASTER, TQ_KIND_SCHEDD, {}, shape, 3000);
        EXPECT_EQ(tqRouteCode(srv.route()), 30);
        EXPECT_EQ(tqRouteSender(srv.route()), TQ_KIND_MASTER);
        std::lock_guard<std::mutex> g(r->lock);
        // sent is true in the failing rows as well: it tells that the request went out, not that
        // an answer came.
        EXPECT_TRUE(r->sent);
        EXPECT_EQ(r->ok, c.ok);
        // The last integer counts as the answer, 4 for the reply of 3 and 4. A reply cut after its
        // string gives none, though part of it arrived.
        EXPECT_EQ(r->answer, c.last);
        if (c.ok) {
            EXPECT_EQ(renderPeerReply(r->reply), c.printed);
        }
    }
}

TEST(PeerRequestTest, AnswerShapes) {
    struct Case {
        const char* text;
        bool ok;
        size_t items;
    } cases[] = {
        {"s,i", true, 2}, {"i", true, 1},   {"s", true, 1},     {"i,s,i", true, 3}, {"jobs", true, 1}, {"", false, 0},
        {"s,", false, 0}, {",i", false, 0}, {"s,,i", false, 0}, {"x", false, 0},    {"S,I", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled with four items beforehand, so a parser that added to the list and did not
        // replace it would give 6 for "s,i" and fail.
        std::vector<PeerItem::Kind> shape{PeerItem::INT, PeerItem::INT, PeerItem::INT, PeerItem::INT};
        EXPECT_EQ(parsePeerReplyShape(c.text, &shape), c.ok);
        if (c.ok) {
            EXPECT_EQ(shape.size(), c.items);
        }
    }
}

// The central manager's script lines: the items, the answer each reads
// (the job list for 25 and 181, an integer for 118 and 182, else none) and
// the lines that are not requests.
TEST(NegotiatorScriptTest, LinesGiveTheRequestAndTheAnswerItReads) {
    using K = PeerItem::Kind;
    // Without an option the code picks the answer; --answer asks for one integer, --no-answer for
    // none and --reply for the given shape. An unlisted code such as 77 is accepted under the name
    // Request. A reservation takes at most four integers after its id, so a fifth is refused.
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        const char* items;
        std::vector<K> reply;
    } cases[] = {
        {"25", true, "SendAllJobs", "", {K::JOB_LIST}},
        {"181 s:far", true, "RemoteSendAllJobs", "string=\"far\"", {K::JOB_LIST}},
        {"118", true, "EnableNegotiatorQueue", "", {K::INT}},
        {"182 --no-answer", true, "RemoteEnableNegotiatorQueue", "", {}},
        {"5 s:n1.1.0 i:40", true, "JobPrio", "string=\"n1.1.0\",int=40", {}},
        {"2 e:7 --answer", true, "MachineFailure", "element=7", {K::INT}},
        {"30 --reply s,i", true, "GetJobid", "", {K::STRING, K::INT}},
        {"3 s:n1.1.0 m:n1,n2 --answer", true, "JobStart", "string=\"n1.1.0\",machines=[\"n1\",\"n2\"]", {K::INT}},
        {"110 s:n1.1.0 v:far,near m:n1",
         true,
         "ScaleAcrossDispatch",
         "string=\"n1.1.0\",strings=[\"far\",\"near\"],machines=[\"n1\"]",
         {}},
        {"124 r:n1.1.r,1,1000,3600,-1 --answer",
         true,
         "ChangeReservationCmd",
         "reservation=[\"n1.1.r\",\"1\",\"1000\",\"3600\",\"-1\"]",
         {K::INT}},
        {"131 r:n1.2.r", true, "SendAllReservationsCmd", "reservation=[\"n1.2.r\"]", {}},
        {"77", true, "Request", "", {}},
        {"124 r:n1.1.r,one", false, "", "", {}},
        {"124 r:n1.1.r,1,2,3,4,5", false, "", "", {}},
        {"", false, "", "", {}},
        {"SendAllJobs", false, "", "", {}},
        {"0", false, "", "", {}},
        {"25 x:1", false, "", "", {}},
        {"3 m:", false, "", "", {}},
        {"25 --reply", false, "", "", {}},
        {"25 --answer --no-answer", false, "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PeerScriptLine l;
        std::string why;
        ASSERT_EQ(NegotiatorStandIn::parseScriptLine(c.line, &l, &why), c.ok) << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(l.name, c.name);
        EXPECT_EQ(renderPeerItems(l.items), c.items);
        EXPECT_EQ(l.reply, c.reply);
    }
}

} // namespace
