// What a starting step fetches from the schedd and its accounting, as the
// frame runs them on a connection: SendJobStep (88), SendExecutable (59),
// SendCredentials (81), AcctUpdate (60), MpichReadyCmd (164) and
// MpichTerminateStepCmd (166); each only for the machines of the step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "schedd/ZmDaemon.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "schedd/requests/startd.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/job/Usage.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

namespace fs = std::filesystem;

// Route words of the two records the schedd sends to a starter; the low byte is the request's code
// in hex (0x58 is 88, 0x51 is 81). The reading end must set the matching word on its stream before
// Element::route_decode.
constexpr uint32_t kJobToStarter = 0x25000058;
constexpr uint32_t kCredentialToStarter = 0x25000051;

// Each test gets its own daemon, spool directory and captured log. A request travels over a stream
// pair: the test thread plays the startd or starter on `peer`, while the handler runs on a second
// thread over `ours` under the machine name the test picks. The tests then check three things:
// what came back, what was logged, and that the step's reference count is what it was before.
class StarterRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A write to a stream whose other end is gone then fails as a write, instead of ending the
        // whole test process.
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/tq_starter_req_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        spool_ = tmpl;
        // The names resolve to themselves, so no test depends on the host's name service.
        // "stranger" is a resolvable member of the cluster like the others, which means that a
        // refusal can come only from the step's own machine list.
        Machine::setTestResolver(
            {{"node1", "node1"}, {"node2", "node2"}, {"node3", "node3"}, {"stranger", "stranger"}});
        daemon_ = new ZmDaemon(1);
        ScheddParams p;
        p.clusterMachines = {"node1", "node2", "node3", "stranger"};
        p.spool = spool_;
        daemon_->setParams(p);
        // Handler threads log as well as the test thread, so the sink takes the lock. It captures
        // `this` and has to be removed before the fixture goes away.
        dprintf_set_sink([this](uint64_t, const char* text) {
            std::lock_guard<std::mutex> g(logLock_);
            log_.emplace_back(text);
        });
    }
    // The sink goes first because it refers to this object. The hooks and the proxy starter are
    // process-wide: left set, they would carry one test's functions, some capturing its local
    // variables, into the next test. The daemon is deleted while the machine index its steps were
    // built with still exists.
    void TearDown() override {
        dprintf_set_sink({});
        scheddStarterHooks() = {};
        ScheddStep::proxyStarter = nullptr;
        delete daemon_;
        Machine::clearIndex();
        Machine::clearTestResolver();
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of TearDown.
        fs::remove_all(spool_, ec);
    }

    // Counts log lines, not occurrences: a line that holds the needle twice counts once. The tests
    // compare with exact numbers, so a message logged twice fails just like a missing one.
    int logged(const std::string& needle) {
        std::lock_guard<std::mutex> g(logLock_);
        int n = 0;
        for (auto& l : log_) n += l.find(needle) != std::string::npos;
        return n;
    }

    // Stores job `number` with steps 0..steps-1, each on `machines`.
    std::string addJob(int number, int steps, const std::vector<std::string>& machines, Context* credential = nullptr) {
        auto* j = new ZmJob;
        // A reference of our own keeps the job valid after insertJob, until its id has been copied
        // out below.
        j->get_ref("test");
        j->submitHost = "node1";
        j->number = number;
        j->jobQueueKey = number;
        // The job's id is host and number, such as "node1.7"; the tests append the step number to
        // name a step, as in "node1.7.1".
        j->id(string(("node1." + std::to_string(number)).c_str()));
        for (int i = 0; i < steps; ++i) {
            auto* s = new ZmStep;
            s->number = i;
            s->state(Step::RUNNING, 0);
            for (const std::string& m : machines) s->addMachine(string(m.c_str()));
            j->addStep(s);
        }
        // The callers drop their reference once addJob returns, so from then on the credential
        // lives through the job.
        if (credential) j->credential(*credential);
        EXPECT_EQ(daemon_->insertJob(j, 0), 0);
        std::string id = j->id().c_str();
        j->rel_ref("test");
        return id;
    }
    // The step comes back with a reference the caller must give up with rel_stepRef("test"); null
    // for an unknown id.
    ScheddStep* step(const std::string& id) { return daemon_->trees().findStep(string(id.c_str()), "test"); }
    // The lookup itself takes a reference, which is counted and then subtracted: a step that shows
    // 2 here has 1 without us. An unknown step gives -1, which no live step can be mistaken for.
    // Comparing the value before and after a request shows a reference the handler kept or dropped
    // once too often.
    int stepRefs(const std::string& id) {
        ScheddStep* ss = step(id);
        if (!ss) return -1;
        int n = ss->display_ref();
        ss->rel_stepRef("test");
        return n - 1;
    }

    // The peer's request: header, step id, then whatever `more` writes, and
    // the end of the record.
    static void sendRequest(TqStream& s, uint32_t code, const std::string& stepId,
                            const std::function<void(TqStream&)>& more = {}) {
        // The ASSERTs below leave only this helper, not the test that called it; the test goes on
        // and fails at its own checks.
        tqwire::encode(s);
        ASSERT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, code), 204));
        string id(stepId.c_str());
        ASSERT_TRUE(s.route(id));
        // Without `more` the record ends right after the step id, which is a whole request for 59,
        // 81 and 88 but a truncated one for 164.
        if (more) more(s);
        ASSERT_TRUE(tqwire::endRecord(s));
    }
    // Our end reads the header and runs class TX for a peer named `from`
    // (on a thread of its own, so that the peer may read meanwhile).
    template <class TX>
    std::thread serve(nettest::StreamPair& p, const char* from, int* result) {
        // The thread keeps a reference to the pair and the plain pointers, so the caller must join
        // it before `p` or `result` leaves scope, and may read `result` only after the join.
        return std::thread([&p, from, result] {
            uint32_t route = 0;
            int version = 0;
            // -1 marks a header that could not be read, apart from the driver's own results: in
            // these tests 1 for an exchange carried through, refusals included, and 0 for a
            // request whose data could not be read.
            if (!tqwire::readHeader(*p.ours, &route, &version)) {
                *result = -1;
                return;
            }
            *result = CommandDriver<TX>::run(*p.ours, Machine::get_machine(from), nullptr);
        });
    }
    // Waits up to 100 ms for data. A closed connection also makes the descriptor readable, so this
    // must be asked while our end of the pair is still open.
    static bool nothingToRead(TqStream& s) {
        struct pollfd pfd = {tqwire::fd(s), POLLIN, 0};
        return ::poll(&pfd, 1, 100) == 0;
    }
    // -99 is no answer any test expects, so a failed read cannot pass for a 0 or a 1.
    static int readInt(TqStream& s) {
        tqwire::decode(s);
        int v = -99;
        if (!s.skiprecord() || !s.route(v)) return -99;
        return v;
    }

    // Created in SetUp and owned by the fixture; TearDown deletes it.
    ZmDaemon* daemon_ = nullptr;
    std::string spool_;
    // Guards log_, which the sink fills from several threads.
    std::mutex logLock_;
    std::vector<std::string> log_;
};

