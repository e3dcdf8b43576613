// A prefix text (the first byte picks the family: 0, 2, 10 or another): it either fails or gives
// a prefix within its family's width whose printed form reads back as the same prefix, and that
// a trie stores, finds, and removes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "prefix/patricia.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::prefix::patricia;
  if (size == 0) return 0;
  static const int kFamilies[] = {0, kFamilyIPv4, kFamilyIPv6, 7};
  int family = kFamilies[data[0] % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto p = ascii2prefix(family, text);
  if (!p.ok()) return 0;
  const prefix_t* got = p->get();
  if (got->bitlen > (got->family == kFamilyIPv4 ? 32 : 128)) __builtin_trap();
  auto printed = prefix_toa2x(got, 1);
  if (!printed || printed->size() >= kPrefixTextSize) __builtin_trap();
  auto again = ascii2prefix(0, *printed);
  if (!again.ok() || (*again)->add != got->add || (*again)->bitlen != got->bitlen ||
      (*again)->family != got->family)
    __builtin_trap();

  patricia_tree_t trie;
  trie.maxbits = kMaxBits;
  auto node = patricia_lookup(&trie, p->get());
  if (!node.ok() || *node == nullptr) __builtin_trap();
  auto exact = patricia_search_exact(&trie, got);
  auto best = patricia_search_best(&trie, got);
  if (!exact.ok() || *exact != *node || !best.ok() || *best != *node) __builtin_trap();
  if (patricia_remove(&trie, *node) || trie.head != nullptr || trie.num_active_node != 0)
    __builtin_trap();
  return 0;
}
