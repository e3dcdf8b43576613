// Batch tagging through a scripted tagging service: every failure row (each a batch drop with its
// line, the records untouched), every path of the send-and-wait loop, answers that do not fit
// their request, the throttle under five waiting batches, the 1 s warning, the sample hand-over,
// and a tagged batch whose local tags (matched on the AS numbers the answer filled) come before
// the service's.
#include "tagging/batch_tagging.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "batch_fixtures.h"
#include "metrics/registry.h"
#include "tag_fixtures.h"

namespace flx::tagging {
namespace {

using namespace testing;
constexpr uint32_t A = 0x0A000001, B = 0x0A000002;

// A clock whose sleeps pass at once (the test's own time).
class SteppingClock : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override {
    runtime::MutexLock lk(mu_);
    return now_;
  }
  bool SleepUntil(runtime::TimePoint when, std::stop_token) override {
    Advance(when - Now());
    return true;
  }
  void Advance(runtime::Duration d) {
    runtime::MutexLock lk(mu_);
    if (d > runtime::Duration::zero()) now_ += d;
  }

 private:
  mutable runtime::Mutex mu_;
  runtime::TimePoint now_ FLX_GUARDED_BY(mu_){std::chrono::seconds(1700000000)};
};

// One scripted wait: its outcome, the time it takes, and the answer made from the request.
struct Step {
  PendingRequest::Outcome outcome = PendingRequest::Outcome::Answered;
  runtime::Duration takes{std::chrono::milliseconds(5)};
  std::function<IncomingAnswer(const TagRequestBatch&)> answer;
  bool block = false;  // waits until the test releases it
};

class ScriptedService : public TagService {
 public:
  ScriptedService() : metrics_(std::make_shared<TSDBClientMetrics>(registry_)) {
    cache_ = NewTagCache(&log, "tag-cache ", metrics_, &recycler_);
  }

  metrics::Logger& Log() override { return log; }
  const std::string& LogPrefix() const override { return prefix_; }
  TSDBClientMetrics* Metrics() override { return metrics_.get(); }
  runtime::Clock& Clock() override { return clock; }
  ThrottleCounter& FetchTagsThrottle() override { return throttle; }
  bool Connected() const override { return connected; }
  bool ClientIsEstablished() const override { return established; }
  uint64_t NextRequestID() override { return ++requestCount; }

  class Pending : public PendingRequest {
   public:
    Pending(ScriptedService& s, uint64_t id) : s_(s), id_(id) {}
    Outcome Wait(runtime::Duration timeout, IncomingAnswer& answer) override {
      EXPECT_EQ(timeout, std::chrono::milliseconds(800));
      Step step;
      TagRequestBatch req;
      {
        runtime::UniqueLock lk(s_.mu_);
        if (s_.script.empty()) {
          ADD_FAILURE() << "no step left";
          return Outcome::TimedOut;
        }
        step = s_.script.front();
        s_.script.pop_front();
        req = s_.requests_[id_];
        if (step.block) {
          s_.blocked_++;
          s_.cv_.notify_all();
          s_.cv_.wait(lk.Native(), [&]() FLX_REQUIRES(s_.mu_) { return s_.released_; });
        }
      }
      s_.clock.Advance(step.takes);
      if (step.outcome == Outcome::Answered) answer = step.answer(req);
      return step.outcome;
    }

   private:
    ScriptedService& s_;
    uint64_t id_;
  };
  std::unique_ptr<PendingRequest> AddInFlightRequest(uint64_t id) override {
    runtime::MutexLock lk(mu_);
    inFlight.push_back(id);
    return std::make_unique<Pending>(*this, id);
  }
  void RemoveInFlightRequest(uint64_t id) override {
    runtime::MutexLock lk(mu_);
    removed.push_back(id);
  }
  bool EnqueueMessage(std::string bytes) override {
    runtime::MutexLock lk(mu_);
    if (outgoingFull) return false;
    auto m = UnmarshalClientServerMessage(bytes);
    EXPECT_TRUE(m.ok());
    if (m.ok()) {
      lastRequest = m->tagrequestbatch();
      requests_[lastRequest.batchid()] = lastRequest;
    }
    sent.push_back(std::move(bytes));
    return true;
  }
  const TagCache* LocalTagCache() const override { return cache_.get(); }
  MapRecycler* Recycler() override { return &recycler_; }
  uint32_t LookupColumn(std::string_view name) const override { return ColumnsWithout({})(name); }
  uint32_t LookupExtensibleColumn(std::string_view) const override { return 0; }
  const ClasserFunc& Classifier() const override { return classify; }
  bool FlowSampleIsRequested() const override { return sampleRequested; }
  void TeeSampleBatch(std::span<const record::FLX> flows) override { sampled += flows.size(); }

