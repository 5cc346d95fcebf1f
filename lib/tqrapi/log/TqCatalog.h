// Message catalogue access.
//
// Catalogued messages carry a set, a number and a default text.  The text is
// taken from the catalogue only when the catalogue's entry expects the same
// arguments as the default text (same conversions at the same positions);
// otherwise, or when the catalogue or the entry is missing, the default text
// is used.  That keeps a damaged or mismatched catalogue from reading
// arguments that were never passed.
#pragma once

#include <nl_types.h>

inline const nl_catd TQ_NO_CATALOG = reinterpret_cast<nl_catd>(-1);

// catopen(name, NL_CAT_LOCALE); TQ_NO_CATALOG when it cannot be opened.
nl_catd tq_catalog_open(const char* name);
void tq_catalog_close(nl_catd cd);

// The text to format for (set, number): the catalogue's entry when it is
// present and compatible with `def`, else `def`.
const char* tq_catalog_text(nl_catd cd, int set, int number, const char* def);

// True when both printf formats consume the same argument types in the same
// order (positional or not).  A format with %n, or one that cannot be
// parsed, is compatible with nothing.
bool tq_format_compatible(const char* a, const char* b);
