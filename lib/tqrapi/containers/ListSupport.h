// Pieces shared by the list templates.
#pragma once

#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Context.h"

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
