// The forwarding schedd's side of ForwardRemoteJobCmd (138) against a
// scripted outbound schedd on a local connection that reads it as the
// intake reads a submission: each answer, one row each, with what the
// submitter is told and what becomes of the local copy, and a second
// attempt that sends, reports and removes nothing again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/schedd_test_util.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/requests/remote_job_test_util.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetFile.h"

namespace {

using remote_job_test::FakeSender;
using remote_job_test::receiveInto;
using remote_job_test::slurp;

int sendInt(TqStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

struct Script {
    int ack1 = 1, ack2 = 1;
    bool hangUpBeforeAck2 = false;
    // seen
    int flag = -1;
    bool gotFiles = false;
};

class RemoteJobForwarding : public remote_job_test::RemoteJobTest {
protected:
    void SetUp() override { setUpSpools({"a1", "a2"}); }
    // One attempt against the scripted outbound schedd: the submission as
    // the intake reads it (the job; 1; the executables; the flag; the job
    // command file; the second answer).
    void attempt(ForwardRemoteJobOutboundTransaction& tx, Script& sc) {
        nettest::StreamPair p;
        std::thread receiver([&] {
            TqStream& s = *p.peer;
            s.decode();
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return;
            Job* got = dynamic_cast<Job*>(e);
            sendInt(s, sc.ack1);
            if (sc.ack1 != 1 || !got) {
                tq_release_element(e);
                return;
            }
            s.decode();
            s.skiprecord();
            bool ok = receiveInto(s, ScheddRecovery::executablePath(dir_ + "/in", 5, 0));
            s.decode();
            s.skiprecord();
            ok = ok && s.route(sc.flag);
            s.skiprecord();
            ok = ok && receiveInto(s, ScheddRecovery::jcfPath(dir_ + "/in", 5));
            sc.gotFiles = ok;
            tq_release_element(e);
            if (sc.hangUpBeforeAck2) {
                ::shutdown(p.peer->connection()->fd(), SHUT_RDWR);
                return;
            }
            sendInt(s, sc.ack2);
        });
        tx.setStream(p.ours);
        tx.do_command();
        tx.setStream(nullptr);
        receiver.join();
    }
};

} // namespace

TEST_F(RemoteJobForwarding, EachAnswerOfTheOutboundSchedd) {
    struct Case {
        const char* what;
        Script script;
        int status;
        std::vector<int> cleanups;
        const char* told;
    } cases[] = {
        // Taken: nothing told here (the outbound schedd reports), the local
        // copy goes.
        {"taken", {}, 1, {0}, ""},
        {"refused with 0", {0}, 1, {-1}, "1 -1 -1 tqsubmit: 7261-374 Error occured processing remote job a1.7."},
        {"refused with 2", {2}, 1, {-1}, "7261-374"},
        {"second answer 0", {1, 0}, 1, {-1}, "7261-374"},
        // A lost connection before the second answer is retried, the job
        // untouched.
        {"hung up before the second answer", {1, 1, true}, 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSender host(dir_ + "/out");
        setRemoteJobSendHost(&host);
        ScheddJob* sj = alphasJob();
        SimpleVector<TqMachine*> targets(0, 5);
        targets[0] = dynamic_cast<TqMachine*>(Machine::get_machine("a2"));
        auto* tx = new ForwardRemoteJobOutboundTransaction(138, TQ_SOCK_STREAM, sj, targets, string("tqsubmit"));
        tx->get_ref("test");
        Script sc = c.script;
        std::remove(ScheddRecovery::jcfPath(dir_ + "/in", 5).c_str());
        attempt(*tx, sc);
        EXPECT_EQ(tx->getStatus(), c.status);
        EXPECT_EQ(host.cleanups, c.cleanups);
        if (*c.told) {
            ASSERT_EQ(host.returns.size(), 1u);
            EXPECT_NE(host.returns[0].find(c.told), std::string::npos) << host.returns[0];
        } else {
            EXPECT_TRUE(host.returns.empty());
        }
        if (sc.gotFiles) {
            EXPECT_EQ(sc.flag, 1); // a job command file follows, always
            EXPECT_EQ(slurp(ScheddRecovery::jcfPath(dir_ + "/in", 5)), "executable = /home/carol/prog\nqueue\n");
            EXPECT_EQ(slurp(ScheddRecovery::executablePath(dir_ + "/in", 5, 0)), "program");
        }
        if (c.status == 1) {
            // Finished: another attempt sends, reports and removes nothing.
            nettest::StreamPair q;
            tx->setStream(q.ours);
            tx->do_command();
            tx->setStream(nullptr);
            EXPECT_EQ(tx->getStatus(), 1);
            EXPECT_EQ(host.cleanups, c.cleanups);
            EXPECT_EQ(host.returns.size(), *c.told ? 1u : 0u);
            EXPECT_EQ(tx->reQueueTx(), 0);
        }
        tx->rel_ref("test");
        EXPECT_EQ(sj->display_ref(), 1);
        sj->rel_ref("test");
        setRemoteJobSendHost(nullptr);
    }
}
