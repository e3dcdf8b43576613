// The flow-tag matcher: flow tags (a value text and the conditions under which it applies) hung
// in chains on the nodes of a Patricia trie (patricia.h) keyed by address prefix. A longest-prefix
// lookup of a flow's address finds the chain of the most specific covering prefix, and check_tag
// filters that chain by the flow's other attributes into a blank-separated list of tag values.
// Beside it: a prefix-to-AS table loaded from a text file into such a trie, IPv4 address ranges
// and a string-array record. Nothing in the agent calls any of it.
//
// Messages go to standard output and error as the matcher's callers expect them: a pattern that
// does not compile ("could not compile regex ..."), a key that does not parse ("couldn't make node
// for prefix [...]"), the AS table's lines ("couldn't make asn node ...", "loaded %d asn
// records").
//
// No lock: check_tag and the lookups only read; making, loading and closing change the tags and
// the trie and must not overlap other use of them.
#pragma once

#include <regex.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prefix/patricia.h"
#include "runtime/result.h"

namespace flx::prefix::patricia {

// The longest text a tag check returns.
inline constexpr size_t MAX_DEC = 1092;

struct net_interface_t {
  std::vector<uint32_t> ints;
  size_t num_ints() const { return ints.size(); }
};
struct net_interface64_t {
  std::vector<uint64_t> ints;
  size_t num_ints() const { return ints.size(); }
};
// A network as an address and a bit mask (not a length: any bit pattern works), both in network
// byte order.
struct v4_cidr_t {
  std::array<uint8_t, 4> ip{};
  std::array<uint8_t, 4> mask{};
};
struct v6_cidr_t {
  std::array<uint8_t, 16> ip{};
  std::array<uint8_t, 16> mask{};
};
struct v4_cidr_ary_t {
  std::vector<v4_cidr_t> cidrs;
  size_t num_cidrs() const { return cidrs.size(); }
};
struct v6_cidr_ary_t {
  std::vector<v6_cidr_t> cidrs;
  size_t num_cidrs() const { return cidrs.size(); }
};
// An inclusive range of IPv4 addresses in host byte order.
struct net_mask_t {
  uint32_t lower = 0;
  uint32_t upper = 0;
};
// Text pointers and their sizes, filled by its caller; the record owns neither the texts nor
// anything else but its two arrays.
struct strary_t {
  std::vector<const char*> v;
  std::vector<size_t> s;
  int64_t n = 0;
};

// One compiled POSIX extended pattern (without sub-match reporting).
class compiled_regex_t {
 public:
  // The pattern compiled, or the platform's error text.
  static runtime::Result<compiled_regex_t> Compile(const std::string& pattern);
  // Whether the pattern matches anywhere in the text.
  bool Matches(std::string_view text) const;

 private:
  compiled_regex_t() = default;
  struct Free {
    void operator()(regex_t* r) const;
  };
  std::unique_ptr<regex_t, Free> re_;
};

// One flow tag and one link of a tag chain. A list that is none sets no condition; a tag never
// holds an empty list. A tag owns its value, lists, patterns and the rest of its chain.
struct flow_tag_t {
  uint16_t tcp_flags = 0;  // 0 sets no condition
  std::unique_ptr<net_interface_t> protos;
  std::unique_ptr<net_interface_t> ports;
  std::unique_ptr<net_interface_t> interfaces;
  std::unique_ptr<net_interface_t> asns;
  std::unique_ptr<net_interface_t> nexthop_asns;
  std::string value;  // reported when the tag matches
  std::vector<compiled_regex_t> bgp_aspath;
  std::vector<compiled_regex_t> bgp_community;
  std::unique_ptr<net_interface64_t> macs;
  std::unique_ptr<net_interface_t> countries;
  std::unique_ptr<v4_cidr_ary_t> v4cidrs;
  std::unique_ptr<v6_cidr_ary_t> v6cidrs;
  std::unique_ptr<flow_tag_t> next;

  size_t bgp_aspath_count() const { return bgp_aspath.size(); }
  size_t bgp_community_count() const { return bgp_community.size(); }

