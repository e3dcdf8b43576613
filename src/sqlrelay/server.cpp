#include "sqlrelay/server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "gob/gob.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::sqlrelay {
namespace {

constexpr std::string_view PREFIX = runtime::LOG_PREFIX;
constexpr size_t MAX_PRINT = 1024;

// A reply printed for a log line: without secrets, cut to MAX_PRINT characters.
std::string printForLog(const RemoteSQLResponse& reply) {
  std::string p = gob::Sprint(reply, gob::Print::Plus);
  if (p.size() <= MAX_PRINT) return p;
  size_t cut = p.size() - MAX_PRINT;
  p.resize(MAX_PRINT);
  return runtime::Sprintf("%s ... (%d characters omitted)", p, cut);
}

template <class T>
const T* as(const RequestValue& v) {
  return std::get_if<T>(&v);
}

// What a connection the accept thread watches has for it now: nothing yet, its first bytes, or
// its end before a byte (then why, as a read of the request would have failed).
enum class Waiting { Nothing, Bytes, Gone };
Waiting waiting(int fd, runtime::Error* gone) {
  char b;
  const ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return Waiting::Bytes;
  if (r == 0) {
    *gone = runtime::Error("EOF");
    return Waiting::Gone;
  }
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Waiting::Nothing;
  *gone = err == ECONNRESET ? runtime::Error("read: connection reset by peer")
                            : runtime::Errorf("read: %s", std::strerror(err));
  return Waiting::Gone;
}

// A short reply of the accept thread: written in one go if the socket takes it, else not at all
// (a fresh connection's buffer always takes a few hundred bytes); the thread never waits on it.
void replyAtOnce(int fd, const RemoteSQLResponse& reply) {
  gob::Encoder enc;
  std::string out;
  if (enc.Encode(reply, &out).ok()) {
    // A peer that does not take it has gone or reads nothing: it sees the connection close.
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

// Closes a connection after a reply of the accept thread: what its peer has sent already is read
// first (up to a bound), so that the close does not reset the connection and take the reply with
// it; the peer reads the reply and then the end.
void closeAfterReply(int fd) {
  char buf[4096];
  for (int i = 0; i < 16 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; i++) {
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Whether bytes wait unread in the socket (a request that arrived before it was looked at).
bool bytesWaiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

int64_t msOf(runtime::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// At most a quarter of the descriptors the process may open wait idle.
size_t idleCap(size_t asked) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return asked;
  return std::max<size_t>(1, std::min<size_t>(asked, rl.rlim_cur / 4));
}

}  // namespace

// The server's mu_ is taken before a connection's own mu where both are held.
struct Server::ConnState {
  runtime::Mutex mu;
  int fd FLX_GUARDED_BY(mu) = -1;                  // -1 once closed
  bool reading FLX_GUARDED_BY(mu) = true;          // its request is still being read
  bool paused FLX_GUARDED_BY(mu) = false;          // read all that came, waits for more
  bool evicted FLX_GUARDED_BY(mu) = false;         // closed for a newer connection
  int64_t quietMs FLX_GUARDED_BY(mu) = 0;          // its last byte's age when evicted
  size_t received FLX_GUARDED_BY(mu) = 0;          // bytes of its request read so far
  runtime::TimePoint lastByte FLX_GUARDED_BY(mu);  // when bytes were last read
  gob::Deadline readBy;  // the whole request is due (set before its thread starts)
  std::atomic<bool> done{false};
};

// A connection's request as the decoder reads it, each read counted in the same step under the
// connection's lock: whoever decides to close it for a newcomer never sees bytes that have left
// the socket uncounted. It waits outside the lock until bytes (or the end, or the deadline) are
// there; the read under it then returns at once.
class Server::ConnSource final : public gob::ByteSource {
 public:
  ConnSource(ConnState& c, int fd, runtime::Clock& clock)
      : c_(c), fd_(fd), in_(fd, c.readBy), clock_(clock) {}
  runtime::Result<size_t> Read(uint8_t* p, size_t n) override {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 0) == 0) {
      // Nothing there: all that came is read (a stall counts from here).
      {
        runtime::MutexLock lk(c_.mu);
        c_.paused = true;
      }
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            c_.readBy - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int r =
            ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
        if (r > 0 || (r < 0 && errno != EINTR)) break;
      }
    }
    runtime::MutexLock lk(c_.mu);
    c_.paused = false;
    auto r = in_.Read(p, n);
    if (r.ok() && *r > 0) {
      c_.received += *r;
      c_.lastByte = clock_.Now();
    }
    return r;
  }

 private:
  ConnState& c_;
  int fd_;
  gob::FdSource in_;
  runtime::Clock& clock_;
};

Server::Server(runtime::Logger& log, std::string listenAddress,
               std::shared_ptr<RelayBackend> backend, RelayKey key, ServerOptions options)
    : log_(log),
      listenAddress_(std::move(listenAddress)),
      backend_(std::move(backend)),
      key_(std::move(key)),
      opts_(options),
      maxIdle_(idleCap(opts_.maxIdleConns)),
      evictions_(metrics::NewLogOnce("proxy_", "SqlRelayEvictedConns", opts_.metricsId,
                                     metrics::LogFuncOf(log_, runtime::Level::Warn),
                                     opts_.registry)),
      busy_(metrics::NewLogOnce("proxy_", "SqlRelayBusyRefusals", opts_.metricsId,
                                metrics::LogFuncOf(log_, runtime::Level::Warn), opts_.registry)),
      connFailures_(runtime::LineFuncOf(log_, runtime::Level::Error), 1, &clock()),
      refusals_(runtime::LineFuncOf(log_, runtime::Level::Error), 1, &clock()),
      queryFailures_(runtime::LineFuncOf(log_, runtime::Level::Error), 1, &clock()),
      replyFailures_(runtime::LineFuncOf(log_, runtime::Level::Error), 1, &clock()),
      acceptFailures_(runtime::LineFuncOf(log_, runtime::Level::Error), 1, &clock()) {}

Server::~Server() { Close(); }

std::string Server::Addr() const {
  runtime::MutexLock lk(mu_);
  return listener_.address;
}

runtime::Error Server::Listen(std::stop_token ctx, std::latch* ready) {
  auto l = ListenRelay(listenAddress_);
  if (!l.ok()) return l.error();
  runtime::OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int flags = ::fcntl(l->fd.get(), F_GETFL);
  if (!wake.valid() || flags < 0 || ::fcntl(l->fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return runtime::Errorf("Error listening on %s: %s", listenAddress_, std::strerror(errno));
  }
  std::string addr = l->address;
  log_.Infof(PREFIX, "Listening for client SQL requests on %s", addr);
  RegisterRecordTypes();
  {
    runtime::MutexLock lk(mu_);
    listener_ = std::move(*l);
    wake_ = std::move(wake);
    stopped_ = false;
    deferring_ = false;
  }
  acceptT_ = std::jthread([this, ready](std::stop_token st) { acceptLoop(st, ready); });
  onCancel_.emplace(ctx, std::function<void()>([this] { stop(); }));
  return {};
}

void Server::stop() {
  runtime::MutexLock lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  acceptT_.request_stop();
  // Wakes the accept thread (a counter that is full has woken it already).
  if (wake_.valid()) ::eventfd_write(wake_.get(), 1);
  // Connections that come from now on are refused, not left in the queue.
  if (listener_.fd.valid()) ::shutdown(listener_.fd.get(), SHUT_RDWR);
}

void Server::Close() {
  onCancel_.reset();
  stop();
  if (acceptT_.joinable()) acceptT_.join();
  std::list<Conn> conns;
  {
    runtime::MutexLock lk(mu_);
    conns.swap(conns_);
  }
  conns.clear();  // joins
  runtime::MutexLock lk(mu_);
  listener_.fd.reset();
  wake_.reset();
  if (!listener_.unixPath.empty()) {
    ::unlink(listener_.unixPath.c_str());
    listener_.unixPath.clear();
  }
}

void Server::acceptLoop(std::stop_token st, std::latch* ready) {
  if (ready) ready->count_down();
  int lfd, wfd;
  std::string addr;
  {
    runtime::MutexLock lk(mu_);
    lfd = listener_.fd.get();
    wfd = wake_.get();
    addr = listener_.address;
  }
  runtime::OwnedFd ep(::epoll_create1(EPOLL_CLOEXEC));
  auto watch = [&](int fd, int op, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(ep.get(), op, fd, &ev) == 0;
  };
  if (!ep.valid() || !watch(lfd, EPOLL_CTL_ADD, EPOLLIN) || !watch(wfd, EPOLL_CTL_ADD, EPOLLIN)) {
    log_.Errorf(PREFIX, "Error accepting new connection on '%s': error: %v", listenAddress_,
                std::strerror(errno));
    return;
  }
  // After a lasting accept failure (no descriptor left and none idle to close) the listener
  // rests a little, not in a spin.
  std::optional<std::chrono::steady_clock::time_point> restUntil;
  constexpr int MAX_EVENTS = 128, MAX_ACCEPTS = 256;
  epoll_event evs[MAX_EVENTS];
  while (!st.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    int waitMs = 1000;
    {
      runtime::MutexLock lk(mu_);
      if (!idle_.empty()) {
        waitMs =
            static_cast<int>(std::clamp<int64_t>(msOf(idle_.front().readBy - now) + 1, 0, waitMs));
      }
    }
    if (restUntil)
      waitMs = static_cast<int>(std::clamp<int64_t>(msOf(*restUntil - now) + 1, 0, waitMs));
    const int n = ::epoll_wait(ep.get(), evs, MAX_EVENTS, waitMs);
    if (st.stop_requested()) break;
    {
      runtime::MutexLock lk(mu_);
      if (deferring_ && idle_.size() <= maxIdle_ / 2) deferAccepts(false);
    }
    bool listenerReady = false;
    for (int i = 0; i < n; i++) {
      const int fd = evs[i].data.fd;
      if (fd == lfd) {
        listenerReady = true;
        continue;
      }
      if (fd == wfd) continue;  // stop requested
      runtime::MutexLock lk(mu_);
      auto it = idleByFd_.find(fd);
      if (it == idleByFd_.end()) continue;
      runtime::Error gone;
      const Waiting w = waiting(fd, &gone);
      if (w == Waiting::Nothing) continue;
      const IdleConn c = *it->second;
      idle_.erase(it->second);
      idleByFd_.erase(it);
      if (w == Waiting::Bytes) {
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
        activate(c);
      } else {
        // Answered as its own thread would answer it, without a thread or a place: a storm of
        // connects that close again drains at the speed of a read. Nothing is left to read.
        replyAtOnce(fd, decodeFailed(gone));
        ::close(fd);  // and it leaves the epoll set
      }
    }
    // Requests that have not begun within the read timeout get the reply a thread reading them
    // would have given.
    now = std::chrono::steady_clock::now();
    for (;;) {
      IdleConn c;
      {
        runtime::MutexLock lk(mu_);
        if (idle_.empty() || idle_.front().readBy > now) break;
        c = idle_.front();
        idleByFd_.erase(c.fd);
        idle_.pop_front();
      }
      replyAtOnce(c.fd, decodeFailed(runtime::Error("read: i/o timeout")));
      closeAfterReply(c.fd);
    }
    if (restUntil) {
      if (now < *restUntil) continue;
      restUntil.reset();
      watch(lfd, EPOLL_CTL_MOD, EPOLLIN);
      listenerReady = true;
    }
    if (!listenerReady) continue;
    for (int i = 0; i < MAX_ACCEPTS && !st.stop_requested(); i++) {
      const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors: an idle connection is the first to go.
          runtime::MutexLock lk(mu_);
          if (makeIdleRoom(ep.get())) continue;
        }
        if (st.stop_requested()) break;
        acceptFailures_.Logf(PREFIX, "Error accepting new connection on '%s': error: %v",
                             listenAddress_, std::strerror(err));
        restUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        watch(lfd, EPOLL_CTL_MOD, 0);
        break;
      }
      IdleConn conn{c, clock().Now(), std::chrono::steady_clock::now() + opts_.readTimeout};
      // One whose first bytes (or end) are there already gets its thread (or its answer) now,
      // without an idle place.
      runtime::Error gone;
      const Waiting w = waiting(c, &gone);
      if (w == Waiting::Gone) {
        replyAtOnce(c, decodeFailed(gone));
        ::close(c);
        continue;
      }
      runtime::MutexLock lk(mu_);
      if (w == Waiting::Bytes) {
        activate(conn);
        continue;
      }
      if (idle_.size() >= maxIdle_) makeIdleRoom(ep.get());
      if (!watch(c, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP)) {
        activate(conn);  // not watched: its own thread waits for its request
        continue;
      }
      idle_.push_back(conn);
      idleByFd_[c] = std::prev(idle_.end());
    }
  }
  // Connections that have sent nothing are closed with the listener; those with a request
  // finish it (Close waits for them).
  {
    runtime::MutexLock lk(mu_);
    for (const IdleConn& c : idle_) ::close(c.fd);
    idle_.clear();
    idleByFd_.clear();
  }
  log_.Infof(PREFIX, "Listener for client SQL requests on %s closing", addr);
}