// ---- the control lock ----------------------------------------------------------------

// A starting step's fetches and its usage report are served while another
// transaction holds the global control lock (an intake, a JobStart): each
// one answers its starter and ends without waiting for the lock.
TEST_F(StarterRequestsTest, TheFetchesAndTheUsageAreServedWhileTheControlLockIsHeld) {
    auto* cred = new TaskVars;
    cred->get_ref("test");
    cred->executable(string("/home/alice/token"));
    // Any record serves as the credential of 81's job; 88's job carries none.
    const std::string withCred = addJob(61, 1, {"node1"}, cred) + ".0";
    cred->rel_ref("test");
    const std::string id = addJob(60, 1, {"node1"}) + ".0";
    // Taken before the first request and compared after the last, so one reference leaked by any
    // of the three handlers that use this step shows up.
    const int refs = stepRefs(id);
    // These are 12 bytes, newline included, the count the receiving side checks below.
    std::ofstream(ScheddRecovery::executablePath(spool_, 60, 0), std::ios::binary) << "#!/bin/true\n";
    using Run = int (*)(TqStream&, Machine*, void*);
    // The driver instances share one signature, so a single loop can run the four classes.
    struct Case {
        const char* name;
        uint32_t code;
        Run run;
    } cases[] = {
        {"SendJobStep", 88, &CommandDriver<SendJobStepInboundTransaction>::run},
        {"SendExecutable", 59, &CommandDriver<SendExecutableInboundTransaction>::run},
        {"SendCredentials", 81, &CommandDriver<SendCredentialsInboundTransaction>::run},
        {"AcctUpdate", 60, &CommandDriver<AcctUpdateInboundTransaction>::run},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        nettest::StreamPair p;
        ASSERT_TRUE(p.ours && p.peer);
        // The whole request is written before the lock is taken and the handler starts, so the
        // handler never waits for this side to finish sending. Only 60 carries more than the step
        // id: a status with its usage, under a route word of its own.
        sendRequest(*p.peer, k.code, k.code == 81 ? withCred : id, [&](TqStream& s) {
            if (k.code != 60) return;
            auto* st = new Status;
            st->get_ref("test");
            st->dispatchUsage(new DispatchUsage);
            s.setRouteFlag(tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, 60));
            Element* e = st;
            EXPECT_TRUE(tq_route_item(s, e));
            st->rel_ref("test");
        });
        // Held by this thread until the handler has ended; a handler that asked for the lock would
        // stay blocked on its own thread.
        tqtrans::gainControl();
        int result = 0;
        std::atomic<bool> ended{false};
        std::thread t([&] {
            uint32_t route = 0;
            int version = 0;
            result = tqwire::readHeader(*p.ours, &route, &version)
                         ? k.run(*p.ours, Machine::get_machine("node1"), nullptr)
                         : -1;
            // Set after `result`, as the last act of the thread. The loop below can watch it
            // without joining, which would hang on a blocked handler.
            ended = true;
        });
        // What the starter reads, while the lock is still held here.
        if (k.code == 81) {
            // 81 has no leading number: the credential record is itself the answer. The other
            // three begin with a record holding 1.
            tqwire::decode(*p.peer);
            ASSERT_TRUE(p.peer->skiprecord());
            p.peer->setRouteFlag(kCredentialToStarter);
        } else {
            EXPECT_EQ(readInt(*p.peer), 1);
        }
        if (k.code == 88 || k.code == 81) {
            if (k.code == 88) {
                // The job follows in a record after the 1, so the stream has to move on once more.
                // For 81 it already stands at the credential.
                tqwire::decode(*p.peer);
                ASSERT_TRUE(p.peer->skiprecord());
                p.peer->setRouteFlag(kJobToStarter);
            }
            Element* e = nullptr;
            EXPECT_TRUE(Element::route_decode(*p.peer, e));
            EXPECT_NE(e, nullptr);
            if (e) tq_release_element(e);
        }
        if (k.code == 88) {
            // The starter's acknowledgement ends the exchange.
            tqwire::encode(*p.peer);
            // 88 is the one exchange here where the starter speaks a second time; its handler
            // waits for this record before it ends.
            int ack = 1;
            EXPECT_TRUE(p.peer->route(ack));
            EXPECT_TRUE(tqwire::endRecord(*p.peer));
        }
        if (k.code == 59) {
            const std::string out = spool_ + "/received";
            FileDesc* fd = FileDesc::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_NE(fd, nullptr);
            {
                // The inner scope ends the NetFile before the descriptor it works on is deleted.
                NetFile nf(string(out.c_str()), fd, *p.peer);
                tqwire::decode(*p.peer);
                p.peer->skiprecord();
                EXPECT_EQ(nf.receiveFile(), 0);
                EXPECT_EQ(nf.bytes(), 12u);
            }
            delete fd;
        }
        // The bound only keeps a handler that waits for the lock from
        // hanging the test; it ends long before.
        for (int waited = 0; !ended && waited < 20000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // This is the check that matters, and it must come before loseControl: once the lock is
        // free, a handler that had waited for it would finish too and still give 1.
        EXPECT_TRUE(ended);
        // Released before the join, so that even a blocked handler can run to its end and the test
        // fails instead of hanging.
        tqtrans::loseControl();
        t.join();
        EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(stepRefs(id), refs);
}

// ---- 88 ------------------------------------------------------------------------------

TEST_F(StarterRequestsTest, SendJobStepSendsTheJobWithTheRequestedStepOnly) {
    // Three steps with the middle one requested: a handler that sent the first, the last or all of
    // them would be caught. The request comes from node2, so a check of the first machine alone
    // would not pass either.
    const std::string job = addJob(7, 3, {"node1", "node2"});
    const std::string wanted = job + ".1";
    const int refs = stepRefs(wanted);
    nettest::StreamPair p;
    ASSERT_TRUE(p.ours && p.peer);
    sendRequest(*p.peer, 88, wanted);
    int result = 0;
    // The handler has to run beside this thread, since it does not end until it reads the
    // acknowledgement sent further down.
    std::thread t = serve<SendJobStepInboundTransaction>(p, "node2", &result);
    EXPECT_EQ(readInt(*p.peer), 1);
    tqwire::decode(*p.peer);
    ASSERT_TRUE(p.peer->skiprecord());
    p.peer->setRouteFlag(kJobToStarter);
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(*p.peer, e));
    auto* got = dynamic_cast<Job*>(e);
    ASSERT_NE(got, nullptr);
    std::vector<std::string> ids;
    UiList<Step>::cursor_t cur = nullptr;
    while (Step* s = got->steps().next(cur)) ids.emplace_back(s->id().c_str());
    // One id in the list shows that the sibling steps .0 and .2 were held back, while the job
    // around the step keeps its own id.
    EXPECT_EQ(ids, std::vector<std::string>{wanted});
    EXPECT_EQ(std::string(got->id().c_str()), job);
    // `got` is the same object as `e`, so everything read from it comes before this release.
    tq_release_element(e);
    // The starter's own record with its acknowledgement ends the exchange.
    tqwire::encode(*p.peer);
    int ack = 1;
    ASSERT_TRUE(p.peer->route(ack));
    ASSERT_TRUE(tqwire::endRecord(*p.peer));
    t.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(logged("SEND_JOB_STEP: Sending step " + wanted + " to Starter on node2."), 1);
    EXPECT_EQ(stepRefs(wanted), refs);
}

