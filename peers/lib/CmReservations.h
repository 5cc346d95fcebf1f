// The reservations the autonomous central manager keeps: made on a user's
// request that a schedd forwards (MakeReservation 123), given to that
// schedd (ChangeReservationCmd 124), bound to a job's steps (JobBindCmd
// 126), listed both ways with each schedd (SendAllReservationsCmd 131,
// after every job list) and cancelled when they are over
// (RemoveReservationCmd 125).  A step bound to a reservation is placed only
// on the reservation's machines while one of its occurrences is under way.
//
// Not locked by the caller: every operation takes the store's own lock.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/job/Reservation.h"

class OutboundTransAction;
class TqStream;

class CmReservations {
public:
    CmReservations() = default;
    ~CmReservations();
    CmReservations(const CmReservations&) = delete;
    CmReservations& operator=(const CmReservations&) = delete;

    // Makes the reservation a request asks for: the machines it names (all
    // of them machines in `known`), or `stepMachines` for a request that
    // names a job step (none: the step is unknown); from its start (now
    // when 0) for its duration, every `period` seconds until its end when
    // the period is above 0.  Answers a ReservationRc; on success the
    // reservation's id in *id.  `schedd` is the machine of the schedd that
    // forwarded it (the reservation's schedd from then on).
    int make(const TqMakeReservationParms& p, const std::string& schedd, const std::vector<std::string>& known,
             const std::vector<std::string>& stepMachines, time_t now, std::string* id);
    // Whether a step bound to `reservationId` may run on `machine` at `now`.
    bool admits(const std::string& reservationId, const std::string& machine, time_t now) const;
    // A schedd's copy (from the resynchronisation): taken when none of that
    // id is held, or when it is newer (a higher update count).  A
    // reservation that ended here is not taken back: false, and its end in
    // *ended (the schedd is to be told again).
    bool take(Reservation* r, const std::string& schedd, time_t* ended = nullptr);
    // The held reservations of one schedd, each with a reference for the
    // caller, in id order.
    std::vector<Reservation*> of(const std::string& schedd);
    // A copy of one reservation with a reference for the caller, or null.
    Reservation* find(const std::string& id);
    // The reservations whose last occurrence is over at `now`: dropped, and
    // answered as (id, schedd, end time).
    struct Ended {
        std::string id, schedd;
        time_t end = 0;
    };
    std::vector<Ended> expire(time_t now);
    int size() const;
    // "ID machines=A,B start=T duration=S" per reservation, one a line.
    std::string dump() const;

private:
    struct Held {
        Reservation* r = nullptr;
        std::string schedd;
    };
    // Whether `r` has an occurrence that overlaps [from, to).
    static bool busy(const Reservation& r, time_t from, time_t to);
    // The end of the reservation's last occurrence; -1 without one.
    static time_t lastEnd(const Reservation& r);
    mutable std::mutex lock_;
    std::map<std::string, Held> held_;
    // The reservations that ended, with their ends: never taken back.
    std::map<std::string, time_t> ended_;
};

// The central manager's requests about reservations to a schedd, each on
// a connection of its own: the body as `body` writes it, then the end of
// the record; one integer back.  Answers the integer, or none when the
// exchange broke off.
struct CmReservationRequest {
    int code = 0;
    std::string name;
    std::function<bool(TqStream&)> body;
    std::string items; // for the record
};
std::optional<int> cmSendReservationRequest(const std::string& schedd, int port, const CmReservationRequest& req,
                                            int timeoutMs);
// The bodies: a whole reservation (124); a step bound to a reservation with
// method 4 (126); a reservation removed as a whole at its end (125).
CmReservationRequest cmChangeReservation(Reservation* r);
CmReservationRequest cmJobBind(const std::string& stepId, const std::string& reservationId);
CmReservationRequest cmRemoveReservation(const std::string& id, time_t end);

// SendAllReservationsCmd (131) with one schedd: reads the schedd's
// reservations (taken into `store`), then sends every reservation the store
// holds for it.  Answers how many came and went, and in *over the ones the
// schedd still holds that ended here (with their ends); false when the
// exchange broke off.
bool cmSyncReservations(const std::string& schedd, int port, CmReservations& store, int timeoutMs, int* received,
                        int* sent, std::vector<CmReservations::Ended>* over);
