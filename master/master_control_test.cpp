// The control request (71): who may send it, its answer, and what each
// action forwards to which daemon; the on/off switches' exchange and
// retries; the save-log failure notice's one mail per configuration.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "master/Master.h"
#include "master/MasterControl.h"
#include "master/master_test_util.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/process/TqMailer.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/security/munge_test_util.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransWire.h"

namespace {

using Sent = std::vector<std::pair<int, int>>; // receiver kind, code

// Takes the name from the passwd entry of the real uid and gives an empty string when there is no
// entry. The name is copied out at once because getpwuid reuses its buffer on the next call.
std::string myName() {
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// A user other than the caller: root, or daemon (1) when the caller is root.
int other() { return getuid() == 0 ? 1 : 0; }
// Goes with other() in the refusal test, so that the claimed uid and the claimed name agree with
// each other and only the credential contradicts them.
std::string otherName() {
    struct passwd* pw = getpwuid(other());
    return pw ? pw->pw_name : "";
}

// Holds one master with stub daemons and records what it does. The forward hook fills sent_ and
// the dprintf sink fills log_, each under its own lock, because both may run on a thread other
// than the test's. A test builds its master with master(), drives it with exchange() or direct
// calls, then compares sent() and log() with what it expects.
class ControlTest : public MasterFixture {
protected:
    void SetUp() override {
        MasterFixture::SetUp();
        dprintf_set_sink([this](uint64_t, const char* t) {
            std::lock_guard<std::mutex> g(logLock_);
            log_ += t;
        });
    }
    void TearDown() override {
        // A skipped test gets here without a master, hence the check. The daemons are stopped
        // before the object that supervises them is destroyed.
        if (m_) {
            m_->terminateDaemons();
            m_.reset();
        }
        munged_.reset();
        // The sink captures this fixture, so it has to be removed before the fixture goes. Doing
        // it last still collects what the master prints while it stops.
        dprintf_set_sink({});
    }
    // Gives false both when munged is missing and when it does not become ready; the callers skip
    // their test in either case.
    bool startMunged() {
        if (!sectest::TestMunged::available()) return false;
        munged_ = std::make_unique<sectest::LibraryMunged>();
        return munged_->ready();
    }
    // A master whose daemons are stubs: a schedd and a startd unless told
    // otherwise.
    Master& master(bool schedd = true, bool startd = true, bool startdRunsHere = true, bool noStart = false) {
        // The new Master is constructed before the assignment destroys the one before it. A test
        // that calls master() repeatedly therefore stops the old daemons first with
        // terminateDaemons().
        m_ = std::make_unique<Master>(1);
        MasterParams p = baseParams();
        // The test's own user is an administrator by default, so a request signed by this process
        // is accepted unless a test changes the list.
        p.admins = {"ops", myName()};
        p.scheddRunsHere = schedd;
        p.startdRunsHere = startdRunsHere;
        // The stub uses exec so that sleep takes over the shell's process, and a signal to the
        // recorded child reaches the sleeper itself.
        if (schedd) p.daemons[TQ_DAEMON_SCHEDD] = {stub("schedd", "exec sleep 30"), dir + "/SchedLog", ""};
        if (startd) p.daemons[TQ_DAEMON_STARTD] = {stub("startd", "exec sleep 30"), dir + "/StartLog", ""};
        // The starter gets a usable configuration even though no test here runs it, because a
        // startd does not validate without one.
        p.daemons[TQ_DAEMON_STARTER] = {stub("starter", "exit 0"), dir + "/StarterLog", ""};
        m_->setParams(p);
        // With -n set, moveDaemons() is not called, so the daemons are configured but none of them
        // runs.
        if (noStart) {
            MasterCommandLine cl;
            cl.noStart = 1;
            m_->setCommandLine(cl);
        } else {
            // startdRunsHere alone decides the resume's way to the central
            // manager; whether a startd runs decides the startd's requests.
            MasterParams run = p;
            run.startdRunsHere = startd;
            m_->setParams(run);
            // Starts the stubs under the temporary parameters. The real ones are put back right
            // after, so that the requests under test see the startdRunsHere the caller asked for.
            EXPECT_EQ(m_->moveDaemons(), 1);
            m_->setParams(p);
        }
        // Set after the daemons are started, so sent_ holds what is forwarded from here on. The
        // hook owns the transaction it is given: it notes the receiver kind and command code, and
        // for a command with parameters the number of classes, then deletes it.
        m_->forwardHook = [this](int kind, OutboundTransAction* tx) {
            std::lock_guard<std::mutex> g(sentLock_);
            sent_.emplace_back(kind, tx->command());
            if (auto* pc = dynamic_cast<MasterParmsCommand*>(tx)) classes_ = pc->parms()->arguments.size();
            delete tx;
        };
        return *m_;
    }
    // Builds the body of a control request. The caller owns the result, and exchange() releases it
    // after sending. With sign false the request carries no credential, which is what the "cannot
    // be proven" case needs.
    CtlParms* parms(int command, int uid, const std::string& name, bool sign = true,
                    std::vector<std::string> classes = {}) {
        auto* q = new CtlParms;
        q->command = command;
        q->uid = uid;
        q->userName = name.c_str();
        for (auto& c : classes) q->arguments.insert(string(c.c_str()));
        Vector<unsigned> auth;
        // Signing comes last, once the command, uid, name and classes are all in place.
        if (sign) {
            EXPECT_EQ(enCryptData(q, auth), 0);
        }
        return q;
    }
    // Sends the element as a control request; answers the integer read back,
    // or -99 when none came.
    int exchange(Element* body) {
        // Plays both ends in one process: a thread sends the request and waits for the integer,
        // while this thread acts as the master. One thread could not do both, since the sender
        // waits for an answer that the driver has yet to write.
        nettest::StreamPair p;
        EXPECT_TRUE(p.ours && p.peer);
        int answer = -99;
        // Bounds the client's wait, so a request that gets no answer ends with -99 instead of
        // hanging the join.
        tqwire::setTimeoutMs(*p.peer, 2000);
        std::thread client(
            [&] { nettest::sendElementReadInt(*p.peer, tqRouteWord(8, TQ_KIND_MASTER, 71), body, &answer); });
        uint32_t route = 0;
        int version = 0;
        // The header has to be taken off the stream first, because the driver is handed the stream
        // at the start of the body.
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        CommandDriver<master::ControlCommand>::run(*p.ours, Machine::get_machine("node2"), nullptr);
        // The client thread uses body and answer by reference, so it must end before the element
        // is released and the answer returned.
        client.join();
        tq_release_element(body);
        return answer;
    }
    // Returns a copy made under the lock, so the caller compares a fixed snapshot even if another
    // thread is still forwarding. log() does the same.
    Sent sent() {
        std::lock_guard<std::mutex> g(sentLock_);
        return sent_;
    }
    std::string log() {
        std::lock_guard<std::mutex> g(logLock_);
        return log_;
    }
    int me() const { return static_cast<int>(getuid()); }

    std::unique_ptr<Master> m_;
    std::unique_ptr<sectest::LibraryMunged> munged_;
    std::mutex sentLock_, logLock_;
    Sent sent_;
    // Class count of the last parameter command forwarded. It is not reset between cases; the two
    // cases that read it expect 1 and then 2, so a leftover value cannot pass for the right one.
    size_t classes_ = 0;
    std::string log_;
};

} // namespace

TEST_F(ControlTest, EachActionOfAnAdministratorGoesToItsReceivers) {
    if (!startMunged()) GTEST_SKIP() << "munged is not installed";
    const int CM = TQ_DAEMON_CM, SD = TQ_DAEMON_SCHEDD, ST = TQ_DAEMON_STARTD;
    struct Case {
        const char* what;
        int command;
        bool schedd, startd, startdRunsHere, noStart;
        std::vector<std::string> classes;
        Sent want;
        const char* line; // a line the log must hold besides the command's own
    } cases[] = {
        {"drain: the central manager and the schedd", 4, true, true, true, false, {}, {{CM, 45}, {SD, 45}}, nullptr},
        {"drain of the startd only", 5, true, true, true, false, {}, {{CM, 45}}, nullptr},
        {"drain of a schedd that does not run here", 6, false, true, true, false, {}, {}, nullptr},
        {"resume: both", 11, true, true, true, false, {}, {{CM, 46}, {SD, 46}}, nullptr},
        {"resume without a startd configured here", 11, true, false, false, false, {}, {{SD, 46}}, nullptr},
        {"resume of the startd without one configured", 12, true, false, false, false, {}, {}, nullptr},
        {"resume of the schedd", 13, true, true, true, false, {}, {{SD, 46}}, nullptr},
        {"class drain", 7, true, true, true, false, {"small"}, {{CM, 85}}, nullptr},
        {"class drain without classes",
         7,
         true,
         true,
         true,
         false,
         {},
         {},
         "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM"},
        {"class resume", 14, true, true, true, false, {"small", "big"}, {{CM, 86}}, nullptr},
        {"flush", 8, true, true, true, false, {}, {{CM, 47}}, nullptr},
        {"suspend", 10, true, true, true, false, {}, {{ST, 48}}, nullptr},
        {"suspend without a startd", 10, true, false, false, false, {}, {}, nullptr},
        {"capture", 15, true, true, true, false, {}, {{ST, 61}}, nullptr},
        {"log dump: every daemon that runs", 19, true, true, true, false, {}, {{SD, 170}, {ST, 170}}, nullptr},
        {"log dump of a master started with -n", 19, true, true, true, true, {}, {}, nullptr},
        {"drain of a master started with -n", 4, true, true, true, true, {}, {}, nullptr},
        {"sub-code 9", 9, true, true, true, false, {}, {}, "Got unknown command from"},
        {"sub-code 20", 20, true, true, true, false, {}, {}, "Got unknown command from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(sentLock_);
            sent_.clear();
            log_.clear();
        }
        Master& m = master(c.schedd, c.startd, c.startdRunsHere, c.noStart);
        // The answer 0 says that the requester was accepted, not that anything was forwarded:
        // sub-code 9 and a drain under -n also get 0 with an empty list.
        EXPECT_EQ(exchange(parms(c.command, me(), myName(), true, c.classes)), 0);
        // Compares the order as well as the content: for sub-code 4 the central manager's 45 must
        // come before the schedd's.
        EXPECT_EQ(sent(), c.want);
        const std::string l = log();
        // A sub-code may have no name, in which case only the line given in the table is looked
        // for.
        if (const char* name = masterControlName(c.command)) {
            std::string want = std::string("Got ") + name + " command from \"" + myName() +
                               "\" with uid = " + std::to_string(me()) + " on machine \"";
            EXPECT_NE(l.find(want), std::string::npos) << l;
        }
        if (c.line) {
            EXPECT_NE(l.find(c.line), std::string::npos) << l;
        }
        if (!c.classes.empty()) {
            EXPECT_EQ(classes_, c.classes.size());
        }
        m.terminateDaemons();
    }
}

// In three of the four cases the claimed name is on the administrator list, so the refusal has to
// come from the proof of identity and not from the list. The first case is the reverse: a proven
// user who is not listed.
TEST_F(ControlTest, ARequesterWhoIsNotAProvenAdministratorGetsMinusOneAndNothingRuns) {
    if (!startMunged()) GTEST_SKIP() << "munged is not installed";
    struct Case {
        const char* what;
        int uid;
        std::string name;
        bool sign;
        std::vector<std::string> admins;
        const char* reason;
    } cases[] = {
        {"not in TALVO_ADMIN", me(), myName(), true, {"ops"}, "is not in TALVO_ADMIN"},
        {"no credential: the name alone proves nothing", me(), myName(), false, {"ops", myName()}, "cannot be proven"},
        {"claims another user's id and name", other(), otherName(), true, {otherName()}, "but comes from"},
        {"claims another administrator's name", me(), "ops", true, {"ops"}, "but comes from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(sentLock_);
            sent_.clear();
            log_.clear();
        }
        Master& m = master();
        // Replaces only the administrator list and keeps the rest of the parameters the running
        // master was started with.
        MasterParams p = m.params();
        p.admins = c.admins;
        m.setParams(p);
        EXPECT_EQ(exchange(parms(TQ_CTL_DRAIN, c.uid, c.name, c.sign)), -1);
        EXPECT_TRUE(sent().empty());
        const std::string l = log();
        EXPECT_NE(l.find("Only the Talvoren administrator is permitted to issue control commands.\n"),
                  std::string::npos)
            << l;
        EXPECT_NE(l.find(c.reason), std::string::npos) << l;
        // The refusal must come before the action is logged, so the line an accepted drain would
        // leave has to be absent.
        EXPECT_EQ(l.find("Got DRAIN command"), std::string::npos) << l;
        m.terminateDaemons();
    }
}

TEST_F(ControlTest, ABodyThatIsNotControlParametersIsNotAnswered) {
    master();
    // The integer 4 is also the sub-code of a full drain, but a bare integer is not a parameter
    // element. The result stays -99: the sender does not even get the -1 of a refused requester.
    EXPECT_EQ(exchange(Element::allocate_int(4)), -99);
    EXPECT_TRUE(sent().empty());
    EXPECT_NE(log().find("Master: Cannot receive command parameters, command not executed.\n"), std::string::npos);
}

TEST_F(ControlTest, TheAccountingSwitchesGoToTheLocalScheddOnly) {
    Master& m = master(true, true);
    m.enableAccounting(0);
    m.enableReservationAccounting(1);
    m.enableSavelogs(0);
    // Four entries for three calls: the accounting switches (113 and 145) each go to the schedd
    // alone, while the save-log switch (112) goes to the startd and then to the schedd.
    EXPECT_EQ(
        sent(),
        (Sent{{TQ_DAEMON_SCHEDD, 113}, {TQ_DAEMON_SCHEDD, 145}, {TQ_DAEMON_STARTD, 112}, {TQ_DAEMON_SCHEDD, 112}}));
    m.terminateDaemons();
    {
        std::lock_guard<std::mutex> g(sentLock_);
        sent_.clear();
    }
    // With neither daemon running there is no receiver, and the switches must forward nothing
    // rather than queue a request.
    Master& bare = master(false, false, false);
    bare.enableAccounting(1);
    bare.enableReservationAccounting(0);
    EXPECT_TRUE(sent().empty());
}

TEST(BinaryControlCommandTest, SendsTheValueAsAnIntegerElementAndReadsOneInteger) {
    for (int value : {1, 0, 7}) {
        nettest::StreamPair p;
        ASSERT_TRUE(p.ours && p.peer);
        int got = -1;
        // The receiver's side: reads the integer element, finishes that record, then turns the
        // stream round and answers 1. If the read fails it returns without answering and got stays
        // -1, which fails the comparison below.
        std::thread receiver([&] {
            tqwire::decode(*p.peer);
            int v = -1;
            if (!tq_read_int_element_job(*p.peer, v)) return;
            got = v;
            tqwire::skipRecord(*p.peer);
            tqwire::encode(*p.peer);
            int one = 1;
            tqwire::routeInt(*p.peer, one);
            tqwire::endRecord(*p.peer);
        });
        BinaryControlCommand tx(113, value);
        tx.setStream(p.ours);
        tx.do_command();
        receiver.join();
        // Only 1 means on. The value 7 arrives as 0, just as 0 does.
        EXPECT_EQ(got, value == 1 ? 1 : 0);
        // The status is the integer the receiver sent back.
        EXPECT_EQ(tx.getStatus(), 1);
    }
    BinaryControlCommand tx(145, 1);
    // Both kinds of failure are retried, but not without end: after one failed connection and two
    // failed exchanges, the next failed exchange gives up.
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::RETRY);
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_EXCHANGE), OutboundTransAction::RETRY);
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_EXCHANGE), OutboundTransAction::RETRY);
    EXPECT_EQ(tx.reInit(OutboundTransAction::FAIL_EXCHANGE), OutboundTransAction::GIVE_UP);
    // Whether a failed connection is retried depends on the command: the log dump (170) gives up
    // at the first one, the drain (45) tries again.
    MasterEmptyCommand dump(170), drain(45);
    EXPECT_EQ(dump.reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::GIVE_UP);
    EXPECT_EQ(drain.reInit(OutboundTransAction::FAIL_CONNECT), OutboundTransAction::RETRY);
}

