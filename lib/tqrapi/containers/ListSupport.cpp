/*
 * Wraps the integers, strings and markers of the list wire forms in temporary elements: a writer
 * allocates one, routes it, frees it and passes the routing result on, while the reader and the
 * marker test check an element's kind before using its content.
 */
#include "tqrapi/containers/ListSupport.h"
#include "tqrapi/log/dprintf.h"

const char* tq_program_name() { return dprintf_command(); }

int tq_route_int_item(TqStream& s, int id, int value) {
    if (!xdr_int(tq_xdr(s), &id)) return 0;
    Element* e = Element::allocate_int(value);
    int rc = tq_route_item(s, e);
    e->deallocate();
    return rc;
}

int tq_route_variable_logged(Context& c, TqStream& s, TQ_Specification id, const char* where) {
    int rc = c.route_variable(s, id);
    if (rc) {
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", tq_program_name(), specification_name(id),
                 static_cast<long>(id), where);
    } else {
        dprintfx(D_ALWAYS | D_PLAIN | D_CATALOG, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 tq_program_name(), specification_name(id), static_cast<long>(id), where);
    }
    return rc;
}

int tq_route_marker(TqStream& s, const char* marker) {
    Element* e = Element::allocate_string(marker);
    int rc = tq_route_item(s, e);
    e->deallocate();
    return rc;
}

bool tq_is_marker(Element* e, const char* marker) {
    if (!e || e->type() != TQ_ELEM_STRING) return false;
    return static_cast<StringElement*>(e)->value == marker;
}

int tq_read_int_element(TqStream& s, int& value) {
    Element* e = nullptr;
    int rc = Element::route_decode(s, e);
    // A successful decode may still give no element or one of another kind, so rc stays nonzero
    // only for an integer that to_int could deliver.
    if (rc) rc = e && e->type() == TQ_ELEM_INT && e->to_int(value);
    tq_release_element(e);
    return rc;
}
