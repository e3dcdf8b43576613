#include "client/listen/http_listen.h"

#include <charconv>

#include "client/listen/udp_listen.h"
#include "control/control.h"
#include "runtime/reuse.h"

namespace flx::client::listen {

using runtime::Level;
using runtime::LOG_PREFIX;

namespace {

// A decimal number; text that does not parse counts as 0.
uint64_t parseCount(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

runtime::Result<std::unique_ptr<HttpListen>> HttpListen::NewHttpListen(const std::string& host,
                                                                       int port,
                                                                       DialoutQueue* dialoutPkts,
                                                                       runtime::Logger& log,
                                                                       HttpListenOptions opts) {
  std::string addr = JoinHostPort(host, port);
  auto bound = runtime::ReusableListener("tcp", addr);
  if (!bound.ok()) {
    log.Infof(LOG_PREFIX, "Failed to listen on %s: %v", addr, bound.error());
    return bound.error();
  }
  std::unique_ptr<HttpListen> l(new HttpListen(log, dialoutPkts, std::move(opts)));
  HttpServerOptions so = l->opts_.server;
  so.maxBody = l->opts_.maxBody;
  HttpListen* self = l.get();
  l->s_ = std::make_unique<HttpServer>(
      std::move(bound.value()), so,
      [self](const HttpRequest& req) {
        HttpAnswer a = self->handle(req);
        a.body += "\n";
        return a;
      },
      [self](HttpRefusal kind, const raw::Peer& from, std::string_view why) {
        self->refused(kind, from, why);
      });
  l->port_ = l->s_->Port();
  log.Infof(LOG_PREFIX, "FLX CLIENT HTTP listener bound on %s%s", addr, "/flx");
  return l;
}

HttpListen::HttpListen(runtime::Logger& log, DialoutQueue* d, HttpListenOptions opts)
    : log_(log), dialoutPkts_(d), opts_(std::move(opts)) {
  auto once = [&](std::string_view name, Level level) {
    return metrics::NewLogOnce("client_", name, opts_.clientId, metrics::LogFuncOf(log_, level),
                               opts_.registry);
  };
  noSid_ = once("HttpNoSenderIdDrops", Level::Error);
  invalid_ = once("HttpInvalidMessageDrops", Level::Error);
  dialoutBlocked_ = once("HttpDialoutBlockedDrops", Level::Error);
  foreignControl_ = once("ForeignControlDrops", Level::Error);
  refusedControl_ = once("RefusedControlDrops", Level::Error);
  const char* names[HTTP_REFUSAL_KINDS] = {"HttpBodyTooLargeDrops", "HttpHeaderTooLargeDrops",
                                           "HttpMalformedDrops",    "HttpUnsupportedDrops",
                                           "HttpReadTimeouts",      "HttpBusyRefusals",
                                           "HttpEvictedConns",      "HttpBodiesFullRefusals"};
  for (size_t i = 0; i < std::size(names); i++) serverRefusals_[i] = once(names[i], Level::Error);
}

void HttpListen::refused(HttpRefusal kind, const raw::Peer& from, std::string_view why) {
  serverRefusals_[static_cast<size_t>(kind)]->LogOncef(LOG_PREFIX,
                                                       "Refusing an HTTP request from %s: %s (%s)",
                                                       from.String(), HttpRefusalName(kind), why);
}

HttpListen::~HttpListen() { Stop(); }

void HttpListen::Start(RawQueue* messages) {
  runtime::WriterLock lk(mux_);
  if (closed_.load() || serving_.joinable()) return;
  messages_ = messages;
  serving_ = std::jthread([this] {
    log_.Infof(LOG_PREFIX, "FLX Client HTTP listener polling");
    bool ok = s_->Serve();
    if (closed_.load() || ok) {
      log_.Infof(LOG_PREFIX, "HttpListen.Start: HTTP listener server shut down");
    } else {
      log_.Errorf(LOG_PREFIX, "HttpListen.Start: Could not start HTTP listener: %v",
                  runtime::Error("accepting connections failed"));
    }
    log_.Infof(LOG_PREFIX, "FLX Client HTTP listener exiting");
  });
}

HttpAnswer HttpListen::handle(const HttpRequest& req) {
  if (req.path != "/flx") return {404, "404 page not found"};
  if (req.Param("sender_id").empty()) {
    noSid_->LogOncef(LOG_PREFIX, "No SID found for flow");
    return {400, "No SID found for flow"};
  }
  const std::string ctype = req.Header("Content-Type");
  const bool isJson = ctype == "application/json";
  if (isJson && !dialoutPkts_) {
    dialoutBlocked_->LogOncef(LOG_PREFIX, "Dialout Packets chan Blocked");
    return {503, "Dialout Packets chan Blocked"};
  }
  if (!isJson && req.body.size() < BATCH_HEADER_LEN) {
    invalid_->LogOncef(LOG_PREFIX, "Invalid message: %q", req.body);
    return {400, "Invalid message: shorter than the 80-byte batch header"};
  }

  runtime::ReaderLock lk(mux_);
  if (closed_.load() || !messages_) return {503, "listener closed"};
  std::stop_token st = stopping_.get_token();

  uint32_t shard = 0;
  const std::string shardText = req.Header("X-TW-Shard-Number");
  const std::string discardedText = req.Header("X-TW-Discarded-Flows");
  if (!shardText.empty() || !discardedText.empty()) {
    const raw::Peer& from = req.peer;
    if (!opts_.isLocal(from)) {
      foreignControl_->LogOncef(LOG_PREFIX,
                                "Dropping control headers from %v: not an address of this host",
                                from.String());
    } else {
      if (!shardText.empty()) {
        shard = static_cast<uint32_t>(parseCount(shardText));
        if (shard != 0 && !messages_->Push(ToPacket(control::ShardIncludeMsg(shard)), st)) {
          return {503, "listener closed"};
        }
      }
      if (!discardedText.empty()) {
        size_t slash = discardedText.find('/');
        if (slash != std::string::npos && discardedText.find('/', slash + 1) == std::string::npos) {
          uint64_t discarded = parseCount(std::string_view(discardedText).substr(0, slash));
          uint64_t total = parseCount(std::string_view(discardedText).substr(slash + 1));
          if (total != 0 && discarded > total) {
            refusedControl_->LogOncef(LOG_PREFIX,
                                      "Dropping discarded-flows header %q: discarded exceeds total",
                                      discardedText);
          } else if (total != 0 &&
                     !messages_->Push(ToPacket(control::DiscardedFlowMsg(discarded, total, 0)),
                                      st)) {
            return {503, "listener closed"};
          }
        }
      }
    }
  }

  if (isJson) {
    if (!dialoutPkts_->TryPush(Packet(req.body.begin(), req.body.end()))) {
      dialoutBlocked_->LogOncef(LOG_PREFIX, "Dialout Packets chan Blocked");
      return {503, "Dialout Packets chan Blocked"};
    }
    return {200, "GOOD"};
  }
  if (!messages_->Push(Packet(req.body.begin() + BATCH_HEADER_LEN, req.body.end()), st)) {
    return {503, "listener closed"};
  }
  if (shard != 0) (void)messages_->Push(ToPacket(control::ShardIncludeMsg(0)), st);
  return {200, "GOOD"};
}

void HttpListen::Stop() {
  if (closed_.exchange(true)) return;
  stopping_.request_stop();  // frees handlers waiting on a full raw queue
  log_.Infof(LOG_PREFIX, "FLX Client HTTP listener stopping");
  if (s_) s_->Stop();  // no new connections; open ones end once their handler returns
  if (serving_.joinable()) serving_.join();
  runtime::WriterLock lk(mux_);
  if (messages_) messages_->Close();
}

}  // namespace flx::client::listen
