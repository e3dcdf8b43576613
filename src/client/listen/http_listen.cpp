#include "client/listen/http_listen.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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
  std::unique_ptr<HttpListen> l(new HttpListen(log, dialoutPkts, std::move(opts)));
  l->s_ = std::make_unique<httplib::Server>();
  l->s_->set_socket_options(runtime::SetReusableKeepAliveListenOptions);
  l->s_->set_payload_max_length(l->opts_.maxBody);
  std::string bindHost = host.empty() ? "0.0.0.0" : host;
  if (bindHost.size() > 2 && bindHost.front() == '[')
    bindHost = bindHost.substr(1, bindHost.size() - 2);
  errno = 0;
  bool ok = false;
  if (port == 0) {
    int p = l->s_->bind_to_any_port(bindHost);
    ok = p > 0;
    l->port_ = p;
  } else {
    ok = l->s_->bind_to_port(bindHost, port);
    l->port_ = port;
  }
  if (!ok) {
    int e = errno;
    runtime::Error err =
        runtime::Errorf("listen tcp %s: bind: %s", addr, e ? std::strerror(e) : "cannot bind");
    log.Infof(LOG_PREFIX, "Failed to listen on %s: %v", addr, err);
    return err;
  }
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
}

HttpListen::~HttpListen() { Stop(); }

void HttpListen::Start(RawQueue* messages) {
  std::unique_lock lk(mux_);
  if (closed_.load() || serving_.joinable()) return;
  messages_ = messages;
  auto flow = [this](const httplib::Request& req, httplib::Response& res) {
    Answer a = handle(&req);
    res.status = a.status;
    res.set_content(a.body + "\n", "text/plain");
  };
  s_->Post("/flx", flow);
  s_->Put("/flx", flow);
  s_->Get("/flx", flow);
  s_->Patch("/flx", flow);
  s_->Delete("/flx", flow);
  s_->Options("/flx", flow);
  s_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413)
      res.set_content("request body too large\n", "text/plain");
    else if (res.status == 404)
      res.set_content("404 page not found\n", "text/plain");
    else
      res.set_content(runtime::Sprintf("request refused (%d)\n", res.status), "text/plain");
  });
  serving_ = std::jthread([this] {
    log_.Infof(LOG_PREFIX, "FLX Client HTTP listener polling");
    bool ok = s_->listen_after_bind();
    served_.store(true);
    if (closed_.load() || ok) {
      log_.Infof(LOG_PREFIX, "HttpListen.Start: HTTP listener server shut down");
    } else {
      log_.Errorf(LOG_PREFIX, "HttpListen.Start: Could not start HTTP listener: %v",
                  runtime::Error("serving failed"));
    }
    log_.Infof(LOG_PREFIX, "FLX Client HTTP listener exiting");
  });
}

HttpListen::Answer HttpListen::handle(const void* r) {
  const auto& req = *static_cast<const httplib::Request*>(r);
  if (req.get_param_value("sender_id").empty()) {
    noSid_->LogOncef(LOG_PREFIX, "No SID found for flow");
    return {400, "No SID found for flow"};
  }
  const std::string ctype = req.get_header_value("Content-Type");
  const bool isJson = ctype == "application/json";
  if (isJson && !dialoutPkts_) {
    dialoutBlocked_->LogOncef(LOG_PREFIX, "Dialout Packets chan Blocked");
    return {503, "Dialout Packets chan Blocked"};
  }
  if (!isJson && req.body.size() < BATCH_HEADER_LEN) {
    invalid_->LogOncef(LOG_PREFIX, "Invalid message: %q", req.body);
    return {400, "Invalid message: shorter than the 80-byte batch header"};
  }

  std::shared_lock lk(mux_);
  if (closed_.load() || !messages_) return {503, "listener closed"};
  std::stop_token st = stopping_.get_token();

  uint32_t shard = 0;
  const std::string shardText = req.get_header_value("X-TW-Shard-Number");
  const std::string discardedText = req.get_header_value("X-TW-Discarded-Flows");
  if (!shardText.empty() || !discardedText.empty()) {
    raw::Peer from = PeerOfText(req.remote_addr, static_cast<uint16_t>(req.remote_port));
    if (!opts_.isLocal(from)) {
      foreignControl_->LogOncef(LOG_PREFIX,
                                "Dropping control headers from %v: not an address of this host",
                                from.String());
    } else {
      if (!shardText.empty()) {
        shard = static_cast<uint32_t>(parseCount(shardText));
        if (shard != 0 && !messages_->Push(control::ShardIncludeMsg(shard), st)) {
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
                     !messages_->Push(control::DiscardedFlowMsg(discarded, total, 0), st)) {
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
  if (shard != 0) (void)messages_->Push(control::ShardIncludeMsg(0), st);
  return {200, "GOOD"};
}

void HttpListen::Stop() {
  if (closed_.exchange(true)) return;
  stopping_.request_stop();  // frees handlers waiting on a full raw queue
  std::unique_lock lk(mux_);
  log_.Infof(LOG_PREFIX, "FLX Client HTTP listener stopping");
  if (s_ && !serving_.joinable()) {
    // Never started: the server lets go of its bound socket only once it has served, so serve
    // without routes and stop at once.
    serving_ = std::jthread([this] {
      (void)s_->listen_after_bind();
      served_.store(true);
    });
  }
  // The server may not be running yet when Stop comes right after Start; stopping it before
  // then would be lost. Bounded: at most 5 s.
  for (int i = 0; s_ && serving_.joinable() && !served_.load() && i < 5000; i++) {
    if (s_->is_running()) s_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (serving_.joinable()) serving_.join();
  if (messages_) messages_->Close();
}

}  // namespace flx::client::listen
