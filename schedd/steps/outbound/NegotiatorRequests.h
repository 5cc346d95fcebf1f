// Three requests of the schedd to the central manager's negotiator that
// are not about one step's state: a hold (ScheddHold 40), a reservation
// (MakeReservation 123) and the return of a job bound to a recurring
// reservation whose steps have all ended (RecurringJobArrived 171).
//
// Retry rules (reInit): the hold 5 retries, the reservation 2, the
// recurring job 5 and then a ScheddReset (the central manager fetches
// every job again).  None of them does anything more when it is dropped.
#pragma once

#include <string>

#include "schedd/ScheddOutbound.h"
#include "tqrapi/text/tqstring.h"

class Context;
class Event;
class JobQueue;
class ScheddJob;
class ZmJob;

// The hold parameters go as one routed record; the request holds a
// reference on them.  `stepId` is the first step id they name (logs).
class ScheddHoldOutboundTransaction : public ScheddManagerRequest {
public:
    static constexpr int kRetryLimit = 5;
    ScheddHoldOutboundTransaction(Context* parms, const std::string& stepId);
    ~ScheddHoldOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    Context* parms() const { return parms_; }

private:
    Context* parms_;
    std::string stepId_;
    int attempts_ = 0;
};

// The reservation parameters go as one routed record; the answer is the
// central manager's return code.  When the request goes, however it ends,
// it posts its result to the requester's event (-8 when no answer came),
// so that the requester never waits for ever.
class MakeReservationOutboundTransaction : public ScheddManagerRequest {
public:
    static constexpr int kRetryLimit = 2;
    static constexpr int kNoAnswer = -8;
    // `host` and `number` name the reservation ("host.number.r").
    MakeReservationOutboundTransaction(Context* parms, const std::string& host, int number, Event* event);
    ~MakeReservationOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    int result() const { return result_; }

private:
    std::string name() const;
    Context* parms_;
    std::string host_;
    int number_;
    Event* event_;
    int result_ = kNoAnswer;
    int attempts_ = 0;
};

// The job as JobArrived sends it; the answer is the occurrence id the job
// is bound to next, then an acknowledgement.  Every step of the job gets
// the reservation id of that occurrence and is stored in `queue` (when
// set).  Holds a reference on the job and on its record.
class RecurringJobArrivedOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    RecurringJobArrivedOutboundTransaction(ZmJob* job, ScheddJob* record, JobQueue* queue);
    ~RecurringJobArrivedOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    // The reservation id of occurrence `oid` after the id `current`: the
    // text up to its last "r", then "r." and the number.
    static std::string nextReservationId(const std::string& current, int oid);

private:
    ZmJob* job_;
    ScheddJob* record_;
    JobQueue* queue_;
    int attempts_ = 0;
};