  TagCache& Cache() { return *cache_; }
  int64_t Drops() const { return metrics_->BatchDrops().Count(); }
  int64_t Timed() const { return metrics_->FetchTagsDuration().Count(); }
  void WaitBlocked(int n) {
    runtime::UniqueLock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk.Native(), std::chrono::seconds(10),
                             [&]() FLX_REQUIRES(mu_) { return blocked_ >= n; }));
  }
  void Release() {
    runtime::MutexLock lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  LinesLogger log;
  SteppingClock clock;
  ThrottleCounter throttle{5};
  bool connected = true, established = true, outgoingFull = false, sampleRequested = false;
  std::atomic<uint64_t> requestCount{0};
  std::deque<Step> script;
  std::vector<uint64_t> inFlight, removed;
  std::vector<std::string> sent;
  TagRequestBatch lastRequest;
  ClasserFunc classify;
  size_t sampled = 0;

 private:
  metrics::Registry registry_;
  std::shared_ptr<TSDBClientMetrics> metrics_;
  MapRecycler recycler_;
  std::unique_ptr<TagCache> cache_;
  std::string prefix_ = "[FLX] (tagging) ";
  // Over the private members below; the public ones are set before a batch and read after it.
  runtime::Mutex mu_;
  std::map<uint64_t, TagRequestBatch> requests_ FLX_GUARDED_BY(mu_);
  std::condition_variable cv_;
  int blocked_ FLX_GUARDED_BY(mu_) = 0;
  bool released_ FLX_GUARDED_BY(mu_) = false;
};

FlowTag Tag(uint64_t id, std::string text) {
  FlowTag t;
  t.set_id(id);
  t.set_tag(std::move(text));
  return t;
}

// An answer: tag "server" for A, AS 13335 for A, one threat-host mapping for B.
IncomingAnswer GoodAnswer(const TagRequestBatch& req) {
  AnswerSpec s;
  s.tags = {Tag(50, "server")};
  s.mappings = {Mapping(1, "threat")};
  s.v4Tags[A] = {0};
  s.v4Maps[B] = {0};
  s.v4ASN[A] = 13335;
  s.v4ASN[B] = 7;
  return {std::make_shared<TagResponseBatch>(MakeAnswer(req, s)), {}};
}
Step Answered(std::function<IncomingAnswer(const TagRequestBatch&)> f = GoodAnswer) {
  Step s;
  s.answer = std::move(f);
  return s;
}
Step Marked(PendingRequest::Outcome o, runtime::Duration takes) {
  Step s;
  s.outcome = o;
  s.takes = takes;
  return s;
}

// What a record looks like, to show that nothing changed.
std::string Snapshot(const record::FLX& f) {
  std::string s = std::string(f.SrcFlowTagsBytes()) + "|" + std::string(f.DstFlowTagsBytes()) +
                  "|" + std::to_string(f.SrcAs()) + "|" + std::to_string(f.DstAs());
  for (const auto& [id, v] : CustomEntries(f)) s += "|" + std::to_string(id) + "=" + v;
  return s;
}

class BatchTagging : public WithFlexMapping {
 protected:
  BatchTagging() : batch(3, false) {
    batch[0].SetIpv4SrcAddr(A), batch[0].SetIpv4DstAddr(B), batch[0].SetProtocol(6);
    batch[1].SetIpv4SrcAddr(B), batch[1].SetSrcAs(65001), batch[1].SetProtocol(17);
    batch[2].SetSrcEthMac(9);  // no addresses: only its MACs are asked
    for (size_t i = 0; i < batch.size(); i++) before.push_back(Snapshot(batch[i]));
  }
  FetchTagsResult Run() { return FetchTags(svc, batch.Flows(), workers); }
  void ExpectUntouched(const char* what) {
    for (size_t i = 0; i < batch.size(); i++)
      EXPECT_EQ(Snapshot(batch[i]), before[i]) << what << ", record " << i;
  }

