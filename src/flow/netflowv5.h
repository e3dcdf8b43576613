// The adaptor of the flow type "v5": each datagram is checked (version, record count, length) and
// read by the decoding library's v5 decoder, and every record becomes one FLX with the header's
// sample rate, route prefixes cut by the record's masks and a "dscp" custom column from the ToS
// byte.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flow/adaptor.h"
#include "flow/adaptor_log.h"
#include "flow/columns.h"
#include "metrics/registry.h"
#include "netflow/fixed.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::flow {

inline constexpr uint16_t V5_MAX_FLOWS = 30;

// Options beyond the constructor's arguments.
struct V5Options {
  metrics::Registry* registry = &metrics::DefaultRegistry();
  LineSink sink;  // empty: the logger
};

class V5 final : public FlowAdaptor {
 public:
  V5(runtime::Logger& log, std::string clientId, std::shared_ptr<const CustomColumn> customCols,
     V5Options opts = {});
  void Cleanup() override {}
  DecodeResult Decode(std::span<const uint8_t> datagram, ClientFlowControl* ctl) override;

  const std::string& UnknownCustomsMeter() const { return unknownCustom_.MeterName(); }
  const std::string& ZeroRatesMeter() const { return zeroRates_.MeterName(); }
  const std::string& ShortDatagramsMeter() const { return shortPackets_.MeterName(); }
  const std::string& BadPacketsMeter() const { return badPackets_.MeterName(); }

 private:
  // Checks the header (version 5, 1 to 30 records, exact length); false: a bad datagram, counted.
  bool check(std::span<const uint8_t> datagram);
  void sample(const netflow::netflow5::FlowRecord& rec, uint16_t sampleRateBase);
  void setV5ToFLX(record::FLX& r, const netflow::netflow5::FlowRecord& rec, uint32_t rate);

  std::string clientId_;
  std::shared_ptr<const CustomColumn> customCols_;
  LineSink sink_;
  uint32_t dscpColumn_ = 0;
  bool dscpFound_ = false;
  OnceCounter unknownCustom_, zeroRates_, shortPackets_, badPackets_;
  netflow::netflow5::Packet packet_;  // reused: its record store keeps its capacity
  std::vector<record::Record> flxs_;
};

// The adaptor of "v5"; the error is never set.
runtime::Result<std::unique_ptr<V5>> NewV5(runtime::Logger& log, std::string clientId,
                                           std::shared_ptr<const CustomColumn> customCols,
                                           V5Options opts = {});

}  // namespace flx::flow
