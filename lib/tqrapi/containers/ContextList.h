// An ordered list of records that is itself a record.
//
// The list destroys, references or merely holds its elements by its flags,
// runs a hook for every element taken in or given up, merges a received list
// into the elements it holds, and travels in three forms:
//   plain       items 5004 (locate flag), 5003 (delete flag), 5002 (mode),
//               then 5001 followed by key/element pairs and the end marker;
//   fast path   three ints (locate flag, delete flag, mode), then key,
//               sub-type and fast path of each element, then the end marker;
//   older peers (below version 200) the header (locate flag only from
//               version 100), the element count, then the elements; no marker.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "tqrapi/containers/ListSupport.h"
#include "tqrapi/containers/UiList.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/trans/ProtocolVersion.h"

#define ENDOFCONTEXTLIST ".end of context list."

template <class Object>
class ContextList : public Context {
public:
    using cursor_t = typename UiList<Object>::cursor_t;

    ContextList() = default;
    ~ContextList() override { clearList(); }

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

    void insert_last(Object* e, cursor_t& cur) {
        list.insert_last(e, cur);
        if (!e) return;
        actionOnInsert(e);
        if (referenceElements) e->get_ref(__PRETTY_FUNCTION__);
    }
    void insert_last(Object* e) { insert_last(e, list.get_cur()); }

    // Takes `e` out of the list; never destroys it.  Answers `e` when it was
    // in the list, else null.
    Object* delete_elem(Object* e, cursor_t& cur) {
        if (!e || list.delete_elem(e, cur) != e) return nullptr;
        actionOnDelete(e);
        if (referenceElements) e->rel_ref(__PRETTY_FUNCTION__);
        return e;
    }
    Object* delete_elem(Object* e) { return delete_elem(e, list.get_cur()); }

    // Drops every element.  A list that references its elements gives them
    // up through their reference count only, whatever deleteElements says:
    // the count destroys an element the list held last, and an element that
    // others still hold (one found by locate, say) must outlive the list.
    // A list without references destroys its elements when deleteElements
    // is set.
    void clearList() {
        while (list.count > 0) {
            Object* e = list.delete_first();
            if (!e) continue;
            actionOnDelete(e);
            if (referenceElements) {
                e->rel_ref(__PRETTY_FUNCTION__);
            } else if (deleteElements) {
                delete e;
            }
        }
    }

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}

    Element* fetch(TQ_Specification id) override {
        switch (static_cast<int>(id)) {
            case TQS_ContextListDelete: return Element::allocate_int(deleteElements);
            case TQS_ContextListLocate: return Element::allocate_int(locateElements);
            default:
                dprintfx(D_ALWAYS | D_CATALOG, 32, 8, "%s: 7288-591 %s (%d) not recognized by fetch()\n",
                         tq_program_name(), specification_name(id), static_cast<int>(id));
                return nullptr;
        }
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    int insert(TQ_Specification id, Element* e) override {
        switch (static_cast<int>(id)) {
            case TQS_ContextListDelete:
                if (e) e->to_int(deleteElements);
                break;
            case TQS_ContextListLocate:
                if (e) e->to_int(locateElements);
                break;
            case TQS_ContextListElements:
                // Elements arrive through decode(); reaching here is a bug.
                abort();
            default:
                fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(id), static_cast<int>(id),
                        __PRETTY_FUNCTION__);
                dprintfx(D_ALWAYS | D_CATALOG, 32, 9, "%s: 7288-592 %s (%d) not recognized by insert()\n",
                         tq_program_name(), specification_name(id), static_cast<int>(id));
                break;
        }
        if (e) e->deallocate();
        return 1;
    }

    int encode(TqStream& s) override {
        int& locate_setting = tq_list_locate_setting(s);
        const int noted = locate_setting;
        locate_setting = 2;
        const int peer = tq_peer_version(s);
        bool locate_ok = true;
        if (peer >= kVersionListLocateFlag) {
            if (noted == 2) {
                locate_ok = tq_route_variable_logged(*this, s, TQS_ContextListLocate, __PRETTY_FUNCTION__);
            } else {
                locate_ok = tq_route_int_item(s, TQS_ContextListLocate, tq_sent_flag(noted, locateElements));
            }
        }
        const int delete_setting = tq_list_delete_setting(s);
        if (delete_setting == 2) {
            if (locate_ok) tq_route_variable_logged(*this, s, TQS_ContextListDelete, __PRETTY_FUNCTION__);
        } else {
            tq_route_int_item(s, TQS_ContextListDelete, tq_sent_flag(delete_setting, deleteElements));
        }
        int rc = tq_route_int_item(s, TQS_ContextListMode, tq_list_mode(s));
        int start = TQS_ContextListElements;
        xdr_int(tq_xdr(s), &start);
        cursor_t cur = nullptr;
        while (Object* e = list.next(cur)) {
            if (!e->enableRoute()) continue;
            if (!rc) break;
            rc = write_element(s, e, false);
        }
        if (rc) rc = tq_route_marker(s, ENDOFCONTEXTLIST);
        locate_setting = noted;
        return rc;
    }

    int decode(TQ_Specification id, TqStream& s) override {
        switch (static_cast<int>(id)) {
            case TQS_ContextListMode: {
                int mode = 0;
                if (!tq_read_int_element(s, mode)) return 0;
                tq_list_mode(s) = mode;
                if (mode == 0) clearList();
                return 1;
            }
            case TQS_ContextListElements: return decode_elements(s, __PRETTY_FUNCTION__);
            default: return Context::decode(id, s);
        }
    }

    virtual int encodeFastPath(TqStream& s) {
        if (tq_peer_version(s) < kVersionListMarker) return encodeFastPathToPreVorlune(s);
        int& locate_setting = tq_list_locate_setting(s);
        const int noted = locate_setting;
        locate_setting = 2;
        XDR* x = tq_xdr(s);
        int lf = tq_sent_flag(noted, locateElements);
        int df = tq_sent_flag(tq_list_delete_setting(s), deleteElements);
        int mode = tq_list_mode(s);
        int rc = xdr_int(x, &lf) && xdr_int(x, &df) && xdr_int(x, &mode);
        cursor_t cur = nullptr;
        while (rc) {
            Object* e = list.next(cur);
            if (!e) break;
            if (!e->enableRoute()) continue;
            rc = write_element(s, e, true);
        }
        if (rc) rc = tq_route_marker(s, ENDOFCONTEXTLIST);
        locate_setting = noted;
        return rc;
    }

    virtual int decodeFastPath(TqStream& s) {
        const int peer = tq_peer_version(s);
        XDR* x = tq_xdr(s);
        // A peer below version 100 sends no locate flag (see the writer).
        if ((peer >= kVersionListLocateFlag && !xdr_int(x, &locateElements)) || !xdr_int(x, &deleteElements)) {
            tq_list_mode(s) = 1;
            return 0;
        }
        int mode = 1;
        if (!xdr_int(x, &mode)) {
            tq_list_mode(s) = 1;
            return 0;
        }
        tq_list_mode(s) = mode;
        if (mode == 0) clearList();
        return tq_decode_fast_list_items(s, ENDOFCONTEXTLIST, peer, [&, reader = __PRETTY_FUNCTION__](Element& key) {
            return read_fast_element(s, key, mode, reader);
        });
    }

    virtual int encodeFastPathToPreVorlune(TqStream& s) {
        int& locate_setting = tq_list_locate_setting(s);
        const int noted = locate_setting;
        locate_setting = 2;
        XDR* x = tq_xdr(s);
        int lf = tq_sent_flag(noted, locateElements);
        int df = tq_sent_flag(tq_list_delete_setting(s), deleteElements);
        int mode = tq_list_mode(s);
        int rc = 1;
        if (tq_peer_version(s) >= kVersionListLocateFlag) rc = xdr_int(x, &lf);
        rc = rc && xdr_int(x, &df) && xdr_int(x, &mode);
        UiList<Object> chosen;
        cursor_t cur = nullptr;
        while (Object* e = list.next(cur))
            if (e->enableRoute()) chosen.insert_last(e);
        int n = chosen.count;
        rc = rc && xdr_int(x, &n);
        cur = nullptr;
        while (rc) {
            Object* e = chosen.next(cur);
            if (!e) break;
            rc = write_element(s, e, true);
        }
        chosen.destroy();
        locate_setting = noted;
        return rc;
    }

    int deleteElements = 1;
    int locateElements = 1;
    bool referenceElements = true;
    UiList<Object> list;

