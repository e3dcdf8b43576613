// Criteria texts from outside through every parser of the tag criteria library: the input is cut
// into entries at line breaks and read as port, AS, VLAN, flexible range, BGP pattern, MAC and
// address lists, with and without an accumulator; the same entries fill a criteria record that is
// normalised, hashed and validated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tagging/criteria/parse.h"
#include "tagging/criteria/tag_criteria.h"
#include "tagging/criteria/validate.h"

using namespace flx::tagging;

namespace {

// The parsers keep a subset and report one message per dropped entry at least.
template <typename Kept>
void checkKept(const Kept& kept, size_t entries, const std::string& errs) {
  if (kept.size() > entries) std::abort();
  if (kept.size() < entries && errs.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (size_t start = 0; start <= in.size() && entries.size() < 16;) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    entries.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }

  std::string errs;
  ASNRangesSlice asns = ParseASNs(entries, &errs);
  checkKept(asns, entries.size(), errs);
  if (ParseASNs(entries).size() != asns.size()) std::abort();
  errs.clear();
  PortRangesSlice ports = ParsePorts(entries, &errs);
  checkKept(ports, entries.size(), errs);
  errs.clear();
  VLanRangesSlice vlans = ParseVLans(entries, &errs);
  checkKept(vlans, entries.size(), errs);
  for (const auto& v : vlans) {
    if (v.end() > MAX_VLAN || v.start() > v.end()) std::abort();
  }
  // Range lists as text read back as themselves.
  const std::vector<std::string> portTexts = ToStringArray(ports);
  PortRangesSlice again = ParsePorts(portTexts);
  if (String(again) != String(ports)) std::abort();

  std::vector<uint32_t> protocols;
  for (uint8_t b : in.substr(0, 32)) protocols.push_back(uint32_t(b) * 3);
  errs.clear();
  checkKept(ParseProtocols(protocols, &errs), protocols.size(), errs);

  const FlexRangeList<FlexUint32Range> r32 = NewFlexUint32RangesFromStrings(entries);
  const FlexRangeList<FlexUint64Range> r64 = NewFlexUint64RangesFromStrings(entries);
  if (r32.Message.empty() != (r32.Ranges.size() == entries.size())) std::abort();
  if (r64.Message.empty() != (r64.Ranges.size() == entries.size())) std::abort();
  if (r32.Message.empty() && !r64.Message.empty()) std::abort();  // 32-bit ranges are 64-bit too

  errs.clear();
  checkKept(SanitizeBGPASPaths(entries, &errs), entries.size(), errs);
  errs.clear();
  checkKept(SanitizeBGPCommunities(entries, &errs), entries.size(), errs);
  errs.clear();
  checkKept(SanitizeMACAddresses(entries, &errs), entries.size(), errs);
  const std::vector<std::string> cidrs = ensureCIDRs(entries);
  if (cidrs.size() != entries.size()) std::abort();
  for (const std::string& e : entries) {
    auto r = ensureCIDR(e);
    // The prefix form is a fixed point.
    if (r.ok() && (!ensureCIDR(*r).ok() || *ensureCIDR(*r) != *r)) std::abort();
  }

  // A record of the first entries in every kind of field.
  TagCriteria c;
  c.set_direction(entries[0]);
  for (size_t i = 0; i < std::min<size_t>(entries.size(), 4); i++) {
    const std::string& e = entries[i];
    c.add_portranges(e), c.add_asnranges(e), c.add_vlanranges(e), c.add_nexthopasnranges(e);
    c.add_bgpaspaths(e), c.add_bgpcommunities(e), c.add_ipaddresses(e), c.add_macaddresses(e);
    c.add_countrycodes(e), c.add_nexthopipaddresses(e), c.add_int00(e), c.add_appprotocol(e);
    c.add_inet02(e);
    FlexStringCriteria* f = c.add_str04();
    f->set_action(e.substr(0, e.size() / 2));
    f->set_value(e.substr(e.size() / 2));
  }
  c.mutable_protocols()->Assign(protocols.begin(), protocols.end());
  (void)Validate(c, true);
  (void)Validate(c, false);
  TagUpsert u;
  u.set_value(entries[0]);
  *u.add_criteria() = c;
  (void)Validate(u, 0, true);
  (void)Validate(u, 9, false);
  const std::string h = GenerateHash(u);
  // Normalising is idempotent: the record's hash stays.
  const std::string first = GenerateHash(c);
  if (GenerateHash(c) != first || h.size() != 32) std::abort();
  (void)MarshalJSON(c);
  return 0;
}
