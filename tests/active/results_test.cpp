// The test-result ingest: the number format of its JSON texts, the distance and the packed
// positions, the decoder's bounds and faults, the geo client against a stand-in that answers,
// fails and stalls, and the "http" mode of a real engine turning posted bodies into records.
#include "active/results.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "active/active.h"
#include "active/geo_client.h"
#include "active/json.h"
#include "client/listener.h"
#include "geo_standin.h"
#include "support.h"

namespace flx::active {
namespace {

using namespace std::chrono_literals;
using test::GeoStandIn;

runtime::Logger& Log() {
  static runtime::Logger l(runtime::Level::Info);
  return l;
}

std::string Num(double v) {
  std::string s;
  AppendJSONNumber(s, v);
  return s;
}

TEST(ResultFormat, NumbersAsTheRecordsWriteThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {5, "5"},
      {12.25, "12.25"},
      {1.1, "1.1"},
      {0.000001, "0.000001"},
      {0.0000004, "0"},         // rounds to nothing
      {0.1234567, "0.123457"},  // six decimals, rounded
      {1.0000004, "1"},         // trailing zeros dropped with the point
      {2.00050, "2.0005"},
      {-2.5, "-2.5"},
      {-0.0000001, "0"},       // no sign on a zero
      {83886079, "83886079"},  // the last number of the six-decimal form
      {83886078.1234567, "83886078.123457"},
      {83886079.5, "83886079.5"},  // beyond: the shortest text
      {83886080.1234567, "83886080.1234567"},
      {99999999990000, "99999999990000"},
      {1e21, "1e+21"},
  };
  for (const Case& c : cases) EXPECT_EQ(Num(c.v), c.want) << c.v;
}

TEST(ResultGeo, DistanceAndPackedPositions) {
  struct Dist {
    const char* name;
    double lat1, lon1, lat2, lon2, km, tolerance;
  } dists[] = {
      {"same point", 48.8566, 2.3522, 48.8566, 2.3522, 0, 1e-9},
      {"Paris-London", 48.8566, 2.3522, 51.5074, -0.1278, 343.5, 1},
      {"New York-Los Angeles", 40.7128, -74.0060, 34.0522, -118.2437, 3935.7, 2},
      {"antipodes on the equator", 0, 0, 0, 180, 12742 * M_PI / 2, 1e-6},
      {"pole to pole", 90, 0, -90, 0, 12742 * M_PI / 2, 1e-6},
      {"0/0 to the default", 0, 0, DEFAULT_LAT, DEFAULT_LON, 4.0, 0.1},
  };
  for (const Dist& d : dists)
    EXPECT_NEAR(Active::calculateDistanceKm(d.lat1, d.lon1, d.lat2, d.lon2), d.km, d.tolerance)
        << d.name;
  struct Pack {
    const char* name;
    double lat, lon;
    uint32_t upper, lower;
  } packs[] = {
      {"default", DEFAULT_LAT, DEFAULT_LON, 18002, 18003},
      {"0/0", 0, 0, 18000, 18000},
      {"north pole, date line", 90, 180, 27000, 36000},
      {"south pole, west end", -90, -180, 9000, 0},
      {"truncated toward zero", 12.345678, -0.009, 19234, 17999},
      {"a negative half truncates to 0", -180.005, -180.009, 0, 0},
      {"a negative value keeps its low 16 bits", -181, -190, 0xFF9C, 0xFC18},
      {"over 16 bits keeps the low ones", 500, 0, 68000 & 0xFFFF, 18000},
  };
  for (const Pack& p : packs) {
    EXPECT_EQ(PackGeo(p.lat, p.lon), p.upper << 16 | p.lower) << p.name;
  }
  EXPECT_EQ(PackGeo(DEFAULT_LAT, DEFAULT_LON), 1179797075u);
}

std::string Repeat(const std::string& elem, size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; i++) s += (i ? "," : "") + elem;
  return s + "]";
}

