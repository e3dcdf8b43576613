#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "../sflow/sflow_wire.h"
#include "flow/sflow.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "record/dump.h"

namespace flx::flow {
namespace {

using namespace sflowtest;

runtime::Logger& quietLog() {
  static runtime::Logger log(runtime::Level::Off);
  return log;
}

struct Line {
  runtime::Level level;
  std::string text;
};

// An adaptor with its own registry and a sink that keeps the lines.
struct Harness {
  metrics::Registry reg;
  std::vector<Line> lines;
  std::unique_ptr<Sflow> a;

  explicit Harness(ColumnMap cols = {{"dscp", 1},
                                     {"RETRANSMITTED_OUT_PKTS", 2},
                                     {"CLIENT_NW_LATENCY_MS", 3},
                                     {"INT00", 10},
                                     {"INT01", 11}},
                   std::string ext = "[]") {
    SflowOptions o;
    o.registry = &reg;
    o.sink = [this](runtime::Level l, std::string_view, std::string_view t) {
      lines.push_back({l, std::string(t)});
    };
    auto set = NewExtensibleColumnSetFromJson(ext, cols, quietLog());
    auto made = NewSflow(quietLog(), "1:2:3", NewCustomColumn(cols), *set, std::move(o));
    a = std::move(*made);
  }
  int64_t count(const std::string& name) { return metrics::DeferredMeter(name, &reg).Count(); }
  DecodeResult decode(const Bytes& b) { return a->Decode(b, &ctl); }
  ClientFlowControl ctl;
};

// A datagram of one sample: the frame as its header, then the extra records.
Bytes oneSample(const Bytes& frame, void (*extra)(Xdr&) = nullptr, uint32_t extraRecords = 0) {
  Xdr x = v5Header(1);
  openFlowSample(x, 1 + extraRecords, 400, 5, 6);
  headerRecord(x, frame, 1, 1000);
  if (extra) extra(x);
  x.close();
  return x.b;
}

std::map<uint32_t, uint32_t> customs(const record::FLX& r) {
  std::map<uint32_t, uint32_t> m;
  auto list = r.Custom();
  for (uint32_t i = 0; i < list.Len(); i++) m[list.At(i).Id()] = list.At(i).Value().Uint32Val();
  return m;
}

TEST(SflowAdaptorTest, RecordFields) {
  Harness h;
  auto res = h.decode(oneSample(
      tcpFrame(),
      [](Xdr& x) {
        x.w32(1001).open().w32(10).w32(0).w32(20).w32(0).close();
        x.w32(1002).open().w32(0).w32(24).w32(33).close();
      },
      2));
  ASSERT_TRUE(res.ok);
  ASSERT_EQ(res.records.size(), 1u);
  const record::FLX& r = res.records[0];
  EXPECT_EQ(r.Protocol(), 6u);
  EXPECT_EQ(r.Ipv4SrcAddr(), 0xC0A80101u);
  EXPECT_EQ(r.Ipv4DstAddr(), 0xC0A80202u);
  EXPECT_TRUE(r.Ipv6SrcAddr().empty());
  EXPECT_EQ(r.L4SrcPort(), 1234u);
  EXPECT_EQ(r.L4DstPort(), 80u);
  EXPECT_EQ(r.TcpFlags(), 0x12u);
  EXPECT_EQ(r.Tos(), 32u);
  EXPECT_EQ(r.InBytes(), 1000u);
  EXPECT_EQ(r.InPkts(), 1u);
  EXPECT_EQ(r.SampledPacketSize(), 1000u);
  EXPECT_EQ(r.IpSize(), 1000u);
  EXPECT_EQ(r.HeaderLen(), uint32_t(tcpFrame().size()));
  EXPECT_EQ(r.SampleRate(), 400u);
  EXPECT_EQ(r.InputPort(), 5u);
  EXPECT_EQ(r.OutputPort(), 6u);
  EXPECT_EQ(r.VlanIn(), 10u);
  EXPECT_EQ(r.VlanOut(), 20u);
  EXPECT_EQ(r.SrcEthMac(), 0x0066778899AAull);
  EXPECT_EQ(r.DstEthMac(), 0x001122334455ull);
  EXPECT_EQ(r.SrcRoutePrefix(), 0xC0A80100u);
  EXPECT_EQ(r.SrcRouteLength(), 24u);
  EXPECT_EQ(r.DstRoutePrefix(), 0u);  // a mask of 33 writes nothing
  EXPECT_EQ(r.DstRouteLength(), 0u);
  EXPECT_EQ(customs(r), (std::map<uint32_t, uint32_t>{{1, 8}}));  // ToS 32 is DSCP 8
}

TEST(SflowAdaptorTest, Ipv6SampleAndZeroAddresses) {
  Harness h;
  auto res = h.decode(oneSample(
      cat({eth(0x86DD), ipv6(17), udp(5, 6)}),
      [](Xdr& x) { x.w32(1002).open().w32(0).w32(24).w32(0).close(); }, 1));
  ASSERT_TRUE(res.ok);
  ASSERT_EQ(res.records.size(), 1u);
  const record::FLX& r = res.records[0];
  EXPECT_EQ(r.Ipv4SrcAddr(), 0u);
  EXPECT_EQ(r.Ipv4DstAddr(), 0u);
  ASSERT_EQ(r.Ipv6SrcAddr().size(), 16u);
  EXPECT_EQ(r.Ipv6SrcAddr()[15], 1);
  ASSERT_EQ(r.Ipv6DstAddr().size(), 16u);
  EXPECT_EQ(r.Ipv6DstAddr()[15], 2);
  EXPECT_EQ(r.SrcRoutePrefix(), 0u);
  EXPECT_EQ(r.SrcRouteLength(), 24u);

  auto zero = h.decode(oneSample(cat({eth(0x0800), ipv4(17, 0, 0x01020304), udp(1, 2)})));
  ASSERT_EQ(zero.records.size(), 1u);
  EXPECT_EQ(zero.records[0].Ipv4SrcAddr(), 0u);
  EXPECT_TRUE(zero.records[0].Ipv6SrcAddr().empty());
}

TEST(SflowAdaptorTest, CustomColumns) {
  std::string ext =
      R"([{"enterprise":0,"element_id":70,"custom_column":"INT00","dimension_label":"L","metadata":{"bitfield":"0:20"}},
          {"enterprise":0,"element_id":70,"custom_column":"INT01","dimension_label":"E","metadata":{"bitfield":"20:23"}}])";
  struct Case {
    const char* name;
    uint8_t tos;
    uint32_t rtt;  // with TCP info when not 0
    bool mpls;
    std::map<uint32_t, uint32_t> want;
  };
  std::vector<Case> cases = {
      {"tos 1 gives no dscp", 1, 0, false, {}},
      {"tos 32", 32, 0, false, {{1, 8}}},
      {"rtt 1499", 0, 1499, false, {{1, 0}, {2, 7}, {3, 1}}},
      {"rtt 1500", 0, 1500, false, {{2, 7}, {3, 2}}},
      {"rtt near 2^32 us does not wrap", 0, 0xFFFFFFFFu - 295u, false, {{2, 7}, {3, 4294967}}},
      {"mpls label and traffic class", 0, 0, true, {{10, 100}, {11, 5}}},
  };
  cases[2].want.erase(1);
  for (const auto& c : cases) {
    Harness h({{"dscp", 1},
               {"RETRANSMITTED_OUT_PKTS", 2},
               {"CLIENT_NW_LATENCY_MS", 3},
               {"INT00", 10},
               {"INT01", 11}},
              ext);
    Bytes frame =
        c.mpls ? cat({eth(0x8847), mplsEntry(100, 5, true, 255), ipv4(6, 1, 2), tcp(1, 2, 0)})
               : cat({eth(0x0800), ipv4(6, 1, 2, c.tos), tcp(1, 2, 0)});
    Xdr x = v5Header(1);
    openFlowSample(x, c.rtt ? 2 : 1);
    headerRecord(x, frame);
    if (c.rtt) {
      x.w32(2209).open();
      for (uint32_t i = 0; i < 12; i++) x.w32(i == 5 ? 7 : i == 7 ? c.rtt : 0);
      x.close();
    }
    x.close();
    auto res = h.decode(x.b);
    ASSERT_EQ(res.records.size(), 1u) << c.name;
    EXPECT_EQ(customs(res.records[0]), c.want) << c.name;
  }
}