  flow_tag_t() = default;
  flow_tag_t(const flow_tag_t&) = delete;
  flow_tag_t& operator=(const flow_tag_t&) = delete;
  ~flow_tag_t();  // releases the rest of the chain one link at a time
};

// ---- Tags and tag trees ----

// A tag is made by new_flow_tag, at the end: it is built of the parts declared below.
// Releases every tag of the chain (none is ignored).
void free_flow_tag(flow_tag_t* tag);
// Hangs the tag (or chain) on the node of `key` (make_and_lookup): the node's chain when it has
// none, else appended at its end; returns 1 and the tree owns the tag. A key that does not parse
// (or a missing tree) is reported on standard output and gives 0, and so does no tag; the tag
// stays the caller's.
int load_flow_tag(std::string_view key, std::unique_ptr<flow_tag_t>& tag, patricia_tree_t* tree);
// The node of the longest prefix that covers the address (an inclusive best search of the full
// length), or none; the node's data is its chain (or AS text).
runtime::Result<patricia_node_t*> best_from_ipv4_network_byte_order(const patricia_tree_t* tree,
                                                                    uint32_t addr);
runtime::Result<patricia_node_t*> best_from_ipv4_host_byte_order(const patricia_tree_t* tree,
                                                                 uint32_t addr);
runtime::Result<patricia_node_t*> best_from_ipv6_network_byte_order(
    const patricia_tree_t* tree, const std::array<uint8_t, 16>& addr);
// The values of the chain's tags that match the flow, blank-separated, in a buffer of MAX_DEC
// bytes (blanks after the first o_result_len). None without a chain. When a matching value no
// longer fits, tagOverflow becomes 1 and the check ends. `nexthopv4` is in network byte order
// (0 for none), `nexthopv6` none for none.
std::optional<std::string> check_tag(const flow_tag_t* tag, uint16_t tcp_flags, uint16_t port,
                                     uint8_t proto, uint16_t interface, uint32_t asn,
                                     uint32_t nexthop_asn, std::string_view bgp_aspath,
                                     std::string_view bgp_community, uint64_t mac, uint32_t country,
                                     uint32_t nexthopv4, const std::array<uint8_t, 16>* nexthopv6,
                                     size_t& o_result_len, int& tagOverflow);
// Destroys a tag tree with all its chains (none is ignored).
void close_tag_tree(patricia_tree_t* tree);
// Destroys a trie without releasing its node data (none is ignored).
void close_tree(patricia_tree_t* tree);

// ---- Parts of the tag record ----

std::unique_ptr<net_interface_t> make_int_list(std::span<const uint32_t> ints);
std::unique_ptr<net_interface64_t> make_int64_list(std::span<const uint64_t> ints);
// None for no networks.
std::unique_ptr<v4_cidr_ary_t> make_cidrv4_list(std::span<const v4_cidr_t> cidrs);
std::unique_ptr<v6_cidr_ary_t> make_cidrv6_list(std::span<const v6_cidr_t> cidrs);
// Compiles each pattern in order; one that does not compile is reported on standard error and
// left out.
std::vector<compiled_regex_t> compile_patterns(std::span<const std::string> patterns);
// 1 when an element equals the value; 0 otherwise and for no or an empty list.
int check_int(const net_interface_t* list, uint32_t value);
int check_int64(const net_interface64_t* list, uint64_t value);
// 1 when for every byte (address XOR ip) AND mask is 0.
int contains_v4(const v4_cidr_t& cidr, std::span<const uint8_t, 4> addr);
int contains_v6(const v6_cidr_t& cidr, std::span<const uint8_t, 16> addr);
// 1 when a network of the list contains the address; 0 otherwise and for no list.
int check_v4_cidrs(const v4_cidr_ary_t* list, std::span<const uint8_t, 4> addr);
int check_v6_cidrs(const v6_cidr_ary_t* list, std::span<const uint8_t, 16> addr);
// 1 when there are no patterns; else 0 for an empty text; else 1 when one pattern matches.
int check_regex(std::span<const compiled_regex_t> patterns, std::string_view text);

// ---- AS table, ranges and string arrays ----

// Loads "AS,prefix" lines (read at most 199 characters at a time) into the trie: each node's
// data becomes the trie's own copy of the AS text (a C text), replacing the one before. Returns
// the number of lines loaded and prints "loaded %d asn records"; a file that cannot be opened
// loads 0.
int load_asn(const std::string& path, patricia_tree_t* tree);
// load_asn's reading of an open file (the file stays open).
int load_asn_from(std::FILE* file, patricia_tree_t* tree);
// Releases one AS text of an AS table.
void free_asn_text(void* text);
// Destroys an AS table with its AS texts (none is ignored). close_tree leaves them to the owner.
void close_asn_tree(patricia_tree_t* tree);
// The first and last address of the network (host byte order); lengths beyond 32 are an error.
runtime::Result<net_mask_t> make_mask(uint32_t network, int mask_length);
// 1 when lower <= addr <= upper.
int check_addr(const net_mask_t& range, uint32_t addr);

// Stores an array of n text pointers, all none (none for n below 1).
void _alloc_strary(std::vector<const char*>& where, int64_t n);
// Releases the pointer array, not the texts.
void _free_strary(std::vector<const char*>& where, int64_t count);
// The text pointer at the position; none outside the array.
const char* strary_item(const strary_t& ary, int64_t pos);
// The size at the position; 0 outside the array.
size_t strary_size(const strary_t& ary, int64_t pos);
// Releases the arrays v and s, not the texts.
void free_strary(strary_t& ary);

// A new tag (a chain of one) holding copies of everything: a list for each non-empty array, the
// patterns that compile (the others are reported on standard error and left out); none when the
// tag cannot be allocated.
inline std::unique_ptr<flow_tag_t> new_flow_tag(
    uint16_t tcp_flags, std::string_view value, std::span<const uint32_t> protos,
    std::span<const uint32_t> interfaces, std::span<const uint32_t> ports,
    std::span<const uint32_t> asns, std::span<const uint32_t> nexthop_asns,
    std::span<const std::string> bgp_aspath, std::span<const std::string> bgp_community,
    std::span<const uint64_t> macs, std::span<const uint32_t> countries,
    std::span<const v4_cidr_t> v4cidrs, std::span<const v6_cidr_t> v6cidrs) {
  try {
    auto tag = std::make_unique<flow_tag_t>();
    tag->tcp_flags = tcp_flags;
    tag->value = std::string(value);
    auto list = [](std::span<const uint32_t> a) { return a.empty() ? nullptr : make_int_list(a); };
    tag->interfaces = list(interfaces);
    tag->ports = list(ports);
    tag->protos = list(protos);
    tag->asns = list(asns);
    tag->nexthop_asns = list(nexthop_asns);
    if (!macs.empty()) tag->macs = make_int64_list(macs);
    tag->countries = list(countries);
    tag->v4cidrs = make_cidrv4_list(v4cidrs);
    tag->v6cidrs = make_cidrv6_list(v6cidrs);
    tag->bgp_aspath = compile_patterns(bgp_aspath);
    tag->bgp_community = compile_patterns(bgp_community);
    return tag;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace flx::prefix::patricia
