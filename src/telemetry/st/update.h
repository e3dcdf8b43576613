// The dial-in subscriber's side that knows no gRPC: the decoded telemetry message (STMessage),
// the structured path of an update (Path, ParsePath), the split of a message into single
// path/value updates (SplitMessage), the path shape checks, and the per-interface state that the
// updates fold into (UpdateState): ifIndex, description, speed, addresses and counter deltas,
// turned into counter records once a minute (SendAsFLX) and into an interface inventory every
// 3 hours (TakeReport). ProcessUpdates is the update task that drives it.
//
//   STMessage -> SplitMessage -> SensorUpdate (marker, then one per kv) -> update queue
//     -> ProcessUpdates: UpdateState::ProcessSingleUpdate per update,
//        60 s tick: SendAsFLX -> stFLX; 3 h tick: TakeReport -> SendInterfaceData -> snmpChan
//
// Memory is bounded by the number of interfaces (and their addresses), never by the number of
// updates: an interface's address list holds each address once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "flow/columns.h"
#include "metrics/client_metrics.h"
#include "runtime/clock.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/random.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"
#include "snmp/device_data.h"
#include "telemetry/st/records.h"
#include "telemetry/st/wire.h"

namespace flx::telemetry::st {

// One value of a telemetry key/value entry, of exactly one kind.
struct Value {
  enum Kind : uint8_t { None, Double, Int, Uint, Sint, Bool, Str, Bytes };
  Kind kind = None;
  double d = 0;
  int64_t i = 0;  // Int, Sint
  uint64_t u = 0;
  bool b = false;
  std::string s;  // Str, Bytes

  static Value OfUint(uint64_t v) { return {Uint, 0, 0, v, false, {}}; }
  static Value OfInt(int64_t v) { return {Int, 0, v, 0, false, {}}; }
  static Value OfStr(std::string v) { return {Str, 0, 0, 0, false, std::move(v)}; }
};
std::string_view KindName(Value::Kind k);

// A structured path: the elements of a path text, each with its name and its keys. Names and
// key values are views into the path's own copy of the text; key values keep their quotes.
class Path {
 public:
  static constexpr size_t MAX_ELEMS = 32, MAX_KEYS = 32, MAX_TEXT = 4096;
  struct Range {
    uint16_t off = 0, len = 0;
  };
  struct Key {
    Range name, value;
  };
  struct Elem {
    Range name;
    uint8_t firstKey = 0, keyCount = 0;
  };

  size_t Size() const { return nElems_; }
  std::string_view Name(size_t i) const { return view(elems_[i].name); }
  // The value of key `k` of element i; empty when the element has no such key.
  std::string_view KeyValue(size_t i, std::string_view k) const;
  const std::string& Text() const { return text_; }

 private:
  friend runtime::Result<Path> ParsePath(std::string text);
  std::string_view view(Range r) const { return std::string_view(text_).substr(r.off, r.len); }

