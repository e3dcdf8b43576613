// Flow lookups racing the feed: decoder-like threads fill real records while the table's apply
// path announces and withdraws routes for the same keys and an RPKI pass runs beside them. Every
// answer must be one whole route that was valid for its key at some time, and the run must end.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "bgp_test_util.h"
#include "enrich/bgp/bgp.h"
#include "prefix/rpki.h"

namespace flx::enrich::bgp {
namespace {

using namespace testutil;

std::string line(const std::string& update) {
  return R"({"neighbor":{"ip":"10.0.0.1","message":{"update":)" + update + "}}}";
}

BGPAdvert decoded(const std::string& l) {
  BGPAdvert a;
  EXPECT_TRUE(DecodeLine(l, a).ok()) << l;
  EXPECT_TRUE(UnmarshalIPs(a).ok()) << l;
  return a;
}

uint32_t ip4(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return ntohl(a.s_addr);
}

constexpr uint32_t kRpkiCol = 77;

// Everything one record side carries from a route, plus the custom columns.
using Side = std::tuple<std::string, std::string, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t, uint32_t>;
struct Answer {
  Side src, dst;
  std::vector<std::pair<uint32_t, uint32_t>> custom;
  bool operator<(const Answer& o) const {
    return std::tie(src, dst, custom) < std::tie(o.src, o.dst, o.custom);
  }
};

Answer answerOf(const record::FLX& r) {
  Answer a;
  a.src = {std::string(r.SrcBgpAsPathBytes()),
           std::string(r.SrcBgpCommunityBytes()),
           r.SrcAs(),
           r.SrcNextHopAs(),
           r.SrcSecondAsn(),
           r.SrcThirdAsn(),
           r.Ipv4SrcNextHop(),
           r.SrcRoutePrefix(),
           r.SrcRouteLength()};
  a.dst = {std::string(r.DstBgpAsPathBytes()),
           std::string(r.DstBgpCommunityBytes()),
           r.DstAs(),
           r.DstNextHopAs(),
           r.DstSecondAsn(),
           r.DstThirdAsn(),
           r.Ipv4DstNextHop(),
           r.DstRoutePrefix(),
           r.DstRouteLength()};
  auto l = r.Custom();
  for (uint32_t i = 0; i < l.Len(); i++)
    a.custom.emplace_back(l.At(i).Id(), l.At(i).Value().Uint32Val());
  return a;
}

// The lines of the run. The steady covering routes stay; variant k of the /16 and of the VRF /8
// replaces the previous one, and every third step withdraws them instead.
struct Script {
  BGPAdvert steady, steadyVrf, withdraw, withdrawVrf;
  std::vector<BGPAdvert> variants, vrfVariants;
  Script() {
    steady = decoded(line(R"({"attribute":{"as-path":[100]},
        "announce":{"ipv4 unicast":{"10.0.0.100":["10.0.0.0/8"]}}})"));
    steadyVrf = decoded(line(R"({"attribute":{"as-path":[7]},
        "announce":{"ipv4 mpls-vpn":{"10.0.0.70":[{"nlri":"50.0.0.0/8","rd":"1:2"}]}}})"));
    withdraw = decoded(line(R"({"withdraw":{"ipv4 unicast":["10.1.0.0/16"]}})"));
    withdrawVrf =
        decoded(line(R"({"withdraw":{"ipv4 mpls-vpn":[{"nlri":"50.1.0.0/16","rd":"1:2"}]}})"));
    for (int k = 1; k <= 8; k++) {
      std::string ks = std::to_string(k);
      // Long paths and communities so a torn copy would show in the texts.
      variants.push_back(decoded(
          line(R"({"attribute":{"as-path":[)" + ks + "," + std::to_string(200 + k) + "," +
               std::to_string(300 + k) + R"(],"community":[[)" + ks + "," + ks + "],[" +
               std::to_string(1000 * k) + "," + std::to_string(2000 * k) +
               R"(]]},"announce":{"ipv4 unicast":{"10.0.)" + ks + R"(.1":["10.1.0.0/16"]}}})")));
      vrfVariants.push_back(
          decoded(line(R"({"attribute":{"as-path":[)" + std::to_string(40 + k) + "," +
                       std::to_string(50 + k) + R"(]},"announce":{"ipv4 mpls-vpn":{"10.0.)" + ks +
                       R"(.2":[{"nlri":"50.1.0.0/16","rd":"1:2"}]}}})")));
    }
  }
};

