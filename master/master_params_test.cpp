// The master's parameters and command line, without a configuration segment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "master/Master.h"
#include "master/MasterParams.h"

namespace {

using Keys = std::map<std::string, std::string>;

// Feeds the parameter reader from plain maps and checks what it makes of given, absent and
// out-of-range values, and after that how the command line is scanned. Each map becomes a lookup
// function that answers an empty string for an unknown key, which the reader treats as unset. The
// helper below passes three of them, for cluster, machine and region, along with the node's name,
// so a test names just the keys it cares about and leaves the rest to their defaults. The map is
// copied into the function, since callers pass temporaries.
MasterKeyLookup lookup(const Keys& k) {
    return [k](const std::string& key) {
        auto it = k.find(key);
        return it == k.end() ? std::string() : it->second;
    };
}

MasterParams read(const Keys& cluster, const Keys& machine = {}, const Keys& region = {}) {
    return readMasterParams(lookup(cluster), lookup(machine), lookup(region), {"n1"});
}

} // namespace

// The period is an hour in milliseconds divided by the budget, rounded down: 3600000 / 7 gives
// 514285. Budgets above 120 count as 120 and negative ones as 0. A budget of 0 cannot be divided
// by and gets the fixed period 32767. Empty or non-numeric text means the default of 12, so it is
// not the same as 0.
TEST(MasterParams, RestartBudgetAndPeriod) {
    struct Case {
        const char* configured;
        int budget;
        int periodMs;
    } cases[] = {
        {"12", 12, 300000},  {"120", 120, 30000}, {"7", 7, 514285},   {"0", 0, 32767},  {"121", 120, 30000},
        {"150", 120, 30000}, {"-1", 0, 32767},    {"-500", 0, 32767}, {"", 12, 300000}, {"many", 12, 300000},
    };
    for (const Case& c : cases) {
        MasterParams p = read({{"RESTARTS_PER_HOUR", c.configured}});
        EXPECT_EQ(p.restartsPerHour, c.budget) << c.configured;
        EXPECT_EQ(p.restartPeriodMs, c.periodMs) << c.configured;
    }
}

