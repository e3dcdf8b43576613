#include "proxy/relay_listen.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "client/raw/relay.h"
#include "proxy/forwarder.h"
#include "proxy/tcprec.h"
#include "runtime/format.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;
using runtime::OwnedFd;

namespace {

std::string hexPrefix(std::string_view s, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (size_t i = 0; i < s.size() && i < n; i++) {
    o.push_back(d[uint8_t(s[i]) >> 4]);
    o.push_back(d[uint8_t(s[i]) & 15]);
  }
  return o;
}

// Waits until fd is readable or the wake fd fires; false when woken (or on a poll failure).
bool waitReadable(int fd, int wake) {
  for (;;) {
    pollfd pf[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(pf, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (pf[1].revents & POLLIN)) return false;
    if (pf[0].revents) return true;
  }
}

}  // namespace

RelaySink RelaySinkOf(Forwarder& f) {
  RelaySink s;
  s.forward = [&f](const SourceAddr& from, Packet data, bool isRelay) {
    f.Forward(from, std::move(data), isRelay);
  };
  s.unknowns = &f.UnknownsCh();
  return s;
}

// One accepted connection, as the handoff registry keeps it.
class RelayListeners::Conn final : public handoff::RelayConn {
 public:
  Conn(OwnedFd fd, SourceAddr peer) : fd_(std::move(fd)), peer_(peer) {}
  std::string RemoteAddr() const override { return peer_.String(); }
  void Close() override { ::shutdown(fd_.get(), SHUT_RDWR); }
  int fd() const { return fd_.get(); }
  const SourceAddr& peer() const { return peer_; }

 private:
  OwnedFd fd_;
  SourceAddr peer_;
};

RelayListeners::RelayListeners(runtime::Logger& log, RelaySink sink, handoff::Registry& registry,
                               RelayListenOptions opts)
    : log_(log),
      sink_(std::move(sink)),
      registry_(registry),
      opts_(opts),
      portFwd_(":" + std::to_string(opts.portFwd)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      relayCut_(metrics::LogOnceMeterName("proxy_", "RelayUdpTruncatedDrops", opts.metricsId),
                opts.registry),
      stCut_(metrics::LogOnceMeterName("proxy_", "StUdpTruncatedDrops", opts.metricsId),
             opts.registry) {
  for (size_t i = 0; i < static_cast<size_t>(ConnLine::Count); i++) {
    const auto l = static_cast<ConnLine>(i);
    const runtime::Level level = l == ConnLine::Accepted || l == ConnLine::Eof ||
                                         l == ConnLine::StAccepted || l == ConnLine::StEof
                                     ? runtime::Level::Info
                                 : l == ConnLine::StHeader || l == ConnLine::StTooLong ||
                                         l == ConnLine::StFlags || l == ConnLine::StReadError
                                     ? runtime::Level::Warn
                                     : runtime::Level::Error;
    connLogs_[i] = runtime::NewLimitedLog(log, level);
  }
}

RelayListeners::~RelayListeners() { Close(); }

bool RelayListeners::startTask(std::function<void(std::stop_token)> fn) {
  runtime::MutexLock g(tasksMu_);
  if (closed_) return false;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), finished](std::stop_token st) {
                          fn(st);
                          finished->store(true);
                        }),
                        finished});
  return true;
}

void RelayListeners::reap() {
  std::list<Task> done;
  {
    runtime::MutexLock g(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished->load()) done.splice(done.end(), tasks_, it);
      it = next;
    }
  }
  // Joined outside the lock: each has finished or is finishing.
}

void RelayListeners::Close() {
  std::list<Task> tasks;
  {
    runtime::MutexLock g(tasksMu_);
    if (closed_) return;
    closed_ = true;
    done_.store(true);
    uint64_t one = 1;
    if (wake_.valid()) (void)::write(wake_.get(), &one, sizeof one);
    tasks.swap(tasks_);
  }
  {
    runtime::MutexLock g(readyMu_);
    readyCv_.notify_all();
  }
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
  udpProxyPass_.reset();
  tcpListener_.reset();
  stTcpListener_.reset();
  stUdpSock_.reset();
}

