// The SNMP polling of one device and the one-shot device check.
//
//   StartSNMPPolls  checks the settings, then on tasks of its own: opens the counter and the
//                   interface session, runs one counter poll whose raw counters are uploaded,
//                   then the interface loop (at once, then every 3 h, 6 h at the low rate) and
//                   the counter loop (every 5 minutes on the wall clock plus a fixed offset
//                   below 15 s; none at the low rate).
//   CheckSNMP       one session, one interface poll, its upload body logged; nothing uploaded.
//
// The sessions are opened on the polling task, not on the caller's: a device that does not
// answer (up to eleven minutes of connect tries per session) never holds up the client's start
// or its flow path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "flow/columns.h"
#include "metrics/client_metrics.h"
#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/random.h"
#include "snmp/counter_poll.h"
#include "snmp/device_data.h"
#include "snmp/interface_poll.h"
#include "snmp/session.h"
#include "snmp/tracker.h"
#include "snmp/uploader.h"

namespace flx::snmp {

inline constexpr runtime::Duration INTERFACE_CHECK_DURATION = std::chrono::hours(3);
inline constexpr runtime::Duration INTERFACE_CHECK_DURATION_LOW = std::chrono::hours(6);
inline constexpr uint32_t CHECK_JITTER_WIN_START = 25;
inline constexpr uint32_t CHECK_JITTER_WIN_END = 100;
inline constexpr runtime::Duration counterAlignment = std::chrono::minutes(5);
inline constexpr runtime::Duration jitterWindow = std::chrono::seconds(15);

using RecordQueue = runtime::BlockingQueue<record::Record>;

// The settings of the polling, as the client's constructor passes them.
struct PollSettings {
  std::string snmpAddr;  // -snmp: accepted, not used
  bool snmpLow = false;
  std::string tagUrl;
  std::string snmpCommunity;
  std::string snmpV3;  // V3SNMPConfig as JSON; "" or "{}" for none
  std::string snmpIP;
  int64_t maxInterfaceCount = 750;
  int64_t maxInterfaceCountCycle = 500;
  // FLX_SNMP_TIMEOUT and FLX_SNMP_RETRY as the entry read them (absent when unset).
  std::optional<std::string> timeoutEnv, retryEnv;
};

// Hands the records of each counter poll of the loop (interface records, then device-metric
// records) to a publisher, with the time the poll started.
using CounterPollHealth =
    std::function<void(const std::vector<record::Record>&, runtime::TimePoint)>;

// What the client offers the polling.
struct PollHost {
  runtime::Logger* log = nullptr;
  int64_t companyId = 0;
  uint32_t deviceId = 0;
  metrics::ClientMetrics* metrics = nullptr;
  uint64_t sampleRateMetric = 1;
  std::shared_ptr<const flow::CustomColumn> columns;
  RecordQueue* records = nullptr;  // snmpFLX
  APIQueue* uploads = nullptr;     // snmpChan
  UploadEnv upload;                // API credentials and proxy of the interface download
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Random* rng = &runtime::ProcessRandom();
  Tuning tuning;                     // the defaults; FLX_SNMP_* replace timeout and retries
  SessionOpener open;                // null: net-snmp
  std::function<void()> loadCidrs;   // reload of the interface lookup tables (in-house role)
  InterfacePollSubmitter submitter;  // in-house role's Kafka publisher
  CounterPollHealth health;          // in-house role's device-health publisher
  uint16_t port = 161;               // the device's SNMP port
};

// The running polls of one device; Close (or the destructor) stops and joins them.
class SnmpPoller {
 public:
  ~SnmpPoller();
  void Close();
  // True once the start-up counter poll is over (SnmpSeen is 1).
  bool Started() const { return started_.load(); }

 private:
  friend runtime::Result<std::unique_ptr<SnmpPoller>> StartSNMPPolls(PollHost, const PollSettings&);
  SnmpPoller() = default;
  void run(std::stop_token st);
  void interfaceLoop(std::stop_token st);
  void counterLoop(std::stop_token st);
  void interfacePoll();
  Env envFor(std::stop_token st);

  PollHost host_;
  PollSettings settings_;
  std::optional<V3SNMPConfig> v3_;
  std::unique_ptr<Session> counterSession_, interfaceSession_;
  std::unique_ptr<InterfaceTracker> tracker_;
  CounterBaseline baseline_;
  InterfacePollState state_;
  std::atomic<bool> started_{false};
  std::jthread startup_, interfaceT_, counterT_;
};

// Starts the polling; an error (and no polling) for a missing tag URL or v3 settings that do not
// parse. Failures to open the sessions are logged ("SNMP disabled: %v") by the polling task.
runtime::Result<std::unique_ptr<SnmpPoller>> StartSNMPPolls(PollHost host, const PollSettings& s);

// The device check of the flow type snmp_check and of -test_snmp.
runtime::Error CheckSNMP(PollHost host, const PollSettings& s);

// Applies FLX_SNMP_TIMEOUT and FLX_SNMP_RETRY (whole numbers) to the tuning, with their lines.
void ApplySnmpEnvironment(const PollSettings& s, Tuning& t, runtime::Logger& log);

}  // namespace flx::snmp
