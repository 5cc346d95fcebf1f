// The requests of the master of this machine: drain, resume and flush, the
// accounting switches and the notices of a new central manager or
// resource manager.  The classes of 45, 46 and 47 live with the
// administrative control (schedd/control/ScheddControlCommands.h).
//
// Lock needs: 45, 46, 47, 67 and 193 run their handler under the exclusive
// configuration lock (67 and 193 take it before the start log, 45, 46 and
// 47 after it); 113 and 145 under the shared hold.
//
// Classes marked "not served yet" derive from ScheddPending: the request is
// logged, its record skipped and the connection closed.
#pragma once

#include "schedd/requests/table.h"
#include "tqrapi/text/tqstring.h"

// Base of the master's notices whose handler runs under the exclusive
// configuration lock, taken before the start log and given back to a shared
// hold before the end log.
class ScheddExclusiveConfigInbound : public ScheddInbound<ScheddSender::Master> {
public:
    using ScheddInbound::ScheddInbound;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    int sharedHolds_ = 0;
};

// CM_Notify (67): the name of the new central manager, from the master of
// this machine.  No answer.
class CMnotifyInboundTransaction : public ScheddExclusiveConfigInbound {
public:
    using ScheddExclusiveConfigInbound::ScheddExclusiveConfigInbound;
    void do_command() override;
    string name; // the new central manager's name
};

// ControlAccounting (113) and ControlReservationAccounting (145): one
// routed integer element, 1 turns job (reservation) accounting on and 0
// off; answered with 1 (master_accounting.cpp).
class ControlAccountingCommand : public ScheddInbound<ScheddSender::Master> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

class ControlReservationAccountingCommand : public ScheddInbound<ScheddSender::Master> {
public:
    using ScheddInbound::ScheddInbound;
    void do_command() override;
};

// RESD_Notify (193): the same for the resource manager.
class RESDnotifyInboundTransaction : public ScheddExclusiveConfigInbound {
public:
    using ScheddExclusiveConfigInbound::ScheddExclusiveConfigInbound;
    void do_command() override;
    string name; // the new resource manager's name
};

// Adds this family's rows to the command table's list.
void registerMasterRequests(ScheddCommandRows& rows);
