#include "sflow/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/format.h"
#include "sflow_wire.h"

namespace flx::sflow {
namespace {

using namespace sflowtest;

// Records every callback as one line of text; samples are kept by copy.
struct Recorder : SFlowCallbacks {
  std::vector<std::string> events;
  std::vector<SFSample> samples;
  std::string lastDump;

  int callback_sflow_sample(const SFSample& s) override {
    samples.push_back(s);
    events.push_back("sample");
    return 0;
  }
  void callback_sflow_bad_packet_IDump(std::string_view f, uint32_t a,
                                       std::string_view d) override {
    events.push_back("IDump " + runtime::Sprintf(f, a));
    lastDump = d;
  }
  void callback_sflow_bad_packet_IIIDump(std::string_view f, uint32_t a, uint32_t b, uint32_t c,
                                         std::string_view d) override {
    events.push_back("IIIDump " + runtime::Sprintf(f, a, b, c));
    lastDump = d;
  }
  void callback_sflow_mispad_IIIDump(std::string_view f, uint32_t a, uint32_t b, uint32_t c,
                                     std::string_view d) override {
    events.push_back("mispad " + runtime::Sprintf(f, a, b, c));
    lastDump = d;
  }
  void callback_sflow_bad_packet_SII(std::string_view f, std::string_view s, uint32_t a,
                                     uint32_t b) override {
    events.push_back("SII " + runtime::Sprintf(f, s, a, b));
  }
  void callback_sflow_bad_packet_SS(std::string_view, std::string_view r,
                                    std::string_view d) override {
    events.push_back("SS " + std::string(r));
    lastDump = d;
  }
  void callback_sflow_bad_packet_II(std::string_view f, uint32_t a, uint32_t b) override {
    events.push_back("II " + runtime::Sprintf(f, a, b));
  }
  void callback_sflow_mispad_SIIDump(std::string_view f, std::string_view t, uint32_t a, uint32_t b,
                                     std::string_view d) override {
    events.push_back("SIIDump " + runtime::Sprintf(f, t, a, b));
    lastDump = d;
  }
  void callback_sflow_unknown_warning(std::string_view f, std::string_view d, std::string_view t,
                                      uint32_t n) override {
    events.push_back("unknown " + runtime::Sprintf(f, d, t, n));
  }
  void callback_sflow_non_ip_warning(uint32_t type, std::string_view) override {
    events.push_back(runtime::Sprintf("nonip %d", type));
  }
  void callback_sflow_mpls_tunnel() override { events.push_back("tunnel"); }
  void callback_sflow_mpls_vc() override { events.push_back("vc"); }
  void callback_sflow_mpls_ftn() override { events.push_back("ftn"); }
  void callback_sflow_mpls_ldp_fec() override { events.push_back("ldpfec"); }
  void callback_sflow_sample_skipped(const SFSample& s, uint32_t n, const SFLAddress& a) override {
    events.push_back(runtime::Sprintf("skipped %s len=%d", sflow_tag_text(s.sampleType), n));
    agents.push_back(a);
  }
  void callback_sflow_sample_length_mismatch(const SFSample& s, std::string_view d,
                                             uint32_t declared, uint32_t found,
                                             const SFLAddress& a) override {
    events.push_back(
        runtime::Sprintf("short %s %s %d>%d", d, sflow_tag_text(s.sampleType), declared, found));
    agents.push_back(a);
  }
  void callback_sflow_samples_unread(uint32_t unread, uint32_t announced,
                                     const SFLAddress&) override {
    events.push_back(runtime::Sprintf("unread %d of %d", unread, announced));
  }
  std::vector<SFLAddress> agents;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : " | ") + e;
  return s;
}

// One IP flow sample with the records that build() adds after its header record.
Bytes v5With(uint32_t announced, int samples, void (*extra)(Xdr&) = nullptr, int extraRecords = 0) {
  Xdr x = v5Header(announced);
  for (int i = 0; i < samples; i++) {
    openFlowSample(x, 1 + uint32_t(extraRecords));
    headerRecord(x, tcpFrame());
    if (extra) extra(x);
    x.close();
  }
  return x.b;
}

// Flow samples and samples of other types in the order given (0: a flow sample; else a sample of
// that type the decoder does not read), announcing `announced` samples (0: as many as given).
Bytes flowsAround(std::initializer_list<uint32_t> types, uint32_t announced = 0) {
  Xdr x = v5Header(announced ? announced : uint32_t(types.size()));
  for (uint32_t t : types) {
    if (t) {
      dropSample(x, t);
      continue;
    }
    openFlowSample(x, 1);
    headerRecord(x, tcpFrame());
    x.close();
  }
  return x.b;
}

// `samples` flow samples, the first declaring `extra` bytes more than its records take (4 bytes
// of zero after them when extra > 0).
Bytes longerFlow(int32_t extra, uint32_t samples, bool expanded = false) {
  Xdr x = v5Header(samples);
  for (uint32_t i = 0; i < samples; i++) {
    if (expanded) {
      openFlowSampleWords(x, true, 1, 3, 4);
    } else {
      openFlowSample(x, 1);
    }
    headerRecord(x, tcpFrame());
    if (i == 0 && extra > 0) x.raw(Bytes(size_t(extra), 0));
    x.close(i == 0 && extra < 0 ? extra : 0);
  }
  return x.b;
}

// The datagram without the bytes its first sample declares past its records (4).
Bytes cutAfterRecords(Bytes dg) {
  dg.resize(dg.size() - 4);
  return dg;
}

// A counter sample declaring `extra` bytes more than its one generic record, then a flow sample.
Bytes longerCounters(uint32_t extra) {
  Xdr x = v5Header(2);
  x.w32(2).open().w32(1).w32(3).w32(1).w32(1).open().raw(Bytes(88, 0)).close();
  x.raw(Bytes(extra, 0)).close();
  openFlowSample(x, 1);
  headerRecord(x, tcpFrame());
  x.close();
  return x.b;
}

Bytes counters(uint32_t tag, uint32_t len, uint32_t body) {
  Xdr x = v5Header(1);
  x.w32(2).open().w32(1).w32(3).w32(1).w32(tag).w32(len);
  x.raw(Bytes(body, 0)).close();
  return x.b;
}

Bytes v4Flow(uint32_t version, uint32_t packetType, const Bytes& body, uint32_t extTag = 0) {
  Xdr x;
  x.w32(version).w32(1).w32(0x0A000001).w32(1).w32(1000).w32(1);
  x.w32(1).w32(9).w32(3).w32(100).w32(1000).w32(0).w32(5).w32(6).w32(packetType);
  x.raw(body);
  if (extTag) {
    x.w32(1).w32(extTag);
  } else {
    x.w32(1).w32(1).w32(100).w32(0).w32(200).w32(0);  // switch record
  }
  return x.b;
}

Bytes v4HeaderBody(const Bytes& hdr) {
  Xdr x;
  x.w32(1).w32(uint32_t(hdr.size())).w32(uint32_t(hdr.size())).raw(hdr);
  return x.b;
}

Bytes ipv4RecordBody() {
  Xdr x;
  x.w32(1500).w32(17).w32(0x0A000001).w32(0x0A000002).w32(53).w32(4000).w32(0).w32(8);
  return x.b;
}

TEST(SflowDecodeTest, DatagramsAndTheirCallbacks) {
  struct Case {
    const char* name;
    Bytes dg;
    std::string events;
  };
  Bytes twoStrings = v5With(
      1, 1,
      [](Xdr& x) {
        x.w32(1004).open().w32(3).str({'a', 'b'}).w32(3).str({}).close();
      },
      1);
  std::vector<Case> cases = {
      {"empty", {}, "IDump Unexpected end of stream at byte 4"},
      {"version only", {0, 0, 0, 5}, "IDump Unexpected end of stream at byte 8"},
      {"bad version", {0, 0, 0, 3, 0, 0, 0, 1}, "SS unexpected datagram version number"},
      {"zero samples with trailing bytes", cat({v5Header(0).b, Bytes(12, 0xFF)}), ""},
      {"one good sample", v5With(1, 1), "sample"},
      {"two announced, one held", v5With(2, 1),
       "sample | II unexpected end of datagram after sample 1 of 2 | unread 1 of 2"},
      {"four announced, three held", v5With(4, 3),
       "sample | sample | sample | II unexpected end of datagram after sample 3 of 4 | unread 1 "
       "of 4"},
      {"switch record with a long length",
       v5With(
           1, 1, [](Xdr& x) { x.w32(1001).open().w32(1).w32(0).w32(2).w32(0).close(4); }, 1),
       "SII flow_sample_element length error (expected 20, found 16) | unread 1 of 1"},
      {"aggregation record skipped",
       v5With(
           1, 1, [](Xdr& x) { x.w32(1016).open().w32(1).w32(2).w32(3).close(); }, 1),
       "unknown skipping unknown flow_sample_element: 0:1016 len=12 | sample"},
      {"user record", twoStrings, "sample"},
      {"mpls tunnel and ldp fec",
       v5With(
           1, 1,
           [](Xdr& x) {
             x.w32(1008).open().str({'t'}).w32(1).w32(2).close();
             x.w32(1011).open().w32(24).close();
           },
           2),
       "tunnel | ldpfec | sample"},
      {"sample type 5 of no bytes", cat({v5Header(1).b, Xdr().w32(5).w32(0).b}),
       "skipped 0:5 len=0"},
      {"sample type 5 past the end", cat({v5Header(1).b, Xdr().w32(5).w32(8).w32(0).b}),
       "SIIDump Encountered unknown sample-type 0:5 on byte 32, 0'th sample, whose length runs "
       "past the end of the datagram; probably a previous mispadded element | unread 1 of 1"},
      {"flow, drop notification, flow", flowsAround({0, 5, 0}),
       "sample | skipped 0:5 len=28 | sample"},
      {"drop notification, flow, flow", flowsAround({5, 0, 0}),
       "skipped 0:5 len=28 | sample | sample"},
      {"flow, flow, enterprise sample", flowsAround({0, 0, (4413u << 12) | 1}),
       "sample | sample | skipped 4413:1 len=28"},
      {"a flow sample 4 bytes longer than its records, then another", longerFlow(4, 2),
       "short flow_sample 0:1 116>112 | sample | sample"},
      {"an expanded flow sample 4 bytes longer, alone", longerFlow(4, 1, true),
       "short flow_sample 0:3 128>124 | sample"},
      {"a flow sample longer than the datagram holds", cutAfterRecords(longerFlow(4, 1)),
       "SII flow_sample of 116 bytes runs past the end of the datagram (its records end after "
       "112) | unread 1 of 1"},
      {"a flow sample 4 bytes shorter than its records", longerFlow(-4, 2),
       "SII flow_sample length error (expected 108, found 112) | unread 2 of 2"},
      {"a counter sample 8 bytes longer, then a flow", longerCounters(8),
       "short counters_sample 0:2 116>108 | sample"},
      {"two announced, one held, after a drop notification", flowsAround({5, 0}, 3),
       "skipped 0:5 len=28 | sample | II unexpected end of datagram after sample 2 of 3 | unread "
       "1 of 3"},
      {"mpls stack count past the end",
       v5With(
           1, 1, [](Xdr& x) { x.w32(1006).open().w32(1).w32(1).w32(0x40000001).close(); }, 1),
       "IIIDump Unexpected end of stream skipping 4294967295 bytes from byte 168 in a 168-byte "
       "message | unread 1 of 1"},
      {"jmx of 108", counters(2106, 108, 108), ""},
      {"jmx of 100", counters(2106, 100, 100), ""},
      {"jmx of 104", counters(2106, 104, 108),
       "SII counters_sample_element length error (expected 104, found 108) | unread 1 of 1"},
      {"host cpu of 72", counters(2003, 72, 80),
       "SII counters_sample_element length error (expected 72, found 80) | unread 1 of 1"},
      {"v4 header sample", v4Flow(4, 1, v4HeaderBody(tcpFrame())), "sample"},
      {"v2 ipv4 record", v4Flow(2, 2, ipv4RecordBody()), "sample"},
      {"v4 ipv6 header not handed over",
       v4Flow(4, 1, v4HeaderBody(cat({eth(0x86DD), ipv6(17), udp(1, 2)}))), ""},
      {"v4 unknown packet type", v4Flow(4, 9, {}), "SS unexpected packet_data_tag | unread 1 of 1"},
      {"v4 unknown extended record", v4Flow(4, 2, ipv4RecordBody(), 9),
       "SS unrecognized extended data tag | unread 1 of 1"},
      {"v4 unknown sample type", cat({Xdr().w32(4).w32(0).w32(1).w32(1).w32(1).w32(3).b}),
       "SS unexpected sample type | unread 1 of 1"},
      {"v4 counters of block version 2",
       Xdr()
           .w32(4)
           .w32(0)
           .w32(1)
           .w32(1)
           .w32(1)
           .w32(2)
           .w32(1)
           .w32(1)
           .w32(1)
           .w32(2)
           .raw(Bytes(88 + 52, 0))
           .b,
       ""},
      {"v4 counters of block version 2 cut in its second block",
       Xdr()
           .w32(4)
           .w32(0)
           .w32(1)
           .w32(1)
           .w32(1)
           .w32(2)
           .w32(1)
           .w32(1)
           .w32(1)
           .w32(2)
           .raw(Bytes(88 + 12, 0))
           .b,
       "IIIDump Unexpected end of stream skipping 52 bytes from byte 128 in a 140-byte message | "
       "unread 1 of 1"},
  };
  // The mpls stack case asks for 4 × (2^30 + 1) bytes: the length shown is capped at 2^32 - 1.
  // An error callback ends the datagram, and the decoder returns an error for it (and only then),
  // followed by the count of the samples left unread once the sample count was read.
  const auto isError = [](const std::string& event) {
    for (const char* kind : {"IDump ", "IIIDump ", "mispad ", "SII ", "SS ", "II ", "SIIDump "})
      if (event.rfind(kind, 0) == 0) return true;
    return false;
  };
  for (const auto& c : cases) {
    Recorder r;
    runtime::Error e = sflow_decode(c.dg, r);
    EXPECT_EQ(joined(r.events), c.events) << c.name;
    size_t errors = size_t(std::count_if(r.events.begin(), r.events.end(), isError));
    EXPECT_EQ(e.ok(), errors == 0) << c.name << ": " << e.message();
    EXPECT_LE(errors, 1u) << c.name;
    std::vector<std::string> ev = r.events;
    if (!ev.empty() && ev.back().rfind("unread ", 0) == 0) ev.pop_back();
    if (errors) EXPECT_TRUE(isError(ev.back())) << c.name;
    for (const SFLAddress& a : r.agents) {
      EXPECT_EQ(a.type, SFLADDRESSTYPE_IP_V4) << c.name;
      EXPECT_EQ(a.address[0], 10) << c.name;  // 10.0.0.1
      EXPECT_EQ(a.address[3], 1) << c.name;
    }
  }
}

TEST(SflowDecodeTest, ShortStringIsAPaddingErrorOrAnEndOfStream) {
  for (auto [cut, want] : {std::pair{2, "mispad "}, std::pair{3, "IIIDump "}}) {
    Xdr x = v5Header(1);
    openFlowSample(x, 1);
    x.w32(1005).w32(16).w32(1).w32(6).raw({'a', 'b', 'c', 'd', 'e', 'f'});
    Bytes dg = x.b;
    dg.resize(dg.size() - size_t(cut));
    Recorder r;
    EXPECT_FALSE(sflow_decode(dg, r).ok());
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].rfind(want, 0), 0u) << r.events[0];
    EXPECT_EQ(r.events[1], "unread 1 of 1");
  }
}

