/*
 * Gives the job-side records their encoding, decoding and access by id, works out reservation
 * times and ids, hands out job keys, and registers makers for the record types. Plain fields are
 * listed in static tables. In the CmdParms family encode writes the base's fields before the
 * derived ones, while fetch and insert try the derived table first and pass an unmatched id to the
 * base. Nested records such as a remote origin, a limit, a job or a step stay outside the tables
 * and get their own id in encode and decode. A record that points to another counted record holds
 * a reference on it until its destructor runs. JobKeys shares none of this: it is a mutex-guarded
 * map of used keys that works only once its base is set.
 */
#include "tqrapi/job/QueryReturnData.h"
#include "tqrapi/job/ReturnData.h"
#include <cstdlib>
#include <climits>

#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/HierOrders.h"
#include "tqrapi/job/JobKeys.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/job/Reservation.h"
#include "tqrapi/job/RmEvents.h"
#include "tqrapi/job/RmStartParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/tqstring.h"

// ---- parameters -------------------------------------------------------------

std::span<const TqField<TqLimit>> TqLimit::fieldTable() {
    // Here and in the tables below, static is needed because the returned span does not own its
    // elements: with a local array the caller would read a dead stack frame. The span takes its
    // length from the array, so a new row needs no count changed elsewhere.
    static const TqField<TqLimit> t[] = {
        {TQS_LimitHard, RC_ALL, &TqLimit::hard},
        {TQS_LimitSoft, RC_ALL, &TqLimit::soft},
    };
    return t;
}

std::span<const TqField<RemoteCmdParms>> RemoteCmdParms::fieldTable() {
    // A row ties a specification id to a member, so one list serves whatever works from the table.
    // A member without a row is left out by all of it.
    static const TqField<RemoteCmdParms> t[] = {
        {TQS_RcpOrigCluster, RC_ALL, &RemoteCmdParms::origCluster},
        {TQS_RcpRemoteCluster, RC_ALL, &RemoteCmdParms::remoteCluster},
        {TQS_RcpOrigUser, RC_ALL, &RemoteCmdParms::origUser},
        {TQS_RcpOrigHost, RC_ALL, &RemoteCmdParms::origHost},
        {TQS_RcpDestHost, RC_ALL, &RemoteCmdParms::destHost},
        {TQS_RcpLocalOutboundSchedd, RC_ALL, &RemoteCmdParms::localOutboundSchedd},
        {TQS_RcpRemoteInboundSchedd, RC_ALL, &RemoteCmdParms::remoteInboundSchedd},
        {TQS_RcpDaemonName, RC_ALL, &RemoteCmdParms::daemonName},
        {TQS_RcpSocketPort, RC_ALL, &RemoteCmdParms::socketPort},
        {TQS_RcpOrigCmd, RC_ALL, &RemoteCmdParms::origCmd},
        {TQS_RcpStepId, RC_ALL, &RemoteCmdParms::stepId},
    };
    return t;
}

// Goes member by member, so a field added to the class needs a line here as well as a row in
// fieldTable(); without it the copy silently keeps the default, for example -1 for socketPort.
// Only the declared fields are carried over: the copy is a new object with its own reference
// count.
RemoteCmdParms* RemoteCmdParms::copy_parms() const {
    auto* r = new RemoteCmdParms;
    r->origCluster = origCluster;
    r->remoteCluster = remoteCluster;
    r->origUser = origUser;
    r->origHost = origHost;
    r->destHost = destHost;
    r->localOutboundSchedd = localOutboundSchedd;
    r->remoteInboundSchedd = remoteInboundSchedd;
    r->daemonName = daemonName;
    r->socketPort = socketPort;
    r->origCmd = origCmd;
    r->stepId = stepId;
    return r;
}

// Drops the reference taken by remote(r) or left by a decode of TQS_CmdRemote; derived parameter
// classes rely on this and do not touch remote_ themselves.
CmdParms::~CmdParms() {
    if (remote_) remote_->rel_ref(TQ_FUNC);
    remote_ = nullptr;
}

std::span<const TqField<CmdParms>> CmdParms::fieldTable() {
    static const TqField<CmdParms> t[] = {
        {TQS_CmdType, RC_ALL, &CmdParms::cmdType},  {TQS_CmdFlags, RC_ALL, &CmdParms::flags},
        {TQS_CmdUid, RC_ALL, &CmdParms::uid},       {TQS_CmdUser, RC_ALL, &CmdParms::userName},
        {TQS_CmdHost, RC_ALL, &CmdParms::hostName}, {TQS_CmdValues, RC_ALL, &CmdParms::values},
        {TQS_CmdText, RC_ALL, &CmdParms::text},     {TQS_CmdAuth, RC_ALL, &CmdParms::authenticity},
    };
    return t;
}

// Takes a reference of its own on the new object and does not release one on the caller's behalf.
// Null just drops the held object, after which encode leaves the remote part out.
void CmdParms::remote(RemoteCmdParms* r) {
    if (r == remote_) return;
    // The new reference comes before the old one is dropped, so that an object reachable only
    // through the old one would not vanish in between.
    if (r) r->get_ref(TQ_FUNC);
    if (remote_) remote_->rel_ref(TQ_FUNC);
    remote_ = r;
}

int CmdParms::encode(TqStream& s) {
    if (!tq_encode_fields<CmdParms>(*this, fieldTable(), s)) return 0;
    // The remote part is optional and nothing marks its absence: with a null remote_ no
    // TQS_CmdRemote is written and the call still succeeds. A reader must therefore not count on
    // seeing that id.
    return remote_ ? tq_encode_record(s, TQS_CmdRemote, remote_) : 1;
}

int CmdParms::decode(TQ_Specification id, TqStream& s) {
    // The remote part has no table row, so its id has to be caught before the general path. The
    // lambda supplies the object to decode into. Derived classes that do not override decode get
    // this handling by inheritance; CkptParms, which does, forwards to it.
    if (id == TQS_CmdRemote) return tq_decode_record(s, remote_, [] { return new RemoteCmdParms; });
    return Context::decode(id, s);
}

