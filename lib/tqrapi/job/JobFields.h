// Field tables of the job model records.
//
// Each record lists its plain fields once: the identifier, the member and
// the routes that carry it.  fetch, insert and encode walk the table, so a
// field is added in one place.  Nested records and lists are routed by hand
// in each class (tq_route_record, tq_route_record_list below).
#pragma once

#include <ctime>
#include <span>
#include <variant>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/containers/UiList.h"
#include "tqrapi/record/CompactString.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/stream/TqStream.h"

// The route words that select fields.
constexpr unsigned TQ_ROUTE_JOB_QUEUE = 0x26000000u;
constexpr unsigned TQ_ROUTE_HISTORY = 0x27000000u;
constexpr unsigned TQ_ROUTE_CM_JOB_LIST = 0x23000019u;
constexpr unsigned TQ_ROUTE_QUERY_ANSWER = 0x2100001Fu;
constexpr unsigned TQ_ROUTE_RM_QUERY_ANSWER = 0xC100001Fu;

// Route classes: a field names the classes that carry it.
enum TqRouteClass : unsigned {
    RC_QUEUE = 1,   // job queue file
    RC_HISTORY = 2, // history file
    RC_CM = 4,      // the schedd's job list to the central manager
    RC_QUERY = 8,   // answers to job queries
    RC_OTHER = 16,  // every other route (transfers, submission): the full record
    RC_ALL = 31,
    RC_STORED = RC_QUEUE | RC_HISTORY | RC_OTHER, // what must survive a restart
};

unsigned tq_route_class(unsigned route_word);

// Reads one integer element (any integer kind); 0 on failure.
int tq_read_int_element_job(TqStream& s, int& value);
inline unsigned tq_route_class(TqStream& s) { return tq_route_class(s.routeFlag()); }

template <class T>
struct TqField {
    int id;
    unsigned routes;
    std::variant<int T::*, long long T::*, time_t T::*, double T::*, string T::*, CompactString T::*,
                 Vector<string> T::*, Vector<int> T::*>
        member;
};

// Element for one field (new, the caller releases it).
template <class T>
Element* tq_field_element(T& obj, const TqField<T>& f) {
    return std::visit(
        [&](auto m) -> Element* {
            using M = std::remove_reference_t<decltype(obj.*m)>;
            if constexpr (std::is_same_v<M, int>)
                return Element::allocate_int(obj.*m);
            else if constexpr (std::is_same_v<M, long long>)
                return Element::allocate_int64(obj.*m);
            // Times travel as 32-bit ints on the wire.
            else if constexpr (std::is_same_v<M, time_t>)
                return Element::allocate_int(static_cast<int>(obj.*m));
            else if constexpr (std::is_same_v<M, double>)
                return Element::allocate_float(obj.*m);
            else if constexpr (std::is_same_v<M, string>)
                return Element::allocate_string(obj.*m);
            else if constexpr (std::is_same_v<M, CompactString>)
                return Element::allocate_string(obj.*m);
            else if constexpr (std::is_same_v<M, Vector<string>>)
                return Element::allocate_array(TQ_ELEM_STRING, obj.*m);
            else {
                auto* a = new ArrayElement(TQ_ELEM_INT);
                const Vector<int>& v = obj.*m;
                for (int i = 0; i < v.size(); ++i) a->add(Element::allocate_int(v[i]));
                return a;
            }
        },
        f.member);
}

// Copies the text of a string element into a compact text field.  With a
// field (the address of its table entry) a text that arrives again and again
// for that field is shared from the text pool (CompactString::assign_repeated).
inline void tq_element_text(Element* e, CompactString& out, const void* field = nullptr) {
    string text;
    auto* se = dynamic_cast<StringElement*>(e);
    std::string_view v = se ? se->value.view() : e->to_string(text).view();
    if (field)
        out.assign_repeated(v, field);
    else
        out = v;
}

// Stores an element into a field; false when the element has the wrong kind.
template <class T>
bool tq_field_store(T& obj, const TqField<T>& f, Element* e) {
    if (!e) return false;
    return std::visit(
        [&](auto m) -> bool {
            using M = std::remove_reference_t<decltype(obj.*m)>;
            if constexpr (std::is_same_v<M, int>) {
                return e->to_int(obj.*m) != 0;
            } else if constexpr (std::is_same_v<M, long long> || std::is_same_v<M, time_t>) {
                long long v = 0;
                if (!e->to_int64(v)) return false;
                obj.*m = static_cast<M>(v);
                return true;
            } else if constexpr (std::is_same_v<M, double>) {
                return e->to_float(obj.*m) != 0;
            } else if constexpr (std::is_same_v<M, string>) {
                if (e->type() != TQ_ELEM_STRING) return false;
                e->to_string(obj.*m);
                return true;
            } else if constexpr (std::is_same_v<M, CompactString>) {
                if (e->type() != TQ_ELEM_STRING) return false;
                tq_element_text(e, obj.*m, &f);
                return true;
            } else {
                if (e->type() != TQ_ELEM_ARRAY) return false;
                M v;
                if (!e->to_vector(v)) return false;
                obj.*m = v;
                return true;
            }
        },
        f.member);
}

