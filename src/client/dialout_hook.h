// The dial-out telemetry receiver as the client builds it. The receivers live in the telemetry
// module on top of the client; the entry hands the client a DialoutService through ClientEnv,
// and a client without one logs that its dial-out target is not available and runs on.
#pragma once

#include <memory>
#include <string>

#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

class Client;
struct ClientSettings;

// A running receiver (its task started); destroying it stops and joins it.
class DialoutReceiver {
 public:
  virtual ~DialoutReceiver() = default;
  // Asks the receiver to stop; does not wait.
  virtual void Close() = 0;
};

class DialoutService {
 public:
  virtual ~DialoutService() = default;
  // The target of the client: -st_dialout_listener, else the dialoutServer of -st_v1; empty
  // for none.
  virtual std::string Target(const ClientSettings& s) = 0;
  // Builds the receiver of `target` on the client's dial-out queue (made before the call) and
  // starts it; an error fails the client's construction.
  virtual runtime::Result<std::unique_ptr<DialoutReceiver>> StartDialout(Client& c,
                                                                         const ClientSettings& s,
                                                                         const std::string& target,
                                                                         runtime::Logger& log) = 0;
};

}  // namespace flx::client
