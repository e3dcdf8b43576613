// The real flxclient against a real snmpd (port 161 of a random loopback address, so that the
// polls reach it as they reach a device) and the API stand-in: -test_snmp's output and exit code,
// and a client with -snmp_ip that uploads its device's interfaces and counters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "log_capture.h"
#include "snmp/uploader.h"
#include "snmpd_fixture.h"
#include "support/loopback.h"
#include "support/process.h"

namespace flx::snmptest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string COMMUNITY = "e2e-s3cret-community";

// A program run with its standard output and error in one file; killed when dropped.
class Program {
 public:
  Program(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env)
      : out_(dir + "/out-" + std::to_string(n_++)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> av, ev;
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      env.push_back("PATH=/usr/bin:/bin");
      for (auto& e : env) ev.push_back(e.data());
      ev.push_back(nullptr);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 when it did not end within `limit` (it is killed then).
  int Wait(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return testsupport::Slurp(out_); }

 private:
  static inline int n_ = 0;
  std::string out_;
  pid_t pid_ = -1;
};

// The API stand-in (flx_standin) in a temporary directory, with its request record.
class WithStandIn : public ::testing::Test {
 protected:
  void startStandIn(std::vector<std::string> extra) {
    char tmpl[] = "/tmp/flx-snmp-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    write(dir_ + "/token", "e2e-token");
    write(dir_ + "/devices.json",
          R"({"devices":[{"id":"3","company_id":"1","device_name":"dev","max_flow_rate":1000}]})");
    write(dir_ + "/interfaces.json", R"({"3":[{"snmp_id":"42","interface_description":"gone"}]})");
    std::vector<std::string> a = {FLX_STANDIN,
                                  "-devices=" + dir_ + "/devices.json",
                                  "-email=e2e@example.com",
                                  "-token_file=" + dir_ + "/token",
                                  "-port=0",
                                  "-port_file=" + dir_ + "/port",
                                  "-prefix=/api/internal",
                                  "-record=" + dir_ + "/req.jsonl",
                                  "-interfaces=" + dir_ + "/interfaces.json"};
    a.insert(a.end(), extra.begin(), extra.end());
    standin_ = std::make_unique<Program>(dir_, a, std::vector<std::string>{});
    for (int i = 0; i < 250 && port_ <= 0; i++) {
      std::this_thread::sleep_for(20ms);
      port_ = std::atoi(testsupport::Slurp(dir_ + "/port").c_str());
    }
    ASSERT_GT(port_, 0) << standin_->Out();
    api_ = "http://127.0.0.1:" + std::to_string(port_) + "/api/internal";
  }
  void TearDown() override {
    standin_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  // The stand-in's recorded requests of one endpoint.
  std::vector<Json> requests(const std::string& endpoint) {
    std::vector<Json> out;
    std::istringstream in(testsupport::Slurp(dir_ + "/req.jsonl"));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j["endpoint"] == endpoint) out.push_back(j);
    }
    return out;
  }

  std::string dir_, api_;
  int port_ = 0;
  std::unique_ptr<Program> standin_;
};

