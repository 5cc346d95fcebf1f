// The remote job exchange as both schedds speak it: record 1 in its exact
// bytes for a current peer and for one of version 179, and whole
// conversations over a local connection between the two ends, with a
// scripted peer where one end must misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "schedd/model/schedd_test_util.h"
#include "schedd/multicluster/RemoteJobExchange.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/record/wire_bytes.h"
#include "tqrapi/record/wire_stream.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/netfile_test_util.h"
#include "tqrapi/trans/TransWire.h"

namespace {

using nettest::receiveInto;

constexpr uint32_t kRoute137 = 0x22000089u; // schedd to schedd, RemoteJobCmd

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> b;
    std::string digits;
    for (char c : hex)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
    return b;
}

std::string toHex(const std::vector<uint8_t>& b) {
    std::ostringstream o;
    for (size_t i = 0; i < b.size(); ++i) {
        char w[4];
        std::snprintf(w, sizeof w, "%02x", b[i]);
        o << w << ((i % 32 == 31) ? "\n" : "");
    }
    return o.str();
}

std::string readFile(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

class RemoteJobExchangeTest : public ScheddModelTest {
protected:
    void SetUp() override {
        ScheddModelTest::SetUp();
        char tmpl[] = "/tmp/tq_rjx_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sendSpool_ = dir_ + "/out";
        recvSpool_ = dir_ + "/in";
        ASSERT_EQ(mkdir(sendSpool_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(recvSpool_.c_str(), 0700), 0);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        ScheddModelTest::TearDown();
    }

    // The job of the golden record: one of alpha's, sent to beta, no steps.
    static ZmJob* goldenJob() {
        ZmJob* j = makeJob("a1.alpha", 7, {});
        j->name = "golden";
        j->owner = "ann";
        j->group = "staff";
        j->uid = 1001;
        j->gid = 100;
        j->submitTime = 1766350000;
        j->jobQueueKey = 3;
        auto* ci = new ClusterInfo;
        ci->submittingCluster = "alpha";
        ci->sendingCluster = "alpha";
        ci->requestedCluster = "beta";
        ci->submittingUser = "ann";
        ci->clusterList.insert(string("beta"));
        j->clusterInfo(ci);
        return j;
    }

    // Record 1 as a queue sends it to a peer of `version`: the header the
    // queue writes, then what sendJob adds.
    static std::vector<uint8_t> record1(Job& job, int version, bool distributing) {
        WireEncoder w(version);
        w.s().setRouteFlag(kRoute137);
        EXPECT_TRUE(tqwire::writeHeader(w.s(), kRoute137, 204));
        RemoteJobExchange x(w.s(), version);
        EXPECT_EQ(x.sendJob(job, distributing), 1);
        return w.bytes();
    }

    // A job with `exes` executables and its command file in the sending
    // spool (contents "exe<i> of <key>", "jcf of <key>").
    ZmJob* spooledJob(int number, int key, int exes) {
        ZmJob* j = makeJob("a1.alpha", number, {0});
        j->jobQueueKey = key;
        j->owner = "ann";
        for (int i = 0; i < exes; ++i) {
            j->executables.insert(string(("/home/ann/prog" + std::to_string(i)).c_str()));
            writeFile(ScheddRecovery::executablePath(sendSpool_, key, i),
                      "exe" + std::to_string(i) + " of " + std::to_string(key));
        }
        writeFile(ScheddRecovery::jcfPath(sendSpool_, key), "jcf of " + std::to_string(key));
        auto* ci = new ClusterInfo;
        ci->requestedCluster = "beta";
        j->clusterInfo(ci);
        return j;
    }

    // The receiver's sinks: the files into the receiving spool under a new
    // key, as the daemon stores them.
    RemoteJobExchange::FileSinks sinks(int newKey) {
        RemoteJobExchange::FileSinks k;
        k.executables = [this, newKey](TqStream& s, Job* job) {
            for (int i = 0; i < job->executables.size(); ++i) {
                if (i > 0) s.skiprecord();
                if (!receiveInto(s, ScheddRecovery::executablePath(recvSpool_, newKey, i))) return 0;
            }
            return 1;
        };
        k.jobCommandFile = [this, newKey](TqStream& s, Job*) {
            return receiveInto(s, ScheddRecovery::jcfPath(recvSpool_, newKey)) ? 1 : 0;
        };
        return k;
    }

    std::string dir_, sendSpool_, recvSpool_;
};

// ---- record 1 --------------------------------------------------------------

// The job's own encoding under the exchange's route word, as the record
// carries it (the class library's, fixed here so that a change to it shows).
const char* const kGoldenJob = R"(
0000001e00004e21000000370000000a61312e616c7068612e37000000004e22
0000001d0000000700004e230000001d0000000300004e240000003700000000
00004e250000003700000006676f6c64656e000000004e260000001d00000000
00004e270000001d0000000000004e330000001d0000000000004e2800000037
0000000861312e616c70686100004e290000001d69485cb000004e2a00000037
0000000000004e2b00000038000000370000000000004e2c0000003700000000
00004e2d0000001d0000000000004e2e0000003700000003616e6e0000004e2f
0000003700000005737461666600000000004e350000001d000003e900004e36
0000001d0000006400004e300000003a000000000000000000004e3700000037
0000000000004e31000001390000520900000037000000000000520a00000037
00000005616c7068610000000000520b0000003700000005616c706861000000
0000520c0000003700000004626574610000520d00000037000000000000520e
00000037000000000000520f0000003700000000000052100000003700000000
000052110000003700000003616e6e00000052120000001d0000000000005213
0000001d00000000000052140000003800000037000000010000003700000004
6265746100005215000000380000003700000000000052160000003800000037
00000000000052170000003800000037000000000000000000004e320000001d
0000000000000000
)";

TEST_F(RemoteJobExchangeTest, RecordOneMatchesGoldenBytesAtVersions204And179) {
    ZmJob* job = goldenJob();
    // The job element alone, under the same route word.
    WireEncoder je;
    je.s().setRouteFlag(kRoute137);
    Element* e = job;
    ASSERT_TRUE(tq_route_item(je.s(), e));
    const std::vector<uint8_t> jobBytes = je.bytes();
    const std::vector<uint8_t> golden = fromHex(kGoldenJob);
    EXPECT_EQ(jobBytes, golden) << toHex(jobBytes);

    struct Case {
        int version;
        bool distributing;
        std::vector<uint8_t> head; // header and flag
    } cases[] = {
        // A current peer: the distributing flag stands before the job.
        {204, false, WireBytes().i(kRoute137).i(204).i(0).bytes()},
        {204, true, WireBytes().i(kRoute137).i(204).i(1).bytes()},
        {180, false, WireBytes().i(kRoute137).i(204).i(0).bytes()},
        // Version 179 and older: the job is the first item after the header.
        {179, false, WireBytes().i(kRoute137).i(204).bytes()},
        {179, true, WireBytes().i(kRoute137).i(204).bytes()},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> want = c.head;
        want.insert(want.end(), jobBytes.begin(), jobBytes.end());
        EXPECT_EQ(record1(*job, c.version, c.distributing), want) << "version " << c.version;
    }
    job->rel_ref("test");
}

// The receiver reads record 1 as the peer's version lays it out, and gets
// the job with the cluster record it was sent with.
TEST_F(RemoteJobExchangeTest, ReceiverReadsRecordOneByThePeersVersion) {
    ZmJob* sent = goldenJob();
    for (int version : {204, 180, 179, 100}) {
        for (bool distributing : {false, true}) {
            std::vector<uint8_t> rec = record1(*sent, version, distributing);
            // The receiver's listener has read the header.
            rec.erase(rec.begin(), rec.begin() + 8);
            WireDecoder d(rec, version);
            RemoteJobExchange x(d.s(), version);
            ZmJob* got = nullptr;
            int flag = -1;
            ASSERT_EQ(x.receiveJob(got, flag), 1) << version;
            ASSERT_NE(got, nullptr);
            EXPECT_TRUE(d.at_end());
            EXPECT_EQ(flag, version >= 180 && distributing ? 1 : 0) << version;
            EXPECT_STREQ(got->id().c_str(), "a1.alpha.7");
            ASSERT_NE(got->clusterInfo(), nullptr);
            EXPECT_STREQ(got->clusterInfo()->requestedCluster.c_str(), "beta");
            EXPECT_STREQ(got->clusterInfo()->submittingUser.c_str(), "ann");
            got->rel_ref("RemoteJobExchange");
        }
    }
    sent->rel_ref("test");
}

// A record 1 that is cut short, or holds something that is no job, gives
// the receiver nothing to answer and leaves no object behind.
TEST_F(RemoteJobExchangeTest, UnreadableRecordOneIsNotAnswered) {
    ZmJob* sent = goldenJob();
    std::vector<uint8_t> whole = record1(*sent, 204, false);
    whole.erase(whole.begin(), whole.begin() + 8);
    sent->rel_ref("test");
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int version;
    } cases[] = {
        {"nothing", {}, 204},
        {"only the flag", WireBytes().i(0).bytes(), 204},
        {"the job cut in the middle", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2), 204},
        {"a text in place of the job", WireBytes().i(0).str_elem("a1.alpha.7").bytes(), 204},
        {"a 179 record read as 204 (the job's type word taken for the flag)",
         std::vector<uint8_t>(whole.begin() + 4, whole.end()), 204},
    };
    for (const Case& c : cases) {
        WireDecoder d(c.bytes, c.version);
        RemoteJobExchange x(d.s(), c.version);
        ZmJob* got = reinterpret_cast<ZmJob*>(1);
        int flag = 5;
        EXPECT_EQ(x.receiveJob(got, flag), 0) << c.what;
        EXPECT_EQ(got, nullptr) << c.what;
    }
}

