// The queries of another cluster: the query requests' attempts, retries and
// the one answer each sends (against a scripted central manager or schedd on
// a socket pair), the dispatch by query code, the multi-cluster answer (141)
// and the step listing through a stand-in tqrq.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/ConfigStanzas.h"
#include "schedd/requests/multicluster_outbound.h"
#include "schedd/requests/remote_queries.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/QueryReturnData.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/netproc/nettest_support.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// Parameters whose first `failures` encodings fail (the send of the
// parameters fails on those attempts).
struct FlakyParms : QueryParms {
    // Counted down by encode, one per attempt: with 2, attempts one and two fail and the third
    // sends. Tests that want every attempt to fail pass 100, far above the 6 or 4 attempts they
    // expect.
    int failures = 0;
    int encode(TqStream& s) override {
        if (failures > 0) {
            --failures;
            // Fails before anything is routed, so the scripted peer receives no parameters and its
            // readParms answers false.
            return 0;
        }
        return QueryParms::encode(s);
    }
};

// Builds the parameters as if relayed from host a1 of cluster alpha to schedd b1 of beta. Nothing
// here frees them: the caller hands the result to a request or to dispatchRemoteQuery, which take
// it over. `queryCode` is what the dispatch selects by, and an empty `target` means no target host
// is named.
FlakyParms* makeParms(int queryCode, int failures, const char* target = "") {
    auto* p = new FlakyParms;
    p->failures = failures;
    auto* r = new RemoteCmdParms;
    r->origCluster = "alpha";
    r->remoteCluster = "beta";
    r->origHost = "a1";
    r->localOutboundSchedd = "a1";
    r->remoteInboundSchedd = "b1";
    r->socketPort = 4711;
    r->origCmd = queryCode;
    r->destHost = target;
    p->remote(r);
    return p;
}

// Counts message codes in an answer's text. The search resumes one character after each hit, so
// overlapping matches count too: "aa" is found twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every answer that leaves for the asking cluster (through its outbound
// schedd) is kept here instead of being sent.
class RemoteQueries : public ::testing::Test {
protected:
    void SetUp() override {
        TqClusterSchedds beta{"beta", {"b1"}, {"b1"}, {"b1"}};
        TqClusterSchedds alpha{"alpha", {"a1"}, {"a1"}, {"a1"}};
        // The local cluster is beta and alpha is the remote one, matching the header built by
        // makeParms, so every test plays the cluster being asked.
        TqClusterSchedds::configure(beta, {alpha});
        tqreturn::setRelay([this](RemoteReturnDataOutboundTransaction* tx) {
            std::lock_guard<std::mutex> g(lock_);
            // The record needs a reference of its own before the transaction is let go below, or
            // it could vanish with it. This reference is given back in TearDown, or by the tests
            // that empty answers_ between cases.
            tx->data->get_ref(nullptr);
            answers_.push_back(tx->data);
            // Stands in for the queue that would take the transaction over: taking and dropping a
            // reference disposes of one that nobody else holds.
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        });
    }
    void TearDown() override {
        // The relay captures this fixture, so it has to be unset before the fixture goes away. The
        // cluster table and the RemoteQueryHost callbacks are static as well and would otherwise
        // carry over into the next test.
        tqreturn::setRelay(nullptr);
        TqClusterSchedds::clear();
        RemoteQueryHost::reset();
        for (ReturnData* d : answers_) d->rel_ref(nullptr);
    }
    // Copies the pointers without taking references. They stay valid until TearDown or until a
    // test releases answers_ for its next case.
    std::vector<ReturnData*> answers() {
        std::lock_guard<std::mutex> g(lock_);
        return answers_;
    }

