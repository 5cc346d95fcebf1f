// The schedd's fair-share data: the central manager's orders on the table
// (155), the collector's interval that turns fair-share scheduling on and
// off, and the table's way to the central manager (153).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "schedd/requests/central_manager.h"
#include "schedd/requests/fairshare.h"
#include "schedd/requests/fairshare_outbound.h"
#include "schedd/requests/requests_test_util.h"
#include "tqrapi/queue/JobQueue.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"

namespace {

// The caller gets the entry with one reference, tagged "test", and must release it. Type 0 gives a
// key such as USER_ann, type 1 one such as GROUP_staff.
FairShare* entry(const char* name, int type, double cpu) {
    auto* fs = new FairShare;
    fs->get_ref("test");
    fs->name = name;
    fs->type = type;
    fs->cpu = cpu;
    return fs;
}

// Drops its own reference after the add, so the entry lives on through the table alone.
void put(FairShareHashtable& t, const char* name, int type, double cpu) {
    FairShare* fs = entry(name, type, cpu);
    t.do_add(fs);
    fs->rel_ref("test");
}

// entries() hands out each entry with a reference that has to be released here; the key is copied
// into the result before that.
std::set<std::string> keys(FairShareHashtable& t) {
    std::set<std::string> out;
    for (FairShare* fs : t.entries()) {
        out.insert(fs->key().c_str());
        fs->rel_ref("test");
    }
    return out;
}

// Leaves the process-wide switch as every test finds it.
struct FairShareSwitch {
    // Resetting at both ends keeps a test from inheriting the switch or interval of an earlier one
    // and from passing on its own.
    FairShareSwitch() { reset(); }
    ~FairShareSwitch() { reset(); }
    static void reset() {
        FairShare::isOn.store(false);
        FairShare::fair_share_interval.store(0);
    }
};

// Every test starts with two user entries in the daemon's own table, so a table left alone can be
// told from one that was replaced or emptied.
class FairShareOrderTest : public ScheddRequestsTest {
protected:
    void SetUp() override {
        ScheddRequestsTest::SetUp();
        live_ = daemon_->fairShareTable();
        ASSERT_NE(live_, nullptr);
        put(*live_, "held1", 0, 5);
        put(*live_, "held2", 0, 6);
    }
    // One order from the central manager: `body` writes its items; answers
    // what the schedd answered, -99 for nothing.
    int order(const std::function<void(TqStream&)>& body) {
        // Both ends run on this one thread: the whole request is written before the driver starts
        // to read, so it has to fit in the socket's buffer. The header is read here because the
        // driver takes over at the body.
        nettest::StreamPair p;
        TqStream& s = *p.peer;
        tqwire::encode(s);
        EXPECT_TRUE(tqwire::writeHeader(s, tqRouteWord(TQ_KIND_CM, TQ_KIND_SCHEDD, 155), 204));
        body(s);
        EXPECT_TRUE(tqwire::endRecord(s));
        uint32_t route = 0;
        int version = 0;
        EXPECT_TRUE(tqwire::readHeader(*p.ours, &route, &version));
        CommandDriver<FairShareOrderInboundTransaction>::run(*p.ours, Machine::get_machine("cmhost"), nullptr);
        tqwire::decode(s);
        // The schedd's answers in these tests are 0 and -1, so -99 cannot be mistaken for one of
        // them.
        int answer = -99;
        if (!s.route(answer)) return -99;
        return answer;
    }
    FairShareHashtable* live_ = nullptr;
};

TEST_F(FairShareOrderTest, OrdersClearOrReplaceTheTableAndNothingElse) {
    const std::set<std::string> held = {"USER_held1", "USER_held2"};
    // Writes a restore by hand: the order 1, a table name, the announced count and then the
    // entries. Count and entries are separate arguments so that they can disagree: restoreOf(3, 1)
    // announces three and ends after one.
    auto restoreOf = [](int count, int sent) {
        return [count, sent](TqStream& s) {
            int one = 1;
            string name("cm_table");
            s.route(one);
            s.route(name);
            Element* n = Element::allocate_int(count);
            tq_route_item(s, n);
            n->deallocate();
            const char* names[] = {"ann", "ben", "staff"};
            for (int i = 0; i < sent; ++i) {
                // The third name is the group, so a full restore gives ann 10, ben 20 and the
                // group staff 30.
                FairShare* fs = entry(names[i], i == 2 ? 1 : 0, 10.0 * (i + 1));
                Element* e = fs;
                tq_route_item(s, e);
                fs->rel_ref("test");
            }
        };
    };
    struct Case {
        const char* what;
        std::function<void(TqStream&)> body;
        int answer;
        std::set<std::string> after;
    } cases[] = {
        {"2 is no order: the table stays",
         [](TqStream& s) {
             int o = 2;
             s.route(o);
         },
         0, held},
        {"a request that ends before the order", [](TqStream&) {}, -1, held},
        {"a restore whose table breaks off keeps the table", restoreOf(3, 1), -1, held},
        {"a restore of three entries leaves exactly those",
         restoreOf(3, 3),
         0,
         {"USER_ann", "USER_ben", "GROUP_staff"}},
        {"0 empties the table",
         [](TqStream& s) {
             int o = 0;
             s.route(o);
         },
         0,
         {}},
    };
    // The cases share one table and their order matters: the first three must leave the held
    // entries, the fourth replaces them and the last empties what the fourth put there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(order(c.body), c.answer);
        EXPECT_EQ(keys(*live_), c.after);
    }
    // Twice, because the restore that breaks off is logged as received before its table is read,
    // as is the complete one.
    EXPECT_EQ(logged("FAIRSHARE: virtual void FairShareOrderInboundTransaction::do_command(): Received order "
                     "FAIR_SHARE_RESTORE from the CM."),
              2);
    EXPECT_EQ(logged("Received order UNKNOWN_ORDER(2) from the CM."), 1);
    EXPECT_EQ(logged("Cannot receive fair_share_order from the CM."), 1);
}

