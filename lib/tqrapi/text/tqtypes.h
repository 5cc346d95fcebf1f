// Type codes and field identifiers of the class library, with their names.
// The values come from tqtypes.def; add new ones there.
#pragma once

enum TQ_Type : int {
#define TQ_TYPE(name, value, text) name = value,
#include "tqrapi/text/tqtypes.def"
};

enum TQ_Specification : int {
#define TQ_SPEC(name, value, text) name = value,
#include "tqrapi/text/tqtypes.def"
};

// The printed name of a type code; "UNKNOWN(<n>)" for a code without one.
// The text of an unknown code lives in a per-thread buffer that the next
// call of the same thread overwrites.
const char* type_to_string(int type);
// The printed name of a field identifier, likewise.
const char* specification_name(int id);
// Nonzero when the table knows the value.
int is_known_type(int type);
int is_known_specification(int id);

// The name of a transaction code.  A process that keeps its own command
// table installs a lookup; it is asked first and may answer null, which
// falls back to the library's table.  Unknown codes print "UNKNOWN(<n>)".
using TransactionNameLookup = const char* (*)(int code);
void set_transaction_name_lookup(TransactionNameLookup lookup);
const char* transaction_name(int code);
