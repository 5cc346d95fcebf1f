// tq_schedd_fill: stores jobs into a schedd's spool directory through the
// schedd's own insert and store path, for tests (never installed).
//
//   tq_schedd_fill --spool DIR [--jobs N] [--steps K]
//                  [--state STATE[:MACHINE[=STATUS],...]]... [--dispatch TIME]
//                  [--files] [--host NAME] [--owner NAME] [--scheduler ID] [--log FILE]
//                  [--notification N] [--tracker PATH] [--tracker-arg TEXT] [--mpich]
//                  [--reservation ID] [--credential]
//                  [--scale-across CLUSTER=MACHINE[,MACHINE...][/JOBMAP[/CREDMAP]]]...
//                  [--cluster-info CLUSTER] [--submit-dir DIR]
//
// Each --state gives the state (and machines) of the next step of every
// job; steps beyond the last --state repeat it.  STATE is a step state by
// number or name (Idle, Pending, Running, Completed, Removed,
// Remove_Pending ...); STATUS a machine status by number or name (RUNNING,
// COMPLETE ...), by default the one that goes with the step state.  Prints
// one line per job stored: the job id.  The schedd code's own log lines go
// to FILE (appended), by default nowhere.  Exit 0, 1 when a job could not be
// stored (the jobs stored before it stay), 2 for bad usage.  --scheduler
// gives the jobs to an external scheduler (by default they are the central
// manager's).  --mpich makes every step a parallel MPICH step.  --reservation
// binds every step to the reservation ID.  --credential gives every job the
// owner's credential.  Each --scale-across makes every job's first step run
// across CLUSTER too, on the machines given, with the job map and
// credential map texts given (by default "jobmap-CLUSTER" and none).
// --cluster-info gives every job a cluster record that names CLUSTER as its
// submitting cluster (a job the central manager may distribute).
// --submit-dir gives every job the submit directory DIR and /bin/true (the
// program of the job command file --files writes) as its executable, as a
// job that the receiving schedd's user proxy re-parses needs them.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "schedd/tools/ScheddJobFill.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"

