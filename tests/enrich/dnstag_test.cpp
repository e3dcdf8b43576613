// The DNS-tag client against an in-process finder and DNS-tag service on 127.0.0.1:0: how a
// batch is grouped and tagged, what the reply may hold (reversed, repeated and unknown pairs,
// entries without pairs, IPv6 addresses of the wrong length, bytes that do not decode, too many
// of them), and the connection task: a finder that never answers, names no service or a service
// that moves, a call that runs out of time.
#include <arpa/inet.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include "dnstag_services.h"
#include "enrich/dnstag/client.h"
#include "record/batch.h"
#include "support/log_capture.h"

namespace flx::enrich::dnstag {
namespace {

using testing::Finder;
using testing::RawReply;
using testing::Server;
using testing::Tags;
using testing::v4Entry;

using namespace std::chrono_literals;

constexpr int64_t CID = 1013;
constexpr uint32_t DID = 42;
constexpr uint32_t NAME = 301, TYPE = 302, PROVIDER = 303, OTHER = 304;

uint32_t v4(const char* t) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, t, &a), 1) << t;
  return ntohl(a.s_addr);
}
std::string v6(const char* t) {
  std::string b(16, '\0');
  EXPECT_EQ(inet_pton(AF_INET6, t, b.data()), 1) << t;
  return b;
}
record::Bytes bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

std::shared_ptr<const flow::CustomColumn> columns() {
  return flow::NewCustomColumn(
      {{"SERVICE_NAME", NAME}, {"SERVICE_TYPE", TYPE}, {"SERVICE_PROVIDER", PROVIDER}});
}

Options fast(metrics::Registry* reg) {
  Options o;
  o.registry = reg;
  o.connectTimeout = 2s;
  o.findDeadline = 300ms;
  o.backoffMin = 20ms;
  o.backoffMax = 200ms;
  return o;
}

// One record's addresses and the custom columns it starts with.
struct In {
  In() : In(0, 0) {}
  In(uint32_t s, uint32_t d, std::string sv6 = "", std::string dv6 = "",
     std::vector<std::pair<uint32_t, std::string>> c = {})
      : s4(s), d4(d), s6(std::move(sv6)), d6(std::move(dv6)), cols(std::move(c)) {}
  uint32_t s4, d4;
  std::string s6, d6;
  std::vector<std::pair<uint32_t, std::string>> cols;
};
using Cols = std::vector<std::pair<uint32_t, std::string>>;

// A batch in a BatchWriter, as the batch writer hands it over.
struct Batch {
  record::BatchWriter w;
  explicit Batch(const std::vector<In>& in) {
    w.Begin(static_cast<uint32_t>(in.size()));
    for (const In& i : in) {
      record::FLX r = w.Next();
      if (i.s4) r.SetIpv4SrcAddr(i.s4);
      if (i.d4) r.SetIpv4DstAddr(i.d4);
      if (!i.s6.empty()) r.SetIpv6SrcAddr(bytes(i.s6));
      if (!i.d6.empty()) r.SetIpv6DstAddr(bytes(i.d6));
      for (const auto& [id, t] : i.cols) addCustom(r, id, t);
    }
  }
  Cols cols(uint32_t i) {
    Cols out;
    record::Custom_List l = w.Records().At(i).Custom();
    for (uint32_t k = 0; k < l.Len(); k++) {
      out.emplace_back(l.At(k).Id(), l.At(k).Value().StrVal());
    }
    return out;
  }
};

struct Env {
  metrics::Registry reg;
  Finder finder;
  Tags tags;
  Server finderServer{{&finder}};
  Server tagServer{{&tags}};
  runtime::Logger log{runtime::Level::Info};
  std::unique_ptr<Client> client;

  Env() {
    EXPECT_TRUE(finderServer.Up() && tagServer.Up());
    finder.Set({tagServer.Addr()});
  }
  void start(Options o) {
    auto cols = columns();
    auto c = NewClient(log, finderServer.Addr(), CID, DID, cols.get(), o);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(*c);
    client = std::move(*c);
  }
  void start() { start(fast(&reg)); }
};

