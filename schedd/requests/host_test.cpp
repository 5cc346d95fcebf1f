// The request families see the daemon only through their host interface:
// the command table's drivers give every transaction the installed host as
// its context unless the caller names one, and a handler runs against a
// fake host with no daemon at all.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "schedd/ScheddHierSend.h"
#include "schedd/model/ScheddTrees.h"
#include "schedd/steps/state/StepStates.h"
#include "schedd/requests/commands.h"
#include "schedd/requests/host.h"
#include "schedd/requests/master.h"
#include "schedd/history/ScheddHistory.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "schedd/steps/state/StatusMachine.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// A host that answers for a schedd without a daemon: the commands' few
// operations are recorded, the rest answer nothing.
class FakeHost : public ScheddRequestHost {
public:
    // refusesNewWork() answers with this flag; a test sets it before the handler runs to get the
    // drained answer.
    bool drained = false;
    // createCluster() hands this out without advancing it, so a repeated call on one fake would
    // give 41 again; numbersMade is what tells one call from two.
    int nextNumber = 41;
    // One entry per jobNumberIssued() call, in call order: the requester first, then the number it
    // was given.
    std::vector<std::pair<std::string, int>> issued;
    int numbersMade = 0;

    bool isCentralManager(const char*) const override { return false; }
    bool isResourceManager(const char*) const override { return false; }
    bool remoteClusterOf(const char*, ScheddRemoteCluster*) const override { return false; }
    std::string localMachineName() override { return "fakehost"; }
    const ScheddParams& params() const override { return params_; }
    void setSpoolError(const char*, const char*) override {}
    bool claimJobNumber(const std::string&, int) override { return false; }
    int insertJob(ZmJob*, int) override { return 1; }
    int terminateJob(Job*, int, bool) override { return -1; }
    int queueNegotiator(OutboundTransAction*) override { return 0; }
    int queueJobUpdateToNegotiator(OutboundTransAction*) override { return 0; }
    bool isScaleAcrossMain() const override { return false; }
    void drainNegotiator() override {}
    void unblockNegotiator() override {}
    void drainRemoteCluster(const char*) override {}
    void unblockRemoteCluster(const char*) override {}
    int sendAllJobs(TqStream&) override { return -1; }
    int remoteSendAllJobs(TqStream&, Machine*, const string&, SimpleVector<string>&) override { return -1; }
    int jobStartCommand(TqStream&) override { return 0; }
    ScheddTrees& trees() override { return trees_; }
    ScheddStatusMachine& statusMachine() override { return statusMachine_; }
    ScheddHierSender& hierSender() override { return hierSender_; }
    int numberOfNetworks() override { return -1; }
    void setNumberOfNetworks(int) override {}
    void tryToSendMasterPort(ScheddStep*) override {}
    void removeStep(ScheddStep*) override {}
    std::string spoolDirectory() const override { return "/nonexistent"; }
    bool refusesNewWork() override { return drained; }
    // Counts the call as well as answering it, so a test can prove that a refused request used up
    // no number.
    int createCluster() override {
        ++numbersMade;
        return nextNumber;
    }
    void jobNumberIssued(const std::string& requester, int number) override { issued.emplace_back(requester, number); }
    JobHistoryFile* jobHistoryFile() const override { return nullptr; }
    ReservationHistoryFile* reservationHistoryFile() const override { return nullptr; }
    std::vector<std::string> administrators() const override { return {}; }
    void jobArrivedFromSubmit(TqStream&) override {}
    int resetCM() override { return 0; }
    void clearSpoolDirectory(Job*, int) override {}
    ReservationQueue* reservationQueue() const override { return nullptr; }
    JobQueue* jobQueue() const override { return nullptr; }
    unsigned acctFlags() const override { return 0; }
    // Both kinds of notice go into one list, so a single comparison checks the kind, the name, the
    // order and that nothing else was reported.
    std::vector<std::string> managers; // "cm NAME", "rm NAME": the master's notices
    void newCentralManager(const std::string& h) override { managers.push_back("cm " + h); }
    void newResourceManager(const std::string& h) override { managers.push_back("rm " + h); }
    std::vector<std::pair<unsigned, bool>> switches; // the accounting switches
    // Reports success whatever the bit, and only records the request; no accounting state is kept
    // here.
    bool switchAccounting(unsigned bit, bool on) override {
        switches.emplace_back(bit, on);
        return true;
    }
    int createRid() override { return -1; }
    FairShareHashtable* fairShareTable() override { return nullptr; }

private:
    ScheddParams params_;
    ScheddTrees trees_;
    // Must stay declared before statusMachine_: members are constructed in declaration order, and
    // the machine is built from a reference to this object.
    ScheddStepStates states_;
    ScheddStatusMachine statusMachine_{states_};
    ScheddHierSender hierSender_;
};

