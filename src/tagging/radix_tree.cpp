#include "tagging/radix_tree.h"

namespace flx::tagging {

const uint32_t* RadixTree::Get(std::string_view key) const {
  const uint32_t* found = nullptr;
  WalkPrefixes(key, [&](const uint32_t& v, size_t len) {
    if (len == key.size()) found = &v;
  });
  return found;
}

void RadixTree::Commit() {
  for (const auto& [key, value] : pending_) put(key, value);
  pending_.clear();
  txOpen_ = false;
}

void RadixTree::put(std::string_view key, uint32_t value) {
  uint32_t cur = 0;
  size_t i = 0;
  for (;;) {
    if (i == key.size()) {
      Node& n = nodes_[cur];
      if (!n.hasValue) size_++;
      n.hasValue = true;
      n.value = value;
      return;
    }
    const uint8_t b = uint8_t(key[i]);
    const uint32_t c = nodes_[cur].child(b);
    if (c == 0) {
      // A new leaf holding the rest of the key.
      const uint32_t leaf = uint32_t(nodes_.size());
      nodes_.emplace_back();
      nodes_[leaf].label = std::string(key.substr(i));
      nodes_[leaf].value = value;
      nodes_[leaf].hasValue = true;
      auto& ch = nodes_[cur].children;
      ch.insert(std::lower_bound(ch.begin(), ch.end(), std::make_pair(b, uint32_t(0))), {b, leaf});
      size_++;
      return;
    }
    const std::string& label = nodes_[c].label;
    size_t m = 0;
    while (m < label.size() && i + m < key.size() && label[m] == key[i + m]) m++;
    if (m == label.size()) {
      cur = c;
      i += m;
      continue;
    }
    // The key leaves (or ends inside) the child's label after m bytes: a node for the shared
    // part takes the child's place, the child keeps the rest of its label below it.
    const uint32_t mid = uint32_t(nodes_.size());
    nodes_.emplace_back();
    Node& child = nodes_[c];
    nodes_[mid].label = child.label.substr(0, m);
    child.label.erase(0, m);
    nodes_[mid].children.push_back({uint8_t(child.label[0]), c});
    for (auto& e : nodes_[cur].children) {
      if (e.second == c) e.second = mid;
    }
    cur = mid;
    i += m;
  }
}

}  // namespace flx::tagging
