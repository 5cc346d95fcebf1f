// The sending side of a job to another cluster (RemoteJobCmd, 137) against a
// scripted receiver on a local connection: each answer of the receiver, one
// row each, with what the submitter is told and what becomes of the local
// copy; the old peer without the versioned items; a distributed copy; and
// the choice of the first queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/schedd_test_util.h"
#include "schedd/multicluster/RemoteJobExchange.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/requests/remote_job_test_util.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/trans/TransThread.h"

namespace {

using remote_job_test::FakeSender;
using remote_job_test::receiveInto;
using remote_job_test::slurp;

// What the scripted receiver answers and what it saw.
struct Script {
    int version = 204;
    int ack1 = 1, ack2 = 1, ack3 = 0;
    bool hangUpBeforeAck1 = false, hangUpBeforeAck3 = false;
    // Run by the receiver with the job read, before its first answer.
    std::function<void()> beforeAck1 = nullptr;
    // seen
    bool gotJob = false;
    int distributing = -1;
    bool gotFiles = false;
};

class RemoteJobSending : public remote_job_test::RemoteJobTest {
protected:
    void SetUp() override {
        setUpSpools({"a1", "b1", "b2"});
        RemoteJobOutboundTransaction::distributeFailQueue = [this](OutboundTransAction* tx) {
            auto* d = dynamic_cast<DistributeFailOutboundTransaction*>(tx);
            if (d) distributeFails.push_back(std::string(d->cluster.c_str()) + " " + std::to_string(d->reason));
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
            return 1;
        };
    }
    void TearDown() override {
        RemoteJobOutboundTransaction::distributeFailQueue = nullptr;
        RemoteJobTest::TearDown();
    }
    // The shared job, submitted in alpha.
    ScheddJob* alphasJob() {
        ScheddJob* sj = RemoteJobTest::alphasJob();
        sj->job->clusterInfo()->submittingCluster = "alpha";
        return sj;
    }
    SubmitRemoteJobOutboundTransaction* request(ScheddJob* sj, const char* requester, int version) {
        SimpleVector<TqMachine*> targets(0, 5);
        targets[0] = dynamic_cast<TqMachine*>(Machine::get_machine("b1"));
        auto* tx =
            new SubmitRemoteJobOutboundTransaction(137, TQ_SOCK_STREAM, sj, targets, string(requester),
                                                   string(std::string(requester) == "DistributeJob" ? "beta" : ""));
        tx->get_ref("test");
        tx->setTargetVersion(version);
        return tx;
    }
    // One attempt of `tx` against the script on a thread.
    void attempt(SubmitRemoteJobOutboundTransaction& tx, FakeSender& host, Script& sc, bool asQueued = false) {
        nettest::StreamPair p;
        std::thread receiver([&] {
            RemoteJobExchange r(*p.peer, sc.version);
            auto hangUp = [&] { ::shutdown(p.peer->connection()->fd(), SHUT_RDWR); };
            if (sc.hangUpBeforeAck1) {
                p.peer->decode();
                ZmJob* got = nullptr;
                int d = 0;
                if (r.receiveJob(got, d) && got) got->rel_ref("RemoteJobExchange");
                return hangUp();
            }
            ZmJob* got = nullptr;
            if (!r.receiveJob(got, sc.distributing)) return;
            sc.gotJob = true;
            if (sc.beforeAck1) sc.beforeAck1();
            r.sendAck(sc.ack1);
            if (sc.ack1 != 1) {
                got->rel_ref("RemoteJobExchange");
                return;
            }
            RemoteJobExchange::FileSinks sinks;
            sinks.executables = [&](TqStream& s, Job* j) {
                return receiveInto(s, ScheddRecovery::executablePath(dir_ + "/in", j->jobQueueKey, 0)) ? 1 : 0;
            };
            sinks.jobCommandFile = [&](TqStream& s, Job* j) {
                return receiveInto(s, ScheddRecovery::jcfPath(dir_ + "/in", j->jobQueueKey)) ? 1 : 0;
            };
            sc.gotFiles = r.receiveFiles(*got, sinks) == 1;
            got->rel_ref("RemoteJobExchange");
            r.sendAck(sc.ack2);
            if (sc.ack2 != 1 || host.inputFiles != 0) return;
            if (sc.hangUpBeforeAck3) return hangUp();
            r.sendThirdAck(sc.ack3);
        });
        if (asQueued) {
            // As a queue's thread runs it: the request's own control hold
            // first, given back after the attempt.
            attemptEnded = false;
            tx.set_thread_control();
            sendRemoteJobAttempt(tx, *p.ours, host);
            attemptEnded = true;
            while (tqtrans::holdsControl()) tqtrans::loseControl();
        } else {
            sendRemoteJobAttempt(tx, *p.ours, host);
        }
        receiver.join();
    }
    bool told(FakeSender& h, const std::string& part) {
        for (const std::string& r : h.returns)
            if (r.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> distributeFails;
    std::atomic<bool> attemptEnded{false};
};

} // namespace

// Each answer of the receiver: the request's status (0: the queue retries),
// what the submitter is told, how the local copy is cleaned up (-1 failed, 0
// handed over; at most once), and a second attempt that sends nothing again.
TEST_F(RemoteJobSending, EachAnswerOfTheReceiver) {
    struct Case {
        const char* what;
        Script script;
        int inputFiles;
        int status;
        std::vector<int> cleanups;
        const char* told; // a part of a return record, or ""
    } cases[] = {
        {"taken, new peer", {}, 0, 1, {0}, "0 137 0 Job a1.7 assigned to remote inbound Schedd b1"},
        {"taken, old peer", {179}, 0, 1, {0}, "assigned to remote inbound Schedd b1"},
        {"refused: insertion failed", {204, 3}, 0, 1, {-1}, "1 34 -1 tqsubmit: 7288-837"},
        {"refused: drained", {204, 6}, 0, 1, {-1}, "7288-837"},
        {"refused with 0", {204, 0}, 0, 1, {-1}, "7288-837"},
        {"second ack 0", {204, 1, 0}, 0, 1, {-1}, "7288-837"},
        {"hung up before the first ack", {204, 1, 1, 0, true}, 0, 0, {}, ""},
        // The other cluster drops a job whose input files did not arrive: a
        // move of it has failed (-1).
        {"input files declined", {}, -1, 1, {-1}, "declined"},
        {"input files failed", {}, 2, 1, {-1}, "declined"},
        {"hung up before the third ack", {204, 1, 1, 0, false, true}, 0, 0, {0}, "assigned to remote"},
        {"third ack: not processed", {204, 1, 1, 1}, 0, 1, {0}, "assigned to remote"},
    };
    for (const Case& c : cases) {
        FakeSender host(dir_ + "/out");
        host.inputFiles = c.inputFiles;
        ScheddJob* sj = alphasJob();
        auto* tx = request(sj, "tqsubmit", c.script.version);
        Script sc = c.script;
        std::remove(ScheddRecovery::jcfPath(dir_ + "/in", 5).c_str());
        attempt(*tx, host, sc);
        EXPECT_EQ(tx->getStatus(), c.status) << c.what;
        EXPECT_EQ(host.cleanups, c.cleanups) << c.what;
        if (*c.told) {
            EXPECT_TRUE(told(host, c.told)) << c.what;
        } else {
            EXPECT_TRUE(host.returns.empty()) << c.what;
        }
        // The old peer gets no distributing flag (it would read it as the
        // job); the new one gets 0.
        if (sc.gotJob) {
            EXPECT_EQ(sc.distributing, 0) << c.what;
        }
        if (sc.gotFiles) {
            // The command file sent is the job's own, named by its queue key.
            EXPECT_EQ(slurp(ScheddRecovery::jcfPath(dir_ + "/in", 5)), "executable = /home/carol/prog\nqueue\n")
                << c.what;
            EXPECT_EQ(slurp(ScheddRecovery::executablePath(dir_ + "/in", 5, 0)), "program") << c.what;
        }
        // A failed exchange after the job was handed over makes the
        // request run-once: its queue gives it up without a retry.
        EXPECT_EQ(tx->runOnce(), c.status == 0 && !c.cleanups.empty()) << c.what;
        // Once a transfer ended, another attempt sends and removes nothing.
        if (c.status == 1 || tx->runOnce()) {
            const size_t returns = host.returns.size();
            nettest::StreamPair q;
            sendRemoteJobAttempt(*tx, *q.ours, host);
            EXPECT_EQ(tx->getStatus(), 1) << c.what;
            EXPECT_EQ(host.cleanups, c.cleanups) << c.what;
            EXPECT_EQ(host.returns.size(), returns) << c.what;
        }
        EXPECT_TRUE(distributeFails.empty()) << c.what;
        tx->rel_ref("test");
        EXPECT_EQ(sj->display_ref(), 1) << c.what;
        sj->rel_ref("test");
    }
}

// A job stored to be sent: the second answer 1 notes it handed over (for a
// restart, which then does not send it again).  Sent again after a restart,
// the answer 3 (the other side holds a job of that id) is the other side's
// copy: the local one goes as handed over, nobody is told of a refusal.
TEST_F(RemoteJobSending, AJobSentAgainAfterARestart) {
    struct Case {
        const char* what;
        int transfer;
        bool resent;
        Script script;
        std::vector<int> cleanups;
        int handedOver;
        bool refusalTold;
    } cases[] = {
        {"stored to be sent, taken", 1, false, {}, {0}, 1, false},
        {"sent again, taken", 1, true, {}, {0}, 1, false},
        {"sent again, held there already", 1, true, {204, 3}, {0}, 0, false},
        {"a first send answered 3", 1, false, {204, 3}, {-1}, 0, true},
        {"a moved job this schedd holds, taken", 0, false, {}, {0}, 0, false},
    };
    for (const Case& c : cases) {
        FakeSender host(dir_ + "/out");
        ScheddJob* sj = alphasJob();
        ClusterInfo* ci = sj->job->clusterInfo();
        ci->transfer = c.transfer;
        ci->resent = c.resent;
        auto* tx = request(sj, "tqsubmit", 204);
        Script sc = c.script;
        clearLog();
        attempt(*tx, host, sc);
        EXPECT_EQ(tx->getStatus(), 1) << c.what;
        EXPECT_EQ(host.cleanups, c.cleanups) << c.what;
        EXPECT_EQ(host.handedOver, c.handedOver) << c.what;
        EXPECT_EQ(ci->transfer, c.handedOver ? 2 : c.transfer) << c.what;
        EXPECT_EQ(std::string(ci->handedOverTo.c_str()), c.handedOver ? "b1" : "") << c.what;
        EXPECT_EQ(told(host, "7288-837"), c.refusalTold) << c.what;
        EXPECT_EQ(logged("Remote Schedd b1 holds job a1.7 already") > 0, c.resent && c.script.ack1 == 3) << c.what;
        tx->rel_ref("test");
        sj->rel_ref("test");
    }
}

// What a restart does with a job of each kind: on its way (sent again, or
// its copy goes once handed over) or not (a moved job its schedd holds, a
// job taken here).
TEST_F(RemoteJobSending, WhatARestartDoesWithAJob) {
    struct Case {
        const char* what;
        int transfer, moved;
        const char* origin;
        bool inTransfer;
        int afterRestart; // 1 sent again, 0 the copy goes; for a job in transfer
    } cases[] = {
        {"taken here, or of this cluster", 0, 0, "", false, -1},
        {"stored to be sent", 1, 0, "", true, 1},
        {"handed over", 2, 0, "", true, 0},
        {"a move forwarded here by a1", 1, 1, "a1", true, 1},
        {"a move this schedd holds", 0, 1, "a2", false, -1},
        {"a move this schedd holds, sent from here", 2, 1, "a2", false, -1},
    };
    for (const Case& c : cases) {
        ZmJob* j = makeJob("a1", 9, {0});
        j->scheddHost = "a2";
        auto* ci = new ClusterInfo;
        ci->clusterList.insert(string("beta"));
        ci->transfer = c.transfer;
        ci->moved = c.moved;
        ci->originScheddHost = c.origin;
        ci->handedOverTo = "b1";
        j->clusterInfo(ci);
        EXPECT_EQ(inClusterTransfer(*j), c.inTransfer) << c.what;
        if (c.afterRestart >= 0) {
            EXPECT_EQ(transferAfterRestart(*j), c.afterRestart) << c.what;
            EXPECT_EQ(ci->resent, c.afterRestart == 1) << c.what;
        }
        j->rel_ref("test");
    }
    ZmJob* plain = makeJob("a1", 10, {0});
    EXPECT_FALSE(inClusterTransfer(*plain));
    plain->rel_ref("test");
}

// A distributed copy of a scale-across step: the flag travels, no
// executables and no return data, its command file all the same; the job
// stays; a refusal or a third acknowledgement of failure is reported to the
// central manager with the cluster's name.
TEST_F(RemoteJobSending, ADistributedCopy) {
    struct Case {
        const char* what;
        Script script;
        std::vector<std::string> reports;
    } cases[] = {
        {"processed", {}, {}},
        {"not processed", {204, 1, 1, 1}, {"beta 0"}},
        {"drained", {204, 6}, {"beta 1"}},
    };
    for (const Case& c : cases) {
        distributeFails.clear();
        FakeSender host(dir_ + "/out");
        ScheddJob* sj = alphasJob();
        auto* tx = request(sj, "DistributeJob", 204);
        EXPECT_EQ(tx->distributing, 1);
        Script sc = c.script;
        std::remove(ScheddRecovery::executablePath(dir_ + "/in", 5, 0).c_str());
        attempt(*tx, host, sc);
        EXPECT_EQ(tx->getStatus(), 1) << c.what;
        EXPECT_EQ(sc.distributing, 1) << c.what;
        EXPECT_TRUE(host.returns.empty()) << c.what;
        EXPECT_TRUE(host.cleanups.empty()) << c.what;
        EXPECT_EQ(distributeFails, c.reports) << c.what;
        if (sc.ack1 == 1) {
            EXPECT_TRUE(sc.gotFiles) << c.what;
            struct stat st;
            EXPECT_NE(stat(ScheddRecovery::executablePath(dir_ + "/in", 5, 0).c_str(), &st), 0) << c.what;
        }
        tx->rel_ref("test");
        sj->rel_ref("test");
    }
}

// How the send of a distributed copy ends, once per copy, for its pending
// mark: taken (processed, or its third answer lost after the hand-over), or
// refused with a DistributeFail; a copy sent again after a restart that the
// inbound schedd holds already (answer 3) counts as taken, with no
// DistributeFail; a transport failure before the first answer ends nothing
// (the queue retries).  The job stays here whatever the end.  A copy of a job
// that has left this schedd is not sent at all.
TEST_F(RemoteJobSending, TheEndOfADistributedCopy) {
    struct Case {
        const char* what;
        bool resent, gone;
        Script script;
        std::vector<std::string> ended, reports;
        bool sent;
    } cases[] = {
        {"processed", false, false, {}, {"beta taken"}, {}, true},
        {"third answer lost", false, false, {204, 1, 1, 0, false, true}, {"beta taken"}, {}, true},
        {"not processed", false, false, {204, 1, 1, 1}, {"beta refused"}, {"beta 0"}, true},
        {"second answer 0", false, false, {204, 1, 0}, {"beta refused"}, {"beta 0"}, true},
        {"refused: insertion", false, false, {204, 3}, {"beta refused"}, {"beta 1"}, true},
        {"sent again, held there already", true, false, {204, 3}, {"beta taken"}, {}, true},
        {"sent again, refused: drained", true, false, {204, 6}, {"beta refused"}, {"beta 1"}, true},
        {"sent again, taken", true, false, {}, {"beta taken"}, {}, true},
        {"hang-up before the first answer", false, false, {204, 1, 1, 0, true}, {}, {}, true},
        {"the job is gone", false, true, {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        distributeFails.clear();
        FakeSender host(dir_ + "/out");
        host.gone = c.gone;
        ScheddJob* sj = alphasJob();
        sj->job->clusterInfo()->resent = c.resent;
        auto* tx = request(sj, "DistributeJob", 204);
        Script sc = c.script;
        clearLog();
        if (c.sent) {
            attempt(*tx, host, sc);
        } else {
            nettest::StreamPair p;
            sendRemoteJobAttempt(*tx, *p.ours, host);
            EXPECT_EQ(logged("Job a1.7 is gone from this schedd; its copy for cluster beta is not sent."), 1) << c.what;
        }
        EXPECT_EQ(sc.gotJob, c.sent && !sc.hangUpBeforeAck1) << c.what;
        EXPECT_EQ(host.ended, c.ended) << c.what;
        EXPECT_EQ(distributeFails, c.reports) << c.what;
        EXPECT_TRUE(host.cleanups.empty()) << c.what;
        EXPECT_TRUE(host.returns.empty()) << c.what;
        // A finished request sends nothing again, and ends nothing again.
        if (tx->finished) {
            nettest::StreamPair p;
            sendRemoteJobAttempt(*tx, *p.ours, host);
            EXPECT_EQ(host.ended, c.ended) << c.what;
        }
        tx->rel_ref("test");
        sj->rel_ref("test");
    }
}

// While a copy is on its way and the other cluster's schedd has not answered
// yet, the schedd's other requests are served: a central manager's
// LocalResources, which runs under the global control hold, is not held up
// by the send (the send holds the job's lock, not the control hold).
TEST_F(RemoteJobSending, RequestsAreServedWhileACopyIsSent) {
    for (const char* requester : {"DistributeJob", "tqsubmit"}) {
        FakeSender host(dir_ + "/out");
        ScheddJob* sj = alphasJob();
        auto* tx = request(sj, requester, 204);
        Script sc;
        std::atomic<bool> served{false};
        std::promise<void> done;
        std::thread handler;
        sc.beforeAck1 = [&] {
            // The handler's thread; the wait is bounded so that a send that
            // holds the control hold cannot hang the test (the receiver
            // answers after the bound, and the handler then gets its turn).
            handler = std::thread([&] {
                tqtrans::gainControl();
                served = !attemptEnded;
                tqtrans::loseControl();
                done.set_value();
            });
            done.get_future().wait_for(std::chrono::seconds(20));
        };
        attempt(*tx, host, sc, true);
        handler.join();
        EXPECT_TRUE(served) << requester << ": a request under the control hold waited for the send";
        EXPECT_EQ(tx->getStatus(), 1) << requester;
        EXPECT_FALSE(tqtrans::holdsControl());
        tx->rel_ref("test");
        sj->rel_ref("test");
    }
}

// A distribution whose one target never answered: after six failed attempts
// it is given up, reported to the central manager as a failure of kind 0 (no
// refusal), and its job is not cleaned up.  One whose job is gone is given
// up at its first failure, unreported.
TEST_F(RemoteJobSending, ADistributionGivenUpReportsKindZero) {
    std::atomic<int> cleanups{0};
    RemoteJobOutboundTransaction::jobCleanup = [&](ScheddJob*) { ++cleanups; };
    FakeSender sender(dir_ + "/out");
    setRemoteJobSendHost(&sender);
    ScheddJob* sj = alphasJob();
    auto* tx = request(sj, "DistributeJob", 204);
    int answer = OutboundTransAction::RETRY;
    int asked = 0;
    while (answer == OutboundTransAction::RETRY && asked < 10) {
        answer = tx->reInit(OutboundTransAction::FAIL_CONNECT);
        ++asked;
    }
    EXPECT_EQ(answer, OutboundTransAction::GIVE_UP);
    EXPECT_EQ(asked, 6);
    EXPECT_EQ(distributeFails, std::vector<std::string>{"beta 0"});
    EXPECT_EQ(cleanups.load(), 0);
    // The send ended for the copy's mark.
    EXPECT_EQ(sender.ended, std::vector<std::string>{"beta refused"});
    // A copy of a job that has left the schedd meanwhile is not tried
    // again: no further attempt, no DistributeFail, no end.
    sender.gone = true;
    sender.ended.clear();
    distributeFails.clear();
    auto* late = request(sj, "DistributeJob", 204);
    EXPECT_EQ(late->reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::GIVE_UP);
    EXPECT_TRUE(distributeFails.empty());
    EXPECT_TRUE(sender.ended.empty());
    late->rel_ref("test");
    EXPECT_EQ(logged("Failed to send remote job a1.7 to Schedd on b1, 6 times."), 1);
    RemoteJobOutboundTransaction::jobCleanup = nullptr;
    tx->rel_ref("test");
    sj->rel_ref("test");
}

namespace {
class FakeQueues : public RemoteJobQueueHost {
public:
    std::string localHostName() override { return "a1"; }
    bool isSelf(TqMachine* m) override { return m && std::string(m->name().c_str()) == "a1"; }
    int remoteInboundSchedds(const std::string& cluster, SimpleVector<TqMachine*>& list, std::string& error) override {
        asked = cluster;
        if (answer) {
            error = "tqsubmit: no such cluster.\n";
            return answer;
        }
        for (const char* n : names) list[list.size()] = dynamic_cast<TqMachine*>(Machine::get_machine(n));
        return 0;
    }
    void submitReturn(Job*, int dataType, int, int result, const std::string& text) override {
        returns.push_back(std::to_string(dataType) + " " + std::to_string(result) + " " + text);
    }
    void queueToSchedd(TqMachine* m, SubmitRemoteJobOutboundTransaction* tx) override {
        queued.push_back(m->name().c_str());
        targets = tx->targets.size();
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
    void queueToSelf(TqMachine*, ScheddJob*, const std::string&) override { queued.push_back("self"); }
    int answer = 0;
    std::vector<const char*> names;
    std::string asked;
    std::vector<std::string> returns, queued;
    int targets = 0;
};
} // namespace

// The first queue: the first inbound schedd of the job's first cluster, this
// schedd itself, or none (the look-up failed or found nobody: -4 to the
// submitter, nothing queued, the caller removes the job).
TEST_F(RemoteJobSending, TheFirstQueue) {
    struct Case {
        const char* what;
        int answer;
        std::vector<const char*> names;
        int rc;
        std::vector<std::string> queued;
        const char* told;
    } cases[] = {
        {"two inbound schedds", 0, {"b1", "b2"}, 0, {"b1"}, "0 0 Job a1.7 assigned to local outbound Schedd a1"},
        {"this schedd first", 0, {"a1", "b2"}, 0, {"self"}, "assigned to local outbound Schedd a1"},
        {"the look-up failed", 2, {}, 2, {}, "1 -4 tqsubmit: no such cluster"},
        {"an empty list", 0, {}, -4, {}, "1 -4 tqsubmit: 7288-837 No inbound Schedd of cluster beta"},
    };
    for (const Case& c : cases) {
        FakeQueues host;
        host.answer = c.answer;
        host.names = c.names;
        ScheddJob* sj = alphasJob();
        ClusterInfo* ci = sj->job->clusterInfo();
        EXPECT_EQ(sendRemoteJob(ci, sj, "tqsubmit", host), c.rc) << c.what;
        EXPECT_EQ(host.asked, "beta") << c.what;
        EXPECT_EQ(host.queued, c.queued) << c.what;
        if (c.queued == std::vector<std::string>{"b1"}) {
            EXPECT_EQ(host.targets, 2) << c.what;
        }
        ASSERT_EQ(host.returns.size(), 1u) << c.what;
        EXPECT_NE(host.returns[0].find(c.told), std::string::npos) << c.what << ": " << host.returns[0];
        // This schedd is named among the senders, whatever followed.
        ASSERT_EQ(ci->sendingScheddHosts.size(), 1) << c.what;
        EXPECT_STREQ(ci->sendingScheddHosts[0].c_str(), "a1") << c.what;
        EXPECT_EQ(sj->display_ref(), 1) << c.what;
        sj->rel_ref("test");
    }
    FakeQueues host;
    EXPECT_EQ(sendRemoteJob(nullptr, nullptr, "tqsubmit", host), 1);
    EXPECT_TRUE(host.returns.empty());
}