int RelayListeners::RelayUdpPort() const {
  return udpProxyPass_.valid() ? runtime::LocalPort(udpProxyPass_.get()) : 0;
}
int RelayListeners::RelayTcpPort() const {
  return tcpListener_.valid() ? runtime::LocalPort(tcpListener_.get()) : 0;
}
int RelayListeners::StTcpPort() const {
  return stTcpListener_.valid() ? runtime::LocalPort(stTcpListener_.get()) : 0;
}
int RelayListeners::StUdpPort() const {
  return stUdpSock_.valid() ? runtime::LocalPort(stUdpSock_.get()) : 0;
}

RelayListeners::Stats RelayListeners::GetStats() const {
  Stats s;
  s.records = records_.load();
  s.messages = messages_.load();
  s.datagrams = datagrams_.load();
  s.badStreams = badStreams_.load();
  s.badDatagrams = badDatagrams_.load();
  s.cutDatagrams = cutDatagrams_.load();
  s.refusedConns = refusedConns_.load();
  return s;
}

void RelayListeners::logOnce(std::atomic<bool>& flag, std::string_view format, const std::string& a,
                             const std::string& b) {
  if (!flag.exchange(true)) log_.Errorf(LOG_PREFIX, format, a, b);
}

runtime::Result<OwnedFd> RelayListeners::openUdp(const std::string& addr,
                                                 std::string_view bufferLine) {
  auto udp = runtime::ReusableListenPacket("udp", addr);
  if (!udp.ok()) return udp.error();
  if (opts_.recvBufSize && *opts_.recvBufSize > 0) {
    const int want =
        int(std::min<int64_t>(*opts_.recvBufSize, std::numeric_limits<int>::max() / 2));
    if (auto err = runtime::ForceReadBuffer(udp->get(), want)) return err;
    log_.Infof(LOG_PREFIX, bufferLine, *opts_.recvBufSize);
  }
  return std::move(udp.value());
}

runtime::Error RelayListeners::OpenRelay(const std::string& host, int64_t port, int64_t tcpPort,
                                         StartHttp startHttp) {
  if (port <= 0 || host.empty()) return {};
  const std::string addr = host + ":" + std::to_string(port);
  auto udp = openUdp(addr, "flxproxy UDP rcv buffer set to %v");
  if (!udp.ok()) return udp.error();
  udpProxyPass_ = std::move(udp.value());
  log_.Infof(LOG_PREFIX, "flxproxy bound on udp: %v", addr);
  if (tcpPort > 0) {
    const std::string taddr = host + ":" + std::to_string(tcpPort);
    auto tcp = runtime::ReusableListener("tcp", taddr);
    if (!tcp.ok()) return tcp.error();
    tcpListener_ = std::move(tcp.value());
    log_.Infof(LOG_PREFIX, "flxproxy bound on tcp: %v", taddr);
  }
  if (startHttp) {
    runtime::MutexLock g(readyMu_);
    httpReady_ = false;
  }
  if (tcpListener_.valid()) {
    startTask([this, addr](std::stop_token st) {
      log_.Infof(LOG_PREFIX, "ProxyListener.listenProxyTcp running");
      waitHttpReady(st);
      if (sink_.unknowns) {
        registry_.RestartDevices(*sink_.unknowns, [this](std::shared_ptr<handoff::RelayConn> c) {
          auto ours = std::dynamic_pointer_cast<Conn>(c);
          if (!ours) return c->Close();
          active_++;
          if (!startTask([this, ours](std::stop_token) { handleTcp(ours, true); })) active_--;
        });
      }
      acceptLoop(tcpListener_.get(), true, addr);
      log_.Infof(LOG_PREFIX, "ProxyListener.listenProxyTcp finished");
    });
  }
  startTask([this](std::stop_token) { listenProxyUdp(); });
  if (startHttp) {
    startHttp(addr, [this] {
      runtime::MutexLock g(readyMu_);
      httpReady_ = true;
      readyCv_.notify_all();
    });
  }
  return {};
}