TEST(DnsTag, MissingColumnsGiveNoClient) {
  struct Case {
    flow::ColumnMap cols;
    const char* line;
  } cases[] = {
      {{}, "skipping dnstag -- no SERVICE_NAME column defined"},
      {{{"SERVICE_NAME", 1}, {"SERVICE_PROVIDER", 3}},
       "skipping dnstag -- no SERVICE_TYPE column defined"},
      {{{"SERVICE_NAME", 1}, {"SERVICE_TYPE", 2}, {"service_provider", 3}},
       "skipping dnstag -- no SERVICE_PROVIDER column defined"},
  };
  for (const Case& c : cases) {
    testsupport::LogCapture cap;
    metrics::Registry reg;
    runtime::Logger log(runtime::Level::Info);
    auto lookup = flow::NewCustomColumn(c.cols);
    auto client = NewClient(log, "127.0.0.1:1", CID, DID, lookup.get(), fast(&reg));
    ASSERT_TRUE(client.ok());
    EXPECT_FALSE(*client);
    const std::string logs = cap.Text();
    EXPECT_NE(logs.find(std::string("[Error] [FLX] ") + c.line), std::string::npos) << logs;
    EXPECT_EQ(reg.Size(), 0u);
  }
  runtime::Logger log(runtime::Level::Off);
  metrics::Registry reg;
  auto none = NewClient(log, "127.0.0.1:1", CID, DID, nullptr, fast(&reg));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST(DnsTag, BatchesPassUnchangedUntilConnected) {
  Env env;
  env.finder.Hold(true);  // the finder never answers
  env.start();
  ASSERT_TRUE(waitFor([&] { return env.finder.Calls() >= 2; }));  // asked again after its deadline
  Batch b({{v4("10.0.0.1"), v4("10.0.0.2")}});
  env.client->TagFlows(b.w.Records());
  EXPECT_TRUE(b.cols(0).empty());
  EXPECT_EQ(env.tags.Calls(), 0u);
  EXPECT_GE(env.client->GetStats().finderFailures.load(), 1u);
  env.client->Close();  // ends the task while it waits for the finder
  EXPECT_FALSE(env.client->Connected());
  const auto& req = env.finder.requests.front();
  EXPECT_EQ(req.companyid(), uint32_t(CID));
  EXPECT_EQ(req.deviceid(), DID);
}

TEST(DnsTag, TagsABatch) {
  Env env;
  const std::string a6 = v6("2001:db8::1"), b6 = v6("2001:db8::2");
  env.tags.answer = [&](grpc::ServerContext*, const ::dnstag::GetTagsRequest&,
                        ::dnstag::GetTagsReply* r) {
    v4Entry(r, v4("1.2.3.4"), v4("1.2.3.3"), "unknown", "x", "x");         // no such pair
    v4Entry(r, v4("10.0.0.1"), v4("10.0.0.2"), "reversed", "x", "x");      // not as sent
    v4Entry(r, v4("10.0.0.9"), 0, "t9", "", "");                           // empty texts
    v4Entry(r, v4("10.0.0.2"), v4("10.0.0.1"), "svc", "type", "prov");     //
    r->add_v4tags()->set_tag("no addresses");                              // skipped
    v4Entry(r, v4("10.0.0.2"), v4("10.0.0.1"), "svc2", "type2", "prov2");  // repeated
    v4Entry(r, v4("10.7.0.2"), v4("10.7.0.1"), "seven", "t7", "p7");
    auto* e = r->add_v6tags();
    e->mutable_addrs()->set_first(b6);
    e->mutable_addrs()->set_second(a6);
    e->set_tag("v6svc");
    e->set_type("cdn");
    e->set_provider("p6");
    return grpc::Status::OK;
  };
  env.start();
  ASSERT_TRUE(waitFor([&] { return env.client->Connected(); }));
  EXPECT_EQ(env.client->Target(), env.tagServer.Addr());
  Batch b({
      {v4("10.0.0.1"), v4("10.0.0.2")},
      {v4("10.0.0.2"), v4("10.0.0.1")},
      {0, v4("10.0.0.9")},
      {0, 0, a6, ""},  // one IPv6 address only: no part
      {0, 0, a6, b6},
      {0, 0, b6, a6},
      {v4("10.7.0.1"), v4("10.7.0.2"), "", "", {{NAME, "earlier"}, {OTHER, "kept"}}},
      {v4("192.0.2.1"), v4("192.0.2.2")},  // the service knows nothing of it
      {},
  });
  env.client->TagFlows(b.w.Records());

  ASSERT_EQ(env.tags.Calls(), 1u);
  const ::dnstag::GetTagsRequest& req = env.tags.requests[0];
  ASSERT_EQ(req.v4pairs_size(), 4);
  const std::pair<uint32_t, uint32_t> want4[] = {{v4("10.0.0.2"), v4("10.0.0.1")},
                                                 {v4("10.0.0.9"), 0},
                                                 {v4("10.7.0.2"), v4("10.7.0.1")},
                                                 {v4("192.0.2.2"), v4("192.0.2.1")}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(req.v4pairs(i).first(), want4[i].first) << i;
    EXPECT_EQ(req.v4pairs(i).second(), want4[i].second) << i;
  }
  ASSERT_EQ(req.v6pairs_size(), 1);
  EXPECT_EQ(req.v6pairs(0).first(), b6);
  EXPECT_EQ(req.v6pairs(0).second(), a6);

  const Cols both = {{NAME, "svc"},  {TYPE, "type"},  {PROVIDER, "prov"},
                     {NAME, "svc2"}, {TYPE, "type2"}, {PROVIDER, "prov2"}};
  EXPECT_EQ(b.cols(0), both);
  EXPECT_EQ(b.cols(1), both);
  EXPECT_EQ(b.cols(2), (Cols{{NAME, "t9"}, {TYPE, ""}, {PROVIDER, ""}}));
  EXPECT_TRUE(b.cols(3).empty());
  const Cols six = {{NAME, "v6svc"}, {TYPE, "cdn"}, {PROVIDER, "p6"}};
  EXPECT_EQ(b.cols(4), six);
  EXPECT_EQ(b.cols(5), six);
  EXPECT_EQ(
      b.cols(6),
      (Cols{{NAME, "earlier"}, {OTHER, "kept"}, {NAME, "seven"}, {TYPE, "t7"}, {PROVIDER, "p7"}}));
  EXPECT_TRUE(b.cols(7).empty());
  EXPECT_TRUE(b.cols(8).empty());

  const Stats& s = env.client->GetStats();
  EXPECT_EQ(s.taggedRecords.load(), 6u);
  EXPECT_EQ(s.entriesWithoutAddrs.load(), 1u);
  EXPECT_EQ(s.unmatchedEntries.load(), 2u);
  EXPECT_EQ(s.badV6Lengths.load(), 0u);
  auto timer =
      std::dynamic_pointer_cast<metrics::Timer>(env.reg.Get("client_dnstagTime.1013.foo.42"));
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->Count(), 1);
  EXPECT_TRUE(env.reg.FindMeter("client_dnstagTimeouts.1013.foo.42"));
}