    // Runs the request as its queue would: attempts until one succeeds or
    // reInit gives up.  Answers the attempts made.
    int runToEnd(OutboundTransAction& tx, const std::function<void(TqStream&)>& peer) {
        int attempts = 0;
        for (;;) {
            ++attempts;
            // Each attempt gets a fresh socket pair, so bytes left over from a failed attempt
            // cannot be read by the next one.
            nettest::StreamPair p;
            // The peer needs its own thread because executeCommand both sends and waits for the
            // answer on this pair.
            std::thread t([&] { peer(*p.peer); });
            const int ok = tx.executeCommand(p.ours);
            ::shutdown(tqwire::fd(*p.ours), SHUT_RDWR);
            // The shutdown comes before the join on purpose: a peer still waiting for parameters
            // that were never sent sees the end of the stream. Without it the join could block
            // forever.
            t.join();
            // Success takes both a nonzero result and status 1; anything else goes to reInit. For
            // example, with two failing sends reInit asks for a retry twice and the third attempt
            // returns 3 here.
            if (ok && tx.getStatus() == 1) return attempts;
            // The attempt that made reInit give up is already counted, so a request that gives up
            // after its sixth failure answers 6.
            if (tx.reInit(OutboundTransAction::FAIL_EXCHANGE) != OutboundTransAction::RETRY) return attempts;
        }
    }

    // Guards answers_ in the relay and in answers(). TearDown and the looping tests touch the
    // vector without it, after their runs have ended.
    std::mutex lock_;
    std::vector<ReturnData*> answers_;
};

// Reads the routed parameters; false when nothing came (the attempt failed
// before them).
bool readParms(TqStream& s) {
    tqwire::decode(s);
    Element* e = nullptr;
    // An element of another type counts as a failure too, and the peers then send nothing back.
    const bool ok = Element::route_decode(s, e) && e && e->sub_type() == TQ_TYPE_QUERY_PARMS;
    tq_release_element(e);
    // Consumes the rest of the parameters' record, so the peer can turn the stream round and
    // encode its answer.
    if (ok) tqwire::skipRecord(s);
    return ok;
}

// Sends one record and leaves the reference count as it was for a record that its maker still
// holds. Stanzas from tq_new_stanza come with one reference, which their maker releases
// afterwards; a newly made Job is handed over with no further release. The local `e` is there
// because routing takes an Element pointer variable.
void routeRecord(TqStream& s, Context* c) {
    c->get_ref(nullptr);
    Element* e = c;
    tq_route_item(s, e);
    c->rel_ref(nullptr);
}

// Ends a list of records whose length was not announced: an integer element in place of the next
// record tells the reader that no more follow. The machine and job answers end this way, while the
// class and multi-cluster answers do not.
void endWithInt(TqStream& s) {
    Element* end = Element::allocate_int(0);
    tq_route_item(s, end);
    end->deallocate();
    tqwire::endRecord(s);
}

// A central manager that answers one machine group of two machines and a
// machine outside any group.
void machinesPeer(TqStream& s) {
    if (!readParms(s)) return;
    tqwire::encode(s);
    TqStanza* g = tq_new_stanza(TQ_STANZA_MACHINE_GROUP);
    g->setName("all");
    for (const char* m : {"b2", "b3"}) {
        TqStanza* st = tq_new_stanza(TQ_STANZA_MACHINE);
        st->setName(m);
        g->addMember(st);
        // The maker's reference can go before the group is sent because addMember leaves the group
        // holding the member.
        st->rel_ref(nullptr);
    }
    routeRecord(s, g);
    g->rel_ref(nullptr);
    TqStanza* plain = tq_new_stanza(TQ_STANZA_MACHINE);
    plain->setName("b9");
    routeRecord(s, plain);
    plain->rel_ref(nullptr);
    endWithInt(s);
}

// Two sends fail and the third attempt is answered, so the answer has rc 0 yet still carries one
// 7288-853 text for each failed send: texts gathered on earlier attempts survive a later success.
TEST_F(RemoteQueries, MachinesAfterTwoSendFailuresAnswerOnceWithBothTexts) {
    QueryMachinesCmdOutboundTransaction tx(makeParms(32, 2));
    EXPECT_EQ(runToEnd(tx, machinesPeer), 3);
    auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    auto* d = dynamic_cast<QmachineReturnData*>(got[0]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->rc, 0);
    EXPECT_EQ(d->flags, 1);
    EXPECT_EQ(std::string(d->destHost.c_str()), "a1");
    EXPECT_EQ(d->socketPort, 4711);
    EXPECT_EQ(std::string(d->relaySchedd.c_str()), "a1");
    EXPECT_EQ(count(d->text.c_str(), "7288-853"), 2) << d->text.c_str();
    // The group's members are listed; the plain machine is not.
    ASSERT_EQ(d->groups.size(), 1u);
    ASSERT_EQ(d->machines.size(), 2u);
    EXPECT_EQ(static_cast<TqStanza*>(d->machines[0])->name(), "b2");
    EXPECT_EQ(static_cast<TqStanza*>(d->machines[1])->name(), "b3");
}

