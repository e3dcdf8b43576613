// The tagged prefix tree: a path-compressed binary trie over the bits of an address in which any
// node may carry any number of tags of one type T. It answers longest-prefix questions
// (FindDeepestTag: the tag of the most specific stored network that holds a key) and
// all-covering ones (FindTags: the tags of every stored network that holds it).
//
// One template over the tag type and the key width serves every instance; the instances are
// named in uint64_tree.h, string_tree.h, uint32_tree.h and bool_tree.h.
//
// Layout: the nodes live in one array addressed by index (index 0 means "no child", index 1 is
// the root, the /0 prefix); removed nodes go to a free list and are reused last-freed first. All
// tags of the tree live in one hash map keyed by node index * 2^32 + position, a node's tag count
// in the node. The array grows ahead of an insertion (capacity (old + 1) * 2 once free slots plus
// capacity fall below length + 10), so an insertion never moves it midway.
//
// Invariants, kept by every operation: a node's full prefix is the concatenation of the prefix
// bits from the root's child down to it, never wider than the key; a child hangs on the side its
// first prefix bit names (Left for 0, Right for 1); every node but the root has a tag or exactly
// two children; freed nodes are unreachable. CheckInvariants() verifies them.
//
// No lock: lookups (const) only read and may run together; Set, Add and Delete need the tree to
// themselves. The trees return no error values: the checks that guard the invariants are fatal
// (they cannot fire for keys within the width).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "prefix/address.h"
#include "prefix/tag_map.h"

namespace flx::prefix {

namespace detail {
// Prints the message to standard error and aborts: a broken tree invariant.
[[noreturn]] void treeFatal(const std::string& message);
}  // namespace detail

// A node of an IPv4 tree (16 bytes, four to a cache line).
struct treeNodeV4 {
  uint32_t Left = 0;    // child whose own prefix begins with a 0 bit; 0 = none
  uint32_t Right = 0;   // child whose own prefix begins with a 1 bit; 0 = none
  uint32_t prefix = 0;  // bits this node adds to its parent's path, first bit most significant
  uint32_t prefixLength : 8 = 0;  // 0 for the root only
  uint32_t TagCount : 24 = 0;

  using Key = IPv4Address;
  // The most tags one node holds; Set and Add refuse more (count unchanged).
  static constexpr int32_t kMaxTags = (1 << 24) - 1;

  // Leading bits shared by key and prefix, capped at both lengths.
  uint32_t MatchCount(const IPv4Address& key) const {
    // The low marker bit makes the count 32 for equal words without a test for zero.
    uint64_t x = (static_cast<uint64_t>(prefix ^ key.Address) << 32) | 0x80000000u;
    uint32_t m = static_cast<uint32_t>(std::countl_zero(x));
    uint32_t cap = prefixLength < key.Length ? prefixLength : static_cast<uint32_t>(key.Length);
    return m < cap ? m : cap;
  }
  // Whether this (non-root) node's whole prefix begins the key: MatchCount reaching
  // prefixLength, decided without counting bits.
  bool Covers(const IPv4Address& key) const {
    return key.Length >= prefixLength && ((prefix ^ key.Address) >> (32 - prefixLength)) == 0;
  }
  void ShiftPrefix(uint32_t n) {
    prefix = n < 32 ? prefix << n : 0;
    prefixLength -= n;
  }
  bool IsLeftBitSet() const { return (prefix & 0x80000000u) != 0; }
  // Left for false, Right for true, without a branch.
  uint32_t Child(bool right) const { return Left ^ ((Left ^ Right) & (0u - right)); }
  // This node's prefix becomes left's prefix followed by right's.
  void MergeFromNodes(const treeNodeV4& left, const treeNodeV4& right) {
    Merged32 m = MergePrefixes32(left.prefix, left.prefixLength, right.prefix, right.prefixLength);
    prefix = m.bits;
    prefixLength = static_cast<uint32_t>(m.length);
  }
  void setPrefix(const IPv4Address& key, uint32_t length) {
    prefix = key.Address;
    prefixLength = length;
  }
  // The full key of a prefix made of path bits and this node's prefix (for walks).
  static IPv4Address join(const IPv4Address& path, const treeNodeV4& n) {
    Merged32 m = MergePrefixes32(path.Address, path.Length, n.prefix, n.prefixLength);
    return IPv4Address{m.bits, m.length};
  }
};

// A node of an IPv6 tree (32 bytes): the prefix in two 64-bit words, prefixLeft the first 64 bits.
struct treeNodeV6 {
  uint32_t Left = 0;
  uint32_t Right = 0;
  uint64_t prefixLeft = 0;
  uint64_t prefixRight = 0;
  uint32_t prefixLength = 0;
  int32_t TagCount = 0;

