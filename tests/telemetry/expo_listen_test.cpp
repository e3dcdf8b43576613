// The "/expo" listener over a real loopback connection: answers by body form, the caps on
// bodies however they come, bad bodies that cost no other post, and Stop with families queued.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>

#include "expo_support.h"
#include "support/loopback.h"
#include "telemetry/expo/http_listen.h"

namespace flx::telemetry::expo {
namespace {

using namespace std::chrono_literals;

constexpr const char* DELIMITED =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One gauge family with one metric, as a delimited message.
std::string delimitedFamily(const std::string& name) {
  std::string metric = "\x12\x09\x09" + std::string(8, '\0');  // gauge { value: 0 }
  std::string fam = "\x0a" + std::string(1, char(name.size())) + name + "\x18\x01" + "\x22" +
                    std::string(1, char(metric.size())) + metric;
  return std::string(1, char(fam.size())) + fam;
}

struct Listener {
  metrics::Registry reg;
  runtime::Logger log{runtime::Level::Info};
  std::shared_ptr<const flow::CustomColumn> cols = flow::NewCustomColumn(test::DictionaryColumns());
  client::FLXRecordQueue flx;
  std::shared_ptr<metrics::Meter> pkts = std::make_shared<metrics::Meter>();
  std::unique_ptr<HttpListen> l;

