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

std::string get(int port, const std::string& target) {
  return testsupport::AskLoopback(port, "GET " + target + " HTTP/1.0\r\nHost: x\r\n\r\n");
}

TEST(PprofServer, RoutesBesideTheHealthPort) {
  // Learn a free port, then let the health port start the profiling server on it.
  auto probe = runtime::PlainTcpListen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(probe.ok());
  int pport = runtime::LocalPort(probe->get());
  probe->reset();

  runtime::Logger log(runtime::Level::Off);
  std::promise<int> health_port;
  std::jthread t([&](std::stop_token st) {
    runtime::HealthOptions opts;
    opts.startup_delay = runtime::Duration::zero();
    opts.stop = st;
    opts.pprof_bind_addr = "127.0.0.1:" + std::to_string(pport);
    opts.start_pprof = StartPprofServer;
    opts.on_listening = [&](const std::string& a) {
      health_port.set_value(std::stoi(a.substr(a.rfind(':') + 1)));
    };
    (void)runtime::Run("127.0.0.1:0", nullptr, nullptr, log, opts);
  });
  auto f = health_port.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  f.get();

  struct Case {
    std::string target, status, body_part;
  } cases[] = {
      {"/debug/pprof/", "200", "profile"},
      {"/debug/pprof/cmdline", "200", "api_pprof_test"},
      {"/debug/pprof/symbol", "200", "num_symbols: 1"},
      {"/debug/pprof/trace", "501", ""},
      {"/debug/pprof/profile?seconds=abc", "400", "seconds"},
      {"/debug/pprof/profile?seconds=100000", "400", "seconds"},
      {"/elsewhere", "404", ""},
  };
  for (const auto& c : cases) {
    std::string got = get(pport, c.target);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.0 " + c.status) << c.target << ": " << got;
    EXPECT_NE(got.find(c.body_part), std::string::npos) << c.target << ": " << got;
  }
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
