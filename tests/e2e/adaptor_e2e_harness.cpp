#include "adaptor_e2e_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.h"

namespace flx::e2e {

WorkDir::WorkDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
  if (::mkdtemp(tmpl.data())) path = tmpl;
}

WorkDir::~WorkDir() {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Program::Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 fs::path log)
    : log_(std::move(log)) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Program::~Program() {
  if (pid_ > 0 && !exited()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Program::exited() {
  if (pid_ <= 0) return true;
  if (status_ >= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return true;
  }
  return false;
}

bool Program::WaitLog(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < end; i++) {
    if (Log().find(text) != std::string::npos) return true;
    if (exited()) return Log().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int Program::Stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (sig != 0 && !exited()) ::kill(pid_, sig);
  auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000 && !exited() && std::chrono::steady_clock::now() < end; i++) {
    std::this_thread::sleep_for(20ms);
  }
  if (!exited()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    status_ = 0;
    return -1;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

namespace {

std::string binary(const char* env, const char* built) {
  const char* b = std::getenv(env);
  return b && *b ? b : built;
}

std::vector<Json> jsonLines(const fs::path& p) {
  std::vector<Json> out;
  std::istringstream in(Slurp(p));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

StandIn::StandIn(const fs::path& dir, const StandInSetup& setup) : dir_(dir) {
  std::ofstream(dir_ / "token") << TOKEN;
  Json dev = {{"id", std::to_string(DEVICE_ID)},
              {"device_name", "e2e"},
              {"company_id", "1"},
              {"sending_ips", {"127.0.0.1"}},
              {"device_sample_rate", std::to_string(CONFIGURED_RATE)},
              {"max_flow_rate", setup.maxFlowRate},
              {"max_big_flow_rate", 30}};
  std::ofstream(dir_ / "devices.json") << Json{{"devices", {dev}}}.dump();
  std::string bin = binary("FLX_STANDIN_BIN", FLX_STANDIN_BIN);
  std::vector<std::string> args = {bin,
                                   "-devices=" + (dir_ / "devices.json").string(),
                                   std::string("-email=") + EMAIL,
                                   "-token_file=" + (dir_ / "token").string(),
                                   "-port=0",
                                   "-port_file=" + (dir_ / "port").string(),
                                   "-flows=" + (dir_ / "flows.jsonl").string(),
                                   "-record=" + (dir_ / "requests.jsonl").string()};
  args.insert(args.end(), setup.extra.begin(), setup.extra.end());
  proc_.emplace(args, std::vector<std::string>{}, dir_ / "standin.log");
  for (int i = 0; i < 250 && proc_->Started(); i++) {
    std::string p = Slurp(dir_ / "port");
    if (!p.empty() && p.back() == '\n') p.pop_back();
    if (!p.empty()) {
      port_ = std::atoi(p.c_str());
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<Json> StandIn::Records() const {
  std::vector<Json> out;
  for (Json& j : jsonLines(dir_ / "flows.jsonl")) {
    if (!j.contains("batch")) out.push_back(std::move(j));
  }
  return out;
}

namespace {

// Polls `read` (bounded) until it gives at least n items.
template <typename Read>
std::vector<Json> waitFor(size_t n, std::chrono::milliseconds limit, Read read) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::vector<Json> got = read();
  for (int i = 0; i < 10000 && got.size() < n && std::chrono::steady_clock::now() < end; i++) {
    std::this_thread::sleep_for(50ms);
    got = read();
  }
  return got;
}

}  // namespace

std::vector<Json> StandIn::WaitRecords(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(n, limit, [this] { return Records(); });
}

std::vector<Json> StandIn::Requests(const std::string& endpoint) const {
  std::vector<Json> out;
  for (Json& j : jsonLines(dir_ / "requests.jsonl")) {
    if (j.value("endpoint", "") == endpoint) out.push_back(std::move(j));
  }
  return out;
}

std::vector<Json> StandIn::FlowPosts() const { return Requests("flx"); }

std::vector<Json> StandIn::WaitFlowPosts(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(n, limit, [this] { return FlowPosts(); });
}

std::vector<std::vector<Json>> StandIn::Batches() const {
  std::vector<std::vector<Json>> out;
  std::vector<Json> cur;
  for (Json& j : jsonLines(dir_ / "flows.jsonl")) {
    if (j.contains("batch")) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(std::move(j));
    }
  }
  return out;
}

FlowClient::FlowClient(const StandIn& api, const fs::path& dir, const std::string& type,
                       const std::vector<std::string>& extra, bool /*udpAndTcp*/) {
  static int runs = 0;
  const int run = runs++;
  std::string bin = binary("FLX_CLIENT_BIN", FLX_CLIENT_BIN);
  // With the health port on (the flow port + 1) the client is ready once that port is up too.
  bool health = false;
  for (const std::string& a : extra) {
    if (a.rfind("-healthcheck=", 0) == 0) health = a != "-healthcheck=off" && a != "-healthcheck=";
  }
  port_ = testsupport::FreeLoopbackPorts(2);  // the flow port (UDP and TCP) and the health port
  if (port_ == 0) return;
  cid_ = "1:e2e" + type + std::to_string(::getpid()) + "n" + std::to_string(run) + ":" +
         std::to_string(DEVICE_ID);
  std::vector<std::string> args = {bin,
                                   "-type=" + type,
                                   "-fg",
                                   "-client_id=" + cid_,
                                   "-api=" + api.Url(),
                                   std::string("-api_email=") + StandIn::EMAIL,
                                   "-servers=" + api.Url(),
                                   "-metrics=none",
                                   "-tag_url=" + api.Url(),
                                   "-host=127.0.0.1",
                                   "-port=" + std::to_string(port_),
                                   "-sample_rate=" + std::to_string(CONFIGURED_RATE),
                                   "-healthcheck=off"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<std::string> env = {
      "FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + StandIn::TOKEN, "PATH=/usr/bin:/bin"};
  // A log of this client's alone: a second client in the same directory must not find the
  // first one's "Ready to go".
  fs::path log = dir / ("client-" + type + "-" + std::to_string(run) + ".log");
  before_ = UnixNow();
  proc_.emplace(args, env, log);
  ready_ = proc_->WaitLog("Ready to go", 30s) && (!health || proc_->WaitLog("HC online at", 30s));
  after_ = UnixNow();
}

std::string SyslogColumnsFlag() {
  std::string s = "-custom_cols=";
  for (int i = 0; i < 6; i++) s += "STR0" + std::to_string(i) + "=" + std::to_string(100 + i) + ",";
  for (int i = 0; i < 6; i++) s += "INT0" + std::to_string(i) + "=" + std::to_string(200 + i) + ",";
  return s + "INT64_00=300";
}

Json SortedCustoms(const Json& customs) {
  Json out = customs.is_array() ? customs : Json::array();
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a.value("id", 0u) < b.value("id", 0u);
  });
  return out;
}

std::map<int, Json> CustomsById(const Json& record) {
  std::map<int, Json> v;
  for (const Json& c : record.value("custom", Json::array())) {
    const Json& val = c["value"];
    v[c["id"].get<int>()] = val.contains("strVal")      ? val["strVal"]
                            : val.contains("uint64Val") ? val["uint64Val"]
                                                        : val["uint32Val"];
  }
  return v;
}

namespace {

// The record whose text customs hold the key.
const Json* findByKey(const std::vector<Json>& recs, const std::string& key) {
  for (const Json& r : recs) {
    for (const Json& c : r.value("custom", Json::array())) {
      const Json& v = c["value"];
      if (v.contains("strVal") && v["strVal"].get<std::string>().find(key) != std::string::npos) {
        return &r;
      }
    }
  }
  return nullptr;
}

std::vector<std::string> loggerArgs(const SyslogCase& c, int port) {
  std::vector<std::string> a = {"/usr/bin/logger", "-n", "127.0.0.1", "-P", std::to_string(port)};
  a.push_back(c.framing == SyslogCase::RFC3164 ? "--rfc3164" : "--rfc5424");
  if (c.transport == SyslogCase::UDP) {
    a.push_back("--udp");
  } else {
    a.push_back("--tcp");
    a.push_back("--octet-count");
  }
  a.insert(a.end(), {"-t", "fw", "-p", "local4.info", "--", c.text});
  return a;
}

uint32_t v4(int a, int b, int c, int d) { return uint32_t(a) << 24 | b << 16 | c << 8 | d; }

Json str(uint32_t id, const std::string& s) {
  return {{"id", id}, {"value", {{"strVal", s}}}, {"isDimension", false}};
}
Json u32(uint32_t id, uint32_t v) {
  return {{"id", id}, {"value", {{"uint32Val", v}}}, {"isDimension", false}};
}
Json u64(uint32_t id, uint64_t v) {
  return {{"id", id}, {"value", {{"uint64Val", v}}}, {"isDimension", false}};
}

// Column ids of SyslogColumnsFlag.
constexpr uint32_t STR00 = 100, INT00 = 200, INT01 = 201, INT64_00 = 300;

}  // namespace

const char* const SYSLOG_GROK_CONF = R"json({
  "patterns": {"VERDICT": "(?:allow|deny)"},
  "devices": {"3": {"types": [
    "verdict=%{VERDICT:action} src=%{IP:localip} dst=%{IP:clientip} bytes=%{INT:bytes} packets=%{INT:packets:int} user=%{WORD:user}"
  ]}}
})json";

std::vector<SyslogCase> SyslogLineCases(SyslogCase::Transport transport,
                                        SyslogCase::Framing framing) {
  const std::string asa =
      "%ASA-6-302013: Built outbound TCP connection 4242 for outside:10.1.2.3/443 (10.1.2.3/443) "
      "to inside:192.168.1.5/51000 (198.51.100.7/51000) bytes 9000 "
      "bytes 5 asaone";
  const std::string asaNoHead = "%ASA-session one address only outside:10.9.9.9/53 asatwo";
  const std::string pfe =
      "PFE_FW_SYSLOG:  pfeone ge-0/0/0.0  D x 00:11:22:33:44:55 y 66-77-88-99-aa-bb udp "
      "10.0.0.1 2001:db8::2 5353 53 (12";
  const std::string grok =
      "verdict=deny src=10.20.30.40 dst=10.20.30.41 bytes=1500 packets=3 user=grokone";
  const std::string unknown = "rawone " + std::string(60, 'x') + "tail";  // 71 bytes
  return {
      {"ASA line: addresses, ports, first byte count, connection, severity and message number",
       transport,
       framing,
       asa,
       "asaone",
       {{"protocol", 58},
        {"inPkts", 1},
        {"inBytes", 9000},
        {"ipv4SrcAddr", v4(10, 1, 2, 3)},
        {"l4SrcPort", 443},
        {"ipv4DstAddr", v4(192, 168, 1, 5)},
        {"l4DstPort", 51000},
        {"custom", {str(STR00, asa), u64(INT64_00, 4242), u32(INT00, 6), u32(INT01, 302013)}}}},
      {"ASA line with one address and a head of two pieces",
       transport,
       framing,
       asaNoHead,
       "asatwo",
       {{"protocol", 58},
        {"inPkts", 1},
        {"inBytes", 0},
        {"ipv4SrcAddr", 0},
        {"l4SrcPort", 0},
        {"ipv4DstAddr", 0},
        {"custom", {str(STR00, asaNoHead), u64(INT64_00, 0), u32(INT00, 0), u32(INT01, 0)}}}},
      {"PFE line: words by position, runs of blanks counted once",
       transport,
       framing,
       pfe,
       "pfeone",
       {{"protocol", 17},
        {"inBytes", 1},
        {"inPkts", 12},
        {"srcEthMac", 0x001122334455},
        {"dstEthMac", 0x66778899aabb},
        {"ipv4SrcAddr", v4(10, 0, 0, 1)},
        {"ipv6DstAddr", "IAENuAAAAAAAAAAAAAAAAg=="},
        {"l4SrcPort", 5353},
        {"l4DstPort", 53},
        {"custom", {str(STR00, pfe), str(101, "pfeone"), str(102, "ge-0/0/0.0"), str(103, "D")}}}},
      {"grok line: counters, addresses and the other captures as name=value",
       transport,
       framing,
       grok,
       "grokone",
       {{"protocol", 58},
        {"inBytes", 1500},
        {"inPkts", 3},
        {"ipv4SrcAddr", v4(10, 20, 30, 40)},
        {"ipv4DstAddr", v4(10, 20, 30, 41)},
        {"custom", {str(STR00, "action=deny"), str(101, "user=grokone")}}}},
      {"unrecognised line: kept as 64-byte pieces",
       transport,
       framing,
       unknown,
       "rawone",
       {{"protocol", 58},
        {"inPkts", 1},
        {"inBytes", 0},
        {"custom", {str(STR00, unknown.substr(0, 64)), str(101, unknown.substr(64))}}}},
  };
}

void RunSyslogCases(const std::vector<SyslogCase>& cases, const std::string& grokConf) {
  ASSERT_EQ(::access("/usr/bin/logger", X_OK), 0) << "logger(1) (util-linux) is needed";
  WorkDir dir("flx_syslog_e2e");
  ASSERT_FALSE(dir.path.empty());
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok()) << Slurp(dir.path / "standin.log");
  std::vector<std::string> extra = {SyslogColumnsFlag()};
  if (!grokConf.empty()) {
    std::ofstream(dir.path / "grok.json") << grokConf;
    extra.push_back("-syslog_conf=" + (dir.path / "grok.json").string());
  }
  bool tcp = std::any_of(cases.begin(), cases.end(),
                         [](const SyslogCase& c) { return c.transport == SyslogCase::TCP; });
  FlowClient client(api, dir.path, "syslog", extra, tcp);
  ASSERT_TRUE(client.Ready()) << client.Log();

  for (const SyslogCase& c : cases) {
    std::vector<std::string> args = loggerArgs(c, client.Port());
    Program logger(args, {"PATH=/usr/bin:/bin"}, dir.path / "logger.log");
    EXPECT_EQ(logger.Wait(10s), 0) << c.name << ": logger failed: " << logger.Log();
  }
  // The client posts a batch every second: wait for as many records as lines were sent.
  std::vector<Json> recs = api.WaitRecords(cases.size(), 15s);
  int code = client.Stop();
  EXPECT_EQ(code, 0) << client.Log();
  recs = api.Records();
  EXPECT_EQ(recs.size(), cases.size()) << "one record per line";

  for (const SyslogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json* got = findByKey(recs, c.key);
    if (!got) {
      ADD_FAILURE() << "no record for the line: " << c.text;
      continue;
    }
    for (const auto& [k, v] : c.want.items()) {
      if (k == "custom") {
        EXPECT_EQ(SortedCustoms((*got)["custom"]), SortedCustoms(v)) << k;
      } else {
        EXPECT_EQ((*got)[k], v) << k;
      }
    }
    // What the client's enrichment fills for the adaptor.
    EXPECT_EQ((*got)["deviceId"], DEVICE_ID);
    EXPECT_EQ((*got)["sampleRate"], CONFIGURED_RATE * 100);
    EXPECT_TRUE((*got)["sampleAdj"].get<bool>());
    int64_t ts = (*got)["timestamp"].get<int64_t>();
    EXPECT_GE(ts, client.StartedAfter() - 1);
    EXPECT_LE(ts, client.StartedBefore() + 1);
    uint64_t pkts = std::max<uint64_t>((*got)["inPkts"].get<uint64_t>(), 1);
    EXPECT_EQ((*got)["sampledPacketSize"].get<uint64_t>(),
              static_cast<uint32_t>((*got)["inBytes"].get<uint64_t>() / pkts));
    EXPECT_EQ((*got)["srcGeo"], DEFAULT_GEO);
    EXPECT_EQ((*got)["dstGeo"], DEFAULT_GEO);
  }
  for (const Json& post : api.FlowPosts()) {
    EXPECT_EQ(post["status"], 200) << post.dump();
    EXPECT_EQ(post["query"]["sender_id"], client.ClientId());
  }
}

}  // namespace flx::e2e