TEST(ResultParse, BodiesAndTheirFaults) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    BodyFault fault;
    size_t results;
    std::array<uint64_t, RESULT_FAULTS> skipped;
  } cases[] = {
      {"empty array", "[]", true, {}, 0, {}},
      {"object", "{}", false, BodyFault::NotArray, 0, {}},
      {"empty body", "", false, BodyFault::NotJSON, 0, {}},
      {"null", "null", false, BodyFault::NotArray, 0, {}},
      {"cut short", "[{\"test_id\":1", false, BodyFault::NotJSON, 0, {}},
      {"an empty result", "[{}]", true, {}, 1, {}},
      {"null elements beside a result", "[null,{\"test_id\":2},7]", true, {}, 1, {2, 0, 0}},
      {"nulls for members",
       R"([{"test_id":null,"results":{"ping":null,"trace":{"hops":null}}}])",
       true,
       {},
       1,
       {}},
      {"a text for a number", R"([{"test_id":"1"},{"test_id":1}])", true, {}, 1, {0, 1, 0}},
      {"a negative id", R"([{"agent_id":-1}])", true, {}, 0, {0, 1, 0}},
      {"a fraction for an id", R"([{"start":1.5}])", true, {}, 0, {0, 1, 0}},
      {"sent over 32 bits",
       R"([{"results":{"ping":{"sent":4294967296}}}])",
       true,
       {},
       0,
       {0, 1, 0}},
      {"pings not an array", R"([{"results":{"ping":{"pings":{}}}}])", true, {}, 0, {0, 1, 0}},
      {"a ping time as text",
       R"([{"results":{"ping":{"pings":[{"time":"1"}]}}}])",
       true,
       {},
       0,
       {0, 1, 0}},
      {"a hop as an array", R"([{"results":{"trace":{"hops":[[1]]}}}])", true, {}, 0, {0, 1, 0}},
      {"a hop time as text",
       R"([{"results":{"trace":{"hops":[{"a":["x"]}]}}}])",
       true,
       {},
       0,
       {0, 1, 0}},
      {"results as a text", R"([{"results":"x"}])", true, {}, 0, {0, 1, 0}},
      {"too many pings",
       "[{\"results\":{\"ping\":{\"pings\":" + Repeat("{}", MAX_PINGS + 1) + "}}}]",
       true,
       {},
       0,
       {0, 0, 1}},
      {"too many hops",
       "[{\"results\":{\"trace\":{\"hops\":" + Repeat("{}", MAX_HOPS + 1) + "}}}]",
       true,
       {},
       0,
       {0, 0, 1}},
      {"trailing bytes", "[] x", false, BodyFault::NotJSON, 0, {}},
      {"invalid UTF-8 in a text", "[{\"agent_ip\":\"\xff\"}]", false, BodyFault::NotJSON, 0, {}},
      {"a lone surrogate", R"([{"agent_ip":"\ud800"}])", false, BodyFault::NotJSON, 0, {}},
      {"an unknown member nested within the bound",
       "[{\"x\":" + std::string(60, '[') + std::string(60, ']') + "}]",
       true,
       {},
       1,
       {}},
      {"an unknown member nested too deep",
       "[{\"x\":" + std::string(70, '[') + std::string(70, ']') + "}]",
       false,
       BodyFault::NotJSON,
       0,
       {}},
      {"as many results as allowed",
       Repeat("{}", MAX_RESULTS_PER_BODY),
       true,
       {},
       MAX_RESULTS_PER_BODY,
       {}},
      {"too many results",
       Repeat("{}", MAX_RESULTS_PER_BODY + 1),
       false,
       BodyFault::TooManyResults,
       0,
       {}},
  };
  for (const Case& c : cases) {
    BodyFault f = BodyFault::NotJSON;
    auto r = parse(c.body, &f);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(f, c.fault) << c.name;
      continue;
    }
    EXPECT_EQ(r.value().results.size(), c.results) << c.name;
    EXPECT_EQ(r.value().skipped, c.skipped) << c.name;
  }
}