TEST(SflowAdaptorTest, MissingColumnIsLoggedOnceAndGetsNoEntry) {
  Harness h({{"RETRANSMITTED_OUT_PKTS", 2}});
  Xdr x = v5Header(2);
  for (int i = 0; i < 2; i++) {
    openFlowSample(x, 2);
    headerRecord(x, tcpFrame());
    x.w32(2209).open();
    for (uint32_t j = 0; j < 12; j++) x.w32(j == 5 ? 4 : 0);
    x.close();
    x.close();
  }
  auto res = h.decode(x.b);
  ASSERT_EQ(res.records.size(), 2u);
  for (const auto& r : res.records) EXPECT_EQ(customs(r), (std::map<uint32_t, uint32_t>{{2, 4}}));
  // Both "dscp" and "CLIENT_NW_LATENCY_MS" are missing: one line, every miss counted.
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0].text.rfind("missing custom column ", 0), 0u);
  EXPECT_EQ(h.count(h.a->UnknownCustomMeter()), 4);

  Harness none{ColumnMap{}};
  auto plain = none.decode(oneSample(cat({eth(0x0800), ipv4(6, 1, 2, 0), tcp(1, 2, 0)})));
  ASSERT_EQ(plain.records.size(), 1u);
  EXPECT_EQ(plain.records[0].Custom().Len(), 0u);
}

