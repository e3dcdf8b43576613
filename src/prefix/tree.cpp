#include <cstdio>
#include <cstdlib>

#include "prefix/bool_tree.h"
#include "prefix/string_tree.h"
#include "prefix/uint32_tree.h"
#include "prefix/uint64_tree.h"

namespace flx::prefix {

namespace detail {
void treeFatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

template class Tree<uint64_t, treeNodeV4>;
template class Tree<uint64_t, treeNodeV6>;
template class Tree<std::string, treeNodeV4>;
template class Tree<std::string, treeNodeV6>;
template class Tree<uint32_t, treeNodeV4>;
template class Tree<uint32_t, treeNodeV6>;
template class Tree<bool, treeNodeV4>;
template class Tree<bool, treeNodeV6>;

}  // namespace flx::prefix