bool Server::makeIdleRoom(int epfd) {
  if (idle_.empty()) return false;
  const IdleConn c = idle_.front();
  idle_.pop_front();
  idleByFd_.erase(c.fd);
  if (bytesWaiting(c.fd)) {
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    activate(c);  // its request came meanwhile: it is no longer idle
    return true;
  }
  evictions_->LogOncef(PREFIX,
                       "%d client SQL connections have sent nothing: closing the one silent "
                       "longest (%d ms) for a new one",
                       idle_.size() + 1, msOf(clock().Now() - c.since));
  ::close(c.fd);  // unanswered, for it has asked nothing; it leaves the epoll set
  // From now on a newcomer is taken with its first bytes: one that has connected and not yet
  // sent is not among those the next newcomers close.
  deferAccepts(true);
  return true;
}

void Server::deferAccepts(bool on) {
  if (on == deferring_ || !listener_.unixPath.empty() || opts_.deferAccept.count() <= 0 ||
      !listener_.fd.valid()) {
    return;
  }
  // Off: 0. Without the option (an old kernel) connections are taken at once, as before.
  const int secs = on ? static_cast<int>(std::min<int64_t>(opts_.deferAccept.count(), 3600)) : 0;
  if (::setsockopt(listener_.fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof secs) == 0) {
    deferring_ = on;
  }
}