  using Key = IPv6Address;
  static constexpr int32_t kMaxTags = 0x7fffffff;

  uint32_t MatchCount(const IPv6Address& key) const {
    uint64_t xl = prefixLeft ^ key.Left;
    uint64_t xr = prefixRight ^ key.Right;
    uint32_t ml = static_cast<uint32_t>(std::countl_zero(xl));
    uint32_t mr = 64u + static_cast<uint32_t>(std::countl_zero(xr));
    uint32_t m = xl != 0 ? ml : mr;
    uint32_t cap = prefixLength < key.Length ? prefixLength : static_cast<uint32_t>(key.Length);
    return m < cap ? m : cap;
  }
  bool Covers(const IPv6Address& key) const {
    unsigned __int128 x =
        (static_cast<unsigned __int128>(prefixLeft ^ key.Left) << 64) | (prefixRight ^ key.Right);
    return key.Length >= prefixLength && (x >> (128 - prefixLength)) == 0;
  }
  void ShiftPrefix(uint32_t n) {
    U128 s = ShiftLeftIPv6(prefixLeft, prefixRight, n);
    prefixLeft = s.left;
    prefixRight = s.right;
    prefixLength -= n;
  }
  bool IsLeftBitSet() const { return (prefixLeft & 0x8000000000000000ull) != 0; }
  uint32_t Child(bool right) const { return Left ^ ((Left ^ Right) & (0u - right)); }
  void MergeFromNodes(const treeNodeV6& left, const treeNodeV6& right) {
    Merged64 m = MergePrefixes64(left.prefixLeft, left.prefixRight, left.prefixLength,
                                 right.prefixLeft, right.prefixRight, right.prefixLength);
    prefixLeft = m.left;
    prefixRight = m.right;
    prefixLength = static_cast<uint32_t>(m.length);
  }
  void setPrefix(const IPv6Address& key, uint32_t length) {
    prefixLeft = key.Left;
    prefixRight = key.Right;
    prefixLength = length;
  }
  static IPv6Address join(const IPv6Address& path, const treeNodeV6& n) {
    Merged64 m = MergePrefixes64(path.Left, path.Right, path.Length, n.prefixLeft, n.prefixRight,
                                 n.prefixLength);
    return IPv6Address{m.left, m.right, m.length};
  }
};

template <typename T, typename Node>
class Tree {
 public:
  using Key = typename Node::Key;
  using Tag = T;
  // (an existing tag, the given tag) -> whether they match. Add refuses a tag that matches one
  // the node holds; Delete removes the tags that match the given value.
  using MatchesFunc = std::function<bool(const T&, const T&)>;
  // (a tag) -> whether FindTagsWithFilter returns it.
  using FilterFunc = std::function<bool(const T&)>;

  // Whether the node's tag count grew, and its count afterwards.
  struct AddResult {
    bool increased = false;
    int count = 0;
    friend bool operator==(const AddResult&, const AddResult&) = default;
  };

  // The empty tree: node array of length 2 and capacity 2, no free index, no tag.
  Tree() {
    nodes_.reserve(2);
    nodes_.resize(2);
  }
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;
  Tree(const Tree&) = delete;  // Clone() copies
  Tree& operator=(const Tree&) = delete;

  // The key's node holds tag as its first tag (replaced when present); its other tags stay.
  AddResult Set(Key key, T tag) { return add(key, std::move(tag), nullptr, true); }

  // Appends tag to the key's node unless matcher (when given) pairs it with a tag already there.
  AddResult Add(Key key, T tag, const MatchesFunc& matcher = nullptr) {
    return add(key, std::move(tag), matcher ? &matcher : nullptr, false);
  }

