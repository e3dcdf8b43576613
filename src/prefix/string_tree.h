// The prefix trees with text tags: the string tree pair, the application and cloud sets.
#pragma once

#include <cstdint>
#include <string>

#include "prefix/tree.h"

namespace flx::prefix {
extern template class Tree<std::string, treeNodeV4>;
extern template class Tree<std::string, treeNodeV6>;
}  // namespace flx::prefix

namespace flx::prefix::string_tree {

using Tag = std::string;
using TreeV4 = Tree<Tag, treeNodeV4>;
using TreeV6 = Tree<Tag, treeNodeV6>;
using MatchesFunc = TreeV4::MatchesFunc;
using FilterFunc = TreeV4::FilterFunc;

// Empty trees.
inline TreeV4 NewTreeV4() { return TreeV4(); }
inline TreeV6 NewTreeV6() { return TreeV6(); }

}  // namespace flx::prefix::string_tree
