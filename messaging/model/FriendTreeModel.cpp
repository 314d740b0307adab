/*
 * Arranges friends into roots for display. In group mode there is one root per group from the
 * group table; otherwise there is one online and one offline root. Each root keeps its friends in
 * an ordered tree keyed by offline flag, name, user id and record address, and placed_ keeps each
 * placed record's root group id and tree entry, so Where, Erase and Update reach a friend without
 * searching. Positions are given as a Spot of root index and rank within the root, computed with
 * order_of_key. rootIndex_ maps group ids to root indexes and is rebuilt whenever roots are added,
 * removed or reordered, while separate maps tie opaque view node handles to records.
 */
#include "parlovine_model/FriendTreeModel.h"

#include <algorithm>

#include "parlovine_model/TextUtil.h"

namespace parlovine {

TFriendTreeModel::TFriendTreeModel(const TFriendTable& friends, const TGroupTable& groups,
                                   TGroupPtr online, TGroupPtr offline)
    : friends_(friends), groups_(groups), online_(std::move(online)), offline_(std::move(offline)) {
    // The default name order compares UTF-16 code units and returns a negative, zero or positive
    // result.
    nameOrder_ = [](const std::u16string& a, const std::u16string& b) { return a.compare(b); };
}

// ---- order ------------------------------------------------------------------

TFriendTreeModel::Key TFriendTreeModel::KeyOf(const TFriendInfo& f) const {
    return {IsOfflineState(f.State), f.Name, f.UserId, &f};
}

// Online friends first, then by name; the number keeps equal names apart.
bool TFriendTreeModel::KeyBefore(const Key& a, const Key& b) const {
    // An online friend precedes an offline one, whatever the names.
    if (a.offline != b.offline) return !a.offline;
    // Equal names need no collation.
    if (a.name != b.name)
        if (const int c = nameOrder_(a.name, b.name); c != 0) return c < 0;
    // Two online friends both named Ann with ids 5 and 3 order as 3, then 5; the record address
    // separates only entries that also share the id.
    if (a.id != b.id) return a.id < b.id;
    return std::less<const TFriendInfo*>()(a.record, b.record);
}

bool TFriendTreeModel::FriendBefore(const TFriendInfo& a, const TFriendInfo& b) const {
    return KeyBefore(KeyOf(a), KeyOf(b));
}

// Group 1 first, then by caption.
bool TFriendTreeModel::RootBefore(const TGroupInfo& a, const TGroupInfo& b) const {
    // Group 1 precedes all others, so Zeta(1), Alpha(4) and Alpha(2) sort as Zeta, Alpha(2),
    // Alpha(4).
    if ((a.GroupId == 1) != (b.GroupId == 1)) return a.GroupId == 1;
    if (const int c = nameOrder_(a.Caption, b.Caption); c != 0) return c < 0;
    return a.GroupId < b.GroupId;
}

void TFriendTreeModel::IndexRoots() {
    rootIndex_.clear();
    // Must run after any change to the order or length of roots_, because RootOf reads these
    // indexes.
    for (size_t i = 0; i < roots_.size(); ++i)
        rootIndex_[roots_[i].group->GroupId] = static_cast<int>(i);
}

int TFriendTreeModel::RootOf(int32_t groupId) const {
    const auto it = rootIndex_.find(groupId);
    return it == rootIndex_.end() ? -1 : it->second;
}

int TFriendTreeModel::TargetRoot(const TFriendInfo& f) const {
    // List mode picks the root by presence; group mode uses the friend's own group, or -1 when
    // RealGroup rejects it.
    if (!asGroup_) return RootOf(IsOfflineState(f.State) ? kOfflineGroupId : kOnlineGroupId);
    return RealGroup(f.GroupId) ? RootOf(f.GroupId) : -1;
}

// Where a friend with this key is or would be shown.
int TFriendTreeModel::Lookup(const Root& root, const Key& key) const {
    // Counts the keys ordered before key, which is the friend's row within its root when the key
    // is present.
    return static_cast<int>(root.friends.tree_->order_of_key(key));
}

// ---- layout -----------------------------------------------------------------

void TFriendTreeModel::Clear() {
    roots_.clear();
    rootIndex_.clear();
    placed_.clear();
}

void TFriendTreeModel::Build() {
    Clear();
    if (asGroup_) {
        for (const TGroupPtr& g : groups_.Values())
            if (RealGroup(g->GroupId) && RootOf(g->GroupId) < 0) {
                roots_.push_back(MakeRoot(g));
                // Indexed at once so that a group id repeated in the table gets only one root;
                // IndexRoots rewrites this after the sort.
                rootIndex_[g->GroupId] = static_cast<int>(roots_.size()) - 1;
            }
    } else {
        roots_.push_back(MakeRoot(online_));
        roots_.push_back(MakeRoot(offline_));
    }
    std::sort(roots_.begin(), roots_.end(),
              [this](const Root& a, const Root& b) { return RootBefore(*a.group, *b.group); });
    IndexRoots();
    for (const TFriendPtr& f : friends_.Values()) {
        const int r = TargetRoot(*f);
        // A friend with no target root, or one already placed, is skipped; an equal key already in
        // the root also blocks insertion.
        if (r < 0 || placed_.count(f.get())) continue;
        Root& root = roots_[static_cast<size_t>(r)];
        const auto [at, added] = root.friends.tree_->insert({KeyOf(*f), f});
        if (!added) continue;
        placed_[f.get()] = {root.group->GroupId, at};
        // root.online counts the entries stored with an online key.
        if (!at->first.offline) ++root.online;
    }
}

TFriendTreeModel::Spot TFriendTreeModel::Where(const TFriendInfo& f) const {
    const auto it = placed_.find(&f);
    // An unplaced friend, or one whose root is gone, gives a default Spot.
    if (it == placed_.end()) return {};
    const int r = RootOf(it->second.rootGroup);
    if (r < 0) return {};
    return {r, Lookup(roots_[static_cast<size_t>(r)], it->second.at->first)};
}

TFriendTreeModel::Spot TFriendTreeModel::Insert(const TFriendPtr& f) {
    // A friend that is already placed is not inserted again; its current position is returned.
    if (!f || placed_.count(f.get())) return Where(*f);
    const int r = TargetRoot(*f);
    if (r < 0) return {};
    Root& root = roots_[static_cast<size_t>(r)];
    const auto [at, added] = root.friends.tree_->insert({KeyOf(*f), f});
    // A friend with no target root, or one that collides with an existing key, is not placed and
    // gives a default Spot.
    if (!added) return {};
    placed_[f.get()] = {root.group->GroupId, at};
    if (!at->first.offline) ++root.online;
    return {r, Lookup(root, at->first)};
}

// Takes a friend out by the entry it was placed at: no search for the entry.
TFriendTreeModel::Spot TFriendTreeModel::Erase(const TFriendInfo& f) {
    const auto it = placed_.find(&f);
    if (it == placed_.end()) return {};
    const int r = RootOf(it->second.rootGroup);
    // The root has been removed, so only the leftover placement is dropped.
    if (r < 0) {
        placed_.erase(it);
        return {};
    }
    Root& root = roots_[static_cast<size_t>(r)];
    const OrderTree::iterator at = it->second.at;
    // The position is taken before removal, so it is the row the view has to delete.
    const Spot spot{r, Lookup(root, at->first)};
    if (!at->first.offline) --root.online;
    placed_.erase(it);
    // The entry may hold the last owner of f: nothing of f is used after this.
    root.friends.tree_->erase(at);
    return spot;
}

std::pair<TFriendTreeModel::Spot, TFriendTreeModel::Spot> TFriendTreeModel::Update(
    const TFriendPtr& f) {
    if (const auto it = placed_.find(f.get()); it != placed_.end()) {
        // Same group and same key (a presence text changed, say): it stays where it is.
        const Key& was = it->second.at->first;
        const Key now = KeyOf(*f);
        const int r = RootOf(it->second.rootGroup);
        // The stored key stays valid only while the root, the offline flag and the name are
        // unchanged. Otherwise the friend is erased and reinserted, and the pair holds the old and
        // the new Spot.
        if (r >= 0 && r == TargetRoot(*f) && was.offline == now.offline && was.name == now.name) {
            const Spot here{r, Lookup(roots_[static_cast<size_t>(r)], was)};
            return {here, here};
        }
    }
    const Spot from = Erase(*f);
    return {from, Insert(f)};
}

std::vector<TFriendPtr> TFriendTreeModel::EraseRoot(int32_t groupId) {
    const int r = RootOf(groupId);
    if (r < 0) return {};
    const FriendList& list = roots_[static_cast<size_t>(r)].friends;
    // The shared pointers are copied out first, so the records outlive the root's removal and are
    // handed back to the caller.
    std::vector<TFriendPtr> gone(list.begin(), list.end());
    for (const TFriendPtr& f : gone) placed_.erase(f.get());
    roots_.erase(roots_.begin() + r);
    // Later roots have shifted down by one, so every index is rebuilt.
    IndexRoots();
    return gone;
}

int TFriendTreeModel::AddRoot(const TGroupPtr& group) {
    if (!group) return -1;
    // An existing root for this id is kept, and its index is returned.
    if (const int r = RootOf(group->GroupId); r >= 0) return r;
    // upper_bound puts the new root after any root it ties with, keeping roots_ sorted without a
    // full sort.
    const auto at = std::upper_bound(
        roots_.begin(), roots_.end(), *group,
        [this](const TGroupInfo& g, const Root& root) { return RootBefore(g, *root.group); });
    const int r = static_cast<int>(at - roots_.begin());
    roots_.insert(at, MakeRoot(group));
    IndexRoots();
    return r;
}

bool TFriendTreeModel::SortRoots() {
    // Returns false and changes nothing when the order already holds; stable_sort keeps tied roots
    // in their current order.
    if (std::is_sorted(roots_.begin(), roots_.end(), [this](const Root& a, const Root& b) {
            return RootBefore(*a.group, *b.group);
        }))
        return false;
    std::stable_sort(roots_.begin(), roots_.end(), [this](const Root& a, const Root& b) {
        return RootBefore(*a.group, *b.group);
    });
    IndexRoots();
    return true;
}

// ---- captions and pictures ----------------------------------------------------

std::u16string TFriendTreeModel::FriendCaption(const TFriendInfo& f) const {
    // A friend with no name is shown by its user id.
    const std::u16string name = f.Name.empty() ? ToText(f.UserId) : f.Name;
    const uint8_t s = f.State;
    // The list view's groups already say online or offline.
    if (asGroup_ || (!IsOnlineState(s) && !IsOfflineState(s))) {
        // Without a text lookup the state part is empty.
        const std::u16string state = texts_ ? texts_(PresenceTextId(s, true)) : std::u16string();
        return FormatText(u"%s (%s)", {name, state});
    }
    return name;
}

std::u16string TFriendTreeModel::GroupCaption(const TGroupInfo& g) const {
    const int r = RootOf(g.GroupId);
    // The counts are used only when the root indexed under this id holds this very group record;
    // otherwise 0 is shown.
    const Root* root = r >= 0 && roots_[static_cast<size_t>(r)].group.get() == &g
                           ? &roots_[static_cast<size_t>(r)]
                           : nullptr;
    const int count = root ? static_cast<int>(root->friends.size()) : 0;
    if (!asGroup_) return FormatText(u"%s(%d)", {g.Caption, ToText(count)});
    // Group mode shows online over total, so a group of three friends with two online reads
    // Work(2/3).
    return FormatText(u"%s(%d/%d)", {g.Caption, ToText(root ? root->online : 0), ToText(count)});
}

int TFriendTreeModel::FriendIconIndex(uint8_t state, bool hasMobile) {
    // The tree's pictures: the two group arrows, the presence pictures in their order,
    // then online and offline with a mobile.
    constexpr int kFirstPresence = 2, kMobileOnline = 9, kMobileOffline = 10;
    // A state with no presence row gets the first presence picture.
    if (PresenceRow(state) == nullptr) return kFirstPresence;
    const TPresencePicture picture = PresencePicture(state);
    if (hasMobile && picture == TPresencePicture::Online) return kMobileOnline;
    if (hasMobile && picture == TPresencePicture::Offline) return kMobileOffline;
    return kFirstPresence + static_cast<int>(picture);
}

// ---- moves ------------------------------------------------------------------

bool TFriendTreeModel::CanDrag(const TFriendInfo& f) const {
    // Allowed only in group mode, for a friend in a real group that Where reports as shown.
    return asGroup_ && RealGroup(f.GroupId) && Where(f).Shown();
}

bool TFriendTreeModel::CanDrop(const TFriendInfo& f, const TGroupInfo& target) const {
    // The target must be a different real group that has a root.
    return CanDrag(f) && RealGroup(target.GroupId) && target.GroupId != f.GroupId &&
           RootOf(target.GroupId) >= 0;
}

bool TFriendTreeModel::Editable(const TGroupInfo* g) {
    // Accepts ids 2 through 0xFFFE inclusive, so a null group and group 1 are never editable.
    return g != nullptr && g->GroupId >= 2 && g->GroupId <= 0xFFFE;
}

// ---- node handles -------------------------------------------------------------

void TFriendTreeModel::Link(void* node, const TFriendPtr& f) {
    // Null handles are ignored; linking a handle again replaces its earlier record.
    if (node) friendNodes_[node] = f;
}

void TFriendTreeModel::Link(void* node, const TGroupPtr& g) {
    if (node) groupNodes_[node] = g;
}

void TFriendTreeModel::Unlink(void* node) {
    // Erases the handle from both maps, so the caller need not know which kind of record it was
    // linked to.
    friendNodes_.erase(node);
    groupNodes_.erase(node);
}

void TFriendTreeModel::UnlinkAll() {
    friendNodes_.clear();
    groupNodes_.clear();
}

TFriendPtr TFriendTreeModel::FriendAt(void* node) const {
    const auto it = friendNodes_.find(node);
    // An unknown handle gives null.
    return it == friendNodes_.end() ? nullptr : it->second;
}

TGroupPtr TFriendTreeModel::GroupAt(void* node) const {
    const auto it = groupNodes_.find(node);
    return it == groupNodes_.end() ? nullptr : it->second;
}

}  // namespace parlovine
