#include "prefix/patricia.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/format.h"
#include "runtime/logger.h"

namespace flx::prefix::patricia {
namespace {

using runtime::Errorf;

// A broken invariant of the trie: it cannot come from the interface, so it stops the process.
[[noreturn]] void broken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "patricia: internal error: %s failed at %s:%d\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}
#define PATRICIA_CHECK(cond) ((cond) ? (void)0 : broken(#cond, __FILE__, __LINE__))

// ---- Refusals ----
//
// Every refusal is logged as well as returned, through the process logger: the first of each
// kind at once, later ones at most once a minute a kind, with the number refused since the last
// line, so that a caller whose every record is refused (a search per flow) cannot flood the log.
// An operation that succeeds pays nothing for it.

constexpr std::string_view kLogPrefix = "[FLX] (patricia) ";
constexpr int64_t kRefusalLineInterval =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::minutes(1)).count();

struct RefusalLog {
  const char* what;
  std::atomic<uint64_t> total{0};      // since the start of the process
  std::atomic<uint64_t> unlogged{0};   // since the last line
  std::atomic<int64_t> quietUntil{0};  // steady-clock nanoseconds; no line before
};
RefusalLog gRefusals[3] = {{"a prefix text"}, {"a prefix"}, {"a trie operation"}};
enum Kind { kText = 0, kRecord = 1, kTrie = 2 };

runtime::Error refused(Kind kind, runtime::Error e) {
  RefusalLog& r = gRefusals[kind];
  r.total.fetch_add(1, std::memory_order_relaxed);
  r.unlogged.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t quiet = r.quietUntil.load(std::memory_order_relaxed);
  if (now < quiet || !r.quietUntil.compare_exchange_strong(quiet, now + kRefusalLineInterval,
                                                           std::memory_order_relaxed)) {
    return e;
  }
  const uint64_t n = r.unlogged.exchange(0, std::memory_order_relaxed);
  if (n <= 1) {
    runtime::DefaultLogger().Warnf(kLogPrefix, "Refused %s: %s", r.what, e.message());
  } else {
    runtime::DefaultLogger().Warnf(kLogPrefix, "Refused %s: %s (%d refused since the last line)",
                                   r.what, e.message(), n);
  }
  return e;
}

// Nodes noted or pending in a walk: one per bit position of a 128-bit key, plus one.
constexpr size_t kStackSlots = kMaxBits + 1;

int widthOf(int family) { return family == kFamilyIPv4 ? 32 : family == kFamilyIPv6 ? 128 : -1; }
size_t bytesOf(int family) { return family == kFamilyIPv4 ? 4 : 16; }

bool bitSet(const uint8_t* a, uint32_t i) { return (a[i >> 3] & (0x80u >> (i & 7))) != 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

patricia_node_t* newNode(uint32_t bit, prefix_t* prefix) {
  auto n = std::make_unique<patricia_node_t>();
  n->bit = bit;
  n->prefix = prefix;
  return n.release();
}
void freeNode(patricia_node_t* n) { std::unique_ptr<patricia_node_t> owned(n); }

// The trie's own reference is always counted, so dropping it cannot fail.
void dropRef(prefix_t* p) {
  PATRICIA_CHECK(p == nullptr || p->ref_count >= 1);
  Deref_Prefix(p).Ignore();  // counted, as checked above: cannot fail
}

// Whether the trie may take this prefix: a known family, a length within the family's width and
// the trie's maxbits.
runtime::Error checkKeyOf(const patricia_tree_t* t, const prefix_t* p, const char* op) {
  if (t == nullptr) return Errorf("%s: no trie", op);
  if (p == nullptr) return Errorf("%s: no prefix", op);
  int w = widthOf(p->family);
  if (w < 0) return Errorf("%s: unsupported address family %d", op, p->family);
  if (p->bitlen > w)
    return Errorf("%s: prefix length %d exceeds the family's %d bits", op, p->bitlen, w);
  if (p->bitlen > t->maxbits)
    return Errorf("%s: prefix length %d exceeds the trie's %d bits", op, p->bitlen, t->maxbits);
  if (p->ref_count < 0) return Errorf("%s: prefix with a negative count %d", op, p->ref_count);
  return {};
}
runtime::Error checkKey(const patricia_tree_t* t, const prefix_t* p, const char* op) {
  runtime::Error e = checkKeyOf(t, p, op);
  return e ? refused(kTrie, std::move(e)) : e;
}

// The first bit below `check` at which the addresses differ; `check` when none does.
uint32_t firstDifference(const uint8_t* a, const uint8_t* b, uint32_t check) {
  for (uint32_t i = 0; i * 8 < check; i++) {
    uint8_t x = a[i] ^ b[i];
    if (x != 0) return std::min(i * 8 + static_cast<uint32_t>(std::countl_zero(x)), check);
  }
  return check;
}

// `neu` takes `old`'s place under old's parent, or as the root.
void replaceNode(patricia_tree_t* t, patricia_node_t* old, patricia_node_t* neu) {
  patricia_node_t* parent = old->parent;
  if (neu != nullptr) neu->parent = parent;
  if (parent == nullptr) {
    PATRICIA_CHECK(t->head == old);
    t->head = neu;
  } else if (parent->r == old) {
    parent->r = neu;
  } else {
    PATRICIA_CHECK(parent->l == old);
    parent->l = neu;
  }
}

// strtol's reading of a length in base 10: leading white space, a sign, digits up to the first
// other character; no digits read as 0. Values beyond any width saturate.
int64_t readLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && isDigit(s[i]); i++) v = std::min<int64_t>(v * 10 + (s[i] - '0'), 1 << 20);
  return negative ? -v : v;
}

