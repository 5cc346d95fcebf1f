// The store is a height-balanced binary search tree with parent links, so
// that a position can be held as one node pointer and walks need no stack.
#include "tqrapi/text/BTree.h"

#include <algorithm>
#include <mutex>

// Stores caller-supplied element pointers in sorted order and lets callers search, insert, delete
// and step through them by way of a position record. A search fills that record with a node, a
// slot saying where the key lies relative to it, the node's serial and the tree's generation;
// insert, delete and next then act on the record without searching again. Readers take the tree's
// lock shared, and insert, delete and clear take it exclusively and advance the generation.
// Unlinked nodes go to a spare list for reuse and are freed only when the tree is destroyed, so a
// stale position can still be tested.
struct BTreeNode {
    void* element;
    BTreeNode* left = nullptr;
    BTreeNode* right = nullptr;
    BTreeNode* parent = nullptr;
    unsigned serial = 1; // counts the node's uses: a reused node is another
    // A balanced tree of 2^32 nodes is under 50 high: one byte holds the
    // height, and the node fits a 48-byte heap block (one per queued step).
    uint8_t height = 1;
    bool live = true; // in the tree (false while spare)
    explicit BTreeNode(void* e) : element(e) {}
};

namespace {

inline int height(const BTreeNode* n) { return n ? n->height : 0; }

inline void update_height(BTreeNode* n) {
    n->height = static_cast<uint8_t>(1 + std::max(height(n->left), height(n->right)));
}

inline int balance(const BTreeNode* n) { return height(n->left) - height(n->right); }

} // namespace

// ---- BTree ---------------------------------------------------------------

BTree::BTree(compare_fn compare) : compare_(compare) {}

BTree::~BTree() {
    // Clearing moves the linked nodes onto the spare list, so the loop after it frees them too.
    // The elements themselves are not freed.
    clear();
    for (BTreeNode* n : spare_) delete n;
}

BTreeNode* BTree::make_node(void* element) {
    if (spare_.empty()) return new BTreeNode(element);
    BTreeNode* n = spare_.back();
    spare_.pop_back();
    // A position saved under the old serial stops matching here: a node deleted with serial 1
    // comes back as 2, so alive() rejects the earlier position although the address is the same.
    ++n->serial;
    n->element = element;
    n->left = n->right = n->parent = nullptr;
    n->height = 1;
    n->live = true;
    return n;
}

// A node leaves the tree but keeps its memory, so that a position still
// naming it can be checked (alive) instead of read after a free.
void BTree::retire_node(BTreeNode* n) {
    n->live = false;
    n->element = nullptr;
    spare_.push_back(n);
}

bool BTree::alive(const BT_Path::PList& p) {
    auto* n = static_cast<const BTreeNode*>(p.node);
    return n && n->live && n->serial == p.serial;
}

// Copies the node's current serial and the given generation, so call it with the lock held and,
// after a change, once gen_ has been advanced.
void BTree::set_position(BT_Path::PList& p, BTreeNode* n, int slot, unsigned gen) {
    p.node = n;
    p.slot = slot;
    p.serial = n ? n->serial : 0;
    p.gen = gen;
}

int BTree::count() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    return count_;
}

void BTree::clear() {
    std::unique_lock<std::shared_mutex> g(lock_);
    // Post-order without recursion: descend, free leaves, climb.
    BTreeNode* n = root_;
    while (n) {
        if (n->left) {
            n = n->left;
        } else if (n->right) {
            n = n->right;
        } else {
            BTreeNode* p = n->parent;
            // Dropping the parent's link is what lets the climb end; otherwise the loop would
            // descend into the retired node again.
            if (p) {
                if (p->left == n)
                    p->left = nullptr;
                else
                    p->right = nullptr;
            }
            retire_node(n);
            n = p;
        }
    }
    root_ = nullptr;
    count_ = 0;
    ++gen_;
}

BTreeNode* BTree::leftmost(BTreeNode* n) const {
    while (n && n->left) n = n->left;
    return n;
}

BTreeNode* BTree::rightmost(BTreeNode* n) const {
    while (n && n->right) n = n->right;
    return n;
}

// Without a right subtree, the next node is the first ancestor reached from a left child. Null
// means n was the last in order.
BTreeNode* BTree::successor(BTreeNode* n) const {
    if (n->right) return leftmost(n->right);
    BTreeNode* p = n->parent;
    while (p && n == p->right) {
        n = p;
        p = p->parent;
    }
    return p;
}

