#include "runtime/health.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "runtime/format.h"
#include "runtime/log_limit.h"
#include "runtime/thread_annotations.h"
#include "runtime/url.h"

namespace flx::runtime {
namespace {

constexpr size_t LINE_BUFFER = 200;
// Connections read at the same time; beyond this the one that has waited longest for its line is
// closed unanswered to make room, so a crowd of silent or slow peers costs a real request nothing.
constexpr size_t MAX_CONNECTIONS = 64;

int pollMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  if (ms > 60000) return 60000;
  return int(ms);
}

// Waits until fd is readable; false on time-out or error.
bool waitReadable(int fd, Duration d) {
  pollfd p{fd, POLLIN, 0};
  for (int tries = 0; tries < 8; tries++) {
    int r = ::poll(&p, 1, pollMillis(d));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
  return false;
}

// Reads at most one line within the two waits. have_line is false when no byte came.
void readLine(int fd, const HealthOptions& opts, bool* have_line, std::string* line) {
  *have_line = false;
  line->clear();
  char buf[LINE_BUFFER];
  if (!waitReadable(fd, opts.first_byte_wait)) return;
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return;
  *have_line = true;
  std::string got(buf, size_t(n));
  const auto deadline = std::chrono::steady_clock::now() + opts.line_wait;
  // Bounded: every pass either adds at least one byte (at most LINE_BUFFER passes) or ends.
  while (got.find('\n') == std::string::npos && got.size() < LINE_BUFFER) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero() || !waitReadable(fd, left)) break;
    n = ::recv(fd, buf, LINE_BUFFER - got.size(), 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  auto lf = got.find('\n');
  if (lf != std::string::npos) {
    got.resize(lf);
    if (!got.empty() && got.back() == '\r') got.pop_back();
  } else if (got.size() > LINE_BUFFER) {
    got.resize(LINE_BUFFER);
  }
  *line = std::move(got);
}

void writeAll(int fd, std::string_view s) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t off = 0;
  for (int tries = 0; off < s.size() && tries < 1000; tries++) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer has gone: ignored
    off += size_t(n);
  }
}

}  // namespace

std::string HealthAnswer(bool have_line, std::string_view line, const StatusReport& status,
                         const HandleCmd& cmd) {
  try {
    if (!have_line || line == "status") return status ? status() : std::string(GOOD);
    if (cmd) return cmd(line);
  } catch (const std::exception& e) {
    return Sprintf("Error: %s\n", e.what());
  } catch (...) {
    return "Error\n";
  }
  return Sprintf("Unknown command: %s\n", line);
}

Result<OwnedFd> PlainTcpListen(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "tcp4")
    family = AF_INET;
  else if (network == "tcp6")
    family = AF_INET6;
  else if (network != "tcp")
    return Errorf("listen %s: unknown network %s", network, network);
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Errorf("listen %s %s: %v", network, address, hp.error());
  if (hp->port.empty()) return Errorf("listen %s %s: missing port in address", network, address);
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("listen %s %s: %s", network, address, ::gai_strerror(rc));
  Error last = Errorf("listen %s %s: no address", network, address);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    OwnedFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Errorf("listen %s %s: socket: %s", network, address, std::strerror(errno));
      continue;
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      last = Errorf("listen %s %s: bind: %s", network, address, std::strerror(errno));
      continue;
    }
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return last;
}