void RelayListeners::waitHttpReady(std::stop_token st) {
  runtime::UniqueLock g(readyMu_);
  readyCv_.wait(g.Native(), st,
                [this]() FLX_REQUIRES(readyMu_) { return httpReady_ || done_.load(); });
}

runtime::Error RelayListeners::OpenDialout(const std::string& stTcpBind,
                                           const std::string& stUdpBind) {
  if (!stTcpBind.empty()) {
    auto tcp = runtime::ReusableListener("tcp", stTcpBind);
    if (!tcp.ok()) return tcp.error();
    stTcpListener_ = std::move(tcp.value());
    log_.Infof(LOG_PREFIX, "flxproxy-relay ST tcp listener bound on: %v", stTcpBind);
    startTask([this, stTcpBind](std::stop_token) {
      log_.Infof(LOG_PREFIX, "ProxyListener.listenSTTcp running");
      acceptLoop(stTcpListener_.get(), false, stTcpBind);
      log_.Infof(LOG_PREFIX, "ProxyListener.listenSTTcp finished");
    });
  }
  if (!stUdpBind.empty()) {
    auto udp = openUdp(stUdpBind, "flxproxy-relay ST udp rcv buffer set to %v");
    if (!udp.ok()) return udp.error();
    stUdpSock_ = std::move(udp.value());
    log_.Infof(LOG_PREFIX, "flxproxy-relay ST udp socket bound on: %v", stUdpBind);
    startTask([this](std::stop_token) { listenSTUdp(); });
  }
  return {};
}

void RelayListeners::acceptLoop(int fd, bool relay, std::string desc) {
  while (!done_.load()) {
    if (!waitReadable(fd, wake_.get())) break;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (!done_.load()) {
        log_.Errorf(LOG_PREFIX,
                    relay ? "flxproxy accept on %v error: %v"
                          : "flxproxy-relay TCP ST accept on %v error: %v",
                    desc, std::strerror(errno));
      }
      break;
    }
    OwnedFd conn(c);
    reap();
    auto peer = SourceAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
    if (!peer || active_.load() >= opts_.maxConns) {
      refusedConns_++;
      logOnce(loggedTooMany_, "Too many connections on %s (at most %s at once): closing new ones",
              desc, std::to_string(opts_.maxConns));
      continue;
    }
    active_++;
    auto cp = std::make_shared<Conn>(std::move(conn), *peer);
    // A connection taken while the listeners close is not served (its task is refused).
    const bool started = relay ? startTask([this, cp](std::stop_token) { handleTcp(cp, false); })
                               : startTask([this, cp](std::stop_token) { handleSTTcp(cp); });
    if (!started) active_--;
  }
}