// Groups with keyed members, a group without members and one whose member
// has no name: the answer lists the member stanzas as they came, group by
// group in member order (the very records received, so their bytes are the
// central manager's); a member without a name is no machine and is left out.
TEST_F(RemoteQueries, MachinesListTheMemberStanzasOfEveryGroupAsTheyCame) {
    struct Group {
        const char* name;
        std::vector<std::pair<const char*, const char*>> members; // name, speed
    };
    // Covers two members, none, one, and a nameless member ahead of a named one. Four groups must
    // come back, but the machines are b2, b3, b4 and b5: the empty group adds nothing and the
    // nameless member of "odd" is skipped without losing b5.
    const std::vector<Group> sent = {
        {"g1", {{"b2", "2.5"}, {"b3", ""}}}, {"empty", {}}, {"g2", {{"b4", "1"}}}, {"odd", {{"", "3"}, {"b5", ""}}}};
    auto peer = [&](TqStream& s) {
        if (!readParms(s)) return;
        tqwire::encode(s);
        for (const Group& g : sent) {
            TqStanza* gs = tq_new_stanza(TQ_STANZA_MACHINE_GROUP);
            gs->setName(g.name);
            for (const auto& [name, speed] : g.members) {
                TqStanza* m = tq_new_stanza(TQ_STANZA_MACHINE);
                m->setName(name);
                // An empty speed leaves the attribute unset instead of storing an empty value.
                if (*speed) m->set("speed", speed);
                m->set("feature", "gpu fast");
                gs->addMember(m);
                m->rel_ref(nullptr);
            }
            routeRecord(s, gs);
            gs->rel_ref(nullptr);
        }
        endWithInt(s);
    };
    QueryMachinesCmdOutboundTransaction tx(makeParms(32, 0));
    EXPECT_EQ(runToEnd(tx, peer), 1);
    auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    auto* d = dynamic_cast<QmachineReturnData*>(got[0]);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->groups.size(), 4u);
    std::vector<Context*> want;
    for (Context* g : d->groups)
        for (TqStanza* m : static_cast<TqStanza*>(g)->members())
            if (!m->name().empty()) want.push_back(m);
    // Compares pointers, not contents, so an answer holding equal copies of the member stanzas
    // would fail here.
    EXPECT_EQ(d->machines, want);
    std::vector<std::string> names;
    for (Context* m : d->machines) names.push_back(static_cast<TqStanza*>(m)->name());
    EXPECT_EQ(names, (std::vector<std::string>{"b2", "b3", "b4", "b5"}));
    std::string speed;
    EXPECT_TRUE(static_cast<TqStanza*>(d->machines[0])->get("speed", &speed));
    EXPECT_EQ(speed, "2.5");
}