template <class T>
const TqField<T>* tq_find_field(std::span<const TqField<T>> tab, int id) {
    for (const TqField<T>& f : tab)
        if (f.id == id) return &f;
    return nullptr;
}

template <class T>
Element* tq_fetch_field(T& obj, std::span<const TqField<T>> tab, int id) {
    const TqField<T>* f = tq_find_field(tab, id);
    return f ? tq_field_element(obj, *f) : nullptr;
}

// Takes the element over (always released); true when the table knows the id.
template <class T>
bool tq_insert_field(T& obj, std::span<const TqField<T>> tab, int id, Element* e) {
    const TqField<T>* f = tq_find_field(tab, id);
    if (!f) return false;
    tq_field_store(obj, *f, e);
    if (e) e->deallocate();
    return true;
}

// Writes an integer or text field as its element would travel (the
// identifier, the element type, the value) without making the element.
// Answers 1 or 0, or -1 for a field of another kind.
template <class T>
int tq_put_field(T& obj, const TqField<T>& f, TqStream& s) {
    XDR* x = tq_xdr(s);
    return std::visit(
        [&](auto m) -> int {
            using M = std::remove_reference_t<decltype(obj.*m)>;
            int id = f.id;
            if constexpr (std::is_same_v<M, int> || std::is_same_v<M, time_t>) {
                int t = TQ_ELEM_INT;
                int v = static_cast<int>(obj.*m); // times travel as 32-bit ints
                return xdr_int(x, &id) && xdr_int(x, &t) && xdr_int(x, &v);
            } else if constexpr (std::is_same_v<M, CompactString>) {
                int t = TQ_ELEM_STRING;
                std::string_view v = (obj.*m).view();
                return xdr_int(x, &id) && xdr_int(x, &t) && s.put_text(v.data(), static_cast<unsigned>(v.size()));
            } else if constexpr (std::is_same_v<M, string>) {
                int t = TQ_ELEM_STRING;
                return xdr_int(x, &id) && xdr_int(x, &t) && s.route(obj.*m);
            } else {
                return -1;
            }
        },
        f.member);
}

// Reads the element of one item into its table field.  Integers, times
// and texts of the field's own kind go straight into the member; any other
// element is read whole and handed to the record's insert, as
// Context::decode does.  Answers 1 or 0, or -1 when the table has no field
// of the identifier (nothing is read then).
template <class T>
int tq_decode_field(T& obj, std::span<const TqField<T>> tab, int id, TqStream& s, Context& record) {
    const TqField<T>* f = tq_find_field(tab, id);
    if (!f) return -1;
    XDR* x = tq_xdr(s);
    int t = 0;
    if (!xdr_int(x, &t)) return 0;
    int direct = std::visit(
        [&](auto m) -> int {
            using M = std::remove_reference_t<decltype(obj.*m)>;
            if constexpr (std::is_same_v<M, int>) {
                return t == TQ_ELEM_INT ? xdr_int(x, &(obj.*m)) : -1;
            } else if constexpr (std::is_same_v<M, time_t> || std::is_same_v<M, long long>) {
                if (t != TQ_ELEM_INT) return -1;
                int v = 0;
                if (!xdr_int(x, &v)) return 0;
                obj.*m = static_cast<M>(v);
                return 1;
            } else if constexpr (std::is_same_v<M, CompactString>) {
                if (t != TQ_ELEM_STRING) return -1;
                string v;
                if (!s.route(v)) return 0;
                (obj.*m).assign_repeated(v.view(), f);
                return 1;
            } else if constexpr (std::is_same_v<M, string>) {
                return t == TQ_ELEM_STRING ? s.route(obj.*m) : -1;
            } else {
                return -1;
            }
        },
        f->member);
    if (direct >= 0) return direct;
    Element* e = nullptr;
    if (!Element::route_decode_typed(s, t, e)) {
        tq_release_element(e);
        return 0;
    }
    Context* rec = (e && e->type() == TQ_ELEM_CONTEXT) ? static_cast<Context*>(e) : nullptr;
    if (rec) rec->get_ref("tq_decode_field");
    int rc = record.insert(static_cast<TQ_Specification>(id), e);
    if (rec) rec->rel_ref("tq_decode_field");
    return rc;
}

// A record of the class as its constructor leaves it (made once, kept for
// the life of the process).
template <class T>
const T& tq_default_record() {
    static const T* d = new T;
    return *d;
}

// Whether the field holds what a new record of the class holds.
template <class T>
bool tq_field_is_default(T& obj, const TqField<T>& f) {
    const T& def = tq_default_record<T>();
    return std::visit(
        [&](auto m) -> bool {
            using M = std::remove_reference_t<decltype(obj.*m)>;
            if constexpr (std::is_same_v<M, Vector<string>> || std::is_same_v<M, Vector<int>>)
                return (obj.*m).size() == 0 && (def.*m).size() == 0;
            else if constexpr (std::is_same_v<M, string>)
                return std::string_view((obj.*m).c_str()) == std::string_view((def.*m).c_str());
            else if constexpr (std::is_same_v<M, CompactString>)
                return (obj.*m).view() == (def.*m).view();
            else
                return obj.*m == def.*m;
        },
        f.member);
}

