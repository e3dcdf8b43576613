// The proxy listener: the sockets on which proxy mode receives data. Flow datagrams (UDP, read
// in runs with recvmmsg) go to Forwarder::ForwardMany, batches posted to "/flx" go to
// Forwarder::ForwardHTTP; "/hc" answers the health check.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/forwarder.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/reuse.h"

namespace httplib {
class Server;
}

namespace flx::proxy {

class RelayListeners;

// The largest datagram the proxy reads; a longer one is reported and dropped.
inline constexpr size_t MAX_DATAGRAM = 4096;
// The largest posted body, after decompression; a longer one gets 413.
inline constexpr size_t MAX_HTTP_BODY = 16u << 20;

// Takes a body posted to "/flx": the sender's key, the body, and the auth and type headers.
using IngestSink = std::function<void(std::string key, std::string body, const std::string& email,
                                      const std::string& token, const std::string& ctype)>;

// Sets the ingest routes on `server`: "/hc" (naming a relay process or the proxy), and "/flx",
// whose bodies (at most MAX_HTTP_BODY after decompression) go to `sink`; isRelay: posts that come
// through a relay (the auth headers filled in when absent).
void ConfigureIngest(httplib::Server& server, runtime::Logger& log, bool relayProcess, bool isRelay,
                     IngestSink sink);

struct ProxyRunArgs {
  std::string listenUdpAddr;                  // "off": no flow socket
  std::optional<std::string> listenHttpAddr;  // none or "off": no HTTP ingest
  int64_t proxyPassPort = 0;
  std::string proxyPassHost;
  std::optional<int64_t> recvBufSize;
  int64_t tcpPort = 0;
  std::string stTcpBind, stUdpBind;
};

class ProxyListener {
 public:
  ProxyListener(runtime::Logger& log, Forwarder& fwdr, int portFwd, bool isRelay,
                handoff::Registry& registry = handoff::Default());
  ~ProxyListener();
  ProxyListener(const ProxyListener&) = delete;
  ProxyListener& operator=(const ProxyListener&) = delete;

  // Opens the sockets and starts one task per socket; the first error met while opening.
  runtime::Error Run(const ProxyRunArgs& a);
  // Stops every task, then closes the forwarder's senders.
  void Close();

  // The relay and dial-out telemetry sockets (null when none was asked for).
  RelayListeners* Relay() { return relay_.get(); }
  // The bound flow port (0 before Run), and the HTTP ingest port once it listens (0 until then).
  int UdpPort() const;
  int HttpPort() const { return httpPort_.load(); }

 private:
  struct HttpAnswer {
    int status = 200;
    std::string body;
  };
  void listenUdp(int fd, std::string desc);
  void listenHttp(std::string addr, bool isRelay);
  void restartOnce();

  runtime::Logger& log_;
  Forwarder& fwdr_;
  handoff::Registry& registry_;
  std::string portFwd_;
  int portFwdNum_;
  bool isRelay_;
  std::atomic<bool> done_{false};
  runtime::OwnedFd sock_;
  runtime::OwnedFd wake_;  // eventfd that wakes the read loops on Close
  std::once_flag restartOnce_;
  std::mutex mu_;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<int> httpPort_{0};
  std::vector<std::jthread> tasks_;
  // The relay and dial-out telemetry sockets, when asked for.
  std::unique_ptr<RelayListeners> relay_;
  bool closed_ = false;
};

}  // namespace flx::proxy
