#include "enrich/tagger.h"

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>

#include "enrich/ipmask.h"
#include "enrich/netrules.h"
#include "enrich/rdns.h"
#include "prefix/address.h"
#include "runtime/format.h"
#include "runtime/queue.h"
#include "runtime/strings.h"
#include "runtime/thread_annotations.h"

namespace flx::enrich {

namespace {

using Clock = std::chrono::steady_clock;
using V6 = std::array<uint8_t, 16>;

// Bounds of the reader's state, so that a flood of new addresses costs drops, not memory.
constexpr size_t MAX_SEEN = 1000000;
constexpr size_t MAX_PENDING = 200000;  // addresses waiting for the sender

// An address as the reader keeps it.
struct Addr {
  uint8_t len = 0;
  V6 b{};
  std::span<const uint8_t> bytes() const { return {b.data(), len}; }
};

bool isMapped(std::span<const uint8_t> a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.size() == 16 && std::equal(prefix, prefix + 12, a.begin());
}

// The addresses the reader has seen since the last forget, by value (4 bytes, or 16): open
// addressing in two tables, one per length, so that an address seen before costs a hash and a
// probe or two, no text and no allocation. Words of all zero mark empty places; the all-zero
// address of each length is a flag of its own.
class SeenSet {
 public:
  size_t Size() const { return n4_ + n6_ + zero4_ + zero6_; }
  void Clear() { *this = SeenSet(); }
  // Whether the address was there; it is added when it was not.
  bool Contains(uint32_t a) const {
    if (a == 0) return zero4_;
    if (t4_.empty()) return false;
    for (size_t i = hash(a) & (t4_.size() - 1);; i = (i + 1) & (t4_.size() - 1)) {
      if (t4_[i] == a) return true;
      if (t4_[i] == 0) return false;
    }
  }
  bool Contains(const V6& a) const {
    const Key6 k = key6(a);
    if (k.hi == 0 && k.lo == 0) return zero6_;
    if (t6_.empty()) return false;
    for (size_t i = hash(k.hi ^ (k.lo * 0x9E3779B97F4A7C15ull)) & (t6_.size() - 1);;
         i = (i + 1) & (t6_.size() - 1)) {
      if (t6_[i].hi == k.hi && t6_[i].lo == k.lo) return true;
      if (t6_[i].hi == 0 && t6_[i].lo == 0) return false;
    }
  }
  void Insert(uint32_t a) {
    if (a == 0) {
      zero4_ = true;
      return;
    }
    if ((n4_ + 1) * 2 > t4_.size()) grow(t4_, n4_);
    place(t4_, a);
    n4_++;
  }
  void Insert(const V6& a) {
    const Key6 k = key6(a);
    if (k.hi == 0 && k.lo == 0) {
      zero6_ = true;
      return;
    }
    if ((n6_ + 1) * 2 > t6_.size()) grow(t6_, n6_);
    place(t6_, k);
    n6_++;
  }

 private:
  struct Key6 {
    uint64_t hi = 0, lo = 0;
  };
  static Key6 key6(const V6& a) {
    Key6 k;
    std::memcpy(&k.hi, a.data(), 8);
    std::memcpy(&k.lo, a.data() + 8, 8);
    return k;
  }
  static size_t hash(uint64_t v) { return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 20); }
  static void place(std::vector<uint32_t>& t, uint32_t a) {
    size_t i = hash(a) & (t.size() - 1);
    while (t[i] != 0) i = (i + 1) & (t.size() - 1);
    t[i] = a;
  }
  static void place(std::vector<Key6>& t, const Key6& k) {
    size_t i = hash(k.hi ^ (k.lo * 0x9E3779B97F4A7C15ull)) & (t.size() - 1);
    while (t[i].hi != 0 || t[i].lo != 0) i = (i + 1) & (t.size() - 1);
    t[i] = k;
  }
  template <typename T>
  static void grow(std::vector<T>& t, size_t n) {
    std::vector<T> old = std::move(t);
    t.assign(std::max<size_t>(1024, old.size() * 2), T{});
    for (const T& e : old) {
      if constexpr (std::is_same_v<T, uint32_t>) {
        if (e != 0) place(t, e);
      } else {
        if (e.hi != 0 || e.lo != 0) place(t, e);
      }
    }
    (void)n;
  }

