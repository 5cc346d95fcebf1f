// Texts of times, limits and sizes for messages and listings.
#pragma once

#include <cstddef>
#include <ctime>

#include "tqrapi/text/tqstring.h"

// Room enough for any NLS_Time_r text.
constexpr size_t NLS_TIME_BUFSIZE = 64;

// The time in the locale's form (strftime "%c" of the local time) in the
// caller's buffer; "UNKNOWN" for time 0.  Answers the buffer.
char* NLS_Time_r(char* buf, size_t len, time_t t);
string NLS_Time(time_t t);

// A time limit in seconds as "HH:MM:SS" (hours may exceed 24);
// "undefined" for a negative limit.
string FormatTimeLimit(long long seconds);
// A byte limit in the abbreviated form below; "undefined" when negative.
string FormatByteLimit(long long bytes);
// A count limit (processes, files, locks) in decimal; "undefined" when
// negative.
string FormatUnitLimit(long long units);
// A byte amount with the largest unit of b, kb, mb, gb, tb that leaves at
// least 1, with two decimals ("1.50 gb"); whole bytes print without decimals.
string AbbreviatedByteFormat2(long long bytes);
// The same with three significant digits ("1.5 gb", "512 mb").
string AbbreviatedByteFormat3(long long bytes);
