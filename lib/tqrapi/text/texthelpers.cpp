/*
 * Wraps C string and number routines so that null text is accepted, and adds an ASCII check, error
 * text, trimming and lower-casing. Comparisons and the ASCII check read null as empty text, while
 * searching and duplicating answer null for it. The number parsers differ in strictness: atoix
 * takes a leading number and clamps it, atoi32x refuses text that is not one whole number in
 * range.
 */
#include "tqrapi/text/texthelpers.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {
inline const char* nz(const char* s) { return s ? s : ""; }
} // namespace

int strcmpx(const char* a, const char* b) { return std::strcmp(nz(a), nz(b)); }

int strncmpx(const char* a, const char* b, size_t n) { return std::strncmp(nz(a), nz(b), n); }

int stricmp(const char* a, const char* b) { return strcasecmp(nz(a), nz(b)); }

int strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(nz(a), nz(b), n); }

char* strdupx(const char* text) { return text ? ::strdup(text) : nullptr; }

size_t strlenx(const char* text) { return text ? std::strlen(text) : 0; }

char* strcpyx(char* dst, const char* src) {
    if (!dst) return dst;
    if (!src) {
        dst[0] = '\0';
        return dst;
    }
    return std::strcpy(dst, src);
}

char* strcatx(char* dst, const char* src) {
    if (!dst || !src) return dst;
    return std::strcat(dst, src);
}

char* strchrx(const char* text, int c) { return text ? const_cast<char*>(std::strchr(text, c)) : nullptr; }

char* strstrx(const char* text, const char* what) {
    if (!text || !what) return nullptr;
    return const_cast<char*>(std::strstr(text, what));
}

// A null text is passed on, because strtok_r takes it to mean going on from state.
char* strtok_rx(char* text, const char* delims, char** state) {
    if (!state) return nullptr;
    return ::strtok_r(text, nz(delims), state);
}

int atoix(const char* text) {
    if (!text) return 0;
    // Parsing stops at the first non-digit: "12ab" gives 12, and "ab" gives 0.
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Failure is -1, the same answer as for the text "-1"; " 7 " with its spaces passes, "7x" does
// not.
int atoi32x(const char* text) {
    if (!text) return -1;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return -1;
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an old ERANGE would make a good number fail.
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return -1;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') return -1;
    if (v > INT_MAX || v < INT_MIN) return -1;
    return static_cast<int>(v);
}

int64_t atoi64x(const char* text) { return text ? std::strtoll(text, nullptr, 10) : 0; }

int32_t i64toi32(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int nls_verify_string(const char* /*program*/, const char* text) {
    // Where char is signed, bytes from 0x80 up would read as negative and slip past the
    // comparison, hence unsigned.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(nz(text)); *p; ++p)
        if (*p > 0x7f) return 1;
    return 0;
}

char* tq_linux_strerror_r(int err, char* buf, size_t len) {
    if (!buf || len == 0) return buf;
    // The GNU form may answer a static text instead of filling the buffer.
    const char* t = ::strerror_r(err, buf, len);
    if (t != buf) {
        std::strncpy(buf, t, len - 1);
        // strncpy adds no terminator when the text has len - 1 bytes or more.
        buf[len - 1] = '\0';
    }
    return buf;
}

std::string tq_trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

std::string tq_lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
