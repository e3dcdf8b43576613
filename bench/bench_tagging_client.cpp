// The tagging-service client's work per batch and per update:
//   BM_BuildRequest/<distinct>  one request for a batch of 10 000 records (both sides; one in ten
//                               IPv6, every record with two MACs) whose addresses take <distinct>
//                               distinct values: the builder's adds, Batch, and the envelope's
//                               serialisation, as the batch path does it;
//   BM_DispatchReplaceAll/1     a replace-all update of 10 000 tags as the updater task applies
//                               it (DispatchFrame) into the local tag cache (TagCache, holding
//                               10 000 tags already): the frame's view decoded (outside any
//                               lock), then the cache's update, which builds the new tags beside
//                               the current ones (each create decoded from the frame, checked,
//                               stored and indexed) and takes its write lock only to swap them
//                               in; update_us is the time of that update; /0: the same frame
//                               decoded whole into a message and applied as one (tags whole);
//   BM_DecodeReplaceAll         the frame's view alone (DecodeFrame: every create checked, none
//                               kept decoded), outside any lock.
//   BM_HostileUpdate/<tags>/<ports>
//                               a real service client with the real tag cache, in a child
//                               process of its own (this program run again, so that its memory
//                               is the client's alone), against the Python stand-in of the
//                               service (tests/tagging/peers/tag_server.py), which pushes one
//                               replace-all of <tags> tags (ports 1: each with a range of 64
//                               ports); while the update is decoded and applied the child runs
//                               BATCHES batches of 1 000 records one after another through the
//                               batch path (the stand-in answers each at once). peak_MiB: the
//                               child's peak resident size (VmHWM) over its whole life;
//                               base_MiB: its resident size before the update came; frame_MB:
//                               the update's size; tagged: batches tagged; during: of those
//                               batches, the ones that ended before the update was applied;
//                               apply_s: from the frame sent to the cache's last step; cached:
//                               the tags cached then, skipped: creates past the cap.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/request.h"
#include "record/flx.h"
#include "support/loopback.h"
#include "tag_server.h"
#include "tagging/batch_tagging.h"
#include "tagging/batch_workers.h"
#include "tagging/flex_columns.h"
#include "tagging/map_recycler.h"
#include "tagging/request_builder.h"
#include "tagging/service_client.h"
#include "tagging/service_factory.h"
#include "tagging/tag_cache.h"
#include "tagging/wire.h"

