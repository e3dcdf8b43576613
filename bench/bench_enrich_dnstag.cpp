// The DNS-tag client's batch step against a finder and DNS-tag service on loopback:
// TagFlows on a batch of 10 000 records (about 5 000 distinct address pairs, one record in eight
// IPv6, every pair answered), CPU time of the batch writer's thread (the grouping, the request,
// the reply's decoding and the three columns of every record; the service's own work runs on its
// threads and is not counted). And two batch writers at once against a service that takes 50 ms
// per call: the real time per round shows whether the calls overlap (about 50 ms) or queue
// (about 100 ms). And 1 000 reconnects to a service whose every reply fails to decode (each
// failed call drops the connection, the task asks the finder again and dials the service anew):
// the heap in use, the resident size and the threads before, halfway and after show whether a
// reconnect leaves anything behind.
#include <benchmark/benchmark.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "../tests/enrich/dnstag_services.h"
#include "enrich/dnstag/client.h"
#include "record/batch.h"

namespace flx::enrich::dnstag {
namespace {

using namespace std::chrono_literals;

class Finder final : public ::dnstag::DnsTagFinder::Service {
 public:
  std::string target;
  grpc::Status FindDnsTag(grpc::ServerContext*, const ::dnstag::FindDnsTagRequest*,
                          ::dnstag::FindDnsTagReply* r) override {
    r->add_target(target);
    return grpc::Status::OK;
  }
};

// Tags every pair it is asked about.
class Tags final : public ::dnstag::DnsTag::Service {
 public:
  std::chrono::milliseconds delay{0};
  grpc::Status GetTags(grpc::ServerContext*, const ::dnstag::GetTagsRequest* q,
                       ::dnstag::GetTagsReply* r) override {
    if (delay.count()) std::this_thread::sleep_for(delay);
    for (const auto& p : q->v4pairs()) {
      auto* e = r->add_v4tags();
      *e->mutable_addrs() = p;
      e->set_tag("video-streaming");
      e->set_type("media");
      e->set_provider("cdn-provider");
    }
    for (const auto& p : q->v6pairs()) {
      auto* e = r->add_v6tags();
      *e->mutable_addrs() = p;
      e->set_tag("video-streaming");
      e->set_type("media");
      e->set_provider("cdn-provider");
    }
    return grpc::Status::OK;
  }
};

// The finders and services live in a child process, forked before this process first uses gRPC:
// in one process the client's thread would also run the server's transport work (gRPC polls
// every connection of a process from whichever thread waits), and the figure would not be the
// client's. The child serves a fast, a slow (50 ms a call) and an undecodable service, each with
// its finder.
struct Services {
  pid_t pid = -1;
  int fastFinder = 0, slowFinder = 0, badFinder = 0;

  Services() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::close(fds[0]);
      serve(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    int ports[3] = {0, 0, 0};
    if (::read(fds[0], ports, sizeof ports) != sizeof ports) std::abort();
    ::close(fds[0]);
    fastFinder = ports[0];
    slowFinder = ports[1];
    badFinder = ports[2];
  }
  ~Services() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  [[noreturn]] static void serve(int out) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Tags fast, slow;
    slow.delay = 50ms;
    Finder fastF, slowF;
    int tf = 0, ts = 0, ff = 0, fs = 0;
    grpc::ServerBuilder tb;
    tb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &tf);
    tb.RegisterService(&fast);
    auto tagFast = tb.BuildAndStart();
    grpc::ServerBuilder sb;
    sb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &ts);
    sb.RegisterService(&slow);
    auto tagSlow = sb.BuildAndStart();
    fastF.target = "127.0.0.1:" + std::to_string(tf);
    slowF.target = "127.0.0.1:" + std::to_string(ts);
    grpc::ServerBuilder fb;
    fb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &ff);
    fb.RegisterService(&fastF);
    auto finderFast = fb.BuildAndStart();
    grpc::ServerBuilder gb;
    gb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &fs);
    gb.RegisterService(&slowF);
    auto finderSlow = gb.BuildAndStart();
    testing::RawReply bad(std::string("\x0a\x05\x07", 3));  // a field cut short
    Finder badF;
    int tb2 = 0, fb2 = 0;
    grpc::ServerBuilder bb;
    bb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &tb2);
    bb.RegisterCallbackGenericService(&bad);
    auto tagBad = bb.BuildAndStart();
    badF.target = "127.0.0.1:" + std::to_string(tb2);
    grpc::ServerBuilder bf;
    bf.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &fb2);
    bf.RegisterService(&badF);
    auto finderBad = bf.BuildAndStart();
    const int ports[3] = {ff, fs, fb2};
    if (::write(out, ports, sizeof ports) != sizeof ports) ::_exit(1);
    ::close(out);
    for (;;) ::pause();
  }
};

Services& services() {
  static Services s;
  return s;
}

struct Peers {
  runtime::Logger log{runtime::Level::Off};
  metrics::Registry reg;
  std::unique_ptr<Client> client;

  explicit Peers(int finderPort, std::chrono::milliseconds backoff = 1s) {
    auto cols =
        flow::NewCustomColumn({{"SERVICE_NAME", 1}, {"SERVICE_TYPE", 2}, {"SERVICE_PROVIDER", 3}});
    Options o;
    o.registry = &reg;
    o.getTagsDeadline = 5s;  // a loaded machine must not turn the figure into a timeout
    o.backoffMin = o.backoffMax = backoff;
    auto c = NewClient(log, "127.0.0.1:" + std::to_string(finderPort), 1, 2, cols.get(), o);
    if (!c.ok() || !*c) std::abort();
    client = std::move(*c);
    for (int i = 0; i < 1000 && !client->Connected(); i++) std::this_thread::sleep_for(10ms);
    if (!client->Connected()) std::abort();
  }
  ~Peers() { client->Close(); }
};

