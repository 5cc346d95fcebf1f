/*
 * Checks the TqMachine record in two parts: first how its setters store values and mark change
 * bits, then how those bits steer what is sent. A setter marks its field when the value differs,
 * an update route encodes the marked fields and clears their bits, and the receiver stores them
 * through a TqMachineRecord around its own machine, which marks in turn what differed there. Other
 * routes carry the whole record and leave the bits alone. The remaining tests cover step lists,
 * re-initialisation, machine status and adapters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqtypes.h"

namespace {

// A record that holds a reference of its own, as the index would.
struct Held {
    // Constructor and destructor pair the reference, so it is given back even when a failing
    // ASSERT leaves the test early. A Held must not be copied, as each copy would release the same
    // single reference.
    Held() : m(new TqMachine("node1")) { m->get_ref("test"); }
    ~Held() { m->rel_ref("test"); }
    TqMachine* m;
};

// One row of the table below. The value stored by `first` must differ from the field's initial
// value, or no bit would be set; `other` need only differ from `first`, so it may go back to the
// initial value.
struct Setter {
    const char* what;
    int spec;
    std::function<void(TqMachine&)> first; // stores a value
    std::function<void(TqMachine&)> same;  // the same value again
    std::function<void(TqMachine&)> other; // another value
};

TEST(TqMachineTest, EverySetterMarksItsFieldOnlyOnAChange) {
    // The 64-bit rows change only the upper half of the number. Large page size, for instance,
    // goes from 2^21 to 2^21 + 2^40, whose low 32 bits are equal, so a comparison cut to 32 bits
    // would miss the change.
    const Setter setters[] = {
        {"architecture", TQS_MachineArchitecture, [](TqMachine& m) { m.set_architecture("x86_64"); },
         [](TqMachine& m) { m.set_architecture("x86_64"); }, [](TqMachine& m) { m.set_architecture("aarch64"); }},
        {"custom metric", TQS_MachineCustomMetric, [](TqMachine& m) { m.set_custom_metric(7); },
         [](TqMachine& m) { m.set_custom_metric(7); }, [](TqMachine& m) { m.set_custom_metric(8); }},
        {"disk", TQS_MachineDisk, [](TqMachine& m) { m.set_disk(1LL << 40); },
         [](TqMachine& m) { m.set_disk(1LL << 40); },
         // Only the high half differs: both halves are compared.
         [](TqMachine& m) { m.set_disk((1LL << 40) + (1LL << 33)); }},
        {"keyboard idle", TQS_MachineKeyboardIdle, [](TqMachine& m) { m.set_keyboard_idle(5); },
         [](TqMachine& m) { m.set_keyboard_idle(5); }, [](TqMachine& m) { m.set_keyboard_idle(6); }},
        {"load average", TQS_MachineLoadAverage, [](TqMachine& m) { m.set_load_average(0.5); },
         [](TqMachine& m) { m.set_load_average(0.5); }, [](TqMachine& m) { m.set_load_average(0.25); }},
        {"tmp", TQS_MachineTmp, [](TqMachine& m) { m.set_tmp(3); }, [](TqMachine& m) { m.set_tmp(3); },
         [](TqMachine& m) { m.set_tmp(4); }},
        {"master node exclusive", TQS_MachineMasterNodeExclusive, [](TqMachine& m) { m.set_master_node_exclusive(1); },
         [](TqMachine& m) { m.set_master_node_exclusive(1); }, [](TqMachine& m) { m.set_master_node_exclusive(0); }},
        {"opsys", TQS_MachineOpsys, [](TqMachine& m) { m.set_opsys("Linux"); },
         [](TqMachine& m) { m.set_opsys("Linux"); }, [](TqMachine& m) { m.set_opsys("linux"); }},
        {"startd configtime", TQS_MachineStartdConfigtime, [](TqMachine& m) { m.set_startd_configtime(9); },
         [](TqMachine& m) { m.set_startd_configtime(9); }, [](TqMachine& m) { m.set_startd_configtime(10); }},
        {"startd running", TQS_MachineStartdRunning, [](TqMachine& m) { m.set_startd_running(1); },
         [](TqMachine& m) { m.set_startd_running(1); }, [](TqMachine& m) { m.set_startd_running(2); }},
        {"startd enteredstate", TQS_MachineStartdEnteredstate, [](TqMachine& m) { m.set_startd_enteredstate(4); },
         [](TqMachine& m) { m.set_startd_enteredstate(4); }, [](TqMachine& m) { m.set_startd_enteredstate(5); }},
        {"startd state", TQS_MachineStartdState, [](TqMachine& m) { m.set_startd_state("Idle"); },
         [](TqMachine& m) { m.set_startd_state("Idle"); }, [](TqMachine& m) { m.set_startd_state("Busy"); }},
        {"pages paged in", TQS_MachinePagesPagedIn, [](TqMachine& m) { m.set_pages_paged_in(1); },
         [](TqMachine& m) { m.set_pages_paged_in(1); }, [](TqMachine& m) { m.set_pages_paged_in(2); }},
        {"pages paged out", TQS_MachinePagesPagedOut, [](TqMachine& m) { m.set_pages_paged_out(1); },
         [](TqMachine& m) { m.set_pages_paged_out(1); }, [](TqMachine& m) { m.set_pages_paged_out(2); }},
        {"pages freed", TQS_MachinePagesFreed, [](TqMachine& m) { m.set_pages_freed(1); },
         [](TqMachine& m) { m.set_pages_freed(1); }, [](TqMachine& m) { m.set_pages_freed(2); }},
        {"pages scanned", TQS_MachinePagesScanned, [](TqMachine& m) { m.set_pages_scanned(1); },
         [](TqMachine& m) { m.set_pages_scanned(1); }, [](TqMachine& m) { m.set_pages_scanned(2); }},
        {"free real memory", TQS_MachineFreeRealMemory, [](TqMachine& m) { m.set_free_real_memory(1); },
         [](TqMachine& m) { m.set_free_real_memory(1); }, [](TqMachine& m) { m.set_free_real_memory(2); }},
        {"hierarchical level delay", TQS_MachineHierLevelDelay,
         [](TqMachine& m) { m.set_hierarchical_level_delay(1.5); },
         [](TqMachine& m) { m.set_hierarchical_level_delay(1.5); },
         [](TqMachine& m) { m.set_hierarchical_level_delay(2.5); }},
        {"large page free", TQS_MachineLargePageFree, [](TqMachine& m) { m.set_large_page_free(1); },
         [](TqMachine& m) { m.set_large_page_free(1); }, [](TqMachine& m) { m.set_large_page_free(2); }},
        {"startd microsec time", TQS_MachineStartdMicrosecTime, [](TqMachine& m) { m.set_startd_microsec_time(1); },
         [](TqMachine& m) { m.set_startd_microsec_time(1); }, [](TqMachine& m) { m.set_startd_microsec_time(2); }},
        {"machine speed", TQS_MachineSpeed, [](TqMachine& m) { m.set_machine_speed(2.0); },
         [](TqMachine& m) { m.set_machine_speed(2.0); }, [](TqMachine& m) { m.set_machine_speed(2.5); }},
        {"feature list", TQS_MachineFeatureList,
         [](TqMachine& m) {
             m.set_feature_list({"gpu", "ssd"});
         },
         [](TqMachine& m) {
             m.set_feature_list({"gpu", "ssd"});
         },
         // The same names in another order are another list.
         [](TqMachine& m) {
             m.set_feature_list({"ssd", "gpu"});
         }},
        {"pool list", TQS_MachinePoolList,
         [](TqMachine& m) {
             m.set_pool_list({1, 4});
         },
         [](TqMachine& m) {
             m.set_pool_list({1, 4});
         },
         [](TqMachine& m) { m.set_pool_list({1}); }},
        {"cpus", TQS_MachineCpus, [](TqMachine& m) { m.set_cpus(16); }, [](TqMachine& m) { m.set_cpus(16); },
         [](TqMachine& m) { m.set_cpus(8); }},
        {"large page size", TQS_MachineLargePageSize, [](TqMachine& m) { m.set_large_page_size(1LL << 21); },
         [](TqMachine& m) { m.set_large_page_size(1LL << 21); },
         [](TqMachine& m) { m.set_large_page_size((1LL << 21) + (1LL << 40)); }},
        {"large page count", TQS_MachineLargePageCount, [](TqMachine& m) { m.set_large_page_count(4); },
         [](TqMachine& m) { m.set_large_page_count(4); }, [](TqMachine& m) { m.set_large_page_count(5); }},
        {"large page real memory", TQS_MachineLargePageRealMemory,
         [](TqMachine& m) { m.set_large_page_real_memory(8); }, [](TqMachine& m) { m.set_large_page_real_memory(8); },
         [](TqMachine& m) { m.set_large_page_real_memory(9); }},
        {"total real memory", TQS_MachineTotalRealMemory, [](TqMachine& m) { m.set_total_real_memory(64000); },
         [](TqMachine& m) { m.set_total_real_memory(64000); }, [](TqMachine& m) { m.set_total_real_memory(32000); }},
        {"real memory", TQS_MachineRealMemory, [](TqMachine& m) { m.set_real_memory(60000); },
         [](TqMachine& m) { m.set_real_memory(60000); }, [](TqMachine& m) { m.set_real_memory(1); }},
        {"subnet", TQS_MachineSubnet, [](TqMachine& m) { m.set_subnet("10.0.0.0"); },
         [](TqMachine& m) { m.set_subnet("10.0.0.0"); }, [](TqMachine& m) { m.set_subnet("10.0.1.0"); }},
        {"swap space", TQS_MachineSwapSpace, [](TqMachine& m) { m.set_swap_space(1); },
         [](TqMachine& m) { m.set_swap_space(1); }, [](TqMachine& m) { m.set_swap_space(2); }},
        {"current run policy", TQS_MachineCurrentRunpolicy, [](TqMachine& m) { m.setCurrentRunpolicy("share"); },
         [](TqMachine& m) {
             m.setCurrentRunpolicy("share");
             m.addCurrentRunpolicy("share"); // held already: no change
         },
         [](TqMachine& m) { m.addCurrentRunpolicy("exclusive"); }},
    };
    // Each row gets a fresh record, so bits and values from an earlier row cannot hide a setter
    // that marks nothing or marks a neighbour's field.
    for (const Setter& s : setters) {
        Held h;
        TqMachine& m = *h.m;
        s.first(m);
        ASSERT_TRUE(m.isChanged(s.spec)) << s.what;
        EXPECT_EQ(m.changeBits().count(), 1) << s.what; // its own bit and no other
        // Cleared by hand so that the next count shows only what the repeated store did. The
        // stored value stays, which is what makes the repeat a non-change.
        m.changeBits().reset();
        s.same(m);
        EXPECT_EQ(m.changeBits().count(), 0) << s.what << ": the same value marked the field";
        s.other(m);
        EXPECT_TRUE(m.isChanged(s.spec)) << s.what;
        EXPECT_EQ(m.changeBits().count(), 1) << s.what;
    }
}

TEST(TqMachineTest, StoredValuesAndTheirSpecialCases) {
    Held h;
    TqMachine& m = *h.m;
    // The delay: not above 0.0 is stored as 0.0, which is the initial value.
    m.set_hierarchical_level_delay(-2.5);
    // -2.5 becomes 0.0 before the comparison with the stored 0.0, so nothing differs and no bit is
    // set.
    EXPECT_EQ(m.hierarchicalLevelDelay(), 0.0);
    EXPECT_EQ(m.changeBits().count(), 0);
    // Comparisons with NaN are false, so NaN is not above 0.0 either and ends up as 0.0 like the
    // negative delay.
    m.set_hierarchical_level_delay(std::nan(""));
    EXPECT_EQ(m.hierarchicalLevelDelay(), 0.0);
    EXPECT_EQ(m.changeBits().count(), 0);
    // A load average that is not a number never equals the stored one.
    m.set_load_average(std::nan(""));
    // Needs isnan, because EXPECT_EQ would fail for NaN even against itself.
    EXPECT_TRUE(std::isnan(m.loadAverage()));
    EXPECT_TRUE(m.isChanged(TQS_MachineLoadAverage));
    // Without this reset the bit left from the first store would satisfy the last check, whether
    // or not the second store marked the field.
    m.changeBits().reset();
    m.set_load_average(std::nan(""));
    EXPECT_TRUE(m.isChanged(TQS_MachineLoadAverage));
    m.set_keyboard_idle(5);
    m.set_disk(1LL << 40);
    m.set_opsys("Linux");
    EXPECT_EQ(m.keyboardIdle(), 5);
    EXPECT_EQ(m.disk(), 1LL << 40);
    EXPECT_EQ(m.opsys(), "Linux");
}

TEST(TqMachineTest, FieldsOutsideTheVectorAreStoredWithoutABit) {
    // A record whose bit vector is too small for its fields, as a subclass may set it up. The
    // index of a field is its number less the base less 1, so with base 25005 the 40 bits stand
    // for 25006 to 25045.
    struct Narrow : TqMachine {
        Narrow() : TqMachine("n") {
            changeBits().resize(40); // covers 25001..25040
            setChangeBase(25005);    // architecture (25006) is index 0
        }
    };
    // Held makes plain TqMachine records only, so this test takes and releases its reference
    // itself.
    auto* m = new Narrow;
    m->get_ref("test");
    m->set_architecture("x86_64");
    EXPECT_TRUE(m->changeBits().test(0));
    m->set_opsys("Linux"); // 25054 - 25005 - 1 = 48: outside
    EXPECT_EQ(m->opsys(), "Linux");
    m->set_startd_microsec_time(3);
    // Still only the architecture bit: both later stores fell outside the vector, and neither grew
    // it nor touched another bit.
    EXPECT_EQ(m->changeBits().count(), 1);
    // Below the base: a negative index.
    m->markChanged(25001);
    // 25001 - 25005 - 1 = -5, which has to be ignored just like an index past the end.
    EXPECT_EQ(m->changeBits().count(), 1);
    m->rel_ref("test");
}

TEST(TqMachineTest, StepListsHeartbeatAndReInit) {
    Held h;
    TqMachine& m = *h.m;
    m.append_step("a.1.0");
    std::vector<std::string> more{"b.1.0", "b.1.1"};
    m.append_step_list(more);
    // Appending keeps what is there and the order of arrival, for a single step as for a list.
    EXPECT_EQ(m.stepList(), (std::vector<std::string>{"a.1.0", "b.1.0", "b.1.1"}));
    // Setting replaces the whole list, where appending would have left a.1.0 in front; a null
    // pointer stands for an empty list.
    m.set_step_list(&more);
    EXPECT_EQ(m.stepList(), more);
    m.set_step_list(nullptr);
    EXPECT_TRUE(m.stepList().empty());

    m.setMachineHeartbeatStatusValue(HB_STATUS_DOWN);
    EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_STATUS_DOWN);
    // The count also covers the step list calls above: none of them marked a field either.
    EXPECT_EQ(m.changeBits().count(), 0); // no change bit for the heartbeat

    EXPECT_EQ(m.reInit(), 0); // neither hybrid nor defaults: no init
    // Claims to have defaults, which is enough for reInit to call init. The overridden init only
    // notes its argument, showing that reInit passes the record's own name and answers 1.
    struct WithDefaults : TqMachine {
        WithDefaults() : TqMachine("d") {}
        bool default_is_initialized() const override { return true; }
        void init(const string& n) override { initedWith = n.c_str(); }
        std::string initedWith;
    };
    auto* d = new WithDefaults;
    d->get_ref("test");
    EXPECT_EQ(d->reInit(), 1);
    EXPECT_EQ(d->initedWith, "d");
    d->rel_ref("test");
    EXPECT_EQ(m.type(), 17);
    EXPECT_EQ(m.sub_type(), 6);
    EXPECT_STREQ(m.type_name(), "TqMachine");
}

} // namespace

// ---- the machine encoding -----------------------------------------------------
namespace {

constexpr unsigned kStartdInfoToRm = 0x4C000014u; // startd to the resource manager
constexpr unsigned kScheddInfoToCm = 0x23000013u; // schedd to the central manager
constexpr unsigned kQueryAnswer = 0x3100001Fu;    // not an update route

// Owns the bytes that an encode leaves in d and frees them with free(), which accepts the null
// pointer of an unused buffer. Pass it by reference: a copy would free the same bytes again.
struct Buffer {
    datum d{nullptr, 0};
    ~Buffer() { free(d.dptr); }
};

// Encodes the record under the route word; the bytes land in *out.
bool encode_record(TqMachine* m, unsigned route, Buffer* out) {
    TqMachineRecord rec(m);
    TqStream s(&out->d, XDR_ENCODE);
    // Has to come before the item is routed, since the route word decides whether all fields or
    // only the changed ones are written, and whether the bits are cleared.
    s.setRouteFlag(route);
    Element* e = &rec;
    // The flush runs only after the item was written without error, and the encode counts as done
    // only if both succeed.
    return tq_route_item(s, e) && s.xdrbuf_flush();
}

// Decodes a buffer into `into` (a fresh record made by the factory when
// null); the decoded record, or null on failure.
TqMachineRecord* decode_record(const Buffer& in, TqMachineRecord* into) {
    // A copy of the pointer and size, so the stream cannot alter what ~Buffer frees later. The
    // bytes themselves are shared, and one buffer can be decoded several times.
    datum d = in.d;
    TqStream s(&d, XDR_DECODE);
    Element* e = into;
    if (!Element::route_decode(s, e)) {
        // The decoder may have made an element before it failed; that one is released here. A
        // record passed in by the caller stays the caller's, and in these tests it lives on the
        // stack.
        if (e && e != into) tq_release_element(e);
        return nullptr;
    }
    // Gives null as well when the bytes decoded to an element of another type.
    return dynamic_cast<TqMachineRecord*>(e);
}

// Sets only part of the fields, leaving the rest at their initial values. The disk size and the
// free memory both exceed 32 bits, so a value cut short on the wire would show.
void fill(TqMachine& m) {
    m.set_architecture("x86_64");
    m.set_opsys("Linux");
    m.set_startd_state("Idle");
    m.set_disk(1LL << 40);
    m.set_free_real_memory(123456789012LL);
    m.set_load_average(0.75);
    m.set_keyboard_idle(42);
    m.set_hierarchical_level_delay(2.5);
}

// Every field with a value of its own, so that two fields swapped on the
// wire show.
void fill_all(TqMachine& m) {
    // Starts from the common values, then gives the remaining number fields values that differ
    // from each other: if tmp and custom metric changed places, the reader would see 12 and 11
    // instead of 11 and 12.
    fill(m);
    m.set_custom_metric(11);
    m.set_tmp(12);
    m.set_master_node_exclusive(13);
    m.set_startd_configtime(14);
    m.set_startd_running(15);
    m.set_startd_enteredstate(16);
    m.set_pages_paged_in(17);
    m.set_pages_paged_out(18);
    m.set_pages_freed(19);
    m.set_pages_scanned(20);
    m.set_large_page_free(21);
    m.set_startd_microsec_time(22);
    // What the startd reports of the hardware.
    m.set_cpus(23);
    m.set_machine_speed(1.5);
    m.set_real_memory(24);
    m.set_subnet("10.1.2.0");
    // The blank in the second name shows that the list is not split at spaces on the way.
    m.set_feature_list({"gpu", "fast disk"});
    // Unsorted on purpose of the check, since the order must survive, and 40000 does not fit a
    // signed 16-bit number.
    m.set_pool_list({3, 1, 40000});
    m.set_swap_space(25);
    m.set_large_page_size(1LL << 21);
    m.set_large_page_count(26);
    m.set_large_page_real_memory(27);
    m.set_total_real_memory(1LL << 36);
}

TEST(TqMachineEncodingTest, FullRouteCarriesTheWholeRecordAndKeepsTheBits) {
    // The decode below gets no record to fill and relies on the factory, so the type has to be
    // registered first. Each encoding test does this itself and can therefore run alone.
    TqMachineRecord::registerAllocator();
    Held src;
    fill_all(*src.m);
    Buffer b;
    ASSERT_TRUE(encode_record(src.m, kQueryAnswer, &b));
    // Not an update: the bits stay for the next report.
    EXPECT_TRUE(src.m->isChanged(TQS_MachineArchitecture));

    TqMachineRecord* got = decode_record(b, nullptr);
    ASSERT_NE(got, nullptr);
    // The decoded record now belongs to the test, which takes a reference and drops it at the end,
    // after the last use of the machine inside.
    got->get_ref("test");
    TqMachine* m = got->machine();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->name().c_str()), "node1");
    EXPECT_EQ(m->architecture(), "x86_64");
    EXPECT_EQ(m->opsys(), "Linux");
    EXPECT_EQ(m->startdState(), "Idle");
    EXPECT_EQ(m->disk(), 1LL << 40);
    EXPECT_EQ(m->freeRealMemory(), 123456789012LL);
    EXPECT_DOUBLE_EQ(m->loadAverage(), 0.75);
    EXPECT_EQ(m->keyboardIdle(), 42);
    EXPECT_DOUBLE_EQ(m->hierarchicalLevelDelay(), 2.5);
    // Compared as one list in the order of fill_all, so a failure prints all twelve values and a
    // swapped pair is easy to spot.
    EXPECT_EQ(
        (std::vector<long long>{m->customMetric(), m->tmp(), m->masterNodeExclusive(), m->startdConfigtime(),
                                m->startdRunning(), m->startdEnteredstate(), m->pagesPagedIn(), m->pagesPagedOut(),
                                m->pagesFreed(), m->pagesScanned(), m->largePageFree(), m->startdMicrosecTime()}),
        (std::vector<long long>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}));
    EXPECT_EQ((std::vector<long long>{m->get_cpus(), m->get_real_memory(), m->get_swap_space(),
                                      m->get_large_page_size(), m->get_large_page_count(),
                                      m->get_large_page_real_memory(), m->get_total_real_memory()}),
              (std::vector<long long>{23, 24, 25, 1LL << 21, 26, 27, 1LL << 36}));
    EXPECT_DOUBLE_EQ(m->get_machine_speed(), 1.5);
    EXPECT_EQ(m->get_subnet(), "10.1.2.0");
    EXPECT_EQ(m->get_feature_list(), (std::vector<std::string>{"gpu", "fast disk"}));
    EXPECT_EQ(m->get_pool_list(), (std::vector<int>{3, 1, 40000}));
    // The receiver's record answers its name as the request filters ask it.
    Element* n = got->fetch("name");
    ASSERT_NE(n, nullptr);
    string name;
    n->to_string(name);
    // The fetched element is the caller's to give back, once its text has been written to name.
    n->deallocate();
    EXPECT_EQ(std::string(name.c_str()), "node1");
    got->rel_ref("test");
}

TEST(TqMachineEncodingTest, UpdateRoutesSendOnlyChangedFieldsAndClearThem) {
    TqMachineRecord::registerAllocator();
    // All three words have to behave as update routes; every pass starts with new records, so no
    // cleared bit carries over.
    for (unsigned route : {kStartdInfoToRm, kScheddInfoToCm, 0xBC000014u}) {
        SCOPED_TRACE(route);
        Held src;
        fill(*src.m);
        Buffer first;
        ASSERT_TRUE(encode_record(src.m, route, &first));
        // Encoding on an update route clears the bits of what it wrote, so the next update does
        // not send these values again unless they change.
        for (int spec : {TQS_MachineArchitecture, TQS_MachineOpsys, TQS_MachineDisk, TQS_MachineLoadAverage})
            EXPECT_FALSE(src.m->isChanged(spec)) << spec;

        // The receiver holds an older report of the same machine.
        Held dst;
        // Architecture equals what node1 will report while opsys and disk differ, so both outcomes
        // of the receiver's comparison are covered.
        dst.m->set_architecture("x86_64");
        dst.m->set_opsys("AIX");
        dst.m->set_disk(5);
        // Drops the marks of the three stores above; bits seen after the decode then come from the
        // decode alone.
        dst.m->changeBits().reset();
        // Wraps the existing machine, so the decoded fields go straight into dst.m. The decoder
        // must return this same record and not a new one.
        TqMachineRecord into(dst.m);
        ASSERT_EQ(decode_record(first, &into), &into);
        EXPECT_EQ(dst.m->opsys(), "Linux");
        EXPECT_EQ(dst.m->disk(), 1LL << 40);
        // Only what differed is marked on the receiver.
        EXPECT_FALSE(dst.m->isChanged(TQS_MachineArchitecture));
        EXPECT_TRUE(dst.m->isChanged(TQS_MachineOpsys));

        // The next update carries the name and the one field changed since;
        // the receiver's other values stay.
        src.m->set_opsys("Linux");
        src.m->set_keyboard_idle(7);
        Buffer second;
        ASSERT_TRUE(encode_record(src.m, route, &second));
        Buffer full;
        // The same record on a full route serves as the yardstick for size. The bound of a third
        // leaves room for the name and the framing that an update still carries.
        ASSERT_TRUE(encode_record(src.m, kQueryAnswer, &full));
        EXPECT_LT(second.d.dsize, full.d.dsize / 3);
        // Differs from the sender's 0.75 so that an unchanged load average sent by mistake would
        // overwrite it and be noticed.
        dst.m->set_load_average(9.0);
        ASSERT_EQ(decode_record(second, &into), &into);
        EXPECT_EQ(dst.m->keyboardIdle(), 7);
        EXPECT_DOUBLE_EQ(dst.m->loadAverage(), 9.0);
    }
}

TEST(TqMachineEncodingTest, AReportOfAnotherMachineOrAForeignValueIsRefused) {
    TqMachineRecord::registerAllocator();
    Held src;
    fill(*src.m);
    Buffer b;
    ASSERT_TRUE(encode_record(src.m, kQueryAnswer, &b));
    // A record of another machine does not take node1's report.
    TqMachine* other = new TqMachine("node2");
    other->get_ref("test");
    {
        // The report names node1 but the record is node2, so the decode fails, and the empty
        // architecture shows that no field was stored before the refusal. The inner scope ends the
        // wrapper before the machine is released.
        TqMachineRecord into(other);
        EXPECT_EQ(decode_record(b, &into), nullptr);
        EXPECT_EQ(other->architecture(), "");
    }
    other->rel_ref("test");
    // A field of the wrong kind (a string where the disk size goes) fails
    // the record.
    TqMachine* liar = new TqMachine("node3");
    liar->get_ref("test");
    Buffer bad;
    {
        TqMachineRecord rec(liar);
        TqStream s(&bad.d, XDR_ENCODE);
        // Written by hand, since the setters could not produce it: a type, then pairs of field
        // number and value, closed by 0. The name is well formed, so the refusal comes from the
        // text under the disk number.
        int type = 6, nameId = TQS_MachineName, diskId = TQS_MachineDisk, end = 0;
        string n("node3"), v("lots");
        Element* ne = new StringElement(n);
        Element* ve = new StringElement(v);
        ASSERT_TRUE(tq_route_item(s, type) && tq_route_item(s, nameId) && tq_route_item(s, ne) &&
                    tq_route_item(s, diskId) && tq_route_item(s, ve) && tq_route_item(s, end) && s.xdrbuf_flush());
        ne->deallocate();
        ve->deallocate();
    }
    EXPECT_EQ(decode_record(bad, nullptr), nullptr);
    liar->rel_ref("test");
}

TEST(TqMachineEncodingTest, OnlyTheLocalMachineKeepsTheLocalFieldsMarked) {
    // This test has no fixture to restore the hook, so it saves it here and puts it back at the
    // end.
    Machine::AllocFcn saved = Machine::_allocFcn;
    Machine::_allocFcn = [](const char* n) -> Machine* { return new TqMachine(n); };
    auto* a = dynamic_cast<TqMachine*>(Machine::get_machine("lcb-a"));
    auto* b = dynamic_cast<TqMachine*>(Machine::get_machine("lcb-b"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::vector<int> fields{25034, TQS_MachineArchitecture, TQS_MachineOpsys, 25074, 25087};
    // Leaves each machine with one listed field already marked. The call below must therefore set
    // the missing bits on a and also take away b's opsys bit, not just leave b alone.
    a->set_architecture("x86_64");
    b->set_opsys("Linux");
    b->set_disk(3);
    // Only a is passed, yet b changes too, which is why both were made through the index and not
    // as separate records.
    tq_mark_local_changes(a, fields);
    for (int spec : fields) {
        EXPECT_TRUE(a->isChanged(spec)) << spec;
        EXPECT_FALSE(b->isChanged(spec)) << spec;
    }
    EXPECT_TRUE(b->isChanged(TQS_MachineDisk)); // other fields keep their bits
    // Emptied before the old hook returns, so no TqMachine made here is found by a later test; a
    // and b are not used after this.
    Machine::clearIndex();
    Machine::_allocFcn = saved;
}

// The machine's status follows its reports; only a change is answered, so
// that the caller acts once.
TEST(TqMachineTest, MachineStatusChangesOnlyWithTheReports) {
    Held h;
    TqMachine& m = *h.m;
    // The steps act on one record and build on each other, so their order matters: a heartbeat
    // that is down outweighs the stored state "Busy", and a state of "Down" outweighs a heartbeat
    // that is up.
    struct Step {
        const char* what;
        std::function<void(TqMachine&)> report;
        TqMachine::MachineStatus status;
        int changed;
    } steps[] = {
        {"nothing reported", [](TqMachine&) {}, TqMachine::MACHINE_STATUS_UNKNOWN, 0},
        {"a startd state", [](TqMachine& m) { m.set_startd_state("Idle"); }, TqMachine::MACHINE_STATUS_UP, 1},
        {"the same again", [](TqMachine& m) { m.set_startd_state("Busy"); }, TqMachine::MACHINE_STATUS_UP, 0},
        {"heartbeat down", [](TqMachine& m) { m.setMachineHeartbeatStatusValue(HB_STATUS_DOWN); },
         TqMachine::MACHINE_STATUS_DOWN, 1},
        {"heartbeat up", [](TqMachine& m) { m.setMachineHeartbeatStatusValue(HB_STATUS_UP); },
         TqMachine::MACHINE_STATUS_UP, 1},
        {"startd down", [](TqMachine& m) { m.set_startd_state("Down"); }, TqMachine::MACHINE_STATUS_DOWN, 1},
    };
    for (const Step& s : steps) {
        s.report(m);
        // Evaluated exactly once per step and before the status is read: a second call would find
        // nothing new and answer 0, hiding the change.
        EXPECT_EQ(m.evaluateMachineStatus(), s.changed) << s.what;
        EXPECT_EQ(m.machineStatus(), s.status) << s.what;
    }
}

TEST(TqMachineTest, AdaptersComeFromTheStanzaEachOnce) {
    Held h;
    TqMachine& m = *h.m;
    EXPECT_EQ(m.initAdapters(), 0);
    m.setConfigKeys({"ADAPTER_STANZAS"}, {"eth0, ib0 eth0\tib1"});
    // Comma, blank and tab all separate names. The value holds four, but eth0 comes twice and
    // counts once, which leaves three in the order of first appearance.
    EXPECT_EQ(m.initAdapters(), 3);
    EXPECT_EQ(m.adapters(), (std::vector<std::string>{"eth0", "ib0", "ib1"}));
    m.setConfigKeys({}, {});
    EXPECT_EQ(m.initAdapters(), 0); // a reread without the key leaves none
}

} // namespace
