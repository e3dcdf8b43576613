#include "proxy/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "client/listen/http_server.h"
#include "proxy/detect.h"
#include "proxy/relay_listen.h"
#include "runtime/format.h"
#include "runtime/inflate.h"
#include "runtime/log_limit.h"
#include "runtime/reuse.h"
#include "runtime/thread_name.h"
#include "runtime/url.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

constexpr unsigned RECV_BATCH = 256;
// The runs collected for the senders are handed over once the oldest datagram in them has waited
// this long (the socket quiet or not), or once this many datagrams wait (a sender's run of 64
// goes at once): the limiters take their input every 50 ms anyway, and a device's datagrams
// handed over a few at a time cost its sender one queue lock and one wake-up of its limiter's
// schedule for them all, not one each (at site scale a device's datagrams come many milliseconds
// apart, so runs of one read, or of the reads until a pause of the senders, hold one datagram a
// device). Four reads' worth at most: more held at once only takes the listener's caches (at
// 4096 it read a tenth fewer datagrams per CPU-second at half a million a second).
constexpr auto HOLD = std::chrono::milliseconds(25);
constexpr size_t HOLD_MOST = 1024;
// How long datagrams gather in the socket after a read that drained it with part of a batch
// (longer after one that found less than a quarter of a batch), so that a thousand devices'
// datagrams are read in runs, not one wake-up each; the socket's buffer holds many times that
// (at 40 000 datagrams a second about 200 KB arrive in 2 ms).
constexpr auto GATHER = std::chrono::microseconds(500);
constexpr auto GATHER_SLOW = std::chrono::milliseconds(2);
// The flow socket's receive buffer when -rcvbuf_size gives none (the system caps it at its
// maximum): the kernel's default of about 200 KB overflows in a few milliseconds at site scale.
constexpr int DEFAULT_RCVBUF = 8 << 20;

bool isDecimal(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// How many sources each kind of bad datagram names in a line of its own; a spray from more
// sources is counted alike and named in one more line.
constexpr size_t LOGGED_SOURCES = 256;

// The sources already named in a log line of one kind (a bad datagram's source is named once).
class SourcesLogged {
 public:
  // True the first time a source is seen, while fewer than LOGGED_SOURCES are remembered.
  bool First(const std::string& source) {
    if (seen_.size() >= LOGGED_SOURCES) return false;
    return seen_.insert(source).second;
  }
  // True once, for the first source that First no longer names.
  bool FirstUnnamed(const std::string& source) {
    return seen_.size() >= LOGGED_SOURCES && !seen_.count(source) && !overflowLogged_++;
  }

 private:
  std::unordered_set<std::string> seen_;
  int overflowLogged_ = 0;
};

}  // namespace

struct KeylessPosts::Sources {
  runtime::Mutex mu;
  SourcesLogged named FLX_GUARDED_BY(mu);
};

KeylessPosts::KeylessPosts(runtime::Logger& log, std::string meterName, metrics::Registry* registry)
    : log_(log), meter_(std::move(meterName), registry), sources_(std::make_unique<Sources>()) {}

KeylessPosts::~KeylessPosts() = default;

void KeylessPosts::Dropped(const client::raw::Peer& from, std::string_view head, size_t bodySize) {
  meter_.Mark(1);
  // A source is its address: each post may come on a connection (and port) of its own.
  std::string source = from.String();
  if (size_t colon = source.rfind(':'); colon != std::string::npos) source.resize(colon);
  bool first = false, unnamed = false;
  {
    runtime::MutexLock g(sources_->mu);
    first = sources_->named.First(source);
    unnamed = !first && sources_->named.FirstUnnamed(source);
  }
  if (first) {
    log_.Errorf(LOG_PREFIX,
                "Invalid Key: %q from %s (%d bytes, no sender_id or sid, and no key before a "
                "\"^\" in the first 80 bytes): answered GOOD and dropped; %d such posts so far, "
                "counted in %s; this source's later ones are counted, not logged",
                head, source, bodySize, meter_.Count(), meter_.Name());
  } else if (unnamed) {
    log_.Errorf(LOG_PREFIX,
                "Invalid Key: posts from more than %d sources; the others are counted in %s, not "
                "named",
                LOGGED_SOURCES, meter_.Name());
  }
}

