// The central manager stand-in as the central manager of another cluster
// (multi-cluster mode, scripted): it asks a schedd of a remote cluster, on
// that schedd's SSL port, for the jobs that concern its cluster.
//
//   Talvo_negotiator --multicluster --cluster NAME --to HOST:PORT --ssl-dir DIR
//                    [--record FILE] [--announce-version N] [--no-answer] CODE...
//
// CODE is 181 (RemoteSendAllJobs: the cluster name; back, per job the job,
// its job map tag 41503 or 0 with the map, its credential map tag 41504 or 0
// with the map, then the integer element of the count and the end of the
// record), 182 (RemoteEnableNegotiatorQueue: nothing; back one integer),
// 108:JOB:JOBMAP:CREDMAP (SendJobMapCmd for the cluster: its name, the job,
// each map's flag and bytes, "-" for none; back one integer) or
// 109:STEP:DISPATCH:MACHINE[,MACHINE...] (LocalResourcesTx: the step, the
// cluster, the dispatch time and the step with those machines; back one
// integer),
// sent in order on one SSL connection whose certificate is the one in DIR
// (the cluster's security material, tqrclusterauth -k); the schedd must
// have authorized it, and this side accepts only a schedd whose certificate
// DIR authorizes.  Prints one line per request ("181 RemoteSendAllJobs
// jobs:[...] maps:[...] count:N", "182 RemoteEnableNegotiatorQueue int:1",
// "closed" when no whole answer came; "-" with --no-answer, which reads no
// answer: for requests the schedd refuses, which it does not answer) and
// records each as "out".  Exit 0
// when every answer came whole, 1 when one did not (or the handshake
// failed: "handshake failed"), 2 for bad usage.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tqrapi/security/SslSecurity.h"

class Job;
class SslFileDesc;
class TqStream;

// One job of a remote job list, with its step's maps in the asking cluster.
struct CmRemoteJob {
    std::string id;
    std::string owner;
    bool hasJobMap = false, hasCredMap = false;
    std::string jobMap, credMap;
};

struct CmRemoteJobList {
    std::vector<CmRemoteJob> jobs;
    int count = -1;
};

// Reads a schedd's answer to RemoteSendAllJobs from `s` (decoding, at the
// answer's first item), up to the count and the end of its record.  False,
// with the reason, for an answer that does not arrive whole or that holds
// something else (a map tag other than its own or 0).
// `each`, when given, sees every job before it is released.
bool cmReadRemoteJobList(TqStream& s, CmRemoteJobList* out, std::string* why,
                         const std::function<void(Job&)>& each = nullptr);
// jobs:["ID",...] maps:["JOBMAP/CREDMAP",...] count:N (a map that is not
// there is "-").
std::string cmRenderRemoteJobList(const CmRemoteJobList& l);

// A job move of the central manager to the schedd that holds the job
// (MoveJobCmd, 143, sent in the scripted mode: "143 mv:JOB/CLUSTER[/ORIGIN
// CLUSTER/ORIGIN HOST/PORT]", answered -1 at once): the routed MoveJobParms
// with `names` = job id, target cluster and, when five are given, the
// remote command parameters of the waiting command.  Nonzero when routed.
int cmRouteMoveJobParms(TqStream& s, const std::vector<std::string>& names);

// One SSL connection of this cluster's central manager to a schedd of
// another cluster (its SSL port), with the certificate of the security
// directory (tqrclusterauth -k); the schedd's certificate must be one the
// directory authorizes.  The scripted mode and the automatic one
// (CmScaleAcross.*) both send on it.
class CmSslLink {
public:
    CmSslLink() = default;
    ~CmSslLink();
    CmSslLink(const CmSslLink&) = delete;
    CmSslLink& operator=(const CmSslLink&) = delete;
    // Connects and shakes hands; false, with the reason, when either fails.
    bool open(const std::string& sslDir, const std::string& host, int port, int timeoutMs, std::string* why);
    TqStream& stream() { return *stream_; }
    // The end of the batch (code 0), as a queue ends one, then the shutdown.
    void close();

private:
    SslSecurity sec_;
    SslFileDesc* desc_ = nullptr;
    std::unique_ptr<TqStream> stream_;
};

// SendJobMapCmd (108) for `cluster`: the cluster, the job, then each map's
// flag and bytes (null: none).  Written whole, answer not read.
bool cmWriteJobMap(TqStream& s, const std::string& cluster, const std::string& job, const std::string* jobMap,
                   const std::string* credMap);
// LocalResourcesTx (109): the step, the cluster, the dispatch time, then the
// step with those machines under the resources' route word.  Written whole,
// answer not read.
bool cmWriteLocalResources(TqStream& s, const std::string& step, const std::string& cluster, int dispatch,
                           const std::vector<std::string>& machines);
// The one integer of an answer and the end of its record.
bool cmReadIntAnswer(TqStream& s, int* v);

// The mode's main; argv as the program got it.
int cmMultiClusterMain(int argc, char** argv);
