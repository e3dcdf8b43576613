#include "client/listen/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "client/listen/local_addr.h"
#include "runtime/format.h"
#include "runtime/health.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace flx::client::listen {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t READ_CHUNK = 64u << 10;
constexpr size_t LINGER_BYTES = 4u << 20;  // read and dropped after a refusal, at most
// Free memory is handed back once this much of bodies was freed and the bodies held fell to a
// quarter of their high mark (smaller swings are left to the allocator's reuse), or once no body
// has been held for a second after some were freed (what was left after the last hand-back, which
// may be less than RELEASE_AFTER, is not kept for good); by the accept loop and at most once a
// second: a steady stream of large posts reuses its memory warm.
constexpr size_t RELEASE_AFTER = 16u << 20;
constexpr auto RELEASE_EVERY = std::chrono::seconds(1);

int pollMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 60000));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Whether a comma-separated header value holds the token (any case).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (runtime::EqualFold(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return status < 300 ? "OK" : status < 500 ? "Bad Request" : "Server Error";
  }
}

// Writes all of s before the deadline; false when the peer is gone or too slow.
bool writeAll(int fd, std::string_view s, Clock::time_point deadline) {
  size_t off = 0;
  for (int spins = 0; off < s.size() && spins < 100000; spins++) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int ms = pollMillis(deadline);
      if (ms == 0 || ::poll(&p, 1, ms) <= 0) return false;
      continue;
    }
    return false;
  }
  return off == s.size();
}

std::string response(const HttpAnswer& a, bool close) {
  std::string out = runtime::Sprintf("HTTP/1.1 %d %s\r\n", a.status, reason(a.status));
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += runtime::Sprintf("Content-Length: %d\r\n", a.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += a.body;
  return out;
}

// The reading side of one connection: bytes not yet taken, and reads bounded by deadlines.
class Reader {
 public:
  enum Result { OK, CLOSED, TIMEOUT };
  explicit Reader(int fd) : fd_(fd) {}
  std::string buf;  // bytes read and not yet taken

  // Reads more into buf (or into `into` when given) before the deadline.
  Result more(Clock::time_point deadline, std::string* into = nullptr, size_t want = READ_CHUNK) {
    std::string& dst = into ? *into : buf;
    for (int tries = 0; tries < 64; tries++) {
      pollfd p{fd_, POLLIN, 0};
      int ms = pollMillis(deadline);
      if (ms == 0) return TIMEOUT;
      int r = ::poll(&p, 1, ms);
      if (r == 0) return TIMEOUT;
      if (r < 0) {
        if (errno == EINTR) continue;
        return CLOSED;
      }
      size_t old = dst.size();
      size_t n = std::min(want, READ_CHUNK);
      dst.resize(old + n);
      ssize_t got = ::recv(fd_, dst.data() + old, n, MSG_DONTWAIT);
      if (got > 0) {
        dst.resize(old + static_cast<size_t>(got));
        return OK;
      }
      dst.resize(old);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return CLOSED;
    }
    return CLOSED;
  }

  // Moves exactly n bytes into out (buffered ones first, then straight from the socket).
  Result take(size_t n, std::string* out, Clock::time_point deadline) {
    size_t fromBuf = std::min(n, buf.size());
    out->append(buf, 0, fromBuf);
    buf.erase(0, fromBuf);
    size_t left = n - fromBuf;
    while (left > 0) {
      size_t before = out->size();
      Result r = more(deadline, out, left);
      if (r != OK) return r;
      left -= out->size() - before;
    }
    return OK;
  }

  // One line ending in "\n" (a "\r" before it is dropped), at most `max` bytes.
  enum LineResult { LINE, LINE_TOO_LONG, LINE_CLOSED, LINE_TIMEOUT };
  LineResult line(std::string* out, size_t max, Clock::time_point deadline) {
    size_t searched = 0;
    for (;;) {
      size_t lf = buf.find('\n', searched);
      if (lf != std::string::npos) {
        if (lf > max) return LINE_TOO_LONG;
        size_t end = lf > 0 && buf[lf - 1] == '\r' ? lf - 1 : lf;
        out->assign(buf, 0, end);
        buf.erase(0, lf + 1);
        return LINE;
      }
      if (buf.size() > max) return LINE_TOO_LONG;
      searched = buf.size();
      Result r = more(deadline);
      if (r == TIMEOUT) return LINE_TIMEOUT;
      if (r != OK) return LINE_CLOSED;
    }
  }

 private:
  int fd_;
};

}  // namespace

