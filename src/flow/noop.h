// The adaptor of the flow type "internal": every message yields nothing. Such a client gets its
// records only from its own producers (SNMP, telemetry, active measurements, expositions).
#pragma once

#include <string>

#include "flow/adaptor.h"
#include "runtime/logger.h"

namespace flx::flow {

class NoOp final : public FlowAdaptor {
 public:
  NoOp(runtime::Logger& log, std::string clientId) : log_(&log), clientId_(std::move(clientId)) {}
  void Cleanup() override {}
  // An empty list and no success, whatever the message.
  DecodeResult Decode(std::span<const uint8_t>, ClientFlowControl*) override { return {{}, false}; }

 private:
  [[maybe_unused]] runtime::Logger* log_;
  std::string clientId_;
};

}  // namespace flx::flow
