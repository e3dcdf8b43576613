// The HTTP/1.1 server under the flow listeners (the client's "/flx" and the proxy's ingest),
// written for peers that may be hostile. Every request is bounded in size (the request line and
// headers; the body however it is framed, by Content-Length or chunked, and never decoded) and in
// time (a short deadline for the head, one for the whole request, one for a kept-alive connection
// between requests), and the connections served at once are bounded. Each connection has a
// thread of its own, so a slow peer holds only its own connection.
//
// When every slot is taken, a new connection does not wait for a slow one to reach its deadline:
// one is closed unanswered to make room. First one that costs nothing to close (kept alive idle
// between requests, or lingering after a refusal), else the one that has waited longest on its
// current request (head or body), so a crowd of slow peers can delay a quick request by nothing.
// A connection whose request is with the handler is never closed that way; only when every slot
// is held by one is the new connection answered 503. Both are counted (HttpRefusal::Evicted,
// HttpRefusal::Busy).
//
// The body bytes held are bounded across all connections too (maxBodyBytesHeld), not only per
// request: a body larger than a small one takes its room before it is read (by its length, or
// as a chunked body grows), waits a little for room when the others hold it all, and is answered
// 503 when none comes (HttpRefusal::BodiesFull). When the bodies held fall well below what they
// were, the allocator's free memory is handed back to the system, so a crowd of large bodies
// leaves no lasting mark on the process's memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/raw/relay.h"
#include "runtime/clock.h"
#include "runtime/reuse.h"
#include "runtime/thread_annotations.h"

namespace flx::client::listen {

struct HttpRequest {
  std::string method, target, path;  // path: the target up to "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  raw::Peer peer;
  // The first header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const;
  // The first value of a query parameter, form-decoded; "" when absent.
  std::string Param(std::string_view name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string body;  // sent as text/plain
};

// What the server refused on its own, before or instead of the handler.
enum class HttpRefusal {
  BodyTooLarge,    // 413: the body would pass the cap
  HeaderTooLarge,  // 431: request line and headers pass their cap
  Malformed,       // 400: not a request this server reads
  Unsupported,     // 415 / 501: an encoded body or a transfer coding other than chunked
  Timeout,         // a deadline passed inside a request; the connection is closed
  Busy,            // 503: every connection slot was taken by a request being handled
  Evicted,         // closed unanswered to make room for a newer connection
  BodiesFull,      // 503: the bodies held by all connections left no room for this one in time
};
inline constexpr size_t HTTP_REFUSAL_KINDS = 8;
std::string_view HttpRefusalName(HttpRefusal r);

struct HttpServerOptions {
  size_t maxBody = 16u << 20;
  size_t maxHeader = 64u << 10;  // request line and headers; also each chunk's framing
  size_t maxHeaders = 100;
  size_t maxConnections = 64;
  // Body bytes held by all connections together (bodies up to smallBody are not held to it:
  // maxConnections of them are little), and how long a body waits for room before its 503.
  size_t maxBodyBytesHeld = 64u << 20;
  size_t smallBody = 64u << 10;
  runtime::Duration bodyRoomWait = std::chrono::seconds(1);
  runtime::Duration idleTimeout = std::chrono::seconds(90);  // waiting for the next request
  // From a request's first byte: to the end of its head, and to the end of the whole request.
  runtime::Duration headerTimeout = std::chrono::seconds(5);
  runtime::Duration requestTimeout = std::chrono::seconds(60);
  runtime::Duration bodyTimeout = std::chrono::seconds(60);  // from the end of the head
  runtime::Duration writeTimeout = std::chrono::seconds(10);
  // Bodies with a Content-Encoding are handed over as they came (the handler decodes them)
  // instead of being refused with 415.
  bool passEncodedBodies = false;
  // A Content-Length that is not a number is handed to the handler (with no body, the connection
  // closed after the answer) instead of being refused with 400.
  bool passBadLength = false;
};

// What a request's head says of the request, read a line at a time by the functions below (lines
// without their line end); each returns false with the refusal filled in (the status to answer
// with and a one-line reason) when the head is not one this server takes.
struct HttpHead {
  bool http11 = false;
  bool keepAlive = true;
  bool chunked = false;
  bool haveLength = false;
  uint64_t length = 0;  // Content-Length, when haveLength
  bool expectContinue = false;
  HttpRefusal refusal = HttpRefusal::Malformed;
  int status = 0;
  std::string why;
  bool Refuse(HttpRefusal kind, int code, std::string_view reason);
};
// The request line: method, target and path into req, the version into head.
bool ParseRequestLine(std::string_view line, HttpRequest* req, HttpHead* head);
// One header line, added to req (at most opts.maxHeaders of them).
bool ParseHeaderLine(std::string_view line, const HttpServerOptions& opts, HttpRequest* req,
                     HttpHead* head);
// Once the headers are read: the body's framing (chunked, a length within opts.maxBody, or
// none), whether the connection stays open and whether the peer waits for "100 Continue".
bool ParseFraming(const HttpRequest& req, const HttpServerOptions& opts, HttpHead* head);
// The size line of a chunk; a size beyond `room` (what the body cap leaves) is refused.
bool ParseChunkSize(std::string_view line, size_t room, uint64_t* n, HttpHead* head);

class HttpServer {
 public:
  // The handler may take the request's body.
  using Handler = std::function<HttpAnswer(HttpRequest&)>;
  using OnRefusal = std::function<void(HttpRefusal, const raw::Peer&, std::string_view why)>;

