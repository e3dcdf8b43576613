// The packer: batches closed by the dump ticker (manual clock), sample-rate rescaling with the
// factor of the discarded-flows messages, the post-queue limit, and draining on close, against a
// real HTTP server on loopback.
#include "client/packer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "client/transmit/http_send.h"
#include "flow_server_util.h"
#include "record/batch.h"

namespace flx::client {
namespace {

using testutil::FlowServer;

TEST(PackerRescale, SampleRates) {
  struct Case {
    const char* name;
    uint32_t rate, mult;
    uint64_t discarded, total;
    uint32_t want;
    bool saturated;
  };
  const Case cases[] = {
      {"mvflow keeps the rate", 7, 1, 0, 0, 7, false},
      {"others multiply by 100", 7, 100, 0, 0, 700, false},
      {"factor 7/5 truncates toward zero", 7, 100, 2, 7, 979, false},
      {"factor 100/75", 3, 100, 25, 100, 400, false},
      {"discarded equal to total resets to 1", 7, 100, 5, 5, 700, false},
      {"no counts resets to 1", 7, 100, 0, 0, 700, false},
      {"the product wraps before the factor", 50000000, 100, 0, 0, 705032704, false},
      {"the largest rate fits", 42949672, 100, 0, 0, 4294967200u, false},
      {"past 2^32 saturates", 40000000, 100, 25, 100, 4294967295u, true},
      {"a huge factor saturates", 1, 100, 99999999999ull, 100000000000ull, 4294967295u, true},
  };
  for (const Case& c : cases) {
    bool sat = false;
    double f = Packer::ResampleFactor(c.discarded, c.total);
    EXPECT_EQ(Packer::RescaleSampleRate(c.rate, c.mult, f, &sat), c.want) << c.name;
    EXPECT_EQ(sat, c.saturated) << c.name;
  }
  EXPECT_DOUBLE_EQ(Packer::ResampleFactor(25, 100), 100.0 / 75.0);
  EXPECT_EQ(Packer::ResampleFactor(9, 3), 1.0);
}

record::Record rec(uint32_t sampleRate, uint64_t bytes) {
  record::Record r = record::NewFLX();
  r.SetSampleRate(sampleRate);
  r.SetInBytes(bytes);
  return r;
}

struct Fixture {
  runtime::ManualClock clock;
  PackerQueue in{PIPELINE_QUEUE_LEN};
  transmit::PostQueue posts{transmit::POST_QUEUE_LEN};
  FlowServers servers{runtime::DefaultLogger()};
  std::shared_ptr<metrics::ClientMetrics> m;
  std::unique_ptr<Packer> packer;
  std::jthread task;

  explicit Fixture(PackerSettings s, const std::vector<std::string>& list, bool run = true) {
    static int n = 0;
    m = metrics::NewClientMetrics("packer:test:" + std::to_string(++n));
    servers.SetAPICredentials("ops@example.com", "tok");
    EXPECT_TRUE(servers.Connect(list).ok());
    packer = std::make_unique<Packer>(std::move(s), in, posts, servers, *m,
                                      runtime::DefaultLogger(), clock);
    if (run) task = std::jthread([this] { packer->PackAndSend(); });
  }
  ~Fixture() { Stop(); }
  void Stop() {
    in.Close();
    if (task.joinable()) task.join();
  }
  // One dump interval, once the packer has taken everything pushed so far (a tick closes the
  // open batch when the packer next looks at it; what still waits in the queue then belongs to
  // the next interval) and the ticker sleeps on the clock.
  void Tick(int64_t ms = 1000) {
    for (int i = 0; i < 10000 && in.Size() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(in.Size(), 0u) << "the packer did not take what was pushed";
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::milliseconds(ms));
  }
};

PackerSettings settings() {
  PackerSettings s;
  s.fType = "netflow9";
  s.baseID = "1234:edge-router:5678";
  s.id = "1234:edge-router:5678";
  s.companyId = 1234;
  s.numHttpSenders = 2;
  s.writers = 1;  // two writers may post batches out of order; these tests follow the order
  return s;
}

std::vector<std::pair<uint32_t, uint64_t>> decode(const testutil::Received& r, bool* adj) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  EXPECT_GE(r.body.size(), BATCH_HEADER_LEN);
  auto bytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size())
          .subspan(BATCH_HEADER_LEN);
  auto b = record::ReadBatch(bytes, true);
  EXPECT_TRUE(b.ok());
  if (!b.ok()) return out;
  *adj = true;
  for (uint32_t i = 0; i < b->Records().Len(); i++) {
    record::FLX f = b->Records().At(i);
    out.emplace_back(f.SampleRate(), f.InBytes());
    *adj = *adj && f.SampleAdj();
  }
  return out;
}

