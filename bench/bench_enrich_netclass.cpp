// The network classifier per record, as the tagging client calls it for every record of a batch:
// 10 000 network rules, 1 000 custom applications and 10 000 cloud ranges, records drawn over
// those networks and outside them (one in eight IPv6). GetType on a View taken once per batch
// (the form of the batch writer) and the locked one-record form, with the heap allocations per
// record counted. Also the cost of building the three sets, which the loader pays every 90 min.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "alloc_count.h"
#include "enrich/netclass/classer.h"
#include "enrich/netclass_fake_sql.h"
#include "prefix/address.h"
#include "record/batch.h"

namespace flx::enrich::netclass {
namespace {

constexpr int64_t CID = 7;
constexpr uint32_t BATCH = 4096;
constexpr uint32_t SERVICE_NAME = 201, APP_NAME = 202, SRC_B = 101, DST_B = 102, UI_B = 103;

std::string v4Net(uint32_t a, int len) {
  return prefix::FormatIPv4(len == 0 ? 0 : a & (~0u << (32 - len))) + "/" + std::to_string(len);
}

struct World {
  std::shared_ptr<FakeSQL> sql = std::make_shared<FakeSQL>(CID);
  std::string cloudMap;
  std::vector<uint32_t> inside;  // addresses inside some listed network
  std::shared_ptr<const flow::CustomColumn> cols =
      flow::NewCustomColumn({{"src_network_bndry", SRC_B},
                             {"dst_network_bndry", DST_B},
                             {"ULT_EXIT_NETWORK_BNDRY", UI_B}});

