// The submit command's side of job intake: the job command file parsed and
// its executables checked once (prepare), then one job per submit: a job
// number (GetJobid), the job (JobArrived) with its executables and job
// command file, and the (empty) list of exported credentials.
//
// Without a host the job goes to this machine's schedd on its Unix socket
// in COMM, where the kernel tells the schedd who submits; with a host it
// goes over TCP with a MUNGE credential over the job.
#pragma once

#include <string>

#include "tqrapi/job/JobCommandFile.h"

struct TqSubmitRequest {
    std::string host;   // empty: this machine's Unix socket
    int port = 9605;
    std::string comm;   // empty: the default COMM directory
    std::string file;   // the job command file
    bool sendJcf = true;
};

class TqSubmitter {
public:
    explicit TqSubmitter(const TqSubmitRequest& r);
    // Parses the file and checks the executables: 0, or 2 with the reason.
    // Nothing is sent.
    int prepare(std::string* err);
    // Submits one job: 0 with its id; 1 when the schedd did not take it
    // (drained, refused, a lost connection); 2 for a job that cannot be
    // built.  The reason in *err.
    int submit(std::string* jobId, std::string* err);

private:
    std::string host, comm, file;
    int port = 9605;
    bool sendJcf = true;
    TqJcf jcf;
    TqJcfContext ctx;
};