// The sub-type is set in the body because a member of the base cannot appear in a derived class's
// initializer list. sub_type() reports it, so it has to agree with the number under which
// tq_job_records_init registers this class.
QueryParms::QueryParms(CmdType type) : CmdParms(type) { subType_ = TQ_TYPE_QUERY_PARMS; }

std::span<const TqField<QueryParms>> QueryParms::queryTable() {
    static const TqField<QueryParms> t[] = {
        {TQS_QueryFlags, RC_ALL, &QueryParms::queryFlags},
        {TQS_QueryOwners, RC_ALL, &QueryParms::owners},
        {TQS_QueryStepIds, RC_ALL, &QueryParms::stepIds},
        {TQS_QueryJobIds, RC_ALL, &QueryParms::jobIds},
        {TQS_QueryHosts, RC_ALL, &QueryParms::hosts},
        {TQS_QueryClasses, RC_ALL, &QueryParms::classes},
        {TQS_QueryGroups, RC_ALL, &QueryParms::groups},
        {TQS_QueryReservations, RC_ALL, &QueryParms::reservations},
        {TQS_QueryClusters, RC_ALL, &QueryParms::clusters},
        {TQS_QueryMachines, RC_ALL, &QueryParms::machines},
        {TQS_QueryKeys, RC_ALL, &QueryParms::keys},
        {TQS_QueryDataFilter, RC_ALL, &QueryParms::dataFilter},
        {TQS_QueryObjectKind, RC_ALL, &QueryParms::objectKind},
        {TQS_QueryStartTime, RC_ALL, &QueryParms::startTime},
        {TQS_QueryEndTime, RC_ALL, &QueryParms::endTime},
        {TQS_QueryVersion, RC_ALL, &QueryParms::version},
        {TQS_QueryIntValues, RC_ALL, &QueryParms::intValues},
    };
    return t;
}

int QueryParms::encode(TqStream& s) {
    // The base part goes first, and && stops at the first failure, so the query fields are not
    // written after a failed base. The result is 1 only if both parts succeeded.
    return CmdParms::encode(s) && tq_encode_fields<QueryParms>(*this, queryTable(), s);
}

Element* QueryParms::fetch(TQ_Specification id) {
    // A null from the own table means that the id is not one of the query fields, and the lookup
    // goes on in the base. The ids of the two tables must stay distinct, or the derived row would
    // hide the base's.
    if (Element* e = tq_fetch_field<QueryParms>(*this, queryTable(), id)) return e;
    return CmdParms::fetch(id);
}

int QueryParms::insert(TQ_Specification id, Element* e) {
    // The element is offered to the own table first; on 0 the very same element is passed to the
    // base, which then decides the result.
    if (tq_insert_field<QueryParms>(*this, queryTable(), id, e)) return 1;
    return CmdParms::insert(id, e);
}

std::span<const TqField<CtlParms>> CtlParms::ctlTable() {
    static const TqField<CtlParms> t[] = {
        {TQS_CtlCommand, RC_ALL, &CtlParms::command},
        {TQS_CtlArguments, RC_ALL, &CtlParms::arguments},
        {TQS_CtlHosts, RC_ALL, &CtlParms::hosts},
    };
    return t;
}

// Command, arguments and hosts follow the complete CmdParms part, including its remote record if
// there is one.
int CtlParms::encode(TqStream& s) { return CmdParms::encode(s) && tq_encode_fields<CtlParms>(*this, ctlTable(), s); }

Element* CtlParms::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<CtlParms>(*this, ctlTable(), id)) return e;
    return CmdParms::fetch(id);
}

int CtlParms::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<CtlParms>(*this, ctlTable(), id, e)) return 1;
    return CmdParms::insert(id, e);
}

std::span<const TqField<MoveJobParms>> MoveJobParms::moveTable() {
    static const TqField<MoveJobParms> t[] = {
        {TQS_MoveJobId, RC_ALL, &MoveJobParms::jobId},
        {TQS_MoveJobTargetCluster, RC_ALL, &MoveJobParms::targetCluster},
    };
    return t;
}

int MoveJobParms::encode(TqStream& s) {
    // The waiting command's origin needs no row in moveTable(): CmdParms::encode has already
    // written it as the remote record.
    return CmdParms::encode(s) && tq_encode_fields<MoveJobParms>(*this, moveTable(), s);
}

Element* MoveJobParms::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<MoveJobParms>(*this, moveTable(), id)) return e;
    return CmdParms::fetch(id);
}

int MoveJobParms::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<MoveJobParms>(*this, moveTable(), id, e)) return 1;
    return CmdParms::insert(id, e);
}

std::span<const TqField<TqJobCmdParms>> TqJobCmdParms::listTable() {
    static const TqField<TqJobCmdParms> t[] = {
        {TQS_JcCommand, RC_ALL, &TqJobCmdParms::command}, {TQS_JcTime, RC_ALL, &TqJobCmdParms::time},
        {TQS_JcUsers, RC_ALL, &TqJobCmdParms::users},     {TQS_JcHosts, RC_ALL, &TqJobCmdParms::hosts},
        {TQS_JcSteps, RC_ALL, &TqJobCmdParms::steps},     {TQS_JcJobs, RC_ALL, &TqJobCmdParms::jobs},
    };
    return t;
}

int TqJobCmdParms::encode(TqStream& s) {
    // Writes the part shared by cancel, hold and priority commands. TqHoldParms and TqPrioParms
    // call this first and append their single value, so a row added to listTable() reaches all
    // three.
    return CmdParms::encode(s) && tq_encode_fields<TqJobCmdParms>(*this, listTable(), s);
}

Element* TqJobCmdParms::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<TqJobCmdParms>(*this, listTable(), id)) return e;
    return CmdParms::fetch(id);
}

int TqJobCmdParms::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<TqJobCmdParms>(*this, listTable(), id, e)) return 1;
    return CmdParms::insert(id, e);
}

