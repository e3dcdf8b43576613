// The Patricia trie: a path-compressed bitwise trie of IPv4 and IPv6 address prefixes with one
// opaque data pointer per node, reference-counted prefix records and a procedural interface of
// plain records and free functions. It is a structure of its own, apart from the tagged trees of
// tree.h (no name is shared). Its one user is the flow-tag matcher (flow_tag.h); nothing in the
// agent calls either of them.
//
// Bit numbering: bit i of an address is the bit of value 0x80 >> (i % 8) in byte i / 8, so bit 0
// is the most significant bit of the first byte. The family is not part of the key: the trie
// compares address bits only, so 10.0.0.0/8 and a00::/8 are one key.
//
// Invariants: a node with a prefix has `bit` equal to its prefix's `bitlen`; a glue node (no
// prefix) has two children and no data; a child's `bit` is greater than its parent's; every
// prefix below a node agrees with that node's prefix (for a glue node, with every other prefix of
// its subtree) on the first `bit` bits. They hold through the interface: prefixes longer than
// their family's width or than the trie's `maxbits` are refused with an error, and so is every
// other wrong use (a missing trie, prefix, node or callback). The checks that guard the
// invariants inside the operations stay fatal: they cannot fire through the interface.
//
// Ownership: a counted prefix (`ref_count` 1 or more) is released when its count drops to 0;
// the creators hand the caller's reference back as a `PrefixRef`, which drops it on destruction.
// Each node that holds a prefix holds a reference of its own. Data pointers belong to the
// caller: the trie stores them and hands them to a release callback only when clearing.
//
// No lock: searches only read; lookups, removals, clearing and destroying change the trie and
// must not overlap any other operation on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace flx::prefix::patricia {

inline constexpr int kFamilyIPv4 = 2;   // the platform's AF_INET
inline constexpr int kFamilyIPv6 = 10;  // the platform's AF_INET6
inline constexpr uint32_t kMaxBits = 128;
// The address part of a prefix text is shorter than this.
inline constexpr size_t kAddressTextLimit = 64;
// Room for the longest text form and its terminator ("ffff:...:255.255.255.255/128").
inline constexpr size_t kPrefixTextSize = 53;

// An address prefix. The address is kept as written, not masked to `bitlen`. Every record holds
// 16 address bytes; an IPv4 address is the first 4 of them, the rest 0.
struct prefix_t {
  uint16_t family = 0;  // kFamilyIPv4 or kFamilyIPv6
  uint16_t bitlen = 0;  // prefix length, at most the family's width
  // 0: the record belongs to whoever made it and these operations never release it;
  // 1 or more: a counted record on the heap, released when the count drops to 0.
  int32_t ref_count = 0;
  std::array<uint8_t, 16> add{};  // network byte order
};

// Drops one reference (Deref_Prefix) of a counted prefix.
struct PrefixDeref {
  void operator()(prefix_t* p) const;
};
// One counted reference to a prefix, dropped on destruction.
using PrefixRef = std::unique_ptr<prefix_t, PrefixDeref>;

// Fills `into` (count 0) or, without one, allocates a counted record (count 1). Family 10 copies
// 16 bytes of `dest`, family 2 copies 4. A negative `bitlen` stands for the family's width.
// Errors: another family, `dest` shorter than the family's address, `bitlen` beyond the width.
runtime::Result<prefix_t*> New_Prefix2(int family, std::span<const uint8_t> dest, int bitlen,
                                       prefix_t* into);
// New_Prefix2 without a record: a new counted prefix.
runtime::Result<PrefixRef> New_Prefix(int family, std::span<const uint8_t> dest, int bitlen);
// None gives none; a record of count 0 is copied into a new counted record; otherwise the count
// rises by one and the same record is returned.
PrefixRef Ref_Prefix(prefix_t* prefix);
// None is ignored; the count drops by one and the record is released at 0. A record that is not
// counted (count 0 or less) is an error and is left alone.
runtime::Error Deref_Prefix(prefix_t* prefix);
// The prefix's 16 address bytes, none for none.
const uint8_t* prefix_tochar(const prefix_t* prefix);
// 1 when the first `mask` bits of the two byte strings are equal, else 0; a mask longer than
// either string never matches.
int comp_with_mask(std::span<const uint8_t> addr, std::span<const uint8_t> dest, unsigned mask);

// Reads a prefix text: family 0 (IPv6 when the text holds ":" anywhere, else IPv4), 2 or 10.
// After the first "/" the length is read as strtol reads it in base 10 (leading blanks and a
// sign accepted, no digits read as 0); a length outside 0 to the width gives the width, and so
// does a text without "/". The address part (before the "/") must be shorter than 64 bytes.
// Errors: another family, an over-long address part, an address that does not parse.
runtime::Result<PrefixRef> ascii2prefix(int family, std::string_view text);
// Family 2: IPv4 text, parts of decimal digits (leading zeros read decimally), at most four,
// parts not written are 0 ("10" is 10.0.0.0): 1 on success, 0 on a malformed text, -1 when a
// part does not begin with a digit. Family 10: the platform's IPv6 conversion (1 or 0). Another
// family: -1 with errno EAFNOSUPPORT. A destination shorter than the family's address: -1.
int my_inet_pton(int af, std::string_view src, std::span<uint8_t> dst);

