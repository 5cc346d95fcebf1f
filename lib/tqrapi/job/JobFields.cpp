/*
 * Turns a stream's route word into the single class bit tested against each field's route mask,
 * and moves integers and nested records.
 */
#include "tqrapi/job/JobFields.h"

unsigned tq_route_class(unsigned route_word) {
    switch (route_word) {
        case TQ_ROUTE_JOB_QUEUE: return RC_QUEUE;
        case TQ_ROUTE_HISTORY: return RC_HISTORY;
        case TQ_ROUTE_CM_JOB_LIST: return RC_CM;
        case TQ_ROUTE_QUERY_ANSWER:
        case TQ_ROUTE_RM_QUERY_ANSWER: return RC_QUERY;
        default: return RC_OTHER;
    }
}

int tq_read_int_element_job(TqStream& s, int& value) {
    Element* e = nullptr;
    int ok = Element::route_decode(s, e);
    // A decoded null or non-integer element gives 0 and leaves value untouched.
    if (ok) ok = e && (e->type() == TQ_ELEM_INT || e->type() == TQ_ELEM_INT64) && e->to_int(value);
    tq_release_element(e);
    return ok;
}

int tq_encode_record(TqStream& s, int id, Context* rec) {
    int i = id;
    if (!xdr_int(tq_xdr(s), &i)) return 0;
    Element* e = rec;
    // On failure here the identifier has already been written.
    return tq_route_item(s, e);
}
