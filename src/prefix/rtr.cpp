#include "prefix/rtr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <random>
#include <thread>
#include <unordered_set>

#include "prefix/rtr_session.h"
#include "runtime/format.h"
#include "runtime/log_limit.h"
#include "runtime/reuse.h"
#include "runtime/thread_annotations.h"
#include "runtime/url.h"

namespace flx::prefix::rtr {

namespace {

struct Net {
  std::array<uint8_t, 16> addr{};
  bool v6 = false;
  uint8_t len = 0;
};

runtime::Result<Net> parseNet(std::string_view text) {
  Net n;
  std::string t(text);
  int bits = -1;
  if (auto slash = t.find('/'); slash != std::string::npos) {
    std::string b = t.substr(slash + 1);
    t.resize(slash);
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos)
      return runtime::Errorf("invalid network %q", std::string(text));
    bits = std::stoi(b);
  }
  if (inet_pton(AF_INET, t.c_str(), n.addr.data()) == 1) {
    n.v6 = false;
    if (bits < 0) bits = 32;
    if (bits > 32) return runtime::Errorf("invalid network %q", std::string(text));
  } else if (inet_pton(AF_INET6, t.c_str(), n.addr.data()) == 1) {
    n.v6 = true;
    if (bits < 0) bits = 128;
    if (bits > 128) return runtime::Errorf("invalid network %q", std::string(text));
  } else {
    return runtime::Errorf("invalid network %q", std::string(text));
  }
  n.len = uint8_t(bits);
  return n;
}

bool covers(const Net& n, const uint8_t* addr, bool v6) {
  if (n.v6 != v6) return false;
  int bits = n.len;
  for (int i = 0; bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
    if ((n.addr[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

// The peer's address bytes (IPv4-mapped addresses as IPv4) and its text.
bool peerOf(const sockaddr_storage& ss, std::array<uint8_t, 16>* addr, bool* v6,
            std::string* text) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(addr->data(), &a->sin_addr, 4);
    *v6 = false;
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const uint8_t* b = a->sin6_addr.s6_addr;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) {
      std::memcpy(addr->data(), b + 12, 4);
      *v6 = false;
    } else {
      std::memcpy(addr->data(), b, 16);
      *v6 = true;
    }
  } else {
    return false;
  }
  inet_ntop(*v6 ? AF_INET6 : AF_INET, addr->data(), buf, sizeof buf);
  *text = buf;
  return true;
}

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool Write(std::string_view b) override {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // includes the write time-out (EAGAIN)
      b.remove_prefix(size_t(n));
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

runtime::Result<std::vector<std::string>> ParseAllowList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = text.substr(start, comma - start);
    piece.erase(0, piece.find_first_not_of(" \t"));
    piece.erase(piece.find_last_not_of(" \t") + 1);
    if (!piece.empty()) {
      auto n = parseNet(piece);
      if (!n.ok()) return n.error();
      out.push_back(piece);
    }
    start = comma + 1;
  }
  return out;
}

struct Conn {
  runtime::OwnedFd fd;
  runtime::OwnedFd wake;  // an eventfd: a new serial to notify, or the end
  std::atomic<bool> done{false};
  std::string peer;
  std::jthread th;
};

struct Server::Impl {
  Impl(runtime::Logger& l, std::string p, ServerOptions o)
      : log(l), prefix(std::move(p)), opts(std::move(o)) {}

  runtime::Logger& log;
  // A router may connect and leave as often as it likes: the first of a minute, then the count.
  std::unique_ptr<runtime::LimitedLog> sessionStart =
                                           runtime::NewLimitedLog(log, runtime::Level::Info),
                                       sessionEnd =
                                           runtime::NewLimitedLog(log, runtime::Level::Info);
  std::string prefix;
  ServerOptions opts;
  std::vector<Net> allow;
  Published data;
  ServerStats stats;
  runtime::OwnedFd lfd;
  runtime::OwnedFd stopfd;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable runtime::Mutex mu;
  std::list<std::shared_ptr<Conn>> conns FLX_GUARDED_BY(mu);
  runtime::Mutex setMu;  // SetVRPs calls, one at a time

  runtime::Mutex logMu;
  std::unordered_set<std::string> logged FLX_GUARDED_BY(logMu);  // whose refusal was logged

  void logOnce(const std::string& key, const std::string& line) FLX_EXCLUDES(logMu) {
    {
      runtime::MutexLock lk(logMu);
      if (logged.size() >= 4096 || !logged.insert(key).second) return;
    }
    log.Warnf(prefix, "%s", line);
  }

  bool allowed(const std::array<uint8_t, 16>& a, bool v6) const {
    for (const Net& n : allow)
      if (covers(n, a.data(), v6)) return true;
    return false;
  }

  void reap() FLX_EXCLUDES(mu) {
    std::list<std::shared_ptr<Conn>> gone;
    {
      runtime::MutexLock lk(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done.load()) {
          gone.push_back(*it);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The threads are joined outside the lock as `gone` goes.
  }

  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p[2] = {{lfd.get(), POLLIN, 0}, {stopfd.get(), POLLIN, 0}};
      int r = ::poll(p, 2, 1000);
      if (r < 0 && errno != EINTR) break;
      reap();
      if (p[1].revents) break;
      if (!(p[0].revents & POLLIN)) continue;
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      int fd = ::accept4(lfd.get(), reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      runtime::OwnedFd cfd(fd);
      std::array<uint8_t, 16> a{};
      bool v6 = false;
      std::string peer;
      if (!peerOf(ss, &a, &v6, &peer)) continue;
      if (!allowed(a, v6)) {
        stats.refusedPeers++;
        logOnce(peer, runtime::Sprintf("RTR connection from %s refused: not an allowed router "
                                       "address",
                                       peer));
        continue;
      }
      runtime::MutexLock lk(mu);
      if (conns.size() >= opts.maxConnections) {
        stats.refusedFull++;
        logOnce("full " + peer,
                runtime::Sprintf("RTR connection from %s refused: %d sessions already open", peer,
                                 conns.size()));
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->fd = std::move(cfd);
      c->wake = runtime::OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      c->peer = peer;
      if (!c->wake.valid()) continue;
      stats.accepted++;
      Conn* raw = c.get();
      c->th = std::jthread([this, raw] {
        session(*raw);
        stats.ended++;
        raw->done.store(true);
      });
      conns.push_back(std::move(c));
    }
  }

  void session(Conn& c) {
    const int fd = c.fd.get();
    timeval tv{};
    tv.tv_sec = opts.writeTimeout.count() / 1000;
    tv.tv_usec = (opts.writeTimeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sessionStart->Logf(prefix, "RTR session from %s", c.peer);

    SessionCore core(data, opts.intervals, opts.maxVersion);
    FdSink sink(fd);
    std::vector<uint8_t> buf(2 * MAX_ROUTER_PDU);
    size_t have = 0;
    using clock = std::chrono::steady_clock;
    clock::time_point deadline = clock::now() + opts.firstPduTimeout;
    std::string why = "closed by the router";
    for (;;) {
      if (stopping.load()) {
        why = "server stopping";
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        stats.idleClosed++;
        why = core.Version() < 0 ? "no query in time" : "idle";
        break;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {c.wake.get(), POLLIN, 0}};
      int r = ::poll(p, 2, int(std::min<int64_t>(left.count(), 1000)));
      if (r < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(c.wake.get(), &v, sizeof v);
        if (stopping.load()) {
          why = "server stopping";
          break;
        }
        int before = core.Version();
        if (!core.Notify(sink)) {
          why = "write failed";
          break;
        }
        if (before >= 0) stats.notifies++;
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      have += size_t(n);
      size_t used = 0;
      SessionEvents before = core.Events();
      bool keep = core.Feed(std::span<const uint8_t>(buf.data(), have), &used, sink);
      const SessionEvents& ev = core.Events();
      stats.badPdus += ev.badPdus - before.badPdus;
      stats.resets += ev.resets - before.resets;
      stats.serialQueries += ev.serialQueries - before.serialQueries;
      stats.cacheResets += ev.cacheResets - before.cacheResets;
      if (!keep) {
        why = ev.lastError;
        break;
      }
      std::memmove(buf.data(), buf.data() + used, have - used);
      have -= used;
      if (used > 0 && core.Version() >= 0) deadline = clock::now() + opts.idleTimeout;
    }
    sessionEnd->Logf(prefix, "RTR session from %s ended: %s", c.peer, why);
    ::shutdown(fd, SHUT_RDWR);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

runtime::Result<std::unique_ptr<Server>> Server::Listen(const std::string& bind,
                                                        runtime::Logger& log, std::string logPrefix,
                                                        ServerOptions opts) {
  auto impl = std::make_unique<Impl>(log, std::move(logPrefix), std::move(opts));
  for (const auto& a : impl->opts.allow) {
    auto n = parseNet(a);
    if (!n.ok()) return n.error();
    impl->allow.push_back(n.value());
  }
  auto hp = runtime::SplitHostPort(bind);
  if (!hp.ok()) return runtime::Errorf("listen tcp %s: %v", bind, hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = hp->port.empty() ? "0" : hp->port;
  int gai =
      ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return runtime::Errorf("listen tcp %s: %s", bind, std::string(gai_strerror(gai)));
  // The wildcard binds both families where IPv6 is there.
  addrinfo* pick = res;
  if (hp->host.empty())
    for (addrinfo* a = res; a; a = a->ai_next)
      if (a->ai_family == AF_INET6) pick = a;
  runtime::OwnedFd fd(::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, 0));
  runtime::Error err;
  if (!fd.valid()) {
    err = runtime::Errorf("listen tcp %s: %s", bind, runtime::ErrnoText(errno));
  } else {
    int one = 1, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (pick->ai_family == AF_INET6 && hp->host.empty())
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd.get(), pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0)
      err = runtime::Errorf("listen tcp %s: %s", bind, runtime::ErrnoText(errno));
  }
  ::freeaddrinfo(res);
  if (err) return err;
  impl->port = runtime::LocalPort(fd.get());
  impl->lfd = std::move(fd);
  impl->stopfd = runtime::OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stopfd.valid()) return runtime::Errorf("eventfd: %s", runtime::ErrnoText(errno));

  auto st = std::make_shared<State>();
  if (impl->opts.sessionId) {
    st->session = *impl->opts.sessionId;
  } else {
    std::random_device rd;
    st->session = uint16_t(rd());
  }
  impl->data.Set(std::move(st));
  Impl* raw = impl.get();
  std::unique_ptr<Server> s(new Server(std::move(impl)));
  // Started after the object exists; the thread only touches the Impl.
  s->acceptor_ = std::jthread([raw](std::stop_token t) { raw->acceptLoop(t); });
  return s;
}

Server::~Server() {
  impl_->stopping.store(true);
  uint64_t one = 1;
  (void)!::write(impl_->stopfd.get(), &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::shared_ptr<Conn>> all;
  {
    runtime::MutexLock lk(impl_->mu);
    all.swap(impl_->conns);
  }
  for (auto& c : all) {
    (void)!::write(c->wake.get(), &one, sizeof one);
    ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  for (auto& c : all)
    if (c->th.joinable()) c->th.join();
}

void Server::SetVRPs(std::vector<Vrp> vrps) {
  runtime::MutexLock lk(impl_->setMu);
  auto cur = impl_->data.Get();
  impl_->data.Set(NextState(cur, std::move(vrps), impl_->opts.keptDiffs));
}

void Server::NotifyClients() {
  uint64_t one = 1;
  runtime::MutexLock lk(impl_->mu);
  for (auto& c : impl_->conns) (void)!::write(c->wake.get(), &one, sizeof one);
}

uint16_t Server::Session() const { return impl_->data.Get()->session; }
uint32_t Server::Serial() const { return impl_->data.Get()->serial; }
int Server::Port() const { return impl_->port; }
size_t Server::Sessions() const {
  runtime::MutexLock lk(impl_->mu);
  size_t n = 0;
  for (auto& c : impl_->conns)
    if (!c->done.load()) n++;
  return n;
}
const ServerStats& Server::Stats() const { return impl_->stats; }

}  // namespace flx::prefix::rtr