  // The tags of every node that covers key, least specific first (the root's first), each node's
  // tags in position order.
  std::vector<T> FindTags(Key key) const {
    std::vector<T> out;
    FindTagsInto(key, out);
    return out;
  }
  // FindTags appending to out (which keeps its earlier contents): no allocation once out has room.
  void FindTagsInto(Key key, std::vector<T>& out) const {
    walk(key, [&](uint32_t idx) { appendTags(idx, out, nullptr); });
  }
  // fn(tag) for each tag FindTags would return, in the same order; allocates nothing.
  template <typename F>
  void ForEachTag(Key key, F&& fn) const {
    walk(key, [&](uint32_t idx) {
      const int32_t count = static_cast<int32_t>(nodes_[idx].TagCount);
      for (int32_t i = 0; i < count; i++) {
        if (const T* t = tags_.find(tagKey(idx, i))) fn(*t);
      }
    });
  }
  // FindTags keeping the tags for which filter returns true; no filter: FindTags.
  std::vector<T> FindTagsWithFilter(Key key, const FilterFunc& filter) const {
    std::vector<T> out;
    walk(key, [&](uint32_t idx) { appendTags(idx, out, filter ? &filter : nullptr); });
    return out;
  }

  // The first tag of the deepest covering node that has tags (the root counts); none when no
  // covering node has one. Allocates nothing for trivially copyable tags.
  std::optional<T> FindDeepestTag(Key key) const {
    const T* t = FindDeepestTagRef(key);
    if (t == nullptr) return std::nullopt;
    return *t;
  }
  // The same tag in place: valid until the tree is next changed. Never allocates.
  const T* FindDeepestTagRef(Key key) const {
    uint32_t idx = deepestTagged(key);
    return idx == 0 ? nullptr : tags_.find(tagKey(idx, 0));
  }
  // FindDeepestTagRef of many keys: out[i] for keys[i] (out at least as long as keys). The walks
  // of up to 16 keys advance together, each fetching its next node ahead, so the memory reads of
  // different keys overlap: on a tree far larger than the cache several times the rate of one
  // key at a time. Never allocates.
  void FindDeepestTagRefs(std::span<const Key> keys, std::span<const T*> out) const;

  // All tags of that node, in position order.
  std::optional<std::vector<T>> FindDeepestTags(Key key) const {
    uint32_t idx = deepestTagged(key);
    if (idx == 0) return std::nullopt;
    return tagsForNode(idx);
  }

  // Removes, from the node whose full prefix is exactly key, every tag for which
  // matcher(tag, value) is true, then repairs the shape. Returns the number removed; 0 for a key
  // that is not a stored prefix, an untagged branching node, or no matcher. Kept tags are added
  // back through the same matcher, so kept tags it pairs with each other collapse into one.
  int Delete(Key key, const MatchesFunc& matcher, const T& value);

  // A deep copy (node array of the same length and capacity, free list, every tag).
  Tree Clone() const {
    Tree t;
    t.nodes_.clear();
    t.nodes_.reserve(nodes_.capacity());
    t.nodes_.assign(nodes_.begin(), nodes_.end());
    t.availableIndexes_.reserve(availableIndexes_.capacity());
    t.availableIndexes_.assign(availableIndexes_.begin(), availableIndexes_.end());
    t.tags_ = tags_;
    return t;
  }

  // Calls fn(full prefix key, tags in position order) for every node that has tags, the root
  // first, then depth first, 0 side before 1 side (so in address order, shorter prefixes first).
  template <typename F>
  void ForEachPrefix(F&& fn) const;

  // Introspection, for tests and benchmarks.
  std::size_t NodesLength() const { return nodes_.size(); }  // index 0 and the root included
  // The node array as it stands (index 0 unused, 1 the root; freed entries hold stale values).
  std::span<const Node> Nodes() const { return nodes_; }
  std::size_t NodesCapacity() const { return nodes_.capacity(); }
  std::size_t FreeCount() const { return availableIndexes_.size(); }
  std::size_t TagEntries() const { return tags_.size(); }
  // Bytes held by the node array, the free list and the tag map (not counting heap data that
  // tags themselves own, such as long strings).
  std::size_t MemoryBytes() const {
    return nodes_.capacity() * sizeof(Node) + availableIndexes_.capacity() * sizeof(uint32_t) +
           tags_.bytes();
  }
  // Empty when every invariant holds; else the first violation found.
  std::string CheckInvariants() const;

 private:
  int countOf(uint32_t idx) const { return static_cast<int>(nodes_[idx].TagCount); }