// ---- whole conversations -----------------------------------------------------

struct Conversation {
    int version = 204;
    bool distributing = false;
    int exes = 2;
    int ack1 = REMOTE_JOB_ACCEPTED;
    int ack2 = 1;
    int inputs = 0;        // cluster input files
    int senderReady = 1;   // for the first input file
    int receiverReady = 1; // for the first input file
    int ack3 = REMOTE_JOB_PROCESSED;
};

// What each end saw.
struct Seen {
    int ack1 = -9, ack2 = -9, ack3 = -9;
    std::vector<int> sentInputs;     // the sender's outcome per input file
    std::vector<int> receivedInputs; // the receiver's
    std::vector<std::string> inputBodies;
    int afterwards = -9; // the sender's closing record, read by the receiver
    bool receiverGotJob = false;
};

// Runs the sending end on a thread and the receiving end here, each through
// the exchange, with the decisions of `c`; the sender ends with a record of
// its own (42) that the receiver must find in step.
Seen converse(RemoteJobExchangeTest& t, const Conversation& c, ZmJob* job, const std::string& sendSpool,
              const RemoteJobExchange::FileSinks& sinks) {
    nettest::StreamPair p;
    Seen seen;
    auto send = [&] {
        RemoteJobExchange x(*p.peer, c.version);
        tqwire::setRouteWord(*p.peer, kRoute137);
        if (!tqwire::writeHeader(*p.peer, kRoute137, 204) || !x.sendJob(*job, c.distributing)) return;
        if (!x.readAck(seen.ack1) || seen.ack1 != REMOTE_JOB_ACCEPTED) return;
        if (!x.sendFiles(*job, sendSpool)) return;
        if (!x.readAck(seen.ack2) || seen.ack2 != 1) return;
        bool complete = true;
        for (int i = 0; !x.distributing() && i < c.inputs; ++i) {
            const int r = x.sendInputFile(i == 0 ? c.senderReady : 1, [i](TqStream& s) {
                s.encode();
                string body(("input " + std::to_string(i)).c_str());
                return s.route(body) && s.endofrecord(TRUE) ? 0 : -1;
            });
            seen.sentInputs.push_back(r);
            if (r != RemoteJobExchange::INPUT_SENT) {
                complete = false;
                break;
            }
        }
        if (complete) x.readThirdAck(seen.ack3);
    };
    std::thread sender([&] {
        send();
        p.peer->encode();
        int closing = 42;
        if (p.peer->route(closing)) p.peer->endofrecord(TRUE);
    });
    uint32_t route = 0;
    int version = 0;
    if (tqwire::readHeader(*p.ours, &route, &version)) {
        RemoteJobExchange x(*p.ours, c.version);
        ZmJob* got = nullptr;
        int flag = 0;
        if (x.receiveJob(got, flag)) {
            seen.receiverGotJob = true;
            bool go = x.sendAck(c.ack1) && c.ack1 == REMOTE_JOB_ACCEPTED;
            if (go) go = x.receiveFiles(*got, sinks) == 1;
            if (go) go = x.sendAck(c.ack2) && c.ack2 == 1;
            bool complete = go;
            for (int i = 0; go && !x.distributing() && i < c.inputs; ++i) {
                const int r = x.receiveInputFile(i == 0 ? c.receiverReady : 1, [&seen](TqStream& s) {
                    string body;
                    if (!s.route(body)) return -1;
                    seen.inputBodies.emplace_back(body.c_str());
                    return 0;
                });
                seen.receivedInputs.push_back(r);
                if (r != RemoteJobExchange::INPUT_SENT) {
                    complete = false;
                    break;
                }
            }
            if (complete) x.sendThirdAck(c.ack3);
            got->rel_ref("RemoteJobExchange");
        }
        p.ours->decode();
        p.ours->skiprecord();
        if (!p.ours->route(seen.afterwards)) seen.afterwards = -1;
    }
    sender.join();
    (void)t;
    return seen;
}