// A batch writer's batches one after another on one thread: a later, smaller batch is grouped
// afresh, so an answer for a pair only an earlier batch had changes nothing.
TEST(DnsTag, BatchAfterBatchOnOneThread) {
  Env env;
  env.tags.answer = [&](grpc::ServerContext*, const ::dnstag::GetTagsRequest&,
                        ::dnstag::GetTagsReply* r) {
    v4Entry(r, v4("10.0.0.2"), v4("10.0.0.1"), "first", "t", "p");   // the first batch's
    v4Entry(r, v4("10.9.0.2"), v4("10.9.0.1"), "second", "t", "p");  // the second's
    return grpc::Status::OK;
  };
  env.start();
  ASSERT_TRUE(waitFor([&] { return env.client->Connected(); }));
  std::vector<In> many;
  for (uint32_t i = 0; i < 3000; i++) many.push_back({v4("10.0.0.1"), v4("10.0.0.2") + i});
  Batch first(many);
  env.client->TagFlows(first.w.Records());
  EXPECT_EQ(first.cols(0), (Cols{{NAME, "first"}, {TYPE, "t"}, {PROVIDER, "p"}}));
  EXPECT_TRUE(first.cols(1).empty());
  std::vector<In> fewer = {{v4("10.9.0.1"), v4("10.9.0.2")},
                           {0, 0, v6("2001:db8::1"), v6("2001:db8::2")}};
  fewer.resize(600);  // (records without addresses: the first batch's table is still the size)
  Batch second(fewer);
  env.client->TagFlows(second.w.Records());
  EXPECT_EQ(second.cols(0), (Cols{{NAME, "second"}, {TYPE, "t"}, {PROVIDER, "p"}}));
  EXPECT_TRUE(second.cols(1).empty());
  ASSERT_EQ(env.tags.Calls(), 2u);
  EXPECT_EQ(env.tags.requests[1].v4pairs_size(), 1);
  EXPECT_EQ(env.tags.requests[1].v6pairs_size(), 1);
  const Stats& s = env.client->GetStats();
  EXPECT_EQ(s.taggedRecords.load(), 2u);
  EXPECT_EQ(s.unmatchedEntries.load(), 2u);  // each batch's answer for the other's pair
}

