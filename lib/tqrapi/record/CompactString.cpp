#include "tqrapi/record/CompactString.h"

#include <mutex>
#include <string_view>
#include <unordered_set>

namespace {

// The pool: immortal blocks, found by their text.  Its size is bounded, so
// what it holds can never grow with the input beyond kMaxPooled short texts.
struct TextPool {
    std::mutex lock;
    std::unordered_set<std::string_view> texts; // views into the blocks
};

TextPool& pool() {
    static TextPool* p = new TextPool; // never destroyed: records may outlive statics
    return *p;
}

// Per thread and field slot: the text last read for the field, and its
// pooled block once it was read twice.
struct RecentText {
    const void* field = nullptr;
    const char* pooledBlock = nullptr;
    uint32_t length = 0;
    char text[CompactString::kMaxPooledLength];
};

// Direct-mapped by the field's address: the entries of one field table (and
// any addresses 8 bytes apart) never share a slot.
constexpr int kRecentSlots = 128;
thread_local RecentText recent[kRecentSlots];

} // namespace

char* CompactString::pool_block(std::string_view v) {
    TextPool& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    auto it = p.texts.find(v);
    if (it != p.texts.end()) return const_cast<char*>(it->data()) - kHeader;
    if (static_cast<int>(p.texts.size()) >= kMaxPooled) return nullptr;
    const uint32_t n = static_cast<uint32_t>(v.size());
    char* fresh = new char[kHeader + n + 1];
    std::memcpy(fresh, &n, sizeof n);
    std::memcpy(fresh + kHeader, v.data(), n);
    fresh[kHeader + n] = '\0';
    p.texts.insert(std::string_view(fresh + kHeader, n));
    return fresh;
}

void CompactString::assign_pooled(std::string_view v) {
    if (v.empty() || v.size() > kMaxPooledLength) {
        assign(v);
        return;
    }
    char* b = pool_block(v);
    if (!b) {
        assign(v);
        return;
    }
    release();
    p_ = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(b) | 1u);
}

void CompactString::assign_repeated(std::string_view v, const void* field) {
    if (v.empty() || v.size() > kMaxPooledLength) {
        assign(v);
        return;
    }
    RecentText& r = recent[(reinterpret_cast<uintptr_t>(field) >> 3) % kRecentSlots];
    if (r.field == field && r.length == v.size() && std::memcmp(r.text, v.data(), v.size()) == 0) {
        if (!r.pooledBlock) r.pooledBlock = pool_block(v);
        if (r.pooledBlock) {
            release();
            p_ = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(r.pooledBlock) | 1u);
            return;
        }
    } else {
        r.field = field;
        r.pooledBlock = nullptr;
        r.length = static_cast<uint32_t>(v.size());
        std::memcpy(r.text, v.data(), v.size());
    }
    assign(v);
}
