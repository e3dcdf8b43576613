// The adaptor of the flow type "sflow": each datagram goes through the sFlow decoder, which calls
// back once per flow sample that carries IP and once per error or notable condition. Every
// forwarded sample becomes one FLX with its addresses, ports, MACs, VLANs, route prefixes and
// sample rate, plus custom columns for DSCP, MPLS labels (through the extensible columns of
// elements 70 and 71) and TCP information. An interface is posted only when the sample gives it
// as an ifIndex (format 0); a drop reason or a number of interfaces posts none (0).
//
// Any decoder error drops the whole datagram: the flow samples read before it are counted in
// SflowBadPacketSampleDrops, the announced samples not read whole in SflowBadPacketUnreadSamples.
// What the decoder steps over keeps the datagram: a version 5 sample of a type it does not read
// (a drop notification, another enterprise's) is counted in SflowSkippedSamples, and a flow or
// counter sample whose records end before its declared length (kept, the next sample read at that
// length) in SflowSampleLengthMismatches; each of these two logs once per sample type and agent
// address (the first SOURCE_LINES pairs; past them, one line says the rest are counted only).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flow/adaptor.h"
#include "flow/adaptor_log.h"
#include "flow/columns.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "sflow/decode.h"

namespace flx::flow {

// The decoder's types the adaptor is written in.
using sflow::SFL_DROP_KINDS;
using sflow::SFLAddress;
using sflow::SFlowCallbacks;
using sflow::SFLSampleDrop;
using sflow::SFSample;

// The address readers of the adaptor.
uint64_t get_mac_address(const uint8_t* mac6);
uint32_t get_sflow_ipv4_address(const SFLAddress& a);
// The 16 bytes of an IPv6 address; nullptr for any other type.
const uint8_t* get_sflow_ipv6_address(const SFLAddress& a);
bool mplsCompare(const uint32_t* a, const uint32_t* b);
// The bits Low (inclusive) to High (exclusive) of entry, counted from its top bit, right-aligned.
uint32_t sflowBitfield(uint32_t entry, uint8_t low, uint8_t high);

struct SflowOptions {
  metrics::Registry* registry = &metrics::DefaultRegistry();
  LineSink sink;  // empty: the logger
};

class Sflow final : public FlowAdaptor, private SFlowCallbacks {
 public:
  Sflow(runtime::Logger& log, std::string clientId, std::shared_ptr<const CustomColumn> customCols,
        std::shared_ptr<const ExtensibleColumnSet> extensibleCols, SflowOptions opts = {});
  void Cleanup() override {}
  DecodeResult Decode(std::span<const uint8_t> datagram, ClientFlowControl* ctl) override;
  // The samples of a datagram are kept (their column entries looked up and counted) while it is
  // read, and built in the sink once it was read whole: an error later in the datagram still
  // drops them all.
  bool DecodeInto(std::span<const uint8_t> datagram, ClientFlowControl* ctl,
                  RecordSink& sink) override;

  // Meter names, for tests and dashboards.
  const std::string& BadPacketMeter() const { return badPacket_.MeterName(); }
  const std::string& MispadMeter() const { return mispad_.MeterName(); }
  const std::string& UnknownElementMeter() const { return unknownElement_.MeterName(); }
  const std::string& NonIPMeter() const { return nonIP_.MeterName(); }
  const std::string& UnknownCustomMeter() const { return unknownCustom_.MeterName(); }
  const std::string& MplsTunnelMeter() const { return mplsTunnel_.MeterName(); }
  const std::string& BadPacketSamplesMeter() const { return badPacketSamples_.MeterName(); }
  const std::string& UnreadSamplesMeter() const { return unreadSamples_.MeterName(); }
  const std::string& SkippedSamplesMeter() const { return skippedSamples_.MeterName(); }
  const std::string& LengthMismatchMeter() const { return lengthMismatch_.MeterName(); }

  // How many (sample type, agent) pairs each once-per-source line remembers.
  static constexpr size_t SOURCE_LINES = 64;

 private:
  enum mplsMeter { NO_HEADER, NO_EXTENDED, BOTH, IN, OUT, NEITHER, MPLS_METERS };

