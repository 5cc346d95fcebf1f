// The workload statistics of one startd: what the machine's running step
// (or its running steps, when the query names none) uses of the CPU and
// of the memory.  The first entry of a workload query's answer.
//
// On the wire it is a plain record of type 430 with one item per field;
// every field is sent, a reader keeps 0 for a field it did not get.
#pragma once

#include <span>

#include "tqrapi/job/JobFields.h"

class WlmStat : public TqTableRecord<WlmStat, TQ_TYPE_WLM_STAT> {
public:
    static WlmStat* createNew() { return new WlmStat; }
    static std::span<const TqField<WlmStat>> fieldTable();
    // Registers the record's maker with the object factory (once is
    // enough; again does no harm).
    static void registerAllocator();

    int cpu_snapshot = 0;                  // percent of one CPU
    long long cpu_total = 0;               // CPU time, milliseconds
    int real_memory_snapshot = 0;          // resident memory, KiB
    long long real_memory_high_water = 0;  // the most resident memory, KiB
    long long virtual_memory_snapshot = 0; // virtual memory, KiB
    long long virtual_memory_high_water = 0;
    int large_page_snapshot = 0; // huge pages in use, KiB
};
