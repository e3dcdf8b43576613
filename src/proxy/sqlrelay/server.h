// The SQL relay server the proxy runs in the in-house role: one request and one reply per
// connection, each request executed on the SQL back end on a thread of its own.
//
// Beyond answering requests it checks who asks: every request carries the company and device
// its client was launched for and that client's secret (auth.h). A request whose secret does
// not match, or that asks about another company or device, is refused with an error reply.
// A request must arrive whole within the read timeout and within the size limits of
// RequestLimits(); a connection that fails either gets an error reply and is closed, and only
// that connection.
#pragma once

#include <chrono>
#include <functional>
#include <latch>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "proxy/sqlrelay/auth.h"
#include "proxy/sqlrelay/messages.h"
#include "proxy/sqlrelay/net.h"
#include "proxy/sqlrelay/types.h"
#include "runtime/logger.h"

namespace flx::sqlrelay {

// What the server runs the requests on: the database operations, and the task update limited
// to the tasks of one device.
class RelayBackend : public SQLClient {
 public:
  // Like UpdateSynthTaskFlowTime, for a task only when it is attached to deviceId (another
  // device's task is left alone, as a task that does not exist).
  virtual runtime::Error UpdateSynthTaskFlowTimeOf(uint32_t deviceId, const SynthInfo& task) = 0;
};

struct ServerOptions {
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};   // the whole request
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};  // the whole reply
};

class Server {
 public:
  Server(runtime::Logger& log, std::string listenAddress, std::shared_ptr<RelayBackend> backend,
         RelayKey key, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and starts serving; returns at once. Serving stops when ctx is stopped (or at
  // Close). The accept thread counts ready down by one as its first step (ready may be null).
  runtime::Error Listen(std::stop_token ctx, std::latch* ready);
  // Stops accepting and waits for the connections in progress.
  void Close();

  // The address listened on ("127.0.0.1:20017", or "unix:/path"); empty before Listen.
  std::string Addr() const;
  // The secret of the client launched for this company and device.
  std::string SecretFor(int64_t companyId, int64_t deviceId) const {
    return key_.SecretFor(companyId, deviceId);
  }

  // One request's reply and the request kind it is reported under. For tests and the
  // connection threads.
  RemoteSQLResponse Handle(const RemoteRequest& req, std::string* kind);

 private:
  void acceptLoop(std::stop_token st, std::latch* ready);
  void serve(runtime::OwnedFd conn);
  void stop();

  runtime::Logger& log_;
  std::string listenAddress_;
  std::shared_ptr<RelayBackend> backend_;
  RelayKey key_;
  ServerOptions opts_;

  mutable std::mutex mu_;
  RelayListener listener_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
  std::jthread acceptT_;
  struct Conn {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns_;
  bool stopped_ = false;
};

}  // namespace flx::sqlrelay
