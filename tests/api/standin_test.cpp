// The API client against the real stand-in on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/standin_proc.h"

namespace flx::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Slurp;
using testsupport::SpawnQuiet;
using testsupport::WaitPortFile;

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "standin-token-1";
constexpr const char* DEVICES = R"({"devices": [
  {"id": "42", "company_id": "7", "device_name": "edge1", "device_flow_type": "netflow.v9",
   "sending_ips": ["10.1.2.3"], "max_flow_rate": 1000, "max_big_flow_rate": 2000,
   "updated_date": "2026-01-02T03:04:05Z", "device_snmp_community": "public"},
  {"id": "43", "company_id": "7", "device_name": "edge2", "device_agent_type": "sflow",
   "sending_ips": ["10.1.2.4"]}
]})";

// One stand-in process with its own temporary directory; stopped when the object ends.
class Standin : public testsupport::StandinProc {
 public:
  explicit Standin(const std::vector<std::string>& extra = {})
      : StandinProc(FLX_STANDIN, DEVICES, EMAIL, TOKEN, extra) {}
  Endpoint Api() const {
    Endpoint ep;
    ep.base_url = BaseURL();
    ep.email = EMAIL;
    ep.token = TOKEN;
    ep.user_agent_base = "Morvex: test";
    ep.connect_timeout = 2000ms;
    ep.request_timeout = 3000ms;
    return ep;
  }
};

runtime::Logger quiet{runtime::Level::Off};

TEST(ValidateAPICreds, AgainstStandin) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string token;
    bool ok;
  } cases[] = {
      {"200 passes", {}, TOKEN, true},
      {"404 fails: only 2xx passes", {"-status=urlhash=404"}, TOKEN, false},
      {"wrong token is 401", {}, "wrong", false},
      {"401 fails", {"-status=urlhash=401"}, TOKEN, false},
      {"403 fails", {"-status=urlhash=403"}, TOKEN, false},
      {"500 fails", {"-status=urlhash=500"}, TOKEN, false},
      {"redirect is not followed", {"-status=urlhash=302"}, TOKEN, false},
  };
  for (const auto& c : cases) {
    Standin s(c.flags);
    ASSERT_TRUE(s.Up()) << c.name;
    Endpoint ep = s.Api();
    ep.token = c.token;
    runtime::Error err = ValidateAPICreds(ep, quiet);
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.message();
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0]["path"], "/urlHash");
    EXPECT_EQ(reqs[0]["query"]["key"], "mvproxy");
    EXPECT_EQ(reqs[0]["email"], EMAIL);
    EXPECT_EQ(reqs[0]["user_agent"], "Morvex: test: /urlHash AGENT");
  }
}

TEST(ValidateAPICreds, ConnectionFailureAndBadProxy) {
  Endpoint ep;
  {
    Standin s;
    ASSERT_TRUE(s.Up());
    ep = s.Api();
  }  // stopped: nothing listens on its port now
  EXPECT_FALSE(ValidateAPICreds(ep, quiet).ok());

  Standin s;
  ASSERT_TRUE(s.Up());
  ep = s.Api();
  ep.proxy = "http://user:pw@127.0.0.1:1";  // nothing listens there: the proxy is really used
  EXPECT_FALSE(ValidateAPICreds(ep, quiet).ok());
  ep.proxy = "::not a url";
  EXPECT_FALSE(ValidateAPICreds(ep, quiet).ok());
  EXPECT_TRUE(s.Requests().empty());
}

