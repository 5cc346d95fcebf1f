// The user's reservation request and the names of its return codes.
#include <ctime>
#include <string>

#include "tqrapi/job/Reservation.h"
#include "tqrapi/log/dprintf.h"

// Pairs each identifier with a member pointer, so encode, fetch and insert work from one list; a
// new request field needs a row here to travel with the others. The array is static because the
// returned span only refers to it.
std::span<const TqField<TqMakeReservationParms>> TqMakeReservationParms::makeTable() {
    using P = TqMakeReservationParms;
    static const TqField<P> t[] = {
        {TQS_MrKind, RC_ALL, &P::kind},
        {TQS_MrStepId, RC_ALL, &P::stepId},
        {TQS_MrBind, RC_ALL, &P::bind},
        {TQS_MrNumber, RC_ALL, &P::number},
        {TQS_MrScheddHost, RC_ALL, &P::scheddHost},
        {TQS_MrAdministrator, RC_ALL, &P::administrator},
        {TQS_MrRequester, RC_ALL, &P::requester},
        {TQS_MrStartTime, RC_ALL, &P::startTime},
        {TQS_MrDuration, RC_ALL, &P::duration},
        {TQS_MrMachines, RC_ALL, &P::machines},
        {TQS_MrUsers, RC_ALL, &P::users},
        {TQS_MrGroups, RC_ALL, &P::groups},
        {TQS_MrPeriod, RC_ALL, &P::period},
        {TQS_MrEndTime, RC_ALL, &P::endTime},
    };
    return t;
}

int TqMakeReservationParms::encode(TqStream& s) {
    return CmdParms::encode(s) && tq_encode_fields<TqMakeReservationParms>(*this, makeTable(), s);
}

Element* TqMakeReservationParms::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<TqMakeReservationParms>(*this, makeTable(), id)) return e;
    return CmdParms::fetch(id);
}

// Returns 1 as soon as the request's own table takes the element; otherwise the base decides the
// result.
int TqMakeReservationParms::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<TqMakeReservationParms>(*this, makeTable(), id, e)) return 1;
    return CmdParms::insert(id, e);
}

// Host alpha with number 12 gives "alpha.12.r". Until a number is filled in it is -1, which gives
// "alpha.-1.r".
std::string TqMakeReservationParms::reservationName() const {
    return std::string(scheddHost.c_str()) + "." + std::to_string(number) + ".r";
}

void TqMakeReservationParms::printData(const char* caller) const {
    std::string list;
    // A comma goes before each machine but the first, so two names give "a,b" and an empty vector
    // leaves the parentheses in the log line empty.
    for (int i = 0; i < machines.size(); ++i) {
        if (i) list += ",";
        list += machines[i].c_str();
    }
    // A null caller prints as empty text and an empty step as a dash. The cast makes the start
    // time match %lld whatever the width of time_t.
    dprintfx(D_RESERVATION,
             "RES: %s: reservation request %s: kind %d, step %s, bind %d, start %lld, duration %d, period %d, "
             "machines (%s), requested by %s%s.\n",
             caller ? caller : "", reservationName().c_str(), kind, stepId.empty() ? "-" : stepId.c_str(), bind,
             static_cast<long long>(startTime), duration, period, list.c_str(), requester.c_str(),
             administrator ? " (an administrator)" : "");
}

// Returns string literals, so the result is never null and needs no freeing; a code outside the
// enum, such as -5, gives "RESERVATION_UNKNOWN_RC".
const char* reservation_rc(int rc) {
    switch (rc) {
        case RESERVATION_OK: return "RESERVATION_OK";
        case RESERVATION_REFUSED: return "RESERVATION_REFUSED";
        case RESERVATION_NOT_PERMITTED: return "RESERVATION_NOT_PERMITTED";
        case RESERVATION_MACHINES_BUSY: return "RESERVATION_MACHINES_BUSY";
        case RESERVATION_NO_SUCH_STEP: return "RESERVATION_NO_SUCH_STEP";
        case RESERVATION_CM_UNREACHABLE: return "RESERVATION_CM_UNREACHABLE";
        case RESERVATION_NO_NUMBER: return "RESERVATION_NO_NUMBER";
        default: return "RESERVATION_UNKNOWN_RC";
    }
}