class Binary : public WithStandIn {
 protected:
  void SetUp() override {
    if (!Snmpd::Available()) GTEST_SKIP() << "snmpd is not installed (scripts/install-deps)";
    if (::geteuid() != 0) GTEST_SKIP() << "port 161 of a loopback address needs root";
    SnmpdOptions o;
    o.sysDescr = QFX_DESCR;
    o.community = COMMUNITY;
    o.fixture = InterfaceFixture() + R"(
.1.3.6.1.2.1.31.1.1.1.6.1 counter64 1000000
.1.3.6.1.2.1.31.1.1.1.10.1 counter64 2000000
.1.3.6.1.2.1.2.2.1.14.1 counter 3
)";
    o.port161 = true;
    std::string why;
    agent_ = Snmpd::Start(o, &why);
    ASSERT_NE(agent_, nullptr) << why;
    startStandIn({});
  }
  void TearDown() override {
    WithStandIn::TearDown();
    agent_.reset();
  }
  std::vector<std::string> args(std::vector<std::string> more) {
    static int n = 0;
    std::vector<std::string> a = {
        FLX_CLIENT,
        "-api=" + api_,
        "-api_email=e2e@example.com",
        "-servers=" + api_,
        "-metrics=none",
        "-tag_url=" + api_ + "/company/COMPANY_ID/device/DEVICE_ID/tags",
        "-client_id=1:snmpe2e" + std::to_string(::getpid()) + "x" + std::to_string(n++) + ":3",
        "-snmp_ip=" + agent_->Address()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::unique_ptr<Snmpd> agent_;
};

TEST_F(Binary, TestSnmpLogsTheInventoryOrTheErrorAndExitsZero) {
  const std::vector<std::string> env = {"FLX_TEST_FAST=1", "MORVEX_API_TOKEN=e2e-token"};
  {
    Program ok(dir_, args({"-test_snmp"}), [&] {
      auto e = env;
      e.push_back("TW_SNMP_COMM=" + COMMUNITY);
      return e;
    }());
    EXPECT_EQ(ok.Wait(60s), 0);
    std::string out = ok.Out();
    for (const char* line :
         {"[Info] [FLX] Running in snmp test mode", "[Info] [FLX] Running with SNMP v2c in check",
          "[Info] [FLX] Checking polling", "[Info] [FLX] JSON: {\"manufacturer\":",
          "\"desc\":\"xe-0/0/2.0\"", "\"sys_name\":\"test-snmpd\""})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find(std::string("[Info] [FLX] Device Type: ") + QFX_DESCR), std::string::npos);
    EXPECT_EQ(out.find(COMMUNITY), std::string::npos);
    EXPECT_TRUE(requests("snmp").empty());  // the check uploads nothing
  }
  {
    // A wrong community: the device does not answer; the check fails after its tries.
    Program bad(dir_, args({"-test_snmp", "-snmp_community=wr0ng-community"}), [&] {
      auto e = env;
      e.push_back("FLX_SNMP_TIMEOUT=1");
      return e;
    }());
    EXPECT_EQ(bad.Wait(60s), 0);
    std::string out = bad.Out();
    EXPECT_NE(out.find("[Info] [FLX] Setting timeout to 1s"), std::string::npos) << out;
    EXPECT_NE(out.find("JSON: {\"error\":\"Init Issue polling SNMP Interface: request timeout"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[Error] [FLX] Cannot start client: Init Issue polling SNMP Interface"),
              std::string::npos);
  }
  {
    // Without a community or v3 settings the check fails at once.
    Program none(dir_, args({"-test_snmp", "-snmp_v3={}"}), env);
    EXPECT_EQ(none.Wait(30s), 0);
    EXPECT_NE(none.Out().find("JSON: {\"error\":\"Init Issue starting SNMP server -- community "
                              "or server IP not set\"}"),
              std::string::npos)
        << none.Out();
  }
}

TEST_F(Binary, AClientWithSnmpIpUploadsItsInterfacesAndCounters) {
  const int flowPort = testsupport::FreeLoopbackPorts(2);  // and the health port above it
  ASSERT_GT(flowPort, 0);
  Program c(dir_,
            args({"-type=v9", "-fg", "-host=127.0.0.1", "-port=" + std::to_string(flowPort),
                  "-healthcheck=127.0.0.1", "-sample_rate=1"}),
            {"FLX_TEST_FAST=1", "MORVEX_API_TOKEN=e2e-token", "TW_SNMP_COMM=" + COMMUNITY});
  std::vector<Json> snmp, counters;
  for (int i = 0; i < 500 && (snmp.empty() || counters.empty()); i++) {
    std::this_thread::sleep_for(20ms);
    snmp = requests("snmp");
    counters = requests("counters");
  }
  ASSERT_FALSE(snmp.empty()) << c.Out();
  ASSERT_FALSE(counters.empty()) << c.Out();
  EXPECT_EQ(snmp[0]["method"], "PUT");
  EXPECT_EQ(snmp[0]["path"], "/api/internal/company/1/device/3/tags/snmp");
  EXPECT_EQ(snmp[0]["status"], 200);
  EXPECT_EQ(snmp[0]["body"]["interface_data"].size(), 7u);
  EXPECT_EQ(snmp[0]["body"]["interface_data_delete"]["42"]["desc"], "gone");
  EXPECT_EQ(counters[0]["status"], 204);
  EXPECT_EQ(counters[0]["body"]["1"]["values"]["ifHCInOctets"], 1000000);
  EXPECT_EQ(counters[0]["body"]["1"]["values"]["ifInErrors"], 3);
  ASSERT_FALSE(requests("interfaces").empty());
  EXPECT_EQ(requests("interfaces")[0]["path"], "/api/internal/device/3/interfaces");
  for (int i = 0;
       i < 250 &&
       c.Out().find("SNMP: Uploaded Info. Count: Sent 7, Added 7, Removed 1") == std::string::npos;
       i++)
    std::this_thread::sleep_for(20ms);
  std::string out = c.Out();
  EXPECT_NE(out.find("SNMP: Uploaded Info. Count: Sent 7, Added 7, Removed 1"), std::string::npos)
      << out;
  EXPECT_NE(out.find("SNMP: Successfully uploaded counter data"), std::string::npos);
  EXPECT_EQ(out.find(COMMUNITY), std::string::npos);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20s), 0) << c.Out();
}

