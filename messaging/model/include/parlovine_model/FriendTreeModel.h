// The friend tree as data: which groups show, which friends sit under each and
// in what order, their captions, counts and pictures, and the moves a user may
// make. No widgets: the tree view mirrors what it says and reports clicks.
// Friends are kept per group in a balanced tree that counts its nodes, sorted by
// the key they were placed with, so placing, taking out or finding the position
// of one friend is O(log n). Main thread only.
#pragma once

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "parlovine_model/FriendMgmts.h"

namespace parlovine {

class TFriendTreeModel {
public:
    // Language text by id.
    using TextFn = std::function<std::u16string(int32_t id)>;
    // Negative, 0 or positive, as names sort for the user.
    using NameOrderFn = std::function<int(const std::u16string& a, const std::u16string& b)>;

private:
    // What a friend was sorted by when placed: the record may change before it moves.
    struct Key {
        bool offline = false;
        std::u16string name;
        int32_t id = 0;
        const TFriendInfo* record = nullptr;  // two records of one number both show
    };
    struct KeyLess {
        const TFriendTreeModel* model = nullptr;
        bool operator()(const Key& a, const Key& b) const { return model->KeyBefore(a, b); }
    };
    using OrderTree = __gnu_pbds::tree<Key, TFriendPtr, KeyLess, __gnu_pbds::rb_tree_tag,
                                       __gnu_pbds::tree_order_statistics_node_update>;

public:
    // The friends of one root in the order shown.
    class FriendList {
    public:
        class const_iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = TFriendPtr;
            using difference_type = std::ptrdiff_t;
            using pointer = const TFriendPtr*;
            using reference = const TFriendPtr&;
            const_iterator() = default;
            explicit const_iterator(OrderTree::const_iterator it) : it_(it) {}
            reference operator*() const { return it_->second; }
            pointer operator->() const { return &it_->second; }
            const_iterator& operator++() {
                ++it_;
                return *this;
            }
            const_iterator operator++(int) {
                const_iterator old = *this;
                ++it_;
                return old;
            }
            bool operator==(const const_iterator& o) const { return it_ == o.it_; }

        private:
            OrderTree::const_iterator it_;
        };

        explicit FriendList(const TFriendTreeModel* model)
            : tree_(std::make_unique<OrderTree>(KeyLess{model})) {}
        size_t size() const { return tree_->size(); }
        bool empty() const { return tree_->empty(); }
        const_iterator begin() const { return const_iterator(tree_->begin()); }
        const_iterator end() const { return const_iterator(tree_->end()); }
        // O(log n).
        const TFriendPtr& operator[](size_t index) const {
            return tree_->find_by_order(index)->second;
        }

    private:
        friend class TFriendTreeModel;
        std::unique_ptr<OrderTree> tree_;  // moved with its root, never copied
    };

    // A top-level node: a group, or in the list view the online or offline group.
    struct Root {
        TGroupPtr group;
        FriendList friends;  // in the order shown
        int online = 0;
    };
    // Where a friend is shown: a root and the position under it; -1 when not shown.
    struct Spot {
        int root = -1;
        int index = -1;
        bool Shown() const { return root >= 0; }
        bool operator==(const Spot&) const = default;
    };

    TFriendTreeModel(const TFriendTable& friends, const TGroupTable& groups, TGroupPtr online,
                     TGroupPtr offline);

    void SetTexts(TextFn texts) { texts_ = std::move(texts); }
    void SetNameOrder(NameOrderFn order) { nameOrder_ = std::move(order); }
    bool AsGroup() const { return asGroup_; }
    // Takes effect at the next Build.
    void SetAsGroup(bool asGroup) { asGroup_ = asGroup; }

    // Lays every friend out afresh, each group sorted once.
    void Build();
    void Clear();
    const std::vector<Root>& Roots() const { return roots_; }
    int RootOf(int32_t groupId) const;
    // Shows a friend not shown yet at its place; not shown when its group is not.
    Spot Insert(const TFriendPtr& f);
    // Takes a shown friend out; returns where it was.
    Spot Erase(const TFriendInfo& f);
    // A shown friend's presence, name or group changed: where it was and where it is now.
    std::pair<Spot, Spot> Update(const TFriendPtr& f);
    Spot Where(const TFriendInfo& f) const;
    // A group was deleted: its root goes; its friends are no longer shown.
    std::vector<TFriendPtr> EraseRoot(int32_t groupId);
    // A group was made: a root for it, in order. Its index.
    int AddRoot(const TGroupPtr& group);
    // Puts the roots in order again (a caption changed); true when any moved.
    bool SortRoots();

    std::u16string FriendCaption(const TFriendInfo& f) const;
    std::u16string GroupCaption(const TGroupInfo& g) const;
    static int FriendIconIndex(uint8_t state, bool hasMobile);
    bool FriendBefore(const TFriendInfo& a, const TFriendInfo& b) const;
    bool RootBefore(const TGroupInfo& a, const TGroupInfo& b) const;

    // The legal moves: dragging a friend out of a real group onto another one.
    static bool RealGroup(int32_t id) { return id > 0 && id < kPseudoGroupIds; }
    bool CanDrag(const TFriendInfo& f) const;
    bool CanDrop(const TFriendInfo& f, const TGroupInfo& target) const;
    // Rename and delete in the group menu; group 1 and the pseudo groups stay.
    static bool Editable(const TGroupInfo* g);

    // Node handles of the view and their records.
    void Link(void* node, const TFriendPtr& f);
    void Link(void* node, const TGroupPtr& g);
    void Unlink(void* node);
    void UnlinkAll();
    TFriendPtr FriendAt(void* node) const;
    TGroupPtr GroupAt(void* node) const;

private:
    // Where a friend was placed and by what key (the entry's key).
    struct Placed {
        int32_t rootGroup = 0;
        OrderTree::iterator at;
    };
    Key KeyOf(const TFriendInfo& f) const;
    bool KeyBefore(const Key& a, const Key& b) const;
    int TargetRoot(const TFriendInfo& f) const;
    int Lookup(const Root& root, const Key& key) const;
    Root MakeRoot(const TGroupPtr& group) const { return {group, FriendList(this), 0}; }
    void IndexRoots();

    const TFriendTable& friends_;
    const TGroupTable& groups_;
    TGroupPtr online_, offline_;
    TextFn texts_;
    NameOrderFn nameOrder_;
    bool asGroup_ = true;
    std::vector<Root> roots_;
    std::unordered_map<int32_t, int> rootIndex_;
    std::unordered_map<const TFriendInfo*, Placed> placed_;
    std::unordered_map<void*, TFriendPtr> friendNodes_;
    std::unordered_map<void*, TGroupPtr> groupNodes_;
};

}  // namespace parlovine
