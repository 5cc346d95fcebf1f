// A user's identity proven by the MUNGE daemon of the cluster.
//
// A command run by a user cannot read the daemons' cluster key, so the
// authenticity data of its parameters is a MUNGE credential: munged puts the
// real uid and gid of the process that asked into the credential, and the
// payload is the SHA-256 of the bytes the credential speaks for.  A receiver
// takes the user from the decoded credential, never from a field of the
// request; munged refuses a credential that is expired, made with another
// key or decoded a second time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "tqrapi/containers/SimpleVector.h"

class CmdParms;
class Job;

// The socket of munged; empty (the default) means munged's own default.
void tq_munge_set_socket(const std::string& path);
std::string tq_munge_socket();

// A credential of the calling process binding the SHA-256 of the bytes.
// Answers 0, else -1 with the reason in *why.
int tq_munge_sign(const void* bytes, size_t len, std::string* cred, std::string* why);
// Checks a credential against the bytes: 0 with the proven uid and gid,
// else -1 with the reason.
int tq_munge_verify(const std::string& cred, const void* bytes, size_t len, uid_t* uid, gid_t* gid, std::string* why);

// A credential packed into 32-bit words (its length, then its bytes four to
// a word, big-endian) and back; false for words that are not one.
void tq_pack_credential(const std::string& cred, Vector<int>& out);
bool tq_unpack_credential(const Vector<int>& in, std::string* cred);

// The bytes that the authenticity data of parameters speaks for: the
// parameters as routed, without their authenticity data.  False when they
// cannot be encoded.
bool tq_cmdparms_bytes(CmdParms* parms, std::string* out);

// The authenticity data of command parameters: a credential over the
// parameters as routed (without their authenticity data), stored in the
// parameters and copied to `out`.  Answers 0, else -1 (nothing is stored).
int enCryptData(CmdParms* parms, Vector<unsigned>& out);
// The user that the authenticity data of the parameters proves: 0 with the
// uid, else -1 with the reason (no data, a bad credential, or parameters
// changed after it was made).
int tq_cmdparms_user(CmdParms* parms, uid_t* uid, std::string* why);

// The submitter's proof on a job number request (GetJobid) sent from
// another machine: a credential bound to that request's purpose, so that
// it proves nothing else; munged refuses one decoded twice.  0, else -1
// with the reason.
int tq_jobid_sign(std::string* cred, std::string* why);
// The user that such a credential proves: 0 with the uid, else -1.
int tq_jobid_user(const std::string& cred, uid_t* uid, std::string* why);

// The route word of a job sent by the submit command (JobArrived).
constexpr unsigned TQ_ROUTE_SUBMIT = 0x82000022u;

// The submitter's proof for a job sent from another machine: a credential
// over the job as routed under TQ_ROUTE_SUBMIT without its authenticity
// field, stored in that field.  0, else -1 with the reason.
int tq_job_sign(Job* job, std::string* why);
// The user that proves the job: the kernel's peer credentials of a Unix
// stream connection, else the job's credential.  0 with the uid, else -1.
int tq_job_user(Job* job, uid_t* uid, std::string* why);
// The schedd's check of a submitted job: the owner must be a local user
// other than root whose uid is the one proven by tq_job_user.  On success
// the job's uid, gid and group come from the local user data base, its
// credential (replacing any it came with) is that user's, and its
// authenticity field is cleared.  0, else -1 (the reason logged).
int deCryption(Job* job);
