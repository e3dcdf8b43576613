// The RPKI cache's RTR server against real routers' RTR clients: rtrclient (an export, a
// connected client across a refresh), rpki-rov (validation against CheckValid), bird2 (RTR
// versions 1 and, with a server limited to it, 0) and stayrtr as a reference server fed the
// same file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "prefix/rpki.h"
#include "prefix/rpki_decode.h"

namespace flx::prefix::rpki {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have(const char* prog) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (access((std::string(dir) + prog).c_str(), X_OK) == 0) return true;
  return false;
}

#define NEED(prog) \
  if (!have(prog)) GTEST_SKIP() << prog << " is not installed (scripts/install-deps)"

// A child process with its standard input and output on pipes (standard error discarded).
class Proc {
 public:
  explicit Proc(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Proc() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  void Write(const std::string& s) { (void)!write(in_, s.data(), s.size()); }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The next line of output; false at its end or when none comes within `wait`.
  bool Line(std::string* line, std::chrono::milliseconds wait = 10s) {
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
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return false;
      buf_.append(b, size_t(n));
    }
  }
  // All output until the process ends (at most `wait`).
  std::vector<std::string> Rest(std::chrono::milliseconds wait = 20s) {
    std::vector<std::string> out;
    std::string l;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until &&
           Line(&l, std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())))
      out.push_back(l);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

std::string trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t\r") + 1);
  return s;
}

std::string roa(const std::string& prefix, int maxLen, const std::string& asn,
                const std::string& ta = "ripe") {
  return "{\"prefix\":\"" + prefix + "\",\"maxLength\":" + std::to_string(maxLen) + ",\"asn\":\"" +
         asn + "\",\"ta\":\"" + ta + "\"}";
}

std::string file(const std::vector<std::string>& roas) {
  std::string s =
      "{\"metadata\":{\"counts\":1,\"generated\":1700000000,\"valid\":1700003600,"
      "\"signature\":\"\",\"signatureDate\":\"\"},\"roas\":[";
  for (size_t i = 0; i < roas.size(); i++) s += (i ? "," : "") + roas[i];
  return s + "]}";
}

// Well-formed entries (one record twice), then entries the cache keeps out.
const std::vector<std::string> GOOD = {
    roa("10.0.0.0/8", 24, "AS100"),           roa("10.1.0.0/16", 16, "AS200"),
    roa("10.1.2.3/16", 16, "AS200", "x"),  // the same record again
    roa("192.0.2.0/24", 24, "AS0"),           roa("198.51.100.0/24", 24, "AS5"),
    roa("2001:db8::/32", 48, "AS4200000000"), roa("2001:db8:1::/48", 48, "AS300"),
};
std::vector<std::string> withBad(std::vector<std::string> v) {
  v.push_back(roa("198.51.100.0/25", 24, "AS5"));     // maxLength below the length
  v.push_back(roa("203.0.113.0/24", 24, "ASnope"));   // not a number
  v.push_back(roa("2001:db8:2::/48", 129, "AS300"));  // beyond 128
  return v;
}
const std::vector<std::string> FIRST = withBad(GOOD);
const std::vector<std::string> SECOND = {
    roa("10.0.0.0/8", 24, "AS100"),           roa("10.1.0.0/16", 16, "AS201"),
    roa("192.0.2.0/24", 24, "AS0"),           roa("198.51.100.0/24", 24, "AS5"),
    roa("2001:db8::/32", 48, "AS4200000000"), roa("2001:db8:5::/48", 64, "AS301"),
};

// "prefix,len,maxlen,asn" of each record (AS modulo 2^32, as rtrclient prints it signed).
std::set<std::string> recordsOf(const std::vector<std::string>& roas) {
  RoaSet set;
  EXPECT_TRUE(DecodeRoaFile(file(roas), set).ok());
  std::set<std::string> out;
  for (const auto& v : set.Records()) {
    char a[INET6_ADDRSTRLEN];
    inet_ntop(v.v6 ? AF_INET6 : AF_INET, v.addr.data(), a, sizeof a);
    out.insert(std::string(a) + "," + std::to_string(v.len) + "," + std::to_string(v.maxLen) + "," +
               std::to_string(v.asn));
  }
  return out;
}

std::string unsignedAs(const std::string& s) {
  long long v = std::stoll(s);
  return std::to_string(uint32_t(v));
}

// One full sync with rtrclient's export.
std::set<std::string> exportFrom(int port, bool expectOne = true) {
  Proc p({"rtrclient", "-e", "-t", "csvwithheader", "tcp", "127.0.0.1", std::to_string(port)});
  std::set<std::string> out;
  bool header = false;
  for (const auto& l : p.Rest()) {
    if (l.rfind("prefix,", 0) == 0) {
      header = true;
      continue;
    }
    if (!header || l.empty()) continue;
    std::stringstream ss(l);
    std::string f[4];
    for (auto& x : f) std::getline(ss, x, ',');
    out.insert(trim(f[0]) + "," + trim(f[1]) + "," + trim(f[2]) + "," + unsignedAs(trim(f[3])));
  }
  if (expectOne) {
    EXPECT_TRUE(header) << "no export from rtrclient";
  }
  return out;
}

