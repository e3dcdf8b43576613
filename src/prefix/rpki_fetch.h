// Getting the ROA file: from a path, or from a URL with its entity tag, through a local copy
// that stands in for a download for 30 minutes after it was written.
//
// Safety: plain http only to loopback (the connected address is checked too), https with the
// certificate and host name verified; redirects (at most 10) are held to the same rule; the
// connect, the whole transfer and a stalled transfer are bounded, and so is the body. The local
// copy is written to a temporary file, synced and renamed over the old one under the lock on
// its path followed by ".lock", so a reader never sees half a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::prefix::rpki {

struct FetchOptions {
  std::chrono::milliseconds connectTimeout{30000};  // TCP and TLS handshake
  std::chrono::milliseconds transferTimeout{std::chrono::minutes(5)};
  std::chrono::seconds stallTime{60};  // no byte for this long ends the transfer
  size_t maxBody = size_t(512) << 20;
  std::string userAgent = "flxclient-rpki/1";
  std::string caFile;  // extra trust anchors (tests); "" is the system's store
  int maxRedirects = 10;
  std::chrono::minutes localFresh{30};
  runtime::Clock* clock = &runtime::SystemClock();
};

// The source counts as a URL when it is longer than 8 characters and begins with "http://" or
// "https://"; anything else is a path.
bool IsURL(const std::string& source);
// Refuses a URL this cache will not fetch: plain http to a host that is not loopback (an
// on-path attacker would choose what routers enforce), or a scheme other than http(s).
runtime::Error CheckURL(const std::string& url);

struct Fetched {
  enum Kind { OK, NOT_MODIFIED, IDENTICAL_ETAG, FAILED } kind = FAILED;
  runtime::Error err;  // its text for every kind but OK
  std::string bytes;
  bool fromLocal = false;  // the bytes are the local copy's
};

class Fetcher {
 public:
  Fetcher(runtime::Logger& log, std::string logPrefix, FetchOptions o)
      : log_(log), prefix_(std::move(logPrefix)), o_(std::move(o)) {}

  // One fetch of `source`. With a URL and a local path, a fresh local copy is taken unless
  // `skipLocal` (the copy did not decode).
  Fetched Fetch(const std::string& source, const std::string& localPath, bool skipLocal);

  std::unordered_map<std::string, std::string>& Etags() { return etags_; }
  const FetchOptions& Options() const { return o_; }

 private:
  Fetched get(const std::string& url);
  runtime::Logger& log_;
  std::string prefix_;
  FetchOptions o_;
  std::unordered_map<std::string, std::string> etags_;
};

// The local copy when its modification time plus `fresh` is not before now: its bytes (read
// under the lock), nullopt when missing, unreadable or older.
runtime::Result<std::optional<std::string>> FetchFileFromLocal(const std::string& path,
                                                               std::chrono::minutes fresh,
                                                               runtime::Clock& clock);
// Replaces the local copy (mode 0644) by `bytes`: temporary file, fsync, rename, under the lock.
runtime::Error WriteFileToLocal(const std::string& path, const std::string& bytes);

}  // namespace flx::prefix::rpki
