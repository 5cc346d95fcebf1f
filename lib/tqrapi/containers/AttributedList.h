// Lists of (object, attribute) associations that are themselves records.
//
// Each association holds one reference on its object and one on its
// attribute.  The wire forms parallel ContextList's:
//   plain       items 2003 (locate flag), 2002 (mode), then 2001 followed by
//               key, object and attribute per association and the marker;
//   fast path   two ints (locate flag, mode), then key, object type code,
//               object fast path and attribute fast path, then the marker;
//   older peers the header (locate flag only from version 100), the count,
//               then the associations; no marker.
#pragma once

#include "tqrapi/containers/ListSupport.h"
#include "tqrapi/containers/UiList.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/ProtocolVersion.h"

// Keeps an ordered list of counted object and attribute pairs and moves it over a stream, in a
// plain or a fast form. Writers send header values, then the routable pairs; readers take the mode
// first, because it decides whether the held pairs are dropped, matched by key or left alone. A
// key without a match goes through lookup(), which enters a new pair in the list before its
// content is read. Mode and the locate and delete settings live on the stream, not in the list, so
// nested lists share them and the code here saves and restores some of them.
#define ENDOFATTRIBUTEDLIST ".end of attributed list."

template <class Object, class Attribute>
class AttributedList : public Context {
public:
    struct AttributedAssociation {
        explicit AttributedAssociation(Object& o) : object(&o), attribute(new Attribute) {
            attribute->get_ref(__PRETTY_FUNCTION__);
            object->get_ref(__PRETTY_FUNCTION__);
        }
        // `a` may be null, which leaves the pair without an attribute until read_attribute()
        // adopts one; the object must exist.
        AttributedAssociation(Object& o, Attribute* a) : object(&o), attribute(a) {
            if (attribute) attribute->get_ref(__PRETTY_FUNCTION__);
            object->get_ref(__PRETTY_FUNCTION__);
        }
        // A copy would release the same two references a second time in its destructor, so pairs
        // are handled by pointer only.
        AttributedAssociation(const AttributedAssociation&) = delete;
        AttributedAssociation& operator=(const AttributedAssociation&) = delete;
        ~AttributedAssociation() {
            if (attribute) attribute->rel_ref(__PRETTY_FUNCTION__);
            if (object) object->rel_ref(__PRETTY_FUNCTION__);
        }
        Object* object;
        Attribute* attribute;
    };
    using cursor_t = typename UiList<AttributedAssociation>::cursor_t;

    AttributedList() = default;
    ~AttributedList() override { release_all(); }

    // While decoding, the mode item overwrites the stream's mode; putting the old one back lets an
    // enclosing list go on under its own mode.
    int route(TqStream& s) override {
        if (!tq_decoding(s)) return Context::route(s);
        int kept = tq_list_mode(s);
        int rc = Context::route(s);
        tq_list_mode(s) = kept;
        return rc;
    }

    int routeFastPath(TqStream& s) override {
        switch (tq_xdr(s)->x_op) {
            case XDR_ENCODE: return encodeFastPath(s);
            case XDR_DECODE: return decodeFastPath(s);
            default: return 0;
        }
    }

    // Whether an association pairs `o`; the search starts under the cursor,
    // wraps once, and leaves the cursor on the match (or where it started).
    int find(Object& o, cursor_t& cur) {
        if (list.count == 0) return 0;
        // A null cursor, or one on a link without an element, starts the search at the head.
        if (!cur || !cur->element) cur = list.head;
        cursor_t start = cur;
        cursor_t p = start;
        // The starting link is tested first. With A, B, C and the cursor on B, a search for A
        // visits B and C, then wraps to A. Objects are compared by address, not by key.
        do {
            if (p->element && p->element->object == &o) {
                cur = p;
                return 1;
            }
            p = p->next ? p->next : list.head;
        } while (p != start);
        cur = start;
        return 0;
    }

