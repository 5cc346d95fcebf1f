// A job's cluster files (cluster_input_file, cluster_output_file) and the
// re-parse of a job from another cluster, each through one tquserproxy
// child that acts as the job's user: the schedd never opens the files
// itself.
//
// Every operation answers 0 at once, starting no child, when its list is
// empty.  Otherwise it answers the proxy operation's result (0 done; -1 a
// file refused by the other side or the proxy; -2 a failure of the channel,
// the proxy or the connection), with the reason in `message`.  A job queue
// rewrite that fails answers -2 before any file moves (input files) or is
// only logged (output files, whose copy has happened).
#pragma once

#include <functional>
#include <string>

#include "tqrapi/text/tqstring.h"

class TqStream;
class UserProxyProcess;
class ZmJob;

namespace cluster_files {

// Job flag word bits (ZmJobStructure::jobFlags).
constexpr long long JOB_STORED = 0x1;
constexpr long long INPUT_COPIES = 0x2;
constexpr long long OUTPUT_SENT = 0x4;
// Step flag word bits (step variables).
constexpr int STEP_SCALE_ACROSS = 0x200;
constexpr int STEP_DISTRIBUTED_COPY = 0x2000;

// Rewrites the job's record in the job queue: 0, or negative on failure.
// Empty (a job that is not stored): nothing is written.
using JobUpdate = std::function<int(ZmJob&)>;

// The re-parse of a received job's command file "<spool>/job%06d.jcf" (its
// job queue key) as the user, merged into the job.  The proxy is started
// with "-p", the submit directory, the job number, the job id's host, the
// step count, the first executable, the route code (100 for a distributed
// scale-across copy, else 140) and, only when the job names input files,
// `fileOperation` ("-w" or "-rw"): each an argument of its own.  *proxy gets
// the proxy with one reference for the caller (null until it exists), kept
// running when a file operation was passed, for the input files that follow.
int startUserProxy(ZmJob& job, TqStream* stream, const std::string& spoolDir, string& message, UserProxyProcess** proxy,
                   const std::string& fileOperation);

// At the receiving schedd: marks the job as holding copies (0x2), rewrites
// it (a failure clears the mark: "Cannot update job %s in JobQueue.", -2),
// then the running proxy of startUserProxy writes each file from the
// stream at its path in this cluster.
int receiveClusterInputFiles(ZmJob& job, UserProxyProcess* proxy, TqStream& stream, string& message,
                             const JobUpdate& update);
// At the sending schedd: a new "-r" proxy reads each input file at its
// path in the submitting cluster and it goes out on the stream.
int sendClusterInputFiles(ZmJob& job, TqStream& stream, string& message);
// At the running cluster: a new "-r" proxy reads each output file where the
// job ran and it goes out; on success the job is marked (0x4) and rewritten
// (a failure there is logged, the answer stays 0).
int sendClusterOutputFiles(ZmJob& job, TqStream& stream, string& message, const JobUpdate& update);
// At the submitting cluster: a new "-w" proxy writes each output file from
// the stream at its path there, as the job's credential's user.
int receiveClusterOutputFiles(ZmJob& job, TqStream& stream, string& message);
// On this machine: marks the job (0x2), rewrites it (failure: -2 as above)
// and has the proxy copy, as the user, each input file whose source and
// destination differ; with no proxy a "-rw" proxy of its own is started.
int copyLocalClusterInputFiles(ZmJob& job, UserProxyProcess* proxy, string& message, const JobUpdate& update);

// On this machine, at the job's end: a new "-rw" proxy copies, as the user,
// each output file from where the job ran to its path on the submitting
// cluster (pairs whose two names are the same are left out); on success
// the job is marked (0x4) and rewritten (a failure there is logged, the
// answer stays 0).
int copyLocalClusterOutputFiles(ZmJob& job, string& message, const JobUpdate& update);

// The host part of a job id ("host.number" -> "host").
std::string jobIdHost(const std::string& jobId);

} // namespace cluster_files
