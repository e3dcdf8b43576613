#include "proxy/tee.h"

#include <cstring>

#include "runtime/strings.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

bool isHttpKind(std::string_view first) { return first == "mvflow" || first == "mvflows"; }

// A port as Go's strconv.Atoi reads it (an optional sign and decimal digits), and in range.
std::optional<int> parsePort(const std::string& s) {
  size_t i = (s.size() > 1 && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.size() - i > 9) return std::nullopt;
  int v = 0;
  for (size_t j = i; j < s.size(); j++) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
    v = v * 10 + (s[j] - '0');
  }
  if (s[0] == '-') v = -v;
  return v;
}

}  // namespace

std::vector<RawTeeEntry> ParseRawTeeEntries(runtime::Logger& log, const std::string& deviceAddr,
                                            const std::vector<std::string>& entries) {
  const std::string host = deviceAddr.substr(0, deviceAddr.find(':'));
  std::vector<RawTeeEntry> out;
  for (const std::string& entry : entries) {
    std::vector<std::string> f = runtime::SplitAll(entry, ":");
    if (isHttpKind(f[0])) continue;
    RawTeeEntry e;
    e.entry = entry;
    std::string port;
    if (f.size() == 3) {
      e.srcAddr = f[0];
      e.dstAddr = f[1];
      port = f[2];
    } else if (f.size() == 2) {
      e.srcAddr = host;
      e.dstAddr = f[0];
      port = f[1];
    } else {
      log.Errorf(LOG_PREFIX, "Invalid tee destination: %s -> %s", host, entry);
      continue;
    }
    auto p = parsePort(port);
    if (!p || *p < 0 || *p > 65535) {
      // A number outside 0-65535 cannot name a UDP port: refused like a port with letters.
      log.Errorf(LOG_PREFIX, "Failed to convert port %s in tee destination %s", port, entry);
      continue;
    }
    e.dstPort = *p;
    out.push_back(std::move(e));
  }
  return out;
}

std::string HttpTeeDest::Url() const {
  return std::string(https ? "https://" : "http://") + dstHostPort + "/flx";
}

std::vector<HttpTeeDest> ParseHttpTees(runtime::Logger& log, const std::string& deviceKey,
                                       const std::vector<std::string>& entries) {
  std::vector<HttpTeeDest> out;
  for (const std::string& entry : entries) {
    std::vector<std::string> f = runtime::SplitAll(entry, ":");
    if (f.size() < 3 || !isHttpKind(f[0])) continue;
    HttpTeeDest d;
    d.https = f[0] == "mvflows";
    d.dstHostPort = f[1] + ":" + f[2];
    d.id = f.size() >= 5 ? f[3] + "::" + f[4] : deviceKey;
    if (f.size() >= 7) {
      d.apiEmail = f[5];
      d.apiPassword = f[6];
      if (!d.https) {
        log.Errorf(LOG_PREFIX,
                   "Refusing tee destination %s: it carries API credentials, which are sent over "
                   "https only (write mvflows:%s)",
                   TeeSettingForLog(entry), d.dstHostPort);
        continue;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string TeeSettingForLog(std::string_view setting) {
  std::string out;
  bool first = true;
  for (const std::string& entry : runtime::SplitAll(setting, ",")) {
    if (!first) out += ",";
    first = false;
    std::vector<std::string> f = runtime::SplitAll(entry, ":");
    if (f.size() <= 5 || !isHttpKind(f[0])) {
      out += entry;
      continue;
    }
    // Fields from the sixth on are the e-mail and token (and what the entry ignores).
    for (size_t i = 0; i < 5; i++) out += (i ? ":" : "") + f[i];
  }
  return out;
}

UdpTee::UdpTee(std::unique_ptr<_raw_sock> raw, RawTeeEntry e,
               std::shared_ptr<metrics::LogOnce> drops)
    : raw_(std::move(raw)), entry_(std::move(e)), teePacketsDropped_(std::move(drops)) {}

UdpTee::~UdpTee() { close(); }

void UdpTee::send(std::string_view packet) {
  if (!raw_) return;
  ssize_t r = flx_send_raw(*raw_, packet.data(), packet.size(), 0);
  if (r < 0) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    teePacketsDropped_->LogOncef(LOG_PREFIX, "Dropping teed flow to %s:%d -- %v", entry_.dstAddr,
                                 entry_.dstPort, std::strerror(int(-r)));
  }
}

void UdpTee::close() {
  if (!raw_) return;
  flx_close(std::move(raw_));
  raw_.reset();
  teePacketsDropped_->Unregister();
}

std::unique_ptr<UdpTee> newUdpTee(runtime::Logger& log, const RawTeeEntry& e,
                                  const std::string& clientId, metrics::Registry* registry) {
  auto raw =
      flx_connect_raw(e.srcAddr.c_str(), TEE_SOURCE_PORT, e.dstAddr.c_str(), uint16_t(e.dstPort));
  if (!raw) return nullptr;
  auto drops = metrics::NewLogOnce("proxy_", "TeePacketsDropped", clientId,
                                   metrics::LogFuncOf(log, runtime::Level::Warn), registry);
  return std::make_unique<UdpTee>(std::move(raw), e, std::move(drops));
}

void UdpTeeList::send(std::string_view packet) {
  runtime::ReaderLock g(mu_);
  for (auto& t : tees_) t->send(packet);
}

void UdpTeeList::close() {
  runtime::WriterLock g(mu_);
  for (auto& t : tees_) t->close();
}

std::unique_ptr<UdpTeeList> newUdpTeeList(runtime::Logger& log, const std::string& deviceAddr,
                                          const std::vector<std::string>& entries,
                                          const std::string& clientId,
                                          metrics::Registry* registry) {
  const std::string host = deviceAddr.substr(0, deviceAddr.find(':'));
  std::vector<std::unique_ptr<UdpTee>> tees;
  for (const RawTeeEntry& e : ParseRawTeeEntries(log, deviceAddr, entries)) {
    log.Infof(LOG_PREFIX, "Spoofing teed flow from %s to %s:%d as %s", host, e.dstAddr, e.dstPort,
              e.srcAddr);
    auto t = newUdpTee(log, e, clientId, registry);
    if (!t) {
      log.Errorf(LOG_PREFIX, "Could not generate raw socket: %s -> %s", host, e.entry);
      continue;
    }
    log.Infof(LOG_PREFIX, "Spoof tee socket online: %s:%d -> %s:%d", e.srcAddr, TEE_SOURCE_PORT,
              e.dstAddr, e.dstPort);
    tees.push_back(std::move(t));
  }
  return std::make_unique<UdpTeeList>(std::move(tees));
}

}  // namespace flx::proxy
