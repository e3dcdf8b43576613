// The reverse-DNS tagger (agent role, -dns): collects the source and destination addresses of
// every batch a client sends, resolves each address not seen before by a PTR lookup against the
// one configured DNS server, and posts the address-to-name mappings to the service's internal
// API as populators of the dimensions c_src_dns_hostname and c_dst_dns_hostname.
//
//   batch writer: Set (two non-waiting queue puts per record; full queues drop and count)
//     -> reader thread (seen set, new list, send and forget ticks)
//     -> sender thread (one send task at a time: lookups, up to dnsAtOnce of them at once on
//        threads of the task, then the posts of both columns)
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/interfaces.h"
#include "enrich/gotapir.h"
#include "metrics/registry.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::enrich {

class RuleSet;

inline constexpr const char* TAGGER_PREFIX = "[dnsTagger] ";
inline constexpr size_t TAGGER_QUEUE = 10000;
inline constexpr int64_t TAGGER_TTL_MINUTES = 2880;
// Lookups of one send task in flight at once: a silent server then costs a round of n new
// addresses n / 16 time-outs, not n.
inline constexpr size_t TAGGER_DNS_AT_ONCE = 16;

// The columns: display name and direction.
const std::map<std::string, std::string>& COL_DESC_HOSTS();
const std::map<std::string, std::string>& COL_DIRECTIONS();

struct TaggerConfig {
  std::string apiRoot, email, token;
  std::string customizedResolver;  // the -dns value
  int64_t cid = 0;
  std::string deviceName;
  std::string myNetwork;  // the -my_network value
  runtime::Logger* log = nullptr;
  std::string logPrefix = TAGGER_PREFIX;
  metrics::Registry* registry = &metrics::DefaultRegistry();
  // The send and forget periods (the first tick of each falls between a quarter of the period
  // and the whole period after start).
  std::chrono::milliseconds sendEvery{std::chrono::minutes(20)};
  std::chrono::milliseconds forgetEvery{std::chrono::hours(24)};
  std::chrono::milliseconds dnsTimeout{1000};  // per lookup
  size_t dnsAtOnce = TAGGER_DNS_AT_ONCE;
  gotapir::Timeouts http;
  // Addresses (4 or 16 bytes) that must never leave the host whole: the masker would change
  // them. They are neither looked up nor posted.
  std::function<bool(std::span<const uint8_t>)> hidden;
};

// The text of an address as the tagger reports it: dotted decimal for IPv4 (and IPv4-mapped
// IPv6), RFC 5952 for IPv6.
std::string AddrText(std::span<const uint8_t> addr);

class Tagger final : public client::Tagger {
 public:
  // Parses the -dns value, builds the rule set of "internal:" and starts the reader thread.
  static runtime::Result<std::unique_ptr<Tagger>> New(TaggerConfig cfg);
  ~Tagger() override;

  // Hands the batch's addresses to the reader; never waits.
  void Set(record::FLX_List batch) override;

  // Addresses dropped at a full queue (or beyond the bounds of the reader's lists).
  int64_t DroppedCount() const;
  // Lookups that got no reply within the time-out ("flx.tagger.DNSTimeouts").
  int64_t DNSTimeoutCount() const;

  struct State;

 private:
  explicit Tagger(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace flx::enrich
