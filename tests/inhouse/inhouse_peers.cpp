// flx_inhouse_peers: the peers an in-house client talks to besides the database and the tagging
// service, in one process on loopback, for the benchmarks (bench/e2e with FLX_BENCH_ROLE=inhouse):
// librdkafka's mock cluster with the topics of the tagging functional tests and the publishers,
// the DNS-tag finder and service (every address pair tagged at once), and a BGP proxy that feeds
// a table of -routes routes to the first client that connects.
//
//   flx_inhouse_peers -out=FILE [-routes=N]
//
// FILE gets the harness settings that point at them (kafka_brokers, dnstagd, bgp_proxy), one
// "key=value" a line, once all of them listen. Runs until SIGTERM or SIGINT.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "dnstag_services.h"
#include "kafka/health_producer.h"
#include "kafka/poll_producer.h"
#include "kafka_test_support.h"
#include "runtime/health.h"
#include "tagging/functest.h"
#include "unify/producers.h"

namespace {

// Writes all of s; false when the connection failed.
bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// The feed of `routes` /24 routes from 1.0.0.0 up (10/8, the generator's sources, among them)
// and the /24s of 172.16/12 (its destinations), a thousand a line; ten next hops and a thousand
// AS paths between them.
void feedRoutes(int fd, uint64_t routes) {
  const uint64_t perLine = 1000;
  std::string line;
  uint64_t sent = 0;
  auto flush = [&](uint64_t group, const std::string& prefixes) {
    const uint32_t nh = 0x0a090001 + uint32_t(group % 10);
    line = R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{"attribute":{"as-path":[65010,)" +
           std::to_string(64000 + group % 1000) + R"(]},"announce":{"ipv4 unicast":{")" +
           std::to_string(nh >> 24) + "." + std::to_string((nh >> 16) & 255) + "." +
           std::to_string((nh >> 8) & 255) + "." + std::to_string(nh & 255) + R"(":[)" + prefixes +
           "]}}}}}}\n";
    return writeAll(fd, line);
  };
  auto prefix = [](uint32_t a) {
    return "\"" + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + ".0/24\"";
  };
  std::string prefixes;
  uint64_t group = 0, inLine = 0;
  const uint64_t dests = 4096;  // 172.16.0.0/12 in /24s
  for (uint64_t i = 0; i < routes; i++) {
    const uint32_t a =
        i < dests ? 0xac100000u + uint32_t(i << 8) : 0x01000000u + uint32_t((i - dests) << 8);
    if (inLine) prefixes += ",";
    prefixes += prefix(a);
    if (++inLine == perLine) {
      if (!flush(group++, prefixes)) return;
      prefixes.clear();
      inLine = 0;
    }
    sent++;
  }
  if (inLine && !flush(group, prefixes)) return;
  fprintf(stdout, "fed %llu routes\n", static_cast<unsigned long long>(sent));
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  uint64_t routes = 0;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.rfind("-out=", 0) == 0) out = a.substr(5);
    if (a.rfind("-routes=", 0) == 0) routes = std::strtoull(a.c_str() + 8, nullptr, 10);
  }
  if (out.empty()) {
    fprintf(stderr, "usage: flx_inhouse_peers -out=FILE [-routes=N]\n");
    return 2;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  flx::kafka::testing::MockCluster kafka;
  for (std::string_view topic : {flx::kafka::health::Topic, flx::kafka::poll::Topic,
                                 flx::unify::sample::Topic, flx::unify::hierarchy::Topic})
    kafka.CreateTopic(std::string(topic), 128);
  kafka.CreateTopic(std::string(flx::tagging::FUNCTEST_REQUEST_TOPIC), 1);
  kafka.CreateTopic(std::string(flx::tagging::FUNCTEST_RESPONSE_TOPIC), 1);

  namespace dt = flx::enrich::dnstag::testing;
  dt::Finder finder;
  dt::Tags tags;
  tags.answer = [](grpc::ServerContext*, const ::dnstag::GetTagsRequest& req,
                   ::dnstag::GetTagsReply* reply) {
    for (const auto& p : req.v4pairs())
      dt::v4Entry(reply, p.first(), p.second(), "video", "streaming", "example-cdn");
    return grpc::Status::OK;
  };
  tags.keep = false;
  dt::Server finderServer({&finder}), tagServer({&tags});
  if (!finderServer.Up() || !tagServer.Up()) {
    fprintf(stderr, "the DNS-tag peers did not start\n");
    return 1;
  }
  finder.Set({tagServer.Addr()});

  auto bgp = flx::runtime::PlainTcpListen("tcp", "127.0.0.1:0");
  if (!bgp.ok()) {
    fprintf(stderr, "BGP listener: %s\n", bgp.error().message().c_str());
    return 1;
  }
  const int ln = bgp.value().get();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread feeder([ln, routes] {
    // One client at a time; the connection stays open until the next one comes (or the end).
    int fd = -1;
    for (;;) {
      const int c = accept(ln, nullptr, nullptr);
      if (c < 0) break;
      if (fd >= 0) close(fd);
      fd = c;
      feedRoutes(fd, routes);
    }
    if (fd >= 0) close(fd);
  });
  feeder.detach();

  std::string brokers;
  for (const std::string& b : kafka.Brokers()) brokers += (brokers.empty() ? "" : ",") + b;
  {
    std::ofstream f(out + ".tmp");
    f << "kafka_brokers=" << brokers << "\ndnstagd=" << finderServer.Addr()
      << "\nbgp_proxy=127.0.0.1:" << ntohs(a.sin_port) << "\n";
  }
  std::rename((out + ".tmp").c_str(), out.c_str());
  int sig = 0;
  sigwait(&sigs, &sig);
  // The process ends here; the feeder's accept ends with it.
  _exit(0);
}