ProxyListener::ProxyListener(runtime::Logger& log, Forwarder& fwdr, int portFwd, bool isRelay,
                             handoff::Registry& registry, metrics::Registry* metricsRegistry,
                             client::listen::HttpServerOptions httpOptions)
    : log_(log),
      fwdr_(fwdr),
      registry_(registry),
      portFwd_(":" + std::to_string(portFwd)),
      portFwdNum_(portFwd),
      isRelay_(isRelay),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      httpOptions_(httpOptions),
      keyless_(log, metrics::LogOnceMeterName("proxy_", "HttpInvalidKeyDrops", fwdr.MetricsId()),
               metricsRegistry) {
  // Every meter of the listener is named for the proxy, as the forwarder's are.
  const std::string id = fwdr_.MetricsId();
  const char* names[client::listen::HTTP_REFUSAL_KINDS] = {
      "HttpBodyTooLargeDrops", "HttpHeaderTooLargeDrops", "HttpMalformedDrops",
      "HttpUnsupportedDrops",  "HttpReadTimeouts",        "HttpBusyRefusals",
      "HttpEvictedConns",      "HttpBodiesFullRefusals"};
  for (size_t i = 0; i < std::size(names); i++) {
    httpRefusals_[i] = metrics::NewLogOnce(
        "proxy_", names[i], id, metrics::LogFuncOf(log_, runtime::Level::Warn), metricsRegistry);
  }
  metrics::Registry* reg = fwdr_.MetricsRegistry();
  kernelDrops_ = metrics::NewLogOnce("proxy_", "KernelDrops", id,
                                     metrics::LogFuncOf(log_, runtime::Level::Error), reg);
  auto meter = [&](const char* name) {
    return std::make_unique<metrics::DeferredMeter>(metrics::LogOnceMeterName("proxy_", name, id),
                                                    reg);
  };
  oversize_ = meter("UdpTruncatedDrops");
  short_ = meter("UdpShortDrops");
  ipfixLength_ = meter("IpfixLengthMismatch");
}

ProxyListener::~ProxyListener() { Close(); }

int ProxyListener::UdpPort() const { return sock_.valid() ? runtime::LocalPort(sock_.get()) : 0; }

runtime::Error ProxyListener::Run(const ProxyRunArgs& a) {
  runtime::MutexLock g(mu_);
  auto relay = [&]() FLX_REQUIRES(mu_) -> RelayListeners& {
    if (!relay_) {
      RelayListenOptions o;
      o.portFwd = portFwdNum_;
      o.recvBufSize = a.recvBufSize;
      o.registry = fwdr_.MetricsRegistry();
      o.metricsId = fwdr_.MetricsId();
      relay_ = std::make_unique<RelayListeners>(log_, RelaySinkOf(fwdr_), registry_, o);
    }
    return *relay_;
  };
  // The relay address's HTTP ingest is not opened: this listener serves one HTTP ingest.
  if (a.proxyPassPort > 0 && !a.proxyPassHost.empty())
    if (auto err = relay().OpenRelay(a.proxyPassHost, a.proxyPassPort, a.tcpPort)) return err;
  if (a.listenUdpAddr != "off") {
    auto s = runtime::ReusableListenPacket("udp", a.listenUdpAddr);
    if (!s.ok()) return s.error();
    if (a.recvBufSize && *a.recvBufSize > 0) {
      // What the user asks for, past the system's cap where the proxy has the privilege.
      const int want = int(std::min<int64_t>(*a.recvBufSize, std::numeric_limits<int>::max() / 2));
      if (auto err = runtime::ForceReadBuffer(s->get(), want)) return err;
      log_.Infof(LOG_PREFIX, "flxproxy-relay UDP rcv buffer set to %v", *a.recvBufSize);
      if (int got = runtime::ReadBuffer(s->get()); got >= 0 && got < want)
        log_.Warnf(LOG_PREFIX,
                   "flxproxy-relay UDP rcv buffer is %d bytes of the %d asked for: the system's "
                   "limit (net.core.rmem_max); with CAP_NET_ADMIN the proxy takes more",
                   got, want);
    } else {
      // As much of it as the system allows: a smaller buffer only drops sooner, and the
      // kernel's drops are counted and logged.
      runtime::SetReadBuffer(s->get(), DEFAULT_RCVBUF).Ignore();
    }
    sock_ = std::move(s.value());
    log_.Infof(LOG_PREFIX, "flxproxy-relay bound on %s", a.listenUdpAddr);
    int fd = sock_.get();
    tasks_.emplace_back([this, fd] { listenUdp(fd, "regular flow"); });
    if (!a.stTcpBind.empty() || !a.stUdpBind.empty())
      if (auto err = relay().OpenDialout(a.stTcpBind, a.stUdpBind)) return err;
  }
  if (a.listenHttpAddr && *a.listenHttpAddr != "off") {
    std::string addr = *a.listenHttpAddr;
    tasks_.emplace_back([this, addr] { listenHttp(addr, true); });
  }
  log_.Debugf(LOG_PREFIX, "flxproxy-relay running");
  return {};
}

