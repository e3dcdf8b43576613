#include "proxy/listener.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "proxy/detect.h"
#include "proxy/relay_listen.h"
#include "runtime/format.h"
#include "runtime/reuse.h"
#include "runtime/thread_name.h"
#include "runtime/url.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

constexpr unsigned RECV_BATCH = 64;
// Under continuous load the runs collected are handed over at least this often (in reads).
constexpr int FLUSH_EVERY_READS = 4;

// The host and port httplib binds; port -1 when the address does not parse.
std::pair<std::string, int> bindHostPort(const std::string& addr) {
  auto hp = runtime::SplitHostPort(addr);
  if (!hp.ok()) return {"", -1};
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  const std::string& p = hp->port;
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return {host, -1};
  int port = std::stoi(p);
  return {host, port > 65535 ? -1 : port};
}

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

ProxyListener::ProxyListener(runtime::Logger& log, Forwarder& fwdr, int portFwd, bool isRelay,
                             handoff::Registry& registry)
    : log_(log),
      fwdr_(fwdr),
      registry_(registry),
      portFwd_(":" + std::to_string(portFwd)),
      portFwdNum_(portFwd),
      isRelay_(isRelay),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  const std::string id = fwdr_.MetricsId();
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
  std::lock_guard g(mu_);
  auto relay = [&]() -> RelayListeners& {
    if (!relay_) {
      RelayListenOptions o;
      o.portFwd = portFwdNum_;
      o.recvBufSize = a.recvBufSize;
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
      if (auto err = runtime::SetReadBuffer(s->get(), int(*a.recvBufSize))) return err;
      log_.Infof(LOG_PREFIX, "flxproxy-relay UDP rcv buffer set to %v", *a.recvBufSize);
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
  restartOnce();
  // One arena of RECV_BATCH buffers, reused; each datagram is copied out into a packet of its
  // own size, which is handed on and never touched again here.
  std::vector<char> arena(size_t(RECV_BATCH) * MAX_DATAGRAM);
  std::vector<mmsghdr> msgs(RECV_BATCH);
  std::vector<iovec> iovs(RECV_BATCH);
  std::vector<sockaddr_storage> addrs(RECV_BATCH);
  std::vector<UdpReq> run;
  run.reserve(RECV_BATCH);
  UdpDispatch dispatch(fwdr_);
  int reads = 0;
  // The kernel's drop count at the socket is read every second, and once more at the end.
  auto local = runtime::LocalAddr(fd);
  const std::string where = local.ok() ? *local : desc;
  uint32_t kernelSeen = 0;  // the socket is new: every drop it has is counted
  auto dropsChecked = std::chrono::steady_clock::now();
  SourcesLogged oversizeLogged, ipfixLogged;
  while (!done_.load(std::memory_order_relaxed)) {
    if (auto now = std::chrono::steady_clock::now();
        now - dropsChecked >= std::chrono::seconds(1)) {
      dropsChecked = now;
      (void)metrics::CountKernelDrops(fd, &kernelSeen, *kernelDrops_, where);
    }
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
        dispatch.Flush();  // nothing more to read: hand over what was collected
        reads = 0;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        (void)poll(fds, 2, 1000);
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
    if (!run.empty()) fwdr_.ForwardMany(run, true, &dispatch);
    if (++reads >= FLUSH_EVERY_READS) {
      dispatch.Flush();
      reads = 0;
    }
  }
  dispatch.Flush();
  (void)metrics::CountKernelDrops(fd, &kernelSeen, *kernelDrops_, where);
  log_.Infof(LOG_PREFIX, "ProxyListener.listenUdp (%s) finished", desc);
}

void ProxyListener::listenHttp(std::string addr, bool isRelay) {
  auto svr = std::make_unique<httplib::Server>();
  svr->set_socket_options(runtime::SetReusableKeepAliveListenOptions);
  svr->set_payload_max_length(MAX_HTTP_BODY);
  httplib::Server* s = svr.get();

  // The second line names what this process is (a relay or the proxy), whichever server asks.
  auto hc = [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("GOOD\n") + (isRelay_ ? "ingest-relay\n" : "ingest-proxy\n"),
                    "text/plain");
  };
  s->Get("/hc", hc);
  s->Post("/hc", hc);
  s->Put("/hc", hc);
  s->Patch("/hc", hc);
  s->Delete("/hc", hc);
  s->Options("/hc", hc);

  // What is done with a whole body once read.
  auto forward = [this, isRelay](const httplib::Request& req, std::string body) {
    std::string key = req.get_param_value("sender_id");
    if (key.empty()) {
      if (req.get_param_value("sid").empty()) {
        if (body.size() <= 80) {
          log_.Errorf(LOG_PREFIX, "Invalid Key: %s", body);
          return;
        }
        std::string_view head(body.data(), 80);
        size_t caret = head.find('^');
        if (caret == std::string_view::npos) {
          log_.Errorf(LOG_PREFIX, "Invalid Key: %s", head);
          return;
        }
        key = std::string(head.substr(0, caret));
      }
    }
    std::string email = req.get_header_value("X-TW-Auth-Email");
    std::string token = req.get_header_value("X-TW-Auth-API-Token");
    std::string ctype = req.get_header_value("Content-Type");
    if (isRelay) {
      if (email.empty()) email = NOT_FILLED_IN;
      if (token.empty()) token = NOT_FILLED_IN;
    }
    if (ctype.empty()) ctype = "application/flx";
    fwdr_.ForwardHTTP(key, std::move(body), isRelay, email, token, ctype);
  };

  // Bodies are read through a receiver that stops at MAX_HTTP_BODY of decompressed bytes.
  auto ingest = [this, forward](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    const std::string cl = req.get_header_value("Content-Length");
    if (!cl.empty() && !isDecimal(cl)) {
      auto err = runtime::Errorf("strconv.ParseInt: parsing %q: invalid syntax", cl);
      log_.Errorf(LOG_PREFIX, "Reading content length: %+v", err);
      res.status = 500;
      res.set_content(err.message(), "text/plain");
      return;
    }
    std::string body;
    if (isDecimal(cl) && cl.size() <= 8) {
      size_t n = std::stoul(cl);
      if (n >= 1 && n <= 0x9FFFFF) body.reserve(n + 1024);
    }
    bool tooLong = isDecimal(cl) && (cl.size() > 8 || std::stoul(cl) > MAX_HTTP_BODY);
    bool ok = !tooLong && reader([&](const char* data, size_t len) {
      if (body.size() + len > MAX_HTTP_BODY) {
        tooLong = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
    if (tooLong) {
      log_.Warnf(LOG_PREFIX, "Reading body: %+v",
                 runtime::Errorf("body longer than %d bytes", MAX_HTTP_BODY));
      res.status = 413;
      res.set_content("request body too large", "text/plain");
      return;
    }
    if (!ok) {
      if (req.get_header_value("Content-Encoding") == "gzip") {
        auto err = runtime::Error("gzip: invalid header");
        log_.Errorf(LOG_PREFIX, "Decompressing body: %+v", err);
        res.status = 500;
        res.set_content(err.message(), "text/plain");
      } else {
        auto err = runtime::Error("unexpected EOF");
        log_.Errorf(LOG_PREFIX, "Reading body: %+v", err);
        res.status = 500;
        res.set_content(err.message(), "text/plain");
      }
      return;
    }
    res.status = 200;
    res.set_content("GOOD", "text/plain");
    forward(req, std::move(body));
  };
  s->Post("/flx", ingest);
  s->Put("/flx", ingest);
  s->Patch("/flx", ingest);
  s->Delete("/flx", ingest);
  // Methods without a streaming reader: a body that is chunked or compressed (whose size the
  // payload limit cannot see in advance) is refused before it is read.
  s->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/flx" || req.method == "POST" || req.method == "PUT" ||
        req.method == "PATCH" || req.method == "DELETE")
      return httplib::Server::HandlerResponse::Unhandled;
    if (req.has_header("Transfer-Encoding") || req.has_header("Content-Encoding")) {
      res.status = 413;
      res.set_content("request body too large", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s->Get("/flx", [forward](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content("GOOD", "text/plain");
    forward(req, req.body);
  });

  auto [host, port] = bindHostPort(addr);
  bool bound = false;
  errno = 0;
  if (port == 0) {
    int p = s->bind_to_any_port(host);
    bound = p > 0;
    port = p;
  } else if (port > 0) {
    bound = s->bind_to_port(host, port);
  }
  if (!bound) {
    int e = errno;
    log_.Errorf(
        LOG_PREFIX, "Error listening on %s: %v", addr,
        runtime::Errorf("listen tcp %s: %s", addr,
                        port < 0 ? "invalid address" : (e ? std::strerror(e) : "cannot bind")));
    return;
  }
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    http_ = std::move(svr);
  }
  log_.Infof(LOG_PREFIX, "ProxyListener.listenHttp: Listening for HTTP on %s%s. isRelay=%v", addr,
             "/flx", isRelay);
  httpPort_.store(port);
  bool ok = s->listen_after_bind();
  if (done_.load() || ok)
    log_.Infof(LOG_PREFIX, "ProxyListener.listenHttp: HTTP listener server shut down");
  else
    log_.Errorf(LOG_PREFIX, "Could not start HTTP listener: %v", runtime::Error("serving failed"));
}

void ProxyListener::Close() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
    done_.store(true);
    uint64_t one = 1;
    if (wake_.valid()) (void)!write(wake_.get(), &one, sizeof one);
    if (http_) http_->stop();
    tasks = std::move(tasks_);
  }
  if (relay_) relay_->Close();
  log_.Infof("[LogStartStop] ", "CALL %s", "ProxyListener.Close Wait");
  for (auto& t : tasks)
    if (t.joinable()) t.join();
  log_.Infof("[LogStartStop] ", "DONE %s", "ProxyListener.Close Wait");
  sock_.reset();
  fwdr_.CloseSenders();
}

}  // namespace flx::proxy