TEST(Packer, BatchesReachTheFlowServerEveryInterval) {
  FlowServer srv;
  Fixture f(settings(), {srv.Base()});

  ASSERT_TRUE(f.in.Push(parsedMessage(rec(7, 100))));
  ASSERT_TRUE(f.in.Push(parsedMessage(rec(2, 200))));
  f.Tick();
  auto r = srv.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "/flx?run_check=0&sender_id=1234%3Aedge-router%3A5678&sid=0");
  EXPECT_EQ(r->Header("Content-Type"), "application/flx");
  EXPECT_EQ(r->Header("X-TW-Auth-Email"), "ops@example.com");
  EXPECT_EQ(r->Header("X-TW-Auth-API-Token"), "tok");
  EXPECT_EQ(r->Header("User-Agent"), transmit::UserAgentBase() + ": 1234:edge-router:5678 AGENT");
  ASSERT_GE(r->body.size(), BATCH_HEADER_LEN);
  EXPECT_EQ(r->body.substr(0, 79), std::string(79, '\0'));
  EXPECT_EQ(r->body[79], '1');
  bool adj = false;
  using V = std::vector<std::pair<uint32_t, uint64_t>>;
  EXPECT_EQ(decode(*r, &adj), (V{{700, 100}, {200, 200}}));
  EXPECT_TRUE(adj);

  // An interval without records still posts an empty batch.
  f.Tick();
  r = srv.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(decode(*r, &adj), V{});

  // A discarded-flows message sets the factor of the records after it; those before it keep the
  // old one. It closes no batch: the interval's one post holds both (the proxy sends such a
  // message every interval, and a post each would double a device's posts).
  ASSERT_TRUE(f.in.Push(parsedMessage(rec(7, 1))));
  ASSERT_TRUE(
      f.in.Push(parsedMessage(std::make_shared<const control::DiscardedFlowMessage>(2, 7, 0))));
  ASSERT_TRUE(f.in.Push(parsedMessage(rec(7, 2))));
  ASSERT_TRUE(f.in.Push(parsedMessage(std::make_shared<const control::ShardIncludeMessage>(3))));
  ASSERT_TRUE(f.in.Push(parsedMessage(rec(40000000, 3))));
  f.Tick();
  r = srv.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(decode(*r, &adj), (V{{700, 1}, {979, 2}, {4294967295u, 3}}));

  // Closing the queue writes the pending batch (the factor 7/5 still in force) and waits for
  // the senders.
  ASSERT_TRUE(f.in.Push(parsedMessage(rec(1, 4))));
  f.Stop();
  r = srv.Next(std::chrono::milliseconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(decode(*r, &adj), (V{{140, 4}}));
}

// More records in one interval than the open batch has room for (the room follows what arrives,
// never the configured rate; here the least, 1024, although -max is a million): the full batch is
// posted at once and the next one, with twice the room, takes the rest, in order. A tick gives the
// next batch room for more than the whole interval brought.
TEST(Packer, FullBatchClosesEarlyWithoutLosingRecords) {
  FlowServer srv;
  PackerSettings s = settings();
  s.maxFPS = 1000000;
  s.numHttpSenders = 1;  // posts in the order the batches closed
  Fixture f(s, {srv.Base()});
  const uint64_t n = 5000;
  for (uint64_t i = 0; i < n; i++) ASSERT_TRUE(f.in.Push(parsedMessage(rec(1, i))));
  auto take = [&](std::vector<uint64_t>* bytes) {
    auto r = srv.Next();
    if (!r) return size_t{0};
    bool adj = false;
    auto got = decode(*r, &adj);
    for (auto& [rate, b] : got) bytes->push_back(b);
    return got.size();
  };
  std::vector<uint64_t> bytes;
  EXPECT_EQ(take(&bytes), 1024u);  // posted before any tick
  EXPECT_EQ(take(&bytes), 2048u);  // the next batch has twice the room
  f.Tick();
  EXPECT_EQ(take(&bytes), n - 1024 - 2048);
  ASSERT_EQ(bytes.size(), n);
  for (uint64_t i = 0; i < n; i++) ASSERT_EQ(bytes[i], i);

  // The interval after: room for more than the 5000 of the last interval, not than its last
  // batch's 1928: its 2500 records go in one post.
  for (uint64_t i = 0; i < 2500; i++) ASSERT_TRUE(f.in.Push(parsedMessage(rec(1, i))));
  bytes.clear();
  f.Tick();
  EXPECT_EQ(take(&bytes), 2500u);
}

