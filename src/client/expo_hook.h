// The metric-exposition listener as the client builds it. The listener lives in the telemetry
// module on top of the client; the entry hands the client an ExpoService through ClientEnv, and
// a client without one logs that -http_udr is not available and runs on without it.
#pragma once

#include <memory>

#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

class Client;
struct ClientSettings;

class ExpoListener {
 public:
  virtual ~ExpoListener() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class ExpoService {
 public:
  virtual ~ExpoService() = default;
  // Binds -http_udr; the listener writes its records to the client's snmpFLX.
  virtual runtime::Result<std::unique_ptr<ExpoListener>> NewExpoListen(Client& c,
                                                                       const ClientSettings& s,
                                                                       runtime::Logger& log) = 0;
};

}  // namespace flx::client
