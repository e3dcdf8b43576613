// The traceroute: which ICMP messages answer a probe, the probe's bytes, and runs over a chain
// of network namespaces (client, two routers, server) compared with the system's traceroute in
// ICMP mode, in IPv4 and IPv6, with a router that sends no time-exceeded messages and with
// noise (other echo traffic, crafted errors for other identifiers) in the client's namespace.
#include "active/traceroute.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "active/active.h"
#include "runtime/strings.h"
#include "support.h"

namespace flx::active {
namespace {

using namespace std::chrono_literals;

Addr A(const char* t) {
  const std::string s = t;
  return *HostAddr(s.find(':') == std::string::npos ? s : "[" + s + "]:0");
}

// ---- which messages answer a probe ----

std::vector<uint8_t> v4Header(uint8_t proto, const char* src, const char* dst, size_t payload) {
  std::vector<uint8_t> h(20, 0);
  h[0] = 0x45;
  h[2] = uint8_t((20 + payload) >> 8), h[3] = uint8_t(20 + payload);
  h[8] = 64;
  h[9] = proto;
  inet_pton(AF_INET, src, &h[12]);
  inet_pton(AF_INET, dst, &h[16]);
  return h;
}

std::vector<uint8_t> v6Header(const char* src, const char* dst, size_t payload) {
  std::vector<uint8_t> h(40, 0);
  h[0] = 0x60;
  h[4] = uint8_t(payload >> 8), h[5] = uint8_t(payload);
  h[6] = IPPROTO_ICMPV6;
  h[7] = 64;
  inet_pton(AF_INET6, src, &h[8]);
  inet_pton(AF_INET6, dst, &h[24]);
  return h;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An ICMP error of a type quoting `quoted` (IPv4: with an IP header of its own in front).
std::vector<uint8_t> icmpError(bool v6, uint8_t type, const std::vector<uint8_t>& quoted,
                               const char* from, const char* to) {
  std::vector<uint8_t> m(8, 0);
  m[0] = type;
  m = cat(m, quoted);
  return v6 ? m : cat(v4Header(IPPROTO_ICMP, from, to, m.size()), m);
}

TEST(TraceMatch, OnlyTheProbesOwnReplyOrAnErrorQuotingItAnswers) {
  const uint16_t id = 0x1234, seq = 1;
  const char *d4 = "10.91.3.2", *me4 = "10.91.1.1", *r4 = "10.91.1.2";
  const char *d6 = "fd91:3::2", *me6 = "fd91:1::1", *r6 = "fd91:1::2";
  auto reply4 = [&](uint16_t i, uint16_t s) {
    auto m = createICMPEcho(8, i, s);
    m[0] = 0;
    return cat(v4Header(IPPROTO_ICMP, d4, me4, m.size()), m);
  };
  auto reply6 = [&](uint16_t i, uint16_t s) {
    auto m = createICMPEcho(128, i, s);
    m[0] = 129;
    return m;
  };
  auto probe4 = [&](uint16_t i, const char* to) {
    auto m = createICMPEcho(8, i, seq);
    return cat(v4Header(IPPROTO_ICMP, me4, to, m.size()), m);
  };
  auto probe6 = [&](uint16_t i, const char* to) {
    auto m = createICMPEcho(128, i, seq);
    return cat(v6Header(me6, to, m.size()), m);
  };
  struct Case {
    const char* name;
    bool v6;
    std::vector<uint8_t> msg;
    const char* from;
    ICMPMatch want;
  };
  const Case cases[] = {
      {"v4 echo reply of the probe", false, reply4(id, seq), d4, ICMPMatch::EchoReply},
      {"v4 echo reply of another id", false, reply4(id + 1, seq), d4, ICMPMatch::NotOurs},
      {"v4 echo reply of another seq", false, reply4(id, seq + 1), d4, ICMPMatch::NotOurs},
      {"v4 echo reply from another host", false, reply4(id, seq), r4, ICMPMatch::NotOurs},
      {"v4 own echo request seen on the socket", false, probe4(id, d4), me4, ICMPMatch::NotOurs},
      {"v4 time exceeded quoting the probe", false, icmpError(false, 11, probe4(id, d4), r4, me4),
       r4, ICMPMatch::Intermediate},
      {"v4 unreachable quoting the probe", false, icmpError(false, 3, probe4(id, d4), r4, me4), r4,
       ICMPMatch::Intermediate},
      {"v4 time exceeded quoting another id", false,
       icmpError(false, 11, probe4(id + 7, d4), r4, me4), r4, ICMPMatch::NotOurs},
      {"v4 time exceeded quoting a probe to another host", false,
       icmpError(false, 11, probe4(id, r4), r4, me4), r4, ICMPMatch::NotOurs},
      {"v4 redirect quoting the probe", false, icmpError(false, 5, probe4(id, d4), r4, me4), r4,
       ICMPMatch::NotOurs},
      {"v4 time exceeded cut inside the quote", false,
       [&] {
         auto m = icmpError(false, 11, probe4(id, d4), r4, me4);
         m.resize(m.size() - 8);
         return m;
       }(),
       r4, ICMPMatch::NotOurs},
      {"v4 header only", false, v4Header(IPPROTO_ICMP, d4, me4, 0), d4, ICMPMatch::NotOurs},
      {"v4 header length past the end", false,
       [&] {
         auto m = reply4(id, seq);
         m[0] = 0x4f;
         return m;
       }(),
       d4, ICMPMatch::NotOurs},
      {"v6 echo reply of the probe", true, reply6(id, seq), d6, ICMPMatch::EchoReply},
      {"v6 echo reply of another id", true, reply6(id ^ 0x100, seq), d6, ICMPMatch::NotOurs},
      {"v6 echo reply from another host", true, reply6(id, seq), r6, ICMPMatch::NotOurs},
      {"v6 own echo request", true, createICMPEcho(128, id, seq), me6, ICMPMatch::NotOurs},
      {"v6 time exceeded quoting the probe", true, icmpError(true, 3, probe6(id, d6), r6, me6), r6,
       ICMPMatch::Intermediate},
      {"v6 unreachable quoting the probe", true, icmpError(true, 1, probe6(id, d6), r6, me6), r6,
       ICMPMatch::Intermediate},
      {"v6 time exceeded quoting another id", true, icmpError(true, 3, probe6(id + 1, d6), r6, me6),
       r6, ICMPMatch::NotOurs},
      {"v6 time exceeded cut inside the quote", true,
       [&] {
         auto m = icmpError(true, 3, probe6(id, d6), r6, me6);
         m.resize(8 + 40 + 4);
         return m;
       }(),
       r6, ICMPMatch::NotOurs},
      {"v6 four bytes", true, {129, 0, 0, 0}, d6, ICMPMatch::NotOurs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchICMP(c.v6, c.msg.data(), c.msg.size(), A(c.from), A(c.v6 ? d6 : d4), id, seq),
              c.want);
  }
}

TEST(TraceMatch, TheProbeIsAnEchoRequestWithTheDataAndAValidChecksum) {
  auto m = createICMPEcho(8, 0xbeef, 1);
  ASSERT_EQ(m.size(), 12u);
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[1], 0);
  EXPECT_EQ(m[4] << 8 | m[5], 0xbeef);
  EXPECT_EQ(m[6] << 8 | m[7], 1);
  EXPECT_EQ(std::string(m.begin() + 8, m.end()), "TABS");
  uint32_t sum = 0;
  for (size_t i = 0; i < m.size(); i += 2) sum += uint32_t(m[i] << 8 | m[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);
  auto m6 = createICMPEcho(128, 7, 1);
  EXPECT_EQ(m6[0], 128);
  EXPECT_EQ(m6[2] | m6[3], 0);  // left for the kernel
}

// ---- without the privilege for raw sockets ----

// Drops CAP_NET_RAW from this thread's effective set (threads it starts inherit that).
bool DropNetRaw() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2] = {};
  if (syscall(SYS_capget, &h, d) != 0) return false;
  d[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  return syscall(SYS_capset, &h, d) == 0;
}

TEST(TracePrivilege, FailedRunsAreCountedUnderOneLineAndTheEngineRunsOn) {
  test::LogCapture cap;
  RecordQueue q(16);
  std::unique_ptr<Active> e;
  bool dropped = false;
  std::thread([&] {
    // The engine's threads are started from here, without the privilege.
    dropped = DropNetRaw();
    if (!dropped) return;
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe >= 0) {
      close(probe);
      dropped = false;
      return;
    }
    ActiveClientArgs a;
    a.protocol = "icmp";
    a.servers = "127.0.0.1:5201,[::1]:5201";
    a.records = &q;
    a.columns = flow::NewCustomColumn(test::Dictionary());
    a.bounds.traceInterval = 20ms;
    static runtime::Logger log(runtime::Level::Info);
    auto r = NewActiveClient(a, log, "trace ");
    if (r.ok()) e = std::move(r.value());
  }).join();
  if (!dropped) GTEST_SKIP() << "raw sockets stay open to this process whatever it drops";
  ASSERT_TRUE(e);
  // Many failed runs of both servers, still going: the engine neither stopped nor crashed.
  ASSERT_TRUE(test::Eventually([&] { return e->traceCounters.failedRuns.load() >= 10; }));
  EXPECT_TRUE(cap.Wait("Traceroute over IPv6 needs the privilege"));
  const std::string text = cap.Text();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("Traceroute over IPv4 needs the privilege for raw ICMP sockets"), 1u) << text;
  EXPECT_EQ(count("Traceroute over IPv6 needs the privilege for raw ICMP sockets"), 1u) << text;
  EXPECT_EQ(count("Could not do traceroute"), 0u) << text;
  EXPECT_EQ(e->NumClients(), 2);
  EXPECT_FALSE(q.PopFor(0ms));
  e->Close();
  EXPECT_EQ(e->NumClients(), 0);
}

