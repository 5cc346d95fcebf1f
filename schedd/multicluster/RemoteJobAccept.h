// A job from another cluster becomes a job of this one: the user it runs
// as (the installation exit cluster_user_mapper maps the user name of the
// submitting cluster to a local user), the credential made from that, and
// the last checks before the job is stored and passed on.
//
// The three operations run on the receiving request's thread, in this
// order for one job: userMapperProcess before the job enters the trees,
// mapUserCredential once its files are in, processRemoteJob last.  What
// they need of the daemon comes through RemoteJobAcceptHost.
#pragma once

#include <string>

#include "tqrapi/text/tqstring.h"

class ZmJob;

class RemoteJobAcceptHost {
public:
    virtual ~RemoteJobAcceptHost() = default;
    // The configured cluster_user_mapper exit ("" none).
    virtual std::string userMapperPath() = 0;
    // The user the installation exits run as ("": the administrative user).
    virtual std::string exitUser() = 0;
    // This cluster's name in the messages.
    virtual std::string localClusterName() = 0;
    // This cluster's class and group admission of the job: 0 admitted,
    // else nonzero with the reason in `message`.
    virtual int classAdmission(ZmJob& job, std::string& message) = 0;
    virtual int groupAdmission(ZmJob& job, std::string& message) = 0;
    // The job into the job queue: 0 or more stored, negative failure.
    virtual int storeJob(ZmJob& job) = 0;
    // A result for the submitting side (data type 1 error, 0 information).
    virtual void submitReturn(ZmJob& job, int dataType, int command, int rc, const std::string& text) = 0;
    // The result that ends the job's reception once its files are in (rc 0
    // taken, else refused): for a moved job (command 143) it settles the
    // move, and the schedd that held the job hears of it.
    virtual void submitOutcome(ZmJob& job, int dataType, int command, int rc, const std::string& text) {
        submitReturn(job, dataType, command, rc, text);
    }
    // A job of this cluster's own scheduler goes to the central manager.
    virtual void jobToNegotiator(ZmJob& job) = 0;
    // The add-job event to the registered schedulers.
    virtual void addJobEvent(ZmJob& job) = 0;
    // The seconds the mapper exit may run before it is killed.
    virtual int exitTimeoutSeconds() { return 120; }
};

namespace remote_jobs {

constexpr int STEP_DISTRIBUTED_COPY = 0x2000;
constexpr const char* kOwnScheduler = "_Talvoen_scheduler_ID_";

// The command name ("tqsubmit", "tqmovejob") and the request code the
// results answer (34, 143) of a transfer kind (the cluster record's moved
// flag: 0 submission, 1 move).
const char* commandName(int moved);
int originCode(int moved);

// Runs the exit with the arguments (path, user, cluster, "1"), each one
// quoted word of its own, as the host's exit user (never root), with its
// standard input closed.  The first line of its output (at most 8192 bytes
// are read) is the mapped name.  0 mapped; -1 with the reason in `message`:
// the exit cannot be run (7288-826), not started (7288-830), printed
// nothing (7288-831), ended with a negative code (a signed byte: codes 129
// to 255) or by a signal or ran out of time (7288-832).
int userMapperProcess(RemoteJobAcceptHost& host, const std::string& user, const std::string& cluster,
                      std::string& mapped, std::string& message);

// The job's credential from the mapper's outcome: without a configured exit
// (or for the result 1) the submitting credential; for 0 the local user
// named `mapped` (7288-829 when there is no such user here, or when it is
// root: a job from another cluster never runs as root); for any other
// result the mapper's message.  Null when the credential is set, else a new
// text that the caller sends and deletes.
std::string* mapUserCredential(RemoteJobAcceptHost& host, ZmJob& job, int result, const std::string& mapped,
                               const std::string& message);

// The last checks and the hand-over: class and group admission; for each
// step (not for a distributed copy) the saved flag word back for a moved
// job and, for a checkpointable step (3 or 5) run from its executable's
// directory, that executable on this machine (7261-034); the job queue
// (7261-373; not for a distributed copy); "Job %s has been submitted to
// cluster ..." to the submitting side; the central manager for a job of the
// own scheduler; the add-job event.  0 accepted; -1 with the reason.
int processRemoteJob(RemoteJobAcceptHost& host, ZmJob& job, std::string& message);

} // namespace remote_jobs
