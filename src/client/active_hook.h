// Active measurements as the client builds them. The engine lives in the active module on top
// of the client; the entry hands the client an ActiveService through ClientEnv, and a client
// without one logs that active measurements are not available and runs on without them.
#pragma once

#include <memory>

#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

class Client;
struct ClientSettings;

class ActiveEngine {
 public:
  virtual ~ActiveEngine() = default;
  // Stops the measurements and waits for their tasks.
  virtual void Close() = 0;
};

class ActiveService {
 public:
  virtual ~ActiveService() = default;
  // Builds the engine from -active_protocol, -active_servers and -active_max_speed; its
  // records go to the client's activeFLX.
  virtual runtime::Result<std::unique_ptr<ActiveEngine>> NewActiveClient(Client& c,
                                                                         const ClientSettings& s,
                                                                         runtime::Logger& log) = 0;
};

}  // namespace flx::client