TEST(ResultParse, FieldsKeysInAnyCaseStatisticsAndCutTexts) {
  const std::string longTarget(MAX_TEXT_COLUMN - 1, 'a');
  const std::string body =
      R"([{"TEST_ID":7,"Agent_Id":8,"start":100,"END":200,"agent_ip":"10.1.2.3",
    "unknown":{"x":1},"Results":{"PING":{"Pings":[{"timeout":false,"ttl":64,"time":5},
    {"TimeOut":true,"TTL":0,"Time":1},{"time":3}],"target":")" +
      longTarget + "\u00e9" + R"(","TargetRaw":"2001:db8::1","sent":3,
    "received":2,"min":99},"trace":{"hops":[{"10.0.0.1":[1.5,2]},null,{"10.0.0.2":null}],
    "target":"t\u00e9\ud83d\ude00\n","targetraw":"::ffff:10.9.8.7"}}}])";
  auto r = parse(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().results.size(), 1u);
  const HttpWrapper& w = r.value().results[0];
  EXPECT_EQ(w.TestId, 7u);
  EXPECT_EQ(w.AgentId, 8u);
  EXPECT_EQ(w.Start, 100u);
  EXPECT_EQ(w.End, 200u);
  ASSERT_TRUE(w.src);
  EXPECT_TRUE(w.src->v4);
  const HttpPingSet& p = w.Results.Ping;
  ASSERT_TRUE(p.Pings);
  ASSERT_EQ(p.Pings->size(), 3u);
  EXPECT_TRUE((*p.Pings)[1].Timeout);
  EXPECT_EQ((*p.Pings)[0].Ttl, 64u);
  // Timed-out pings count; the input's "min" is not read.
  EXPECT_EQ(p.Min, 1);
  EXPECT_EQ(p.Max, 5);
  EXPECT_EQ(p.Avg, 3);
  EXPECT_EQ(p.WeightedMin, 1);
  // The two-byte character does not fit whole: the text ends before it.
  EXPECT_EQ(p.Target, longTarget);
  EXPECT_EQ(p.TargetRaw, "2001:db8::1");
  EXPECT_EQ(p.Sent, 3u);
  EXPECT_EQ(p.Received, 2u);
  EXPECT_EQ(PingsJSON(p.Pings).value(),
            R"([{"timeout":false,"ttl":64,"time":5},{"timeout":true,"ttl":0,"time":1},)"
            R"({"timeout":false,"ttl":0,"time":3}])");
  EXPECT_EQ(HopsJSON(w.Results.Trace.Hops).value(),
            R"([{"10.0.0.1":[1.5,2]},null,{"10.0.0.2":null}])");
  EXPECT_EQ(w.Results.Trace.TargetRaw, "::ffff:10.9.8.7");
  EXPECT_EQ(w.Results.Trace.Target, "t\u00e9\U0001F600\n");
  EXPECT_EQ(PingsJSON(std::nullopt).value(), "null");
  EXPECT_EQ(PingsJSON(std::vector<HttpPing>{}).value(), "[]");
  std::vector<std::pair<std::string, HttpHopTimes>> odd;
  odd.emplace_back("a\"\n\x01", std::vector<double>{});
  EXPECT_EQ(HopsJSON(std::vector<HttpHop>{HttpHop(odd)}).value(), R"([{"a\"\n\u0001":[]}])");
  EXPECT_FALSE(PingsJSON(std::vector<HttpPing>{{false, 1, INFINITY}}).ok());
}

// ---- the geo client ----

struct Geo {
  GeoStandIn standin;
  std::unique_ptr<HttpClient> client;
  explicit Geo(std::chrono::milliseconds timeout = 5000ms,
               std::chrono::milliseconds resetEvery = GeoSettings{}.resetEvery) {
    GeoSettings s;
    s.url = standin.Url();
    s.timeout = timeout;
    s.resetEvery = resetEvery;
    client = std::make_unique<HttpClient>(s);
  }
};

