// The RPKI state of BGP routes against rtr-tools' rpki-rov: the route tables and rpki-rov, a
// router-side validator synchronised over RTR from the cache of the same ROA file, must agree on
// every route's origin validation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "enrich/bgp/bgp.h"
#include "prefix/rpki.h"

namespace flx::enrich::bgp {
namespace {

using namespace std::chrono_literals;

runtime::Logger& quiet() {
  static runtime::Logger l(runtime::Level::Off);
  return l;
}

bool have(const char* prog) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (access((std::string(dir) + prog).c_str(), X_OK) == 0) return true;
  return false;
}

// rpki-rov with its standard input and output on pipes (standard error discarded).
class Rov {
 public:
  explicit Rov(int port) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::string p = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("rpki-rov", "rpki-rov", "127.0.0.1", p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Rov() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  void Write(const std::string& s) { (void)!write(in_, s.data(), s.size()); }
  // The next output line; false at the end of output or when none comes within `wait`.
  bool Line(std::string* line, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return false;
      buf_.append(b, size_t(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

void feed(BGP& b, uint32_t as, const std::string& prefix) {
  std::string l = R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{"attribute":{"as-path":[)" +
                  std::to_string(as) + R"(]},"announce":{"ipv4 unicast":{"10.255.0.1":[")" +
                  prefix + R"("]}}}}}})";
  BGPAdvert a;
  ASSERT_TRUE(DecodeLine(l, a).ok()) << l;
  ASSERT_TRUE(UnmarshalIPs(a).ok()) << l;
  b.ApplyLine(a);
}

TEST(BGPRpkiPeer, RpkiRovAgreesWithRouteStates) {
  if (!have("rpki-rov")) GTEST_SKIP() << "rpki-rov (rtr-tools) is not installed";
  prefix::rpki::CacheOptions o;
  o.refreshTask = false;
  auto c = prefix::rpki::NewCache(std::string(FLX_TESTDATA) + "/bgp_roas.json", "", "127.0.0.1:0",
                                  quiet(), "[rpki] ", o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto& cache = *c.value();
  BGP b(quiet(), 1, &cache);

  // The routes of the route-state unit test; the state the table gives each, with its meaning
  // for the route's own origin (5 valid, 1 not found, everything else invalid: 6 and 7 are an
  // invalid route under a valid or an unknown covering one).
  struct Case {
    const char* addr;
    int len;
    uint32_t as;
    uint32_t state;
  };
  const Case cases[] = {
      {"10.0.0.0", 8, 100, 5},    {"10.1.0.0", 16, 100, 5},  {"10.1.2.0", 24, 100, 6},
      {"10.9.0.0", 16, 900, 5},   {"10.9.1.0", 24, 901, 6},  {"10.2.0.0", 16, 555, 6},
      {"192.0.2.0", 24, 7, 2},    {"203.0.113.0", 24, 7, 1}, {"198.51.0.0", 16, 301, 4},
      {"198.51.7.0", 24, 300, 3},
  };
  for (const auto& k : cases) feed(b, k.as, std::string(k.addr) + "/" + std::to_string(k.len));

  Rov r(cache.Server()->Port());
  for (const auto& k : cases) {
    r.Write(std::string(k.addr) + " " + std::to_string(k.len) + " " + std::to_string(k.as) + "\n");
  }
  // rpki-rov answers its input lines once in sync, one line each, in order.
  std::vector<std::string> got;
  std::string l;
  while (got.size() < std::size(cases) && r.Line(&l, 10s)) {
    if (l.find('|') != std::string::npos) got.push_back(l);
  }
  ASSERT_EQ(got.size(), std::size(cases)) << "rpki-rov did not answer every route";
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& k = cases[i];
    std::string prefix = std::string(k.addr) + "/" + std::to_string(k.len);
    uint32_t state = b.RouteRPKI(prefix);
    EXPECT_EQ(state, k.state) << prefix;
    // rpki-rov: 0 valid, 1 not found, 2 invalid.
    const char rov = state == 5 ? '0' : state == 1 ? '1' : '2';
    EXPECT_EQ(got[i].back(), rov) << prefix << " AS" << k.as << ": rpki-rov " << got[i]
                                  << ", route state " << state;
  }
}

}  // namespace
}  // namespace flx::enrich::bgp
