// The reverse-DNS tagger without a DNS server: its -dns option, and a batch writer that never
// waits for it.
#include "enrich/tagger.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "record/batch.h"

namespace flx::enrich {
namespace {

TaggerConfig config(const std::string& dns) {
  TaggerConfig c;
  c.apiRoot = "http://127.0.0.1:1";
  c.customizedResolver = dns;
  return c;
}

TEST(NewTagger, TheResolverOption) {
  struct Case {
    const char* dns;
    std::string err;  // empty: builds
  };
  const Case cases[] = {
      {"127.0.0.1:53", ""},
      {"raw_off:dev_only:127.0.0.1:53", ""},
      {"dev_only:raw_off:internal:127.0.0.1:53", ""},
      {"intern:127.0.0.1:53", ""},  // an unknown word is ignored
      {"127.0.0.1:65535", ""},
      {"10.0.0.53", "Invalid local resolver: 10.0.0.53"},
      {"internal:10.0.0.53", "Invalid local resolver (bad port): internal:10.0.0.53"},
      {"10.0.0.53:65536", "Invalid local resolver (bad port): 10.0.0.53:65536"},
      {"10.0.0.53:0", "Invalid local resolver (bad port): 10.0.0.53:0"},
      {"10.0.0.53:-1", "Invalid local resolver (bad port): 10.0.0.53:-1"},
      {"10.0.0.53:5x", "Invalid local resolver (bad port): 10.0.0.53:5x"},
      {"dns.example:53", "Invalid local resolver (bad ip address): dns.example:53"},
      {"::1:53", "Invalid local resolver (bad ip address): 1:53"},
  };
  for (const Case& c : cases) {
    auto t = Tagger::New(config(c.dns));
    if (c.err.empty()) {
      EXPECT_TRUE(t.ok()) << c.dns << ": " << t.error().message();
    } else {
      ASSERT_FALSE(t.ok()) << c.dns;
      EXPECT_EQ(t.error().message(), c.err);
    }
  }
}

TEST(AddrText, DottedDecimalAndRFC5952) {
  auto b = [](std::initializer_list<int> v) {
    std::vector<uint8_t> o;
    for (int x : v) o.push_back(static_cast<uint8_t>(x));
    return o;
  };
  EXPECT_EQ(AddrText(b({192, 0, 2, 1})), "192.0.2.1");
  EXPECT_EQ(AddrText(b({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3})), "10.1.2.3");
  EXPECT_EQ(AddrText(b({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1})),
            "2001:db8::1:0:0:1");
  EXPECT_EQ(AddrText(b({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0})), "::a00:0");
  EXPECT_EQ(AddrText(b({0x20, 1, 0xd, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1})),
            "2001:db8:0:1:1:1:1:1");
  EXPECT_EQ(AddrText(std::vector<uint8_t>(16, 0)), "::");
}

// While the start-up call to the API is held, nothing reads the queues: the batch writer's
// addresses beyond the queues' room are dropped and counted, and Set returns.
TEST(TaggerSet, AFullQueueDropsAndCounts) {
  httplib::Server svr;
  std::atomic<bool> release{false};
  std::atomic<int> listed{0};
  svr.Get("/api/internal/customdimensions", [&](const httplib::Request&, httplib::Response& res) {
    listed++;
    for (int i = 0; i < 3000 && !release.load(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content(R"({"customDimensions":[{"name":"c_src_dns_hostname"},)"
                    R"({"name":"c_dst_dns_hostname"}]})",
                    "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread st([&] { svr.listen_after_bind(); });
  for (int i = 0; i < 500 && !svr.is_running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

  TaggerConfig c = config("127.0.0.1:9");
  c.apiRoot = "http://127.0.0.1:" + std::to_string(port);
  metrics::Registry reg;
  c.registry = &reg;
  auto t = Tagger::New(c);
  ASSERT_TRUE(t.ok());
  for (int i = 0; i < 500 && listed.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(listed.load(), 1);

  record::BatchWriter w;
  const uint32_t n = 4000;
  for (int round = 0; round < 3; round++) {
    w.Begin(n);
    for (uint32_t i = 0; i < n; i++) {
      record::FLX r = w.Next();
      r.SetIpv4SrcAddr(0x0A000001 + i);
      r.SetIpv4DstAddr(0xC0000201);
    }
    t.value()->Set(w.Records());
  }
  // 24000 IPv4 addresses into a queue of 10000.
  EXPECT_EQ(t.value()->DroppedCount(), 14000);
  EXPECT_EQ(reg.FindMeter("flx.tagger.Dropped")->Count(), 14000);
  release = true;
  t.value().reset();
  svr.stop();
  st.join();
}

}  // namespace
}  // namespace flx::enrich