// Every value of the first acknowledgement but 1 ends the conversation on
// both sides before any file moves; 1 moves the executables and the command
// file, the second acknowledgement, then the third from a current peer
// only.  Either way both ends stay in step to the last record.
TEST_F(RemoteJobExchangeTest, ConversationsStayInStepForEveryAnswer) {
    struct Case {
        const char* what;
        Conversation c;
        int ack3; // what the sender ends up with (-9: never read)
        bool filesMoved;
    } cases[] = {
        {"accepted, current peer", {}, REMOTE_JOB_PROCESSED, true},
        {"accepted, processing failed", {.ack3 = REMOTE_JOB_PROCESS_FAILED}, REMOTE_JOB_PROCESS_FAILED, true},
        {"accepted, peer of version 179: no third acknowledgement", {.version = 179}, REMOTE_JOB_PROCESSED, true},
        {"no executables", {.exes = 0}, REMOTE_JOB_PROCESSED, true},
        {"second acknowledgement 0", {.ack2 = 0}, -9, true},
        {"not valid here", {.ack1 = REMOTE_JOB_INVALID}, -9, false},
        {"a second delivery of a job held", {.ack1 = REMOTE_JOB_INSERT_FAILED}, -9, false},
        {"not found after its insertion", {.ack1 = REMOTE_JOB_NOT_FOUND}, -9, false},
        {"not an inbound schedd", {.ack1 = REMOTE_JOB_NOT_INBOUND}, -9, false},
        {"drained", {.ack1 = REMOTE_JOB_DRAINED}, -9, false},
    };
    int key = 10;
    for (const Case& k : cases) {
        ++key;
        ZmJob* job = spooledJob(key, key, k.c.exes);
        const int newKey = key + 100;
        Seen s = converse(*this, k.c, job, sendSpool_, sinks(newKey));
        EXPECT_TRUE(s.receiverGotJob) << k.what;
        EXPECT_EQ(s.ack1, k.c.ack1) << k.what;
        EXPECT_EQ(s.ack2, k.filesMoved ? k.c.ack2 : -9) << k.what;
        EXPECT_EQ(s.ack3, k.ack3) << k.what;
        EXPECT_EQ(s.afterwards, 42) << k.what;
        const std::string jcf = ScheddRecovery::jcfPath(recvSpool_, newKey);
        EXPECT_EQ(readFile(jcf), k.filesMoved ? "jcf of " + std::to_string(key) : "") << k.what;
        for (int i = 0; i < k.c.exes; ++i)
            EXPECT_EQ(readFile(ScheddRecovery::executablePath(recvSpool_, newKey, i)),
                      k.filesMoved ? "exe" + std::to_string(i) + " of " + std::to_string(key) : "")
                << k.what << " executable " << i;
        job->rel_ref("test");
    }
}

