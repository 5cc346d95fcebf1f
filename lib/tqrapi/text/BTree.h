// Ordered store of element pointers with O(log n) search, insertion,
// removal and in-order walks.
//
// The tree never owns its elements and keeps no keys: it orders them with the
// compare function given at construction, `compare(element, key)`, which
// answers 0 when the element has the key and a negative or positive value
// when the element sorts before or after it.  Every operation goes through a
// path: a caller's vector of BT_Path::PList entries (any vector type with
// `PList& operator[](int)`, such as SimpleVector<BT_Path::PList>) whose first
// entry remembers the position.  A search leaves the path at the element it
// found or at the point where the key would be inserted; insertion and
// removal act at that position; `locate_first` and `locate_next` walk the
// elements in compare order and answer null past the last one.
//
// The tree guards its nodes with an internal lock, so single operations are
// safe from any thread.  A sequence (search, then insert) is atomic only
// under a lock of the caller's.  A path that was left before another path
// changed the tree is stale: insertion through it is refused, removal and
// walking go on only while its element is still in the tree.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

class BTree;
struct BTreeNode;

class BT_Path {
public:
    // One entry of a search path.
    struct PList {
        void* node = nullptr; // the node the position refers to
        int slot = 0;         // how the position relates to the node
        unsigned gen = 0;     // the tree's change count when it was set
        unsigned serial = 0;  // the node's use when it was set
    };

    // Relation of a position to its node (PList::slot).
    enum : int {
        AT_NONE = 0,     // no position yet (or the walk has ended)
        AT_ELEMENT = 1,  // at the node's element
        BEFORE_LEFT = 2, // the key belongs in the node's empty left slot
        AFTER_RIGHT = 3, // the key belongs in the node's empty right slot
        EMPTY_TREE = 4,  // the key would be the first element
        NEXT_IS = 5,     // after a removal: locate_next answers the node
    };

    using compare_fn = int (*)(void*, void*);

    explicit BT_Path(BTree* tree) : tree_(tree) {}

    BTree* tree() const { return tree_; }

    // The element for the key or null; the path is left at the element or at
    // its insertion point.  A null compare function means the tree's own.
    template <class PathVec>
    void* locate_value(PathVec& path, void* key, compare_fn compare = nullptr) {
        return do_locate(path[0], key, compare);
    }
    // Inserts the element at the path's insertion point and leaves the path
    // at it.  Answers 1, or 0 when the path is not at an insertion point (it
    // is at an existing element, stale, or unset).
    template <class PathVec>
    int insert_element(PathVec& path, void* element) {
        return do_insert(path[0], element);
    }
    // Removes the element the path is at; answers 1, or 0 when the path is at
    // no element.  The path then stands just before the next element, so a
    // walk can go on with locate_next.
    template <class PathVec>
    int delete_element(PathVec& path) {
        return do_delete(path[0]);
    }
    // The first element in compare order, or null for an empty tree.
    template <class PathVec>
    void* locate_first(PathVec& path) {
        return do_first(path[0]);
    }
    // The element after the path's position, or null at the end.
    template <class PathVec>
    void* locate_next(PathVec& path) {
        return do_next(path[0]);
    }
    // The last element in compare order, or null.
    template <class PathVec>
    void* locate_last(PathVec& path) {
        return do_last(path[0]);
    }

    // A path of the cursor's own, for callers that keep none.
    struct OwnPath {
        PList entry;
        PList& operator[](int) { return entry; }
        int size() const { return 1; }
    };
    OwnPath& own_path() { return own_; }

    void* do_locate(PList& p, void* key, compare_fn compare);
    int do_insert(PList& p, void* element);
    int do_delete(PList& p);
    void* do_first(PList& p);
    void* do_next(PList& p);
    void* do_last(PList& p);

private:
    BTree* tree_;
    OwnPath own_;
};

class BTree {
public:
    using compare_fn = int (*)(void*, void*);

    explicit BTree(compare_fn compare);
    ~BTree();
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    // The number of elements.
    int count() const;
    compare_fn compare() const { return compare_; }
    // Drops every node (the elements are not touched).
    void clear();
    // Checks the ordering and balance invariants; for tests.
    bool verify() const;

private:
    friend class BT_Path;

    BTreeNode* leftmost(BTreeNode* n) const;
    BTreeNode* rightmost(BTreeNode* n) const;
    BTreeNode* successor(BTreeNode* n) const;
    void rebalance_from(BTreeNode* n);
    void rotate_left(BTreeNode* n);
    void rotate_right(BTreeNode* n);
    void replace_child(BTreeNode* parent, BTreeNode* old_child, BTreeNode* new_child);
    // Whether the position's node still holds the element it held when the
    // position was set (nodes are reused, never freed while the tree lives).
    static bool alive(const BT_Path::PList& p);
    BTreeNode* make_node(void* element);
    void retire_node(BTreeNode* n);
    static void set_position(BT_Path::PList& p, BTreeNode* n, int slot, unsigned gen);
    int verify_node(const BTreeNode* n, const BTreeNode* parent, bool& ok) const;

    compare_fn compare_;
    BTreeNode* root_ = nullptr;
    int count_ = 0;
    unsigned gen_ = 1;
    std::vector<BTreeNode*> spare_; // nodes out of the tree, for reuse
    mutable std::shared_mutex lock_;
};