// Sets only the link between parent and new_child. The old child's own pointers stay as they were,
// and callers still read them afterwards.
void BTree::replace_child(BTreeNode* parent, BTreeNode* old_child, BTreeNode* new_child) {
    if (!parent)
        root_ = new_child;
    else if (parent->left == old_child)
        parent->left = new_child;
    else
        parent->right = new_child;
    if (new_child) new_child->parent = parent;
}

void BTree::rotate_left(BTreeNode* n) {
    BTreeNode* r = n->right;
    // Must come before n->parent is overwritten below, since it needs the old parent, or null when
    // n is the root.
    replace_child(n->parent, n, r);
    n->right = r->left;
    if (r->left) r->left->parent = n;
    r->left = n;
    n->parent = r;
    // n is now below r, so its height has to be settled first.
    update_height(n);
    update_height(r);
}

void BTree::rotate_right(BTreeNode* n) {
    BTreeNode* l = n->left;
    replace_child(n->parent, n, l);
    n->left = l->right;
    if (l->right) l->right->parent = n;
    l->right = n;
    n->parent = l;
    update_height(n);
    update_height(l);
}

// Climbs to the root, restoring heights and balance. A null start does nothing, which suits an
// insert into an empty tree.
void BTree::rebalance_from(BTreeNode* n) {
    while (n) {
        // Read before any rotation, because a rotation puts another node above n.
        BTreeNode* up = n->parent;
        update_height(n);
        int b = balance(n);
        if (b > 1) {
            // A left child leaning right needs two rotations. With 3 above 1 above 2, rotating 1
            // left gives 3, 2, 1 in a line, and rotating 3 right then puts 2 on top.
            if (balance(n->left) < 0) rotate_left(n->left);
            rotate_right(n);
        } else if (b < -1) {
            if (balance(n->right) > 0) rotate_right(n->right);
            rotate_left(n);
        }
        n = up;
    }
}

// Checks parent links, balance, stored heights and live flags, but not the order of the elements.
int BTree::verify_node(const BTreeNode* n, const BTreeNode* parent, bool& ok) const {
    if (!n) return 0;
    if (n->parent != parent) ok = false;
    int hl = verify_node(n->left, n, ok);
    int hr = verify_node(n->right, n, ok);
    if (hl - hr > 1 || hr - hl > 1) ok = false;
    if (n->height != 1 + std::max(hl, hr)) ok = false;
    if (!n->live) ok = false;
    return n->height;
}

bool BTree::verify() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    bool ok = true;
    verify_node(root_, nullptr, ok);
    int seen = 0;
    for (BTreeNode* n = leftmost(root_); n; n = successor(n)) ++seen;
    if (seen != count_) ok = false;
    return ok;
}

// ---- BT_Path -------------------------------------------------------------

void* BT_Path::do_locate(PList& p, void* key, compare_fn compare) {
    BTree& t = *tree_;
    std::shared_lock<std::shared_mutex> g(t.lock_);
    // The comparison function runs under the lock, so it must not call back into this tree's
    // locking methods.
    if (!compare) compare = t.compare_;
    BTreeNode* n = t.root_;
    if (!n || !compare) {
        BTree::set_position(p, nullptr, n ? AT_NONE : EMPTY_TREE, t.gen_);
        return nullptr;
    }
    for (;;) {
        int c = compare(n->element, key);
        if (c == 0) {
            BTree::set_position(p, n, AT_ELEMENT, t.gen_);
            return n->element;
        }
        // The element sorts after the key: the key belongs to its left.
        BTreeNode* next = c > 0 ? n->left : n->right;
        if (!next) {
            BTree::set_position(p, n, c > 0 ? BEFORE_LEFT : AFTER_RIGHT, t.gen_);
            return nullptr;
        }
        n = next;
    }
}

