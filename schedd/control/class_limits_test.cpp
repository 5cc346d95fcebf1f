// Class checks of arriving steps: scale-across admission, wall clock limits
// and the class's default resources.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/ConfigSegment.h"
#include "config/ConfigStanzas.h"
#include "schedd/control/ClassLimits.h"

namespace {

// Checks ClassLimits against a step held in memory and stanza sets built from plain maps. fill()
// turns each map entry into a class stanza, and ClassLimits looks up the stanza for the step's
// class and reads the step through FakeStep's overrides. The two checks answer 1 or 0 and write a
// message on refusal. Applying default resources instead changes the step through its add methods,
// so those tests compare the step's own vectors afterwards. The parser tests need neither a stanza
// nor a step.
struct FakeTask {
    bool master = false;
    std::vector<TqResourceAmount> reqs;
};

struct FakeNode {
    std::vector<TqResourceAmount> reqs;
    std::vector<FakeTask> tasks;
};

class FakeStep : public ClassCheckedStep {
public:
    std::string cls = "short";
    std::string id = "host.7.0";
    // A value of -1 means that the step sets no such limit and so cannot exceed one: against the
    // class limit "0,0", a soft limit of -1 is not reported while a hard limit of 1 is.
    int64_t hard = -1, soft = -1;
    bool parallel = false;
    std::vector<FakeNode> nodes;

