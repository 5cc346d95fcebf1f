// The central manager's reading of a HeartbeatStatus report: which machines
// are down, and that a report that is not whole changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "peers/lib/AutonomousCm.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// One machine of the report to encode. reportOf writes them in the order given, and the test
// expects the verdicts back in that same order.
struct Reported {
    const char* name;
    HeartbeatStatus_t machine;
    std::vector<int> interfaces; // heartbeat states of its usable interfaces
};

// Encodes the machine count, then each machine's name followed by its record. The caller owns the
// returned buffer and releases it with std::free.
datum reportOf(const std::vector<Reported>& machines) {
    datum d{nullptr, 0};
    TqStream s(&d, XDR_ENCODE);
    s.setRouteFlag(0xB30000CEu);
    int count = static_cast<int>(machines.size());
    EXPECT_TRUE(s.route(count));
    for (const Reported& r : machines) {
        auto* m = new TqMachine(r.name);
        // Held until the record is routed, because rec is built from m.
        m->get_ref("test");
        std::vector<TqAdapterInfo> list;
        int k = 0;
        for (int hb : r.interfaces) {
            TqAdapterInfo a;
            a.adapterName = "eth" + std::to_string(k);
            a.address = "10.0.0." + std::to_string(++k);
            a.netmask = "255.255.255.0";
            a.heartbeat = hb;
            list.push_back(a);
        }
        TqAdapterInfo unusable; // never counts
        unusable.address = "0.0.0.0";
        // Up on purpose: if it were counted, "alldown" would have a live interface and no longer
        // read as down.
        unusable.heartbeat = HB_STATUS_UP;
        list.push_back(unusable);
        m->setAdapterList(list);
        m->setMachineHeartbeatStatusValue(r.machine);
        string name(r.name);
        EXPECT_TRUE(s.route(name));
        TqMachineRecord rec(m);
        Element* e = &rec;
        EXPECT_TRUE(tq_route_item(s, e));
        m->rel_ref("test");
    }
    EXPECT_TRUE(s.xdrbuf_flush());
    return d;
}

TEST(CmHeartbeatReport, AMachineIsDownByItsStatusOrWhenAllItsUsableInterfacesAre) {
    datum d = reportOf({
        {"up", HB_STATUS_UP, {HB_STATUS_UP, HB_STATUS_DOWN}},
        {"statusdown", HB_STATUS_DOWN, {HB_STATUS_UP}},
        {"alldown", HB_STATUS_UP, {HB_STATUS_DOWN, HB_STATUS_DOWN}},
        {"unknown", HB_STATUS_UNKNOWN, {HB_STATUS_UNKNOWN}},
        {"nointerfaces", HB_STATUS_UNKNOWN, {}},
    });
    std::vector<std::pair<std::string, bool>> got;
    ASSERT_TRUE(cmHeartbeatReport(d, &got));
    // One live interface keeps "up" up, and unknown is not down. "nointerfaces" guards against an
    // empty set passing as all down.
    EXPECT_EQ(
        got, (std::vector<std::pair<std::string, bool>>{
                 {"up", false}, {"statusdown", true}, {"alldown", true}, {"unknown", false}, {"nointerfaces", false}}));
    // Cut anywhere: not whole, nothing taken.
    for (int cut : {d.dsize - 1, d.dsize / 2, 3, 0}) {
        std::vector<std::pair<std::string, bool>> none = {{"kept", true}};
        // Borrows d's buffer, so there is one free, after the loop. A cut of 3 ends inside the
        // four-byte XDR count.
        datum part{d.dptr, cut};
        EXPECT_FALSE(cmHeartbeatReport(part, &none)) << cut;
        EXPECT_EQ(none.size(), 1u);
    }
    std::free(d.dptr);
}

} // namespace