// A device at a rate above the least room (the proxy's replay of about 2 000 flows/s, an interval
// bringing a third more or less than the last) posts once an interval from its second interval
// on: the room follows the intervals, not the remainder that the tick found after an early close
// (which left a small room that overflowed again, two posts every interval).
TEST(Packer, SteadyRateAboveTheLeastRoomPostsOnceAnInterval) {
  FlowServer srv;
  PackerSettings s = settings();
  s.numHttpSenders = 1;
  Fixture f(s, {srv.Base()});
  const size_t counts[] = {2000, 2000, 2000, 2600, 1800, 2600};
  std::vector<std::vector<size_t>> posts;  // batch sizes, an interval each
  uint64_t next = 0;
  for (size_t n : counts) {
    for (size_t i = 0; i < n; i++) ASSERT_TRUE(f.in.Push(parsedMessage(rec(1, next++))));
    f.Tick();
    std::vector<size_t> sizes;
    size_t got = 0;
    while (got < n) {
      auto r = srv.Next();
      ASSERT_TRUE(r) << "interval " << posts.size() << ": " << got << " of " << n << " posted";
      bool adj = false;
      sizes.push_back(decode(*r, &adj).size());
      got += sizes.back();
    }
    posts.push_back(sizes);
  }
  using S = std::vector<size_t>;
  EXPECT_EQ(posts, (std::vector<S>{{1024, 976}, {2000}, {2000}, {2600}, {1800}, {2600}}));
}

// Small batches are packed by the feeding thread, larger ones by the batch writers; a run that
// passes from one to the other (and back while a writer is still busy) keeps every record in
// order, with one sender and one writer.
TEST(Packer, BatchesPackedHereOrByTheWritersKeepTheirOrder) {
  FlowServer srv;
  PackerSettings s = settings();
  s.maxFPS = 1000000;
  s.numHttpSenders = 1;
  Fixture f(s, {srv.Base()});
  const uint64_t n = 1024 + 2048 + 4096 + 8192 + 16384 + 300;
  for (uint64_t i = 0; i < n; i++) ASSERT_TRUE(f.in.Push(parsedMessage(rec(1, i))));
  f.Tick();
  std::vector<uint64_t> bytes;
  std::vector<size_t> sizes;
  while (bytes.size() < n) {
    auto r = srv.Next();
    ASSERT_TRUE(r) << bytes.size() << " of " << n << " records posted";
    bool adj = false;
    auto got = decode(*r, &adj);
    sizes.push_back(got.size());
    for (auto& [rate, b] : got) bytes.push_back(b);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 2048, 4096, 8192, 16384, 300}));
  ASSERT_EQ(bytes.size(), n);
  for (uint64_t i = 0; i < n; i++) ASSERT_EQ(bytes[i], i);
  // The next interval's small batch, and the last one at the stop.
  f.Tick();
  auto r = srv.Next();
  ASSERT_TRUE(r);
  bool adj = false;
  EXPECT_EQ(decode(*r, &adj).size(), 0u);
  ASSERT_TRUE(f.in.Push(parsedMessage(rec(1, 7))));
  f.Stop();
  r = srv.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(decode(*r, &adj).size(), 1u);
}

// Up to three senders, and room in the post queue for every post the tests queue.
PackerSettings threeSenders() {
  PackerSettings s = settings();
  s.numHttpSenders = 3;
  s.maxHttpOutstanding = 100;
  return s;
}

