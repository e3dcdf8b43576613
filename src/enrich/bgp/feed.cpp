// The feed connection: connect to the BGP proxy, read its lines, apply them, rebuild and
// reconnect on any failure; and the periodic RPKI pass.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  int rc = getaddrinfo(hp->host.empty() ? "127.0.0.1" : hp->host.c_str(), hp->port.c_str(), &hints,
                       &res);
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

// The bytes of one connection not handed on yet: an anonymous mapping of the line cap and its
// newline, reserved at once and never moved or grown, so a line at the cap is held once (no
// copy into a doubled buffer) and only the pages written are resident. After a long line the
// pages beyond what is left are given back.
class LineBuffer {
 public:
  static constexpr size_t KEEP = size_t(1) << 20;  // resident bytes kept between long lines

  explicit LineBuffer(size_t cap) : cap_(cap) {
    void* p = mmap(nullptr, cap_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~LineBuffer() {
    if (data_) munmap(data_, cap_);
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  bool ok() const { return data_ != nullptr; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t room() const { return cap_ - size_; }
  void grew(size_t n) {
    size_ += n;
    touched_ = std::max(touched_, size_);
  }
  // Drops the first n bytes (handed on), moving the rest to the front.
  void consume(size_t n) {
    if (n == 0) return;
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
    if (touched_ > KEEP && size_ <= KEEP) {
      const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      const size_t from = (KEEP + page - 1) / page * page;
      if (touched_ > from) (void)madvise(data_ + from, touched_ - from, MADV_DONTNEED);
      touched_ = from;
    }
  }

 private:
  char* data_ = nullptr;
  size_t cap_, size_ = 0, touched_ = 0;
};

}  // namespace

std::chrono::nanoseconds ReconnectPause(uint64_t shortInRow, const FeedOptions& o) {
  if (shortInRow <= 1) return std::chrono::nanoseconds(0);
  const auto first = std::chrono::duration_cast<std::chrono::nanoseconds>(o.pauseFirst);
  const auto most = std::chrono::duration_cast<std::chrono::nanoseconds>(o.pauseMax);
  auto d = first;
  for (uint64_t k = 2; k < shortInRow && d < most; k++) d *= 2;
  return std::min(d, most);
}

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
  uint64_t shortInRow = 0;  // sessions in a row that ended soon after their connect
  bool storm = false;       // logged once when the pauses begin
  while (!stop.stop_requested()) {
    auto fd = dialIPv4(proxy_, opts_.connectTimeout, stop);
    if (stop.stop_requested()) break;
    if (!fd.ok()) {
      log_.Errorf(kLogPrefix, "cannot connect to bgp proxy %s: %s", proxy_, fd.error().message());
      Feed.connectFailures.fetch_add(1);
      if (!clock().SleepFor(opts_.retryWait, stop)) break;
      continue;
    }
    keepAlive(fd->get());
    // Within a storm the lines of each session are detail: the storm's own lines tell it.
    const runtime::Level sessionLevel = storm ? runtime::Level::Debug : runtime::Level::Info;
    log_.Printf(sessionLevel, kLogPrefix, "connected to bgp proxy %s", proxy_);
    const auto connectedAt = clock().Now();
    Feed.connects.fetch_add(1);
    bool stopped = serveConnection(fd->get(), stop);
    fd->reset();
    if (stopped) break;
    log_.Printf(sessionLevel, kLogPrefix, "rebuilding bgp RIB");
    ClearRIB();
    Feed.rebuilds.fetch_add(1);

    if (clock().Now() - connectedAt >= opts_.stableSession) {
      if (storm) {
        log_.Infof(kLogPrefix, "bgp proxy %s: reconnect storm over after %d short sessions", proxy_,
                   shortInRow);
      }
      shortInRow = 0;
      storm = false;
      continue;
    }
    shortInRow++;
    Feed.shortSessions.fetch_add(1);
    const auto pause = ReconnectPause(shortInRow, opts_);
    if (pause.count() == 0) continue;  // the first: at once
    if (!storm) {
      storm = true;
      log_.Warnf(kLogPrefix,
                 "bgp proxy %s ended %d sessions in a row within %v of connecting; reconnecting "
                 "after pauses from %v up to %v until a session lasts",
                 proxy_, shortInRow, opts_.stableSession, opts_.pauseFirst, opts_.pauseMax);
    }
    Feed.pausedReconnects.fetch_add(1);
    if (!clock().SleepFor(pause, stop)) break;
  }
  log_.Infof(kLogPrefix, "closing bgp feed");
}

bool BGP::serveConnection(int fd, std::stop_token stop) {
  // Room for a line at the cap and its newline: a line over the cap is refused before more of it
  // is read than that.
  LineBuffer buf(opts_.maxLine + 1);
  if (!buf.ok()) {
    log_.Errorf(kLogPrefix, "route advert error:%s, closing bgp session",
                runtime::Sprintf("no memory for a line of %d bytes", opts_.maxLine));
    Stats.errors.fetch_add(1);
    Feed.readErrors.fetch_add(1);
    return false;
  }
  constexpr size_t CHUNK = 65536;
  while (true) {
    if (stop.stop_requested()) return true;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0 || stop.stop_requested()) return true;
    const size_t old = buf.size();  // bytes already searched: they hold no newline
    ssize_t got = read(fd, buf.data() + old, std::min(CHUNK, buf.room()));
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
    buf.grew(static_cast<size_t>(got));
    Feed.searchedBytes.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    // Only the new bytes are searched for line ends.
    const char* base = buf.data();
    size_t start = 0, from = old;
    while (from < buf.size()) {
      const void* nl = std::memchr(base + from, '\n', buf.size() - from);
      if (nl == nullptr) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - base);
      if (!handleLine(std::string_view(base + start, end + 1 - start))) return false;
      start = from = end + 1;
      if (stop.stop_requested()) return true;
    }
    buf.consume(start);
    if (buf.size() > opts_.maxLine) {
      log_.Errorf(kLogPrefix, "route advert error:%s, closing bgp session",
                  runtime::Sprintf("line longer than %d bytes", opts_.maxLine));
      Stats.errors.fetch_add(1);
      Feed.overlong.fetch_add(1);
      return false;
    }
  }
}

bool BGP::handleLine(std::string_view line) {
  const bool keep = applyLine(line);
  // Counted once the line is dealt with, so that a reader that sees the count sees its effect.
  Feed.lines.fetch_add(1, std::memory_order_release);
  return keep;
}

bool BGP::applyLine(std::string_view line) {
  BGPAdvert a;
  if (auto err = DecodeLine(line, a)) {
    log_.Errorf(kLogPrefix, "route advert error:%s, closing bgp session",
                QuoteForLog(err.message()));
    Stats.errors.fetch_add(1);
    Feed.undecodable.fetch_add(1);
    return false;
  }
  if (debug()) log_.Debugf(kLogPrefix, "route adv: %+v", QuoteForLog(a.Text()));
  if (auto err = UnmarshalIPs(a)) {
    routeLog_.Logf(runtime::Level::Error, kLogPrefix, "route advert error:%s, advert:%s",
                   QuoteForLog(err.message()), QuoteForLog(line));
    Feed.unexpandable.fetch_add(1);
    return true;
  }
  if (debug()) log_.Debugf(kLogPrefix, "route expanded: %+v", QuoteForLog(a.Text()));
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
