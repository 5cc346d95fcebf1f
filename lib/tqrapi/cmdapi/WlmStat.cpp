#include "tqrapi/cmdapi/WlmStat.h"

#include "tqrapi/record/Context.h"

std::span<const TqField<WlmStat>> WlmStat::fieldTable() {
    static const TqField<WlmStat> t[] = {
        {TQS_WlmCpuSnapshot, RC_ALL, &WlmStat::cpu_snapshot},
        {TQS_WlmCpuTotal, RC_ALL, &WlmStat::cpu_total},
        {TQS_WlmRealSnapshot, RC_ALL, &WlmStat::real_memory_snapshot},
        {TQS_WlmRealHighWater, RC_ALL, &WlmStat::real_memory_high_water},
        {TQS_WlmVirtualSnapshot, RC_ALL, &WlmStat::virtual_memory_snapshot},
        {TQS_WlmVirtualHighWater, RC_ALL, &WlmStat::virtual_memory_high_water},
        {TQS_WlmLargePageSnapshot, RC_ALL, &WlmStat::large_page_snapshot},
    };
    return t;
}

void WlmStat::registerAllocator() {
    context_factory().add_context_allocator(TQ_TYPE_WLM_STAT, []() -> Context* { return new WlmStat; });
}
