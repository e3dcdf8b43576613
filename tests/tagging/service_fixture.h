// What the tagging-service client's tests share: the Python stand-in of the tagging service (one
// process per server), librdkafka's mock cluster for the functional-test topics, a recording tag
// cache, and a client built against them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/request.h"
#include "kafka_test_support.h"
#include "runtime/thread_annotations.h"
#include "support/peer_harness.h"
#include "tag_server.h"
#include "tagging/flex_columns.h"
#include "tagging/functest.h"
#include "tagging/service_client.h"

namespace flx::tagging::testing {

namespace ts = flx::testsupport;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string SOURCE = FLX_SOURCE_DIR;
inline const char* PYTHON = "/usr/bin/python3";

// Keeps what the client applied, in order.
class RecordingCache : public TagCacheUpdater {
 public:
  void UpdateFromServerTags(const ClientCacheUpdate& u) override {
    runtime::UniqueLock lk(mu_);
    // A blocked cache holds the dispatcher (bounded: 120 s, beyond what a loaded machine takes
    // to send a test's frames).
    cv_.wait_for(lk.Native(), std::chrono::seconds(120),
                 [&]() FLX_REQUIRES(mu_) { return !blocked_; });
    events_.push_back(Json{{"kind", "tags"},
                           {"replaces", u.replacescache()},
                           {"creates", u.creates_size()},
                           {"bytes", u.ByteSizeLong()}});
    tags_ = u.replacescache() ? u.creates_size() : tags_ + u.creates_size();
  }
  void UpdateFromASNCache(const ClientASNCacheUpdate& u) override {
    runtime::MutexLock lk(mu_);
    events_.push_back(Json{{"kind", "asn"}, {"lasthop", u.lasthoptagids_size()}});
  }
  void UpdateFromInterfacesCache(const ClientInterfacesCacheUpdate& u) override {
    runtime::MutexLock lk(mu_);
    events_.push_back(Json{{"kind", "interfaces"}, {"tags", u.tagids_size()}});
  }
  size_t TagCount() const override {
    runtime::MutexLock lk(mu_);
    return size_t(tags_);
  }
  nlohmann::json Status() const override {
    return Json{{"tags", 2}, {"index", {{"name", "a<b & c>d"}, {"z", {1, 2}}}}};
  }
  // Holds the next tag updates until Release.
  void Block() {
    runtime::MutexLock lk(mu_);
    blocked_ = true;
  }
  void Release() {
    {
      runtime::MutexLock lk(mu_);
      blocked_ = false;
    }
    cv_.notify_all();
  }
  std::vector<Json> Events() const {
    runtime::MutexLock lk(mu_);
    return events_;
  }
  bool WaitEvents(size_t n) const {
    for (int i = 0; i < 400; i++) {
      if (Events().size() >= n) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

 private:
  mutable runtime::Mutex mu_;
  std::condition_variable cv_;
  bool blocked_ FLX_GUARDED_BY(mu_) = false;
  std::vector<Json> events_ FLX_GUARDED_BY(mu_);
  int64_t tags_ FLX_GUARDED_BY(mu_) = 0;
};

// A client of company 12, device 34, shard 0 of 1, with short periods, run on a thread.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {PYTHON, "/usr/bin/protoc"}) {
      if (!ts::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    FlexColumnMappingsTestHook::Uninstall();  // each case fetches its own
    cluster_.CreateTopic(std::string(FUNCTEST_REQUEST_TOPIC), 1);
    cluster_.CreateTopic(std::string(FUNCTEST_RESPONSE_TOPIC), 1);
  }
  void TearDown() override {
    StopClient();
    if (HasFailure()) std::cerr << "client log:\n" << log_.Text() << "\n";
  }

  ClientConfig Config(const std::string& main, const std::string& backup) {
    ClientConfig c;
    c.log = &log_;
    c.logPrefix = "[test] ";
    c.serverURL = main;
    c.backupServerURL = backup;
    c.companyID = 12;
    c.deviceID = 34;
    c.shardNumber = 0;
    c.shardCount = 1;
    std::string brokers;
    for (const std::string& b : cluster_.Brokers()) brokers += (brokers.empty() ? "" : ",") + b;
    c.kafkaBackendBrokerList = brokers;
    c.newTagCache = [this](metrics::Logger&, const std::string&, std::shared_ptr<TSDBClientMetrics>,
                           std::shared_ptr<MapRecycler>) { return cache_; };
    c.timings.startupQuiet = 200ms;
    c.timings.minPass = 3s;
    c.timings.dialTimeout = 2s;
    c.timings.cacheReport = 100ms;
    c.timings.sampleWait = 500ms;
    c.timings.functestTickMin = 200ms;
    c.timings.functestTickMax = 300ms;
    c.timings.functestPauseMin = 10ms;
    c.timings.functestPauseMax = 20ms;
    return c;
  }
  void StartClient(ClientConfig cfg) {
    auto c = NewClient(std::move(cfg));
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = c.value();
    runner_ = std::jthread([c = client_] { c->Start(); });
  }
  void StopClient() {
    if (client_) {
      client_->Stop();
      runner_ = {};
      client_->Cleanup();
    }
  }
  // Waits for the client's Start to return.
  bool WaitStartReturned(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log_.Text().find("Exiting out of retry loop after two back-to-back failures") !=
          std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int Count(std::string_view needle) {
    std::string t = log_.Text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) n++;
    return n;
  }

  kafka::testing::MockCluster cluster_;
  kafka::testing::CaptureLog log_;
  std::shared_ptr<RecordingCache> cache_ = std::make_shared<RecordingCache>();
  std::shared_ptr<Client> client_;
  std::jthread runner_;
};

}  // namespace flx::tagging::testing