// A distributed copy of a scale-across job carries no executables and no
// input files: after the first acknowledgement only the command file moves,
// then the second and the third acknowledgement.  To a peer of version 179
// no flag tells the copy: it travels whole, as an ordinary job.
TEST_F(RemoteJobExchangeTest, DistributedCopyCarriesOnlyTheCommandFile) {
    for (int version : {204, 179}) {
        const bool copy = version >= 180;
        const int key = 30 + version % 7, newKey = 130 + version % 7;
        ZmJob* job = spooledJob(key, key, 2);
        Conversation c;
        c.version = version;
        c.distributing = true;
        c.inputs = 2;
        RemoteJobExchange::FileSinks k = sinks(newKey);
        bool exesAsked = false;
        auto exes = k.executables;
        k.executables = [&](TqStream& s, Job* j) {
            exesAsked = true;
            return exes(s, j);
        };
        Seen s = converse(*this, c, job, sendSpool_, k);
        EXPECT_EQ(s.ack1, 1) << version;
        EXPECT_EQ(s.ack2, 1) << version;
        EXPECT_EQ(s.ack3, REMOTE_JOB_PROCESSED) << version;
        EXPECT_EQ(exesAsked, !copy) << version;
        EXPECT_EQ(s.sentInputs.size(), copy ? 0u : 2u) << version;
        EXPECT_EQ(s.receivedInputs.size(), copy ? 0u : 2u) << version;
        EXPECT_EQ(s.afterwards, 42) << version;
        EXPECT_EQ(readFile(ScheddRecovery::jcfPath(recvSpool_, newKey)), "jcf of " + std::to_string(key));
        EXPECT_EQ(access(ScheddRecovery::executablePath(recvSpool_, newKey, 0).c_str(), F_OK) == 0, !copy) << version;
        job->rel_ref("test");
    }
}

