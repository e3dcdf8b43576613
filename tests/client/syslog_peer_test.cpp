#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>

#include "client/listen/syslog_listen.h"
#include "support/loopback.h"
#include "test_util.h"

namespace flx::client::listen {
namespace {

// The real `logger` tool as the sender.
class SyslogPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v logger >/dev/null 2>&1") != 0) GTEST_SKIP() << "logger not installed";
    SyslogListenOptions o;
    o.clientId = "1:dev:2";
    o.tcp = true;
    o.registry = &registry_;
    // A port reserved for the test and free for UDP and TCP: with port 0 the kernel's UDP pick
    // may be taken for TCP.
    int port = testsupport::FreeLoopbackPort(SOCK_DGRAM);
    ASSERT_GT(port, 0);
    auto l = SyslogListen::NewSyslogListen("127.0.0.1", port, log_, o);
    ASSERT_TRUE(l.ok()) << l.error().message();
    l_ = std::move(*l);
    l_->Start(&raw_);
  }
  void send(const std::string& args) {
    std::string cmd = "logger -n 127.0.0.1 " + args + " >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  }
  std::string next() {
    auto p = testutil::Next(raw_);
    return p ? std::string(p->begin(), p->end()) : "<nothing>";
  }

  runtime::Logger log_{runtime::Level::Off};
  metrics::Registry registry_;
  RawQueue raw_{RAW_QUEUE_LEN};
  std::unique_ptr<SyslogListen> l_;
};

// Both framings deliver the device's line: RFC 3164's "content" and RFC 5424's "message".
TEST_F(SyslogPeerTest, BothFramingsDeliverTheirText) {
  const std::string udp = "-P " + std::to_string(l_->Port()) + " -d ";
  send(udp + "--rfc5424 \"five four two four\"");
  send(udp + "--rfc3164 \"first text\"");
  send(udp + "--rfc5424 -t mytag \"second text\"");
  EXPECT_EQ(next(), "five four two four");
  EXPECT_EQ(next(), "first text");
  EXPECT_EQ(next(), "second text");
}

TEST_F(SyslogPeerTest, TcpFraming) {
  const std::string tcp = "-P " + std::to_string(l_->TCPPort()) + " -T ";
  send(tcp + "--rfc3164 --octet-count \"counted text\"");
  EXPECT_EQ(next(), "counted text");
  send(tcp + "--rfc3164 \"line text\"");
  EXPECT_EQ(next(), "line text");
}

TEST_F(SyslogPeerTest, StopClosesRaw) {
  l_->Stop();
  EXPECT_TRUE(raw_.Closed());
}

}  // namespace
}  // namespace flx::client::listen
