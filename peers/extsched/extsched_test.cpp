// The external scheduler stand-in's first fit and the machine specs of a
// script's step start.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "peers/extsched/ExtRequests.h"

// Machines in name order, a slot each time; a step that does not fit takes
// nothing; a freed slot is taken again.
TEST(ExtFirstFit, TakesTheFirstFreeSlotsInNameOrder) {
    // False marks a free slot. The map sorts its keys, so n1 is tried before n2 although the
    // literal lists n2 first.
    std::map<std::string, std::vector<bool>> slots = {{"n2", {false, false}}, {"n1", {false}}};
    std::vector<ExtMachine> chosen;
    std::vector<std::pair<std::string, int>> held;
    struct Case {
        const char* what;
        int machines, tasks;
        bool fits;
        std::string rendered;
    } cases[] = {
        {"a serial step takes n1", 1, 1, true, "[n1:1{0=0}]"},
        {"the next takes n2's first slot", 1, 1, true, "[n2:1{0=0}]"},
        {"a step of two machines does not fit on one", 2, 2, false, "[]"},
        {"a step of one machine with two tasks takes n2's second slot", 1, 2, true, "[n2:2{0=1,1=1}]"},
        {"nothing is left", 1, 1, false, "[]"},
    };
    // The cases share slots, so each depends on the ones before it and their order matters: after
    // the fourth row all three slots are taken. A refused step must also leave chosen empty, which
    // the "[]" rows check.
    for (const Case& c : cases) {
        EXPECT_EQ(extFirstFit(slots, c.machines, c.tasks, &chosen, &held), c.fits) << c.what;
        EXPECT_EQ(extRenderMachines(chosen), c.rendered) << c.what;
    }
    slots["n1"][0] = false;
    slots["n2"][0] = false;
    EXPECT_TRUE(extFirstFit(slots, 2, 1, &chosen, &held));
    EXPECT_EQ(extRenderMachines(chosen), "[n1:1{0=0},n2:1{1=0}]");
    // The size is 2 although earlier calls took slots too, so held must describe the last call
    // alone and not grow from call to call.
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[1], std::make_pair(std::string("n2"), 0));
}

// A missing count renders as 0 and a task may have an empty list, but the name is required.
TEST(ExtMachineSpec, ParsesNameCountAndTasks) {
    struct Case {
        const char* text;
        bool ok;
        std::string rendered;
    } cases[] = {
        {"n1", true, "[n1:0{}]"},
        {"n1:2", true, "[n1:2{}]"},
        {"n1:2:0=3+4,1=5", true, "[n1:2{0=3+4,1=5}]"},
        {"n1:1:7=", true, "[n1:1{7=}]"},
        {"", false, ""},
        {":1", false, ""},
        {"n1:x", false, ""},
        {"n1:1:0", false, ""},
        {"n1:1:a=1", false, ""},
        {"n1:1:0=1+b", false, ""},
    };
    for (const Case& c : cases) {
        ExtMachine m;
        EXPECT_EQ(extParseMachine(c.text, &m), c.ok) << c.text;
        // After a refused text the content of m is not checked.
        if (c.ok) {
            EXPECT_EQ(extRenderMachines({m}), c.rendered) << c.text;
        }
    }
}
