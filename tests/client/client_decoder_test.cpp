// The decoder's rules, table-driven over single records.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/columns.h"
#include "client/decoder.h"
#include "flow/columns.h"
#include "metrics/registry.h"
#include "record/batch.h"
#include "record/dump.h"
#include "record/flx.h"

namespace flx::client {
namespace {

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  metrics::LogFunc Fn() {
    return [this](std::string_view p, std::string_view t) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(p) + std::string(t));
    };
  }
};

struct Fixture {
  metrics::Registry reg;
  runtime::Logger log{runtime::Level::Off};
  Captured cap;
  std::unique_ptr<FlowDecoder> Make(uint32_t rate, bool mvflow, flow::ColumnMap cols = {}) {
    DecoderArgs a;
    a.customColumns = flow::NewCustomColumn(std::move(cols));
    a.deviceId = 200;
    a.sampleRate = rate;
    a.isMvflow = mvflow;
    a.clientID = "100:edge1:200";
    a.registry = &reg;
    a.logFn = cap.Fn();
    return NewDecoder(std::move(a), log);
  }
};

TEST(FlowDecoder, SampleRateLimits) {
  struct Case {
    const char* name;
    bool mvflow;
    uint32_t configured, recordRate;
    bool passes;
    uint32_t after;
  } cases[] = {
      {"mvflow at limit", true, 1, 2147483600u, true, 2147483600u},
      {"mvflow above", true, 1, 2147483601u, false, 0},
      {"other at limit", false, 1, 21474836u, true, 21474836u},
      {"other above", false, 1, 21474837u, false, 0},
      {"zero filled", false, 7, 0, true, 7},
      {"zero stays zero", false, 0, 0, true, 0},
      {"configured too large", false, 30000000u, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto d = f.Make(c.configured, c.mvflow);
    record::Record r = record::NewFLX();
    r.SetSampleRate(c.recordRate);
    runtime::Error err = d->Decode(r);
    EXPECT_EQ(err.ok(), c.passes);
    if (c.passes) {
      EXPECT_EQ(r.SampleRate(), c.after);
    } else {
      EXPECT_EQ(err.message(), "Bad sampling rate");
    }
  }
}

TEST(FlowDecoder, RejectedRecordsLogOnceCountEach) {
  Fixture f;
  auto d = f.Make(1, false, {{"MEMBER_ID", 9}});
  for (int i = 0; i < 2; i++) {
    record::Record r = record::NewFLX();
    r.SetSampleRate(99999999);
    EXPECT_FALSE(d->Decode(r).ok());
  }
  ASSERT_EQ(f.cap.lines.size(), 1u);
  EXPECT_EQ(f.cap.lines[0],
            "[FLX] received flow with invalid sample rate 99999999; configured rate is 1");
  EXPECT_EQ(d->SampleRateOverflows().Meter().Count(), 2);
  EXPECT_EQ(d->SampleRateOverflows().Meter().Name(), "client_SampleRateOverflows.100.edge1.200");
}

TEST(FlowDecoder, FieldRules) {
  struct Case {
    const char* name;
    uint64_t inBytes, inPkts;
    uint32_t size, srcGeo;
    int64_t ts;
    uint32_t wantSize, wantSrcGeo;
    bool tsIsStart;
  } cases[] = {
      {"size from bytes/pkts", 3000, 2, 0, 0, 0, 1500, 11565, true},
      {"zero pkts", 1500, 0, 0, 0, 5, 1500, 11565, false},
      {"low 32 bits", uint64_t{1} << 32, 1, 0, 0, 5, 0, 11565, false},
      {"size kept, country kept", 3000, 2, 64, 0x5553, 5, 64, 0x5553, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto d = f.Make(1, false, {{"MEMBER_ID", 9}});
    record::Record r = record::NewFLX();
    r.SetInBytes(c.inBytes);
    r.SetInPkts(c.inPkts);
    r.SetSampledPacketSize(c.size);
    r.SetSrcGeo(c.srcGeo);
    r.SetTimestamp(c.ts);
    r.SetSrcAs(64512);
    r.SetDstAs(64513);
    r.SetDeviceId(77);
    ASSERT_TRUE(d->Decode(r).ok());
    EXPECT_EQ(r.SampledPacketSize(), c.wantSize);
    EXPECT_EQ(r.SrcGeo(), c.wantSrcGeo);
    EXPECT_EQ(r.DstGeo(), DEFAULT_GEO_PACKED);
    EXPECT_EQ(r.Timestamp(), c.tsIsStart ? ProcessStartTime() : c.ts);
    EXPECT_EQ(r.SrcAs(), 0u);
    EXPECT_EQ(r.DstAs(), 0u);
    EXPECT_EQ(r.DeviceId(), 200u);
  }
}

TEST(FlowDecoder, MemberIdColumn) {
  {
    Fixture f;
    auto d = f.Make(1, false, {{"MEMBER_ID", 9}});
    record::Record r = record::NewFLX();
    ASSERT_TRUE(d->Decode(r).ok());
    ASSERT_EQ(r.Custom().Len(), 1u);
    EXPECT_EQ(r.Custom().At(0).Id(), 9u);
    EXPECT_EQ(r.Custom().At(0).Value().Uint32Val(), 200u);
    EXPECT_TRUE(f.cap.lines.empty());
  }
  {
    Fixture f;
    auto d = f.Make(1, false, {});
    for (int i = 0; i < 3; i++) {
      record::Record r = record::NewFLX();
      ASSERT_TRUE(d->Decode(r).ok());
      EXPECT_EQ(r.Custom().Len(), 0u);
    }
    ASSERT_EQ(f.cap.lines.size(), 1u);
    EXPECT_EQ(f.cap.lines[0], "[FLX] member_id not found in custom column lookup for 200");
    EXPECT_EQ(d->MissingMemberId().Meter().Count(), 3);
  }
}

// The member id joins the entries the adaptor made: in place when their list is the last thing in
// the record's memory (one element more, nothing left behind), in a new list otherwise.
TEST(FlowDecoder, MemberIdJoinsTheAdaptorsEntries) {
  struct Case {
    const char* name;
    uint32_t entries;
    bool allocatedAfter;  // something was written after the list
    uint32_t growthWords;
  } cases[] = {
      {"no entries", 0, false, 5},
      {"one entry, last", 1, false, 4},
      {"three entries, last", 3, false, 4},
      {"one entry, bytes after it", 1, true, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto d = f.Make(1, false, {{"MEMBER_ID", 9}});
    record::Record r = record::NewFLX();
    record::Custom_List list = record::NewCustomList(r.Seg(), c.entries);
    for (uint32_t i = 0; i < c.entries; i++) {
      list.At(i).SetId(20 + i);
      list.At(i).Value().SetUint32Val(30 + i);
    }
    r.SetCustom(list);
    const uint8_t addr[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (c.allocatedAfter) r.SetIpv6SrcAddr({addr, 16});
    const uint32_t before = r.Seg()->sizeWords();
    ASSERT_TRUE(d->Decode(r).ok());
    EXPECT_EQ(r.Seg()->sizeWords() - before, c.growthWords);
    ASSERT_EQ(r.Custom().Len(), c.entries + 1);
    for (uint32_t i = 0; i < c.entries; i++) {
      EXPECT_EQ(r.Custom().At(i).Id(), 20 + i);
      EXPECT_EQ(r.Custom().At(i).Value().Uint32Val(), 30 + i);
    }
    EXPECT_EQ(r.Custom().At(c.entries).Id(), 9u);
    EXPECT_EQ(r.Custom().At(c.entries).Value().Uint32Val(), 200u);
    if (c.allocatedAfter) {
      ASSERT_EQ(r.Ipv6SrcAddr().size(), 16u);
      EXPECT_EQ(r.Ipv6SrcAddr()[15], 1);
    }
    // The record reads back the same from its packed batch.
    std::string packed;
    record::BatchWriter w;
    const record::FLX one[] = {r};
    w.Pack(one, &packed);
    auto back =
        record::ReadBatch({reinterpret_cast<const uint8_t*>(packed.data()), packed.size()}, true);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back.value().Records().Len(), 1u);
    EXPECT_EQ(record::ToJSON(back.value().Records().At(0)), record::ToJSON(r));
  }
}

}  // namespace
}  // namespace flx::client

namespace flx::client {
namespace {

// Answers every lookup with the same interfaces.
struct FixedInterfaces final : InterfaceResolver {
  InterfaceInfo info;
  InterfaceInfo LookupInterface(uint32_t, record::Bytes, uint32_t, uint32_t,
                                uint32_t) const override {
    return info;
  }
  InterfaceVRF LookupInterfaceVRF(uint32_t, uint32_t) const override { return {}; }
};

// The interface lookup's columns, appended after the adaptor's entries: the ones the lookup
// knows, in the order of their names, each of its kind; every record's memory exactly as the
// per-record name map (Customs) writes it.
TEST(FlowDecoder, InterfaceColumnsAsTheNameMapWritesThem) {
  const flow::ColumnMap all = {{"ULT_EXIT_DEVICE_ID", 41},
                               {"ULT_EXIT_PORT", 42},
                               {"src_network_bndry", 43},
                               {"dst_network_bndry", 44},
                               {"ULT_EXIT_NETWORK_BNDRY", 45},
                               {"src_connect_type", 46},
                               {"dst_connect_type", 47},
                               {"ULT_EXIT_CONNECT_TYPE", 48},
                               {"FLOW_FLAGS", 49},
                               {"INPUT_VRF", 50},
                               {"OUTPUT_VRF", 51},
                               {"MEMBER_ID", 52}};
  flow::ColumnMap some = {{"ULT_EXIT_PORT", 7}, {"OUTPUT_VRF", 3}, {"FLOW_FLAGS", 9}};
  struct Case {
    const char* name;
    flow::ColumnMap cols;
    uint32_t adaptorEntries;
  } cases[] = {{"every column", all, 0},
               {"every column after two", all, 2},
               {"three columns, no member id", some, 1},
               {"none known", {{"other", 5}}, 1}};
  FixedInterfaces ifc;
  ifc.info = {11, 12, 13, 14, 15, 16, 17, 18, 19, (uint64_t{1} << 40) + 20, 21, true, false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    DecoderArgs a;
    a.customColumns = flow::NewCustomColumn(c.cols);
    a.ifcResolver = &ifc;
    a.deviceId = 200;
    a.sampleRate = 1;
    a.clientID = "100:edge1:200";
    a.registry = &f.reg;
    a.logFn = f.cap.Fn();
    auto d = NewDecoder(std::move(a), f.log);
    const auto withEntries = [&] {
      record::Record r = record::NewFLX();
      record::Custom_List list = record::NewCustomList(r.Seg(), c.adaptorEntries);
      for (uint32_t i = 0; i < c.adaptorEntries; i++) {
        list.At(i).SetId(20 + i);
        list.At(i).Value().SetStrVal("adaptor");
      }
      r.SetCustom(list);
      return r;
    };
    record::Record got = withEntries();
    ASSERT_TRUE(d->Decode(got).ok());

    record::Record want = withEntries();
    Customs m;
    const InterfaceInfo& i = ifc.info;
    for (auto [name, v] : {std::pair<std::string, CustomVal>{"ULT_EXIT_DEVICE_ID", i.deviceId},
                           {"ULT_EXIT_PORT", i.snmpId},
                           {"src_network_bndry", i.srcNetClass},
                           {"dst_network_bndry", i.dstNetClass},
                           {"ULT_EXIT_NETWORK_BNDRY", i.ueNetClass},
                           {"src_connect_type", i.srcConnType},
                           {"dst_connect_type", i.dstConnType},
                           {"ULT_EXIT_CONNECT_TYPE", i.ueConnType},
                           {"FLOW_FLAGS", i.flags},
                           {"INPUT_VRF", i.inVrfId},
                           {"OUTPUT_VRF", i.outVrfId},
                           {"MEMBER_ID", uint32_t{200}}})
      if (name != "MEMBER_ID" || c.cols.count("MEMBER_ID")) m.Add(name, v);
    m.Set(flow::NewCustomColumn(c.cols).get(), want);
    want.SetDeviceId(200);
    want.SetSampleRate(1);
    want.SetTimestamp(got.Timestamp());
    want.SetSrcGeo(got.SrcGeo());
    want.SetDstGeo(got.DstGeo());
    EXPECT_EQ(record::ToJSON(got), record::ToJSON(want));
    EXPECT_EQ(got.Seg()->sizeWords(), want.Seg()->sizeWords());
    const auto words = [](const record::Record& r) {
      const uint64_t* w = r.Seg()->words();
      return std::vector<uint64_t>(w, w + r.Seg()->sizeWords());
    };
    EXPECT_EQ(words(got), words(want));
  }
}

}  // namespace
}  // namespace flx::client