TEST(FairShareTable, ANamelessTableAndItsEndAreNamedInTheLog) {
    std::vector<std::string> log;
    dprintf_set_sink([&](uint64_t, const char* text) { log.emplace_back(text); });
    {
        // The inner scope ends the table's life while the sink is still set, so that the
        // destructor's lines are caught as well.
        FairShareHashtable t;
        EXPECT_STREQ(t.name(), "NewTable");
        put(t, "ann", 0, 1);
    }
    // The sink refers to the local log and has to be gone before this function returns.
    dprintf_set_sink({});
    auto has = [&](const std::string& s) {
        return std::count_if(log.begin(), log.end(), [&](auto& l) { return l.find(s) != std::string::npos; });
    };
    EXPECT_EQ(has("FAIRSHARE: FairShareHashtable NewTable has been created."), 1);
    EXPECT_EQ(has("FAIRSHARE: NewTable Destructor: Attempting to lock FairShareHashtable NewTable for write"), 1);
    EXPECT_EQ(has("FAIRSHARE: NewTable Destructor: Releasing lock on FairShareHashtable NewTable"), 1);
}

TEST_F(FairShareOrderTest, TheRestoredTableReachesTheFairShareQueue) {
    char tmpl[] = "/tmp/tq_fairshare_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    {
        FairShareQueue q((dir + "/fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        // The queue is attached after SetUp added held1 and held2. The restore must bring the
        // queue to ann alone, which a second table then reads back.
        live_->setQueue(&q);
        EXPECT_EQ(order([](TqStream& s) {
                      int one = 1;
                      string name("cm_table");
                      s.route(one);
                      s.route(name);
                      FairShareHashtable t("cm_table");
                      put(t, "ann", 0, 3);
                      t.route(s, "test");
                  }),
                  0);
        // The daemon's table outlives the local queue, so it must let go of the pointer before
        // this scope ends.
        live_->setQueue(nullptr);
        FairShareHashtable back("back");
        EXPECT_EQ(back.readFairShareQueue(&q), 1);
        EXPECT_EQ(keys(back), std::set<std::string>{"USER_ann"});
    }
    std::filesystem::remove_all(dir);
}

class FairShareDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        put(live_, "ann", 0, 3);
        // Answering 1 means the queue has taken the request, so the fixture owns it and has to
        // delete it.
        fairShare_ = std::make_unique<ScheddFairShare>(live_, [this](OutboundTransAction* tx) {
            queued_.push_back(tx);
            return 1;
        });
    }
    void TearDown() override {
        // The requests go first because their destructor looks up the live table through the
        // current ScheddFairShare.
        for (OutboundTransAction* tx : queued_) delete tx;
        fairShare_.reset();
    }
    // Constructed before SetUp and destroyed after TearDown, so it also undoes what the requests
    // deleted there may have changed.
    FairShareSwitch switch_;
    // Declared ahead of fairShare_, which keeps a reference to it.
    FairShareHashtable live_{"globalScheddFairShareHashtable"};
    std::unique_ptr<ScheddFairShare> fairShare_;
    std::vector<OutboundTransAction*> queued_;
};