  int callback_sflow_sample(const SFSample& s) override;
  void callback_sflow_bad_packet_IDump(std::string_view fmt, uint32_t at,
                                       std::string_view dump) override;
  void callback_sflow_bad_packet_IIIDump(std::string_view fmt, uint32_t skip, uint32_t at,
                                         uint32_t len, std::string_view dump) override;
  void callback_sflow_mispad_IIIDump(std::string_view fmt, uint32_t skip, uint32_t at, uint32_t len,
                                     std::string_view dump) override;
  void callback_sflow_bad_packet_SII(std::string_view fmt, std::string_view desc, uint32_t expected,
                                     uint32_t found) override;
  void callback_sflow_bad_packet_SS(std::string_view fmt, std::string_view reason,
                                    std::string_view dump) override;
  void callback_sflow_bad_packet_II(std::string_view fmt, uint32_t done,
                                    uint32_t announced) override;
  void callback_sflow_mispad_SIIDump(std::string_view fmt, std::string_view tag, uint32_t at,
                                     uint32_t index, std::string_view dump) override;
  void callback_sflow_unknown_warning(std::string_view fmt, std::string_view desc,
                                      std::string_view tag, uint32_t len) override;
  void callback_sflow_non_ip_warning(uint32_t ethType, std::string_view dump) override;
  void callback_sflow_mpls_tunnel() override;
  void callback_sflow_mpls_vc() override;
  void callback_sflow_mpls_ftn() override;
  void callback_sflow_mpls_ldp_fec() override;
  void callback_sflow_sample_dropped(SFLSampleDrop kind, const SFSample& s) override;
  void callback_sflow_sample_skipped(const SFSample& s, uint32_t len,
                                     const SFLAddress& agent) override;
  void callback_sflow_sample_length_mismatch(const SFSample& s, std::string_view desc,
                                             uint32_t declared, uint32_t found,
                                             const SFLAddress& agent) override;
  void callback_sflow_samples_unread(uint32_t unread, uint32_t announced,
                                     const SFLAddress& agent) override;

  // The (sample type, agent address) pairs whose line was written, in a fixed table: First is
  // true for a pair not seen before while the table has room. No allocation.
  class sourceLines {
   public:
    bool First(uint32_t sampleType, const SFLAddress& agent);
    // True once, for the first new pair that finds the table full.
    bool FirstOverflow();

   private:
    struct key {
      uint32_t sampleType;
      SFLAddress agent;
    };
    key seen_[SOURCE_LINES] = {};
    size_t n_ = 0;
    bool overflowed_ = false;
  };
  // Counts a hit of c, and writes line() once per (sample type, agent) pair through the sink.
  template <typename F>
  void hitPerSource(OnceCounter& c, sourceLines& lines, uint32_t sampleType,
                    const SFLAddress& agent, F&& line);

  // A sample's custom column entries: (column id, value).
  struct Entries {
    uint32_t count = 0;
    std::pair<uint32_t, uint32_t> ids[16];
  };
  // A sample kept for DecodeInto, pointing into the datagram being read.
  struct Pending {
    SFSample sample;
    Entries entries;
  };

  void setSFlowToFLX(record::FLX& r, const SFSample& s);
  // The sample's column entries; counts MPLS matches and columns the device lacks.
  void entriesOf(const SFSample& s, Entries& out);
  // Writes the sample and its entries into r.
  void fill(record::FLX& r, const SFSample& s, const Entries& e);
  void collect(std::string_view name, uint32_t v);
  void collectLabel(uint16_t element, uint32_t entry);
  void markMpls(const SFSample& s);
  // Reads the datagram (records to flxs_, or samples to pending_) and flushes the counters;
  // false when it is to be dropped.
  bool read(std::span<const uint8_t> datagram);

  std::string clientId_;
  std::shared_ptr<const CustomColumn> customCols_;
  std::shared_ptr<const ExtensibleColumnSet> extensibleCols_;
  metrics::Registry* registry_;
  LineSink sink_;
  OnceCounter mispad_, unknownElement_, badPacket_, nonIP_, mplsTunnel_, mplsVC_, mplsFTN_,
      mplsLDPFEC_, unknownCustom_;
  // Flow samples read before their datagram failed: they go with it.
  OnceCounter badPacketSamples_;
  // Announced samples of a failed datagram not read whole; the datagram's count and agent.
  OnceCounter unreadSamples_;
  uint32_t unread_ = 0, announced_ = 0;
  SFLAddress unreadAgent_;
  // Samples stepped over, and samples whose records ended before their length: counted, and
  // logged once per sample type and agent (their OnceCounters write no line of their own).
  OnceCounter skippedSamples_, lengthMismatch_;
  sourceLines skippedLines_, mismatchLines_;
  // Flow samples not handed over, by SFLSampleDrop kind (the non-IP kind is nonIP_).
  OnceCounter sampleDrops_[SFL_DROP_KINDS];
  std::vector<std::unique_ptr<metrics::DeferredMeter>> mplsMeters_;
  int64_t mplsPending_[MPLS_METERS] = {};
  // The columns of the sample being converted: name and value, a later value replacing an
  // earlier one of the same name. Reused from sample to sample.
  std::vector<std::pair<std::string_view, uint32_t>> columns_;
  std::vector<record::Record> flxs_;
  // DecodeInto: the samples of the datagram being read (reused from datagram to datagram).
  bool pending_ = false;
  std::vector<Pending> samples_;  // the first pendingCount_ are this datagram's
  size_t pendingCount_ = 0;
  bool decodeOK_ = true;
};

// The adaptor of "sflow"; the error is never set.
runtime::Result<std::unique_ptr<Sflow>> NewSflow(
    runtime::Logger& log, std::string clientId, std::shared_ptr<const CustomColumn> customCols,
    std::shared_ptr<const ExtensibleColumnSet> extensibleCols, SflowOptions opts = {});

}  // namespace flx::flow
