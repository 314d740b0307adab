// What the friend tree's files share: the host's node slots as the tree calls
// them, and the mark of the tree's own changes.
#pragma once

#include <cstddef>
#include <string>

#include "parlovine_model/FriendTreeModel.h"
#include "parlovine_model/ParlovineVar.h"

namespace parlovine::friendtree {

inline constexpr size_t kMaxCaption = 63;

inline void* TreeAddChild(const TParlovineHost& host, void* tree, void* parent,
                          const std::u16string& text) {
    return tree ? host.TreeAddChild(tree, parent, text.c_str()) : nullptr;
}
inline void TreeClear(const TParlovineHost& host, void* tree) {
    if (tree) host.TreeClear(tree);
}
inline void TreeDeleteNode(const TParlovineHost& host, void* tree, void* node) {
    if (node) host.TreeDeleteNode(tree, node);
}
inline void SetNodeText(const TParlovineHost& host, void* node, const std::u16string& text) {
    if (node) host.SetNodeText(node, text.c_str());
}

// Marks the tree's own changes of an item while they run.
class OwnChange {
public:
    explicit OwnChange(int& depth) : depth_(depth) { ++depth_; }
    ~OwnChange() { --depth_; }
    OwnChange(const OwnChange&) = delete;
    OwnChange& operator=(const OwnChange&) = delete;

private:
    int& depth_;
};

inline bool RealGroup(int32_t id) {
    return TFriendTreeModel::RealGroup(id);
}

}  // namespace parlovine::friendtree