// The HTTP senders start one at a time: a batch that finds posts of an earlier one still
// waiting starts another, up to -num_http_send, so a server that holds its exchanges gets as
// many at once as there are senders, and every post still arrives once it answers.
TEST(Packer, SendersStartWhenPostsWait) {
  FlowServer srv;
  srv.Hold();
  Fixture f(threeSenders(), {srv.Base()});
  std::vector<record::Record> batch = {rec(1, 9)};
  int held = 0, posted = 0;
  for (int i = 0; i < 400 && held < 3; i++) {
    f.packer->writeFlows(batch, 1.0, true);
    posted++;
    while (srv.Next(std::chrono::milliseconds(held < 3 ? 20 : 0))) held++;
  }
  EXPECT_EQ(held, 3) << "exchanges held at once by the senders";
  srv.Release();
  int got = held;
  while (got < posted && srv.Next()) got++;
  EXPECT_EQ(got, posted);
}

// A busy sender takes the posts that come meanwhile into its URL's queue, behind its own post.
// Posts waiting there start another sender, and a busy sender leaves the post queue to a sender
// that waits for work: posts that come faster than one sender sends them go out side by side.
TEST(Packer, PostsWaitingBehindABusySenderStartAnother) {
  FlowServer srv;
  srv.Hold();
  Fixture f(threeSenders(), {srv.Base()});
  std::vector<record::Record> batch = {rec(1, 9)};
  f.packer->writeFlows(batch, 1.0, true);
  ASSERT_TRUE(srv.Next());  // the first sender holds its exchange
  int held = 1, posted = 1;
  for (int i = 0; i < 8 && held < 2; i++) {
    f.packer->writeFlows(batch, 1.0, true);
    posted++;
    // Taken from the post queue: by the busy sender (it looks about once a second while its
    // exchange is held) or by another one, which then holds a second exchange.
    for (int j = 0; j < 300 && f.posts.Size() > 0; j++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (srv.Next(std::chrono::milliseconds(100))) held++;
  }
  EXPECT_EQ(held, 2) << "exchanges held at once after " << posted << " posts";
  srv.Release();
  int got = held;
  while (got < posted && srv.Next()) got++;
  EXPECT_EQ(got, posted);
}

// An idle client at a high configured rate posts small batches: an empty batch is a few words,
// packed and unpacked.
TEST(Packer, EmptyBatchesStaySmallAtAnyRate) {
  FlowServer srv;
  PackerSettings s = settings();
  s.maxFPS = 1000000;
  Fixture f(s, {srv.Base()});
  for (int i = 0; i < 3; i++) {
    f.Tick();
    auto r = srv.Next();
    ASSERT_TRUE(r);
    EXPECT_LE(r->body.size(), BATCH_HEADER_LEN + 16);
    auto bytes =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r->body.data()), r->body.size())
            .subspan(BATCH_HEADER_LEN);
    auto words = record::Unpack(bytes);
    ASSERT_TRUE(words.ok());
    EXPECT_LE(words->size(), 8u);
  }
}

