#include "peer_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace flx::testsupport {

bool HaveProgram(const char* path) { return access(path, X_OK) == 0; }

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
  path = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Starts a program (no shell) with its output in a file; returns its pid or -1.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& out) {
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
bool WaitExit(pid_t pid, std::chrono::milliseconds limit) {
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

std::string Run(const std::vector<std::string>& args, const fs::path& dir) {
  fs::path out = dir / "cmd.out";
  fs::remove(out);
  pid_t pid = Spawn(args, out);
  if (pid < 0) return "";
  WaitExit(pid, std::chrono::seconds(60));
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

std::string PcapHeader() {
  std::string s;
  le32(s, 0xa1b2c3d4);
  s += std::string("\x02\x00\x04\x00", 4);
  le32(s, 0), le32(s, 0), le32(s, 65535), le32(s, 1);  // Ethernet
  return s;
}

// One Ethernet/IPv4/UDP-or-TCP frame.
std::string Frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto,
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

void PcapRecord(std::string& out, uint32_t sec, const std::string& f) {
  le32(out, sec), le32(out, 0), le32(out, uint32_t(f.size())), le32(out, uint32_t(f.size()));
  out += f;
}

std::string IpText(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// A capture of 60 flows (TCP and UDP, 1 to 3 packets each); fills the flows it holds.
std::string MakeCapture(Flows& truth) {
  std::string pcap = PcapHeader();
  for (int i = 0; i < 60; i++) {
    uint32_t src = 0x0a010000 + uint32_t(i + 1), dst = 0xc6336400 + uint32_t(i % 7 + 1);
    uint8_t proto = i % 2 ? 17 : 6;
    uint16_t sport = uint16_t(20000 + i), dport = uint16_t(i % 2 ? 53 : 443);
    int packets = 1 + i % 3;
    for (int p = 0; p < packets; p++) {
      size_t payload = size_t(10 + i + p * 5);
      std::string f = Frame(src, dst, sport, dport, proto, payload);
      PcapRecord(pcap, 1700000000 + uint32_t(p), f);
      auto& t = truth[{IpText(src), IpText(dst), sport, dport, proto}];
      t.first++;
      t.second += f.size() - 14;
    }
  }
  return pcap;
}

// Received datagrams as a pcap of UDP frames to the given port, for tshark.
std::string DatagramsPcap(const std::vector<std::string>& dgrams, uint16_t port) {
  std::string pcap = PcapHeader();
  for (const auto& d : dgrams) {
    std::string f = Frame(0x7f000001, 0x7f000001, 40000, port, 17, 0);
    f.resize(f.size());
    // Rewrite lengths for the payload.
    std::string fr = Frame(0x7f000001, 0x7f000001, 40000, port, 17, d.size());
    fr.replace(fr.size() - d.size(), d.size(), d);
    PcapRecord(pcap, 1700000000, fr);
  }
  return pcap;
}

// --- exporter run ---------------------------------------------------------------------------

Listener::Listener() {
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

Listener::~Listener() { close(fd); }

std::vector<std::string> Listener::Drain(int quietMs, int maxDatagrams) {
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

std::vector<std::string> RunSoftflowd(const fs::path& dir, const fs::path& pcap, int version,
                                      uint16_t port, Listener& l) {
  fs::path ctl = dir / ("ctl" + std::to_string(version));
  pid_t pid = Spawn(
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
  Run({"/usr/sbin/softflowctl", "-c", ctl.string(), "statistics"}, dir);
  Run({"/usr/sbin/softflowctl", "-c", ctl.string(), "shutdown"}, dir);
  WaitExit(pid, std::chrono::milliseconds(5000));
  return l.Drain(300);
}

std::vector<std::string> Split(const std::string& s, char sep) {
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
Flows TsharkFlows(const fs::path& dir, const std::vector<std::string>& dgrams, uint16_t port) {
  fs::path file = dir / "received.pcap";
  std::ofstream(file, std::ios::binary) << DatagramsPcap(dgrams, port);
  std::string out = Run({"/usr/bin/tshark",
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
    auto cols = Split(line, '\t');
    if (cols.size() != 7 || cols[0].empty()) continue;
    std::vector<std::vector<std::string>> v;
    for (const auto& c : cols) v.push_back(Split(c, ','));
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

}  // namespace flx::testsupport
