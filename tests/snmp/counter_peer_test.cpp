// Counter polls against a real snmpd whose counters the test moves between polls: deltas, the
// 32-bit wrap, a reset 64-bit counter, an agent restart; the records' columns; the schedule on
// the manual clock (records reach the record queue, uploads the upload queue); the vendor
// readers of each family.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "snmp/counter_poll.h"
#include "snmp/device_metrics.h"
#include "snmp/poller.h"
#include "snmpd_fixture.h"

namespace flx::snmp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Column id -> value of a record's custom entries (32-bit ones as they are).
std::map<uint32_t, uint64_t> customs(const record::Record& r) {
  std::map<uint32_t, uint64_t> out;
  auto list = r.Custom();
  for (uint32_t i = 0; i < list.Len(); i++) {
    auto c = list.At(i);
    auto v = c.Value();
    out[c.Id()] =
        v.Which() == record::CustomValue_Which::UINT32_VAL ? v.Uint32Val() : v.Uint64Val();
  }
  return out;
}

std::string counters(uint64_t in, uint64_t out, uint64_t ucast, uint64_t errors) {
  return ".1.3.6.1.2.1.2.2.1.2.1 string ge-0/0/1\n"
         ".1.3.6.1.2.1.2.2.1.14.1 counter " +
         std::to_string(errors) + "\n" + ".1.3.6.1.2.1.31.1.1.1.6.1 counter64 " +
         std::to_string(in) + "\n" + ".1.3.6.1.2.1.31.1.1.1.7.1 counter64 " +
         std::to_string(ucast) + "\n" + ".1.3.6.1.2.1.31.1.1.1.10.1 counter64 " +
         std::to_string(out) + "\n";
}

const flow::ColumnMap COLUMNS = {{"APP_PROTOCOL", 1}, {"INT64_00", 10}, {"INT64_01", 11},
                                 {"INT64_02", 12},    {"INT00", 20},    {"STR00", 30},
                                 {"STR01", 31},       {"INT64_04", 14}, {"INT64_05", 15}};

class Counters : public snmptest::SnmpdSuite<Counters> {
 public:
  static snmptest::SnmpdOptions Options() {
    snmptest::SnmpdOptions o;
    o.fixture = counters(1000, 2000, 500, 4294967290u);
    return o;
  }

 protected:
  void SetUp() override {
    SnmpdSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openPublic();
  }
  runtime::Result<CounterPollResult> poll(InterfaceTracker& t, CounterBaseline& b) {
    CounterPollArgs a{&log_, nullptr, 10, columns_.get()};
    return PollSNMPCounter(a, t, *session_, b, env_);
  }
  std::shared_ptr<const flow::CustomColumn> columns_ = flow::NewCustomColumn(COLUMNS);
};

TEST_F(Counters, DeltasWrapResetAndRestart) {
  InterfaceTracker tracker(true, 750, 500);
  CounterBaseline base;
  auto first = poll(tracker, base);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->records.size(), 1u);
  auto c0 = customs(first->records[0]);
  EXPECT_EQ(c0[1], 5u);   // APP_PROTOCOL: interface counters
  EXPECT_EQ(c0[10], 0u);  // the first poll has no previous values
  EXPECT_EQ(first->records[0].InputPort(), 1u);
  EXPECT_EQ(first->records[0].Protocol(), 30u);
  EXPECT_EQ(first->request.Type, "counters");
  Json up = Json::parse(first->request.JSONData);
  EXPECT_EQ(up["1"]["values"]["ifHCInOctets"], 1000);
  EXPECT_EQ(up["1"]["intId"], "1");

  // In-octets +600, errors wrap their 32 bits (+11), unicast packets go back (reset).
  agent_->WriteFixture(counters(1600, 2400, 100, 5));
  auto second = poll(tracker, base);
  ASSERT_TRUE(second.ok());
  auto c1 = customs(second->records[0]);
  EXPECT_EQ(c1[10], 6000u);  // times the metric sample rate 10
  EXPECT_EQ(c1[12], 4000u);
  EXPECT_EQ(c1[20], 11u);
  EXPECT_EQ(c1[11], 0u);  // a 64-bit counter that went down was reset: no huge delta

  // The agent restarts: sysUpTime goes back; every delta of that poll is 0.
  std::string why;
  ASSERT_TRUE(agent_->Restart(&why)) << why;
  agent_->WriteFixture(counters(1700, 2500, 150, 9));
  snmptest::LogCapture cap;
  auto third = poll(tracker, base);
  ASSERT_TRUE(third.ok()) << third.error().message();
  auto c2 = customs(third->records[0]);
  EXPECT_EQ(c2[10], 0u);
  EXPECT_EQ(c2[20], 0u);
  EXPECT_NE(cap.Text().find("SNMP counter poll: the device restarted"), std::string::npos);
  auto fourth = poll(tracker, base);
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(customs(fourth->records[0])[20], 0u);  // no change since
}