void RelayListeners::handleTcp(std::shared_ptr<Conn> c, bool restart) {
  const std::string peer = c->RemoteAddr();
  connLog(ConnLine::Accepted)
      .Logf(LOG_PREFIX,
            restart ? "flxproxy restarting tcp connection from %s"
                    : "flxproxy accepted a new tcp connection from %s",
            peer);
  const std::string id = registry_.AddTcp(c);
  SocketSource src(c->fd(), wake_.get());
  for (;;) {
    src.StartRecord(opts_.idleTimeout, opts_.recordTimeout);
    TcpRec rec;
    runtime::Error err = rec.Decode(src, MAX_RELAY_DATA);
    if (!err && rec.Data.size() > MAX_RELAY_DATAGRAM &&
        !client::raw::IsRawPacket(
            std::span(reinterpret_cast<const uint8_t*>(rec.Data.data()), rec.Data.size()))) {
      err = runtime::Errorf("Got %d bytes; expected <= %d", rec.Data.size(), MAX_RELAY_DATAGRAM);
      connLog(ConnLine::TooManyBytes)
          .Logf(LOG_PREFIX, "Too many bytes: %x", hexPrefix(rec.Data, 100));
    }
    if (err) {
      const bool clean = err.kind() == runtime::ErrorKind::EndOfStream;
      if (!clean) badStreams_++;
      if (!done_.load()) {
        if (clean) {
          connLog(ConnLine::Eof).Logf(LOG_PREFIX, "EOF reading from TCP (source: %v)", peer);
        } else {
          connLog(ConnLine::ReadError)
              .Logf(LOG_PREFIX, "Error reading from TCP (source: %v): %v", peer, err);
        }
      }
      break;
    }
    auto to = ForwardAddr(rec.RecvAddr, portFwd_);
    if (!to.ok()) {
      badStreams_++;
      connLog(ConnLine::BadForward)
          .Logf(LOG_PREFIX, "Invalid fwd IP (source: %v): [%s] %v", peer, rec.RecvAddr, to.error());
      break;
    }
    records_++;
    sink_.forward(*to, std::move(rec.Data), false);
  }
  registry_.DelTcp(id);
  c->Close();
  active_--;
}

void RelayListeners::handleSTTcp(std::shared_ptr<Conn> c) {
  const std::string peer = c->RemoteAddr();
  connLog(ConnLine::StAccepted)
      .Logf(LOG_PREFIX, "flxproxy-relay accepted a new raw tcp connection from %s", peer);
  SocketSource src(c->fd(), wake_.get());
  std::vector<uint8_t> payload;
  for (;;) {
    src.StartRecord(opts_.idleTimeout, opts_.recordTimeout);
    uint8_t hdr[DIALOUT_HEADER_LEN];
    if (runtime::Error err = src.ReadFull(hdr, sizeof hdr)) {
      if (err.kind() != runtime::ErrorKind::EndOfStream) badStreams_++;
      if (!done_.load()) {
        connLog(ConnLine::StHeader)
            .Logf(LOG_PREFIX, "Err0r reading raw TCP Header %v > %v", peer, err);
      }
      break;
    }
    const DialoutHeader h = ParseDialoutHeader(hdr);
    if (h.refusal == DialoutRefusal::TOO_LONG) {
      badStreams_++;
      connLog(ConnLine::StTooLong)
          .Logf(LOG_PREFIX, "Err0r raw dialout packet too long %v", h.msgLen);
      break;
    }
    if (h.refusal == DialoutRefusal::FLAGS) {
      badStreams_++;
      connLog(ConnLine::StFlags).Logf(LOG_PREFIX, "invalid dialout flags: %v", h.flags);
      break;
    }
    const uint32_t msgLen = h.msgLen;
    payload.resize(msgLen);
    runtime::Error err;
    size_t got = src.ReadAtMost(payload.data(), msgLen, &err);
    if (got < msgLen) {
      const bool ended = err.kind() == runtime::ErrorKind::EndOfStream ||
                         err.kind() == runtime::ErrorKind::UnexpectedEnd;
      badStreams_++;
      if (!done_.load()) {
        if (ended) {
          connLog(ConnLine::StEof).Logf(LOG_PREFIX, "EOF reading raw TCP (source: %v)", peer);
        } else {
          connLog(ConnLine::StReadError)
              .Logf(LOG_PREFIX, "Err0r reading raw TCP (source: %v) %v", peer, err);
        }
      }
      break;
    }
    auto frame = client::raw::MakeRawPacket(0, payload);
    if (!frame.ok()) break;  // cannot happen below the message limit
    messages_++;
    sink_.forward(c->peer(), Packet(frame->begin(), frame->end()), true);
  }
  c->Close();
  active_--;
}