int parseIPv4(std::string_view s, uint8_t* out) {
  uint8_t parts[4] = {};
  size_t i = 0;
  for (int part = 0;; part++) {
    if (part == 4) return 0;  // a fifth part
    if (i >= s.size() || !isDigit(s[i])) return -1;
    unsigned v = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > 255) return 0;
    }
    parts[part] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != '.') return 0;
    i++;
  }
  std::memcpy(out, parts, 4);
  return 1;
}

// Every node below `node` in pre-order (node, l, r), without recursion: pending r children wait
// on a fixed stack, one slot per bit position. A node's children are read before `fn` sees it,
// so `fn` may release it.
template <typename Fn>
void preorder(patricia_node_t* node, Fn&& fn) {
  patricia_node_t* pending[kStackSlots];
  size_t sp = 0;
  while (node != nullptr) {
    patricia_node_t* l = node->l;
    patricia_node_t* r = node->r;
    fn(node);
    if (l != nullptr) {
      if (r != nullptr) {
        PATRICIA_CHECK(sp < kStackSlots);
        pending[sp++] = r;
      }
      node = l;
    } else if (r != nullptr) {
      node = r;
    } else {
      node = sp > 0 ? pending[--sp] : nullptr;
    }
  }
}

}  // namespace

// ---- Prefix records ----

// A deleter has no one to tell; a refusal (an uncounted prefix) is logged by Deref_Prefix itself.
void PrefixDeref::operator()(prefix_t* p) const { Deref_Prefix(p).Ignore(); }

runtime::Result<prefix_t*> New_Prefix2(int family, std::span<const uint8_t> dest, int bitlen,
                                       prefix_t* into) {
  int w = widthOf(family);
  if (w < 0) return refused(kRecord, Errorf("unsupported address family %d", family));
  size_t n = bytesOf(family);
  if (dest.size() < n)
    return refused(kRecord, Errorf("%d address bytes given, %d needed", dest.size(), n));
  if (bitlen < 0) bitlen = w;
  if (bitlen > w)
    return refused(kRecord, Errorf("prefix length %d exceeds the family's %d bits", bitlen, w));
  prefix_t rec;
  rec.family = static_cast<uint16_t>(family);
  rec.bitlen = static_cast<uint16_t>(bitlen);
  std::memcpy(rec.add.data(), dest.data(), n);
  if (into != nullptr) {
    *into = rec;
    return into;
  }
  rec.ref_count = 1;
  return std::make_unique<prefix_t>(rec).release();
}

