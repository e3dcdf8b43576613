// The syslog flow listener: a syslog receiver on UDP whose parsed messages wait in msgChan; one
// forwarding task writes the "content" of each RFC 3164 message to the raw queue. RFC 5424
// messages carry their text as "message" and are skipped.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "client/listen/syslog_server.h"
#include "client/listener.h"
#include "metrics/log_once.h"
#include "runtime/logger.h"

namespace flx::client::listen {

inline constexpr size_t SYSLOG_QUEUE_LEN = 10000;

struct SyslogListenOptions {
  std::string clientId;
  bool tcp = false;  // also accept RFC 6587 framed streams on the same port over TCP
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

class SyslogListen final : public Listener {
 public:
  static runtime::Result<std::unique_ptr<SyslogListen>> NewSyslogListen(
      const std::string& host, int port, runtime::Logger& log, SyslogListenOptions opts = {});
  ~SyslogListen() override;

  void Start(RawQueue* messages) override;
  void Stop() override;

  int Port() const { return server_.UDPPort(); }
  int TCPPort() const { return server_.TCPPort(); }

 private:
  SyslogListen(runtime::Logger& log, SyslogListenOptions opts);
  void forward(std::stop_token st, RawQueue* messages);

  runtime::Logger& log_;
  SyslogServer server_;
  runtime::BlockingQueue<SyslogParts> msgChan_{SYSLOG_QUEUE_LEN};
  std::stop_source quit_;
  bool stopped_ = false;
  SyslogListenOptions opts_;
  std::shared_ptr<metrics::LogOnce> parseErrors_;
  std::jthread forwarder_;
};

}  // namespace flx::client::listen