  // Serves on a listening socket; accepted connections get TCP keep-alive (3 minutes).
  HttpServer(runtime::OwnedFd listener, HttpServerOptions opts, Handler handler,
             OnRefusal onRefusal);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections on the caller's thread until Stop; false when accepting failed for good.
  bool Serve();
  // Ends accepting and every connection (a handler that is running finishes first) and waits for
  // their threads. Safe to call more than once and from any thread.
  void Stop();
  int Port() const;
  // The body bytes the connections hold at the moment (room taken), for tests.
  size_t BodyBytesHeld();

 private:
  using Clock = std::chrono::steady_clock;
  // Where a connection is, for the choice of the one to close when every slot is taken.
  enum class Phase { Idle, Head, Body, Handling, Closing };
  struct Conn {
    std::jthread thread;
    std::atomic<bool> done{false};
    int fd = -1;  // guarded by mu_; -1 once the connection closed it
    raw::Peer peer;
    Phase phase = Phase::Idle;  // guarded by mu_
    Clock::time_point since;    // guarded by mu_: when the current request began to be waited on
    bool served = false;        // guarded by mu_: a request of it has reached the handler
    bool evicted = false;       // guarded by mu_
  };
  // One connection's requests, read and answered in turn (serveConn runs one).
  class Session;
  void serveConn(Conn* c, raw::Peer peer) FLX_EXCLUDES(mu_);
  void reap() FLX_EXCLUDES(mu_);
  // Moves c to phase p; false when c was closed to make room (it must end).
  bool enter(Conn* c, Phase p) FLX_EXCLUDES(mu_);
  // With mu_ held: closes the connection that has waited longest for its peer; false when every
  // connection is with the handler.
  bool evictOne() FLX_REQUIRES(mu_);
  // Room for `more` body bytes of connection c, waiting for it until `deadline` (and while c is
  // neither closed for a newer one nor the server stopping); false when none came.
  bool takeBodyRoom(Conn* c, size_t more, Clock::time_point deadline) FLX_EXCLUDES(mu_);
  // Gives back room taken.
  void giveBodyRoom(size_t n) FLX_EXCLUDES(mu_);
  // Hands the allocator's free memory back to the system once bodies were freed and the bodies
  // held have fallen well below their high mark (called by the accept loop).
  void releaseIfDue() FLX_EXCLUDES(mu_);

  runtime::TcpKeepAliveListener ln_;
  HttpServerOptions opts_;
  Handler handler_;
  OnRefusal onRefusal_;
  std::atomic<bool> stopping_{false};
  runtime::Mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_ FLX_GUARDED_BY(mu_);
  std::condition_variable roomCv_;  // with mu_: room given back, an eviction, the stop
  size_t bodyHeld_ FLX_GUARDED_BY(mu_) = 0;
  size_t bodyHighMark_ FLX_GUARDED_BY(mu_) = 0;  // the most held since memory was handed back
  size_t bodyFreed_ FLX_GUARDED_BY(mu_) = 0;     // bytes of bodies freed since then
  Clock::time_point lastRelease_ FLX_GUARDED_BY(mu_);
  Clock::time_point drainedAt_ FLX_GUARDED_BY(mu_);  // when the last body held was given back
};

}  // namespace flx::client::listen
