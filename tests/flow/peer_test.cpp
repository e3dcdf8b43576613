// Real exporters as peers: softflowd reads a capture this test writes and exports it as NetFlow
// v5, v9 and IPFIX to a loopback port the test listens on. The datagrams go through the v5 and
// the IPFIX/v9 adaptors and the records are compared with tshark's decode of the same datagrams
// and with the flows of the capture.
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

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "flow/ipfix_adaptor.h"
#include "flow/netflowv5.h"

extern char** environ;

namespace flx::flow {
namespace {

namespace fs = std::filesystem;

// (source, destination, source port, destination port, protocol) -> (packets, bytes)
using FlowKey = std::tuple<std::string, std::string, unsigned, unsigned, unsigned>;
using Flows = std::map<FlowKey, std::pair<uint64_t, uint64_t>>;

bool haveProgram(const char* path) { return access(path, X_OK) == 0; }

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/flx_flow_peer_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Starts a program (no shell) with its output in a file; returns its pid or -1.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits up to the deadline; kills the process when it is still running then.
bool waitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; i++) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

std::string run(const std::vector<std::string>& args, const fs::path& dir) {
  fs::path out = dir / "cmd.out";
  fs::remove(out);
  pid_t pid = spawn(args, out);
  if (pid < 0) return "";
  waitExit(pid, std::chrono::seconds(60));
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// --- pcap writing ---------------------------------------------------------------------------

void put16(std::string& s, uint16_t v) { s.push_back(char(v >> 8)), s.push_back(char(v)); }
void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(char(v >> (8 * i)));
}

std::string pcapHeader() {
  std::string s;
  le32(s, 0xa1b2c3d4);
  s += std::string("\x02\x00\x04\x00", 4);
  le32(s, 0), le32(s, 0), le32(s, 65535), le32(s, 1);  // Ethernet
  return s;
}

// One Ethernet/IPv4/UDP-or-TCP frame.
std::string frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto,
                  size_t payload) {
  std::string ip;
  size_t l4 = proto == 6 ? 20 : 8;
  uint16_t total = uint16_t(20 + l4 + payload);
  ip += "\x45";
  ip.push_back(0);
  put16(ip, total);
  put16(ip, 1), put16(ip, 0x4000);
  ip.push_back(64), ip.push_back(char(proto));
  put16(ip, 0);
  for (uint32_t a : {src, dst})
    for (int i = 3; i >= 0; i--) ip.push_back(char(a >> (8 * i)));
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (uint8_t(ip[i]) << 8) | uint8_t(ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = char(~sum >> 8), ip[11] = char(~sum);
  put16(ip, sport), put16(ip, dport);
  if (proto == 6) {
    ip += std::string(8, '\0');
    ip += "\x50\x18";
    put16(ip, 1024), put16(ip, 0), put16(ip, 0);
  } else {
    put16(ip, uint16_t(8 + payload)), put16(ip, 0);
  }
  ip += std::string(payload, 'x');
  std::string eth = std::string("\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00", 14) + ip;
  return eth;
}

void pcapRecord(std::string& out, uint32_t sec, const std::string& f) {
  le32(out, sec), le32(out, 0), le32(out, uint32_t(f.size())), le32(out, uint32_t(f.size()));
  out += f;
}

std::string ipText(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// A capture of 60 flows (TCP and UDP, 1 to 3 packets each); fills the flows it holds.
std::string makeCapture(Flows& truth) {
  std::string pcap = pcapHeader();
  for (int i = 0; i < 60; i++) {
    uint32_t src = 0x0a010000 + uint32_t(i + 1), dst = 0xc6336400 + uint32_t(i % 7 + 1);
    uint8_t proto = i % 2 ? 17 : 6;
    uint16_t sport = uint16_t(20000 + i), dport = uint16_t(i % 2 ? 53 : 443);
    int packets = 1 + i % 3;
    for (int p = 0; p < packets; p++) {
      size_t payload = size_t(10 + i + p * 5);
      std::string f = frame(src, dst, sport, dport, proto, payload);
      pcapRecord(pcap, 1700000000 + uint32_t(p), f);
      auto& t = truth[{ipText(src), ipText(dst), sport, dport, proto}];
      t.first++;
      t.second += f.size() - 14;
    }
  }
  return pcap;
}

// Received datagrams as a pcap of UDP frames to the given port, for tshark.
std::string datagramsPcap(const std::vector<std::string>& dgrams, uint16_t port) {
  std::string pcap = pcapHeader();
  for (const auto& d : dgrams) {
    std::string f = frame(0x7f000001, 0x7f000001, 40000, port, 17, 0);
    f.resize(f.size());
    // Rewrite lengths for the payload.
    std::string fr = frame(0x7f000001, 0x7f000001, 40000, port, 17, d.size());
    fr.replace(fr.size() - d.size(), d.size(), d);
    pcapRecord(pcap, 1700000000, fr);
  }
  return pcap;
}

// --- exporter run ---------------------------------------------------------------------------

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Listener() { close(fd); }
  // Takes every datagram that arrives until the line has been quiet for the given time.
  std::vector<std::string> Drain(int quietMs, int maxDatagrams = 10000) {
    std::vector<std::string> out;
    char buf[65536];
    for (int i = 0; i < maxDatagrams; i++) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, size_t(n));
    }
    return out;
  }
};

