#include "prefix/flow_tag.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/format.h"

namespace flx::prefix::patricia {
namespace {

// The error text of the platform, at most 511 characters.
std::string regexErrorText(int code, const regex_t* re) {
  char text[512];
  regerror(code, re, text, sizeof text);
  return text;
}

template <typename List, typename T>
int checkList(const List* list, T value) {
  if (list == nullptr) return 0;
  return std::find(list->ints.begin(), list->ints.end(), value) != list->ints.end() ? 1 : 0;
}

template <size_t N, typename Cidr>
int containsBytes(const Cidr& cidr, std::span<const uint8_t, N> addr) {
  for (size_t i = 0; i < N; i++)
    if (((addr[i] ^ cidr.ip[i]) & cidr.mask[i]) != 0) return 0;
  return 1;
}

runtime::Result<patricia_node_t*> bestOf(const patricia_tree_t* tree, int family,
                                         const uint8_t* addr) {
  // A record of the caller's (count 0) on the stack: nothing allocated, nothing released.
  prefix_t key;
  key.family = static_cast<uint16_t>(family);
  key.bitlen = family == kFamilyIPv4 ? 32 : 128;
  std::memcpy(key.add.data(), addr, family == kFamilyIPv4 ? 4 : 16);
  return patricia_search_best(tree, &key);
}

}  // namespace

// ---- Patterns ----

void compiled_regex_t::Free::operator()(regex_t* r) const {
  regfree(r);
  std::unique_ptr<regex_t> owned(r);
}

runtime::Result<compiled_regex_t> compiled_regex_t::Compile(const std::string& pattern) {
  auto re = std::make_unique<regex_t>();
  int rc = regcomp(re.get(), pattern.c_str(), REG_EXTENDED | REG_NOSUB);
  if (rc != 0) return runtime::Error(regexErrorText(rc, re.get()));
  compiled_regex_t out;
  out.re_.reset(re.release());
  return out;
}

bool compiled_regex_t::Matches(std::string_view text) const {
  std::string terminated(text);
  return regexec(re_.get(), terminated.c_str(), 0, nullptr, 0) == 0;
}

// ---- Tags ----

std::vector<compiled_regex_t> compile_patterns(std::span<const std::string> patterns) {
  std::vector<compiled_regex_t> out;
  out.reserve(patterns.size());
  for (const std::string& p : patterns) {
    auto re = compiled_regex_t::Compile(p);
    if (re.ok()) {
      out.push_back(std::move(*re));
    } else {
      std::fprintf(stderr, "could not compile regex \"%p\":%s\n",
                   static_cast<const void*>(p.c_str()), re.error().message().c_str());
    }
  }
  return out;
}

flow_tag_t::~flow_tag_t() {
  // Link by link, so that a long chain does not recurse.
  std::unique_ptr<flow_tag_t> rest = std::move(next);
  while (rest != nullptr) rest = std::move(rest->next);
}

void free_flow_tag(flow_tag_t* tag) { std::unique_ptr<flow_tag_t> owned(tag); }

int load_flow_tag(std::string_view key, std::unique_ptr<flow_tag_t>& tag, patricia_tree_t* tree) {
  if (tag == nullptr) return 0;
  auto node = make_and_lookup(tree, key);
  if (!node.ok()) {
    std::printf("couldn't make node for prefix [%.*s]\n", static_cast<int>(key.size()), key.data());
    return 0;
  }
  if ((*node)->data == nullptr) {
    (*node)->data = tag.release();
    return 1;
  }
  flow_tag_t* last = static_cast<flow_tag_t*>((*node)->data);
  while (last->next != nullptr) last = last->next.get();
  last->next = std::move(tag);
  return 1;
}

runtime::Result<patricia_node_t*> best_from_ipv4_network_byte_order(const patricia_tree_t* tree,
                                                                    uint32_t addr) {
  uint8_t bytes[4];
  std::memcpy(bytes, &addr, 4);
  return bestOf(tree, kFamilyIPv4, bytes);
}

runtime::Result<patricia_node_t*> best_from_ipv4_host_byte_order(const patricia_tree_t* tree,
                                                                 uint32_t addr) {
  return best_from_ipv4_network_byte_order(tree, htonl(addr));
}

runtime::Result<patricia_node_t*> best_from_ipv6_network_byte_order(
    const patricia_tree_t* tree, const std::array<uint8_t, 16>& addr) {
  return bestOf(tree, kFamilyIPv6, addr.data());
}

std::optional<std::string> check_tag(const flow_tag_t* tag, uint16_t tcp_flags, uint16_t port,
                                     uint8_t proto, uint16_t interface, uint32_t asn,
                                     uint32_t nexthop_asn, std::string_view bgp_aspath,
                                     std::string_view bgp_community, uint64_t mac, uint32_t country,
                                     uint32_t nexthopv4, const std::array<uint8_t, 16>* nexthopv6,
                                     size_t& o_result_len, int& tagOverflow) {
  o_result_len = 0;
  tagOverflow = 0;
  if (tag == nullptr) return std::nullopt;
  std::string result(MAX_DEC, ' ');
  std::array<uint8_t, 4> hop4;
  std::memcpy(hop4.data(), &nexthopv4, 4);
  size_t used = 0;
  for (const flow_tag_t* t = tag; t != nullptr; t = t->next.get()) {
    if (t->tcp_flags != 0 && (t->tcp_flags & tcp_flags) == 0) continue;
    if (t->protos && !check_int(t->protos.get(), proto)) continue;
    if (t->interfaces && !check_int(t->interfaces.get(), interface)) continue;
    if (t->ports && !check_int(t->ports.get(), port)) continue;
    if (t->asns && !check_int(t->asns.get(), asn)) continue;
    if (t->nexthop_asns && !check_int(t->nexthop_asns.get(), nexthop_asn)) continue;
    if (t->macs && !check_int64(t->macs.get(), mac)) continue;
    if (t->countries && !check_int(t->countries.get(), country)) continue;
    if (t->v4cidrs && nexthopv4 != 0 && !check_v4_cidrs(t->v4cidrs.get(), hop4)) continue;
    if (t->v6cidrs && nexthopv4 == 0 && nexthopv6 != nullptr &&
        !check_v6_cidrs(t->v6cidrs.get(), *nexthopv6))
      continue;
    if (!check_regex(t->bgp_aspath, bgp_aspath)) continue;
    if (!check_regex(t->bgp_community, bgp_community)) continue;

    const size_t len = t->value.size();
    if (used + len > MAX_DEC - 1) {  // the separating blank is not counted
      tagOverflow = 1;
      break;
    }
    if (used == 0) {
      result.replace(0, len, t->value);
      used = len;
    } else {
      result.replace(used + 1, len, t->value);  // after the buffer's own blank
      used += 1 + len;
    }
  }
  o_result_len = used;
  return result;
}

void close_tag_tree(patricia_tree_t* tree) {
  if (tree == nullptr) return;
  // Fails only for no tree, which returned above.
  Destroy_Patricia(tree, [](void* data) {
    free_flow_tag(static_cast<flow_tag_t*>(data));
  }).Ignore();
}

void close_tree(patricia_tree_t* tree) {
  if (tree == nullptr) return;
  Destroy_Patricia(tree).Ignore();  // fails only for no tree, which returned above
}

// ---- Parts of the tag record ----

std::unique_ptr<net_interface_t> make_int_list(std::span<const uint32_t> ints) {
  auto l = std::make_unique<net_interface_t>();
  l->ints.assign(ints.begin(), ints.end());
  return l;
}

std::unique_ptr<net_interface64_t> make_int64_list(std::span<const uint64_t> ints) {
  auto l = std::make_unique<net_interface64_t>();
  l->ints.assign(ints.begin(), ints.end());
  return l;
}

std::unique_ptr<v4_cidr_ary_t> make_cidrv4_list(std::span<const v4_cidr_t> cidrs) {
  if (cidrs.empty()) return nullptr;
  auto l = std::make_unique<v4_cidr_ary_t>();
  l->cidrs.assign(cidrs.begin(), cidrs.end());
  return l;
}

std::unique_ptr<v6_cidr_ary_t> make_cidrv6_list(std::span<const v6_cidr_t> cidrs) {
  if (cidrs.empty()) return nullptr;
  auto l = std::make_unique<v6_cidr_ary_t>();
  l->cidrs.assign(cidrs.begin(), cidrs.end());
  return l;
}

int check_int(const net_interface_t* list, uint32_t value) { return checkList(list, value); }
int check_int64(const net_interface64_t* list, uint64_t value) { return checkList(list, value); }

int contains_v4(const v4_cidr_t& cidr, std::span<const uint8_t, 4> addr) {
  return containsBytes<4>(cidr, addr);
}
int contains_v6(const v6_cidr_t& cidr, std::span<const uint8_t, 16> addr) {
  return containsBytes<16>(cidr, addr);
}

int check_v4_cidrs(const v4_cidr_ary_t* list, std::span<const uint8_t, 4> addr) {
  if (list == nullptr) return 0;
  for (const v4_cidr_t& c : list->cidrs)
    if (contains_v4(c, addr)) return 1;
  return 0;
}

int check_v6_cidrs(const v6_cidr_ary_t* list, std::span<const uint8_t, 16> addr) {
  if (list == nullptr) return 0;
  for (const v6_cidr_t& c : list->cidrs)
    if (contains_v6(c, addr)) return 1;
  return 0;
}

int check_regex(std::span<const compiled_regex_t> patterns, std::string_view text) {
  if (patterns.empty()) return 1;
  if (text.empty()) return 0;
  for (const compiled_regex_t& p : patterns)
    if (p.Matches(text)) return 1;
  return 0;
}

// ---- AS table ----

namespace {

char* copyText(std::string_view s) {
  auto text = std::make_unique<char[]>(s.size() + 1);
  std::memcpy(text.get(), s.data(), s.size());
  text[s.size()] = '\0';
  return text.release();
}

}  // namespace

void free_asn_text(void* text) { std::unique_ptr<char[]> owned(static_cast<char*>(text)); }

int load_asn_from(std::FILE* file, patricia_tree_t* tree) {
  int count = 0;
  // At most 199 characters at a time: a longer line comes in pieces, each read as a line.
  char line[200];
  while (file != nullptr && std::fgets(line, sizeof line, file) != nullptr) {
    std::string_view text(line);  // up to a terminator the file may hold
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) continue;
    std::string asn(text.substr(0, comma));
    std::string_view prefix = text.substr(comma + 1);  // the line end stays
    auto node = make_and_lookup(tree, prefix);
    if (!node.ok()) {
      std::printf("couldn't make asn node for asn [%s] prefix [%.*s]\n", asn.c_str(),
                  static_cast<int>(prefix.size()), prefix.data());
      continue;
    }
    free_asn_text((*node)->data);
    (*node)->data = copyText(asn);
    count++;
  }
  return count;
}

