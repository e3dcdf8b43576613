// One sFlow datagram through the adaptor (and so the decoder), with custom and extensible
// columns present so that every conversion path runs.
#include <cstddef>
#include <cstdint>
#include <span>

#include "flow/sflow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::flow;
  static flx::runtime::Logger log(flx::runtime::Level::Off);
  static flx::metrics::Registry reg;
  static ColumnMap cols = {{"dscp", 1}, {"RETRANSMITTED_OUT_PKTS", 2}, {"INT00", 3}};
  static Sflow* a = [] {
    SflowOptions o;
    o.registry = &reg;
    o.sink = [](flx::runtime::Level, std::string_view, std::string_view) {};
    auto ext = NewExtensibleColumnSetFromJson(
        R"([{"enterprise":0,"element_id":70,"custom_column":"INT00","dimension_label":"L","metadata":{"bitfield":"0:20"}}])",
        cols, log);
    return new Sflow(log, "1:2:3", NewCustomColumn(cols), *ext, o);
  }();
  ClientFlowControl ctl;
  DecodeResult r = a->Decode(std::span<const uint8_t>(data, size), &ctl);
  return r.records.size() > 1000000 ? 1 : 0;
}
