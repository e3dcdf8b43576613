// The prefix trees with unsigned 64-bit tags: the RPKI cache's ROA entries, the flow-tagging
// network index.
#pragma once

#include <cstdint>

#include "prefix/tree.h"

namespace flx::prefix {
extern template class Tree<uint64_t, treeNodeV4>;
extern template class Tree<uint64_t, treeNodeV6>;
}  // namespace flx::prefix

namespace flx::prefix::uint64_tree {

using Tag = uint64_t;
using TreeV4 = Tree<Tag, treeNodeV4>;
using TreeV6 = Tree<Tag, treeNodeV6>;
using MatchesFunc = TreeV4::MatchesFunc;
using FilterFunc = TreeV4::FilterFunc;

// Empty trees.
inline TreeV4 NewTreeV4() { return TreeV4(); }
inline TreeV6 NewTreeV6() { return TreeV6(); }

}  // namespace flx::prefix::uint64_tree
