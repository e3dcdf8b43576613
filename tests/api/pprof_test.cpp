#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "api/pprof_server.h"
#include "support/loopback.h"

namespace flx::api {
namespace {

using namespace std::chrono_literals;

TEST(PprofServer, RoutesBesideTheHealthPortUntilStopped) {
  const int pport = testsupport::FreeLoopbackPort(SOCK_STREAM);
  ASSERT_NE(pport, 0);

  runtime::Logger log(runtime::Level::Off);
  std::promise<int> health_port;
  std::stop_source stop;
  std::jthread t([&] {
    runtime::HealthOptions opts;
    opts.startup_delay = runtime::Duration::zero();
    opts.stop = stop.get_token();
    opts.pprof_bind_addr = "127.0.0.1:" + std::to_string(pport);
    opts.start_pprof = StartPprofServer;
    opts.on_listening = [&](const std::string& a) {
      health_port.set_value(std::stoi(a.substr(a.rfind(':') + 1)));
    };
    // The port's answers are the test; the run ends with the stop, whatever it returns.
    runtime::Run("127.0.0.1:0", nullptr, nullptr, log, opts).Ignore();
  });
  auto f = health_port.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  f.get();

  struct Case {
    std::string request, status, body_part;
  } cases[] = {
      {"GET /debug/pprof/", "200", "profile"},
      {"GET /debug/pprof", "200", "profile"},
      {"GET /debug/pprof/cmdline", "200", "api_pprof_test"},
      {"GET /debug/pprof/symbol", "200", "num_symbols: 1"},
      {"HEAD /debug/pprof/symbol", "200", "Content-Length: 15"},
      {"GET /debug/pprof/trace", "501", ""},
      {"GET /debug/pprof/profile?seconds=abc", "400", "seconds"},
      {"GET /debug/pprof/profile?seconds=100000", "400", "seconds"},
      {"GET /elsewhere", "404", "404 page not found"},
  };
  for (const auto& c : cases) {
    std::string got = testsupport::AskLoopback(pport, c.request + " HTTP/1.0\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got.substr(0, 7), "HTTP/1.") << c.request << ": " << got;
    EXPECT_EQ(got.substr(9, 3), c.status) << c.request << ": " << got;
    EXPECT_NE(got.find(c.body_part), std::string::npos) << c.request << ": " << got;
  }

  // Stopping ends the profiling server too: its port closes.
  stop.request_stop();
  t.join();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; i++) {
    int fd = testsupport::DialLoopback(pport);
    closed = fd < 0;
    if (!closed) {
      ::close(fd);
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(closed);
}

TEST(PprofServer, BindFailureOnlyLogs) {
  auto held = runtime::PlainTcpListen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(held.ok());
  runtime::Logger log(runtime::Level::Off);
  std::stop_source ss;
  StartPprofServer(runtime::PlainTcpListen,
                   "127.0.0.1:" + std::to_string(runtime::LocalPort(held->get())), log,
                   ss.get_token());
  SUCCEED();
}

}  // namespace
}  // namespace flx::api