TEST(Packer, PostQueueLimitAndAlertForwarders) {
  struct Case {
    const char* name;
    size_t waiting;
    std::vector<std::string> servers;
    std::vector<std::string> alertFwd;
    std::vector<std::string> wantUrls;  // the posts this batch queued, in order
    int64_t wantDropped;                // the posts it missed, counted with the other drops
  };
  const std::vector<Case> cases = {
      {"at the limit every server misses the batch",
       10,
       {"http://a", "http://b"},
       {"10.0.0.5:8080"},
       {},
       3},
      {"one below the limit: only the first server",
       9,
       {"http://a", "http://b"},
       {"10.0.0.5:8080"},
       {"http://a/flx"},
       2},
      {"servers then forwarders; empty entries skipped",
       0,
       {"http://a"},
       {"", "10.0.0.5:8080", "127.0.0.1:9000"},
       {"http://a/flx", "http://10.0.0.5:8080/flx", "http://127.0.0.1:9000/flx"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackerSettings s = settings();
    s.alertFwd = c.alertFwd;
    Fixture f(s, c.servers, false);
    std::shared_ptr<transmit::SendStats> stats = transmit::SendStatsFor("client_", s.id);
    const int64_t postsBefore = stats->postsDropped, recordsBefore = stats->recordsDropped;
    for (size_t i = 0; i < c.waiting; i++) ASSERT_TRUE(f.posts.Push(transmit::FLXHttpPost{}));
    std::vector<record::Record> batch = {rec(1, 9), rec(1, 9)};
    f.packer->writeFlows(batch, 1.0, true);
    EXPECT_EQ(stats->postsDropped - postsBefore, c.wantDropped);
    EXPECT_EQ(stats->recordsDropped - recordsBefore, 2 * c.wantDropped);
    std::vector<transmit::FLXHttpPost> got;
    f.posts.TryPopMany(got, 1000);
    got.erase(got.begin(), got.begin() + static_cast<long>(c.waiting));
    ASSERT_EQ(got.size(), c.wantUrls.size());
    for (size_t i = 0; i < got.size(); i++) {
      const transmit::FLXHttpPost& p = got[i];
      EXPECT_EQ(p.Url, c.wantUrls[i]);
      EXPECT_EQ(p.ContentType, "application/flx");
      EXPECT_EQ(p.SenderId, "1234:edge-router:5678");
      bool fwd = i >= c.servers.size();
      EXPECT_EQ(p.ServerId, fwd ? 1234 : static_cast<int64_t>(i));
      EXPECT_EQ(p.UserEmail != nullptr, !fwd);
      EXPECT_EQ(p.Tee, fwd && p.Url.find("127.0.0.1") == std::string::npos);
      EXPECT_EQ(p.Body().size() + (fwd ? BATCH_HEADER_LEN : 0), p.Data->size());
      EXPECT_EQ(p.Data, got[0].Data);  // one body shared by every post of the batch
    }
  }
}

TEST(Packer, FullPostQueueDropsBatches) {
  PackerSettings s = settings();
  s.numHttpSenders = 0;  // nothing takes posts off the queue
  s.maxHttpOutstanding = 2;
  Fixture f(s, {"http://127.0.0.1:1"});
  auto waitDepth = [&](size_t n) {
    for (int i = 0; i < 400 && f.posts.Size() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f.posts.Size();
  };
  f.Tick();
  ASSERT_EQ(waitDepth(1), 1u);
  f.Tick();
  ASSERT_EQ(waitDepth(2), 2u);
  runtime::Drain();
  testing::internal::CaptureStdout();
  runtime::LogToStdout(true);
  f.Tick();
  // The batch writer logs the drop once it has seen the full queue; the last batch at close
  // drops too, so Stop bounds the wait.
  f.Stop();
  runtime::Drain();
  std::string out = testing::internal::GetCapturedStdout();
  // The line is the first drop's of the minute only (a stuck server would have it repeated
  // every batch).
  size_t first = out.find("Dropping packer flow: Q at 2");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("Dropping packer flow: Q at", first + 1), std::string::npos) << out;
  EXPECT_EQ(f.posts.Size(), 2u);
}

namespace inhouse {

// The in-house batch enrichers: each records what it saw, and on which thread.
struct Seen {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<uint32_t> rates;  // the first record's sample rate when each was called
  std::vector<std::thread::id> threads;
  void add(const char* what, record::FLX_List b) {
    std::lock_guard lk(mu);
    calls.push_back(what);
    rates.push_back(b.Len() > 0 ? b.At(0).SampleRate() : 0);
    threads.push_back(std::this_thread::get_id());
  }
};
struct Dns final : DnsTagger {
  Seen& s;
  explicit Dns(Seen& x) : s(x) {}
  void TagFlows(record::FLX_List b) override { s.add("dns", b); }
  void Close() override {}
};
struct Tags final : BatchEnricher {
  Seen& s;
  explicit Tags(Seen& x) : s(x) {}
  void Start() override {}
  void FetchTags(record::FLX_List b) override { s.add("tags", b); }
  void Close() override {}
};
struct Cloud final : FlowInspector {
  Seen& s;
  explicit Cloud(Seen& x) : s(x) {}
  void InspectFlows(record::FLX_List b, double) override { s.add("cloud", b); }
  void Close() override {}
};

constexpr uint32_t SUM32 = 20, SUM64 = 21, SUMF = 22, PLAIN = 23;

std::shared_ptr<const flow::ExtensibleColumnSet> sumColumns() {
  runtime::Logger& log = runtime::DefaultLogger();
  const std::string sum = R"({"metric_type":"sum"})";
  std::vector<flow::ExtensibleColumn> cols = {
      flow::NewExtensibleColumn("S32", "c_s32", 9, 1, "unsigned32", sum, log),
      flow::NewExtensibleColumn("S64", "c_s64", 9, 2, "unsigned64", sum, log),
      flow::NewExtensibleColumn("SF", "c_sf", 9, 3, "float32", sum, log),
      flow::NewExtensibleColumn("P", "c_plain", 9, 4, "unsigned32", "", log)};
  return flow::NewExtensibleColumnSet(
      std::move(cols), {{"c_s32", SUM32}, {"c_s64", SUM64}, {"c_sf", SUMF}, {"c_plain", PLAIN}},
      log);
}

record::Record sumRecord(uint32_t rate, uint32_t s32, uint64_t s64, float sf, uint32_t plain) {
  record::Record r = rec(rate, 1);
  record::Custom_List l = record::NewCustomList(r.Seg(), 4);
  l.At(0).SetId(SUM32);
  l.At(0).Value().SetUint32Val(s32);
  l.At(1).SetId(SUM64);
  l.At(1).Value().SetUint64Val(s64);
  l.At(2).SetId(SUMF);
  l.At(2).Value().SetFloat32Val(sf);
  l.At(3).SetId(PLAIN);
  l.At(3).Value().SetUint32Val(plain);
  r.SetCustom(l);
  return r;
}

TEST(PackerInhouse, EnrichersOnTheWritersThenRescaledSumsSaturatedUnderTheLeadersId) {
  FlowServer srv;
  Seen seen;
  Dns dns(seen);
  Tags tags(seen);
  Cloud cloud(seen);
  PackerSettings s = settings();
  s.isAgent = false;
  s.extensibleColumns = sumColumns();
  s.dnsTag = &dns;
  s.tagging = &tags;
  s.inspector = &cloud;
  s.senderId = [] { return std::string("1234:leader:9"); };
  Fixture f(s, {srv.Base()});

  ASSERT_TRUE(f.in.Push(parsedMessage(sumRecord(7, 5, 6, 1.5f, 8))));
  // 10^7 x 700 is past 2^32, 2^62 x 700 past 2^64.
  ASSERT_TRUE(f.in.Push(parsedMessage(sumRecord(7, 10000000, uint64_t{1} << 62, 2.0f, 9))));
  f.Tick();
  auto r = srv.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "/flx?run_check=0&sender_id=1234%3Aleader%3A9&sid=0");
  EXPECT_EQ(r->body[79], '\0');  // the in-house role's header
  auto bytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r->body.data()), r->body.size())
          .subspan(BATCH_HEADER_LEN);
  auto b = record::ReadBatch(bytes, true);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->Records().Len(), 2u);
  struct Want {
    uint32_t s32;
    uint64_t s64;
    float sf;
    uint32_t plain;
  };
  const Want want[] = {{3500, 4200, 1050.0f, 8}, {0xFFFFFFFFu, ~uint64_t{0}, 1400.0f, 9}};
  for (uint32_t i = 0; i < 2; i++) {
    record::FLX x = b->Records().At(i);
    EXPECT_EQ(x.SampleRate(), 700u);
    EXPECT_TRUE(x.SampleAdj());
    record::Custom_List l = x.Custom();
    ASSERT_EQ(l.Len(), 4u);
    EXPECT_EQ(l.At(0).Value().Uint32Val(), want[i].s32) << i;
    EXPECT_EQ(l.At(1).Value().Uint64Val(), want[i].s64) << i;
    EXPECT_FLOAT_EQ(l.At(2).Value().Float32Val(), want[i].sf) << i;
    EXPECT_EQ(l.At(3).Value().Uint32Val(), want[i].plain) << i;  // not a sum column
  }
  EXPECT_EQ(f.m->SDMLeaderFlowsOut->Count(), 2);
  {
    std::lock_guard lk(seen.mu);
    // Every closed batch (the first, empty tick's too) in that order, with the rates as they came,
    // never on the feeding thread.
    ASSERT_GE(seen.calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.calls.begin(), seen.calls.begin() + 3),
              (std::vector<std::string>{"dns", "tags", "cloud"}));
    for (size_t i = 0; i < seen.calls.size(); i++) {
      if (seen.rates[i] != 0) EXPECT_EQ(seen.rates[i], 7u) << seen.calls[i];
      EXPECT_NE(seen.threads[i], f.task.get_id()) << seen.calls[i];
    }
  }

  // A unifier's window is not inspected (the full stream is).
  const size_t before = [&] {
    std::lock_guard lk(seen.mu);
    return seen.calls.size();
  }();
  std::vector<record::Record> window = {sumRecord(3, 1, 1, 1.0f, 1)};
  f.packer->writeFlows(window, 1.0, false);
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(std::vector<std::string>(seen.calls.begin() + before, seen.calls.end()),
            (std::vector<std::string>{"dns", "tags"}));
}

