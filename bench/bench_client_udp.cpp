// Datagrams per second received and queued by one UdpListen thread over loopback. Sender
// threads in the benchmark push 534-byte datagrams with sendmmsg; a consumer drains the raw
// queue and hands the byte lists back for reuse, as the client's reader does. The figure is the
// count that reached the raw queue per second of wall time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/listen/udp_listen.h"

namespace {

using namespace flx;

void sendLoop(int port, std::atomic<bool>* stop) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  constexpr int N = 64;
  std::vector<uint8_t> payload(534, 0x5a);
  payload[0] = 0;
  payload[1] = 9;
  iovec iov{payload.data(), payload.size()};
  std::vector<mmsghdr> msgs(N);
  for (auto& m : msgs) {
    m.msg_hdr = msghdr{};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  while (!stop->load(std::memory_order_relaxed)) {
    if (sendmmsg(fd, msgs.data(), N, 0) < 0) std::this_thread::yield();
  }
  close(fd);
}

void BM_UdpListenReceive(benchmark::State& state) {
  runtime::Logger log(runtime::Level::Off);
  metrics::Registry registry;
  client::listen::UdpListenOptions o;
  o.clientId = "1:bench:1";
  o.registry = &registry;
  auto l = client::listen::UdpListen::NewUdpListen("127.0.0.1", 0, nullptr, log, o);
  if (!l.ok()) {
    state.SkipWithError(l.error().message().c_str());
    return;
  }
  client::RawQueue raw(client::RAW_QUEUE_LEN);
  std::atomic<uint64_t> received{0};
  std::jthread consumer([&](std::stop_token) {
    std::vector<client::Packet> batch;
    while (!raw.Done()) {
      raw.GiveBack(batch);  // as the client's reader does: the lists go back to the listener
      if (raw.TryPopMany(batch, 1024) == 0) {
        if (auto p = raw.PopFor(std::chrono::milliseconds(50))) batch.push_back(std::move(*p));
      }
      received.fetch_add(batch.size(), std::memory_order_relaxed);
    }
  });
  (*l)->Start(&raw);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> senders;
  for (int i = 0; i < state.range(0); i++) senders.emplace_back(sendLoop, (*l)->Port(), &stop);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm up
  uint64_t start = received.load();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t got = received.load() - start;
  stop = true;
  senders.clear();
  (*l)->Stop();
  consumer.join();
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(got) / secs);
}
BENCHMARK(BM_UdpListenReceive)
    ->Arg(1)
    ->Arg(3)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
