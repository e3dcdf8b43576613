// The flow unifier's copy and key on records read from outside bytes (a batch as the packer's
// records come from the decoders): every record's key, hash and text key, and its copy, which
// must be a Big record with SampleAdj clear and, while the message's copy budget lasts, the same
// key (ports above 32767 as 65535) and text key and as many custom columns; then
// the records through a window of two keys (merges of every custom-column kind by the device's
// dictionary and extensible columns, refusals, protocol 20 and 30 records), which must write at
// most two merged records and the protocol 30 copies.
//
// The first byte picks the packed or the framed form and whether the window runs; the window's
// task is made per input and joined before the input ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "flow/columns.h"
#include "lsan_thread_start.h"
#include "record/batch.h"
#include "runtime/logger.h"
#include "unify/unify.h"

using namespace flx;

namespace {

constexpr size_t MAX_RECORDS = 64;
constexpr int64_t KEEP = 2;

struct Setup {
  runtime::Logger log{runtime::Level::Off};
  std::shared_ptr<const flow::CustomColumn> columns;
  std::shared_ptr<const flow::ExtensibleColumnSet> extensible;
  unify::Copier copier;

  Setup() {
    // Small ids (1 to 9) so that the fuzzer's columns meet them: sums, averages, a plain
    // column, and extensible sum and gauge columns.
    flow::ColumnMap m = {{"RETRANSMITTED_IN_PKTS", 1},
                         {"ZERO_WINDOWS", 2},
                         {"FRAGMENTS", 3},
                         {"CLIENT_NW_LATENCY_MS", 4},
                         {"RECEIVE_WINDOW", 5},
                         {"PLAIN_COL", 6},
                         {"EXT_SUM32", 7},
                         {"EXT_SUM64", 8},
                         {"EXT_GAUGE", 9}};
    columns = flow::NewCustomColumn(m);
    std::vector<flow::ExtensibleColumn> ext;
    const auto add = [&](const char* name, uint16_t field, const char* metric) {
      flow::ExtensibleColumn c;
      c.Label = name;
      c.ColumnName = name;
      c.Enterprise = 9;
      c.Field = field;
      c.MetricType = metric;
      ext.push_back(c);
    };
    add("EXT_SUM32", 1, "sum");
    add("EXT_SUM64", 2, "sum");
    add("EXT_GAUGE", 3, "gauge");
    flow::ColumnMap em = {{"EXT_SUM32", 7}, {"EXT_SUM64", 8}, {"EXT_GAUGE", 9}};
    extensible = flow::NewExtensibleColumnSet(ext, em, log);
  }
};

Setup& setup() {
  static Setup* s = new Setup;
  return *s;
}

uint32_t keptPort(uint32_t p) { return p > unify::MAX_KEPT_PORT ? 65535 : p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool packed = data[0] & 1, window = data[0] & 2;
  auto b = record::ReadBatch({data + 1, size - 1}, packed);
  if (!b.ok()) return 0;
  Setup& s = setup();
  const record::FLX_List list = b->Records();
  std::vector<record::FLX> recs;
  for (uint32_t i = 0; i < list.Len() && recs.size() < MAX_RECORDS; i++) recs.push_back(list.At(i));

  for (const record::FLX& r : recs) {
    const unify::FlowKey k = unify::getKey(r);
    if (!(k == unify::getKey(r)) || unify::HashKey(k) != unify::HashKey(unify::getKey(r))) abort();
    if (k.srcPort != keptPort(r.L4SrcPort()) || k.dstPort != keptPort(r.L4DstPort())) abort();
    const std::string text = unify::splitToString(r);
    (void)unify::AddrText(r.Ipv6SrcAddr());
    record::Record copy = s.copier.copyForUnification(r);
    if (!copy.IsValid()) continue;  // memory exhausted: the unifier drops the record
    if (!copy.Big() || copy.SampleAdj()) abort();
    // A message read from outside may be copied out of only so far (its copy budget, a bound
    // on forged messages whose pointers share one large object); past it the copy's pointers are
    // cut. Within it the copy keeps the record's key and every column.
    const record::Message* m = r.Seg() ? r.Seg()->message() : nullptr;
    if (m && m->copyBudget < 0) continue;
    if (!(unify::getKey(copy) == k) || unify::splitToString(copy) != text) abort();
    if (copy.Custom().Len() != r.Custom().Len()) abort();
  }

  if (!window) return 0;
  size_t written = 0, nonRateLimited = 0;
  for (const record::FLX& r : recs) nonRateLimited += r.Protocol() == unify::PROTO_NON_RATE_LIMITED;
  auto u = unify::NewUnify(KEEP, s.columns, s.extensible, s.log,
                           [&](std::span<record::Record> col, double, bool isFull) {
                             if (isFull) abort();
                             written += col.size();
                             for (const record::Record& r : col) (void)unify::getKey(r);
                           });
  for (const record::FLX& r : recs) u->Add(r);
  u->Discard(data[0] >> 2, 256);
  u->Close();
  u->Wait();
  if (written > size_t(KEEP) + nonRateLimited) abort();
  return 0;
}