// Installs a host for the test's length and puts the one before back.
class InstalledHost {
public:
    // The previous host is read in the initializer list, before the body replaces it. Null is a
    // valid argument and leaves no host installed, which several tests rely on.
    explicit InstalledHost(ScheddRequestHost* h) : saved_(ScheddRequestHost::installed()) {
        ScheddRequestHost::install(h);
    }
    // Runs also when a failed ASSERT returns early from the test, so one test's host does not leak
    // into the next. Nested guards unwind in reverse order.
    ~InstalledHost() { ScheddRequestHost::install(saved_); }

private:
    // Borrowed, not owned: the guard never deletes either host.
    ScheddRequestHost* saved_;
};

// What a handler sees of its host.
struct HostProbe : ScheddInbound<ScheddSender::Anyone> {
    using ScheddInbound::ScheddInbound;
    // Static because a test passes the driver only the handler's type and never holds the
    // transaction object; the result has to be left where the test can read it.
    static ScheddCommandHost* seen;
    void do_command() override {
        seen = scheddHost<ScheddCommandHost>(*this);
        // Consumes what is left of the request's record, since this probe reads no arguments of
        // its own.
        if (stream()) tqwire::skipRecord(*stream());
        setStatus(1);
    }
};
ScheddCommandHost* HostProbe::seen = nullptr;

// GetJobid's handler, admitted from any peer, to run it on its own.
struct OpenGetJobid : GetJobidInboundTransaction {
    using GetJobidInboundTransaction::GetJobidInboundTransaction;
    int commandFilter() override { return 0; }
};

// Writes a request that is only a header, from the peer's end, then reads that header on our end,
// so the driver starts where the handler's arguments would begin. An ASSERT that fails in here
// returns from this helper only; the calling test goes on.
void sendRequest(nettest::StreamPair& p, int code) {
    tqwire::encode(*p.peer);
    ASSERT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, code), 204));
    ASSERT_TRUE(tqwire::endRecord(*p.peer));
    uint32_t route = 0;
    int version = 0;
    ASSERT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
}

TEST(ScheddRequestHost, TheRowsDriverGivesTheInstalledHostUnlessTheCallerNamesOne) {
    FakeHost installed, named;
    // Declared after the fakes, so it is destroyed first: the installed pointer is put back before
    // the host it points to goes away.
    InstalledHost guard(&installed);
    // The null pass must fall back to the installed host; the second pass must prefer the named
    // one although another is installed.
    for (ScheddRequestHost* context :
         {static_cast<ScheddRequestHost*>(nullptr), static_cast<ScheddRequestHost*>(&named)}) {
        nettest::StreamPair p;
        sendRequest(p, 30);
        // Cleared on each pass, so a handler that did not run cannot pass on the pointer left by
        // the pass before.
        HostProbe::seen = nullptr;
        ScheddDriver<HostProbe>::run(*p.ours, Machine::get_machine("node1"), context);
        EXPECT_EQ(HostProbe::seen,
                  context ? static_cast<ScheddCommandHost*>(&named) : static_cast<ScheddCommandHost*>(&installed));
    }
}

TEST(ScheddRequestHost, WithoutAHostTheRequestFailsAndNothingIsAnswered) {
    // With null installed and null passed as the context below, the driver has no host to fall
    // back on.
    InstalledHost guard(nullptr);
    nettest::StreamPair p;
    sendRequest(p, 30);
    EXPECT_EQ(ScheddDriver<OpenGetJobid>::run(*p.ours, Machine::get_machine("node1"), nullptr), 0);
    struct pollfd pfd = {tqwire::fd(*p.peer), POLLIN, 0};
    // Zero means the 50 ms ran out with nothing to read. A closed connection would also wake the
    // poll, so this shows the stream was left open as well.
    EXPECT_EQ(::poll(&pfd, 1, 50), 0);
}

