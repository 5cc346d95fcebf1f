/*
 * Answers a query about the resource use of steps running on this machine, with numbers read from
 * the /proc file system. The handler decodes the query, checks who asks and what kind it is, and
 * picks the running steps. For each step it adds up the processes of the step's process group into
 * one shared statistics record, and it derives the CPU percentage only after the last group is in.
 * The record is then sent back, followed by an ending integer.
 */
#include "peers/startd/StartdWlm.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "peers/lib/PeerDaemon.h"
#include "peers/lib/PeerRecord.h"
#include "peers/startd/StartdStandIn.h"
#include "tqrapi/cmdapi/QueryWire.h"
#include "tqrapi/cmdapi/WlmStat.h"
#include "tqrapi/cmdapi/WlmWire.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/CommandDriver.h"
#include "tqrapi/trans/TransAction.h"

namespace {

// Brings a 64-bit sum into 0..INT_MAX: a negative value becomes 0 and a too large one INT_MAX,
// instead of wrapping in the int fields.
int clampInt(long long v) { return static_cast<int>(std::clamp<long long>(v, 0, INT_MAX)); }

// "/proc/PID/stat": the process group and the CPU ticks (own, and of the
// children waited for).  False when the line cannot be read.
bool readStat(const std::string& path, long long* pgrp, long long* own, long long* children) {
    // A process may end between the directory listing and this open; the read then fails and the
    // caller passes over it.
    std::ifstream f(path);
    std::string line;
    if (!std::getline(f, line)) return false;
    // The command name is in parentheses and may hold anything: the fields
    // begin after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(line.substr(close + 1));
    // field[k] is field k+3 of the whole line, so field[2] is the process group, 11 and 12 are
    // user and system ticks, and 13 and 14 the same for waited-for children. A line with fewer
    // than 16 fields here is rejected.
    std::string field[16];
    for (auto& x : field)
        if (!(in >> x)) return false;
    // field[0] is the state (the third field of the line).
    auto num = [](const std::string& t) { return std::strtoll(t.c_str(), nullptr, 10); };
    *pgrp = num(field[2]);
    *own = num(field[11]) + num(field[12]);
    *children = num(field[13]) + num(field[14]);
    return true;
}

// The memory lines of "/proc/PID/status" (kB) added to *s.
void addStatus(const std::string& path, WlmStat* s, long long* rss) {
    std::ifstream f(path);
    std::string key;
    long long kb = 0;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        // Lines whose second word is no number, such as the process name, fail here and are
        // skipped.
        if (!(in >> key >> kb)) continue;
        if (key == "VmRSS:")
            *rss += kb;
        else if (key == "VmHWM:")
            s->real_memory_high_water += kb;
        else if (key == "VmSize:")
            s->virtual_memory_snapshot += kb;
        else if (key == "VmPeak:")
            s->virtual_memory_high_water += kb;
        else if (key == "HugetlbPages:")
            s->large_page_snapshot = clampInt(static_cast<long long>(s->large_page_snapshot) + kb);
    }
}

// Null when the current daemon is not a StartdStandIn, so callers must test the result.
StartdStandIn* startd() { return dynamic_cast<StartdStandIn*>(PeerDaemon::current()); }

