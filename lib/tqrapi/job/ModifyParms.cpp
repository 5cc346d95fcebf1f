/*
 * Moves a modify request's parameters over the stream: the vectors and the note go through one
 * field table shared by encode, fetch and insert, while the values follow as a repeated field of
 * their own. Identifiers the table does not settle fall through to CmdParms. The object owns its
 * values and releases them in its destructor.
 */
#include "tqrapi/job/ModifyParms.h"

#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/record/StreamOps.h"

TqModifyParms::~TqModifyParms() {
    for (Element* e : values) tq_release_element(e);
    values.clear();
}

std::span<const TqField<TqModifyParms>> TqModifyParms::modifyTable() {
    static const TqField<TqModifyParms> t[] = {
        {TQS_ModKinds, RC_ALL, &TqModifyParms::kinds},
        {TQS_ModSteps, RC_ALL, &TqModifyParms::steps},
        {TQS_ModStrings, RC_ALL, &TqModifyParms::strings},
        {TQS_ModText, RC_ALL, &TqModifyParms::note},
    };
    return t;
}

int TqModifyParms::encode(TqStream& s) {
    if (!CmdParms::encode(s) || !tq_encode_fields<TqModifyParms>(*this, modifyTable(), s)) return 0;
    // The values in their order, each under the value's own identifier.
    for (Element* e : values) {
        int id = TQS_ModValue;
        Element* v = e;
        if (!v || !xdr_int(tq_xdr(s), &id) || !tq_route_item(s, v)) return 0;
    }
    return 1;
}

Element* TqModifyParms::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<TqModifyParms>(*this, modifyTable(), id)) return e;
    return CmdParms::fetch(id);
}

int TqModifyParms::insert(TQ_Specification id, Element* e) {
    if (id == TQS_ModValue) {
        // With 1023 values held one more is accepted; at 1024 the element is released and refused,
        // so the caller must not use it after a 0 from here.
        if (!e || values.size() >= static_cast<size_t>(kValueLimit)) {
            tq_release_element(e);
            return 0;
        }
        // A record is kept by a reference of its own (the decoder drops its).
        if (e->type() == TQ_ELEM_CONTEXT) static_cast<Context*>(e)->get_ref(TQ_FUNC);
        values.push_back(e);
        return 1;
    }
    if (tq_insert_field<TqModifyParms>(*this, modifyTable(), id, e)) return 1;
    return CmdParms::insert(id, e);
}
