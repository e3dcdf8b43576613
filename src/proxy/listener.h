// The proxy listener: the sockets on which proxy mode receives data. Flow datagrams (UDP, read
// in runs with recvmmsg) go to Forwarder::ForwardMany, batches posted to "/flx" go to
// Forwarder::ForwardHTTP; "/hc" answers the health check.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/log_once.h"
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

  // The flow socket's drops so far: datagrams the kernel dropped at it (read every second),
  // datagrams over MAX_DATAGRAM bytes and datagrams under 2 bytes.
  int64_t KernelDrops() const { return kernelDrops_->Meter().Count(); }
  int64_t OversizeDrops() const { return oversize_->Count(); }
  int64_t ShortDrops() const { return short_->Count(); }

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
  // The flow socket's drops ("proxy_KernelDrops.<id>", "proxy_UdpTruncatedDrops.<id>",
  // "proxy_UdpShortDrops.<id>") and IPFIX messages whose length field disagrees with their
  // datagram ("proxy_IpfixLengthMismatch.<id>"); oversize and mismatched datagrams are logged
  // once per source.
  std::shared_ptr<metrics::LogOnce> kernelDrops_;
  std::unique_ptr<metrics::DeferredMeter> oversize_, short_, ipfixLength_;
};

}  // namespace flx::proxy