void ProxyListener::restartOnce() {
  std::call_once(restartOnce_, [&] { registry_.RestartDevices(fwdr_.UnknownsCh(), nullptr); });
}

void ProxyListener::listenUdp(int fd, std::string desc) {
  runtime::SetThreadName("flx-proxy-udp");
  log_.Infof(LOG_PREFIX, "ProxyListener.listenUdp (%s) running", desc);
  if (!runtime::ShiftThreadNice(-DATAGRAM_THREAD_BOOST))
    log_.Infof(LOG_PREFIX,
               "ProxyListener.listenUdp (%s): runs at the proxy's own priority (raising it "
               "takes CAP_SYS_NICE)",
               desc);
  restartOnce();
  // One arena of RECV_BATCH buffers, reused; each datagram is copied out into a packet of its
  // own size, which is handed on and never touched again here. The socket is read until it is
  // drained, then datagrams gather for a moment before the next read.
  std::vector<char> arena(size_t(RECV_BATCH) * MAX_DATAGRAM);
  std::vector<mmsghdr> msgs(RECV_BATCH);
  std::vector<iovec> iovs(RECV_BATCH);
  std::vector<sockaddr_storage> addrs(RECV_BATCH);
  std::vector<UdpReq> run;
  run.reserve(RECV_BATCH);
  UdpDispatch dispatch(fwdr_);
  // When the oldest datagram of the runs not handed over yet was read.
  auto heldSince = std::chrono::steady_clock::now();
  // The kernel's drop count at the socket is read every second, and once more at the end.
  auto local = runtime::LocalAddr(fd);
  const std::string where = local.ok() ? *local : desc;
  uint32_t kernelSeen = 0;  // the socket is new: every drop it has is counted
  auto dropsChecked = std::chrono::steady_clock::now();
  SourcesLogged oversizeLogged, ipfixLogged;
  while (!done_.load(std::memory_order_relaxed)) {
    const auto now = std::chrono::steady_clock::now();
    if (now - dropsChecked >= std::chrono::seconds(1)) {
      dropsChecked = now;
      (void)metrics::CountKernelDrops(fd, &kernelSeen, *kernelDrops_, where);
    }
    if (dispatch.Held() > 0 && (now - heldSince >= HOLD || dispatch.Held() >= HOLD_MOST))
      dispatch.Flush();
    for (unsigned i = 0; i < RECV_BATCH; i++) {
      iovs[i] = {arena.data() + size_t(i) * MAX_DATAGRAM, MAX_DATAGRAM};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int n = recvmmsg(fd, msgs.data(), RECV_BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // Nothing more to read: wait for datagrams, while runs are held no longer than they
        // may wait (a quiet socket hands them over then).
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        timespec wait = {1, 0};
        if (dispatch.Held() > 0) {
          const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
              heldSince + HOLD - std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            dispatch.Flush();
          } else {
            wait = {0, long(left.count())};
          }
        }
        (void)ppoll(fds, 2, &wait, nullptr);
        continue;
      }
      if (done_.load()) break;
      log_.Errorf(LOG_PREFIX, "Error reading from UDP (%s): %v", desc, std::strerror(errno));
      pollfd w = {wake_.get(), POLLIN, 0};
      (void)poll(&w, 1, 100);  // a persistent error does not spin
      continue;
    }
    for (int i = 0; i < n; i++) {
      auto from = SourceAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&addrs[i]),
                                           msgs[i].msg_hdr.msg_namelen);
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        // Counted every time, named once per source: a jumbo exporter must not fill the disk.
        oversize_->Mark(1);
        const std::string src = from ? from->IPText() : std::string("?");
        if (oversizeLogged.First(src)) {
          log_.Errorf(LOG_PREFIX,
                      "Error reading from UDP (%s): packet from %v exceeds payload length %v", desc,
                      from ? from->String() : std::string("?"), MAX_DATAGRAM);
        } else if (oversizeLogged.FirstUnnamed(src)) {
          log_.Errorf(LOG_PREFIX,
                      "Error reading from UDP (%s): more than %d sources send datagrams over %v "
                      "bytes; the others are counted in %s, not named",
                      desc, LOGGED_SOURCES, MAX_DATAGRAM, oversize_->Name());
        }
        continue;
      }
      size_t len = std::min<size_t>(msgs[i].msg_len, MAX_DATAGRAM);
      if (len < 2) {
        short_->Mark(1);
        continue;
      }
      if (!from) continue;  // not an IPv4 or IPv6 sender: a socket of this family has none
      const char* b = arena.data() + size_t(i) * MAX_DATAGRAM;
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(b), len);
      if (IpfixLenInconsistent(bytes)) {
        ipfixLength_->Mark(1);
        if (ipfixLogged.First(from->IPText())) QuickIpfixLenCheck(*from, bytes, log_, "forwarder");
      }
      run.push_back(UdpReq{*from, Packet(b, len)});
    }
    if (!run.empty()) {
      const bool none = dispatch.Held() == 0;
      fwdr_.ForwardMany(run, true, &dispatch);
      if (none) heldSince = now;
    }
    if (unsigned(n) < RECV_BATCH) {
      // The socket is drained: let the next datagrams gather (a close ends the pause), for no
      // longer than the runs collected may wait.
      std::chrono::nanoseconds gather = unsigned(n) < RECV_BATCH / 4 ? GATHER_SLOW : GATHER;
      if (dispatch.Held() > 0)
        gather = std::clamp<std::chrono::nanoseconds>(heldSince + HOLD - now,
                                                      std::chrono::nanoseconds(0), gather);
      const timespec pause = {0, long(gather.count())};
      pollfd w = {wake_.get(), POLLIN, 0};
      (void)ppoll(&w, 1, &pause, nullptr);
    }
  }
  dispatch.Flush();
  (void)metrics::CountKernelDrops(fd, &kernelSeen, *kernelDrops_, where);
  log_.Infof(LOG_PREFIX, "ProxyListener.listenUdp (%s) finished", desc);
}

