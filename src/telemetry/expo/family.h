// One metric family as both body parsers deliver it and the family queue carries it. Texts are
// not copied: names and label texts are offsets into the body the family came from, which the
// family keeps alive (a body's families share it). Labels of all metrics sit in one flat list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/queue.h"

namespace flx::telemetry::expo {

// Family type numbers as the wire carries them.
enum MetricType : int32_t {
  COUNTER = 0,
  GAUGE = 1,
  SUMMARY = 2,
  UNTYPED = 3,
  HISTOGRAM = 4,
  GAUGE_HISTOGRAM = 5,
};
std::string_view MetricTypeName(int32_t t);

struct TextRef {
  uint32_t off = 0, len = 0;
};

struct Label {
  TextRef name, value;
};

struct Metric {
  double counter = 0, gauge = 0, untyped = 0;
  // Summary and histogram: only shown in debug lines.
  uint64_t sampleCount = 0;
  double sampleSum = 0;
  int64_t timestampMs = 0;  // 0 when absent
  uint32_t labelBegin = 0, labelCount = 0;
  bool isSummary = false, isHistogram = false;
};

struct MetricFamily {
  std::shared_ptr<const std::string> body;
  TextRef name;
  int32_t type = COUNTER;  // absent reads as counter
  std::vector<Metric> metric;
  std::vector<Label> labels;

  std::string_view Text(TextRef r) const { return std::string_view(*body).substr(r.off, r.len); }
  std::string_view Name() const { return Text(name); }
  const Label* LabelsOf(const Metric& m) const { return labels.data() + m.labelBegin; }
};

using FamilyPtr = std::unique_ptr<MetricFamily>;
inline constexpr size_t FAMILY_QUEUE_LEN = 10000;
using FamilyQueue = runtime::BlockingQueue<FamilyPtr>;

}  // namespace flx::telemetry::expo