TEST_F(RemoteQueries, EveryAttemptFailingGivesOneEmptyAnswer) {
    struct Case {
        const char* name;
        std::function<OutboundTransAction*(QueryParms*)> make;
        int code;
        int rc;
    } cases[] = {
        {"machines", [](QueryParms* p) { return new QueryMachinesCmdOutboundTransaction(p); }, 32, -9},
        {"clusters", [](QueryParms* p) { return new QueryClustersCmdOutboundTransaction(p); }, 18, -9},
        {"multi-cluster", [](QueryParms* p) { return new QueryMClusterCmdOutboundTransaction(p); }, 141, -9},
        // The classes' give-up keeps rc (0 when every attempt failed sending).
        {"classes", [](QueryParms* p) { return new QueryClassesCmdOutboundTransaction(p); }, 119, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Releases the previous case's answers. The clear must follow, both so that the size check
        // below sees one answer and so that TearDown does not release the same records again.
        for (ReturnData* d : answers_) d->rel_ref(nullptr);
        answers_.clear();
        OutboundTransAction* tx = c.make(makeParms(c.code, 100));
        // The request is made on the heap through a base pointer, so the test holds a reference
        // across all attempts; the release after the run lets it go.
        tx->get_ref(nullptr);
        // Every send fails, so the peer gets nothing to read and simply returns when the stream is
        // shut down. The sixth failure is the one after which reInit stops asking for a retry.
        EXPECT_EQ(runToEnd(*tx, [](TqStream& s) { readParms(s); }), 6);
        tx->rel_ref(nullptr);
        auto got = answers();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->rc, c.rc);
        const std::string text = got[0]->text.c_str();
        // Six failed sends leave six 7288-853 texts, and giving up adds a single 7288-858 that
        // names the number of attempts.
        EXPECT_EQ(count(text, "7288-853"), 6) << text;
        EXPECT_EQ(count(text, "7288-858"), 1) << text;
        EXPECT_NE(text.find("6 times"), std::string::npos) << text;
    }
}

TEST_F(RemoteQueries, JobsGiveUpAfterFourAttemptsWithTheGiveUpTextOnly) {
    QueryRemoteJobOutboundTransaction tx(makeParms(31, 100));
    EXPECT_EQ(runToEnd(tx, [](TqStream& s) { readParms(s); }), 4);
    auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(dynamic_cast<QJobReturnData*>(got[0]), nullptr);
    EXPECT_EQ(got[0]->rc, -5);
    EXPECT_EQ(count(got[0]->text.c_str(), "7288-858"), 1);
    // Unlike the four requests in the table above, a job query does not report its failed sends
    // one by one: four failures leave no 7288-853 text at all.
    EXPECT_EQ(count(got[0]->text.c_str(), "7288-853"), 0);
}

TEST_F(RemoteQueries, JobsAnswerTheJobsOfTheAnswer) {
    QueryRemoteJobOutboundTransaction tx(makeParms(31, 0));
    EXPECT_EQ(runToEnd(tx,
                       [](TqStream& s) {
                           if (!readParms(s)) return;
                           tqwire::encode(s);
                           for (const char* id : {"b1.4", "b1.5"}) {
                               auto* j = new Job;
                               j->id(string(id));
                               routeRecord(s, j);
                           }
                           endWithInt(s);
                       }),
              1);
    auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    auto* d = dynamic_cast<QJobReturnData*>(got[0]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->rc, 0);
    EXPECT_EQ(d->code, 31);
    ASSERT_EQ(d->jobs.size(), 2u);
    // Looks at the second job, which also shows that the jobs keep the order in which they were
    // sent.
    EXPECT_EQ(std::string(static_cast<Job*>(d->jobs[1])->id().c_str()), "b1.5");
}

TEST_F(RemoteQueries, ClassesAnswerTheFourVectorsAndTheLocalClasses) {
    RemoteQueryHost::localClasses = [] {
        // The new stanza's one reference is the caller's.
        TqStanza* c = tq_new_stanza(TQ_STANZA_CLASS);
        c->setName("small");
        return std::vector<Context*>{c};
    };
    QueryClassesCmdOutboundTransaction tx(makeParms(119, 0));
    runToEnd(tx, [](TqStream& s) {
        if (!readParms(s)) return;
        tqwire::encode(s);
        // The four vectors run in parallel: index 0 of each describes the same class, here
        // No_Class with a maximum of 4 and 3 free.
        Vector<string> names(0, 5);
        Vector<int> max(0, 5), free(0, 5), cons(0, 5);
        names.insert(string("No_Class"));
        max.insert(4);
        free.insert(3);
        cons.insert(0);
        // The order on the wire is names, maximum, free, then the last vector, and the chain stops
        // at the first one that fails to route. No closing integer follows, since the number of
        // vectors is fixed.
        tq_route_item(s, names) && tq_route_item(s, max) && tq_route_item(s, free) && tq_route_item(s, cons);
        tqwire::endRecord(s);
    });
    auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    auto* d = dynamic_cast<QclassReturnData*>(got[0]);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->classNames.size(), 1);
    EXPECT_EQ(d->maximumSlots[0], 4);
    EXPECT_EQ(d->freeSlots[0], 3);
    // "small" was never on the wire. It comes from the localClasses callback, which is why it
    // appears beside the central manager's No_Class and not among classNames.
    ASSERT_EQ(d->localClassNames.size(), 1);
    EXPECT_EQ(std::string(d->localClassNames[0].c_str()), "small");
    EXPECT_EQ(d->localClasses.size(), 1u);
}

