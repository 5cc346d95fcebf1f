// Pieces shared by the list templates.
#pragma once

#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/trans/ProtocolVersion.h"

// The element type offers a class-level lookup by key (answering an object
// with a reference for the caller) or a maker for a key.
template <class T>
concept TqHasLocate = requires(Element& k) {
    { T::locate(k) } -> std::convertible_to<T*>;
};
template <class T>
concept TqHasAllocate = requires(Element& k) {
    { T::allocate(k) } -> std::convertible_to<T*>;
};

// The program name that starts the list messages.
const char* tq_program_name();

// The flag a writer sends for a stream setting: 0 sends 0, 2 the list's
// own flag, anything else 1.
inline int tq_sent_flag(int setting, int own) { return setting == 0 ? 0 : setting == 2 ? own : 1; }

// The identifier as an XDR int, then (when that went through) the value as
// an integer element.
int tq_route_int_item(TqStream& s, int id, int value);

// Context::route_variable with the success and failure lines of the list
// writers.
int tq_route_variable_logged(Context& c, TqStream& s, TQ_Specification id, const char* where);

// A string element holding the end marker.
int tq_route_marker(TqStream& s, const char* marker);

// A string element whose text is the marker.
bool tq_is_marker(Element* e, const char* marker);

// Reads one element that must be an integer element; 0 when the read
// fails or another kind of element arrives.
int tq_read_int_element(TqStream& s, int& value);

// The two element loops of a list's wire forms, shared by ContextList and
// AttributedList; `read_item(key)` reads what follows one key and answers 0
// on failure.  The key of each call is released after it.
//
// Plain form: keys until the end marker; a key read as no element ends the
// list too.
template <class ReadItem>
int tq_decode_list_items(TqStream& s, const char* marker, ReadItem&& read_item) {
    Element* key = nullptr;
    if (!Element::route_decode(s, key)) {
        tq_release_element(key);
        return 0;
    }
    while (key) {
        if (tq_is_marker(key, marker)) {
            tq_release_element(key);
            return 1;
        }
        int ok = read_item(*key);
        tq_release_element(key);
        if (!ok) return 0;
        key = nullptr;
        if (!Element::route_decode(s, key)) {
            tq_release_element(key);
            return 0;
        }
    }
    return 1;
}

// Fast path: the same, except that a peer below kVersionListMarker sends a
// count before the items and no marker.
template <class ReadItem>
int tq_decode_fast_list_items(TqStream& s, const char* marker, int peer, ReadItem&& read_item) {
    int expected = 0;
    if (peer < kVersionListMarker) {
        if (!xdr_int(tq_xdr(s), &expected)) return 0;
        if (expected <= 0) return 1;
    }
    int done = 0;
    for (;;) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) {
            tq_release_element(key);
            return 0;
        }
        // A key read as no element ends the list, as in the plain form.
        if (!key) return 1;
        if (tq_is_marker(key, marker)) {
            tq_release_element(key);
            return 1;
        }
        int rc = read_item(*key);
        tq_release_element(key);
        if (!rc) return 0;
        if (peer < kVersionListMarker && ++done >= expected) return 1;
    }
}