// The query: a QueryParms record; the answer: the statistics, the ending
// integer 0, the end of the record.
class StartdWlmQueryIn : public InboundTransAction {
public:
    StartdWlmQueryIn(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override {
        StartdStandIn* d = startd();
        TqStream& s = *stream();
        const std::string who = PeerDaemon::peerName(peer());
        s.decode();
        Element* e = nullptr;
        // The type and subtype are checked before the static_cast below relies on them; an element
        // of another kind is released and the request fails without an answer.
        if (!Element::route_decode(s, e) || !e || e->type() != TQ_ELEM_CONTEXT ||
            e->sub_type() != TQ_TYPE_QUERY_PARMS) {
            if (e) tq_release_element(e);
            if (d) d->recorder().line("bad", TQ_QUERY_WLM_CODE, "Query", who, "", "closed");
            setStatus(0);
            return;
        }
        s.skiprecord();
        auto* q = static_cast<QueryParms*>(static_cast<Context*>(e));
        // The ids and the kind are copied out because q is the same object as e, which is released
        // next.
        std::vector<std::string> ids;
        for (int i = 0; i < q->stepIds.size(); ++i) ids.push_back(q->stepIds[i].c_str());
        const int kind = q->objectKind;
        tq_release_element(e);
        std::string items = "kind=" + std::to_string(kind);
        for (const auto& id : ids) items += ",step=" + PeerRecorder::quote(id);

        // Stays null when the query is refused or no named step runs here; the requester still
        // gets an answer then, just the ending integer.
        WlmStat* stat = nullptr;
        std::string outcome = "none";
        if (!d || kind != 3) {
            outcome = "none: not a workload query";
        } else if (!d->clusterMachine(who)) {
            dprintfx(D_ALWAYS, "%s: A workload query from %s, which is no machine of the cluster; no statistics.\n",
                     d->program().c_str(), who.c_str());
            outcome = "none: not of the cluster";
        } else {
            stat = new WlmStat;
            stat->get_ref("wlm answer");
            if (!statisticsOf(*d, ids, stat)) {
                // Gives the reference back and clears the pointer, so that the code below neither
                // sends the record nor releases it a second time.
                stat->rel_ref("wlm answer");
                stat = nullptr;
            } else {
                outcome = "cpu=" + std::to_string(stat->cpu_total) +
                          "ms,rss=" + std::to_string(stat->real_memory_snapshot) + "KiB";
            }
        }
        s.setRouteFlag(TQ_ROUTE_STARTD_WLM_ANSWER);
        s.encode();
        Element* out = stat;
        int ending = 0;
        bool sent = (!stat || tq_route_item(s, out));
        Element* end = Element::allocate_int(ending);
        sent = sent && tq_route_item(s, end) && s.endofrecord(TRUE);
        end->deallocate();
        if (stat) stat->rel_ref("wlm answer");
        if (d) d->recorder().line("in", TQ_QUERY_WLM_CODE, "Query", who, items, sent ? outcome : "closed");
        if (!sent) setStatus(0);
    }

private:
    // The use of the steps named (every running one when none is): false
    // when none of them runs here.
    static bool statisticsOf(StartdStandIn& d, const std::vector<std::string>& ids, WlmStat* out) {
        std::vector<AutoStep> steps;
        if (ids.empty()) {
            for (const AutoStep& s : d.steps().active())
                if (s.running) steps.push_back(s);
        } else {
            // Ids that are unknown here, not running or already ended are passed over without an
            // error.
            for (const std::string& id : ids)
                if (auto s = d.steps().find(id); s && s->running && !s->ended) steps.push_back(*s);
        }
        bool any = false;
        const long long now = static_cast<long long>(::time(nullptr));
        long long elapsedMs = 0;
        for (const AutoStep& s : steps) {
            if (s.jobPid <= 0) continue;
            if (startdAddGroupUsage(s.jobPid, out)) any = true;
            // The longest run time among the steps counts, not the sum: steps started 10 and 4
            // seconds ago give 10000 ms.
            if (s.startDate > 0 && now > s.startDate) elapsedMs = std::max(elapsedMs, (now - s.startDate) * 1000);
        }
        if (any) out->cpu_snapshot = startdCpuPercent(out->cpu_total, elapsedMs);
        return any;
    }
};

} // namespace

// Adds to *out rather than replacing it, so calls for several groups sum up. False, with *out
// unchanged, when procRoot cannot be opened or no process of the group is found.
bool startdAddGroupUsage(pid_t pgid, WlmStat* out, const std::string& procRoot) {
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return false;
    // sysconf may return -1; the lower bound of 1 keeps the division below valid.
    const long tick = std::max(1L, ::sysconf(_SC_CLK_TCK));
    // Starts from the memory already in the record, so that storing the total at the end keeps
    // what earlier groups added.
    long long ticks = 0, rss = out->real_memory_snapshot;
    bool found = false;
    while (dirent* de = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(de->d_name, &end, 10);
        // Only entries that are wholly a positive number are processes; names like "self" are
        // skipped.
        if (pid <= 0 || *end != '\0') continue;
        const std::string base = procRoot + "/" + de->d_name;
        long long pgrp = 0, own = 0, children = 0;
        if (!readStat(base + "/stat", &pgrp, &own, &children) || pgrp != pgid) continue;
        found = true;
        ticks += own;
        // What the group's leader waited for (the step's ended commands)
        // counts too; others' children are in the group themselves, or
        // were counted by whoever waited for them.
        if (pid == pgid) ticks += children;
        addStatus(base + "/status", out, &rss);
    }
    ::closedir(dir);
    if (!found) return false;
    // Ticks become milliseconds: 250 ticks at 100 per second add 2500.
    out->cpu_total += ticks * 1000 / tick;
    out->real_memory_snapshot = clampInt(rss);
    return true;
}

// CPU time as a percentage of elapsed time, 0 when either is not positive. 3000 ms of CPU in 2000
// ms gives 150, so work on several processors can exceed 100.
int startdCpuPercent(long long cpuMs, long long elapsedMs) {
    if (elapsedMs <= 0 || cpuMs <= 0) return 0;
    // Checked first because the multiplication by 100 below would overflow.
    if (cpuMs > LLONG_MAX / 100) return INT_MAX;
    return clampInt(cpuMs * 100 / elapsedMs);
}

void registerWlmQuery(CommandTable& t) {
    tq_job_model_init();
    WlmStat::registerAllocator();
    t.set(TQ_QUERY_WLM_CODE, "Query", &CommandDriver<StartdWlmQueryIn>::run);
}
