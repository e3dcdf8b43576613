// The prefix trees with text tags: the string tree pair, the application and cloud sets.
#pragma once

#include <string>

#include "prefix/tree.h"

namespace flx::prefix {

extern template class Tree<std::string, treeNodeV4>;
extern template class Tree<std::string, treeNodeV6>;
using string_tree = TypedTrees<std::string>;

}  // namespace flx::prefix
