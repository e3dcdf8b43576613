// Black-box tests of the flxclient binary and of its test build with stand-in modes
// (flxclient_doubles). Every run talks only to a loopback API stand-in, uses FLX_TEST_FAST=1 for
// the entry's long waits, and is bounded in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;

std::string binDir() {
  const char* b = std::getenv("FLX_BINARY_DIR");
  return b ? b : FLX_BINARY_DIR;
}
std::string shipped() { return binDir() + "/cmd/flxclient/flxclient"; }
std::string doubles() { return binDir() + "/tests/e2e/flxclient_doubles"; }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Two neighbouring ports reserved for this test: the flow port and the health port above it.
int freePort() { return flx::testsupport::FreeLoopbackPorts(2); }

// The service's API on loopback: credential check, device by id, device list.
class ApiStandIn {
 public:
  ApiStandIn() {
    srv_.Get("/api/internal/urlHash", [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard lk(mu_);
      tokens_.push_back(rq.get_header_value("X-TW-Auth-API-Token"));
      rs.status = creds_status_;
      rs.set_content("{}", "application/json");
    });
    srv_.Get(R"(/api/internal/device/(\d+))",
             [this](const httplib::Request& rq, httplib::Response& rs) {
               std::lock_guard lk(mu_);
               tokens_.push_back(rq.get_header_value("X-TW-Auth-API-Token"));
               rs.status = device_status_;
               rs.set_content(R"({"device":{"id":")" + std::string(rq.matches[1]) +
                                  R"(","device_name":"dev","max_flow_rate":777,)"
                                  R"("max_big_flow_rate":55}})",
                              "application/json");
             });
    srv_.Get("/api/internal/devices", [this](const httplib::Request&, httplib::Response& rs) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lk(mu_);
        rs.set_content(devices_, "application/json");
        delay = devices_delay_;
      }
      std::this_thread::sleep_for(delay);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 200 && !srv_.is_running(); i++) std::this_thread::sleep_for(5ms);
  }
  ~ApiStandIn() {
    srv_.stop();
    th_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/internal"; }
  void SetCredsStatus(int s) {
    std::lock_guard lk(mu_);
    creds_status_ = s;
  }
  void SetDeviceStatus(int s) {
    std::lock_guard lk(mu_);
    device_status_ = s;
  }
  void SetDevices(std::string json) {
    std::lock_guard lk(mu_);
    devices_ = std::move(json);
  }
  // How long the device list takes to come.
  void SetDevicesDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    devices_delay_ = d;
  }
  std::vector<std::string> Tokens() {
    std::lock_guard lk(mu_);
    return tokens_;
  }

 private:
  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  std::mutex mu_;
  int creds_status_ = 200, device_status_ = 200;
  std::string devices_ = R"({"devices":[]})";
  std::chrono::milliseconds devices_delay_{0};
  std::vector<std::string> tokens_;
};