// An unknown step and a peer that is not one of the step's machines get the
// same answer: 0 and nothing more.
TEST_F(StarterRequestsTest, SendJobStepAnswersZeroForAnUnknownStepAndForAStranger) {
    const std::string job = addJob(8, 1, {"node1"});
    // The first case names step 5 of a job that has only step 0, from a proper machine; the second
    // names a real step from a machine outside it.
    struct Case {
        const char* name;
        std::string stepId;
        const char* from;
    } cases[] = {{"unknown step", job + ".5", "node1"}, {"not a machine of the step", job + ".0", "stranger"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        nettest::StreamPair p;
        sendRequest(*p.peer, 88, k.stepId);
        int result = 0;
        std::thread t = serve<SendJobStepInboundTransaction>(p, k.from, &result);
        // Joining before reading works here because a refused request waits for nothing from the
        // starter, and its short answer stays in the connection until read.
        t.join();
        EXPECT_EQ(readInt(*p.peer), 0);
        EXPECT_TRUE(nothingToRead(*p.peer));
        EXPECT_EQ(result, 1);
    }
    // Once for two refusals: the reason is logged for the known step, not for the unknown one. The
    // starter cannot tell the two apart.
    EXPECT_EQ(logged("is not served to stranger"), 1);
    EXPECT_EQ(stepRefs(job + ".0"), 1);
}

// ---- 59 ------------------------------------------------------------------------------

TEST_F(StarterRequestsTest, SendExecutableReturnsTheSpooledBytesExactly) {
    // An empty file is still a file: it is answered 1 and transferred as zero bytes, unlike a
    // missing one, which gets 0. The 64 MiB are far more than a connection buffers, so sending and
    // receiving must overlap.
    struct Case {
        const char* name;
        size_t size;
    } cases[] = {{"empty", 0}, {"small", 5}, {"64 MiB", size_t{64} << 20}};
    int number = 20;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string job = addJob(++number, 1, {"node1", "node2"});
        std::string bytes(k.size, '\0');
        // Seeded with the size, so that a failing run can be repeated with the same bytes. The
        // content is binary, zero bytes included, which would expose any handling of it as text.
        std::mt19937 rng(static_cast<unsigned>(k.size));
        for (char& c : bytes) c = static_cast<char>(rng());
        const std::string path = ScheddRecovery::executablePath(spool_, number, 0);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        nettest::StreamPair p;
        sendRequest(*p.peer, 59, job + ".0");
        int result = 0;
        std::thread t = serve<SendExecutableInboundTransaction>(p, "node2", &result);
        EXPECT_EQ(readInt(*p.peer), 1);
        const std::string out = spool_ + "/received";
        FileDesc* fd = FileDesc::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_NE(fd, nullptr);
        {
            NetFile nf(string(out.c_str()), fd, *p.peer);
            tqwire::decode(*p.peer);
            p.peer->skiprecord();
            EXPECT_EQ(nf.receiveFile(), 0);
            EXPECT_EQ(nf.bytes(), k.size);
        }
        delete fd;
        // Only after the file has been received: joining earlier would block for good on the large
        // case, with the handler waiting for this side to read.
        t.join();
        EXPECT_EQ(result, 1);
        std::ifstream in(out, std::ios::binary);
        std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Compared as a bool, so that a mismatch does not print both strings of up to 64 MiB.
        EXPECT_TRUE(back == bytes);
        fs::remove(out);
        fs::remove(path);
    }
}