  World() {
    std::mt19937 rng(42);
    // 10 000 rules: internal networks in one record, cloud subnets in another.
    sqlrelay::NetworkRule internal, clouds;
    for (int i = 0; i < 6000; i++) {
      uint32_t a = rng();
      if (!internal.InternalIps.empty()) internal.InternalIps += ",";
      internal.InternalIps += v4Net(a, 16 + int(rng() % 13));
      inside.push_back(a);
    }
    for (int i = 0; i < 4000; i++) {
      uint32_t a = rng();
      std::string n = v4Net(a, 12 + int(rng() % 13));
      (i % 4 == 0   ? clouds.AWSSubnets
       : i % 4 == 1 ? clouds.AzureSubnets
       : i % 4 == 2 ? clouds.GCESubnets
                    : clouds.IBMSubnets)
          .push_back(n);
      inside.push_back(a);
    }
    internal.UsePrivateSubnets = true;
    internal.UsePrivateAsns = true;
    sql->rules = {internal, clouds};
    // 1 000 applications over 500 networks.
    for (int i = 0; i < 1000; i++) {
      uint32_t a = inside[rng() % inside.size()];
      sql->apps.push_back({i % 3 == 0 ? 17u : 6u, uint32_t(1000 + rng() % 2000),
                           i % 5 == 0 ? 65001u : 0u, v4Net(a, 20 + int(rng() % 9)),
                           "app-" + std::to_string(i)});
    }
    // 10 000 cloud ranges, some IPv6.
    const char* kinds[] = {"aws/ec2", "gcp/gce", "azure/vm", "aws/s3/us-east-1"};
    for (int i = 0; i < 10000; i++) {
      uint32_t a = i % 2 ? inside[rng() % inside.size()] : uint32_t(rng());
      if (i % 10 == 0) {
        cloudMap += "x,2600:" + std::to_string(i % 9000) + "::/32," + kinds[i % 4] + "\n";
      } else {
        cloudMap += "x," + v4Net(a, 16 + int(rng() % 13)) + "," + kinds[i % 4] + "\n";
      }
    }
  }
};

World& world() {
  static World w;
  return w;
}

struct Batch {
  record::BatchWriter w;
  Batch() {
    std::mt19937 rng(9);
    const World& wd = world();
    w.Begin(BATCH);
    for (uint32_t i = 0; i < BATCH; i++) {
      record::FLX r = w.Next();
      auto addr = [&] {
        return rng() % 2 ? wd.inside[rng() % wd.inside.size()] ^ (rng() & 0xff) : uint32_t(rng());
      };
      if (i % 8 == 7) {
        uint8_t a[16] = {0x26, 0x00, 0, uint8_t(rng() % 30)};
        for (int k = 4; k < 16; k++) a[k] = uint8_t(rng());
        r.SetIpv6SrcAddr(a);
        a[15] ^= 1;
        r.SetIpv6DstAddr(a);
      } else {
        r.SetIpv4SrcAddr(addr());
        r.SetIpv4DstAddr(addr());
      }
      r.SetL4SrcPort(rng() % 2 ? 1000 + rng() % 2000 : 443);
      r.SetL4DstPort(30000 + rng() % 30000);
      r.SetProtocol(rng() % 3 ? 6 : 17);
      r.SetSrcAs(rng() % 4 ? 0 : 64512 + rng() % 100);
      r.SetDstAs(rng() % 4 ? 0 : 65001);
      r.SetInBytes(rng() % 1000);
      // Half of the records carry a service name (the DNS-tag client's) and a boundary column.
      if (i % 2) {
        record::Custom_List l = record::NewCustomList(r.Seg(), 2);
        l.At(0).SetId(SERVICE_NAME);
        l.At(0).Value().SetStrVal("video-streaming");
        l.At(1).SetId(SRC_B);
        l.At(1).Value().SetUint32Val(10);
        r.SetCustom(l);
      }
    }
  }
};

std::unique_ptr<Classer> loaded(const std::string& type, const std::string& subtype) {
  static const std::string path = [] {
    std::string p = "/tmp/flx-bench-cloud-" + std::to_string(::getpid()) + ".csv";
    FILE* f = std::fopen(p.c_str(), "w");
    std::fwrite(world().cloudMap.data(), 1, world().cloudMap.size(), f);
    std::fclose(f);
    std::atexit([] { std::remove(path.c_str()); });
    return p;
  }();
  ClasserOptions o;
  o.loader = false;
  auto c = NewClasser(world().sql, CID, type, subtype, path, world().cols.get(), nullptr, "", o);
  if (!c.ok()) std::abort();
  (*c)->doDpdate();
  return std::move(*c);
}

// One batch of 4096 classified by `batch(classifier, records)` (which returns a checksum) per
// iteration, with the heap allocations per record counted.
template <class F>
void perBatch(benchmark::State& st, const char* type, const char* subtype, F batch) {
  auto c = loaded(type, subtype);
  Batch b;
  const record::FLX_List list = b.w.Records();
  uint64_t sink = 0;
  int64_t allocs = 0;
  for (auto _ : st) {
    const int64_t before = allocations.load(std::memory_order_relaxed);
    sink += batch(*c, list);
    allocs += allocations.load(std::memory_order_relaxed) - before;
  }
  benchmark::DoNotOptimize(sink);
  st.SetItemsProcessed(int64_t(st.iterations()) * BATCH);
  st.counters["allocs/record"] =
      benchmark::Counter(double(allocs) / (double(st.iterations()) * BATCH));
  const AddressTable& t = c->Snapshot().Table();
  st.counters["table_MB"] = double(t.MemoryBytes()) / 1e6;
  st.counters["ranges"] = double(t.RangesV4() + t.RangesV6());
}

// The batch form: the sets taken once per batch, then every record.
void BM_GetTypeBatch(benchmark::State& st) {
  perBatch(st, "router", "", [](const Classer& c, const record::FLX_List& list) {
    uint64_t sum = 0;
    const Classer::View v = c.Snapshot();
    for (uint32_t i = 0; i < BATCH; i++) {
      const ClassResultView r = v.GetType(list.At(i), SERVICE_NAME, APP_NAME, "", "");
      sum += r.srcType + r.dstType + r.application.size() + r.dstCloudService.size() +
             r.simpleNetProfile.size();
    }
    return sum;
  });
}
BENCHMARK(BM_GetTypeBatch);

// The same on a Google Cloud subnet device (VM names decide for half the records).
void BM_GetTypeBatchGCP(benchmark::State& st) {
  perBatch(st, "host-nprobe-dns-www", "gcp_subnet",
           [](const Classer& c, const record::FLX_List& list) {
             uint64_t sum = 0;
             const Classer::View v = c.Snapshot();
             for (uint32_t i = 0; i < BATCH; i++) {
               const ClassResultView r =
                   v.GetType(list.At(i), SERVICE_NAME, APP_NAME, i % 2 ? "vm-1" : "", "");
               sum += r.srcType + r.application.size();
             }
             return sum;
           });
}
BENCHMARK(BM_GetTypeBatchGCP);

// The one-record form: the read lock and owned texts for every record.
void BM_GetTypeLocked(benchmark::State& st) {
  perBatch(st, "router", "", [](const Classer& c, const record::FLX_List& list) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < BATCH; i++) {
      const ClassResult r = c.GetType(list.At(i), SERVICE_NAME, APP_NAME, "", "");
      sum += r.srcType + r.application.size();
    }
    return sum;
  });
}
BENCHMARK(BM_GetTypeLocked);

