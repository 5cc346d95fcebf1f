// Decodes arbitrary bytes as job model records under each route word: the
// readers must fail cleanly, never crash, leak or run away with memory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/stream/TqStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const unsigned routes[] = {0x26000000u, 0x27000000u, 0x23000019u, 0x2100001Fu, 0xC100001Fu, 0};
    if (size < 1) return 0;
    tq_job_model_init();
    unsigned route = routes[data[0] % (sizeof routes / sizeof routes[0])];
    std::vector<char> buf(data + 1, data + size);
    if (buf.empty()) buf.push_back(0);
    datum d{buf.data(), static_cast<int>(size - 1)};
    {
        // Any record, built from the type that arrives.
        TqStream s(&d, XDR_DECODE);
        s.setRouteFlag(route);
        Element* e = nullptr;
        Element::route_decode(s, e);
        tq_release_element(e);
    }
    {
        // Into an existing job, as the queue reads its records.
        TqStream s(&d, XDR_DECODE);
        s.setRouteFlag(route);
        Job* j = Job::allocate();
        j->get_ref("fuzz");
        Element* e = j;
        Element::route_decode(s, e);
        if (e != j) tq_release_element(e);
        j->rel_ref("fuzz");
    }
    return 0;
}
