// Dial-out telemetry through the proxy's relay and one child: a device (127.0.0.9) pushes Junos
// port messages of 10 interfaces to the proxy's ST UDP socket at a fixed rate; the proxy relays
// each to the device's child, whose receiver turns every interface into a record posted to the
// stand-in's flow server. Prints the messages sent, the records that reached the flow server,
// the messages per second delivered, the loss, the child's "ST chan full" lines and the child's
// CPU-seconds.
//
//   bench_dialout_relay [RATE=20000] [SECONDS=5]
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "proxy/children_e2e_util.h"
#include "support/loopback.h"
#include "support/peer_harness.h"
#include "support/process.h"
#include "support/standin_proc.h"
#include "telemetry/dialout_support.h"

using namespace flx::proxy::e2e;
namespace stt = flx::telemetry::st::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* EMAIL = "bench@example.com";
constexpr const char* TOKEN = "bench-dialout-token";
constexpr size_t IFCS = 10;

// Records the flow server took (the stand-in's request log).
int64_t recordsPosted(const ts::StandinProc& s) {
  int64_t n = 0;
  for (const Json& q : s.Requests()) {
    if (q.value("endpoint", "") == "flx") n += q.value("records", int64_t(0));
  }
  return n;
}

double cpuSeconds(int pid) {
  std::string st = ts::Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t p = st.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(st.substr(p + 2));
  std::string f;
  long long ut = 0, stt = 0;
  for (int i = 3; i <= 15 && in >> f; i++) {
    if (i == 14) ut = std::atoll(f.c_str());
    if (i == 15) stt = std::atoll(f.c_str());
  }
  return double(ut + stt) / double(sysconf(_SC_CLK_TCK));
}

std::string message(uint64_t k) {
  std::vector<stt::PortIfc> ifcs;
  for (size_t i = 0; i < IFCS; i++) {
    stt::PortIfc p{"xe-0/0/" + std::to_string(i), uint32_t(500 + i), {}, "uplink", 10000};
    p.raw = stt::Ramp(k * 1000 + i);
    ifcs.push_back(std::move(p));
  }
  return stt::JunosPort("10.1.1.1", ifcs);
}