namespace {
// The hold and priority tables can be local to this source file because the members they name are
// public; the methods below are their users.
std::span<const TqField<TqHoldParms>> holdTable() {
    static const TqField<TqHoldParms> t[] = {{TQS_JcHoldType, RC_ALL, &TqHoldParms::holdType}};
    return t;
}
std::span<const TqField<TqPrioParms>> prioTable() {
    static const TqField<TqPrioParms> t[] = {{TQS_JcPriority, RC_ALL, &TqPrioParms::priority}};
    return t;
}
} // namespace

int TqHoldParms::encode(TqStream& s) {
    // Three levels are written in order: the CmdParms fields, the job command lists, then the hold
    // type. A failure at one level keeps the later ones from being written.
    return TqJobCmdParms::encode(s) && tq_encode_fields<TqHoldParms>(*this, holdTable(), s);
}

Element* TqHoldParms::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<TqHoldParms>(*this, holdTable(), id)) return e;
    // Falls back to TqJobCmdParms and not straight to CmdParms; skipping that level would make the
    // command, time and list fields unreachable by id.
    return TqJobCmdParms::fetch(id);
}

int TqHoldParms::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<TqHoldParms>(*this, holdTable(), id, e)) return 1;
    // The same chain as in fetch: the hold type here, the lists in TqJobCmdParms, the common
    // fields in CmdParms.
    return TqJobCmdParms::insert(id, e);
}

int TqPrioParms::encode(TqStream& s) {
    // The priority is the last value, after everything a plain job command writes.
    return TqJobCmdParms::encode(s) && tq_encode_fields<TqPrioParms>(*this, prioTable(), s);
}

Element* TqPrioParms::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<TqPrioParms>(*this, prioTable(), id)) return e;
    return TqJobCmdParms::fetch(id);
}

int TqPrioParms::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<TqPrioParms>(*this, prioTable(), id, e)) return 1;
    // An id other than the priority's goes through TqJobCmdParms, which itself passes on to
    // CmdParms what its list table does not take.
    return TqJobCmdParms::insert(id, e);
}

std::span<const TqField<CkptParms>> CkptParms::ckptTable() {
    static const TqField<CkptParms> t[] = {
        {TQS_CkptStepId, RC_ALL, &CkptParms::stepId},
        {TQS_CkptFileName, RC_ALL, &CkptParms::fileName},
        {TQS_CkptAction, RC_ALL, &CkptParms::action},
    };
    return t;
}

int CkptParms::encode(TqStream& s) {
    // The limit is a member object and not a pointer, so unlike the optional remote part it is
    // written every time, even when both its values are still -1.
    return CmdParms::encode(s) && tq_encode_fields<CkptParms>(*this, ckptTable(), s) &&
           tq_encode_record(s, TQS_CkptLimit, &limit);
}

int CkptParms::decode(TQ_Specification id, TqStream& s) {
    if (id == TQS_CkptLimit) {
        // Decodes into the existing member: there is no pointer to fill and nothing to allocate,
        // which is why this does not use tq_decode_record as the remote part does.
        return tq_decode_into(s, limit);
    }
    // Forwarding to CmdParms and not to Context keeps the remote record working for checkpoints;
    // CmdParms catches TQS_CmdRemote first.
    return CmdParms::decode(id, s);
}

Element* CkptParms::fetch(TQ_Specification id) {
    // The limit has no row in ckptTable(), so asking for TQS_CkptLimit finds nothing here and is
    // left to the base.
    if (Element* e = tq_fetch_field<CkptParms>(*this, ckptTable(), id)) return e;
    return CmdParms::fetch(id);
}

int CkptParms::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<CkptParms>(*this, ckptTable(), id, e)) return 1;
    return CmdParms::insert(id, e);
}

std::span<const TqField<RmRegistrationParms>> RmRegistrationParms::registrationTable() {
    static const TqField<RmRegistrationParms> t[] = {
        {TQS_RegAction, RC_ALL, &RmRegistrationParms::action},
    };
    return t;
}

int RmRegistrationParms::encode(TqStream& s) {
    // The user's name, uid and authenticity data are fields of CmdParms and go out with the base
    // part; only the action is added here.
    return CmdParms::encode(s) && tq_encode_fields<RmRegistrationParms>(*this, registrationTable(), s);
}

Element* RmRegistrationParms::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<RmRegistrationParms>(*this, registrationTable(), id)) return e;
    return CmdParms::fetch(id);
}

int RmRegistrationParms::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<RmRegistrationParms>(*this, registrationTable(), id, e)) return 1;
    return CmdParms::insert(id, e);
}

std::span<const TqField<SchedulerRegistration>> SchedulerRegistration::fieldTable() {
    static const TqField<SchedulerRegistration> t[] = {
        {TQS_SchedRegId, RC_ALL, &SchedulerRegistration::schedulerId},
        {TQS_SchedRegHost, RC_ALL, &SchedulerRegistration::host},
        {TQS_SchedRegPort, RC_ALL, &SchedulerRegistration::port},
        {TQS_SchedRegTime, RC_ALL, &SchedulerRegistration::registrationTime},
        {TQS_SchedRegFlags, RC_ALL, &SchedulerRegistration::flags},
    };
    return t;
}

int SchedulerRegistration::routeFastPath(TqStream& s) {
    // The values are routed bare, without their specification ids, so position alone tells them
    // apart. Reordering, adding or dropping one changes the format for both ends. The chain stops
    // at the first value that fails.
    return s.route(schedulerId) && s.route(host) && s.route(port) && s.route(registrationTime) && s.route(flags);
}

int SchedulerRegistration::matches(Element* k) {
    // A null key or one that is not a string matches nothing; the type is checked before the text
    // is read. The result is 1 for an equal scheduler id and 0 otherwise.
    if (!k || k->type() != TQ_ELEM_STRING) return 0;
    string t;
    k->to_string(t);
    return strcmpx(t.c_str(), schedulerId.c_str()) == 0;
}

