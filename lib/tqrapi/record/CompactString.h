// A text field of a record in one pointer.
//
// Records keep dozens of text fields that are nearly always empty or short;
// a `string` costs 48 bytes each even when empty.  A CompactString is one
// pointer: null for the empty text, else a heap block holding the length,
// the bytes and a terminating zero.  It reads like a `string` (c_str,
// length, comparisons, conversion to `string` and std::string_view) and is
// assigned from either; any bytes (also zeros) are kept as given.
//
// Short texts that records of a kind carry again and again (the owner, the
// submitting host, the class) can share one block from a process-wide pool
// instead (assign_pooled): pooled blocks are never freed and the pool is
// bounded, so a copy of a pooled text costs no allocation and a full pool
// only means private copies again.  The low bit of the pointer marks a
// pooled block.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "tqrapi/text/tqstring.h"

class CompactString {
public:
    CompactString() = default;
    explicit CompactString(std::string_view v) { assign(v); }
    CompactString(const char* t) { assign(t ? std::string_view(t) : std::string_view()); }
    explicit CompactString(const string& s) { assign(s.view()); }
    CompactString(const CompactString& o) {
        if (o.pooled())
            p_ = o.p_;
        else
            assign(o.view());
    }
    CompactString(CompactString&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~CompactString() { release(); }

    CompactString& operator=(const CompactString& o) {
        if (this == &o) return *this;
        if (o.pooled()) {
            release();
            p_ = o.p_;
        } else {
            assign(o.view());
        }
        return *this;
    }
    CompactString& operator=(CompactString&& o) noexcept {
        if (this != &o) {
            release();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    CompactString& operator=(std::string_view v) {
        assign(v);
        return *this;
    }
    CompactString& operator=(const char* t) {
        assign(t ? std::string_view(t) : std::string_view());
        return *this;
    }
    CompactString& operator=(const string& s) {
        assign(s.view());
        return *this;
    }

    const char* c_str() const { return p_ ? block() + kHeader : ""; }
    const char* data() const { return c_str(); }
    int length() const { return p_ ? static_cast<int>(stored_length()) : 0; }
    int len() const { return length(); }
    int size() const { return length(); }
    bool empty() const { return p_ == nullptr; }
    std::string_view view() const { return std::string_view(c_str(), static_cast<size_t>(length())); }
    explicit operator std::string_view() const { return view(); }
    operator string() const { return string(c_str(), length()); }
    string str() const { return string(c_str(), length()); }
    char operator[](int i) const { return (i >= 0 && i < length()) ? c_str()[i] : '\0'; }

    void clear() {
        release();
        p_ = nullptr;
    }
    // The text from the pool when it is short and the pool has room, else a
    // private copy.
    void assign_pooled(std::string_view v);
    // The decoders' form: the text is pooled once this thread has read the
    // same text for the same field (`field`, any address that names it) twice
    // in a row; texts seen once (names, ids) stay private and out of the pool.
    void assign_repeated(std::string_view v, const void* field);
    // True while the text is held in a pooled block.
    bool pooled() const { return (reinterpret_cast<uintptr_t>(p_) & 1u) != 0; }
    // Texts longer than this are never pooled.
    static constexpr size_t kMaxPooledLength = 48;
    // The pool's bound in texts.
    static constexpr int kMaxPooled = 4096;
    CompactString& operator+=(std::string_view v) {
        if (v.empty()) return *this;
        string joined(view());
        joined += v;
        assign(joined.view());
        return *this;
    }
    CompactString& operator+=(const char* t) { return *this += (t ? std::string_view(t) : std::string_view()); }
    CompactString& operator+=(const string& s) { return *this += s.view(); }

    int find(std::string_view what, int start = 0) const { return str().find(string(what), start); }
    int find(char c, int start = 0) const { return str().find(c, start); }
    int rfind(char c) const { return str().rfind(c); }
    bool contains(const char* what) const { return find(what ? std::string_view(what) : std::string_view()) >= 0; }
    bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
    bool ends_with(std::string_view suffix) const { return view().ends_with(suffix); }
    string substr(int pos, int n = -1) const { return str().substr(pos, n); }
    int compare(std::string_view other) const { return str().compare(other); }
    int toint() const { return str().toint(); }
    long long toint64() const { return str().toint64(); }

    friend bool operator==(const CompactString& a, const CompactString& b) { return a.view() == b.view(); }
    friend bool operator==(const CompactString& a, const string& b) { return a.view() == b.view(); }
    friend bool operator==(const string& a, const CompactString& b) { return a.view() == b.view(); }
    friend bool operator==(const CompactString& a, const char* b) {
        return a.view() == (b ? std::string_view(b) : std::string_view());
    }
    friend bool operator==(const char* a, const CompactString& b) { return b == a; }
    friend bool operator!=(const CompactString& a, const CompactString& b) { return !(a == b); }
    friend bool operator!=(const CompactString& a, const string& b) { return !(a == b); }
    friend bool operator!=(const string& a, const CompactString& b) { return !(a == b); }
    friend bool operator!=(const CompactString& a, const char* b) { return !(a == b); }
    friend bool operator!=(const char* a, const CompactString& b) { return !(b == a); }
    friend bool operator<(const CompactString& a, const CompactString& b) { return a.view() < b.view(); }

    friend string operator+(const CompactString& a, const string& b) { return a.str() + b; }
    friend string operator+(const string& a, const CompactString& b) { return a + b.str(); }
    friend string operator+(const CompactString& a, const char* b) { return a.str() + b; }
    friend string operator+(const char* a, const CompactString& b) { return a + b.str(); }
    friend string operator+(const CompactString& a, const CompactString& b) { return a.str() + b.str(); }
    friend string operator+(const CompactString& a, char b) { return a.str() + b; }
    friend string operator+(const CompactString& a, int b) { return a.str() + b; }

private:
    static constexpr size_t kHeader = sizeof(uint32_t);

    const char* block() const { return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p_) & ~uintptr_t(1)); }
    uint32_t stored_length() const {
        uint32_t n;
        std::memcpy(&n, block(), sizeof n);
        return n;
    }
    void release() {
        if (!pooled()) delete[] p_;
    }
    void assign(std::string_view v) {
        if (v.empty()) {
            clear();
            return;
        }
        // The new block is made before the old one goes: `v` may point into it.
        const uint32_t n = static_cast<uint32_t>(v.size());
        char* fresh = new char[kHeader + n + 1];
        std::memcpy(fresh, &n, sizeof n);
        std::memcpy(fresh + kHeader, v.data(), n);
        fresh[kHeader + n] = '\0';
        release();
        p_ = fresh;
    }
    // A pooled block for the text (made once, never freed), or null when the
    // pool is full.
    static char* pool_block(std::string_view v);

    char* p_ = nullptr;
};