TEST_F(StarterRequestsTest, SendExecutableAnswersZeroWithoutAFileAndNothingToAStranger) {
    const std::string job = addJob(30, 1, {"node1"});
    const std::string path = ScheddRecovery::executablePath(spool_, 30, 0);
    // The cases run in this order on one path: first nothing is there, then a link, which stays
    // through the unknown step, and last a regular file.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string stepId;
        const char* from;
        int answer; // -1: no answer at all
    } cases[] = {
        {"no spool file", [] {}, job + ".0", "node1", 0},
        {"a planted link is not followed", [&] { fs::create_symlink("/etc/hostname", path); }, job + ".0", "node1", 0},
        {"unknown step", [] {}, job + ".3", "node1", -1},
        {"stranger",
         [&] {
             // The link has to go first, or the stream would open and write its target. With a
             // readable file in place, only the check of the peer can hold the bytes back.
             fs::remove(path);
             std::ofstream(path) << "secret";
         },
         job + ".0", "stranger", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.prepare();
        nettest::StreamPair p;
        sendRequest(*p.peer, 59, k.stepId);
        int result = 0;
        std::thread t = serve<SendExecutableInboundTransaction>(p, k.from, &result);
        t.join();
        // A missing file is answered 0, so the starter learns of it; an unknown step or a stranger
        // gets no record at all. Both count as completed exchanges with result 1.
        if (k.answer < 0) {
            EXPECT_TRUE(nothingToRead(*p.peer));
        } else {
            EXPECT_EQ(readInt(*p.peer), k.answer);
            EXPECT_TRUE(nothingToRead(*p.peer));
        }
        EXPECT_EQ(result, 1);
    }
    // Two each: the missing file and the link end in the same message, and so do the unknown step
    // and the stranger.
    EXPECT_EQ(logged("SEND_EXECUTABLE: Step " + job + ".0 cannot find exec " + path + " nor ckpt file ."), 2);
    EXPECT_EQ(logged("SEND_EXECUTABLE: Invalid step"), 2);
    EXPECT_EQ(stepRefs(job + ".0"), 1);
}