// ---- reservations -----------------------------------------------------------

Reservation::~Reservation() {
    if (first_) first_->rel_ref(TQ_FUNC);
}

std::span<const TqField<Reservation>> Reservation::fieldTable() {
    // The pointer first_ has no row: only firstOccurrenceId, which setFirstOccurrence copies from
    // the object, is listed. After decoding, the id may thus be known while the pointer is still
    // null.
    static const TqField<Reservation> t[] = {
        {TQS_ResId, RC_ALL, &Reservation::id_},
        {TQS_ResOwner, RC_ALL, &Reservation::owner},
        {TQS_ResGroup, RC_ALL, &Reservation::group},
        {TQS_ResStartTime, RC_ALL, &Reservation::startTime},
        {TQS_ResDuration, RC_ALL, &Reservation::duration},
        {TQS_ResState, RC_ALL, &Reservation::state},
        {TQS_ResUsers, RC_ALL, &Reservation::users},
        {TQS_ResGroups, RC_ALL, &Reservation::groups},
        {TQS_ResMachines, RC_ALL, &Reservation::machines},
        {TQS_ResBoundSteps, RC_ALL, &Reservation::boundSteps},
        {TQS_ResFlags, RC_ALL, &Reservation::flags},
        {TQS_ResActualEndTime, RC_ALL, &Reservation::actualEndTime},
        {TQS_ResCreateTime, RC_ALL, &Reservation::createTime},
        {TQS_ResFirstOccurrenceId, RC_ALL, &Reservation::firstOccurrenceId},
        // Records stored before these fields existed read as one-time
        // reservations without an end.
        {TQS_ResKind, RC_ALL, &Reservation::kind},
        {TQS_ResEndTime, RC_ALL, &Reservation::endTime},
        {TQS_ResRecurStart, RC_ALL, &Reservation::recurStart},
        {TQS_ResRecurPeriod, RC_ALL, &Reservation::recurPeriod},
        {TQS_ResOccurrence, RC_ALL, &Reservation::occurrence},
        {TQS_ResCanceledOccurrences, RC_ALL, &Reservation::canceledOccurrences},
        {TQS_ResUpdateCount, RC_ALL, &Reservation::updateCount},
    };
    return t;
}

// Links this occurrence to the first one of its series, holding a reference on it and noting its
// id. Passing null releases the link but leaves firstOccurrenceId at its last value.
void Reservation::setFirstOccurrence(Reservation* first) {
    static const char* tag = TQ_FUNC;
    // Setting the same object again changes nothing. Without this test the release below could
    // drop the last reference to the object about to be kept.
    if (first == first_) return;
    if (first_) first_->rel_ref(tag);
    first_ = first;
    if (first_) {
        first_->get_ref(tag);
        firstOccurrenceId = first_->id_;
    }
}

// Writes the end time under the exclusive lock, which shuts out actualReservationEndTime()
// meanwhile. lockValue_ does no locking: it is 0 while a writer holds the lock and 1 otherwise,
// and serves the trace messages.
void Reservation::setActualReservationEndTime(time_t t) {
    static const char* fn = TQ_FUNC;
    dprintfx(D_LOCK, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn, id_.c_str(), lockValue_);
    lock_.lock();
    lockValue_ = 0;
    dprintfx(D_LOCK, "RES: %s: Got Reservation write lock, value = %d\n", fn, lockValue_);
    actualEndTime = t;
    dprintfx(D_LOCK, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, id_.c_str(), lockValue_);
    // Set back before unlock(), while the lock still covers it; afterwards it could overwrite the
    // 0 of the next writer.
    lockValue_ = 1;
    lock_.unlock();
}

time_t Reservation::actualReservationEndTime() {
    // A shared lock lets several readers in at once but waits for a writer. The value is copied
    // out before the guard releases the lock.
    std::shared_lock<std::shared_mutex> g(lock_);
    return actualEndTime;
}

