/*
 * Fetches and prints the CPU and memory figures that the startd daemons report for job steps. Both
 * entry points follow the same order on the shared query source: set the query with a step filter,
 * get the answer from a named host, print its first entry, release the source. One serves a single
 * host and returns the status of what happened; the other walks the running steps of many jobs and
 * asks each step's machines in turn. Failures are printed here and also recorded with set_rc, so
 * the exit status shows them even when the walk goes on.
 */
#include "commands/tqrq/WlmStat.h"

#include <string>

#include "commands/frame/CmdFrame.h"
#include "commands/listing/QueryCall.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"

namespace {

void noStatus() { dprintfx(CMD_MSG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

void stepHeader(const std::string& id) {
    dprintfx(CMD_MSG, 14, 444, "=============== Job Step %1$s ===============\n", id.c_str());
}

// A failed get: 7261-301 for an answer that could not be received, else
// the error's explanation; either sets the exit status to 1.
void getFailed(int rc, TqError* error, const char* host) {
    // Only code 1 is reported as a receiving error with the host's name; other codes depend on the
    // error object, and without one nothing is printed.
    if (rc == 1)
        dprintfx(CMD_MSG, 15, 112,
                 "%1$s: 7261-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
                 "Talvo_startd", host ? host : "");
    else if (error)
        error->explain(D_ALWAYS);
    // Takes over the error object, so callers must not use it afterwards. A null pointer is fine
    // for delete.
    delete error;
    set_rc(1);
}

} // namespace

int DisplayWlmStatInfo(const char* host, const WlmStat* s) {
    if (s == nullptr) return -1;
    dprintfx(CMD_MSG, 14, 408, "%1$s", host ? host : "");
    dprintfx(D_ALWAYS | D_PLAIN, ":\n");
    dprintfx(CMD_MSG, 14, 445, "\tResource: CPU\n");
    dprintfx(CMD_MSG, 14, 446, "\t\tsnapshot: %1$d\n", s->cpu_snapshot);
    dprintfx(CMD_MSG, 14, 447, "\t\ttotal: %1$lld\n", static_cast<long long>(s->cpu_total));
    dprintfx(CMD_MSG, 14, 448, "\tResource: Real Memory\n");
    dprintfx(CMD_MSG, 14, 446, "\t\tsnapshot: %1$d\n", s->real_memory_snapshot);
    dprintfx(CMD_MSG, 14, 449, "\t\thigh water: %1$lld\n", static_cast<long long>(s->real_memory_high_water));
    dprintfx(CMD_MSG, 14, 802, "\tResource: Virtual Memory\n");
    // Passed as a 64-bit value, unlike the other three snapshots, so it needs its own message:
    // number 446 formats an int.
    dprintfx(CMD_MSG, 14, 803, "\t\tsnapshot: %1$lld\n", static_cast<long long>(s->virtual_memory_snapshot));
    dprintfx(CMD_MSG, 14, 449, "\t\thigh water: %1$lld\n", static_cast<long long>(s->virtual_memory_high_water));
    dprintfx(CMD_MSG, 14, 805, "\tResource: Large Page Memory\n");
    dprintfx(CMD_MSG, 14, 446, "\t\tsnapshot: %1$d\n", s->large_page_snapshot);
    return 0;
}

int ProcessWlmStat(CmdQuerySource& src, char** hosts, char** steps) {
    const char* host = hosts && hosts[0] ? hosts[0] : "";
    CmdQueryFilter filter{CMD_FILTER_STEPS, steps};
    // Without a step the query is set with no filter at all, not with an empty one.
    const bool withSteps = steps && steps[0];
    TqError* error = nullptr;
    int rc = src.set(CMD_QUERY_WLM, withSteps ? 1 : 0, withSteps ? &filter : nullptr, &error);
    // Nothing is asked of the host when the query could not be set, but the source is still
    // released before the code is returned.
    if (rc != 0) {
        getFailed(rc, error, host);
        src.release();
        return rc;
    }
    void** data = nullptr;
    error = nullptr;
    rc = src.get(1, host, &data, &error);
    if (rc != 0) {
        getFailed(rc, error, host);
    } else if (data == nullptr || data[0] == nullptr) {
        // An empty answer is not a failure: rc stays 0 and only the message tells the user.
        noStatus();
    } else {
        // The heading joins step and host, so step "n1.12.0" on host "n2" shows as "n1.12.0@n2".
        stepHeader(std::string(withSteps ? steps[0] : "") + "@" + host);
        rc = DisplayWlmStatInfo(host, static_cast<const WlmStat*>(data[0]));
    }
    src.release();
    return rc;
}

int ProcessJobsForWlmStat(CmdQuerySource& src, Job** jobs) {
    // A null array is an error, while an array that holds only its terminator is an ordinary empty
    // result.
    if (jobs == nullptr) {
        set_rc(1);
        return -1;
    }
    if (jobs[0] == nullptr) {
        noStatus();
        return 0;
    }
    bool anyRunning = false;
    for (int j = 0; jobs[j]; ++j) {
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* s = jobs[j]->getFirstJobStep(cur); s != nullptr; s = jobs[j]->getNextJobStep(cur)) {
            if (s->state() != Step::RUNNING) continue;
            anyRunning = true;
            const std::string id = s->id().c_str();
            stepHeader(id);
            // The filter needs writable character pointers, so the id gets its own copy. It lives
            // until the step's last machine has been asked, because the filter points into it.
            std::string idText = id;
            char* ids[] = {idText.data(), nullptr};
            CmdQueryFilter filter{CMD_FILTER_STEPS, ids};
            TqError* error = nullptr;
            // A query that cannot be set ends the whole walk, whereas a host that fails to answer
            // is reported and the next one is asked.
            if (src.set(CMD_QUERY_WLM, 1, &filter, &error) != 0) {
                if (error) error->explain(D_ALWAYS);
                delete error;
                set_rc(1);
                src.release();
                return -1;
            }
            // Each machine of the step, in the step's order.
            const Step::MachineList& ml = s->machineListOrEmpty();
            Step::MachineList::cursor_t mc = nullptr;
            while (auto* a = ml.list.next(mc)) {
                // A list entry may carry no machine; it has no name to ask and is passed over.
                if (a->object == nullptr) continue;
                const std::string host = a->object->name.c_str();
                void** data = nullptr;
                // Reset for every host: getFailed has deleted the previous error, and a stale
                // pointer would be used again if this get failed without setting one.
                error = nullptr;
                const int rc = src.get(1, host.c_str(), &data, &error);
                if (rc != 0)
                    getFailed(rc, error, host.c_str());
                else if (data == nullptr || data[0] == nullptr)
                    noStatus();
                else
                    DisplayWlmStatInfo(host.c_str(), static_cast<const WlmStat*>(data[0]));
            }
        }
    }
    // Running steps count even when their hosts gave no figures, so this message means that no
    // step was in the running state.
    if (!anyRunning) noStatus();
    src.release();
    return 0;
}
