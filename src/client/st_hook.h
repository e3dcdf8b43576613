// The dial-in streaming-telemetry subscriber as the client builds it. The subscriber lives in the
// telemetry module on top of the client; the entry hands the client an STService through
// ClientEnv, and a client without one logs that -st_v1 is not available and runs on without it.
#pragma once

#include <memory>

#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

class Client;
struct ClientSettings;

class STSubscriber {
 public:
  virtual ~STSubscriber() = default;  // stops every task of the subscriber
};

class STService {
 public:
  virtual ~STService() = default;
  // The telemetry step of the construction: reads -st_v1 and, when it names a device, starts the
  // subscriber, which writes its records to the client's stFLX. No subscriber (null) when none
  // runs (settings errors are logged); an error fails the client's construction.
  virtual runtime::Result<std::unique_ptr<STSubscriber>> StartST(Client& c, const ClientSettings& s,
                                                                 runtime::Logger& log) = 0;
};

}  // namespace flx::client