std::string_view HttpRefusalName(HttpRefusal r) {
  switch (r) {
    case HttpRefusal::BodyTooLarge:
      return "body too large";
    case HttpRefusal::HeaderTooLarge:
      return "headers too large";
    case HttpRefusal::Malformed:
      return "malformed request";
    case HttpRefusal::Unsupported:
      return "unsupported coding";
    case HttpRefusal::Timeout:
      return "read deadline passed";
    case HttpRefusal::Busy:
      return "too many connections";
    case HttpRefusal::Evicted:
      return "closed for a newer connection";
    case HttpRefusal::BodiesFull:
      return "request bodies at their memory cap";
  }
  return "refused";
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (runtime::EqualFold(k, name)) return v;
  }
  return "";
}

std::string HttpRequest::Param(std::string_view name) const {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(target).substr(q + 1);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    size_t eq = part.find('=');
    if (runtime::PercentDecoded(part.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? "" : runtime::PercentDecoded(part.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

bool HttpHead::Refuse(HttpRefusal kind, int code, std::string_view reason) {
  refusal = kind;
  status = code;
  why = reason;
  return false;
}

bool ParseRequestLine(std::string_view line, HttpRequest* req, HttpHead* head) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
    return head->Refuse(HttpRefusal::Malformed, 400, "malformed request line");
  }
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(req->method) || req->target.empty() || req->target[0] != '/') {
    return head->Refuse(HttpRefusal::Malformed, 400, "malformed request line");
  }
  for (unsigned char ch : req->target) {
    if (ch <= 0x20 || ch == 0x7f) {
      return head->Refuse(HttpRefusal::Malformed, 400, "malformed request target");
    }
  }
  head->http11 = version == "HTTP/1.1";
  if (!head->http11 && version != "HTTP/1.0") {
    return head->Refuse(HttpRefusal::Malformed, version.rfind("HTTP/", 0) == 0 ? 505 : 400,
                        "unsupported HTTP version");
  }
  req->path = req->target.substr(0, req->target.find('?'));
  return true;
}

bool ParseHeaderLine(std::string_view line, const HttpServerOptions& opts, HttpRequest* req,
                     HttpHead* head) {
  if (req->headers.size() >= opts.maxHeaders) {
    return head->Refuse(HttpRefusal::HeaderTooLarge, 431, "too many request headers");
  }
  size_t colon = line.find(':');
  std::string_view name = colon == std::string::npos ? std::string_view() : line.substr(0, colon);
  if (!isToken(name)) return head->Refuse(HttpRefusal::Malformed, 400, "malformed header");
  std::string_view value = trim(line.substr(colon + 1));
  for (unsigned char ch : value) {
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
      return head->Refuse(HttpRefusal::Malformed, 400, "malformed header value");
    }
  }
  req->headers.emplace_back(std::string(name), std::string(value));
  return true;
}

bool ParseFraming(const HttpRequest& req, const HttpServerOptions& opts, HttpHead* head) {
  const std::string connection = req.Header("Connection");
  head->keepAlive =
      head->http11 ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");
  const std::string coding = req.Header("Content-Encoding");
  if (!opts.passEncodedBodies && !coding.empty() && !runtime::EqualFold(coding, "identity")) {
    return head->Refuse(HttpRefusal::Unsupported, 415, "encoded bodies are not taken");
  }
  bool badLength = false;
  for (const auto& [k, v] : req.headers) {
    if (runtime::EqualFold(k, "Transfer-Encoding")) {
      if (!runtime::EqualFold(v, "chunked") || head->chunked) {
        return head->Refuse(HttpRefusal::Unsupported, 501, "transfer coding not supported");
      }
      head->chunked = true;
    } else if (runtime::EqualFold(k, "Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      const bool number = !v.empty() && ec == std::errc() && p == v.data() + v.size();
      if (!number && opts.passBadLength) {
        // The handler answers it; without a framing the connection cannot go on.
        badLength = true;
        head->keepAlive = false;
        continue;
      }
      if (!number || (head->haveLength && n != head->length)) {
        return head->Refuse(HttpRefusal::Malformed, 400, "bad Content-Length");
      }
      head->length = n;
      head->haveLength = true;
    }
  }
  if (head->chunked && head->haveLength) {
    return head->Refuse(HttpRefusal::Malformed, 400, "both Content-Length and chunked");
  }
  if (badLength && head->haveLength) {
    return head->Refuse(HttpRefusal::Malformed, 400, "bad Content-Length");
  }
  if (head->haveLength && head->length > opts.maxBody) {
    return head->Refuse(HttpRefusal::BodyTooLarge, 413, "request body too large");
  }
  head->expectContinue = (head->chunked || head->length > 0) && head->http11 &&
                         hasToken(req.Header("Expect"), "100-continue");
  return true;
}

bool ParseChunkSize(std::string_view line, size_t room, uint64_t* n, HttpHead* head) {
  std::string_view sz = trim(line.substr(0, line.find(';')));
  auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), *n, 16);
  if (sz.empty() || ec == std::errc::result_out_of_range) {
    return head->Refuse(HttpRefusal::BodyTooLarge, 413, "request body too large");
  }
  if (ec != std::errc() || p != sz.data() + sz.size()) {
    return head->Refuse(HttpRefusal::Malformed, 400, "malformed chunk size");
  }
  if (*n > room) return head->Refuse(HttpRefusal::BodyTooLarge, 413, "request body too large");
  return true;
}