    Element* fetch(TQ_Specification id) override {
        if (static_cast<int>(id) == TQS_AttributedListLocate) return Element::allocate_int(locateObjects);
        dprintfx(D_PLAIN | D_CATALOG | D_DAEMON, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                 tq_program_name(), __PRETTY_FUNCTION__, specification_name(id), static_cast<long>(id));
        dprintfx(D_PLAIN | D_CATALOG | D_DAEMON, 31, 4,
                 "%1$s: 7288-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", tq_program_name(),
                 __PRETTY_FUNCTION__, specification_name(id), static_cast<long>(id));
        return nullptr;
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    // Takes over `e` whatever the id is, so the caller must not use it afterwards. Ids other than
    // the locate flag are dropped and still answer 1.
    int insert(TQ_Specification id, Element* e) override {
        if (static_cast<int>(id) == TQS_AttributedListLocate && e) e->to_int(locateObjects);
        if (e) e->deallocate();
        return 1;
    }

    int encode(TqStream& s) override {
        int& locate_setting = tq_list_locate_setting(s);
        const int noted = locate_setting;
        // Lists nested in the objects and attributes see 2 while they are written, so a setting
        // made by the caller applies to this list alone. The noted value goes back before
        // returning.
        locate_setting = 2;
        if (tq_peer_version(s) >= kVersionListLocateFlag) {
            // With 2 the list's own flag is routed as a variable; with another setting
            // tq_sent_flag() works out the value from the setting and the flag.
            if (noted == 2) {
                tq_route_variable_logged(*this, s, TQS_AttributedListLocate, __PRETTY_FUNCTION__);
            } else {
                tq_route_int_item(s, TQS_AttributedListLocate, tq_sent_flag(noted, locateObjects));
            }
        }
        int rc = tq_route_int_item(s, TQS_AttributedListMode, tq_list_mode(s));
        // The id goes out as a bare integer because a run of pairs follows it, not a single
        // element; decode() hands that run to decode_associations().
        int start = TQS_AttributedListAssociations;
        xdr_int(tq_xdr(s), &start);
        cursor_t cur = nullptr;
        while (AttributedAssociation* a = list.next(cur)) {
            // A pair whose object is missing or declines routing is passed over completely, key
            // included, so the reader gets no trace of it.
            if (!a->object || a->object->enableRoute() != 1) continue;
            if (!rc) break;
            rc = write_association(s, a->object, a->attribute, false);
        }
        if (rc) rc = tq_route_marker(s, ENDOFATTRIBUTEDLIST);
        locate_setting = noted;
        return rc;
    }

    int decode(TQ_Specification id, TqStream& s) override {
        switch (static_cast<int>(id)) {
            case TQS_AttributedListMode: {
                int mode = 0;
                if (!tq_read_int_element(s, mode)) return 0;
                // decode_associations() picks the mode up from the stream, so this item has to
                // arrive before the associations.
                tq_list_mode(s) = mode;
                // Mode 0 replaces the content: the old pairs go as soon as the mode is read, even
                // if no association follows.
                if (mode == 0) release_all();
                return 1;
            }
            case TQS_AttributedListAssociations: return decode_associations(s, __PRETTY_FUNCTION__);
            default: return Context::decode(id, s);
        }
    }

    int encodeFastPath(TqStream& s) {
        if (tq_peer_version(s) < kVersionListMarker) return encodeFastPathToPreVorlune(s);
        int& locate_setting = tq_list_locate_setting(s);
        const int noted = locate_setting;
        locate_setting = 2;
        XDR* x = tq_xdr(s);
        // The flag and mode are copied to locals because xdr_int() takes an address; the list's
        // own flag stays unchanged.
        int lf = tq_sent_flag(noted, locateObjects);
        int mode = tq_list_mode(s);
        int rc = xdr_int(x, &lf) && xdr_int(x, &mode);
        cursor_t cur = nullptr;
        while (rc) {
            AttributedAssociation* a = list.next(cur);
            if (!a) break;
            if (!a->object || a->object->enableRoute() != 1) continue;
            rc = write_association(s, a->object, a->attribute, true);
        }
        if (rc) rc = tq_route_marker(s, ENDOFATTRIBUTEDLIST);
        locate_setting = noted;
        return rc;
    }

    int encodeFastPathToPreVorlune(TqStream& s) {
        int& locate_setting = tq_list_locate_setting(s);
        const int noted = locate_setting;
        locate_setting = 2;
        XDR* x = tq_xdr(s);
        int lf = tq_sent_flag(noted, locateObjects);
        int mode = tq_list_mode(s);
        int rc = 1;
        if (tq_peer_version(s) >= kVersionListLocateFlag) rc = xdr_int(x, &lf);
        rc = rc && xdr_int(x, &mode);
        // The count precedes the pairs in this form, so the routable ones are gathered first: of
        // three pairs with one declining, n is 2 and two are written. Both lists are filled and
        // walked in step, and no references are taken for them.
        UiList<Object> objects;
        UiList<Attribute> attributes;
        cursor_t cur = nullptr;
        while (AttributedAssociation* a = list.next(cur)) {
            if (!a->object || a->object->enableRoute() != 1) continue;
            objects.insert_last(a->object);
            attributes.insert_last(a->attribute);
        }
        int n = objects.count;
        rc = rc && xdr_int(x, &n);
        UiLink<Object>* o = objects.head;
        UiLink<Attribute>* at = attributes.head;
        for (; rc && o; o = o->next, at = at->next) rc = write_association(s, o->element, at->element, true);
        objects.destroy();
        attributes.destroy();
        locate_setting = noted;
        return rc;
    }

    // The sender's locate flag is read straight into the member and so governs lookup() for the
    // pairs that follow. If the header can't be read, the stream's mode is set to 1 and the held
    // pairs stay.
    int decodeFastPath(TqStream& s) {
        const int peer = tq_peer_version(s);
        XDR* x = tq_xdr(s);
        // A peer below version 100 sends no locate flag (see the writer).
        if (peer >= kVersionListLocateFlag && !xdr_int(x, &locateObjects)) {
            tq_list_mode(s) = 1;
            return 0;
        }
        int mode = 1;
        if (!xdr_int(x, &mode)) {
            tq_list_mode(s) = 1;
            return 0;
        }
        tq_list_mode(s) = mode;
        if (mode == 0) release_all();
        // `reader` is set in the capture, where __PRETTY_FUNCTION__ still names this method;
        // inside the body it would name the lambda.
        return tq_decode_fast_list_items(s, ENDOFATTRIBUTEDLIST, peer, [&, reader = __PRETTY_FUNCTION__](Element& key) {
            return read_fast_association(s, key, mode, reader);
        });
    }

    // Nonzero finds objects for unmatched keys with Object::locate, 0 makes them with
    // Object::allocate. A received header overwrites it.
    int locateObjects = 1;
    // Owns its associations, which release_all() deletes, so whatever is entered here must come
    // from new.
    UiList<AttributedAssociation> list;

private:
    // Deleting a pair gives up its two references; an object that others still hold outlives the
    // list.
    void release_all() {
        while (list.count > 0) delete list.delete_first();
    }

    // Writes the key, in the fast form the type code, then object and attribute, and stops at the
    // first failure. The readers below depend on this order.
    int write_association(TqStream& s, Object* o, Attribute* a, bool fast) {
        Element* key = o->key();
        int rc = tq_route_item(s, key);
        if (key) key->deallocate();
        if (!rc) return 0;
        if (fast) {
            int st = o->sub_type();
            if (!xdr_int(tq_xdr(s), &st)) return 0;
            if (!o->routeFastPath(s)) return 0;
            return a ? a->routeFastPath(s) : 1;
        }
        if (!o->route(s)) return 0;
        return a ? a->route(s) : 1;
    }

    // Answers the first pair whose object matches, or null. It walks with a cursor of its own, so
    // a caller's position is not disturbed.
    AttributedAssociation* find_match(Element* key) {
        cursor_t cur = nullptr;
        while (AttributedAssociation* a = list.next(cur))
            if (a->object && a->object->matches(key)) return a;
        return nullptr;
    }

    // The object for an unmatched key, by its type's allocator (locateObjects
    // 0) or lookup, entered in a new association before anything is read.
    AttributedAssociation* lookup(Element& key, const char* reader) {
        Object* o = nullptr;
        bool located = false;
        if (locateObjects == 0) {
            // A type without the needed allocator or lookup leaves `o` null, and the callers then
            // fail the read.
            if constexpr (TqHasAllocate<Object>) o = Object::allocate(key);
        } else {
            if constexpr (TqHasLocate<Object>) {
                o = Object::locate(key);
                located = true;
            }
        }
        if (!o) return nullptr;
        auto* a = new AttributedAssociation(*o);
        list.insert_last(a);
        // The lookup's own reference is given up only now that the pair holds one; released
        // earlier, it could have been the last and destroyed the object.
        if (located) o->rel_ref(reader);
        return a;
    }

    int decode_associations(TqStream& s, const char* reader) {
        const int mode = tq_list_mode(s);
        return tq_decode_list_items(s, ENDOFATTRIBUTEDLIST, [&](Element& key) {
            AttributedAssociation* target = nullptr;
            // Modes 1 and 2 update a matching pair in place. Mode 0 does no matching, so a key
            // sent twice makes two pairs, while under mode 1 the second finds the pair entered for
            // the first.
            if (mode == 1 || mode == 2) target = find_match(&key);
            // Mode 2 adds nothing. The unmatched object and attribute are still read, then
            // released, since the next key can only be found once their bytes are consumed.
            if (!target && mode == 2) {
                Element* o = nullptr;
                int ok = Element::route_decode(s, o);
                tq_release_element(o);
                if (ok) {
                    Element* a = nullptr;
                    ok = Element::route_decode(s, a);
                    tq_release_element(a);
                }
                return ok;
            }
            if (!target) target = lookup(key, reader);
            if (!target) return 0;
            Element* o = target->object;
            int ok = Element::route_decode(s, o);
            if (ok) ok = read_attribute(s, *target);
            return ok;
        });
    }

    // Reads into the association's attribute; one that has none adopts what
    // arrives, when it is an attribute.
    int read_attribute(TqStream& s, AttributedAssociation& assoc) {
        // A local pointer is passed so that an element made by the read does not land in the pair
        // before its type has been checked.
        Element* a = assoc.attribute;
        int ok = Element::route_decode(s, a);
        if (!assoc.attribute && a) {
            Attribute* typed = dynamic_cast<Attribute*>(a);
            if (ok && typed) {
                assoc.attribute = typed;
                // The reference is taken only on adoption, to balance the release in the pair's
                // destructor; a failed read or an element of another type is released instead.
                typed->get_ref(__PRETTY_FUNCTION__);
            } else {
                tq_release_element(a);
                ok = 0;
            }
        }
        return ok;
    }

    int read_fast_association(TqStream& s, Element& key, int mode, const char* reader) {
        // The type code is read to keep the stream in position; the object itself comes from a
        // match or from lookup().
        int type = 0;
        if (!xdr_int(tq_xdr(s), &type)) return 0;
        AttributedAssociation* target = nullptr;
        if (mode == 1 || mode == 2) target = find_match(&key);
        if (!target && mode == 2) {
            // Scratch instances consume the bytes of a pair that mode 2 does not keep; they never
            // enter the list.
            Object* o = new Object;
            int ok = o->routeFastPath(s);
            delete o;
            if (!ok) return 0;
            Attribute* a = new Attribute;
            ok = a->routeFastPath(s);
            delete a;
            return ok;
        }
        if (!target) target = lookup(key, reader);
        if (!target) return 0;
        if (!target->object->routeFastPath(s)) return 0;
        return target->attribute ? target->attribute->routeFastPath(s) : 1;
    }
};

// Adds no behaviour to AttributedList, so uniqueness is not enforced here: inserting an object
// twice gives two pairs.
template <class Object, class Attribute>
class AttributedSet : public AttributedList<Object, Attribute> {
public:
    AttributedSet() = default;
    ~AttributedSet() override = default;
};

// Base of the routable standard containers; at this level nothing can be
// routed.
template <class Container, class Elem>
class RoutableContainerBase : public Container {
public:
    // Standard containers have no virtual destructor; this one lets a derived container be deleted
    // through a pointer to this base.
    virtual ~RoutableContainerBase() = default;
    // Answers 0, the failure value of the routing methods, until a derived class overrides it.
    virtual int route(TqStream&) { return 0; }
};