// A schedd's multi-cluster answer: `count`, then that many descriptions and
// (when asked for) the version text.
std::function<void(TqStream&)> mclusterPeer(int count, bool version) {
    return [=](TqStream& s) {
        if (!readParms(s)) return;
        tqwire::encode(s);
        // Routing takes a variable it may change, while the captured `count` is const inside the
        // lambda.
        int n = count;
        tqwire::routeInt(s, n);
        // The count is a record of its own, so the asker can act on it before reading on. With 0
        // or -1 the loop below sends nothing and just the final end of record follows.
        tqwire::endRecord(s);
        for (int i = 0; i < count; ++i) {
            TqStanza* m = tq_new_stanza(TQ_STANZA_MCLUSTER);
            m->setName(i ? "alpha" : "beta");
            routeRecord(s, m);
            m->rel_ref(nullptr);
        }
        if (version) {
            string v("1.0.0.0  tv100  2026/12/27  Linux-x86_64  204\n");
            tq_route_item(s, v);
        }
        tqwire::endRecord(s);
    };
}

TEST_F(RemoteQueries, MClusterAnswers) {
    Machine* target = Machine::get_machine("b1");
    target->setLastKnownVersion(204);
    struct Case {
        const char* name;
        int count;
        int rc;
        size_t clusters;
        bool version;
        const char* text;
    } cases[] = {
        {"two descriptions and the version", 2, 0, 2, true, ""},
        {"none configured", 0, 0, 0, false, ""},
        {"a bad count: answered, not retried", -1, -5, 0, false, "7288-856"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (ReturnData* d : answers_) d->rel_ref(nullptr);
        answers_.clear();
        QueryMClusterCmdOutboundTransaction tx(makeParms(141, 0));
        // Set by hand because these requests do not pass through dispatchRemoteQuery, which would
        // pick the schedd.
        tx.target = target;
        EXPECT_EQ(runToEnd(tx, mclusterPeer(c.count, c.version)), 1);
        auto got = answers();
        ASSERT_EQ(got.size(), 1u);
        auto* d = dynamic_cast<QMclusterReturnData*>(got[0]);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->rc, c.rc);
        EXPECT_EQ(d->mclusters.size(), c.clusters);
        EXPECT_EQ(!d->version.empty(), c.version);
        if (*c.text) {
            EXPECT_NE(std::string(d->text.c_str()).find(c.text), std::string::npos);
        }
    }
}

// The answer of 141 as the asker reads it.
struct MClusterAnswer {
    // Starts at a value that is neither a valid count nor the -1 used for a bad one, so a count
    // that never arrived does not look like 0.
    int count = -2;
    std::vector<std::string> names;
    std::string version;
    // Set once the closing end of record has been read, which shows that the asker and the
    // answering side agreed on how much was sent.
    bool whole = false;
};

// Plays the asking schedd against queryMClusterCommand. `askerVersion` is used on both sides and
// must agree: it tells the server whether to send the version text and this reader whether to
// expect it. At 131 no text is read; at 204 it is.
MClusterAnswer askMCluster(int askerVersion) {
    tq_register_config_records(); // the asker reads configuration records
    MClusterAnswer a;
    nettest::StreamPair p;
    std::thread t([&] { queryMClusterCommand(*p.ours, askerVersion); });
    tqwire::decode(*p.peer);
    if (tqwire::routeInt(*p.peer, a.count) && tqwire::skipRecord(*p.peer)) {
        for (int i = 0; i < a.count; ++i) {
            Element* e = nullptr;
            // Stops at the first description that cannot be read; the names gathered so far are
            // kept, and the test notices the shortfall.
            if (!Element::route_decode(*p.peer, e) || !e) break;
            if (e->sub_type() == TQ_STANZA_MCLUSTER) a.names.push_back(static_cast<TqStanza*>(e)->name());
            tq_release_element(e);
        }
        if (askerVersion > 131) {
            string v;
            if (tq_route_item(*p.peer, v)) a.version = v.c_str();
        }
        a.whole = tqwire::skipRecord(*p.peer);
    }
    t.join();
    return a;
}

