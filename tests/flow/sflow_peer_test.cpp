// A real sFlow v5 exporter: pmacctd's sfprobe reads a pcap that the test writes and exports
// samples to a loopback port. Every datagram goes through the adaptor and through tshark; per
// datagram the two decodes must agree on addresses, ports, protocol, VLAN, MACs, sampling rate
// and frame length.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../sflow/sflow_wire.h"
#include "flow/sflow.h"
#include "runtime/format.h"

extern char** environ;

namespace flx::flow {
namespace {

using namespace sflowtest;
namespace fs = std::filesystem;

bool onPath(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// A classic pcap file of Ethernet frames.
void writePcap(const fs::path& p, const std::vector<Bytes>& frames) {
  Bytes b;
  le32(b, 0xa1b2c3d4);
  b.insert(b.end(), {2, 0, 4, 0});
  le32(b, 0), le32(b, 0), le32(b, 65535), le32(b, 1);
  uint32_t t = 1700000000;
  for (const Bytes& f : frames) {
    le32(b, t++), le32(b, 0), le32(b, uint32_t(f.size())), le32(b, uint32_t(f.size()));
    b.insert(b.end(), f.begin(), f.end());
  }
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}

Bytes withIpLength(Bytes ip, size_t payload) {
  uint16_t n = uint16_t(ip.size() + payload);
  ip[2] = uint8_t(n >> 8), ip[3] = uint8_t(n);
  return ip;
}

// The frames sent: TCP without a tag and UDP on VLAN 42, with real lengths.
std::vector<Bytes> frames() {
  std::vector<Bytes> out;
  for (int i = 0; i < 10; i++) {
    Bytes t = tcp(uint16_t(1000 + i), 80, 0x02);
    t.resize(t.size() + 100, 'x');
    out.push_back(cat({eth(0x0800, {2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 1}),
                       withIpLength(ipv4(6, 0x0A010101, 0x0A020202, 32), t.size()), t}));
    Bytes u = udp(5000, uint16_t(53 + i));
    u.resize(u.size() + 50, 'y');
    u[4] = 0, u[5] = uint8_t(u.size());
    out.push_back(cat({eth(0x8100, {2, 0, 0, 0, 0, 4}, {2, 0, 0, 0, 0, 3}),
                       {0x00, 0x2a, 0x08, 0x00},
                       withIpLength(ipv4(17, 0x0A030303, 0x0A040404), u.size()),
                       u}));
  }
  return out;
}

// Receives datagrams on a loopback port for a bounded time.
struct Receiver {
  int fd = -1;
  uint16_t port = 0;
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Receiver() { close(fd); }
  void drain(std::vector<Bytes>& out, int ms) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      uint8_t buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, buf + n);
      ms = 0;
    }
  }
};

// The received datagrams as one pcap of loopback UDP packets, so that tshark decodes them.
void writeUdpPcap(const fs::path& p, const std::vector<Bytes>& dgs, uint16_t port) {
  std::vector<Bytes> frames;
  for (const Bytes& d : dgs) {
    Bytes u = udp(40000, port);
    u[4] = uint8_t((u.size() + d.size()) >> 8), u[5] = uint8_t(u.size() + d.size());
    frames.push_back(
        cat({eth(0x0800, Bytes(6, 0), Bytes(6, 0)),
             withIpLength(ipv4(17, 0x7F000001, 0x7F000001), u.size() + d.size()), u, d}));
  }
  writePcap(p, frames);
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> v;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) v.push_back(cur);
  return v;
}