  ScriptedService svc;
  BatchWorkers workers{2};
  TestBatch batch;
  std::vector<std::string> before;
};

// Each failure row: its result, a batch drop, its line (or none during start-up), no record
// touched, nothing timed.
TEST_F(BatchTagging, FailureRows) {
  using O = PendingRequest::Outcome;
  struct Case {
    const char* name;
    std::function<void(ScriptedService&)> setUp;
    FetchTagsResult want;
    const char* line;  // "" for none
    int level;         // 0 error, 1 info
  };
  const auto wrongAnswer = [](std::function<void(TagResponseBatch&)> spoil) {
    return [spoil](ScriptedService& s) {
      s.script.push_back(Answered([spoil](const TagRequestBatch& req) {
        IncomingAnswer a = GoodAnswer(req);
        auto copy = std::make_shared<TagResponseBatch>(*a.response);
        spoil(*copy);
        return IncomingAnswer{copy, {}};
      }));
    };
  };
  const Case cases[] = {
      {"throttle refuses",
       [](auto& s) {
         for (int i = 0; i < 5; i++) (void)s.throttle.Increment();
       },
       FetchTagsResult::Throttled,
       "[FLX] (tagging) Received request for tags, but 5 batch requests are pending - not "
       "accepting requests right now. These flows won't have tags",
       0},
      {"not connected, established", [](auto& s) { s.connected = false; },
       FetchTagsResult::NotConnected,
       "[FLX] (tagging) Received request for tags, but we're not connected to the tagging server "
       "- these flows won't have tags",
       0},
      {"not connected, starting up", [](auto& s) { s.connected = false, s.established = false; },
       FetchTagsResult::NotConnected, "", 0},
      {"outgoing queue full", [](auto& s) { s.outgoingFull = true; }, FetchTagsResult::NotAnswered,
       "[FLX] (tagging) Attempted to send request to server, but outgoingChan was full", 0},
      {"no answer within 800 ms",
       [](auto& s) { s.script.push_back(Marked(O::TimedOut, std::chrono::milliseconds(800))); },
       FetchTagsResult::NotAnswered,
       "[FLX] (tagging) Timed out waiting for TagResponseBatch after 800ms; these flows won't "
       "have tags",
       0},
      {"second retry mark",
       [](auto& s) {
         s.script.push_back(Marked(O::Retry, std::chrono::milliseconds(300)));
         s.script.push_back(Marked(O::Retry, std::chrono::milliseconds(200)));
       },
       FetchTagsResult::NotAnswered,
       "[FLX] (tagging) Giving up on server request after 2 tries and 700ms", 0},
      {"the result holds an error",
       [](auto& s) {
         s.script.push_back(Answered([](const TagRequestBatch&) {
           return IncomingAnswer{nullptr, runtime::Error("server said no")};
         }));
       },
       FetchTagsResult::ErrorAnswer,
       "[FLX] (tagging) Error received from TagService - these flows won't have tags: server "
       "said no",
       0},
      {"answer for another request",
       [](auto& s) {
         s.requestCount = 41;
         s.script.push_back(Answered([](const TagRequestBatch& req) {
           IncomingAnswer a = GoodAnswer(req);
           auto copy = std::make_shared<TagResponseBatch>(*a.response);
           copy->set_batchid(41);
           return IncomingAnswer{copy, {}};
         }));
       },
       FetchTagsResult::OtherRequest,
       "[FLX] (tagging) Response's requestID (41) didn't match the request's (42); these flows "
       "won't have tags",
       0},
      {"IPv4ASNs short", wrongAnswer([](auto& a) { a.mutable_ipv4asns()->RemoveLast(); }),
       FetchTagsResult::AnswerMisfit,
       "[FLX] (tagging) Response doesn't fit its request (IPv4ASNs has 1 entries for 2 IPv4 "
       "addresses); these flows won't have tags",
       0},
      {"MAC list short", wrongAnswer([](auto& a) { a.mutable_macaddressindexes()->RemoveLast(); }),
       FetchTagsResult::AnswerMisfit, "MACAddressIndexes has 1 entries for 2 MAC addresses", 0},
      {"tag position out of range",
       wrongAnswer([](auto& a) { a.mutable_ipv4tagindexes(1)->add_indexes(1); }),
       FetchTagsResult::AnswerMisfit, "position 1 of IPv4TagIndexes[1] outside the 1 tags", 0},
      {"mapping position out of range",
       wrongAnswer([](auto& a) { a.mutable_ipv4ipmappingindexes(0)->add_indexes(3); }),
       FetchTagsResult::AnswerMisfit, "outside the 1 mappings", 0},
      {"tag that does not decode",
       wrongAnswer([](auto& a) { a.mutable_tags(0)->set_bytes("\x0a\xff"); }),
       FetchTagsResult::AnswerMisfit, "tag 0 does not decode", 0},
      {"mapping that does not decode",
       wrongAnswer([](auto& a) { a.mutable_globalmappings(0)->set_bytes("\x12"); }),
       FetchTagsResult::AnswerMisfit, "mapping 0 does not decode", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService s;
    c.setUp(s);
    const size_t throttled = s.throttle.Value();
    EXPECT_EQ(FetchTags(s, batch.Flows(), workers), c.want);
    ExpectUntouched(c.name);
    EXPECT_EQ(s.Drops(), 1);
    EXPECT_EQ(s.Timed(), 0) << "a failed call is not timed";
    EXPECT_EQ(s.throttle.Value(), throttled) << "the place is given back";
    const auto errors = s.log.Lines(runtime::Level::Error);
    if (std::string_view(c.line).empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(c.line), std::string::npos) << errors[0];
    }
    EXPECT_EQ(s.inFlight, s.removed) << "every waiter is removed";
    EXPECT_TRUE(s.script.empty()) << "every scripted step was used";
  }
}

