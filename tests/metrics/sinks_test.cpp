#include "metrics/sinks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sink_peers.h"
#include "support/test_cert.h"

namespace flx::metrics {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the sink peers

class SinkTest : public ::testing::Test {
 protected:
  runtime::ManualClock clock{T0};
  Registry reg;
  Printed printed;

  void fill() {
    reg.GetOrRegisterCounter("client_Widgets.77.edge1.900")->Inc(42);
    reg.GetOrRegisterCounter("zero")->Inc(0);
    reg.GetOrRegisterGauge("neg")->Update(-5);
    reg.GetOrRegisterGaugeFloat64("float")->Update(2.5);
  }
  OpenHTTPTSDBConfig httpConfig(const std::string& addr) {
    OpenHTTPTSDBConfig c;
    c.Addr = addr;
    c.registry = &reg;
    c.Prefix = "flx";
    c.Extra = {{"dt", "agent"}};
    c.clock = &clock;
    c.Print = printed.Func();
    c.HostName = "probe-a";
    return c;
  }
};

TEST_F(SinkTest, JsonPostedOnTheClockTickWithCredentialsOverHttps) {
  testsupport::TestCert cert;
  HttpPeer peer(200, &cert);
  fill();
  auto t = std::make_shared<Timer>(&clock);
  t->Update(1500us);
  t->Update(2500us);
  reg.Register("t", t);
  auto c = httpConfig(peer.Url());
  c.CAFile = cert.cert;
  c.ApiEmail = "a@b.c";
  c.ApiPassword = "tok";
  HTTPTSDBSink sink(c);
  sink.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);
  ASSERT_TRUE(peer.WaitRequests(1));
  sink.Stop();
  auto r = peer.Requests()[0];
  EXPECT_EQ(r.target, "/tsdb");
  EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json");
  ASSERT_EQ(r.headers.count("X-TW-Auth-Email"), 1u);
  EXPECT_EQ(r.headers.find("X-TW-Auth-Email")->second, "a@b.c");
  EXPECT_EQ(r.headers.find("X-TW-Auth-API-Token")->second, "tok");
  EXPECT_EQ(printed.Text().find("Not sending API credentials"), std::string::npos);
  const std::string tags = R"("cid":"77","did":"900","dt":"agent","host":"probe-a")";
  const std::string ttags = R"("dt":"agent","host":"probe-a")";
  EXPECT_EQ(r.body,
            R"([{"metric":"flx.client_Widgets","timestamp":1700000060,"value":42,"tags":{)" + tags +
                R"(,"type":"count"}},)" +
                R"({"metric":"flx.t","timestamp":1700000060,"value":2,"tags":{)" + ttags +
                R"(,"type":"count"}},)" +
                R"({"metric":"flx.t","timestamp":1700000060,"value":1,"tags":{)" + ttags +
                R"(,"type":"min"}},)" +
                R"({"metric":"flx.t","timestamp":1700000060,"value":2,"tags":{)" + ttags +
                R"(,"type":"max"}},)" +
                R"({"metric":"flx.t","timestamp":1700000060,"value":2,"tags":{)" + ttags +
                R"(,"type":"mean"}},)" +
                R"({"metric":"flx.t","timestamp":1700000060,"value":2,"tags":{)" + ttags +
                R"(,"type":"95-percentile"}},)" +
                R"({"metric":"flx.t","timestamp":1700000060,"value":2,"tags":{)" + ttags +
                R"(,"type":"99-percentile"}}])");
  // The report cleared the timer.
  EXPECT_EQ(t->Count(), 0);
}