runtime::Result<PrefixRef> New_Prefix(int family, std::span<const uint8_t> dest, int bitlen) {
  auto p = New_Prefix2(family, dest, bitlen, nullptr);
  if (!p.ok()) return p.error();
  return PrefixRef(*p);
}

PrefixRef Ref_Prefix(prefix_t* prefix) {
  if (prefix == nullptr) return nullptr;
  if (prefix->ref_count <= 0) {
    // The maker's own record: the counted copy is independent of it.
    auto copy = std::make_unique<prefix_t>(*prefix);
    copy->ref_count = 1;
    return PrefixRef(copy.release());
  }
  prefix->ref_count++;
  return PrefixRef(prefix);
}

runtime::Error Deref_Prefix(prefix_t* prefix) {
  if (prefix == nullptr) return {};
  if (prefix->ref_count <= 0)
    return refused(kRecord,
                   Errorf("Deref_Prefix: prefix is not counted (count %d)", prefix->ref_count));
  if (--prefix->ref_count == 0) std::unique_ptr<prefix_t> owned(prefix);
  return {};
}

const uint8_t* prefix_tochar(const prefix_t* prefix) {
  return prefix == nullptr ? nullptr : prefix->add.data();
}

int comp_with_mask(std::span<const uint8_t> addr, std::span<const uint8_t> dest, unsigned mask) {
  if (mask > 8 * std::min(addr.size(), dest.size())) return 0;
  size_t whole = mask / 8;
  if (whole > 0 && std::memcmp(addr.data(), dest.data(), whole) != 0) return 0;
  unsigned rest = mask % 8;
  if (rest == 0) return 1;
  auto m = static_cast<uint8_t>(0xffu << (8 - rest));
  return ((addr[whole] ^ dest[whole]) & m) == 0 ? 1 : 0;
}

int my_inet_pton(int af, std::string_view src, std::span<uint8_t> dst) {
  if (af == kFamilyIPv4) {
    if (dst.size() < 4) return -1;
    return parseIPv4(src, dst.data());
  }
  if (af == kFamilyIPv6) {
    if (dst.size() < 16) return -1;
    // No IPv6 text is this long; a terminator inside the text is no part of an address.
    if (src.size() >= kAddressTextLimit || src.find('\0') != std::string_view::npos) return 0;
    char text[kAddressTextLimit];
    std::memcpy(text, src.data(), src.size());
    text[src.size()] = '\0';
    return inet_pton(AF_INET6, text, dst.data());
  }
  errno = EAFNOSUPPORT;
  return -1;
}

runtime::Result<PrefixRef> ascii2prefix(int family, std::string_view text) {
  if (text.data() == nullptr) return refused(kText, Errorf("no prefix text"));
  if (family == 0) family = text.find(':') != std::string_view::npos ? kFamilyIPv6 : kFamilyIPv4;
  int w = widthOf(family);
  if (w < 0) return refused(kText, Errorf("unsupported address family %d", family));
  std::string_view address = text;
  int bitlen = w;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    int64_t len = readLength(text.substr(slash + 1));
    bitlen = len >= 0 && len <= w ? static_cast<int>(len) : w;
  }
  if (address.size() >= kAddressTextLimit)
    return refused(kText, Errorf("address part of %d bytes is longer than %d", address.size(),
                                 kAddressTextLimit - 1));
  uint8_t bytes[16] = {};
  if (my_inet_pton(family, address, bytes) != 1)
    return refused(
        kText, Errorf("%q is not an %s address", address, family == kFamilyIPv4 ? "IPv4" : "IPv6"));
  return New_Prefix(family, bytes, bitlen);
}