namespace {

// Inflates a gzip body into out, at most `max` bytes; the error's text as a reader of the stream
// would give it ("gzip: invalid header" when the stream does not begin as gzip). tooLong is set
// when the body would pass max.
runtime::Error gunzip(std::string_view in, size_t max, std::string* out, bool* tooLong,
                      bool* badHeader) {
  *tooLong = false;
  *badHeader = false;
  if (in.size() < 10 || static_cast<unsigned char>(in[0]) != 0x1f ||
      static_cast<unsigned char>(in[1]) != 0x8b || in[2] != 8) {
    *badHeader = true;
    return in.empty() ? runtime::Error("EOF") : runtime::Error("gzip: invalid header");
  }
  const runtime::Inflated r = runtime::Inflate(in, runtime::InflateFormat::Gzip, max, out);
  switch (r.kind) {
    case runtime::Inflated::Ok:
      return {};
    case runtime::Inflated::TooLong:
      *tooLong = true;
      return {};
    case runtime::Inflated::NoStart:
      return runtime::Error("gzip: cannot start");
    case runtime::Inflated::NoProgress:
    case runtime::Inflated::CutShort:
      return runtime::Error("unexpected EOF");
    case runtime::Inflated::Corrupt:
      return runtime::Error("flate: corrupt input");
    default:
      return runtime::Error("gzip: read error");
  }
}

}  // namespace

