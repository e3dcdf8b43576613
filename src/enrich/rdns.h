// Reverse lookups (PTR) against one configured DNS server over UDP. The answer comes from
// outside: it is read with bounds checks, and only a valid host name (at most 253 characters of
// letters, digits, hyphens and dots) counts as a name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace flx::enrich {

// What became of one lookup.
enum class LookupResult {
  Name,        // a valid host name came back
  NoName,      // the server answered without a name (NXDOMAIN, no PTR)
  BadAnswer,   // an answer that does not parse, or a name that is no host name
  Unanswered,  // a socket error, a server failure, or the lookup was cancelled
  TimedOut,    // no reply to the query within the time-out
};

class Resolver {
 public:
  // server: IPv4 address in network order; port in host order.
  Resolver(uint32_t serverAddr, uint16_t port, std::chrono::milliseconds timeout);
  // The first PTR name of `addr` (4 or 16 bytes), lower-cased, without its final dot. Safe to
  // call from several threads at once (each lookup has its own socket). A lookup waiting for
  // its reply gives up within 100 ms once *cancel is true.
  LookupResult LookupAddr(std::span<const uint8_t> addr, std::string* name,
                          const std::atomic<bool>* cancel = nullptr) const;
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  uint32_t addr_;
  uint16_t port_;
  std::chrono::milliseconds timeout_;
};

// The reverse-lookup name of an address: "4.3.2.1.in-addr.arpa." or the ip6.arpa nibbles.
std::string ReverseName(std::span<const uint8_t> addr);

// Builds the query for `name` of type PTR with the given id.
std::string BuildPTRQuery(const std::string& name, uint16_t id);

// Reads a reply to query `id`: the first PTR answer's name (as written in the packet, labels
// joined by dots, no final dot). Every read is bounds-checked; compression pointers may only
// point backwards.
LookupResult ParsePTRReply(std::span<const uint8_t> pkt, uint16_t id, std::string* name);

// True for at most 253 characters of letters, digits, hyphens and dots, in non-empty labels.
bool ValidHostName(std::string_view name);

}  // namespace flx::enrich
