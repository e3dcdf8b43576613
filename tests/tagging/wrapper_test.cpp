// The tagging wrapper: the broker list from the environment, batches before the first service
// client, the reconnect loop's pauses on a manual clock against service clients that keep
// ending, construction that keeps failing, the stop, and an ended client that stays usable.
#include "tagging/wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "batch_fixtures.h"

namespace flx::tagging::wrapper {
namespace {

using flx::tagging::testing::LinesLogger;

// A service client the test ends by hand.
class FakeServiceClient : public ServiceClient {
 public:
  void Start() override {
    runtime::UniqueLock lk(mu_);
    started_ = true;
    cv_.notify_all();
    cv_.wait(lk.Native(), [&]() FLX_REQUIRES(mu_) { return ended_; });
  }
  void Stop() override {
    runtime::MutexLock lk(mu_);
    ended_ = true;
    stops_++;
    cv_.notify_all();
  }
  void Cleanup() override { cleanups_++; }
  void FetchTags(std::span<record::FLX> flows) override {
    batches_++;
    {
      runtime::UniqueLock lk(mu_);
      if (hold_) {
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lk.Native(), [&]() FLX_REQUIRES(mu_) { return !hold_; });
      }
    }
    for (record::FLX& f : flows) f.SetSrcFlowTags("tagged");
  }

