// The datagrams of one device on the proxy's flow socket, as its sender sees them: the listener's
// IPFIX length check, flow-type detection on each datagram under the device's configured type
// (as many tries as the sender makes), then every datagram counted by the counter of the type
// found. A counter never counts more IPFIX or NetFlow v9 flows than a datagram has bytes, keeps
// its observation domains bounded, and gives every datagram a verdict.
//
// Input: one byte choosing the configured type (and whether the source posts), then datagrams,
// each a two-byte big-endian length and its bytes (the last one takes what is left).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "proxy/detect.h"

namespace {

using namespace flx::proxy;

const char* const CONFIGURED[] = {"",      "auto",   "netflow.v5", "netflow.v9", "ipfix",
                                  "sflow", "mvflow", "protobuf",   "internal",   "syslog"};
constexpr int DETECTION_PASSES = 10;  // the sender's tries

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Off};
  flx::metrics::Registry registry;
  SourceAddr from = SourceAddr::V4(0x7f000001, 2055);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup;  // lives as long as the process
  if (size == 0) return 0;
  const std::string configured = CONFIGURED[(data[0] & 0x7f) % std::size(CONFIGURED)];
  const bool http = data[0] & 0x80;
  std::vector<std::span<const uint8_t>> pkts;
  for (size_t at = 1; at < size && pkts.size() < 256;) {
    size_t n = size - at;
    if (n >= 2) {
      const size_t want = size_t(data[at]) << 8 | data[at + 1];
      at += 2;
      n = std::min(want, size - at);
    } else {
      at = size;
      n = 0;
    }
    pkts.emplace_back(data + at, n);
    at += n;
  }

  std::string type;
  for (int pass = 0; pass < DETECTION_PASSES && pass < int(pkts.size()); pass++) {
    if (IpfixLenInconsistent(pkts[size_t(pass)]))
      QuickIpfixLenCheck(s->from, pkts[size_t(pass)], s->log, "fuzz");
    DetectResult d = detectFlowType(pkts[size_t(pass)], s->log, "1:2:3");
    if (d.type.empty()) __builtin_trap();
    FlowTypeResult r = GetFlowType(configured, pkts[size_t(pass)], http, s->log, "1:2:3");
    if (r.err) {
      if (!r.type.empty()) __builtin_trap();
      continue;
    }
    if (r.type.empty()) __builtin_trap();
    type = r.type;
    break;
  }
  if (type.empty()) return 0;
  auto counter = NewFlowCounter(type, s->log, "fuzz", &s->registry);
  for (const auto& p : pkts) {
    FlowCount c = counter->CountFlows(p);
    if (c.when < INVALID || c.when > MUST_SEND) __builtin_trap();
    if (c.when == INVALID && c.flows != 0) __builtin_trap();
    if ((type == "ipfix" || type == "netflow.v9") && c.flows > p.size()) __builtin_trap();
    if (type == "netflow.v5" && c.flows > 30) __builtin_trap();
    if (type == "sflow" && c.flows > MAX_SFLOW_SAMPLES) __builtin_trap();
  }
  if (auto* ipfix = dynamic_cast<IPFixCounter*>(counter.get());
      ipfix && ipfix->Domains() > MAX_OBSERVATION_DOMAINS) {
    __builtin_trap();
  }
  // The meters of the counter's once-only logs go with it; the ticker lets go of their memory
  // now rather than at its next tick (an input that keeps memory costs a leak check).
  counter.reset();
  flx::metrics::DefaultMeterTicker().Tick();
  return 0;
}