TEST(ValidateAPICreds, EnvironmentProxyIsNotConsulted) {
  Standin s;
  ASSERT_TRUE(s.Up());
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  runtime::Error err = ValidateAPICreds(s.Api(), quiet);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST(GetOneDevice, AgainstStandin) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int64_t site;
    std::string text;
    bool found, err;
    std::vector<std::string> paths;  // what the stand-in saw, in order
  } cases[] = {
      {"by id", {}, 0, "42", true, false, {"/device/42"}},
      {"by address", {}, 0, "10.1.2.3", true, false, {"/device/10.1.2.3"}},
      {"under a site", {}, 12, "10.1.2.3", true, false, {"/site/12/device/10.1.2.3"}},
      {"unknown is 404: not found, no error",
       {},
       0,
       "10.9.9.9",
       false,
       false,
       {"/device/10.9.9.9"}},
      {"403: not found, no error", {"-status=device=403"}, 0, "42", false, false, {"/device/42"}},
      {"first 500 then success",
       {"-status=device=500:1"},
       0,
       "42",
       true,
       false,
       {"/device/42", "/device/42"}},
      {"first times out then success",
       {"-delay=device=900:1"},
       0,
       "42",
       true,
       false,
       {"/device/42"}},
      {"two failures", {"-status=device=500"}, 0, "42", false, true, {"/device/42", "/device/42"}},
  };
  for (const auto& c : cases) {
    Standin s(c.flags);
    ASSERT_TRUE(s.Up()) << c.name;
    Endpoint ep = s.Api();
    ep.request_timeout = 400ms;
    DeviceLookup got = GetOneDevice(ep, c.text, c.site, c.text, quiet);
    EXPECT_EQ(got.found, c.found) << c.name;
    EXPECT_EQ(!got.err.ok(), c.err) << c.name << ": " << got.err.message();
    EXPECT_EQ(got.device.has_value(), c.found) << c.name;
    if (got.device) {
      EXPECT_EQ(got.device->Device.Device_ID, 42) << c.name;
      EXPECT_EQ(got.device->Device.PlanMaxFps, 1000) << c.name;
    }
    if (c.paths.empty()) continue;  // a timed-out request is recorded whenever it ends
    std::vector<std::string> paths;
    for (const auto& r : s.Requests()) paths.push_back(r["path"]);
    EXPECT_EQ(paths, c.paths) << c.name;
  }
}

// Sources the API does not know, one after the other (a sender may use as many as it likes):
// the lines of each lookup are the first of a minute, then the count.
TEST(GetOneDevice, UnknownSourcesAreLoggedOnceAMinute) {
  Standin s;
  ASSERT_TRUE(s.Up());
  runtime::Logger log(runtime::Level::Info);
  testsupport::LogCapture cap;
  constexpr int N = 30;
  for (int i = 0; i < N; i++) {
    const std::string text = "10.9.9." + std::to_string(i);
    DeviceLookup got = GetOneDevice(s.Api(), text, 0, text, log);
    EXPECT_FALSE(got.found) << text;
  }
  const std::string logs = cap.Text();
  for (const char* line :
       {"Received a 404 error from API: ", "AgentLookup: Returned device with blank"}) {
    size_t n = 0;
    for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) n++;
    // The first; a run slow enough to pass a minute adds the summary.
    EXPECT_GE(n, 1u) << line << logs;
    EXPECT_LE(n, 2u) << line;
  }
}

TEST(GetDeviceByID, UsesTheIdAsTagAndPath) {
  Standin s;
  ASSERT_TRUE(s.Up());
  DeviceLookup got = GetDeviceByID(s.Api(), "43", quiet);
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.device->Device.FlowType(), "sflow");
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/device/43");
  EXPECT_EQ(reqs[0]["user_agent"], "Morvex: test: 43 AGENT");
  EXPECT_EQ(reqs[0]["token_ok"], true);
}

TEST(GetAllDevicesInfo, AgainstStandin) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    size_t devices;
    bool ok;
  } cases[] = {
      {"the list", {}, 2, true},
      {"403 gives an empty list", {"-status=devices=403"}, 0, true},
      {"404 gives an empty list", {"-status=devices=404"}, 0, true},
      {"500 is an error", {"-status=devices=500"}, 0, false},
  };
  for (const auto& c : cases) {
    Standin s(c.flags);
    ASSERT_TRUE(s.Up()) << c.name;
    auto got = GetAllDevicesInfo(s.Api(), quiet);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (got.ok()) EXPECT_EQ(got->Devices.size(), c.devices) << c.name;
  }
}

}  // namespace
}  // namespace flx::api