// One run of a binary with its output in files.
class Proc {
 public:
  Proc(const std::string& bin, std::vector<std::string> args,
       std::map<std::string, std::string> env) {
    char tmpl[] = "/tmp/flxe2e.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    out_ = dir_ + "/out";
    err_ = dir_ + "/err";
    env.emplace("FLX_TEST_FAST", "1");
    env.emplace("PATH", "/usr/bin:/bin");
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0), ::dup2(o, 1), ::dup2(e, 2);
      std::vector<std::string> store{bin};
      store.insert(store.end(), args.begin(), args.end());
      std::vector<char*> av;
      for (auto& s : store) av.push_back(s.data());
      av.push_back(nullptr);
      std::vector<std::string> es;
      for (auto& [k, v] : env) es.push_back(k + "=" + v);
      std::vector<char*> ev;
      for (auto& s : es) ev.push_back(s.data());
      ev.push_back(nullptr);
      ::execve(bin.c_str(), av.data(), ev.data());
      ::_exit(127);
    }
  }
  ~Proc() {
    if (!done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(out_.c_str());
    ::unlink(err_.c_str());
    ::rmdir(dir_.c_str());
  }
  pid_t pid() const { return pid_; }
  std::string Out() const { return slurp(out_); }
  std::string Err() const { return slurp(err_); }
  // Waits (bounded) until standard output holds text.
  bool WaitOut(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The exit status (wait(2) form), or -1 when the process did not end in time (then killed).
  int Wait(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        done_ = true;
        return st;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // The exit code, or -1 when it did not exit normally in time.
  int Code(std::chrono::milliseconds limit = 10s) {
    int st = Wait(limit);
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  std::string dir_, out_, err_;
};

// One exchange with a health port (bounded retries while it comes up).
std::string askHealth(int port, const std::string& line) {
  for (int tries = 0; tries < 300; tries++) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      std::this_thread::sleep_for(20ms);
      continue;
    }
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t w = ::send(s, line.data(), line.size(), MSG_NOSIGNAL);
    (void)w;
    std::string got;
    char buf[512];
    for (int i = 0; i < 100; i++) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    return got;
  }
  return "<no health port>";
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string uniqueId(const char* tag) {
  static int n = 0;
  return "9:e2e" + std::string(tag) + std::to_string(::getpid()) + "x" + std::to_string(n++) + ":3";
}

class Entry : public ::testing::Test {
 protected:
  std::vector<std::string> base(const std::string& cid) {
    return {"-api=" + api_.url(), "-api_email=e2e@example.com",
            "-api_token=tok-123", "-servers=http://127.0.0.1:1",
            "-metrics=none",      "-tag_url=" + api_.url() + "/company/1/device/3/tags",
            "-client_id=" + cid};
  }
  ApiStandIn api_;
};

TEST_F(Entry, UsageAndVersion) {
  {
    Proc r(shipped(), {"-nope"}, {});
    EXPECT_EQ(r.Code(), 2);
    EXPECT_EQ(
        r.Err().rfind("flag provided but not defined: -nope\nUsage of " + shipped() + ":\n", 0),
        0u);
  }
  {
    Proc r(shipped(), {"-h"}, {});
    EXPECT_EQ(r.Code(), 2);
    EXPECT_EQ(r.Err().rfind("Usage of ", 0), 0u);
    EXPECT_NE(r.Err().find("  -client_id string\n    \tClient ID (company_id:device_name:device_id)"
                           " (default \"100:default:110\")\n"),
              std::string::npos);
  }
  {
    Proc r(shipped(), {"-v", "-log_level=verbose"}, {});
    EXPECT_EQ(r.Code(), 0);
    EXPECT_TRUE(
        std::regex_match(r.Out(), std::regex("FLXAgent: [0-9a-f]{40} Built on .+ \\(.+\\) \n")))
        << r.Out();
  }
}

// The run book states how many flags `-h` lists: the number in its text is the count of flags
// the shipped binary prints.
TEST_F(Entry, RunBookStatesTheFlagCountUsagePrints) {
  const char* src = std::getenv("FLX_SOURCE_DIR");
  const std::string readme = slurp(std::string(src ? src : FLX_SOURCE_DIR) + "/README.md");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readme, m, std::regex(R"(`-h` lists all (\d+) flags)")))
      << "README.md no longer says how many flags -h lists";
  Proc r(shipped(), {"-h"}, {});
  ASSERT_EQ(r.Code(), 2);
  std::istringstream usage(r.Err());
  int flags = 0;
  for (std::string line; std::getline(usage, line);) {
    if (std::regex_search(line, std::regex("^  -[A-Za-z]"))) flags++;
  }
  EXPECT_GT(flags, 0) << r.Err();
  EXPECT_EQ(std::stoi(m[1]), flags) << "README.md: \"" << m[0] << "\"";
}

struct Refusal {
  std::string what;
  std::vector<std::string> extra;
  std::map<std::string, std::string> env;
  int creds_status, device_status;
  std::string message;  // the last line on standard output (a prefix when it ends in "...")
  bool logged;          // the message also appears as a Panic log line
};