private:
    // Key, then (fast path only) the sub-type, then the element under its
    // read lock.
    int write_element(TqStream& s, Object* e, bool fast) {
        Element* key = e->key();
        int rc = tq_route_item(s, key);
        if (key) key->deallocate();
        if (!rc) return 0;
        if (fast) {
            int st = e->sub_type();
            if (!xdr_int(tq_xdr(s), &st)) return 0;
        }
        e->contextReadLock(&s);
        rc = fast ? e->routeFastPath(s) : e->route(s);
        e->contextUnLock(&s);
        return rc;
    }

    Object* find_match(Element* key) {
        cursor_t cur = nullptr;
        while (Object* e = list.next(cur))
            if (e->matches(key)) return e;
        return nullptr;
    }

    // An element that the list does not hold yet: by the type's lookup when
    // the list locates, else (plain form only) by the type's allocator.
    // Either way it enters the list before its content is read.
    Object* lookup(Element& key, bool may_allocate, const char* reader) {
        if (locateElements) {
            if constexpr (TqHasLocate<Object>) {
                Object* o = Object::locate(key);
                if (o) {
                    insert_last(o);
                    o->rel_ref(reader);
                }
                return o;
            }
        } else if (may_allocate) {
            if constexpr (TqHasAllocate<Object>) {
                Object* o = Object::allocate(key);
                if (o) insert_last(o);
                return o;
            }
        }
        return nullptr;
    }

    int decode_elements(TqStream& s, const char* reader) {
        const int mode = tq_list_mode(s);
        return tq_decode_list_items(s, ENDOFCONTEXTLIST, [&](Element& key) {
            Object* target = nullptr;
            if (mode == 1 || mode == 2) target = find_match(&key);
            if (!target && mode != 2) target = lookup(key, true, reader);
            Element* read = target;
            int ok = Element::route_decode(s, read);
            if (!target) {
                Object* made = read ? dynamic_cast<Object*>(read) : nullptr;
                if (ok && made) {
                    if (mode == 2) {
                        delete made;
                    } else {
                        insert_last(made);
                    }
                } else if (read) {
                    // Partly read, or not an element of this list.
                    tq_release_element(read);
                    ok = 0;
                }
            }
            return ok;
        });
    }

    int read_fast_element(TqStream& s, Element& key, int mode, const char* reader) {
        int type = 0;
        if (!xdr_int(tq_xdr(s), &type)) return 0;
        Object* target = nullptr;
        if (mode == 1 || mode == 2) target = find_match(&key);
        if (!target && mode != 2) target = lookup(key, false, reader);
        if (target) return target->routeFastPath(s);
        Context* c = Context::allocate_context(type);
        Object* made = c ? dynamic_cast<Object*>(c) : nullptr;
        if (!made) {
            delete c;
            return 0;
        }
        if (!made->routeFastPath(s)) {
            delete made;
            return 0;
        }
        if (mode == 2) {
            delete made;
        } else {
            insert_last(made);
        }
        return 1;
    }
};
