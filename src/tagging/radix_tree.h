// A radix tree over byte strings (path-compressed: every edge carries a run of bytes) whose keys
// map to 32-bit values, with transactions: keys inserted into an open transaction are not seen
// by lookups until it is committed. Keys are never removed. One walk along a text finds every
// stored key that is a prefix of it, shortest first, in time bounded by the text's length.
//
// No lock: WalkPrefixes (const) may run from many tasks at once while nobody writes; Insert and
// the transaction need the tree alone (the tag cache's write lock).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flx::tagging {

class RadixTree {
 public:
  RadixTree() : nodes_(1) {}

  // The committed keys.
  size_t Len() const { return size_; }

  // fn(value, keyLength) for every committed key that is a prefix of text (text itself
  // included), shortest first.
  template <typename F>
  void WalkPrefixes(std::string_view text, F&& fn) const {
    const Node* n = &nodes_[0];
    if (n->hasValue) fn(n->value, size_t(0));
    size_t i = 0;
    while (i < text.size()) {
      const uint32_t c = n->child(uint8_t(text[i]));
      if (c == 0) return;
      n = &nodes_[c];
      const std::string_view label = n->label;
      if (text.size() - i < label.size() || text.compare(i, label.size(), label) != 0) return;
      i += label.size();
      if (n->hasValue) fn(n->value, i);
    }
  }

  // The committed value of key, or nullptr.
  const uint32_t* Get(std::string_view key) const;

  // Transactions: Insert records the pair in the open transaction; Commit applies them in order
  // (a key given again takes the later value).
  bool TransactionOpen() const { return txOpen_; }
  void Begin() { txOpen_ = true; }
  void Insert(std::string_view key, uint32_t value) { pending_.emplace_back(key, value); }
  void Commit();

 private:
  struct Node {
    std::string label;  // bytes this node adds to its parent's path (empty for the root)
    uint32_t value = 0;
    bool hasValue = false;
    // Children sorted by the first byte of their labels.
    std::vector<std::pair<uint8_t, uint32_t>> children;

    uint32_t child(uint8_t b) const {
      auto it = std::lower_bound(children.begin(), children.end(), b,
                                 [](const auto& e, uint8_t x) { return e.first < x; });
      return it != children.end() && it->first == b ? it->second : 0;
    }
  };
  void put(std::string_view key, uint32_t value);

  std::vector<Node> nodes_;  // 0 is the root
  size_t size_ = 0;
  bool txOpen_ = false;
  std::vector<std::pair<std::string, uint32_t>> pending_;
};

}  // namespace flx::tagging
