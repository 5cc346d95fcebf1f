/*
 * Normalises host names and splits job step identifiers from the right, since a host name may
 * contain dots too. ConvertToProcId finds the last part, then tries the part before it, and cuts
 * the text after all checks have passed.
 */
#include "tqrapi/text/tqhost.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

char OfficialHostname[256] = "";

void adjustHostName(std::string& name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (name.size() > 1 && name.back() == '.') name.pop_back();
}

namespace {

// The number of a decimal part [b, e); -1 when it is none or too big.
long partNumber(const char* b, const char* e) {
    // Ten digits at most keep v within a 64-bit long; the INT_MAX test below then refuses values
    // such as 2147483648.
    if (b == e || e - b > 10) return -1;
    long v = 0;
    for (const char* p = b; p < e; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
    }
    return v > INT_MAX ? -1 : v;
}

} // namespace

bool ConvertToProcId(char* text, PROC_ID* id) {
    if (text == nullptr || id == nullptr) return false;
    const size_t n = std::strlen(text);
    if (n == 0 || n > 1023) return false;
    char* last = std::strrchr(text, '.');
    if (last == nullptr || last == text) return false;
    const long lastNumber = partNumber(last + 1, text + n);
    if (lastNumber < 0) return false;
    // Is the part before the last one a number too?
    char* prev = last - 1;
    while (prev > text && *prev != '.') --prev;
    long jobNumber = lastNumber;
    long stepNumber = -1;
    char* hostEnd = last;
    if (*prev == '.' && prev > text) {
        const long before = partNumber(prev + 1, last);
        // With "h.x.7" the part "x" is no number, so 7 stays the job and "h.x" the host.
        if (before >= 0) {
            jobNumber = before;
            stepNumber = lastNumber;
            hostEnd = prev;
        }
    }
    if (jobNumber <= 0) return false;
    *hostEnd = '\0';
    id->cluster = static_cast<int>(jobNumber);
    id->proc = static_cast<int>(stepNumber);
    id->host = text;
    return true;
}
