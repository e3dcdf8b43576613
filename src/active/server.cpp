// The server side of the throughput test: a TCP and a UDP listener per address, the options
// and ack of each TCP connection, the peer table of each UDP socket, and the counting tasks.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include "active/active.h"
#include "runtime/format.h"
#include "runtime/reuse.h"

namespace flx::active {

namespace {

// The cap a server writer keeps: the peer's, held to the server's own.
double capOf(double peer, double server) {
  if (server <= 0) return peer;
  if (peer <= 0) return server;
  return std::min(peer, server);
}

// What a UDP peer's writer shares with the datagram loop.
struct PeerState {
  std::atomic<int64_t> lastSeen{0};  // steady-clock nanoseconds of its last datagram
  std::atomic<bool> removed{false};
};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct udpInfo {
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  options opt;
  account acc;
  Clock::time_point start;
  int id = 0;
  std::shared_ptr<PeerState> state;
};

bool fileExists(const std::string& p) { return !p.empty() && ::access(p.c_str(), R_OK) == 0; }

}  // namespace

void Active::serve() {
  if (app_.tls) {
    if (!fileExists(app_.tlsKey)) {
      log.Infof(logPrefix, "key file not found: %s - disabling TLS", app_.tlsKey);
      app_.tls = false;
    } else if (!fileExists(app_.tlsCert)) {
      log.Infof(logPrefix, "cert file not found: %s - disabling TLS", app_.tlsCert);
      app_.tls = false;
    }
  }
  for (const std::string& h : app_.hosts) {
    listenTCP(h);
    listenUDP(h);
  }
}

void Active::listenTCP(const std::string& hostPort) {
  log.Infof(logPrefix, "listenTCP: TLS=%v spawning TCP listener: %s", app_.tls, hostPort);
  bool tls = app_.tls;
  if (tls && !tlsCtx_) {
    auto ctx = ServerTLSContext(app_.tlsCert, app_.tlsKey);
    if (!ctx.ok()) {
      log.Errorf(logPrefix, "listenTLS: failure loading TLS key pair: %v", ctx.error());
      log.Infof(logPrefix, "listenTLS: %v", ctx.error());
      app_.tls = tls = false;
    } else {
      tlsCtx_ = ctx.value();
    }
  }
  socklen_t len = 0;
  auto sa = Resolve(hostPort, SOCK_STREAM, &len);
  int fd = -1;
  std::string why;
  if (!sa.ok()) {
    why = sa.error().message();
  } else {
    fd = ::socket(sa.value().ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa.value()), len) != 0 ||
        ::listen(fd, 128) != 0) {
      why = runtime::Sprintf("listen tcp %s: bind: %s", hostPort, strerror(errno));
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    log.Infof(logPrefix, "listenTCP: TLS=%v %s: %v", tls, hostPort, why);
    return;
  }
  spawn([this, fd, tls] {
    handleTCP(fd, tls);
    ::close(fd);
  });
}

void Active::listenUDP(const std::string& hostPort) {
  log.Infof(logPrefix, "serve: spawning UDP listener: %s", hostPort);
  socklen_t len = 0;
  auto sa = Resolve(hostPort, SOCK_DGRAM, &len);
  if (!sa.ok()) {
    log.Errorf(logPrefix, "listenUDP: bad address: %s: %v", hostPort, sa.error());
    return;
  }
  int fd = ::socket(sa.value().ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa.value()), len) != 0) {
    log.Errorf(logPrefix, "net.ListenUDP: %s: %v", hostPort,
               runtime::Sprintf("listen udp %s: bind: %s", hostPort, strerror(errno)));
    if (fd >= 0) ::close(fd);
    return;
  }
  spawn([this, fd] {
    handleUDP(fd);
    ::close(fd);
  });
}