namespace {
// A history field's value: the separators, '%' and control characters as %XX.
void historyValue(std::string& out, std::string_view v) {
    // A ';' (0x3B) comes out as %3B and '%' itself as %25, so the escaped text can be turned back
    // without ambiguity.
    static const char hex[] = "0123456789ABCDEF";
    // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would be
    // negative, pass the test for control characters and index hex[] out of range. As it is, such
    // bytes are copied unchanged.
    for (unsigned char c : v) {
        if (c == ';' || c == '=' || c == ',' || c == '%' || c < 0x20 || c == 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}
void historyField(std::string& out, const char* key, std::string_view v) {
    // The separator goes before a field and only if something is already there, so the line
    // neither starts nor ends with ';'. The key is written without escaping and must not contain a
    // separator.
    if (!out.empty()) out += ';';
    out += key;
    out += '=';
    historyValue(out, v);
}
void historyList(std::string& out, const char* key, const Vector<string>& v) {
    if (!out.empty()) out += ';';
    out += key;
    out += '=';
    // Items are escaped one at a time and the commas added between them raw, so a comma inside a
    // name (%2C) differs from one between names. An empty list still gives its key, as in
    // "users=".
    for (int i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        historyValue(out, v[i].view());
    }
}
} // namespace

// Builds one line of key=value fields and replaces the buffer's content with it; the returned
// reference is the buffer itself. The calling thread must not already hold lock_ exclusively,
// since the actual end time is read through the locking getter.
string& Reservation::getHistory(string& buffer, int occurrence) {
    const RecurringSchedule rec = recurrence();
    // An occurrence number picks its own start time only in a recurring reservation. A negative
    // number, or a one-time reservation, gives the stored startTime.
    const time_t start = occurrence >= 0 && rec.recurring() ? rec.timeAtIndex(occurrence) : startTime;
    std::string out;
    historyField(out, "reservation_id", id_.view());
    historyField(out, "occurrence", std::to_string(occurrence));
    historyField(out, "owner", owner.view());
    historyField(out, "group", group.view());
    historyField(out, "kind", std::to_string(kind));
    historyField(out, "state", std::to_string(state));
    historyField(out, "created", std::to_string(static_cast<long long>(createTime)));
    historyField(out, "start", std::to_string(static_cast<long long>(start)));
    historyField(out, "duration", std::to_string(duration));
    historyField(out, "actual_end", std::to_string(static_cast<long long>(actualReservationEndTime())));
    historyList(out, "machines", machines);
    historyList(out, "users", users);
    historyList(out, "groups", groups);
    historyList(out, "bound_steps", boundSteps);
    // Control characters in values are escaped, so this newline is the only one in the text and
    // marks the end of the record.
    out += '\n';
    buffer = string(std::string_view(out));
    return buffer;
}

time_t RecurringSchedule::nextOccurrence(time_t now) const {
    // A period of zero or less means no recurrence; the test also keeps the division below from
    // dividing by zero.
    if (period <= 0) return -1;
    if (now < start) return start;
    // Gives the first occurrence strictly after now. With start 100 and period 50, now 149 gives k
    // = 1 and 150; now 150, itself a start, gives k = 2 and 200.
    const long long k = (static_cast<long long>(now) - start) / period + 1;
    return static_cast<time_t>(start + k * period);
}

int RecurringSchedule::indexAtTime(time_t t) const {
    // Times before the start are refused here because the division truncates toward zero: with
    // start 100 and period 50, time 60 would otherwise count as occurrence 0.
    if (period <= 0 || t < start) return -1;
    // The number of whole periods since the start, so a time anywhere between two starts belongs
    // to the earlier one: start 100, period 50, time 199 gives 99 / 50 = 1. How long an occurrence
    // lasts is not considered.
    const long long k = (static_cast<long long>(t) - start) / period;
    // An index too large for an int is reported as -1, like a time with no occurrence, and not cut
    // down to a wrong number.
    return k > INT_MAX ? -1 : static_cast<int>(k);
}

time_t RecurringSchedule::timeAtIndex(int index) const {
    if (period <= 0 || index < 0) return -1;
    // Index 0 is the start itself. The product is widened first: index 100000 with a period of
    // 86400 is 8640000000, which does not fit in 32 bits.
    return static_cast<time_t>(start + static_cast<long long>(index) * period);
}

// Splits an id such as "hosta.12.r.3" into "hosta.12.r", which is returned, and occurrence 3. If
// the tail is missing or is not a plain number, the id comes back whole and occurrence is -1.
string cut_occurrence_id(const string& id, int& occurrence) {
    occurrence = -1;
    std::string_view v = id.view();
    // The search runs from the end, so a ".r." inside the host name does not matter when a later
    // one precedes the number.
    const size_t p = v.rfind(".r.");
    if (p == std::string_view::npos) return id;
    std::string_view digits = v.substr(p + 3);
    // At most nine digits: a longer tail is no occurrence number.
    if (digits.empty() || digits.size() > 9) return id;
    // Digits are checked by hand because strtol would also accept leading blanks or a sign and
    // would ignore trailing text.
    for (char c : digits)
        if (c < '0' || c > '9') return id;
    // Cannot overflow: nine digits give at most 999999999, which fits in a 32-bit int.
    occurrence = static_cast<int>(std::strtol(std::string(digits).c_str(), nullptr, 10));
    // p is the position of the dot before the 'r', so p + 2 keeps ".r" and cuts the last dot and
    // the number.
    return string(v.substr(0, p + 2));
}

// Orders ids by host, then by the two numbers as numbers: "hosta.9.0" comes before "hosta.12.0",
// although a text comparison would put it after. Returns exactly -1, 0 or 1.
int reservation_id_compare(const string& a, const string& b) {
    // Split at the last two dots: host, number, occurrence.
    auto parts = [](const string& s, string& host, long& n, long& r) {
        std::string_view v = s.view();
        size_t d2 = v.rfind('.');
        // A dot at position 0 has nothing before it to search. Without the test d2 - 1 would wrap
        // to the largest size_t, the search would find the same dot again, and the length computed
        // below would wrap too.
        size_t d1 = d2 == std::string_view::npos || d2 == 0 ? std::string_view::npos : v.rfind('.', d2 - 1);
        n = r = 0;
        if (d1 == std::string_view::npos) {
            // An id without two usable dots is compared as a host name as a whole, with both
            // numbers 0.
            host = s;
            return;
        }
        host = string(v.substr(0, d1));
        n = std::strtol(std::string(v.substr(d1 + 1, d2 - d1 - 1)).c_str(), nullptr, 10);
        r = std::strtol(std::string(v.substr(d2 + 1)).c_str(), nullptr, 10);
    };
    string ha, hb;
    long na, ra, nb, rb;
    parts(a, ha, na, ra);
    parts(b, hb, nb, rb);
    int c = strcmpx(ha.c_str(), hb.c_str());
    // strcmpx may return a value of any size, so only its sign is used.
    if (c) return c < 0 ? -1 : 1;
    if (na != nb) return na < nb ? -1 : 1;
    if (ra != rb) return ra < rb ? -1 : 1;
    return 0;
}

// ---- events -----------------------------------------------------------------

std::span<const TqField<RmEvent>> RmEvent::fieldTable() {
    static const TqField<RmEvent> t[] = {
        {TQS_EvTime, RC_ALL, &RmEvent::time},
        {TQS_EvJobId, RC_ALL, &RmEvent::jobId},
        {TQS_EvStepId, RC_ALL, &RmEvent::stepId},
        {TQS_EvState, RC_ALL, &RmEvent::state},
        {TQS_EvOldState, RC_ALL, &RmEvent::oldState},
        {TQS_EvMachineName, RC_ALL, &RmEvent::machineName},
        {TQS_EvScheddHost, RC_ALL, &RmEvent::scheddHost},
        {TQS_EvRmHost, RC_ALL, &RmEvent::rmHost},
        {TQS_EvNewJobId, RC_ALL, &RmEvent::newJobId},
        {TQS_EvCode, RC_ALL, &RmEvent::code},
        {TQS_EvMachines, RC_ALL, &RmEvent::machines},
        {TQS_EvSchedulerId, RC_ALL, &RmEvent::schedulerId},
        {TQS_EvOldStepIds, RC_ALL, &RmEvent::oldStepIds},
        {TQS_EvNewStepIds, RC_ALL, &RmEvent::newStepIds},
        {TQS_EvCompletionDate, RC_ALL, &RmEvent::completionDate},
        {TQS_EvCompletionCode, RC_ALL, &RmEvent::completionCode},
    };
    return t;
}

// The code is the index into names, so the order of the strings is the mapping: 0 is the job add
// event, 12 the step update. A new name belongs at the position of its code. The strings are
// static and must not be freed.
const char* RmEvent::eventName(int code) {
    static const char* names[] = {
        "TQR_JOB_ADD_EVENT",         "TQR_JOB_DELETE_EVENT",        "TQR_JOB_STEP_STATE_CHANGE_EVENT",
        "TQR_MACHINE_CONFIG_EVENT",  "TQR_MACHINE_UPDATE_EVENT",    "TQR_MACHINE_DOWN_EVENT",
        "TQR_RESOURCE_MGR_UP_EVENT", "TQR_RESOURCE_MGR_DOWN_EVENT", "TQR_JOB_MGR_UP_EVENT",
        "TQR_JOB_MGR_DOWN_EVENT",    "TQR_ALL_JOBS_EVENT",          "TQR_ALL_MACHINES_EVENT",
        "TQR_UPDATE_STEP_EVENT",     "TQR_JOB_ID_CHANGE_EVENT",     "TQR_MACHINE_UPDATE_ADAPTER_EVENT"};
    // The limit comes from the array itself and grows with it; with the 15 names here, codes 0 to
    // 14 are valid and others get the unknown name.
    if (code < 0 || code >= static_cast<int>(sizeof names / sizeof names[0])) return "TQR_UNKNOWN_EVENT";
    return names[code];
}

int RmEvent::encode(TqStream& s) { return tq_encode_fields<RmEvent>(*this, fieldTable(), s); }
Element* RmEvent::fetch(TQ_Specification id) { return tq_fetch_field<RmEvent>(*this, fieldTable(), id); }
int RmEvent::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<RmEvent>(*this, fieldTable(), id, e)) return 1;
    // An id without a row goes on to Context with the element, whereas fetch above ends at the
    // table and returns null.
    return Context::insert(id, e);
}