// ---- 81 ------------------------------------------------------------------------------

TEST_F(StarterRequestsTest, SendCredentialsReturnsTheJobsCredentialToTheStepsMachinesOnly) {
    // Any record serves as the stored credential here.
    auto* cred = new TaskVars;
    cred->get_ref("test");
    cred->executable(string("/home/alice/token"));
    const std::string job = addJob(40, 1, {"node1", "node3"}, cred);
    cred->rel_ref("test");
    {
        nettest::StreamPair p;
        sendRequest(*p.peer, 81, job + ".0");
        int result = 0;
        // node3 is the second machine of the step, so the whole machine list has to be searched.
        std::thread t = serve<SendCredentialsInboundTransaction>(p, "node3", &result);
        t.join();
        tqwire::decode(*p.peer);
        ASSERT_TRUE(p.peer->skiprecord());
        p.peer->setRouteFlag(kCredentialToStarter);
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(*p.peer, e));
        auto* got = dynamic_cast<TaskVars*>(e);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got->executable().c_str()), "/home/alice/token");
        tq_release_element(e);
        EXPECT_EQ(result, 1);
    }
    // The known step is asked for by the stranger and the unknown step .9 by node1, so each
    // request has exactly one reason to be refused.
    for (const std::string& id : {job + ".0", job + ".9"}) {
        SCOPED_TRACE(id);
        nettest::StreamPair p;
        sendRequest(*p.peer, 81, id);
        int result = 0;
        std::thread t = serve<SendCredentialsInboundTransaction>(p, id == job + ".0" ? "stranger" : "node1", &result);
        t.join();
        EXPECT_TRUE(nothingToRead(*p.peer));
        EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(logged("SEND_CREDENTIALS: Unable to find step " + job + ".0 requested by stranger."), 1);
    // The credential is never written to the log.
    EXPECT_EQ(logged("/home/alice/token"), 0);
}