  void End() {
    runtime::MutexLock lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  bool WaitStarted() {
    runtime::UniqueLock lk(mu_);
    return cv_.wait_for(lk.Native(), std::chrono::seconds(10),
                        [&]() FLX_REQUIRES(mu_) { return started_; });
  }
  void Hold(bool on) {
    runtime::MutexLock lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  bool WaitHolding() {
    runtime::UniqueLock lk(mu_);
    return cv_.wait_for(lk.Native(), std::chrono::seconds(10),
                        [&]() FLX_REQUIRES(mu_) { return holding_; });
  }
  int Stops() {
    runtime::MutexLock lk(mu_);
    return stops_;
  }
  std::atomic<int> cleanups_{0}, batches_{0};

 private:
  runtime::Mutex mu_;
  std::condition_variable cv_;
  bool started_ FLX_GUARDED_BY(mu_) = false;
  bool ended_ FLX_GUARDED_BY(mu_) = false;
  bool hold_ FLX_GUARDED_BY(mu_) = false;
  bool holding_ FLX_GUARDED_BY(mu_) = false;
  int stops_ FLX_GUARDED_BY(mu_) = 0;
};

// Hands out fake clients and keeps them; fails the first `failures` builds.
struct Factory {
  runtime::Mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FakeServiceClient>> built FLX_GUARDED_BY(mu);
  int failures FLX_GUARDED_BY(mu) = 0;
  std::atomic<int> calls{0};
  std::vector<std::string> brokers FLX_GUARDED_BY(mu);

  ServiceClientFactory Func() {
    return
        [this](
            const std::vector<std::string>& b) -> runtime::Result<std::shared_ptr<ServiceClient>> {
          runtime::MutexLock lk(mu);
          calls++;
          brokers = b;
          cv.notify_all();
          if (failures > 0) {
            failures--;
            return runtime::Error("boom");
          }
          built.push_back(std::make_shared<FakeServiceClient>());
          return std::shared_ptr<ServiceClient>(built.back());
        };
  }
  // Waits for the n-th client (from 1) and for it to start.
  std::shared_ptr<FakeServiceClient> Nth(size_t n) {
    runtime::UniqueLock lk(mu);
    if (!cv.wait_for(lk.Native(), std::chrono::seconds(10),
                     [&]() FLX_REQUIRES(mu) { return built.size() >= n; }))
      return nullptr;
    auto c = built[n - 1];
    lk.unlock();
    return c->WaitStarted() ? c : nullptr;
  }
  bool WaitCalls(int n) {
    runtime::UniqueLock lk(mu);
    return cv.wait_for(lk.Native(), std::chrono::seconds(10), [&] { return calls >= n; });
  }
};

Options EnvOptions(runtime::Clock* clock, runtime::Random* rng, const char* brokers) {
  Options o;
  o.clock = clock;
  o.rng = rng;
  o.getenv = [brokers](const char* name) -> const char* {
    return std::string_view(name) == "KAFKA_BACKEND_BROKER_LIST_CSV" ? brokers : nullptr;
  };
  return o;
}

// A wrapper running its loop on a thread, over a manual clock and a seeded generator.
struct RunningWrapper {
  explicit RunningWrapper(uint64_t seed = 1, LinesLogger* log = nullptr, const char* prefix = "")
      : rng(seed) {
    auto c = NewClient(log, prefix, f.Func(), EnvOptions(&clock, &rng, "k"));
    EXPECT_TRUE(c.ok());
    if (c.ok()) w = std::move(c).value();
  }
  ~RunningWrapper() { Stop(); }
  void Run() {
    loop = std::thread([this] { w->Start(); });
  }
  void Stop() {
    if (w) w->Stop();
    if (loop.joinable()) loop.join();
  }
  // The first two clients started and ended: the loop then pauses.
  bool EndTwoClients() {
    for (size_t n : {1, 2}) {
      auto c = f.Nth(n);
      if (!c) return false;
      c->End();
    }
    return clock.WaitForSleepers(1);
  }

  runtime::ManualClock clock;
  runtime::Random rng;
  Factory f;
  std::unique_ptr<Client> w;
  std::thread loop;
};

TEST(TaggingWrapper, BrokerList) {
  struct Case {
    const char* env;  // null: unset
    bool ok;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr, false, {}},           {"", false, {}},
      {"k1:9092", true, {"k1:9092"}}, {"k1:9092,k2:9092", true, {"k1:9092", "k2:9092"}},
      {"k1,", true, {"k1", ""}},      {",,", true, {"", "", ""}},
  };
  runtime::ManualClock clock;
  runtime::Random rng(1);
  for (const Case& c : cases) {
    auto w = NewClient(nullptr, "[FLX] (tagging) ", nullptr, EnvOptions(&clock, &rng, c.env));
    ASSERT_EQ(w.ok(), c.ok) << (c.env ? c.env : "unset");
    if (!c.ok) {
      EXPECT_EQ(w.error().message(),
                "No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV)");
      continue;
    }
    EXPECT_EQ((*w)->KafkaBackendBrokerList(), c.want) << c.env;
    EXPECT_EQ((*w)->CurrentServiceClient(), nullptr) << "nothing built before Start";
  }
}

TEST(TaggingWrapper, BatchBeforeFirstClient) {
  runtime::ManualClock clock;
  runtime::Random rng(1);
  LinesLogger log;
  Factory f;
  auto w = NewClient(&log, "[FLX] (tagging) ", f.Func(), EnvOptions(&clock, &rng, "k"));
  ASSERT_TRUE(w.ok());
  record::Record r = record::NewFLX();
  std::vector<record::FLX> batch{r};
  (*w)->FetchTags(batch);
  EXPECT_EQ(r.SrcFlowTags(), "");
  EXPECT_EQ(log.Lines(runtime::Level::Error),
            std::vector<std::string>{
                "[FLX] (tagging) Skipping flow tags - no tagging client initialized"});
  EXPECT_EQ(f.calls, 0);
}

// Ends of service clients: the first never pauses, an end within 5 s of the previous one
// pauses 1 to 3 s; batches go to the current client, also while it has ended.
TEST(TaggingWrapper, ReconnectPauses) {
  runtime::ManualClock clock;
  runtime::Random rng(7);
  LinesLogger log;
  Factory f;
  auto w = NewClient(&log, "p ", f.Func(), EnvOptions(&clock, &rng, "k1,k2"));
  ASSERT_TRUE(w.ok());
  Client& c = **w;
  std::thread loop([&] { c.Start(); });

  auto c1 = f.Nth(1);
  ASSERT_TRUE(c1);
  {
    runtime::MutexLock lk(f.mu);
    EXPECT_EQ(f.brokers, (std::vector<std::string>{"k1", "k2"}));
  }
  record::Record r = record::NewFLX();
  std::vector<record::FLX> batch{r};
  c.FetchTags(batch);
  EXPECT_EQ(c1->batches_.load(), 1);
  EXPECT_EQ(r.SrcFlowTags(), "tagged");

  clock.Advance(std::chrono::seconds(10));
  c1->End();  // first end: at once
  auto c2 = f.Nth(2);
  ASSERT_TRUE(c2);
  EXPECT_GE(c1->Stops(), 1);
  EXPECT_EQ(c1->cleanups_.load(), 1);
  EXPECT_EQ(log.Count("Disconnected from tagging server - checking version and trying again"), 1u);

  c2->End();  // within 5 s of the first end: a pause
  ASSERT_TRUE(clock.WaitForSleepers(1));
  const auto lines = log.Lines(runtime::Level::Info);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("p Disconnected from tagging server. Sleeping for "), std::string::npos);
  EXPECT_NE(lines[1].find(" before checking version and trying again"), std::string::npos);
  // While the loop pauses, batches go to the ended client.
  c.FetchTags(batch);
  EXPECT_EQ(c2->batches_.load(), 1);
  EXPECT_EQ(f.calls, 2);
  clock.Advance(std::chrono::milliseconds(2999));  // the longest pause (1000 + 1999 ms)
  auto c3 = f.Nth(3);
  ASSERT_TRUE(c3);