// One reload: the rules, the applications and (when changed) the cloud map rebuilt.
void BM_Reload(benchmark::State& st) {
  auto c = loaded("router", "");
  for (auto _ : st) c->doDpdate();
}
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond);

void BM_CloudMapBuild(benchmark::State& st) {
  for (auto _ : st) {
    auto s = NewCloudSetFromText(world().cloudMap, {}, nullptr, "");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CloudMapBuild)->Unit(benchmark::kMillisecond);

// The pieces of one record's classification, one address at a time: a rule-set check, an
// application lookup (a default for most addresses), a cloud lookup. A record makes two of each.
struct Parts {
  std::shared_ptr<const RuleSet> rules;
  std::shared_ptr<const ApplicationSet> apps;
  std::shared_ptr<const CloudSet> clouds;
  std::vector<std::array<uint8_t, 4>> addrs;
  Parts() {
    std::vector<NetworkRule> rs;
    for (const sqlrelay::NetworkRule& r : world().sql->rules) {
      NetworkRule n;
      n.InternalIps = r.InternalIps;
      n.AWSSubnets = r.AWSSubnets;
      n.GCESubnets = r.GCESubnets;
      n.AzureSubnets = r.AzureSubnets;
      n.IBMSubnets = r.IBMSubnets;
      n.UsePrivateSubnets = r.UsePrivateSubnets;
      rs.push_back(n);
    }
    rules = *NewRuleSet(rs, nullptr, "");
    apps = *NewApplicationSet(world().sql->apps, nullptr, "");
    clouds = *NewCloudSetFromText(world().cloudMap, {}, nullptr, "");
    std::mt19937 rng(3);
    for (int i = 0; i < 8192; i++) {
      const uint32_t a = rng() % 2 ? world().inside[rng() % world().inside.size()] ^ (rng() & 0xff)
                                   : uint32_t(rng());
      addrs.push_back({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)});
    }
  }
};
Parts& parts() {
  static Parts p;
  return p;
}

template <class F>
void perAddress(benchmark::State& st, F f) {
  Parts& p = parts();
  uint64_t sink = 0;
  for (auto _ : st) {
    for (const auto& a : p.addrs) sink += f(p, a);
  }
  benchmark::DoNotOptimize(sink);
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(p.addrs.size()));
}
void BM_PieceRuleCheck(benchmark::State& st) {
  perAddress(st, [](Parts& p, const auto& a) { return Uint32(p.rules->Check(a, 0)); });
}
BENCHMARK(BM_PieceRuleCheck);
void BM_PieceApplication(benchmark::State& st) {
  perAddress(st, [](Parts& p, const auto& a) {
    return p.apps->GetApplication(a, 6, 40000, 0).first.size();
  });
}
BENCHMARK(BM_PieceApplication);
void BM_PieceCloud(benchmark::State& st) {
  perAddress(st, [](Parts& p, const auto& a) { return p.clouds->GetCloud(a).second.size(); });
}
BENCHMARK(BM_PieceCloud);

}  // namespace
}  // namespace flx::enrich::netclass