// No mapping yet: dropped, logged only once established.
TEST_F(BatchTagging, NoFlexMapping) {
  FlexColumnMappingsTestHook::Uninstall();
  for (bool established : {false, true}) {
    ScriptedService s;
    s.established = established;
    EXPECT_EQ(FetchTags(s, batch.Flows(), workers), FetchTagsResult::NoFlexMapping);
    EXPECT_EQ(s.Drops(), 1);
    EXPECT_EQ(s.log.Count("Received request for tags, but flexible column mappings haven't yet "
                          "been initialized by the tagging server"),
              established ? 1u : 0u);
    EXPECT_TRUE(s.sent.empty());
  }
  ExpectUntouched("no mapping");
}

TEST_F(BatchTagging, EmptyBatch) {
  std::vector<record::FLX> none;
  EXPECT_EQ(FetchTags(svc, none, workers), FetchTagsResult::Empty);
  EXPECT_EQ(svc.Drops(), 0);
  EXPECT_EQ(svc.Timed(), 0);
  EXPECT_TRUE(svc.sent.empty());
  EXPECT_EQ(svc.requestCount.load(), 0u);
}

// The whole path: the request holds every address once and both MACs of every record; the
// answer fills AS numbers only where 0; the local cache matches on the filled AS and its tags
// come first; the mapping lands in its column; the call is timed; the sample is handed over.
TEST_F(BatchTagging, Tagged) {
  ClientCacheUpdate u;
  FlowTag local = Tag(1, "local-as");
  local.add_asnranges()->set_start(13335);
  local.mutable_asnranges(0)->set_end(13335);
  local.set_hasasns(true);
  *u.add_creates() = local;
  svc.Cache().UpdateFromServerTags(u);
  svc.sampleRequested = true;
  svc.script.push_back(Answered());
  EXPECT_EQ(Run(), FetchTagsResult::Tagged);

  ASSERT_EQ(svc.sent.size(), 1u);
  const TagRequestBatch& req = svc.lastRequest;
  EXPECT_EQ(req.batchid(), 1u);
  EXPECT_EQ(std::multiset<uint32_t>(req.ipv4addresses().begin(), req.ipv4addresses().end()),
            (std::multiset<uint32_t>{A, B}));
  EXPECT_TRUE(req.ipv6addresses().empty());
  EXPECT_EQ(std::multiset<uint64_t>(req.macaddresses().begin(), req.macaddresses().end()),
            (std::multiset<uint64_t>{0, 9}));

  EXPECT_EQ(batch[0].SrcAs(), 13335u);
  EXPECT_EQ(batch[0].DstAs(), 7u);
  EXPECT_EQ(batch[1].SrcAs(), 65001u) << "kept";
  EXPECT_EQ(batch[2].SrcAs(), 0u);
  EXPECT_EQ(batch[0].SrcFlowTags(), "local-as,server");
  EXPECT_EQ(batch[1].SrcFlowTags(), "");
  EXPECT_EQ(CustomEntries(batch[0]), (std::vector<CustomEntry>{{102, "threat"}}));
  EXPECT_EQ(CustomEntries(batch[1]), (std::vector<CustomEntry>{{101, "threat"}}));
  EXPECT_TRUE(CustomEntries(batch[2]).empty());

  EXPECT_EQ(svc.Drops(), 0);
  EXPECT_EQ(svc.Timed(), 1);
  EXPECT_EQ(svc.sampled, 3u);
  EXPECT_EQ(svc.log.Count("[FLX] (tagging) Flow sample requested - sending 3 flows"), 1u);
  EXPECT_EQ(svc.throttle.Value(), 0u);
  EXPECT_EQ(svc.inFlight, svc.removed);
}