  static uint64_t tagKey(uint32_t idx, int32_t pos) {
    return (static_cast<uint64_t>(idx) << 32) | static_cast<uint32_t>(pos);
  }

  // Calls visit(index) for each node that covers key, the root first. The loop's exits are
  // taken once per walk; the side taken at each node is chosen without a branch.
  template <typename F>
  void walk(Key key, F&& visit) const {
    visit(1u);
    if (key.Length == 0) return;
    const Node* n = &nodes_[1];
    uint32_t cur = n->Child(key.IsLeftBitSet());
    while (cur != 0) {
      n = &nodes_[cur];
      if (!n->Covers(key)) return;
      visit(cur);
      if (key.Length == n->prefixLength) return;
      key.ShiftLeft(n->prefixLength);
      cur = n->Child(key.IsLeftBitSet());
    }
  }

  uint32_t deepestTagged(Key key) const {
    uint32_t found = 0;
    walk(key, [&](uint32_t idx) { found = nodes_[idx].TagCount > 0 ? idx : found; });
    return found;
  }

  void appendTags(uint32_t idx, std::vector<T>& out, const FilterFunc* filter) const {
    int32_t count = nodes_[idx].TagCount;
    for (int32_t i = 0; i < count; i++) {
      const T* t = tags_.find(tagKey(idx, i));
      if (t == nullptr) continue;  // cannot happen while the invariants hold
      if (filter == nullptr || (*filter)(*t)) out.push_back(*t);
    }
  }

  std::vector<T> tagsForNode(uint32_t idx) const {
    std::vector<T> out;
    if (idx != 0) appendTags(idx, out, nullptr);
    return out;
  }

  void grow() {
    if (availableIndexes_.size() + nodes_.capacity() < nodes_.size() + 10) {
      nodes_.reserve((nodes_.capacity() + 1) * 2);
    }
  }