TEST(ResultGeo, AnswersAreCachedAndTheEmptyTextIsNeverAsked) {
  Geo g;
  g.standin.Set("10.0.0.1", 48.5, 2.25);
  bool cached = true;
  auto r = g.client->getGeoForIP({"10.0.0.1", "", "host.example"}, &cached);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(cached);
  EXPECT_EQ(r.value().at("10.0.0.1"), (GeoPos{48.5, 2.25}));
  EXPECT_EQ(r.value().at(""), (GeoPos{DEFAULT_LAT, DEFAULT_LON}));
  // Not answered: the default, cached like an answer.
  EXPECT_EQ(r.value().at("host.example"), (GeoPos{DEFAULT_LAT, DEFAULT_LON}));
  ASSERT_EQ(g.standin.Asks().size(), 1u);
  EXPECT_EQ(g.standin.Asks()[0], (std::vector<std::string>{"10.0.0.1", "host.example"}));
  EXPECT_EQ(g.standin.ContentTypes()[0], "application/json");
  // The same address twice, both cached: no request at all.
  r = g.client->getGeoForIP({"10.0.0.1", "10.0.0.1"}, &cached);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(cached);
  EXPECT_EQ(g.standin.Asks().size(), 1u);
  EXPECT_EQ(g.client->CacheSize(), 2u);
  g.client->ResetCache();
  EXPECT_EQ(g.client->CacheSize(), 0u);
  // The reset task empties the cache every period (12 h in the product) until Close.
  Geo quick(5000ms, 50ms);
  quick.standin.Set("10.0.0.1", 1, 2);
  ASSERT_TRUE(quick.client->getGeoForIP({"10.0.0.1"}, nullptr).ok());
  EXPECT_TRUE(test::Eventually([&] { return quick.client->CacheSize() == 0; }));
  quick.client->Close();
}

TEST(ResultGeo, AnOutageIsNeverCachedAndTheNextAnswerIsUsed) {
  struct Case {
    const char* name;
    GeoStandIn::Mode mode;
  } cases[] = {
      {"status 500", GeoStandIn::Mode::Fail500},
      {"not JSON", GeoStandIn::Mode::BadJSON},
      {"over the reply cap", GeoStandIn::Mode::TooLarge},
      {"stalled past the time-out", GeoStandIn::Mode::Stall},
  };
  for (const Case& c : cases) {
    // The stalled service meets the product's time-out; the others fail at once.
    Geo g(c.mode == GeoStandIn::Mode::Stall ? GeoSettings{}.timeout : 500ms);
    g.standin.Set("10.0.0.9", -33.5, 151.25);
    g.standin.SetMode(c.mode);
    bool cached = true;
    auto r = g.client->getGeoForIP({"10.0.0.9"}, &cached);
    EXPECT_FALSE(r.ok()) << c.name;
    g.standin.Release();
    EXPECT_EQ(g.client->CacheSize(), 0u) << c.name;
    g.standin.SetMode(GeoStandIn::Mode::Answer);
    r = g.client->getGeoForIP({"10.0.0.9"}, &cached);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.value().at("10.0.0.9"), (GeoPos{-33.5, 151.25})) << c.name;
  }
  // A service that is not there: refused at once.
  GeoSettings s;
  {
    GeoStandIn gone;
    s.url = gone.Url();
  }
  HttpClient refused(s);
  EXPECT_FALSE(refused.getGeoForIP({"10.0.0.9"}, nullptr).ok());
  EXPECT_EQ(refused.CacheSize(), 0u);
}

TEST(ResultGeo, RepliesDecodeKeysInAnyCaseAndRefuseWrongTypes) {
  auto ok = DecodeGeoReply(R"({"a":{"GEO":{"City":{"LATITUDE":1.5,"longitude":-2}}},"b":{},
                              "c":null,"d":{"geo":{"city":null}}})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok.value().at("a"), (GeoPos{1.5, -2}));
  EXPECT_EQ(ok.value().at("b"), (GeoPos{0, 0}));
  EXPECT_EQ(ok.value().at("c"), (GeoPos{0, 0}));
  EXPECT_EQ(ok.value().at("d"), (GeoPos{0, 0}));
  for (const char* bad :
       {"[]", "{\"a\":1}", R"({"a":{"geo":{"city":{"latitude":"1"}}}})", R"({"a":{"geo":[]}})", ""})
    EXPECT_FALSE(DecodeGeoReply(bad).ok()) << bad;
}

// ---- the "http" mode of an engine ----

