/*
 * Checks a doubly linked list of element pointers that is walked and edited through cursors. A
 * null cursor stands before the head; next moves it one link on and answers that link's element.
 * delete_next removes the link under the cursor and steps the cursor back, so that the following
 * next reaches the element after the removed one. The tests use either a cursor of their own or
 * the one stored in the list, and expect_consistent compares links, ends and count.
 */
#include "tqrapi/containers/UiList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Item {
    int v;
};

// Walks the list with a fresh cursor and collects the values.
std::vector<int> values(UiList<Item>& l) {
    std::vector<int> out;
    UiList<Item>::cursor_t c = nullptr;
    while (Item* e = l.next(c)) out.push_back(e->v);
    return out;
}

// Checks the link structure both ways against the element count.
void expect_consistent(const UiList<Item>& l) {
    int n = 0;
    const UiLink<Item>* last = nullptr;
    for (const UiLink<Item>* p = l.head; p; p = p->next) {
        EXPECT_EQ(p->prev, last);
        last = p;
        ++n;
    }
    EXPECT_EQ(last, l.tail);
    EXPECT_EQ(n, l.count);
    // Head and tail must be null exactly when the count is 0.
    EXPECT_EQ(l.head == nullptr, l.count == 0);
    EXPECT_EQ(l.tail == nullptr, l.count == 0);
}

class UiListTest : public ::testing::Test {
protected:
    // The list stores pointers to these items and does not own them. They are declared before l,
    // so l is destroyed first and its links do not outlive them.
    Item a{1}, b{2}, c{3}, d{4};
    UiList<Item> l;
    void fill() {
        l.insert_last(&a);
        l.insert_last(&b);
        l.insert_last(&c);
    }
};

TEST_F(UiListTest, EmptyListAnswersNullEverywhere) {
    UiList<Item>::cursor_t cur = nullptr;
    EXPECT_EQ(l.next(cur), nullptr);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(l.delete_first(), nullptr);
    EXPECT_EQ(l.delete_last(), nullptr);
    EXPECT_EQ(l.count, 0);
    l.delete_next(cur); // null cursor removes nothing
    EXPECT_EQ(l.delete_elem(&a, cur), nullptr);
    EXPECT_EQ(cur, nullptr);
    expect_consistent(l);
}

TEST_F(UiListTest, InsertLastOnEmptyListIsHeadTailAndCursor) {
    UiList<Item>::cursor_t cur = nullptr;
    l.insert_last(&a, cur);
    EXPECT_EQ(l.head, l.tail);
    EXPECT_EQ(cur, l.head);
    EXPECT_EQ(l.count, 1);
    EXPECT_EQ(l.next(cur), nullptr);
    EXPECT_EQ(cur, l.tail);
    expect_consistent(l);
}

TEST_F(UiListTest, InsertFirstAndLastOrderAndCursor) {
    UiList<Item>::cursor_t cur = nullptr;
    l.insert_last(&b, cur);
    l.insert_first(&a, cur);
    EXPECT_EQ(cur, l.head);
    l.insert_last(&c, cur);
    EXPECT_EQ(cur, l.tail);
    EXPECT_EQ(values(l), (std::vector<int>{1, 2, 3}));
    expect_consistent(l);
}

TEST_F(UiListTest, NextStaysOnLastLinkAtTheEnd) {
    fill();
    UiList<Item>::cursor_t cur = nullptr;
    EXPECT_EQ(l.next(cur), &a);
    EXPECT_EQ(l.next(cur), &b);
    EXPECT_EQ(l.next(cur), &c);
    EXPECT_EQ(l.next(cur), nullptr);
    EXPECT_EQ(l.next(cur), nullptr);
    EXPECT_EQ(cur, l.tail);
}

TEST_F(UiListTest, NullElementLooksLikeTheEnd) {
    l.insert_last(&a);
    l.insert_last(nullptr);
    l.insert_last(&b);
    UiList<Item>::cursor_t cur = nullptr;
    EXPECT_EQ(l.next(cur), &a);
    // A stored null gives the same answer as the end, so a loop like the one in values would stop
    // after 1 and miss 2, though the count includes all three links.
    EXPECT_EQ(l.next(cur), nullptr);
    EXPECT_EQ(l.count, 3);
}