std::optional<std::string> prefix_toa2x(const prefix_t* prefix, int with_len) {
  if (prefix == nullptr) return std::string("(Null)");
  if (prefix->ref_count < 0) return std::nullopt;
  char text[kPrefixTextSize + 16];
  int n;
  const uint8_t* a = prefix->add.data();
  if (prefix->family == kFamilyIPv4) {
    if (prefix->bitlen > 32) return std::nullopt;
    n = with_len ? std::snprintf(text, sizeof text, "%d.%d.%d.%d/%d", a[0], a[1], a[2], a[3],
                                 prefix->bitlen)
                 : std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  } else if (prefix->family == kFamilyIPv6) {
    if (with_len && prefix->bitlen > 128) return std::nullopt;
    if (inet_ntop(AF_INET6, a, text, 48) == nullptr) return std::nullopt;
    n = static_cast<int>(std::strlen(text));
    if (with_len) n += std::snprintf(text + n, sizeof text - n, "/%d", prefix->bitlen);
  } else {
    return std::nullopt;
  }
  return std::string(text, static_cast<size_t>(n));
}

const char* prefix_toa2(const prefix_t* prefix, std::span<char> buffer) {
  auto text = prefix_toa2x(prefix, 0);
  if (!text || text->size() >= buffer.size()) return nullptr;
  std::memcpy(buffer.data(), text->data(), text->size());
  buffer[text->size()] = '\0';
  return buffer.data();
}

std::optional<std::string> prefix_toa(const prefix_t* prefix) { return prefix_toa2x(prefix, 0); }

// ---- The trie ----

patricia_tree_t::~patricia_tree_t() { Clear_Patricia(this).Ignore(); }  // fails only for no trie

runtime::Result<patricia_tree_t*> New_Patricia(int maxbits) {
  if (maxbits < 0 || maxbits > static_cast<int>(kMaxBits))
    return refused(kTrie,
                   Errorf("New_Patricia: maxbits %d is not within 0 to %d", maxbits, kMaxBits));
  auto t = std::make_unique<patricia_tree_t>();
  t->maxbits = static_cast<uint32_t>(maxbits);
  return t.release();
}

runtime::Result<patricia_node_t*> patricia_lookup(patricia_tree_t* patricia, prefix_t* prefix) {
  if (auto e = checkKey(patricia, prefix, "patricia_lookup")) return e;
  const uint32_t maxbits = patricia->maxbits;
  const uint8_t* addr = prefix->add.data();
  const uint32_t bitlen = prefix->bitlen;

  if (patricia->head == nullptr) {
    patricia->head = newNode(bitlen, Ref_Prefix(prefix).release());
    patricia->num_active_node++;
    return patricia->head;
  }

  // Down to the first node with a prefix at least as long, or to the end of the address's path.
  patricia_node_t* node = patricia->head;
  while (node->bit < bitlen || node->prefix == nullptr) {
    patricia_node_t* next = node->bit < maxbits && bitSet(addr, node->bit) ? node->r : node->l;
    if (next == nullptr) break;
    node = next;
  }
  PATRICIA_CHECK(node->prefix != nullptr);  // a glue node has both children

  const uint8_t* test = node->prefix->add.data();
  uint32_t differ = firstDifference(addr, test, std::min(node->bit, bitlen));
  while (node->parent != nullptr && node->parent->bit >= differ) node = node->parent;

  if (differ == bitlen && node->bit == bitlen) {
    if (node->prefix != nullptr) return node;  // present
    PATRICIA_CHECK(node->data == nullptr);
    node->prefix = Ref_Prefix(prefix).release();  // a glue node becomes the prefix's node
    return node;
  }

  patricia_node_t* fresh = newNode(bitlen, Ref_Prefix(prefix).release());
  patricia->num_active_node++;

  if (differ == bitlen) {
    // The new prefix goes above `node`.
    PATRICIA_CHECK(node->bit > bitlen);
    if (bitlen < maxbits && bitSet(test, bitlen))
      fresh->r = node;
    else
      fresh->l = node;
    replaceNode(patricia, node, fresh);
    node->parent = fresh;
    return fresh;
  }

  const bool right = differ < maxbits && bitSet(addr, differ);
  if (node->bit == differ) {
    // Below `node`, on its empty side.
    patricia_node_t*& side = right ? node->r : node->l;
    PATRICIA_CHECK(side == nullptr);
    side = fresh;
    fresh->parent = node;
    return fresh;
  }

  // A glue node where the two part.
  PATRICIA_CHECK(node->bit > differ);
  patricia_node_t* glue = newNode(differ, nullptr);
  patricia->num_active_node++;
  replaceNode(patricia, node, glue);
  glue->r = right ? fresh : node;
  glue->l = right ? node : fresh;
  node->parent = glue;
  fresh->parent = glue;
  return fresh;
}