AddJobRmEvent::~AddJobRmEvent() {
    if (job_) job_->rel_ref(TQ_FUNC);
}

// Keeps its own reference on the job; null just releases the one held.
void AddJobRmEvent::job(Job* j) {
    static const char* tag = TQ_FUNC;
    // There is no test for the same job, so the order matters: taking the reference first keeps
    // the count above zero when the job already held is set again.
    if (j) j->get_ref(tag);
    if (job_) job_->rel_ref(tag);
    job_ = j;
}

int AddJobRmEvent::encode(TqStream& s) {
    if (!RmEvent::encode(s)) return 0;
    // An event without a job is valid: nothing is written for it, and the call still returns 1.
    return job_ ? tq_encode_record(s, TQS_EvJob, job_) : 1;
}

int AddJobRmEvent::decode(TQ_Specification id, TqStream& s) {
    // Job::allocate provides the object if one has to be made. The reference that comes with it is
    // held in job_ and dropped by the destructor.
    if (id == TQS_EvJob) return tq_decode_record(s, job_, Job::allocate);
    return RmEvent::decode(id, s);
}

UpdateStepRmEvent::~UpdateStepRmEvent() {
    if (step_) step_->rel_ref(TQ_FUNC);
}

// Follows the same order as AddJobRmEvent::job: the new reference first, then the old one
// released, so setting the same step twice is harmless.
void UpdateStepRmEvent::step(Step* st) {
    static const char* tag = TQ_FUNC;
    if (st) st->get_ref(tag);
    if (step_) step_->rel_ref(tag);
    step_ = st;
}

int UpdateStepRmEvent::encode(TqStream& s) {
    if (!RmEvent::encode(s)) return 0;
    if (!step_) return 1;
    // The event goes out on its queue's thread while the schedd may change
    // the step: it is read under its lock, as a job's steps are.
    Step::contextReadLock(step_, &s);
    // The result is kept in a variable so that the unlock below runs whether or not the encoding
    // worked; returning from here would leave the step locked.
    const int rc = tq_encode_record(s, TQS_EvStep, step_);
    Step::contextUnLock(step_, &s);
    return rc;
}

int UpdateStepRmEvent::decode(TQ_Specification id, TqStream& s) {
    // Step::allocate makes the object, and the held step is released in the destructor like one
    // set through step().
    if (id == TQS_EvStep) return tq_decode_record(s, step_, Step::allocate);
    return RmEvent::decode(id, s);
}

AllJobsRmEvent::~AllJobsRmEvent() { tq_release_list(jobs_, "AllJobsRmEvent::~AllJobsRmEvent()"); }

// Takes one reference per entry, which the destructor gives back through tq_release_list. Null is
// ignored; a job added twice appears twice and is counted twice.
void AllJobsRmEvent::addJob(Job* j) {
    if (!j) return;
    j->get_ref(TQ_FUNC);
    jobs_.insert_last(j);
}

int AllJobsRmEvent::encode(TqStream& s) { return RmEvent::encode(s) && tq_encode_record_list(s, TQS_EvJobs, jobs_); }

int AllJobsRmEvent::decode(TQ_Specification id, TqStream& s) {
    if (id == TQS_EvJobs) {
        // The jobs already held are released first, so a decoded list replaces the old content and
        // is not appended to it.
        tq_release_list(jobs_, TQ_METHOD);
        return tq_decode_record_list(s, jobs_, Job::allocate);
    }
    return RmEvent::decode(id, s);
}

// ---- orders -----------------------------------------------------------------

