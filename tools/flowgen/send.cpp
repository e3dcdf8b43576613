#include "send.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "runtime/url.h"

namespace flx::flowgen {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool isLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

struct Worker {
  const Options* o = nullptr;
  unsigned index = 0;
  uint64_t quota = 0;  // flows; max: unbounded
  double rate = 0;     // flows/s for this thread
  SteadyClock::time_point start, deadline;
  bool once = false;  // neither count nor duration given
  Totals t;

  void run();
};

void Worker::run() {
  const Options& opt = *o;
  int fd = socket(opt.dest.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    t.error = std::string("socket: ") + strerror(errno);
    return;
  }
  if (opt.hasSource) {
    sockaddr_storage src = opt.source.addr;
    if (opt.sources > 1) {  // IPv4 only (checked by Run)
      auto* in = reinterpret_cast<sockaddr_in*>(&src);
      in->sin_addr.s_addr = htonl(ntohl(in->sin_addr.s_addr) + index);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&src), opt.source.len) != 0) {
      t.error = std::string("bind to the source address: ") + strerror(errno);
      close(fd);
      return;
    }
  }
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  // Not connected: a port nobody listens on yet (a receiver starting late) then costs nothing
  // but the datagrams it misses, instead of failing later calls with a refused connection.
  sockaddr_storage dest = opt.dest.addr;

  const size_t fpd = opt.flowsPerDatagram == 0
                         ? MaxFlowsPerDatagram(opt.protocol)
                         : std::min(opt.flowsPerDatagram, MaxFlowsPerDatagram(opt.protocol));
  const size_t maxBatch = std::clamp<size_t>(opt.batch, 1, 1024);
  // At low rates a batch covers about a millisecond of flows, so sending stays smooth.
  size_t batch = maxBatch;
  if (rate > 0) {
    double perMs = rate / 1000.0 / double(std::max<size_t>(fpd, 1));
    batch = std::clamp<size_t>(size_t(perMs), 1, maxBatch);
  }
  Encoder enc(opt.protocol, opt.sourceID + index, opt.seed + index,
              uint32_t(::time(nullptr)) - 3600);
  enc.SetSflowRate(opt.sflowRate);
  enc.SetSflowExpanded(opt.sflowExpanded);
  // A fixed count per datagram is kept even past 1400 bytes; MaxFlowsPerDatagram keeps it under
  // the 4096 bytes a collector reads.
  if (opt.flowsPerDatagram != 0) enc.SetDatagramBudget(4096);
  std::vector<std::vector<uint8_t>> bufs(batch);
  std::vector<uint32_t> flows(batch);
  std::vector<iovec> iov(batch);
  std::vector<mmsghdr> msgs(batch);
  const uint64_t flowBase = uint64_t(index) << 40;
  uint64_t nextFlow = 0, datagramIndex = 0;
  size_t replayPos = 0;
  const unsigned every = std::max(1u, opt.templateEvery);

  for (;;) {
    if (opt.stop && opt.stop->load(std::memory_order_relaxed)) break;
    auto now = SteadyClock::now();
    if (now >= deadline) break;
    if (t.flows >= quota) break;
    if (once && opt.replay == nullptr && t.datagrams > 0) break;
    if (once && opt.replay != nullptr && replayPos >= opt.replay->size()) break;
    if (opt.replay != nullptr && opt.replay->empty()) break;

    // Fill a batch.
    size_t n = 0;
    uint64_t planned = t.flows;
    while (n < batch && planned < quota) {
      if (opt.replay != nullptr) {
        if (once && replayPos >= opt.replay->size()) break;
        const ReplayDatagram& d = (*opt.replay)[replayPos % opt.replay->size()];
        replayPos++;
        bufs[n] = d.bytes;
        flows[n] = d.flows;
      } else {
        uint64_t want = std::min<uint64_t>(fpd, quota - planned);
        uint32_t up =
            uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()) +
            3600000u;
        bool withTemplate = (opt.protocol == Protocol::V9 || opt.protocol == Protocol::Ipfix) &&
                            datagramIndex % every == 0;
        size_t got = enc.Build(bufs[n], flowBase + nextFlow, size_t(want), withTemplate, up);
        flows[n] = uint32_t(got);
        nextFlow += got;
        if (withTemplate) t.templates++;
        datagramIndex++;
        if (once) {
          n++;
          planned += got;
          break;
        }
      }
      planned += flows[n];
      n++;
    }
    if (n == 0) break;

    // Pace: this batch may leave once the flows sent so far are due.
    if (rate > 0) {
      auto due = start + std::chrono::duration_cast<SteadyClock::duration>(
                             std::chrono::duration<double>(double(t.flows) / rate));
      if (due > deadline) break;
      if (due > now) std::this_thread::sleep_until(due);
    }

    for (size_t i = 0; i < n; i++) {
      iov[i].iov_base = bufs[i].data();
      iov[i].iov_len = bufs[i].size();
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &dest;
      msgs[i].msg_hdr.msg_namelen = opt.dest.len;
    }
    size_t off = 0;
    int interrupts = 0;
    while (off < n) {
      int r = sendmmsg(fd, msgs.data() + off, unsigned(n - off), 0);
      if (r < 0) {
        if (errno == EINTR && ++interrupts < 8) continue;
        // Nothing listening (a refused port), a full buffer: the rest of this batch is lost.
        t.errors++;
        break;
      }
      for (int i = 0; i < r; i++) {
        t.datagrams++;
        t.flows += flows[off + size_t(i)];
        t.bytes += iov[off + size_t(i)].iov_len;
      }
      off += size_t(r);
    }
  }
  close(fd);
}

}  // namespace