  uint32_t newNode(const Key& key, uint32_t length) {
    uint32_t idx;
    if (!availableIndexes_.empty()) {
      idx = availableIndexes_.back();
      availableIndexes_.pop_back();
      nodes_[idx] = Node{};
    } else {
      idx = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    nodes_[idx].setPrefix(key, length);
    return idx;
  }

  bool addTag(T tag, uint32_t idx, const MatchesFunc* matcher, bool replaceFirst) {
    Node& n = nodes_[idx];
    if (!replaceFirst && static_cast<int32_t>(n.TagCount) >= Node::kMaxTags) return false;
    if (replaceFirst) {
      tags_.put(tagKey(idx, 0), std::move(tag));
      if (n.TagCount == 0) {
        n.TagCount = 1;
        return true;
      }
      return false;
    }
    if (matcher != nullptr) {
      for (int32_t i = 0; i < n.TagCount; i++) {
        const T* t = tags_.find(tagKey(idx, i));
        if (t != nullptr && (*matcher)(*t, tag)) return false;
      }
    }
    tags_.put(tagKey(idx, n.TagCount), std::move(tag));
    n.TagCount++;
    return true;
  }

  // In parent, the link that held old now holds repl.
  void relink(uint32_t parent, uint32_t old, uint32_t repl, const char* which) {
    Node& p = nodes_[parent];
    if (p.Left == old) {
      p.Left = repl;
    } else if (p.Right == old) {
      p.Right = repl;
    } else {
      detail::treeFatal(std::string("node isn't left or right parent - should be impossible! ") +
                        which);
    }
  }

  AddResult add(Key key, T tag, const MatchesFunc* matcher, bool replaceFirst);

  void moveTags(uint32_t from, uint32_t to) {
    int32_t count = nodes_[from].TagCount;
    int32_t base = nodes_[to].TagCount;
    for (int32_t i = 0; i < count; i++) {
      T v{};
      if (tags_.erase(tagKey(from, i), &v)) tags_.put(tagKey(to, base + i), std::move(v));
    }
    nodes_[to].TagCount += count;
    nodes_[from].TagCount = 0;
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> availableIndexes_;
  detail::TagMap<T> tags_;
};

template <typename T, typename Node>
typename Tree<T, Node>::AddResult Tree<T, Node>::add(Key key, T tag, const MatchesFunc* matcher,
                                                     bool replaceFirst) {
  grow();
  if (key.Length == 0) {
    bool r = addTag(std::move(tag), 1, matcher, replaceFirst);
    return {r, countOf(1)};
  }
  uint32_t parent = 1;
  uint32_t cur = key.IsLeftBitSet() ? nodes_[1].Right : nodes_[1].Left;
  if (cur == 0) {
    uint32_t idx = newNode(key, static_cast<uint32_t>(key.Length));
    bool r = addTag(std::move(tag), idx, matcher, replaceFirst);
    if (key.IsLeftBitSet()) {
      nodes_[1].Right = idx;
    } else {
      nodes_[1].Left = idx;
    }
    return {r, countOf(idx)};
  }
  for (;;) {
    const Node& n = nodes_[cur];
    if (n.prefixLength == 0) detail::treeFatal("Reached a node with no prefix");
    uint32_t m = n.MatchCount(key);
    if (m == 0) {
      detail::treeFatal(
          "Should not have traversed to a node with no prefix match - node prefix length: " +
          std::to_string(static_cast<uint32_t>(n.prefixLength)) +
          "; address prefix length: " + std::to_string(key.Length));
    }
    if (key.Length == m) {
      if (n.prefixLength == m) {
        bool r = addTag(std::move(tag), cur, matcher, replaceFirst);
        return {r, countOf(cur)};
      }
      // The key ends inside this node's prefix: a new node above it.
      uint32_t idx = newNode(key, m);
      bool r = addTag(std::move(tag), idx, matcher, replaceFirst);
      nodes_[cur].ShiftPrefix(m);
      if (nodes_[cur].IsLeftBitSet()) {
        nodes_[idx].Right = cur;
      } else {
        nodes_[idx].Left = cur;
      }
      relink(parent, cur, idx, "(1)");
      return {r, countOf(idx)};
    }
    Key remembered = key;
    key.ShiftLeft(m);
    if (m < n.prefixLength) {
      // The key leaves this node's prefix in the middle: a common node with two children.
      uint32_t common = newNode(remembered, m);
      uint32_t leaf = newNode(key, static_cast<uint32_t>(key.Length));
      bool r = addTag(std::move(tag), leaf, matcher, replaceFirst);
      nodes_[cur].ShiftPrefix(m);
      if (nodes_[cur].IsLeftBitSet()) {
        nodes_[common].Right = cur;
        nodes_[common].Left = leaf;
      } else {
        nodes_[common].Left = cur;
        nodes_[common].Right = leaf;
      }
      relink(parent, cur, common, "(2)");
      return {r, countOf(leaf)};
    }
    uint32_t child = key.IsLeftBitSet() ? n.Right : n.Left;
    if (child == 0) {
      uint32_t leaf = newNode(key, static_cast<uint32_t>(key.Length));
      bool r = addTag(std::move(tag), leaf, matcher, replaceFirst);
      if (key.IsLeftBitSet()) {
        nodes_[cur].Right = leaf;
      } else {
        nodes_[cur].Left = leaf;
      }
      return {r, countOf(leaf)};
    }
    parent = cur;
    cur = child;
  }
}

template <typename T, typename Node>
void Tree<T, Node>::FindDeepestTagRefs(std::span<const Key> keys, std::span<const T*> out) const {
  constexpr std::size_t kLanes = 16;
  const Node* nodes = nodes_.data();
  const uint32_t rootFound = nodes[1].TagCount > 0 ? 1u : 0u;
  for (std::size_t base = 0; base < keys.size(); base += kLanes) {
    std::size_t lanes = keys.size() - base < kLanes ? keys.size() - base : kLanes;
    Key key[kLanes];
    uint32_t cur[kLanes];
    uint32_t found[kLanes];
    std::size_t live = 0;
    for (std::size_t i = 0; i < lanes; i++) {
      key[i] = keys[base + i];
      found[i] = rootFound;
      cur[i] = key[i].Length == 0 ? 0u : nodes[1].Child(key[i].IsLeftBitSet());
      if (cur[i] != 0) {
        __builtin_prefetch(&nodes[cur[i]]);
        live++;
      }
    }
    while (live > 0) {
      for (std::size_t i = 0; i < lanes; i++) {
        if (cur[i] == 0) continue;
        const Node& n = nodes[cur[i]];
        uint32_t next = 0;
        if (n.Covers(key[i])) {
          found[i] = n.TagCount > 0 ? cur[i] : found[i];
          if (key[i].Length != n.prefixLength) {
            key[i].ShiftLeft(n.prefixLength);
            next = n.Child(key[i].IsLeftBitSet());
          }
        }
        cur[i] = next;
        if (next != 0) {
          __builtin_prefetch(&nodes[next]);
        } else {
          live--;
        }
      }
    }
    for (std::size_t i = 0; i < lanes; i++) {
      if (found[i] != 0) tags_.prefetch(tagKey(found[i], 0));
    }
    for (std::size_t i = 0; i < lanes; i++) {
      out[base + i] = found[i] == 0 ? nullptr : tags_.find(tagKey(found[i], 0));
    }
  }
}

template <typename T, typename Node>
int Tree<T, Node>::Delete(Key key, const MatchesFunc& matcher, const T& value) {
  if (!matcher) return 0;
  uint32_t parent = 0;
  uint32_t cur = 1;
  if (key.Length > 0) {
    parent = 1;
    cur = key.IsLeftBitSet() ? nodes_[1].Right : nodes_[1].Left;
    for (;;) {
      if (cur == 0) return 0;
      const Node& n = nodes_[cur];
      uint32_t m = n.MatchCount(key);
      if (m < n.prefixLength) return 0;
      if (key.Length == m) break;
      key.ShiftLeft(m);
      parent = cur;
      cur = key.IsLeftBitSet() ? n.Right : n.Left;
    }
  }
  if (nodes_[cur].TagCount == 0) return 0;

  // Take the node's tags out, then add back those the matcher keeps.
  int32_t count = nodes_[cur].TagCount;
  std::vector<T> old;
  old.reserve(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    T v{};
    if (tags_.erase(tagKey(cur, i), &v)) old.push_back(std::move(v));
  }
  nodes_[cur].TagCount = 0;
  int deleted = 0;
  int kept = 0;
  for (std::size_t k = 0; k < old.size(); k++) {
    T t = std::move(old[k]);  // by value: std::vector<bool> hands out proxies
    if (matcher(t, value)) {
      deleted++;
    } else {
      kept++;
      addTag(std::move(t), cur, &matcher, false);
    }
  }
  if (kept > 0 || cur == 1) return deleted;

  Node& n = nodes_[cur];
  if (n.Left != 0 && n.Right != 0) return deleted;  // stays as an untagged branching node
  if (n.Left != 0 || n.Right != 0) {
    // One child: it takes the node's place, its prefix joined behind the node's.
    uint32_t child = n.Left != 0 ? n.Left : n.Right;
    Node& p = nodes_[parent];
    if (p.Left == cur) {
      p.Left = child;
    } else {
      p.Right = child;
    }
    Node merged = nodes_[child];
    merged.MergeFromNodes(n, nodes_[child]);
    nodes_[child] = merged;
  } else {
    Node& p = nodes_[parent];
    if (p.Left == cur) {
      p.Left = 0;
    } else {
      p.Right = 0;
    }
    uint32_t other = p.Left != 0 ? p.Left : p.Right;
    if (parent != 1 && p.TagCount == 0 && other != 0) {
      // The untagged parent is left with one child: it absorbs it.
      Node& c = nodes_[other];
      Node merged = p;
      merged.MergeFromNodes(p, c);
      merged.Left = c.Left;
      merged.Right = c.Right;
      nodes_[parent] = merged;
      moveTags(other, parent);
      availableIndexes_.push_back(other);
    }
  }
  nodes_[cur].Left = 0;
  nodes_[cur].Right = 0;
  availableIndexes_.push_back(cur);
  return deleted;
}

template <typename T, typename Node>
template <typename F>
void Tree<T, Node>::ForEachPrefix(F&& fn) const {
  struct Item {
    uint32_t idx;
    Key path;  // full prefix of the node
  };
  std::vector<Item> stack;
  stack.push_back({1, Key{}});
  std::vector<T> tags;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const Node& n = nodes_[it.idx];
    if (n.TagCount > 0) {
      tags.clear();
      appendTags(it.idx, tags, nullptr);
      fn(it.path, tags);
    }
    if (n.Right != 0) stack.push_back({n.Right, Node::join(it.path, nodes_[n.Right])});
    if (n.Left != 0) stack.push_back({n.Left, Node::join(it.path, nodes_[n.Left])});
  }
}

template <typename T, typename Node>
std::string Tree<T, Node>::CheckInvariants() const {
  if (nodes_.size() < 2) return "node array shorter than 2";
  if (nodes_[1].prefixLength != 0) return "root has a prefix";
  std::vector<uint8_t> state(nodes_.size(), 0);  // 1 reachable, 2 free
  for (uint32_t f : availableIndexes_) {
    if (f < 2 || f >= nodes_.size()) return "free index out of range: " + std::to_string(f);
    if (state[f] != 0) return "free index listed twice: " + std::to_string(f);
    state[f] = 2;
  }
  struct Item {
    uint32_t idx;
    std::size_t depth;  // full prefix length
  };
  std::vector<Item> stack{{1, 0}};
  std::size_t tagged = 0;
  std::size_t reachable = 0;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.idx >= nodes_.size()) return "child index out of range: " + std::to_string(it.idx);
    if (state[it.idx] == 2) return "freed node is reachable: " + std::to_string(it.idx);
    if (state[it.idx] == 1) return "node reached twice: " + std::to_string(it.idx);
    state[it.idx] = 1;
    reachable++;
    const Node& n = nodes_[it.idx];
    std::string at = " at node " + std::to_string(it.idx);
    if (static_cast<int64_t>(n.TagCount) < 0) return "negative tag count" + at;
    for (int32_t i = 0; i < n.TagCount; i++) {
      if (tags_.find(tagKey(it.idx, i)) == nullptr) return "missing tag" + at;
    }
    if (tags_.find(tagKey(it.idx, n.TagCount)) != nullptr) return "tag beyond the count" + at;
    tagged += static_cast<std::size_t>(n.TagCount);
    if (it.idx != 1) {
      if (n.prefixLength == 0) return "empty prefix" + at;
      if (n.TagCount == 0 && (n.Left == 0 || n.Right == 0)) {
        return "untagged node without two children" + at;
      }
    }
    if (it.depth > Key::kWidth) return "prefix wider than the key" + at;
    for (int side = 0; side < 2; side++) {
      uint32_t c = side == 0 ? n.Left : n.Right;
      if (c == 0) continue;
      if (c >= nodes_.size()) return "child index out of range" + at;
      if (nodes_[c].IsLeftBitSet() != (side == 1)) return "child on the wrong side" + at;
      stack.push_back({c, it.depth + nodes_[c].prefixLength});
    }
  }
  if (reachable + availableIndexes_.size() != nodes_.size() - 1) {
    return "nodes neither reachable nor free: " +
           std::to_string(nodes_.size() - 1 - reachable - availableIndexes_.size());
  }
  if (tagged != tags_.size()) {
    return "tag map holds " + std::to_string(tags_.size()) + " entries, nodes count " +
           std::to_string(tagged);
  }
  return "";
}