namespace {

struct Datagram {
  SourceAddr from;
  std::string data;
  bool truncated = false;
};

// Reads one datagram of at most `max` bytes (a longer one is marked truncated); false when woken
// by Close, with the error in *err for a failed read.
bool readDatagram(int fd, int wake, size_t max, Datagram* d, int* err) {
  *err = 0;
  if (!waitReadable(fd, wake)) return false;
  d->data.resize(max);
  sockaddr_storage ss{};
  iovec iov{d->data.data(), d->data.size()};
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = sizeof ss;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
  if (n < 0) {
    *err = errno == EAGAIN || errno == EINTR ? 0 : errno;
    d->data.clear();
    return true;
  }
  d->data.resize(size_t(n));
  d->truncated = m.msg_flags & MSG_TRUNC;
  auto from = SourceAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), m.msg_namelen);
  d->from = from.value_or(SourceAddr());
  return true;
}

}  // namespace

void RelayListeners::listenProxyUdp() {
  log_.Infof(LOG_PREFIX, "ProxyListener.listenProxyUdp running");
  while (!done_.load()) {
    Datagram d;
    int err = 0;
    if (!readDatagram(udpProxyPass_.get(), wake_.get(), MAX_RELAY_DATAGRAM, &d, &err)) break;
    if (err) {
      log_.Errorf(LOG_PREFIX, "Error reading from UDP: %v", std::strerror(err));
      continue;
    }
    if (d.truncated) {
      badDatagrams_++;
      cutDatagrams_++;
      relayCut_.Mark(1);
      logOnce(loggedTruncated_, "Error reading from UDP: packet from %v exceeds payload length %v",
              d.from.String(), std::to_string(MAX_RELAY_DATAGRAM));
      continue;
    }
    bool empty = false;
    auto rd = ParseRelayDatagram(d.data, portFwd_, &empty);
    if (empty) {
      if (!d.data.empty()) badDatagrams_++;  // no packet behind the address: dropped silently
      continue;
    }
    if (!rd.ok()) {
      badDatagrams_++;
      if (!loggedBadAddr_.exchange(true)) log_.Errorf(LOG_PREFIX, "Invalid fwd IP: %v", rd.error());
      continue;
    }
    datagrams_++;
    sink_.forward(rd->from, Packet(rd->packet), false);
  }
  log_.Infof(LOG_PREFIX, "ProxyListener.listenProxyUdp finished");
}

void RelayListeners::listenSTUdp() {
  const std::string desc = "ST data";
  log_.Infof(LOG_PREFIX, "ProxyListener.listenUdp (%s) running", desc);
  // One buffer for every read: the payload is copied into its relay frame.
  Datagram d;
  while (!done_.load()) {
    int err = 0;
    if (!readDatagram(stUdpSock_.get(), wake_.get(), opts_.stDatagramMax, &d, &err)) break;
    if (err) {
      log_.Errorf(LOG_PREFIX, "Error reading from UDP (%s): %v", desc, std::strerror(err));
      continue;
    }
    if (d.truncated) {
      const uint64_t n = ++cutDatagrams_;
      stCut_.Mark(1);
      if (!loggedStTruncated_.exchange(true))
        log_.Errorf(LOG_PREFIX,
                    "Error reading from UDP (%s): packet from %v exceeds payload length %v; "
                    "dropped (%d so far, counted)",
                    desc, d.from.String(), opts_.stDatagramMax, n);
      continue;
    }
    if (d.data.size() < 2) continue;
    auto frame = client::raw::MakeRawPacket(
        0, std::span(reinterpret_cast<const uint8_t*>(d.data.data()), d.data.size()));
    if (!frame.ok()) continue;
    datagrams_++;
    sink_.forward(d.from, Packet(frame->begin(), frame->end()), true);
  }
  log_.Infof(LOG_PREFIX, "ProxyListener.listenUdp (%s) finished", desc);
}

}  // namespace flx::proxy
