// The reservation requests of the central manager and the commands.
//
// Lock needs: the reservation requests hold globalScheddReservationTreeLock (alone)
// while they work on the reservation tree.  SendAllReservationsCmd drains
// the central manager's queues before it runs; EnableNegotiatorQueue (118)
// lifts the drain.  MakeReservationCmd gives the global control lock up
// while it waits for the central manager's answer (the request to it may be
// retried for a minute and more), and takes it back before it binds steps
// or answers.
//
// Classes marked "not served yet" derive from ScheddPending: the request is
// logged, its record skipped and the connection closed.
//
// Every change of a reservation goes to the reservation queue file too, so
// that the schedd finds it again after a restart.
#pragma once

#include "schedd/requests/table.h"

// MakeReservationCmd (123): a user's request for a reservation.  The
// schedd numbers it, fills in the user the connection proves and forwards
// it to the central manager (MakeReservation 123 on the negotiator queue),
// waiting for the outcome without the global control lock; the answer is
// the return code, then the reservation's number and the schedd's name.
// A request that names a job step with the bind flag binds the steps of
// that step's job, when the job is recurring, to "host.r.number".
class MakeReservationInboundTransaction : public ScheddInbound<ScheddSender::Anyone> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

// The central manager's reservation requests.  They change the schedd's
// reservations and its steps' bindings, so only the central manager may
// send them.

// ChangeReservationCmd (124): a reservation, whole (stored in the tree and
// the reservation queue, replacing the copy held) or one occurrence of a
// held one (its first occurrence).  Answers 0 once the object is read.
class ChangeReservationInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

// RemoveReservationCmd (125): a reservation, or occurrences of a recurring
// one, removed; answers 0, or -1 for a request that cannot be read or an
// unknown reservation.
class RemoveReservationInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

// JobBindCmd (126): a step bound to a reservation.  Answers 0 once read.
class JobBindInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

// SendAllReservationsCmd (131): the central manager's resynchronisation
// of the reservations: the schedd sends each one it holds, then takes the
// central manager's copies.
class SendAllReservationsInboundTransaction : public InboundCmTransAction {
public:
    using InboundCmTransAction::InboundCmTransAction;
    // Drains the central manager's queues, then logs the start.
    void log_trans_start() override;
    void do_command() override;
};

// The resynchronisation's exchange on the stream (after the request was
// read): 0 on failure, nonzero on success.
int scheddSyncReservations(ScheddReservationHost& host, TqStream& s);

// Adds this family's rows to the command table's list.
void registerReservationRequests(ScheddCommandRows& rows);
