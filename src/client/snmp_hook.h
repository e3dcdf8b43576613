// The SNMP poller as the client starts it. The poller lives in its own module on top of the
// client; the entry hands the client an SnmpService through ClientEnv, and a client without
// one runs without SNMP.
#pragma once

#include <memory>

#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

class Client;
struct ClientSettings;

// Running polls of one device; destroying it stops them.
class SnmpPolling {
 public:
  virtual ~SnmpPolling() = default;
};

class SnmpService {
 public:
  virtual ~SnmpService() = default;
  // Starts the upload worker (with a tag URL) and the polls of the client's device.
  virtual runtime::Result<std::unique_ptr<SnmpPolling>> StartSNMPPolls(Client& c,
                                                                       const ClientSettings& s,
                                                                       runtime::Logger& log) = 0;
  // The device check of the flow type "snmp_check".
  virtual runtime::Error CheckSNMP(Client& c, const ClientSettings& s, runtime::Logger& log) = 0;
};

}  // namespace flx::client