TEST_F(SinkTest, JsonCredentialsWithheldFromPlainHttpElsewhere) {
  // The loopback peer serves as the outbound proxy for a remote plain-http endpoint.
  HttpPeer proxy;
  fill();
  auto c = httpConfig("http://metrics.invalid/tsdb?password=pw");
  c.ProxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  c.ApiEmail = "a@b.c";
  c.ApiPassword = "tok";
  HTTPTSDBSink sink(c);
  ASSERT_FALSE(sink.Report());
  sink.Start();
  ASSERT_TRUE(proxy.WaitRequests(1));
  sink.Stop();
  auto r = proxy.Requests()[0];
  EXPECT_EQ(r.target, "http://metrics.invalid/tsdb?password=pw");
  EXPECT_EQ(r.headers.count("X-TW-Auth-Email"), 0u);
  EXPECT_EQ(r.headers.count("X-TW-Auth-API-Token"), 0u);
  std::string out = printed.Text();
  EXPECT_NE(out.find("Set outbound proxy: http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(out.find("Not sending API credentials to http://metrics.invalid/tsdb?password=xxxxx: "
                     "the endpoint is not https\n"),
            std::string::npos);
  EXPECT_EQ(out.find("password=pw"), std::string::npos);
}

TEST_F(SinkTest, JsonCredentialsWithheldFromPlainHttpOnLoopbackWithOneWarning) {
  HttpPeer peer;
  fill();
  auto c = httpConfig(peer.Url());
  c.ApiEmail = "a@b.c";
  c.ApiPassword = "tok";
  HTTPTSDBSink sink(c);
  ASSERT_FALSE(sink.Report());
  ASSERT_FALSE(sink.Report());
  sink.Start();
  ASSERT_TRUE(peer.WaitRequests(2));
  sink.Stop();
  for (const auto& r : peer.Requests()) {
    EXPECT_EQ(r.headers.count("X-TW-Auth-Email"), 0u);
    EXPECT_EQ(r.headers.count("X-TW-Auth-API-Token"), 0u);
  }
  std::string out = printed.Text();
  size_t first = out.find("Not sending API credentials to " + peer.Url());
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Not sending API credentials", first + 1), std::string::npos) << out;
}

TEST_F(SinkTest, JsonErrorStatusIsDeliveredAndUnreachableIsTriedTwice) {
  {
    HttpPeer peer(500);
    fill();
    HTTPTSDBSink sink(httpConfig(peer.Url()));
    ASSERT_FALSE(sink.Report());
    sink.Start();
    ASSERT_TRUE(peer.WaitRequests(1));
    sink.Stop();
    EXPECT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(printed.Text().find("Retry"), std::string::npos);
  }
  int port;
  int lfd = listenTCP(&port);
  close(lfd);  // nothing listens there now
  HTTPTSDBSink sink(httpConfig("http://u:pw@127.0.0.1:" + std::to_string(port) + "/tsdb"));
  ASSERT_FALSE(sink.Report());
  sink.Start();
  ASSERT_TRUE(printed.WaitFor("Error Posting to"));
  sink.Stop();
  std::string out = printed.Text();
  EXPECT_NE(out.find("Retry Posting to http://u:xxxxx@127.0.0.1:"), std::string::npos);
  EXPECT_EQ(out.find("pw@"), std::string::npos);
}

TEST_F(SinkTest, JsonQueueDropsAndDebugPrints) {
  fill();
  auto c = httpConfig("http://127.0.0.1:1/tsdb");
  c.Debug = true;
  HTTPTSDBSink sink(c);
  for (int i = 0; i < 4; i++) ASSERT_FALSE(sink.Report());
  EXPECT_EQ(sink.Waiting(), 3u);
  EXPECT_NE(printed.Text().find("Dropping flow: Q at 3\n"), std::string::npos);
  sink.Start();
  ASSERT_TRUE(printed.WaitFor("Metrics: [{\"metric\":\"flx.client_Widgets\""));
  sink.Stop();
  // A report of nothing above zero queues nothing.
  Registry empty;
  empty.GetOrRegisterGauge("g")->Update(-1);
  auto c2 = httpConfig("http://127.0.0.1:1/tsdb");
  c2.registry = &empty;
  HTTPTSDBSink idle(c2);
  ASSERT_FALSE(idle.Report());
  EXPECT_EQ(idle.Waiting(), 0u);
}