namespace {

using namespace flx::tagging;

struct Side {
  uint32_t v4;
  std::vector<uint8_t> v6;
};

std::vector<Side> sides(int records, int distinct) {
  std::vector<Side> out;
  for (int i = 0; i < 2 * records; i++) {
    uint32_t k = uint32_t(i * 7919) % uint32_t(distinct);
    Side s;
    if (k % 10 == 9) {
      s.v4 = 0;
      s.v6.assign(16, 0);
      s.v6[0] = 0x20;
      s.v6[1] = 0x01;
      for (int b = 0; b < 4; b++) s.v6[12 + b] = uint8_t(k >> (8 * (3 - b)));
    } else {
      s.v4 = 0x0A000000u + k;
    }
    out.push_back(std::move(s));
  }
  return out;
}

void BM_BuildRequest(benchmark::State& state) {
  const int records = 10000;
  const std::vector<Side> in = sides(records, int(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    TagRequestBatchBuilder b;
    for (size_t i = 0; i < in.size(); i++) {
      b.Add(NewFlowIP(in[i].v4, in[i].v6));
      b.AddMACAddress(0x001122000000ull + (i % 500));
    }
    TagRequestBatch req = b.Batch(7);
    std::string wire = MarshalTagRequest(req);
    bytes = wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  state.counters["request_bytes"] = double(bytes);
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_BuildRequest)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The local tag cache, with the time of each tag update.
class TimedCache : public TagCacheUpdater {
 public:
  TimedCache() : cache_(nullptr, "", nullptr, &recycler_) {}
  void UpdateFromServerTags(const ClientCacheUpdate& u) override {
    const auto start = std::chrono::steady_clock::now();
    cache_.UpdateFromServerTags(u);
    held += std::chrono::steady_clock::now() - start;
  }
  void UpdateFromServerTagsView(const CacheUpdateView& u) override {
    const auto start = std::chrono::steady_clock::now();
    cache_.UpdateFromServerTagsView(u);
    held += std::chrono::steady_clock::now() - start;
  }
  int MaxUpdateTags() const override { return cache_.MaxUpdateTags(); }
  void UpdateFromASNCache(const ClientASNCacheUpdate& u) override { cache_.UpdateFromASNCache(u); }
  void UpdateFromInterfacesCache(const ClientInterfacesCacheUpdate& u) override {
    cache_.UpdateFromInterfacesCache(u);
  }
  size_t TagCount() const override { return cache_.TagCount(); }
  nlohmann::json Status() const override { return cache_.Status(); }
  const TagCache& Cache() const { return cache_; }
  std::chrono::nanoseconds held{0};

 private:
  MapRecycler recycler_;
  TagCache cache_;
};

class NullSink : public MessageSink {
 public:
  void StatusRequest(uint64_t) override {}
  void Answer(std::shared_ptr<TagResponseBatch>) override {}
  void Unknown() override {}
  void Undecodable(const flx::runtime::Error&) override { std::abort(); }
};

std::string replaceAllFrame() {
  ClientServerMessage m;
  ClientCacheUpdate* u = m.mutable_clientcacheupdate();
  u->set_replacescache(true);
  for (int i = 0; i < 10000; i++) {
    FlowTag* t = u->add_creates();
    t->set_id(uint64_t(i) + 1);
    t->set_tag("tag-" + std::to_string(i));
    t->set_edateunixnano(1700000000000000000ll + i);
    t->add_addrs("10." + std::to_string(i % 250) + ".0.0/16");
    t->set_hasipaddresses(true);
    t->add_portranges()->set_start(uint32_t(i % 1000));
    t->mutable_portranges(0)->set_end(uint32_t(i % 1000) + 10);
    t->set_hasports(true);
  }
  return m.SerializeAsString();
}

void BM_DispatchReplaceAll(benchmark::State& state) {
  const bool asMessage = state.range(0) == 0;
  const std::string frame = replaceAllFrame();
  TimedCache cache;
  NullSink sink;
  // The frame as the updater applies it, or (for comparison) decoded whole into a message and
  // applied as one, tags kept whole.
  const auto apply = [&] {
    if (!asMessage) {
      DispatchFrame(frame, cache, sink);
      return;
    }
    auto m = UnmarshalClientServerMessage(frame);
    if (!m.ok()) std::abort();
    cache.UpdateFromServerTags(m->clientcacheupdate());
  };
  apply();  // every update replaces 10 000 cached tags
  if (cache.TagCount() != 10000 || cache.Cache().Counts().RefusedTags != 0) std::abort();
  cache.held = {};
  for (auto _ : state) apply();
  state.counters["frame_bytes"] = double(frame.size());
  state.counters["update_us"] =
      double(std::chrono::duration_cast<std::chrono::microseconds>(cache.held).count()) /
      double(state.iterations());
}
BENCHMARK(BM_DispatchReplaceAll)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The frame's view alone: outside any lock.
void BM_DecodeReplaceAll(benchmark::State& state) {
  const std::string frame = replaceAllFrame();
  for (auto _ : state) {
    auto d = DecodeFrame(frame, size_t(MAX_UPDATE_TAGS));
    if (!d.ok() || !d->cacheUpdate) std::abort();
    benchmark::DoNotOptimize(d->cacheUpdate->creates.size());
  }
}
BENCHMARK(BM_DecodeReplaceAll)->Unit(benchmark::kMillisecond);

// ---- BM_HostileUpdate ----

constexpr int BATCHES = 6;
constexpr size_t BATCH_RECORDS = 1000;
const char* const CHILD_FLAG = "--hostile-update-child";

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::stoll(line.substr(n + 1));
    }
  }
  return -1;
}

// The child's logger: warnings and errors to standard error (the parent's log file), and the
// cache's line at the end of a tag update noticed.
class ChildLog final : public flx::metrics::Logger {
 public:
  void Log(flx::runtime::Level level, std::string_view prefix, std::string_view text) override {
    if (text.find("Updated tag cache from server in") != std::string_view::npos) updated = true;
    if (level >= flx::runtime::Level::Warn) {
      std::fprintf(stderr, "%.*s%.*s\n", int(prefix.size()), prefix.data(), int(text.size()),
                   text.data());
    }
  }
  std::atomic<bool> updated{false};
};

nlohmann::json control(int port, const std::string& what) {
  flx::api::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/control/" + what;
  r.timeout = std::chrono::seconds(120);
  auto reply = flx::api::DoRequest(r);
  if (!reply.ok()) return nlohmann::json{{"ok", false}};
  return nlohmann::json::parse(reply->body, nullptr, false);
}