  std::string text_;
  std::array<Elem, MAX_ELEMS> elems_{};
  std::array<Key, MAX_KEYS> keys_{};
  uint8_t nElems_ = 0, nKeys_ = 0;
};

// The path parser: elements split at '/' outside brackets, each a name followed by any number of
// [key=value] groups (a value may be quoted with ' or ", and then holds ']' and '/'). A leading
// '/' is optional; "" and "/" give no elements. Errors: an empty element, a group without '=' or
// ']', a name or key that is empty, text after a group, and paths over MAX_TEXT bytes,
// MAX_ELEMS elements or MAX_KEYS keys.
runtime::Result<Path> ParsePath(std::string text);

// One decoded telemetry message: what the splitter reads of it.
struct STKeyValue {
  std::string key;
  Value val;
};
struct STMessage {
  std::string systemId;
  bool syncResponse = false;
  std::vector<STKeyValue> kv;
};

// The bounds of one telemetry message from a device: its wire form (the receive loop reads no
// larger one) and its key/value entries (a message with more is refused whole before it is
// decoded). With the split handing its updates over in runs, they bound what one message can make
// the subscriber hold: the wire form, its decoded entries (their texts no longer than it) and a
// run of updates.
inline constexpr size_t MAX_ST_MESSAGE_BYTES = size_t{64} << 20;
inline constexpr size_t MAX_ST_MESSAGE_ENTRIES = 100000;

// A look at the top level of a message's wire form (OpenConfigData of proto/st/telemetry.proto)
// that decodes nothing: its key/value entries, its sync flag, or the fault of its wire form.
struct MessageScan {
  size_t entries = 0;
  bool syncResponse = false;
  WireError err = WireError::None;
};
MessageScan ScanSTMessage(Bytes wire);

// Decodes a message's wire form into `msg` (replacing what it held). A fault of the wire form or
// a text field that is not UTF-8, at any depth, refuses the whole message, as the message's
// generated parser would; unknown fields, and known ones in another wire type, are skipped; of
// the value fields of an entry the last one counts.
WireError DecodeSTMessage(Bytes wire, STMessage& msg);

// One item of the update queue: a marker (systemId set, no key) or a path and its value.
struct SensorUpdate {
  bool marker = false;
  std::string systemId;
  std::optional<Path> key;
  Value val;
};
// "path = kind:value" or "marker(system)"; the readable form of errors.
std::string Describe(const SensorUpdate& u);

using UpdateQueue = runtime::BlockingQueue<SensorUpdate>;
inline constexpr size_t UPDATE_QUEUE_LEN = 10000;

// Appends the updates of one message to `out`: a marker with its system id, then one update per
// kv entry ("__prefix__" entries set the prefix of those after them; an entry whose path does
// not parse is skipped, counted in `badPaths` and reported through `onBadPath`). A message with
// sync_response gives nothing. The entries' keys and texts are moved out of `msg`.
void SplitMessage(
    STMessage& msg, std::vector<SensorUpdate>& out,
    const std::function<void(const std::string& path, const runtime::Error&)>& onBadPath = {});

// SplitMessage handing the updates over in runs of at most `run` (the marker in the first) to
// `emit`, which takes them (the vector is cleared after each call) and returns false to stop the
// split; false when it did. So a message of many entries never exists as updates all at once.
bool SplitMessageInRuns(
    STMessage& msg, size_t run, const std::function<bool(std::vector<SensorUpdate>&)>& emit,
    const std::function<void(const std::string& path, const runtime::Error&)>& onBadPath = {});

// The path shape checks; `leaf` is the expected last element.
bool verifyStatePath(const Path& p, std::string_view leaf);
bool verifyLongStatePath(const Path& p, std::string_view leaf);
bool verifyShortStatePath(const Path& p, std::string_view leaf);  // 4 elements only
bool verifyCounter(const Path& p, std::string_view leaf);
bool verifyLongCounter(const Path& p, std::string_view leaf);
bool verifyIPPath(const Path& p, std::string_view leaf);

// The mask text of a prefix length: dotted quad in 32 bits, or an IPv6 text in 128 bits.
// Lengths above the family's width are refused (false).
bool MaskText(bool v4, uint32_t prefixLen, std::string& out);

// Why an update was refused; each kind is logged once by the update task.
enum class UpdateError : uint8_t {
  None,
  NilKey,
  EmptyPath,
  StatePath,
  ShortStatePath,
  CounterPath,
  IPPath,
  ValueKind,
  BadAddress,
  BadPrefixLength,
  Count
};

class UpdateState {
 public:
  UpdateState(runtime::Logger& log, std::string logPrefix, metrics::ClientMetrics* mets);

  // Applies one update that is not a marker. On refusal `kind` tells why.
  runtime::Error ProcessSingleUpdate(const SensorUpdate& u, UpdateError* kind = nullptr)
      FLX_EXCLUDES(mux_);