TEST(SflowAdaptorTest, BadDatagramsDropEverythingAndLogOnce) {
  Harness h;
  Xdr x = v5Header(4);
  for (int i = 0; i < 3; i++) {
    openFlowSample(x, 1);
    headerRecord(x, tcpFrame());
    x.close();
  }
  for (int round = 0; round < 2; round++) {
    auto res = h.decode(x.b);
    EXPECT_FALSE(res.ok);
    EXPECT_TRUE(res.records.empty());
  }
  EXPECT_EQ(h.count("client_SflowBadPacket.1.2.3"), 2);
  // The three samples read before the error go with the datagram, counted.
  EXPECT_EQ(h.count(h.a->BadPacketSamplesMeter()), 6);
  ASSERT_GE(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[0].level, runtime::Level::Info);
  EXPECT_EQ(h.lines[0].text, "unexpected end of datagram after sample 3 of 4");
  EXPECT_EQ(h.lines[1].level, runtime::Level::Warn);
  EXPECT_EQ(h.lines[1].text,
            "Dropping 3 sFlow flow samples read before their datagram failed (sflow: unexpected "
            "end of datagram after sample 3 of 4): a datagram that fails yields no records");
  // And the one announced that it never held.
  EXPECT_EQ(h.count(h.a->UnreadSamplesMeter()), 2);
  EXPECT_EQ(h.a->UnreadSamplesMeter(), "client_SflowBadPacketUnreadSamples.1.2.3");
  ASSERT_EQ(h.lines.size(), 3u);
  EXPECT_EQ(h.lines[2].level, runtime::Level::Warn);
  EXPECT_EQ(h.lines[2].text,
            "Dropping 1 of the 4 samples announced by an sFlow datagram from agent 10.0.0.1: it "
            "failed (sflow: unexpected end of datagram after sample 3 of 4) before they were read");

  auto empty = h.decode({});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(h.count("client_SflowBadPacket.1.2.3"), 3);

  // A sample of a type not read whose length runs past the end logs at Error through its own
  // counter; the sample it failed in was never read.
  Bytes mis = cat({v5Header(1).b, Xdr().w32(5).w32(8).w32(0).b});
  EXPECT_FALSE(h.decode(mis).ok);
  EXPECT_EQ(h.count(h.a->MispadMeter()), 1);
  ASSERT_EQ(h.lines.size(), 4u);
  EXPECT_EQ(h.lines[3].level, runtime::Level::Error);
  EXPECT_EQ(h.lines[3].text.rfind("Encountered unknown sample-type 0:5 on byte 32, 0'th sample, "
                                  "whose length runs past the end of the datagram",
                                  0),
            0u)
      << h.lines[3].text;
  EXPECT_NE(h.lines[3].text.find(": 00-00-00-05-"), std::string::npos);
  EXPECT_EQ(h.count(h.a->BadPacketSamplesMeter()), 6);  // nothing was read before those errors
  EXPECT_EQ(h.count(h.a->UnreadSamplesMeter()), 3);
}

