// RemoteSQLClient: the SQLClient of an in-house client. Each call is one connection to the
// relay server: one RemoteRequest out, one RemoteSQLResponse back, then the connection closes.
// There is no retry; a failed exchange is the call's failure. Calls may run concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "runtime/logger.h"
#include "sqlrelay/messages.h"
#include "sqlrelay/types.h"

namespace flx::sqlrelay {

// Who the client is: the company and device it was launched for, and the secret the proxy
// gave it for them (in SECRET_ENV).
struct RemoteIdentity {
  int64_t companyId = 0;
  int64_t deviceId = 0;
  std::string secret;
};

class RemoteSQLClient final : public SQLClient {
 public:
  RemoteSQLClient(std::string serverAddressPort, runtime::Duration requestTimeout,
                  RemoteIdentity identity);

  // One exchange; the request is sent with the client's identity.
  runtime::Result<RemoteSQLResponse> sendRequest(RemoteRequest req) const;

  FLX_SQLCLIENT_OVERRIDES;  // the operations of SQLClient (types.h)

 private:
  std::string serverAddressPort_;
  runtime::Duration requestTimeout_;
  RemoteIdentity identity_;
};

// Registers the record types, logs "Proxying SQL requests through proxy at %s" and returns the
// client; never fails and does not connect.
std::unique_ptr<RemoteSQLClient> NewRemoteSQLClient(runtime::Logger& log,
                                                    std::string serverAddressPort,
                                                    runtime::Duration requestTimeout,
                                                    RemoteIdentity identity);

}  // namespace flx::sqlrelay