TEST_F(Counters, TheScheduleQueuesUploadsAndRecordsOnTheWallClock) {
  agent_->WriteFixture(counters(1000, 2000, 500, 7));
  runtime::ManualClock clock(runtime::TimePoint(std::chrono::seconds(1700000100)));  // :15:00
  runtime::Random rng(1);
  metrics::Registry reg;
  auto mets = metrics::NewClientMetrics("1:dev:3", &reg);
  RecordQueue records(100);
  APIQueue uploads(100);
  PollHost host;
  host.log = &log_;
  host.companyId = 1;
  host.deviceId = 3;
  host.metrics = mets.get();
  host.sampleRateMetric = 1;
  host.columns = columns_;
  host.records = &records;
  host.uploads = &uploads;
  host.clock = &clock;
  host.rng = &rng;
  host.tuning = env_.tuning;
  host.port = uint16_t(agent_->Port());
  host.upload.log = &log_;  // no credentials: the listing fails and interface polls are skipped
  PollSettings s;
  s.tagUrl = "http://127.0.0.1:1/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags";
  s.snmpCommunity = "public";
  s.snmpIP = agent_->Address();
  snmptest::LogCapture cap;
  auto p = StartSNMPPolls(host, s);
  ASSERT_TRUE(p.ok());
  // The start-up poll uploads its counters; its records are dropped.
  auto firstUpload = uploads.PopFor(10s);
  ASSERT_TRUE(firstUpload);
  EXPECT_EQ(firstUpload->Type, "counters");
  EXPECT_EQ(records.Size(), 0u);
  for (int i = 0; i < 500 && !p.value()->Started(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mets->SnmpSeen->Value(), 1);
  // The interface loop's ticker and the counter loop's timer wait on the clock.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  agent_->WriteFixture(counters(1300, 2000, 500, 7));
  clock.Advance(5min + 15s);  // past the next 5-minute boundary and its offset
  auto second = uploads.PopFor(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Type, "counters");
  auto rec = records.PopFor(10s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(customs(*rec)[10], 300u);  // since the start-up poll
  p.value()->Close();
  std::string text = cap.Text();
  EXPECT_NE(text.find("snmpCounterPoll: First poll will be at 2023-11-14"), std::string::npos)
      << text;
  EXPECT_NE(
      text.find("Issue getting SNMP getting old interfaces -- Error: invalid API credentials"),
      std::string::npos);
}

TEST(VendorReaders, EachFamilysCpuAndMemory) {
  if (!snmptest::Snmpd::Available()) GTEST_SKIP() << "snmpd is not installed";
  struct Case {
    const char* descr;
    std::string fixture;
    std::string component;
    int64_t cpu, total, used, util;
  };
  const Case cases[] = {
      {"Juniper Networks, Inc. mx480 JUNOS 20.4",
       ".1.3.6.1.4.1.2636.3.1.13.1.5.9.1.0.0 string Routing Engine 0\n"
       ".1.3.6.1.4.1.2636.3.1.13.1.8.9.1.0.0 gauge 12\n"
       ".1.3.6.1.4.1.2636.3.1.13.1.10.9.1.0.0 gauge 0\n"
       ".1.3.6.1.4.1.2636.3.1.13.1.11.9.1.0.0 gauge 37\n"
       ".1.3.6.1.4.1.2636.3.1.13.1.15.9.1.0.0 gauge 512\n",
       "Routing Engine 0", 12, 536870912, 5368709 * 37, 37},
      {"Cisco IOS Software, ASR1000",
       ".1.3.6.1.2.1.47.1.1.1.1.7.22 string cpu R0/0\n"
       ".1.3.6.1.4.1.9.9.109.1.1.1.1.2.1 integer 22\n"
       ".1.3.6.1.4.1.9.9.109.1.1.1.1.5.1 gauge 12\n"
       ".1.3.6.1.4.1.9.9.109.1.1.1.1.12.1 gauge 256\n"
       ".1.3.6.1.4.1.9.9.109.1.1.1.1.13.1 gauge 768\n",
       "cpu R0/0", 12, 1048576, 262144, 25},
      {"Arista Networks EOS version 4.28",
       ".1.3.6.1.2.1.25.2.3.1.3.1 string RAM\n"
       ".1.3.6.1.2.1.25.2.3.1.4.1 integer 4096\n"
       ".1.3.6.1.2.1.25.2.3.1.5.1 integer 4\n"
       ".1.3.6.1.2.1.25.2.3.1.6.1 integer 1\n",
       "RAM", 0, 16384, 4096, 25},
  };
  runtime::Logger log(runtime::Level::Off);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descr);
    snmptest::SnmpdOptions o;
    o.sysDescr = c.descr;
    o.fixture = c.fixture;
    std::string why;
    auto agent = snmptest::Snmpd::Start(o, &why);
    ASSERT_NE(agent, nullptr) << why;
    Env env;
    env.tuning.timeout = 2s;  // a loaded machine answers a walk late; a time-out would read as zero
    env.tuning.pollSleep = 0s;
    auto s = InitSNMP(log, "public", std::nullopt, "127.0.0.1", uint16_t(agent->Port()), env);
    ASSERT_TRUE(s.ok());
    Vendor v = VendorOf(getDeviceManufacturer(*s.value(), log));
    ASSERT_NE(v, Vendor::None);
    auto rows = ReadDeviceMetrics(v, log, *s.value(), env);
    const DeviceMetrics* row = nullptr;
    for (const auto& r : rows)
      if (r.Component == c.component) row = &r;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->CPU, c.cpu);
    EXPECT_EQ(row->MemoryTotal, c.total);
    EXPECT_EQ(row->MemoryUsed, c.used);
    EXPECT_EQ(row->MemoryFree, c.total - c.used);
    EXPECT_EQ(row->MemoryUtilization, c.util);
    EXPECT_GT(row->Uptime, 0);
    auto cols = flow::NewCustomColumn(COLUMNS);
    auto recs = ConvertDMToFLX(rows, cols.get());
    ASSERT_EQ(recs.size(), rows.size());
    EXPECT_EQ(customs(recs[0])[1], 12u);  // APP_PROTOCOL: device metrics
  }
}

}  // namespace
}  // namespace flx::snmp