struct Ingest {
  GeoStandIn geo;
  RecordQueue records{10000};
  client::DialoutQueue raw{100};  // as the client makes it
  std::unique_ptr<Active> e;
  explicit Ingest(std::string geoUrl = "") {
    ActiveClientArgs a;
    a.protocol = "http";
    a.servers = "127.0.0.1:1";
    a.records = &records;
    a.raw = &raw;
    a.columns = flow::NewCustomColumn(test::Dictionary());
    a.bounds.geoUrl = geoUrl.empty() ? geo.Url() : geoUrl;
    a.bounds.geoTimeout = 2000ms;
    e = NewActiveClient(a, Log(), "[ingest] ").value();
  }
  ~Ingest() { e->Close(); }
  void Post(const std::string& body) {
    ASSERT_TRUE(raw.TryPush(runtime::ByteList(body.begin(), body.end())));
  }
  std::vector<test::Rec> Take(size_t n) {
    return test::Collect(records, n, [](const test::Rec&) { return true; });
  }
};

TEST(ResultIngest, EachResultBecomesAPingAndATraceRecord) {
  Ingest in;
  in.geo.Set("10.1.1.1", 48.8566, 2.3522);   // the agent
  in.geo.Set("10.2.2.2", 51.5074, -0.1278);  // the target
  in.Post(R"([{"test_id":11,"agent_id":12,"start":1000,"end":2000,"agent_ip":"10.1.1.1",
    "results":{"ping":{"pings":[{"timeout":false,"ttl":60,"time":5},{"timeout":true,"ttl":0,
    "time":1},{"timeout":false,"ttl":61,"time":3.25}],"target":"london","targetRaw":"10.2.2.2",
    "sent":3,"received":2},"trace":{"hops":[{"10.9.0.1":[0.5,0.75]}],"target":"london-t",
    "targetRaw":"2001:db8::2"}}}])");
  std::vector<test::Rec> got = in.Take(2);
  ASSERT_EQ(got.size(), 2u);
  const test::Rec& ping = got[0];
  const test::Rec& trace = got[1];
  const double m = 0.01242742 * Active::calculateDistanceKm(48.8566, 2.3522, 51.5074, -0.1278);
  auto weighted = [&](double t) { return TruncU64(std::max(t / m - 1, 0.0) * 100 * 100); };
  std::map<std::string, uint64_t> wantPing = {{"INT64_00", 1000},
                                              {"INT64_01", 2000},
                                              {"INT64_02", 11},
                                              {"INT64_03", 12},
                                              {"INT64_07", 100},
                                              {"INT64_08", 500},
                                              {"INT64_09", 308},
                                              {"INT64_04", weighted(1)},
                                              {"INT64_05", weighted(5)},
                                              {"INT64_06", weighted((5 + 1 + 3.25) / 3)},
                                              {"INT00", 4},
                                              {"INT03", 1},
                                              {"APP_PROTOCOL", 8},
                                              {"INT04", 3},
                                              {"INT01", 3},
                                              {"INT02", 2},
                                              {"INT06", PackGeo(48.8566, 2.3522)},
                                              {"INT07", PackGeo(51.5074, -0.1278)}};
  EXPECT_EQ(ping.num, wantPing);
  EXPECT_EQ(ping.text, (std::map<std::string, std::string>{
                           {"STR00", "london"},
                           {"STR02", "10.2.2.2"},
                           {"STR01", R"([{"timeout":false,"ttl":60,"time":5},)"
                                     R"({"timeout":true,"ttl":0,"time":1},)"
                                     R"({"timeout":false,"ttl":61,"time":3.25}])"}}));
  EXPECT_EQ(ping.src, "10.1.1.1");
  EXPECT_EQ(ping.dst, "10.2.2.2");
  EXPECT_EQ(ping.protocol, 1u);
  EXPECT_EQ(ping.sampleRate, 1u);
  EXPECT_TRUE(ping.sampleAdj);
  EXPECT_EQ(trace.num, (std::map<std::string, uint64_t>{{"INT64_00", 1000},
                                                        {"INT64_01", 2000},
                                                        {"INT64_02", 11},
                                                        {"INT64_03", 12},
                                                        {"INT03", 2},
                                                        {"INT00", 4},
                                                        {"APP_PROTOCOL", 8},
                                                        {"INT04", 1}}));
  EXPECT_EQ(trace.text,
            (std::map<std::string, std::string>{{"STR00", "london-t"},
                                                {"STR02", "2001:db8::2"},
                                                {"STR01", R"([{"10.9.0.1":[0.5,0.75]}])"}}));
  EXPECT_EQ(trace.src, "10.1.1.1");
  EXPECT_EQ(trace.dst, "2001:db8::2");
  EXPECT_EQ(trace.protocol, 1u);
  // One request for agent and target together.
  ASSERT_EQ(in.geo.Asks().size(), 1u);
  EXPECT_EQ(in.geo.Asks()[0], (std::vector<std::string>{"10.1.1.1", "10.2.2.2"}));
}

