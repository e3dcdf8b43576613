#include "prefix/rpki.h"

#include <openssl/evp.h>

#include <mutex>

#include "prefix/rpki_decode.h"
#include "runtime/format.h"
#include "runtime/tick.h"
#include "runtime/url.h"

namespace flx::prefix::rpki {

namespace {

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

bool mappedV4(std::span<const uint8_t> ip) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::equal(mapped, mapped + 12, ip.begin());
}

}  // namespace

Cache::Cache(runtime::Logger& log, std::string prefix, CacheOptions o)
    : log_(log),
      logPrefix_(std::move(prefix)),
      table_(std::make_unique<RoaTable>()),
      o_(std::move(o)),
      fetcher_(log, logPrefix_, o_.fetch) {}

Cache::~Cache() {
  if (refresh_.joinable()) {
    refresh_.request_stop();
    refresh_.join();
  }
}

namespace {

// The family and the address bytes a lookup uses: IPv4 (4 bytes, or 16 in mapped form), IPv6
// (16 bytes), or, for any other size, the zero IPv6 key of length 0 (only ROAs on ::/0).
struct Key {
  std::span<const uint8_t> addr;
  bool v6;
  bool zero;
};
Key keyOf(std::span<const uint8_t> ip) {
  static const uint8_t zeros[16] = {};
  if (ip.size() == 4) return {ip, false, false};
  if (mappedV4(ip)) return {ip.subspan(12), false, false};
  if (ip.size() == 16) return {ip, true, false};
  return {std::span<const uint8_t>(zeros, 16), true, true};
}

}  // namespace

RPKIStatus Cache::CheckValid(std::span<const uint8_t> ip, uint32_t as, uint8_t prefix) const {
  const Key k = keyOf(ip);
  // Valid when any covering ROA authorises the origin for this length; otherwise the least
  // specific prefix's first ROA decides. A mismatch is always 4, never the ROA's AS number.
  RPKIStatus s = RPKI_UNKNOWN;
  runtime::ReaderLock lk(mux_);
  table_->Covering(k.addr, k.v6, k.zero ? 0 : prefix, [&](uint32_t roaAs, uint8_t maxLen) {
    if (roaAs == 0) {
      s = RPKI_INVALID_ASN0;
    } else if (maxLen < prefix) {
      s = RPKI_INVALID_LENGTH;
    } else if (roaAs == as) {
      s = RPKI_VALID;
      return false;
    } else {
      s = RPKI_INVALID_ORIGIN;
    }
    return true;
  });
  return s;
}

std::pair<std::vector<uint32_t>, std::vector<uint8_t>> Cache::GetInfo(
    std::span<const uint8_t> ip) const {
  const Key k = keyOf(ip);
  std::pair<std::vector<uint32_t>, std::vector<uint8_t>> out;
  runtime::ReaderLock lk(mux_);
  table_->Covering(k.addr, k.v6, k.zero ? 0 : (k.v6 ? 128 : 32), [&](uint32_t as, uint8_t maxLen) {
    out.first.push_back(as);
    out.second.push_back(maxLen);
    return true;
  });
  return out;
}

void Cache::Update() {
  if (runtime::Error e = UpdateFile()) log_.Warnf(logPrefix_, "Err0r updating rpki file: %v", e);
}

runtime::Error Cache::UpdateFile() {
  log_.Debugf(logPrefix_, "Refreshing cache from %s, localCache %s", cacheFile_, localCache_);
  bool skipLocal = false;
  for (;;) {
    Fetched f = fetcher_.Fetch(cacheFile_, localCache_, skipLocal);
    if (f.kind == Fetched::NOT_MODIFIED || f.kind == Fetched::IDENTICAL_ETAG) {
      stats_.unchanged++;
      return runtime::Errorf("Identical files %v", f.err);
    }
    if (f.kind != Fetched::OK) {
      stats_.fetchErrors++;
      log_.Errorf(logPrefix_, "Err %v", f.err);
      return f.err;
    }
    std::string digest = sha256(f.bytes);
    if (!lasthash_.empty() && lasthash_ == digest) {
      stats_.unchanged++;
      return runtime::Error("Identical files");
    }
    lastts_.store(o_.fetch.clock->Now().time_since_epoch());
    runtime::Error err = take(f.bytes, digest);
    if (err && f.fromLocal) {
      // A torn or foreign local copy: the source itself is asked.
      log_.Warnf(logPrefix_, "Local cache %s does not decode (%v); fetching %s", localCache_, err,
                 cacheFile_);
      skipLocal = true;
      continue;
    }
    return err;
  }
}

runtime::Error Cache::take(const std::string& bytes, const std::string& digest) {
  RoaSet set;
  if (runtime::Error err = DecodeRoaFile(bytes, set)) {
    stats_.undecodable++;
    return runtime::Errorf("Cannot decode the ROA file of %d bytes: %v", bytes.size(), err);
  }
  for (int r = 0; r < SKIP_REASONS; r++) {
    if (set.Skipped(r) == 0) continue;
    log_.Warnf(logPrefix_, "Skipped %d ROA entries with %s (the first: %s)", set.Skipped(r),
               SkipReasonText(r), set.Example(r));
  }
  stats_.badEntries += set.SkippedTotal();
  std::vector<rtr::Vrp> records = set.TakeRecords();
  log_.Infof(logPrefix_,
             "New update (%v uniques, %v total prefixes). %v bytes. Updating sha256 hash %s -> %s",
             records.size(), set.Entries(), bytes.size(), hex(lasthash_), hex(digest));
  lasthash_ = digest;
  stats_.refreshes++;
  if (server_) {
    server_->SetVRPs(records);
    server_->NotifyClients();
  }
  auto table = std::make_unique<const RoaTable>(records);
  {
    runtime::WriterLock lk(mux_);
    table_.swap(table);
  }
  records_.store(records.size());
  return {};  // the old table goes with `table`, outside the lock
}

runtime::Result<std::unique_ptr<Cache>> NewCache(const std::string& cacheFile,
                                                 const std::string& localCache,
                                                 const std::string& rpkiBind, runtime::Logger& log,
                                                 std::string logPrefix, CacheOptions o) {
  std::unique_ptr<Cache> c(new Cache(log, std::move(logPrefix), std::move(o)));
  c->cacheFile_ = cacheFile;
  c->localCache_ = localCache;
  log.Infof(c->logPrefix_, "RKPI running, looking at data from %s", runtime::MaskURL(cacheFile));
  if (IsURL(cacheFile))
    if (runtime::Error e = CheckURL(cacheFile)) return e;
  if (!rpkiBind.empty()) {
    auto s = rtr::Server::Listen(rpkiBind, log, c->logPrefix_, c->o_.rtr);
    if (!s.ok()) return s.error();
    c->server_ = std::move(s.value());
    log.Infof(c->logPrefix_, "RKPI server running listening for TCP connections on %s", rpkiBind);
  }
  if (runtime::Error e = c->UpdateFile()) return e;
  if (c->o_.refreshTask) {
    Cache* raw = c.get();
    c->refresh_ = std::jthread([raw](std::stop_token st) {
      auto t = runtime::NewJitterTicker(raw->o_.refreshPeriod, 25, 100, *raw->o_.fetch.clock);
      while (t->C.Pop(st)) raw->Update();
      t->Stop();
    });
  }
  return c;
}

}  // namespace flx::prefix::rpki
