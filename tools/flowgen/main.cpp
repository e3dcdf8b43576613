// flx_flowgen: sends NetFlow v5, v9, IPFIX or sFlow datagrams (synthetic or replayed) to one
// address.
#include <netinet/in.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "send.h"

namespace {

std::atomic<bool> stopFlag{false};

void onSignal(int) { stopFlag.store(true); }

const char USAGE[] =
    "usage: flx_flowgen -dst=127.0.0.1:PORT [flags]\n"
    "  -dst=ADDR:PORT        where to send (numeric address or localhost)\n"
    "  -proto=v5|v9|ipfix|sflow  export format (default v9); for sFlow a flow is a sample\n"
    "  -rate=N               flows per second over all threads (default 0: as fast as possible)\n"
    "  -duration=SECONDS     how long to send (decimals allowed)\n"
    "  -count=N              how many flows to send\n"
    "  -threads=N            sending threads, each its own exporter (default 1)\n"
    "  -template_every=N     datagrams between template sets (default 20)\n"
    "  -flows_per_datagram=N flows in each datagram (default: as many as fit; -per_datagram too)\n"
    "  -sflow_rate=N         sFlow: the sampling rate the samples announce (default 1)\n"
    "  -sflow_expanded       sFlow: expanded flow samples (format 3) instead of compact ones\n"
    "  -batch=N              datagrams per sendmmsg call (default 32)\n"
    "  -source_id=N          first source id / observation domain (default 1)\n"
    "  -seed=N               seed of the synthetic flows (default 1)\n"
    "  -pcap=FILE            replay the UDP payloads of a classic pcap file instead\n"
    "  -pcap_port=N          replay only the datagrams sent to this UDP port\n"
    "  -json                 print the totals as one JSON object\n"
    "  -src=IP[:PORT]        send from this local address (such as 127.0.0.2; port 0: any)\n"
    "  -sources=N            with -src (IPv4): N devices from N consecutive addresses, each its\n"
    "                        own thread and exporter with an equal share of -rate and -count\n"
    "  -allow_remote         allow a destination outside the loopback range\n"
    "With neither -count nor -duration, one datagram per thread is sent (a replay is sent once).\n";

bool parseUint(const std::string& s, uint64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || s[0] == '-') return false;
  *out = v;
  return true;
}

bool parseDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !(v >= 0) || v > 1e12) return false;
  *out = v;
  return true;
}

int fail(const std::string& msg) {
  fprintf(stderr, "flx_flowgen: %s\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace flx::flowgen;
  Options o;
  std::string dst, src, pcap;
  uint64_t pcapPort = 0;
  bool json = false, allowRemote = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    if (a == "-h" || a == "-help") {
      fputs(USAGE, stdout);
      return 0;
    }
    if (a == "-json") {
      json = true;
      continue;
    }
    if (a == "-allow_remote") {
      allowRemote = true;
      continue;
    }
    if (a == "-sflow_expanded") {
      o.sflowExpanded = true;
      continue;
    }
    auto eq = a.find('=');
    if (a.size() < 2 || a[0] != '-' || eq == std::string::npos) {
      return fail("bad argument " + a + " (flags are -name=value)\n" + USAGE);
    }
    std::string name = a.substr(1, eq - 1), v = a.substr(eq + 1);
    uint64_t u = 0;
    double d = 0;
    bool ok = true;
    if (name == "dst") {
      dst = v;
    } else if (name == "src") {
      src = v;
    } else if (name == "proto") {
      ok = ParseProtocol(v, &o.protocol);
    } else if (name == "rate") {
      ok = parseDouble(v, &o.rate);
    } else if (name == "duration") {
      ok = parseDouble(v, &d) && d <= 86400;
      o.duration = std::chrono::milliseconds(int64_t(d * 1000));
    } else if (name == "count") {
      ok = parseUint(v, &o.count);
    } else if (name == "threads") {
      ok = parseUint(v, &u) && u >= 1 && u <= 64;
      o.threads = unsigned(u);
    } else if (name == "template_every") {
      ok = parseUint(v, &u) && u >= 1 && u <= 1000000;
      o.templateEvery = unsigned(u);
    } else if (name == "flows_per_datagram" || name == "per_datagram") {
      ok = parseUint(v, &u) && u >= 1 && u <= 1000;
      o.flowsPerDatagram = size_t(u);
    } else if (name == "sflow_rate") {
      ok = parseUint(v, &u) && u >= 1 && u <= 0x7fffffffu;
      o.sflowRate = uint32_t(u);
    } else if (name == "batch") {
      ok = parseUint(v, &u) && u >= 1 && u <= 1024;
      o.batch = size_t(u);
    } else if (name == "source_id") {
      ok = parseUint(v, &u) && u <= 0xffffffffu;
      o.sourceID = uint32_t(u);
    } else if (name == "sources") {
      ok = parseUint(v, &u) && u >= 1 && u <= 65536;
      o.sources = unsigned(u);
    } else if (name == "seed") {
      ok = parseUint(v, &o.seed);
    } else if (name == "pcap") {
      pcap = v;
    } else if (name == "pcap_port") {
      ok = parseUint(v, &pcapPort) && pcapPort <= 65535;
    } else {
      return fail("unknown flag -" + name + "\n" + USAGE);
    }
    if (!ok) return fail("bad value for -" + name + ": " + v);
  }
  if (dst.empty()) return fail(std::string("-dst is required\n") + USAGE);
  if (std::string err = ParseDestination(dst, &o.dest); !err.empty()) return fail(err);
  if (!src.empty()) {
    // A bare address sends from any port of it.
    std::string withPort = src;
    bool anyPort = false;
    if (src.find(':') == std::string::npos) {
      withPort += ":1";
      anyPort = true;
    } else if (src.front() != '[' && src.find(':') != src.rfind(':')) {
      withPort = "[" + src + "]:1";
      anyPort = true;
    }
    if (std::string err = ParseDestination(withPort, &o.source); !err.empty()) return fail(err);
    if (anyPort) {
      if (o.source.addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&o.source.addr)->sin_port = 0;
      else
        reinterpret_cast<sockaddr_in6*>(&o.source.addr)->sin6_port = 0;
    }
    if (o.source.addr.ss_family != o.dest.addr.ss_family)
      return fail("-src and -dst must be of one address family");
    if (!o.source.loopback && !allowRemote)
      return fail("refusing to send from " + src + ": not a loopback address");
    o.hasSource = true;
  }
  if (!o.dest.loopback && !allowRemote) {
    return fail("refusing to send to " + dst +
                ": not a loopback address (pass -allow_remote to send elsewhere)");
  }
  std::vector<ReplayDatagram> replay;
  if (!pcap.empty()) {
    if (std::string err = ReadPcap(pcap, uint16_t(pcapPort), 10000000, &replay); !err.empty()) {
      return fail(err);
    }
    o.replay = &replay;
  }
  o.stop = &stopFlag;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  Totals t = Run(o);
  if (!t.error.empty() && t.datagrams == 0) return fail(t.error);
  puts(json ? SummaryJSON(o, t).c_str() : Summary(o, t).c_str());
  return 0;
}