TEST(ResultIngest, BadBodiesAndResultsAreCountedAndTheirNeighboursKept) {
  Ingest in;
  in.Post("{}");
  in.Post("not json");
  in.Post(Repeat("{}", MAX_RESULTS_PER_BODY + 1));
  in.Post("[]");
  // A time beyond the range of numbers: its ping record cannot be written, its trace record can.
  in.Post(R"([{"test_id":8,"results":{"ping":{"pings":[{"time":1e400}]}}}])");
  in.Post(R"([{"test_id":"x"},null,{"test_id":5,"agent_ip":"","results":{"ping":{"targetRaw":
    "host.example","pings":[{"time":1}]}}}])");
  std::vector<test::Rec> got = in.Take(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].num.at("INT64_02"), 8u);
  EXPECT_EQ(got[0].num.at("INT03"), 2u);
  EXPECT_EQ(in.e->resultCounters.failedRecords.load(), 1u);
  got.erase(got.begin());
  // Nothing but the good results: their records come after every body before them.
  EXPECT_EQ(in.e->resultCounters.bodies.load(), 6u);
  EXPECT_EQ(in.e->resultCounters.badBodies.load(), 2u);
  EXPECT_EQ(in.e->resultCounters.refusedBodies.load(), 1u);
  EXPECT_EQ(in.e->resultCounters.skippedResults.load(), 2u);
  EXPECT_EQ(got[0].num.at("INT64_02"), 5u);
  // A host name as target: no destination address; agent and target at the default position:
  // M = 1e-10, so a minimum of 1 weighs 999999999900 (x 100).
  EXPECT_EQ(got[0].dst, "");
  EXPECT_EQ(got[0].src, "");
  EXPECT_EQ(got[0].num.at("INT06"), 1179797075u);
  EXPECT_EQ(got[0].num.at("INT07"), 1179797075u);
  EXPECT_EQ(got[0].num.at("INT64_04"), 99999999990000u);
  EXPECT_EQ(got[1].text.at("STR01"), "null");
  EXPECT_EQ(got[1].num.at("INT04"), 0u);
  // The empty agent text was not asked for.
  ASSERT_EQ(in.geo.Asks().size(), 1u);
  EXPECT_EQ(in.geo.Asks()[0], (std::vector<std::string>{"host.example"}));
}

TEST(ResultIngest, AGeoOutageDefaultsThatResultOnly) {
  Ingest in;
  in.geo.Set("10.1.1.1", 10, 20);
  in.geo.SetMode(GeoStandIn::Mode::Fail500);
  const std::string body = R"([{"agent_ip":"10.1.1.1","results":{"ping":{"pings":[{"time":1}]}}}])";
  in.Post(body);
  std::vector<test::Rec> got = in.Take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].num.at("INT06"), 1179797075u);  // the default
  EXPECT_EQ(in.e->resultCounters.geoFailures.load(), 1u);
  in.geo.SetMode(GeoStandIn::Mode::Answer);
  in.Post(body);
  got = in.Take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].num.at("INT06"), PackGeo(10, 20));  // asked again, answered
  EXPECT_EQ(in.geo.Asks().size(), 2u);
}

TEST(ResultIngest, AServiceThatIsNotThereGivesTheDefaults) {
  std::string url;
  {
    GeoStandIn gone;
    url = gone.Url();
  }
  Ingest in(url);
  in.Post(R"([{"agent_ip":"10.1.1.1"},{"agent_ip":"10.1.1.2"}])");
  std::vector<test::Rec> got = in.Take(4);
  ASSERT_EQ(got.size(), 4u);
  for (const test::Rec& r : got) {
    if (r.num.at("INT03") == 1) EXPECT_EQ(r.num.at("INT06"), 1179797075u);
  }
  EXPECT_EQ(in.e->resultCounters.geoFailures.load(), 2u);
}

}  // namespace
}  // namespace flx::active
