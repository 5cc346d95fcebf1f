// Protocol versions: what each version of the protocol brought.
//
// Every program announces TQ_PROTOCOL_CURRENT; a peer that announced an
// older version gets the forms of its time.  Compare a peer's version with
// these names (version >= kVersionX: the peer knows X).
#pragma once

// Protocol version announced by every program of this build.
constexpr int TQ_PROTOCOL_CURRENT = 204;

// From 90: the history request carries the reservation flag and a credential.
constexpr int kVersionReservationHistory = 90;
// From 100: lists carry their locate flag.
constexpr int kVersionListLocateFlag = 100;
// From 100: a submission's executables are followed by the flag of the user's job command file.
constexpr int kVersionSubmitJcfFlag = 100;
// From 140: a machine can run the steps of an MPICH job.
constexpr int kVersionMpich = 140;
// From 200: lists end with a marker in place of a leading count.
constexpr int kVersionListMarker = 200;
// From 202: a vacate request carries the hold flag.
constexpr int kVersionVacateHold = 202;
