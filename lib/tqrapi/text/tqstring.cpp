/*
 * Implements a text class that keeps short texts inside the object and longer ones in an owned
 * heap buffer. Constructors set up storage through init_from, appends enlarge it through grow_to,
 * and assignments reuse the present buffer when the text fits. The capacity decides who owns what:
 * above INLINE_CAPACITY the buffer is freed with delete[], otherwise rep_ points to buf_. Buffers
 * have one byte more than the capacity, and the changing methods keep a zero at rep_[len_] so that
 * c_str() needs no work.
 */
#include "tqrapi/text/tqstring.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

namespace {

int clamp_len(size_t n) {
    // A text longer than INT_MAX cannot be held; such a length is a caller
    // fault and is refused loudly rather than wrapped.
    if (n > static_cast<size_t>(INT_MAX - 1)) throw std::bad_alloc();
    return static_cast<int>(n);
}

} // namespace

// Fills a string whose fields are still unset; it frees nothing, so calling it on a live string
// with a heap buffer would leak that buffer. The length must not be negative.
void string::init_from(const char* text, int length) {
    if (length <= INLINE_CAPACITY) {
        rep_ = buf_;
        capacity_ = INLINE_CAPACITY;
    } else {
        rep_ = new char[static_cast<size_t>(length) + 1];
        capacity_ = length;
    }
    if (length > 0) std::memcpy(rep_, text, static_cast<size_t>(length));
    rep_[length] = '\0';
    len_ = length;
}

// Leaves rep_ null, so the caller must be the destructor or set all three fields again at once, as
// the move assignment does.
void string::release() {
    if (capacity_ > INLINE_CAPACITY) delete[] rep_;
    rep_ = nullptr;
    capacity_ = 0;
}

void string::grow_to(int n) {
    if (n <= capacity_) return;
    // Doubling keeps repeated appends cheap: a full inline text of 23 characters that needs 24
    // gets room for 46.
    int cap = capacity_ * 2;
    if (cap < n) cap = n;
    if (cap > INT_MAX - 1 || cap < 0) cap = INT_MAX - 1;
    // Allocating before the old buffer is freed means that a failed new leaves the text intact.
    char* p = new char[static_cast<size_t>(cap) + 1];
    std::memcpy(p, rep_, static_cast<size_t>(len_) + 1);
    if (capacity_ > INLINE_CAPACITY) delete[] rep_;
    rep_ = p;
    capacity_ = cap;
}

string::string() : rep_(buf_), capacity_(INLINE_CAPACITY), len_(0) { buf_[0] = '\0'; }

string::string(const char* text) {
    if (!text) {
        init_from("", 0);
        return;
    }
    init_from(text, clamp_len(std::strlen(text)));
}

string::string(const char* text, int length) {
    // A null text forces the length to 0, so init_from never copies from null.
    if (!text || length < 0) length = 0;
    init_from(text ? text : "", length);
}

string::string(std::string_view text) { init_from(text.data(), clamp_len(text.size())); }

string::string(char c) { init_from(&c, 1); }

string::string(int value) {
    char b[16];
    // to_chars writes no terminating zero; the returned end pointer gives the length and init_from
    // adds the zero. The longest int, -2147483648, takes 11 of the 16 bytes.
    init_from(b, static_cast<int>(std::to_chars(b, b + sizeof b, value).ptr - b));
}

string::string(unsigned int value) {
    char b[16];
    init_from(b, static_cast<int>(std::to_chars(b, b + sizeof b, value).ptr - b));
}

string::string(long value) {
    // 24 bytes cover the 20 characters of the longest 64-bit values, sign included.
    char b[24];
    init_from(b, static_cast<int>(std::to_chars(b, b + sizeof b, value).ptr - b));
}

string::string(unsigned long value) {
    char b[24];
    init_from(b, static_cast<int>(std::to_chars(b, b + sizeof b, value).ptr - b));
}

string::string(long long value) {
    char b[24];
    init_from(b, static_cast<int>(std::to_chars(b, b + sizeof b, value).ptr - b));
}

string::string(unsigned long long value) {
    char b[24];
    init_from(b, static_cast<int>(std::to_chars(b, b + sizeof b, value).ptr - b));
}

string::string(double value) {
    char b[32];
    int n = std::snprintf(b, sizeof b, "%g", value);
    init_from(b, n);
}

string::string(const string& other) { init_from(other.rep_, other.len_); }