TEST(SflowDecodeTest, DumpsShowTheBytesWithAMarkerAndStopAtTheirLimit) {
  Recorder r;
  EXPECT_FALSE(sflow_decode(Bytes{0, 0, 0, 5}, r).ok());
  EXPECT_EQ(r.lastDump, "00-00-00-05");
  EXPECT_FALSE(sflow_decode(Bytes{0, 0, 0, 3, 0, 0, 0, 1}, r).ok());
  EXPECT_EQ(r.lastDump, "00-00-00-03-<*>-00-00-00-01");
  EXPECT_FALSE(sflow_decode(Bytes{}, r).ok());
  EXPECT_EQ(r.lastDump, "");

  Bytes big = cat({v5Header(1).b, Xdr().w32(9).b, Bytes(2500, 0xAB)});
  EXPECT_FALSE(sflow_decode(big, r).ok());
  EXPECT_EQ(r.lastDump.size(), 5991u);
  EXPECT_EQ(r.lastDump.back(), '-');
}

TEST(SflowDecodeTest, FlowSampleFields) {
  Xdr x = v5Header(1);
  openFlowSampleWords(x, false, 5, 0x40000007, 9, 0, 0, 2048);
  headerRecord(x,
               cat({eth(0x8100),
                    {0x60, 0x64, 0x08, 0x00},
                    ipv4(6, 0x01020304, 0x05060708, 0x20),
                    tcp(4000, 443, 0x18)}),
               1, 1514);
  x.w32(1001).open().w32(100).w32(0).w32(200).w32(0).close();
  x.w32(1002).open().w32(1).w32(0x0A000001).w32(24).w32(16).close();
  x.w32(2209).open();
  for (uint32_t i = 0; i < 12; i++) x.w32(i == 5 ? 3 : i == 7 ? 1500 : 0);
  x.close();
  x.w32(1006).open().w32(0).w32(1).w32(0xAAAA).w32(2).w32(0xBBBB).w32(0xCCCC).close();
  x.close();
  Recorder r;
  EXPECT_TRUE(sflow_decode(x.b, r).ok());
  ASSERT_EQ(joined(r.events), "sample");
  const SFSample& s = r.samples[0];
  EXPECT_EQ(s.meanSkipCount, 2048u);
  EXPECT_EQ(s.inputPort, 7u);  // the value without its format bits, and the format apart
  EXPECT_EQ(s.inputPortFormat, uint32_t(SFL_PORT_DISCARD));
  EXPECT_EQ(s.outputPort, 9u);
  EXPECT_EQ(s.outputPortFormat, uint32_t(SFL_PORT_IFINDEX));
  EXPECT_EQ(s.sampledPacketSize, 1514u);
  EXPECT_EQ(s.in_vlan, 100u);  // the switch record overwrote the 802.1Q tag's value
  EXPECT_EQ(s.out_vlan, 200u);
  EXPECT_EQ(s.srcMask, 24u);
  EXPECT_EQ(s.dstMask, 16u);
  EXPECT_EQ(s.retrans, 3u);
  EXPECT_EQ(s.rtt, 1500u);
  EXPECT_EQ(s.mpls_ext_exists, 1u);
  EXPECT_EQ(s.in_stack[0], 0xAAAAu);
  EXPECT_EQ(s.out_stack[1], 0xCCCCu);
  EXPECT_EQ(s.extended_data_tag,
            uint32_t(SASAMPLE_EXTENDED_DATA_SWITCH | SASAMPLE_EXTENDED_DATA_ROUTER |
                     SASAMPLE_EXTENDED_DATA_TCP_INFO | SASAMPLE_EXTENDED_DATA_MPLS));
  EXPECT_EQ(s.dcd_sport, 4000u);
  EXPECT_EQ(s.dcd_dport, 443u);
  EXPECT_EQ(s.dcd_tcpFlags, 0x18u);
  EXPECT_EQ(s.dcd_ipTos, 0x20u);
}