struct Served {
  std::string dir, path;
  std::unique_ptr<Cache> cache;
  explicit Served(const std::vector<std::string>& roas, rtr::ServerOptions ro = {}) {
    char t[] = "/tmp/flx-rpki-peer-XXXXXX";
    dir = mkdtemp(t);
    path = dir + "/vrps.json";
    Write(roas);
    static runtime::Logger quiet(runtime::Level::Off);
    CacheOptions o;
    o.refreshTask = false;
    o.rtr = ro;
    auto c = NewCache(path, "", "127.0.0.1:0", quiet, "[rpki] ", o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) cache = std::move(c.value());
  }
  ~Served() { fs::remove_all(dir); }
  void Write(const std::vector<std::string>& roas) const {
    std::ofstream(path + ".tmp") << file(roas);
    fs::rename(path + ".tmp", path);
  }
  int Port() const { return cache->Server()->Port(); }
};

TEST(RtrPeer, RtrclientExportsExactlyTheDistinctRecords) {
  NEED("rtrclient");
  Served s(FIRST);
  ASSERT_TRUE(s.cache);
  EXPECT_EQ(exportFrom(s.Port()), recordsOf(FIRST));
}

TEST(RtrPeer, RpkiRovAgreesWithCheckValid) {
  NEED("rpki-rov");
  Served s(FIRST);
  ASSERT_TRUE(s.cache);
  struct Q {
    const char* addr;
    int len;
    uint32_t as;
  };
  const Q qs[] = {{"10.1.0.0", 16, 100},
                  {"10.1.0.0", 16, 300},
                  {"10.1.0.0", 16, 200},
                  {"10.1.0.0", 24, 200},
                  {"10.1.0.0", 25, 100},
                  {"11.0.0.0", 8, 100},
                  {"192.0.2.0", 24, 5},
                  {"198.51.100.0", 24, 5},
                  {"198.51.100.128", 25, 5},
                  {"198.51.100.0", 22, 5},
                  {"203.0.113.0", 24, 1},
                  {"2001:db8:1::", 48, 300},
                  {"2001:db8:1::", 48, 4200000000u},
                  {"2001:db8:1::", 56, 300},
                  {"2001:db9::", 32, 1}};
  // rpki-rov answers its input lines once it is in sync, one line each.
  Proc r({"rpki-rov", "127.0.0.1", std::to_string(s.Port())});
  for (const auto& q : qs)
    r.Write(std::string(q.addr) + " " + std::to_string(q.len) + " " + std::to_string(q.as) + "\n");
  std::vector<std::string> got;
  std::string l;
  while (got.size() < std::size(qs) && r.Line(&l, 10s))
    if (l.find('|') != std::string::npos) got.push_back(l);
  ASSERT_EQ(got.size(), std::size(qs));
  for (size_t i = 0; i < std::size(qs); i++) {
    std::vector<uint8_t> a(16);
    bool v4 = inet_pton(AF_INET, qs[i].addr, a.data()) == 1;
    if (v4)
      a.resize(4);
    else
      inet_pton(AF_INET6, qs[i].addr, a.data());
    RPKIStatus st = s.cache->CheckValid(a, qs[i].as, uint8_t(qs[i].len));
    // rpki-rov: 0 valid, 1 not found, 2 invalid.
    const char want = st == RPKI_VALID ? '0' : st == RPKI_UNKNOWN ? '1' : '2';
    EXPECT_EQ(got[i].back(), want) << got[i] << " against CheckValid " << st;
  }
}

TEST(RtrPeer, ConnectedRtrclientGetsExactlyTheDiff) {
  NEED("rtrclient");
  NEED("stdbuf");
  Served s(FIRST);
  ASSERT_TRUE(s.cache);
  Proc p({"stdbuf", "-oL", "rtrclient", "-p", "-s", "tcp", "127.0.0.1", std::to_string(s.Port())});
  auto change = [](const std::string& l) { return !l.empty() && (l[0] == '+' || l[0] == '-'); };
  auto norm = [](const std::string& l) {
    std::stringstream ss(l.substr(1));
    std::string prefix, len, dash, maxLen, as;
    ss >> prefix >> len >> dash >> maxLen >> as;
    return l.substr(0, 1) + prefix + "," + len + "," + maxLen + "," + unsignedAs(as);
  };
  std::multiset<std::string> initial;
  std::string l;
  const size_t n = recordsOf(FIRST).size();
  while (initial.size() < n && p.Line(&l))
    if (change(l)) initial.insert(norm(l));
  std::multiset<std::string> want;
  for (const auto& r : recordsOf(FIRST)) want.insert("+" + r);
  ASSERT_EQ(initial, want);
  // Connected: announced when rtrclient reports the session established.
  while (l.find("RTR_ESTABLISHED") == std::string::npos && p.Line(&l)) {
  }

  s.Write(SECOND);
  ASSERT_TRUE(s.cache->UpdateFile().ok());
  std::multiset<std::string> diff;
  for (const auto& r : recordsOf(SECOND))
    if (!recordsOf(FIRST).count(r)) diff.insert("+" + r);
  for (const auto& r : recordsOf(FIRST))
    if (!recordsOf(SECOND).count(r)) diff.insert("-" + r);
  // Then a third file, whose one change marks the end of the second's lines.
  std::multiset<std::string> got;
  while (got.size() < diff.size() && p.Line(&l))
    if (change(l)) got.insert(norm(l));
  EXPECT_EQ(got, diff);
  auto third = SECOND;
  third.push_back(roa("100.64.0.0/10", 10, "AS9"));
  s.Write(third);
  ASSERT_TRUE(s.cache->UpdateFile().ok());
  while (p.Line(&l) && !change(l)) {
  }
  EXPECT_EQ(norm(l), "+100.64.0.0,10,10,9");
}

