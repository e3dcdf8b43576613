// The shipped binary in proxy mode with -rpki_cache and -rpki_bind: it serves the file's
// records to rtrclient, and an RTR address it cannot bind ends the start with exit code 10.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/loopback.h"
#include "support/peer_harness.h"
#include "support/standin_proc.h"

namespace {

using namespace std::chrono_literals;
namespace ts = flx::testsupport;

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "e2e-rpki-token";
constexpr const char* ROAS = R"({"roas":[
  {"prefix":"10.0.0.0/8","maxLength":24,"asn":"AS100","ta":"ripe"},
  {"prefix":"10.0.0.0/8","maxLength":24,"asn":"AS100","ta":"arin"},
  {"prefix":"2001:db8::/32","maxLength":48,"asn":"AS64500","ta":"ripe"},
  {"prefix":"192.0.2.0/24","maxLength":16,"asn":"AS5","ta":"ripe"}]})";

struct Proxy {
  ts::TempDir dir{"flx_rpki_e2e"};
  int port = ts::FreeLoopbackPorts(2);
  std::string id = "9:rpkie2e" + std::to_string(getpid()) + "x" + std::to_string(port) + ":3";
  pid_t pid = -1;
  Proxy(const ts::StandinProc& s, int rtrPort) {
    std::string roas = (dir.path / "vrps.json").string();
    std::ofstream(roas) << ROAS;
    pid = ts::Spawn(
        {FLX_CLIENT_BIN, "-api=" + s.BaseURL(), std::string("-api_email=") + EMAIL,
         "-client_id=" + id, "-port=" + std::to_string(port), "-metrics=none",
         "-servers=" + s.BaseURL(), "-tag_url=" + s.BaseURL(), "-stdout", "-rpki_cache=" + roas,
         "-rpki_local_cache=" + (dir.path / "local.cache").string(),
         "-rpki_bind=127.0.0.1:" + std::to_string(rtrPort)},
        dir.path / "out", {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN});
  }
  ~Proxy() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      ts::WaitExitCode(pid, 10s);
    }
    ::unlink(("/tmp/flxproxy_agent." + id + ".pid").c_str());
  }
  std::string Out() const {
    std::ifstream in(dir.path / "out");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(RpkiE2E, ProxyServesTheFileOverRtr) {
  if (!ts::HaveProgram("/usr/bin/rtrclient")) GTEST_SKIP() << "rtrclient is not installed";
  ts::StandinProc standin(FLX_STANDIN, R"({"devices": []})", EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  const int rtr = ts::FreeLoopbackPorts(1);
  Proxy p(standin, rtr);
  std::string out;
  // The RTR server is up once the proxy is (the bind and the first refresh come first).
  for (int i = 0; i < 300; i++) {
    if (ts::AskLoopback(p.port + 1, "status\n").rfind("GOOD\n", 0) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ts::TempDir d("flx_rpki_e2e_client");
  out = ts::Run(
      {"/usr/bin/rtrclient", "-e", "-t", "csvwithheader", "tcp", "127.0.0.1", std::to_string(rtr)},
      d.path);
  EXPECT_NE(out.find("10.0.0.0, 8, 24, 100"), std::string::npos) << out;
  EXPECT_NE(out.find("2001:db8::, 32, 48, 64500"), std::string::npos) << out;
  EXPECT_EQ(out.find("192.0.2.0"), std::string::npos) << out;  // maxLength below the length
  const std::string log = p.Out();
  EXPECT_NE(log.find("[rpki] RKPI server running listening for TCP connections on 127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("New update (2 uniques, 4 total prefixes)"), std::string::npos) << log;
  EXPECT_EQ(log.find("not part of this build"), std::string::npos) << log;
}

TEST(RpkiE2E, AnRtrAddressInUseEndsTheStartWithCode10) {
  ts::StandinProc standin(FLX_STANDIN, R"({"devices": []})", EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  Proxy p(standin, ntohs(a.sin_port));
  EXPECT_EQ(ts::WaitExitCode(p.pid, 30s), 10) << p.Out();
  p.pid = -1;
  EXPECT_NE(p.Out().find("Cannot start proxy: listen tcp 127.0.0.1:"), std::string::npos)
      << p.Out();
  close(fd);
}

}  // namespace