// The text form: "(Null)" for none; IPv4 "a.b.c.d", IPv6 the platform's text of the 16 bytes,
// each followed by "/len" when `with_len` is not 0. None for another family, a negative count or
// a length beyond the width (for IPv6 only when the length is printed).
std::optional<std::string> prefix_toa2x(const prefix_t* prefix, int with_len);
// prefix_toa2x without the length, into the caller's buffer (terminated); returns the buffer, or
// none when the text (and its terminator) does not fit or prefix_toa2x gives none.
const char* prefix_toa2(const prefix_t* prefix, std::span<char> buffer);
// prefix_toa2x without the length.
std::optional<std::string> prefix_toa(const prefix_t* prefix);

struct patricia_node_t {
  uint32_t bit = 0;              // the prefix's length; for a glue node, its first differing bit
  prefix_t* prefix = nullptr;    // the node's counted reference; none marks a glue node
  patricia_node_t* l = nullptr;  // prefixes whose bit number `bit` is 0
  patricia_node_t* r = nullptr;  // prefixes whose bit number `bit` is 1
  patricia_node_t* parent = nullptr;
  void* data = nullptr;  // the caller's; none on a new node and on every glue node
};

// One trie. Made by New_Patricia and released by Destroy_Patricia; the destructor clears what is
// left (without releasing data), so a trie also serves as a plain object.
struct patricia_tree_t {
  patricia_node_t* head = nullptr;
  uint32_t maxbits = 0;  // the longest prefix accepted; bits at or beyond it are never tested
  int32_t num_active_node = 0;  // nodes, glue nodes included

  patricia_tree_t() = default;
  patricia_tree_t(const patricia_tree_t&) = delete;
  patricia_tree_t& operator=(const patricia_tree_t&) = delete;
  ~patricia_tree_t();
};

// The release callback receives one node's data; the visit callback one node's prefix and data.
using release_fn_t = std::function<void(void* data)>;
using visit_fn_t = std::function<void(prefix_t* prefix, void* data)>;

// A new empty trie of prefixes up to `maxbits` (at most 128) bits.
runtime::Result<patricia_tree_t*> New_Patricia(int maxbits);
// The node that holds exactly this prefix, inserted when absent (the trie takes a reference of
// its own). The node's data is none when it is new or was a glue node, untouched otherwise.
runtime::Result<patricia_node_t*> patricia_lookup(patricia_tree_t* patricia, prefix_t* prefix);
// The node that holds exactly this prefix, or none.
runtime::Result<patricia_node_t*> patricia_search_exact(const patricia_tree_t* patricia,
                                                        const prefix_t* prefix);
// The node of the longest prefix that covers the given one, or none; with `inclusive` 0 only
// strictly shorter prefixes count.
runtime::Result<patricia_node_t*> patricia_search_best2(const patricia_tree_t* patricia,
                                                        const prefix_t* prefix, int inclusive);
runtime::Result<patricia_node_t*> patricia_search_best(const patricia_tree_t* patricia,
                                                       const prefix_t* prefix);
// Removes the node's prefix; its data is not released (the caller releases it first). A glue
// node, or a node of another trie, is an error.
runtime::Error patricia_remove(patricia_tree_t* patricia, patricia_node_t* node);
// Calls `visit` for every node with a prefix, in pre-order (node, left, right).
runtime::Error patricia_process(const patricia_tree_t* patricia, const visit_fn_t& visit);
// Calls `visit` for every node with a prefix in the node's subtree, in order (left, node,
// right); the number of calls.
runtime::Result<size_t> patricia_walk_inorder(patricia_node_t* node, const visit_fn_t& visit);
// Removes every node; for each with a prefix drops the trie's reference and, with a callback and
// data, calls it with the data. The trie is then empty and usable again.
runtime::Error Clear_Patricia(patricia_tree_t* patricia, const release_fn_t& release = {});
// Clear_Patricia, then releases a trie made by New_Patricia.
runtime::Error Destroy_Patricia(patricia_tree_t* patricia, const release_fn_t& release = {});

// Text shortcuts: the text is read by ascii2prefix with family 0 (its error is theirs).
runtime::Result<patricia_node_t*> make_and_lookup(patricia_tree_t* tree, std::string_view text);
runtime::Result<patricia_node_t*> try_search_exact(const patricia_tree_t* tree,
                                                   std::string_view text);
runtime::Result<patricia_node_t*> try_search_best(const patricia_tree_t* tree,
                                                  std::string_view text);
// try_search_exact, then patricia_remove of the node found (nothing when none is found).
runtime::Error lookup_then_remove(patricia_tree_t* tree, std::string_view text);

// Refusals (error results) since the process started, by kind: prefix texts (ascii2prefix, so
// also the text shortcuts), prefix records (New_Prefix2, New_Prefix, Deref_Prefix) and trie
// operations. Each kind is logged at warn level through the process logger as well, prefix
// "[FLX] (patricia) ": its first refusal at once, later ones at most once a minute with the
// number refused since the last line.
struct patricia_refusals_t {
  uint64_t texts = 0, prefixes = 0, trie = 0;
};
patricia_refusals_t patricia_refusals();
// For tests: the next refusal of each kind is logged at once (with the number since the last
// line of its kind).
void patricia_refusal_log_reset();

// Every invariant above and the node count, for tests: the first broken one, or no error.
runtime::Error patricia_check_invariants(const patricia_tree_t* patricia);

}  // namespace flx::prefix::patricia