// Whether every field of the record's table holds its default.
template <class T>
bool tq_record_is_default(T& obj) {
    for (const TqField<T>& f : T::fieldTable())
        if (!tq_field_is_default(obj, f)) return false;
    return true;
}

// The resource manager's answers to job queries leave out the fields that
// hold their record's defaults: the reader decodes into new records, which
// hold them already, so the objects it builds are the same.
inline bool tq_route_leaves_defaults(TqStream& s) { return s.routeFlag() == TQ_ROUTE_RM_QUERY_ANSWER; }

// Writes the fields the stream's route carries, in table order.
template <class T>
int tq_encode_fields(T& obj, std::span<const TqField<T>> tab, TqStream& s) {
    const unsigned rc = tq_route_class(s);
    bool leaveDefaults = false;
    if constexpr (std::is_default_constructible_v<T>) leaveDefaults = tq_route_leaves_defaults(s);
    for (const TqField<T>& f : tab) {
        if (!(f.routes & rc)) continue;
        if constexpr (std::is_default_constructible_v<T>)
            if (leaveDefaults && tq_field_is_default(obj, f)) continue;
        if (int direct = tq_put_field(obj, f, s); direct >= 0) {
            if (!direct) return 0;
            continue;
        }
        Element* e = tq_field_element(obj, f);
        int id = f.id;
        int ok = xdr_int(tq_xdr(s), &id) && tq_route_item(s, e);
        e->deallocate();
        if (!ok) return 0;
    }
    return 1;
}

// A nested record: the identifier, then the record type first (null as "no
// element").
int tq_encode_record(TqStream& s, int id, Context* rec);

// Reads a nested record into `target`, made by `make` when null.  The
// target's sub-type must be the one that arrives; "no element" leaves the
// target alone.  Answers 1 or 0.
template <class R, class Make>
int tq_decode_record(TqStream& s, R*& target, Make make) {
    R* fresh = nullptr;
    if (!target) {
        fresh = make();
        fresh->get_ref(nullptr);
    }
    Element* e = target ? static_cast<Element*>(target) : fresh;
    Element* read = e;
    int ok = Element::route_decode(s, read);
    if (read && read != e) {
        tq_release_element(read);
        ok = 0;
    }
    if (fresh) {
        if (ok && read)
            target = fresh; // keeps the reference taken above
        else
            fresh->rel_ref(nullptr);
    }
    return ok;
}

// Reads a nested record into a member record.
template <class R>
int tq_decode_into(TqStream& s, R& target) {
    Element* e = &target;
    Element* read = e;
    int ok = Element::route_decode(s, read);
    if (read && read != e) {
        tq_release_element(read);
        return 0;
    }
    return ok;
}

// Lists of records: the identifier, an integer element with the count,
// then each record type first.
template <class R>
int tq_encode_record_list(TqStream& s, int id, UiList<R>& list) {
    int i = id;
    if (!xdr_int(tq_xdr(s), &i)) return 0;
    Element* n = Element::allocate_int(list.size());
    int ok = tq_route_item(s, n);
    n->deallocate();
    if (!ok) return 0;
    typename UiList<R>::cursor_t cur = nullptr;
    while (R* r = list.next(cur)) {
        Element* e = r;
        if (!tq_route_item(s, e)) return 0;
    }
    return 1;
}

// Reads the count and the records; each new record is made by `make`,
// filled and appended with one reference (the list's).  Answers 1 or 0.
constexpr int TQ_MAX_LIST_RECORDS = 100000;

template <class R, class Make>
int tq_decode_record_list(TqStream& s, UiList<R>& list, Make make) {
    int n = 0;
    if (!tq_read_int_element_job(s, n)) return 0;
    if (n < 0 || n > TQ_MAX_LIST_RECORDS) return 0;
    for (int i = 0; i < n; ++i) {
        R* r = nullptr;
        if (!tq_decode_record(s, r, make)) return 0;
        if (r) list.insert_last(r);
    }
    return 1;
}

// Releases every record of a list (one reference each) and empties it.
template <class R>
void tq_release_list(UiList<R>& list, const char* tag) {
    while (R* r = list.delete_first()) r->rel_ref(tag);
}

// Base of the records whose plain fields sit in a table: D::fieldTable()
// answers the table (a span over a static array).  Base is Context or one
// of its subclasses.
template <class D, int SubType, class Base = Context>
class TqTableRecord : public Base {
public:
    int sub_type() const override { return SubType; }
    Element* fetch(TQ_Specification id) override {
        return tq_fetch_field<D>(static_cast<D&>(*this), D::fieldTable(), id);
    }
    using Base::fetch;
    int insert(TQ_Specification id, Element* e) override {
        if (tq_insert_field<D>(static_cast<D&>(*this), D::fieldTable(), id, e)) return 1;
        return Base::insert(id, e);
    }
    int encode(TqStream& s) override { return tq_encode_fields<D>(static_cast<D&>(*this), D::fieldTable(), s); }
};
