// Flow-type detection and the per-format flow counters, on packets built here.
#include "proxy/detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/registry.h"
#include "proxy_test_util.h"
#include "record/batch.h"
#include "record/flx.h"

namespace flx::proxy {
namespace {

runtime::Logger quiet{runtime::Level::Off};

using namespace testing::flowsets;

TEST(Detect, FirstBytes) {
  struct Case {
    Bytes pkt;
    const char* type;
    bool sure;
  } cases[] = {
      {{0, 5, 0, 1}, "unknown", false},  // four bytes: too short whatever they hold
      {{0, 5, 0, 1, 0}, "netflow.v5", true},
      {{0, 9, 0, 1, 0}, "netflow.v9", true},
      {{0, 10, 0, 1, 0}, "ipfix", true},
      {{0, 21, 0, 0, 0}, "internal", true},
      {{0, 0, 0, 5, 0}, "sflow", true},
      {{0, 0, 0, 2, 0}, "sflow", false},
      {{0, 0, 0, 7, 0}, "unknown", false},
      {of("0\x82\x01\x02\x03"), "probably snmp", false},
      {of("<13>Oct 11 host: x"), "syslog", true},
      {of("<134>Oct"), "syslog", true},
      {of("<1345>Oct"), "protobuf", true},
      {of("{\"a\":1}"), "json", true},
      {of("[1,2,3]"), "json", true},
      {of("MVRX\x00\x00\x00\x02\x00\x00\x00\x00"), "unknown", false},
      {of("\x0a\x03xyz"), "protobuf", true},
  };
  for (const auto& c : cases) {
    auto d = detectFlowType(c.pkt, quiet, "1:dev:2");
    EXPECT_EQ(d.type, c.type) << ::testing::PrintToString(c.pkt);
    EXPECT_EQ(d.sure, c.sure) << ::testing::PrintToString(c.pkt);
  }
}

TEST(Detect, ConfiguredTypeWins) {
  Bytes v5 = {0, 5, 0, 1, 0, 0};
  Bytes ipfix = {0, 10, 0, 1, 0, 0};
  Bytes odd = {0, 0, 0, 3, 0};
  struct Case {
    std::string configured;
    Bytes pkt;
    bool http;
    std::string type;
    bool autodetect, err;
  } cases[] = {
      {"", v5, false, "netflow.v5", true, false},
      {"auto", ipfix, false, "ipfix", true, false},
      {"auto", odd, false, "", false, true},  // an unsure guess is not taken
      {"sflow", v5, false, "sflow", false, false},
      {"netflow.v9", ipfix, false, "netflow.v9", false, false},
      {"auto", v5, true, "mvflow", false, false},  // posts are mvflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    auto r = GetFlowType(c.configured, c.pkt, c.http, quiet, "1:dev:2");
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.autodetect, c.autodetect);
    EXPECT_EQ(bool(r.err), c.err) << r.err.message();
  }
}

TEST(Count, SimpleFormats) {
  metrics::Registry reg;
  auto v5 = NewFlowCounter("netflow.v5", quiet, "t", &reg);
  EXPECT_EQ(v5->CountFlows(Bytes{0, 5, 0, 30}).flows, 30u);
  EXPECT_EQ(v5->CountFlows(Bytes{0, 5, 0, 30}).when, SAMPLE);
  EXPECT_EQ(v5->CountFlows(Bytes{0, 5, 0, 31}).when, INVALID);
  EXPECT_EQ(v5->CountFlows(Bytes{0, 5, 0, 0}).when, INVALID);
  EXPECT_EQ(v5->CountFlows(Bytes{0, 5, 0}).when, INVALID);

  auto null = NewFlowCounter("syslog", quiet, "t", &reg);
  EXPECT_EQ(null->CountFlows(Bytes{1}).flows, 0u);
  EXPECT_EQ(null->CountFlows(Bytes{1}).when, SAMPLE);
  EXPECT_EQ(NewFlowCounter("protobuf", quiet, "t", &reg)->CountFlows(Bytes{1}).flows, 1u);

  auto sflow = NewFlowCounter("sflow", quiet, "t", &reg);
  auto sf = [](uint32_t addrType, uint32_t samples) {
    Bytes b;
    put32(b, 5);
    put32(b, addrType);
    size_t at = addrType == 1 ? 24 : 36;
    b.resize(at, 0);
    put32(b, samples);
    return b;
  };
  EXPECT_EQ(sflow->CountFlows(sf(1, 7)).flows, 7u);
  EXPECT_EQ(sflow->CountFlows(sf(2, 500)).flows, 500u);
  EXPECT_EQ(sflow->CountFlows(sf(2, 501)).when, INVALID);
  EXPECT_EQ(sflow->CountFlows(sf(2, 501)).when, INVALID);
  EXPECT_EQ(reg.Get("proxy_SflowCountTooHigh.t") != nullptr, true);
  EXPECT_EQ(sflow->CountFlows(sf(3, 1)).when, INVALID);
  Bytes cut = sf(1, 7);
  cut.resize(27);
  EXPECT_EQ(sflow->CountFlows(cut).when, INVALID);
}

TEST(Count, MvflowBodies) {
  metrics::Registry reg;
  auto c = NewFlowCounter("mvflow", quiet, "t", &reg);
  EXPECT_EQ(c->CountFlows(Bytes{}).when, INVALID);
  EXPECT_EQ(c->CountFlows(of("{\"x\":1}")).when, SAMPLE);
  EXPECT_EQ(c->CountFlows(Bytes(80, 0)).when, INVALID);  // an empty batch does not decode
  std::string body(80, '\0');
  record::BatchWriter w;
  std::vector<record::FLX> none;
  w.Begin(3);
  w.Finish(&body);
  auto r = c->CountFlows(Bytes(body.begin(), body.end()));
  EXPECT_EQ(r.when, SAMPLE);
  EXPECT_EQ(r.flows, 3u);
  body.resize(body.size() / 2);
  EXPECT_EQ(c->CountFlows(Bytes(body.begin(), body.end())).when, INVALID);
}

TEST(Count, NetflowV9AndIpfixTemplates) {
  metrics::Registry reg;
  IPFixCounter c(quiet, "t", &reg);
  // v9: a template of 20 bytes and a data set of 44 bytes (two records): 2 flows, must.
  Bytes p = header(9, 1);
  templateSet(p, 0, 256, 5);
  dataSet(p, 256, 44);
  auto r = c.CountFlows(p);
  EXPECT_EQ(r.flows, 2u);
  EXPECT_EQ(r.when, MUST_SEND);
  // Data alone of the known template: sample.
  Bytes d = header(9, 1);
  dataSet(d, 256, 84);
  r = c.CountFlows(d);
  EXPECT_EQ(r.flows, 4u);
  EXPECT_EQ(r.when, SAMPLE);
  // Another domain does not know template 256: fallback, no flows.
  Bytes other = header(9, 2);
  dataSet(other, 256, 44);
  r = c.CountFlows(other);
  EXPECT_EQ(r.flows, 0u);
  EXPECT_EQ(r.when, FALLBACK);
  // IPFIX data before its template: fallback; an options template makes its data must.
  Bytes ix = header(10, 9);
  dataSet(ix, 300, 24);
  EXPECT_EQ(c.CountFlows(ix).when, FALLBACK);
  Bytes opt = header(10, 9);
  put16(opt, 3);
  put16(opt, 4 + 6 + 8);
  put16(opt, 301);
  put16(opt, 2);  // field count
  put16(opt, 1);  // scope field count
  for (int i = 0; i < 2; i++) {
    put16(opt, uint16_t(i + 1));
    put16(opt, 4);
  }
  EXPECT_EQ(c.CountFlows(opt).when, MUST_SEND);
  Bytes optData = header(10, 9);
  dataSet(optData, 301, 12);
  EXPECT_EQ(c.CountFlows(optData).when, MUST_SEND);
  // Broken sets stop the walk; short and unknown versions are invalid.
  Bytes cut = header(9, 1);
  put16(cut, 256);
  put16(cut, 400);
  cut.resize(cut.size() + 8, 0);
  EXPECT_EQ(c.CountFlows(cut).when, FALLBACK);
  EXPECT_EQ(c.CountFlows(Bytes{0, 9, 0}).when, INVALID);
  Bytes shortHeader = header(9, 1);
  shortHeader.resize(19);
  EXPECT_EQ(c.CountFlows(shortHeader).when, INVALID);
  EXPECT_EQ(c.CountFlows(header(5, 1)).when, INVALID);
}

// A dropped packet's flows are counted with the templates the counter knows and its own, and
// the counter learns none of them: the child never got that template.
TEST(Count, DroppedPacketsAreCountedWithoutTeaching) {
  metrics::Registry reg;
  IPFixCounter c(quiet, "t", &reg);
  Bytes known = header(9, 1);
  templateSet(known, 0, 256, 5);  // 20-byte records
  EXPECT_EQ(c.CountFlows(known).when, MUST_SEND);
  // Template 257 (12-byte records) defined in the dropped packet itself, with data of both.
  Bytes dropped = header(9, 1);
  templateSet(dropped, 0, 257, 3);
  dataSet(dropped, 257, 28);  // two records
  dataSet(dropped, 256, 44);  // two records
  EXPECT_EQ(c.FlowsOf(dropped), 4u);
  // Not learnt: the next data of 257 is still before its template.
  Bytes later = header(9, 1);
  dataSet(later, 257, 28);
  EXPECT_EQ(c.FlowsOf(later), 0u);
  auto r = c.CountFlows(later);
  EXPECT_EQ(r.flows, 0u);
  EXPECT_EQ(r.when, FALLBACK);
  // A domain it has never seen is not made either.
  Bytes elsewhere = header(10, 7);
  templateSet(elsewhere, 2, 256, 2);
  dataSet(elsewhere, 256, 20);  // two 8-byte records
  EXPECT_EQ(c.FlowsOf(elsewhere), 2u);
  EXPECT_EQ(c.Domains(), 1u);
}

TEST(Count, ObservationDomainsAreCapped) {
  metrics::Registry reg;
  IPFixCounter c(quiet, "cap", &reg);
  for (uint32_t dom = 0; dom < MAX_OBSERVATION_DOMAINS + 10; dom++) {
    Bytes p = header(10, dom);
    templateSet(p, 2, 256, 5);
    dataSet(p, 256, 24);
    auto r = c.CountFlows(p);
    EXPECT_EQ(r.when, MUST_SEND);  // templates still make the packet must-send
    EXPECT_EQ(r.flows, dom < MAX_OBSERVATION_DOMAINS ? 1u : 0u) << dom;
  }
  EXPECT_EQ(c.Domains(), MAX_OBSERVATION_DOMAINS);
  auto m = reg.Get("proxy_IpfixObservationDomainCap.cap");
  ASSERT_NE(m, nullptr);
}

TEST(Count, IpfixTemplateEdgeCases) {
  metrics::Registry reg;
  IPFixCounter c(quiet, "t", &reg);
  // A variable-length field counts 0; an enterprise field carries 4 more bytes.
  Bytes p = header(10, 1);
  put16(p, 2);
  put16(p, 4 + 4 + 4 + 8 + 4);
  put16(p, 260);
  put16(p, 3);
  put16(p, 1);
  put16(p, 65535);
  put16(p, 0x8001);
  put16(p, 8);
  put32(p, 29305);
  put16(p, 2);
  put16(p, 4);
  dataSet(p, 260, 28);  // (28) / 12 = 2
  auto r = c.CountFlows(p);
  EXPECT_EQ(r.when, MUST_SEND);
  EXPECT_EQ(r.flows, 2u);
  // A template cut inside a field specifier is not kept.
  Bytes t = header(10, 1);
  put16(t, 2);
  put16(t, 4 + 4 + 2);
  put16(t, 261);
  put16(t, 1);
  put16(t, 1);
  EXPECT_EQ(c.CountFlows(t).when, MUST_SEND);
  Bytes d = header(10, 1);
  dataSet(d, 261, 8);
  EXPECT_EQ(c.CountFlows(d).when, FALLBACK);
  // Fields that add up past 16 bits (2 x 32770 = 65540, 4 when wrapped) describe no record that
  // fits a set: the template is not kept, and a set for it counts no flows.
  for (uint16_t version : {9, 10}) {
    SCOPED_TRACE(version);
    Bytes big = header(version, 2);
    put16(big, version == 9 ? 0 : 2);
    put16(big, 4 + 4 + 8);
    put16(big, 262);
    put16(big, 2);
    for (int i = 0; i < 2; i++) {
      put16(big, 1);
      put16(big, 32770);
    }
    EXPECT_EQ(c.CountFlows(big).when, MUST_SEND);
    Bytes data = header(version, 2);
    dataSet(data, 262, 44);
    auto got = c.CountFlows(data);
    EXPECT_EQ(got.flows, 0u);
    EXPECT_EQ(got.when, FALLBACK);
  }
}

}  // namespace
}  // namespace flx::proxy
