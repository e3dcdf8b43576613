#include "tagging/tcp_flags_index.h"

#include <nlohmann/json.hpp>

#include "tagging/flow_tag.h"

namespace flx::tagging {

TCPFlagsIndex::TCPFlagsIndex(MapRecycler* mapRecycler)
    : NamedFieldIndex("tcp_flags", mapRecycler,
                      [](ClientFlowTag& t) { t.MutableTag().set_hastcpflags(false); }) {}

void TCPFlagsIndex::AddTag(const ClientFlowTag& tag, int idPosition) {
  const uint64_t id = tag.ID();
  const uint32_t flags = tag.Tag().tcpflags();
  if (flags == 0) {
    SetUnindexed(id, idPosition);
    return;
  }
  SetIndexed(id, idPosition);
  for (int b = 0; b < FLAG_BITS; b++) {
    if (flags & (1u << b)) flags_[size_t(b)].Insert(id);
  }
}

void TCPFlagsIndex::DeleteTag(uint64_t tagID, int idPosition) {
  SetUnindexed(tagID, idPosition);
  for (TagIDSet& s : flags_) s.Erase(tagID);
}

void TCPFlagsIndex::AddMatchedIDs(int, bool, const record::FLX& flow, const FlowScan&,
                                  TagIDSet& out) const {
  const uint32_t flags = flow.TcpFlags();
  for (int b = 0; b < FLAG_BITS; b++) {
    if (!(flags & (1u << b))) continue;
    for (uint64_t id : flags_[size_t(b)]) out.Insert(id);
  }
}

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
