// A captured log and a private registry for the adaptor tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "flow/adaptor_log.h"
#include "metrics/registry.h"
#include "runtime/logger.h"

namespace flx::flow::testutil {

struct Captured {
  std::vector<std::pair<runtime::Level, std::string>> lines;
  LineSink Sink() {
    return [this](runtime::Level l, std::string_view, std::string_view t) {
      lines.emplace_back(l, std::string(t));
    };
  }
  bool Has(std::string_view part) const {
    for (const auto& [l, t] : lines)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

inline int64_t MeterCount(metrics::Registry& r, const std::string& name) {
  auto m = r.FindMeter(name);
  return m ? m->Count() : 0;
}

}  // namespace flx::flow::testutil