// The first tag of the deepest tagged network that holds an address given as bytes: its /32
// key in v4 when it has an IPv4 form (HasIPv4Form), else its /128 key in v6; any length but 4
// and 16 gives the zero IPv6 key of length 0, which only ::/0 holds. In place, never allocates.
template <typename T>
const T* FindDeepestTagOfAddress(const Tree<T, treeNodeV4>& v4, const Tree<T, treeNodeV6>& v6,
                                 std::span<const uint8_t> addr) {
  if (HasIPv4Form(addr)) return v4.FindDeepestTagRef(NewIPv4AddressFromBytes(addr, 32));
  return v6.FindDeepestTagRef(NewIPv6Address(addr, addr.size() == 16 ? 128 : 0));
}

// The names of the tree pair of one tag type, which each typed header gives as one name:
// `bool_tree::TreeV4`, `uint64_tree::NewTreeV6()` and so on.
template <typename T>
struct TypedTrees {
  using Tag = T;
  using TreeV4 = Tree<T, treeNodeV4>;
  using TreeV6 = Tree<T, treeNodeV6>;
  using MatchesFunc = typename TreeV4::MatchesFunc;
  using FilterFunc = typename TreeV4::FilterFunc;

  // Empty trees.
  static TreeV4 NewTreeV4() { return TreeV4(); }
  static TreeV6 NewTreeV6() { return TreeV6(); }
};

}  // namespace flx::prefix