runtime::Result<patricia_node_t*> patricia_search_exact(const patricia_tree_t* patricia,
                                                        const prefix_t* prefix) {
  if (auto e = checkKey(patricia, prefix, "patricia_search_exact")) return e;
  const uint8_t* addr = prefix->add.data();
  const uint32_t bitlen = prefix->bitlen;
  patricia_node_t* node = patricia->head;
  while (node != nullptr && node->bit < bitlen) node = bitSet(addr, node->bit) ? node->r : node->l;
  if (node == nullptr || node->bit > bitlen || node->prefix == nullptr) return nullptr;
  PATRICIA_CHECK(node->bit == bitlen && node->prefix->bitlen == bitlen);
  return comp_with_mask(node->prefix->add, prefix->add, bitlen) ? node : nullptr;
}

runtime::Result<patricia_node_t*> patricia_search_best2(const patricia_tree_t* patricia,
                                                        const prefix_t* prefix, int inclusive) {
  if (auto e = checkKey(patricia, prefix, "patricia_search_best2")) return e;
  const uint8_t* addr = prefix->add.data();
  const uint32_t bitlen = prefix->bitlen;
  patricia_node_t* noted[kStackSlots];
  size_t count = 0;
  patricia_node_t* node = patricia->head;
  while (node != nullptr && node->bit < bitlen) {
    if (node->prefix != nullptr) {
      PATRICIA_CHECK(count < kStackSlots);
      noted[count++] = node;
    }
    node = bitSet(addr, node->bit) ? node->r : node->l;
  }
  if (inclusive && node != nullptr && node->prefix != nullptr) {
    PATRICIA_CHECK(count < kStackSlots);
    noted[count++] = node;
  }
  while (count > 0) {
    patricia_node_t* n = noted[--count];
    if (n->prefix->bitlen <= bitlen &&
        comp_with_mask(n->prefix->add, prefix->add, n->prefix->bitlen))
      return n;
  }
  return nullptr;
}

runtime::Result<patricia_node_t*> patricia_search_best(const patricia_tree_t* patricia,
                                                       const prefix_t* prefix) {
  return patricia_search_best2(patricia, prefix, 1);
}

