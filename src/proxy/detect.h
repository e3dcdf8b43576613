// What the proxy needs to know of the packets it forwards without decoding them: which export
// format a device sends (when its API record does not say), and how many flows each packet
// carries and whether it must reach the child whatever the budget (it holds templates). Only
// headers and set headers are read; NetFlow v9 and IPFIX keep a small per-device memory of
// template lengths, bounded in observation domains and templates.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "metrics/log_once.h"
#include "proxy/source.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::proxy {

// The verdict of a counter.
enum WhenToSend : int { INVALID = 0, FALLBACK = 1, SAMPLE = 2, MUST_SEND = 3 };

struct FlowCount {
  uint64_t flows = 0;
  WhenToSend when = INVALID;
};

class FlowCounter {
 public:
  virtual ~FlowCounter() = default;
  virtual FlowCount CountFlows(std::span<const uint8_t> pkt) = 0;
  // The flows of a packet that is not passed on (dropped), counted as CountFlows counts them
  // but keeping nothing of it: a template it defines counts its own data sets only, so that
  // the counter never learns a template the child did not get.
  virtual uint64_t FlowsOf(std::span<const uint8_t> pkt) { return CountFlows(pkt).flows; }
};

// Observation domains one device may use, and templates per domain; beyond them the packet is
// counted against an empty domain (templates still make it must-send) and the drop is metered.
inline constexpr size_t MAX_OBSERVATION_DOMAINS = 256;
inline constexpr size_t MAX_TEMPLATES_PER_DOMAIN = 1024;
// The most flow samples an sFlow datagram may claim.
inline constexpr uint32_t MAX_SFLOW_SAMPLES = 500;

struct DetectResult {
  std::string type;
  bool sure = false;
};

// The format a packet looks like ("netflow.v5", "netflow.v9", "ipfix", "internal", "sflow",
// "probably snmp", "syslog", "json", "protobuf", "unknown").
DetectResult detectFlowType(std::span<const uint8_t> pkt, runtime::Logger& log,
                            const std::string& name);

struct FlowTypeResult {
  std::string type;
  bool autodetect = false;
  runtime::Error err;
};

// The device's flow type from its configured type and its first packet.
FlowTypeResult GetFlowType(const std::string& configured, std::span<const uint8_t> pkt, bool isHTTP,
                           runtime::Logger& log, const std::string& clientId);

// The counter for a flow type; once-only log meters are named "proxy_<name>.<logID>".
std::unique_ptr<FlowCounter> NewFlowCounter(const std::string& flowType, runtime::Logger& log,
                                            const std::string& logID,
                                            metrics::Registry* reg = &metrics::DefaultRegistry());

// An IPFIX message whose length field (when above 20) does not match the datagram.
bool IpfixLenInconsistent(std::span<const uint8_t> pkt);
// Logs an IPFIX message whose length field does not match the datagram.
void QuickIpfixLenCheck(const SourceAddr& from, std::span<const uint8_t> pkt, runtime::Logger& log,
                        std::string_view location);

class IPFixCounter final : public FlowCounter {
 public:
  IPFixCounter(runtime::Logger& log, const std::string& logID, metrics::Registry* reg);
  ~IPFixCounter() override;
  FlowCount CountFlows(std::span<const uint8_t> pkt) override;
  uint64_t FlowsOf(std::span<const uint8_t> pkt) override;
  size_t Domains() const { return domains_.size(); }

 private:
  // The longest record a set can hold (its length field less its header).
  static constexpr uint32_t MAX_RECORD_LEN = 65535 - 4;
  struct TemplateInfo {
    uint16_t len = 0;
    bool options = false;
  };
  using Domain = std::unordered_map<uint16_t, TemplateInfo>;
  void learn(Domain& d, bool stored, std::span<const uint8_t> body, uint16_t version, bool options,
             std::span<const uint8_t> pkt);
  // keep: templates go into the domain's memory; else into a scratch domain of this packet's
  // own, read before the memory.
  FlowCount count(std::span<const uint8_t> pkt, bool keep);

  runtime::Logger& log_;
  std::string logID_;
  std::unordered_map<uint32_t, Domain> domains_;
  std::shared_ptr<metrics::LogOnce> incompleteSet_, badSetid_, truncatedTemplate_,
      variableTemplate_, zeroTemplate_, domainCap_, templateCap_, longTemplate_;
};

}  // namespace flx::proxy