void Server::activate(const IdleConn& idle) {
  conns_.remove_if([](const Conn& k) { return k.state->done.load(); });
  size_t open = 0;
  const runtime::TimePoint now = clock().Now();
  ConnState* stalled = nullptr;
  runtime::TimePoint stalledSince;
  for (const auto& k : conns_) {
    ConnState& c = *k.state;
    runtime::MutexLock lk(c.mu);
    if (c.done.load() || c.evicted || c.fd < 0) continue;
    open++;
    // A request that began and then brought no byte for stallAfter; the one stalled longest.
    if (c.reading && c.received > 0 && now - c.lastByte >= opts_.stallAfter &&
        (!stalled || c.lastByte < stalledSince)) {
      stalled = &c;
      stalledSince = c.lastByte;
    }
  }
  if (open >= opts_.maxConns) {
    if (!stalled) {
      RemoteSQLResponse reply;
      reply.Error = RemoteError{
          runtime::Sprintf("Request refused: the SQL relay on '%s' is running %d requests already",
                           listenAddress_, opts_.maxConns)};
      busy_->LogOncef(PREFIX, "Refusing a client SQL connection: %s", reply.Error->Error);
      replyAtOnce(idle.fd, reply);
      closeAfterReply(idle.fd);
      return;
    }
    runtime::MutexLock lk(stalled->mu);
    if (stalled->fd >= 0 && stalled->reading) {  // else it has ended meanwhile
      stalled->evicted = true;
      stalled->quietMs = msOf(now - stalled->lastByte);
      evictions_->LogOncef(PREFIX,
                           "%d client SQL requests open: closing the one stalled longest (%d ms, "
                           "%d bytes of its request) for a new one",
                           open, stalled->quietMs, stalled->received);
      // Its thread reads the end at once and answers that the connection was closed.
      ::shutdown(stalled->fd, SHUT_RD);
    }
  }
  auto state = std::make_shared<ConnState>();
  {
    runtime::MutexLock lk(state->mu);
    state->fd = idle.fd;
    state->lastByte = now;
  }
  state->readBy = idle.readBy;
  try {
    conns_.push_back(Conn{state, std::jthread([this, state] {
                            serve(*state);
                            state->done.store(true);
                          })});
  } catch (const std::system_error& e) {
    RemoteSQLResponse reply;
    reply.Error = RemoteError{
        runtime::Sprintf("Request refused: the SQL relay on '%s' cannot start a thread: %s",
                         listenAddress_, e.what())};
    busy_->LogOncef(PREFIX, "Refusing a client SQL connection: %s", reply.Error->Error);
    replyAtOnce(idle.fd, reply);
    closeAfterReply(idle.fd);
  }
}

