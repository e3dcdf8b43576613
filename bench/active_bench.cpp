// The throughput test's own figures, run by hand (bench/README.md):
//
//   active_bench tcp [SECONDS] [WRITE_SIZE]   our client and server against iperf3's, one TCP
//                                             stream on loopback: bytes/s and CPU s per GB
//   active_bench cap [SECONDS] RATE...        the client's speed cap: each report interval's
//                                             bytes against cap x interval
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "active/active.h"
#include "support/loopback.h"

using namespace flx::active;
using Clock = std::chrono::steady_clock;

namespace {

flx::runtime::Logger& Log() {
  static flx::runtime::Logger l(flx::runtime::Level::Warn);
  return l;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Pair {
  int port = flx::testsupport::FreeLoopbackPort(SOCK_STREAM);
  RecordQueue serverRecords{100000}, clientRecords{100000};
  std::unique_ptr<Active> server, client;
  Pair(double maxSpeed, int writeSize) {
    Bounds b;
    b.serverMaxSpeed = 0;  // the benchmark's server keeps no cap of its own
    server = NewActiveServer("127.0.0.1:" + std::to_string(port), 1, 50000, false, &serverRecords,
                             nullptr, Log(), "", b)
                 .value();
    ActiveClientArgs a;
    a.protocol = "tcp";
    a.servers = "127.0.0.1:" + std::to_string(port);
    a.maxSpeed = maxSpeed;
    a.passive = true;  // one direction, as iperf3's client sends to its server
    a.writeSize = writeSize;
    a.readSize = writeSize;
    a.traceroute = false;
    a.records = &clientRecords;
    client = NewActiveClient(a, Log(), "").value();
  }
  ~Pair() {
    client->Close();
    server->Close();
  }
};

void ours(int seconds, int writeSize) {
  const double cpu0 = cpuSeconds();
  uint64_t bytes = 0;
  {
    Pair p(0, writeSize);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      auto r = p.serverRecords.PopFor(std::chrono::milliseconds(100));
      if (r) bytes += r->InBytes();
    }
  }
  const double cpu = cpuSeconds() - cpu0;
  printf("ours    write %6d  %8.2f GB/s  %6.3f CPU s per GB (client and server)\n", writeSize,
         double(bytes) / seconds / 1e9, cpu / (double(bytes) / 1e9));
}

void iperf(int seconds, int writeSize) {
  const int port = flx::testsupport::FreeLoopbackPort(SOCK_STREAM);
  std::string srv = "iperf3 -s -1 -B 127.0.0.1 -p " + std::to_string(port) + " >/dev/null 2>&1 &";
  if (system(srv.c_str()) != 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string cmd = "iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " +
                    std::to_string(seconds) + " -l " + std::to_string(writeSize);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return;
  std::string out;
  char b[4096];
  for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) out.append(b, n);
  pclose(f);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) {
    printf("iperf3  failed: %s\n", out.substr(0, 200).c_str());
    return;
  }
  const double bytes = j["end"]["sum_received"]["bytes"].get<double>();
  const double secs = j["end"]["sum_received"]["seconds"].get<double>();
  const auto& cpu = j["end"]["cpu_utilization_percent"];
  const double cpuS =
      (cpu["host_total"].get<double>() + cpu["remote_total"].get<double>()) / 100 * secs;
  printf("iperf3  write %6d  %8.2f GB/s  %6.3f CPU s per GB (client and server)\n", writeSize,
         bytes / secs / 1e9, cpuS / (bytes / 1e9));
}

void cap(int seconds, double rate) {
  Pair p(rate, 50000);
  std::vector<std::pair<uint64_t, double>> reports;  // bytes, seconds since the previous
  auto last = Clock::time_point{};
  const auto end = Clock::now() + std::chrono::seconds(seconds + 1);
  while (Clock::now() < end) {
    auto r = p.clientRecords.PopFor(std::chrono::milliseconds(50));
    if (!r || r->OutPkts() == 0) continue;
    const auto now = Clock::now();
    if (last != Clock::time_point{})
      reports.push_back({r->OutBytes(), std::chrono::duration<double>(now - last).count()});
    last = now;
  }
  double worst = 0, worstNominal = 0;
  for (auto [bytes, secs] : reports) {
    worst = std::max(worst, std::abs(double(bytes) / (rate * secs) - 1));
    worstNominal = std::max(worstNominal, std::abs(double(bytes) / rate - 1));
  }
  printf(
      "cap %12.0f B/s  %2zu intervals  worst %5.2f %% of cap x interval (%5.2f %% of cap x 1 s)\n",
      rate, reports.size(), worst * 100, worstNominal * 100);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "tcp";
  if (mode == "tcp") {
    const int seconds = argc > 2 ? atoi(argv[2]) : 10;
    const int size = argc > 3 ? atoi(argv[3]) : 50000;
    ours(seconds, size);
    iperf(seconds, size);
    return 0;
  }
  if (mode == "cap") {
    const int seconds = argc > 2 ? atoi(argv[2]) : 6;
    std::vector<double> rates;
    for (int i = 3; i < argc; i++) rates.push_back(atof(argv[i]));
    if (rates.empty()) rates = {1e6, 1e7, 1e8, 1e9};
    for (double r : rates) cap(seconds, r);
    return 0;
  }
  fprintf(stderr, "usage: active_bench tcp [SECONDS] [WRITE_SIZE] | cap [SECONDS] [RATE...]\n");
  return 2;
}
