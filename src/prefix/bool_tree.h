// The prefix trees with boolean tags: the address masker (tag = the network is excluded from
// masking).
#pragma once

#include "prefix/tree.h"

namespace flx::prefix {

extern template class Tree<bool, treeNodeV4>;
extern template class Tree<bool, treeNodeV6>;
using bool_tree = TypedTrees<bool>;

}  // namespace flx::prefix
