// The device lookup against the stand-in: paths, retries, the reading rules, post credentials,
// device ids from posts, remapping and the configuration poller.
#include "proxy/lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "proxy_test_util.h"
#include "support/standin_proc.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

runtime::Logger quiet{runtime::Level::Off};

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "standin-token-7";
constexpr const char* DEVICES = R"({"devices": [
  {"id": "42", "company_id": "7", "device_name": "edge1", "device_flow_type": "netflow.v9",
   "device_agent_type": "sflow", "sending_ips": ["10.1.2.3"], "max_flow_rate": 1000,
   "updated_date": "2026-01-02T03:04:05Z", "extensible_columns": null, "site_id": "12"},
  {"id": "43", "company_id": "7", "device_name": "edge2", "device_flow_type": "netflow.v9",
   "sending_ips": ["10.1.2.4"]},
  {"id": 44, "company_id": "7", "device_name": "numeric-id", "sending_ips": ["10.1.2.5"]}
]})";

class Launcher : public LauncherControl {
 public:
  std::vector<std::string> GetAllDevices() override { return {"42"}; }
  bool CloseAll(const IDable& d, int shards) override {
    std::lock_guard g(mu_);
    closed.push_back(d.DeviceID());
    EXPECT_EQ(shards, 0);
    return true;
  }
  std::vector<int64_t> Closed() {
    std::lock_guard g(mu_);
    return closed;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> closed;
};

class TestRemap : public Remapper {
 public:
  std::string Remap(const std::string& t) const override {
    return t == "10.0.0.9" ? std::string("10.1.2.3") : t;
  }
};

class LookupTest : public ::testing::Test {
 protected:
  std::unique_ptr<AgentLookup> make(testsupport::StandinProc& s, int64_t site = 0,
                                    LauncherControl* launcher = nullptr,
                                    runtime::Clock* clock = &runtime::SystemClock()) {
    AgentLookupOptions o;
    o.endpoint.base_url = s.BaseURL();
    o.endpoint.email = EMAIL;
    o.endpoint.token = TOKEN;
    o.endpoint.user_agent_base = "Morvex: test";
    o.endpoint.request_timeout = 1000ms;
    o.siteId = site;
    o.launcher = launcher;
    o.clock = clock;
    return std::make_unique<AgentLookup>(quiet, o);
  }
  testsupport::StandinProc standin_{FLX_STANDIN,
                                    DEVICES,
                                    EMAIL,
                                    TOKEN,
                                    {"-delay=device/10.1.2.4=3000:1", "-status=device/77=500"}};
};

TEST_F(LookupTest, ByAddressAndSite) {
  ASSERT_TRUE(standin_.Up());
  auto l = make(standin_);
  auto a = l->GetDeviceByIP("10.1.2.3", false);
  ASSERT_TRUE(a.found) << a.err.message();
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.device->DeviceID(), 42);
  EXPECT_EQ(a.device->CompanyID(), 7);
  EXPECT_EQ(a.device->FlowType(), "sflow");  // the agent type wins
  EXPECT_EQ(a.device->Sending(), "10.1.2.3");
  const auto* d = static_cast<const AgentDevice*>(a.device.get());
  EXPECT_EQ(d->Record().ExtensibleColumns, "null");

  auto sited = make(standin_, 12);
  EXPECT_TRUE(sited->GetDeviceByIP("10.1.2.3", false).found);
  bool sawSite = false, sawPlain = false;
  for (const auto& r : standin_.Requests()) {
    if (r["path"] == "/site/12/device/10.1.2.3") sawSite = true;
    if (r["path"] == "/device/10.1.2.3") sawPlain = true;
  }
  EXPECT_TRUE(sawSite);
  EXPECT_TRUE(sawPlain);
}

TEST_F(LookupTest, RetriesAndReadingRules) {
  ASSERT_TRUE(standin_.Up());
  auto l = make(standin_);
  // The first request times out, the second finds the device.
  auto slow = l->GetDeviceByIP("10.1.2.4", false);
  EXPECT_TRUE(slow.found) << slow.err.message();
  EXPECT_EQ(standin_.Seen()["device/10.1.2.4"], 2);
  // Two failures: not found, with the error.
  auto broken = l->GetDeviceByID("77", "", "", false);
  EXPECT_FALSE(broken.found);
  EXPECT_TRUE(broken.err);
  EXPECT_EQ(standin_.Seen()["device/77"], 2);
  // 404: not found, no error.
  auto unknown = l->GetDeviceByIP("10.9.9.9", false);
  EXPECT_FALSE(unknown.found);
  EXPECT_FALSE(unknown.err);
  // An "id" that is a JSON number makes the reply unreadable.
  auto numeric = l->GetDeviceByIP("10.1.2.5", false);
  EXPECT_FALSE(numeric.found);
  EXPECT_TRUE(numeric.err);
}

TEST_F(LookupTest, PostedIdsAndCredentials) {
  ASSERT_TRUE(standin_.Up());
  auto l = make(standin_);
  // A device id from a post must be all digits; it is never put into a URL otherwise.
  for (const char* bad : {"", "4x", "../devices", "42/../43", "-1", "४२"}) {
    auto a = l->GetDeviceByID(bad, "", "", false);
    EXPECT_FALSE(a.found) << bad;
    EXPECT_TRUE(a.err) << bad;
  }
  for (const auto& r : standin_.Requests()) EXPECT_EQ(r["path"], "/urlHash") << r.dump();
  // The post's own credentials are used; wrong ones fail (401), the placeholder means none.
  EXPECT_TRUE(l->GetDeviceByID("42", EMAIL, TOKEN, false).found);
  auto wrong = l->GetDeviceByID("42", "other@example.com", "other-token", false);
  EXPECT_FALSE(wrong.found);
  EXPECT_TRUE(wrong.err);
  EXPECT_TRUE(l->GetDeviceByID("42", NOT_FILLED_IN, NOT_FILLED_IN, false).found);
  bool sawOther = false;
  for (const auto& r : standin_.Requests())
    if (r["email"] == "other@example.com") sawOther = true;
  EXPECT_TRUE(sawOther);
}

TEST_F(LookupTest, Remapping) {
  ASSERT_TRUE(standin_.Up());
  auto l = make(standin_);
  l->SetRemapper(std::make_shared<TestRemap>());
  auto a = l->GetDeviceByIP("10.0.0.9", false);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.device->Sending(), "10.1.2.3");
}

TEST_F(LookupTest, ConfigPollerClosesChangedDevices) {
  ASSERT_TRUE(standin_.Up());
  Launcher launcher;
  runtime::ManualClock clock;
  auto l = make(standin_, 0, &launcher, &clock);
  // Never looked up before: its date is newer than none, so its children are closed once.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(20min);
  ASSERT_TRUE(eventually([&] { return launcher.Closed().size() == 1; }));
  EXPECT_EQ(launcher.Closed()[0], 42);
  // Unchanged at the next tick: left alone.
  l->PollOnce();
  EXPECT_EQ(launcher.Closed().size(), 1u);
}

}  // namespace
}  // namespace flx::proxy