  // The record step of the 60 s tick: gauges, one record per interface that sent counters since
  // the last tick and whose ifIndex is known, then the bases advance. False when `q` is closed.
  bool SendAsFLX(RecordQueue& q, const CounterColumns& cols) FLX_EXCLUDES(mux_);

  // The inventory of the interfaces seen since the last report, with their addresses, keyed by
  // interface name; the seen set starts again empty.
  snmp::DeviceData TakeReport(const std::string& manufacturer) FLX_EXCLUDES(mux_);

  // For inspection (tests, status).
  size_t Interfaces() const FLX_EXCLUDES(mux_);
  size_t SeenInterfaces() const FLX_EXCLUDES(mux_);

 private:
  struct Addr {
    std::string address, netmask;
  };
  struct IfState {
    std::string name;
    bool hasIdx = false;
    uint32_t idx = 0;
    bool inBasis = false;
    std::array<uint64_t, ST_COUNTERS> basis{};
    uint16_t basisMask = 0;
    std::array<uint64_t, ST_COUNTERS> last{};
    uint16_t lastMask = 0;
    CounterDeltas delta;
    bool touched = false;
    std::vector<Addr> v4, v6;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using IfMap = std::unordered_map<std::string, IfState, Hash, std::equal_to<>>;
  using SeenMap = std::unordered_map<std::string, snmp::InterfaceData, Hash, std::equal_to<>>;

  IfState& ifState(std::string_view name) FLX_REQUIRES(mux_);
  snmp::InterfaceData& seen(std::string_view name) FLX_REQUIRES(mux_);
  // The steps of an update, under the lock, for the interface named in nameBuf_: a counter's
  // new value (its delta against the basis), and an address with its prefix length (an error,
  // and `why`, for an address or length that cannot be read).
  void addCounter(std::string_view leafName, int counter, uint64_t v) FLX_REQUIRES(mux_);
  runtime::Error addAddress(std::string_view rawIp, uint64_t prefixLength, UpdateError& why)
      FLX_REQUIRES(mux_);
  void populateInterfaceIPs() FLX_REQUIRES(mux_);

  runtime::Logger& log_;
  std::string logPrefix_;
  metrics::ClientMetrics* metrics_;
  // Interfaces a device names without their index, each record tick: the first of a minute,
  // then the count.
  std::unique_ptr<runtime::LimitedLog> unknownIfIndex_ =
      runtime::NewLimitedLog(log_, runtime::Level::Warn);
  mutable runtime::Mutex mux_;
  IfMap ifs_ FLX_GUARDED_BY(mux_);
  SeenMap interfaceData_ FLX_GUARDED_BY(mux_);
  // Interfaces with counters since the last record tick.
  std::vector<IfState*> touched_ FLX_GUARDED_BY(mux_);
  int64_t updatedIfIdx_ FLX_GUARDED_BY(mux_) = 0;
  size_t inBasis_ FLX_GUARDED_BY(mux_) = 0;
  std::string nameBuf_;  // the updating thread's own
};

// The update task's timing: the record period and the report ticker's period and window.
struct UpdateTiming {
  runtime::Duration recordPeriod = std::chrono::seconds(60);
  runtime::Duration reportPeriod = std::chrono::hours(3);
  uint32_t reportWindowStart = 6, reportWindowEnd = 12;
};

struct UpdateTaskArgs {
  UpdateQueue* updates = nullptr;
  RecordQueue* records = nullptr;     // stFLX
  snmp::APIQueue* uploads = nullptr;  // snmpChan
  const flow::CustomColumn* customCols = nullptr;
  metrics::ClientMetrics* metrics = nullptr;
  runtime::Logger* log = nullptr;
  std::string logPrefix = "[ST] ";
  bool generateInterfaces = false;
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Random* rng = &runtime::ProcessRandom();
  UpdateTiming timing;
};

// The update task: runs until the update queue is closed and drained or `st` is stopped.
void ProcessUpdates(const UpdateTaskArgs& a, std::stop_token st);

}  // namespace flx::telemetry::st
