/*
 * Carries a checkpoint order and its progress reports as records whose static tables pair each
 * wire id with a member. The order's encode writes the CkptParms part first, then its own table,
 * while fetch and insert try the own table before falling back to CkptParms. The credential is a
 * counted pointer outside the table, so encode, decode and the destructor treat it separately.
 * tq_ckpt_records_init registers the allocators by which a ContextFactory creates either record
 * from its type.
 */
#include "tqrapi/job/CkptRecords.h"

#include "tqrapi/log/dprintf.h"

OmbrigridCkptParms::OmbrigridCkptParms() {
    subType_ = TQ_TYPE_OMBRIGRID_CKPT_PARMS;
    action = 1;
}

OmbrigridCkptParms::~OmbrigridCkptParms() { setCredential(nullptr); }

void OmbrigridCkptParms::setCredential(Credential* c) {
    // The new reference is taken before the old one is given back, so passing the credential
    // already held cannot drop its count to zero in between.
    if (c) c->get_ref(TQ_FUNC);
    if (credential_) credential_->rel_ref(TQ_FUNC);
    credential_ = c;
}

std::span<const TqField<OmbrigridCkptParms>> OmbrigridCkptParms::ockTable() {
    static const TqField<OmbrigridCkptParms> t[] = {
        {TQS_OckRequestingMachine, RC_ALL, &OmbrigridCkptParms::requestingMachine},
        {TQS_OckJobId, RC_ALL, &OmbrigridCkptParms::jobId},
        {TQS_OckDirectory, RC_ALL, &OmbrigridCkptParms::directory},
        {TQS_OckLimitAbort, RC_ALL, &OmbrigridCkptParms::limitAbort},
        {TQS_OckLimitName, RC_ALL, &OmbrigridCkptParms::limitName},
    };
    return t;
}

int OmbrigridCkptParms::encode(TqStream& s) {
    if (!CkptParms::encode(s) || !tq_encode_fields<OmbrigridCkptParms>(*this, ockTable(), s)) return 0;
    // A null credential is left out and still counts as success; a failure in the base part or the
    // table has already returned 0.
    return credential_ ? tq_encode_record(s, TQS_OckCredential, credential_) : 1;
}

int OmbrigridCkptParms::decode(TQ_Specification id, TqStream& s) {
    if (id == TQS_OckCredential) return tq_decode_record(s, credential_, Credential::createNew);
    return CkptParms::decode(id, s);
}

Element* OmbrigridCkptParms::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<OmbrigridCkptParms>(*this, ockTable(), id)) return e;
    return CkptParms::fetch(id);
}

int OmbrigridCkptParms::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<OmbrigridCkptParms>(*this, ockTable(), id, e)) return 1;
    return CkptParms::insert(id, e);
}

std::span<const TqField<CkptUpdateData>> CkptUpdateData::fieldTable() {
    static const TqField<CkptUpdateData> t[] = {
        {TQS_CkuStepId, RC_ALL, &CkptUpdateData::stepId},         {TQS_CkuEvent, RC_ALL, &CkptUpdateData::event},
        {TQS_CkuStartTime, RC_ALL, &CkptUpdateData::startTime},   {TQS_CkuEndTime, RC_ALL, &CkptUpdateData::endTime},
        {TQS_CkuReturnCode, RC_ALL, &CkptUpdateData::returnCode}, {TQS_CkuText, RC_ALL, &CkptUpdateData::text},
    };
    return t;
}

const char* CkptUpdateData::eventName() const {
    switch (event) {
        case ACCEPTED: return "CKPT_ACCEPTED";
        case ENDED: return "CKPT_ENDED";
        case FAILED: return "CKPT_FAILED";
        // event is a plain int, so a value outside the enum, such as 2, is named here.
        default: return "CKPT_UNKNOWN";
    }
}

void tq_ckpt_records_init(ContextFactory& f) {
    f.add_context_allocator(TQ_TYPE_OMBRIGRID_CKPT_PARMS, []() -> Context* { return new OmbrigridCkptParms; });
    f.add_context_allocator(TQ_TYPE_CKPT_UPDATE_DATA, []() -> Context* { return new CkptUpdateData; });
}