void fill(record::BatchWriter& w, uint32_t n) {
  std::mt19937 rng(5);
  w.Begin(n);
  for (uint32_t i = 0; i < n; i++) {
    record::FLX r = w.Next();
    const uint32_t k = rng() % (n / 2);  // about half as many pairs as records
    if (i % 8 == 7) {
      uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0};
      a[12] = uint8_t(k >> 8), a[13] = uint8_t(k), a[15] = 1;
      uint8_t b[16] = {0x26, 0x00, 0x1f, 0x00};
      b[15] = uint8_t(k);
      r.SetIpv6SrcAddr(i % 2 ? a : b);
      r.SetIpv6DstAddr(i % 2 ? b : a);
    } else {
      const uint32_t inside = 0x0A000000 | k, outside = 0x5DB8D800 | (k & 0xff);
      r.SetIpv4SrcAddr(i % 2 ? inside : outside);
      r.SetIpv4DstAddr(i % 2 ? outside : inside);
    }
  }
}

void BM_TagFlows10k(benchmark::State& st) {
  static Peers peers(services().fastFinder);
  record::BatchWriter w;
  for (auto _ : st) {
    st.PauseTiming();
    fill(w, 10000);
    st.ResumeTiming();
    peers.client->TagFlows(w.Records());
  }
  if (peers.client->GetStats().taggedRecords.load() == 0) st.SkipWithError("nothing tagged");
  st.SetItemsProcessed(int64_t(st.iterations()) * 10000);
}
BENCHMARK(BM_TagFlows10k)->Unit(benchmark::kMillisecond);

// Rounds of two batch writers at once (two threads, one client), a service that takes 50 ms a
// call: about 50 ms a round when the calls overlap, about 100 ms when they queue. One writer
// alone for comparison.
Peers& slowPeers() {
  static Peers peers(services().slowFinder);
  return peers;
}
void BM_TwoWritersAtOnce(benchmark::State& st) {
  Peers& peers = slowPeers();
  record::BatchWriter a, b;
  fill(a, 100);
  fill(b, 100);
  for (auto _ : st) {
    std::thread t1([&] { peers.client->TagFlows(a.Records()); });
    std::thread t2([&] { peers.client->TagFlows(b.Records()); });
    t1.join();
    t2.join();
  }
}
BENCHMARK(BM_TwoWritersAtOnce)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_OneWriter(benchmark::State& st) {
  Peers& peers = slowPeers();
  record::BatchWriter a;
  fill(a, 100);
  for (auto _ : st) peers.client->TagFlows(a.Records());
}
BENCHMARK(BM_OneWriter)->UseRealTime()->Unit(benchmark::kMillisecond);

// Heap bytes in use (small blocks and mapped large ones), the resident size in KiB (the second
// field of /proc/self/statm, in pages), the threads of the process.
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}
double residentKiB() {
  long size = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1024;
}
double threads() {
  return double(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator()));
}

// 1 000 reconnects, each a batch whose reply does not decode, then the wait until the task has
// asked the finder and connected the service again (back-off 1 ms). After 100 reconnects of
// warm-up (gRPC's pools, the thread's scratch), the heap in use and the resident size are read
// at the start, after 500 and after 1 000: flat memory is a growth near 0 in both halves.
void BM_Reconnects(benchmark::State& st) {
  Peers peers(services().badFinder, 1ms);
  record::BatchWriter w;
  fill(w, 100);
  auto reconnect = [&] {
    const uint64_t before = peers.client->GetStats().connects.load();
    peers.client->TagFlows(w.Records());
    for (int i = 0; i < 10000 && peers.client->GetStats().connects.load() == before; i++)
      std::this_thread::sleep_for(100us);
    if (peers.client->GetStats().connects.load() == before) std::abort();
  };
  for (int i = 0; i < 100; i++) reconnect();
  malloc_trim(0);
  const double heap0 = double(heapInUse()), rss0 = residentKiB(), threads0 = threads();
  double heapHalf = heap0, rssHalf = rss0;
  int64_t n = 0;
  for (auto _ : st) {
    reconnect();
    if (++n == st.max_iterations / 2) {
      st.PauseTiming();
      malloc_trim(0);
      heapHalf = double(heapInUse());
      rssHalf = residentKiB();
      st.ResumeTiming();
    }
  }
  malloc_trim(0);
  const double heap1 = double(heapInUse()), rss1 = residentKiB();
  st.counters["heap_KiB_start"] = heap0 / 1024;
  st.counters["heap_KiB_1st_half"] = (heapHalf - heap0) / 1024;
  st.counters["heap_KiB_2nd_half"] = (heap1 - heapHalf) / 1024;
  st.counters["rss_KiB_start"] = rss0;
  st.counters["rss_KiB_1st_half"] = rssHalf - rss0;
  st.counters["rss_KiB_2nd_half"] = rss1 - rssHalf;
  st.counters["threads_start"] = threads0;
  st.counters["threads_end"] = threads();
  st.counters["failed_calls"] = double(peers.client->GetStats().failures.load());
}
BENCHMARK(BM_Reconnects)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace flx::enrich::dnstag
