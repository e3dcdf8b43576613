// The RPKI-to-Router server (RFC 6810 and RFC 8210): routers connect over TCP, each is answered
// in the protocol version of its first PDU, and a new route-origin set gets a new serial, a
// Serial Notify to every router that has spoken, and incremental answers for the last kept
// serials (a Cache Reset for older ones or another session's).
//
// Bounds: routers only from the allow list (loopback by default; a refusal is logged once per
// address and counted), at most maxConnections sessions, a first-PDU and an idle time-out, a
// write time-out, every PDU's length checked against its type before anything is read for it.
// A bad PDU ends only its own session, after the error report the RFCs give.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "prefix/rtr_pdu.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::prefix::rtr {

struct ServerOptions {
  // Networks routers may connect from (CIDR texts, IPv4-mapped peers count as IPv4).
  std::vector<std::string> allow = {"127.0.0.0/8", "::1/128"};
  size_t maxConnections = 256;
  std::chrono::milliseconds firstPduTimeout{30000};
  // Longer than the refresh interval a router is given, so routers that poll are never cut.
  std::chrono::milliseconds idleTimeout{std::chrono::hours(2) + std::chrono::minutes(10)};
  std::chrono::milliseconds writeTimeout{60000};
  Intervals intervals;
  size_t keptDiffs = 3;
  // The highest protocol version served (a router asking for more is told to go down).
  uint8_t maxVersion = MAX_VERSION;
  std::optional<uint16_t> sessionId;  // random when unset
};

struct ServerStats {
  std::atomic<uint64_t> accepted{0}, refusedPeers{0}, refusedFull{0}, badPdus{0}, resets{0},
      serialQueries{0}, cacheResets{0}, idleClosed{0}, notifies{0};
  // Sessions whose thread is done with them: everything a session held is freed by then.
  std::atomic<uint64_t> ended{0};
};

// Parses an allow list text: CIDR networks separated by commas (white space ignored).
runtime::Result<std::vector<std::string>> ParseAllowList(const std::string& text);

class Server {
 public:
  // Binds and listens at once (a failure is returned), then accepts on a thread of its own.
  static runtime::Result<std::unique_ptr<Server>> Listen(const std::string& bind,
                                                         runtime::Logger& log,
                                                         std::string logPrefix,
                                                         ServerOptions opts = {});
  ~Server();  // closes every session and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The new complete set: a new serial (none when nothing changed). The list is taken over.
  void SetVRPs(std::vector<Vrp> vrps);
  // Sends a Serial Notify of the newest serial to every connected router.
  void NotifyClients();

  uint16_t Session() const;
  uint32_t Serial() const;
  int Port() const;
  size_t Sessions() const;
  const ServerStats& Stats() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::jthread acceptor_;
};

}  // namespace flx::prefix::rtr