namespace {

int usage(const char* why) {
    if (why) std::fprintf(stderr, "tq_schedd_fill: %s\n", why);
    std::fprintf(stderr,
                 "usage: tq_schedd_fill --spool DIR [--jobs N] [--steps K] "
                 "[--state STATE[:MACHINE[=STATUS],...]]... [--dispatch TIME] [--files] [--host NAME] "
                 "[--owner NAME] [--scheduler ID] [--notification N] [--tracker PATH] [--tracker-arg TEXT] [--mpich] "
                 "[--reservation ID] [--credential] [--scale-across CLUSTER=MACHINES[/JOBMAP[/CREDMAP]]] "
                 "[--cluster-info CLUSTER] [--log FILE]\n");
    return 2;
}

bool number(const char* text, long long min, long long max, long long* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// "STATE[:MACHINE[=STATUS],...]"
bool parseStep(const std::string& text, FillStep* out, std::string* why) {
    const size_t colon = text.find(':');
    const std::string state = text.substr(0, colon);
    out->state = ScheddJobFill::parseStepState(state);
    if (out->state < 0) {
        *why = "unknown step state '" + state + "'";
        return false;
    }
    out->machines.clear();
    if (colon == std::string::npos) return true;
    std::string rest = text.substr(colon + 1);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t comma = rest.find(',', start);
        std::string item = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        FillMachine m;
        const size_t eq = item.find('=');
        m.name = item.substr(0, eq);
        if (m.name.empty()) {
            *why = "an empty machine name in '" + text + "'";
            return false;
        }
        if (eq != std::string::npos) {
            m.status = ScheddJobFill::parseMachineStatus(item.substr(eq + 1));
            if (m.status < 0) {
                *why = "unknown machine status '" + item.substr(eq + 1) + "'";
                return false;
            }
        }
        out->machines.push_back(m);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string spool, host, owner = "tqtest", log = "/dev/null", scheduler = "_Talvoen_scheduler_ID_";
    std::string reservation;
    long long jobs = 1, steps = 0, dispatch = 0;
    bool files = false;
    int notification = 0;
    std::string tracker, trackerArg;
    bool mpich = false;
    bool credential = false;
    std::vector<FillStep> layout;
    std::vector<FillJob::Cluster> scaleAcross;
    std::string submittingCluster, submitDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--spool") {
            const char* v = value();
            if (!v || !*v) return usage("--spool needs a directory");
            spool = v;
        } else if (a == "--jobs") {
            if (!number(value(), 1, 10000000, &jobs)) return usage("--jobs needs a number from 1 to 10000000");
        } else if (a == "--steps") {
            if (!number(value(), 1, 1000, &steps)) return usage("--steps needs a number from 1 to 1000");
        } else if (a == "--dispatch") {
            if (!number(value(), 0, INT_MAX, &dispatch)) return usage("--dispatch needs a time in seconds");
        } else if (a == "--state") {
            const char* v = value();
            if (!v) return usage("--state needs a state");
            FillStep s;
            std::string why;
            if (!parseStep(v, &s, &why)) return usage(why.c_str());
            layout.push_back(s);
        } else if (a == "--mpich") {
            mpich = true;
        } else if (a == "--credential") {
            credential = true;
        } else if (a == "--files") {
            files = true;
        } else if (a == "--host") {
            const char* v = value();
            if (!v || !*v || std::strchr(v, '/')) return usage("--host needs a host name");
            host = v;
        } else if (a == "--owner") {
            const char* v = value();
            if (!v || !*v) return usage("--owner needs a user name");
            owner = v;
        } else if (a == "--notification") {
            long long n = 0;
            if (!number(value(), 0, 4, &n)) return usage("--notification needs 0 (always) to 4 (complete)");
            notification = static_cast<int>(n);
        } else if (a == "--tracker") {
            const char* v = value();
            if (!v || *v != '/') return usage("--tracker needs an absolute program path");
            tracker = v;
        } else if (a == "--tracker-arg") {
            const char* v = value();
            if (!v) return usage("--tracker-arg needs a text");
            trackerArg = v;
        } else if (a == "--scheduler") {
            const char* v = value();
            if (!v || !*v) return usage("--scheduler needs a scheduler id");
            scheduler = v;
        } else if (a == "--reservation") {
            const char* v = value();
            if (!v || !*v) return usage("--reservation needs a reservation id");
            reservation = v;
        } else if (a == "--cluster-info") {
            const char* v = value();
            if (!v || !*v) return usage("--cluster-info needs a cluster name");
            submittingCluster = v;
        } else if (a == "--submit-dir") {
            const char* v = value();
            if (!v || *v != '/') return usage("--submit-dir needs an absolute directory");
            submitDir = v;
        } else if (a == "--scale-across") {
            const char* v = value();
            const std::string t = v ? v : "";
            const size_t eq = t.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage("--scale-across needs CLUSTER=MACHINE[,MACHINE...][/JOBMAP[/CREDMAP]]");
            FillJob::Cluster c;
            c.name = t.substr(0, eq);
            std::string rest = t.substr(eq + 1), machines = rest;
            c.jobMap = "jobmap-" + c.name;
            if (size_t sl = rest.find('/'); sl != std::string::npos) {
                machines = rest.substr(0, sl);
                std::string maps = rest.substr(sl + 1);
                size_t sl2 = maps.find('/');
                c.jobMap = maps.substr(0, sl2);
                if (sl2 != std::string::npos) c.credMap = maps.substr(sl2 + 1);
            }
            for (size_t p = 0; p <= machines.size();) {
                size_t q = machines.find(',', p);
                if (q == std::string::npos) q = machines.size();
                if (q > p) c.machines.push_back(machines.substr(p, q - p));
                p = q + 1;
            }
            scaleAcross.push_back(c);
        } else if (a == "--log") {
            const char* v = value();
            if (!v || !*v) return usage("--log needs a file");
            log = v;
        } else {
            return usage(("unknown argument '" + a + "'").c_str());
        }
    }
    if (spool.empty()) return usage("--spool is required");
    if (host.empty()) {
        char buf[256] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return usage("no host name; give --host");
        host = buf;
    }
    if (layout.empty()) layout.push_back(FillStep{});
    if (steps == 0) steps = static_cast<long long>(layout.size());

    auto* file = new PrinterToFile(log.c_str(), 0, false);
    if (!file->ok()) {
        delete file;
        std::fprintf(stderr, "tq_schedd_fill: cannot open the log file %s\n", log.c_str());
        return 1;
    }
    Printer::setDefPrinter(new Printer(file, D_ALWAYS));

    FillJob spec;
    spec.owner = owner;
    spec.schedulerId = scheduler;
    spec.notification = notification;
    spec.tracker = tracker;
    spec.trackerArg = trackerArg;
    spec.mpich = mpich;
    spec.reservation = reservation;
    spec.credential = credential;
    spec.scaleAcross = scaleAcross;
    spec.submittingCluster = submittingCluster;
    spec.submitDir = submitDir;
    spec.files = files;
    for (long long i = 0; i < steps; ++i) {
        FillStep s = layout[std::min<size_t>(static_cast<size_t>(i), layout.size() - 1)];
        s.dispatchTime = static_cast<time_t>(dispatch);
        spec.steps.push_back(s);
    }

    try {
        ScheddJobFill fill(spool, host);
        for (long long i = 0; i < jobs; ++i) {
            FilledJob got;
            if (!fill.store(spec, &got)) {
                std::fprintf(stderr, "tq_schedd_fill: %s\n", fill.error().c_str());
                return 1;
            }
            std::printf("%s\n", got.id.c_str());
        }
        if (std::fflush(stdout) != 0) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tq_schedd_fill: %s\n", e.what());
        return 1;
    }
    return 0;
}