TEST_F(RemoteQueries, TheMultiClusterStatusAnswer) {
    // Switched off: the count 0 between two ends of record.
    MClusterAnswer off = askMCluster(204);
    EXPECT_EQ(off.count, 0);
    EXPECT_TRUE(off.whole);
    // Wiring this callback is what switches the status on. It was null for the first question,
    // which therefore got the count 0.
    RemoteQueryHost::mclusterDescriptions = [] {
        std::vector<Context*> v;
        for (const char* n : {"beta", "alpha"}) {
            TqStanza* m = tq_new_stanza(TQ_STANZA_MCLUSTER);
            m->setName(n);
            v.push_back(m); // its one reference is the caller's
        }
        return v;
    };
    MClusterAnswer on = askMCluster(204);
    EXPECT_EQ(on.count, 2);
    EXPECT_EQ(on.names, (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_NE(on.version.find("  204\n"), std::string::npos) << on.version;
    EXPECT_TRUE(on.whole);
    // An old asker gets no version text.
    MClusterAnswer old = askMCluster(131);
    EXPECT_EQ(old.count, 2);
    EXPECT_TRUE(old.version.empty());
    EXPECT_TRUE(old.whole);
}

// ---- the dispatch and the step listing -------------------------------------------------

class StepListing : public RemoteQueries {
protected:
    void SetUp() override {
        RemoteQueries::SetUp();
        // A writable array, because mkdtemp puts the real name into it in place.
        char tmpl[] = "/tmp/tqqs_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        RemoteQueryHost::binDirectory = [this] { return dir_; };
        if (geteuid() == 0) {
            RemoteQueryHost::listingUser = "nobody";
            ::chmod(dir_.c_str(), 0777);
        } else if (struct passwd* pw = getpwuid(geteuid())) {
            RemoteQueryHost::listingUser = pw->pw_name;
        }
    }
    void TearDown() override {
        std::system(("rm -rf '" + dir_ + "'").c_str());
        // Has to run as well: its reset drops the binDirectory callback, which captures this
        // fixture.
        RemoteQueries::TearDown();
    }
    // A stand-in tqrq: the shell body, made executable.
    void program(const std::string& body, mode_t mode = 0755) {
        const std::string path = dir_ + "/tqrq";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // and no longer open for writing when it is run. The chmod then sets the mode exactly,
        // whatever the umask.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), mode);
    }
    std::string argsFile() const { return dir_ + "/args"; }
    std::string dir_;
};

TEST_F(StepListing, OutputThenErrorOfTqrqRunWithTheNamesAfterDashes) {
    program("printf '%s\\n' \"$@\" > '" + argsFile() + "'\necho listing\necho trouble >&2\nexit 3");
    QueryParms* p = makeParms(31, 0);
    // The step-listing flag: with it a job query is answered at once through tqqsProcess, so no
    // queue needs to be wired here.
    p->queryFlags = 0x1000;
    p->stepIds.insert(string("b1.4.0"));
    p->jobIds.insert(string("b1.5"));
    // Takes `p` over, so it must not be touched after this call.
    dispatchRemoteQuery(p);
    auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->rc, 0); // the exit code is not the answer
    // A listing is marked 135, whereas the answer to an ordinary job query carries its query code,
    // 31.
    EXPECT_EQ(got[0]->code, 135);
    EXPECT_EQ(std::string(got[0]->text.c_str()), "listing\ntrouble\n");
    std::ifstream in(argsFile());
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Step names before job names, after "--".
    EXPECT_EQ(args, "-s\n--\nb1.4.0\nb1.5\n");
}

TEST_F(StepListing, RefusalsAndLimits) {
    struct Case {
        const char* name;
        std::string body;
        mode_t mode;
        std::vector<std::string> names;
        int rc;
        std::string has;
        bool ran;
    } cases[] = {
        {"an option as a name", "", 0755, {"-u", "root"}, 2, "7288-833", false},
        {"a shell word as a name", "", 0755, {"b1.4;reboot"}, 2, "7288-833", false},
        {"not executable", "", 0644, {"b1.4"}, -1, "7288-834", false},
        {"the output is capped", "head -c 3000000 /dev/zero | tr '\\0' x", 0755, {"b1.4"}, 0, "cut at 1 MiB", true},
        {"a listing that does not end is stopped",
         "echo started\nexec sleep 30",
         0755,
         {"b1.4"},
         0,
         "did not end within",
         true},
    };
    // One second is enough to stop the 30 second sleep quickly. That script uses exec, so the
    // sleep replaces the shell and is itself the process that has to be stopped.
    RemoteQueryHost::listingTimeoutMs = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(argsFile().c_str());
        // Touching the args file comes first in every script, so the file appears even if the body
        // is later cut short or stopped. The unlink above removes the one left by the previous
        // case, which would make a refused name look as if it had run.
        program("touch '" + argsFile() + "'\n" + c.body, c.mode);
        string out;
        EXPECT_EQ(tqqsProcess(c.names, string("alpha"), out), c.rc);
        EXPECT_NE(std::string(out.c_str()).find(c.has), std::string::npos);
        // The limit is 1048576 bytes and the capped case produces 3000000. The extra 200 leave
        // room for the notice that is appended when a listing is cut or stopped.
        EXPECT_LE(out.length(), static_cast<int>(kTqqsOutputLimit) + 200);
        EXPECT_EQ(::access(argsFile().c_str(), F_OK) == 0, c.ran);
    }
    ::unlink((dir_ + "/tqrq").c_str());
    string out;
    // A missing program gives the same result as one without execute permission.
    EXPECT_EQ(tqqsProcess({"b1.4"}, string("alpha"), out), -1);
    EXPECT_NE(std::string(out.c_str()).find("7288-834"), std::string::npos);
}

