// Type codes of the routable values and records.
#pragma once

#include "tqrapi/text/tqtypes.h"

// Element types (sub-types on the wire).
constexpr int TQ_ELEM_CONTEXT = TQ_TYPE_CONTEXT; // 17
constexpr int TQ_ELEM_FLOAT = TQ_TYPE_FLOAT;     // 27, XDR double
constexpr int TQ_ELEM_INT = TQ_TYPE_INT;         // 29
constexpr int TQ_ELEM_STRING = TQ_TYPE_STRING;   // 55
constexpr int TQ_ELEM_ARRAY = TQ_TYPE_ARRAY;     // 56
constexpr int TQ_ELEM_INT64 = TQ_TYPE_INT64;     // 58, XDR hyper

// The identifier of a field by its printed name; 0 when unknown.
int specification_from_name(const char* name);
