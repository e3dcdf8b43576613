// The reverse-DNS tagger against a real dnsmasq and the service stand-in: what it posts for each
// of its option words is what dnsmasq serves, hostile names counted as none, and no address that
// the masker would change ever reaches the API; lookups a few at a time against dnsmasq and
// against a server that never answers (its time-outs counted, logged once).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "enrich/ipmask.h"
#include "enrich/tagger.h"
#include "record/batch.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/peer_harness.h"
#include "support/standin_proc.h"

namespace flx::enrich {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::TempDir;

constexpr const char* DNSMASQ = "/usr/sbin/dnsmasq";
const std::string EMAIL = "tagger@example.com";
const std::string TOKEN = "tagger-token";
const std::string LONG_LABEL(63, 'a');

// dnsmasq on loopback serving the test's PTR records; stopped by its pid.
class Dnsmasq {
 public:
  explicit Dnsmasq(const fs::path& dir, const std::vector<std::string>& moreRecords = {}) {
    port_ = testsupport::FreeUdpPort();
    std::vector<std::string> args = {
        DNSMASQ, "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
        "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
        "--pid-file=", "--ptr-record=1.2.0.192.in-addr.arpa,Host-A.Example.COM",
        // Hostile: a byte outside host names, and a name of 257 characters.
        "--ptr-record=2.2.0.192.in-addr.arpa,evil_name.example",
        "--ptr-record=3.2.0.192.in-addr.arpa," + LONG_LABEL + "." + LONG_LABEL + "." + LONG_LABEL +
            "." + LONG_LABEL + ".b",
        "--ptr-record=5.0.0.10.in-addr.arpa,inside.example.net",
        "--ptr-record=1.0.1.100.in-addr.arpa,public-a.example.com",
        "--ptr-record=1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa,"
        "v6.example.org"};
    // 192.0.2.9 and 100.1.0.2 have no record.
    for (const std::string& r : moreRecords) args.push_back("--ptr-record=" + r);
    pid_ = testsupport::Spawn(args, dir / "dnsmasq.log");
    up_ = pid_ > 0 && testsupport::WaitUdpBound(port_, std::chrono::seconds(10), pid_);
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testsupport::WaitExit(pid_, std::chrono::seconds(5));
    }
  }
  bool Up() const { return up_; }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool up_ = false;
};

uint32_t v4(const char* t) {
  in_addr a;
  inet_pton(AF_INET, t, &a);
  return ntohl(a.s_addr);
}

// Posts per column: address -> value, with the criteria checked on the way.
using Posted = std::map<std::string, std::map<std::string, std::string>>;

Posted posted(const testsupport::StandinProc& s, const std::string& device, bool deviceOnly,
              std::string* problems) {
  Posted out;
  for (const Json& r : s.Requests()) {
    if (r.value("endpoint", "") != "populators") continue;
    std::string path = r["path"];
    std::string column = path.substr(path.find("customdimensions/") + 17);
    column = column.substr(0, column.find('/'));
    if (!r.value("token_ok", false)) *problems += "token refused; ";
    const Json& b = r["body"];
    if (b.value("ttl_minutes", 0) != 2880 || !b.value("complete", false) ||
        b.value("replace_all", true))
      *problems += "batch flags " + b.dump() + "; ";
    for (const Json& u : b.value("upserts", Json::array())) {
      const Json& c = u["criteria"][0];
      std::string want = column == "c_src_dns_hostname" ? "src" : "dst";
      if (c.value("direction", "") != want) *problems += "direction " + c.dump() + "; ";
      if (deviceOnly != c.contains("device_name") ||
          (deviceOnly && c["device_name"] != Json::array({device})))
        *problems += "device " + c.dump() + "; ";
      out[column][c["addr"][0].get<std::string>()] = u["value"];
    }
  }
  return out;
}

