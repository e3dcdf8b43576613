// The update splitter and the update processing on decoded telemetry messages: whatever the
// keys, prefixes and values, the split ends, every path element lies inside its path's text,
// and the processing refuses or applies each update without failing; records and inventories
// can be built from whatever state results.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "telemetry/st/update.h"

using namespace flx::telemetry::st;

namespace {
const char* const WORDS[] = {"/interfaces",
                             "/interface[name='xe-0/0/1']",
                             "/subinterfaces",
                             "/subinterface[index='0']",
                             "/state",
                             "/counters",
                             "/in-octets",
                             "/ifindex",
                             "/description",
                             "/high-speed",
                             "/ipv4",
                             "/ipv6",
                             "/addresses",
                             "/address[ip='10.0.0.1']",
                             "/address[ip='::1']",
                             "/prefix-length",
                             "/in-errors",
                             "[",
                             "]",
                             "'",
                             "=",
                             "/"};

std::string key(FuzzedDataProvider& in) {
  std::string k;
  const int parts = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < parts; i++) {
    if (in.ConsumeBool()) {
      k += WORDS[in.ConsumeIntegralInRange<size_t>(0, std::size(WORDS) - 1)];
    } else {
      k += in.ConsumeRandomLengthString(24);
    }
  }
  return k;
}

Value value(FuzzedDataProvider& in) {
  Value v;
  v.kind = Value::Kind(in.ConsumeIntegralInRange(0, 7));
  v.d = in.ConsumeFloatingPoint<double>();
  v.i = in.ConsumeIntegral<int64_t>();
  v.u = in.ConsumeIntegral<uint64_t>();
  v.b = in.ConsumeBool();
  if (v.kind == Value::Str || v.kind == Value::Bytes) v.s = in.ConsumeRandomLengthString(32);
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static flx::runtime::Logger log(flx::runtime::Level::Off);
  static auto cols =
      flx::flow::NewCustomColumn({{"APP_PROTOCOL", 1}, {"INT64_00", 2}, {"INT00", 3}});
  FuzzedDataProvider in(data, size);
  UpdateState state(log, "[ST] ", nullptr);
  RecordQueue q(100000);
  std::vector<SensorUpdate> out;
  while (in.remaining_bytes() > 0) {
    STMessage m;
    m.systemId = in.ConsumeRandomLengthString(16);
    m.syncResponse = in.ConsumeIntegralInRange(0, 15) == 0;
    const int n = in.ConsumeIntegralInRange(0, 16);
    for (int i = 0; i < n; i++) {
      STKeyValue kv;
      kv.key = in.ConsumeIntegralInRange(0, 7) == 0 ? std::string("__prefix__") : key(in);
      kv.val = value(in);
      m.kv.push_back(std::move(kv));
    }
    out.clear();
    SplitMessage(m, out);
    for (const SensorUpdate& u : out) {
      if (u.key) {
        const Path& p = *u.key;
        const char* b = p.Text().data();
        const char* e = b + p.Text().size();
        for (size_t i = 0; i < p.Size(); i++) {
          std::string_view name = p.Name(i);
          if (name.empty() || name.data() < b || name.data() + name.size() > e) __builtin_trap();
        }
      }
      if (!u.marker) state.ProcessSingleUpdate(u).Ignore();  // a refused update is an answer too
    }
    if (in.ConsumeBool()) state.SendAsFLX(q, CounterColumns::Lookup(cols.get()));
    while (q.TryPop()) {
    }
  }
  (void)state.TakeReport("fuzz");
  return 0;
}