runtime::Error patricia_remove(patricia_tree_t* patricia, patricia_node_t* node) {
  if (patricia == nullptr) return refused(kTrie, Errorf("patricia_remove: no trie"));
  if (node == nullptr) return refused(kTrie, Errorf("patricia_remove: no node"));
  if (node->prefix == nullptr)
    return refused(kTrie, Errorf("patricia_remove: a glue node holds no prefix"));
  const patricia_node_t* top = node;
  for (size_t up = 0; top->parent != nullptr && up <= kStackSlots; up++) top = top->parent;
  if (top != patricia->head)
    return refused(kTrie, Errorf("patricia_remove: the node is not in this trie"));

  if (node->l != nullptr && node->r != nullptr) {
    // Still needed where its subtrees part: it becomes a glue node.
    dropRef(node->prefix);
    node->prefix = nullptr;
    node->data = nullptr;
    return {};
  }

  if (node->l == nullptr && node->r == nullptr) {
    patricia_node_t* parent = node->parent;
    replaceNode(patricia, node, nullptr);
    dropRef(node->prefix);
    freeNode(node);
    patricia->num_active_node--;
    if (parent == nullptr || parent->prefix != nullptr) return {};
    // A glue node left with one child: the child takes its place.
    PATRICIA_CHECK(parent->data == nullptr);
    patricia_node_t* child = parent->l != nullptr ? parent->l : parent->r;
    PATRICIA_CHECK(child != nullptr);
    replaceNode(patricia, parent, child);
    freeNode(parent);
    patricia->num_active_node--;
    return {};
  }

  patricia_node_t* child = node->l != nullptr ? node->l : node->r;
  replaceNode(patricia, node, child);
  dropRef(node->prefix);
  freeNode(node);
  patricia->num_active_node--;
  return {};
}

runtime::Error patricia_process(const patricia_tree_t* patricia, const visit_fn_t& visit) {
  if (patricia == nullptr) return refused(kTrie, Errorf("patricia_process: no trie"));
  if (!visit) return refused(kTrie, Errorf("patricia_process: no callback"));
  preorder(patricia->head, [&](patricia_node_t* node) {
    if (node->prefix != nullptr) visit(node->prefix, node->data);
  });
  return {};
}

namespace {
size_t walkInorder(patricia_node_t* node, const visit_fn_t& visit) {
  size_t calls = 0;
  for (; node != nullptr; node = node->r) {
    if (node->l != nullptr) calls += walkInorder(node->l, visit);
    if (node->prefix != nullptr) {
      visit(node->prefix, node->data);
      calls++;
    }
  }
  return calls;
}
}  // namespace

runtime::Result<size_t> patricia_walk_inorder(patricia_node_t* node, const visit_fn_t& visit) {
  if (node == nullptr) return refused(kTrie, Errorf("patricia_walk_inorder: no node"));
  if (!visit) return refused(kTrie, Errorf("patricia_walk_inorder: no callback"));
  return walkInorder(node, visit);
}

runtime::Error Clear_Patricia(patricia_tree_t* patricia, const release_fn_t& release) {
  if (patricia == nullptr) return refused(kTrie, Errorf("Clear_Patricia: no trie"));
  preorder(patricia->head, [&](patricia_node_t* node) {
    if (node->prefix != nullptr) {
      dropRef(node->prefix);
      if (release && node->data != nullptr) release(node->data);
    } else {
      PATRICIA_CHECK(node->data == nullptr);
    }
    freeNode(node);
    patricia->num_active_node--;
  });
  PATRICIA_CHECK(patricia->num_active_node == 0);
  patricia->head = nullptr;
  return {};
}

runtime::Error Destroy_Patricia(patricia_tree_t* patricia, const release_fn_t& release) {
  if (auto e = Clear_Patricia(patricia, release)) return e;
  std::unique_ptr<patricia_tree_t> owned(patricia);
  return {};
}

// ---- Text shortcuts ----

runtime::Result<patricia_node_t*> make_and_lookup(patricia_tree_t* tree, std::string_view text) {
  auto prefix = ascii2prefix(0, text);
  if (!prefix.ok()) return prefix.error();
  return patricia_lookup(tree, prefix->get());
}

runtime::Result<patricia_node_t*> try_search_exact(const patricia_tree_t* tree,
                                                   std::string_view text) {
  auto prefix = ascii2prefix(0, text);
  if (!prefix.ok()) return prefix.error();
  return patricia_search_exact(tree, prefix->get());
}

runtime::Result<patricia_node_t*> try_search_best(const patricia_tree_t* tree,
                                                  std::string_view text) {
  auto prefix = ascii2prefix(0, text);
  if (!prefix.ok()) return prefix.error();
  return patricia_search_best(tree, prefix->get());
}