// The child: connects, waits for the mapping, has the stand-in push the update, runs the batches
// meanwhile and reports on standard output ("RESULT name value" lines).
int runChild(int port, int tags, bool ports) {
  ChildLog log;
  ClientConfig cfg;
  cfg.log = &log;
  cfg.logPrefix = "[bench] ";
  cfg.serverURL = cfg.backupServerURL = "127.0.0.1:" + std::to_string(port);
  cfg.companyID = 12;
  cfg.deviceID = 34;
  // No Kafka: the functional-test ends are built without it and retry in the background.
  cfg.kafkaBackendBrokerList =
      "127.0.0.1:" + std::to_string(flx::testsupport::FreeLoopbackPort(SOCK_STREAM));
  cfg.newTagCache = [](flx::metrics::Logger& l, const std::string& prefix,
                       std::shared_ptr<TSDBClientMetrics> m, std::shared_ptr<MapRecycler> r) {
    return std::shared_ptr<TagCacheUpdater>(NewTagCache(l, prefix, std::move(m), std::move(r)));
  };
  auto made = NewClient(std::move(cfg));
  if (!made.ok()) return 2;
  std::shared_ptr<Client> client = made.value();
  std::thread runner([client] { client->Start(); });
  ServiceClientTagService svc(client);
  const auto waitFor = [](auto pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  int rc = 0;
  if (!waitFor(
          [&] {
            return FlexColumnMappingsAreInitialized() &&
                   control(port, "state").value("connections", 0) > 0;
          },
          std::chrono::seconds(60))) {
    rc = 3;
  }
  std::vector<flx::record::Record> owned;
  std::vector<flx::record::FLX> flows;
  for (size_t i = 0; i < BATCH_RECORDS; i++) {
    owned.push_back(flx::record::NewFLX());
    flows.push_back(owned.back());
    flows.back().SetIpv4SrcAddr(0x0A000000u + uint32_t(i));
    flows.back().SetIpv4DstAddr(0x0B000000u + uint32_t(i));
  }
  BatchWorkers workers(2);
  // Warm the batch path (its first batch builds the pools) before the figures.
  if (rc == 0 && FetchTags(svc, flows, workers) != FetchTagsResult::Tagged) rc = 4;
  const int64_t baseKiB = statusKiB("VmRSS");
  int tagged = 0, during = 0;
  double applySeconds = 0;
  size_t frameBytes = 0;
  if (rc == 0) {
    std::string what = "send?what=update&fast=1&replace=1&count=" + std::to_string(tags);
    if (ports) what += "&criteria=ports";
    const nlohmann::json sent = control(port, what);
    frameBytes = sent.value("bytes", size_t(0));
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < BATCHES; b++) {
      for (flx::record::FLX& f : flows) f.SetSrcFlowTags("");
      const FetchTagsResult r = FetchTags(svc, flows, workers);
      if (r == FetchTagsResult::Tagged) tagged++;
      if (!log.updated) during++;
    }
    if (!waitFor([&] { return log.updated.load(); }, std::chrono::seconds(900))) rc = 5;
    applySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const auto* cache = dynamic_cast<const TagCache*>(client->LocalTagCache().get());
  std::printf("RESULT peak_kib %lld\n", (long long)statusKiB("VmHWM"));
  std::printf("RESULT base_kib %lld\n", (long long)baseKiB);
  std::printf("RESULT frame_bytes %zu\n", frameBytes);
  std::printf("RESULT tagged %d\nRESULT during %d\n", tagged, during);
  std::printf("RESULT apply_s %.3f\n", applySeconds);
  std::printf("RESULT cached %zu\n", cache ? cache->TagCount() : size_t(0));
  std::printf("RESULT skipped %llu\n",
              (unsigned long long)(cache ? cache->Counts().SkippedUpdateEntries : 0));
  std::fflush(stdout);
  client->Stop();
  runner.join();
  client->Cleanup();
  return rc;
}

void BM_HostileUpdate(benchmark::State& state) {
  const int tags = int(state.range(0));
  const bool ports = state.range(1) != 0;
  if (!flx::testsupport::HaveProgram(flx::tagging::testing::TAG_SERVER_PYTHON)) {
    state.SkipWithError("python3 is not installed");
    return;
  }
  std::map<std::string, double> results;
  int rc = -1;
  for (auto _ : state) {
    flx::tagging::testing::TagServer server("bench");
    if (server.port() == 0) {
      state.SkipWithError("the stand-in did not start");
      return;
    }
    flx::testsupport::TempDir dir("flxbenchchild");
    const auto out = dir.path / "child.log";
    const pid_t pid =
        flx::testsupport::Spawn({"/proc/self/exe", CHILD_FLAG, std::to_string(server.port()),
                                 std::to_string(tags), ports ? "1" : "0"},
                                out);
    rc = flx::testsupport::WaitExitCode(pid, std::chrono::minutes(20));
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream l(line);
      std::string word, name;
      double v = 0;
      if (l >> word >> name >> v && word == "RESULT") results[name] = v;
    }
    if (rc != 0) {
      std::ifstream again(out);
      std::fprintf(stderr, "child ended with %d:\n%s\n", rc,
                   std::string(std::istreambuf_iterator<char>(again), {}).c_str());
    }
  }
  state.counters["peak_MiB"] = results["peak_kib"] / 1024;
  state.counters["base_MiB"] = results["base_kib"] / 1024;
  state.counters["frame_MB"] = results["frame_bytes"] / 1e6;
  state.counters["tagged"] = results["tagged"];
  state.counters["during"] = results["during"];
  state.counters["apply_s"] = results["apply_s"];
  state.counters["cached"] = results["cached"];
  state.counters["skipped"] = results["skipped"];
  if (rc != 0) state.SkipWithError("the child failed (its log is above)");
}
BENCHMARK(BM_HostileUpdate)
    ->Args({100000, 0})
    ->Args({1000000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

// The benchmarks, or the child process of BM_HostileUpdate.
int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], CHILD_FLAG) == 0) {
    return runChild(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]) != 0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