TEST_F(StepListing, DispatchAnswersAndDrops) {
    // A query code outside the five: nothing is sent.
    dispatchRemoteQuery(makeParms(77, 0));
    EXPECT_TRUE(answers().empty());
    // The multi-cluster status of a host without a machine record: -3 at once.
    dispatchRemoteQuery(makeParms(141, 0, "nosuchhost.invalid"));
    auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(dynamic_cast<QMclusterReturnData*>(got[0]), nullptr);
    EXPECT_EQ(got[0]->rc, -3);
    EXPECT_NE(std::string(got[0]->text.c_str()).find("could not be found in cluster beta"), std::string::npos);
    // The other codes go to their queues.
    std::vector<int> queued;
    RemoteQueryHost::queueNegotiator = [&](OutboundTransAction* tx) {
        queued.push_back(tx->command());
        // The callback owns the request whatever it answers, so it disposes of it here; only the
        // command code is kept.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 1;
    };
    // None of these names a target host, so the job query goes to the central manager like the
    // other three. With a target it would go to that host's schedd instead.
    for (int code : {32, 18, 119, 31}) dispatchRemoteQuery(makeParms(code, 0));
    EXPECT_EQ(queued, (std::vector<int>{32, 18, 119, 31}));
    // Still the -3 answer from before: queueing a request sends nothing by itself.
    EXPECT_EQ(answers().size(), 1u);
}

TEST(RemoteQueryNames, WhatMayReachTqrq) {
    for (const char* ok : {"b1.4", "b1.example.org.4.0", "node_7.12"}) EXPECT_TRUE(tqqsNameValid(ok)) << ok;
    // Covers the empty name, a leading dash that tqrq would take for an option, a leading dot, and
    // characters outside a step name such as a space, shell syntax, a slash or a newline.
    for (const char* bad : {"", "-s", "--", ".4", "a b", "a;b", "$(id)", "a/b", "a\nb"})
        EXPECT_FALSE(tqqsNameValid(bad)) << bad;
}

} // namespace
