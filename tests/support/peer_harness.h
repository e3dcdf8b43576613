// What the exporter peer tests share: a capture of known flows written as pcap, softflowd or
// pmacctd run over it towards a loopback receiver (or a relay that records and forwards), and
// tshark's and nfdump's decodes of the datagrams that came back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace flx::testsupport {

namespace fs = std::filesystem;

// (source, destination, source port, destination port, protocol) -> (packets, bytes)
using FlowKey = std::tuple<std::string, std::string, unsigned, unsigned, unsigned>;
using Flows = std::map<FlowKey, std::pair<uint64_t, uint64_t>>;

bool HaveProgram(const char* path);

// A fresh directory under /tmp named after the prefix, removed with everything in it.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Starts a program (no shell) with its output in a file; returns its pid or -1. The environment
// is the test's own plus the NAME=VALUE entries given.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& out,
            const std::vector<std::string>& env = {});
// Waits up to the limit; kills the process when it is still running then.
bool WaitExit(pid_t pid, std::chrono::milliseconds limit);
// As WaitExit, and gives the exit code: 128 + the signal when a signal ended it, -1 when it was
// still running at the limit (it is killed then).
int WaitExitCode(pid_t pid, std::chrono::milliseconds limit);
// Runs a program to its end (at most a minute) and returns what it printed.
std::string Run(const std::vector<std::string>& args, const fs::path& dir);

// --- pcap writing ---
std::string PcapHeader();
// One Ethernet/IPv4/UDP-or-TCP frame.
std::string Frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto,
                  size_t payload);
void PcapRecord(std::string& out, uint32_t sec, const std::string& f);
std::string IpText(uint32_t a);
// One frame as above with a chosen ToS byte, TCP flags and, when vlan is not 0, an 802.1Q tag.
std::string MarkedFrame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto,
                        size_t payload, uint8_t tos, uint8_t tcpFlags, uint16_t vlan);
// A capture of 60 flows (TCP and UDP, 1 to 3 packets each); fills the flows it holds.
std::string MakeCapture(Flows& truth);
// The ToS bytes that MakeMarkedCapture uses, in turn, per flow.
extern const std::vector<uint8_t> MARKED_TOS;
// A capture of 40 flows whose packets carry the ToS bytes above, differing TCP flags (SYN, SYN
// ACK, PSH ACK, FIN ACK, RST, ACK) and, for the UDP flows, the 802.1Q tag 42.
std::string MakeMarkedCapture();
// Received datagrams as a pcap of UDP frames to the given port, for tshark.
std::string DatagramsPcap(const std::vector<std::string>& dgrams, uint16_t port);

// A UDP socket on a free loopback port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Takes every datagram that arrives until the line has been quiet for the given time.
  std::vector<std::string> Drain(int quietMs, int maxDatagrams = 10000);
};

// softflowd exports the capture as the given version to the listener; returns what arrived.
std::vector<std::string> RunSoftflowd(const fs::path& dir, const fs::path& pcap, int version,
                                      uint16_t port, Listener& l);
// softflowd exports the capture as the given version to the loopback port and ends; false when
// it could not be run.
bool ExportWithSoftflowd(const fs::path& dir, const fs::path& pcap, int version, uint16_t port);
// pmacctd reads the capture with the plugin settings given (config lines) and, once its log says
// it has read all of it (or at the limit), is stopped with SIGINT, after which it exports what
// it still holds; false when it could not be run or did not end. Its log is dir/pmacctd.log.
bool ExportWithPmacctd(const fs::path& dir, const fs::path& pcap, const std::string& pluginConf,
                       std::chrono::milliseconds limit);

// A loopback UDP port that was free when asked.
uint16_t FreeUdpPort();

// Waits until a socket is bound to the port (a peer started on it is ready to receive); false
// at the limit or when the process `pid` (when above 0) has ended.
bool WaitUdpBound(uint16_t port, std::chrono::milliseconds limit, pid_t pid = -1);
// Waits until the file holds the text; false at the limit or when the process `pid` (when above
// 0) has ended.
bool WaitFileHolds(const fs::path& file, const std::string& text, std::chrono::milliseconds limit,
                   pid_t pid = -1);

// Forwards every datagram that reaches its loopback port to the target loopback port, in order,
// and keeps a copy of each.
class Relay {
 public:
  explicit Relay(uint16_t target);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  uint16_t port() const { return port_; }
  // Waits until the line has been quiet for the given time (ten seconds at most), stops and
  // returns every datagram relayed.
  std::vector<std::string> Stop(int quietMs);
  // Datagrams the relay could not forward.
  int failed() const { return failed_; }

 private:
  void run(std::stop_token st);
  // Relays one datagram waiting on the socket; false when none waits.
  bool forwardOne();
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t target_ = 0;
  std::atomic<int64_t> lastNs_{0};
  std::mutex mu_;
  std::vector<std::string> got_;
  int failed_ = 0;
  std::jthread thread_;
};

std::vector<std::string> Split(const std::string& s, char sep);

// tshark's decode: one line per datagram, fields separated by tabs, records by commas.
Flows TsharkFlows(const fs::path& dir, const std::vector<std::string>& dgrams, uint16_t port);

// One decoded flow record or flow sample: field name -> value as the decoder prints it.
using DecodedRecord = std::map<std::string, std::string>;

// tshark's decode of the datagrams with the dissector given ("cflow" or "sflow"): one entry per
// NetFlow/IPFIX data record or sFlow flow sample, holding every field of it (for sFlow those of
// the sampled header too; the first of a name wins) plus the datagram header's fields. Records of
// options data are entries too: they have no addresses.
std::vector<DecodedRecord> TsharkRecords(const fs::path& dir,
                                         const std::vector<std::string>& dgrams, uint16_t port,
                                         const std::string& dissector);

// nfcapd receives the datagrams on loopback and nfdump prints its flows: one entry per flow with
// the keys sa, da, sp, dp, pr (number), tos, flg (number), pkt, byt, in, out, smk, dmk and dir (1
// for egress, else 0). Empty when nfcapd cannot be run.
std::vector<DecodedRecord> NfdumpRecords(const fs::path& dir,
                                         const std::vector<std::string>& dgrams);

}  // namespace flx::testsupport
