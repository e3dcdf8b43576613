// The prefix trees with unsigned 32-bit tags: the network rules.
#pragma once

#include <cstdint>

#include "prefix/tree.h"

namespace flx::prefix {
extern template class Tree<uint32_t, treeNodeV4>;
extern template class Tree<uint32_t, treeNodeV6>;
}  // namespace flx::prefix

namespace flx::prefix::uint32_tree {

using Tag = uint32_t;
using TreeV4 = Tree<Tag, treeNodeV4>;
using TreeV6 = Tree<Tag, treeNodeV6>;
using MatchesFunc = TreeV4::MatchesFunc;
using FilterFunc = TreeV4::FilterFunc;

// Empty trees.
inline TreeV4 NewTreeV4() { return TreeV4(); }
inline TreeV6 NewTreeV6() { return TreeV6(); }

}  // namespace flx::prefix::uint32_tree