std::vector<std::string> runSoftflowd(const fs::path& dir, const fs::path& pcap, int version,
                                      uint16_t port, Listener& l) {
  fs::path ctl = dir / ("ctl" + std::to_string(version));
  pid_t pid = spawn(
      {"/usr/sbin/softflowd", "-d", "-a", "-r", pcap.string(), "-v", std::to_string(version), "-n",
       "127.0.0.1:" + std::to_string(port), "-c", ctl.string(), "-p", (dir / "pid").string()},
      dir / "softflowd.log");
  if (pid < 0) return {};
  // softflowd reading a capture waits for a word on its control socket before it exports; it
  // may also end by itself at the end of the capture.
  for (int i = 0; i < 150 && !fs::exists(ctl); i++) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return l.Drain(300);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run({"/usr/sbin/softflowctl", "-c", ctl.string(), "statistics"}, dir);
  run({"/usr/sbin/softflowctl", "-c", ctl.string(), "shutdown"}, dir);
  waitExit(pid, std::chrono::milliseconds(5000));
  return l.Drain(300);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\n' && c != '\r') {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// tshark's decode: one line per datagram, fields separated by tabs, records by commas.
Flows tsharkFlows(const fs::path& dir, const std::vector<std::string>& dgrams, uint16_t port) {
  fs::path file = dir / "received.pcap";
  std::ofstream(file, std::ios::binary) << datagramsPcap(dgrams, port);
  std::string out = run({"/usr/bin/tshark",
                         "-r",
                         file.string(),
                         "-d",
                         "udp.port==" + std::to_string(port) + ",cflow",
                         "-T",
                         "fields",
                         "-E",
                         "separator=/t",
                         "-e",
                         "cflow.srcaddr",
                         "-e",
                         "cflow.dstaddr",
                         "-e",
                         "cflow.srcport",
                         "-e",
                         "cflow.dstport",
                         "-e",
                         "cflow.protocol",
                         "-e",
                         "cflow.packets",
                         "-e",
                         "cflow.octets"},
                        dir);
  Flows flows;
  std::istringstream in(out);
  std::string line;
  for (int n = 0; n < 100000 && std::getline(in, line); n++) {
    auto cols = split(line, '\t');
    if (cols.size() != 7 || cols[0].empty()) continue;
    std::vector<std::vector<std::string>> v;
    for (const auto& c : cols) v.push_back(split(c, ','));
    for (size_t i = 0; i < v[0].size(); i++) {
      bool ok = true;
      for (const auto& c : v) ok &= i < c.size();
      if (!ok) break;
      auto& t = flows[{v[0][i], v[1][i], unsigned(std::stoul(v[2][i])),
                       unsigned(std::stoul(v[3][i])), unsigned(std::stoul(v[4][i]))}];
      t.first += std::stoull(v[5][i]);
      t.second += std::stoull(v[6][i]);
    }
  }
  return flows;
}

// The datagrams through an adaptor; flows keyed as the others.
Flows adaptorFlows(FlowAdaptor& a, const std::vector<std::string>& dgrams, int* failed) {
  Flows flows;
  for (const auto& dg : dgrams) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(dg.data()), dg.size());
    auto res = a.Decode(b, nullptr);
    if (!res.ok) {
      ++*failed;
      continue;
    }
    for (const auto& r : res.records) {
      auto& t = flows[{ipText(r.Ipv4SrcAddr()), ipText(r.Ipv4DstAddr()), r.L4SrcPort(),
                       r.L4DstPort(), r.Protocol()}];
      t.first += r.InPkts() + r.OutPkts();
      t.second += r.InBytes() + r.OutBytes();
    }
  }
  return flows;
}

TEST(FlowAdaptorPeerTest, SoftflowdThroughTheAdaptors) {
  if (!haveProgram("/usr/sbin/softflowd") || !haveProgram("/usr/bin/tshark")) {
    GTEST_SKIP() << "softflowd or tshark missing";
  }
  TempDir dir;
  Flows truth;
  fs::path pcap = dir.path / "flows.pcap";
  std::ofstream(pcap, std::ios::binary) << makeCapture(truth);
  runtime::Logger log(runtime::Level::Off);
  for (int version : {5, 9, 10}) {
    SCOPED_TRACE(version);
    Listener l;
    auto dgrams = runSoftflowd(dir.path, pcap, version, l.port, l);
    ASSERT_FALSE(dgrams.empty());
    metrics::Registry reg;
    std::unique_ptr<FlowAdaptor> a;
    if (version == 5) {
      a = std::make_unique<V5>(log, "1:peer:1", nullptr, V5Options{&reg, nullptr});
    } else {
      a = std::make_unique<IPFix>(log, "1:peer:1", nullptr, nullptr, IPFixOptions{&reg, nullptr});
    }
    int failed = 0;
    Flows got = adaptorFlows(*a, dgrams, &failed);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(got, truth);
    Flows ts = tsharkFlows(dir.path, dgrams, l.port);
    if (version == 9) {
      // tshark stops a v9 datagram at its Count: what it decodes must agree with ours.
      EXPECT_FALSE(ts.empty());
      for (const auto& [k, v] : ts) {
        auto it = got.find(k);
        ASSERT_NE(it, got.end()) << std::get<0>(k) << " " << std::get<1>(k);
        EXPECT_EQ(it->second, v);
      }
    } else {
      EXPECT_EQ(got, ts);
    }
  }
}

}  // namespace
}  // namespace flx::flow