client::listen::HttpServer::Handler IngestHandler(runtime::Logger& log, bool relayProcess,
                                                  bool isRelay, IngestSink sink,
                                                  metrics::LogOnce* tooLarge,
                                                  KeylessPosts* keyless) {
  using client::listen::HttpAnswer;
  using client::listen::HttpRequest;

  // A poster can repeat each of these at will: the first of a minute, then the count.
  std::shared_ptr<runtime::LimitedLog> invalidKey =
                                           runtime::NewLimitedLog(log, runtime::Level::Error),
                                       badLength =
                                           runtime::NewLimitedLog(log, runtime::Level::Error),
                                       badBody = runtime::NewLimitedLog(log, runtime::Level::Error),
                                       longBody = runtime::NewLimitedLog(log, runtime::Level::Warn);

  // What is done with a whole body once read; false when the sink refused it (the forwarder's
  // queue is full), which the poster is told with 503.
  auto forward = [invalidKey, isRelay, sink, keyless](const HttpRequest& req,
                                                      std::string body) -> bool {
    // Answered "GOOD" all the same: the poster is not told.
    auto noKey = [&](std::string_view head) {
      if (keyless)
        keyless->Dropped(req.peer, head, body.size());
      else
        invalidKey->Logf(LOG_PREFIX, "Invalid Key: %s", head);
      return true;
    };
    std::string key = req.Param("sender_id");
    if (key.empty()) {
      if (req.Param("sid").empty()) {
        if (body.size() <= 80) return noKey(body);
        std::string_view head(body.data(), 80);
        size_t caret = head.find('^');
        if (caret == std::string_view::npos) return noKey(head);
        key = std::string(head.substr(0, caret));
      }
    }
    std::string email = req.Header("X-TW-Auth-Email");
    std::string token = req.Header("X-TW-Auth-API-Token");
    std::string ctype = req.Header("Content-Type");
    if (isRelay) {
      if (email.empty()) email = NOT_FILLED_IN;
      if (token.empty()) token = NOT_FILLED_IN;
    }
    if (ctype.empty()) ctype = "application/flx";
    return sink(std::move(key), std::move(body), email, token, ctype);
  };
  auto reply = [](bool taken) -> HttpAnswer {
    if (taken) return {200, "GOOD"};
    return {503, "proxy queue full"};
  };

  // The server has read the whole body already, capped at MAX_HTTP_BODY however it was framed;
  // a gzip body is inflated here under the same cap.
  auto ingest = [badLength, badBody, longBody, forward, reply,
                 tooLarge](const HttpRequest& req) -> HttpAnswer {
    const std::string cl = req.Header("Content-Length");
    if (!cl.empty() && !isDecimal(cl)) {
      auto err = runtime::Errorf("strconv.ParseInt: parsing %q: invalid syntax", cl);
      badLength->Logf(LOG_PREFIX, "Reading content length: %+v", err);
      return {500, err.message()};
    }
    if (req.Header("Content-Encoding") != "gzip") {
      return reply(forward(req, req.body));
    }
    std::string body;
    bool tooLong = false, badHeader = false;
    runtime::Error err = gunzip(req.body, MAX_HTTP_BODY, &body, &tooLong, &badHeader);
    if (tooLong) {
      auto why = runtime::Errorf("body longer than %d bytes", MAX_HTTP_BODY);
      if (tooLarge)
        tooLarge->LogOncef(LOG_PREFIX, "Reading body: %+v", why);
      else
        longBody->Logf(LOG_PREFIX, "Reading body: %+v", why);
      return {413, "request body too large"};
    }
    if (err) {
      badBody->Logf(LOG_PREFIX, badHeader ? "Decompressing body: %+v" : "Reading body: %+v", err);
      return {500, err.message()};
    }
    return reply(forward(req, std::move(body)));
  };

  // The second line names what this process is (a relay or the proxy), whichever server asks.
  return [relayProcess, ingest](const HttpRequest& req) -> HttpAnswer {
    if (req.path == "/hc")
      return {200, std::string("GOOD\n") + (relayProcess ? "ingest-relay\n" : "ingest-proxy\n")};
    if (req.path == "/flx") return ingest(req);
    return {404, "404 page not found\n"};
  };
}

