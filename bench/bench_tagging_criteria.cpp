// The tag criteria library on generated definitions (run by hand; nothing on the flow path calls
// it): 10 000 tag definitions of one to three criteria records each, built once, about a third of
// them with a problem somewhere (a bad port, an unknown action, an address that does not parse,
// a flexible range backwards, a value with a dot); the counter `invalid` gives how many.
//   BM_ValidateDefinitions  every definition validated for a tag (items/s: definitions);
//   BM_HashDefinitions      every definition's hash (copies normalised, text forms, MD5).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tagging/criteria/tag_criteria.h"
#include "tagging/criteria/validate.h"

namespace {

using namespace flx::tagging;

constexpr int DEFINITIONS = 10000;

std::vector<TagUpsert> generate() {
  std::mt19937 rng(13162);
  auto pick = [&](std::initializer_list<const char*> l) { return *(l.begin() + rng() % l.size()); };
  std::vector<TagUpsert> out;
  out.reserve(DEFINITIONS);
  for (int i = 0; i < DEFINITIONS; i++) {
    TagUpsert u;
    const bool bad = rng() % 8 == 0;
    u.set_value((bad && rng() % 4 == 0 ? "web.servers_" : "web-servers_") + std::to_string(i));
    for (int k = 1 + int(rng() % 3); k > 0; k--) {
      TagCriteria* c = u.add_criteria();
      c->set_direction(pick({"", "either", "EITHER"}));
      for (int n = int(rng() % 4); n > 0; n--) {
        c->add_portranges(bad && rng() % 3 == 0 ? "http" : pick({"80", "443", "8000-8999", "53"}));
      }
      for (int n = int(rng() % 3); n > 0; n--) c->add_protocols(pick({"6", "17", "1"})[0] - '0');
      for (int n = int(rng() % 3); n > 0; n--)
        c->add_asnranges(pick({"7018", "64512-65534", "3356"}));
      for (int n = int(rng() % 3); n > 0; n--) {
        c->add_ipaddresses(bad && rng() % 3 == 0 ? "10.0.0.0/40"
                                                 : pick({"10.0.0.0/8", "192.0.2.1", "2001:db8::/32",
                                                         "172.16.0.0/12"}));
      }
      if (rng() % 3 == 0) c->add_bgpaspaths(pick({"_7018_", "^3356 .*", "_174$"}));
      if (rng() % 4 == 0) c->add_macaddresses(pick({"00:1b:44:11:3a:b7", "001b.4411.3ab7"}));
      if (rng() % 4 == 0) c->add_countrycodes(pick({"US", "CA", "DE"}));
      if (rng() % 4 == 0) {
        FlexStringCriteria* f = c->add_str02();
        f->set_action(bad && rng() % 3 == 0 ? "contains" : pick({"exact", "prefix"}));
        f->set_value(pick({"checkout", "api.example", "cdn"}));
      }
      if (rng() % 4 == 0) c->add_int01(pick({"1-100", "443", "5-3"}));
      if (rng() % 5 == 0) c->add_inet00(pick({"10.1.0.0/16", "::1", "bogus"}));
      if (rng() % 6 == 0) c->set_tcpflags(2);
    }
    out.push_back(std::move(u));
  }
  return out;
}

const std::vector<TagUpsert>& definitions() {
  static const std::vector<TagUpsert> d = generate();
  return d;
}

void BM_ValidateDefinitions(benchmark::State& state) {
  const std::vector<TagUpsert>& defs = definitions();
  int64_t invalid = 0;
  for (auto _ : state) {
    invalid = 0;
    for (const TagUpsert& u : defs) invalid += Validate(u, 0, true).valid ? 0 : 1;
    benchmark::DoNotOptimize(invalid);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(defs.size()));
  state.counters["invalid"] = double(invalid);
}
BENCHMARK(BM_ValidateDefinitions)->Unit(benchmark::kMillisecond);

void BM_HashDefinitions(benchmark::State& state) {
  const std::vector<TagUpsert>& defs = definitions();
  for (auto _ : state) {
    for (const TagUpsert& u : defs) benchmark::DoNotOptimize(GenerateHash(u));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(defs.size()));
}
BENCHMARK(BM_HashDefinitions)->Unit(benchmark::kMillisecond);

}  // namespace