// The input files: each behind the two ready flags; the first file either
// side is not ready for ends the conversation without a third
// acknowledgement, and nothing of that file moves.
TEST_F(RemoteJobExchangeTest, InputFilesMoveOnlyWhenBothSidesAreReady) {
    struct Case {
        const char* what;
        int senderReady, receiverReady;
        std::vector<int> outcome;
        std::vector<std::string> bodies;
        int ack3;
    } cases[] = {
        {"both ready", 1, 1, {1, 1, 1}, {"input 0", "input 1", "input 2"}, REMOTE_JOB_PROCESSED},
        {"sender not ready", 0, 1, {0}, {}, -9},
        {"receiver not ready", 1, 0, {0}, {}, -9},
        {"receiver's proxy answered -1", 1, -1, {0}, {}, -9},
    };
    for (const Case& k : cases) {
        ZmJob* job = spooledJob(40, 40, 1);
        Conversation c;
        c.inputs = 3;
        c.senderReady = k.senderReady;
        c.receiverReady = k.receiverReady;
        Seen s = converse(*this, c, job, sendSpool_, sinks(140));
        EXPECT_EQ(s.ack2, 1) << k.what;
        EXPECT_EQ(s.sentInputs, k.outcome) << k.what;
        EXPECT_EQ(s.receivedInputs, k.outcome) << k.what;
        EXPECT_EQ(s.inputBodies, k.bodies) << k.what;
        EXPECT_EQ(s.ack3, k.ack3) << k.what;
        EXPECT_EQ(s.afterwards, 42) << k.what;
        job->rel_ref("test");
    }
    // No input files: the third acknowledgement follows the second at once.
    ZmJob* job = spooledJob(41, 41, 1);
    Seen s = converse(*this, Conversation{}, job, sendSpool_, sinks(141));
    EXPECT_TRUE(s.sentInputs.empty());
    EXPECT_EQ(s.ack3, REMOTE_JOB_PROCESSED);
    job->rel_ref("test");
}

