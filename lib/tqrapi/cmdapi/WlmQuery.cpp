// The workload query's exchange with one startd.
#include <string>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/TqConfig.h"
#include "tqrapi/cmdapi/QueryWire.h"
#include "tqrapi/cmdapi/WlmStat.h"
#include "tqrapi/cmdapi/WlmWire.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

// Sends the query parameters to one host's startd and reads its answer over a connection made for
// this call. The result tells a connection that never came about from an exchange that broke off
// later, with the reason in *why.
TqWlmExchange tq_wlm_exchange(QueryParms* parms, const std::string& host, int connectMs, int ioMs,
                              std::vector<Element*>* objects, int* ending, std::string* why) {
    // Emptied first, so an early return leaves no objects of a previous exchange.
    objects->clear();
    if (host.empty()) {
        *why = "no host was named";
        return TQ_WLM_NO_CONNECTION;
    }
    auto get = [](const std::string& k) { return TqConfig::clusterValue(k); };
    // The cluster's configured port is used, with the built-in default as fallback.
    const int port = tq_lookup_port(get, "STARTD_STREAM_PORT", TQ_STARTD_DEFAULT_PORT);
    const int fd = tqsock::connectInet(host.c_str(), port, TQ_SOCK_STREAM, connectMs, why);
    if (fd < 0) return TQ_WLM_NO_CONNECTION;
    TqStream* s = tqwire::openStream(fd);
    if (!s) {
        *why = "the connection cannot be used";
        return TQ_WLM_NO_CONNECTION;
    }
    // Set before the first write, so the limit covers the request as well as the answer.
    tqwire::setTimeoutMs(*s, ioMs);
    WlmStat::registerAllocator();
    Element* p = parms;
    int ok =
        tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_STARTD, TQ_QUERY_WLM_CODE), TQ_PROTOCOL_CURRENT) &&
        tq_route_item(*s, p) && tqwire::endRecord(*s);
    // The answer is read only when the whole request went out.
    if (ok)
        ok = tq_read_routed_answer(*s, TQ_ROUTE_STARTD_WLM_ANSWER, TQ_TYPE_WLM_STAT, objects, ending,
                                   TQ_WLM_MAX_OBJECTS);
    // Closed before the outcome is looked at, so success and failure both release the connection.
    tqwire::closeStream(s);
    if (!ok) {
        *why = "the answer broke off or could not be read";
        return TQ_WLM_BROKEN;
    }
    return TQ_WLM_DONE;
}
