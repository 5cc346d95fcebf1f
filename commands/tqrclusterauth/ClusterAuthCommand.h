// tqrclusterauth: has the command interface create the cluster's security
// material ("-k"), once per run.
#pragma once

#include <functional>

class TqError;
struct TqrKeyRequest;

// The call that does the work (tqr_cluster_auth; a test's own).
using TqrClusterAuthCall = std::function<int(int level, TqrKeyRequest** requests, TqError** error)>;

// Runs the command line after the frame has started (printers, the text
// check).  Answers the exit code: 0 after "-?", "-H", "-v" and a creation
// that succeeded, 1 for a wrong command line and a failed creation (whose
// reason is printed).
int tqrclusterauth_run(int argc, char** argv, const TqrClusterAuthCall& call);