TEST(DnsTag, AnEmptyBatchStillAsks) {
  Env env;
  env.start();
  ASSERT_TRUE(waitFor([&] { return env.client->Connected(); }));
  Batch b({});
  env.client->TagFlows(b.w.Records());
  ASSERT_EQ(env.tags.Calls(), 1u);
  EXPECT_EQ(env.tags.requests[0].v4pairs_size(), 0);
  EXPECT_EQ(env.tags.requests[0].v6pairs_size(), 0);
}

TEST(DnsTag, ATimeoutDropsTheConnectionUntilTheFinderAnswersAgain) {
  Env env;
  std::atomic<int> slow{1};
  env.tags.answer = [&](grpc::ServerContext* ctx, const ::dnstag::GetTagsRequest&,
                        ::dnstag::GetTagsReply* r) {
    if (slow.fetch_sub(1) > 0) {
      // Past the client's 800 ms, until it gives up.
      for (int i = 0; i < 500 && !ctx->IsCancelled(); i++) std::this_thread::sleep_for(10ms);
      return grpc::Status::OK;
    }
    v4Entry(r, v4("10.0.0.2"), v4("10.0.0.1"), "svc", "t", "p");
    return grpc::Status::OK;
  };
  Options o = fast(&env.reg);
  o.getTagsDeadline = 800ms;
  testsupport::LogCapture cap;
  env.start(o);
  ASSERT_TRUE(waitFor([&] { return env.client->Connected(); }));
  ASSERT_EQ(env.finder.Calls(), 1u);
  env.finder.Hold(true);  // the next assignment waits

  Batch first({{v4("10.0.0.1"), v4("10.0.0.2")}});
  env.client->TagFlows(first.w.Records());
  EXPECT_TRUE(first.cols(0).empty());
  EXPECT_FALSE(env.client->Connected());
  EXPECT_EQ(env.reg.FindMeter("client_dnstagTimeouts.1013.foo.42")->Count(), 1);
  EXPECT_EQ(env.client->GetStats().timeouts.load(), 1u);

  Batch second({{v4("10.0.0.1"), v4("10.0.0.2")}});
  env.client->TagFlows(second.w.Records());
  EXPECT_TRUE(second.cols(0).empty());
  EXPECT_EQ(env.tags.Calls(), 1u);  // no call without a connection

  env.finder.Hold(false);
  ASSERT_TRUE(waitFor([&] { return env.client->Connected(); }));
  EXPECT_GE(env.finder.Calls(), 2u);
  Batch third({{v4("10.0.0.1"), v4("10.0.0.2")}});
  env.client->TagFlows(third.w.Records());
  EXPECT_EQ(third.cols(0), (Cols{{NAME, "svc"}, {TYPE, "t"}, {PROVIDER, "p"}}));
  EXPECT_EQ(env.reg.FindMeter("client_dnstagTimeouts.1013.foo.42")->Count(), 1);
  EXPECT_NE(cap.Text().find("[Error] [FLX] dnstag.GetTags timed out; these flows won't have OTT "
                            "fields"),
            std::string::npos);
}

