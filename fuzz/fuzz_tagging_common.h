// What the tagging fuzz targets share: the flexible-column mapping installed once (every slot
// under the id 1000 + slot), and flow records that carry a value in every flexible column and
// the texts the patterns read, built once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "record/flx.h"
#include "tagging/flex_columns.h"
#include "tagging/flow_tag.h"

namespace flx::tagging::fuzz {

// Reads the input front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Done() const { return i_ >= n_; }
  uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
  uint32_t U32() {
    return uint32_t(Byte()) << 24 | uint32_t(Byte()) << 16 | uint32_t(Byte()) << 8 | Byte();
  }
  uint64_t U64() { return uint64_t(U32()) << 32 | U32(); }
  std::string Bytes(size_t max) {
    const size_t n = Byte() % (max + 1);
    std::string s;
    for (size_t k = 0; k < n; k++) s.push_back(char(Byte()));
    return s;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

inline void InstallMapping() {
  static const bool done = [] {
    std::map<uint32_t, std::string> m;
    for (int s = 0; s < FLEX_SLOT_COUNT; s++) m[uint32_t(1000 + s)] = FLEX_SLOTS[size_t(s)].name;
    if (InitializeFlexColumnMappings(m)) std::abort();
    return true;
  }();
  (void)done;
}

// One record with the given texts in its AS paths, communities and string columns, and the
// given bytes as its address columns and IPv6 next hops.
inline record::Record MakeFlow(std::string_view text, uint32_t seed) {
  record::Record r = record::NewFLX();
  r.SetTcpFlags(seed & 0x3F);
  r.SetProtocol(seed % 300);
  r.SetInputPort(seed % 7), r.SetOutputPort(seed % 11);
  r.SetL4SrcPort(seed % 65536), r.SetL4DstPort((seed >> 3) % 65536);
  r.SetSrcAs(seed), r.SetDstAs(seed >> 1);
  r.SetVlanIn(seed % 5000), r.SetVlanOut(seed % 4097);
  r.SetSrcNextHopAs(seed % 17), r.SetDstNextHopAs(seed % 19);
  r.SetSrcEthMac(seed), r.SetDstEthMac(uint64_t(seed) << 16);
  r.SetSrcGeo(seed % 300), r.SetDstGeo(seed % 299);
  r.SetIpv4SrcNextHop(seed), r.SetIpv4DstNextHop(seed & 1 ? 0 : ~seed);
  const auto bytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  r.SetIpv6SrcNextHop(bytes.subspan(0, std::min<size_t>(16, bytes.size())));
  r.SetSrcBgpAsPath(text), r.SetDstBgpAsPath(text.substr(text.size() / 2));
  r.SetSrcBgpCommunity(text.substr(0, text.size() / 2)), r.SetDstBgpCommunity(text);
  record::Custom_List l = record::NewCustomList(r.Seg(), FLEX_SLOT_COUNT + 1);
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) {
    record::Custom c = l.At(uint32_t(s));
    c.SetId(uint32_t(1000 + s));
    switch (FLEX_SLOTS[size_t(s)].kind) {
      case FlexKind::Uint64Ranges:
        c.Value().SetUint64Val(uint64_t(seed) * 0x9E3779B97F4A7C15ull);
        break;
      case FlexKind::Uint32Ranges:
        c.Value().SetUint32Val(seed + uint32_t(s));
        break;
      case FlexKind::Text:
        c.Value().SetStrVal(text.substr(size_t(s) % (text.size() + 1)));
        break;
      case FlexKind::Address:
        c.Value().SetAddrVal(bytes.subspan(0, std::min<size_t>(17, bytes.size())));
        break;
    }
  }
  l.At(FLEX_SLOT_COUNT).SetId(7);  // no flexible column
  r.SetCustom(l);
  return r;
}

// Both side tests of a tag against each record; results are not checked, the paths are.
inline void MatchAll(const ClientFlowTag& t, const std::vector<record::Record>& flows) {
  for (const record::Record& f : flows) {
    (void)t.MatchesFlowSource(f);
    (void)t.MatchesFlowDestination(f);
  }
  (void)t.ActiveFieldCount();
}

}  // namespace flx::tagging::fuzz