// A proxy without a process: kill does nothing and reports success, and rel_ref never deletes,
// even at zero. The initial reference belongs to the static pointer in startCountedProxy.
class CountedProxy : public StepProxyProcess {
public:
    int get_ref(const char*) override { return ++refs; }
    int rel_ref(const char*) override { return --refs; }
    int kill(int) override { return 0; }
    int refs = 1;
};
// A global because proxyStarter is set to a plain function, which cannot capture a test's counter;
// the test resets it before use.
int g_proxyStarts = 0;
StepProxyProcess* startCountedProxy(ZmJob*, ZmStep*) {
    ++g_proxyStarts;
    // Outlives the daemon, whose steps release it when they go.
    static CountedProxy* proxy = new CountedProxy;
    // One reference for the step that receives the proxy, to match the one it releases.
    proxy->get_ref("test");
    return proxy;
}

TEST_F(StarterRequestsTest, ACredentialThatAsksForAProxyGoesOnlyOnceTheStepHasOne) {
    // Returns the credential with a reference held for the caller, who releases it after addJob.
    auto makeCred = [](const char* user, int flags) {
        auto* c = new Credential;
        c->get_ref("test");
        c->userName = user;
        c->uid = 4321;
        c->flags = flags;
        return c;
    };
    Credential* proxied = makeCred("alice", Credential::FLAG_PROXY);
    Credential* plain = makeCred("bob", 0);
    const std::string a = addJob(41, 1, {"node1"}, proxied) + ".0";
    const std::string b = addJob(42, 1, {"node1"}, plain) + ".0";
    proxied->rel_ref("test");
    plain->rel_ref("test");
    // The credential the starter on node1 gets for `id`; "" when none came.
    auto fetch = [&](const std::string& id) -> std::string {
        nettest::StreamPair p;
        sendRequest(*p.peer, 81, id);
        int result = 0;
        std::thread t = serve<SendCredentialsInboundTransaction>(p, "node1", &result);
        t.join();
        // The handler has been joined by now, so an empty connection means that the credential was
        // withheld, not that it is late.
        if (nothingToRead(*p.peer)) return "";
        tqwire::decode(*p.peer);
        EXPECT_TRUE(p.peer->skiprecord());
        p.peer->setRouteFlag(kCredentialToStarter);
        Element* e = nullptr;
        EXPECT_TRUE(Element::route_decode(*p.peer, e));
        auto* got = dynamic_cast<Credential*>(e);
        std::string out =
            got ? std::string(got->userName.c_str()) + " " + std::to_string(got->uid) + " " + std::to_string(got->flags)
                : "not a credential";
        if (e) tq_release_element(e);
        return out;
    };
    g_proxyStarts = 0;
    ScheddStep::proxyStarter = nullptr; // no proxy can be started
    // The flag asks for a proxy and none can be started, so the credential is withheld and the
    // failure logged.
    EXPECT_EQ(fetch(a), "");
    EXPECT_EQ(logged("ScheddStep::startProxy failed to start proxy for job step " + a + "."), 1);
    EXPECT_EQ(fetch(b), "bob 4321 0"); // no proxy asked for
    ScheddStep::proxyStarter = &startCountedProxy;
    // The first fetch starts the proxy and is served in the same exchange; the second finds it on
    // the step and starts no other. 4096 is the flags field in decimal, sent along with the user
    // and the uid.
    EXPECT_EQ(fetch(a), "alice 4321 4096");
    EXPECT_EQ(fetch(a), "alice 4321 4096");
    EXPECT_EQ(g_proxyStarts, 1); // one proxy per step
    // The cluster's settings ask a proxy for every step (step flag 0x1, set
    // at the start): a credential that does not ask for one waits as well.
    Credential* plain2 = makeCred("carol", 0);
    const std::string c = addJob(43, 1, {"node1"}, plain2) + ".0";
    plain2->rel_ref("test");
    ScheddStep* ss = step(c);
    ASSERT_NE(ss, nullptr);
    // Set on the step itself, since the flag of the credential stays 0: either flag alone is
    // enough to require a proxy.
    ss->step->flags |= Step::FLAG_CREDENTIAL_PROXY;
    ss->rel_stepRef("test");
    ScheddStep::proxyStarter = nullptr;
    EXPECT_EQ(fetch(c), "");
    ScheddStep::proxyStarter = &startCountedProxy;
    EXPECT_EQ(fetch(c), "carol 4321 0");
    // One start for each of the steps `a` and `c`; the plain credential of `b` caused none.
    EXPECT_EQ(g_proxyStarts, 2);
    ScheddStep::proxyStarter = nullptr;
}

