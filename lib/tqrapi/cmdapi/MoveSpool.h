// The command interface's move of a schedd's spool (tqrmovespool): the jobs
// recorded in the job queue of a spool directory, one move-spool request
// (MoveSpoolJobs, 156) each, handed to the schedd of another machine of the
// cluster, which takes them over.
//
//   char* hosts[] = {(char*)"n2", nullptr};
//   TqrMoveSpoolRequest req{hosts, (char*)"/var/talvoren/spool", 0};
//   TqrMoveSpoolRequest* list[] = {&req, nullptr};
//   int rc = tqr_move_spool(handle, list, report, &err);
//
// The exchange of one job, on one connection to the target schedd (its Unix
// socket in COMM when the target is this machine, else its stream port):
//
//   out  int last job (1 for the last job of the spool), int result port,
//        string original schedd host, string proof, end of record
//   in   int 1 (-1 refused; -3 the caller is no administrator)
//   out  the job, routed, end of record
//   in   int 1 (2 drained, 3 the target manages a job of that id, 4 lost)
//   out  the job's executables, one file per record (none for an
//        interactive job)
//   in   int 1
//   out  int job command file flag, end of record; then the file
//   in   int 1 when the job is stored, else -1
//
// The proof is the caller's MUNGE credential over the request's purpose,
// its original host and its result port (empty on the Unix socket, where
// the kernel tells the schedd who asks).  Only an administrator of the
// cluster (TALVO_ADMIN) may move a spool.
//
// The target's results come back as result records (MoveSpoolReturn.h) to
// the port the request names; each record that ends a job (final flag 1)
// is reported through the callback, once per job.
#pragma once

#include <string>

#include "tqrapi/cmdapi/CmdApi.h"

class TqError;

// One move-spool request: the target host (a null-terminated list, of which
// the first entry counts), the spool directory and a state word (0 when the
// request is handed over).
struct TqrMoveSpoolRequest {
    char** hosts = nullptr;
    char* directory = nullptr;
    int state = -1;
};

// Called once for each job: its identifier, 0 when its records were
// transferred (else the nonzero result), and an error holding the target's
// text for the job (the callback takes it over; it may be null).
using TqrMoveSpoolCallback = void (*)(char* jobId, int status, TqError** error);

// Moves the jobs of the spool to the target.  Answers 0 when every job was
// handed over to the target (a job whose move failed later is reported
// through the callback); otherwise nonzero with a new error in *error: -1 a
// handle that is not open or a request without a host or directory, -2 a
// target that is no schedd of this cluster, -3 a spool whose job queue
// cannot be read, -4 the target could not be reached or refused a job, -5
// the caller may not move a spool.
int tqr_move_spool(TqrResmgrHandle* handle, TqrMoveSpoolRequest** requests, TqrMoveSpoolCallback callback,
                   TqError** error);

// The purpose that a move-spool proof binds, with its original host and
// result port: what the command signs and the schedd checks.
std::string tqr_move_spool_purpose(const std::string& originalHost, int port);