TEST(DnsTag, AnEmptyTargetListIsAFailedCall) {
  Env env;
  {
    std::lock_guard l(env.finder.mu);
    env.finder.answers = {{}, {}, {env.tagServer.Addr()}};
  }
  testsupport::LogCapture cap;
  env.start();
  ASSERT_TRUE(waitFor([&] { return env.client->Connected(); }));
  EXPECT_EQ(env.finder.Calls(), 3u);
  EXPECT_EQ(env.client->GetStats().emptyTargets.load(), 2u);
  EXPECT_NE(cap.Text().find("[Error] [FLX] dnstagd.FindDnsTag failed: the reply names no dnstag "
                            "service"),
            std::string::npos);
  EXPECT_NE(cap.Text().find("[Info] [FLX] connected to dnstag service at " + env.tagServer.Addr()),
            std::string::npos);
}

TEST(DnsTag, UnreachableFinderAndService) {
  metrics::Registry reg;
  testsupport::LogCapture cap;
  runtime::Logger log(runtime::Level::Info);
  std::string closed;
  {
    Finder gone;
    Server s({&gone});
    closed = s.Addr();
  }
  auto cols = columns();
  auto c = NewClient(log, closed, CID, DID, cols.get(), fast(&reg));
  ASSERT_TRUE(c.ok() && *c);
  ASSERT_TRUE(waitFor([&] { return (*c)->GetStats().finderFailures.load() >= 2; }));
  (*c)->Close();
  EXPECT_NE(cap.Text().find("[Error] [FLX] failed to connect to dnstagd service at " + closed),
            std::string::npos);

  // A finder naming a service nobody serves: the task starts over from the finder.
  Finder finder;
  Server fs({&finder});
  finder.Set({closed});
  auto d = NewClient(log, fs.Addr(), CID, DID, cols.get(), fast(&reg));
  ASSERT_TRUE(d.ok() && *d);
  ASSERT_TRUE(waitFor([&] { return finder.Calls() >= 2; }));
  EXPECT_GE((*d)->GetStats().connectFailures.load(), 1u);
  (*d)->Close();
  EXPECT_NE(cap.Text().find("[Error] [FLX] failed to connect to dnstag service at " + closed),
            std::string::npos);
}

TEST(DnsTag, AServiceThatMoves) {
  Env env;
  Tags second;
  Server secondServer({&second});
  env.tags.answer = [](grpc::ServerContext*, const ::dnstag::GetTagsRequest&,
                       ::dnstag::GetTagsReply*) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "moving away");
  };
  second.answer = [](grpc::ServerContext*, const ::dnstag::GetTagsRequest&,
                     ::dnstag::GetTagsReply* r) {
    v4Entry(r, v4("10.0.0.2"), v4("10.0.0.1"), "from-b", "t", "p");
    return grpc::Status::OK;
  };
  testsupport::LogCapture cap;
  env.start();
  ASSERT_TRUE(waitFor([&] { return env.client->Connected(); }));
  env.finder.Set({secondServer.Addr(), env.tagServer.Addr()});  // the first target counts
  Batch one({{v4("10.0.0.1"), v4("10.0.0.2")}});
  env.client->TagFlows(one.w.Records());
  EXPECT_TRUE(one.cols(0).empty());
  EXPECT_EQ(env.client->GetStats().failures.load(), 1u);
  ASSERT_TRUE(waitFor([&] { return env.client->Target() == secondServer.Addr(); }));
  Batch two({{v4("10.0.0.1"), v4("10.0.0.2")}});
  env.client->TagFlows(two.w.Records());
  EXPECT_EQ(two.cols(0), (Cols{{NAME, "from-b"}, {TYPE, "t"}, {PROVIDER, "p"}}));
  EXPECT_EQ(env.tags.Calls(), 1u);
  EXPECT_EQ(second.Calls(), 1u);
  EXPECT_NE(cap.Text().find("[Error] [FLX] dnstag.GetTags failed: moving away"), std::string::npos);
}

