// The ICMP traceroute: echo requests of rising TTL (hop limit over IPv6) to one destination,
// each answered hop one flow record. Only an echo reply from the destination with the probe's
// identifier and sequence, or a time-exceeded or unreachable message that quotes them, answers
// a probe; every other ICMP message is counted and the wait goes on until its deadline.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "active/net.h"
#include "runtime/result.h"

namespace flx::active {

struct Hop {
  int TryNumber = 0;
  int TTL = 0;
  Addr AddrIP;
  std::string AddrText;              // AddrIP as text; empty when the probe was not answered
  std::vector<std::string> AddrDNS;  // the reverse lookup's names
  std::chrono::nanoseconds Latency{0};
  runtime::Error Err;  // ok() when answered; of kind TimedOut when the probe went unanswered
};

// What a run's probes saw that was not theirs.
struct TraceCounters {
  std::atomic<uint64_t> notAnswers{0};   // ICMP messages that answered no probe of the run
  std::atomic<uint64_t> failedRuns{0};   // runs that could not probe (sockets, privilege)
  std::atomic<uint64_t> skippedRuns{0};  // ticks that found the previous run still going
};

struct TraceData {
  std::vector<std::vector<Hop>> Hops;  // one list per try, in probe order
  sockaddr_storage Dest{};
  Addr DestAddr;
  std::chrono::milliseconds Timeout{5000};
  int Tries = 3;
  int MaxTTL = 30;
  int Port = 0;
  std::string IPv;  // "4" or "6"
  bool reverseLookup = true;
  // Readable once the run should end (the engine's stop); -1: none.
  int stopFd = -1;
  TraceCounters* counters = nullptr;

  // Runs every probe over one raw socket; an error when the socket cannot be opened or used.
  runtime::Error All();
};

TraceData initTracer(const Addr& dest, std::chrono::milliseconds timeout, int tries, int maxTTL,
                     int port);

// The echo request: type (8 or 128), code 0, the identifier and sequence, data "TABS"; the
// checksum is filled in for IPv4 (the kernel fills it in for ICMPv6).
std::vector<uint8_t> createICMPEcho(uint8_t type, uint16_t id, uint16_t seq);

// How one received ICMP message relates to a probe. `msg` is what a raw socket of the family
// returns (IPv4: with the IP header; IPv6: the ICMPv6 message alone), `from` its sender.
enum class ICMPMatch { NotOurs, EchoReply, Intermediate };
ICMPMatch MatchICMP(bool v6, const uint8_t* msg, size_t len, const Addr& from, const Addr& dest,
                    uint16_t id, uint16_t seq);

}  // namespace flx::active
