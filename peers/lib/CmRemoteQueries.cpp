/*
 * Answers four kinds of query with one transaction class, which tells them apart by the code in
 * the route flag. do_command checks the sender, decodes the one QueryParms element, turns the
 * stream round to encoding, builds the answer from the manager's settings and its scheduler core,
 * and ends the record. The core is reached only inside withCore, where plain values are copied
 * out, so that nothing is routed from within it. Once a manager has been found, every path leaves
 * one line in the recorder.
 */
#include "peers/lib/CmRemoteQueries.h"

#include <map>
#include <string>

#include "config/ConfigStanzas.h"
#include "peers/lib/AutonomousCm.h"
#include "peers/lib/PeerRequest.h"
#include "peers/lib/StandIns.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/netproc/CommandTable.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransThread.h"
#include "tqrapi/trans/TransWire.h"

namespace {

constexpr const char* kClassName = "No_Class";

class CmRemoteQueryIn : public InboundTransAction {
public:
    CmRemoteQueryIn(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}

    // Status 0 is set where the exchange cannot go on: no manager, an undecodable request or an
    // answer that did not go out. A refused sender only has its record skipped, and the status is
    // left alone.
    void do_command() override {
        PeerDaemon* d = PeerDaemon::current();
        AutonomousCm* cm = NegotiatorStandIn::autonomousOf(d);
        TqStream& s = *stream();
        if (!d || !cm) {
            setStatus(0);
            return;
        }
        const int code = tqRouteCode(routeFlag());
        const char* entry = tqtrans::currentEntryName();
        const std::string name = entry ? entry : "Query";
        const std::string who = PeerDaemon::peerName(peer());
        // With a cluster key the sender must be proven and also be a configured schedd; without a
        // key the second condition decides alone.
        const bool daemon = !tqwire::haveClusterKey() || tqwire::senderProven(s);
        if (!daemon || !cm->fromSchedd(peer())) {
            s.skiprecord();
            d->recorder().line("in", code, name, who, "", "refused");
            return;
        }
        s.decode();
        Element* e = nullptr;
        // The subtype check is what makes the static_cast below valid. The flags are copied into
        // the recorder's text before the element is released, which happens for a wrong element
        // too.
        const bool ok = Element::route_decode(s, e) && e && e->sub_type() == TQ_TYPE_QUERY_PARMS;
        std::string items;
        if (ok) {
            auto* q = static_cast<QueryParms*>(e);
            items = "flags=" + std::to_string(q->queryFlags);
        }
        tq_release_element(e);
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Cannot decode %s (%d) from %s; closing the connection.\n", d->program().c_str(),
                     name.c_str(), code, who.c_str());
            d->recorder().line("bad", code, name, who, "", "closed");
            setStatus(0);
            return;
        }
        s.skiprecord();
        s.encode();
        std::string what;
        bool sent = false;
        const AutonomousCm::Settings set = cm->settings();
        if (code == 119) {
            Vector<string> names(0, 5);
            Vector<int> maximum(0, 5), free(0, 5), constraints(0, 5);
            int slots = 0, used = 0;
            cm->withCore([&](CmScheduler& core) {
                for (const auto& [m, starters] : set.startds) {
                    const CmScheduler::Machine* rec = core.machine(m);
                    // A machine known to the core counts with its own slots; another counts with
                    // its configured starters, at least 1, and with none in use. One known machine
                    // with 4 slots, 1 of them used, and an unknown one with 0 starters give 5
                    // slots, 1 used and 4 free.
                    slots += rec ? rec->slots : (starters > 0 ? starters : 1);
                    used += rec ? rec->used : 0;
                }
                return 0;
            });
            // The four vectors are parallel, so each gets exactly one entry for the one class.
            names.insert(string(kClassName));
            maximum.insert(slots);
            free.insert(slots - used);
            constraints.insert(0);
            sent = tq_route_item(s, names) && tq_route_item(s, maximum) && tq_route_item(s, free) &&
                   tq_route_item(s, constraints);
            what = "classes:1 slots:" + std::to_string(slots);
        } else {
            std::vector<Context*> records;
            if (code == 32) {
                TqStanza* g = tq_new_stanza(TQ_STANZA_MACHINE_GROUP);
                g->setName("machines");
                for (const auto& [m, starters] : set.startds) {
                    TqStanza* st = tq_new_stanza(TQ_STANZA_MACHINE);
                    st->setName(m);
                    g->addMember(st);
                }
                records.push_back(g);
                what = "groups:1 machines:" + std::to_string(set.startds.size());
            } else if (code == 18) {
                TqStanza* c = tq_new_stanza(TQ_STANZA_CLUSTER);
                c->setName("tq_cluster");
                records.push_back(c);
                what = "clusters:1";
            } else {
                std::map<std::string, std::string> jobs;
                cm->withCore([&](CmScheduler& core) {
                    // Keyed by job id, so several steps of a job become one record, with the owner
                    // of the step visited last. The jobs go out in the order of their ids.
                    for (const auto& [id, st] : core.steps()) jobs[st.jobId] = st.owner;
                    return 0;
                });
                for (const auto& [id, owner] : jobs) {
                    auto* j = new Job;
                    j->id(string(id.c_str()));
                    j->owner = owner.c_str();
                    records.push_back(j);
                }
                what = "jobs:" + std::to_string(jobs.size());
            }
            sent = true;
            // The loop runs to its end even after a failed send, because each record still has to
            // be released; only the routing is skipped.
            for (Context* c : records) {
                c->get_ref("CmRemoteQueryIn");
                Element* r = c;
                sent = sent && tq_route_item(s, r);
                c->rel_ref("CmRemoteQueryIn");
            }
            // The closing integer is the number of records, so an answer without jobs is just the
            // integer 0.
            Element* end = Element::allocate_int(static_cast<int>(records.size()));
            sent = sent && tq_route_item(s, end);
            end->deallocate();
        }
        sent = sent && s.endofrecord(TRUE);
        if (!sent) setStatus(0);
        d->recorder().line("in", code, name, who, items, sent ? what : "closed");
    }
};

} // namespace

// The rows share one driver, and do_command treats a code other than 119, 32 and 18 as the jobs
// query, so a further row needs a branch of its own there.
void cmSetRemoteQueryRows(CommandTable& t) {
    t.set(32, "QueryMachines", &CommandDriver<CmRemoteQueryIn>::run);
    t.set(18, "QueryClusters", &CommandDriver<CmRemoteQueryIn>::run);
    t.set(31, "QueryJobs", &CommandDriver<CmRemoteQueryIn>::run);
    t.set(119, "QueryClasses", &CommandDriver<CmRemoteQueryIn>::run);
}