void ProxyListener::listenHttp(std::string addr, bool isRelay) {
  using client::listen::HttpRefusal;
  auto handler = IngestHandler(
      log_, isRelay_, isRelay,
      [this, isRelay](std::string key, std::string body, const std::string& email,
                      const std::string& token, const std::string& ctype) {
        return fwdr_.ForwardHTTP(key, std::move(body), isRelay, email, token, ctype);
      },
      httpRefusals_[static_cast<size_t>(HttpRefusal::BodyTooLarge)].get(), &keyless_);

  auto bound = runtime::ReusableListener("tcp", addr);
  if (!bound.ok()) {
    log_.Errorf(LOG_PREFIX, "Error listening on %s: %v", addr, bound.error());
    return;
  }
  client::listen::HttpServerOptions so = httpOptions_;
  so.maxBody = MAX_HTTP_BODY;
  so.passEncodedBodies = true;  // gzip is inflated above, anything else passes as it came
  so.passBadLength = true;      // answered 500 above, with the parse error
  auto svr = std::make_unique<client::listen::HttpServer>(
      std::move(bound.value()), so, handler,
      [this](HttpRefusal kind, const client::raw::Peer& from, std::string_view why) {
        httpRefusals_[static_cast<size_t>(kind)]->LogOncef(
            LOG_PREFIX, "Refusing an HTTP request from %s: %s (%s)", from.String(),
            client::listen::HttpRefusalName(kind), why);
      });
  client::listen::HttpServer* s = svr.get();
  {
    runtime::MutexLock g(mu_);
    if (closed_) return;
    http_ = std::move(svr);
  }
  log_.Infof(LOG_PREFIX, "ProxyListener.listenHttp: Listening for HTTP on %s%s. isRelay=%v", addr,
             "/flx", isRelay);
  httpPort_.store(s->Port());
  bool ok = s->Serve();
  if (done_.load() || ok)
    log_.Infof(LOG_PREFIX, "ProxyListener.listenHttp: HTTP listener server shut down");
  else
    log_.Errorf(LOG_PREFIX, "Could not start HTTP listener: %v", runtime::Error("serving failed"));
}

void ProxyListener::Close() {
  std::vector<std::jthread> tasks;
  RelayListeners* relay = nullptr;
  {
    runtime::MutexLock g(mu_);
    if (closed_) return;
    closed_ = true;
    done_.store(true);
    uint64_t one = 1;
    if (wake_.valid()) (void)!write(wake_.get(), &one, sizeof one);
    if (http_) http_->Stop();
    tasks = std::move(tasks_);
    relay = relay_.get();  // kept until the listener goes
  }
  if (relay) relay->Close();
  log_.Infof("[LogStartStop] ", "CALL %s", "ProxyListener.Close Wait");
  for (auto& t : tasks)
    if (t.joinable()) t.join();
  log_.Infof("[LogStartStop] ", "DONE %s", "ProxyListener.Close Wait");
  sock_.reset();
  fwdr_.CloseSenders();
}

}  // namespace flx::proxy