RemoteSQLResponse Server::decodeFailed(const runtime::Error& err) {
  RemoteSQLResponse reply;
  reply.Error = RemoteError{runtime::Sprintf(
      "Error decoding a client's proxied SQL request on '%s': %s", listenAddress_, err)};
  connFailures_.Logf(PREFIX, "Error handling %s query for remote client: %s", "(unknown)",
                     reply.Error->Error);
  return reply;
}

Server::ConnCounts Server::Connections() const {
  runtime::MutexLock lk(mu_);
  ConnCounts n;
  n.idle = idle_.size();
  n.deferring = deferring_;
  for (const auto& k : conns_) {
    ConnState& c = *k.state;
    if (c.done.load()) continue;
    runtime::MutexLock cl(c.mu);
    if (c.evicted || c.fd < 0) {
      n.ending++;
    } else if (!c.reading) {
      n.running++;
    } else {
      n.arriving++;
      if (c.paused && c.received > 0) n.paused++;
    }
  }
  return n;
}

void Server::serve(ConnState& c) {
  int fd;
  {
    runtime::MutexLock lk(c.mu);
    fd = c.fd;
  }
  RemoteSQLResponse reply;
  std::string kind = "(unknown)";
  bool evicted;
  {
    ConnSource src(c, fd, clock());
    gob::Decoder dec(src, RequestLimits());
    RemoteRequest req;
    runtime::Error err = dec.Decode(&req);
    int64_t quietMs;
    {
      runtime::MutexLock lk(c.mu);
      evicted = c.evicted;
      quietMs = c.quietMs;
      c.reading = false;
    }
    if (evicted) {
      // Counted and logged when it was closed; its client reads why.
      reply.Error = RemoteError{runtime::Sprintf(
          "Request dropped: the SQL relay on '%s' closed the connection for a new one after %d ms "
          "without a byte of the request",
          listenAddress_, quietMs)};
    } else if (err) {
      reply = decodeFailed(err);
    } else {
      reply = Handle(req, &kind);
    }
  }
  gob::Encoder enc;
  std::string out;
  runtime::Error err = enc.Encode(reply, &out);
  if (err.ok()) {
    // An evicted connection's peer has stalled: its answer gets a moment, not the whole timeout.
    const auto writeFor =
        evicted ? std::min<std::chrono::milliseconds>(opts_.writeTimeout, std::chrono::seconds(1))
                : opts_.writeTimeout;
    err = gob::WriteAll(fd, out, std::chrono::steady_clock::now() + writeFor);
  }
  if (err && !evicted) {
    replyFailures_.Logf(PREFIX,
                        "Error encoding the reply to a %s query for remote client: %s; reply: %s",
                        kind, err, printForLog(reply));
  }
  runtime::MutexLock lk(c.mu);
  if (evicted) {
    closeAfterReply(c.fd);
  } else {
    ::close(c.fd);
  }
  c.fd = -1;
}

