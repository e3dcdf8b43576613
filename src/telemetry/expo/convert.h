// Metric families to flow records: the dispatch by family name and its three builders.
//
//   "UDR"              -> processUDR without a mapping: one record per metric, fields and custom
//                         columns from the labels (untyped families only)
//   a subtype key      -> processUDR with that subtype's label keys (columns.h)
//   "SNMP"             -> processSNMP: one interface-counter record per port (counters only)
//   anything else      -> processDefault: one generic metric record per metric
//
// A label value that does not fit its column's kind (an address that does not parse, a number
// that does not parse or is out of the column's range, a text over MAX_TEXT_COLUMN bytes) leaves
// that column or field unset and is counted once per kind; it never costs the record. A family
// of a type its builder does not take is counted and logged once per builder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flow/columns.h"
#include "metrics/log_once.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "telemetry/expo/columns.h"
#include "telemetry/expo/family.h"

namespace flx::telemetry::expo {

inline constexpr size_t MAX_TEXT_COLUMN = 1024;

struct ConverterArgs {
  const flow::CustomColumn* customCols = nullptr;  // none: no ids looked up
  uint64_t sampleRate = 1;
  std::string clientId;
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

class Converter {
 public:
  // Where records go; false when the queue was closed (the family is given up).
  using Emit = std::function<bool(record::Record)>;

  // Fails with "APP_PROTOCOL not set" when the dictionary lacks that column.
  static runtime::Result<std::unique_ptr<Converter>> New(const ConverterArgs& a,
                                                         runtime::Logger& log);

  void Dispatch(const MetricFamily& fam, const Emit& emit);
  void processUDR(const MetricFamily& fam, const ColumnMapping* mapping, const Emit& emit);
  void processSNMP(const MetricFamily& fam, const Emit& emit);
  void processDefault(const MetricFamily& fam, const Emit& emit);

  uint32_t TidAppProto() const { return tidAppProto_; }
  const std::map<std::string, uint32_t, std::less<>>& Tids() const { return tids_; }

 private:
  Converter(const ConverterArgs& a, runtime::Logger& log);

  // The values of one record, one list per kind; a later value of a column replaces an earlier.
  struct Values {
    std::vector<std::pair<uint32_t, uint32_t>> u32;
    std::vector<std::pair<uint32_t, uint64_t>> u64;
    std::vector<std::pair<uint32_t, std::string_view>> text;
    std::vector<std::pair<uint32_t, std::array<uint8_t, 17>>> addr;
    void Clear() { u32.clear(), u64.clear(), text.clear(), addr.clear(); }
  };
  enum class Order { UDR, Default };
  void writeCustoms(record::Record& rec, Order order);
  bool tid(std::string_view field, uint32_t& id) const;

  runtime::Logger& log_;
  bool haveDict_ = false;
  uint32_t tidAppProto_ = 0;
  std::map<std::string, uint32_t, std::less<>> tids_;
  std::map<std::string, uint32_t, std::less<>> customCols_;
  uint64_t sampleRate_;
  Values vals_;
  std::string colName_;
  std::shared_ptr<metrics::LogOnce> udrType_, snmpType_, snmpNoPort_, badAddr_, badNumber_,
      longText_;
};

}  // namespace flx::telemetry::expo
