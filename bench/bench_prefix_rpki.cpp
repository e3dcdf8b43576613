// The RPKI cache at the size of the published ROA set (600 000 records):
//   BM_DecodeAndBuild  the file decoded, de-duplicated and built into the ROA table (its size
//                      reported as table_MB);
//   BM_CheckValid      route-origin validation of random covered and uncovered prefixes;
//   BM_FullReset       one rtrclient's full sync from our RTR server and, beside it, from stayrtr
//                      serving the same file (wall time each; ratio = ours / stayrtr);
//   BM_FullResetRaw    the same full sync to a raw-socket router (the server's own share);
//   BM_Notify100       100 connected routers: a change, its Serial Notify and each router's
//                      incremental answer, until the last one has its End of Data.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "prefix/rpki.h"
#include "prefix/rpki_decode.h"

namespace {

using namespace flx::prefix;
constexpr size_t N = 600000;

struct Lcg {
  uint64_t s = 42;
  uint32_t Next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33);
  }
};

// A ROA file of about N records: five in six IPv4 (/12 to /24), the rest IPv6 (/29 to /48).
const std::string& roaFile() {
  static std::string doc = [] {
    Lcg r;
    std::string s =
        "{\"metadata\":{\"counts\":600000,\"generated\":1,\"valid\":2,\"signature\":"
        "\"\",\"signatureDate\":\"\"},\"roas\":[";
    char buf[160];
    for (size_t i = 0; i < N; i++) {
      int n;
      if (i % 6) {
        // Lengths as in the published set: mostly /24, then /22, /23, /20, /16 and the rest.
        static const int lens[20] = {24, 24, 24, 24, 24, 24, 24, 24, 24, 24,
                                     24, 23, 23, 22, 22, 22, 21, 20, 16, 19};
        int len = lens[r.Next() % 20];
        if (r.Next() % 100 == 0) len = 12 + int(r.Next() % 6);
        uint32_t a = r.Next() & (len ? ~0u << (32 - len) : 0);
        int maxLen = len + int(r.Next() % (25 - len));
        n = std::snprintf(buf, sizeof buf,
                          "%s{\"prefix\":\"%u.%u.%u.%u/%d\",\"maxLength\":%d,\"asn\":\"AS%u\","
                          "\"ta\":\"ripe\"}",
                          i ? "," : "", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len,
                          maxLen, 1 + r.Next() % 400000);
      } else {
        int len = 29 + int(r.Next() % 20);
        uint32_t w = r.Next() & 0x0fffffff;
        uint32_t x = (r.Next() & 0xffff) & (len >= 48 ? 0xffff : 0xffff << (48 - len));
        if (len < 32) w &= ~0u << (32 - len) | 0x20000000;
        n = std::snprintf(buf, sizeof buf,
                          "%s{\"prefix\":\"%x:%x:%x::/%d\",\"maxLength\":%d,\"asn\":\"AS%u\","
                          "\"ta\":\"arin\"}",
                          i ? "," : "", 0x2000 | (w >> 16), w & 0xffff, len > 32 ? x : 0, len,
                          len + int(r.Next() % (49 - len)), 1 + r.Next() % 400000);
      }
      s.append(buf, size_t(n));
    }
    return s + "]}";
  }();
  return doc;
}

std::string writeFile() {
  static std::string path = [] {
    std::string p = "/tmp/flx-bench-rpki-" + std::to_string(getpid()) + ".json";
    std::ofstream(p) << roaFile();
    return p;
  }();
  return path;
}

flx::runtime::Logger& quiet() {
  static flx::runtime::Logger l(flx::runtime::Level::Off);
  return l;
}