std::string ip4(uint32_t a) {
  return runtime::Sprintf("%d.%d.%d.%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}
std::string mac(uint64_t m) {
  std::string s;
  for (int i = 5; i >= 0; i--) {
    s += runtime::Sprintf("%02x", (m >> (8 * i)) & 255);
    if (i) s += ":";
  }
  return s;
}

// One field of one datagram as a sorted list of values.
using Fields = std::map<std::string, std::vector<std::string>>;

TEST(SflowPeerTest, SfprobeExportMatchesTshark) {
  if (!onPath("pmacctd") || !onPath("tshark")) GTEST_SKIP() << "pmacctd or tshark missing";
  fs::path dir = fs::temp_directory_path() / runtime::Sprintf("sflow_peer_%d", getpid());
  fs::create_directories(dir);
  writePcap(dir / "in.pcap", frames());
  Receiver rx;
  {
    std::ofstream c(dir / "pm.conf");
    c << "daemonize: false\npcap_savefile: " << (dir / "in.pcap").string()
      << "\npcap_savefile_wait: true\nplugins: sfprobe[sf]\nsfprobe_receiver[sf]: 127.0.0.1:"
      << rx.port << "\nsfprobe_agentip[sf]: 127.0.0.1\nsampling_rate: 1\n";
  }
  std::string conf = (dir / "pm.conf").string();
  std::string logf = (dir / "pm.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, logf.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const char* argv[] = {"pmacctd", "-f", conf.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "pmacctd", &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  // pmacctd exports what it has read when it stops; it needs some seconds after start first.
  std::vector<Bytes> dgs;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) rx.drain(dgs, 200);
  kill(pid, SIGINT);
  bool exited = false;
  for (int i = 0; i < 40 && !exited; i++) {
    rx.drain(dgs, 200);
    exited = waitpid(pid, nullptr, WNOHANG) == pid;
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  rx.drain(dgs, 200);
  ASSERT_FALSE(dgs.empty()) << "no datagram from pmacctd; see " << logf;

  // Our decode, per datagram.
  runtime::Logger log(runtime::Level::Off);
  SflowOptions o;
  o.sink = [](runtime::Level, std::string_view, std::string_view) {};
  metrics::Registry reg;
  o.registry = &reg;
  Sflow a(log, "1:2:3", NewCustomColumn({}), EmptyExtensibleColumnSet(), std::move(o));
  ClientFlowControl ctl;
  std::vector<Fields> ours;
  size_t records = 0;
  for (const Bytes& d : dgs) {
    DecodeResult r = a.Decode(d, &ctl);
    EXPECT_TRUE(r.ok);
    Fields f;
    for (const auto& x : r.records) {
      records++;
      f["src"].push_back(ip4(x.Ipv4SrcAddr()));
      f["dst"].push_back(ip4(x.Ipv4DstAddr()));
      f["proto"].push_back(std::to_string(x.Protocol()));
      f["sport"].push_back(std::to_string(x.L4SrcPort()));
      f["dport"].push_back(std::to_string(x.L4DstPort()));
      if (x.VlanIn()) f["vlan"].push_back(std::to_string(x.VlanIn()));
      f["smac"].push_back(mac(x.SrcEthMac()));
      f["dmac"].push_back(mac(x.DstEthMac()));
      f["rate"].push_back(std::to_string(x.SampleRate()));
      f["len"].push_back(std::to_string(x.SampledPacketSize()));
    }
    for (auto& [k, v] : f) std::sort(v.begin(), v.end());
    ours.push_back(f);
  }
  EXPECT_GT(records, 0u);

  // tshark's decode: the first address, port and MAC of each packet are the carrier's own.
  writeUdpPcap(dir / "out.pcap", dgs, rx.port);
  std::string out =
      run("tshark -r " + (dir / "out.pcap").string() + " -d udp.port==" + std::to_string(rx.port) +
          ",sflow -T fields -E separator=\\; -E aggregator=, -e ip.src -e ip.dst "
          "-e ip.proto -e tcp.srcport -e udp.srcport -e tcp.dstport -e udp.dstport "
          "-e vlan.id -e eth.src -e eth.dst -e sflow.flow_sample.sampling_rate "
          "-e sflow_245.header.frame_length 2>/dev/null");
  std::vector<std::string> lines = split(out, '\n');
  ASSERT_EQ(lines.size(), dgs.size());
  for (size_t i = 0; i < lines.size(); i++) {
    std::vector<std::string> col = split(lines[i], ';');
    col.resize(12);
    auto list = [&](std::initializer_list<int> idx, size_t dropFirst) {
      std::vector<std::string> v;
      for (int c : idx) {
        std::vector<std::string> items = split(col[size_t(c)], ',');
        v.insert(v.end(), items.begin() + long(std::min(dropFirst, items.size())), items.end());
        dropFirst = 0;
      }
      std::sort(v.begin(), v.end());
      return v;
    };
    Fields theirs;
    theirs["src"] = list({0}, 1);
    theirs["dst"] = list({1}, 1);
    theirs["proto"] = list({2}, 1);
    theirs["sport"] = list({4, 3}, 1);  // the carrier's UDP port comes first
    theirs["dport"] = list({6, 5}, 1);
    theirs["vlan"] = list({7}, 0);
    theirs["smac"] = list({8}, 1);
    theirs["dmac"] = list({9}, 1);
    theirs["rate"] = list({10}, 0);
    theirs["len"] = list({11}, 0);
    for (const auto& [k, v] : theirs) {
      std::vector<std::string> mine = ours[i].count(k) ? ours[i].at(k) : std::vector<std::string>{};
      EXPECT_EQ(mine, v) << "datagram " << i << " field " << k;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace flx::flow