Error RunWithListener(const HealthListenFunc& listen, std::string_view host, StatusReport status,
                      HandleCmd cmd, Logger& log, const HealthOptions& opts) {
  Clock& clock = opts.clock ? *opts.clock : SystemClock();
  if (opts.startup_delay > Duration::zero() && !clock.SleepFor(opts.startup_delay, opts.stop))
    return Error();
  Result<OwnedFd> bound = listen ? listen("tcp", host) : Errorf("no listen function");
  if (!bound.ok()) {
    log.Errorf(HEALTH_LOG_PREFIX, "Error Binding to %s: %v", host, bound.error());
    return bound.error();
  }
  OwnedFd ln = std::move(bound.value());
  if (!opts.pprof_bind_addr.empty() && opts.start_pprof)
    opts.start_pprof(listen, opts.pprof_bind_addr, log, opts.stop);
  log.Infof(HEALTH_LOG_PREFIX, "HC online at %s", host);
  if (opts.on_listening) {
    auto a = LocalAddr(ln.get());
    opts.on_listening(a.ok() ? a.value() : std::string(host));
  }

  // Each connection is read on a thread of its own, so a silent peer holds only itself; the
  // answers are made one at a time, as the callbacks expect. When every slot is taken, the
  // connection still waiting longest for its line is closed unanswered for the new one.
  struct Served {
    std::jthread thread;
    std::atomic<bool> done{false};
    Mutex mu;
    int fd FLX_GUARDED_BY(mu) = -1;  // -1 once closed
    bool reading FLX_GUARDED_BY(mu) = true;
    bool evicted FLX_GUARDED_BY(mu) = false;
    std::chrono::steady_clock::time_point since FLX_GUARDED_BY(mu);
  };
  std::list<std::unique_ptr<Served>> live;  // the accept loop's own
  Mutex answerMu;                           // one answer at a time
  bool evictionLogged = false;
  // Accept fails again and again while the process is out of descriptors: once a minute.
  LimitedLog acceptErrors(LineFuncOf(log, Level::Error), 1, &clock);
  auto reap = [&live] {
    for (auto it = live.begin(); it != live.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = live.erase(it);
      } else {
        ++it;
      }
    }
  };
  // Closes the oldest connection still being read; false when every one is being answered.
  auto evictOldest = [&] {
    // A connection that gets its line between the look and the close is answered: look again
    // (each can stop being read only once, so this ends).
    bool closed = false;
    for (size_t look = 0; !closed && look <= live.size(); look++) {
      Served* oldest = nullptr;
      std::chrono::steady_clock::time_point oldestSince;
      for (auto& sv : live) {
        MutexLock lk(sv->mu);
        if (sv->done.load() || sv->evicted || !sv->reading || sv->fd < 0) continue;
        if (!oldest || sv->since < oldestSince) {
          oldest = sv.get();
          oldestSince = sv->since;
        }
      }
      if (!oldest) return false;
      MutexLock lk(oldest->mu);
      if (!oldest->reading || oldest->fd < 0) continue;
      oldest->evicted = true;
      ::shutdown(oldest->fd, SHUT_RDWR);
      closed = true;
    }
    if (!closed) return false;
    if (!evictionLogged) {
      evictionLogged = true;
      log.Warnf(HEALTH_LOG_PREFIX,
                "%d connections open: closing the one waiting longest for its line, unanswered",
                MAX_CONNECTIONS);
    }
    return true;
  };
  // The accept loop sleeps until a connection or the stop: an eventfd the stop request signals
  // (a process has a port like this for each child of a proxy, so no time-out wakes it).
  struct Wake {
    int fd;
    void operator()() const noexcept {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<Wake>> onStop;
  if (wake.get() >= 0 && opts.stop.stop_possible()) onStop.emplace(opts.stop, Wake{wake.get()});
  while (!opts.stop.stop_requested()) {
    reap();
    size_t open = 0;
    for (auto& sv : live) {
      MutexLock lk(sv->mu);
      open += !sv->done.load() && !sv->evicted;
    }
    pollfd p[2] = {{ln.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const bool waitable = wake.get() >= 0 || !opts.stop.stop_possible();
    int r = ::poll(p, wake.get() >= 0 ? 2 : 1, waitable ? -1 : 200);
    if (r > 0) r = (p[0].revents != 0) ? 1 : 0;  // only the stop: the loop's test ends it
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    // A new connection waits: make room for it when every slot is taken.
    if (r > 0 && open >= MAX_CONNECTIONS && !evictOldest()) {
      clock.SleepFor(std::chrono::milliseconds(10), opts.stop);
      continue;
    }
    int c = r > 0 ? ::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      acceptErrors.Logf(HEALTH_LOG_PREFIX, "Error Accepting request: %v",
                        Error(std::strerror(errno)));
      // Out of descriptors and the like: a short pause keeps the loop from spinning.
      clock.SleepFor(std::chrono::milliseconds(10), opts.stop);
      continue;
    }
    auto s = std::make_unique<Served>();
    Served* sp = s.get();
    {
      MutexLock lk(sp->mu);
      sp->fd = c;
      sp->since = std::chrono::steady_clock::now();
    }
    sp->thread = std::jthread([sp, c, &opts, &status, &cmd, &answerMu] {
      bool have_line = false;
      std::string line;
      readLine(c, opts, &have_line, &line);
      bool evicted;
      {
        MutexLock lk(sp->mu);
        evicted = sp->evicted;
        sp->reading = false;
      }
      // After the stop no answer leaves: a process that stops its port (on a fatal error) must
      // not report itself well from a request that came just before.
      if (!evicted && !opts.stop.stop_requested()) {
        std::string answer;
        {
          MutexLock lk(answerMu);
          answer = HealthAnswer(have_line, line, status, cmd);
        }
        if (!opts.stop.stop_requested()) writeAll(c, answer);
      }
      {
        MutexLock lk(sp->mu);
        ::close(c);
        sp->fd = -1;
      }
      sp->done.store(true);
    });
    live.push_back(std::move(s));
  }
  // Stopped: the port goes at once (new connections are refused, not left in the backlog), and
  // the connections still waiting for their line are closed unanswered rather than waited for.
  ln.reset();
  for (auto& sv : live) {
    MutexLock lk(sv->mu);
    if (!sv->reading || sv->fd < 0) continue;
    sv->evicted = true;
    ::shutdown(sv->fd, SHUT_RDWR);
  }
  for (auto& s : live) s->thread.join();
  return Error();
}

Error Run(std::string_view host, StatusReport status, HandleCmd cmd, Logger& log,
          const HealthOptions& opts) {
  return RunWithListener(PlainTcpListen, host, std::move(status), std::move(cmd), log, opts);
}

}  // namespace flx::runtime
