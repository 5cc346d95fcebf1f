// The authenticity data of parameters that a daemon sends on its own
// account (an order of the schedd to a startd, the schedd's hold of a step
// at the central manager): the HMAC-SHA256 under the cluster key of the
// parameters as routed without their authenticity data, kept there as
// eight 32-bit words whose big-endian bytes are the MAC.
//
// The transport's seal proves the connection's sender and is gone once the
// request was read; this data stays with the parameters, so that a peer
// that passes them on, or reads them later, can still tell that a daemon
// of this cluster made them and that nothing was changed since.  Only a
// process that holds the cluster key (a daemon, TransProof.h) can make or
// check it.  A command run by a user proves its user with a MUNGE
// credential instead (UserIdentity.h).
#pragma once

#include <string>

class CmdParms;

// The number of words of the data.
constexpr int TQ_DAEMON_SEAL_WORDS = 8;

// Replaces the parameters' authenticity data with the daemon's.  Answers 0,
// else -1 with the reason (no cluster key, parameters that cannot be
// encoded); the data is then left empty.
int tq_daemon_seal(CmdParms* parms, std::string* why = nullptr);
// Whether the parameters' authenticity data is the daemon's for exactly
// their present fields (compared in constant time).  False with the reason
// otherwise: no data or not of that form, a change since it was made,
// another cluster's key, or no key here to check with.
bool tq_daemon_sealed(CmdParms* parms, std::string* why = nullptr);