void Active::handleTCP(int lfd, bool tls) {
  std::shared_ptr<aggregate> reader(
      NewAggregate(flxChan, customColumns, false, CONN_SERVER, 6, log, logPrefix));
  std::shared_ptr<aggregate> writer(
      NewAggregate(flxChan, customColumns, true, CONN_SERVER, 6, log, logPrefix));
  reader->stop = writer->stop = stopToken();
  auto live = std::make_shared<std::atomic<int>>(0);
  int served = 0;
  while (!stopping()) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {stopFd(), POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (stopping()) break;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for now: the listener stays, and tries again shortly.
        peerLog.Logf(runtime::Level::Error, logPrefix, "handle: accept: %v", strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      peerLog.Logf(runtime::Level::Error, logPrefix, "handle: accept: %v", strerror(errno));
      return;
    }
    auto conn = std::make_shared<Conn>(fd, false);
    if (live->load() >= bounds.maxConnections) {
      if (counters_.refusedConns.fetch_add(1) == 0)
        peerLog.Logf(runtime::Level::Error, logPrefix,
                     "handle: %s refused: %d connections already served (counted)",
                     conn->RemoteAddr(), bounds.maxConnections);
      continue;  // closed as it goes out of scope
    }
    if (!tls) {
      auto st = ReadTCPStats(fd);
      if (!st.ok()) {
        peerLog.Logf(runtime::Level::Error, logPrefix, "Cannot set connection: %v", st.error());
        continue;
      }
      reader->SetTCPInfo(conn);
      writer->SetTCPInfo(conn);
    }
    live->fetch_add(1);
    addClient(1);
    track(conn);
    const int number = served++;
    spawn([this, conn, number, reader, writer, live, tls] {
      if (tls) {
        // A client that never says hello is held no longer than one that sends no options.
        conn->SetReadTimeout(bounds.optionsTimeout);
        runtime::Error err = conn->StartTLSServer(tlsCtx_.get(), bounds.optionsTimeout);
        if (!err.ok()) {
          peerLog.Logf(runtime::Level::Error, logPrefix, "handleConnection: options failure: %v",
                       err);
          conn->Shutdown();
          live->fetch_sub(1);
          addClient(-1);
          return;
        }
      }
      handleConnection(conn, number, 0, *reader, *writer, live);
    });
  }
}