// Samples of types the client does not read (drop notifications, another enterprise's) are
// stepped over by their length: the flow samples around them are kept, every skipped sample is
// counted, and a line is written once per sample type and agent, for a bounded number of pairs.
TEST(SflowAdaptorTest, SkippedSamplesKeepTheFlowSamplesAroundThem) {
  auto datagram = [](std::initializer_list<uint32_t> types, uint32_t agent = 0x0A000001) {
    Xdr x = v5Header(uint32_t(types.size()), agent);
    uint16_t port = 1000;
    for (uint32_t t : types) {
      if (t) {
        dropSample(x, t);
        continue;
      }
      openFlowSample(x, 1);
      headerRecord(x, cat({eth(0x0800), ipv4(6, 0xC0A80101, 0xC0A80202), tcp(port++, 80, 0)}));
      x.close();
    }
    return x.b;
  };
  const uint32_t enterprise = (4413u << 12) | 1;
  struct Case {
    const char* name;
    Bytes datagram;
  } cases[] = {
      {"flow, drop notification, flow", datagram({0, 5, 0})},
      {"drop notification, flow, flow", datagram({5, 0, 0})},
      {"flow, flow, another enterprise's sample", datagram({0, 0, enterprise})},
  };
  Harness h;
  EXPECT_EQ(h.a->SkippedSamplesMeter(), "client_SflowSkippedSamples.1.2.3");
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      DecodeResult res = h.decode(c.datagram);
      ASSERT_TRUE(res.ok);
      ASSERT_EQ(res.records.size(), 2u);
      EXPECT_EQ(res.records[0].L4SrcPort(), 1000u);
      EXPECT_EQ(res.records[1].L4SrcPort(), 1001u);
    }
  }
  EXPECT_EQ(h.count(h.a->SkippedSamplesMeter()), 6);
  EXPECT_EQ(h.count(h.a->BadPacketMeter()), 0);
  EXPECT_EQ(h.count(h.a->MispadMeter()), 0);
  // One line for 0:5 and one for 4413:1 from 10.0.0.1, whatever the rounds.
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[0].level, runtime::Level::Info);
  EXPECT_EQ(h.lines[0].text,
            "Skipping sFlow samples of sample-type 0:5 from agent 10.0.0.1: the client does not "
            "read that type (this one: 28 bytes); the samples around them are read");
  EXPECT_NE(h.lines[1].text.find("sample-type 4413:1 from agent 10.0.0.1:"), std::string::npos);

  // Another agent is another pair; past SOURCE_LINES pairs one line says the rest are not logged.
  for (uint32_t i = 2; i < 2 + Sflow::SOURCE_LINES + 10; i++) {
    EXPECT_EQ(h.decode(datagram({5, 0}, 0x0A000000 + i)).records.size(), 1u);
  }
  ASSERT_EQ(h.lines.size(), Sflow::SOURCE_LINES + 1);
  EXPECT_NE(h.lines[2].text.find("sample-type 0:5 from agent 10.0.0.2:"), std::string::npos);
  EXPECT_EQ(h.lines.back().text,
            "client_SflowSkippedSamples.1.2.3: more than 64 sample types and agents were logged; "
            "further ones are counted, not logged");
  EXPECT_EQ(h.count(h.a->SkippedSamplesMeter()), int64_t(6 + Sflow::SOURCE_LINES + 10));
}

// A flow (or counter) sample whose records end before its declared length keeps its records, and
// the next sample is read at the declared length; counted, logged once per sample type and agent.
TEST(SflowAdaptorTest, SampleLongerThanItsRecordsIsKept) {
  auto datagram = [](bool counterFirst) {
    Xdr x = v5Header(counterFirst ? 3 : 2);
    if (counterFirst) {
      x.w32(2).open().w32(1).w32(3).w32(1).w32(1).open().raw(Bytes(88, 0)).close();
      x.raw(Bytes(8, 0)).close();
    }
    openFlowSample(x, 1);
    headerRecord(x, tcpFrame());
    x.raw(Bytes(4, 0)).close();  // declared 4 bytes longer than its record
    openFlowSample(x, 1, 512, 8, 9);
    headerRecord(x, cat({eth(0x0800), ipv4(17, 1, 2), udp(53, 54)}));
    x.close();
    return x.b;
  };
  Harness h;
  EXPECT_EQ(h.a->LengthMismatchMeter(), "client_SflowSampleLengthMismatches.1.2.3");
  for (int round = 0; round < 2; round++) {
    DecodeResult res = h.decode(datagram(false));
    ASSERT_TRUE(res.ok);
    ASSERT_EQ(res.records.size(), 2u);
    EXPECT_EQ(res.records[0].L4SrcPort(), 1234u);
    EXPECT_EQ(res.records[1].L4SrcPort(), 53u);
    EXPECT_EQ(res.records[1].InputPort(), 8u);
  }
  EXPECT_EQ(h.count(h.a->LengthMismatchMeter()), 2);
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0].level, runtime::Level::Warn);
  EXPECT_EQ(h.lines[0].text,
            "sFlow flow_sample of sample-type 0:1 from agent 10.0.0.1 declares 116 bytes but its "
            "records end after 112: its records are kept and the next sample is read at its "
            "declared length");
  // A counter sample of the same kind is another sample type: its own line.
  DecodeResult res = h.decode(datagram(true));
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(res.records.size(), 2u);
  EXPECT_EQ(h.count(h.a->LengthMismatchMeter()), 4);
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[1].text.rfind("sFlow counters_sample of sample-type 0:2 from agent 10.0.0.1 "
                                  "declares 116 bytes but its records end after 108",
                                  0),
            0u)
      << h.lines[1].text;
}