TEST_F(Entry, StartUpRefusals) {
  const std::string api = api_.url();
  const Refusal cases[] = {
      {"unknown log level",
       {"-log_level=verbose"},
       {},
       200,
       200,
       "Unsupported log level: verbose",
       false},
      {"empty client id", {"-client_id="}, {}, 200, 200, "Invalid Client ID", true},
      {"client id with a slash",
       {"-client_id=1:a/../b:3"},
       {},
       200,
       200,
       "Invalid Client ID \"1:a/../b:3\": it must not contain \"/\", \"..\" or NUL",
       true},
      {"client id too long for a pid file name",
       {"-client_id=9:" + std::string(221, 'd') + ":3"},
       {},
       200,
       200,
       "Invalid Client ID: 225 bytes long, too long for a pid file name (at most 224)",
       true},
      {"no token",
       {"-api_token="},
       {},
       200,
       200,
       "-api_email and -api_token flags now required. You can also set a MORVEX_API_TOKEN env var",
       true},
      {"zero batch period",
       {"-dump=0"},
       {},
       200,
       200,
       "Invalid -dump 0: the batch period must be above 0 ms",
       true},
      {"no post workers",
       {"-num_http_send=0"},
       {},
       200,
       200,
       "Invalid -num_http_send 0: at least one post worker is needed",
       true},
      {"negative rate",
       {"-max=-1"},
       {},
       200,
       200,
       "Invalid -max -1: a flow-rate limit cannot be negative",
       true},
      {"negative port", {"-port=-5"}, {}, 200, 200, "Invalid -port -5: a port is 1 to 65535", true},
      {"port above the range",
       {"-port=65536"},
       {},
       200,
       200,
       "Invalid -port 65536: a port is 1 to 65535",
       true},
      {"no room for the health port",
       {"-port=65535"},
       {},
       200,
       200,
       "Invalid -port 65535: the health port (-port plus one) would be 65536; give a lower port "
       "or -healthcheck=off",
       true},
      {"a region that is no host name",
       {"-region=a.evil"},
       {},
       200,
       200,
       "Invalid region \"a.evil\": a region is made of letters, digits and \"-\"",
       true},
      {"credentials refused (401)",
       {},
       {},
       401,
       200,
       "Invalid API information " + api + ": e2e@example.com -> ...",
       true},
      {"credentials forbidden (403)",
       {},
       {},
       403,
       200,
       "Invalid API information " + api + ": e2e@example.com -> ...",
       true},
      {"credentials check passes only on 2xx (404 refused)",
       {},
       {},
       404,
       200,
       "Invalid API information " + api + ": e2e@example.com -> ...",
       true},
      {"two-field client id",
       {"-type=v9", "-client_id=1:a"},
       {},
       200,
       200,
       "Couldn't extract device id from 1:a",
       true},
      {"device lookup fails",
       {"-type=v9"},
       {},
       200,
       500,
       "Error validating info at " + api + ": ...",
       true},
      {"no device", {"-type=v9"}, {}, 200, 404, "Error validating info: (no device found)", true},
      {"a mask file that cannot be read",
       {"-type=v9", "-fg", "-mask_file=/tmp/flx-no-such-mask-file"},
       {},
       200,
       200,
       "Cannot start client: open /tmp/flx-no-such-mask-file: No such file or directory",
       true},
      {"a resolver option without a port",
       {"-type=v9", "-fg", "-sample_rate=1", "-dns=internal:10.0.0.53"},
       {},
       200,
       200,
       "Cannot start client: Cannot start the reverse-DNS tagger: Invalid local resolver (bad "
       "port): internal:10.0.0.53",
       true},
      {"a proxy given a mask file that cannot be read, which each of its children would refuse",
       {"-mask_file=/tmp/flx-no-such-mask-file"},
       {},
       200,
       200,
       "Cannot start proxy: open /tmp/flx-no-such-mask-file: No such file or directory",
       true},
      {"flow-server list with empty entries",
       {"-type=v9", "-fg", "-sample_rate=1", "-servers=http://127.0.0.1:1,,"},
       {},
       200,
       200,
       "Cannot connect client: invalid -servers \"http://127.0.0.1:1,,\": entry 2 of 3 is empty",
       true},
      {"empty flow-server list",
       {"-type=v9", "-fg", "-sample_rate=1", "-servers="},
       {},
       200,
       200,
       "Cannot connect client: invalid -servers \"\": entry 1 of 1 is empty",
       true},
      {"unknown flow type",
       {"-type=v10", "-fg", "-sample_rate=1"},
       {},
       200,
       200,
       "Cannot start client: Unknown flow type \"v10\": the flow types are "
       "v5|v9|ipfix|sflow|internal|mvflow|syslog|snmp_check",
       true},
      {"client refuses a zero sample rate",
       {"-type=v9", "-fg"},
       {},
       200,
       200,
       "Cannot start client: Invalid sample rate: 0",
       true},
      {"syslog alone keeps log lines off standard output",
       {"-syslog", "-client_id="},
       {},
       200,
       200,
       "Invalid Client ID",
       false},
      {"syslog and stdout log to standard output",
       {"-syslog", "-stdout", "-client_id="},
       {},
       200,
       200,
       "Invalid Client ID",
       true},
  };
  const std::regex line_re(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} (\S+) \[([^\]]*)\] \[(\d+)\]\[Panic\] \[FLX\] (.*))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api_.SetCredsStatus(c.creds_status);
    api_.SetDeviceStatus(c.device_status);
    std::string cid = uniqueId("r");
    std::vector<std::string> args = base(cid);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Proc r(shipped(), args, c.env);
    EXPECT_EQ(r.Code(), 10);
    std::string out = r.Out();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    std::string body = out.substr(0, out.size() - 1);
    std::string last =
        body.substr(body.rfind('\n') == std::string::npos ? 0 : body.rfind('\n') + 1);
    bool prefix = c.message.size() > 3 && c.message.ends_with("...");
    std::string want = prefix ? c.message.substr(0, c.message.size() - 3) : c.message;
    if (prefix)
      EXPECT_EQ(last.rfind(want, 0), 0u) << last;
    else
      EXPECT_EQ(last, want);
    bool found_log = false;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (std::regex_match(l, m, line_re)) {
        found_log = true;
        EXPECT_EQ(m[1], shipped());
        EXPECT_EQ(m[3], std::to_string(r.pid()));
        EXPECT_EQ(std::string(m[4]).rfind(want, 0), 0u) << l;
      }
    }
    EXPECT_EQ(found_log, c.logged) << out;
    EXPECT_EQ(out.find("tok-123"), std::string::npos) << "the token reached the output";
    EXPECT_NE(::access(("/tmp/flxproxy_agent." + cid + ".pid").c_str(), F_OK), 0)
        << "a failed start left its pid file";
    EXPECT_NE(::access(("/tmp/flxclient." + cid + ".pid").c_str(), F_OK), 0)
        << "a failed start left its pid file";
  }
}

class ClientMode : public Entry {
 protected:
  std::vector<std::string> clientArgs(const std::string& cid, int port) {
    auto a = base(cid);
    a.insert(a.end(), {"-type=v9", "-fg", "-port=" + std::to_string(port), "-max=5",
                       "-servers=http://127.0.0.1:1, http://127.0.0.1:2,"});
    return a;
  }
};