// ---- 60 ------------------------------------------------------------------------------

TEST_F(StarterRequestsTest, TheLastAccountingUpdateOfAStepRecomputesItsUsage) {
    // Three machines, so the step's totals are recomputed on every third accepted report.
    const std::string job = addJob(50, 1, {"node1", "node2", "node3"});
    const std::string id = job + ".0";
    auto update = [&](const char* from, int userSec) {
        nettest::StreamPair p;
        sendRequest(*p.peer, 60, id, [&](TqStream& s) {
            auto* st = new Status;
            st->get_ref("test");
            auto* u = new DispatchUsage;
            u->stepUsage.userSec = userSec;
            st->dispatchUsage(u);
            s.setRouteFlag(tqRouteWord(TQ_KIND_STARTD, TQ_KIND_SCHEDD, 60));
            Element* e = st;
            EXPECT_TRUE(tq_route_item(s, e));
            st->rel_ref("test");
        });
        int result = 0;
        std::thread t = serve<AcctUpdateInboundTransaction>(p, from, &result);
        t.join();
        EXPECT_EQ(result, 1);
        return readInt(*p.peer);
    };
    // The pair is the step's total user seconds and the reports counted since the last recount.
    auto usage = [&] {
        ScheddStep* ss = step(id);
        int v = ss->step->usage.userSec;
        int count = ss->acctCount;
        ss->rel_stepRef("test");
        return std::pair<int, int>(v, count);
    };
    EXPECT_EQ(update("node1", 10), 1);
    EXPECT_EQ(update("node2", 20), 1);
    // Two of three reports are in: they are counted, but the total stays 0 until the third.
    EXPECT_EQ(usage(), std::make_pair(0, 2));
    // A stranger's update is the unknown step's and counts for nothing.
    EXPECT_EQ(update("stranger", 1000), 0);
    EXPECT_EQ(usage(), std::make_pair(0, 2));
    EXPECT_EQ(update("node3", 30), 1);
    // The third report triggers the sum 10 + 20 + 30 = 60 and sets the count back to 0.
    EXPECT_EQ(usage(), std::make_pair(60, 0));
    // The fourth starts a new count; node1's usage is replaced, not added.
    EXPECT_EQ(update("node1", 15), 1);
    // The total stays at 60 with one report counted; a recount at this point would already give 15
    // + 20 + 30 = 65.
    EXPECT_EQ(usage(), std::make_pair(60, 1));
    EXPECT_EQ(logged("ACCT_UPDATE: Cannot find step " + id + " in the tree."), 1);
    EXPECT_EQ(stepRefs(id), 1);
}

