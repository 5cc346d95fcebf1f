// Where the stand-ins' settings come from when the master starts them: the
// command lines that count as the master's, and what the startd takes of the
// cluster configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigFileReader.h"
#include "config/ConfigSegment.h"
#include "peers/lib/PeerOptions.h"
#include "peers/startd/StartdStandIn.h"

namespace {

TEST(StandInSettings, OnlyTheMastersArgumentsLeaveTheSettingsToTheConfiguration) {
    struct Case {
        const char* what;
        std::vector<const char*> argv;
        bool masterForm;
    };
    // The word "--record" appears twice on purpose: right after -c it is that option's value and
    // the form stays the master's, but standing as an option of its own it ends it.
    const Case cases[] = {
        {"the central manager as the master starts it", {"Talvo_negotiator", "-f", "-c", "/c"}, true},
        {"with a -C value", {"Talvo_negotiator", "-f", "-c", "/c", "-C", "/core"}, true},
        {"the startd with -d", {"Talvo_startd", "-f", "-d", "-C", "", "-c", "/c"}, true},
        {"a -c value that looks like an option", {"Talvo_negotiator", "-f", "-c", "--record"}, true},
        {"a record file named", {"Talvo_negotiator", "-f", "-c", "/c", "--record", "/r"}, false},
        {"autonomous on the command line", {"Talvo_negotiator", "-f", "-c", "/c", "--autonomous"}, false},
        {"a settings file", {"Talvo_negotiator", "-f", "-c", "/c", "--config", "/s"}, false},
        {"a port", {"Talvo_negotiator", "-c", "/c", "--negotiator-port", "0"}, false},
    };
    PeerOptionSet set{{"negotiator", "collector"}, true, false, false, true, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char*> argv;
        // The pointers go straight to string literals, so the parser must not write through them.
        // No null pointer ends the vector either; the count passed along is the only bound.
        for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
        PeerOptions o;
        ASSERT_EQ(parsePeerOptions(static_cast<int>(argv.size()), argv.data(), set, &o), "");
        EXPECT_EQ(o.masterForm, c.masterForm);
    }
}

// Runs configuration text through the real reader and stanza builder, then asks for the settings
// of machine `me`. `keys` stands in for the keyword lookup, and a keyword it lacks reads as an
// empty string.
std::map<std::string, std::string> settingsOf(const std::string& text, const std::map<std::string, std::string>& keys,
                                              const std::string& me) {
    ConfigFileReader reader;
    ConfigFileSet files;
    std::vector<std::string> errors;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a map.
    EXPECT_TRUE(reader.loadTexts({{"cfg", text}}, &files, &errors));
    TqStanzaSet set;
    tq_build_stanza_set(files, &set);
    return startdSettingsFrom(
        set,
        [&](const std::string& k) {
            auto it = keys.find(k);
            return it == keys.end() ? std::string() : it->second;
        },
        me);
}

TEST(StandInSettings, TheStartdTakesItsScheddsMachinesAndPathsFromTheConfiguration) {
    // The stanzas differ where the cases need it: w1 has its own max_starters, w2 gets one only
    // through its group, w3 has none, and schedd_host is once true and once false.
    const std::string cfg =
        "tq_cluster: type = cluster\n"
        "big: type = machine_group\n  max_starters = 4\n"
        "s1: type = machine\n  schedd_host = true\n"
        "w1: type = machine\n  startd = true\n  max_starters = 3\n  speed = 2.5\n  feature = gpu fast\n"
        "  pool_list = 3 1\n"
        "w2: type = machine\n  startd = true\n  machine_group = big\n"
        "w3: type = machine\n  schedd_host = false\n";
    const std::map<std::string, std::string> keys = {
        {"schedd_list", "s0"},          {"central_manager_list", "cm1 cm2"},      {"resource_mgr_list", "rm1"},
        {"EXECUTE", "/var/tq/execute"}, {"STARTER", "/opt/tq/bin/Talvo_starter"}, {"BIN", "/opt/tq/bin"},
        {"SCHEDD_STREAM_PORT", "9705"}, {"MACHINE_UPDATE_INTERVAL", "7"}};
    struct Case {
        const char* what;
        std::string me;
        std::map<std::string, std::string> want; // "" : the key is absent
    };
    // Expected for whichever machine asks. SCHEDD_LIST joins s0 from the keyword with s1 from its
    // stanza, leaving out w3; MACHINE_LIST has the four machine stanzas but not the group big;
    // CENTRAL_MANAGER is the first of "cm1 cm2"; CHECKPRIV is BIN with /tqcheckpriv added. The two
    // ports at the end have no keyword, so they must be absent.
    const std::map<std::string, std::string> common = {{"EXECUTE", "/var/tq/execute"},
                                                       {"STARTER", "/opt/tq/bin/Talvo_starter"},
                                                       {"CHECKPRIV", "/opt/tq/bin/tqcheckpriv"},
                                                       {"SCHEDD_LIST", "s0,s1"},
                                                       {"MACHINE_LIST", "s1,w1,w2,w3"},
                                                       {"CENTRAL_MANAGER", "cm1"},
                                                       {"RESOURCE_MGR", "rm1"},
                                                       {"SCHEDD_STREAM_PORT", "9705"},
                                                       {"MACHINE_UPDATE_INTERVAL", "7"},
                                                       {"COLLECTOR_STREAM_PORT", ""},
                                                       {"SCHEDD_STATUS_PORT", ""}};
    // A machine stanza without a speed gives SPEED 1, as w3 shows, while a host with no stanza
    // gets no SPEED at all.
    const Case cases[] = {
        {"a machine with its own max_starters, speed, features and pools",
         "w1",
         {{"MAX_STARTERS", "3"}, {"SPEED", "2.5"}, {"FEATURE", "gpu,fast"}, {"POOL_LIST", "3,1"}}},
        {"a machine of a group with max_starters", "w2", {{"MAX_STARTERS", "4"}}},
        {"a machine without", "w3", {{"MAX_STARTERS", ""}, {"SPEED", "1"}, {"FEATURE", ""}, {"POOL_LIST", ""}}},
        {"a host the configuration does not name", "elsewhere", {{"MAX_STARTERS", ""}, {"SPEED", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> got = settingsOf(cfg, keys, c.me);
        // The lists in any order.
        for (const char* list : {"SCHEDD_LIST", "MACHINE_LIST"}) {
            // Splitting, sorting and joining again gives one spelling to compare, so "w2,s1" and
            // "s1,w2" both become "s1,w2".
            std::vector<std::string> names = splitMachineList(got[list]);
            std::sort(names.begin(), names.end());
            std::string joined;
            for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
            got[list] = joined;
        }
        std::map<std::string, std::string> want = common;
        // A case's own entries are laid over the common ones. Keys that neither names are not
        // checked, so the SPEED of w2 could change unnoticed.
        for (const auto& [k, v] : c.want) want[k] = v;
        for (const auto& [k, v] : want) {
            SCOPED_TRACE(k);
            // Absence is tested with count, since got[k] would insert the key and make a missing
            // setting look like an empty one.
            if (v.empty())
                EXPECT_EQ(got.count(k), 0u);
            else
                EXPECT_EQ(got[k], v);
        }
    }
    // Without schedds, machines or BIN in the configuration, none are set:
    // the startd's own defaults and its refusal to run without a schedd
    // list stay as they are.
    std::map<std::string, std::string> bare = settingsOf("tq_cluster: type = cluster\n", {}, "w1");
    // No SPEED either: w1 has no stanza in this text, so the default of 1 does not apply.
    EXPECT_TRUE(bare.empty());
}

} // namespace