int BT_Path::do_insert(PList& p, void* element) {
    BTree& t = *tree_;
    std::unique_lock<std::shared_mutex> g(t.lock_);
    // Any change may have filled the slot or moved the key's proper place, so the caller must
    // search again. A search that found an equal element leaves AT_ELEMENT, which the switch
    // refuses, so duplicates are not added that way.
    if (p.gen != t.gen_) return 0; // the tree changed since the search
    BTreeNode* parent = static_cast<BTreeNode*>(p.node);
    BTreeNode* n = nullptr;
    switch (p.slot) {
        case EMPTY_TREE:
            if (t.root_) return 0;
            n = t.make_node(element);
            t.root_ = n;
            break;
        case BEFORE_LEFT:
            if (!parent || parent->left) return 0;
            n = t.make_node(element);
            parent->left = n;
            n->parent = parent;
            break;
        case AFTER_RIGHT:
            if (!parent || parent->right) return 0;
            n = t.make_node(element);
            parent->right = n;
            n->parent = parent;
            break;
        default: return 0;
    }
    ++t.count_;
    t.rebalance_from(parent);
    ++t.gen_;
    BTree::set_position(p, n, AT_ELEMENT, t.gen_);
    return 1;
}

int BT_Path::do_delete(PList& p) {
    BTree& t = *tree_;
    std::unique_lock<std::shared_mutex> g(t.lock_);
    BTreeNode* n = static_cast<BTreeNode*>(p.node);
    // Unlike insert, this accepts an older generation: the target is the node itself, wherever
    // rotations have moved it.
    if (p.slot != AT_ELEMENT || !n || !BTree::alive(p)) return 0;
    // Found while n is still linked, as the walk depends on its links.
    BTreeNode* next = t.successor(n);
    BTreeNode* fix;
    if (n->left && n->right) {
        // Take the successor's node out of its place and put it where n was:
        // nodes keep their elements, so positions held on other nodes stay.
        BTreeNode* s = next;
        // Rebalancing starts at the lowest node whose subtree changed. Deleting 20 from root 20
        // with children 10 and 30, and 25 under 30, lifts 25 to the root and starts at 30. If s is
        // n's own child, it starts at s, because n is leaving.
        fix = s->parent == n ? s : s->parent;
        if (s->parent != n) {
            // s is the leftmost node of its subtree, so it has at most a right child to hand over.
            t.replace_child(s->parent, s, s->right);
            s->right = n->right;
            s->right->parent = s;
        }
        t.replace_child(n->parent, n, s);
        s->left = n->left;
        s->left->parent = s;
    } else {
        BTreeNode* child = n->left ? n->left : n->right;
        fix = n->parent;
        t.replace_child(n->parent, n, child);
    }
    t.retire_node(n);
    --t.count_;
    t.rebalance_from(fix);
    ++t.gen_;
    // NEXT_IS makes the following do_next return this node rather than skip it: after deleting 5
    // from 3, 5, 8, the next call gives 8.
    BTree::set_position(p, next, next ? NEXT_IS : AT_NONE, t.gen_);
    return 1;
}

void* BT_Path::do_first(PList& p) {
    BTree& t = *tree_;
    std::shared_lock<std::shared_mutex> g(t.lock_);
    BTreeNode* n = t.leftmost(t.root_);
    BTree::set_position(p, n, n ? AT_ELEMENT : AT_NONE, t.gen_);
    return n ? n->element : nullptr;
}

void* BT_Path::do_last(PList& p) {
    BTree& t = *tree_;
    std::shared_lock<std::shared_mutex> g(t.lock_);
    BTreeNode* n = t.rightmost(t.root_);
    BTree::set_position(p, n, n ? AT_ELEMENT : AT_NONE, t.gen_);
    return n ? n->element : nullptr;
}

void* BT_Path::do_next(PList& p) {
    BTree& t = *tree_;
    std::shared_lock<std::shared_mutex> g(t.lock_);
    BTreeNode* n = static_cast<BTreeNode*>(p.node);
    // A node that left the tree since the path was set cannot be followed.
    if (n && p.gen != t.gen_ && !BTree::alive(p)) n = nullptr;
    BTreeNode* r = nullptr;
    if (n) {
        switch (p.slot) {
            case AT_ELEMENT:
            case AFTER_RIGHT: r = t.successor(n); break;
            // The node already sorts after the missing key, so it is the answer itself. With 20
            // above 10 and 30, a search for 25 stops before 30 and yields 30, while 15 stops after
            // 10 and needs the successor, 20.
            case BEFORE_LEFT:
            case NEXT_IS: r = n; break;
            default: break;
        }
    }
    BTree::set_position(p, r, r ? AT_ELEMENT : AT_NONE, t.gen_);
    return r ? r->element : nullptr;
}
