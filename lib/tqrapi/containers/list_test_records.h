// Test records for the list templates: a keyed record with two fields, a
// variant with class-level lookup and maker, and an attribute record.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tqrapi/record/Context.h"

namespace listtest {

// Supplies records that list tests can send, receive and count. Two of them carry a name and a
// value, the third a single integer, and each offers its fields one by one through encode, fetch
// and insert or in a fixed order through routeFastPath. Function-local statics hold the event log,
// the count of live keyed records and the registry of known ones, so their contents carry over
// from one test to the next. register_test_types pairs each type number with the maker whose
// product answers it from sub_type.
constexpr int kItemType = 4002;
constexpr int kLocItemType = 4003;
constexpr int kTagType = 4004;
constexpr auto kName = static_cast<TQ_Specification>(91101);
constexpr auto kValue = static_cast<TQ_Specification>(91102);

// What happened to the records, in order: "+ref x", "-ref x", "del x",
// "lock x", "unlock x".
inline bool& recording() {
    static bool on = true;
    return on;
}
inline std::vector<std::string>& events() {
    static std::vector<std::string> e;
    return e;
}
// Notes an event while recording is on (tests that run threads turn it
// off).
inline void note(const std::string& what) {
    if (recording()) events().push_back(what);
}
// Counts Item and LocItem objects but not Tag. Tests compare it with the figure taken at their
// start, so only the difference matters.
inline int& items_alive() {
    static int n = 0;
    return n;
}

class Item : public Context {
public:
    Item() { ++items_alive(); }
    explicit Item(const char* n, int v = 0) : name(n), value(v) { ++items_alive(); }
    ~Item() override {
        --items_alive();
        note("del " + std::string(name.c_str()));
    }
    int sub_type() const override { return kItemType; }

    Element* key() { return Element::allocate_string(name); }
    // A null key or one that is not a string does not match; otherwise its text is copied out and
    // compared, so Item("item7", -1) matches the key "item7" whatever its value.
    int matches(Element* k) {
        string t;
        return k && k->type() == TQ_ELEM_STRING && k->to_string(t) == name;
    }
    int enableRoute() { return enabled; }

    int encode(TqStream& s) override { return route_variable(s, kName) && route_variable(s, kValue); }
    Element* fetch(TQ_Specification id) override {
        if (id == kName) return Element::allocate_string(name);
        if (id == kValue) return Element::allocate_int(value);
        return nullptr;
    }
    using Context::fetch;
    // Takes over e and deallocates it even when the id is unknown, so callers must not use it
    // again. A null e changes nothing and still answers 1.
    int insert(TQ_Specification id, Element* e) override {
        if (e && id == kName) e->to_string(name);
        if (e && id == kValue) e->to_int(value);
        if (e) e->deallocate();
        return 1;
    }
    // Serves both directions, as xdr_int writes or reads by the mode of the stream. Name before
    // value is the wire order, and a failed name skips the value.
    int routeFastPath(TqStream& s) override { return tq_route_item(s, name) && xdr_int(tq_xdr(s), &value); }

    int get_ref(const char* tag) override {
        note("+ref " + std::string(name.c_str()));
        return Context::get_ref(tag);
    }
    int rel_ref(const char* tag) override {
        note("-ref " + std::string(name.c_str()));
        return Context::rel_ref(tag);
    }
    void contextReadLock(TqStream*) override { note("lock " + std::string(name.c_str())); }
    void contextUnLock(TqStream*) override { note("unlock " + std::string(name.c_str())); }

    string name;
    int value = 0;
    int enabled = 1;
};

// A record type with a class-level lookup (over a registry of known
// objects) and a maker for unknown keys.
class LocItem : public Item {
public:
    LocItem() = default;
    explicit LocItem(const char* n, int v = 0) : Item(n, v) {}
    int sub_type() const override { return kLocItemType; }
    // The map holds plain pointers and clear() deletes no record, so whoever adds one keeps a
    // reference and releases it.
    static std::map<std::string, LocItem*>& known() {
        static std::map<std::string, LocItem*> m;
        return m;
    }
    // A hit returns the record with a reference taken under the tag "locate"; a miss returns null
    // and takes none.
    static LocItem* locate(Element& k) {
        string t;
        k.to_string(t);
        auto it = known().find(t.c_str());
        if (it == known().end()) return nullptr;
        it->second->get_ref("locate");
        return it->second;
    }
    static LocItem* allocate(Element& k) {
        string t;
        k.to_string(t);
        note("allocate " + std::string(t.c_str()));
        return new LocItem(t.c_str());
    }
};

// Attribute record: one integer.
class Tag : public Context {
public:
    Tag() = default;
    int sub_type() const override { return kTagType; }
    int encode(TqStream& s) override { return route_variable(s, kValue); }
    Element* fetch(TQ_Specification id) override { return id == kValue ? Element::allocate_int(level) : nullptr; }
    using Context::fetch;
    int insert(TQ_Specification id, Element* e) override {
        if (e && id == kValue) e->to_int(level);
        if (e) e->deallocate();
        return 1;
    }
    int routeFastPath(TqStream& s) override { return xdr_int(tq_xdr(s), &level); }
    int level = 0;
};

inline Context* make_item() { return new Item; }
inline Context* make_loc_item() { return new LocItem; }
inline Context* make_tag() { return new Tag; }

inline void register_test_types() {
    context_factory().add_context_allocator(kItemType, make_item);
    context_factory().add_context_allocator(kLocItemType, make_loc_item);
    context_factory().add_context_allocator(kTagType, make_tag);
}

} // namespace listtest
