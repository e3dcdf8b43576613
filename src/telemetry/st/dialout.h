// Dial-out telemetry receivers: the readers of a client's payload queue (dialoutPkts), which
// turn the interface counters that devices push through the proxy into interface-counter
// records on the client's stFLX, and upload an inventory of the interfaces seen every 3 hours.
//
//   NewDialoutServer(target)  "junos": JTimon (native sensors), "ios": CiscoTelemetryMDT (model-
//                             driven generic counters), "auto": Auto, which classifies payloads
//                             until one builds a receiver, hands it that payload and delegates.
//
// Each receiver runs its loop in the task that calls Run and one report task beside it. Bad
// payloads are counted (STErrors and a meter per kind) and logged once per kind; they never stop
// the loop or cost the records of the payloads around them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/listener.h"
#include "flow/columns.h"
#include "metrics/client_metrics.h"
#include "metrics/log_once.h"
#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"
#include "snmp/device_data.h"
#include "telemetry/st/formats.h"
#include "telemetry/st/records.h"

namespace flx::telemetry::st {

inline constexpr std::string_view DIALOUT_LOG_PREFIX = "[dialout] ";
inline constexpr std::string_view INVALID_TARGET_FMT =
    "Invalid dialout target: %s. supported ones: junos|ios|auto";

using InterfaceLookupFunc = std::function<runtime::Result<snmp::DeviceData>()>;

// What every receiver is built from.
struct DialoutSettings {
  client::DialoutQueue* rawChan = nullptr;               // dialoutPkts
  RecordQueue* flxChan = nullptr;                        // stFLX
  snmp::APIQueue* snmpChan = nullptr;                    // none: inventories are taken and not sent
  std::shared_ptr<const flow::CustomColumn> customCols;  // none: the client has no column set
  InterfaceLookupFunc interfaceLookupFunc;               // none: no interface list
  metrics::ClientMetrics* metrics = nullptr;
  runtime::Logger* log = nullptr;
  std::string logPrefix = std::string(DIALOUT_LOG_PREFIX);
  uint64_t sampleRate = 1;
  bool generateInterfaces = false;
  // The reports' and the list refresh's clock, and the client id and registry of the meters of
  // the conditions counted once logged.
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Duration period = std::chrono::hours(3);  // of the reports and the list refreshes
  std::string clientId;
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

class DialoutServer {
 public:
  virtual ~DialoutServer() = default;
  // Asks the receiver to stop; returns without waiting. Safe from any thread, more than once.
  virtual void Close() = 0;
  // The receiver's loop in the calling task; returns once stopped (or the queue closed and
  // drained).
  virtual void Run() = 0;
};

class JTimon;
class CiscoTelemetryMDT;
runtime::Result<std::unique_ptr<JTimon>> NewJTimon(DialoutSettings s);
runtime::Result<std::unique_ptr<CiscoTelemetryMDT>> NewCiscoTelemetryMDT(DialoutSettings s);

// The per-kind once-logged conditions of one receiver.
class OnceLogs {
 public:
  OnceLogs(const DialoutSettings& s) : s_(s) {}
  // The condition `name`, logged at `level` the first time, counted every time.
  metrics::LogOnce& Get(std::string_view name, runtime::Level level) FLX_EXCLUDES(mu_);

 private:
  const DialoutSettings& s_;
  runtime::Mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<metrics::LogOnce>>> logs_ FLX_GUARDED_BY(mu_);
};

// What the two device receivers share: columns, counter state, the inventory and its report,
// the hand-over of records, the stop signal.
class Receiver : public DialoutServer {
 public:
  Receiver(DialoutSettings s, std::string_view name);
  ~Receiver() override;

  void Close() override { stop_.request_stop(); }
  void Run() override { run(std::nullopt); }
  // Runs with `first` handled before anything on the queue (Auto's deciding payload).
  void RunWith(client::Packet first) { run(std::move(first)); }

  // One payload: decoded, its records put on the record queue (waiting while it is full).
  virtual void Handle(Bytes payload) = 0;
  // The inventory report of one tick of the report task.
  void SendReport() FLX_EXCLUDES(mux_);

  // For tests: the inventory and manufacturer the next report takes.
  snmp::InterfaceMap Inventory() FLX_EXCLUDES(mux_);
  std::string SensorName() FLX_EXCLUDES(mux_);

