// The SQL relay server the proxy runs in the in-house role: one request and one reply per
// connection, each request executed on the SQL back end on a thread of its own.
//
// Beyond answering requests it checks who asks: every request carries the company and device
// its client was launched for and that client's secret (auth.h). A request whose secret does
// not match, or that asks about another company or device, is refused with an error reply.
// A request must arrive whole within the read timeout and within the size limits of
// RequestLimits(); a connection that fails either gets an error reply and is closed, and only
// that connection. At most maxConns connections are served at once: when all are taken, the one
// that has sent nothing for longest is closed unanswered for the new one
// ("proxy_SqlRelayEvictedConns.<proxy id>"): first among those that have sent no byte at all
// (oldest first), then among those whose request began and then stalled for stallAfter (oldest
// last byte first). A connection whose request is arriving or being run is never closed for a
// newcomer: when every one is such, the new one is refused with an error reply
// ("proxy_SqlRelayBusyRefusals.<proxy id>"). Both are logged once. A peer that has gone before
// sending a byte is answered by the accept thread itself and takes no place.
#pragma once

#include <atomic>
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

#include "metrics/log_once.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "sqlrelay/auth.h"
#include "sqlrelay/messages.h"
#include "sqlrelay/net.h"
#include "sqlrelay/types.h"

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
  size_t maxConns = 64;
  // A connection whose request began and then brought no byte for this long may be closed for a
  // newcomer (after every connection that has sent nothing at all).
  std::chrono::milliseconds stallAfter{std::chrono::seconds(5)};
  // The clock of those ages (connect and last byte); null for the system's.
  runtime::Clock* clock = nullptr;
  metrics::Registry* registry = &metrics::DefaultRegistry();  // where refusals are counted
  // The last segment of the refusal meters' names: the proxy's metric id, as in its other
  // meters (ProxyRelay sets it from the proxy's metrics).
  std::string metricsId;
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

  // One request's reply and the request kind it is reported under (a refused request's name
  // cut for the log, see runtime::QuoteForLog). For tests, fuzzing and the connection threads.
  RemoteSQLResponse Handle(const RemoteRequest& req, std::string* kind);

  // The connections open now: those that have sent nothing, those whose request is arriving
  // (part of it read) and those being run; and those closed whose thread is still ending (what
  // it held is freed once it has ended).
  struct ConnCounts {
    size_t idle = 0, arriving = 0, running = 0;
    size_t ending = 0;
  };
  ConnCounts Connections() const;

 private:
  // One connection; all but done are guarded by mu_.
  struct ConnState {
    int fd = -1;                  // -1 once closed
    bool reading = true;          // its request is still being read
    bool evicted = false;         // closed for a newer connection
    size_t received = 0;          // bytes of its request read so far
    runtime::TimePoint since;     // accepted
    runtime::TimePoint lastByte;  // when bytes were last read (received > 0)
    std::atomic<bool> done{false};
  };
  void acceptLoop(std::stop_token st, std::latch* ready);
  void serve(ConnState& c);
  void stop();
  // The reply to a request that did not decode, logged.
  RemoteSQLResponse decodeFailed(const runtime::Error& err);
  // With mu_ held: makes room for a new connection; false when none can be closed.
  bool makeRoom();
  runtime::Clock& clock() const { return opts_.clock ? *opts_.clock : runtime::SystemClock(); }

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
    std::shared_ptr<ConnState> state;
    std::jthread t;
  };
  std::list<Conn> conns_;
  bool stopped_ = false;
  std::shared_ptr<metrics::LogOnce> evictions_, busy_;
};

}  // namespace flx::sqlrelay