// The upload worker and the interface download against the stand-in.
class Uploads : public WithStandIn {
 protected:
  snmp::UploadEnv env(std::chrono::milliseconds timeout = 60s) {
    snmp::UploadEnv e;
    e.log = &log_;
    e.companyId = 1;
    e.deviceId = 3;
    e.requestTimeout = timeout;
    e.credentials = [] { return snmp::APICredentials{"e2e@example.com", "e2e-token"}; };
    return e;
  }
  std::string tagUrl() const { return api_ + "/company/COMPANY_ID/device/DEVICE_ID/tags"; }
  // Runs the worker over the queued requests until they are done.
  void drain(const snmp::UploadEnv& e, snmp::APIQueue& q, size_t answers, int* handled) {
    std::jthread w(
        [&](std::stop_token st) { snmp::WriteInterfaceAPIWrapper(e, q, tagUrl() + "/", st); });
    for (int i = 0; i < 500 && *handled < int(answers); i++) std::this_thread::sleep_for(20ms);
    q.Close();
  }
  runtime::Logger log_{runtime::Level::Info};
};

snmp::APIRequest request(const std::string& type, int* handled, std::vector<int64_t>* statuses) {
  snmp::APIRequest r;
  r.Type = type;
  r.JSONData = R"({"1":{"values":{"ifHCInOctets":5},"intId":"1"}})";
  r.ResponseHandler = [handled, statuses](const std::string&, int64_t status, const std::string&) {
    statuses->push_back(status);
    (*handled)++;
  };
  return r;
}

TEST_F(Uploads, A401IsQueuedAgainUntilTheAPIAnswers) {
  startStandIn({"-status=counters=401:4"});
  snmp::APIQueue q(100);
  int handled = 0;
  std::vector<int64_t> statuses;
  snmptest::LogCapture cap;
  q.Push(request("counters", &handled, &statuses));
  drain(env(), q, 1, &handled);
  EXPECT_EQ(handled, 1);  // four 401 answers, then 204: sent five times, handled once
  EXPECT_EQ(statuses, std::vector<int64_t>{204});
  auto reqs = requests("counters");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4]["method"], "PUT");  // an empty method is PUT
  EXPECT_EQ(reqs[4]["path"], "/api/internal/company/1/device/3/tags/counters");
  EXPECT_EQ(reqs[4]["body"]["1"]["values"]["ifHCInOctets"], 5);
  std::string text = cap.Text();
  EXPECT_NE(text.find("Requeued API SNMP request for attempt #5"), std::string::npos) << text;
  EXPECT_EQ(text.find("e2e-token"), std::string::npos);
}

TEST_F(Uploads, FiveUnauthorizedInARowDropTheRequest) {
  startStandIn({"-status=snmp=401:6"});
  snmp::APIQueue q(100);
  int handled = 0;
  std::vector<int64_t> statuses;
  snmptest::LogCapture cap;
  q.Push(request("snmp", &handled, &statuses));
  q.Push(request("snmp", &handled, &statuses));
  drain(env(), q, 1, &handled);
  // Five 401 answers drop the first; the second's first try gets the sixth 401 and is dropped
  // too (the count keeps growing), so nothing is handled.
  EXPECT_EQ(handled, 0);
  EXPECT_NE(cap.Text().find("5 unauthorized responses to SNMP API requests without success"),
            std::string::npos);
}

TEST_F(Uploads, AStalledAPIFailsTheRequestAfterItsTimeOutAndTheWorkerGoesOn) {
  startStandIn({"-delay=snmp=3000:1"});
  snmp::APIQueue q(100);
  int handled = 0;
  std::vector<int64_t> statuses;
  snmptest::LogCapture cap;
  q.Push(request("snmp", &handled, &statuses));
  q.Push(request("snmp", &handled, &statuses));
  drain(env(300ms), q, 1, &handled);
  EXPECT_EQ(handled, 1);  // the first timed out, the second was answered
  EXPECT_NE(cap.Text().find("Error submitting API request for SNMP with API email e2e@example.com"),
            std::string::npos);
}

TEST_F(Uploads, TheDownloadReadsTheListingAndToleratesAnErrorObject) {
  startStandIn({"-status=interfaces=500:1"});
  snmptest::LogCapture cap;
  auto empty = snmp::getCurrentInterfaces(env(), tagUrl());
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->InterfaceData->empty());
  EXPECT_NE(cap.Text().find("SNMP: Cannot get API data for interfaces: chosen status 500"),
            std::string::npos);
  auto listed = snmp::getCurrentInterfaces(env(), tagUrl());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->InterfaceData->count("42"), 1u);
  EXPECT_EQ(requests("interfaces")[1]["path"], "/api/internal/device/3/interfaces");
  snmp::UploadEnv bad = env();
  bad.credentials = [] { return snmp::APICredentials{"e2e@example.com", "wrong"}; };
  auto refused = snmp::getCurrentInterfaces(bad, tagUrl());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("unauthorized responses"), std::string::npos);
  snmp::UploadEnv none = env();
  none.credentials = nullptr;
  EXPECT_EQ(snmp::getCurrentInterfaces(none, tagUrl()).error().message(),
            "Error: invalid API credentials");
}

}  // namespace
}  // namespace flx::snmptest
