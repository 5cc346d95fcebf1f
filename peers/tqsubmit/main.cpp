// tqsubmit: submits the job of a job command file to a schedd.
//
//   tqsubmit [-s HOST[:PORT]] [-n] [-c COMM] [-m MUNGE_SOCKET] FILE
//   tqsubmit -I [--no-heartbeat] [--checkpoint TYPE]... [-s HOST[:PORT]] [-c COMM] [-m MUNGE_SOCKET] FILE
//
// -I submits an interactive job and follows it as its application
// interface process (Interactive.h).
//
// The schedd is found as every command finds it, from the cluster
// configuration: without -s (and -c) the master of this machine is asked
// for a schedd (the first of its rotated list of public schedds); when it
// names none, or this machine, the job goes to the schedd of this machine
// through its Unix socket in COMM (-c names it instead, and the
// configuration is then not read), where the schedd
// learns the submitter from the kernel.  With -s it goes to HOST (the port
// of SCHEDD_STREAM_PORT, default 9605) over TCP with a MUNGE credential
// over the job (munged at MUNGE_SOCKET unless -m names one).  -n sends no
// copy of the job command file.  Prints the job id; exits 0 when the
// schedd took the job, 1 when it did not (drained, refused with the
// schedd's reason where it gives one, a lost connection before the job
// was sent whole: the job does not exist), 2 for bad usage or a job
// command file or executable that cannot be submitted (no job is sent;
// the job number asked for meanwhile goes unused), and 3 when the job
// was sent whole but the schedd did not answer: the job may or may not
// have been taken.  A job that names the clusters it
// goes to (cluster_list) then waits for its return data (ClusterReturn.h)
// and prints them; one that did not reach its cluster exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "peers/lib/SubmitClient.h"
#include "peers/tqsubmit/ClusterReturn.h"
#include "peers/tqsubmit/Interactive.h"
#include "tq_build_info.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/security/UserIdentity.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tqsubmit [-s HOST[:PORT]] [-n] [-c COMM] [-m MUNGE_SOCKET] FILE\n"
                 "       tqsubmit -I [--no-heartbeat] [--checkpoint TYPE]... [-s HOST[:PORT]] [-c COMM] [-m "
                 "MUNGE_SOCKET] FILE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // The master's version report runs "tqsubmit -v".
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        std::printf(TQ_VERSION_FORMAT, "tqsubmit", TQ_RELEASE, TQ_BUILD_LEVEL, TQ_BUILD_DATE, TQ_BUILD_SYSTEM,
                    TQ_PROTOCOL_VERSION);
        return 0;
    }
    TqSubmitRequest r;
    // A submission to this machine's schedd with its COMM named on the
    // command line needs nothing of the configuration: it is not read (its
    // read costs a good part of the command's start).  The schedd checks
    // the executables' bound itself.
    bool named = false, remote = false;
    for (int i = 1; i + 1 < argc; ++i) {
        named = named || std::string(argv[i]) == "-c";
        remote = remote || std::string(argv[i]) == "-s";
    }
    const bool configured = (!named || remote) && tqSubmitConfiguration(&r);
    std::string munge = r.mungeSocket;
    bool interactive = false;
    TqInteractiveOptions io;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-s" || a == "-c" || a == "-m") && i + 1 < argc) {
            std::string v = argv[++i];
            if (v.empty()) return usage();
            if (a == "-s") {
                r.host = v;
                size_t colon = r.host.rfind(':');
                if (colon != std::string::npos) {
                    char* end = nullptr;
                    long p = std::strtol(r.host.c_str() + colon + 1, &end, 10);
                    if (*end != '\0' || p <= 0 || p > 65535 || colon == 0) return usage();
                    r.port = static_cast<int>(p);
                    r.host.erase(colon);
                }
            } else if (a == "-c") {
                r.comm = v;
            } else {
                munge = v;
            }
        } else if (a == "-n") {
            r.sendJcf = false;
        } else if (a == "-I") {
            interactive = true;
        } else if (a == "--no-heartbeat") {
            io.noHeartbeat = true;
        } else if (a == "--checkpoint" && i + 1 < argc) {
            char* end = nullptr;
            const long t = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || t < 0 || t > 99) return usage();
            io.ckptOrders.push_back(static_cast<int>(t));
        } else if (a.size() > 1 && a[0] == '-') {
            return usage();
        } else if (r.file.empty()) {
            r.file = a;
        } else {
            return usage();
        }
    }
    if (r.file.empty() || ((io.noHeartbeat || !io.ckptOrders.empty()) && !interactive)) return usage();
    // Without -s and -c the master of this machine names the schedd: the
    // first of its rotated list of public schedds.  When it names none, or
    // this machine, or cannot be asked, the job goes to this machine's own
    // schedd.
    if (configured && !remote && !named) {
        std::string host, why;
        char me[256] = {};
        if (tqAskMasterForSchedd(r.masterPort, &host, &why) && !host.empty() && gethostname(me, sizeof me - 1) == 0 &&
            Machine::nameCompare(host.c_str(), me) != 0)
            r.host = host;
    }
    if (!munge.empty()) tq_munge_set_socket(munge);

    if (interactive) return tqInteractiveSession(r, io);
    TqSubmitter sub(r);
    std::string err, jobId;
    // To this machine's schedd the job number is asked for first: its
    // answer comes while the job command file is read and checked.
    sub.askNumber();
    int rc = sub.prepare(&err);
    TqClusterReturn back;
    if (rc == 0 && sub.namesClusters()) {
        std::string why;
        if (back.open(&why))
            sub.setReturnPort(back.port());
        else
            std::fprintf(stderr, "tqsubmit: cannot listen for the return data: %s\n", why.c_str());
    }
    if (rc == 0) rc = sub.submit(&jobId, &err);
    if (!err.empty()) std::fprintf(stderr, "tqsubmit: %s\n", err.c_str());
    if (rc != 0) return rc;
    std::printf("%s\n", jobId.c_str());
    std::fflush(stdout);
    if (back.port() > 0) return back.wait(jobId, sub.scheddHost());
    return 0;
}