TEST_F(FairShareDataTest, TheCollectorsIntervalTurnsFairShareOnAndOff) {
    live_.waitToBeSent.store(true);
    FairShare::fair_share_interval.store(120);
    fairShare_->collectorAnswer(0);
    EXPECT_FALSE(FairShare::isOn.load());
    EXPECT_TRUE(queued_.empty()); // off: the waiting data stays
    fairShare_->collectorAnswer(300);
    EXPECT_TRUE(FairShare::isOn.load());
    EXPECT_EQ(FairShare::fair_share_interval.load(), 300);
    ASSERT_EQ(queued_.size(), 1u);
    EXPECT_EQ(queued_[0]->command(), 153);
    // While that request is on its way, no second one joins it.
    fairShare_->collectorAnswer(300);
    EXPECT_EQ(queued_.size(), 1u);
    // This request never ran, so its result is still -1: deleting it releases the claim on the
    // live table but leaves the switch on, the interval at 300 and the waiting mark set. That is
    // why the next answer can queue another.
    delete queued_[0];
    queued_.clear();
    // A negative answer keeps the settings and still sends while on.
    fairShare_->collectorAnswer(-1);
    EXPECT_TRUE(FairShare::isOn.load());
    EXPECT_EQ(queued_.size(), 1u);
    fairShare_->collectorAnswer(0);
    EXPECT_FALSE(FairShare::isOn.load());
}

TEST_F(FairShareDataTest, TheJobListSendsTheTableWhenOnAndMarksItWhenOff) {
    // The switch is off at the start, so the first call only sets the mark; the second, with the
    // switch on, queues the request.
    fairShare_->afterJobList();
    EXPECT_TRUE(queued_.empty());
    EXPECT_TRUE(live_.waitToBeSent.load());
    FairShare::isOn.store(true);
    fairShare_->afterJobList();
    EXPECT_EQ(queued_.size(), 1u);
}

TEST_F(FairShareDataTest, TheCentralManagersAnswerDecidesWhatBecomesOfTheData) {
    struct Case {
        const char* what;
        int answer;
        bool closes;
        bool onAfter, waitingAfter;
        int intervalAfter;
    } cases[] = {
        {"accepted with a new interval", 300, false, true, false, 300},
        {"refused: fair share is off at the central manager", 0, false, false, true, 120},
        {"no answer: the data waits", 0, true, true, true, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each case, since the case before may have changed all three.
        FairShare::isOn.store(true);
        FairShare::fair_share_interval.store(120);
        live_.waitToBeSent.store(true);
        std::string table;
        std::set<std::string> got;
        {
            // The inner scope matters: the reply is applied by the request's destructor, so the
            // checks on the settings come after the closing brace.
            SendFairShareDataOutboundTransaction tx(nullptr);
            nettest::StreamPair p;
            // The central manager's side needs its own thread because executeCommand waits for the
            // reply.
            std::thread cm([&] {
                tqwire::decode(*p.peer);
                string name;
                if (!p.peer->route(name)) return;
                table = name.c_str();
                FairShareHashtable t(name.c_str());
                if (!t.route(*p.peer, "test")) return;
                got = keys(t);
                tqwire::skipRecord(*p.peer);
                // The connection closes only after the whole table has been read, so it is the
                // acknowledgement that fails, not the sending: status 0 and result -1.
                if (c.closes) {
                    ::shutdown(tqwire::fd(*p.peer), SHUT_RDWR);
                    return;
                }
                tqwire::encode(*p.peer);
                int a = c.answer;
                p.peer->route(a);
                tqwire::endRecord(*p.peer);
            });
            tx.executeCommand(p.ours);
            // The join also makes table and got ready to be read by this thread.
            cm.join();
            // A refusal counts as delivered: the reply 0 gives status 1, turns the switch off and
            // leaves the interval at 120.
            EXPECT_EQ(tx.getStatus(), c.closes ? 0 : 1);
        }
        EXPECT_EQ(table, "globalScheddFairShareHashtable");
        EXPECT_EQ(got, std::set<std::string>{"USER_ann"});
        EXPECT_EQ(FairShare::isOn.load(), c.onAfter);
        EXPECT_EQ(live_.waitToBeSent.load(), c.waitingAfter);
        EXPECT_EQ(FairShare::fair_share_interval.load(), c.intervalAfter);
    }
}

} // namespace