TEST(SflowDecodeTest, Ipv4RecordAloneIsNotHandedOverInVersion5) {
  Xdr x = v5Header(1);
  openFlowSample(x, 1);
  x.w32(3).open().raw(ipv4RecordBody()).close();
  x.close();
  Recorder r;
  EXPECT_TRUE(sflow_decode(x.b, r).ok());
  EXPECT_EQ(joined(r.events), "");
}

TEST(SflowDecodeTest, TruncatedDatagramsNeverReadPastTheEnd) {
  // Every prefix of a datagram that exercises most record kinds fails cleanly or decodes.
  Xdr x = v5Header(2);
  openFlowSample(x, 4);
  headerRecord(x, tcpFrame());
  x.w32(1003)
      .open()
      .w32(1)
      .w32(0x0A000001)
      .w32(1)
      .w32(2)
      .w32(3)
      .w32(1)
      .w32(2)
      .w32(2)
      .w32(10)
      .w32(20)
      .w32(1)
      .w32(99)
      .w32(100)
      .close();
  x.w32(2201).open().w32(1).w32(2);
  for (int i = 0; i < 6; i++) x.str({'x'});
  x.w64(5).w32(1).w32(200).close();
  x.w32(1015)
      .open()
      .str({'s'})
      .raw({1, 2, 3, 4, 5, 6})
      .w32(1)
      .w32(2)
      .w32(3)
      .w32(4)
      .w32(5)
      .w64(6)
      .w32(7)
      .close();
  x.close();
  x.w32(2)
      .open()
      .w32(1)
      .w32(3)
      .w32(1)
      .w32(2001)
      .open()
      .w32(1)
      .w32(1)
      .w32(1)
      .raw({1, 2, 3, 4, 5, 6})
      .close()
      .close();
  Recorder full;
  EXPECT_TRUE(sflow_decode(x.b, full).ok());
  ASSERT_EQ(joined(full.events), "sample");
  for (size_t n = 0; n < x.b.size(); n++) {
    Bytes cut(x.b.begin(), x.b.begin() + long(n));
    Recorder r;
    EXPECT_FALSE(sflow_decode(cut, r).ok()) << n;  // every cut is an error, nothing passes as whole
    ASSERT_FALSE(r.events.empty()) << n;
    EXPECT_NE(r.events.back(), "sample") << n;
  }
}

}  // namespace
}  // namespace flx::sflow