std::string ParseDestination(const std::string& text, Destination* out) {
  auto hp = flx::runtime::SplitHostPort(text);
  if (!hp.ok() || hp->port.empty()) return "destination must be ADDRESS:PORT";
  std::string host = std::move(hp->host);
  const std::string& port = hp->port;
  char* end = nullptr;
  errno = 0;
  unsigned long p = strtoul(port.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || p == 0 || p > 65535) return "bad port " + port;
  if (host == "localhost") host = "127.0.0.1";
  *out = Destination{};
  auto* in = reinterpret_cast<sockaddr_in*>(&out->addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out->addr);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(p));
    out->len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(uint16_t(p));
    out->len = sizeof(sockaddr_in6);
  } else {
    return "not a numeric address: " + host;
  }
  out->loopback = isLoopback(out->addr);
  out->text = text;
  return "";
}

Totals Run(const Options& options) {
  Totals total;
  if (options.dest.len == 0) {
    total.error = "no destination";
    return total;
  }
  if (options.rate < 0 || !std::isfinite(options.rate)) {
    total.error = "bad rate";
    return total;
  }
  unsigned threads = std::clamp(options.threads, 1u, 64u);
  if (options.sources > 1) {
    if (!options.hasSource || options.source.addr.ss_family != AF_INET) {
      total.error = "several sources need an IPv4 source address";
      return total;
    }
    auto* in = reinterpret_cast<const sockaddr_in*>(&options.source.addr);
    uint32_t first = ntohl(in->sin_addr.s_addr);
    if (options.sources > 65536 || (first >> 24) != ((first + options.sources - 1) >> 24)) {
      total.error = "the sources run out of the source address's /8";
      return total;
    }
    threads = options.sources;
  }
  const bool once = options.count == 0 && options.duration.count() <= 0;
  if (options.replay != nullptr && options.count > 0) {
    uint64_t carried = 0;
    for (const ReplayDatagram& d : *options.replay) carried += d.flows;
    if (carried == 0) {
      total.error = "the capture carries no flow records, so a count of flows is never reached";
      return total;
    }
  }
  auto start = SteadyClock::now();
  auto deadline =
      options.duration.count() > 0 ? start + options.duration : SteadyClock::time_point::max();
  std::vector<Worker> workers(threads);
  for (unsigned i = 0; i < threads; i++) {
    Worker& w = workers[i];
    w.o = &options;
    w.index = i;
    w.start = start;
    w.deadline = deadline;
    w.once = once;
    w.rate = options.rate / threads;
    if (options.count > 0) {
      w.quota = options.count / threads + (i < options.count % threads ? 1 : 0);
    } else {
      w.quota = std::numeric_limits<uint64_t>::max();
    }
  }
  {
    std::vector<std::jthread> running;
    for (unsigned i = 0; i < threads; i++) running.emplace_back([&w = workers[i]] { w.run(); });
  }
  total.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  for (const Worker& w : workers) {
    if (options.sources > 1) total.perSource.push_back(w.t.flows);
    total.datagrams += w.t.datagrams;
    total.flows += w.t.flows;
    total.templates += w.t.templates;
    total.bytes += w.t.bytes;
    total.errors += w.t.errors;
    if (total.error.empty()) total.error = w.t.error;
  }
  return total;
}

std::string Summary(const Options& options, const Totals& t) {
  char line[512];
  double perSec = t.seconds > 0 ? double(t.flows) / t.seconds : 0;
  snprintf(line, sizeof(line),
           "sent %llu datagrams, %llu flows (%s) to %s in %.2f s: %.0f flows/s, %llu send errors",
           static_cast<unsigned long long>(t.datagrams), static_cast<unsigned long long>(t.flows),
           options.replay ? "replay" : std::string(ProtocolName(options.protocol)).c_str(),
           options.dest.text.c_str(), t.seconds, perSec, static_cast<unsigned long long>(t.errors));
  return line;
}

std::string SummaryJSON(const Options& options, const Totals& t) {
  char line[512];
  std::string perSource;
  if (!t.perSource.empty()) {
    perSource = ",\"per_source\":[";
    for (size_t i = 0; i < t.perSource.size(); i++) {
      if (i > 0) perSource += ',';
      perSource += std::to_string(t.perSource[i]);
    }
    perSource += ']';
  }
  double perSec = t.seconds > 0 ? double(t.flows) / t.seconds : 0;
  snprintf(line, sizeof(line),
           "{\"protocol\":\"%s\",\"datagrams\":%llu,\"flows\":%llu,\"templates\":%llu,"
           "\"bytes\":%llu,\"errors\":%llu,\"seconds\":%.3f,\"flows_per_second\":%.0f",
           options.replay ? "replay" : std::string(ProtocolName(options.protocol)).c_str(),
           static_cast<unsigned long long>(t.datagrams), static_cast<unsigned long long>(t.flows),
           static_cast<unsigned long long>(t.templates), static_cast<unsigned long long>(t.bytes),
           static_cast<unsigned long long>(t.errors), t.seconds, perSec);
  return line + perSource + "}";
}

}  // namespace flx::flowgen
