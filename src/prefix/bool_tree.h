// The prefix trees with boolean tags: the address masker (tag = the network is excluded from
// masking).
#pragma once

#include <cstdint>

#include "prefix/tree.h"

namespace flx::prefix {
extern template class Tree<bool, treeNodeV4>;
extern template class Tree<bool, treeNodeV6>;
}  // namespace flx::prefix

namespace flx::prefix::bool_tree {

using Tag = bool;
using TreeV4 = Tree<Tag, treeNodeV4>;
using TreeV6 = Tree<Tag, treeNodeV6>;
using MatchesFunc = TreeV4::MatchesFunc;
using FilterFunc = TreeV4::FilterFunc;

// Empty trees.
inline TreeV4 NewTreeV4() { return TreeV4(); }
inline TreeV6 NewTreeV6() { return TreeV6(); }

}  // namespace flx::prefix::bool_tree
