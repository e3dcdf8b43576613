// A trace result's text, as the synag engine reads it from a posted agent record: parsed without
// bounds and with small ones. What parses keeps its bounds, its nodes in strict address order
// (a name given twice is one node), and the bounded parse is the unbounded one cut: the first
// hops, the first nodes of each, the cuts counted exactly. A text that parses unbounded parses
// bounded too (hops past the bound are not read).
//
// Nothing is built per process: the parser keeps no state.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "active/active.h"

using namespace flx::active;

namespace {

constexpr size_t CUT_HOPS = 3, CUT_NODES = 2;

void checkHops(const std::vector<HopData>& hops, size_t maxHops, size_t maxNodes) {
  if (hops.size() > maxHops) __builtin_trap();
  for (const HopData& h : hops) {
    if (h.Nodes.size() > maxNodes) __builtin_trap();
    for (size_t i = 1; i < h.Nodes.size(); i++)
      if (!(h.Nodes[i - 1].first < h.Nodes[i].first)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of the input's own length, so that a read past it is seen.
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint64_t cutH = 0, cutN = 0;
  auto full = ParseTrace(text, SIZE_MAX, SIZE_MAX, &cutH, &cutN);
  if (cutH != 0 || cutN != 0) __builtin_trap();
  uint64_t bcutH = 0, bcutN = 0;
  auto cut = ParseTrace(text, CUT_HOPS, CUT_NODES, &bcutH, &bcutN);
  if (cut.ok() && cut.value()) checkHops(*cut.value(), CUT_HOPS, CUT_NODES);
  if (!full.ok()) return 0;
  if (!cut.ok()) __builtin_trap();
  if (!full.value()) {
    if (cut.value() || bcutH != 0 || bcutN != 0) __builtin_trap();
    return 0;
  }
  const std::vector<HopData>& all = *full.value();
  checkHops(all, SIZE_MAX, SIZE_MAX);
  if (!cut.value()) __builtin_trap();
  const std::vector<HopData>& kept = *cut.value();
  const size_t hops = std::min(all.size(), CUT_HOPS);
  if (kept.size() != hops || bcutH != all.size() - hops) __builtin_trap();
  uint64_t nodesCut = 0;
  for (size_t i = 0; i < hops; i++) {
    const HopData &a = all[i], &k = kept[i];
    const size_t nodes = std::min(a.Nodes.size(), CUT_NODES);
    if (k.Hop != a.Hop || k.Nodes.size() != nodes) __builtin_trap();
    for (size_t j = 0; j < nodes; j++)
      if (k.Nodes[j] != a.Nodes[j]) __builtin_trap();
    nodesCut += a.Nodes.size() - nodes;
  }
  if (bcutN != nodesCut) __builtin_trap();
  return 0;
}
