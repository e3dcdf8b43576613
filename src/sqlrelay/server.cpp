#include "sqlrelay/server.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

// A connection's request as the decoder reads it, each read counted in the same step under the
// server's lock: the connection table never sees bytes that have left the socket uncounted. It
// waits outside the lock until bytes (or the end, or the deadline) are there; the read under it
// then returns at once.
class ConnSource final : public gob::ByteSource {
 public:
  ConnSource(int fd, gob::Deadline deadline, std::mutex& mu, std::function<void(size_t)> counted)
      : fd_(fd), deadline_(deadline), in_(fd, deadline), mu_(mu), counted_(std::move(counted)) {}
  runtime::Result<size_t> Read(uint8_t* p, size_t n) override {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd_, POLLIN, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    std::lock_guard lk(mu_);
    auto r = in_.Read(p, n);
    if (r.ok() && *r > 0) counted_(*r);
    return r;
  }

 private:
  int fd_;
  gob::Deadline deadline_;
  gob::FdSource in_;
  std::mutex& mu_;
  std::function<void(size_t)> counted_;
};

// Whether the peer has closed its side, or reset, before sending a byte.
bool goneBeforeSending(int fd) {
  char b;
  const ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A short reply of the accept thread, written at once or not at all.
void replyAtOnce(int fd, const RemoteSQLResponse& reply) {
  gob::Encoder enc;
  std::string out;
  if (enc.Encode(reply, &out).ok()) {
    (void)gob::WriteAll(fd, out, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  }
}

// Whether bytes wait unread in the socket (a request that arrived before its thread read it).
bool bytesWaiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

Server::Server(runtime::Logger& log, std::string listenAddress,
               std::shared_ptr<RelayBackend> backend, RelayKey key, ServerOptions options)
    : log_(log),
      listenAddress_(std::move(listenAddress)),
      backend_(std::move(backend)),
      key_(std::move(key)),
      opts_(options),
      evictions_(metrics::NewLogOnce("proxy_", "SqlRelayEvictedConns", opts_.metricsId,
                                     metrics::LogFuncOf(log_, runtime::Level::Warn),
                                     opts_.registry)),
      busy_(metrics::NewLogOnce("proxy_", "SqlRelayBusyRefusals", opts_.metricsId,
                                metrics::LogFuncOf(log_, runtime::Level::Warn), opts_.registry)) {}

Server::~Server() { Close(); }

std::string Server::Addr() const {
  std::lock_guard lk(mu_);
  return listener_.address;
}

runtime::Error Server::Listen(std::stop_token ctx, std::latch* ready) {
  auto l = ListenRelay(listenAddress_);
  if (!l.ok()) return l.error();
  std::string addr = l->address;
  log_.Infof(PREFIX, "Listening for client SQL requests on %s", addr);
  RegisterRecordTypes();
  {
    std::lock_guard lk(mu_);
    listener_ = std::move(*l);
    stopped_ = false;
  }
  acceptT_ = std::jthread([this, ready](std::stop_token st) { acceptLoop(st, ready); });
  onCancel_.emplace(ctx, std::function<void()>([this] { stop(); }));
  return {};
}

void Server::stop() {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  acceptT_.request_stop();
  if (listener_.fd.valid()) ::shutdown(listener_.fd.get(), SHUT_RDWR);
}

void Server::Close() {
  onCancel_.reset();
  stop();
  if (acceptT_.joinable()) acceptT_.join();
  std::list<Conn> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  conns.clear();  // joins
  std::lock_guard lk(mu_);
  listener_.fd.reset();
  if (!listener_.unixPath.empty()) {
    ::unlink(listener_.unixPath.c_str());
    listener_.unixPath.clear();
  }
}

void Server::acceptLoop(std::stop_token st, std::latch* ready) {
  if (ready) ready->count_down();
  int lfd;
  std::string addr;
  {
    std::lock_guard lk(mu_);
    lfd = listener_.fd.get();
    addr = listener_.address;
  }
  while (!st.stop_requested()) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (st.stop_requested()) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      log_.Errorf(PREFIX, "Error accepting new connection on '%s': error: %v", listenAddress_,
                  std::strerror(err));
      // A lasting failure (no descriptors left) is retried a little later, not in a spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    runtime::OwnedFd conn(c);
    // A peer that has gone before sending a byte (a storm of connects that close again) is
    // answered here as its thread would answer it, without a thread or a place in the table:
    // the backlog behind it drains at the speed of a read, not of a thread.
    if (goneBeforeSending(c)) {
      gob::FdSource src(c, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      gob::Decoder dec(src, RequestLimits());
      RemoteRequest req;
      runtime::Error err = dec.Decode(&req);
      replyAtOnce(c, decodeFailed(err ? err : runtime::Error("EOF")));
      continue;
    }
    std::lock_guard lk(mu_);
    conns_.remove_if([](const Conn& k) { return k.state->done.load(); });
    if (!makeRoom()) {
      RemoteSQLResponse reply;
      reply.Error = RemoteError{
          runtime::Sprintf("Request refused: the SQL relay on '%s' is running %d requests already",
                           listenAddress_, opts_.maxConns)};
      busy_->LogOncef(PREFIX, "Refusing a client SQL connection: %s", reply.Error->Error);
      replyAtOnce(conn.get(), reply);
      continue;
    }
    auto state = std::make_shared<ConnState>();
    state->fd = conn.release();
    state->since = clock().Now();
    conns_.push_back(Conn{state, std::jthread([this, state] {
                            serve(*state);
                            state->done.store(true);
                          })});
  }
  log_.Infof(PREFIX, "Listener for client SQL requests on %s closing", addr);
}

bool Server::makeRoom() {
  size_t open = 0;
  for (const auto& k : conns_) {
    const ConnState& c = *k.state;
    if (!c.done.load() && !c.evicted && c.fd >= 0) open++;
  }
  if (open < opts_.maxConns) return true;
  // The one that has sent nothing for longest: first of those that have sent no byte at all,
  // then of those whose request stalled. Equal ages go to the one accepted first.
  const runtime::TimePoint now = clock().Now();
  ConnState* silent = nullptr;
  ConnState* stalled = nullptr;
  for (const auto& k : conns_) {
    ConnState& c = *k.state;
    if (c.done.load() || c.evicted || c.fd < 0 || !c.reading) continue;
    if (c.received == 0) {
      if (bytesWaiting(c.fd)) continue;  // its request is arriving
      if (!silent || c.since < silent->since) silent = &c;
    } else if (now - c.lastByte >= opts_.stallAfter &&
               (!stalled || c.lastByte < stalled->lastByte)) {
      stalled = &c;
    }
  }
  ConnState* victim = silent ? silent : stalled;
  if (!victim) return false;
  victim->evicted = true;
  const auto quiet = now - (victim->received == 0 ? victim->since : victim->lastByte);
  evictions_->LogOncef(PREFIX,
                       "%d client SQL connections open: closing the one that has sent nothing for "
                       "longest (%d ms, %d bytes of its request) for a new one",
                       open, std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count(),
                       victim->received);
  ::shutdown(victim->fd, SHUT_RDWR);  // counted first: whoever sees it closed sees it counted
  return true;
}

RemoteSQLResponse Server::decodeFailed(const runtime::Error& err) {
  RemoteSQLResponse reply;
  reply.Error = RemoteError{runtime::Sprintf(
      "Error decoding a client's proxied SQL request on '%s': %s", listenAddress_, err)};
  log_.Errorf(PREFIX, "Error handling %s query for remote client: %s", "(unknown)",
              reply.Error->Error);
  return reply;
}

Server::ConnCounts Server::Connections() const {
  std::lock_guard lk(mu_);
  ConnCounts n;
  for (const auto& k : conns_) {
    const ConnState& c = *k.state;
    if (c.done.load()) continue;
    if (c.evicted || c.fd < 0) {
      n.ending++;
    } else if (!c.reading) {
      n.running++;
    } else if (c.received > 0) {
      n.arriving++;
    } else {
      n.idle++;
    }
  }
  return n;
}

void Server::serve(ConnState& c) {
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = c.fd;
  }
  auto closeConn = [&] {
    std::lock_guard lk(mu_);
    ::close(c.fd);
    c.fd = -1;
  };
  RemoteSQLResponse reply;
  std::string kind = "(unknown)";
  {
    ConnSource src(fd, std::chrono::steady_clock::now() + opts_.readTimeout, mu_, [&](size_t n) {
      c.received += n;
      c.lastByte = clock().Now();
    });
    gob::Decoder dec(src, RequestLimits());
    RemoteRequest req;
    runtime::Error err = dec.Decode(&req);
    bool evicted;
    {
      std::lock_guard lk(mu_);
      evicted = c.evicted;
      c.reading = false;
    }
    if (evicted) {
      closeConn();  // counted when it was closed; nothing to answer
      return;
    }
    if (err) {
      reply = decodeFailed(err);
    } else {
      reply = Handle(req, &kind);
    }
  }
  gob::Encoder enc;
  std::string out;
  runtime::Error err = enc.Encode(reply, &out);
  if (err.ok()) {
    err = gob::WriteAll(fd, out, std::chrono::steady_clock::now() + opts_.writeTimeout);
  }
  if (err) {
    log_.Errorf(PREFIX, "Error encoding the reply to a %s query for remote client: %s; reply: %s",
                kind, err, printForLog(reply));
  }
  closeConn();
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
  auto fail = [&](runtime::Error e) { reply.Error = RemoteErrorFromError(e); };
  // Who may ask what: the company and the device the request names must be the client's own.
  auto allowed = [&](bool company, bool device) {
    if ((company && req.CompanyID != req.AuthCompanyID) ||
        (device && req.DeviceID != req.AuthDeviceID)) {
      fail(runtime::Errorf(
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
    log_.Errorf(PREFIX, "Error handling %s query for remote client: %s", *kind, reply.Error->Error);
    return reply;
  }
  *kind = m;
  if (m == "GetFlxServerInfo") {
    const auto* a = as<GetFlxServerInfoRequest>(req.Request);
    if (!a) {
      fail(runtime::Error("Invalid request type - expected GetFlxServerInfoRequest"));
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
      fail(runtime::Error(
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
      fail(runtime::Errorf("Error asserting request type for task to SynthInfo: %s",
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
    fail(runtime::Errorf("Unhandled request type: %s", runtime::QuoteForLog(m)));
  }
  if (reply.Error) {
    log_.Errorf(PREFIX, "Error handling %s query for remote client: %s", *kind, reply.Error->Error);
  }
  return reply;
}

}  // namespace flx::sqlrelay
