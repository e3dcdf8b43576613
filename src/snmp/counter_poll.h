// One counter poll: the twelve interface counters walked, their increase since the previous poll
// turned into one metric record per interface (application protocol 5), the vendor device
// metrics (application protocol 12) behind them, and an upload of the raw counters of the
// busiest interfaces.
//
// Deltas never come out huge by accident: a counter that goes down counts as a 32-bit wrap only
// for a Counter32 of an agent that did not restart; a Counter64 that goes down was reset (it
// cannot wrap within minutes) and gives 0; and when sysUpTime went back (the agent restarted)
// every delta of that poll is 0.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flow/columns.h"
#include "metrics/client_metrics.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "snmp/device_data.h"
#include "snmp/session.h"
#include "snmp/tracker.h"

namespace flx::snmp {

inline constexpr size_t MAX_COUNTER_INTS = 250;

// The previous raw values, owned by the counter loop; reset by replacing it with an empty one.
struct CounterBaseline {
  std::map<std::string, CounterSet> sets;  // ifIndex -> raw values
  std::optional<uint64_t> uptime;          // sysUpTime.0 at the previous poll
};

// ifIndex -> counter name -> increase since the previous poll.
using CounterDeltas = std::map<std::string, std::map<std::string, uint64_t>>;

struct CounterPollResult {
  APIRequest request;  // "counters"
  std::vector<record::Record> records;
};

struct CounterPollArgs {
  runtime::Logger* log = nullptr;
  metrics::ClientMetrics* metrics = nullptr;  // SnmpCounterTime
  uint64_t sampleRateMetric = 1;
  const flow::CustomColumn* columns = nullptr;  // none: no records
};

runtime::Result<CounterPollResult> PollSNMPCounter(const CounterPollArgs& a,
                                                   InterfaceTracker& tracker, Session& server,
                                                   CounterBaseline& baseline, Env& env);

// The increase of one counter: `value` against the previous raw value of the same type.
uint64_t CounterDelta(std::optional<uint64_t> previous, uint64_t value, Asn1 type,
                      bool agentRestarted);

// One interface-counter record per interface with at least one counter column.
std::vector<record::Record> ConvertToFLX(const CounterDeltas& deltas,
                                         const flow::CustomColumn* columns,
                                         uint64_t sampleRateMetric);

}  // namespace flx::snmp
