#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/text/tqtypes.h"

namespace {

// A record that holds a reference of its own, as the index would.
struct Held {
  Held() : m(new TqMachine("node1")) { m->get_ref("test"); }
  ~Held() { m->rel_ref("test"); }
  TqMachine* m;
};

struct Setter {
  const char* what;
  int spec;
  std::function<void(TqMachine&)> first;   // stores a value
  std::function<void(TqMachine&)> same;    // the same value again
  std::function<void(TqMachine&)> other;   // another value
};

TEST(TqMachineTest, EverySetterMarksItsFieldOnlyOnAChange) {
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
      {"master node exclusive", TQS_MachineMasterNodeExclusive,
       [](TqMachine& m) { m.set_master_node_exclusive(1); }, [](TqMachine& m) { m.set_master_node_exclusive(1); },
       [](TqMachine& m) { m.set_master_node_exclusive(0); }},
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
  };
  for (const Setter& s : setters) {
    Held h;
    TqMachine& m = *h.m;
    s.first(m);
    ASSERT_TRUE(m.isChanged(s.spec)) << s.what;
    EXPECT_EQ(m.changeBits().count(), 1) << s.what;  // its own bit and no other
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
  EXPECT_EQ(m.hierarchicalLevelDelay(), 0.0);
  EXPECT_EQ(m.changeBits().count(), 0);
  m.set_hierarchical_level_delay(std::nan(""));
  EXPECT_EQ(m.hierarchicalLevelDelay(), 0.0);
  EXPECT_EQ(m.changeBits().count(), 0);
  // A load average that is not a number never equals the stored one.
  m.set_load_average(std::nan(""));
  EXPECT_TRUE(std::isnan(m.loadAverage()));
  EXPECT_TRUE(m.isChanged(TQS_MachineLoadAverage));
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
  struct Narrow : TqMachine {
    Narrow() : TqMachine("n") {
      changeBits().resize(40);   // covers 25001..25040
      setChangeBase(25005);      // architecture (25006) is index 0
    }
  };
  auto* m = new Narrow;
  m->get_ref("test");
  m->set_architecture("x86_64");
  EXPECT_TRUE(m->changeBits().test(0));
  m->set_opsys("Linux");  // 25054 - 25005 - 1 = 48: outside
  EXPECT_EQ(m->opsys(), "Linux");
  m->set_startd_microsec_time(3);
  EXPECT_EQ(m->changeBits().count(), 1);
  // Below the base: a negative index.
  m->markChanged(25001);
  EXPECT_EQ(m->changeBits().count(), 1);
  m->rel_ref("test");
}

TEST(TqMachineTest, StepListsHeartbeatAndReInit) {
  Held h;
  TqMachine& m = *h.m;
  m.append_step("a.1.0");
  std::vector<std::string> more{"b.1.0", "b.1.1"};
  m.append_step_list(more);
  EXPECT_EQ(m.stepList(), (std::vector<std::string>{"a.1.0", "b.1.0", "b.1.1"}));
  m.set_step_list(&more);
  EXPECT_EQ(m.stepList(), more);
  m.set_step_list(nullptr);
  EXPECT_TRUE(m.stepList().empty());

  m.setMachineHeartbeatStatusValue(HB_STATUS_DOWN);
  EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_STATUS_DOWN);
  EXPECT_EQ(m.changeBits().count(), 0);  // no change bit for the heartbeat

  EXPECT_EQ(m.reInit(), 0);  // neither hybrid nor defaults: no init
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

TEST(TqMachineTest, ClusterAttributeHoldsItsMachines) {
  Held h;
  auto* a = new TqClusterAttribute;
  a->get_ref("test");
  EXPECT_EQ(a->sub_type(), 76);
  a->addMachine(h.m, 2);
  EXPECT_EQ(h.m->display_ref(), 2);
  EXPECT_EQ(a->matches(nullptr), 0);
  EXPECT_EQ(a->enableRoute(), 1);
  Element* k = a->key();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type(), TQ_TYPE_INT);
  k->deallocate();
  a->rel_ref("test");
  EXPECT_EQ(h.m->display_ref(), 1);  // given back with the attribute
}

}  // namespace
