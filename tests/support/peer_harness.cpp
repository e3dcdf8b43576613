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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/loopback.h"

extern char** environ;

namespace flx::testsupport {

bool HaveProgram(const char* path) { return access(path, X_OK) == 0; }

namespace {
// Whether the child has ended; it is left to be reaped by whoever waits for it.
bool ended(pid_t pid) {
  siginfo_t info{};
  return pid > 0 && waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Whether the file holds the text now.
bool fileHolds(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find(text) != std::string::npos;
}

// Polls the condition every 10 ms until it holds, the limit passes or stop() says so.
template <typename Cond, typename Stop>
bool pollUntil(std::chrono::milliseconds limit, Cond cond, Stop stop) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 1000000; i++) {
    if (cond()) return true;
    if (stop() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
  path = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Starts a program (no shell) with its output in a file; returns its pid or -1.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& out,
            const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The entries given first, then the test's own ones whose names they do not set.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; e++) {
    std::string_view cur(*e);
    bool taken = false;
    for (const auto& x : env) {
      size_t eq = x.find('=');
      taken |=
          eq != std::string::npos && cur.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1);
    }
    if (!taken) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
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

int WaitExitCode(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; i++) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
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
  return MarkedFrame(src, dst, sport, dport, proto, payload, 0, 0x18, 0);
}

std::string MarkedFrame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto,
                        size_t payload, uint8_t tos, uint8_t tcpFlags, uint16_t vlan) {
  std::string ip;
  size_t l4 = proto == 6 ? 20 : 8;
  uint16_t total = uint16_t(20 + l4 + payload);
  ip += "\x45";
  ip.push_back(char(tos));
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
    ip.push_back(0x50), ip.push_back(char(tcpFlags));
    put16(ip, 1024), put16(ip, 0), put16(ip, 0);
  } else {
    put16(ip, uint16_t(8 + payload)), put16(ip, 0);
  }
  ip += std::string(payload, 'x');
  std::string eth("\x02\0\0\0\0\x02\x02\0\0\0\0\x01", 12);
  if (vlan != 0) {
    put16(eth, 0x8100);
    put16(eth, vlan);
  }
  put16(eth, 0x0800);
  return eth + ip;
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

const std::vector<uint8_t> MARKED_TOS = {0x00, 0x28, 0x48, 0xb8, 0xc0, 0x03, 0x29};

std::string MakeMarkedCapture() {
  static const uint8_t FLAGS[] = {0x02, 0x12, 0x18, 0x11, 0x04, 0x10};
  std::string pcap = PcapHeader();
  // Packets in time order: the first packet of every flow, then the second, then the third.
  for (int p = 0; p < 3; p++) {
    for (int i = 0; i < 40; i++) {
      if (p >= 1 + i % 3) continue;
      bool udp = i % 4 == 3;
      uint32_t src = 0x0a030000 + uint32_t(i + 1), dst = 0xc6336400 + uint32_t(i % 5 + 1);
      std::string f = MarkedFrame(src, dst, uint16_t(21000 + i), udp ? 53 : 443, udp ? 17 : 6,
                                  size_t(12 + i + p * 7), MARKED_TOS[size_t(i) % MARKED_TOS.size()],
                                  udp ? 0 : FLAGS[size_t(i + p) % 6], udp ? 42 : 0);
      PcapRecord(pcap, 1700000000 + uint32_t(p), f);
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

namespace {
// A UDP socket on a free loopback port with a receive buffer for a burst of exports.
int bindLoopbackUdp(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}
}  // namespace

Listener::Listener() { fd = bindLoopbackUdp(&port); }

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
  if (!ExportWithSoftflowd(dir, pcap, version, port)) return {};
  return l.Drain(300);
}

bool ExportWithSoftflowd(const fs::path& dir, const fs::path& pcap, int version, uint16_t port) {
  fs::path ctl = dir / ("ctl" + std::to_string(version));
  const fs::path log = dir / "softflowd.log";
  fs::remove(log);  // the end is looked for in this run's log alone
  pid_t pid = Spawn(
      {"/usr/sbin/softflowd", "-d", "-a", "-r", pcap.string(), "-v", std::to_string(version), "-n",
       "127.0.0.1:" + std::to_string(port), "-c", ctl.string(), "-p", (dir / "pid").string()},
      log);
  if (pid < 0) return false;
  // softflowd reading a capture handles one buffer of it, then waits for a connection on its
  // control socket before it reads on: every command lets it take one more. It ends by itself at
  // the capture's end ("Shutting down after pcap EOF"), having exported what it held. So it is
  // asked for its statistics until it has read it all; a shutdown told too early (on seeing the
  // socket, say) ends it before it has read a packet.
  for (int i = 0; i < 500 && !ended(pid) && !fileHolds(log, "Shutting down after pcap EOF"); i++) {
    if (fs::exists(ctl)) {
      Run({"/usr/sbin/softflowctl", "-c", ctl.string(), "statistics"}, dir);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!pollUntil(
          std::chrono::milliseconds(2000), [&] { return ended(pid); }, [] { return false; }) &&
      fs::exists(ctl)) {
    Run({"/usr/sbin/softflowctl", "-c", ctl.string(), "shutdown"}, dir);
  }
  return WaitExit(pid, std::chrono::milliseconds(5000));
}

bool ExportWithPmacctd(const fs::path& dir, const fs::path& pcap, const std::string& pluginConf,
                       std::chrono::milliseconds limit) {
  fs::path conf = dir / "pmacctd.conf";
  std::ofstream(conf) << "daemonize: false\npcap_savefile: " << pcap.string()
                      << "\npcap_savefile_wait: true\n"
                      << pluginConf;
  fs::path log = dir / "pmacctd.log";
  pid_t pid = Spawn({"/usr/sbin/pmacctd", "-f", conf.string()}, log);
  if (pid < 0) return false;
  // It sleeps before it reads a capture and then waits (pcap_savefile_wait); its plugins export
  // what they hold when it is stopped.
  if (!WaitFileHolds(log, "finished reading PCAP capture file", limit, pid) && ended(pid))
    return WaitExitCode(pid, std::chrono::seconds(1)) == 0;
  kill(pid, SIGINT);
  return WaitExitCode(pid, std::chrono::seconds(10)) >= 0;
}

uint16_t FreeUdpPort() { return static_cast<uint16_t>(FreeLoopbackPort(SOCK_DGRAM)); }

bool WaitUdpBound(uint16_t port, std::chrono::milliseconds limit, pid_t pid) {
  return pollUntil(
      limit, [&] { return UdpQueuedBytes(port) >= 0; }, [&] { return ended(pid); });
}

bool WaitFileHolds(const fs::path& file, const std::string& text, std::chrono::milliseconds limit,
                   pid_t pid) {
  return pollUntil(
      limit, [&] { return fileHolds(file, text); }, [&] { return ended(pid); });
}

// --- relay ----------------------------------------------------------------------------------

namespace {
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Relay::Relay(uint16_t target) : target_(target) {
  fd_ = bindLoopbackUdp(&port_);
  lastNs_ = nowNs();
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

Relay::~Relay() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

bool Relay::forwardOne() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(target_);
  std::vector<char> buf(65536);
  ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return false;
  bool sent =
      sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == n;
  std::lock_guard lk(mu_);
  got_.emplace_back(buf.data(), size_t(n));
  if (!sent) failed_++;
  lastNs_ = nowNs();
  return true;
}

void Relay::run(std::stop_token st) {
  // At most a million datagrams, or about a day of 50 ms polls.
  for (int i = 0; i < 1000000 && !st.stop_requested(); i++) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) forwardOne();
  }
}

std::vector<std::string> Relay::Stop(int quietMs) {
  for (int i = 0; i < 500 && nowNs() - lastNs_ < int64_t(quietMs) * 1000000; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // What reached the socket but not yet the thread (a busy machine) is relayed too.
  for (int i = 0; i < 1000000 && forwardOne(); i++) {
  }
  std::lock_guard lk(mu_);
  return std::move(got_);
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

// --- structured decodes ---------------------------------------------------------------------

namespace {

// Runs a program to its end (at most a minute) with its standard output alone in the file; what
// it says on standard error goes beside it.
std::string runStdout(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  fs::path err = out.string() + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid < 0) return "";
  WaitExit(pid, std::chrono::seconds(60));
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every text leaf under the object, by name; the first of a name wins.
void flatten(const nlohmann::json& node, DecodedRecord& out, int depth) {
  if (depth > 64 || !node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const auto& v = it.value();
    if (v.is_string()) {
      out.emplace(it.key(), v.get<std::string>());
    } else if (v.is_object()) {
      flatten(v, out, depth + 1);
    } else if (v.is_array()) {
      for (const auto& e : v) {
        if (e.is_string()) out.emplace(it.key(), e.get<std::string>());
        if (e.is_object()) flatten(e, out, depth + 1);
      }
    }
  }
}

bool isRecordKey(std::string_view k) {
  // NetFlow v9 and IPFIX data records, sFlow flow samples ("Flow sample, seq N"), v5 records.
  return k.rfind("Flow ", 0) == 0 || k.rfind("pdu ", 0) == 0 ||
         k.rfind("Expanded flow sample", 0) == 0;
}

// The records under the node, each with the header's fields added.
void collectRecords(const nlohmann::json& node, const DecodedRecord& header,
                    std::vector<DecodedRecord>& out, int depth) {
  if (depth > 16 || !node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const auto& v = it.value();
    std::vector<const nlohmann::json*> items;
    if (v.is_object()) items.push_back(&v);
    if (v.is_array()) {
      for (const auto& e : v) {
        if (e.is_object()) items.push_back(&e);
      }
    }
    for (const nlohmann::json* item : items) {
      if (isRecordKey(it.key())) {
        DecodedRecord r;
        flatten(*item, r, 0);
        for (const auto& [k, x] : header) r.emplace(k, x);
        out.push_back(std::move(r));
      } else {
        collectRecords(*item, header, out, depth + 1);
      }
    }
  }
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

std::vector<DecodedRecord> TsharkRecords(const fs::path& dir,
                                         const std::vector<std::string>& dgrams, uint16_t port,
                                         const std::string& dissector) {
  fs::path file = dir / ("records_" + dissector + ".pcap");
  std::ofstream(file, std::ios::binary) << DatagramsPcap(dgrams, port);
  std::string out = runStdout({"/usr/bin/tshark", "-r", file.string(), "-d",
                               "udp.port==" + std::to_string(port) + "," + dissector, "-T", "json",
                               "--no-duplicate-keys", "-J", dissector},
                              dir / ("tshark_" + dissector + ".json"));
  std::vector<DecodedRecord> records;
  nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  if (!doc.is_array()) return records;
  for (const auto& pkt : doc) {
    const auto* layers = &pkt;
    for (const char* k : {"_source", "layers"}) {
      if (!layers->is_object() || !layers->contains(k)) {
        layers = nullptr;
        break;
      }
      layers = &(*layers)[k];
    }
    if (!layers || !layers->is_object() || !layers->contains(dissector)) continue;
    const auto& layer = (*layers)[dissector];
    DecodedRecord header;
    for (auto it = layer.begin(); layer.is_object() && it != layer.end(); ++it) {
      if (it.value().is_string()) header.emplace(it.key(), it.value().get<std::string>());
    }
    collectRecords(layer, header, records, 0);
  }
  return records;
}

namespace {

// One run of nfcapd over the datagrams, then nfdump over what it stored; nothing when either
// did not get through (not started, not read, not ended in time).
std::vector<DecodedRecord> nfdumpOnce(const fs::path& dir, const std::vector<std::string>& dgrams,
                                      int attempt) {
  std::vector<DecodedRecord> records;
  const std::string n = std::to_string(attempt);
  fs::path store = dir / ("nfcapd" + n);
  fs::create_directories(store);
  uint16_t port = FreeUdpPort();
  pid_t pid = Spawn({"/usr/bin/nfcapd", "-w", store.string(), "-b", "127.0.0.1", "-p",
                     std::to_string(port), "-t", "3600"},
                    dir / ("nfcapd" + n + ".log"));
  if (pid < 0) return records;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // nfcapd is ready once its port is bound.
  bool ready = WaitUdpBound(port, std::chrono::seconds(10), pid);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (const auto& d : dgrams) {
    // Sent a few at a time: each run is read before the next, so none overflows its socket.
    if (ready && UdpQueuedBytes(port) > 64 * 1024) WaitUdpRead(port, std::chrono::seconds(10));
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
  // Once nfcapd has read every datagram, SIGTERM makes it write its file out.
  bool read = ready && WaitUdpRead(port, std::chrono::seconds(10));
  kill(pid, SIGTERM);
  if (!WaitExit(pid, std::chrono::seconds(10)) || !read) return records;
  std::string out =
      runStdout({"/usr/bin/nfdump", "-R", store.string(), "-q", "-N", "-o",
                 "fmt:%sa|%da|%sp|%dp|%pr|%tos|%flg|%pkt|%byt|%in|%out|%smk|%dmk|%dir"},
                dir / ("nfdump" + n + ".txt"));
  static const char* KEYS[] = {"sa",  "da",  "sp", "dp",  "pr",  "tos", "flg",
                               "pkt", "byt", "in", "out", "smk", "dmk", "dir"};
  std::istringstream in(out);
  std::string line;
  for (int n = 0; n < 100000 && std::getline(in, line); n++) {
    auto cols = Split(line, '|');
    if (cols.size() != std::size(KEYS)) continue;
    DecodedRecord r;
    for (size_t i = 0; i < cols.size(); i++) r[KEYS[i]] = trim(cols[i]);
    const std::string& pr = r["pr"];
    if (pr == "TCP") r["pr"] = "6";
    if (pr == "UDP") r["pr"] = "17";
    if (pr == "ICMP") r["pr"] = "1";
    // Flags print as "CEUAPRSF" with a dot for each bit not set.
    const std::string& flg = r["flg"];
    unsigned bits = 0;
    for (size_t i = 0; i < flg.size() && i < 8; i++) {
      if (flg[i] != '.') bits |= 0x80u >> i;
    }
    r["flg"] = std::to_string(bits);
    r["dir"] = r["dir"] == "E" ? "1" : "0";
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

// The reference's own run can fall through on a loaded machine (nfcapd bound late, or read and
// ended past the waits): a run that gave nothing is made again, twice at most.
std::vector<DecodedRecord> NfdumpRecords(const fs::path& dir,
                                         const std::vector<std::string>& dgrams) {
  std::vector<DecodedRecord> records;
  for (int attempt = 0; attempt < 3 && records.empty(); attempt++)
    records = nfdumpOnce(dir, dgrams, attempt);
  return records;
}

}  // namespace flx::testsupport
