// Tee copies: each device's stream, after the sampling limiter, copied to other collectors.
//
// The tee setting (-tee_mvproxy, or FLX_TEE_MVPROXY in the entry's environment so that tokens
// stay off command lines) is a comma-separated list of entries, each split at its colons:
//   dst-ip:dst-port              a raw copy with the device's own address as its source
//   src-ip:dst-ip:dst-port       a raw copy with the given source address
//   mvflow:host:port[:id1:id2[:email:token]]    a copy posted over http (HTTP delivery)
//   mvflows:host:port[:id1:id2[:email:token]]   the same over https
// An HTTP entry that carries API credentials is taken only as "mvflows": credentials never go
// over plain http.
//
// Raw copies (UdpTeeList) are hand-built IPv4/UDP datagrams from source port 56000, sent inline
// and without blocking by the delivery that owns the list (raw_sock.h).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "proxy/raw_sock.h"
#include "runtime/logger.h"
#include "runtime/shared_mutex.h"

namespace flx::proxy {

inline constexpr uint16_t TEE_SOURCE_PORT = 56000;

// One raw tee destination as an entry of the setting gives it.
struct RawTeeEntry {
  std::string entry;  // the entry as written
  std::string srcAddr, dstAddr;
  int dstPort = 0;
};

// The raw entries of a tee setting's entries for a device seen at `deviceAddr` ("ip:port" as the
// listener saw it; its host is the text up to the first colon). HTTP entries are skipped;
// malformed entries and bad ports are logged at error level and skipped.
std::vector<RawTeeEntry> ParseRawTeeEntries(runtime::Logger& log, const std::string& deviceAddr,
                                            const std::vector<std::string>& entries);

// One HTTP tee destination ("mvflow"/"mvflows" entries).
struct HttpTeeDest {
  std::string dstHostPort;  // host:port
  std::string id;           // the sender_id of its posts
  std::optional<std::string> apiEmail, apiPassword;
  bool https = false;
  std::string Url() const;  // "http(s)://" + dstHostPort + "/flx"
};

// The HTTP entries of a tee setting's entries; `deviceKey` is the sender id of entries without
// one. An "mvflow" entry with credentials is refused with an error line (it would send the token
// in clear); raw entries are skipped.
std::vector<HttpTeeDest> ParseHttpTees(runtime::Logger& log, const std::string& deviceKey,
                                       const std::vector<std::string>& entries);

// The tee setting as log lines may show it: HTTP entries without their e-mail and token fields.
std::string TeeSettingForLog(std::string_view setting);

// One raw destination of one device.
class UdpTee {
 public:
  UdpTee(std::unique_ptr<_raw_sock> raw, RawTeeEntry e, std::shared_ptr<metrics::LogOnce> drops);
  ~UdpTee();
  UdpTee(const UdpTee&) = delete;
  UdpTee& operator=(const UdpTee&) = delete;

  // Sends the packet once; a failed send is a dropped copy, counted and logged the first time.
  void send(std::string_view packet);
  void close();
  bool closed() const { return !raw_; }
  const RawTeeEntry& Entry() const { return entry_; }
  // Copies dropped so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<_raw_sock> raw_;
  std::atomic<uint64_t> dropped_{0};
  RawTeeEntry entry_;
  std::shared_ptr<metrics::LogOnce> teePacketsDropped_;
};

// Opens one raw tee, or returns nullptr. Its drop counter is "proxy_TeePacketsDropped." with the
// client id (colons as dots), logging at warn level.
std::unique_ptr<UdpTee> newUdpTee(runtime::Logger& log, const RawTeeEntry& e,
                                  const std::string& clientId,
                                  metrics::Registry* registry = &metrics::DefaultRegistry());

// The raw tees of one delivery. send runs on the delivery's task; close may come from another
// task and waits for a send in progress; a closed list sends nothing.
class UdpTeeList {
 public:
  UdpTeeList() = default;
  explicit UdpTeeList(std::vector<std::unique_ptr<UdpTee>> tees) : tees_(std::move(tees)) {}
  ~UdpTeeList() { close(); }
  UdpTeeList(const UdpTeeList&) = delete;
  UdpTeeList& operator=(const UdpTeeList&) = delete;

  // Sends the packet through every open tee, in list order.
  void send(std::string_view packet);
  void close();
  size_t size() const { return tees_.size(); }
  bool empty() const { return tees_.empty(); }
  const UdpTee& at(size_t i) const { return *tees_[i]; }

 private:
  // The list never changes once made; mu_ keeps a tee's close from coming during its send.
  runtime::SharedMutex mu_;
  const std::vector<std::unique_ptr<UdpTee>> tees_;
};

// The raw tees of a device seen at `deviceAddr` for the setting's entries (the setting split at
// ","): each entry is logged as it is opened; those that cannot be opened are logged and absent.
std::unique_ptr<UdpTeeList> newUdpTeeList(
    runtime::Logger& log, const std::string& deviceAddr, const std::vector<std::string>& entries,
    const std::string& clientId, metrics::Registry* registry = &metrics::DefaultRegistry());

}  // namespace flx::proxy