int load_asn(const std::string& path, patricia_tree_t* tree) {
  int count = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    count = load_asn_from(f, tree);
    std::fclose(f);
  }
  std::printf("loaded %d asn records\n", count);
  return count;
}

void close_asn_tree(patricia_tree_t* tree) {
  if (tree == nullptr) return;
  Destroy_Patricia(tree, free_asn_text).Ignore();  // fails only for no tree, which returned above
}

runtime::Result<net_mask_t> make_mask(uint32_t network, int mask_length) {
  if (mask_length < 0 || mask_length > 32)
    return runtime::Errorf("make_mask: mask length %d is not within 0 to 32", mask_length);
  // Shifted in 64 bits: length 0 keeps every host bit, length 32 none.
  auto host = static_cast<uint32_t>(0xffffffffull >> mask_length);
  return net_mask_t{network & ~host, network | host};
}

int check_addr(const net_mask_t& range, uint32_t addr) {
  return range.lower <= addr && addr <= range.upper ? 1 : 0;
}

// ---- String arrays ----

void _alloc_strary(std::vector<const char*>& where, int64_t n) {
  where.assign(n > 0 ? static_cast<size_t>(n) : 0, nullptr);
}

void _free_strary(std::vector<const char*>& where, int64_t /*count*/) {
  std::vector<const char*>().swap(where);
}

const char* strary_item(const strary_t& ary, int64_t pos) {
  if (pos < 0 || pos >= ary.n || static_cast<uint64_t>(pos) >= ary.v.size()) return nullptr;
  return ary.v[static_cast<size_t>(pos)];
}

size_t strary_size(const strary_t& ary, int64_t pos) {
  if (pos < 0 || pos >= ary.n || static_cast<uint64_t>(pos) >= ary.s.size()) return 0;
  return ary.s[static_cast<size_t>(pos)];
}

void free_strary(strary_t& ary) {
  std::vector<const char*>().swap(ary.v);
  std::vector<size_t>().swap(ary.s);
}

}  // namespace flx::prefix::patricia