// Tags that wait until released: the feeding thread (the reader) goes on closing batches, more
// writers start, and past the writers and the queue of closed batches a batch is dropped and
// counted, never waited for.
struct Stuck final : BatchEnricher {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Start() override {}
  void FetchTags(record::FLX_List) override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void Close() override {}
  void Release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(PackerInhouse, ASlowEnricherNeverHoldsTheFeeder) {
  FlowServer srv;
  Stuck stuck;
  PackerSettings s = settings();
  s.isAgent = false;
  s.tagging = &stuck;
  s.inhouseWriters = 4;
  s.maxHttpOutstanding = 1000;
  Fixture f(s, {srv.Base()});
  // 4 writers and 64 waiting batches: 80 ticks leave about 12 batches without a place (fewer
  // when two ticks came before the feeder looked, more when a writer took its batch late, never
  // more than 16). Each tick's records were taken at once (Tick checks it): the feeder never
  // waited.
  for (int i = 0; i < 80; i++) {
    ASSERT_TRUE(f.in.Push(parsedMessage(rec(1, 1))));
    f.Tick();
  }
  stuck.Release();
  f.Stop();
  EXPECT_GT(f.packer->ClosedBatchDrops(), 0u);
  EXPECT_LE(f.packer->ClosedBatchDrops(), 16u);
}

// In both roles a discarded-flows message sets the factor of the records after it within the
// open batch: the in-house role's batch writer, which rescales there, keeps each record's factor.

TEST(PackerInhouse, EachRecordKeepsTheFactorOfItsTimeInBothRoles) {
  for (bool agent : {true, false}) {
    SCOPED_TRACE(agent ? "agent" : "in-house");
    FlowServer srv;
    PackerSettings s = settings();
    s.isAgent = agent;
    Fixture f(s, {srv.Base()});
    ASSERT_TRUE(f.in.Push(parsedMessage(rec(7, 1))));
    ASSERT_TRUE(
        f.in.Push(parsedMessage(std::make_shared<const control::DiscardedFlowMessage>(2, 7, 0))));
    ASSERT_TRUE(f.in.Push(parsedMessage(rec(7, 2))));
    f.Tick();
    auto r = srv.Next();
    ASSERT_TRUE(r);
    bool adj = false;
    using V = std::vector<std::pair<uint32_t, uint64_t>>;
    EXPECT_EQ(decode(*r, &adj), (V{{700, 1}, {979, 2}}));
    EXPECT_TRUE(adj);
  }
}

TEST(PackerInhouse, SumScalingSaturates) {
  bool sat = false;
  EXPECT_EQ(Packer::ScaleSum32(3, 5, &sat), 15u);
  EXPECT_FALSE(sat);
  EXPECT_EQ(Packer::ScaleSum32(0x80000000u, 2, &sat), 0xFFFFFFFFu);
  EXPECT_TRUE(sat);
  sat = false;
  EXPECT_EQ(Packer::ScaleSum64(uint64_t{1} << 32, 0xFFFFFFFFu, &sat), 0xFFFFFFFF00000000ull);
  EXPECT_FALSE(sat);
  EXPECT_EQ(Packer::ScaleSum64(uint64_t{1} << 33, 0xFFFFFFFFu, &sat), ~uint64_t{0});
  EXPECT_TRUE(sat);
  sat = false;
  EXPECT_EQ(Packer::ScaleSumFloat(3.0e38f, 100, &sat), std::numeric_limits<float>::max());
  EXPECT_TRUE(sat);
}

}  // namespace inhouse
}  // namespace
}  // namespace flx::client