JobStartOrder::AllocFcn JobStartOrder::_allocFcn = nullptr;
// Being initialized with a constant, these pointers are null before any code runs, so an allocator
// set during another source file's start-up is not overwritten later.
HierJobCmd::AllocFcn HierJobCmd::_allocFcn = nullptr;
HierMasterPort::AllocFcn HierMasterPort::_allocFcn = nullptr;

// Setting null releases the held job, if there is one, so the reference counting stays in setJob.
JobStartOrder::~JobStartOrder() { setJob(nullptr); }

void JobStartOrder::setJob(Job* j) {
    static const char* tag = TQ_FUNC;
    // The early return is what allows the old job to be released before the new one is referenced:
    // past this line the two differ, so the same job cannot lose its last reference here.
    if (j == job_) return;
    if (job_) job_->rel_ref(tag);
    job_ = j;
    if (job_) job_->get_ref(tag);
}

int JobStartOrder::encode(TqStream& s) {
    // The step id and command go out by id through route_variable, as this class has no field
    // table. A new field needs a line here and a case in both fetch and insert.
    if (!route_variable(s, TQS_JsoStepId) || !route_variable(s, TQS_JsoCommand)) return 0;
    return job_ ? tq_encode_record(s, TQS_JsoJob, job_) : 1;
}

int JobStartOrder::decode(TQ_Specification id, TqStream& s) {
    if (id != TQS_JsoJob) return Context::decode(id, s);
    // Decoding into a local leaves the current job_ untouched if it fails. On success setJob swaps
    // the new job in, and a null result clears the old one.
    Job* j = nullptr;
    if (!tq_decode_record(s, j, Job::allocate)) return 0;
    setJob(j);
    // The decoded job arrives with one reference and setJob has added another; giving the first
    // back leaves exactly the one that the destructor will release.
    if (j) j->rel_ref(TQ_FUNC);
    return 1;
}

Element* JobStartOrder::fetch(TQ_Specification id) {
    switch (static_cast<int>(id)) {
        case TQS_JsoStepId: return Element::allocate_string(stepId);
        case TQS_JsoCommand: return Element::allocate_int(command);
        // Hands out the held job itself and takes no reference for the caller, whereas the two
        // cases above make a new element from the value.
        case TQS_JsoJob: return job_;
        default: return nullptr;
    }
}

// Consumes the element in every case. An id it does not know, or a step id that is not a string,
// changes no field, yet the element is still released and the result is 1.
int JobStartOrder::insert(TQ_Specification id, Element* e) {
    if (id == TQS_JsoStepId && e && e->type() == TQ_ELEM_STRING)
        e->to_string(stepId);
    else if (id == TQS_JsoCommand && e)
        e->to_int(command);
    // Comes after the value has been copied out; the caller must not use the element again.
    if (e) e->deallocate();
    return 1;
}

std::span<const TqField<HierJobCmd>> HierJobCmd::fieldTable() {
    static const TqField<HierJobCmd> t[] = {
        {TQS_HjcStepId, RC_ALL, &HierJobCmd::stepId},
        {TQS_HjcCommand, RC_ALL, &HierJobCmd::command},
        {TQS_HjcDispatchTime, RC_ALL, &HierJobCmd::dispatchTime},
        {TQS_HjcMachines, RC_ALL, &HierJobCmd::nodeList},
        {TQS_HjcAdapterPreemptable, RC_ALL, &HierJobCmd::adapter_preemptable},
        {TQS_HjcArgument, RC_ALL, &HierJobCmd::argument},
        {TQS_HjcHasArgument, RC_ALL, &HierJobCmd::hasArgument},
    };
    return t;
}

std::span<const TqField<HierMasterPort>> HierMasterPort::fieldTable() {
    static const TqField<HierMasterPort> t[] = {
        {TQS_HmpPort, RC_ALL, &HierMasterPort::port},
        {TQS_HmpHost, RC_ALL, &HierMasterPort::host},
        {TQS_HmpStepId, RC_ALL, &HierMasterPort::stepId},
    };
    return t;
}

// ---- job keys ---------------------------------------------------------------

JobKeys::~JobKeys() {
    duplicates_.destroy();
    used_.clear();
}

// Starts a fresh range: all keys become free and the search restarts at the first. Keys still held
// by queued steps must therefore be recorded after this call, not before. A negative base leaves
// the object in the not-ready state.
void JobKeys::setJobKeyBase(int base) {
    std::lock_guard<std::mutex> g(lock_);
    base_ = base;
    next_ = 0;
    used_.assign(RANGE, false);
}

// Searches circularly from next_, so a key just returned is not handed out again until the search
// has come round to it. With base 131072 the first calls give 131072, 131073 and so on.
int JobKeys::createJobKey(Step* step) {
    std::lock_guard<std::mutex> g(lock_);
    if (base_ < 0) return NOT_READY;
    for (int i = 0; i < RANGE; ++i) {
        // The modulo wraps the search to the start of the range: with next_ at 65535, step i = 1
        // looks at index 0. Every index is tested once before the range counts as full.
        int idx = (next_ + i) % RANGE;
        if (!used_[idx]) {
            used_[idx] = true;
            next_ = (idx + 1) % RANGE;
            int key = base_ + idx;
            // The step is optional: with null the key is still reserved and returned. On failure
            // the step's old jobKey is left alone.
            if (step) step->jobKey = key;
            return key;
        }
    }
    return -1;
}

int JobKeys::recordJobKey(Step* step, int key) {
    std::lock_guard<std::mutex> g(lock_);
    // While base_ is negative used_ may still be empty, so that case is refused first; the range
    // test then keeps the index between 0 and 65535.
    if (base_ < 0 || key < base_ || key >= base_ + RANGE) return -1;
    int idx = key - base_;
    // A key in use already is still a success (0); the clash shows only in duplicateCount(), and
    // only if a step was given. next_ stays where it is, since createJobKey skips used entries
    // anyway.
    if (used_[idx] && step) duplicates_.insert_last(step);
    used_[idx] = true;
    return 0;
}

