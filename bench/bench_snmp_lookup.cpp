// The interface tables per flow record: LookupInterface with 10 000 interfaces of 200 devices
// (the client's device one of them), next hops spread over the interfaces' subnets and host
// addresses, most exits on other devices with two to four candidate interfaces for the flow's
// next-hop ASN (a draw), some with a VRF on the input port (the filtered draw). items/s are
// records per CPU-second; the figure to keep is ns per item (the budget is 200 ns).
#include <benchmark/benchmark.h>

#include <random>

#include "snmp/interface_tables.h"

using namespace flx;

namespace {

constexpr uint32_t DEVICES = 200, PER_DEVICE = 50, OWN = 17;

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

struct Flow {
  uint32_t nexthop, asn, in, out;
};

struct Setup {
  runtime::Logger log{runtime::Level::Off};
  runtime::Random rng{1};
  snmp::InterfaceTables tables{log, nullptr, 1, OWN, nullptr, rng};
  std::vector<Flow> flows;

  Setup() {
    std::mt19937 gen(7);
    std::vector<sqlrelay::Interface> rows;
    for (uint32_t d = 1; d <= DEVICES; d++) {
      for (uint32_t s = 1; s <= PER_DEVICE; s++) {
        sqlrelay::Interface i;
        i.DeviceId = d;
        i.SNMPId = s;
        // Each interface a /24 of its own in 10/8, an alias /30 in 172.16/12.
        const uint32_t net = (10u << 24) | (d << 14) | (s << 8);
        i.Addr_ = {dotted(net | 1), "255.255.255.0"};
        i.AliasAddr = {
            {dotted((172u << 24) | (16u << 16) | (d << 8) | (s << 2) | 1), "255.255.255.252"}};
        i.ConnectivityType = 5 + 10 * (gen() % 14);
        i.NetworkBoundary = gen() % 2 ? 10 : 20;
        i.SiteId = d % 5;
        i.VrfId = s % 8 == 0 ? 100 + s % 3 : 0;
        // Each ASN of the device carried by a few of its interfaces.
        for (uint32_t k = 0; k < 3; k++) i.TopASN.push_back({64500 + (s + k) % 20, gen() % 1000});
        rows.push_back(std::move(i));
      }
    }
    tables.Publish(std::move(rows));
    for (int n = 0; n < 65536; n++) {
      const uint32_t d = uint32_t(1 + gen() % DEVICES), s = uint32_t(1 + gen() % PER_DEVICE);
      const uint32_t host = gen() % 4 == 0 ? 1 : uint32_t(2 + gen() % 250);
      flows.push_back({(10u << 24) | (d << 14) | (s << 8) | host, uint32_t(64500 + gen() % 24),
                       uint32_t(1 + gen() % PER_DEVICE), uint32_t(1 + gen() % PER_DEVICE)});
    }
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_LookupInterface(benchmark::State& state) {
  Setup& s = S();
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    const Flow& f = s.flows[i++ & 65535];
    client::InterfaceInfo r = s.tables.LookupInterface(f.nexthop, {}, f.asn, f.in, f.out);
    sum += r.snmpId + r.deviceId;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupInterface);

// The active measurements' question, and the decoder's VRF one.
void BM_LookupICForIP(benchmark::State& state) {
  Setup& s = S();
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) sum += s.tables.LookupICForIP(s.flows[i++ & 65535].nexthop, {}).deviceId;
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupICForIP);

void BM_LookupInterfaceVRF(benchmark::State& state) {
  Setup& s = S();
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    const Flow& f = s.flows[i++ & 65535];
    sum += s.tables.LookupInterfaceVRF(f.in, f.out).inVrf;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupInterfaceVRF);

}  // namespace