HttpServer::HttpServer(runtime::OwnedFd listener, HttpServerOptions opts, Handler handler,
                       OnRefusal onRefusal)
    : ln_(std::move(listener)),
      opts_(opts),
      handler_(std::move(handler)),
      onRefusal_(std::move(onRefusal)) {}

HttpServer::~HttpServer() {
  Stop();
  // Joined without the lock: a connection's thread takes it as it ends.
  std::list<std::unique_ptr<Conn>> left;
  {
    runtime::MutexLock lk(mu_);
    left.swap(conns_);
  }
  for (auto& c : left) {
    if (c->thread.joinable()) c->thread.join();
  }
}

int HttpServer::Port() const { return runtime::LocalPort(ln_.Fd()); }

size_t HttpServer::BodyBytesHeld() {
  runtime::MutexLock lk(mu_);
  return bodyHeld_;
}

bool HttpServer::takeBodyRoom(Conn* c, size_t more, Clock::time_point deadline) {
  runtime::UniqueLock lk(mu_);
  // A body alone is always taken, also one larger than the whole room.
  auto fits = [&]() FLX_REQUIRES(mu_) {
    return bodyHeld_ == 0 || bodyHeld_ + more <= opts_.maxBodyBytesHeld;
  };
  roomCv_.wait_until(lk.Native(), deadline,
                     [&]() FLX_REQUIRES(mu_) { return fits() || c->evicted || stopping_.load(); });
  if (!fits() || c->evicted || stopping_.load()) return false;
  bodyHeld_ += more;
  bodyHighMark_ = std::max(bodyHighMark_, bodyHeld_);
  return true;
}

void HttpServer::giveBodyRoom(size_t n) {
  {
    runtime::MutexLock lk(mu_);
    n = std::min(n, bodyHeld_);
    bodyHeld_ -= n;
    bodyFreed_ += n;
    if (bodyHeld_ == 0) drainedAt_ = Clock::now();
  }
  roomCv_.notify_all();
}

void HttpServer::releaseIfDue() {
  {
    runtime::MutexLock lk(mu_);
    const auto now = Clock::now();
    const bool fell = bodyFreed_ >= RELEASE_AFTER && bodyHeld_ <= bodyHighMark_ / 4;
    const bool idle = bodyFreed_ > 0 && bodyHeld_ == 0 && now - drainedAt_ >= RELEASE_EVERY;
    if (!(fell || idle) || now - lastRelease_ < RELEASE_EVERY) return;
    bodyFreed_ = 0;
    bodyHighMark_ = bodyHeld_;
    lastRelease_ = now;
  }
  runtime::ReleaseFreeMemory();
}