TEST(SflowAdaptorTest, WarningsKeepTheDatagram) {
  Harness h;
  auto res = h.decode(oneSample(
      tcpFrame(),
      [](Xdr& x) {
        x.w32(1016).open().w32(1).w32(2).w32(3).close();
        x.w32(1009).open().str({'v', 'c'}).w32(1).w32(2).close();
      },
      2));
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.records.size(), 1u);
  EXPECT_EQ(h.count(h.a->UnknownElementMeter()), 1);
  EXPECT_EQ(h.count("client_SflowMplsVC.1.2.3"), 1);
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[0].text,
            "unrecognized sflow element: skipping unknown flow_sample_element: 0:1016 len=12");
  EXPECT_EQ(h.lines[1].text, "Received an extended mpls vc struct");

  auto arp = h.decode(oneSample(cat({eth(0x0806), Bytes(46, 0)})));
  EXPECT_TRUE(arp.ok);
  EXPECT_TRUE(arp.records.empty());
  EXPECT_EQ(h.count(h.a->NonIPMeter()), 1);
  EXPECT_EQ(
      h.lines.back().text.rfind("Received an ether frame with non-IP content, ethtype 2054: ", 0),
      0u);
}

// Flow samples the client cannot use are dropped one by one, never silently: each kind is
// counted on its own meter and logged once, and the datagram's other samples are kept.
TEST(SflowAdaptorTest, SamplesWithoutIPAreCountedByKindAndLoggedOnce) {
  auto withHeader = [](Bytes hdr, uint32_t proto) {
    Xdr x = v5Header(1);
    openFlowSample(x, 1);
    headerRecord(x, hdr, proto);
    x.close();
    return x.b;
  };
  const Bytes frame = tcpFrame();
  Xdr ipv4Only = v5Header(1);  // the packet as an IPv4 record (tag 3) alone
  openFlowSample(ipv4Only, 1);
  ipv4Only.w32(3).open().w32(60).w32(6).w32(0xC0A80101).w32(0xC0A80202).w32(1).w32(2).w32(0).w32(0);
  ipv4Only.close();
  ipv4Only.close();
  Xdr noRecords = v5Header(1);
  openFlowSample(noRecords, 0);
  noRecords.close();
  struct Case {
    const char* name;
    Bytes datagram;
    const char* meter;  // the kind's meter (client id 1:2:3)
    const char* line;   // the start of its one line
  };
  const Case cases[] = {
      {"a 13-byte Ethernet header (pmacct's)",
       withHeader(Bytes(frame.begin(), frame.begin() + 13), 1),
       "client_SflowShortHeaderDrops.1.2.3",
       "Dropping sFlow flow samples: its sampled header ends before its link-layer or IP header "
       "does (sampled header of 13 bytes, header protocol 1)"},
      {"an Ethernet header cut inside the IPv4 header",
       withHeader(Bytes(frame.begin(), frame.begin() + 30), 1),
       "client_SflowShortHeaderDrops.1.2.3", nullptr},
      {"an IPv4 header protocol with 12 bytes",
       withHeader(Bytes(frame.begin() + 14, frame.begin() + 26), sflow::SFLHEADER_IPv4),
       "client_SflowShortHeaderDrops.1.2.3", nullptr},
      {"an 802.11 header", withHeader(Bytes(40, 0x08), sflow::SFLHEADER_IEEE80211MAC),
       "client_SflowUnsupportedHeaderDrops.1.2.3",
       "Dropping sFlow flow samples: its sampled header is of a protocol or link layer the client "
       "does not read (sampled header of 40 bytes, header protocol 15)"},
      {"a header protocol not decoded", withHeader(frame, 7),
       "client_SflowUnsupportedHeaderDrops.1.2.3", nullptr},
      {"an LLC frame that is not SNAP",
       withHeader(cat({eth(46), Bytes{0x42, 0x42, 0x03}, Bytes(43, 0)}), 1),
       "client_SflowUnsupportedHeaderDrops.1.2.3", nullptr},
      {"IPv4 type with an IPv6 header", withHeader(cat({eth(0x0800), ipv6(6), tcp(1, 2, 0)}), 1),
       "client_SflowBadIPHeaderDrops.1.2.3",
       "Dropping sFlow flow samples: its sampled header announces IP but holds no IPv4 or IPv6 "
       "header (sampled header of 74 bytes, header protocol 1)"},
      {"only an IPv4 record", ipv4Only.b, "client_SflowNoHeaderDrops.1.2.3",
       "Dropping sFlow flow samples: it has no sampled header (its packet only as an IPv4 or IPv6 "
       "record, or none)"},
      {"no record at all", noRecords.b, "client_SflowNoHeaderDrops.1.2.3", nullptr},
      {"an ARP frame", withHeader(cat({eth(0x0806), Bytes(46, 0)}), 1), "client_SflowNonIP.1.2.3",
       "Received an ether frame with non-IP content, ethtype 2054: "},
  };
  const std::pair<const char*, const char*> kinds[] = {
      {"short", "client_SflowShortHeaderDrops.1.2.3"},
      {"unsupported", "client_SflowUnsupportedHeaderDrops.1.2.3"},
      {"bad IP", "client_SflowBadIPHeaderDrops.1.2.3"},
      {"no header", "client_SflowNoHeaderDrops.1.2.3"},
      {"non-IP", "client_SflowNonIP.1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    EXPECT_EQ(h.a->NonIPMeter(), "client_SflowNonIP.1.2.3");
    for (int round = 0; round < 2; round++) {
      DecodeResult res = h.decode(c.datagram);
      EXPECT_TRUE(res.ok);
      EXPECT_TRUE(res.records.empty());
    }
    for (const auto& [name, meter] : kinds) {
      EXPECT_EQ(h.count(meter), std::string_view(meter) == c.meter ? 2 : 0) << name;
    }
    ASSERT_EQ(h.lines.size(), 1u);
    if (c.line) {
      EXPECT_EQ(h.lines[0].text.rfind(c.line, 0), 0u) << h.lines[0].text;
    }
  }

  // A short header beside a good sample: the good one is kept, the short one counted.
  Harness h;
  Xdr x = v5Header(2);
  openFlowSample(x, 1);
  headerRecord(x, frame);
  x.close();
  openFlowSample(x, 1);
  headerRecord(x, Bytes(frame.begin(), frame.begin() + 13));
  x.close();
  DecodeResult res = h.decode(x.b);
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.records.size(), 1u);
  EXPECT_EQ(h.count("client_SflowShortHeaderDrops.1.2.3"), 1);
}