  explicit Listener(size_t flxCap = 10000, size_t maxBody = MAX_EXPO_BODY) : flx(flxCap) {
    HttpListenOptions o;
    o.clientId = "1:dev:2";
    o.registry = &reg;
    o.maxBody = maxBody;
    auto r = HttpListen::NewHttpListen("127.0.0.1:0", &flx, cols.get(), pkts, log, 1, o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    l = std::move(r.value());
    l->Start();
  }
  std::string Post(const std::string& body, const std::string& headers = "",
                   const std::string& method = "POST", const std::string& path = "/expo") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                      headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    return testsupport::AskLoopback(l->Port(), req);
  }
  // Posts a sentinel family and returns the records that came before its record (the converter
  // is one thread and the queues keep order, so every earlier post's records are in by then).
  std::vector<std::string> Drain() {
    EXPECT_NE(Post("sentinel 1\n").find("GOOD"), std::string::npos);
    std::vector<std::string> out;
    for (int i = 0; i < 100000; i++) {
      auto r = flx.PopFor(10s);
      if (!r) break;
      std::string d = test::Describe(*r);
      if (d.find("STR00=str:sentinel") != std::string::npos) return out;
      out.push_back(d);
    }
    ADD_FAILURE() << "no sentinel record";
    return out;
  }
};

std::string status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

TEST(ExpoListen, AnswersByBodyForm) {
  Listener s(10000, 1u << 20);
  const std::string big(1u << 20 | 1, 'a');
  const std::string two = delimitedFamily("fa") + delimitedFamily("fb");
  const std::string cut = delimitedFamily("fc").substr(0, 5);
  struct Case {
    const char* what;
    std::string body, headers, method, path;
    const char* status;
    const char* answer;  // the start of the body
    size_t records;
    int64_t pkts;
  } const cases[] = {
      {"empty text", "", "", "POST", "/expo", "HTTP/1.1 200", "GOOD", 0, 1},
      {"empty delimited", "", std::string("Content-Type: ") + DELIMITED + "\r\n", "POST", "/expo",
       "HTTP/1.1 200", "GOOD", 0, 1},
      {"GET with empty body", "", "", "GET", "/expo", "HTTP/1.1 200", "GOOD", 0, 1},
      {"text", "a 1\nb{x=\"y\"} 2\n", "", "POST", "/expo", "HTTP/1.1 200", "GOOD", 2, 1},
      {"text syntax error: nothing converted", "a 1\nb{ 2\n", "", "POST", "/expo", "HTTP/1.1 500",
       "reading text format failed: ", 0, 0},
      {"delimited third message cut short: two converted", two + cut,
       std::string("Content-Type: ") + DELIMITED + "\r\n", "POST", "/expo", "HTTP/1.1 500",
       "reading metric family protocol buffer failed: unexpected EOF", 2, 0},
      {"delimited without proto parameter is text", "a 1\n",
       "Content-Type: application/vnd.google.protobuf; encoding=delimited\r\n", "POST", "/expo",
       "HTTP/1.1 200", "GOOD", 1, 1},
      {"gzip text", gzip("g 5\n"), "Content-Encoding: gzip\r\n", "POST", "/expo", "HTTP/1.1 200",
       "GOOD", 1, 1},
      {"gzip that decodes past the cap", gzip(big), "Content-Encoding: gzip\r\n", "POST", "/expo",
       "HTTP/1.1 413", "decoded body over", 0, 0},
      {"plain body past the cap", big, "", "POST", "/expo", "HTTP/1.1 413", "", 0, 0},
      {"an encoding not taken", "x", "Content-Encoding: br\r\n", "POST", "/expo", "HTTP/1.1 415",
       "", 0, 0},
      {"another path", "a 1\n", "", "POST", "/expo/x", "HTTP/1.1 404", "404 page not found", 0, 0},
  };
  for (const Case& c : cases) {
    const int64_t before = s.pkts->Count();
    std::string a = s.Post(c.body, c.headers, c.method, c.path);
    EXPECT_EQ(status(a).substr(0, 12), c.status) << c.what << ": " << a.substr(0, 300);
    EXPECT_EQ(body(a).rfind(c.answer, 0), 0u) << c.what << ": " << body(a);
    EXPECT_EQ(body(a).find('\n'),
              c.answer == std::string("GOOD") ? std::string::npos : body(a).size() - 1)
        << c.what;
    EXPECT_EQ(s.pkts->Count() - before, c.pkts) << c.what;
    EXPECT_EQ(s.Drain().size(), c.records) << c.what;
  }
}

TEST(ExpoListen, ChunkedBodyPastTheCapIsRefused) {
  Listener s(10000, 1u << 16);
  std::string req =
      "POST /expo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1u << 12, 'a');
  for (int i = 0; i < 20; i++) req += "1000\r\n" + chunk + "\r\n";
  req += "0\r\n\r\n";
  EXPECT_EQ(status(testsupport::AskLoopback(s.l->Port(), req)).substr(0, 12), "HTTP/1.1 413");
  EXPECT_TRUE(s.Drain().empty());
}

TEST(ExpoListen, StopLeavesQueuedFamiliesUnconverted) {
  Listener s(1);  // the record queue holds one record: the converter waits on the second
  std::string text;
  for (int i = 0; i < 50; i++) text += "f" + std::to_string(i) + " 1\n";
  ASSERT_NE(s.Post(text).find("GOOD"), std::string::npos);
  for (int i = 0; i < 1000 && s.flx.Size() < 1; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.flx.Size(), 1u);
  s.l->Stop();  // returns although the converter was waiting on a full queue
  EXPECT_EQ(s.flx.Size(), 1u);
  EXPECT_TRUE(s.flx.TryPop().has_value());
  EXPECT_FALSE(s.flx.TryPop().has_value());
}

TEST(ExpoListen, ConstructionFailures) {
  metrics::Registry reg;
  runtime::Logger log;
  client::FLXRecordQueue flx(10);
  HttpListenOptions o;
  o.registry = &reg;
  auto noApp = flow::NewCustomColumn({{"INT00", 3}});
  auto r = HttpListen::NewHttpListen("127.0.0.1:0", &flx, noApp.get(), nullptr, log, 1, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "APP_PROTOCOL not set");
  // The address is held by the first listener (bound, not started).
  auto first = HttpListen::NewHttpListen("127.0.0.1:0", &flx, nullptr, nullptr, log, 1, o);
  ASSERT_TRUE(first.ok());
  auto bad = HttpListen::NewHttpListen("256.0.0.1:1", &flx, nullptr, nullptr, log, 1, o);
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace flx::telemetry::expo
