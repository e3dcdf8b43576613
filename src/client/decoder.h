// FlowDecoder: the per-record rules every flow record passes between the reader and the packer.
// Built once per client, read-only afterwards, called by every decoder thread at once.
//
// Rules, in order: sample rate fill and limit (the only one that rejects a record), AS numbers
// cleared, BGP fields (with tables), geo (with trees; else zero countries become "--"), custom
// columns (interface columns, member id, VLAN rewrite), then time stamp, device id and sampled
// packet size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/interfaces.h"
#include "flow/columns.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

inline const runtime::Error ErrorBadRate{"Bad sampling rate"};
inline constexpr std::string_view DEFAULT_GEO = "--";
inline constexpr uint32_t DEFAULT_GEO_PACKED = 11565;  // '-' x 256 + '-'
inline constexpr uint32_t MAX_SAMPLE_RATE_MVFLOW = 2147483600;
inline constexpr uint32_t MAX_SAMPLE_RATE = 21474836;  // x 100 by the packer

// Column names the decoder writes.
inline constexpr std::string_view COL_ULT_EXIT_DEVICE_ID = "ULT_EXIT_DEVICE_ID";
inline constexpr std::string_view COL_ULT_EXIT_PORT = "ULT_EXIT_PORT";
inline constexpr std::string_view COL_SRC_NETWORK_BNDRY = "src_network_bndry";
inline constexpr std::string_view COL_DST_NETWORK_BNDRY = "dst_network_bndry";
inline constexpr std::string_view COL_ULT_EXIT_NETWORK_BNDRY = "ULT_EXIT_NETWORK_BNDRY";
inline constexpr std::string_view COL_SRC_CONNECT_TYPE = "src_connect_type";
inline constexpr std::string_view COL_DST_CONNECT_TYPE = "dst_connect_type";
inline constexpr std::string_view COL_ULT_EXIT_CONNECT_TYPE = "ULT_EXIT_CONNECT_TYPE";
inline constexpr std::string_view COL_FLOW_FLAGS = "FLOW_FLAGS";
inline constexpr std::string_view COL_INPUT_VRF = "INPUT_VRF";
inline constexpr std::string_view COL_OUTPUT_VRF = "OUTPUT_VRF";
inline constexpr std::string_view COL_MEMBER_ID = "MEMBER_ID";

// The process start time in seconds since the epoch, taken once when the program loads.
int64_t ProcessStartTime();

struct DecoderArgs {
  const GeoTrees* geo = nullptr;
  BGPTable* bgp = nullptr;
  BGPTable* bgp6 = nullptr;
  std::shared_ptr<const flow::ExtensibleColumnSet> extensibleCols;
  std::shared_ptr<const flow::CustomColumn> customColumns;
  const InterfaceResolver* ifcResolver = nullptr;
  uint32_t deviceId = 0;
  uint32_t sampleRate = 0;
  bool isMvflow = false;
  std::string clientID;
  const VlanMap* vlanMap = nullptr;
  metrics::Registry* registry = &metrics::DefaultRegistry();
  // Where the two once-only lines go; the logger's error level when empty.
  metrics::LogFunc logFn;
};

// What the rules counted over a run of records, for the caller to hand to the meters once per
// run (Flush) instead of one atomic add per record.
struct DecodeTally {
  int64_t missingMemberId = 0;
};

class FlowDecoder {
 public:
  FlowDecoder(DecoderArgs args, runtime::Logger& log);

  // Applies the rules in place; ErrorBadRate when the record is to be dropped.
  runtime::Error Decode(record::FLX& rec) const;
  // As Decode, leaving the counts in `tally` (the first occurrence of a condition is still
  // logged and counted at once); Flush marks them.
  runtime::Error Decode(record::FLX& rec, DecodeTally& tally) const;
  void Flush(DecodeTally& tally) const;
  uint32_t SampleRate() const { return sampleRate_; }
  uint32_t MaxSampleRate() const { return maxSampleRate_; }

  metrics::LogOnce& SampleRateOverflows() const { return *sampleRateOverflows_; }
  metrics::LogOnce& MissingMemberId() const { return *missingMemberId_; }

 private:
  bool fixSampleRate(record::FLX& rec) const;
  void setBGP(record::FLX& rec) const;
  void setGeo(record::FLX& rec) const;
  void setCustomColumns(record::FLX& rec, DecodeTally& tally) const;
  void verifyFlow(record::FLX& rec) const;

  const GeoTrees* geo_;
  BGPTable* bgp_;
  BGPTable* bgp6_;
  std::shared_ptr<const flow::ExtensibleColumnSet> extensibleCols_;
  std::shared_ptr<const flow::CustomColumn> customColumns_;
  const InterfaceResolver* ifcResolver_;
  uint32_t deviceId_;
  uint32_t sampleRate_;
  uint32_t maxSampleRate_;
  std::shared_ptr<metrics::LogOnce> sampleRateOverflows_;
  const VlanMap* vlanMap_;
  std::shared_ptr<metrics::LogOnce> missingMemberId_;
  // The member-id column, resolved once: the common case then needs no name lookup per record.
  std::pair<uint32_t, bool> memberIdCol_;
  // The interface-table columns and the member id the lookup knows, resolved once and in the
  // order of their names (the order Customs appends them in): which value goes to which id.
  enum class IfcValue : uint8_t {
    UltExitDevice,
    UltExitPort,
    SrcBoundary,
    DstBoundary,
    UltExitBoundary,
    SrcConnect,
    DstConnect,
    UltExitConnect,
    Flags,
    InputVrf,
    OutputVrf,
    MemberId
  };
  std::vector<std::pair<IfcValue, uint32_t>> ifcColumns_;
  // Appends the interface lookup's columns (and the member id) without a name map.
  void appendIfcColumns(record::FLX& rec, const InterfaceInfo& ifc) const;
};

std::unique_ptr<FlowDecoder> NewDecoder(DecoderArgs args, runtime::Logger& log);

}  // namespace flx::client