TEST(SflowAdaptorTest, MplsMatchMeters) {
  Bytes labelled = cat({eth(0x8847), mplsEntry(100, 0, false, 9), mplsEntry(200, 0, true, 9),
                        ipv4(6, 1, 2), tcp(1, 2, 0)});
  Bytes plain = tcpFrame();
  auto word = [](const Bytes& e) {
    return (uint32_t(e[0]) << 24) | (uint32_t(e[1]) << 16) | (uint32_t(e[2]) << 8) | e[3];
  };
  uint32_t l1 = word(mplsEntry(100, 0, false, 9)), l2 = word(mplsEntry(200, 0, true, 9));
  struct Case {
    const char* name;
    bool labels, ext, inEq, outEq;
    const char* meter;
  };
  std::vector<Case> cases = {
      {"both", true, true, true, true, "client_SflowMplsMatchesBoth.1.2.3"},
      {"in", true, true, true, false, "client_SflowMplsMatchesIn.1.2.3"},
      {"out", true, true, false, true, "client_SflowMplsMatchesOut.1.2.3"},
      {"neither", true, true, false, false, "client_SflowMplsMatchesNeither.1.2.3"},
      {"no header", false, true, false, false, "client_SflowMplsMatchesNoHeader.1.2.3"},
      {"no extended", true, false, false, false, "client_SflowMplsMatchesNoExtended.1.2.3"},
      {"nothing", false, false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    Harness h;
    Xdr x = v5Header(1);
    openFlowSample(x, c.ext ? 2 : 1);
    headerRecord(x, c.labels ? labelled : plain);
    if (c.ext) {
      x.w32(1006).open().w32(0);
      x.w32(2).w32(l1).w32(c.inEq ? l2 : l2 ^ 1);
      x.w32(2).w32(l1).w32(c.outEq ? l2 : l2 + 0x1000);
      x.close();
    }
    x.close();
    auto res = h.decode(x.b);
    ASSERT_EQ(res.records.size(), 1u) << c.name;
    int64_t total = 0;
    for (const char* m : {"Both", "In", "Out", "Neither", "NoHeader", "NoExtended"}) {
      total += h.count(std::string("client_SflowMplsMatches") + m + ".1.2.3");
    }
    EXPECT_EQ(total, c.meter ? 1 : 0) << c.name;
    if (c.meter) {
      EXPECT_EQ(h.count(c.meter), 1) << c.name;
    }
  }
}

// A sink that keeps each record in a message of its own, as the reader does without a packer.
struct KeepSink final : RecordSink {
  std::vector<record::Record> kept;
  record::Record cur;
  int taken = 0;
  record::FLX Take() override {
    taken++;
    cur = record::NewFLX();
    return cur;
  }
  void Keep() override { kept.push_back(std::move(cur)); }
};

// Building in the sink once the datagram was read gives the records Decode gives, with the same
// counts and lines; a datagram with an error after good samples keeps none of them, and a bad
// datagram leaves nothing behind for the next one.
TEST(SflowAdaptorTest, DecodeIntoGivesTheRecordsOfDecode) {
  std::string ext =
      R"([{"enterprise":0,"element_id":70,"custom_column":"INT00","dimension_label":"L","metadata":{"bitfield":"0:20"}}])";
  auto manySamples = [](uint32_t n, uint32_t announced) {
    Xdr x = v5Header(announced);
    for (uint32_t i = 0; i < n; i++) {
      openFlowSample(x, 2, 100 + i, i, i + 1);
      headerRecord(
          x, cat({eth(0x0800), ipv4(i % 2 ? 6 : 17, 0x0A000000 + i, 0x0B000000 + i, uint8_t(i * 4)),
                  i % 2 ? tcp(uint16_t(1000 + i), 80, 0x10) : udp(53, uint16_t(i))}));
      x.w32(1002).open().w32(0).w32(i % 33).w32(8).close();
      x.close();
    }
    return x.b;
  };
  Bytes mplsFrame = cat({eth(0x8847), mplsEntry(100, 5, true, 255), ipv4(6, 1, 2), tcp(1, 2, 0)});
  Bytes rtt = [] {
    Xdr x = v5Header(1);
    openFlowSample(x, 2);
    headerRecord(x, tcpFrame());
    x.w32(2209).open();
    for (uint32_t i = 0; i < 12; i++) x.w32(i == 5 ? 7 : i == 7 ? 1499 : 0);
    x.close();
    x.close();
    return x.b;
  }();
  Bytes aroundDrop = [] {
    Xdr x = v5Header(3);
    openFlowSampleWords(x, false, 1, 0x40000001, 0x8000000A);
    headerRecord(x, tcpFrame());
    x.close();
    dropSample(x);
    openFlowSample(x, 1);
    headerRecord(x, tcpFrame());
    x.raw(Bytes(4, 0)).close();  // 4 bytes longer than its record
    return x.b;
  }();
  struct Case {
    const char* name;
    Bytes datagram;
    bool ok;
    size_t records;
  } cases[] = {
      {"one sample", oneSample(tcpFrame()), true, 1},
      {"flow, drop notification, longer flow", aroundDrop, true, 2},
      {"many samples", manySamples(40, 40), true, 40},
      {"IPv6", oneSample(cat({eth(0x86DD), ipv6(17), udp(5, 6)})), true, 1},
      {"MPLS label columns", oneSample(mplsFrame), true, 1},
      {"TCP info columns", rtt, true, 1},
      {"non-IP frame", oneSample(cat({eth(0x0806), Bytes(46, 0)})), true, 0},
      {"an error after 30 good samples", manySamples(30, 31), false, 0},
      {"empty", {}, false, 0},
  };
  struct Run {
    std::vector<std::string> records;
    std::vector<bool> oks;
    std::vector<int64_t> counts;
    std::vector<Line> lines;
  };
  auto run = [&](bool into) {
    Harness h({{"dscp", 1}, {"RETRANSMITTED_OUT_PKTS", 2}, {"INT00", 10}}, ext);
    Run out;
    // Each datagram twice, the bad ones between the good ones, through one adaptor.
    for (int round = 0; round < 2; round++) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        bool ok;
        if (into) {
          KeepSink sink;
          ok = h.a->DecodeInto(c.datagram, &h.ctl, sink);
          if (!ok) {
            EXPECT_EQ(sink.taken, 0);
          }
          for (const auto& r : sink.kept) got.push_back(record::ToJSON(r));
        } else {
          auto res = h.decode(c.datagram);
          ok = res.ok;
          for (const auto& r : res.records) got.push_back(record::ToJSON(r));
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(got.size(), c.records);
        out.oks.push_back(ok);
        out.records.insert(out.records.end(), got.begin(), got.end());
      }
    }
    for (const std::string& m :
         {h.a->BadPacketMeter(), h.a->MispadMeter(), h.a->UnknownElementMeter(), h.a->NonIPMeter(),
          h.a->UnknownCustomMeter(), h.a->BadPacketSamplesMeter(), h.a->UnreadSamplesMeter(),
          h.a->SkippedSamplesMeter(), h.a->LengthMismatchMeter()}) {
      out.counts.push_back(h.count(m));
    }
    out.lines = h.lines;
    return out;
  };
  Run slow = run(false), fast = run(true);
  EXPECT_EQ(fast.records, slow.records);
  EXPECT_EQ(fast.oks, slow.oks);
  EXPECT_EQ(fast.counts, slow.counts);
  ASSERT_EQ(fast.lines.size(), slow.lines.size());
  for (size_t i = 0; i < fast.lines.size(); i++) {
    EXPECT_EQ(fast.lines[i].level, slow.lines[i].level);
    EXPECT_EQ(fast.lines[i].text, slow.lines[i].text);
  }
  EXPECT_EQ(fast.counts[0], 4);   // the late error and the empty datagram, twice each
  EXPECT_EQ(fast.counts[5], 60);  // the 30 samples before the late error, twice
  EXPECT_EQ(fast.counts[6], 2);   // the one announced after them, twice
  EXPECT_EQ(fast.counts[7], 2);   // the drop notification, twice
  EXPECT_EQ(fast.counts[8], 2);   // the longer flow sample, twice
}