// ---- the namespace chain ----

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  pclose(f);
  return out;
}

// The answering addresses of `traceroute -n` output, in order ("*" hops left out).
std::vector<std::string> Answered(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string num, addr;
    if (l >> num >> addr && addr != "*") out.push_back(addr);
  }
  return out;
}

class Chain {
 public:
  explicit Chain(bool drop) : prefix_("ft" + std::to_string(getpid() % 100000)) {
    Shell(std::string(FLX_TRACE_NETNS) + " down " + prefix_ + " 2>&1");
    why_ = Shell(std::string(FLX_TRACE_NETNS) + " up " + prefix_ + (drop ? " drop" : "") +
                 " 2>&1; echo rc=$?");
    ok_ = why_.size() >= 5 && why_.substr(why_.size() - 5) == "rc=0\n";
  }
  ~Chain() { Shell(std::string(FLX_TRACE_NETNS) + " down " + prefix_ + " 2>&1"); }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  std::string ns(const char* n) const { return prefix_ + n; }
  std::string clientIf() const { return prefix_ + "cr1"; }

 private:
  std::string prefix_, why_;
  bool ok_ = false;
};

// Runs fn with this thread (and the threads it starts) in the namespace; false when it cannot.
bool InNetns(const std::string& name, const std::function<void()>& fn) {
  int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = self >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
  if (ok) fn();
  if (ok) setns(self, CLONE_NEWNET);
  if (self >= 0) close(self);
  if (there >= 0) close(there);
  return ok;
}

