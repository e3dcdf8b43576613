// The feed connection: connect to the BGP proxy, read its lines, apply them, rebuild and
// reconnect on any failure; and the periodic RPKI pass.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "enrich/bgp/bgp.h"
#include "prefix/rpki.h"
#include "runtime/dial.h"
#include "runtime/format.h"
#include "runtime/url.h"

namespace flx::enrich::bgp {
namespace {

// Resolves host:port to IPv4 addresses only and connects to the first that answers.
runtime::Result<runtime::OwnedFd> dialIPv4(const std::string& proxy,
                                          std::chrono::steady_clock::duration timeout,
                                          std::stop_token stop) {
  auto hp = runtime::SplitHostPort(proxy);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->host.empty() ? "127.0.0.1" : hp->host.c_str(), hp->port.c_str(),
                       &hints, &res);
  if (rc != 0) return runtime::Errorf("dial tcp4 %s: lookup: %s", proxy, gai_strerror(rc));
  runtime::Error last = runtime::Errorf("dial tcp4 %s: no address", proxy);
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    auto fd = runtime::Dial(a->ai_addr, a->ai_addrlen, SOCK_STREAM, timeout, stop);
    if (fd.ok()) {
      freeaddrinfo(res);
      return std::move(fd).value();
    }
    last = fd.error();
  }
  freeaddrinfo(res);
  return last;
}

void keepAlive(int fd) {
  int on = 1, secs = 15;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

std::unique_ptr<BGP> BGP::OpenBGP(runtime::Logger& log, const metrics::BGPMetrics* metrics,
                                  const prefix::rpki::Cache* rpki, int64_t neighAS,
                                  std::string proxyURI, FeedOptions opts) {
  auto b = std::make_unique<BGP>(log, static_cast<uint32_t>(neighAS), rpki);
  b->neighAS_ = std::to_string(neighAS);
  b->metrics_ = metrics;
  b->proxy_ = std::move(proxyURI);
  b->opts_ = opts;
  b->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  BGP* self = b.get();
  b->feedTask_ = std::jthread([self](std::stop_token st) { self->runFeed(st); });
  b->rpkiTask_ = std::jthread([self](std::stop_token st) { self->runRPKIPasses(st); });
  return b;
}

void BGP::Close() {
  if (feedTask_.joinable()) {
    feedTask_.request_stop();
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
    feedTask_.join();
  }
  if (wakeFd_ >= 0 && !rpkiTask_.joinable()) {
    close(wakeFd_);
    wakeFd_ = -1;
  }
}

void BGP::runFeed(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto fd = dialIPv4(proxy_, opts_.connectTimeout, stop);
    if (stop.stop_requested()) break;
    if (!fd.ok()) {
      log_.Errorf(kLogPrefix, "cannot connect to bgp proxy %s: %s", proxy_, fd.error().message());
      Feed.connectFailures.fetch_add(1);
      pollfd p{wakeFd_, POLLIN, 0};
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.retryWait).count();
      (void)poll(&p, 1, static_cast<int>(ms));
      continue;
    }
    keepAlive(fd->get());
    log_.Infof(kLogPrefix, "connected to bgp proxy %s", proxy_);
    Feed.connects.fetch_add(1);
    bool stopped = serveConnection(fd->get(), stop);
    fd->reset();
    if (stopped) break;
    log_.Infof(kLogPrefix, "rebuilding bgp RIB");
    ClearRIB();
    Feed.rebuilds.fetch_add(1);
  }
  log_.Infof(kLogPrefix, "closing bgp feed");
}

bool BGP::serveConnection(int fd, std::stop_token stop) {
  std::string buf;
  size_t scanned = 0;  // bytes of buf known to hold no newline
  char chunk[65536];
  while (true) {
    if (stop.stop_requested()) return true;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0 || stop.stop_requested()) return true;
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got == 0) {
      log_.Errorf(kLogPrefix, "bgp feed error: %s", "EOF");
      return false;
    }
    if (got < 0) {
      std::string e = std::strerror(errno);
      log_.Errorf(kLogPrefix, "route advert error:%s, closing bgp session", "read: " + e);
      Stats.errors.fetch_add(1);
      Feed.readErrors.fetch_add(1);
      return false;
    }
    buf.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    while (true) {
      size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      if (nl - start > opts_.maxLine) break;  // reported below
      if (!handleLine(std::string_view(buf).substr(start, nl + 1 - start))) return false;
      start = nl + 1;
      if (stop.stop_requested()) return true;
    }
    buf.erase(0, start);
    scanned = buf.size();
    size_t nl = buf.find('\n');
    if ((nl == std::string::npos ? buf.size() : nl) > opts_.maxLine) {
      log_.Errorf(kLogPrefix, "route advert error:%s, closing bgp session",
                  runtime::Sprintf("line longer than %d bytes", opts_.maxLine));
      Stats.errors.fetch_add(1);
      Feed.overlong.fetch_add(1);
      return false;
    }
  }
}

bool BGP::handleLine(std::string_view line) {
  Feed.lines.fetch_add(1, std::memory_order_relaxed);
  BGPAdvert a;
  if (auto err = DecodeLine(line, a)) {
    log_.Errorf(kLogPrefix, "route advert error:%s, closing bgp session", err.message());
    Stats.errors.fetch_add(1);
    Feed.undecodable.fetch_add(1);
    return false;
  }
  if (debug()) log_.Debugf(kLogPrefix, "route adv: %+v", a.Text());
  if (auto err = UnmarshalIPs(a)) {
    log_.Errorf(kLogPrefix, "route advert error:%s, advert:%s", err.message(), line);
    Feed.unexpandable.fetch_add(1);
    return true;
  }
  if (debug()) log_.Debugf(kLogPrefix, "route expanded: %+v", a.Text());
  ApplyLine(a);
  return true;
}

void BGP::runRPKIPasses(std::stop_token stop) {
  auto last = std::chrono::system_clock::now();
  std::unique_lock l(rpkiMu_);
  while (!stop.stop_requested()) {
    if (rpkiCv_.wait_for(l, stop, opts_.rpkiPeriod, [] { return false; })) break;
    if (stop.stop_requested()) break;
    if (rpkiCache_ == nullptr || !rpkiCache_->HasUpdate(runtime::TimePoint(last))) continue;
    auto t0 = std::chrono::steady_clock::now();
    log_.Infof(kLogPrefix, "Starting RPKI update");
    auto t1 = std::chrono::system_clock::now();
    RefreshRPKI();
    Feed.rpkiPasses.fetch_add(1);
    log_.Infof(kLogPrefix, "Done RPKI update in %v",
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - t0));
    last = t1;
  }
}

}  // namespace flx::enrich::bgp
