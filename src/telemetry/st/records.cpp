#include "telemetry/st/records.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/format.h"

namespace flx::telemetry::st {

const std::array<AppCol, ST_COUNTERS> ST_APP_COLS = {{
    {"in-octets", "INT64_00", false},
    {"in-unicast-pkts", "INT64_01", false},
    {"out-octets", "INT64_02", false},
    {"out-unicast-pkts", "INT64_03", false},
    {"in-errors", "INT00", true},
    {"out-errors", "INT01", true},
    {"in-discards", "INT64_04", false},
    {"out-discards", "INT64_05", false},
    {"out-multicast-pkts", "INT64_06", false},
    {"out-broadcast-pkts", "INT64_07", false},
    {"in-multicast-pkts", "INT64_08", false},
    {"in-broadcast-pkts", "INT64_09", false},
}};

int CounterIndex(std::string_view counter) {
  for (size_t i = 0; i < ST_APP_COLS.size(); i++) {
    if (ST_APP_COLS[i].counter == counter) return int(i);
  }
  return -1;
}

CounterColumns CounterColumns::Lookup(const flow::CustomColumn* cols) {
  CounterColumns c;
  if (!cols) return c;
  c.appProtocol = cols->LookupColumn("APP_PROTOCOL").first;
  for (size_t i = 0; i < ST_APP_COLS.size(); i++) {
    auto [id, ok] = cols->LookupColumn(ST_APP_COLS[i].column);
    c.ids[i] = id;
    c.known[i] = ok;
  }
  return c;
}

namespace {
constexpr uint32_t RECORD_WORDS = record::FLX_DATA_WORDS + record::FLX_POINTERS;
constexpr uint32_t CUSTOM_WORDS = record::CUSTOM_DATA_WORDS + record::CUSTOM_POINTERS;
}  // namespace

record::Record CounterRecord(const CounterColumns& cols, uint32_t ifIndex, const CounterDeltas& d) {
  uint32_t n = 1;
  for (size_t i = 0; i < ST_COUNTERS; i++) n += (d.Has(i) && cols.known[i]) ? 1 : 0;
  // Root pointer, record, list tag and the entries: building never grows the segment.
  auto msg = std::make_shared<record::Message>(RECORD_WORDS + 2 + CUSTOM_WORDS * n);
  record::FLX r = record::NewFLX(msg->First());
  record::Custom_List list = record::NewCustomList(msg->First(), n);
  uint32_t k = 0;
  record::Custom app = list.At(k++);
  app.SetId(cols.appProtocol);
  app.Value().SetUint32Val(ST_APP_PROTOCOL);
  for (size_t i = 0; i < ST_COUNTERS; i++) {
    if (!d.Has(i) || !cols.known[i]) continue;
    record::Custom c = list.At(k++);
    c.SetId(cols.ids[i]);
    if (ST_APP_COLS[i].u32) {
      c.Value().SetUint32Val(uint32_t(d.value[i]));
    } else {
      c.Value().SetUint64Val(d.value[i]);
    }
  }
  r.SetCustom(list);
  r.SetSampleRate(1);
  r.SetSampleAdj(true);
  r.SetProtocol(ST_RECORD_PROTOCOL);
  r.SetInputPort(ifIndex);
  r.SetOutputPort(ifIndex);
  return record::Record(std::move(msg), r);
}

std::string DescribeCustoms(const record::FLX& rec) {
  std::vector<std::pair<uint32_t, uint64_t>> v;
  record::Custom_List list = rec.Custom();
  for (uint32_t i = 0; i < list.Len(); i++) {
    record::Custom c = list.At(i);
    record::CustomValue cv = c.Value();
    const uint64_t x =
        cv.Which() == record::CustomValue_Which::UINT32_VAL ? cv.Uint32Val() : cv.Uint64Val();
    v.emplace_back(c.Id(), x);
  }
  std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out = "map[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ' ';
    out += std::to_string(v[i].first);
    out += ':';
    out += std::to_string(v[i].second);
  }
  out += ']';
  return out;
}

bool SendCounterRecord(RecordQueue& q, const CounterColumns& cols, std::string_view ifName,
                       uint32_t ifIndex, const CounterDeltas& d, runtime::Logger& log,
                       std::string_view logPrefix) {
  record::Record rec = CounterRecord(cols, ifIndex, d);
  if (log.GetLevel() >= runtime::Level::Debug) {
    log.Debugf(logPrefix, "Sending ST flow: %s: %v", ifName, DescribeCustoms(rec));
  }
  return q.Push(std::move(rec));
}

}  // namespace flx::telemetry::st
