// The IPFIX and NetFlow v9 adaptor on arbitrary datagrams: the input is split into several
// datagrams at each 2-byte length prefix, all through one adaptor (templates of one datagram
// serve the next), with and without template-only mode.
#include <cstddef>
#include <cstdint>
#include <span>

#include "flow/ipfix_adaptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static flx::runtime::Logger log(flx::runtime::Level::Off);
  static flx::metrics::Registry reg;
  static auto cc = flx::flow::NewCustomColumn(
      {{"dscp", 1}, {"DST_SR_SIDPATH", 2}, {"FRAGMENTS", 3}, {"APPL_LATENCY_MS", 4}});
  static auto ec = [] {
    std::vector<flx::flow::ExtensibleColumn> cols;
    auto add = [&](uint32_t e, uint16_t f, const char* n, uint32_t id, bool bits) {
      flx::flow::ExtensibleColumn c;
      c.Enterprise = e;
      c.Field = f;
      c.ColumnName = n;
      c.Label = n;
      c.ColumnId = id;
      c.Bitfield = bits;
      c.Low = 3;
      c.High = 20;
      cols.push_back(c);
    };
    add(0, 96, "app", 10, false);
    add(9, 12232, "cat", 11, false);
    add(0, 231, "init", 12, false);
    add(0, 33000, "acl", 13, true);
    add(0, 82, "ifname", 14, false);
    flx::flow::ColumnMap m;
    for (const auto& c : cols) m[c.ColumnName] = c.ColumnId;
    return flx::flow::NewExtensibleColumnSet(cols, m, log);
  }();
  // One adaptor, built once; Reset makes every input start from a new adaptor's state, so runs
  // stay reproducible.
  static flx::flow::IPFix a(log, "1:fuzz:1", cc, ec, flx::flow::IPFixOptions{&reg, nullptr});
  a.Reset();
  flx::flow::ClientFlowControl ctl;
  std::span<const uint8_t> in(data, size);
  for (int i = 0; i < 16 && in.size() >= 2; i++) {
    ctl.TemplateOnly = (in[0] & 0x80) != 0;
    size_t n = (size_t(in[0] & 0x7F) << 8 | in[1]);
    in = in.subspan(2);
    if (n > in.size()) n = in.size();
    auto res = a.Decode(in.first(n), &ctl);
    if (!res.ok && !res.records.empty()) __builtin_trap();
    for (const auto& r : res.records) {
      for (uint32_t k = 0; k < r.Custom().Len(); k++) {
        if (r.Custom().At(k).Id() == 0) __builtin_trap();
      }
    }
    in = in.subspan(n);
  }
  return 0;
}