// Answered hops of try 0 of our client's traceroute, ordered by their ordinal.
std::vector<std::string> AgentHops(const std::string& server, const std::string& host, size_t want,
                                   TraceCounters* seen) {
  RecordQueue q(256);
  ActiveClientArgs a;
  a.protocol = "icmp";
  a.servers = server;
  a.records = &q;
  a.columns = flow::NewCustomColumn(test::Dictionary());
  a.bounds.traceTimeout = 1000ms;
  a.bounds.traceTries = 1;
  a.bounds.traceMaxTTL = 6;
  a.bounds.traceInterval = 3600s;
  a.bounds.traceReverseLookup = false;
  static runtime::Logger log(runtime::Level::Info);
  auto e = NewActiveClient(a, log, "trace ");
  if (!e.ok()) return {};
  auto recs = test::Collect(
      q, want, [](const test::Rec& r) { return r.num.count("INT00") && r.num.at("INT00") == 3; });
  std::vector<std::string> hops(recs.size());
  for (auto& r : recs) {
    EXPECT_EQ(r.num["INT04"], recs.size());
    EXPECT_EQ(r.num["INT64_04"], 0u);
    EXPECT_EQ(r.num["APP_PROTOCOL"], 8u);
    EXPECT_EQ(r.protocol, 1u);
    EXPECT_EQ(r.inBytes, 1u);
    EXPECT_EQ(r.text["STR00"], host);
    EXPECT_EQ(r.text.count("STR01"), 0u);  // no reverse lookup
    const size_t k = r.num["INT05"];
    if (k >= 1 && k <= hops.size()) hops[k - 1] = r.dst;
  }
  if (seen) seen->notAnswers = e.value()->traceCounters.notAnswers.load();
  e.value()->Close();
  return hops;
}