 protected:
  virtual void run(std::optional<client::Packet> first) = 0;
  // The report task (ticks every 3 h, the first after 45 min to 3 h) until `st`.
  void reportLoop(std::stop_token st, std::string_view line);

  // The delta of counter `c` of interface `index` against the last message: 0 the first time
  // and when the counter went back; the raw value is stored.
  uint64_t delta(uint32_t index, Counter c, uint64_t raw);
  // The record of one interface: the counter entries of `d` whose columns the set knows, the
  // four traffic fields and the protocol.
  record::Record makeRecord(uint32_t index, const CounterDeltas& d, uint64_t inPkts,
                            uint64_t inBytes, uint64_t outPkts, uint64_t outBytes,
                            uint32_t protocol);
  // Puts the records of `out_` on the record queue (one lock when there is room) and clears it.
  void flush();

  DialoutSettings s_;
  runtime::Logger& log_;
  CounterColumns cols_;
  bool haveCols_ = false;
  std::stop_source stop_;
  OnceLogs once_;
  std::vector<record::Record> out_;
  runtime::Mutex mux_;
  std::string sensorName_ FLX_GUARDED_BY(mux_);
  snmp::InterfaceMap interfaceData_ FLX_GUARDED_BY(mux_);

 private:
  struct Slot {
    uint64_t v[NUM_COUNTERS];
    uint16_t have = 0;
  };
  // The raw values of the last message per SNMP index: what the per-counter CounterSets keyed by
  // the index text hold, in one entry per interface. Never pruned.
  std::unordered_map<uint32_t, Slot> slots_;
};

// The Junos native-sensor receiver.
class JTimon final : public Receiver {
 public:
  explicit JTimon(DialoutSettings s);
  void Handle(Bytes payload) override FLX_EXCLUDES(mux_);

 private:
  friend runtime::Result<std::unique_ptr<JTimon>> NewJTimon(DialoutSettings s);
  void run(std::optional<client::Packet> first) override;
  void parsePortMonitor(bool logical) FLX_EXCLUDES(mux_);

  JunosMessage msg_;
  std::optional<std::string> sensorIP_;
};

// The IOS XR model-driven telemetry receiver (the generic interface counters model).
class CiscoTelemetryMDT final : public Receiver {
 public:
  explicit CiscoTelemetryMDT(DialoutSettings s);
  void Handle(Bytes payload) override;
  // Fetches the interface list again (the refresh ticker's work); the old list stays on error.
  void Refresh();

 private:
  friend runtime::Result<std::unique_ptr<CiscoTelemetryMDT>> NewCiscoTelemetryMDT(
      DialoutSettings s);
  void run(std::optional<client::Packet> first) override;
  void convertRow(std::string_view ifName, const Counters& raw);

  snmp::DeviceData currentData_;
  bool haveList_ = false;
  XRMessage msg_;
  // Wakes the loop for payloads, refresh ticks and the stop signal. A member, not a local of
  // the loop: a writer of the payload queue may still notify it just after the loop has left.
  runtime::Waker wake_;
};

// The receivers' constructors: they fail when the column set lacks APP_PROTOCOL ("APP_PROTOCOL
// not set") and, for IOS XR, when the interface lookup fails.
runtime::Result<std::unique_ptr<JTimon>> NewJTimon(DialoutSettings s);
runtime::Result<std::unique_ptr<CiscoTelemetryMDT>> NewCiscoTelemetryMDT(DialoutSettings s);

// Classifies payloads until one of them builds a receiver, then hands it that payload and runs
// it in the same task.
class Auto final : public DialoutServer {
 public:
  explicit Auto(DialoutSettings s);
  void Close() override FLX_EXCLUDES(mu_);
  void Run() override FLX_EXCLUDES(mu_);
  // The receiver chosen (null while undecided).
  Receiver* Chosen() const FLX_EXCLUDES(mu_);

 private:
  DialoutSettings s_;
  OnceLogs once_;
  std::stop_source stop_;
  mutable runtime::Mutex mu_;
  std::unique_ptr<Receiver> do_ FLX_GUARDED_BY(mu_);
};

// The receiver of a target: "junos", "ios" or "auto", optionally after "generateInterfaces:"
// (which turns reporting on).
runtime::Result<std::unique_ptr<DialoutServer>> NewDialoutServer(std::string_view ptype,
                                                                 DialoutSettings s);

}  // namespace flx::telemetry::st