void Active::handleConnection(std::shared_ptr<Conn> conn, int number, int count, aggregate& reader,
                              aggregate& writer, std::shared_ptr<std::atomic<int>> live) {
  const char* kind = conn->Tls() ? "TLS" : "TCP";
  peerLog.Logf(runtime::Level::Info, logPrefix, "handleConnection: incoming: %s %v", kind,
               conn->RemoteAddr());
  auto end = [&] {
    conn->Shutdown();
    live->fetch_sub(1);
    addClient(-1);
  };
  options opt;
  conn->SetReadTimeout(bounds.optionsTimeout);
  runtime::Error err = RecvOptions(*conn, &opt);
  conn->SetReadTimeout(std::chrono::milliseconds(0));
  if (err.ok()) err = CheckSizes(opt, false);
  if (!err.ok()) {
    counters_.badOptions.fetch_add(1);
    peerLog.Logf(runtime::Level::Error, logPrefix, "handleConnection: options failure: %v", err);
    return end();
  }
  peerLog.Logf(runtime::Level::Info, logPrefix, "handleConnection: options received: %v",
               gob::Sprint(opt));
  err = ackSend(false, *conn, ACK_MAGIC, {});
  if (!err.ok()) {
    peerLog.Logf(runtime::Level::Error, logPrefix, "handleConnection: sending ack: %v", err);
    return end();
  }
  auto tasks = std::make_shared<Tasks>(opt.PassiveServer ? 1 : 2);
  const std::string label = runtime::Sprintf("%s_%d/%d", conn->RemoteAddr(), number, count);
  const auto interval = std::chrono::nanoseconds(opt.ReportInterval);
  spawn([this, conn, tasks, label, interval, opt, kind, &reader] {
    peerLog.Logf(runtime::Level::Info, logPrefix, "serverReader: starting: %s %v", kind,
                 conn->RemoteAddr());
    std::vector<uint8_t> buf(size_t(opt.ReadSize));
    workLoop(
        label, [&](uint8_t* p, size_t n) { return conn->Read(p, n); }, buf, interval, 0, reader,
        &conn->LocalAddr(), &conn->RemoteAddr());
    peerLog.Logf(runtime::Level::Info, logPrefix, "serverReader: exiting: %v", conn->RemoteAddr());
    tasks->done();
  });
  if (!opt.PassiveServer) {
    const double cap = capOf(opt.MaxSpeed, bounds.serverMaxSpeed);
    spawn([this, conn, tasks, label, interval, opt, kind, cap, &writer] {
      peerLog.Logf(runtime::Level::Info, logPrefix, "serverWriter: starting: %s %v", kind,
                   conn->RemoteAddr());
      std::vector<uint8_t> buf = randBuf(size_t(opt.WriteSize));
      workLoop(
          label, [&](uint8_t* p, size_t n) { return conn->Write(p, n); }, buf, interval, cap,
          writer, &conn->LocalAddr(), &conn->RemoteAddr());
      peerLog.Logf(runtime::Level::Info, logPrefix, "serverWriter: exiting: %v",
                   conn->RemoteAddr());
      tasks->done();
    });
  }
  // A client that leaves ends both directions: the connection is closed then, not held until
  // the engine stops.
  if (waitStop([&] { return tasks->allDone(); }, std::chrono::milliseconds(200)))
    peerLog.Logf(runtime::Level::Info, logPrefix, "handleConnection: closing: %v",
                 conn->RemoteAddr());
  conn->Shutdown();
  tasks->wait();
  live->fetch_sub(1);
  addClient(-1);
}