// Echo requests with other identifiers to every node and ICMP errors quoting them, sent from
// the client's namespace until stopped.
void Noise(bool v6, std::atomic<bool>& stop) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW, v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
  if (fd < 0) return;
  const char* targets4[] = {"10.91.3.2", "10.91.2.2", "10.91.1.2", "10.91.1.1"};
  const char* targets6[] = {"fd91:3::2", "fd91:2::2", "fd91:1::2", "fd91:1::1"};
  uint16_t id = 40000;
  while (!stop.load()) {
    for (int i = 0; i < 4; i++) {
      sockaddr_storage ss{};
      socklen_t len;
      if (v6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        s->sin6_family = AF_INET6;
        inet_pton(AF_INET6, targets6[i], &s->sin6_addr);
        len = sizeof *s;
      } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        inet_pton(AF_INET, targets4[i], &s->sin_addr);
        len = sizeof *s;
      }
      auto m = createICMPEcho(v6 ? 128 : 8, id++, 1);
      sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      // A crafted time-exceeded to ourselves, quoting an echo request to the server.
      if (i == 3) {
        std::vector<uint8_t> q = v6 ? v6Header("fd91:1::1", "fd91:3::2", 12)
                                    : v4Header(IPPROTO_ICMP, "10.91.1.1", "10.91.3.2", 12);
        q = cat(q, createICMPEcho(v6 ? 128 : 8, id++, 1));
        std::vector<uint8_t> te(8, 0);
        te[0] = v6 ? 3 : 11;
        te = cat(te, q);
        sendto(fd, te.data(), te.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  close(fd);
}

struct ChainCase {
  const char* name;
  bool v6, drop;
};
// ctest lists a case by its name, not by its bytes (which hold pointers).
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class TraceChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(TraceChain, HopsAreThoseOfTheSystemsTracerouteInIcmpMode) {
  const ChainCase c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "the namespace chain needs root";
  Chain chain(c.drop);
  if (!chain.ok()) GTEST_SKIP() << "the kernel refuses the namespace chain: " << chain.why();
  const std::string dst = c.v6 ? "fd91:3::2" : "10.91.3.2";
  const std::string sys = Shell("timeout 60 ip netns exec " + chain.ns("c") + " traceroute " +
                                (c.v6 ? "-6 " : "") + "-I -n -q 1 -w 1 -m 6 " + dst + " 2>&1");
  const std::vector<std::string> want = Answered(sys);
  ASSERT_FALSE(want.empty()) << sys;
  ASSERT_EQ(want.back(), dst) << sys;
  ASSERT_EQ(want.size(), c.drop ? 2u : 3u) << sys;

  // The probes as they leave the client: captured unless this case sends noise.
  const std::string pcap = "/tmp/flx-trace-" + std::to_string(getpid()) + ".pcap";
  pid_t shark = -1;
  if (!c.drop) {
    unlink(pcap.c_str());
    const std::string err = pcap + ".err";
    shark = fork();
    if (shark == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(e, 2);
      execlp("ip", "ip", "netns", "exec", chain.ns("c").c_str(), "tshark", "-q", "-i",
             chain.clientIf().c_str(), "-w", pcap.c_str(), "-f", c.v6 ? "icmp6" : "icmp", nullptr);
      _exit(127);
    }
    ASSERT_TRUE(test::Eventually(
        [&] { return testsupport::Slurp(err).find("Capture started") != std::string::npos; }, 20s))
        << testsupport::Slurp(err);
    unlink(err.c_str());
  }
  std::atomic<bool> stopNoise{false};
  std::thread noise;
  TraceCounters seen;
  std::vector<std::string> got;
  test::LogCapture cap;
  const std::string server = c.v6 ? "[" + dst + "]:5201" : dst + ":5201";
  ASSERT_TRUE(InNetns(chain.ns("c"), [&] {
    if (c.drop) noise = std::thread([&] { Noise(c.v6, stopNoise); });
    got = AgentHops(server, dst, want.size(), &seen);
    stopNoise = true;
    if (noise.joinable()) noise.join();
  }));
  EXPECT_EQ(got, want) << sys;
  if (c.drop) EXPECT_GT(seen.notAnswers.load(), 0u) << "the noise never reached the run";
  // A hop that went unanswered (the dropped time-exceeded) is a time-out, not a fault.
  EXPECT_EQ(cap.Text().find("Bad Hop"), std::string::npos);

  if (shark > 0) {
    const std::string fields =
        c.v6 ? "-e icmpv6.type -e icmpv6.code -e icmpv6.echo.identifier "
               "-e icmpv6.echo.sequence_number -e data.data -e icmpv6.checksum.status"
             : "-e icmp.type -e icmp.code -e icmp.ident -e icmp.seq -e data.data "
               "-e icmp.checksum.status";
    // What the client sent: every frame but the answers (whose quotes hold the probes too).
    // Neighbour discovery (types from 130) is left out too.
    const std::string filter =
        c.v6 ? "!(icmpv6.type == 129 || icmpv6.type == 1 || icmpv6.type == 3 || icmpv6.type >= 130)"
             : "!(icmp.type == 0 || icmp.type == 3 || icmp.type == 11)";
    const std::string read = "tshark -r " + pcap + " -Y '" + filter + "' -T fields " + fields +
                             " -E occurrence=f -E separator=';' 2>/dev/null";
    // The capture reaches its file a little later than the wire: wait for the probes there.
    test::Eventually(
        [&] {
          const std::string t = Shell(read);
          return size_t(std::count(t.begin(), t.end(), '\n')) >= want.size();
        },
        15s);
    kill(shark, SIGINT);
    int st;
    waitpid(shark, &st, 0);
    const std::string out = Shell(read);
    std::istringstream in(out);
    std::string line;
    int probes = 0;
    std::set<std::string> ids;
    while (std::getline(in, line)) {
      SCOPED_TRACE(line);
      std::vector<std::string> f = runtime::SplitAll(line, ";");
      ASSERT_EQ(f.size(), 6u);
      EXPECT_EQ(f[0], c.v6 ? "128" : "8");
      EXPECT_EQ(f[1], "0");
      EXPECT_NE(f[2], "");
      ids.insert(f[2]);
      EXPECT_EQ(f[3], "1");
      EXPECT_EQ(f[4], "54414253");  // "TABS"
      EXPECT_EQ(f[5], "1");         // good
      probes++;
    }
    // One probe per TTL up to the server's.
    EXPECT_EQ(probes, int(want.size())) << out << Shell("tshark -r " + pcap + " 2>&1");
    unlink(pcap.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(, TraceChain,
                         ::testing::Values(ChainCase{"IPv4", false, false},
                                           ChainCase{"IPv6", true, false},
                                           ChainCase{"IPv4DropsTimeExceeded", false, true},
                                           ChainCase{"IPv6DropsTimeExceeded", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace flx::active