// The sender reads its spool files without following a link planted under
// a spool file's name, and tells which file failed; a missing executable
// fails before the command file is sent.
TEST_F(RemoteJobExchangeTest, SenderRefusesLinkedOrMissingSpoolFiles) {
    ZmJob* job = spooledJob(50, 50, 2);
    const std::string exe1 = ScheddRecovery::executablePath(sendSpool_, 50, 1);
    writeFile(dir_ + "/secret", "not for the peer");
    ASSERT_EQ(::unlink(exe1.c_str()), 0);
    ASSERT_EQ(::symlink((dir_ + "/secret").c_str(), exe1.c_str()), 0);
    {
        WireEncoder w;
        RemoteJobExchange x(w.s(), 204);
        std::string why;
        EXPECT_EQ(x.sendFiles(*job, sendSpool_, &why), 0);
        EXPECT_NE(why.find(exe1), std::string::npos) << why;
        const std::vector<uint8_t> b = w.bytes();
        const std::string sent(b.begin(), b.end());
        EXPECT_EQ(sent.find("not for the peer"), std::string::npos);
        EXPECT_NE(sent.find("exe0 of 50"), std::string::npos);
    }
    ASSERT_EQ(::unlink(exe1.c_str()), 0);
    {
        WireEncoder w;
        RemoteJobExchange x(w.s(), 204);
        std::string why;
        EXPECT_EQ(x.sendFiles(*job, sendSpool_, &why), 0);
        const std::vector<uint8_t> b = w.bytes();
        EXPECT_EQ(std::string(b.begin(), b.end()).find("jcf of 50"), std::string::npos);
    }
    job->rel_ref("test");
}

// An acknowledgement is one integer in a record of its own; an
// acknowledgement that does not arrive fails the read and leaves the
// preset value.
TEST_F(RemoteJobExchangeTest, AcknowledgementsAreRecordsOfTheirOwn) {
    {
        WireEncoder w;
        RemoteJobExchange x(w.s(), 204);
        EXPECT_EQ(x.sendAck(REMOTE_JOB_DRAINED), 1);
        EXPECT_EQ(x.sendThirdAck(REMOTE_JOB_PROCESS_FAILED), 1);
        EXPECT_EQ(w.bytes(), WireBytes().i(6).i(1).bytes());
    }
    {
        WireEncoder w(179);
        RemoteJobExchange x(w.s(), 179);
        EXPECT_EQ(x.sendThirdAck(REMOTE_JOB_PROCESS_FAILED), 1);
        EXPECT_TRUE(w.bytes().empty());
    }
    nettest::StreamPair p;
    {
        // The receiver's answer carries more than the integer: the rest of
        // its record is skipped, the next answer read in step.
        p.peer->encode();
        int a = 1, extra = 77, b = 0;
        ASSERT_TRUE(p.peer->route(a) && p.peer->route(extra) && p.peer->endofrecord(TRUE));
        ASSERT_TRUE(p.peer->route(b) && p.peer->endofrecord(TRUE));
        RemoteJobExchange x(*p.ours, 204);
        int v = -1;
        EXPECT_EQ(x.readAck(v), 1);
        EXPECT_EQ(v, 1);
        v = -1;
        EXPECT_EQ(x.readAck(v), 1);
        EXPECT_EQ(v, 0);
    }
    ::shutdown(p.peer->get_fd(), SHUT_WR);
    RemoteJobExchange x(*p.ours, 204);
    int v = -3;
    EXPECT_EQ(x.readAck(v), 0);
    EXPECT_EQ(v, -3);
}

} // namespace
