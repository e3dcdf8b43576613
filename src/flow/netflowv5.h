// The adaptor of the flow type "v5": each datagram is checked by the v5 datagram decoder, which
// calls back once per record, and every record becomes one FLX with the header's sample rate,
// route prefixes cut by the record's masks and a "dscp" custom column from the ToS byte.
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
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::flow {

// One NetFlow v5 record in host order.
struct FtrecV5 {
  uint32_t srcaddr = 0, dstaddr = 0, nexthop = 0;
  uint16_t input = 0, output = 0;
  uint32_t pkts = 0, octets = 0, first = 0, last = 0;
  uint16_t srcport = 0, dstport = 0;
  uint8_t tcp_flags = 0, prot = 0, tos = 0;
  uint16_t srcas = 0, dstas = 0;
  uint8_t src_mask = 0, dst_mask = 0;
};

inline constexpr size_t V5_HEADER_LEN = 24;
inline constexpr size_t V5_RECORD_LEN = 48;
inline constexpr uint16_t V5_MAX_FLOWS = 30;

// What the v5 datagram decoder reports to.
class V5Callbacks {
 public:
  virtual ~V5Callbacks() = default;
  virtual void BadPacket1(std::string_view format, int32_t a) = 0;
  virtual void BadPacket3(std::string_view format, int32_t a, int32_t b, int32_t c) = 0;
  virtual int Sample(const FtrecV5& rec, uint16_t sampleRateBase) = 0;
};

// Checks the header (version 5, 1 to 30 records, exact length) and hands every record to
// cb.Sample, or reports the first failed check and hands over nothing.
void V5Decode(std::span<const uint8_t> datagram, V5Callbacks& cb);

// Options beyond the constructor's arguments.
struct V5Options {
  metrics::Registry* registry = &metrics::DefaultRegistry();
  LineSink sink;  // empty: the logger
};

class V5 final : public FlowAdaptor, private V5Callbacks {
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
  void BadPacket1(std::string_view format, int32_t a) override;
  void BadPacket3(std::string_view format, int32_t a, int32_t b, int32_t c) override;
  int Sample(const FtrecV5& rec, uint16_t sampleRateBase) override;
  void setV5ToFLX(record::FLX& r, const FtrecV5& rec, uint32_t rate);

  std::string clientId_;
  std::shared_ptr<const CustomColumn> customCols_;
  LineSink sink_;
  uint32_t dscpColumn_ = 0;
  bool dscpFound_ = false;
  OnceCounter unknownCustom_, zeroRates_, shortPackets_, badPackets_;
  std::vector<record::Record> flxs_;
  bool decodeOK_ = true;
};

// The adaptor of "v5"; the error is never set.
runtime::Result<std::unique_ptr<V5>> NewV5(runtime::Logger& log, std::string clientId,
                                           std::shared_ptr<const CustomColumn> customCols,
                                           V5Options opts = {});

}  // namespace flx::flow