string::string(string&& other) noexcept {
    // A heap buffer changes owner, and the source goes back to its empty inside buffer so that its
    // destructor frees nothing. An inline text has to be copied, because its buffer is part of the
    // other object.
    if (other.capacity_ > INLINE_CAPACITY) {
        rep_ = other.rep_;
        capacity_ = other.capacity_;
        len_ = other.len_;
        other.rep_ = other.buf_;
        other.capacity_ = INLINE_CAPACITY;
        other.len_ = 0;
        other.buf_[0] = '\0';
    } else {
        rep_ = buf_;
        capacity_ = INLINE_CAPACITY;
        len_ = other.len_;
        std::memcpy(buf_, other.buf_, static_cast<size_t>(len_) + 1);
        other.clear();
    }
}

string::~string() { release(); }

string& string::operator=(const string& other) {
    if (this == &other) return *this;
    return operator=(other.view());
}

string& string::operator=(string&& other) noexcept {
    // Without this test a self-move would release the buffer and then take over the freed pointer.
    if (this == &other) return *this;
    if (other.capacity_ > INLINE_CAPACITY) {
        release();
        rep_ = other.rep_;
        capacity_ = other.capacity_;
        len_ = other.len_;
        other.rep_ = other.buf_;
        other.capacity_ = INLINE_CAPACITY;
        other.len_ = 0;
        other.buf_[0] = '\0';
    } else {
        // A short text fits into any buffer this string already has.
        std::memcpy(rep_, other.buf_, static_cast<size_t>(other.len_) + 1);
        len_ = other.len_;
        other.clear();
    }
    return *this;
}

string& string::operator=(const char* text) { return operator=(text ? std::string_view(text) : std::string_view()); }

string& string::operator=(std::string_view text) {
    int n = clamp_len(text.size());
    if (n <= capacity_) {
        // The view may point into this text: memmove keeps that sound.
        if (n > 0) std::memmove(rep_, text.data(), static_cast<size_t>(n));
        rep_[n] = '\0';
        len_ = n;
        return *this;
    }
    // The copy is complete before the move releases the old buffer, so an allocation failure
    // leaves this text as it was.
    string tmp(text);
    *this = std::move(tmp);
    return *this;
}

string& string::append(const char* text, int length) {
    if (!text || length <= 0) return *this;
    // The sum is formed in size_t, where two int lengths cannot overflow, and clamp_len checks it
    // before it becomes an int.
    int total = clamp_len(static_cast<size_t>(len_) + static_cast<size_t>(length));
    if (total > capacity_) {
        // `text` may lie inside this string; keep a copy across the growth.
        if (text >= rep_ && text <= rep_ + len_) {
            // Appending a 20-character text to itself needs 40 and grows the buffer, which frees
            // the memory that `text` points to.
            string copy(text, length);
            grow_to(total);
            std::memcpy(rep_ + len_, copy.rep_, static_cast<size_t>(length));
        } else {
            grow_to(total);
            std::memcpy(rep_ + len_, text, static_cast<size_t>(length));
        }
    } else {
        std::memmove(rep_ + len_, text, static_cast<size_t>(length));
    }
    len_ = total;
    rep_[len_] = '\0';
    return *this;
}

string& string::operator+=(const string& other) { return append(other.rep_, other.len_); }
string& string::operator+=(const char* text) { return text ? append(text, clamp_len(std::strlen(text))) : *this; }
string& string::operator+=(std::string_view text) { return append(text.data(), clamp_len(text.size())); }
string& string::operator+=(char c) { return append(&c, 1); }
string& string::operator+=(int value) { return *this += string(value); }
string& string::operator+=(long long value) { return *this += string(value); }

// The buffer and its capacity stay, so refilling the string needs no new allocation up to that
// size.
void string::clear() {
    len_ = 0;
    rep_[0] = '\0';
}

void string::reserve(int n) {
    if (n > capacity_) grow_to(n);
}

int string::find(const string& what, int start) const { return find(what.rep_, start); }

int string::find(const char* what, int start) const {
    if (!what) return npos;
    if (start < 0) start = 0;
    // A start equal to the length is allowed here, since an empty text matches at the very end;
    // the single-character search below refuses it.
    if (start > len_) return npos;
    auto pos = view().find(what, static_cast<size_t>(start));
    return pos == std::string_view::npos ? npos : static_cast<int>(pos);
}

int string::find(char c, int start) const {
    if (start < 0) start = 0;
    if (start >= len_) return npos;
    auto pos = view().find(c, static_cast<size_t>(start));
    return pos == std::string_view::npos ? npos : static_cast<int>(pos);
}

int string::rfind(char c) const {
    auto pos = view().rfind(c);
    return pos == std::string_view::npos ? npos : static_cast<int>(pos);
}

bool string::starts_with(std::string_view prefix) const { return view().substr(0, prefix.size()) == prefix; }

bool string::ends_with(std::string_view suffix) const {
    // The size test must come first: the subtraction is unsigned and would wrap for a suffix
    // longer than the text.
    return suffix.size() <= static_cast<size_t>(len_) && view().substr(len_ - suffix.size()) == suffix;
}

