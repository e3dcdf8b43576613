// The RTR cache's data as sessions see it (one immutable published state: session id, serial,
// the sorted route-origin set and the differences that lead to it from the last kept serials),
// and one router session's protocol logic, apart from its socket so that tests and the fuzz
// target drive it with bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prefix/rtr_pdu.h"
#include "runtime/thread_annotations.h"

namespace flx::prefix::rtr {

// The change from one serial to the next: both lists sorted, disjoint.
struct Diff {
  uint32_t from = 0;  // the serial this change starts from
  std::vector<Vrp> announce, withdraw;
};

struct State {
  uint16_t session = 0;
  uint32_t serial = 0;
  bool hasData = false;
  std::shared_ptr<const std::vector<Vrp>> vrps;  // sorted, distinct
  // diffs[k] leads from serial - (k + 1) to serial.
  std::vector<std::shared_ptr<const Diff>> diffs;
};

// The set announced to routers after `cur` is replaced by `next` (sorted, distinct).
Diff DiffOf(const std::vector<Vrp>& cur, const std::vector<Vrp>& next);
// `a` (from s to t) followed by `b` (from t to u): the change from s to u.
Diff Compose(const Diff& a, const Diff& b);
// The state after a new set: a new serial, the diffs kept for at most `kept` older serials.
std::shared_ptr<const State> NextState(const std::shared_ptr<const State>& cur,
                                       std::vector<Vrp> next, size_t kept);

// The published state; readers take a reference and keep it as long as they answer from it.
class Published {
 public:
  std::shared_ptr<const State> Get() const FLX_EXCLUDES(mu_) {
    runtime::MutexLock lk(mu_);
    return s_;
  }
  void Set(std::shared_ptr<const State> s) FLX_EXCLUDES(mu_) {
    runtime::MutexLock lk(mu_);
    s_ = std::move(s);
  }

 private:
  mutable runtime::Mutex mu_;
  std::shared_ptr<const State> s_ FLX_GUARDED_BY(mu_);
};

// Where a session's bytes go; false when they could not be written (the session ends).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(std::string_view bytes) = 0;
};

// What a session counts, for the server's totals.
struct SessionEvents {
  uint64_t badPdus = 0, resets = 0, serialQueries = 0, cacheResets = 0, errorReports = 0;
  std::string lastError;  // why the session ended, for the log
};

class SessionCore {
 public:
  SessionCore(const Published& data, Intervals iv, uint8_t maxVersion = MAX_VERSION)
      : data_(data), iv_(iv), maxVersion_(maxVersion) {}

  // Answers every whole PDU at the front of `buf`; *consumed is what was used. False when the
  // session must end (a fatal error, after its report, or a failed write).
  bool Feed(std::span<const uint8_t> buf, size_t* consumed, Sink& sink);
  // Sends a Serial Notify of the current serial when the router has spoken (so its version is
  // known) and has not been told of this serial yet. False on a failed write.
  bool Notify(Sink& sink);
  // The negotiated version, or -1 before the first good PDU.
  int Version() const { return version_; }
  // Bytes the next PDU needs before it can be read (for the reader's buffer).
  size_t Need() const { return need_; }
  SessionEvents& Events() { return ev_; }

 private:
  bool answer(const RouterPdu& pdu, Sink& sink);
  bool flush(Sink& sink);
  bool fullTable(const State& s, Sink& sink);
  bool diff(const State& s, const Diff& d, Sink& sink);
  // A cache response: the withdrawn prefixes, the announced ones, the end of data.
  bool respond(const State& s, std::span<const Vrp> withdraw, std::span<const Vrp> announce,
               Sink& sink);

  const Published& data_;
  Intervals iv_;
  uint8_t maxVersion_;
  int version_ = -1;
  uint32_t toldSerial_ = 0;
  bool told_ = false;
  size_t need_ = HEADER_LEN;
  std::string out_;
  SessionEvents ev_;
};

}  // namespace flx::prefix::rtr