TEST_F(ControlTest, TheSavelogNoticeMailsOncePerConfiguration) {
    const std::string mailbox = dir + "/mailbox";
    // Stands in for the mail program: appends each mail from its standard input to the mailbox
    // file, followed by a separator line.
    const std::string rec = stub("sendmail", "cat >>'" + mailbox + "'; echo '----' >>'" + mailbox + "'");
    // The mail program is a setting of the whole process, so it is copied here and put back before
    // the checks, or later tests would mail into this stub.
    const std::string saved = LocalMailer::mailProgram().c_str();
    LocalMailer::setMailProgram(rec.c_str());
    Master& m = master(false, false, false, true);
    // Delivers one notice. The peer sends an empty record, as the notice has no body, and the
    // incoming command is then run on the other end in the same thread.
    auto notice = [] {
        nettest::StreamPair p;
        tqwire::encode(*p.peer);
        tqwire::endRecord(*p.peer);
        tqwire::decode(*p.ours);
        DisableSavelogCommandIn tx(*p.ours, nullptr);
        tx.do_command();
    };
    // The first notice mails and uses up the warning, so the second stays silent. Setting
    // savelogWarning to 1 arms it again for the third, which makes two mails from three notices.
    notice();
    notice();
    m.savelogWarning.store(1); // what a reconfiguration does
    notice();
    LocalMailer::setMailProgram(saved.c_str());
    const std::string mail = readFile(mailbox);
    size_t n = 0;
    for (size_t at = mail.find("7261-434"); at != std::string::npos; at = mail.find("7261-434", at + 1)) ++n;
    EXPECT_EQ(n, 2u) << mail;
}