TEST_F(ClientMode, RunsReportsAndStopsOnSignals) {
  const std::pair<int, int> cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGUSR1, 60}};
  for (auto [sig, code] : cases) {
    SCOPED_TRACE(strsignal(sig));
    std::string cid = uniqueId("c");
    std::string pid_file = "/tmp/flxclient." + cid + ".pid";
    int port = freePort();
    Proc r(doubles(), clientArgs(cid, port), {{"MORVEX_API_TOKEN", "env-tok"}});
    ASSERT_TRUE(r.WaitOut("Ready to go. Listening for v9 on 127.0.0.1:" + std::to_string(port)))
        << r.Out();
    std::string out = r.Out();
    // The device's plan limits replace -max and -max_big; the server list is split and
    // trimmed, a trailing comma leaves an empty last server; the environment's token wins.
    EXPECT_NE(out.find("new client type=v9 servers=[http://127.0.0.1:1 http://127.0.0.1:2 ] "
                       "sample_rate=0 max=777 max_big=55 api_pass=env-tok"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[Info] [FLX] Rate set to: 777, 55"), std::string::npos);
    EXPECT_EQ(slurp(pid_file), std::to_string(r.pid()));
    struct stat st {};
    ASSERT_EQ(::stat(pid_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(askHealth(port + 1, "status\n"), "GOOD\nDouble client\n");
    EXPECT_EQ(askHealth(port + 1, "hello\n"), "double command: hello\n");
    // The token is masked in the process's own command line.
    std::string cmdline = slurp("/proc/" + std::to_string(r.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find("tok-123"), std::string::npos);
    EXPECT_NE(cmdline.find("-api_token=xxxxxxx"), std::string::npos);
    r.Signal(sig);
    EXPECT_EQ(r.Code(), code);
    EXPECT_NE(r.Out().find("Graceful shutdown complete, using code " + std::to_string(code)),
              std::string::npos);
    EXPECT_NE(r.Out().find("double: closed"), std::string::npos);
    EXPECT_NE(::access(pid_file.c_str(), F_OK), 0);
  }
}

#ifdef FLX_HAVE_PPROF
TEST_F(ClientMode, ProfilingEndpointShowsAMaskedCommandLine) {
  int port = freePort();
  int pprof = flx::testsupport::FreeLoopbackPort(SOCK_STREAM);
  Proc r(doubles(), clientArgs(uniqueId("q"), port),
         {{"PPROF_BIND_ADDR", "127.0.0.1:" + std::to_string(pprof)}});
  ASSERT_TRUE(r.WaitOut("Ready to go."));
  ASSERT_EQ(askHealth(port + 1, "status\n"), "GOOD\nDouble client\n");  // the port is up
  std::string reply = askHealth(pprof, "GET /debug/pprof/cmdline HTTP/1.0\r\n\r\n");
  EXPECT_NE(reply.find("-api_token=xxxxxxx"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("tok-123"), std::string::npos) << reply;
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Code(), 0);
}

#endif

TEST_F(ClientMode, SignalDuringConnectEndsStartUp) {
  std::string cid = uniqueId("s");
  // Connect returns once the signal is in the entry's queue.
  Proc r(doubles(), clientArgs(cid, freePort()), {{"FLX_DOUBLE", "signal_connect"}});
  ASSERT_TRUE(r.WaitOut("double: connect servers="));
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Code(), 51);
  EXPECT_NE(r.Out().find("Signaled during startup\n"), std::string::npos);
  EXPECT_NE(::access(("/tmp/flxclient." + cid + ".pid").c_str(), F_OK), 0);
}

TEST_F(ClientMode, FailedRunAndFailedConstruction) {
  const std::pair<std::string, std::string> cases[] = {
      {"fail_run", "Cannot run client"},
      {"fail_new", "Cannot start client: double refused"},
  };
  for (const auto& [mode, msg] : cases) {
    SCOPED_TRACE(mode);
    std::string cid = uniqueId("f");
    Proc r(doubles(), clientArgs(cid, freePort()), {{"FLX_DOUBLE", mode}});
    EXPECT_EQ(r.Code(), 10);
    EXPECT_NE(r.Out().find("\n" + msg + "\n"), std::string::npos) << r.Out();
    EXPECT_NE(::access(("/tmp/flxclient." + cid + ".pid").c_str(), F_OK), 0)
        << "a failed run left its pid file";
  }
}

TEST_F(ClientMode, TwoUsr2WriteCpuAndHeapProfiles) {
  std::string cid = uniqueId("p");
  int port = freePort();
  Proc r(doubles(), clientArgs(cid, port), {});
  ASSERT_TRUE(r.WaitOut("Ready to go."));
  r.Signal(SIGUSR2);
  ASSERT_TRUE(r.WaitOut("Starting Profiling"));
  r.Signal(SIGUSR2);
  ASSERT_TRUE(r.WaitOut("Ending Profiling"));
  std::vector<std::string> files;
  for (const char* kind : {"cpu", "mem"}) {
    glob_t g{};
    std::string pattern = "/tmp/prof." + cid + "." + kind + ".*.pprof";
    bool found = false;
    for (int i = 0; i < 200 && !found; i++) {
      found = ::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc == 1;
      if (found) files.push_back(g.gl_pathv[0]);
      globfree(&g);
      if (!found) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(found) << pattern;
  }
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Code(), 0);
  if (files.size() == 2) {
    EXPECT_FALSE(slurp(files[0]).empty());
    // Sanitizer builds bring their own allocator and write no heap profile (they say so).
    if (r.Out().find("heap profiles need the tcmalloc build") == std::string::npos) {
      EXPECT_NE(slurp(files[1]).find("heap"), std::string::npos);
    }
  }
  for (const auto& f : files) ::unlink(f.c_str());
}

TEST_F(Entry, SnmpTestLogsTheFailureAndExitsZero) {
  auto a = base(uniqueId("t"));
  a.push_back("-test_snmp");
  Proc r(doubles(), a, {{"TW_ST_V1", "{\"x\":\"y\"}"}});
  EXPECT_EQ(r.Code(), 0);
  std::string out = r.Out();
  EXPECT_NE(out.find("[Info] [FLX] Running in snmp test mode"), std::string::npos);
  EXPECT_NE(out.find("new client type=snmp_check servers=[] sample_rate=1"), std::string::npos);
  EXPECT_NE(out.find("st_v1= fg="), std::string::npos) << out;
  EXPECT_NE(out.find("[Error] [FLX] Cannot start client: double SNMP check failed"),
            std::string::npos);
}

TEST_F(Entry, GuardianRestartsItsChildAndStopsAlone) {
  std::string cid = uniqueId("g");
  auto a = base(cid);
  a.insert(a.end(),
           {"-type=v9", "-fg=false", "-snmp_community=pub-secret",
            "-servers=http://flx:pw-secret@127.0.0.1:1", "-port=" + std::to_string(freePort())});
  Proc g(doubles(), a, {{"FLX_DOUBLE", "fail_new"}});
  // The child fails at construction (code 10) and is started again.
  ASSERT_TRUE(g.WaitOut("Command finished with error: exit status 10\n")) << g.Out();
  ASSERT_TRUE(
      g.WaitOut("Command finished with error: exit status 10\nStarting command: " + doubles()))
      << g.Out();
  std::string out = g.Out();
  // "-fg" first, the explicit -fg=false gone, secrets moved to the environment.
  std::string child_argv = "double: argv " + doubles() + " -fg -api=";
  EXPECT_NE(out.find(child_argv), std::string::npos) << out;
  size_t child_line = out.find(child_argv);
  std::string line = out.substr(child_line, out.find('\n', child_line) - child_line);
  EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;
  EXPECT_EQ(line.find("pub-secret"), std::string::npos) << line;
  EXPECT_EQ(line.find("pw-secret"), std::string::npos) << line;
  // The flow-server list with its password reached the child through the environment.
  EXPECT_NE(out.find("new client type=v9 servers=[http://flx:pw-secret@127.0.0.1:1]"),
            std::string::npos)
      << out;
  // The guardian's own command line shows the password masked.
  std::string cmdline = slurp("/proc/" + std::to_string(g.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("pw-secret"), std::string::npos);
  EXPECT_NE(cmdline.find("http://flx:xxxxxxxxx@127.0.0.1:1"), std::string::npos);
  EXPECT_EQ(line.find("-fg=false"), std::string::npos) << line;
  EXPECT_NE(out.find("api_pass=tok-123 snmp_community=pub-secret st_v1= fg=true"),
            std::string::npos);
  g.Signal(SIGTERM);
  EXPECT_EQ(g.Code(), 0);
  EXPECT_NE(g.Out().find("Guardian process halting\n"), std::string::npos);
}

TEST_F(Entry, GuardianLeavesItsChildRunning) {
  std::string cid = uniqueId("k");
  std::string pid_file = "/tmp/flxclient." + cid + ".pid";
  auto a = base(cid);
  a.insert(a.end(), {"-type=v9", "-healthcheck=off", "-port=" + std::to_string(freePort())});
  Proc g(doubles(), a, {});
  ASSERT_TRUE(g.WaitOut("Ready to go.")) << g.Out();
  pid_t child = static_cast<pid_t>(std::stol(slurp(pid_file)));
  g.Signal(SIGTERM);
  EXPECT_EQ(g.Code(), 0);
  EXPECT_NE(g.Out().find("Guardian process halting\n"), std::string::npos);
  EXPECT_EQ(::kill(child, 0), 0) << "the child ended with its guardian";
  ::kill(child, SIGTERM);
  for (int i = 0; i < 500 && ::kill(child, 0) == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_NE(::access(pid_file.c_str(), F_OK), 0);
}

TEST_F(Entry, GuardianStopsALingeringClient) {
  std::string cid = uniqueId("l");
  int port = freePort();
  auto ca = base(cid);
  ca.insert(ca.end(), {"-type=v9", "-fg", "-port=" + std::to_string(port), "-healthcheck=off"});
  Proc client(doubles(), ca, {});
  ASSERT_TRUE(client.WaitOut("Ready to go."));
  auto ga = base(cid);
  ga.insert(ga.end(), {"-type=v9", "-port=" + std::to_string(port)});
  Proc g(doubles(), ga, {{"FLX_DOUBLE", "fail_new"}});
  int st = client.Wait();
  EXPECT_TRUE(st >= 0 && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  ASSERT_TRUE(g.WaitOut("Starting command: "));
  // A log line (asynchronous, unlike the guardian's "Starting command"): waited for.
  EXPECT_TRUE(g.WaitOut("[Error] [FLX] Killing lingering process " + std::to_string(client.pid())))
      << g.Out();
  g.Signal(SIGTERM);
  EXPECT_EQ(g.Code(), 0);
  ::unlink(("/tmp/flxclient." + cid + ".pid").c_str());
}

TEST_F(Entry, ProxyRunsBootstrapsAndHalts) {
  std::string cid = uniqueId("x");
  std::string pid_file = "/tmp/flxproxy_agent." + cid + ".pid";
  int port = freePort();
  api_.SetDevices(R"({"devices":[{"id":"3","device_name":"a","sending_ips":["127.0.0.9"]},)"
                  R"({"id":"4","device_name":"b","sending_ips":[]}]})");
  auto a = base(cid);
  a.insert(a.end(), {"-port=" + std::to_string(port), "-bootstrap_devices=0", "-api_token=cmd-tok",
                     "-http_udr=auto"});
  // The tee setting may come from the environment (its tokens then stay off the command line).
  a.push_back("-tee_mvproxy=127.0.0.1:9");
  Proc r(doubles(), a,
         {{"MORVEX_API_TOKEN", "env-tok"}, {"FLX_TEE_MVPROXY", "mvflows:h:1:7:9:e@x:tee-tok"}});
  ASSERT_TRUE(r.WaitOut("double: bootstrap")) << r.Out();
  // The double writes its lines at once, the entry's log lines go through the asynchronous
  // logger: the last one logged before the bootstrap must be out before the others are looked
  // for.
  ASSERT_TRUE(r.WaitOut("API checked: ")) << r.Out();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  // Logged by the run task once the listener is bound, which may come after the bootstrap.
  ASSERT_TRUE(r.WaitOut("Proxy Ready to go. Listening on " + listen)) << r.Out();
  std::string out = r.Out();
  EXPECT_NE(out.find("[Info] [FLX] Running in agent mode"), std::string::npos);
  // The command-line token wins in proxy mode; the credential check used the environment's.
  EXPECT_NE(out.find("new proxy ip=127.0.0.1 snmp=127.0.0.1 listen=" + listen +
                     " api_pass=cmd-tok tee=mvflows:h:1:7:9:e@x:tee-tok"),
            std::string::npos)
      << out;
  EXPECT_EQ(api_.Tokens().at(0), "env-tok");
  EXPECT_EQ(occurrences(out, "Proxy Ready to go."), 1u) << out;
  EXPECT_NE(out.find("API checked: 2 devices found"), std::string::npos);
  EXPECT_NE(out.find("bootstrap ids=0 devices=2 metrics=\"" + listen + "\""), std::string::npos);
  EXPECT_EQ(slurp(pid_file), std::to_string(r.pid()));
  EXPECT_EQ(askHealth(port + 1, "status\n"), "GOOD\nDouble proxy\n");
  EXPECT_EQ(askHealth(port + 1, "\n"), "Unknown command: \n");
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Code(), 0);
  EXPECT_NE(r.Out().find("[Info] [FLX] Proxy process halting"), std::string::npos);
  EXPECT_NE(::access(pid_file.c_str(), F_OK), 0);
}

TEST_F(Entry, ProxyRefusals) {
  struct Case {
    std::string what, mode, devices, message;
  };
  const Case cases[] = {
      {"bootstrap without devices", "ok", R"({"devices":[]})",
       "Error validating info: (no device found)"},
      {"proxy cannot be built", "fail_new", R"({"devices":[]})",
       "Cannot start proxy: double proxy refused"},
      {"listener cannot bind", "fail_run", R"({"devices":[{"id":"3"}]})", "Cannot run proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api_.SetDevices(c.devices);
    std::string cid = uniqueId("y");
    auto a = base(cid);
    a.insert(a.end(), {"-port=" + std::to_string(freePort()), "-healthcheck=off"});
    if (c.mode != "fail_run") a.push_back("-bootstrap_devices=0");
    Proc r(doubles(), a, {{"FLX_DOUBLE", c.mode}});
    EXPECT_EQ(r.Code(), 10);
    EXPECT_NE(r.Out().find("\n" + c.message + "\n"), std::string::npos) << r.Out();
    // Ready only once the listener is bound: neither a proxy not built nor one whose listener
    // cannot bind says it.
    if (c.mode != "ok") EXPECT_EQ(r.Out().find("Proxy Ready to go"), std::string::npos) << r.Out();
    EXPECT_NE(::access(("/tmp/flxproxy_agent." + cid + ".pid").c_str(), F_OK), 0)
        << "a failed start left its pid file";
  }
}

// A socket of this test on 127.0.0.1:port (without port reuse, so that no flxclient can share
// it): a port in use. Closed when it goes.
class HeldPort {
 public:
  HeldPort(int type, int port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          (type != SOCK_STREAM || ::listen(fd_, 16) == 0);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A process on its way to a fatal exit reports no GOOD on its health port: the port is asked for
// the status over and over (bounded) until the process has exited with code 10. A mode whose
// port is open before the fatal error may say GOOD until then, and never after it.
TEST_F(Entry, NoGoodOnTheWayToAFatalExit) {
  struct Case {
    std::string what, bin, mode;
    std::vector<std::string> extra;
    bool flow_taken, health_taken;
    std::string devices_delay;  // "slow": the device list takes a second
    std::string message;        // the last line on standard output
    bool open_first;            // the port is up (GOOD) before the fatal error
  };
  const Case cases[] = {
      {"proxy whose flow port is in use",
       shipped(),
       "",
       {},
       true,
       false,
       "",
       "Cannot run proxy",
       false},
      {"client whose flow port is in use",
       shipped(),
       "",
       {"-type=v9", "-fg", "-sample_rate=1"},
       true,
       false,
       "",
       "Cannot start client: listen udp 127.0.0.1:PORT: bind: address already in use",
       false},
      {"proxy whose run fails",
       doubles(),
       "fail_run",
       {},
       false,
       false,
       "",
       "Cannot run proxy",
       false},
      {"client whose run fails",
       doubles(),
       "fail_run",
       {"-type=v9", "-fg"},
       false,
       false,
       "",
       "Cannot run client",
       false},
      {"client whose health port is in use: code 10 as before",
       doubles(),
       "ok",
       {"-type=v9", "-fg"},
       false,
       true,
       "",
       "Cannot run client -- healthcheck failed",
       false},
      {"proxy that finds no listed device once its port is up",
       doubles(),
       "ok",
       {"-bootstrap_devices=0"},
       false,
       false,
       "slow",
       "Error validating info: (no device found)",
       true},
      {"client whose run fails once its port is up",
       doubles(),
       "fail_run_late",
       {"-type=v9", "-fg"},
       false,
       false,
       "",
       "Cannot run client",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int port = freePort();
    ASSERT_GT(port, 0);
    std::unique_ptr<HeldPort> flow, health;
    if (c.flow_taken) flow = std::make_unique<HeldPort>(SOCK_DGRAM, port);
    if (c.health_taken) health = std::make_unique<HeldPort>(SOCK_STREAM, port + 1);
    ASSERT_TRUE(!flow || flow->ok());
    ASSERT_TRUE(!health || health->ok());
    api_.SetDevices(R"({"devices":[]})");
    api_.SetDevicesDelay(c.devices_delay == "slow" ? 1000ms : 0ms);
    const std::string cid = uniqueId("h");
    auto a = base(cid);
    a.insert(a.end(), {"-host=127.0.0.1", "-port=" + std::to_string(port)});
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    std::map<std::string, std::string> env;
    if (!c.mode.empty()) env["FLX_DOUBLE"] = c.mode;
    Proc r(c.bin, a, env);
    std::string message = c.message;
    if (size_t at = message.find("PORT"); at != std::string::npos)
      message.replace(at, 4, std::to_string(port));
    // Asked every 10 ms (the fast waits' fatal pause is 100 ms), at most 2 000 times.
    int st = -1, good_before = 0, good_after = 0, asked = 0;
    for (; asked < 2000; asked++) {
      const bool fatal_out = r.Out().find("[Panic] [FLX] " + message) != std::string::npos;
      // A health port the test holds itself is not asked.
      const std::string answer = health ? "" : flx::testsupport::AskLoopback(port + 1, "status\n");
      if (answer.rfind("GOOD", 0) == 0) ++(fatal_out ? good_after : good_before);
      if ((st = r.Wait(10ms)) >= 0) break;
    }
    ASSERT_GE(st, 0) << "did not exit: " << r.Out();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 10) << st;
    const std::string out = r.Out();
    EXPECT_NE(out.find("\n" + message + "\n"), std::string::npos) << out;
    EXPECT_EQ(good_after, 0) << "GOOD after the fatal error was logged; " << out;
    if (c.open_first)
      EXPECT_GT(good_before, 0) << "the port was never up; " << out;
    else
      EXPECT_EQ(good_before, 0) << "GOOD from a process that failed to start; " << out;
    if (c.health_taken)
      EXPECT_NE(
          out.find("[Error] [HealthCheck] Error Binding to 127.0.0.1:" + std::to_string(port + 1)),
          std::string::npos)
          << out;
    ::unlink(("/tmp/flxproxy_agent." + cid + ".pid").c_str());
  }
  api_.SetDevicesDelay(0ms);
}

}  // namespace

#ifdef FLX_HAVE_STANDIN
// The shipped binary against the project's own stand-in of the service's API.
class WithStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/flxstandin.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/devices.json")
        << R"({"devices":[{"id":"3","device_name":"dev","company_id":"9",)"
           R"("max_flow_rate":1234,"max_big_flow_rate":56,"sending_ips":["127.0.0.9"]}]})";
    std::ofstream(dir_ + "/token") << "standin-tok";
    standin_ = std::make_unique<Proc>(
        binDir() + "/tools/standin/flx_standin",
        std::vector<std::string>{"-port_file=" + dir_ + "/port",
                                 "-devices=" + dir_ + "/devices.json", "-email=e2e@example.com",
                                 "-token_file=" + dir_ + "/token", "-record=" + dir_ + "/record",
                                 "-prefix=/api/internal"},
        std::map<std::string, std::string>{});
    for (int i = 0; i < 500 && slurp(dir_ + "/port").empty(); i++)
      std::this_thread::sleep_for(10ms);
    port_ = slurp(dir_ + "/port");
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == ' ')) port_.pop_back();
  }
  void TearDown() override {
    standin_->Signal(SIGTERM);
    standin_->Wait();
    standin_.reset();
    for (const char* f : {"/devices.json", "/token", "/record", "/port"})
      ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
  std::vector<std::string> args(const std::string& token, const std::string& cid) {
    return {"-api=http://127.0.0.1:" + port_ + "/api/internal",
            "-api_email=e2e@example.com",
            "-api_token=" + token,
            "-servers=http://127.0.0.1:1",
            "-metrics=none",
            "-client_id=" + cid,
            "-healthcheck=off"};
  }
  std::string dir_, port_;
  std::unique_ptr<Proc> standin_;
};

TEST_F(WithStandIn, CredentialsAndDeviceLookup) {
  ASSERT_FALSE(port_.empty());
  // A flow port another socket holds (bound without port reuse, so the proxy cannot share it).
  uint16_t taken = 0;
  const int holder = flx::testsupport::BindLoopbackUdp(&taken);
  ASSERT_GE(holder, 0);
  struct Case {
    std::string what, token;
    std::vector<std::string> extra;
    std::string want_log, want_last;
  };
  const Case cases[] = {
      {"device found: its plan limits are taken",
       "standin-tok",
       {"-type=v9", "-fg"},
       "[Info] [FLX] Rate set to: 1234, 56",
       "Cannot start client: Invalid sample rate: 0"},
      {"proxy with good credentials: built, then its flow address cannot be bound",
       "standin-tok",
       {"-host=256.0.0.1", "-healthcheck=off"},
       "[Error] [FLX] Fatal: ",
       "Cannot run proxy"},
      {"proxy with good credentials: built, then its flow port is in use",
       "standin-tok",
       {"-host=127.0.0.1", "-port=" + std::to_string(taken)},
       "[Error] [FLX] Fatal: ",
       "Cannot run proxy"},
      {"proxy with a wrong token",
       "wrong-tok",
       {},
       "[Panic] [FLX] Invalid API information",
       "Invalid API information http://127.0.0.1:" + port_ + "/api/internal: e2e@example.com -> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cid = uniqueId("w");
    auto a = args(c.token, cid);
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    Proc r(shipped(), a, {});
    EXPECT_EQ(r.Code(), 10);
    std::string out = r.Out();
    EXPECT_NE(out.find(c.want_log), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + c.want_last), std::string::npos) << out;
    EXPECT_EQ(out.find(c.token), std::string::npos) << "the token reached the output";
    // No start that ends in a failure says the proxy is ready.
    EXPECT_EQ(out.find("Ready to go"), std::string::npos) << out;
    ::unlink(("/tmp/flxproxy_agent." + cid + ".pid").c_str());
  }
  ::close(holder);
  std::string record = slurp(dir_ + "/record");
  EXPECT_NE(record.find("/api/internal/device/3"), std::string::npos) << record;
  EXPECT_NE(record.find("urlHash"), std::string::npos) << record;
}

// A proxy that starts well says it is ready once, and only when its flow socket is bound.
TEST_F(WithStandIn, ProxyReadyOnceBound) {
  ASSERT_FALSE(port_.empty());
  const std::string cid = uniqueId("b");
  const int port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto a = args("standin-tok", cid);
  a.insert(a.end(), {"-host=127.0.0.1", "-port=" + std::to_string(port)});
  Proc r(shipped(), a, {});
  ASSERT_TRUE(r.WaitOut("[Info] [FLX] Proxy Ready to go. Listening on " + listen + "\n"))
      << r.Out();
  EXPECT_FALSE(flx::testsupport::LoopbackPortFree(SOCK_DGRAM, port))
      << "ready before its flow socket was bound";
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Code(), 0);
  const std::string out = r.Out();
  EXPECT_EQ(occurrences(out, "Ready to go"), 1u) << out;
  EXPECT_LT(out.find("flxproxy-relay bound on " + listen), out.find("Proxy Ready to go")) << out;
  ::unlink(("/tmp/flxproxy_agent." + cid + ".pid").c_str());
}
#endif
