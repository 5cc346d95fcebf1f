// Reservations of machines for a time.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/JobParms.h"

// The occurrences of a recurring reservation: occurrence 0 starts at
// `start`, each further one `period` seconds after the one before.  A
// period of 0 or below is no recurrence.
struct RecurringSchedule {
    time_t start = 0;
    int period = 0;
    bool recurring() const { return period > 0; }
    // The start of the first occurrence later than `now`; -1 without one.
    time_t nextOccurrence(time_t now) const;
    // The index of the occurrence under way at `t` (the last one started at
    // or before `t`); -1 before the first or without a recurrence.
    int indexAtTime(time_t t) const;
    // The start of occurrence `index`; -1 for a negative index or without a
    // recurrence.
    time_t timeAtIndex(int index) const;
};

class Reservation : public TqTableRecord<Reservation, TQ_TYPE_RESERVATION> {
public:
    Reservation() = default;
    ~Reservation() override;
    static Reservation* createNew() { return new Reservation; }
    static std::span<const TqField<Reservation>> fieldTable();

    const string& id() const { return id_; }
    void id(const string& v) { id_ = v; }
    // Holds a reference on the first occurrence of a recurring reservation.
    void setFirstOccurrence(Reservation* first);
    Reservation* firstOccurrence() const { return first_; }
    void setActualReservationEndTime(time_t t);
    time_t actualReservationEndTime();

    string id_;
    string owner;
    string group;
    time_t startTime = 0;
    int duration = 0;
    int state = 0;
    Vector<string> users{0, 5};
    Vector<string> groups{0, 5};
    Vector<string> machines{0, 5};
    Vector<string> boundSteps{0, 5};
    int flags = 0;
    time_t actualEndTime = 0;
    time_t createTime = 0;
    string firstOccurrenceId;
    static constexpr int KIND_RECURRING = 1;
    int kind = 0;        // KIND_RECURRING, any other value one-time
    time_t endTime = -1; // the end of the whole reservation; -1 none
    time_t recurStart = 0;
    int recurPeriod = 0;
    // -1 for a reservation as a whole, else the one occurrence it carries.
    int occurrence = -1;
    Vector<int> canceledOccurrences{0, 5};
    int updateCount = 0;
    // The occurrences a removal records in the reservation history (-1: the
    // reservation as a whole); kept in memory only.
    std::vector<int> occurrencesToRecord;
    // The history text of one occurrence (-1: the reservation as a whole):
    // one line of "key=value" fields separated by ";", ending in a newline;
    // replaces the buffer's content and answers it.  Characters that would
    // end a field or the line are written as %XX.
    string& getHistory(string& buffer, int occurrence);
    RecurringSchedule recurrence() const { return {recurStart, recurPeriod}; }
    void recurrence(const RecurringSchedule& r) {
        recurStart = r.start;
        recurPeriod = r.period;
    }

private:
    Reservation* first_ = nullptr;
    std::shared_mutex lock_;
    int lockValue_ = 1;
};

// The base id of a reservation id "host.n.r.k" ("host.n.r") and its
// occurrence number k into `occurrence`; an id without a numeric ".r.k"
// tail is its own base, with occurrence -1.
string cut_occurrence_id(const string& id, int& occurrence);

// Orders reservation ids "host.n.r" by host text, then the numbers.
int reservation_id_compare(const string& a, const string& b);

// A user's request to make a reservation (MakeReservationCmd).  The user
// command fills in what the reservation is; the schedd fills in the
// reservation's number, its own host name, the requesting user as the
// connection proves it and whether that user is an administrator, then
// forwards it to the central manager.
class TqMakeReservationParms : public CmdParms {
public:
    // The request kinds: a list of machines, or the machines of one job
    // step (the step's job may be bound to the reservation).
    static constexpr int KIND_MACHINES = 1;
    static constexpr int KIND_JOBSTEP = 9;

    TqMakeReservationParms() : CmdParms(0) { subType_ = TQ_TYPE_MAKE_RESERVATION_PARMS; }
    static TqMakeReservationParms* createNew() { return new TqMakeReservationParms; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using CmdParms::fetch;
    int insert(TQ_Specification id, Element* e) override;
    static std::span<const TqField<TqMakeReservationParms>> makeTable();
    // Logs the request, one line under the reservation category.
    void printData(const char* caller) const;
    // "host.number.r", as the reservation's log lines name it.
    std::string reservationName() const;

    int kind = KIND_MACHINES;
    string stepId;
    int bind = 0;
    int number = -1;
    string scheddHost;
    int administrator = 0;
    string requester;
    time_t startTime = 0;
    int duration = 0;
    Vector<string> machines{0, 5};
    Vector<string> users{0, 5};
    Vector<string> groups{0, 5};
    // A recurring reservation: a period above 0, and its end (-1 none).
    int period = 0;
    time_t endTime = -1;
};

// The return codes of a reservation request.
enum ReservationRc {
    RESERVATION_OK = 0,
    RESERVATION_REFUSED = -1,       // the request is not one the central manager can make
    RESERVATION_NOT_PERMITTED = -2, // the user may not make it
    RESERVATION_MACHINES_BUSY = -3, // a machine is reserved already for that time
    RESERVATION_NO_SUCH_STEP = -4,  // the job step it names is not known
    RESERVATION_CM_UNREACHABLE = -8,
    RESERVATION_NO_NUMBER = -9,
};
// The name of a reservation request's return code, for the logs.
const char* reservation_rc(int rc);