namespace {
// Whether the device the request names leads the client's device group now or next, by the
// database's own record.
bool leadsClient(SQLClient& db, const RemoteRequest& req) {
  GroupLeaders gl;
  if (!db.GetLeaderInfo(static_cast<uint32_t>(req.AuthCompanyID),
                        static_cast<uint32_t>(req.AuthDeviceID), "", &gl)
           .ok()) {
    return false;
  }
  const auto d = static_cast<uint32_t>(req.DeviceID);
  return req.DeviceID >= 0 && req.DeviceID <= int64_t{UINT32_MAX} &&
         (gl.CurrentLeaderId == d || gl.NextLeaderId == d);
}
}  // namespace

RemoteSQLResponse Server::Handle(const RemoteRequest& req, std::string* kind) {
  RemoteSQLResponse reply;
  // A query's failure (the back end's), or the refusal of a request the relay does not run.
  auto fail = [&](runtime::Error e) { reply.Error = RemoteErrorFromError(e); };
  bool refused = false;
  auto refuse = [&](runtime::Error e) {
    fail(std::move(e));
    refused = true;
  };
  // Who may ask what: the company and the device the request names must be the client's own.
  auto allowed = [&](bool company, bool device) {
    if ((company && req.CompanyID != req.AuthCompanyID) ||
        (device && req.DeviceID != req.AuthDeviceID)) {
      refuse(runtime::Errorf(
          "Request refused: company %d device %d is not the client's own (company %d device %d)",
          req.CompanyID, req.DeviceID, req.AuthCompanyID, req.AuthDeviceID));
      return false;
    }
    return true;
  };

  const std::string& m = req.MethodName;
  SQLClient& db = *backend_;
  // The secret first: until it holds, the name is any bytes of any size, logged only cut.
  if (!key_.Check(req.AuthCompanyID, req.AuthDeviceID, req.AuthToken)) {
    *kind = runtime::QuoteForLog(m);
    fail(runtime::Errorf("Request refused: no valid secret for company %d device %d",
                         req.AuthCompanyID, req.AuthDeviceID));
    refusals_.Logf(PREFIX, "Error handling %s query for remote client: %s", *kind,
                   reply.Error->Error);
    return reply;
  }
  *kind = m;
  if (m == "GetFlxServerInfo") {
    const auto* a = as<GetFlxServerInfoRequest>(req.Request);
    if (!a) {
      refuse(runtime::Error("Invalid request type - expected GetFlxServerInfoRequest"));
    } else if (req.DeviceID != req.AuthDeviceID && req.CompanyID == req.AuthCompanyID &&
               leadsClient(db, req)) {
      // A member of a device group posts where its group leader is assigned.
      auto r = db.GetFlxServerInfo(req.CompanyID, req.DeviceID, a->Protocol, a->Shard);
      reply.Response = GetFlxServerInfoResponse{r.ok() ? *r : std::vector<std::string>{}};
      fail(r.error());
    } else if (allowed(true, true)) {
      auto r = db.GetFlxServerInfo(req.CompanyID, req.DeviceID, a->Protocol, a->Shard);
      reply.Response = GetFlxServerInfoResponse{r.ok() ? *r : std::vector<std::string>{}};
      fail(r.error());
    }
  } else if (m == "GetSampleRateFromDataStore") {
    if (allowed(true, true)) {
      auto r = db.GetSampleRateFromDataStore(req.CompanyID, req.DeviceID);
      reply.Response = GetSampleRateFromDataStoreResponse{r.value_or(0)};
      fail(r.error());
    }
  } else if (m == "GetCustomColumnsForCompany") {
    if (allowed(true, true)) {
      auto r = db.GetCustomColumnsForCompany(req.CompanyID, req.DeviceID);
      reply.Response =
          GetCustomColumnsForCompanyResponse{r.ok() ? *r : std::map<std::string, uint32_t>{}};
      fail(r.error());
    }
  } else if (m == "GetAPICredentials") {
    if (allowed(true, false)) {
      auto r = db.GetAPICredentials(req.CompanyID);
      GetAPICredentialsResponse resp;
      if (r.ok()) resp = {r->UserEmail, r->APIToken};
      reply.Response = resp;
      fail(r.error());
    }
  } else if (m == "GetInterfaces") {
    if (allowed(true, false)) {
      auto r = db.GetInterfaces(req.CompanyID);
      reply.Response = GetInterfacesResponse{r.ok() ? std::move(*r) : std::vector<Interface>{}};
      fail(r.error());
    }
  } else if (m == "GetNetworkRules") {
    if (allowed(true, false)) {
      auto r = db.GetNetworkRules(req.CompanyID);
      reply.Response = GetNetworkRulesResponse{r.ok() ? std::move(*r) : std::vector<NetworkRule>{}};
      fail(r.error());
    }
  } else if (m == "GetExtensibleColumns") {
    if (allowed(false, true)) {
      auto r = db.GetExtensibleColumnsForDevice(req.DeviceID);
      reply.Response = GetExtensibleColumnsForDeviceResponse{
          r.ok() ? std::move(*r) : std::vector<ExtensibleColumn>{}};
      fail(r.error());
    }
  } else if (m == "GetCustomApplications") {
    if (allowed(true, false)) {
      auto r = db.GetCustomApplications(req.CompanyID);
      reply.Response =
          GetCustomApplicationsResponse{r.ok() ? std::move(*r) : std::vector<ApplicationIdent>{}};
      fail(r.error());
    }
  } else if (m == "GetLeaderInfo") {
    const auto* name = as<std::string>(req.Request);
    if (!name) {
      refuse(runtime::Error(
          "Invalid request type - expected the device name (a text) for GetLeaderInfo"));
    } else if (allowed(true, true)) {
      GetLeaderInfoResponse resp;
      auto e = db.GetLeaderInfo(static_cast<uint32_t>(req.CompanyID),
                                static_cast<uint32_t>(req.DeviceID), *name, &resp.GroupLeaders_);
      reply.Response = std::move(resp);
      fail(e);
    }
  } else if (m == "GetSynthAgentInfo") {
    if (allowed(false, true)) {
      auto r = db.GetSynthAgentInfo(static_cast<uint32_t>(req.DeviceID));
      reply.Response = GetSynthAgentInfoResponse{r.ok() ? std::move(*r) : SynthInfoMap{}};
      fail(r.error());
    }
  } else if (m == "UpdateSynthTaskFlowTime") {
    const auto* task = as<SynthInfo>(req.Request);
    if (!task) {
      refuse(runtime::Errorf("Error asserting request type for task to SynthInfo: %s",
                             gob::Sprint(req, gob::Print::Syntax)));
    } else {
      fail(backend_->UpdateSynthTaskFlowTimeOf(static_cast<uint32_t>(req.AuthDeviceID), *task));
    }
  } else if (m == "GetVlanMap") {
    if (allowed(true, true)) {
      auto r = db.GetVlanMap(req.CompanyID, static_cast<uint32_t>(req.DeviceID));
      reply.Response = GetVlanMapResponse{r.ok() ? std::move(*r) : VlanMap{}};
      fail(r.error());
    }
  } else {
    *kind = "(unknown)";
    refuse(runtime::Errorf("Unhandled request type: %s", runtime::QuoteForLog(m)));
  }
  if (reply.Error) {
    (refused ? refusals_ : queryFailures_)
        .Logf(PREFIX, "Error handling %s query for remote client: %s", *kind, reply.Error->Error);
  }
  return reply;
}

}  // namespace flx::sqlrelay