TEST_F(SinkTest, PutLinesOverTcp) {
  int port;
  int lfd = listenTCP(&port);
  reg.GetOrRegisterCounter("client_Widgets.77.edge1.900");
  reg.GetOrRegisterGauge("neg")->Update(-5);
  auto m = std::make_shared<Meter>(&clock);
  m->Mark(4);
  m->Tick();  // one-minute rate 0.8/s
  reg.Register("m", m);
  auto t = std::make_shared<Timer>(&clock);
  t->Update(1500us);
  t->Update(2500us);
  reg.Register("t", t);
  OpenTSDBConfig c;
  ASSERT_FALSE(ResolveTCP("127.0.0.1:" + std::to_string(port), &c.Addr, &c.AddrLen));
  c.registry = &reg;
  c.Prefix = "flx";
  c.clock = &clock;
  c.HostName = "probe-a";
  TSDBSink sink(c);
  std::string got = PutReport(sink, lfd);
  const std::string ts = "1700000000";
  EXPECT_EQ(got, "put flx.client_Widgets " + ts + " 0 cid=77 did=900 host=probe-a type=count\n" +
                     "put flx.m " + ts + " 4 host=probe-a type=count\n" + "put flx.m " + ts +
                     " 0.80 host=probe-a type=one-minute\n" + "put flx.neg " + ts +
                     " -5 host=probe-a type=value\n" + "put flx.t " + ts +
                     " 2 host=probe-a type=count\n" + "put flx.t " + ts +
                     " 1 host=probe-a type=min\n" + "put flx.t " + ts +
                     " 2 host=probe-a type=max\n" + "put flx.t " + ts +
                     " 2.00 host=probe-a type=mean\n" + "put flx.t " + ts +
                     " 2.50 host=probe-a type=95-percentile\n" + "put flx.t " + ts +
                     " 2.50 host=probe-a type=99-percentile\n" + "put flx.t " + ts +
                     " 0.00 host=probe-a type=one-minute\n" + "put flx.t " + ts +
                     " 0.00 host=probe-a type=five-minute\n" + "put flx.t " + ts +
                     " 0.00 host=probe-a type=fifteen-minute\n");
  // Nobody listening: the report fails with the connection error and writes nothing.
  runtime::Error err = sink.Report();
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("connection refused"), std::string::npos) << err.message();
}

class InfluxTest : public SinkTest {
 protected:
  OpenINFLUXConfig config(const std::string& addr) {
    OpenINFLUXConfig c;
    c.Addr = addr;
    c.registry = &reg;
    c.Prefix = "flx";
    c.clock = &clock;
    c.Print = printed.Func();
    c.HostName = "probe-a";
    c.Extra = {{"note", "a b"}};
    return c;
  }
  const std::string line42 =
      "flx.client_Widgets,type=count,cid=77,did=900,host=probe-a,note=a b value=42 "
      "1700000060000000000\n";
};

TEST_F(InfluxTest, OneDatagramPerReportOverUdp) {
  UdpPeer peer;
  fill();
  reg.GetOrRegisterGauge("g")->Update(3);
  INFLUXSink sink(config(peer.Url()));
  sink.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);
  std::string got = peer.Receive();
  sink.Stop();
  EXPECT_EQ(got, line42 + "flx.g,type=value,host=probe-a,note=a b value=3 1700000060000000000\n");
}

TEST_F(InfluxTest, HttpPostAndTcpStream) {
  HttpPeer peer;
  fill();
  {
    INFLUXSink sink(config(peer.Url("/write")));
    sink.Start();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(60s);
    ASSERT_TRUE(peer.WaitRequests(1));
    sink.Stop();
    auto r = peer.Requests()[0];
    EXPECT_EQ(r.body, line42);
    EXPECT_EQ(r.headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.headers.count("X-TW-Auth-Email"), 0u);
  }
  int port;
  int lfd = listenTCP(&port);
  INFLUXSink sink(config("tcp://127.0.0.1:" + std::to_string(port)));
  clock.Set(T0);
  std::string got;
  std::thread reader([&] { got = acceptAll(lfd); });
  sink.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);
  reader.join();
  sink.Stop();
  close(lfd);
  EXPECT_EQ(got, line42);
}