// The second argument counts intervals and the resulting timeout is in the interval's unit: 10 and
// 3 give 30. A count of zero or less is replaced by 6, so 20 and -2 give 120, and an interval of 0
// by 300, which gives 1800. Each replacement sets its own flag.
TEST(MasterParams, RoleTimingDefaults) {
    MasterRoleTiming t = masterRoleTiming(0, 0);
    EXPECT_EQ(t.interval, 300);
    EXPECT_EQ(t.timeout, 1800);
    EXPECT_TRUE(t.intervalDefaulted);
    EXPECT_TRUE(t.timeoutDefaulted);
    t = masterRoleTiming(10, 3);
    EXPECT_EQ(t.interval, 10);
    EXPECT_EQ(t.timeout, 30);
    EXPECT_FALSE(t.intervalDefaulted || t.timeoutDefaulted);
    t = masterRoleTiming(20, -2);
    EXPECT_EQ(t.timeout, 120);
    EXPECT_TRUE(t.timeoutDefaulted);

    MasterParams p = read({{"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "10"},
                           {"CENTRAL_MANAGER_TIMEOUT", "3"},
                           {"FAILOVER_HEARTBEAT_INTERVAL", "5"},
                           {"FAILOVER_HEARTBEAT_RETRIES", "4"}});
    // CENTRAL_MANAGER_TIMEOUT is likewise a count, so 10 times 3 gives 30. The failover keys feed
    // the region manager with 5 times 4, while resd has no key here and gets 300 times 6.
    EXPECT_EQ(p.cm.timeout, 30);
    EXPECT_EQ(p.resd.timeout, 1800);
    EXPECT_EQ(p.regmgr.timeout, 20);
}

// Mixes the three sources in one read: daemon paths and lists from the cluster, the roles of this
// machine from its own stanza, and the region managers from the region. Lists may be separated by
// blanks, or by a comma and a blank.
TEST(MasterParams, DaemonKeysRolesAndObituaries) {
    MasterParams p = read({{"SCHEDD", "/bin/sd"},
                           {"SCHEDD_LOG", "/l/SchedLog"},
                           {"SCHEDD_COREDUMP_DIR", "/tmp/c"},
                           {"STARTER", "/bin/st"},
                           {"TALVO_ADMIN", "root, ops"},
                           {"central_manager_list", "cm1 cm2"},
                           {"resource_mgr_list", "rm1"},
                           {"START_KBDD", "TRUE"},
                           {"PUBLISH_OBITUARIES", "false"},
                           {"OBITUARY_LOG_LENGTH", "-4"},
                           {"MASTER_STREAM_PORT", "70000"}},
                          {{"schedd_host", "true"}, {"startd", "no"}}, {{"region_mgr_list", "n1, n2"}});
    EXPECT_EQ(p.daemons[TQ_DAEMON_SCHEDD].path, "/bin/sd");
    EXPECT_EQ(p.daemons[TQ_DAEMON_SCHEDD].logPath, "/l/SchedLog");
    EXPECT_EQ(p.daemons[TQ_DAEMON_SCHEDD].cValue, "/tmp/c");
    EXPECT_EQ(p.daemons[TQ_DAEMON_STARTER].path, "/bin/st");
    // The machine's "startd" key says whether one runs here and is not mistaken for the daemon's
    // path, which stays empty.
    EXPECT_TRUE(p.daemons[TQ_DAEMON_STARTD].path.empty());
    EXPECT_EQ(p.admins, (std::vector<std::string>{"root", "ops"}));
    EXPECT_EQ(p.centralManagers.front(), "cm1");
    EXPECT_TRUE(p.kbddRunsHere);
    EXPECT_TRUE(p.scheddRunsHere);
    EXPECT_FALSE(p.startdRunsHere);
    EXPECT_EQ(p.regionManagers, (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(p.publishObituaries, 0);
    // A negative length is raised to 0, which differs from leaving the key out: that gives 25, as
    // the empty read below shows.
    EXPECT_EQ(p.obituaryLines, 0);
    EXPECT_EQ(p.streamPort, 9616); // out of range: the default
    EXPECT_TRUE(p.startDaemons);
    EXPECT_EQ(p.comm, "/var/talvoren/comm");

    MasterParams d = read({});
    EXPECT_EQ(d.publishObituaries, 1);
    EXPECT_EQ(d.obituaryLines, 25);
    EXPECT_TRUE(d.masterPath.empty());
    EXPECT_TRUE(d.admins.empty());
}

// Each row gives the words and the fields expected after the scan. Most options look at the first
// letter alone, so -fxyz acts as -f and -tt sets terminal once, whereas -n counts its uses and
// gives 2 when given twice. A word without a dash, a lone dash or an unknown letter leads to
// usage.
TEST(MasterCommandLine, Options) {
    struct Case {
        std::vector<const char*> words;
        MasterCommandLine::Action action;
        int reportMode, terminal, noStart, debug, restart, foreground;
    } cases[] = {
        {{"Talvo_master"}, MasterCommandLine::RUN, 0, 0, 0, 0, 0, 0},
        {{"Talvo_master", "-f", "-t"}, MasterCommandLine::RUN, 0, 1, 0, 0, 0, 1},
        {{"Talvo_master", "-fxyz", "-tt"}, MasterCommandLine::RUN, 0, 1, 0, 0, 0, 1},
        {{"Talvo_master", "-n", "-n", "-d", "-r"}, MasterCommandLine::RUN, 0, 0, 2, 1, 1, 0},
        {{"Talvo_master", "-V"}, MasterCommandLine::RUN, 1, 0, 0, 0, 0, 0},
        {{"Talvo_master", "-E", "-V"}, MasterCommandLine::RUN, 1, 0, 0, 0, 0, 0},
        // Seven words: usage before any option acts.
        {{"Talvo_master", "-f", "-t", "-q", "-n", "-d", "-r"}, MasterCommandLine::USAGE, 0, 0, 0, 0, 0, 0},
        {{"Talvo_master", "f"}, MasterCommandLine::USAGE, 0, 0, 0, 0, 0, 0},
        {{"Talvo_master", "-x"}, MasterCommandLine::USAGE, 0, 0, 0, 0, 0, 0},
        {{"Talvo_master", "-"}, MasterCommandLine::USAGE, 0, 0, 0, 0, 0, 0},
        // "-v" and "-c" end the scan where they stand.
        {{"Talvo_master", "-vx", "-c"}, MasterCommandLine::VERSION, 0, 0, 0, 0, 0, 0},
        {{"Talvo_master", "-t", "-c", "-v", "bad"}, MasterCommandLine::CHECK, 0, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* w : c.words) argv.push_back(const_cast<char*>(w));
        // Ends the array with a null pointer as a real argv does; the count passed below leaves it
        // out.
        argv.push_back(nullptr);
        MasterCommandLine cl = parseMasterCommandLine(static_cast<int>(c.words.size()), argv.data());
        std::string what = c.words.size() > 1 ? c.words[1] : "(none)";
        EXPECT_EQ(cl.action, c.action) << what;
        // After a usage error the other fields are not compared, so the zeros in those rows carry
        // no expectation.
        if (c.action == MasterCommandLine::USAGE) continue;
        EXPECT_EQ(cl.reportMode, c.reportMode) << what;
        EXPECT_EQ(cl.terminal, c.terminal) << what;
        EXPECT_EQ(cl.noStart, c.noStart) << what;
        EXPECT_EQ(cl.startdDebug, c.debug) << what;
        EXPECT_EQ(cl.restart, c.restart) << what;
        EXPECT_EQ(cl.foreground, c.foreground) << what;
    }
    const char* withC[] = {"Talvo_master", "-C", "/tmp/x", "-q", nullptr};
    // -C takes the following word as its value, and the scan goes on behind it: -q is still read
    // as an option. The count of 4 leaves out the closing null.
    MasterCommandLine cl = parseMasterCommandLine(4, const_cast<char**>(withC));
    EXPECT_TRUE(cl.haveC);
    EXPECT_EQ(cl.cValue, "/tmp/x");
    EXPECT_EQ(cl.quiet, 1);
    // "-C" as the last word has no value and is ignored.
    const char* lastC[] = {"Talvo_master", "-C", nullptr};
    // The count of 2 ends right after -C, so the scan must not take the null behind it for a
    // value.
    EXPECT_FALSE(parseMasterCommandLine(2, const_cast<char**>(lastC)).haveC);
}
