// The internal API client: the wire form of populator batches, the cut of a large batch into
// parts, and the requests against an in-process HTTP server on loopback.
#include "enrich/gotapir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace flx::enrich::gotapir {
namespace {

using Json = nlohmann::json;

TEST(EncodeReq, WireFormOmitsEmptyKeysAndKeepsTheOrder) {
  Req r;
  r.Complete = true;
  r.TTLMinutes = 2880;
  Rule rule;
  rule.Dir = "src";
  rule.IPAddresses = {"10.0.0.1"};
  rule.DeviceNames = {"edge"};
  r.Upserts.push_back({"host.example", {rule}});
  r.Upserts.push_back({"bare", {}});
  auto e = EncodeReq(r);
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->parts.size(), 1u);
  EXPECT_EQ(e->parts[0],
            R"({"replace_all":false,"complete":true,"ttl_minutes":2880,"upserts":[{"value":)"
            R"("host.example","criteria":[{"direction":"src","addr":["10.0.0.1"],)"
            R"("device_name":["edge"]}]},{"value":"bare"}]})");
  EXPECT_EQ(e->count, 2u);

  CustomDimension d{0, "Source Hostname", "c_src_dns_hostname", "string", true, false};
  EXPECT_EQ(ToJSON(d), R"({"id":0,"display_name":"Source Hostname","name":"c_src_dns_hostname",)"
                       R"("type":"string","is_bulk":true,"internal":false})");
}

// A request of `upserts` upserts whose JSON is exactly `size` bytes (the first value padded).
Req sized(size_t size, size_t upserts, size_t deletes = 0) {
  Req r;
  r.TTLMinutes = 5;
  for (size_t i = 0; i < upserts; i++) r.Upserts.push_back({std::to_string(i), {}});
  for (size_t i = 0; i < deletes; i++) r.Deletes.push_back({"d" + std::to_string(i)});
  size_t base = ToJSON(r).size();
  if (size > base) r.Upserts[0].Val += std::string(size - base, 'x');
  return r;
}

TEST(EncodeReq, CutsAtThreeMillionBytesIntoSizeOverLimitPlusOneParts) {
  struct Case {
    size_t size, upserts;
    std::vector<size_t> perPart;
  };
  const Case cases[] = {
      {2999999, 10, {10}},
      {3000000, 10, {5, 5}},
      {6000000, 10, {3, 3, 4}},
      {3000000, 1, {0, 1}},  // fewer upserts than parts: the last carries them all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Req r = sized(c.size, c.upserts);
    ASSERT_EQ(ToJSON(r).size(), c.size);
    auto e = EncodeReq(r);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->count, c.upserts);
    ASSERT_EQ(e->parts.size(), c.perPart.size());
    for (size_t i = 0; i < e->parts.size(); i++) {
      Json j = Json::parse(e->parts[i]);
      if (c.perPart.size() > 1) {
        EXPECT_EQ(j["complete"], i + 1 == e->parts.size()) << i;
      }
      EXPECT_EQ(j["ttl_minutes"], 5);
      size_t n = j.contains("upserts") ? j["upserts"].size() : 0;
      EXPECT_EQ(n, c.perPart[i]) << i;
      if (c.perPart[i] == 0) {
        EXPECT_FALSE(j.contains("upserts"));
      }
    }
    if (c.perPart.size() == 1) {
      EXPECT_EQ(e->parts[0], ToJSON(r));  // sent as built
    }
  }
}

TEST(EncodeReq, DeletesOfACutRequestTravelInItsCompletePart) {
  Req r = sized(6000000, 10, 2);
  auto e = EncodeReq(r);
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->parts.size(), 3u);
  for (size_t i = 0; i + 1 < e->parts.size(); i++)
    EXPECT_FALSE(Json::parse(e->parts[i]).contains("deletes")) << i;
  Json last = Json::parse(e->parts.back());
  EXPECT_TRUE(last["complete"]);
  EXPECT_EQ(last["deletes"], Json::parse(R"([{"value":"d0"},{"value":"d1"}])"));

  Req small = sized(100, 1, 1);
  small.Complete = false;
  auto one = EncodeReq(small);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->parts, std::vector<std::string>{ToJSON(small)});
}

