// Dial-out telemetry from payload to records: each receiver's Handle on messages of 10
// interfaces whose counters rise between messages (decoding, the twelve deltas, the records on
// the record queue, and for Junos the inventory). items/s are interface rows per CPU-second.
#include <benchmark/benchmark.h>

#include <vector>

#include "telemetry/dialout_support.h"
#include "telemetry/st/dialout.h"

using namespace flx::telemetry::st;
namespace t = flx::telemetry::st::test;

namespace {

constexpr size_t IFCS = 10;
constexpr size_t MESSAGES = 64;  // distinct messages, cycled with rising counters

struct Rig {
  flx::metrics::Registry reg;
  std::shared_ptr<flx::metrics::ClientMetrics> met =
      flx::metrics::NewClientMetrics("1:bench:2", &reg);
  flx::runtime::Logger log{flx::runtime::Level::Info};
  flx::client::DialoutQueue raw{16};
  RecordQueue flx{1u << 16};
  std::vector<flx::record::Record> taken;

  DialoutSettings Settings() {
    DialoutSettings s;
    s.rawChan = &raw;
    s.flxChan = &flx;
    s.customCols = flx::flow::NewCustomColumn(t::DialoutColumns());
    s.interfaceLookupFunc = []() -> flx::runtime::Result<flx::snmp::DeviceData> {
      flx::snmp::DeviceData d;
      d.InterfaceData.emplace();
      for (size_t i = 0; i < IFCS; i++) {
        d.SetInterfaceName("GigabitEthernet0/0/0/" + std::to_string(i), uint32_t(100 + i));
      }
      return d;
    };
    s.metrics = met.get();
    s.log = &log;
    s.clientId = "1:bench:2";
    s.registry = &reg;
    return s;
  }
  void Drain() {
    flx.TryPopMany(taken, flx.Capacity());
    taken.clear();
  }
};

template <typename Make>
std::vector<std::string> messages(Make make) {
  std::vector<std::string> out;
  for (size_t m = 0; m < MESSAGES; m++) out.push_back(make(m));
  return out;
}

Counters counters(size_t m, size_t i) {
  Counters c = t::Ramp(1000000 + m * 12345 + i);
  return c;
}

template <typename R>
void run(benchmark::State& state, R& r, Rig& rig, const std::vector<std::string>& msgs) {
  size_t k = 0;
  for (auto _ : state) {
    const std::string& p = msgs[k++ % msgs.size()];
    r.Handle(Bytes(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    rig.Drain();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * IFCS));
  state.counters["STErrors"] = double(rig.met->STErrors->Count());
}

void BM_JunosPort(benchmark::State& state) {
  Rig rig;
  auto j = std::move(NewJTimon(rig.Settings()).value());
  auto msgs = messages([](size_t m) {
    std::vector<t::PortIfc> ifcs;
    for (size_t i = 0; i < IFCS; i++) {
      ifcs.push_back({"xe-0/0/" + std::to_string(i), uint32_t(500 + i), counters(m, i),
                      "uplink " + std::to_string(i), 10000});
    }
    return t::JunosPort("10.1.1.1", ifcs);
  });
  run(state, *j, rig, msgs);
}
BENCHMARK(BM_JunosPort);

void BM_JunosLogical(benchmark::State& state) {
  Rig rig;
  auto j = std::move(NewJTimon(rig.Settings()).value());
  auto msgs = messages([](size_t m) {
    std::vector<t::LogicalIfc> ifcs;
    for (size_t i = 0; i < IFCS; i++) {
      uint64_t b = 1000000 + m * 1000 + i;
      ifcs.push_back({"xe-0/0/" + std::to_string(i) + ".0", uint32_t(600 + i), b * 3, b * 900,
                      b * 2, b / 2, b * 3, b * 800, b * 2, b / 2});
    }
    return t::JunosLogical("10.1.1.1", ifcs);
  });
  run(state, *j, rig, msgs);
}
BENCHMARK(BM_JunosLogical);

void BM_CiscoGeneric(benchmark::State& state) {
  Rig rig;
  auto c = std::move(NewCiscoTelemetryMDT(rig.Settings()).value());
  auto msgs = messages([](size_t m) {
    std::vector<t::XRIfc> ifcs;
    for (size_t i = 0; i < IFCS; i++) {
      ifcs.push_back({"GigabitEthernet0/0/0/" + std::to_string(i), counters(m, i)});
    }
    return t::XRGeneric(ifcs);
  });
  run(state, *c, rig, msgs);
}
BENCHMARK(BM_CiscoGeneric);

void BM_Classify(benchmark::State& state) {
  std::vector<std::string> msgs = {t::JunosPort("10.1.1.1", {{"xe-0/0/0", 5, counters(0, 0)}}),
                                   t::XRGeneric({{"Gi0/0/0/0", counters(0, 0)}}),
                                   std::string(200, char(0xff))};
  size_t k = 0;
  for (auto _ : state) {
    const std::string& p = msgs[k++ % msgs.size()];
    benchmark::DoNotOptimize(Classify(Bytes(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Classify);

}  // namespace
