// The prefix trees with unsigned 64-bit tags: the RPKI cache's ROA entries, the flow-tagging
// network index.
#pragma once

#include <cstdint>

#include "prefix/tree.h"

namespace flx::prefix {

extern template class Tree<uint64_t, treeNodeV4>;
extern template class Tree<uint64_t, treeNodeV6>;
using uint64_tree = TypedTrees<uint64_t>;

}  // namespace flx::prefix