TEST_F(InfluxTest, BadDestinationsAndQuiet) {
  fill();
  {
    INFLUXSink sink(config("tcp127.0.0.1:9"));
    ASSERT_FALSE(sink.Report());
    sink.Start();
    ASSERT_TRUE(printed.WaitFor("Invalid metrics address: tcp127.0.0.1:9\n"));
    sink.Stop();
  }
  int port;
  int lfd = listenTCP(&port);
  close(lfd);
  auto c = config("tcp://127.0.0.1:" + std::to_string(port));
  Printed quiet_out;
  c.Print = quiet_out.Func();
  c.Quiet = true;
  INFLUXSink sink(c);
  for (int i = 0; i < 5; i++) ASSERT_FALSE(sink.Report());
  sink.Start();
  for (int i = 0; i < 200 && sink.Waiting() > 0; i++) std::this_thread::sleep_for(5ms);
  sink.Stop();
  EXPECT_EQ(quiet_out.Text(), "");
}

TEST_F(InfluxTest, SetKeepsOnlyPositivePoints) {
  reg.GetOrRegisterCounter("zero");
  reg.GetOrRegisterGauge("neg")->Update(-5);
  EXPECT_EQ(InfluxSet(config("udp://x:1"), 1).Len(), 0u);
}

TEST(Syslog, ReporterWritesToTheSyslogSocket) {
  char dir[] = "/tmp/flxmetricsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/log";
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  auto w = SyslogWriter::Open(6, "metrics", path);
  ASSERT_TRUE(w.ok());
  Registry reg;
  reg.GetOrRegisterCounter("c")->Inc(5);
  SyslogReporter rep(&reg, 60s, w.value());
  rep.Report();
  char buf[2048];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  close(fd);
  unlink(path.c_str());
  rmdir(dir);
  std::string got(buf, static_cast<size_t>(n));
  EXPECT_TRUE(got.starts_with("<6>")) << got;
  EXPECT_TRUE(got.ends_with(" metrics[" + std::to_string(getpid()) + "]: counter c: count: 5\n"))
      << got;
  EXPECT_FALSE(SyslogWriter::Open(6, "metrics", path).ok());
}

// A syslog service that restarts takes a new socket at the same path: the next message
// reconnects there once and is delivered.
TEST(Syslog, WriterReconnectsToARestartedService) {
  char dir[] = "/tmp/flxmetricsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log";
  auto serve = [&] {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    unlink(path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
  };
  auto received = [](int fd) {
    char buf[2048];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return std::string();
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  int first = serve();
  auto w = SyslogWriter::Open(6, "metrics", path);
  ASSERT_TRUE(w.ok());
  w.value()->Write("one");
  EXPECT_TRUE(received(first).ends_with("]: one\n"));
  close(first);
  int second = serve();
  w.value()->Write("two");
  EXPECT_TRUE(received(second).ends_with("]: two\n"));
  close(second);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(Graphite, LinesCarryPrefixNameFieldValueAndTime) {
  Counter c;
  c.Inc(3);
  EXPECT_EQ(GraphiteReporter::Lines("metrics", "client_Pkts.1", c, 1700000000),
            "metrics.client_Pkts.1.count 3 1700000000\n");
  Gauge g;
  g.Update(-2);
  EXPECT_EQ(GraphiteReporter::Lines("metrics", "g", g, 5), "metrics.g.value -2 5\n");
}

TEST(Graphite, ReportsOverTcp) {
  int port;
  int lfd = listenTCP(&port);
  Registry reg;
  reg.GetOrRegisterCounter("c")->Inc(9);
  sockaddr_storage ss{};
  socklen_t len = 0;
  ASSERT_FALSE(ResolveTCP("127.0.0.1:" + std::to_string(port), &ss, &len));
  runtime::ManualClock clock{T0};
  GraphiteReporter rep(&reg, 10s, "metrics", std::make_pair(ss, len), &clock);
  std::string got;
  std::thread reader([&] { got = acceptAll(lfd); });
  EXPECT_FALSE(rep.Report());
  reader.join();
  close(lfd);
  EXPECT_EQ(got, "metrics.c.count 9 1700000000\n");
}

}  // namespace
}  // namespace flx::metrics