runtime::Error lookup_then_remove(patricia_tree_t* tree, std::string_view text) {
  auto node = try_search_exact(tree, text);
  if (!node.ok()) return node.error();
  if (*node == nullptr) return {};
  return patricia_remove(tree, *node);
}

// ---- Refusals ----

patricia_refusals_t patricia_refusals() {
  patricia_refusals_t r;
  r.texts = gRefusals[kText].total.load(std::memory_order_relaxed);
  r.prefixes = gRefusals[kRecord].total.load(std::memory_order_relaxed);
  r.trie = gRefusals[kTrie].total.load(std::memory_order_relaxed);
  return r;
}

void patricia_refusal_log_reset() {
  for (RefusalLog& r : gRefusals) r.quietUntil.store(0, std::memory_order_relaxed);
}

// ---- Invariants, for tests ----

namespace {

struct InvariantWalk {
  const patricia_tree_t* tree = nullptr;
  int32_t nodes = 0;
  struct Step {
    const patricia_node_t* node;
    const prefix_t* some;  // a prefix of the node's subtree
    bool right;            // the walk went on to the node's r
  };
  std::vector<Step> path;  // the ancestors of the node being checked

  // Some prefix of the subtree (a glue node has two children, so one exists).
  static const prefix_t* anyPrefix(const patricia_node_t* n) {
    while (n->prefix == nullptr) n = n->l != nullptr ? n->l : n->r;
    return n->prefix;
  }

  runtime::Error check(const patricia_node_t* n) {
    nodes++;
    if (nodes > tree->num_active_node) return Errorf("more nodes than the count %d", nodes);
    if (n->prefix != nullptr) {
      const prefix_t* p = n->prefix;
      if (p->ref_count < 1) return Errorf("node %d holds an uncounted prefix", n->bit);
      if (p->bitlen != n->bit)
        return Errorf("node bit %d holds a prefix of length %d", n->bit, p->bitlen);
      if (p->bitlen > tree->maxbits) return Errorf("prefix length %d beyond maxbits", p->bitlen);
      for (const Step& a : path) {
        if (!comp_with_mask(a.some->add, p->add, a.node->bit))
          return Errorf("prefix /%d disagrees with its ancestor at bit %d", p->bitlen, a.node->bit);
        if (a.node->bit < tree->maxbits && bitSet(p->add.data(), a.node->bit) != a.right)
          return Errorf("prefix /%d on the wrong side of bit %d", p->bitlen, a.node->bit);
      }
    } else {
      if (n->data != nullptr) return Errorf("glue node %d holds data", n->bit);
      if (n->l == nullptr || n->r == nullptr)
        return Errorf("glue node %d has fewer than two children", n->bit);
    }
    const prefix_t* some = anyPrefix(n);
    for (bool right : {false, true}) {
      const patricia_node_t* c = right ? n->r : n->l;
      if (c == nullptr) continue;
      if (c->parent != n) return Errorf("child of node %d does not name it as parent", n->bit);
      if (c->bit <= n->bit) return Errorf("child bit %d not above parent's %d", c->bit, n->bit);
      path.push_back(Step{n, some, right});
      auto e = check(c);
      path.pop_back();
      if (e) return e;
    }
    return {};
  }
};

}  // namespace

runtime::Error patricia_check_invariants(const patricia_tree_t* patricia) {
  if (patricia == nullptr) return Errorf("no trie");
  InvariantWalk walk;
  walk.tree = patricia;
  if (patricia->head != nullptr) {
    if (patricia->head->parent != nullptr) return Errorf("the root has a parent");
    if (auto e = walk.check(patricia->head)) return e;
  }
  if (walk.nodes != patricia->num_active_node)
    return Errorf("%d nodes, count %d", walk.nodes, patricia->num_active_node);
  return {};
}

}  // namespace flx::prefix::patricia
