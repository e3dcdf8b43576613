// The HTTP flow listener: mvflow batches posted to "/flx". A post's control headers become
// control messages on the raw queue (only from senders on this host), a JSON body goes to the
// dial-out queue, any other body goes to the raw queue without its 80-byte batch header. A post
// is answered "GOOD" only once it has been delivered; a refused post gets a 4xx or 503 status
// with a one-line reason. The server under it (http_server.h) caps every body at 16 MiB however
// it is framed (413), gives each request a short deadline for its head and one for the whole, and
// serves at most 64 connections at once, closing the one that has waited longest for its peer to
// make room for a new one; what it refuses or closes is counted and logged once per kind.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "client/listen/http_server.h"
#include "client/listen/local_addr.h"
#include "client/listener.h"
#include "metrics/log_once.h"
#include "runtime/logger.h"
#include "runtime/shared_mutex.h"

namespace flx::client::listen {

inline constexpr size_t MAX_HTTP_BODY = 16u << 20;
inline constexpr size_t BATCH_HEADER_LEN = 80;

struct HttpListenOptions {
  std::string clientId;
  LocalPredicate isLocal = IsLocalAddress;
  size_t maxBody = MAX_HTTP_BODY;
  HttpServerOptions server;  // its maxBody is taken from maxBody
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

class HttpListen final : public Listener {
 public:
  static runtime::Result<std::unique_ptr<HttpListen>> NewHttpListen(const std::string& host,
                                                                    int port,
                                                                    DialoutQueue* dialoutPkts,
                                                                    runtime::Logger& log,
                                                                    HttpListenOptions opts = {});
  ~HttpListen() override;

  void Start(RawQueue* messages) override FLX_EXCLUDES(mux_);
  void Stop() override FLX_EXCLUDES(mux_);

  int Port() const { return port_; }
  // The answer to one request the server has read (what it serves with, before the line end is
  // added); public for the fuzz target, which hands it requests without a connection.
  HttpAnswer Handle(const HttpRequest& req) { return handle(req); }

 private:
  HttpListen(runtime::Logger& log, DialoutQueue* d, HttpListenOptions opts);
  HttpAnswer handle(const HttpRequest& req) FLX_EXCLUDES(mux_);
  void refused(HttpRefusal kind, const raw::Peer& from, std::string_view why);

  runtime::Logger& log_;
  std::unique_ptr<HttpServer> s_;
  int port_ = 0;
  // Handlers deliver under the lock shared (while they wait for room in the raw queue too); Stop
  // closes the queue under it alone.
  runtime::SharedMutex mux_;
  RawQueue* messages_ FLX_GUARDED_BY(mux_) = nullptr;
  std::jthread serving_;
  std::atomic<bool> closed_{false};
  std::stop_source stopping_;
  DialoutQueue* dialoutPkts_;
  HttpListenOptions opts_;
  std::shared_ptr<metrics::LogOnce> noSid_, invalid_, dialoutBlocked_, foreignControl_,
      refusedControl_;
  // What the server refused, by kind (HttpRefusal).
  std::shared_ptr<metrics::LogOnce> serverRefusals_[HTTP_REFUSAL_KINDS];
};

}  // namespace flx::client::listen
