// The class library's own text class.
//
// A text of up to 23 characters lives in the 24-byte buffer inside the
// object; its capacity then reads 23.  A capacity above 23 means the text
// lives in a heap buffer that the string owns and frees when it ends.  The
// class is named `string` in the global namespace on purpose: it is not the
// standard one, and it converts to and from std::string_view.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string_view>

class string {
public:
    // Characters that fit into the inside buffer (one byte stays for the
    // terminating zero).
    static constexpr int INLINE_CAPACITY = 23;
    static constexpr int npos = -1;

    string();
    string(const char* text);             // null gives the empty text
    string(const char* text, int length); // exactly `length` bytes
    string(std::string_view text);
    string(char c);
    string(int value);
    string(unsigned int value);
    string(long value);
    string(unsigned long value);
    string(long long value);
    string(unsigned long long value);
    string(double value); // "%g"
    string(const string& other);
    string(string&& other) noexcept;
    virtual ~string();

    string& operator=(const string& other);
    string& operator=(string&& other) noexcept;
    string& operator=(const char* text);
    string& operator=(std::string_view text);

    // Access.
    const char* c_str() const { return rep_; }
    const char* data() const { return rep_; }
    char* data() { return rep_; }
    int length() const { return len_; }
    int len() const { return len_; }
    int size() const { return len_; }
    bool empty() const { return len_ == 0; }
    int capacity() const { return capacity_; }
    // True while the text lives in the inside buffer.
    bool is_inline() const { return rep_ == buf_; }
    operator std::string_view() const { return std::string_view(rep_, static_cast<size_t>(len_)); }
    std::string_view view() const { return std::string_view(rep_, static_cast<size_t>(len_)); }
    // Indexes outside the text answer the terminating zero.
    char operator[](int i) const { return (i >= 0 && i < len_) ? rep_[i] : '\0'; }

    // Change.
    string& operator+=(const string& other);
    string& operator+=(const char* text);
    string& operator+=(std::string_view text);
    string& operator+=(char c);
    string& operator+=(int value);
    string& operator+=(long long value);
    string& append(const char* text, int length);
    void clear();
    // Makes room for `n` characters without changing the text.
    void reserve(int n);

    // Search: the index of the first match at or after `start`, or -1.
    int find(const string& what, int start = 0) const;
    int find(const char* what, int start = 0) const;
    int find(char c, int start = 0) const;
    // The index of the last `c`, or -1.
    int rfind(char c) const;
    bool contains(const char* what) const { return find(what) >= 0; }
    bool starts_with(std::string_view prefix) const;
    bool ends_with(std::string_view suffix) const;

    // Copies of a part: from `pos`, at most `n` characters (-1: to the end).
    string substr(int pos, int n = -1) const;

    // Removes leading and trailing white space in place.
    string& strip();
    // Puts `blanks` blanks at the start of every line in place.
    string& margin(int blanks);
    // Cuts the text at the last occurrence of `c` (the `c` goes too); a text
    // without `c` is left alone.
    string& strtrunc(char c);
    string& to_lower();
    string& to_upper();

    // The text as a decimal number (0 for garbage, like strtol).
    int toint() const;
    long long toint64() const;

    // Replaces the text with a printf-style format.
    string& sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    string& vsprintf(const char* fmt, va_list ap);
    // A new text from a printf-style format.
    static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    // Compare.
    int compare(std::string_view other) const;
    friend bool operator==(const string& a, const string& b) { return a.view() == b.view(); }
    friend bool operator==(const string& a, const char* b) {
        return a.view() == (b ? std::string_view(b) : std::string_view());
    }
    friend bool operator==(const char* a, const string& b) { return b == a; }
    friend bool operator!=(const string& a, const string& b) { return !(a == b); }
    friend bool operator!=(const string& a, const char* b) { return !(a == b); }
    friend bool operator!=(const char* a, const string& b) { return !(b == a); }
    friend bool operator<(const string& a, const string& b) { return a.view() < b.view(); }
    friend bool operator>(const string& a, const string& b) { return b < a; }
    friend bool operator<=(const string& a, const string& b) { return !(b < a); }
    friend bool operator>=(const string& a, const string& b) { return !(a < b); }

    friend string operator+(const string& a, const string& b);
    friend string operator+(const string& a, const char* b);
    friend string operator+(const char* a, const string& b);
    friend string operator+(const string& a, char b);
    friend string operator+(const string& a, int b);
    friend string operator+(const string& a, long long b);

private:
    void init_from(const char* text, int length);
    void grow_to(int n); // room for n characters, keeps the text
    void release();

    char buf_[24];
    char* rep_;
    int capacity_;
    int len_;
};

std::ostream& operator<<(std::ostream& os, const string& s);

template <>
struct std::hash<::string> {
    size_t operator()(const ::string& s) const noexcept { return std::hash<std::string_view>()(s.view()); }
};