    std::string className() override { return cls; }
    std::string stepId() override { return id; }
    int64_t hardWallClockLimit() override { return hard; }
    int64_t softWallClockLimit() override { return soft; }
    bool isParallel() override { return parallel; }
    int nodeCount() override { return static_cast<int>(nodes.size()); }
    // Gives out names without amounts, in a vector of its own, so a caller may add resources while
    // walking the result. The index is not checked and must be below nodeCount().
    std::vector<std::string> nodeResourceNames(int n) override {
        std::vector<std::string> out;
        for (auto& r : nodes[n].reqs) out.push_back(r.name);
        return out;
    }
    // Appends without looking for the same name, so a node that took a default twice would show
    // two entries, and the user's own requirements stay ahead of the defaults.
    void addNodeResource(int n, const std::string& name, int64_t amount) override {
        nodes[n].reqs.push_back({name, amount});
    }
    int taskCount(int n) override { return static_cast<int>(nodes[n].tasks.size()); }
    // Tasks report only a count here, so a requirement of a task counts whatever its name is.
    // Nodes report names because RDMA has to be told apart from the rest.
    int taskResourceCount(int n, int t) override { return static_cast<int>(nodes[n].tasks[t].reqs.size()); }
    bool isMasterTask(int n, int t) override { return nodes[n].tasks[t].master; }
    void addTaskResource(int n, int t, const std::string& name, int64_t amount) override {
        nodes[n].tasks[t].reqs.push_back({name, amount});
    }
};

// A stanza set of class stanzas, each given as its key table.
using ClassTable = std::map<std::string, std::map<std::string, std::string>>;

// Has to return void because it uses ASSERT_NE. A failed assertion leaves only this function, and
// the calling test goes on with the stanzas added so far.
void fill(TqStanzaSet& set, const ClassTable& classes) {
    for (const auto& [name, keys] : classes) {
        TqStanza* st = tq_new_stanza(TQ_STANZA_CLASS);
        ASSERT_NE(st, nullptr);
        st->setName(name);
        for (const auto& [k, v] : keys) st->set(k, v);
        set.add(st);
        // This function's reference is given up last, after add(), because st is still used until
        // then.
        st->rel_ref("test");
    }
}

// Must agree with the resource texts that DefaultResourcesTest::SetUp puts into class short,
// including their order, since the vectors are compared element by element.
const std::vector<TqResourceAmount> kNodeDefaults = {{"ConsumableMemory", 512}, {"Scratch", 2}};
const std::vector<TqResourceAmount> kTaskDefaults = {{"ConsumableCpus", 1}};

class ClassLimitsTest : public ::testing::Test {
protected:
    // Runs before each test, so the registration is repeated within one process. A derived fixture
    // must call it before it creates stanzas.
    void SetUp() override { tq_register_config_records(); }
    TqStanzaSet set;
};

// ------------------------------------------------------------ wall clock

struct LimitCase {
    const char* what;
    const char* classLimit; // null: the class sets none
    // Both are in seconds, like the values that the class text is parsed into, with -1 for a limit
    // that is not set.
    int64_t stepHard, stepSoft;
    int expect;
    // Tell which of the two sentences the message must hold. They are looked at only when the
    // check is expected to refuse.
    bool hardText, softText;
};

// The class text is "hard,soft", and each step limit is compared with its own half. Only a greater
// value is refused: with "3600,1800", a hard limit of 3600 passes and 3601 does not. A text with
// one number, "3600", leaves the soft limit open, so a soft limit of 999999 passes.
TEST_F(ClassLimitsTest, WallClockLimitsAgainstTheClass) {
    const LimitCase cases[] = {
        {"step sets no limits", "1:00:00,30:00", -1, -1, 1, false, false},
        {"class without limits", nullptr, 999999, 999999, 1, false, false},
        {"class says unlimited", "unlimited,unlimited", 999999, 999999, 1, false, false},
        {"equal limits pass", "3600,1800", 3600, 1800, 1, false, false},
        {"hard exceeds", "3600,1800", 3601, 1800, 0, true, false},
        {"soft exceeds", "3600,1800", 3600, 1801, 0, false, true},
        {"both exceed", "3600,1800", 7200, 3600, 0, true, true},
        {"hard only in class: soft free", "3600", 100, 999999, 1, false, false},
        {"below both", "2:00:00,1:00:00", 3600, 60, 1, false, false},
        {"zero class limit is a limit", "0,0", 1, -1, 0, true, false},
    };
    for (const LimitCase& c : cases) {
        // Each case fills class short anew, so it needs a set of its own to keep the limits of the
        // case before out of the lookup.
        TqStanzaSet s;
        std::map<std::string, std::string> keys;
        // For null the key is left out altogether, which is a different case from a key with an
        // empty text.
        if (c.classLimit) keys[TQ_CLASS_WALL_CLOCK_LIMIT] = c.classLimit;
        fill(s, {{"short", keys}});
        FakeStep step;
        step.hard = c.stepHard;
        step.soft = c.stepSoft;
        // The marker text shows whether the check wrote to the message; one that passes must leave
        // it as it was.
        string msg("untouched");
        EXPECT_EQ(ClassLimits(s).validWallClockLimit(step, msg), c.expect) << c.what;
        std::string m = msg.c_str();
        if (c.expect == 1) {
            EXPECT_EQ(m, "untouched") << c.what;
            continue;
        }
        size_t hardAt = m.find("The hard wall clock limit");
        size_t softAt = m.find("The soft wall clock limit");
        EXPECT_EQ(hardAt != std::string::npos, c.hardText) << c.what << ": " << m;
        EXPECT_EQ(softAt != std::string::npos, c.softText) << c.what << ": " << m;
        // Order means something only when both sentences are there, since find() gives npos for a
        // missing one. The hard limit is reported first.
        if (c.hardText && c.softText) {
            EXPECT_LT(hardAt, softAt) << c.what;
        }
    }
}

// The limits are 3600 and 1800 seconds, and the step is one second over each. The times are
// printed from seconds in two-digit fields, so the class text "1:00:00" comes back as 01:00:00.
// Each sentence ends with a space, the last one too.
TEST_F(ClassLimitsTest, WallClockMessageNamesBothLimitsStepAndClass) {
    fill(set, {{"short", {{TQ_CLASS_WALL_CLOCK_LIMIT, "1:00:00,30:00"}}}});
    FakeStep step;
    step.hard = 3601;
    step.soft = 1801;
    string msg;
    ASSERT_EQ(ClassLimits(set).validWallClockLimit(step, msg), 0);
    EXPECT_STREQ(msg.c_str(),
                 "The hard wall clock limit, 01:00:01, for step host.7.0, exceeds the hard wall clock limit, "
                 "01:00:00, for class short. "
                 "The soft wall clock limit, 00:30:01, for step host.7.0, exceeds the soft wall clock limit, "
                 "00:30:00, for class short. ");
}

// The default stanza stands in only when the class has none of its own. The message still names
// the step's class, not "default". For class long the step keeps its hard limit of 61, above the
// default's 60, and passes because the empty stanza of long is the one used.
TEST_F(ClassLimitsTest, ClassWithoutStanzaTakesTheDefaultStanza) {
    fill(set, {{"default", {{TQ_CLASS_WALL_CLOCK_LIMIT, "60"}}}, {"long", {}}});
    FakeStep step;
    step.cls = "nosuchclass";
    step.hard = 61;
    string msg;
    EXPECT_EQ(ClassLimits(set).validWallClockLimit(step, msg), 0);
    EXPECT_NE(std::string(msg.c_str()).find("for class nosuchclass"), std::string::npos);
    // A class that has its own stanza does not take the default's limits.
    step.cls = "long";
    EXPECT_EQ(ClassLimits(set).validWallClockLimit(step, msg), 1);
}

// With neither a stanza for the class nor a default one, the limit check passes, whereas the
// scale-across check refuses in the same situation.
TEST_F(ClassLimitsTest, NoClassStanzaAtAllLeavesNothingToExceed) {
    FakeStep step;
    step.hard = 100;
    string msg("untouched");
    EXPECT_EQ(ClassLimits(set).validWallClockLimit(step, msg), 1);
    EXPECT_STREQ(msg.c_str(), "untouched");
}

// ------------------------------------------------------------ scale-across

TEST_F(ClassLimitsTest, ScaleAcrossAdmissionByClass) {
    // Permission has to be given explicitly: a missing key, a value that cannot be read and a
    // missing stanza all refuse. The stanza is chosen as for the limits, so a "no" in the class's
    // own stanza beats a "true" in the default one.
    struct Case {
        const char* what;
        ClassTable classes;
        const char* cls;
        int expect;
    } cases[] = {
        {"allowed", {{"short", {{TQ_CLASS_ALLOW_SCALE_ACROSS, "true"}}}}, "short", 1},
        {"allowed, yes and any case", {{"short", {{"ALLOW_SCALE_ACROSS_JOBS", "YES"}}}}, "short", 1},
        {"refused", {{"short", {{TQ_CLASS_ALLOW_SCALE_ACROSS, "false"}}}}, "short", 0},
        {"not set", {{"short", {}}}, "short", 0},
        {"unreadable value", {{"short", {{TQ_CLASS_ALLOW_SCALE_ACROSS, "maybe"}}}}, "short", 0},
        {"unknown class, default allows", {{"default", {{TQ_CLASS_ALLOW_SCALE_ACROSS, "true"}}}}, "other", 1},
        {"own stanza wins over default",
         {{"default", {{TQ_CLASS_ALLOW_SCALE_ACROSS, "true"}}}, {"short", {{TQ_CLASS_ALLOW_SCALE_ACROSS, "no"}}}},
         "short",
         0},
        {"no stanzas", {}, "short", 0},
    };
    for (const Case& c : cases) {
        TqStanzaSet s;
        fill(s, c.classes);
        FakeStep step;
        step.cls = c.cls;
        string msg("untouched");
        EXPECT_EQ(ClassLimits(s).validClass(step, msg), c.expect) << c.what;
        // On refusal the whole text is compared, which also proves that the message replaces the
        // earlier "untouched" and is not appended to it.
        if (c.expect) {
            EXPECT_STREQ(msg.c_str(), "untouched") << c.what;
        } else {
            EXPECT_EQ(std::string(msg.c_str()),
                      std::string("Class ") + c.cls + " does not allow jobs that require scale-across scheduling.\n")
                << c.what;
        }
    }
}

// ------------------------------------------------------------ parsing

TEST(ClassSettingTexts, TimeLimits) {
    // Fields count from the right as seconds, minutes and hours: "2:03:04" is 7200 + 180 + 4 =
    // 7384. The leading field may pass 59, so "90:00" is 5400, but a later one may not, so "1:60"
    // fails. Unlimited is -1, and an empty text and "-1" give it too; "-5" is an error. A number
    // too large for the type fails instead of wrapping.
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
    } cases[] = {
        {"3600", true, 3600},
        {"1:00:00", true, 3600},
        {"90:00", true, 5400},
        {" 2:03:04 ", true, 7384},
        {"100:00:00", true, 360000},
        {"", true, -1},
        {"unlimited", true, -1},
        {"-1", true, -1},
        {"1:60", false, 0},
        {"1:2:3:4", false, 0},
        {"ten", false, 0},
        {"1.5", false, 0},
        {"-5", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        // No row expects 12345, so a parse that reports success without storing a result is
        // noticed. After a failure the value is not looked at, and the 0 in those rows is only
        // filler.
        int64_t v = 12345;
        EXPECT_EQ(tq_parse_time_limit(c.text, &v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.seconds) << '"' << c.text << '"';
        }
    }
}

// Entries may be parted by blanks or by a comma and a blank, and they keep the order of the text.
// A blank text is a valid, empty list, not an error.
TEST(ClassSettingTexts, ResourceLists) {
    std::vector<TqResourceAmount> out;
    EXPECT_TRUE(tq_parse_resource_list("ConsumableCpus(2) ConsumableMemory(512), RDMA(1)", &out));
    EXPECT_EQ(out, (std::vector<TqResourceAmount>{{"ConsumableCpus", 2}, {"ConsumableMemory", 512}, {"RDMA", 1}}));
    // An entry needs a name without blanks and a number in closed parentheses that is not
    // negative; lacking any of these, the whole text is refused.
    for (const char* bad : {"Cpus", "Cpus(", "Cpus(x)", "(2)", "Cpus(-1)", "Cp us(1)"}) {
        out.clear();
        EXPECT_FALSE(tq_parse_resource_list(bad, &out)) << bad;
    }
    out.clear();
    EXPECT_TRUE(tq_parse_resource_list("  ", &out));
    EXPECT_TRUE(out.empty());
}

// ------------------------------------------------------------ default resources

class DefaultResourcesTest : public ClassLimitsTest {
protected:
    // The base SetUp comes first because fill() creates class stanzas, which need the registered
    // records. Class bare has a stanza without keys, so that a class without defaults can be told
    // from a class without a stanza.
    void SetUp() override {
        ClassLimitsTest::SetUp();
        fill(set, {{"short",
                    {{TQ_CLASS_DEFAULT_NODE_RESOURCES, "ConsumableMemory(512) Scratch(2)"},
                     {TQ_CLASS_DEFAULT_RESOURCES, "ConsumableCpus(1)"}}},
                   {"bare", {}}});
    }
    // Two nodes of two tasks each; the first task of the first node is the
    // master task.
    FakeStep twoNodes() {
        // The step keeps class short and is not parallel; a test changes this before it applies
        // the defaults.
        FakeStep s;
        s.nodes = {FakeNode{{}, {FakeTask{true, {}}, FakeTask{false, {}}}}, FakeNode{{}, {FakeTask{}, FakeTask{}}}};
        return s;
    }
};

TEST_F(DefaultResourcesTest, NodeDefaultsGoToEveryNodeUnlessTheUserGaveSome) {
    // Only RDMA does not count: the node keeps it beside the defaults.
    FakeStep s = twoNodes();
    s.nodes[0].reqs = {{"RDMA", 1}};
    ClassLimits(set).applyClassDefaultResources(s);
    EXPECT_EQ(s.nodes[0].reqs, (std::vector<TqResourceAmount>{{"RDMA", 1}, kNodeDefaults[0], kNodeDefaults[1]}));
    EXPECT_EQ(s.nodes[1].reqs, kNodeDefaults);

    // Any other node requirement keeps the node defaults out of every node,
    // while the task defaults still come.
    FakeStep u = twoNodes();
    // Defaults are not merged by name: the node keeps its 64 and does not receive the missing
    // Scratch(2) either.
    u.nodes[1].reqs = {{"ConsumableMemory", 64}};
    ClassLimits(set).applyClassDefaultResources(u);
    EXPECT_TRUE(u.nodes[0].reqs.empty());
    EXPECT_EQ(u.nodes[1].reqs, (std::vector<TqResourceAmount>{{"ConsumableMemory", 64}}));
    EXPECT_EQ(u.nodes[1].tasks[0].reqs, kTaskDefaults);
}

// A task is passed over only if it is the master task and the step is parallel. With the same four
// tasks, the parallel step gets ConsumableCpus(1) three times and the serial one four times,
// although its first task still carries the master flag.
TEST_F(DefaultResourcesTest, TaskDefaultsSkipTheMasterTaskOfAParallelStepOnly) {
    FakeStep par = twoNodes();
    par.parallel = true;
    ClassLimits(set).applyClassDefaultResources(par);
    EXPECT_TRUE(par.nodes[0].tasks[0].reqs.empty());
    EXPECT_EQ(par.nodes[0].tasks[1].reqs, kTaskDefaults);
    EXPECT_EQ(par.nodes[1].tasks[0].reqs, kTaskDefaults);
    EXPECT_EQ(par.nodes[1].tasks[1].reqs, kTaskDefaults);

    FakeStep serial = twoNodes();
    ClassLimits(set).applyClassDefaultResources(serial);
    for (auto& n : serial.nodes)
        for (auto& t : n.tasks) EXPECT_EQ(t.reqs, kTaskDefaults);
}

// The decision is made for the whole step: a requirement on the last task of the second node also
// leaves the tasks of the first node without defaults. Node defaults are decided separately, by
// node requirements alone.
TEST_F(DefaultResourcesTest, OneUserTaskRequirementKeepsTaskDefaultsOutButNodeDefaultsCome) {
    FakeStep s = twoNodes();
    s.nodes[1].tasks[1].reqs = {{"ConsumableCpus", 4}};
    ClassLimits(set).applyClassDefaultResources(s);
    EXPECT_TRUE(s.nodes[0].tasks[1].reqs.empty());
    EXPECT_EQ(s.nodes[1].tasks[1].reqs, (std::vector<TqResourceAmount>{{"ConsumableCpus", 4}}));
    EXPECT_EQ(s.nodes[0].reqs, kNodeDefaults);
}

// The set holds no default stanza, so the unknown class finds nothing to fall back on and ends
// like bare, whose stanza has no resource keys.
TEST_F(DefaultResourcesTest, ClassWithoutDefaultsOrWithoutStanzaChangesNothing) {
    for (const char* cls : {"bare", "nosuchclass"}) {
        FakeStep s = twoNodes();
        s.cls = cls;
        ClassLimits(set).applyClassDefaultResources(s);
        for (auto& n : s.nodes) {
            EXPECT_TRUE(n.reqs.empty()) << cls;
            for (auto& t : n.tasks) EXPECT_TRUE(t.reqs.empty()) << cls;
        }
    }
}

} // namespace
