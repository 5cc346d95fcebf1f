// The submit command's side of job intake: the job command file parsed and
// its executables checked once (prepare), then one job per submit: a job
// number (GetJobid), the job (JobArrived) with its executables and job
// command file, and the (empty) list of exported credentials.
//
// Without a host the job goes to this machine's schedd on its Unix socket
// in COMM, where the kernel tells the schedd who submits; with a host it
// goes over TCP with a MUNGE credential over the job.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tqrapi/job/JobCommandFile.h"

struct TqSubmitRequest {
    std::string host; // empty: this machine's Unix socket
    int port = 9605;
    int masterPort = 9616; // MASTER_STREAM_PORT: where the schedd list is asked for
    std::string comm;      // empty: the default COMM directory
    std::string file;      // the job command file
    bool sendJcf = true;
    std::string mungeSocket; // empty: munged's default
    // The schedd's bound of one executable, checked before anything is sent.
    long long maxExecutableBytes = TQ_DEFAULT_MAX_EXECUTABLE_BYTES;
    // An interactive job (tqsubmit -I): job kind 1, followed by the process
    // that listens on apiPort; nothing is spooled, the steps run the
    // programs their executable lines name.
    bool interactive = false;
    int apiPort = 0;
    // The cluster takes part in multi-cluster operation (MULTICLUSTER true):
    // a job may name the clusters it goes to (cluster_list).
    bool multicluster = false;
};

// The submission's settings from the cluster configuration, read as every
// command reads it: COMM, SCHEDD_STREAM_PORT, MUNGE_SOCKET and
// MAX_EXECUTABLE_SIZE.  False when there is no configuration to read (the
// defaults stay).
bool tqSubmitConfiguration(TqSubmitRequest* r);

// Asks the master of this machine for the schedds to submit to
// (GetScheddListTx 15): the first of its answer in *host, which is left
// empty when the master names none.  False, with the reason, when the
// master cannot be asked.
bool tqAskMasterForSchedd(int masterPort, std::string* host, std::string* why);

// What submit() answers.
enum TqSubmitResult {
    TQ_SUBMIT_TAKEN = 0,
    TQ_SUBMIT_NOT_TAKEN = 1, // drained, refused, not sent whole: the job does not exist
    TQ_SUBMIT_BAD_JOB = 2,   // nothing was sent
    TQ_SUBMIT_UNSURE = 3,    // sent whole, unanswered: the schedd may have taken it
};

class TqStream;

class TqSubmitter {
public:
    explicit TqSubmitter(const TqSubmitRequest& r);
    ~TqSubmitter();
    TqSubmitter(const TqSubmitter&) = delete;
    TqSubmitter& operator=(const TqSubmitter&) = delete;
    // To this machine's schedd: connects and sends the job number request
    // at once, so that the schedd answers it while prepare() runs; the
    // next submit() reads the answer.  When the job then cannot be built,
    // the number goes unused (the schedd gives it to nobody else).  Does
    // nothing for another host (there the request carries the user's
    // credential) or an interactive job; a connection that fails here is
    // tried again, and reported, by submit().
    void askNumber();
    // Parses the file and checks the executables: 0, or 2 with the reason.
    // Nothing is sent.
    int prepare(std::string* err);
    // Submits one job (a TqSubmitResult): taken, with its id; not taken
    // (drained, refused with the schedd's reason where it gives one, a
    // connection lost before the job was sent whole); a job that cannot be
    // built; unsure, when the job went whole and the schedd did not answer
    // (the job's id in *jobId then too).  The reason in *err.
    int submit(std::string* jobId, std::string* err);
    // Of the last job submit() built: its submission time, its steps' ids
    // and the schedd that numbered it.
    time_t submitTime() const { return submitTime_; }
    const std::vector<std::string>& stepIds() const { return stepIds_; }
    const std::string& scheddHost() const { return scheddHost_; }
    // After prepare: whether the job names the clusters it goes to.
    bool namesClusters() const;
    // The port on which this process waits for the job's return data (0:
    // none); sent with the job.
    void setReturnPort(int port) { returnPort_ = port; }

private:
    // The connection with the job number request sent, or null with the
    // reason and the TqSubmitResult.
    std::unique_ptr<TqStream> requestNumber(int* rc, std::string* why);

    std::unique_ptr<TqStream> asked_; // askNumber's connection
    bool interactive = false;
    int apiPort = 0;
    bool multicluster = false;
    time_t submitTime_ = 0;
    std::vector<std::string> stepIds_;
    std::string scheddHost_;
    int returnPort_ = 0;
    std::string host, comm, file;
    int port = 9605;
    bool sendJcf = true;
    long long maxExecutableBytes = TQ_DEFAULT_MAX_EXECUTABLE_BYTES;
    TqJcf jcf;
    TqJcfContext ctx;
};