void HttpServer::reap() {
  runtime::MutexLock lk(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

bool HttpServer::Serve() {
  bool ok = true;
  while (!stopping_.load()) {
    reap();
    releaseIfDue();
    pollfd p{ln_.Fd(), POLLIN, 0};
    int r = ::poll(&p, 1, 200);  // wakes now and then to see a stop
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (stopping_.load()) break;
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) {
      ok = false;
      break;
    }
    auto accepted = ln_.Accept();
    if (!accepted.ok()) {
      if (stopping_.load()) break;
      // Out of descriptors and the like: a short pause keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    runtime::OwnedFd fd = std::move(accepted.value());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    raw::Peer peer;
    if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      peer = PeerOf(reinterpret_cast<const sockaddr*>(&ss), len);
    }
    runtime::MutexLock lk(mu_);
    if (stopping_.load()) break;
    size_t live = 0;
    for (const auto& c : conns_) {
      if (!c->done.load() && !c->evicted) live++;
    }
    if (live >= opts_.maxConnections && !evictOne()) {
      (void)writeAll(fd.get(), response({503, "too many connections\n"}, true),
                     Clock::now() + std::chrono::milliseconds(100));
      if (onRefusal_)
        onRefusal_(
            HttpRefusal::Busy, peer,
            runtime::Sprintf("%d connections open, each with a request being handled", live));
      continue;
    }
    auto c = std::make_unique<Conn>();
    Conn* cp = c.get();
    cp->peer = peer;
    cp->since = Clock::now();
    cp->fd = fd.release();
    cp->thread = std::jthread([this, cp, peer] { serveConn(cp, peer); });
    conns_.push_back(std::move(c));
  }
  // Stopping: end every connection and wait for its thread.
  {
    runtime::MutexLock lk(mu_);
    for (auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  std::list<std::unique_ptr<Conn>> left;
  {
    runtime::MutexLock lk(mu_);
    left.swap(conns_);
  }
  for (auto& c : left) {
    if (c->thread.joinable()) c->thread.join();
  }
  return ok;
}

void HttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  ln_.Shutdown();
  runtime::MutexLock lk(mu_);
  for (auto& c : conns_) {
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  roomCv_.notify_all();
}

bool HttpServer::evictOne() {
  // Connections that cost nothing to close go first: one kept alive between requests, one being
  // refused. Then the one that has waited longest on its current request.
  auto rank = [](const Conn& c) {
    return c.phase == Phase::Closing || (c.phase == Phase::Idle && c.served) ? 0 : 1;
  };
  Conn* victim = nullptr;
  size_t open = 0;
  for (const auto& c : conns_) {
    if (c->done.load() || c->evicted || c->fd < 0) continue;
    open++;
    if (c->phase == Phase::Handling) continue;
    if (!victim || rank(*c) < rank(*victim) ||
        (rank(*c) == rank(*victim) && c->since < victim->since)) {
      victim = c.get();
    }
  }
  if (!victim) return false;
  victim->evicted = true;
  ::shutdown(victim->fd, SHUT_RDWR);
  roomCv_.notify_all();  // when it waits for body room
  if (onRefusal_) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - victim->since);
    onRefusal_(HttpRefusal::Evicted, victim->peer,
               runtime::Sprintf("%d connections open; this one, %s, had waited %d ms", open,
                                victim->phase == Phase::Closing ? "being refused"
                                : victim->phase == Phase::Idle  ? "idle"
                                : victim->phase == Phase::Head  ? "in its head"
                                                                : "in its body",
                                waited.count()));
  }
  return true;
}

bool HttpServer::enter(Conn* c, Phase p) {
  runtime::MutexLock lk(mu_);
  if (c->evicted) return false;
  if (p == Phase::Idle || p == Phase::Closing) c->since = Clock::now();
  if (p == Phase::Handling) c->served = true;
  c->phase = p;
  return true;
}

// One connection's requests, read and answered in turn. Each step returns false when the
// connection is to end: refused, timed out, closed by the peer, closed for a newer one, or the
// server stopping.
class HttpServer::Session {
 public:
  Session(HttpServer* s, Conn* c, raw::Peer peer)
      : s_(s), c_(c), fd_(c->fd), peer_(std::move(peer)), rd_(fd_) {}

  void Run() {
    for (bool keepAlive = true; keepAlive && !s_->stopping_.load();) {
      if (!serveOne(&keepAlive)) return;
    }
  }

 private:
  // The body room one request holds, given back when the request is done with (after its body,
  // declared later, is freed).
  struct BodyRoom {
    HttpServer* s;
    Conn* c;
    size_t held = 0;
    // Room for a body of capacity cap, waiting until the deadline; small bodies take none.
    bool Take(size_t cap, Clock::time_point deadline) {
      if (cap <= held || (held == 0 && cap <= s->opts_.smallBody)) return true;
      if (!s->takeBodyRoom(c, cap - held, deadline)) return false;
      held = cap;
      return true;
    }
    // What the allocation came to beyond the room taken, without waiting.
    void Cover(size_t cap) {
      if (held == 0 || cap <= held) return;
      runtime::MutexLock lk(s->mu_);
      s->bodyHeld_ += cap - held;
      s->bodyHighMark_ = std::max(s->bodyHighMark_, s->bodyHeld_);
      held = cap;
    }
    ~BodyRoom() {
      if (held > 0) s->giveBodyRoom(held);
    }
  };
  // One request as far as it has been read.
  struct Exchange {
    Exchange(HttpServer* s, Conn* c) : room{s, c} {}
    BodyRoom room;
    HttpRequest req;
    HttpHead head;
    std::string line;
    size_t headerBytes = 0;
    Clock::time_point start, headerDeadline, bodyDeadline;
    // Head lines are read by the head's deadline, trailer lines after a chunked body by the
    // body's.
    bool trailers = false;
  };

  // One request, from waiting for its first byte to the answer written.
  bool serveOne(bool* keepAlive) {
    // The next request: its first byte within the idle time (silence then is no fault).
    if (!s_->enter(c_, Phase::Idle)) return false;
    if (rd_.buf.empty() && rd_.more(Clock::now() + s_->opts_.idleTimeout) != Reader::OK) {
      return false;
    }
    Exchange x(s_, c_);
    x.start = Clock::now();
    if (!s_->enter(c_, Phase::Head)) return false;
    x.headerDeadline = x.start + s_->opts_.headerTimeout;
    x.req.peer = peer_;
    if (!readHead(x)) return false;
    *keepAlive = x.head.keepAlive;
    if (!readBody(x)) return false;
    return answer(x, *keepAlive);
  }

  // The request line, the headers and the body's framing.
  bool readHead(Exchange& x) {
    // Request line; empty lines before it are skipped (a few, as HTTP/1.1 allows).
    bool gotLine = false;
    for (int i = 0; i < 4 && !gotLine; i++) {
      if (!readLine(x, s_->opts_.maxHeader)) return false;
      gotLine = !x.line.empty();
    }
    if (!gotLine) {
      refuse(HttpRefusal::Malformed, 400, "no request line");
      return false;
    }
    if (!ParseRequestLine(x.line, &x.req, &x.head)) return refuseHead(x);
    // Headers up to the empty line.
    for (;;) {
      if (!readLine(x, s_->opts_.maxHeader)) return false;
      if (x.line.empty()) break;
      if (!ParseHeaderLine(x.line, s_->opts_, &x.req, &x.head)) return refuseHead(x);
    }
    // The body's framing: chunked, a length, or none.
    if (!ParseFraming(x.req, s_->opts_, &x.head)) return refuseHead(x);
    return true;
  }

  // The body, however it is framed, and a chunked body's trailer.
  bool readBody(Exchange& x) {
    if (!s_->enter(c_, Phase::Body)) return false;
    if (x.head.expectContinue) {
      if (!writeAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + s_->opts_.writeTimeout))
        return false;
    }
    x.bodyDeadline =
        std::min(Clock::now() + s_->opts_.bodyTimeout, x.start + s_->opts_.requestTimeout);
    if (x.head.haveLength && x.head.length > 0) {
      const size_t length = static_cast<size_t>(x.head.length);
      if (!roomFor(x, length)) return false;
      x.req.body.reserve(length);
      x.room.Cover(x.req.body.capacity());
      if (Reader::Result r = rd_.take(length, &x.req.body, x.bodyDeadline); r != Reader::OK) {
        timedOut(r);
        return false;
      }
    } else if (x.head.chunked) {
      if (!readChunks(x)) return false;
      // Trailer fields up to the empty line; counted against the header cap.
      x.trailers = true;
      for (;;) {
        if (!readLine(x, s_->opts_.maxHeader)) return false;
        if (x.line.empty()) break;
      }
    }
    return true;
  }

  // A chunked body's chunks up to the last (empty) one.
  bool readChunks(Exchange& x) {
    for (;;) {
      switch (rd_.line(&x.line, 1024, x.bodyDeadline)) {
        case Reader::LINE:
          break;
        case Reader::LINE_TOO_LONG:
          refuse(HttpRefusal::Malformed, 400, "malformed chunk size");
          return false;
        case Reader::LINE_TIMEOUT:
          timedOut(Reader::TIMEOUT);
          return false;
        case Reader::LINE_CLOSED:
          return false;
      }
      uint64_t n = 0;
      if (!ParseChunkSize(x.line, s_->opts_.maxBody - x.req.body.size(), &n, &x.head)) {
        return refuseHead(x);
      }
      if (n == 0) return true;
      if (const size_t need = x.req.body.size() + static_cast<size_t>(n);
          need > x.req.body.capacity()) {
        // Grown in doublings up to the cap, each taking its room first.
        const size_t cap = std::max(need, std::min(x.req.body.capacity() * 2, s_->opts_.maxBody));
        if (!roomFor(x, cap)) return false;
        x.req.body.reserve(cap);
        x.room.Cover(x.req.body.capacity());
      }
      if (Reader::Result r = rd_.take(static_cast<size_t>(n), &x.req.body, x.bodyDeadline);
          r != Reader::OK) {
        timedOut(r);
        return false;
      }
      std::string crlf;
      if (rd_.line(&crlf, 2, x.bodyDeadline) != Reader::LINE || !crlf.empty()) {
        refuse(HttpRefusal::Malformed, 400, "malformed chunk");
        return false;
      }
    }
  }

  // The handler's answer, written back.
  bool answer(Exchange& x, bool keepAlive) {
    if (s_->stopping_.load() || !s_->enter(c_, Phase::Handling)) return false;
    HttpAnswer a = s_->handler_ ? s_->handler_(x.req) : HttpAnswer{404, "404 page not found\n"};
    return writeAll(fd_, response(a, !keepAlive), Clock::now() + s_->opts_.writeTimeout);
  }

  // One line of the head (or of a chunked body's trailer), within the header cap.
  bool readLine(Exchange& x, size_t max) {
    switch (rd_.line(&x.line, max, x.trailers ? x.bodyDeadline : x.headerDeadline)) {
      case Reader::LINE:
        x.headerBytes += x.line.size() + 2;
        if (x.headerBytes > s_->opts_.maxHeader) {
          refuse(HttpRefusal::HeaderTooLarge, 431, "request headers too large");
          return false;
        }
        return true;
      case Reader::LINE_TOO_LONG:
        refuse(HttpRefusal::HeaderTooLarge, 431, "request line or header too large");
        return false;
      case Reader::LINE_TIMEOUT:
        refuse(HttpRefusal::Timeout, 408, "request headers not complete in time");
        return false;
      case Reader::LINE_CLOSED:
        return false;
    }
    return false;
  }

  // Room in the bodies held for a body of capacity cap, or the 503.
  bool roomFor(Exchange& x, size_t cap) {
    if (x.room.Take(cap, std::min(Clock::now() + s_->opts_.bodyRoomWait, x.bodyDeadline))) {
      return true;
    }
    refuse(HttpRefusal::BodiesFull, 503,
           runtime::Sprintf("request bodies held at their cap of %d bytes; no room for %d more",
                            s_->opts_.maxBodyBytesHeld, cap - x.room.held));
    return false;
  }

  void timedOut(Reader::Result r) {
    if (r == Reader::TIMEOUT)
      refuse(HttpRefusal::Timeout, 408, "request body not complete in time");
  }

  // The refusal a parse of the head (or of a chunk size) chose; always false.
  bool refuseHead(const Exchange& x) {
    refuse(x.head.refusal, x.head.status, x.head.why);
    return false;
  }

  void refuse(HttpRefusal kind, int status, std::string_view why) {
    if (s_->onRefusal_) s_->onRefusal_(kind, peer_, why);
    if (status <= 0 || !s_->enter(c_, Phase::Closing)) return;
    if (!writeAll(fd_, response({status, std::string(why) + "\n"}, true),
                  Clock::now() + s_->opts_.writeTimeout)) {
      return;
    }
    // Closing with unread bytes would reset the connection and could take the answer with it:
    // read and drop what the peer still sends, for a little while only.
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(1);
    std::string sink;
    for (size_t dropped = 0; dropped < LINGER_BYTES && !s_->stopping_.load();) {
      sink.clear();
      if (rd_.more(until, &sink) != Reader::OK) break;
      dropped += sink.size();
    }
  }

  HttpServer* const s_;
  Conn* const c_;
  const int fd_;
  const raw::Peer peer_;
  Reader rd_;
};

void HttpServer::serveConn(Conn* c, raw::Peer peer) {
  Session(this, c, std::move(peer)).Run();
  runtime::MutexLock lk(mu_);
  ::close(c->fd);
  c->fd = -1;
  c->done.store(true);
}

}  // namespace flx::client::listen
