/*
 * Turns times, limits and byte counts into short display texts. The byte formats share scale(),
 * which divides by 1024 and reports the unit index; they differ in how they round the result. A
 * negative limit is answered as "undefined" before any number formatting starts.
 */
#include "tqrapi/text/tqformats.h"

#include <cstdio>
#include <cstring>

namespace {

const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb"};

// The amount in its unit and the unit's index.
double scale(long long bytes, int& unit) {
    double v = static_cast<double>(bytes);
    unit = 0;
    // The loop stops at index 4, the last entry of kUnits, so 5LL << 50 bytes become 5120 tb.
    // Negative amounts shrink the same way.
    while (unit < 4 && (v >= 1024.0 || v <= -1024.0)) {
        v /= 1024.0;
        ++unit;
    }
    return v;
}

} // namespace

char* NLS_Time_r(char* buf, size_t len, time_t t) {
    if (!buf || len == 0) return buf;
    if (t == 0) {
        std::snprintf(buf, len, "%s", "UNKNOWN");
        return buf;
    }
    struct tm tmv {};
    // strftime answers 0 when the text does not fit; the plain count of seconds then replaces it.
    if (!localtime_r(&t, &tmv) || std::strftime(buf, len, "%c", &tmv) == 0)
        std::snprintf(buf, len, "%lld", static_cast<long long>(t));
    return buf;
}

string NLS_Time(time_t t) {
    char buf[NLS_TIME_BUFSIZE];
    return string(NLS_Time_r(buf, sizeof buf, t));
}

string FormatTimeLimit(long long seconds) {
    if (seconds < 0) return string("undefined");
    // Hours are not reduced modulo 24: 90061 seconds give 25:01:01.
    return string::format("%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

string FormatByteLimit(long long bytes) {
    if (bytes < 0) return string("undefined");
    return AbbreviatedByteFormat3(bytes);
}

string FormatUnitLimit(long long units) {
    if (units < 0) return string("undefined");
    return string(units);
}

string AbbreviatedByteFormat2(long long bytes) {
    int unit = 0;
    double v = scale(bytes, unit);
    if (unit == 0) return string::format("%lld %s", bytes, kUnits[0]);
    return string::format("%.2f %s", v, kUnits[unit]);
}

string AbbreviatedByteFormat3(long long bytes) {
    int unit = 0;
    double v = scale(bytes, unit);
    if (unit == 0) return string::format("%lld %s", bytes, kUnits[0]);
    // %.3g would turn 1000 kb into "1e+03"; print whole numbers above 100.
    if (v >= 100.0 || v <= -100.0) return string::format("%.0f %s", v, kUnits[unit]);
    return string::format("%.3g %s", v, kUnits[unit]);
}