  std::vector<uint32_t> t4_;
  std::vector<Key6> t6_;
  size_t n4_ = 0, n6_ = 0;
  bool zero4_ = false, zero6_ = false;
};

// The first tick's delay: uniform in [d / 4, d).
std::chrono::milliseconds jitter(std::chrono::milliseconds d, std::mt19937_64& rng) {
  int64_t lo = d.count() * 25 / 100, hi = d.count();
  if (hi <= lo) return std::chrono::milliseconds(lo);
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(lo, hi - 1)(rng));
}

}  // namespace

const std::map<std::string, std::string>& COL_DESC_HOSTS() {
  static const std::map<std::string, std::string> m = {{"c_src_dns_hostname", "Source Hostname"},
                                                       {"c_dst_dns_hostname", "Dest Hostname"}};
  return m;
}
const std::map<std::string, std::string>& COL_DIRECTIONS() {
  static const std::map<std::string, std::string> m = {{"c_src_dns_hostname", "src"},
                                                       {"c_dst_dns_hostname", "dst"}};
  return m;
}

std::string AddrText(std::span<const uint8_t> a) {
  if (isMapped(a)) a = a.subspan(12);
  if (a.size() == 4) return runtime::Sprintf("%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  if (a.size() != 16) return std::string();
  return prefix::FormatIPv6(a.first<16>());
}

struct Tagger::State {
  TaggerConfig cfg;
  runtime::Logger* log = nullptr;
  std::string logPrefix;
  gotapir::Client tapir;
  std::unique_ptr<Resolver> resolver;
  std::shared_ptr<const RuleSet> ruleset;
  bool doNotaddRaw = false, deviceOnly = false;

  runtime::DroppingQueue<uint32_t> ipv4In{TAGGER_QUEUE};
  runtime::DroppingQueue<V6> ipv6In{TAGGER_QUEUE};
  runtime::Waker waker;
  std::shared_ptr<metrics::Meter> Dropped, Added;
  std::shared_ptr<metrics::Meter> BadAnswers;   // PTR replies that do not parse or name no host
  std::shared_ptr<metrics::Meter> DNSTimeouts;  // lookups without a reply within the time-out
  std::atomic<int64_t> droppedCount{0};
  std::atomic<int64_t> badAnswers{0}, dnsTimeouts{0};
  std::atomic<bool> badLogged{false}, silentLogged{false};
  std::string server;  // the DNS server, for log lines

  std::atomic<bool> stopping{false};
  // Lists handed to the sender; one send task runs at a time.
  runtime::Mutex sendMu;
  std::condition_variable sendCv;
  std::deque<std::vector<Addr>> pending FLX_GUARDED_BY(sendMu);
  size_t pendingAddrs FLX_GUARDED_BY(sendMu) = 0;

  std::thread reader, sender;

  State(TaggerConfig c)
      : cfg(std::move(c)),
        log(cfg.log),
        logPrefix(cfg.logPrefix),
        tapir(gotapir::NewTapir(cfg.apiRoot, cfg.email, cfg.token, cfg.http)) {
    ipv4In.SetWaker(&waker);
    ipv6In.SetWaker(&waker);
  }

  template <typename... A>
  void info(std::string_view f, const A&... a) {
    if (log) log->Infof(logPrefix, f, a...);
  }
  template <typename... A>
  void debug(std::string_view f, const A&... a) {
    if (log) log->Debugf(logPrefix, f, a...);
  }
  template <typename... A>
  void error(std::string_view f, const A&... a) {
    if (log) log->Errorf(logPrefix, f, a...);
  }

  void drop(int64_t n) {
    if (n <= 0) return;
    droppedCount.fetch_add(n, std::memory_order_relaxed);
    Dropped->Mark(n);
  }

  void handToSender(std::vector<Addr> list) FLX_EXCLUDES(sendMu) {
    {
      runtime::MutexLock g(sendMu);
      if (pendingAddrs + list.size() > MAX_PENDING) {
        drop(static_cast<int64_t>(list.size()));
        return;
      }
      pendingAddrs += list.size();
      pending.push_back(std::move(list));
    }
    sendCv.notify_one();
  }

  void readAndShip();
  void sendLoop() FLX_EXCLUDES(sendMu);
  void sendNewTags(const std::vector<Addr>& list);
  std::map<std::string, std::string> doLookups(const std::vector<Addr>& list);
  gotapir::Req makeTapirReq(const std::string& column,
                            const std::map<std::string, std::string>& mapping) const;
};

runtime::Result<std::unique_ptr<Tagger>> Tagger::New(TaggerConfig cfg) {
  auto st = std::make_unique<State>(std::move(cfg));
  State& s = *st;
  std::string value = s.cfg.customizedResolver;
  const bool internal = value.find("internal:") != std::string::npos;
  if (internal) s.info("Only resolving internal IPs");
  if (value.find("raw_off:") != std::string::npos) {
    s.info("Only sending resolved IPs");
    s.doNotaddRaw = true;
  }
  if (value.find("dev_only:") != std::string::npos) {
    s.info("Binding DNS to this device only");
    s.deviceOnly = true;
  }
  std::vector<std::string> f = runtime::SplitAll(value, ":");
  std::string server = value;
  if (f.size() > 2) server = f[f.size() - 2] + ":" + f[f.size() - 1];
  std::vector<std::string> hp = runtime::SplitAll(server, ":");
  if (hp.size() != 2) return runtime::Errorf("Invalid local resolver: %s", server);
  // The port: decimal digits only, 1 to 65535 (a larger one would wrap to another port).
  int64_t port = 0;
  bool portOK = !hp[1].empty() && hp[1].size() <= 6;
  for (char c : hp[1]) {
    if (c < '0' || c > '9') portOK = false;
  }
  if (portOK) port = std::stoll(hp[1]);
  if (!portOK || port < 1 || port > 65535)
    return runtime::Errorf("Invalid local resolver (bad port): %s", server);
  in_addr ip;
  if (inet_pton(AF_INET, hp[0].c_str(), &ip) != 1)
    return runtime::Errorf("Invalid local resolver (bad ip address): %s", server);

  s.Dropped = s.cfg.registry->GetOrRegisterMeter("flx.tagger.Dropped");
  s.Added = s.cfg.registry->GetOrRegisterMeter("flx.tagger.Added");
  s.BadAnswers = s.cfg.registry->GetOrRegisterMeter("flx.tagger.BadAnswers");
  s.DNSTimeouts = s.cfg.registry->GetOrRegisterMeter("flx.tagger.DNSTimeouts");
  s.server = server;
  s.resolver = std::make_unique<Resolver>(ip.s_addr, static_cast<uint16_t>(port), s.cfg.dnsTimeout);
  if (internal) {
    NetworkRule r;
    r.InternalIps = s.cfg.myNetwork;
    r.UsePrivateSubnets = true;
    auto rs = NewRuleSet({r}, s.log, s.logPrefix);
    if (!rs.ok()) return rs.error();
    s.ruleset = rs.value();
  }
  // Said once here: every request would be refused (the token would travel in clear).
  auto probe = s.tapir.NewRequest("GET", s.cfg.apiRoot, "");
  if (!probe.ok()) s.error("No tags will be sent: %s", probe.error().message());
  s.reader = std::thread([&s] { s.readAndShip(); });
  s.sender = std::thread([&s] { s.sendLoop(); });
  s.info("%d Tagger online, sending to %s", s.cfg.cid, s.cfg.apiRoot);
  return std::unique_ptr<Tagger>(new Tagger(std::move(st)));
}

Tagger::Tagger(std::unique_ptr<State> st) : st_(std::move(st)) {}

Tagger::~Tagger() {
  State& s = *st_;
  {
    // Under the sender's lock: a sender between its check and its wait must not miss this.
    runtime::MutexLock g(s.sendMu);
    s.stopping.store(true);
  }
  s.ipv4In.Close();  // wakes the reader
  s.ipv6In.Close();
  s.waker.Notify();
  s.sendCv.notify_all();
  if (s.reader.joinable()) s.reader.join();
  if (s.sender.joinable()) s.sender.join();
}

int64_t Tagger::DroppedCount() const { return st_->droppedCount.load(); }
int64_t Tagger::DNSTimeoutCount() const { return st_->dnsTimeouts.load(); }

void Tagger::Set(record::FLX_List batch) {
  State& s = *st_;
  // Per writer thread, reused: no allocation per batch once they have grown.
  thread_local std::vector<uint32_t> v4;
  thread_local std::vector<V6> v6;
  v4.clear();
  v6.clear();
  // The IPv6 field of an address only when its IPv4 one is unset; neither: nothing to resolve.
  auto take6 = [&](record::Bytes a6) {
    if (a6.size() != 16) return;
    V6 b;
    std::copy(a6.begin(), a6.end(), b.begin());
    v6.push_back(b);
  };
  const uint32_t n = batch.Len();
  for (uint32_t i = 0; i < n; i++) {
    const record::FLX r = batch.At(i);
    if (const uint32_t a = r.Ipv4SrcAddr(); a != 0) {
      v4.push_back(a);
    } else {
      take6(r.Ipv6SrcAddr());
    }
    if (const uint32_t a = r.Ipv4DstAddr(); a != 0) {
      v4.push_back(a);
    } else {
      take6(r.Ipv6DstAddr());
    }
  }
  size_t dropped = 0;
  if (!v4.empty()) dropped += v4.size() - s.ipv4In.TryPushMany(v4);
  if (!v6.empty()) dropped += v6.size() - s.ipv6In.TryPushMany(v6);
  s.drop(static_cast<int64_t>(dropped));
}

void Tagger::State::readAndShip() {
  std::vector<Addr> fresh;
  fresh.reserve(1000);
  SeenSet seen;
  std::mt19937_64 rng{std::random_device{}()};
  auto nextSend = Clock::now() + jitter(cfg.sendEvery, rng);
  auto nextForget = Clock::now() + jitter(cfg.forgetEvery, rng);

  auto r = tapir.EnsureDimensions(cfg.apiRoot, COL_DESC_HOSTS());
  if (!r.err.ok())
    error("Error ensuring dimensions, continuing anyway: %s", r.err.message());
  else
    info("Created %d custom dimensions for this company", r.created);

  std::vector<uint32_t> v4;
  std::vector<V6> v6;
  // Addresses over the bound of the seen set in this pass, counted at its end.
  int64_t overSeen = 0;
  // An address is known by its value: a mapped IPv6 address is its IPv4 address. One seen
  // before costs a probe of the set; only a new one is asked whether the masker hides it (asked
  // as the record holds it: a mapped address is looked up among the IPv6 prefixes), formatted
  // and kept. Hidden ones are never kept, so they are asked again each time.
  auto note = [&](std::span<const uint8_t> bytes, const char* what) {
    std::span<const uint8_t> key = isMapped(bytes) ? bytes.subspan(12) : bytes;
    uint32_t k4 = 0;
    V6 k6{};
    if (key.size() == 4) {
      k4 = ip2int(key);
      if (seen.Contains(k4)) return;
    } else {
      std::copy(key.begin(), key.end(), k6.begin());
      if (seen.Contains(k6)) return;
    }
    if (cfg.hidden && cfg.hidden(bytes)) return;  // the masker hides it: never posted
    if (seen.Size() >= MAX_SEEN) {
      overSeen++;
      return;
    }
    if (key.size() == 4) {
      seen.Insert(k4);
    } else {
      seen.Insert(k6);
    }
    Addr a;
    a.len = static_cast<uint8_t>(key.size());
    std::copy(key.begin(), key.end(), a.b.begin());
    fresh.push_back(a);
    // Formatted only for a log that shows it: most new addresses are not.
    if (log && int64_t(log->GetLevel()) >= int64_t(runtime::Level::Debug))
      debug(what, AddrText(key));
  };
  for (;;) {
    // The wake-up count before the stop check: a stop after it also moves the count, so the
    // wait below returns at once instead of sleeping to the next tick.
    uint64_t seq = waker.Seq();
    if (stopping.load()) break;
    v4.clear();
    v6.clear();
    ipv4In.TryPopMany(v4, TAGGER_QUEUE);
    ipv6In.TryPopMany(v6, TAGGER_QUEUE);
    for (uint32_t a : v4) {
      uint8_t b[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                      static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
      note(b, "New v4 IP: %s");
    }
    for (const V6& a : v6) note(a, "New v6 IP: %s");
    drop(overSeen);
    overSeen = 0;
    auto now = Clock::now();
    if (now >= nextForget) {
      info("Forgetting All");
      handToSender(std::move(fresh));
      seen.Clear();
      fresh = {};
      fresh.reserve(1000);
      while (nextForget <= now) nextForget += cfg.forgetEvery;
    } else if (now >= nextSend) {
      info("Sending tags");
      handToSender(std::move(fresh));
      fresh = {};
      fresh.reserve(1000);
      while (nextSend <= now) nextSend += cfg.sendEvery;
    }
    if (!v4.empty() || !v6.empty()) continue;  // more may be queued
    auto until = std::min(nextSend, nextForget);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (wait.count() > 0) waker.WaitFor(seq, wait);
  }
  info("Read done");
}

void Tagger::State::sendLoop() {
  while (true) {
    std::vector<Addr> list;
    {
      runtime::UniqueLock lk(sendMu);
      sendCv.wait(lk.Native(),
                  [&]() FLX_REQUIRES(sendMu) { return stopping.load() || !pending.empty(); });
      if (stopping.load()) return;  // lists not started yet are given up
      list = std::move(pending.front());
      pending.pop_front();
      pendingAddrs -= list.size();
    }
    sendNewTags(list);
  }
}

// The lookups of one list, up to dnsAtOnce at once: each thread takes the next address, so a
// silent server holds each thread a time-out per address and a round of n new addresses takes
// about n / dnsAtOnce time-outs.
std::map<std::string, std::string> Tagger::State::doLookups(const std::vector<Addr>& list) {
  // Per address: whether it is reported, and its name (empty: none).
  struct Found {
    bool report = false;
    std::string name;
  };
  std::vector<Found> found(list.size());
  std::atomic<size_t> next{0};
  std::atomic<int64_t> timedOut{0};
  auto work = [&] {
    std::string name;
    for (size_t i; !stopping.load() && (i = next.fetch_add(1)) < list.size();) {
      const Addr& a = list[i];
      if (ruleset && !ruleset->IsInternal(a.bytes(), 0)) continue;
      LookupResult r = resolver->LookupAddr(a.bytes(), &name, &stopping);
      if (r == LookupResult::Name) {
        found[i] = {true, name};
        continue;
      }
      if (r == LookupResult::BadAnswer) {
        badAnswers.fetch_add(1, std::memory_order_relaxed);
        BadAnswers->Mark(1);
        if (!badLogged.exchange(true))
          error("Malformed DNS answer for %s, handled as unresolved (logged once)",
                AddrText(a.bytes()));
      } else if (r == LookupResult::TimedOut) {
        timedOut.fetch_add(1, std::memory_order_relaxed);
        dnsTimeouts.fetch_add(1, std::memory_order_relaxed);
        DNSTimeouts->Mark(1);
        if (!silentLogged.exchange(true))
          error(
              "DNS server %s does not answer: no reply within %v; its time-outs are counted in "
              "flx.tagger.DNSTimeouts (logged once)",
              server, resolver->Timeout());
      }
      if (!doNotaddRaw) found[i].report = true;
    }
  };
  const size_t threads = std::min(std::max<size_t>(cfg.dnsAtOnce, 1), list.size());
  std::vector<std::thread> pool;
  for (size_t k = 1; k < threads; k++) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (timedOut.load() > 0 && !stopping.load())
    info("%d lookups of %d addresses timed out", timedOut.load(), list.size());

  std::map<std::string, std::string> out;
  for (size_t i = 0; i < list.size(); i++) {
    if (!found[i].report) continue;
    std::string text = AddrText(list[i].bytes());
    out[text] = found[i].name.empty() ? text : std::move(found[i].name);
  }
  return out;
}

gotapir::Req Tagger::State::makeTapirReq(const std::string& column,
                                         const std::map<std::string, std::string>& mapping) const {
  gotapir::Req req;
  req.Replace = false;
  req.Complete = true;
  req.TTLMinutes = TAGGER_TTL_MINUTES;
  const std::string& dir = COL_DIRECTIONS().at(column);
  for (const auto& [addr, host] : mapping) {
    gotapir::Rule rule;
    rule.Dir = dir;
    rule.IPAddresses = {addr};
    if (deviceOnly) rule.DeviceNames = {cfg.deviceName};
    req.Upserts.push_back(gotapir::Upsert{host, {rule}});
  }
  return req;
}

void Tagger::State::sendNewTags(const std::vector<Addr>& list) {
  info("Sending tags for %d IPs", list.size());
  if (list.empty()) return;
  std::map<std::string, std::string> mapping = doLookups(list);
  if (stopping.load()) return;
  info("Found tags for %d IPs", mapping.size());
  if (mapping.empty()) return;
  Added->Mark(static_cast<int64_t>(mapping.size()));
  for (const auto& [addr, host] : mapping) debug("New tag: %s -> %s", addr, host);
  int updated = 0;
  for (const auto& [column, _] : COL_DESC_HOSTS()) {
    auto enc = gotapir::EncodeReq(makeTapirReq(column, mapping));
    if (!enc.ok()) {
      error("Error encoding tags: %s", enc.error().message());
      return;
    }
    const std::string url = runtime::Sprintf("%s/api/internal/batch/customdimensions/%s/populators",
                                             cfg.apiRoot, column);
    for (std::string& part : enc.value().parts) {
      auto req = tapir.NewRequest("POST", url, std::move(part));
      if (!req.ok()) {
        error("Error sending tags: %s", req.error().message());
        return;
      }
      auto rep = tapir.Do(req.value());
      if (!rep.ok()) {
        error("Error uploading tags: %s", rep.error().message());
        return;
      }
      updated++;
    }
  }
  info("Updated %d new host mappings", updated);
}

}  // namespace flx::enrich
