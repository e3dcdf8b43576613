// The TCP flags index ("tcp_flags"): one set of tag ids per flag bit (FIN 1, SYN 2, RST 4, PSH 8,
// ACK 16, URG 32). A tag with a flags criterion accepts a flow that carries at least one of its
// flags; a flow is answered with the union of the sets of its flags. Higher bits of a criterion
// (64 and above) have no set: a tag whose criterion holds only those is indexed and never
// matches. Both sides of a flow get the same answer.
//
// Transactions have no effect: adds and deletes change the sets at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "tagging/field_index.h"

namespace flx::tagging {

// FieldName "tcp_flags"; MarkAsIndexed clears HasTCPFlags.
class TCPFlagsIndex final : public MatchingFieldIndex<TCPFlagsIndex> {
 public:
  static constexpr int FLAG_BITS = 6;

  explicit TCPFlagsIndex(MapRecycler* mapRecycler);

  void AddTag(const ClientFlowTag& tag, int idPosition) override;
  void DeleteTag(uint64_t tagID, int idPosition) override;
  // "base_status" and "flags": {"1-FIN": {id: true, ...}, "2-SYN", "4-RST", "8-PSH", "16-ACK",
  // "32-URG"}.
  nlohmann::json Status() const override;

  // The set of flag bit b (0 for FIN ... 5 for URG).
  const TagIDSet& Flag(int b) const { return flags_[size_t(b)]; }

 private:
  friend MatchingFieldIndex<TCPFlagsIndex>;
  // The tags with a flag of the flow: the ids of its flags' sets, or the slots of its flags'
  // slot bitsets.
  template <typename Out>
  void addMatches(int batchIndex, bool isSource, const record::FLX& flow, const FlowScan& flowScan,
                  Out& out) const;

  std::array<TagIDSet, FLAG_BITS> flags_;
  std::array<std::vector<uint64_t>, FLAG_BITS> flagSlots_;  // bit p: the slot's tag has the flag
};

extern template class MatchingFieldIndex<TCPFlagsIndex>;

std::unique_ptr<TCPFlagsIndex> NewTCPFlagsIndex(MapRecycler* mapRecycler);

}  // namespace flx::tagging
