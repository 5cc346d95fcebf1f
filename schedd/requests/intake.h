// The job intake: the JobArrived exchange with the submitter (the job, its
// checks, its files into the spool, the job queue and the trees, the
// answers, the credentials, the notice to the central manager), and the
// ends of a submitted job that may not run.  The daemon owns one intake and
// hands its JobArrived exchange to it; the intake sees the daemon through
// ScheddIntakeHost (host.h).
//
// Lock needs: the exchange runs without the global control lock, so that
// arrivals overlap and share their waits for the disk; it takes the lock to
// put the job into the trees, to end a job it took, and from the first
// step's lock (taken under it) to its end.
#pragma once

#include <string>

#include "schedd/requests/host.h"

class FileDesc;
class Job;
class ScheddStep;
class SpoolSyncs;
struct CarriedSpoolFiles;
class TqStream;

class ScheddIntake {
public:
    explicit ScheddIntake(ScheddIntakeHost& host);

    // The JobArrived exchange with the submitter on the stream.
    void jobArrivedFromSubmit(TqStream& stream);

    // The spool files of a submitted job: each init names and creates one
    // file (null when it cannot be made); each receiver answers 1 when the
    // file arrived whole, 0 when nothing of it is left.  A job command file
    // is bounded as the parser bounds it, an executable by
    // MAX_EXECUTABLE_SIZE.  With `carry`, a file that fits its room is
    // carried with the job's record; otherwise, with `syncs`, each file's
    // sync starts as soon as it is whole.  With `why`, a failure's reason
    // for the submitter.
    FileDesc* initReceiveSubmitUsersJCF(int key, string& name);
    int receiveSubmitUsersJCF(TqStream& stream, Job* job, SpoolSyncs* syncs = nullptr, std::string* why = nullptr,
                              CarriedSpoolFiles* carry = nullptr);
    FileDesc* initReceiveSubmitExecutable(int key, int index, string& tempName, string& finalName);
    int receiveSubmitExecutables(TqStream& stream, Job* job, SpoolSyncs* syncs = nullptr, std::string* why = nullptr,
                                 CarriedSpoolFiles* carry = nullptr);
    // The user's exported credentials into the spool: 0 none, 1 stored, -1
    // a list out of bounds or not stored.
    int receiveExportedCreds(TqStream& stream, Job* job);
    // A spool file of a submission failed with `err`: the self-drain when the
    // spool itself failed (no room, an I/O error, read-only).
    void spoolFileFailed(int err, const char* function, const std::string& file);

    // A job that may not run: its steps Not Run with the message.
    void dontRun(Job* job, string& message);
    // A job whose credentials could not be had: every step on user hold,
    // each under its own lock, the owner (and once the administrators) told.
    // `held`: a step of the job whose lock the caller holds (given up while
    // the other steps are held, taken again before the return).
    void putJobOnUserHold(Job* job, ScheddStep* held = nullptr);

private:
    // The stages of the exchange, in their order (intake.cpp): each answers
    // false once it has ended the exchange.
    struct Arrival;
    bool readJob(Arrival& a);
    bool checkJob(Arrival& a);
    bool claimSubmittedNumber(TqStream& stream, Job* job);
    bool checkForwardedJob(Arrival& a);
    bool firstAnswer(Arrival& a);
    bool receiveFiles(Arrival& a);
    bool storeJob(Arrival& a);
    bool makeDurable(Arrival& a);
    bool copyClusterInputFiles(Arrival& a);
    bool answerTaken(Arrival& a);
    void receiveCredentials(Arrival& a);
    bool lockFirstStep(Arrival& a);
    bool applyCredentials(Arrival& a);
    void handOn(Arrival& a);
    void handOnToCluster(Arrival& a, ScheddJob* record);
    // What the stages share on their way out.
    void removeSpoolFiles(Arrival& a);
    void refuseBeforeCommit(Arrival& a, const char* logLine, const std::string& why);
    void unlockFirstStep(Arrival& a);

    ScheddIntakeHost& host_;
};
