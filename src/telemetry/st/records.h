// Interface counters of streaming telemetry as flow records: the counter-to-column table
// (ST_APP_COLS), the column ids of one device's column set (CounterColumns), one interface's
// deltas of one interval (CounterDeltas), and the record built from them (CounterRecord,
// SendCounterRecord). Shared by the dial-in subscriber and the dial-out receivers.
//
// The record: protocol 30, sample rate 1, sampleAdj, input and output port the ifIndex, and the
// custom entries APP_PROTOCOL = 6 (uint32, under id 0 when the set lacks the column) plus one
// entry per counter that has a delta and whose column the set knows ("in-errors" and
// "out-errors" as uint32, their low 32 bits; the others as uint64). Nothing else is set.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "flow/columns.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/queue.h"

namespace flx::telemetry::st {

inline constexpr size_t ST_COUNTERS = 12;
inline constexpr uint32_t ST_RECORD_PROTOCOL = 30;
inline constexpr uint32_t ST_APP_PROTOCOL = 6;

struct AppCol {
  std::string_view counter;  // the telemetry leaf name
  std::string_view column;   // the generic custom column
  bool u32;                  // written as uint32 (its low 32 bits), else uint64
};

// In this order; a counter's index in the table is its index in CounterColumns and
// CounterDeltas.
extern const std::array<AppCol, ST_COUNTERS> ST_APP_COLS;

// The index in ST_APP_COLS of a counter name; -1 when the name is not one of the table.
int CounterIndex(std::string_view counter);

// The ids of the table's columns and of APP_PROTOCOL in one column set; looked up once.
struct CounterColumns {
  uint32_t appProtocol = 0;  // 0 when the set lacks APP_PROTOCOL (the entry is still written)
  std::array<uint32_t, ST_COUNTERS> ids{};
  std::array<bool, ST_COUNTERS> known{};  // the set has the counter's column

  // A null set knows no column.
  static CounterColumns Lookup(const flow::CustomColumn* cols);
};

// One interface's counter deltas of one interval: a value per counter of the table and which
// counters had one.
struct CounterDeltas {
  std::array<uint64_t, ST_COUNTERS> value{};
  uint16_t present = 0;  // bit i: counter i has a delta

  void Set(size_t i, uint64_t delta) {
    value[i] = delta;
    present = uint16_t(present | (1u << i));
  }
  bool Has(size_t i) const { return (present >> i) & 1u; }
  void Clear() { present = 0; }
};

using RecordQueue = runtime::BlockingQueue<record::Record>;

// The record of one interface, in a message of its own sized so that it never grows.
record::Record CounterRecord(const CounterColumns& cols, uint32_t ifIndex, const CounterDeltas& d);

// The custom entries of a record as "map[id:value ...]" by ascending id (the debug line's form).
std::string DescribeCustoms(const record::FLX& rec);

// Builds the record of one interface, logs "Sending ST flow: %s: %v" at debug level (interface
// name, the entries by column id), and puts it on `q`, waiting while the queue is full. False
// when the queue is closed.
bool SendCounterRecord(RecordQueue& q, const CounterColumns& cols, std::string_view ifName,
                       uint32_t ifIndex, const CounterDeltas& d, runtime::Logger& log,
                       std::string_view logPrefix);

}  // namespace flx::telemetry::st