// Only an interface given as an ifIndex (format 0) is posted: a drop reason (format 1) or a
// number of interfaces (format 2) posts none.
TEST(SflowAdaptorTest, InterfaceFormats) {
  enum Form { COMPACT, EXPANDED, V4 };
  struct Case {
    const char* name;
    Form form;
    uint32_t in, out;              // the words as sent (expanded: the values)
    uint32_t inFormat, outFormat;  // expanded only
    uint32_t wantIn, wantOut;
  } cases[] = {
      {"compact ifIndexes", COMPACT, 5, 6, 0, 0, 5, 6},
      {"compact output to ten interfaces", COMPACT, 5, 0x8000000A, 0, 0, 5, 0},
      {"compact input a drop reason", COMPACT, 0x40000001, 6, 0, 0, 0, 6},
      {"compact both", COMPACT, 0x40000001, 0x8000000A, 0, 0, 0, 0},
      {"compact format 3", COMPACT, 0xC0000005, 6, 0, 0, 0, 6},
      {"expanded ifIndexes", EXPANDED, 5, 6, 0, 0, 5, 6},
      {"expanded output to ten interfaces", EXPANDED, 5, 10, 0, 2, 5, 0},
      {"expanded input a drop reason", EXPANDED, 1, 6, 1, 0, 0, 6},
      {"expanded words 0x8000000A and 0x40000001 as formats", EXPANDED, 1, 10, 0x40000001,
       0x8000000A, 0, 0},
      {"expanded ifIndex past 30 bits", EXPANDED, 0x8000000A, 6, 0, 0, 0x8000000A, 6},
      {"v4 ifIndexes", V4, 5, 6, 0, 0, 5, 6},
      {"v4 output to three interfaces", V4, 5, 0x80000003, 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xdr x;
    if (c.form == V4) {
      x.w32(4).w32(1).w32(0x0A000001).w32(1).w32(1000).w32(1);
      x.w32(1).w32(9).w32(3).w32(100).w32(1000).w32(0).w32(c.in).w32(c.out).w32(1);
      Bytes hdr = tcpFrame();
      x.w32(1).w32(uint32_t(hdr.size())).w32(uint32_t(hdr.size())).raw(hdr).w32(0);
    } else {
      x = v5Header(1);
      openFlowSampleWords(x, c.form == EXPANDED, 1, c.in, c.out, c.inFormat, c.outFormat);
      headerRecord(x, tcpFrame());
      x.close();
    }
    for (bool into : {false, true}) {
      Harness h;
      std::vector<record::Record> got;
      if (into) {
        KeepSink sink;
        EXPECT_TRUE(h.a->DecodeInto(x.b, &h.ctl, sink));
        got = std::move(sink.kept);
      } else {
        DecodeResult res = h.decode(x.b);
        EXPECT_TRUE(res.ok);
        got = std::move(res.records);
      }
      ASSERT_EQ(got.size(), 1u) << into;
      EXPECT_EQ(got[0].InputPort(), c.wantIn) << into;
      EXPECT_EQ(got[0].OutputPort(), c.wantOut) << into;
      EXPECT_EQ(got[0].L4SrcPort(), 1234u) << into;
    }
  }
}

TEST(SflowAdaptorTest, BitfieldAndAddressHelpers) {
  uint32_t e = (100u << 12) | (5u << 9) | 0x100u | 255u;
  struct Case {
    uint8_t low, high;
    uint32_t want;
  };
  for (auto c : std::vector<Case>{
           {0, 20, 100}, {20, 23, 5}, {0, 32, e}, {32, 32, 0}, {0, 0, 0}, {0, 33, 0}}) {
    EXPECT_EQ(sflowBitfield(e, c.low, c.high), c.want) << int(c.low) << ":" << int(c.high);
  }
  SFLAddress a;
  a.type = sflow::SFLADDRESSTYPE_IP_V6;
  a.address[0] = 1;
  EXPECT_EQ(get_sflow_ipv4_address(a), 0u);
  EXPECT_NE(get_sflow_ipv6_address(a), nullptr);
  a.type = sflow::SFLADDRESSTYPE_UNDEFINED;
  EXPECT_EQ(get_sflow_ipv4_address(a), 0x01000000u);
  EXPECT_EQ(get_sflow_ipv6_address(a), nullptr);
}

}  // namespace
}  // namespace flx::flow
