// Doubly linked list of element pointers with caller-held cursors.
//
// The list never owns its elements: removing a link or destroying the list
// frees links only.  A cursor is a pointer to a link; a null cursor stands
// before the first link.  Every operation that takes a cursor also exists
// without one and then uses the list's own cursor (get_cur()).
#pragma once

template <class T>
struct UiLink {
    UiLink<T>* next = nullptr;
    UiLink<T>* prev = nullptr;
    T* element = nullptr;
};

template <class T>
class UiList {
public:
    using cursor_t = UiLink<T>*;

    UiList() = default;
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;
    ~UiList() { destroy(); }

    cursor_t& get_cur() { return cursor; }

    int size() const { return count; }

    // Moves the cursor one link on and answers that link's element; null at
    // the end, where the cursor stays on the last link.
    T* next(cursor_t& cur) const {
        if (cur == tail) return nullptr; // also the empty list with a null cursor
        cur = cur ? cur->next : head;
        return cur ? cur->element : nullptr;
    }
    T* next() { return next(get_cur()); }

    void insert_first(T* e, cursor_t& cur) {
        auto* l = new UiLink<T>;
        l->element = e;
        l->next = head;
        if (head)
            head->prev = l;
        else
            tail = l;
        head = l;
        ++count;
        cur = l;
    }
    void insert_first(T* e) { insert_first(e, get_cur()); }

    void insert_last(T* e, cursor_t& cur) {
        auto* l = new UiLink<T>;
        l->element = e;
        l->prev = tail;
        if (tail)
            tail->next = l;
        else
            head = l;
        tail = l;
        ++count;
        cur = l;
    }
    void insert_last(T* e) { insert_last(e, get_cur()); }

    T* delete_first() {
        UiLink<T>* l = head;
        if (!l) return nullptr;
        head = l->next;
        if (head)
            head->prev = nullptr;
        else
            tail = nullptr;
        --count;
        T* e = l->element;
        delete l;
        return e;
    }

    T* delete_last() {
        UiLink<T>* l = tail;
        if (!l) return nullptr;
        tail = l->prev;
        if (tail)
            tail->next = nullptr;
        else
            head = nullptr;
        --count;
        T* e = l->element;
        delete l;
        return e;
    }

    // Removes the link under the cursor (the one whose element the last next()
    // answered); the cursor steps back so that next() yields the follower.
    void delete_next(cursor_t& cur) {
        UiLink<T>* l = cur;
        if (!l) return;
        if (l == head) {
            delete_first();
            cur = nullptr;
        } else if (l == tail) {
            delete_last();
            cur = tail;
        } else {
            l->prev->next = l->next;
            l->next->prev = l->prev;
            cur = l->prev;
            --count;
            delete l;
        }
    }
    void delete_next() { delete_next(get_cur()); }

    T* delete_elem(T* e, cursor_t& cur) {
        cur = nullptr;
        for (;;) {
            UiLink<T>* before = cur;
            next(cur);
            if (cur == before || !cur) return nullptr; // end reached
            if (cur->element == e) {
                delete_next(cur);
                return e;
            }
        }
    }
    T* delete_elem(T* e) { return delete_elem(e, get_cur()); }

    void destroy(cursor_t& cur) {
        while (count > 0) delete_first();
        head = tail = nullptr;
        cur = nullptr;
        count = 0;
    }
    void destroy() { destroy(get_cur()); }

    // Takes the other list's links over: this list's own links go first,
    // then its first and last link, count and cursor are the other's, and
    // the other list is left empty.  Answers the other list's cursor slot,
    // now cleared.
    cursor_t& transfer(UiList<T>& other) {
        if (&other == this) return cursor;
        destroy();
        head = other.head;
        tail = other.tail;
        count = other.count;
        cursor = other.cursor;
        other.head = other.tail = nullptr;
        other.count = 0;
        other.cursor = nullptr;
        return other.cursor;
    }

    UiLink<T>* head = nullptr;
    UiLink<T>* tail = nullptr;
    cursor_t cursor = nullptr;
    int count = 0;
};