TEST(BGPConcurrency, LookupsDuringFeedSeeOnlyWholeValidRoutes) {
  auto cache = fixtureCache();
  ASSERT_TRUE(cache);
  const Script s;
  const uint64_t rd12 = *GetExtComVal("1:2");
  const uint32_t srcKey = ip4("50.1.2.3"), dstKey = ip4("10.1.2.3");
  auto fill = [&](BGP& b) {
    record::Record r = record::NewFLX();
    b.SetFlowBGPFields(r, nullptr, srcKey, dstKey, 0, rd12);
    return answerOf(r);
  };

  // Every answer the keys can have, one table state at a time: each side either withdrawn (the
  // steady covering route) or one of the variants.
  std::set<Side> validSrc, validDst;
  std::set<std::vector<std::pair<uint32_t, uint32_t>>> validCustom;
  {
    BGP ref(quiet(), 65001, cache.get());
    ref.SetRouteRPKIColumnID(kRpkiCol);
    ref.ApplyLine(s.steady);
    ref.ApplyLine(s.steadyVrf);
    auto note = [&] {
      Answer a = fill(ref);
      validSrc.insert(a.src);
      validDst.insert(a.dst);
      validCustom.insert(a.custom);
    };
    note();
    for (size_t k = 0; k < s.variants.size(); k++) {
      ref.ApplyLine(s.variants[k]);
      ref.ApplyLine(s.vrfVariants[k]);
      note();
    }
  }
  ASSERT_EQ(validSrc.size(), s.variants.size() + 1);
  ASSERT_EQ(validDst.size(), s.variants.size() + 1);

  BGP b(quiet(), 65001, cache.get());
  b.SetRouteRPKIColumnID(kRpkiCol);
  b.ApplyLine(s.steady);
  b.ApplyLine(s.steadyVrf);

  constexpr int kReaders = 4;
  constexpr int kSteps = 3000;
  constexpr uint64_t kMaxReads = 5'000'000;  // per reader, a bound should the writer stall
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<std::map<Answer, uint64_t>> seen(kReaders);
  std::vector<uint64_t> reads(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&, i] {
      bool counted = false;
      while (!done.load(std::memory_order_acquire) && reads[i] < kMaxReads) {
        seen[i][fill(b)]++;
        reads[i]++;
        if (!counted) started.fetch_add(1), counted = true;
      }
    });
  }
  // Start writing once every reader is inside its loop.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (started.load() < kReaders && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  // The RPKI pass runs beside the feed and the readers, as the hourly task does (it reads the
  // table in slices and swaps its states in; bounded in passes).
  std::atomic<int> passes{0};
  std::thread pass([&] {
    while (!done.load(std::memory_order_acquire) && passes.load() < 2000) {
      b.RefreshRPKI();
      passes.fetch_add(1);
    }
  });
  for (int step = 0; step < kSteps; step++) {
    size_t k = step % s.variants.size();
    if (step % 3 == 2) {
      b.ApplyLine(s.withdraw);
      b.ApplyLine(s.withdrawVrf);
    } else {
      b.ApplyLine(s.variants[k]);
      b.ApplyLine(s.vrfVariants[k]);
    }
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  pass.join();
  EXPECT_GT(passes.load(), 0);

  EXPECT_EQ(started.load(), kReaders);
  EXPECT_EQ(b.Stats.backlog.load(), 0u);
  std::set<Side> gotSrc, gotDst;
  for (int i = 0; i < kReaders; i++) {
    EXPECT_GT(reads[i], 0u) << "reader " << i;
    for (const auto& [a, n] : seen[i]) {
      EXPECT_TRUE(validSrc.count(a.src))
          << "torn or unknown source answer, path " << std::get<0>(a.src);
      EXPECT_TRUE(validDst.count(a.dst))
          << "torn or unknown destination answer, path " << std::get<0>(a.dst);
      EXPECT_TRUE(validCustom.count(a.custom)) << "unknown custom columns";
      gotSrc.insert(a.src);
      gotDst.insert(a.dst);
    }
  }
  // The table ends in the last step's state, and every reader that reads it now sees that.
  Answer last = fill(b);
  BGP end(quiet(), 65001, cache.get());
  end.SetRouteRPKIColumnID(kRpkiCol);
  end.ApplyLine(s.steady);
  end.ApplyLine(s.steadyVrf);
  if ((kSteps - 1) % 3 == 2) {
    end.ApplyLine(s.withdraw);
  } else {
    end.ApplyLine(s.variants[(kSteps - 1) % s.variants.size()]);
    end.ApplyLine(s.vrfVariants[(kSteps - 1) % s.variants.size()]);
  }
  Answer want = fill(end);
  EXPECT_EQ(last.src, want.src);
  EXPECT_EQ(last.dst, want.dst);
  EXPECT_EQ(b.Routes(), end.Routes());
  EXPECT_EQ(b.VrfRoutes(), end.VrfRoutes());
}

}  // namespace
}  // namespace flx::enrich::bgp