TEST_F(StarterRequestsTest, AnAccountingUpdateWhoseStatusCannotBeReadIsNotAnswered) {
    const std::string job = addJob(51, 1, {"node1"});
    const std::string id = job + ".0";
    nettest::StreamPair p;
    // A string where the status should be.
    sendRequest(*p.peer, 60, id, [](TqStream& s) {
        Element* e = Element::allocate_string("not a status");
        EXPECT_TRUE(tq_route_item(s, e));
        e->deallocate();
    });
    int result = 0;
    std::thread t = serve<AcctUpdateInboundTransaction>(p, "node1", &result);
    t.join();
    // The step id was readable but the status was not: the driver returns 0 and the startd gets no
    // acknowledgement, so it cannot take the usage as delivered.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(nothingToRead(*p.peer));
    EXPECT_EQ(logged("ACCT_UPDATE: " + id + " cannot receive usage from Startd for node1."), 1);
    ScheddStep* ss = step(id);
    // The unreadable report must not count, or the totals would be recomputed one report too
    // early.
    EXPECT_EQ(ss->acctCount, 0);
    ss->rel_stepRef("test");
}

// ---- 164, 166 ------------------------------------------------------------------------

TEST_F(StarterRequestsTest, MpichRequestsStoreThePortAndEndTheStepOfTheirMachinesOnly) {
    const std::string job = addJob(60, 1, {"node1", "node2"});
    const std::string id = job + ".0";
    int portCalls = 0, removeCalls = 0;
    // The hooks run on the handler's thread, but `run` joins it before returning, so plain
    // counters are enough. They refer to locals of this test; TearDown clears them.
    scheddStarterHooks().tryToSendMasterPort = [&](ScheddStep*) { ++portCalls; };
    scheddStarterHooks().removeStep = [&](ScheddStep*) { ++removeCalls; };
    auto run = [&](int code, const char* from, const std::function<void(TqStream&)>& more) {
        nettest::StreamPair p;
        sendRequest(*p.peer, static_cast<uint32_t>(code), id, more);
        int result = 0;
        std::thread t = code == 164 ? serve<MpichReadyInboundTransaction>(p, from, &result)
                                    : serve<MpichTerminateStepInboundTransaction>(p, from, &result);
        t.join();
        // Neither request is answered, whether it is accepted or refused, so the log, the hooks
        // and the step itself are the only places to see the difference.
        EXPECT_TRUE(nothingToRead(*p.peer));
        return result;
    };
    auto port = [](int v) {
        return [v](TqStream& s) {
            int x = v;
            s.route(x);
        };
    };
    auto text = [](const char* v) {
        return [v](TqStream& s) {
            string x(v);
            s.route(x);
        };
    };
    // Each forged request goes before the genuine one with a value of its own, so 4444 or "forged"
    // would be noticed in the step if the sender were not checked.
    EXPECT_EQ(run(164, "stranger", port(4444)), 1);
    EXPECT_EQ(run(164, "node2", port(5555)), 1);
    EXPECT_EQ(run(166, "stranger", text("forged")), 1);
    EXPECT_EQ(run(166, "node1", text("rank 3 died")), 1);
    ScheddStep* ss = step(id);
    EXPECT_EQ(ss->masterPort, 5555);
    string messages;
    ss->step->getMessages(messages);
    // The exact text shows that the accepted message was stored and nothing of the stranger's was
    // added.
    EXPECT_EQ(std::string(messages.c_str()), "rank 3 died");
    ss->rel_stepRef("test");
    // One call each out of two requests: the refused ones did not reach the dispatch.
    EXPECT_EQ(portCalls, 1);
    EXPECT_EQ(removeCalls, 1);
    EXPECT_EQ(logged("MPICH_READY: Invalid step " + id + "."), 1);
    EXPECT_EQ(logged("MPICH_TERMINATE: Invalid step " + id + "."), 1);
    // A request cut short after the step id.
    EXPECT_EQ(run(164, "node1", {}), 0);
    EXPECT_EQ(logged("MPICH_READY: Cannot receive master port."), 1);
}

} // namespace
