// The AS table's line reader: any file loads without harm, leaves a sound trie whose every node
// with a prefix holds an AS text, and loads no more records than it has pieces of lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "prefix/flow_tag.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader reports every line it cannot read on standard output; libFuzzer writes to
  // standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::prefix::patricia;
  if (size == 0) return 0;
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  // Half of the inputs into an IPv4 table, half into an IPv6 one.
  auto made = New_Patricia(data[0] & 1 ? 128 : 32);
  if (!made.ok()) __builtin_trap();
  patricia_tree_t* t = *made;
  int loaded = load_asn_from(f, t);
  std::fclose(f);
  // At most one record per piece of at most 199 characters.
  size_t newlines = 0;
  for (size_t i = 0; i < size; i++) newlines += data[i] == '\n';
  if (loaded < 0 || static_cast<size_t>(loaded) > newlines + 1 + size / 199) __builtin_trap();
  if (patricia_check_invariants(t)) __builtin_trap();
  bool dataless = false;
  // Its outcome is the dataless flag; an error there is a tree it walks no further.
  patricia_process(t, [&](prefix_t*, void* d) { dataless |= d == nullptr; }).Ignore();
  if (dataless) __builtin_trap();
  close_asn_tree(t);
  return 0;
}
