// What the exporter peer tests share: a capture of known flows written as pcap, softflowd run over
// it towards a loopback receiver, and tshark's decode of the datagrams that came back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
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

// Starts a program (no shell) with its output in a file; returns its pid or -1.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& out);
// Waits up to the limit; kills the process when it is still running then.
bool WaitExit(pid_t pid, std::chrono::milliseconds limit);
// Runs a program to its end (at most a minute) and returns what it printed.
std::string Run(const std::vector<std::string>& args, const fs::path& dir);

// --- pcap writing ---
std::string PcapHeader();
// One Ethernet/IPv4/UDP-or-TCP frame.
std::string Frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto,
                  size_t payload);
void PcapRecord(std::string& out, uint32_t sec, const std::string& f);
std::string IpText(uint32_t a);
// A capture of 60 flows (TCP and UDP, 1 to 3 packets each); fills the flows it holds.
std::string MakeCapture(Flows& truth);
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

std::vector<std::string> Split(const std::string& s, char sep);

// tshark's decode: one line per datagram, fields separated by tabs, records by commas.
Flows TsharkFlows(const fs::path& dir, const std::vector<std::string>& dgrams, uint16_t port);

}  // namespace flx::testsupport