void BM_DecodeAndBuild(benchmark::State& st) {
  const std::string& doc = roaFile();
  size_t records = 0, treeBytes = 0;
  double decodeNs = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    rpki::RoaSet set;
    if (rpki::DecodeRoaFile(doc, set)) st.SkipWithError("decode failed");
    decodeNs +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    rpki::RoaTable table(set.Records());
    treeBytes = table.Bytes();
    records = set.Records().size();
    benchmark::DoNotOptimize(table);
  }
  st.counters["records"] = double(records);
  st.counters["table_MB"] = double(treeBytes) / 1e6;
  st.counters["file_MB"] = double(doc.size()) / 1e6;
  st.counters["decode_ms"] = decodeNs / 1e6 / double(st.iterations());
}
BENCHMARK(BM_DecodeAndBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

rpki::Cache& cache() {
  static std::unique_ptr<rpki::Cache> c = [] {
    rpki::CacheOptions o;
    o.refreshTask = false;
    auto made = rpki::NewCache(writeFile(), "", "", quiet(), "[rpki] ", o);
    if (!made.ok()) std::abort();
    return std::move(made.value());
  }();
  return *c;
}

void BM_CheckValid(benchmark::State& st) {
  rpki::Cache& c = cache();
  Lcg r;
  std::vector<std::array<uint8_t, 4>> addrs(1 << 16);
  std::vector<uint8_t> lens(addrs.size());
  std::vector<uint32_t> as(addrs.size());
  // Half the queries inside a published IPv4 prefix (with its length), half anywhere.
  rpki::RoaSet set;
  rpki::DecodeRoaFile(roaFile(), set).Ignore();  // the benchmark's own file decodes
  std::vector<rtr::Vrp> v4;
  for (const auto& v : set.Records())
    if (!v.v6) v4.push_back(v);
  for (size_t i = 0; i < addrs.size(); i++) {
    uint32_t a = r.Next();
    if (i % 2) {
      const rtr::Vrp& v = v4[r.Next() % v4.size()];
      addrs[i] = {v.addr[0], v.addr[1], v.addr[2], v.addr[3]};
      lens[i] = v.len;
      as[i] = r.Next() % 2 ? v.asn : 1 + r.Next() % 400000;
      continue;
    }
    addrs[i] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    lens[i] = uint8_t(16 + r.Next() % 9);
    as[i] = 1 + r.Next() % 400000;
  }
  size_t i = 0;
  uint64_t covered = 0;
  for (auto _ : st) {
    size_t k = i++ & (addrs.size() - 1);
    auto v = c.CheckValid(addrs[k], as[k], lens[k]);
    covered += v != rpki::RPKI_UNKNOWN;
    benchmark::DoNotOptimize(v);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
  st.counters["covered"] = double(covered) / double(st.iterations());
}
BENCHMARK(BM_CheckValid)->ThreadRange(1, 4);

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// Wall seconds of one `rtrclient -e` full sync; its exported line count in *lines.
double rtrclientSync(int port, size_t* lines) {
  std::string cmd = "timeout 60 rtrclient -e -t csv tcp 127.0.0.1 " + std::to_string(port) +
                    " 2>/dev/null | wc -l";
  auto t0 = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
  pclose(p);
  *lines = size_t(std::atol(buf));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FullReset(benchmark::State& st) {
  static std::unique_ptr<rpki::Cache> served = [] {
    rpki::CacheOptions o;
    o.refreshTask = false;
    auto made = rpki::NewCache(writeFile(), "", "127.0.0.1:0", quiet(), "[rpki] ", o);
    if (!made.ok()) std::abort();
    return std::move(made.value());
  }();
  const int ref = freePort(), metrics = freePort();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string b = "127.0.0.1:" + std::to_string(ref), m = "127.0.0.1:" + std::to_string(metrics);
    std::string cache = "-cache=" + writeFile();
    execlp("stayrtr", "stayrtr", "-bind", b.c_str(), cache.c_str(), "-checktime=false",
           "-metrics.addr", m.c_str(), nullptr);
    _exit(127);
  }
  // The reference is ready once it serves the whole set.
  size_t lines = 0;
  for (int i = 0; i < 60; i++) {
    if (rtrclientSync(ref, &lines) >= 0 && lines >= served->Records()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  double ours = 0, theirs = 0;
  size_t oursLines = 0, theirLines = 0;
  for (auto _ : st) {
    double a = rtrclientSync(served->Server()->Port(), &oursLines);
    double b = rtrclientSync(ref, &theirLines);
    ours += a;
    theirs += b;
    st.SetIterationTime(a);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  st.counters["ours_s"] = ours / double(st.iterations());
  st.counters["stayrtr_s"] = theirs / double(st.iterations());
  st.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  st.counters["records"] = double(oursLines);
  st.counters["stayrtr_records"] = double(theirLines);
}
BENCHMARK(BM_FullReset)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A minimal router: reset query, then waits for PDUs.
struct MiniRouter {
  int fd = -1;
  std::string buf;
  explicit MiniRouter(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~MiniRouter() { close(fd); }
  void Send(const std::string& s) { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until a PDU of `type` arrives (at most 10 s); its body after the header.
  bool Until(uint8_t type, std::string* body) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      while (buf.size() >= 8) {
        uint32_t len = uint32_t(uint8_t(buf[4])) << 24 | uint32_t(uint8_t(buf[5])) << 16 |
                       uint32_t(uint8_t(buf[6])) << 8 | uint8_t(buf[7]);
        if (buf.size() < len) break;
        uint8_t t = uint8_t(buf[1]);
        if (body) *body = buf.substr(8, len - 8);
        buf.erase(0, len);
        if (t == type) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char b[1 << 16];
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) return false;
      buf.append(b, size_t(n));
    }
  }
};

// The server's side of a full reset: one raw router's Reset Query to its End of Data.
void BM_FullResetRaw(benchmark::State& st) {
  rtr::ServerOptions so;
  auto s = rtr::Server::Listen("127.0.0.1:0", quiet(), "", so);
  if (!s.ok()) return st.SkipWithError("listen failed");
  rpki::RoaSet set;
  rpki::DecodeRoaFile(roaFile(), set).Ignore();  // the benchmark's own file decodes
  s.value()->SetVRPs(set.Records());
  for (auto _ : st) {
    MiniRouter r(s.value()->Port());
    auto t0 = std::chrono::steady_clock::now();
    r.Send(std::string{1, 2, 0, 0, 0, 0, 0, 8});
    if (!r.Until(7, nullptr)) return st.SkipWithError("no end of data");
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  st.counters["records"] = double(set.Records().size());
}
BENCHMARK(BM_FullResetRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Notify100(benchmark::State& st) {
  rtr::ServerOptions so;
  so.sessionId = 9;
  auto s = rtr::Server::Listen("127.0.0.1:0", quiet(), "", so);
  if (!s.ok()) return st.SkipWithError("listen failed");
  rtr::Server& srv = *s.value();
  rpki::RoaSet set;
  rpki::DecodeRoaFile(roaFile(), set).Ignore();  // the benchmark's own file decodes
  std::vector<rtr::Vrp> base = set.Records();
  srv.SetVRPs(base);
  std::vector<std::unique_ptr<MiniRouter>> routers;
  for (int i = 0; i < 100; i++) {
    auto r = std::make_unique<MiniRouter>(srv.Port());
    r->Send(std::string{1, 2, 0, 0, 0, 0, 0, 8});
    if (!r->Until(7, nullptr)) return st.SkipWithError("no full sync");
    routers.push_back(std::move(r));
  }
  uint32_t asn = 1;
  for (auto _ : st) {
    // A change of 1000 records.
    std::vector<rtr::Vrp> next = base;
    for (size_t i = 0; i < 1000; i++) next[i].asn = 4000000000u + asn;
    asn++;
    const uint32_t serial = srv.Serial();
    auto t0 = std::chrono::steady_clock::now();
    srv.SetVRPs(std::move(next));
    srv.NotifyClients();
    for (auto& r : routers) {
      if (!r->Until(0, nullptr)) return st.SkipWithError("no notify");
      std::string q{1, 1, 0, 9, 0, 0, 0, 12};
      for (int k = 3; k >= 0; k--) q.push_back(char(serial >> (8 * k)));
      r->Send(q);
    }
    for (auto& r : routers)
      if (!r->Until(7, nullptr)) return st.SkipWithError("no diff");
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  st.counters["routers"] = double(routers.size());
}
BENCHMARK(BM_Notify100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