void JobKeys::returnJobKey(int key) {
    std::lock_guard<std::mutex> g(lock_);
    // Keys outside the range, and calls before the base is known, are ignored without a report.
    if (base_ < 0 || key < base_ || key >= base_ + RANGE) return;
    // There is one flag per key and no count, so after a duplicate was recorded a single return
    // frees the key for both steps.
    used_[key - base_] = false;
}

bool JobKeys::inUse(int key) {
    std::lock_guard<std::mutex> g(lock_);
    // The order of the tests matters: the flag is read last, when the key is known to lie within
    // the range.
    return base_ >= 0 && key >= base_ && key < base_ + RANGE && used_[key - base_];
}

int JobKeys::duplicateCount() {
    std::lock_guard<std::mutex> g(lock_);
    return duplicates_.size();
}

// ---- makers -----------------------------------------------------------------

namespace {
// Produces a plain function returning Context* for a record type, the form that the registrations
// below pass on. The type must be constructible without arguments.
template <class R>
Context* make() {
    return new R;
}
} // namespace

// Pairs type numbers with functions that build an empty record, ready to be filled by decoding. A
// new record type needs an entry here, and its number must be the one the class itself reports.
void tq_job_records_init(ContextFactory& f) {
    f.add_context_allocator(TQ_TYPE_TQ_LIMIT, make<TqLimit>);
    // The rm start, query return and checkpoint record groups register their own types through
    // init functions, so their numbers are not in this list.
    tq_rm_start_records_init(f);
    f.add_context_allocator(TQ_TYPE_REMOTE_CMD_PARMS, make<RemoteCmdParms>);
    f.add_context_allocator(TQ_TYPE_RETURN_DATA, make<ReturnData>);
    tq_query_return_data_init(f);
    f.add_context_allocator(TQ_TYPE_CMD_PARMS, make<CmdParms>);
    f.add_context_allocator(TQ_TYPE_QUERY_PARMS, make<QueryParms>);
    f.add_context_allocator(TQ_TYPE_CTL_PARMS, make<CtlParms>);
    f.add_context_allocator(TQ_TYPE_MOVE_JOB_PARMS, make<MoveJobParms>);
    f.add_context_allocator(TQ_TYPE_RM_REGISTRATION_PARMS, make<RmRegistrationParms>);
    f.add_context_allocator(TQ_TYPE_CKPT_PARMS, make<CkptParms>);
    tq_ckpt_records_init(f);
    // Here the default argument of TqJobCmdParms matters: it sets the sub-type to
    // TQ_TYPE_CANCEL_PARMS, the number registered. Hold and priority commands set theirs in their
    // own constructors.
    f.add_context_allocator(TQ_TYPE_CANCEL_PARMS, []() -> Context* { return new TqCancelParms; });
    f.add_context_allocator(TQ_TYPE_HOLD_PARMS, make<TqHoldParms>);
    f.add_context_allocator(TQ_TYPE_PRIO_PARMS, make<TqPrioParms>);
    f.add_context_allocator(TQ_TYPE_MODIFY_PARMS, []() -> Context* { return new TqModifyParms; });
    f.add_context_allocator(TQ_TYPE_SCHEDULER_REGISTRATION, make<SchedulerRegistration>);
    f.add_context_allocator(TQ_TYPE_RESERVATION, make<Reservation>);
    f.add_context_allocator(TQ_TYPE_MAKE_RESERVATION_PARMS, make<TqMakeReservationParms>);
    f.add_context_allocator(TQ_TYPE_ADD_JOB_EVENT, make<AddJobRmEvent>);
    f.add_context_allocator(TQ_TYPE_DELETE_JOB_EVENT, make<DeleteJobRmEvent>);
    f.add_context_allocator(TQ_TYPE_JOB_STATE_CHANGE_EVENT, make<JobStateChangeRmEvent>);
    f.add_context_allocator(TQ_TYPE_MACHINE_CONFIG_EVENT, make<MachineConfigRmEvent>);
    f.add_context_allocator(TQ_TYPE_MACHINE_UPDATE_EVENT, make<MachineUpdateRmEvent>);
    f.add_context_allocator(TQ_TYPE_MACHINE_DOWN_EVENT, make<MachineDownRmEvent>);
    f.add_context_allocator(TQ_TYPE_RM_UP_EVENT, make<ResourceManagerUpRmEvent>);
    f.add_context_allocator(TQ_TYPE_RM_DOWN_EVENT, make<ResourceManagerDownRmEvent>);
    f.add_context_allocator(TQ_TYPE_JOB_MGR_UP_EVENT, make<JobMgrUpRmEvent>);
    f.add_context_allocator(TQ_TYPE_JOB_MGR_DOWN_EVENT, make<JobMgrDownRmEvent>);
    f.add_context_allocator(TQ_TYPE_CREDENTIAL, make<Credential>);
    f.add_context_allocator(TQ_TYPE_ALL_JOBS_EVENT, make<AllJobsRmEvent>);
    f.add_context_allocator(TQ_TYPE_ALL_MACHINES_EVENT, make<AllMachinesRmEvent>);
    f.add_context_allocator(TQ_TYPE_UPDATE_STEP_EVENT, make<UpdateStepRmEvent>);
    f.add_context_allocator(TQ_TYPE_JOB_ID_CHANGED_EVENT, make<JobIdChangedRmEvent>);
    f.add_context_allocator(TQ_TYPE_MACHINE_UPDATE_ADAPTER_EVENT, make<MachineUpdateAdapterRmEvent>);
    // The orders come from their _allocFcn, so a daemon gets its own kind.
    f.add_context_allocator(TQ_TYPE_JOB_START_ORDER, []() -> Context* { return JobStartOrder::allocate(0); });
    f.add_context_allocator(TQ_TYPE_HIER_JOB_CMD, []() -> Context* { return HierJobCmd::allocate(); });
    f.add_context_allocator(TQ_TYPE_HIER_MASTER_PORT, []() -> Context* { return HierMasterPort::allocate(); });
}