// Datagrams the kernel dropped at the UDP sockets bound to one of the ports [from, to].
int64_t udpDrops(int from, int to) {
  std::istringstream in(ts::Slurp("/proc/net/udp"));
  std::string line;
  std::getline(in, line);
  int64_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, rem, st, q, tr, rt, uid, to2, inode, ref, ptr, drops;
    f >> sl >> local >> rem >> st >> q >> tr >> rt >> uid >> to2 >> inode >> ref >> ptr >> drops;
    size_t c = local.find(':');
    if (c == std::string::npos) continue;
    int port = int(std::strtol(local.substr(c + 1).c_str(), nullptr, 16));
    if (port >= from && port <= to) n += std::atoll(drops.c_str());
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  Device dev{700000 + getpid() % 100000,
             "stbench" + std::to_string(getpid()),
             "127.0.0.9",
             "netflow.v9",
             "v9",
             10000000};
  Json list = DevicesJson({dev});
  std::string cols = "APP_PROTOCOL=1,INT00=100,INT01=101";
  for (int i = 0; i <= 9; i++)
    cols += ",INT64_0" + std::to_string(i) + "=" + std::to_string(200 + i);
  list[0]["custom_columns"] = cols;
  list[0]["max_big_flow_rate"] = 10000000;
  ts::TempDir work("flx_dialout_relay_bench");
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", list}}.dump(), EMAIL, TOKEN);
  if (!standin.Up()) return std::fprintf(stderr, "stand-in did not start\n"), 1;
  const int port = ts::FreeLoopbackPort(SOCK_DGRAM), stUdp = ts::FreeLoopbackPort(SOCK_DGRAM);
  const int childBase = ts::FreeLoopbackPorts(4);
  const std::string cid = "9:benchdialout" + std::to_string(getpid()) + ":3";
  pid_t px = ts::Spawn(
      {FLX_CLIENT_BIN, "-api=" + standin.BaseURL(), std::string("-api_email=") + EMAIL,
       "-client_id=" + cid, "-port=" + std::to_string(port),
       "-base_port=" + std::to_string(childBase), "-metrics=none", "-servers=" + standin.BaseURL(),
       "-healthcheck=off", "-st_udp_bind=127.0.0.1:" + std::to_string(stUdp),
       "-st_dialout_listener=junos", "-rcvbuf_size=8388608",
       "-bootstrap_devices=" + std::to_string(dev.id)},
      work.path / "proxy.log", {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN});
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, {dev}); }};

  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, dev.src.c_str(), &src.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(uint16_t(stUdp));
  if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return 1;
  auto send = [&](uint64_t k) {
    std::string m = message(k);
    ::sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  };
  // Warm-up: until the child's records reach the flow server.
  uint64_t k = 0;
  bool up = eventually(
      [&] {
        send(++k);
        return recordsPosted(standin) > 0;
      },
      1200);
  if (!up) return std::fprintf(stderr, "no records after the warm-up\n"), 1;
  // The warm-up's last records: until the count holds still for a second.
  int64_t before = recordsPosted(standin);
  for (int i = 0; i < 30; i++) {
    std::this_thread::sleep_for(1s);
    const int64_t now = recordsPosted(standin);
    if (now == before) break;
    before = now;
  }
  const int childPid = std::atoi(ts::Slurp("/tmp/flxclient." + dev.ClientId() + ".pid").c_str());
  const double cpu0 = childPid > 0 ? cpuSeconds(childPid) : 0;

  // The messages, prebuilt, sent in slices of 1 ms.
  const uint64_t total = uint64_t(rate) * uint64_t(seconds);
  std::vector<std::string> msgs;
  for (uint64_t i = 0; i < 256; i++) msgs.push_back(message(k + 1 + i));
  const auto start = Clock::now();
  for (uint64_t i = 0; i < total; i++) {
    const auto due = start + std::chrono::microseconds(i * 1000000 / uint64_t(rate));
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    // The counters fall back once a cycle (a delta of 0 then): the rate, not the values, counts.
    const std::string& m = msgs[i % msgs.size()];
    ::sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  }
  const double sendSecs = std::chrono::duration<double>(Clock::now() - start).count();
  // The last posts: until every record came, or nothing came for 10 s.
  int64_t got = 0, last = -1;
  auto quiet = Clock::now();
  while (Clock::now() - quiet < 10s) {
    got = recordsPosted(standin) - before;
    if (got >= int64_t(total * IFCS)) break;
    if (got != last) last = got, quiet = Clock::now();
    std::this_thread::sleep_for(200ms);
  }
  const double cpu = childPid > 0 ? cpuSeconds(childPid) - cpu0 : 0;
  const int64_t proxyDrops = udpDrops(stUdp, stUdp);
  const int64_t childDrops = udpDrops(childBase, childBase + 3);
  std::string log = ts::Slurp((work.path / "proxy.log").string());
  size_t full = 0;
  for (size_t p = log.find("ST chan full"); p != std::string::npos;
       p = log.find("ST chan full", p + 1))
    full++;
  const double delivered = double(got) / double(IFCS);
  std::printf("rate %d msg/s x %zu interfaces for %d s (sent in %.2f s)\n", rate, IFCS, seconds,
              sendSecs);
  std::printf("messages sent %llu, records %lld of %llu, delivered %.0f msg/s, loss %.3f%%\n",
              (unsigned long long)total, (long long)got, (unsigned long long)(total * IFCS),
              delivered / sendSecs, 100.0 * (1.0 - delivered / double(total)));
  std::printf("\"ST chan full\" lines %zu; child CPU %.2f s (%.0f records per CPU-second)\n", full,
              cpu, cpu > 0 ? double(got) / cpu : 0.0);
  std::printf("kernel drops: proxy's ST socket %lld, child's socket %lld\n", (long long)proxyDrops,
              (long long)childDrops);
  ::close(s);
  return 0;
}