void Active::handleUDP(int fd) {
  std::shared_ptr<aggregate> reader(
      NewAggregate(flxChan, customColumns, false, CONN_SERVER, 17, log, logPrefix));
  std::shared_ptr<aggregate> writer(
      NewAggregate(flxChan, customColumns, true, CONN_SERVER, 17, log, logPrefix));
  reader->stop = writer->stop = stopToken();
  const size_t bufSize = size_t(std::clamp<int64_t>(app_.opt.ReadSize, 1, 65536));
  std::vector<uint8_t> buf(bufSize);
  std::map<std::string, udpInfo> peers;
  int peerCounter = 0;
  std::string localText;
  {
    sockaddr_storage sa{};
    socklen_t l = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l) == 0) localText = AddrText(sa);
  }
  const int64_t silenceNs = std::chrono::nanoseconds(bounds.udpSilence).count();
  auto sweep = [&] {
    const int64_t now = nowNs();
    for (auto it = peers.begin(); it != peers.end();) {
      if (now - it->second.state->lastSeen.load() > silenceNs) {
        it->second.state->removed.store(true);
        counters_.silentPeers.fetch_add(1);
        peerLog.Logf(runtime::Level::Info, logPrefix, "handleUDP: %s silent for %v: forgotten",
                     it->first, runtime::Sprintf("%dms", bounds.udpSilence.count()));
        it = peers.erase(it);
      } else {
        ++it;
      }
    }
  };
  auto writers = std::make_shared<std::atomic<int>>(0);
  auto lastSweep = Clock::now();
  while (!stopping()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd(), POLLIN, 0}};
    int r = ::poll(p, 2, 250);
    if (stopping()) break;
    if (Clock::now() - lastSweep > std::chrono::milliseconds(250)) {
      sweep();
      lastSweep = Clock::now();
    }
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_storage src{};
    socklen_t srcLen = sizeof src;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&src), &srcLen);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (srcLen == 0 || src.ss_family == AF_UNSPEC) {
      peerLog.Logf(runtime::Level::Error, logPrefix, "handleUDP: read nil src: error: %v",
                   n < 0 ? strerror(errno) : "<nil>");
      continue;
    }
    const std::string key = AddrText(src);
    auto it = peers.find(key);
    if (it != peers.end()) {
      udpInfo& u = it->second;
      const std::string label = runtime::Sprintf("%d/%d", u.id, 0);
      if (n < 0) {
        peerLog.Logf(runtime::Level::Error, logPrefix, "handleUDP: %s read error: %s: %v", label,
                     key, strerror(errno));
        continue;
      }
      u.state->lastSeen.store(nowNs());
      u.acc.update(size_t(n), std::chrono::nanoseconds(u.opt.ReportInterval), label, *reader,
                   std::nullopt, std::nullopt);
      continue;
    }
    if (n < 0) continue;
    if (int(peers.size()) >= bounds.maxUDPPeers) {
      if (counters_.refusedPeers.fetch_add(1) == 0)
        peerLog.Logf(runtime::Level::Error, logPrefix,
                     "handleUDP: %s refused: %d peers already served (counted)", key,
                     bounds.maxUDPPeers);
      continue;
    }
    peerLog.Logf(runtime::Level::Info, logPrefix, "handleUDP: incoming: %v", key);
    udpInfo& u = peers[key];
    u.remote = src;
    u.remoteLen = srcLen;
    u.acc.prevTime = u.start = Clock::now();
    u.id = peerCounter++;
    u.state = std::make_shared<PeerState>();
    u.state->lastSeen.store(nowNs());
    runtime::Error err = DecodeOptions(
        std::string_view(reinterpret_cast<const char*>(buf.data()), size_t(n)), &u.opt);
    if (err.ok()) err = CheckSizes(u.opt, true);
    if (!err.ok()) {
      u.opt = options{};
      counters_.badOptions.fetch_add(1);
      peerLog.Logf(runtime::Level::Error, logPrefix, "handleUDP: options failure: %v", err);
      continue;
    }
    peerLog.Logf(runtime::Level::Info, logPrefix, "handleUDP: options received: %v",
                 gob::Sprint(u.opt));
    if (u.opt.PassiveServer) continue;
    const double cap = capOf(u.opt.MaxSpeed, bounds.serverMaxSpeedUDP);
    const options opt = u.opt;
    const sockaddr_storage to = src;
    const socklen_t toLen = srcLen;
    const int id = u.id;
    std::shared_ptr<PeerState> state = u.state;
    writers->fetch_add(1);
    spawn([this, fd, opt, to, toLen, id, cap, state, key, localText, silenceNs, writer, writers] {
      peerLog.Logf(runtime::Level::Info, logPrefix, "serverWriterTo: starting: UDP %v", key);
      const std::string label = runtime::Sprintf("%d/%d", id, 0);
      std::vector<uint8_t> out = randBuf(size_t(opt.WriteSize));
      auto send = [&](uint8_t* p, size_t n) -> runtime::Result<size_t> {
        ssize_t w = ::sendto(fd, p, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), toLen);
        if (w < 0) return runtime::Errorf("write udp: %s", strerror(errno));
        counters_.udpSentDatagrams.fetch_add(1, std::memory_order_relaxed);
        return size_t(w);
      };
      // Stops once the datagram loop forgot the peer or nothing came from it for the silence
      // limit: a forged source gets at most the cap for that long.
      auto alive = [&] {
        return !state->removed.load(std::memory_order_relaxed) &&
               nowNs() - state->lastSeen.load(std::memory_order_relaxed) <= silenceNs;
      };
      workLoop(label, send, out, std::chrono::nanoseconds(opt.ReportInterval), cap, *writer,
               &localText, nullptr, alive);
      peerLog.Logf(runtime::Level::Info, logPrefix, "serverWriterTo: exiting: %v", key);
      writers->fetch_sub(1);
    });
  }
  // The socket stays open until every writer that sends on it has ended.
  for (auto& [k, u] : peers) u.state->removed.store(true);
  while (writers->load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace flx::active
