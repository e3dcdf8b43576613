// The forward HTTP proxy (-proxy-http): lets other processes reach the flow server through this
// host, and nothing else. One destination rule: a plain request is forwarded only when the host
// of its URL is the host of the flow-server URL (-servers), byte for byte; a tunnel (CONNECT)
// only to that host (letters compared without regard to case) on the port the URL names or its
// scheme implies (443 for https, 80 for http). Anything else is answered 403 with "Only allowed
// to access %s via this proxy\n" (the flow-server URL with its secrets masked).
//
// Outside input is bounded: the request head within a size and a time, request and response
// bodies within a size, the number of connections, and the silence a tunnel may keep. Built on
// Boost.Beast/Asio, kept inside http_proxy.cpp; one I/O thread serves every connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::proxy {

// The one destination of the forward proxy, from the flow-server URL.
struct ProxyDestination {
  std::string host;   // without brackets
  std::string port;   // named, or implied by the scheme ("" when neither)
  std::string shown;  // the URL as answers and log lines may show it
  bool AllowsTunnel(const std::string& host, const std::string& port) const;
  bool AllowsRequest(const std::string& host) const { return host == this->host; }
};
runtime::Result<ProxyDestination> ParseDestination(const std::string& servers);

struct ForwardProxyOptions {
  size_t maxConns = 256;
  size_t maxHeader = 16 * 1024;
  size_t maxBody = 64u << 20;
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // A tunnel or an upstream exchange that stays silent this long is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(10);
};

class ForwardProxy {
 public:
  // Listens on `listen` ("host:port") and serves on a thread of its own.
  static runtime::Result<std::unique_ptr<ForwardProxy>> Start(runtime::Logger& log,
                                                              const std::string& listen,
                                                              ProxyDestination dest,
                                                              ForwardProxyOptions opts = {});
  ~ForwardProxy();  // Close
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int Port() const;
  // Stops serving, closes every connection and joins the thread.
  void Close();
  size_t ActiveConns() const;

  struct Impl;

 private:
  explicit ForwardProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The proxy's forward-proxy task: parses `servers` (on failure logs "Can't parse as host: %v,
// halting proxy" and returns none), logs "Starting forward proxy to %s, via %s" and serves on
// `proxyHttp`; a listen failure is logged ("%v") and gives none. The rest of the proxy runs on
// either way.
std::unique_ptr<ForwardProxy> RunForwardProxy(runtime::Logger& log, const std::string& proxyHttp,
                                              const std::string& servers,
                                              ForwardProxyOptions opts = {});

}  // namespace flx::proxy
