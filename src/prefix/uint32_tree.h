// The prefix trees with unsigned 32-bit tags: the network rules.
#pragma once

#include <cstdint>

#include "prefix/tree.h"

namespace flx::prefix {

extern template class Tree<uint32_t, treeNodeV4>;
extern template class Tree<uint32_t, treeNodeV6>;
using uint32_tree = TypedTrees<uint32_t>;

}  // namespace flx::prefix
