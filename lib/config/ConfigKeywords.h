// The typed keywords of the cluster configuration: one table with each
// keyword's type and range, which the load's check, the daemons' readers and
// docs/configuration.md all take from.
//
// A value that does not suit its keyword fails the load ("file:line: KEY:
// why"), so a configuration that loaded holds none.  The daemons read their
// values through tq_lookup_keyword, which gives the fallback for an unset
// value or one outside the table's range (values that did not come through
// the load's check, e.g. from a configuration server), so that no value can
// overflow where it is used.
#pragma once

#include <functional>
#include <string>
#include <vector>

enum class TqKeywordType {
    Directory,   // an absolute path; an empty value is refused
    Path,        // an absolute path; empty means the default
    Integer,     // a decimal number within [min, max]
    Port,        // a port number, 1 to 65535
    Boolean,     // true, yes, y, 1, on / false, no, n, 0, off (any case)
    Size,        // a positive number of bytes, or of K, M or G (any case)
    Choice,      // one of the words of `choices` (any case)
    Number,      // a decimal number above 0 (a fraction allowed)
    IntegerList, // decimal numbers within [min, max], separated by blanks or commas
};

struct TqKeyword {
    const char* key;
    TqKeywordType type;
    long long min;                 // Integer only
    long long max;                 // Integer only
    const char* dflt;              // the default, as the docs say it
    const char* meaning;           // one line for the docs
    const char* readBy;            // the programs that read it
    const char* choices = nullptr; // Choice only: the words, separated by blanks
    const char* stanza = nullptr;  // a stanza key: the kind of stanza ("machine"); null for a keyword
};

// Every typed keyword, in the order of the docs' table.
const std::vector<TqKeyword>& tq_config_keywords();
// The entry of a keyword (case ignored), or null.
const TqKeyword* tq_find_keyword(const std::string& key);

// Why `value` does not suit the keyword ("\"many\" is not a number (from 1
// to 65536)"); empty when it does.
std::string tq_keyword_value_error(const TqKeyword& k, const std::string& value);

// "true", "yes", "y", "1" or "on" -> true; "false", "no", "n", "0" or "off"
// -> false (any case, blanks around ignored); false for anything else.
bool tq_parse_bool(const std::string& text, bool* value);

// The value of an Integer or Port keyword read through a look-up: `fallback`
// when it is unset or does not suit the table.
using TqKeywordLookup = std::function<std::string(const std::string& key)>;
int tq_lookup_keyword(const TqKeywordLookup& get, const char* key, int fallback);

// Every keyword of the table that the look-up gives a value for that does
// not suit it, as "KEY: why" (for loads that have no file and line at hand,
// such as a daemon reading the configuration segment).
std::vector<std::string> tq_check_keywords(const TqKeywordLookup& get);

// The table in the form of docs/configuration.md (a Markdown table).
std::string tq_config_keywords_markdown();

// The typed keys of stanzas that the programs read (each with the kind of
// its stanza), checked in every stanza of that kind at the load, and their
// table in the form of docs/configuration.md.
const std::vector<TqKeyword>& tq_stanza_keywords();
std::string tq_stanza_keywords_markdown();
