// RemoteReturnCmd (136) from another cluster's schedd: return data for a
// command of this cluster that waits for them (tqsubmit of a job sent from
// here, a remote command's requester).  The admission of the row proved the
// sender a schedd of a configured remote cluster; the data are passed on
// only to a machine of this cluster, for a command of this cluster: a
// remote schedd cannot have this schedd connect to a host of its choosing.
#include "schedd/requests/multicluster.h"

#include <string>

#include "tqrapi/job/ReturnData.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/ClusterSchedds.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

namespace {
constexpr const char* kFn = "RemoteReturnInboundTransaction::do_command";
} // namespace

void RemoteReturnInboundTransaction::do_command() {
    TqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    const std::string from = peer() ? std::string(peer()->name().c_str()) : std::string();
    tqwire::decode(*s);
    Element* e = nullptr;
    ReturnData* d = nullptr;
    if (Element::route_decode(*s, e)) d = dynamic_cast<ReturnData*>(e);
    if (!d) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Cannot receive return data from Schedd %s.\n", kFn, from.c_str());
        if (e) tq_release_element(e);
        setStatus(0);
        return;
    }
    d->get_ref(kFn);
    tqwire::skipRecord(*s);
    tqwire::encode(*s);
    int ack = 1;
    setStatus(tqwire::routeInt(*s, ack) && tqwire::endRecord(*s) ? 1 : 0);

    const std::string local = TqClusterSchedds::localName();
    const std::string cluster = d->origCluster.c_str();
    const std::string dest = d->destHost.c_str();
    Machine* m = dest.empty() ? nullptr : Machine::find_machine(dest.c_str(), 1);
    const bool member = m && m->isClusterMember();
    if (m) m->rel_ref(kFn);
    if (!cluster.empty() && cluster != local) {
        dprintfx(D_ALWAYS, "(QELMOR) %s: Return data for job %s from %s are for cluster %s, not this one; dropped.\n",
                 kFn, d->jobId.c_str(), from.c_str(), cluster.c_str());
    } else if (!member) {
        dprintfx(D_ALWAYS,
                 "(QELMOR) %s: Return data for job %s from %s name host \"%s\", which is no machine of this cluster; "
                 "dropped.\n",
                 kFn, d->jobId.c_str(), from.c_str(), dest.c_str());
    } else {
        dprintfx(0x800000000ULL, "(QELMOR) %s: Passing return data for job %s from %s on to %s port %d.\n", kFn,
                 d->jobId.c_str(), from.c_str(), dest.c_str(), d->socketPort);
        // Here they are this cluster's data: they go straight to the command.
        d->origCluster = "";
        d->relaySchedd = "";
        tqreturn::send(d);
    }
    d->rel_ref(kFn);
}