TEST(DnsTag, IPv6AddressesOfTheWrongLength) {
  Env env;
  const std::string a6 = v6("2001:db8::100"), b6 = v6("2001:db8::200");
  env.tags.answer = [&](grpc::ServerContext*, const ::dnstag::GetTagsRequest&,
                        ::dnstag::GetTagsReply* r) {
    auto* e = r->add_v6tags();
    e->mutable_addrs()->set_first(b6.substr(0, 15));  // zero-filled to b6
    e->mutable_addrs()->set_second(a6 + "xy");        // cut to a6
    e->set_tag("fixed");
    return grpc::Status::OK;
  };
  testsupport::LogCapture cap;
  env.start();
  ASSERT_TRUE(waitFor([&] { return env.client->Connected(); }));
  Batch b({{0, 0, a6, b6}});
  env.client->TagFlows(b.w.Records());
  EXPECT_EQ(b.cols(0), (Cols{{NAME, "fixed"}, {TYPE, ""}, {PROVIDER, ""}}));
  EXPECT_EQ(env.client->GetStats().badV6Lengths.load(), 2u);
  const std::string logs = cap.Text();
  EXPECT_NE(logs.find("[Error] [FLX] received an IPv6 address of incorrect length 15: [32 1 13 "
                      "184 0 0 0 0 0 0 0 0 0 0 2] (2 in this batch)"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("incorrect length 18"), std::string::npos);  // one line a batch
}

// What a failed call is counted as: a reply that does not decode, one over the receive limit, or
// an error status the service sent in a well-formed reply (INTERNAL is the service's own word
// here, not gRPC's for bytes it could not read).
TEST(DnsTag, RepliesThatDoNotDecodeOrAreTooLargeOrAreErrors) {
  using Counter = std::atomic<uint64_t> Stats::*;
  struct Case {
    const char* name;
    std::string raw;  // empty: the Tags service, answering with `code`
    int limit;
    grpc::StatusCode code;  // OK: a real reply of 4 KiB
    Counter counter;
  } cases[] = {
      {"truncated", std::string("\x0a\x05\x07", 3), 64 << 20, grpc::StatusCode::OK,
       &Stats::undecodable},
      {"over the receive limit", "", 1024, grpc::StatusCode::OK, &Stats::tooLarge},
      {"an INTERNAL status", "", 64 << 20, grpc::StatusCode::INTERNAL, &Stats::errorReplies},
      {"an UNIMPLEMENTED status", "", 64 << 20, grpc::StatusCode::UNIMPLEMENTED,
       &Stats::errorReplies},
  };
  for (const Case& c : cases) {
    metrics::Registry reg;
    Finder finder;
    Tags tags;
    tags.answer = [&c](grpc::ServerContext*, const ::dnstag::GetTagsRequest&,
                       ::dnstag::GetTagsReply* r) {
      if (c.code != grpc::StatusCode::OK) return grpc::Status(c.code, "the tag store failed");
      v4Entry(r, v4("10.0.0.2"), v4("10.0.0.1"), std::string(4096, 'x'), "t", "p");
      return grpc::Status::OK;
    };
    RawReply raw(c.raw);
    Server fs({&finder});
    auto ts = c.raw.empty() ? std::make_unique<Server>(std::vector<grpc::Service*>{&tags})
                            : std::make_unique<Server>(std::vector<grpc::Service*>{}, &raw);
    finder.Set({ts->Addr()});
    runtime::Logger log(runtime::Level::Off);
    auto cols = columns();
    Options o = fast(&reg);
    o.maxReplyBytes = c.limit;
    o.getTagsDeadline = 30s;  // every call fails on its reply, never on a slow machine's clock
    auto client = NewClient(log, fs.Addr(), CID, DID, cols.get(), o);
    ASSERT_TRUE(client.ok() && *client);
    ASSERT_TRUE(waitFor([&] { return (*client)->Connected(); })) << c.name;
    Batch b({{v4("10.0.0.1"), v4("10.0.0.2")}});
    (*client)->TagFlows(b.w.Records());
    EXPECT_TRUE(b.cols(0).empty()) << c.name;
    const Stats& s = (*client)->GetStats();
    EXPECT_EQ(s.failures.load(), 1u) << c.name;
    for (Counter k : {&Stats::undecodable, &Stats::tooLarge, &Stats::errorReplies}) {
      EXPECT_EQ((s.*k).load(), k == c.counter ? 1u : 0u) << c.name;
    }
    (*client)->Close();
  }
}

// A service that fails every call: each failure drops the connection and the task connects
// again at once, so the lines of a failure and of a connection come at the batches' pace. They
// are logged once a minute; the counts are in the stats.
TEST(DnsTag, AServiceThatFailsEveryCallIsLoggedOnceAMinute) {
  Env env;
  env.tags.answer = [](grpc::ServerContext*, const ::dnstag::GetTagsRequest&,
                       ::dnstag::GetTagsReply*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "the tag store failed");
  };
  testsupport::LogCapture cap;
  Options o = fast(&env.reg);
  o.getTagsDeadline = 30s;
  env.start(o);
  constexpr int N = 30;
  for (int i = 0; i < N; i++) {
    ASSERT_TRUE(waitFor([&] { return env.client->Connected(); })) << i;
    Batch b({{v4("10.0.0.1"), v4("10.0.0.2")}});
    env.client->TagFlows(b.w.Records());
  }
  const Stats& s = env.client->GetStats();
  EXPECT_EQ(s.failures.load(), uint64_t(N));
  EXPECT_EQ(s.errorReplies.load(), uint64_t(N));
  env.client->Close();
  const std::string logs = cap.Text();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = logs.find(what); at != std::string::npos; at = logs.find(what, at + 1)) n++;
    return n;
  };
  // The first of each; a run slow enough to pass a minute adds one summary line each.
  EXPECT_GE(count("[Error] [FLX] dnstag.GetTags failed: the tag store failed"), 1u) << logs;
  EXPECT_LE(count("[Error] [FLX] dnstag.GetTags failed: the tag store failed"), 2u) << logs;
  EXPECT_LE(count("connected to dnstag service at"), 2u) << logs;
}