  clock.Advance(std::chrono::seconds(6));
  c3->End();  // more than 5 s after the previous end: at once
  auto c4 = f.Nth(4);
  ASSERT_TRUE(c4);
  EXPECT_EQ(log.Count("Sleeping for"), 1u);

  c.Stop();
  loop.join();
  EXPECT_GE(c4->Stops(), 1);
  EXPECT_EQ(c4->cleanups_.load(), 1);
  EXPECT_EQ(f.calls, 4);
}

// The pause: (1, 2) draws between 1000 and 2999 ms, as the clock shows.
TEST(TaggingWrapper, PauseLength) {
  for (uint64_t seed : {1, 2, 3, 4}) {
    RunningWrapper r(seed);
    r.Run();
    ASSERT_TRUE(r.EndTwoClients());
    r.clock.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(r.clock.Sleepers(), 1) << "at least 1000 ms";
    EXPECT_EQ(r.f.calls, 2);
    r.clock.Advance(std::chrono::milliseconds(2000));  // 2999 ms: every draw has ended
    ASSERT_TRUE(r.f.Nth(3));
  }
}

// Construction that fails: one error line and one 1 s sleep per attempt; Stop ends the sleeps.
TEST(TaggingWrapper, BuildFailures) {
  runtime::ManualClock clock;
  runtime::Random rng(1);
  LinesLogger log;
  Factory f;
  {
    runtime::MutexLock lk(f.mu);
    f.failures = 3;
  }
  auto w = NewClient(&log, "p ", f.Func(), EnvOptions(&clock, &rng, "k"));
  ASSERT_TRUE(w.ok());
  std::thread loop([&] { (*w)->Start(); });
  for (int attempt = 1; attempt <= 2; attempt++) {
    ASSERT_TRUE(f.WaitCalls(attempt));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(log.Count("p Error creating tagging client: boom"), size_t(attempt));
    EXPECT_EQ(f.calls, attempt) << "no attempt before the second has passed";
    clock.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(f.calls, attempt);
    clock.Advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(f.WaitCalls(3));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  (*w)->Stop();  // cuts the third sleep short
  loop.join();
  EXPECT_EQ(f.calls, 3);
  runtime::MutexLock lk(f.mu);
  EXPECT_TRUE(f.built.empty());
}

// Stop during a pause, and Stop before Start.
TEST(TaggingWrapper, Stop) {
  {
    RunningWrapper r;
    r.Run();
    ASSERT_TRUE(r.EndTwoClients());
    r.Stop();
    EXPECT_EQ(r.f.calls, 2);
  }
  runtime::ManualClock clock;
  runtime::Random rng(1);
  Factory g;
  auto v = NewClient(nullptr, "", g.Func(), EnvOptions(&clock, &rng, "k"));
  ASSERT_TRUE(v.ok());
  (*v)->Stop();
  (*v)->Start();  // returns at once
  EXPECT_EQ(g.calls, 0);
}

// A batch that holds the ended client keeps it alive after the next one is installed; it is
// freed when the batch returns.
TEST(TaggingWrapper, EndedClientFreedAfterLastBatch) {
  runtime::ManualClock clock;
  runtime::Random rng(1);
  Factory f;
  auto w = NewClient(nullptr, "", f.Func(), EnvOptions(&clock, &rng, "k"));
  ASSERT_TRUE(w.ok());
  std::thread loop([&] { (*w)->Start(); });
  auto c1 = f.Nth(1);
  ASSERT_TRUE(c1);
  c1->Hold(true);
  record::Record r = record::NewFLX();
  std::thread batch([&] {
    std::vector<record::FLX> b{r};
    (*w)->FetchTags(b);
  });
  ASSERT_TRUE(c1->WaitHolding());
  std::weak_ptr<FakeServiceClient> weak = c1;
  c1->End();
  ASSERT_TRUE(f.Nth(2));
  {
    runtime::MutexLock lk(f.mu);
    f.built.erase(f.built.begin());  // the factory lets go of the first
  }
  auto held = weak.lock();
  ASSERT_TRUE(held) << "the batch still holds it";
  held->Hold(false);
  held.reset();
  c1.reset();
  batch.join();
  EXPECT_EQ(r.SrcFlowTags(), "tagged");
  EXPECT_TRUE(weak.expired());
  (*w)->Stop();
  loop.join();
}

}  // namespace
}  // namespace flx::tagging::wrapper
