#include "client/listen/syslog_listen.h"

#include "client/listen/udp_listen.h"

namespace flx::client::listen {

using runtime::LOG_PREFIX;

namespace {

std::string partsText(const SyslogParts& parts) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : parts) {
    if (!first) s += " ";
    first = false;
    s += k + ":";
    if (const auto* t = std::get_if<std::string>(&v))
      s += runtime::GoQuote(*t);
    else
      s += runtime::Sprintf("%d", std::get<int64_t>(v));
  }
  return s + "]";
}

}  // namespace

runtime::Result<std::unique_ptr<SyslogListen>> SyslogListen::NewSyslogListen(
    const std::string& host, int port, runtime::Logger& log, SyslogListenOptions opts) {
  std::unique_ptr<SyslogListen> l(new SyslogListen(log, std::move(opts)));
  std::string addr = JoinHostPort(host, port);
  if (runtime::Error e = l->server_.ListenUDP(addr)) return e;
  if (l->opts_.tcp) {
    if (runtime::Error e = l->server_.ListenTCP(JoinHostPort(host, l->Port()))) return e;
  }
  SyslogListen* self = l.get();
  l->server_.SetHandler(
      [self](SyslogParts p) { (void)self->msgChan_.Push(std::move(p), self->quit_.get_token()); });
  l->server_.SetErrorHandler([self](const std::string& client, const runtime::Error& e) {
    self->parseErrors_->LogOncef(LOG_PREFIX, "Dropping syslog message from %s: %v", client, e);
  });
  if (runtime::Error e = l->server_.Boot()) return e;
  log.Infof(LOG_PREFIX, "FLX Client bound on %s", addr);
  return l;
}

SyslogListen::SyslogListen(runtime::Logger& log, SyslogListenOptions opts)
    : log_(log), opts_(std::move(opts)) {
  parseErrors_ =
      metrics::NewLogOnce("client_", "SyslogParseDrops", opts_.clientId,
                          metrics::LogFuncOf(log_, runtime::Level::Error), opts_.registry);
}

SyslogListen::~SyslogListen() { Stop(); }

void SyslogListen::Start(RawQueue* messages) {
  if (stopped_ || forwarder_.joinable()) return;
  forwarder_ =
      std::jthread([this, messages](std::stop_token) { forward(quit_.get_token(), messages); });
}

void SyslogListen::forward(std::stop_token st, RawQueue* messages) {
  log_.Infof(LOG_PREFIX, "FLX Client Syslog listener polling");
  while (true) {
    std::optional<SyslogParts> m = msgChan_.Pop(st);
    if (!m) break;
    // RFC 3164 messages carry their text as "content", RFC 5424 ones as "message": both are
    // the device's line, and dropping the second kind would lose every line of a device that
    // frames its syslog that way.
    auto it = m->find("content");
    if (it == m->end()) it = m->find("message");
    if (it == m->end()) continue;
    const std::string* text = std::get_if<std::string>(&it->second);
    if (!text) {
      log_.Warnf(LOG_PREFIX, "Invalid messsage: %v", partsText(*m));
      continue;
    }
    if (!messages->Push(Packet(text->begin(), text->end()), st)) break;
  }
  messages->Close();
  log_.Infof(LOG_PREFIX, "FLX Client Syslog listener exited");
}

void SyslogListen::Stop() {
  if (stopped_) return;
  stopped_ = true;
  log_.Infof(LOG_PREFIX, "FLX Client stopping Syslog listener");
  quit_.request_stop();
  if (forwarder_.joinable()) forwarder_.join();
  server_.Kill();
}

}  // namespace flx::client::listen
