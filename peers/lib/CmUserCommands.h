// The autonomous central manager's job commands: a user's priority change
// (38), cancel (39) and hold or release (40), and the schedd's own hold
// command (also 40).
//
// A user's command carries routed parameters (TqPrioParms, TqCancelParms,
// TqHoldParms) whose authenticity data is the user's MUNGE credential over
// them: the user is the one munged proves, never a name or uid of the body.
// It may act on the owner's own jobs, an administrator (TALVO_ADMIN) on any;
// a system hold, and the release of one, are the administrators' alone.
// Nothing is done unless every named step may be acted on.  The central
// manager then sends, to each step's schedd, JobPrio (5), JobRemove (6, with
// the user's name) or JobFlags (4, the step's new flag word and hold times)
// and answers the user:
//
//   N > 0  the order went to N steps (the number the schedds took)
//   0      no step of that name is known here
//   -1     not permitted: a step of another user, or a system hold
//   -2     the parameters prove no user (no or a bad credential)
//   -3     a schedd could not be told
//
// A hold command from a configured schedd that proves itself a daemon is the
// schedd's own: answered 1, then JobFlags goes to the schedd for every step
// it names (every step of a named job).
#pragma once

#include <string>
#include <vector>

class CommandTable;
struct CmStep;

enum CmJobCommandCode { CM_USER_PRIO = 38, CM_USER_CANCEL = 39, CM_HOLD = 40 };

enum CmJobCommandAnswer { CM_NONE_KNOWN = 0, CM_NOT_PERMITTED = -1, CM_NO_USER = -2, CM_SCHEDD_UNTOLD = -3 };

// The rows of 38, 39 and 40 in the autonomous central manager's table.
void cmSetJobCommandRows(CommandTable& t);

// The step's flag word after a hold of `type` (0 user, 1 system, 3 release)
// at `now`, with its hold times; false when `admin` is false and the change
// needs an administrator (a system hold, or the release of one).
bool cmApplyHold(CmStep& s, int type, bool admin, long now);