TEST(TaggerPeer, PostsWhatDnsmasqServesForEachWord) {
  if (!testsupport::HaveProgram(DNSMASQ)) GTEST_SKIP() << "dnsmasq is not installed";
  TempDir dir("flx-tagger-peer");
  Dnsmasq dns(dir.path);
  ASSERT_TRUE(dns.Up());
  const std::string server = "127.0.0.1:" + std::to_string(dns.Port());

  const std::map<std::string, std::string> named = {{"192.0.2.1", "host-a.example.com"},
                                                    {"10.0.0.5", "inside.example.net"},
                                                    {"100.1.0.1", "public-a.example.com"},
                                                    {"2001:db8::1", "v6.example.org"}};
  const std::vector<std::string> unnamed = {"192.0.2.2", "192.0.2.3", "192.0.2.9", "100.1.0.2"};
  struct Case {
    const char* what;
    std::string words, myNetwork, maskFile;
    std::map<std::string, std::string> want;
  };
  auto all = named;
  for (const auto& a : unnamed) all[a] = a;
  const Case cases[] = {
      {"every address, unnamed ones as themselves", "", "", "", all},
      {"raw_off: names only", "raw_off:", "", "", named},
      // 192.0.2.0/24 and 10.0.0.0/8 are special-purpose ranges, 100.1.0.0/16 is not.
      {"internal: the private ranges and -my_network",
       "internal:",
       "100.1.0.1",
       "",
       {{"192.0.2.1", "host-a.example.com"},
        {"192.0.2.2", "192.0.2.2"},
        {"192.0.2.3", "192.0.2.3"},
        {"192.0.2.9", "192.0.2.9"},
        {"10.0.0.5", "inside.example.net"},
        {"100.1.0.1", "public-a.example.com"}}},
      {"dev_only: the device in every criterion", "dev_only:", "", "", all},
      {"with a masker: nothing it would change",
       "",
       "",
       "24,48\n192.0.2.0/24\n!192.0.2.1\n2001:db8::/32\n",
       {{"192.0.2.1", "host-a.example.com"},
        {"10.0.0.5", "inside.example.net"},
        {"100.1.0.1", "public-a.example.com"},
        {"100.1.0.2", "100.1.0.2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::StandinProc standin(FLX_STANDIN, "[]", EMAIL, TOKEN);
    ASSERT_TRUE(standin.Up());
    std::unique_ptr<Masker> masker;
    if (!c.maskFile.empty()) {
      std::ofstream(dir.path / "mask") << c.maskFile;
      auto m = Masker::NewMasker((dir.path / "mask").string(), nullptr, "");
      ASSERT_TRUE(m.ok()) << m.error().message();
      masker = std::move(m.value());
    }
    TaggerConfig cfg;
    cfg.apiRoot = standin.BaseURL();
    cfg.email = EMAIL;
    cfg.token = TOKEN;
    cfg.customizedResolver = c.words + server;
    cfg.deviceName = "edge-1";
    cfg.myNetwork = c.myNetwork;
    cfg.sendEvery = std::chrono::milliseconds(300);
    if (masker) cfg.hidden = [&](std::span<const uint8_t> a) { return masker->WouldChange(a); };
    metrics::Registry reg;
    cfg.registry = &reg;
    auto t = Tagger::New(cfg);
    ASSERT_TRUE(t.ok()) << t.error().message();

    record::BatchWriter w;
    const char* v4s[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3",
                         "192.0.2.9", "100.1.0.1", "100.1.0.2"};
    w.Begin(7);
    for (const char* a : v4s) {
      record::FLX r = w.Next();
      r.SetIpv4SrcAddr(v4(a));
      r.SetIpv4DstAddr(v4("192.0.2.1"));  // seen again: looked up once
    }
    record::FLX r6 = w.Next();
    std::vector<uint8_t> b6(16);
    inet_pton(AF_INET6, "2001:db8::1", b6.data());
    r6.SetIpv6SrcAddr(b6);
    r6.SetIpv6DstAddr(b6);
    t.value()->Set(w.Records());
    // The last address: once it is posted, every address before it has been handled.
    w.Begin(1);
    w.Next().SetIpv4SrcAddr(v4("10.0.0.5"));
    t.value()->Set(w.Records());

    std::string problems;
    Posted got;
    for (int i = 0; i < 300; i++) {
      problems.clear();
      got = posted(standin, "edge-1", c.words == "dev_only:", &problems);
      if (got["c_src_dns_hostname"].count("10.0.0.5") &&
          got["c_dst_dns_hostname"].count("10.0.0.5"))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    t.value().reset();
    // The two hostile names were counted (unless the masker kept them from being looked up).
    EXPECT_EQ(reg.FindMeter("flx.tagger.BadAnswers")->Count(), c.maskFile.empty() ? 2 : 0);
    EXPECT_EQ(reg.FindMeter("flx.tagger.DNSTimeouts")->Count(), 0);
    EXPECT_EQ(problems, "");
    EXPECT_EQ(got["c_src_dns_hostname"], c.want);
    EXPECT_EQ(got["c_dst_dns_hostname"], c.want);
    // The dimensions were made at start, with their display names, and the User-Agent of every
    // request is the API root.
    int dims = 0;
    for (const Json& r : standin.Requests()) {
      EXPECT_EQ(r.value("user_agent", ""), standin.BaseURL());
      if (r.value("endpoint", "") == "customdimension") {
        dims++;
        EXPECT_EQ(r["body"]["internal"], false);
      }
    }
    EXPECT_EQ(dims, 2);
  }
}

}  // namespace
}  // namespace flx::enrich

namespace flx::enrich {
namespace {

// What the stand-in's populator posts carried, in order: (column, status, addresses).
struct Post {
  std::string column;
  int status;
  std::vector<std::string> addrs;
};
std::vector<Post> posts(const testsupport::StandinProc& s) {
  std::vector<Post> out;
  for (const Json& r : s.Requests()) {
    if (r.value("endpoint", "") != "populators") continue;
    std::string path = r["path"];
    Post p{path.substr(path.find("customdimensions/") + 17), r.value("status", 0), {}};
    p.column = p.column.substr(0, p.column.find('/'));
    for (const Json& u : r["body"].value("upserts", Json::array()))
      p.addrs.push_back(u["criteria"][0]["addr"][0]);
    out.push_back(std::move(p));
  }
  return out;
}

std::unique_ptr<Tagger> startTagger(const testsupport::StandinProc& s,
                                    std::chrono::milliseconds forget, metrics::Registry* reg) {
  TaggerConfig cfg;
  cfg.apiRoot = s.BaseURL();
  cfg.email = EMAIL;
  cfg.token = TOKEN;
  cfg.customizedResolver = "127.0.0.1:9";  // nothing answers: every address as itself
  cfg.dnsTimeout = std::chrono::milliseconds(200);
  cfg.sendEvery = std::chrono::milliseconds(100);
  cfg.forgetEvery = forget;
  cfg.registry = reg;
  auto t = Tagger::New(cfg);
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? std::move(t.value()) : nullptr;
}

void offer(Tagger& t, const char* addr) {
  record::BatchWriter w;
  w.Begin(1);
  w.Next().SetIpv4SrcAddr(v4(addr));
  t.Set(w.Records());
}

int postedCount(const std::vector<Post>& ps, const std::string& addr, int status = 200) {
  int n = 0;
  for (const Post& p : ps)
    if (p.status == status)
      for (const std::string& a : p.addrs) n += a == addr;
  return n;
}

template <typename F>
bool waitFor(F f) {
  for (int i = 0; i < 200; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

TEST(TaggerPeer, AnAddressIsPostedOnceUntilTheForgetTickAndAFailedPostIsNotRetried) {
  {
    SCOPED_TRACE("a failed first post ends the task: the other column is not posted");
    testsupport::StandinProc standin(FLX_STANDIN, "[]", EMAIL, TOKEN, {"-status=populators=500:1"});
    ASSERT_TRUE(standin.Up());
    metrics::Registry reg;
    auto t = startTagger(standin, std::chrono::hours(1), &reg);
    ASSERT_TRUE(t);
    offer(*t, "192.0.2.1");
    ASSERT_TRUE(waitFor([&] { return postedCount(posts(standin), "192.0.2.1", 500) == 1; }));
    // Offered again, and then a new address: once the new one is posted in both columns, the
    // first was neither posted again nor retried.
    for (int i = 0; i < 5; i++) offer(*t, "192.0.2.1");
    offer(*t, "192.0.2.2");
    ASSERT_TRUE(waitFor([&] { return postedCount(posts(standin), "192.0.2.2") == 2; }));
    std::vector<Post> ps = posts(standin);
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[0].addrs, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(postedCount(ps, "192.0.2.1", 200), 0);
    EXPECT_NE(ps[1].column, ps[2].column);
  }
  {
    SCOPED_TRACE("the forget tick: posted again when it turns up again");
    testsupport::StandinProc standin(FLX_STANDIN, "[]", EMAIL, TOKEN);
    ASSERT_TRUE(standin.Up());
    metrics::Registry reg;
    auto t = startTagger(standin, std::chrono::milliseconds(600), &reg);
    ASSERT_TRUE(t);
    offer(*t, "192.0.2.3");
    ASSERT_TRUE(waitFor([&] { return postedCount(posts(standin), "192.0.2.3") >= 2; }));
    ASSERT_TRUE(waitFor([&] {
      offer(*t, "192.0.2.3");
      return postedCount(posts(standin), "192.0.2.3") >= 4;
    }));
    EXPECT_GE(reg.FindMeter("flx.tagger.Added")->Count(), 2);
  }
}

// Addresses are told apart by value: each posted once however often and in whichever form it
// comes (an IPv4-mapped IPv6 address is its IPv4 address; the all-zero addresses of both
// lengths are addresses too), also past the first thousand.
TEST(TaggerPeer, EachAddressIsPostedOnceWhateverItsForm) {
  testsupport::StandinProc standin(FLX_STANDIN, "[]", EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  metrics::Registry reg;
  auto t = startTagger(standin, std::chrono::hours(1), &reg);
  ASSERT_TRUE(t);
  constexpr uint32_t N = 1500;
  const uint32_t first = v4("198.18.0.1");
  auto mapped = [](uint32_t a) {
    std::vector<uint8_t> b(16);
    b[10] = b[11] = 0xff;
    for (int k = 0; k < 4; k++) b[12 + k] = uint8_t(a >> (24 - 8 * k));
    return b;
  };
  std::vector<uint8_t> v6(16), zero6(16);
  inet_pton(AF_INET6, "2001:db8::7", v6.data());
  for (int round = 0; round < 2; round++) {
    record::BatchWriter w;
    w.Begin(N + 4);
    for (uint32_t i = 0; i < N; i++) {
      record::FLX r = w.Next();
      r.SetIpv4SrcAddr(first + i);
      r.SetIpv4DstAddr(first + (i + 7) % N);
    }
    record::FLX r = w.Next();
    r.SetIpv6SrcAddr(mapped(first + 5));  // 198.18.0.6 again
    r.SetIpv6DstAddr(v6);
    r = w.Next();
    r.SetIpv6SrcAddr(zero6);      // "::"
    r.SetIpv6DstAddr(mapped(0));  // "0.0.0.0"
    r = w.Next();
    r.SetIpv6SrcAddr(v6);
    r.SetIpv6DstAddr(zero6);
    r = w.Next();
    r.SetIpv6SrcAddr(mapped(0));
    r.SetIpv4DstAddr(first + N - 1);
    t->Set(w.Records());
  }
  std::set<std::string> want;
  for (uint32_t i = 0; i < N; i++) {
    const uint32_t a = first + i;
    want.insert(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255));
  }
  want.insert({"2001:db8::7", "::", "0.0.0.0"});
  // Bounded: the lookups fail at once (nothing listens on the port), each round of 16 at most
  // a time-out of 200 ms.
  std::map<std::string, std::map<std::string, int>> count;
  for (int i = 0; i < 600; i++) {
    count.clear();
    for (const Post& p : posts(standin))
      for (const std::string& a : p.addrs) count[p.column][a]++;
    if (count["c_src_dns_hostname"].size() >= want.size() &&
        count["c_dst_dns_hostname"].size() >= want.size())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const char* column : {"c_src_dns_hostname", "c_dst_dns_hostname"}) {
    SCOPED_TRACE(column);
    std::set<std::string> got;
    for (const auto& [a, n] : count[column]) {
      got.insert(a);
      EXPECT_EQ(n, 1) << a;
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(reg.FindMeter("flx.tagger.Dropped")->Count(), 0);
}

}  // namespace
}  // namespace flx::enrich

namespace flx::enrich {
namespace {

// A UDP socket on loopback that reads every query and never answers; counts what it read.
class SilentServer {
 public:
  SilentServer() {
    fd_ = testsupport::BindLoopbackUdp(&port_);
    EXPECT_GE(fd_, 0);
    reader_ = std::thread([this] {
      char buf[512];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) == 1 && recv(fd_, buf, sizeof buf, 0) > 0) queries_++;
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread reader_;
};

void offerMany(Tagger& t, uint32_t first, uint32_t n) {
  record::BatchWriter w;
  w.Begin(n);
  for (uint32_t i = 0; i < n; i++) w.Next().SetIpv4SrcAddr(first + i);
  t.Set(w.Records());
}

size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TaggerConfig silentConfig(const testsupport::StandinProc& standin, const SilentServer& dns,
                          std::chrono::milliseconds timeout, metrics::Registry* reg,
                          runtime::Logger* log) {
  TaggerConfig cfg;
  cfg.apiRoot = standin.BaseURL();
  cfg.email = EMAIL;
  cfg.token = TOKEN;
  cfg.customizedResolver = dns.Addr();
  cfg.dnsTimeout = timeout;
  cfg.sendEvery = std::chrono::milliseconds(100);
  cfg.registry = reg;
  cfg.log = log;
  return cfg;
}

TEST(TaggerPeer, ASilentServerIsAskedAFewAtATimeItsTimeOutsCountedAndLoggedOnce) {
  testsupport::StandinProc standin(FLX_STANDIN, "[]", EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  {
    SCOPED_TRACE("lookups of a round run a few at a time, no more");
    SilentServer dns;
    metrics::Registry reg;
    auto t = Tagger::New(silentConfig(standin, dns, std::chrono::minutes(1), &reg, nullptr));
    ASSERT_TRUE(t.ok()) << t.error().message();
    offerMany(*t.value(), v4("198.51.100.1"), 40);
    // One after another, a minute each, the server would see one query here.
    ASSERT_TRUE(waitFor([&] { return dns.Queries() >= int(TAGGER_DNS_AT_ONCE); }))
        << dns.Queries() << " queries at once";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dns.Queries(), int(TAGGER_DNS_AT_ONCE));
    t.value().reset();  // ends the lookups in flight
  }
  {
    SCOPED_TRACE("every time-out counted, the silent server logged once, the round posted");
    testsupport::LogCapture cap;
    runtime::Logger log(runtime::Level::Info);
    SilentServer dns;
    metrics::Registry reg;
    auto t = Tagger::New(silentConfig(standin, dns, std::chrono::milliseconds(100), &reg, &log));
    ASSERT_TRUE(t.ok()) << t.error().message();
    offerMany(*t.value(), v4("203.0.113.1"), 40);
    ASSERT_TRUE(waitFor([&] {
      const std::vector<Post> ps = posts(standin);
      int both = 0;
      for (uint32_t i = 0; i < 40; i++) {
        const uint32_t a = v4("203.0.113.1") + i;
        both += postedCount(ps, AddrText(std::vector<uint8_t>{uint8_t(a >> 24), uint8_t(a >> 16),
                                                              uint8_t(a >> 8), uint8_t(a)})) == 2;
      }
      return both == 40;
    }));
    EXPECT_EQ(t.value()->DNSTimeoutCount(), 40);
    EXPECT_EQ(reg.FindMeter("flx.tagger.DNSTimeouts")->Count(), 40);
    EXPECT_EQ(dns.Queries(), 40);
    t.value().reset();
    const std::string text = cap.Text();
    EXPECT_EQ(countOf(text, "does not answer: no reply within 100ms"), 1u);
    EXPECT_EQ(countOf(text, "40 lookups of 40 addresses timed out"), 1u);
  }
}

// Many addresses of one round against dnsmasq, looked up a few at a time: every name as served,
// every address without a record as itself, and no time-out.
TEST(TaggerPeer, ManyLookupsAtOnceGetWhatDnsmasqServes) {
  if (!testsupport::HaveProgram(DNSMASQ)) GTEST_SKIP() << "dnsmasq is not installed";
  TempDir dir("flx-tagger-peer-many");
  std::vector<std::string> records;
  std::map<std::string, std::string> want;
  for (int i = 1; i <= 100; i++) {
    const std::string a = "198.18.0." + std::to_string(i);
    if (i % 2) {
      records.push_back(std::to_string(i) + ".0.18.198.in-addr.arpa,h" + std::to_string(i) +
                        ".example.net");
      want[a] = "h" + std::to_string(i) + ".example.net";
    } else {
      want[a] = a;
    }
  }
  Dnsmasq dns(dir.path, records);
  ASSERT_TRUE(dns.Up());
  testsupport::StandinProc standin(FLX_STANDIN, "[]", EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  TaggerConfig cfg;
  cfg.apiRoot = standin.BaseURL();
  cfg.email = EMAIL;
  cfg.token = TOKEN;
  cfg.customizedResolver = "127.0.0.1:" + std::to_string(dns.Port());
  cfg.sendEvery = std::chrono::milliseconds(100);
  metrics::Registry reg;
  cfg.registry = &reg;
  auto t = Tagger::New(cfg);
  ASSERT_TRUE(t.ok()) << t.error().message();
  offerMany(*t.value(), v4("198.18.0.1"), 100);
  std::string problems;
  Posted got;
  ASSERT_TRUE(waitFor([&] {
    problems.clear();
    got = posted(standin, "", false, &problems);
    return got["c_src_dns_hostname"].size() == 100 && got["c_dst_dns_hostname"].size() == 100;
  }));
  t.value().reset();
  EXPECT_EQ(problems, "");
  EXPECT_EQ(got["c_src_dns_hostname"], want);
  EXPECT_EQ(got["c_dst_dns_hostname"], want);
  EXPECT_EQ(reg.FindMeter("flx.tagger.DNSTimeouts")->Count(), 0);
}

}  // namespace
}  // namespace flx::enrich
