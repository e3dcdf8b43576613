// The proxy's relay and dial-out telemetry sockets, beside its flow socket and HTTP ingest.
//
// Relay sockets (OpenRelay): a relay passes each device's datagrams on as TcpRec records over
// TCP, or as datagrams with the device's address text in their first 64 bytes over UDP; each
// packet is forwarded as coming from that device (its port replaced by the forward port).
// Dial-out telemetry (OpenDialout): devices stream telemetry over TCP (12-byte header, then the
// message) or UDP; each message is wrapped in a relay frame of type 0 and forwarded under the
// sender's address, so that it reaches the device's child like a flow datagram.
//
// Outside bytes are bounded before they are read: record and message lengths are checked first,
// a connection may idle at most `idleTimeout` between records and must finish a record within
// `recordTimeout` of its first byte, and each TCP socket serves at most `maxConns` connections
// (more are closed at once). A malformed record ends its connection; a bad relay datagram is
// dropped alone (counted, logged once per kind). The lines of a connection's start and end are
// logged once a minute with the count (a peer may connect and close at will). One task per socket
// and per connection; handlers only call the sink's forward, which never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "proxy/device.h"
#include "proxy/handoff.h"
#include "proxy/source.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/result.h"
#include "runtime/reuse.h"
#include "runtime/thread_annotations.h"

namespace flx::proxy {

class Forwarder;

// Where relayed packets go: the forwarder's Forward, and its queue of sources without a sender
// (for the handoff registry's restart; none skips the restart).
struct RelaySink {
  std::function<void(const SourceAddr& from, Packet data, bool isRelay)> forward;
  runtime::BlockingQueue<FailPair>* unknowns = nullptr;
};
RelaySink RelaySinkOf(Forwarder& f);

// A dial-out telemetry datagram is read up to the UDP maximum: a device's message of many
// interfaces is one datagram well over a flow datagram's 4096 bytes (the child gets it cut into
// relay pieces).
inline constexpr size_t MAX_DIALOUT_DATAGRAM = 65535;

struct RelayListenOptions {
  int portFwd = 20016;  // the port relayed packets are forwarded under
  std::optional<int64_t> recvBufSize;
  size_t maxConns = 256;  // per TCP socket
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(15);
  std::chrono::milliseconds recordTimeout = std::chrono::seconds(30);
  // The longest dial-out telemetry datagram read whole (a longer one is cut: dropped, counted).
  size_t stDatagramMax = MAX_DIALOUT_DATAGRAM;
  // Where the datagrams cut are counted, as "proxy_StUdpTruncatedDrops.<metricsId>" (the
  // dial-out socket) and "proxy_RelayUdpTruncatedDrops.<metricsId>" (the relay socket); the id
  // is the proxy's metric id, as in its other meters.
  metrics::Registry* registry = &metrics::DefaultRegistry();
  std::string metricsId;
};

// The relay data packets longer than one datagram may be: one complete relay frame.
inline constexpr size_t MAX_RELAY_DATAGRAM = 4096;

class RelayListeners {
 public:
  // Starts the HTTP ingest on the relay address and calls `ready` once it listens (or failed).
  using StartHttp = std::function<void(const std::string& addr, std::function<void()> ready)>;

  RelayListeners(runtime::Logger& log, RelaySink sink, handoff::Registry& registry,
                 RelayListenOptions opts = {});
  ~RelayListeners();
  RelayListeners(const RelayListeners&) = delete;
  RelayListeners& operator=(const RelayListeners&) = delete;

  // The relay sockets: UDP on host:port, TCP on host:tcpPort when tcpPort > 0, and (through
  // startHttp, when given) the HTTP ingest on host:port. The TCP accept loop first restarts what
  // the handoff registry holds, once the HTTP ingest is ready.
  runtime::Error OpenRelay(const std::string& host, int64_t port, int64_t tcpPort,
                           StartHttp startHttp = {});
  // The dial-out telemetry sockets, each when its address is given.
  runtime::Error OpenDialout(const std::string& stTcpBind, const std::string& stUdpBind);
  // Stops every task and closes every socket and connection; waits for them.
  void Close();

  // Bound ports (0 when not open).
  int RelayUdpPort() const;
  int RelayTcpPort() const;
  int StTcpPort() const;
  int StUdpPort() const;

  struct Stats {
    uint64_t records = 0, messages = 0, datagrams = 0;  // forwarded
    uint64_t badStreams = 0;    // connections ended by malformed or stalled input
    uint64_t badDatagrams = 0;  // relay datagrams dropped
    uint64_t cutDatagrams = 0;  // datagrams of either UDP socket longer than it reads (dropped)
    uint64_t refusedConns = 0;  // connections over maxConns
  };
  Stats GetStats() const;
  size_t ActiveConns() const { return active_.load(); }

 private:
  class Conn;
  // A UDP socket with port reuse and the receive buffer asked for (logged with bufferLine).
  runtime::Result<runtime::OwnedFd> openUdp(const std::string& addr, std::string_view bufferLine);
  // False when the listeners are closed already (the task is not started).
  bool startTask(std::function<void(std::stop_token)> fn);
  void reap();
  void acceptLoop(int fd, bool relay, std::string desc);
  void handleTcp(std::shared_ptr<Conn> c, bool restart);
  void handleSTTcp(std::shared_ptr<Conn> c);
  void listenProxyUdp();
  void listenSTUdp();
  void waitHttpReady(std::stop_token st);
  void logOnce(std::atomic<bool>& flag, std::string_view format, const std::string& a,
               const std::string& b);

  runtime::Logger& log_;
  RelaySink sink_;
  handoff::Registry& registry_;
  const RelayListenOptions opts_;
  const std::string portFwd_;
  std::atomic<bool> done_{false};
  runtime::OwnedFd wake_;  // eventfd, written once by Close and never read
  runtime::OwnedFd udpProxyPass_, tcpListener_, stTcpListener_, stUdpSock_;

  runtime::Mutex readyMu_;
  std::condition_variable_any readyCv_;
  bool httpReady_ FLX_GUARDED_BY(readyMu_) = true;

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  runtime::Mutex tasksMu_;
  std::list<Task> tasks_ FLX_GUARDED_BY(tasksMu_);
  std::atomic<size_t> active_{0};
  bool closed_ FLX_GUARDED_BY(tasksMu_) = false;

  std::atomic<uint64_t> records_{0}, messages_{0}, datagrams_{0}, badStreams_{0}, badDatagrams_{0},
      cutDatagrams_{0}, refusedConns_{0};
  std::atomic<bool> loggedTruncated_{false}, loggedStTruncated_{false}, loggedBadAddr_{false},
      loggedTooMany_{false};
  metrics::DeferredMeter relayCut_, stCut_;  // cutDatagrams_, by socket
  // The per-connection lines, each the first of a minute and then the count.
  enum class ConnLine {
    Accepted,
    Eof,
    TooManyBytes,
    ReadError,
    BadForward,
    StAccepted,
    StHeader,
    StTooLong,
    StFlags,
    StEof,
    StReadError,
    Count
  };
  runtime::LimitedLog& connLog(ConnLine l) { return *connLogs_[static_cast<size_t>(l)]; }
  std::unique_ptr<runtime::LimitedLog> connLogs_[static_cast<size_t>(ConnLine::Count)];
};

}  // namespace flx::proxy