int countDir(const char* dir) {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator(dir),
                                        std::filesystem::directory_iterator()));
}

// The descriptors of the process once they stop changing (gRPC closes a dropped connection on
// its own threads).
int settledFds() {
  int last = -1;
  for (int i = 0; i < 100; i++) {
    const int now = countDir("/proc/self/fd");
    if (now == last) return now;
    last = now;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// A service whose every reply fails to decode, 60 times over: each failed call drops the
// connection and the task asks the finder and dials the service again. What a reconnect leaves
// behind would show in the descriptors (each connection is one on either side, the servers being
// in this process) and the threads; gRPC's own pool of threads grows only up to twice the cores.
TEST(DnsTag, ReconnectsKeepNothing) {
  metrics::Registry reg;
  Finder finder;
  RawReply raw(std::string("\x0a\x05\x07", 3));
  Server fs({&finder});
  Server ts({}, &raw);
  finder.Set({ts.Addr()});
  runtime::Logger log(runtime::Level::Off);
  auto cols = columns();
  Options o = fast(&reg);
  o.backoffMin = o.backoffMax = 1ms;
  o.getTagsDeadline = 30s;  // every call fails on its reply, never on a slow machine's clock
  auto c = NewClient(log, fs.Addr(), CID, DID, cols.get(), o);
  ASSERT_TRUE(c.ok() && *c);
  Client& client = **c;
  Batch b({{v4("10.0.0.1"), v4("10.0.0.2")}});
  auto reconnect = [&] {
    const uint64_t before = client.GetStats().connects.load();
    client.TagFlows(b.w.Records());
    return waitFor([&] { return client.GetStats().connects.load() > before; });
  };
  ASSERT_TRUE(waitFor([&] { return client.Connected(); }));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(reconnect());  // warm-up: what gRPC sets up once
  const int fds = settledFds(), threads = countDir("/proc/self/task");
  for (int i = 0; i < 60; i++) ASSERT_TRUE(reconnect()) << i;
  EXPECT_TRUE(waitFor([&] { return countDir("/proc/self/fd") <= fds + 2; }))
      << countDir("/proc/self/fd") << " descriptors, " << fds << " before";
  const int bound = threads + 2 * int(std::thread::hardware_concurrency());
  EXPECT_LE(countDir("/proc/self/task"), bound);
  const Stats& s = client.GetStats();
  EXPECT_EQ(s.undecodable.load(), 65u);
  EXPECT_EQ(s.connects.load(), 66u);
  EXPECT_TRUE(b.cols(0).empty());
  client.Close();
}

// Two batch writers at once: both calls are in the service at the same time.
TEST(DnsTag, WritersDoNotWaitForEachOther) {
  Env env;
  int inFlight = 0, most = 0;
  env.tags.answer = [&](grpc::ServerContext*, const ::dnstag::GetTagsRequest&,
                        ::dnstag::GetTagsReply* r) {
    std::unique_lock l(env.tags.mu);
    most = std::max(most, ++inFlight);
    env.tags.cv.notify_all();
    env.tags.cv.wait_for(l, 600ms, [&] { return inFlight >= 2; });
    inFlight--;
    v4Entry(r, v4("10.0.0.2"), v4("10.0.0.1"), "svc", "t", "p");
    return grpc::Status::OK;
  };
  env.start();
  ASSERT_TRUE(waitFor([&] { return env.client->Connected(); }));
  Batch a({{v4("10.0.0.1"), v4("10.0.0.2")}}), b({{v4("10.0.0.2"), v4("10.0.0.1")}});
  std::thread t1([&] { env.client->TagFlows(a.w.Records()); });
  std::thread t2([&] { env.client->TagFlows(b.w.Records()); });
  t1.join();
  t2.join();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(a.cols(0).size(), 3u);
  EXPECT_EQ(b.cols(0).size(), 3u);
}

TEST(DnsTag, V6UnpackAndAddCustom) {
  const uint8_t in[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  uint64_t wrong = 0;
  auto exact = v6Unpack({in, 16}, &wrong);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(exact[15], 16);
  auto cut = v6Unpack({in, 18}, &wrong);
  EXPECT_EQ(cut, exact);
  auto padded = v6Unpack({in, 3}, &wrong);
  EXPECT_EQ(wrong, 2u);
  EXPECT_EQ(padded[2], 3);
  EXPECT_EQ(padded[3], 0);
  EXPECT_EQ(padded[15], 0);
  EXPECT_EQ(v6Unpack({}, &wrong), (std::array<uint8_t, 16>{}));

  Batch b({{1, 2}});
  record::FLX r = b.w.Records().At(0);
  addCustom(r, NAME, "one");
  const std::pair<uint32_t, std::string_view> two[] = {{TYPE, "t"}, {NAME, "again"}};
  addCustoms(r, two);
  EXPECT_EQ(b.cols(0), (Cols{{NAME, "one"}, {TYPE, "t"}, {NAME, "again"}}));
}

}  // namespace
}  // namespace flx::enrich::dnstag
