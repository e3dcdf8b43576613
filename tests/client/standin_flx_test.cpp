// The packer and the HTTP senders against the real stand-in's flow server on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/packer.h"
#include "client/transmit/http_send.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "metrics/tags.h"
#include "record/batch.h"
#include "support/process.h"

namespace flx::client {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Slurp;
using testsupport::SpawnQuiet;
using testsupport::WaitPortFile;
constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "standin-token-2";

std::vector<Json> lines(const std::string& path) {
  std::vector<Json> out;
  std::istringstream in(Slurp(path));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

class Standin {
 public:
  explicit Standin(const std::vector<std::string>& extra = {}) {
    char tmpl[] = "/tmp/flx-standin-flx-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/token") << TOKEN << "\n";
    std::vector<std::string> args = {FLX_STANDIN,
                                     std::string("-email=") + EMAIL,
                                     "-token_file=" + dir_ + "/token",
                                     "-port_file=" + dir_ + "/port",
                                     "-record=" + dir_ + "/requests.jsonl",
                                     "-flows=" + dir_ + "/flows.jsonl"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = SpawnQuiet(std::move(args));
    port_ = WaitPortFile(pid_, dir_ + "/port");
  }
  ~Standin() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);  // a delayed answer may still be asleep inside it
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    for (const char* f : {"/token", "/port", "/requests.jsonl", "/flows.jsonl"}) {
      std::remove((dir_ + f).c_str());
    }
    rmdir(dir_.c_str());
  }
  bool Up() const { return port_ > 0; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Json> Requests() const { return lines(dir_ + "/requests.jsonl"); }
  std::vector<Json> Flows() const { return lines(dir_ + "/flows.jsonl"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

record::Record rec(uint32_t sampleRate, uint64_t bytes) {
  record::Record r = record::NewFLX();
  r.SetSampleRate(sampleRate);
  r.SetInBytes(bytes);
  return r;
}

TEST(StandinFlowServer, DecodesPostedBatches) {
  struct Case {
    const char* name;
    const char* email;
    const char* token;
    int status;
  };
  const Case cases[] = {
      {"right credentials", EMAIL, TOKEN, 200},
      {"wrong token", EMAIL, "nope", 401},
      {"no credentials", "", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Standin sd;
    ASSERT_TRUE(sd.Up());
    runtime::ManualClock clock;
    PackerQueue in(PIPELINE_QUEUE_LEN);
    transmit::PostQueue posts(transmit::POST_QUEUE_LEN);
    FlowServers servers(runtime::DefaultLogger());
    servers.SetAPICredentials(c.email, c.token);
    EXPECT_TRUE(servers.Connect({sd.Base()}).ok());
    auto m = metrics::NewClientMetrics(std::string("standin:") + c.name + ":1");
    PackerSettings s;
    s.fType = "sflow";
    s.baseID = s.id = "1234:edge-router:5678";
    s.numHttpSenders = 1;
    Packer p(s, in, posts, servers, *m, runtime::DefaultLogger(), clock);
    std::jthread task([&] { p.PackAndSend(); });
    ASSERT_TRUE(in.Push(parsedMessage(rec(5, 1500))));
    ASSERT_TRUE(in.Push(parsedMessage(rec(9, 64))));
    in.Close();
    task.join();  // the last batch is posted before PackAndSend returns

    auto reqs = sd.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["status"], c.status);
    EXPECT_EQ(reqs[0]["path"], "/flx");
    EXPECT_EQ(reqs[0]["query"]["sender_id"], "1234:edge-router:5678");
    EXPECT_EQ(reqs[0]["query"]["sid"], "0");
    EXPECT_EQ(reqs[0]["query"]["run_check"], "0");
    auto flows = sd.Flows();
    if (c.status != 200) {
      EXPECT_TRUE(flows.empty());
      continue;
    }
    ASSERT_EQ(flows.size(), 3u);
    EXPECT_EQ(flows[0]["sampleRate"], 500);
    EXPECT_EQ(flows[0]["inBytes"], 1500);
    EXPECT_EQ(flows[0]["sampleAdj"], true);
    EXPECT_EQ(flows[1]["sampleRate"], 900);
    EXPECT_EQ(flows[2]["records"], 2);
    EXPECT_EQ(flows[2]["agent"], true);
    EXPECT_EQ(flows[2]["sender_id"], "1234:edge-router:5678");
  }
}

// The sinks read cid, did and sid from a meter name's dotted parts. A client's id string ends in
// its subscription URL, whose dots and colons would give every sender meter the tags cid=0
// did=1 sid=9997: the meters are named by the client id alone.
TEST(StandinFlowServer, SenderMetersCarryTheClientIdsTags) {
  Standin sd;
  ASSERT_TRUE(sd.Up());
  runtime::ManualClock clock;
  PackerQueue in(PIPELINE_QUEUE_LEN);
  transmit::PostQueue posts(transmit::POST_QUEUE_LEN);
  FlowServers servers(runtime::DefaultLogger());
  servers.SetAPICredentials(EMAIL, TOKEN);
  EXPECT_TRUE(servers.Connect({sd.Base()}).ok());
  auto m = metrics::NewClientMetrics("4321:metered-router:8765");
  PackerSettings s;
  s.fType = "sflow";
  s.baseID = "4321:metered-router:8765";
  s.id = s.baseID + ".tcp://127.0.0.1:9997";
  s.numHttpSenders = 2;
  Packer p(s, in, posts, servers, *m, runtime::DefaultLogger(), clock);
  std::jthread task([&] { p.PackAndSend(); });
  ASSERT_TRUE(in.Push(parsedMessage(rec(1, 100))));
  in.Close();
  task.join();
  ASSERT_EQ(sd.Flows().size(), 2u);

  std::vector<std::string> names;
  metrics::DefaultRegistry().Each([&](const std::string& name, const auto&) {
    if (name.starts_with("client_HttpSender") && name.find("metered-router") != std::string::npos)
      names.push_back(name);
  });
  EXPECT_NE(std::find(names.begin(), names.end(),
                      "client_HttpSenderMessagesSent.4321.metered-router.8765"),
            names.end());
  EXPECT_NE(std::find(names.begin(), names.end(),
                      "client_HttpSenderRecordsSent.4321.metered-router.8765"),
            names.end());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto e = metrics::ExpandTags(name, "flx", "host1", {}, {});
    EXPECT_EQ(e.tags["cid"], "4321");
    EXPECT_EQ(e.tags["did"], "8765");
    EXPECT_EQ(e.tags.count("sid"), 0u);
  }
}

transmit::FLXHttpPost post(const std::string& url) {
  transmit::FLXHttpPost p;
  p.Data = std::make_shared<const std::string>(std::string(80, '\0'));
  p.ContentType = "application/flx";
  p.Url = url;
  p.SenderId = "9:dev:1";
  return p;
}

TEST(StandinFlowServer, ChosenStatusIsTriedAgainButARefusalIsNot) {
  Standin sd({"-status=flx=503:1"});
  ASSERT_TRUE(sd.Up());
  transmit::PostQueue reqs(transmit::POST_QUEUE_LEN);
  auto tr = std::make_shared<transmit::Transport>();
  tr->retryPauseFirst = runtime::Duration(0);  // tries back to back
  std::jthread th([&] {
    transmit::SendHttpRequest({}, "client_", 0, reqs, tr, runtime::DefaultLogger(), "9:dev:1");
  });
  ASSERT_TRUE(reqs.Push(post(sd.Base() + "/flx")));
  ASSERT_TRUE(reqs.Push(post(sd.Base() + "/flx")));
  reqs.Close();
  th.join();
  auto got = sd.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["status"], 503);  // the server could not take it: tried again
  EXPECT_EQ(got[1]["status"], 401);  // no credentials: the stand-in refuses, nothing repeats
  EXPECT_EQ(got[2]["status"], 401);
}

TEST(StandinFlowServer, SlowServerFillsItsQueue) {
  Standin sd({"-delay=flx=5000"});
  ASSERT_TRUE(sd.Up());
  transmit::PostQueue reqs(transmit::POST_QUEUE_LEN);
  std::stop_source stop;
  auto tr = std::make_shared<transmit::Transport>();
  // The drop meter is named from the metrics id, not from the id string with its URL.
  const std::string clientID = "9:slow:1.tcp://127.0.0.1:9997", metricsID = "9:slow:1";
  std::jthread th([&] {
    transmit::SendHttpRequest(stop.get_token(), "client_", 0, reqs, tr, runtime::DefaultLogger(),
                              clientID, {}, metricsID);
  });
  const size_t extra = 3;
  // One post in flight at most, 100 queued behind it: at least `extra` are dropped.
  for (size_t i = 0; i < transmit::URL_QUEUE_LEN + 1 + extra; i++) {
    ASSERT_TRUE(reqs.Push(post(sd.Base() + "/flx")));
  }
  const std::string name =
      metrics::LogOnceMeterName("client_", "HttpSenderMessagesDropped", metricsID + ":0");
  EXPECT_EQ(name, "client_HttpSenderMessagesDropped.9.slow.1.0");
  int64_t dropped = 0;
  for (int i = 0; i < 400 && dropped < static_cast<int64_t>(extra); i++) {
    if (auto mm = std::dynamic_pointer_cast<metrics::Meter>(metrics::DefaultRegistry().Get(name))) {
      dropped = mm->Count();
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(dropped, static_cast<int64_t>(extra));
  stop.request_stop();  // aborts the slow exchange
  reqs.Close();
  th.join();
}

// The benchmarks' cheap count (-count_only) reads a batch's record count from its header alone:
// it must count what full decoding counts, for batches of every size the writer makes, and
// refuse a header that points outside its message.
TEST(StandinFlowServer, CountOnlyCountsWhatDecodingCounts) {
  Standin full, cheap({"-count_only=1"});
  ASSERT_TRUE(full.Up());
  ASSERT_TRUE(cheap.Up());
  auto post = [](const Standin& sd, const std::string& sender, const std::string& packed) {
    httplib::Client c(sd.Base());
    httplib::Headers h = {{"X-TW-Auth-Email", EMAIL}, {"X-TW-Auth-API-Token", TOKEN}};
    std::string body(79, '0');
    body += '1';  // the agent's batch header
    body += packed;
    auto r = c.Post("/flx?run_check=0&sender_id=" + sender + "&sid=0", h, body, "application/flx");
    return r ? r->status : -1;
  };
  auto counts = [](const Standin& sd) {
    httplib::Client c(sd.Base());
    auto r = c.Get("/_standin/flx");
    return r ? Json::parse(r->body) : Json();
  };
  record::BatchWriter w(4096);
  int64_t want = 0;
  for (uint32_t n : {0u, 1u, 2u, 1000u, 3000u}) {
    SCOPED_TRACE(n);
    std::vector<record::Record> recs;
    for (uint32_t i = 0; i < n; i++) recs.push_back(rec(i + 1, 100 + i));
    std::string packed;
    if (n % 2 == 0) {  // packed whole, and as the packer builds open batches
      std::vector<record::FLX> views(recs.begin(), recs.end());
      w.Pack(views, &packed, true);
    } else {
      w.BeginOpen(n + 7);
      for (const auto& r : recs) ASSERT_TRUE(w.Add(r));
      w.Finish(&packed, true);
    }
    EXPECT_EQ(post(full, "7:a:1", packed), 200);
    EXPECT_EQ(post(cheap, "7:a:1", packed), 200);
    want += n;
  }
  EXPECT_EQ(counts(full)["7:a:1"]["records"], want);
  EXPECT_EQ(counts(cheap)["7:a:1"]["records"], want);
  EXPECT_EQ(counts(cheap)["7:a:1"]["posts"], 5);
  // A list that claims more words than the message holds, and a stream cut short.
  std::vector<record::Record> two = {rec(1, 1), rec(2, 2)};
  std::vector<record::FLX> views(two.begin(), two.end());
  std::string framed;
  w.Pack(views, &framed, false);
  std::string lying = framed;
  lying[4] = 3;  // the segment table says 3 words
  std::vector<uint64_t> words(lying.size() / 8);
  std::memcpy(words.data(), lying.data(), words.size() * 8);
  std::string lyingPacked;  // packed by hand: every word a literal (tag 0xFF, a run of none)
  for (uint64_t word : words) {
    lyingPacked += char(0xFF);
    lyingPacked.append(reinterpret_cast<const char*>(&word), 8);
    lyingPacked += char(0);
  }
  EXPECT_EQ(post(cheap, "7:b:2", lyingPacked), 400);
  std::string cut = lyingPacked.substr(0, 5);
  EXPECT_EQ(post(full, "7:b:2", cut), 400);
  EXPECT_EQ(post(cheap, "7:b:2", cut), 400);
  EXPECT_FALSE(counts(cheap).contains("7:b:2"));
}

}  // namespace
}  // namespace flx::client