TEST(ScheddRequestHost, GetJobidAnswersFromTheHostItIsGiven) {
    // Not drained: the fake's machine name and its number 41, with one number made. Drained: the
    // text "Drained" stands in the host's place with -1, and no number is made.
    struct Case {
        bool drained;
        const char* host;
        int number;
        int numbersMade;
    } cases[] = {{false, "fakehost", 41, 1}, {true, "Drained", -1, 0}};
    for (const Case& c : cases) {
        FakeHost fake;
        fake.drained = c.drained;
        // No host is installed, so the answers can come only from the fake passed to the driver.
        InstalledHost guard(nullptr);
        nettest::StreamPair p;
        sendRequest(p, 30);
        // The driver returns 1 in both cases: a drained schedd still answers the request, which
        // differs from the request that fails with 0 for want of a host.
        EXPECT_EQ(ScheddDriver<OpenGetJobid>::run(*p.ours, Machine::get_machine("node1"), &fake), 1);
        tqwire::decode(*p.peer);
        string host;
        int number = 0;
        // The name comes before the number on the wire, so the two reads must keep this order.
        ASSERT_TRUE(p.peer->route(host));
        ASSERT_TRUE(p.peer->route(number));
        EXPECT_STREQ(host.c_str(), c.host);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(fake.numbersMade, c.numbersMade);
        // A number is reported as issued only when one was made; the requester's text is not
        // compared.
        EXPECT_EQ(fake.issued.size(), c.drained ? 0u : 1u);
    }
}

// The master's notices, admitted from any peer to run them on their own
// (their sender rule is the table's: the master of this machine).
template <class TX>
struct OpenNotice : TX {
    using TX::TX;
    int commandFilter() override { return 0; }
};

TEST(ScheddRequestHost, ManagerNoticesNameTheNewManagerOrChangeNothing) {
    struct Case {
        int code;
        bool withName;
        int result;
        std::vector<std::string> managers;
    } cases[] = {
        {67, true, 1, {"cm m2"}},
        {193, true, 1, {"rm m2"}},
        {67, false, 0, {}}, // the string cannot be received
        {193, false, 0, {}},
    };
    for (const Case& c : cases) {
        FakeHost fake;
        InstalledHost guard(nullptr);
        nettest::StreamPair p;
        tqwire::encode(*p.peer);
        ASSERT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(TQ_KIND_MASTER, TQ_KIND_SCHEDD, c.code), 204));
        string name("m2");
        // Without the name the record ends right after its header, so the handler's read of the
        // string fails and the result is 0.
        if (c.withName) {
            ASSERT_TRUE(p.peer->route(name));
        }
        ASSERT_TRUE(tqwire::endRecord(*p.peer));
        uint32_t route = 0;
        int version = 0;
        ASSERT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        Machine* local = Machine::get_machine("fakehost");
        // The handler is a template argument, fixed at compile time, so the test picks it from the
        // code itself; the header's code does not select it here.
        int rc = c.code == 67 ? ScheddDriver<OpenNotice<CMnotifyInboundTransaction>>::run(*p.ours, local, &fake)
                              : ScheddDriver<OpenNotice<RESDnotifyInboundTransaction>>::run(*p.ours, local, &fake);
        SCOPED_TRACE("code " + std::to_string(c.code) + (c.withName ? " with" : " without") + " a name");
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(fake.managers, c.managers);
        struct pollfd pfd = {tqwire::fd(*p.peer), POLLIN, 0};
        // A notice is one-way: even the successful ones, which return 1, send nothing back.
        EXPECT_EQ(::poll(&pfd, 1, 20), 0) << "no answer";
    }
}