TEST_F(UiListTest, DeleteNextRepairsTheCursor) {
    struct Case {
        int position; // 1-based element to remove
        int list_size;
        Item* cursor_after; // element under the cursor afterwards (null: before head)
        std::vector<int> left;
        Item* following; // what next() answers after the removal
    };
    Item* A = &a;
    Item* B = &b;
    Item* C = &c;
    const Case cases[] = {
        {1, 1, nullptr, {}, nullptr}, // only link: list empties, cursor null
        {1, 3, nullptr, {2, 3}, B},   // head: cursor before the new head
        {2, 3, A, {1, 3}, C},         // middle: cursor steps back
        {3, 3, B, {1, 2}, nullptr},   // tail: cursor on the new tail
    };
    for (const Case& k : cases) {
        // Labels a failure with position and size: 23 is the second element of a list of three.
        SCOPED_TRACE(k.position * 10 + k.list_size);
        UiList<Item> list;
        Item* items[] = {A, B, C};
        for (int i = 0; i < k.list_size; ++i) list.insert_last(items[i]);
        UiList<Item>::cursor_t cur = nullptr;
        // Puts the cursor on the link to remove, as delete_next acts on the link that next
        // answered last and not on the one after it.
        for (int i = 0; i < k.position; ++i) list.next(cur);
        list.delete_next(cur);
        EXPECT_EQ(cur ? cur->element : nullptr, k.cursor_after);
        EXPECT_EQ(values(list), k.left);
        EXPECT_EQ(list.next(cur), k.following);
        expect_consistent(list);
    }
}

TEST_F(UiListTest, RemovalDuringTraversalVisitsEveryOtherElement) {
    fill();
    l.insert_last(&d);
    UiList<Item>::cursor_t cur = nullptr;
    std::vector<int> seen;
    while (Item* e = l.next(cur)) {
        seen.push_back(e->v);
        // Removing 2 puts the cursor back on 1, so the next call answers 3. Removing 4 leaves it
        // on 3, the new tail, and the loop ends.
        if (e->v % 2 == 0) l.delete_next(cur);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(values(l), (std::vector<int>{1, 3}));
    expect_consistent(l);
}

TEST_F(UiListTest, DeleteElemFindsFirstOccurrenceOnly) {
    fill();
    l.insert_last(&a);
    UiList<Item>::cursor_t cur = nullptr;
    // The list holds a twice; only the one at the head goes, turning 1, 2, 3, 1 into 2, 3, 1.
    EXPECT_EQ(l.delete_elem(&a, cur), &a);
    EXPECT_EQ(values(l), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(l.delete_elem(&d, cur), nullptr);
    // A failed search leaves the cursor on the tail, not at null.
    EXPECT_EQ(cur, l.tail);
    EXPECT_EQ(l.count, 3);
    // The own-cursor form.
    EXPECT_EQ(l.delete_elem(&c), &c);
    EXPECT_EQ(values(l), (std::vector<int>{2, 1}));
    expect_consistent(l);
}

TEST_F(UiListTest, DestroyFreesLinksOnlyAndResetsCursor) {
    fill();
    UiList<Item>::cursor_t cur = nullptr;
    l.next(cur);
    l.destroy(cur);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(cur, nullptr);
    // The items belong to the fixture, so they keep their values after the list has freed its
    // links.
    EXPECT_EQ(a.v, 1);
    EXPECT_EQ(c.v, 3);
    // The list is usable again.
    l.insert_last(&d);
    EXPECT_EQ(values(l), (std::vector<int>{4}));
}

TEST_F(UiListTest, DeleteFirstAndLastShrinkFromEachEnd) {
    fill();
    EXPECT_EQ(l.delete_first(), &a);
    EXPECT_EQ(l.delete_last(), &c);
    EXPECT_EQ(l.head, l.tail);
    EXPECT_EQ(l.delete_last(), &b);
    EXPECT_EQ(l.head, nullptr);
    expect_consistent(l);
}

TEST_F(UiListTest, OwnCursorOperations) {
    fill();
    // get_cur answers a reference, so the list's own cursor can be set back before the head.
    l.get_cur() = nullptr;
    EXPECT_EQ(l.next(), &a);
    EXPECT_EQ(l.next(), &b);
    l.delete_next();
    EXPECT_EQ(l.get_cur()->element, &a);
    EXPECT_EQ(l.next(), &c);
    EXPECT_EQ(values(l), (std::vector<int>{1, 3}));
}

} // namespace