TEST(NewRequest, CarriesTheHeadersAndRefusesTheTokenInClearOffLoopback) {
  Client c = NewTapir("http://agent.example", "ops@example.com", "sekrit");
  auto r = c.NewRequest("POST", "http://127.0.0.1:9/x", "{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->headers, (std::vector<std::string>{
                            "Content-Type: application/json", "Accept: application/json",
                            "User-Agent: http://agent.example", "X-TW-Auth-Email: ops@example.com",
                            "X-TW-Auth-API-Token: sekrit"}));
  EXPECT_GT(r->timeout.count(), 0);
  EXPECT_GT(r->connect_timeout.count(), 0);
  struct Case {
    const char *method, *url;
    bool ok;
  };
  const Case cases[] = {
      {"GET", "http://[::1]:80/a", true},          {"GET", "http://localhost/a", true},
      {"GET", "http://127.9.9.9/a", true},         {"GET", "https://api.example.com/a", true},
      {"GET", "http://api.example.com/a", false},  {"GET", "http://10.0.0.1/a", false},
      {"GET", "ftp://127.0.0.1/a", false},         {"GET", "not a url", false},
      {"BAD METHOD", "http://127.0.0.1/a", false},
  };
  for (const Case& k : cases) {
    auto q = c.NewRequest(k.method, k.url, "");
    EXPECT_EQ(q.ok(), k.ok) << k.method << " " << k.url;
    if (!q.ok()) {
      EXPECT_EQ(q.error().message().find("sekrit"), std::string::npos);
    }
  }
}

// An HTTP server on loopback in a thread of its own.
struct Server {
  httplib::Server svr;
  std::thread t;
  int port = 0;
  void start() {
    port = svr.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { svr.listen_after_bind(); });
    for (int i = 0; i < 500 && !svr.is_running(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port); }
  ~Server() {
    svr.stop();
    if (t.joinable()) t.join();
  }
};

TEST(Do, StatusBelow300IsTheBodyAndAboveIsAnHttpError) {
  Server s;
  s.svr.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("reply text", "text/plain");
  });
  s.start();
  Client c = NewTapir("ua", "e", "t");
  auto ok = c.Do(*c.NewRequest("GET", s.root() + "/status/299", ""));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok.value(), "reply text");
  auto bad = c.Do(*c.NewRequest("GET", s.root() + "/status/300", ""));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "http error 300: reply text");
}

TEST(Do, ASilentServerCostsTheTotalTimeOutNotAHang) {
  // Declared before the server, so that it outlives the handler that may still be polling it
  // while the server stops.
  std::atomic<bool> release{false};
  Server s;
  s.svr.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 200 && !release.load(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  s.start();
  Timeouts t;
  t.total = std::chrono::milliseconds(100);
  Client c = NewTapir("ua", "e", "t", t);
  auto r = c.Do(*c.NewRequest("GET", s.root() + "/slow", ""));
  release = true;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST(EnsureDimensions, CreatesOnlyWhatIsNotListedAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::string list;  // the listing's body
    int failCreateAt;  // the n-th creation (1-based) answers 500; 0: none
    int created;
    bool err;
    std::vector<std::string> posted;
  };
  const std::map<std::string, std::string> required = {{"c_dst", "Dest"}, {"mv_src", "Src"}};
  const Case cases[] = {
      {"both listed",
       R"({"customDimensions":[{"name":"c_dst"},{"name":"mv_src","id":3}]})",
       0,
       0,
       false,
       {}},
      {"no key: every name created", R"({"other":1})", 0, 2, false, {"c_dst", "mv_src"}},
      {"one listed",
       R"({"customDimensions":[{"name":"mv_src"},{"name":"else"}]})",
       0,
       1,
       false,
       {"c_dst"}},
      {"second creation fails", R"({"customDimensions":[]})", 2, 1, true, {"c_dst", "mv_src"}},
      {"listing not JSON", "<html>", 0, 0, true, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Server s;
    std::mutex mu;
    std::vector<Json> posts;
    std::string agent;
    s.svr.Get("/api/internal/customdimensions",
              [&](const httplib::Request& req, httplib::Response& res) {
                agent = req.get_header_value("User-Agent");
                res.set_content(k.list, "application/json");
              });
    s.svr.Post("/api/internal/customdimension",
               [&](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard g(mu);
                 posts.push_back(Json::parse(req.body));
                 if (k.failCreateAt == static_cast<int>(posts.size())) res.status = 500;
                 res.set_content("{}", "application/json");
               });
    s.start();
    Client c = NewTapir("the-agent", "e", "t");
    auto r = c.EnsureDimensions(s.root(), required);
    EXPECT_EQ(r.created, k.created);
    EXPECT_EQ(!r.err.ok(), k.err) << r.err.message();
    EXPECT_EQ(agent, "the-agent");
    ASSERT_EQ(posts.size(), k.posted.size());
    for (size_t i = 0; i < posts.size(); i++) {
      EXPECT_EQ(posts[i]["name"], k.posted[i]);
      EXPECT_EQ(posts[i]["internal"], k.posted[i].rfind("mv_", 0) == 0);
      EXPECT_EQ(posts[i]["type"], "string");
      EXPECT_EQ(posts[i]["is_bulk"], true);
      EXPECT_EQ(posts[i]["display_name"], required.at(k.posted[i]));
    }
  }
}

}  // namespace
}  // namespace flx::enrich::gotapir