TEST_F(ControlTest, TheLogSwitchGoesToTheDaemonsAndTurnsTheMastersOwnLogOffAndOn) {
    Master& m = master(true, true);
    Printer* mine = new Printer(new PrinterToFile((dir + "/OwnLog").c_str(), 0), D_ALWAYS);
    // May be null when no default printer is set. Otherwise this holds a reference that keeps the
    // former printer alive while it is replaced; the rel_ref below gives it back.
    Printer* previous = Printer::refDefault();
    Printer::setDefPrinter(mine);
    // enableLogs() answers with the state before the call: switching off gives 1 and then 0,
    // switching on gives 0 and then 1.
    EXPECT_EQ(m.enableLogs(0), 1); // it printed
    EXPECT_TRUE(mine->printDisabled());
    EXPECT_EQ(m.enableLogs(0), 0); // already off: the answer says so
    EXPECT_TRUE(mine->printDisabled());
    EXPECT_EQ(m.enableLogs(1), 0);
    EXPECT_FALSE(mine->printDisabled());
    EXPECT_EQ(m.enableLogs(1), 1);
    Printer::setDefPrinter(previous);
    if (previous) previous->rel_ref("test");
    const Sent each = {{TQ_DAEMON_STARTD, 111}, {TQ_DAEMON_SCHEDD, 111}};
    Sent want;
    // The switch is forwarded on each of the four calls, even the two that leave the master's own
    // log as it was, so eight entries are expected, the startd before the schedd each time.
    for (int i = 0; i < 4; ++i) want.insert(want.end(), each.begin(), each.end());
    EXPECT_EQ(sent(), want);
}