// The accounting switches: an integer element switches the one bit and is
// answered 1; another element is answered 1 and switches nothing; a
// request without an element is not answered.
TEST(ScheddRequestHost, AccountingSwitchesTurnTheirOwnBitAndAnswerOne) {
    using Switches = std::vector<std::pair<unsigned, bool>>;
    struct Case {
        const char* what;
        int code;
        // Allocated when the table is built and released in the loop once sent, so each row can be
        // used only once.
        Element* value; // null: no element
        int answer;     // -1: none
        Switches want;
    } cases[] = {
        {"job accounting off", 113, Element::allocate_int(0), 1, {{HistoryEnv::ACCT_JOBS, false}}},
        {"job accounting on", 113, Element::allocate_int(1), 1, {{HistoryEnv::ACCT_JOBS, true}}},
        {"reservation accounting with 5", 145, Element::allocate_int(5), 1, {{HistoryEnv::ACCT_RESERVATIONS, true}}},
        {"reservation accounting off", 145, Element::allocate_int(0), 1, {{HistoryEnv::ACCT_RESERVATIONS, false}}},
        {"a string element", 113, Element::allocate_string("1"), 1, {}},
        {"no element", 145, nullptr, -1, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost fake;
        InstalledHost guard(nullptr);
        nettest::StreamPair p;
        // Bounds the peer's stream operations, so a missing answer cannot hang the test.
        tqwire::setTimeoutMs(*p.peer, 500);
        tqwire::encode(*p.peer);
        ASSERT_TRUE(tqwire::writeHeader(*p.peer, tqRouteWord(TQ_KIND_MASTER, TQ_KIND_SCHEDD, c.code), 204));
        Element* e = c.value;
        // Also called for the null row, where it must still succeed; the handler then finds no
        // element to act on.
        ASSERT_TRUE(tq_route_item(*p.peer, e));
        ASSERT_TRUE(tqwire::endRecord(*p.peer));
        // Released only after the record is complete, and before the handler runs, which works on
        // the copy it decodes from the stream.
        tq_release_element(c.value);
        uint32_t route = 0;
        int version = 0;
        ASSERT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        Machine* local = Machine::get_machine("fakehost");
        if (c.code == 113)
            ScheddDriver<OpenNotice<ControlAccountingCommand>>::run(*p.ours, local, &fake);
        else
            ScheddDriver<OpenNotice<ControlReservationAccountingCommand>>::run(*p.ours, local, &fake);
        EXPECT_EQ(fake.switches, c.want);
        // Stays -1 when nothing arrives, which is what the row without an element expects.
        int answer = -1;
        tqwire::decode(*p.peer);
        struct pollfd pfd = {tqwire::fd(*p.peer), POLLIN, 0};
        // The poll comes first, so that the silent case ends after 200 ms without trying to read;
        // skipRecord then moves on to the answer's record before the integer is read.
        if (::poll(&pfd, 1, 200) == 1 && tqwire::skipRecord(*p.peer)) tqwire::routeInt(*p.peer, answer);
        EXPECT_EQ(answer, c.answer);
    }
}

// The switch changes its own bit only, and turning job accounting on again
// ends the write-failed mark.
TEST(ScheddHistorySwitch, OneBitChangesAndTheOthersStay) {
    ScheddHistory h({"Talvo_schedd", [] { return false; }, [] { return std::string("fakehost"); }});
    // 0x4 is a bit no call below names; it has to survive every switch.
    h.setAcctFlags(HistoryEnv::ACCT_JOBS | HistoryEnv::ACCT_RESERVATIONS | 0x4);
    h.switchAccounting(HistoryEnv::ACCT_JOBS, false);
    // Of the three bits set, only the job bit has gone; a switch that assigned the flags instead
    // of masking them would lose 0x4 here.
    EXPECT_EQ(h.acctFlags(), HistoryEnv::ACCT_RESERVATIONS | 0x4);
    h.switchAccounting(HistoryEnv::ACCT_RESERVATIONS, false);
    EXPECT_EQ(h.acctFlags(), 0x4u);
    h.switchAccounting(HistoryEnv::ACCT_RESERVATIONS, true);
    h.switchAccounting(HistoryEnv::ACCT_JOBS, true);
    // Both bits are back beside 0x4, though they were turned on in the opposite order to that in
    // which they were turned off.
    EXPECT_EQ(h.acctFlags(), HistoryEnv::ACCT_JOBS | HistoryEnv::ACCT_RESERVATIONS | 0x4);
    EXPECT_FALSE(h.writeFailed());
}

} // namespace