string string::substr(int pos, int n) const {
    if (pos < 0) pos = 0;
    if (pos >= len_) return string();
    int avail = len_ - pos;
    // A negative or too large n means the rest of the text: substr(3, 10) of "hello" gives "lo".
    if (n < 0 || n > avail) n = avail;
    return string(rep_ + pos, n);
}

string& string::strip() {
    int b = 0;
    while (b < len_ && std::isspace(static_cast<unsigned char>(rep_[b]))) ++b;
    // The trailing scan stops at b, so a text of white space alone ends with length 0 and not
    // below it.
    int e = len_;
    while (e > b && std::isspace(static_cast<unsigned char>(rep_[e - 1]))) --e;
    // Source and target overlap, which memmove allows and memcpy does not.
    if (b > 0) std::memmove(rep_, rep_ + b, static_cast<size_t>(e - b));
    len_ = e - b;
    rep_[len_] = '\0';
    return *this;
}

string& string::margin(int blanks) {
    if (blanks <= 0 || len_ == 0) return *this;
    string out;
    std::string_view pad("                                ");
    // Adds the blanks in pieces no longer than `pad`, so any margin width works.
    auto add_pad = [&] {
        int left = blanks;
        while (left > 0) {
            int k = left < static_cast<int>(pad.size()) ? left : static_cast<int>(pad.size());
            out.append(pad.data(), k);
            left -= k;
        }
    };
    bool line_start = true;
    for (int i = 0; i < len_; ++i) {
        // Empty lines get no blanks: "a\n\nb" with a margin of 2 becomes "  a\n\n  b".
        if (line_start && rep_[i] != '\n') add_pad();
        line_start = rep_[i] == '\n';
        out += rep_[i];
    }
    *this = std::move(out);
    return *this;
}

string& string::strtrunc(char c) {
    // The last match counts, so cutting "a/b/c" at '/' leaves "a/b".
    int pos = rfind(c);
    if (pos >= 0) {
        len_ = pos;
        rep_[len_] = '\0';
    }
    return *this;
}

string& string::to_lower() {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (int i = 0; i < len_; ++i) rep_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(rep_[i])));
    return *this;
}

string& string::to_upper() {
    for (int i = 0; i < len_; ++i) rep_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(rep_[i])));
    return *this;
}

int string::toint() const {
    long v = std::strtol(rep_, nullptr, 10);
    // Values outside the int range are clamped, not wrapped: "3000000000" gives 2147483647.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

long long string::toint64() const { return std::strtoll(rep_, nullptr, 10); }

string& string::vsprintf(const char* fmt, va_list ap) {
    if (!fmt) {
        clear();
        return *this;
    }
    va_list ap2;
    // A va_list can be walked once, and a long text needs two passes, so both work on a copy of
    // `ap`.
    va_copy(ap2, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        clear();
        return *this;
    }
    // n excludes the terminating zero, so up to 255 characters fit; at 256 the text in `small` is
    // already cut and the second pass is needed.
    if (n < static_cast<int>(sizeof small)) {
        *this = std::string_view(small, static_cast<size_t>(n));
        return *this;
    }
    // Formatting goes into a separate string because an argument may point into this one, as in
    // s.sprintf("%s!", s.c_str()).
    string out;
    out.reserve(n);
    va_copy(ap2, ap);
    std::vsnprintf(out.rep_, static_cast<size_t>(n) + 1, fmt, ap2);
    va_end(ap2);
    // vsnprintf wrote straight into the buffer, so the length must be set by hand before the move.
    out.len_ = n;
    *this = std::move(out);
    return *this;
}

string& string::sprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsprintf(fmt, ap);
    va_end(ap);
    return *this;
}

string string::format(const char* fmt, ...) {
    string s;
    va_list ap;
    va_start(ap, fmt);
    s.vsprintf(fmt, ap);
    va_end(ap);
    return s;
}

int string::compare(std::string_view other) const {
    int r = view().compare(other);
    // Reduces the result to -1, 0 or 1, since string_view promises no more than its sign.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

string operator+(const string& a, const string& b) {
    string r;
    // Reserving the joint length first limits the two appends to one allocation at most.
    r.reserve(a.len_ + b.len_);
    r += a;
    r += b;
    return r;
}

string operator+(const string& a, const char* b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const char* a, const string& b) {
    // A null `a` counts as the empty text, through the constructor.
    string r(a);
    r += b;
    return r;
}

string operator+(const string& a, char b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const string& a, int b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const string& a, long long b) {
    string r(a);
    r += b;
    return r;
}

std::ostream& operator<<(std::ostream& os, const string& s) { return os << s.view(); }
