// The SQL relay server the proxy runs in the in-house role: one request and one reply per
// connection, each request executed on the SQL back end on a thread of its own.
//
// Beyond answering requests it checks who asks: every request carries the company and device
// its client was launched for and that client's secret (auth.h). A request whose secret does
// not match, or that asks about another company or device, is refused with an error reply.
// A request must arrive whole within the read timeout and within the size limits of
// RequestLimits(); a connection that fails either gets an error reply and is closed, and only
// that connection.
//
// The accept thread watches the connections that have sent nothing yet (idle): they hold no
// thread, only their descriptor and a place among maxIdleConns. A connection gets a thread of its
// own and a place among maxConns once its first byte is there. When the idle places are taken,
// the oldest idle connection is closed unanswered for the new one, and until they are half free
// again the listener takes TCP connections only with their first bytes (deferAccept), so that a
// client that has connected and not yet sent is not among those closed; when the places with a
// thread are taken, the request that has stalled longest (no byte for stallAfter) is closed for
// it, with an error reply ("proxy_SqlRelayEvictedConns.<proxy id>" counts both). A request that is
// still arriving (a byte within stallAfter) or being run is never closed for a newcomer: when
// every place is such, the new request is refused with an error reply
// ("proxy_SqlRelayBusyRefusals.<proxy id>"). Both are logged once.
// Nothing of this waits: the accept thread never blocks on a connection, so a storm of peers that
// connect and hold their connections costs a valid client only its place in the accept queue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "metrics/log_once.h"
#include "runtime/clock.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/thread_annotations.h"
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
  size_t maxConns = 64;  // connections with a request arriving or running: a thread each
  // Connections that have sent nothing yet: a descriptor each, no thread. At most a quarter of
  // the process's descriptor limit, whatever is asked here.
  size_t maxIdleConns = 1024;
  // Once the idle places have run short (an idle connection was closed for a newcomer), until
  // they are half free again, a TCP connection is taken from the listener's queue only when its
  // first bytes are there, or after about this long without a byte (then it takes an idle
  // place). A client that sends as soon as it has connected is so never idle under a storm of
  // silent peers, which turns the idle places over in a few ms, faster than a busy client's
  // first bytes may come; the silent peers wait in the kernel meanwhile, without a descriptor.
  // Whole seconds (the kernel counts retransmissions of its answer to the connect); 0 takes each
  // at once; a unix socket takes each at once.
  std::chrono::seconds deferAccept{1};
  // A connection whose request began and then brought no byte for this long may be closed for a
  // newcomer (after every connection that has sent nothing at all).
  std::chrono::milliseconds stallAfter{std::chrono::seconds(5)};
  // The clock of those ages (connect and last byte) and of the minute in which a log line that
  // peers cause is written once (runtime/log_limit.h); null for the system's. It must outlive
  // the server.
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

  // The connections open now: those that have sent nothing (idle), those whose request is
  // arriving (its first bytes there) and those being run; and those closed whose thread is still
  // ending (what it held is freed once it has ended). Of the arriving ones, `paused` counts those
  // whose thread has read the first bytes of the request and all that came after them, and waits
  // for more: a stall is measured from their last byte read. `deferring`: the idle places have
  // run short and TCP connections are taken once their first bytes are there
  // (ServerOptions::deferAccept).
  struct ConnCounts {
    size_t idle = 0, arriving = 0, running = 0;
    size_t ending = 0;
    size_t paused = 0;
    bool deferring = false;
  };
  ConnCounts Connections() const;

 private:
  // A connection with a request arriving or running, served on a thread of its own, and what
  // its request is read through (server.cpp).
  struct ConnState;
  class ConnSource;
  // A connection that has sent nothing yet, watched by the accept thread.
  struct IdleConn {
    int fd = -1;
    runtime::TimePoint since;  // accepted
    gob::Deadline readBy;      // the whole request is due
  };
  void acceptLoop(std::stop_token st, std::latch* ready);
  void serve(ConnState& c);
  void stop() FLX_EXCLUDES(mu_);
  // The reply to a request that did not decode, logged.
  RemoteSQLResponse decodeFailed(const runtime::Error& err);
  // Gives a connection whose first bytes are there a thread and a place, closing a stalled
  // request for it or refusing it when none is free.
  void activate(const IdleConn& idle) FLX_REQUIRES(mu_);
  // Closes the oldest idle connection for a new one (or, when its first bytes have come
  // meanwhile, moves it among those with a thread). False when none is idle.
  bool makeIdleRoom(int epfd) FLX_REQUIRES(mu_);
  // Takes TCP connections from the listener only once their first bytes are there (on), or at
  // once (off).
  void deferAccepts(bool on) FLX_REQUIRES(mu_);
  runtime::Clock& clock() const { return opts_.clock ? *opts_.clock : runtime::SystemClock(); }

  runtime::Logger& log_;
  std::string listenAddress_;
  std::shared_ptr<RelayBackend> backend_;
  RelayKey key_;
  ServerOptions opts_;
  size_t maxIdle_;

  mutable runtime::Mutex mu_;
  RelayListener listener_ FLX_GUARDED_BY(mu_);
  runtime::OwnedFd wake_ FLX_GUARDED_BY(mu_);  // an eventfd that wakes the accept thread
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
  std::jthread acceptT_;
  struct Conn {
    std::shared_ptr<ConnState> state;
    std::jthread t;
  };
  std::list<Conn> conns_ FLX_GUARDED_BY(mu_);
  // Idle connections in the order they were accepted (the oldest first), and by descriptor.
  std::list<IdleConn> idle_ FLX_GUARDED_BY(mu_);
  std::unordered_map<int, std::list<IdleConn>::iterator> idleByFd_ FLX_GUARDED_BY(mu_);
  bool stopped_ FLX_GUARDED_BY(mu_) = false;
  bool deferring_ FLX_GUARDED_BY(mu_) = false;
  std::shared_ptr<metrics::LogOnce> evictions_, busy_;
  // The lines peers cause at will, each written at most once a minute with a count: requests
  // that do not arrive (bad bytes, closed or silent connections), requests refused (secret,
  // company or device, kind, argument), the back end's failures, replies not delivered, and
  // failures to accept.
  runtime::LimitedLog connFailures_, refusals_, queryFailures_, replyFailures_, acceptFailures_;
};

}  // namespace flx::sqlrelay
