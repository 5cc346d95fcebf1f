// tqsubmit -I: the application interface process of an interactive job.
//
// It listens on a port of its own, submits the job as kind 1 with that
// port, prints the job id and "submitted TIME" (the submission time), and
// then follows it: each PqeEvent (29) of the job's schedd prints "event
// STEP STATE", a connection of the schedd that sends nothing is its
// heartbeat probe ("probe").  When every step has reached an end state, or on SIGINT
// or SIGTERM, it sends CompleteJob (89) ("complete ANSWER"); it exits 0
// once every step ended Completed, 1 otherwise.  SIGUSR1 sends JobCheck
// (72) ("check ANSWER").  With --no-heartbeat it stops listening once the
// job is taken (the probes fail, the schedd completes the job) and asks
// JobCheck every two seconds until the schedd no longer holds the job.
//
// Each --checkpoint TYPE adds a checkpoint order (CkptOrder, 94) of that
// type for the job's first step, the next of them sent at each SIGUSR2
// ("ckpt-order TYPE sent" or "... failed"), with this process's port for
// the results; each checkpoint update (93) of the schedd prints "ckpt STEP
// EVENT RC TEXT".
#pragma once

#include <cstdint>
#include <vector>

#include "peers/lib/SubmitClient.h"

struct TqInteractiveOptions {
    bool noHeartbeat = false;
    // How long the end of the steps is awaited after CompleteJob (seconds).
    int endWait = 120;
    // The checkpoint orders' types, sent one at each SIGUSR2.
    std::vector<int> ckptOrders;
};

// The whole session; the program's exit code.
int tqInteractiveSession(TqSubmitRequest r, const TqInteractiveOptions& o);

class TqStream;
// One request of the schedd read whole from `s`: its route word (seal
// removed) in *route, the stream at its first item; 0 when none came.  A
// sealed request has its challenge answered: only its address proves the
// sender here.
int tqReadScheddRequest(TqStream& s, uint32_t* route);
