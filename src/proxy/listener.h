// The proxy listener: the sockets on which proxy mode receives data. Flow datagrams (UDP, read
// in runs with recvmmsg) go to Forwarder::ForwardMany, batches posted to "/flx" go to
// Forwarder::ForwardHTTP; "/hc" answers the health check. The HTTP ingest runs on the client's
// bounded server (client/listen/http_server.h): deadlines for the head and the whole request, a
// connection cap that closes the peer waited on longest for a new one; what it refuses or closes
// is counted per kind ("proxy_HttpBusyRefusals.<proxy id>", "proxy_HttpEvictedConns.<proxy id>"
// and the like).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/listen/http_server.h"
#include "metrics/log_once.h"
#include "proxy/forwarder.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/reuse.h"
#include "runtime/thread_annotations.h"

namespace flx::proxy {

class RelayListeners;

// The largest datagram the proxy reads; a longer one is reported and dropped.
inline constexpr size_t MAX_DATAGRAM = 4096;
// The largest posted body, after decompression; a longer one gets 413.
inline constexpr size_t MAX_HTTP_BODY = 16u << 20;

// Takes a body posted to "/flx": the sender's key, the body, and the auth and type headers;
// false when it refused the body (a full queue), which the poster is told with 503.
using IngestSink = std::function<bool(std::string key, std::string body, const std::string& email,
                                      const std::string& token, const std::string& ctype)>;

// Posts to "/flx" that carry no usable key (no sender_id or sid, and no key before a "^" in the
// body's first 80 bytes): they are answered "GOOD" and dropped, each counted in one meter
// ("proxy_HttpInvalidKeyDrops.<proxy id>"). A source is named in one line, at its first such
// post (with the count so far and the start of the body), for at most 256 sources (as the flow
// socket's bad datagrams are); one more line says that the others are counted only.
class KeylessPosts {
 public:
  KeylessPosts(runtime::Logger& log, std::string meterName, metrics::Registry* registry);
  ~KeylessPosts();
  KeylessPosts(const KeylessPosts&) = delete;
  KeylessPosts& operator=(const KeylessPosts&) = delete;
  // One such post from `from`; `head` is what of the body was looked at for a key.
  void Dropped(const client::raw::Peer& from, std::string_view head, size_t bodySize);
  int64_t Count() const { return meter_.Count(); }

 private:
  struct Sources;
  runtime::Logger& log_;
  metrics::DeferredMeter meter_;
  std::unique_ptr<Sources> sources_;
};

// The ingest's answers: "/hc" (naming a relay process or the proxy), and "/flx", whose bodies (at
// most MAX_HTTP_BODY after decompression) go to `sink`; isRelay: posts that come through a relay
// (the auth headers filled in when absent). A gzip body past the cap is logged through
// `tooLarge` when given; posts without a usable key are counted and logged through `keyless`
// when given (else each is logged).
client::listen::HttpServer::Handler IngestHandler(runtime::Logger& log, bool relayProcess,
                                                  bool isRelay, IngestSink sink,
                                                  metrics::LogOnce* tooLarge = nullptr,
                                                  KeylessPosts* keyless = nullptr);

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
                handoff::Registry& registry = handoff::Default(),
                metrics::Registry* metricsRegistry = &metrics::DefaultRegistry(),
                client::listen::HttpServerOptions httpOptions = {});
  ~ProxyListener();
  ProxyListener(const ProxyListener&) = delete;
  ProxyListener& operator=(const ProxyListener&) = delete;

  // Opens the sockets and starts one task per socket; the first error met while opening.
  runtime::Error Run(const ProxyRunArgs& a);
  // Stops every task, then closes the forwarder's senders.
  void Close();

  // The relay and dial-out telemetry sockets (null when none was asked for).
  RelayListeners* Relay() {
    runtime::MutexLock g(mu_);
    return relay_.get();
  }
  // The bound flow port (0 before Run), and the HTTP ingest port once it listens (0 until then).
  int UdpPort() const;
  int HttpPort() const { return httpPort_.load(); }

  // The flow socket's drops so far: datagrams the kernel dropped at it (read every second),
  // datagrams over MAX_DATAGRAM bytes and datagrams under 2 bytes.
  int64_t KernelDrops() const { return kernelDrops_->Meter().Count(); }
  int64_t OversizeDrops() const { return oversize_->Count(); }
  int64_t ShortDrops() const { return short_->Count(); }
  // Posts to the HTTP ingest dropped for want of a usable key.
  int64_t KeylessDrops() const { return keyless_.Count(); }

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
  // The flow socket: set by Run before its reader starts, let go by Close after the reader ended.
  runtime::OwnedFd sock_;
  runtime::OwnedFd wake_;  // eventfd that wakes the read loops on Close
  std::once_flag restartOnce_;
  runtime::Mutex mu_;
  client::listen::HttpServerOptions httpOptions_;
  std::unique_ptr<client::listen::HttpServer> http_ FLX_GUARDED_BY(mu_);
  // What the HTTP ingest's server refused or closed, by kind.
  std::shared_ptr<metrics::LogOnce> httpRefusals_[client::listen::HTTP_REFUSAL_KINDS];
  std::atomic<int> httpPort_{0};
  std::vector<std::jthread> tasks_ FLX_GUARDED_BY(mu_);
  // The relay and dial-out telemetry sockets, when asked for.
  std::unique_ptr<RelayListeners> relay_ FLX_GUARDED_BY(mu_);
  bool closed_ FLX_GUARDED_BY(mu_) = false;
  // The flow socket's drops ("proxy_KernelDrops.<id>", "proxy_UdpTruncatedDrops.<id>",
  // "proxy_UdpShortDrops.<id>") and IPFIX messages whose length field disagrees with their
  // datagram ("proxy_IpfixLengthMismatch.<id>"); oversize and mismatched datagrams are logged
  // once per source.
  std::shared_ptr<metrics::LogOnce> kernelDrops_;
  std::unique_ptr<metrics::DeferredMeter> oversize_, short_, ipfixLength_;
  KeylessPosts keyless_;
};

}  // namespace flx::proxy
