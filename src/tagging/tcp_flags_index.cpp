#include "tagging/tcp_flags_index.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "tagging/flow_tag.h"

namespace flx::tagging {

TCPFlagsIndex::TCPFlagsIndex(MapRecycler* mapRecycler)
    : MatchingFieldIndex("tcp_flags", mapRecycler,
                         [](ClientFlowTag& t) { t.MutableTag().set_hastcpflags(false); }) {}

namespace {

void setSlot(std::vector<uint64_t>& bits, size_t p, bool on) {
  if (bits.size() <= p / 64) bits.resize(p / 64 + 1, 0);
  const uint64_t m = uint64_t(1) << (p % 64);
  bits[p / 64] = on ? bits[p / 64] | m : bits[p / 64] & ~m;
}

}  // namespace

void TCPFlagsIndex::AddTag(const ClientFlowTag& tag, int idPosition) {
  const uint64_t id = tag.ID();
  const uint32_t flags = tag.Tag().tcpflags();
  if (flags == 0) {
    SetUnindexed(id, idPosition);
    for (auto& bits : flagSlots_) setSlot(bits, size_t(idPosition), false);
    return;
  }
  SetIndexed(id, idPosition);
  for (int b = 0; b < FLAG_BITS; b++) {
    const bool has = (flags & (1u << b)) != 0;
    if (has) flags_[size_t(b)].Insert(id);
    setSlot(flagSlots_[size_t(b)], size_t(idPosition), has);
  }
}

void TCPFlagsIndex::DeleteTag(uint64_t tagID, int idPosition) {
  SetUnindexed(tagID, idPosition);
  for (TagIDSet& s : flags_) s.Erase(tagID);
  for (auto& bits : flagSlots_) setSlot(bits, size_t(idPosition), false);
}

template <typename Out>
void TCPFlagsIndex::addMatches(int, bool, const record::FLX& flow, const FlowScan&,
                               Out& out) const {
  const uint32_t flags = flow.TcpFlags();
  for (int b = 0; b < FLAG_BITS; b++) {
    if (!(flags & (1u << b))) continue;
    if constexpr (std::is_same_v<Out, SlotBits>) {
      const std::vector<uint64_t>& bits = flagSlots_[size_t(b)];
      const size_t n = std::min(bits.size(), out.words.size());
      for (size_t w = 0; w < n; w++) out.words[w] |= bits[w];
    } else {
      for (uint64_t id : flags_[size_t(b)]) out.Insert(id);
    }
  }
}

template class MatchingFieldIndex<TCPFlagsIndex>;

nlohmann::json TCPFlagsIndex::Status() const {
  static constexpr const char* NAMES[FLAG_BITS] = {"1-FIN", "2-SYN",  "4-RST",
                                                   "8-PSH", "16-ACK", "32-URG"};
  nlohmann::json flags = nlohmann::json::object();
  for (int b = 0; b < FLAG_BITS; b++) {
    nlohmann::json set = nlohmann::json::object();
    for (uint64_t id : flags_[size_t(b)]) set[std::to_string(id)] = true;
    flags[NAMES[b]] = std::move(set);
  }
  return nlohmann::json{{"base_status", BaseStatus()}, {"flags", std::move(flags)}};
}

std::unique_ptr<TCPFlagsIndex> NewTCPFlagsIndex(MapRecycler* mapRecycler) {
  return std::make_unique<TCPFlagsIndex>(mapRecycler);
}

}  // namespace flx::tagging