// A retry mark, then the answer: offered again after 100 ms with the same bytes; tagged.
TEST_F(BatchTagging, RetryThenAnswer) {
  svc.script.push_back(Marked(PendingRequest::Outcome::Retry, std::chrono::milliseconds(250)));
  svc.script.push_back(Answered());
  EXPECT_EQ(Run(), FetchTagsResult::Tagged);
  ASSERT_EQ(svc.sent.size(), 2u);
  EXPECT_EQ(svc.sent[0], svc.sent[1]) << "the same request id and bytes";
  EXPECT_EQ(svc.log.Lines(runtime::Level::Info),
            (std::vector<std::string>{
                "[FLX] (tagging) Request in flight marked for retry after 250ms - trying again "
                "in 100ms",
                "[FLX] (tagging) Received successful response after retrying request - total "
                "response time: 355ms"}));
  EXPECT_EQ(batch[0].SrcFlowTags(), "server");
  EXPECT_EQ(svc.Drops(), 0);
}

// A tagged call of 1.2 s is reported; the duration is recorded.
TEST_F(BatchTagging, SlowCallWarning) {
  Step slow = Answered();
  slow.takes = std::chrono::milliseconds(1200);
  svc.script.push_back(slow);
  EXPECT_EQ(Run(), FetchTagsResult::Tagged);
  EXPECT_EQ(svc.log.Lines(runtime::Level::Warn),
            std::vector<std::string>{
                "[FLX] (tagging) FetchTags took over 1 second to process 1 second of flow with 3 "
                "flow records - actual time: 1.2s"});
  EXPECT_EQ(svc.Timed(), 1);
}

// Five batches wait for their answers: a sixth is refused at once, naming 5; the five are then
// answered and tagged, each with its own request id.
TEST_F(BatchTagging, SixthBatchThrottled) {
  std::vector<std::unique_ptr<TestBatch>> batches;
  for (int i = 0; i < 6; i++) {
    batches.push_back(std::make_unique<TestBatch>(1, false));
    (*batches.back())[0].SetIpv4SrcAddr(A);
  }
  for (int i = 0; i < 5; i++) {
    Step s = Answered();
    s.block = true;
    svc.script.push_back(s);
  }
  std::vector<std::thread> threads;
  std::vector<FetchTagsResult> results(5);
  for (int i = 0; i < 5; i++)
    threads.emplace_back([&, i] { results[i] = FetchTags(svc, batches[i]->Flows(), workers); });
  svc.WaitBlocked(5);
  EXPECT_EQ(FetchTags(svc, batches[5]->Flows(), workers), FetchTagsResult::Throttled);
  EXPECT_EQ(svc.log.Count("but 5 batch requests are pending"), 1u);
  svc.Release();
  for (auto& t : threads) t.join();
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(results[i], FetchTagsResult::Tagged) << i;
    EXPECT_EQ((*batches[i])[0].SrcFlowTags(), "server") << i;
  }
  EXPECT_EQ((*batches[5])[0].SrcFlowTags(), "");
  EXPECT_EQ(svc.Drops(), 1);
  std::vector<uint64_t> ids = svc.inFlight;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace flx::tagging