// bird2 with one roa4 and one roa6 table fed by our server; its tables as "prefix,len,max,as".
std::set<std::string> birdTables(int port, const std::string& dir, int* version) {
  std::string conf = dir + "/bird.conf", sock = dir + "/bird.ctl";
  std::ofstream(conf) << "router id 10.0.0.1;\n"
                         "roa4 table r4;\nroa6 table r6;\n"
                         "protocol rpki rpki1 {\n  roa4 { table r4; };\n  roa6 { table r6; };\n"
                         "  remote 127.0.0.1 port "
                      << port << ";\n  retry keep 1;\n  refresh keep 30;\n}\n";
  Proc bird({"bird", "-f", "-c", conf, "-s", sock});
  std::set<std::string> out;
  // Polls birdc until the protocol is established (bounded).
  for (int i = 0; i < 100; i++) {
    Proc st({"birdc", "-s", sock, "show", "protocols", "all", "rpki1"});
    bool up = false;
    for (const auto& l : st.Rest(5s)) {
      if (l.find("Established") != std::string::npos && l.find("Status") != std::string::npos)
        up = true;
      if (l.find("Protocol version:") != std::string::npos)
        *version = std::stoi(l.substr(l.find(':') + 1));
    }
    if (up) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const char* t : {"r4", "r6"}) {
    Proc show({"birdc", "-s", sock, "show", "route", "table", t});
    for (const auto& l : show.Rest(5s)) {
      // "10.0.0.0/8-24 AS100   [rpki1 ...] * (100)"
      size_t slash = l.find('/'), dash = l.find('-'), as = l.find(" AS");
      if (slash == std::string::npos || dash == std::string::npos || as == std::string::npos ||
          l.find("rpki1") == std::string::npos)
        continue;
      out.insert(l.substr(0, slash) + "," + l.substr(slash + 1, dash - slash - 1) + "," +
                 l.substr(dash + 1, as - dash - 1) + "," +
                 l.substr(as + 3, l.find_first_of(" \t", as + 3) - as - 3));
    }
  }
  return out;
}

TEST(RtrPeer, BirdTablesEqualTheServedRecordsInVersionsOneAndZero) {
  NEED("bird");
  NEED("birdc");
  for (uint8_t maxVersion : {1, 0}) {
    rtr::ServerOptions ro;
    ro.maxVersion = maxVersion;
    Served s(FIRST, ro);
    ASSERT_TRUE(s.cache);
    int version = -1;
    EXPECT_EQ(birdTables(s.Port(), s.dir, &version), recordsOf(FIRST))
        << "version " << int(maxVersion);
    EXPECT_EQ(version, maxVersion);
  }
}

TEST(RtrPeer, StayrtrServesTheSameSetForTheSameFileAndChange) {
  NEED("stayrtr");
  NEED("rtrclient");
  Served s(GOOD);  // the reference takes only well-formed files
  ASSERT_TRUE(s.cache);
  // Free ports for the reference server and its metrics, on loopback only.
  auto freePort = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    close(fd);
    return int(ntohs(a.sin_port));
  };
  const int p = freePort(), m = freePort();
  Proc ref({"stayrtr", "-bind", "127.0.0.1:" + std::to_string(p), "-cache", s.path,
            "-checktime=false", "-refresh", "1", "-metrics.addr",
            "127.0.0.1:" + std::to_string(m)});
  // Waits for the reference to listen (bounded) before its export.
  for (int i = 0; i < 100; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(p));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) break;
    std::this_thread::sleep_for(100ms);
  }
  std::set<std::string> theirs = exportFrom(p);
  EXPECT_EQ(exportFrom(s.Port()), theirs);

  s.Write(SECOND);
  ASSERT_TRUE(s.cache->UpdateFile().ok());
  const std::set<std::string> ours = exportFrom(s.Port());
  EXPECT_EQ(ours, recordsOf(SECOND));
  for (int i = 0; i < 50 && theirs != ours; i++) {
    std::this_thread::sleep_for(200ms);
    theirs = exportFrom(p, false);
  }
  EXPECT_EQ(theirs, ours);
}

}  // namespace
}  // namespace flx::prefix::rpki
