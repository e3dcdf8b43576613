// The syslog adaptor and its grok step on arbitrary texts: never fails, one record per non-empty
// text, and no text stalls the matcher (the fuzzer's time-out catches a stall).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "flow/syslog_adaptor.h"

using namespace flx;

namespace {

flow::ColumnMap columns() {
  flow::ColumnMap m;
  for (int i = 0; i < 6; i++) {
    m["STR0" + std::to_string(i)] = 100 + i;
    m["INT0" + std::to_string(i)] = 200 + i;
  }
  m["INT64_00"] = 300;
  return m;
}

flow::Syslog& adaptor() {
  static runtime::Logger log(runtime::Level::Off);
  static metrics::Registry registry;
  static flow::Syslog* s = [] {
    auto* a = new flow::Syslog(log, "1:fuzz:1", flow::NewCustomColumn(columns()), {&registry, {}});
    // The patterns are fixed and known good: nothing to do with an error.
    a->setGrok(std::map<std::string, std::string>{{"ACT", "(?:allow|deny)"}},
               std::vector<std::string>{
                   "%{ACT:action} %{IP:localip}:%{INT:lport} -> %{IP:clientip} "
                   "bytes=%{NOTSPACE:bytes} pkts=%{INT:packets:int}",
                   "%{SYSLOGTIMESTAMP:ts} %{SYSLOGHOST:host} %{SYSLOGPROG}: %{GREEDYDATA:m}",
                   "^(%{WORD}\\s?)+x$"},
               false)
        .Ignore();
    return a;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flow::ClientFlowControl ctl;
  auto res = adaptor().Decode(std::span<const uint8_t>(data, size), &ctl);
  if (!res.ok) __builtin_trap();
  if (res.records.size() != (size > 0 ? 1u : 0u)) __builtin_trap();
  for (const auto& r : res.records) {
    if (r.Custom().Len() > 6 && r.Custom().Len() != 4) __builtin_trap();
  }
  return 0;
}
