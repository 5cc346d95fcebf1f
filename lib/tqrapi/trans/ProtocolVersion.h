// Protocol versions: what each version of the protocol brought.
//
// Every program announces TQ_PROTOCOL_CURRENT; a peer that announced an
// older version gets the forms of its time.  Compare a peer's version with
// these names (version >= kVersionX: the peer knows X).
#pragma once

#include <atomic>

// Protocol version announced by every program of this build.
constexpr int TQ_PROTOCOL_CURRENT = 204;

// The version this process announces in the headers of its requests and
// whose forms it speaks to its peers: this build's, unless a test peer
// plays an older release (tqAnnounceVersion, before it sends anything).
inline std::atomic<int>& tqAnnouncedVersionSlot() {
    static std::atomic<int> v{TQ_PROTOCOL_CURRENT};
    return v;
}
inline int tqAnnouncedVersion() { return tqAnnouncedVersionSlot().load(std::memory_order_relaxed); }
inline void tqAnnounceVersion(int v) { tqAnnouncedVersionSlot().store(v, std::memory_order_relaxed); }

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
