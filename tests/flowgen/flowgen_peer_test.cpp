// The generator's sFlow as an independent decoder sees it: datagrams sent over loopback are
// written as a capture and read back by tshark, whose fields must be the ones the generator
// derived for every sample (datagram header, flow sample, sampled Ethernet/802.1Q/IPv4/TCP or
// UDP header, extended switch record).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "encode.h"
#include "send.h"
#include "support/peer_harness.h"

namespace flx::flowgen {
namespace {

namespace ts = flx::testsupport;
namespace fs = std::filesystem;

std::string mac(const uint8_t* m) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 6; i++) {
    if (i) s += ':';
    s += HEX[m[i] >> 4];
    s += HEX[m[i] & 15];
  }
  return s;
}

// The values of one tshark field in one datagram, the carrier's own (its IP, UDP and Ethernet
// header come first) left out by the caller.
std::vector<std::string> items(const std::string& column) {
  if (column.empty()) return {};
  return ts::Split(column, ',');
}

std::vector<std::string> tail(std::vector<std::string> v) {
  if (!v.empty()) v.erase(v.begin());
  return v;
}

struct TsharkCase {
  const char* name;
  bool expanded;
  uint32_t rate;
};
// ctest lists a case by its name, not by its bytes (which hold pointers).
void PrintTo(const TsharkCase& c, std::ostream* os) { *os << c.name; }

class FlowgenTshark : public ::testing::TestWithParam<TsharkCase> {};

TEST_P(FlowgenTshark, DecodesEverySampleAsGenerated) {
  if (!ts::HaveProgram("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed";
  const TsharkCase& c = GetParam();
  ts::TempDir dir("flowgen_tshark");
  ts::Listener rx;
  Options o;
  o.protocol = Protocol::SFlow;
  ASSERT_EQ(ParseDestination("127.0.0.1:" + std::to_string(rx.port), &o.dest), "");
  o.count = 60;
  o.sflowRate = c.rate;
  o.sflowExpanded = c.expanded;
  o.sourceID = 9;
  o.seed = 3;
  Totals t = flowgen::Run(o);
  ASSERT_EQ(t.error, "");
  std::vector<std::string> dgs = rx.Drain(500, int(t.datagrams));
  ASSERT_EQ(dgs.size(), t.datagrams);

  fs::path pcap = dir.path / "sent.pcap";
  std::ofstream(pcap, std::ios::binary) << ts::DatagramsPcap(dgs, rx.port);
  const char* fields[] = {"sflow_245.version",
                          "sflow_245.agent",
                          "sflow_245.sub_agent_id",
                          "sflow_245.sequence_number",
                          "sflow_245.numsamples",
                          "sflow_245.sampletype",
                          "sflow.flow_sample.sampling_rate",
                          "sflow_245.header.frame_length",
                          "ip.src",
                          "ip.dst",
                          "ip.dsfield",
                          "tcp.srcport",
                          "tcp.dstport",
                          "udp.srcport",
                          "udp.dstport",
                          "vlan.id",
                          "sflow_245.vlan.in",
                          "sflow_245.vlan.out",
                          "eth.src",
                          "eth.dst"};
  std::vector<std::string> args = {"/usr/bin/tshark",
                                   "-r",
                                   pcap.string(),
                                   "-d",
                                   "udp.port==" + std::to_string(rx.port) + ",sflow",
                                   "-T",
                                   "fields",
                                   "-E",
                                   "separator=/t",
                                   "-E",
                                   "aggregator=,"};
  for (const char* f : fields) {
    args.push_back("-e");
    args.push_back(f);
  }
  // tshark's output file also holds what it says on stderr (such as its warning when run as
  // root): keep the lines of fields only.
  std::vector<std::string> lines;
  for (std::string& l : ts::Split(ts::Run(args, dir.path), '\n')) {
    if (l.find('\t') != std::string::npos) lines.push_back(std::move(l));
  }
  ASSERT_EQ(lines.size(), dgs.size());

  uint64_t next = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    std::vector<std::string> col = ts::Split(lines[i], '\t');
    ASSERT_EQ(col.size(), std::size(fields)) << lines[i];
    EXPECT_EQ(col[0], "5");
    EXPECT_EQ(col[1], "127.0.0.1");
    EXPECT_EQ(col[2], "9");
    EXPECT_EQ(col[3], std::to_string(i + 1));
    size_t n = std::stoul(col[4]);
    ASSERT_GT(n, 0u);

    // What the datagram should hold, field by field in the order tshark lists them.
    std::vector<std::string> type, rate, frame, src, dst, ds, tsp, tdp, usp, udp, vlan, vin, vout,
        esrc, edst;
    for (size_t k = 0; k < n; k++) {
      Sample s = MakeSample(o.seed, next++);
      const Flow& f = s.flow;
      type.push_back(c.expanded ? "3" : "1");
      rate.push_back(std::to_string(c.rate));
      frame.push_back(std::to_string(s.frameLength));
      src.push_back(ts::IpText(f.srcAddr));
      dst.push_back(ts::IpText(f.dstAddr));
      char hex[8];
      snprintf(hex, sizeof hex, "0x%02x", f.tos);
      ds.push_back(hex);
      (f.protocol == 6 ? tsp : usp).push_back(std::to_string(f.srcPort));
      (f.protocol == 6 ? tdp : udp).push_back(std::to_string(f.dstPort));
      if (s.vlan) vlan.push_back(std::to_string(s.vlan));
      if (s.switchRecord) {
        vin.push_back(std::to_string(s.srcVlan));
        vout.push_back(std::to_string(s.dstVlan));
      }
      esrc.push_back(mac(s.srcMac));
      edst.push_back(mac(s.dstMac));
    }
    EXPECT_EQ(items(col[5]), type);
    EXPECT_EQ(items(col[6]), rate);
    EXPECT_EQ(items(col[7]), frame);
    EXPECT_EQ(tail(items(col[8])), src);
    EXPECT_EQ(tail(items(col[9])), dst);
    EXPECT_EQ(tail(items(col[10])), ds);
    EXPECT_EQ(items(col[11]), tsp);
    EXPECT_EQ(items(col[12]), tdp);
    EXPECT_EQ(tail(items(col[13])), usp);
    EXPECT_EQ(tail(items(col[14])), udp);
    EXPECT_EQ(items(col[15]), vlan);
    EXPECT_EQ(items(col[16]), vin);
    EXPECT_EQ(items(col[17]), vout);
    EXPECT_EQ(tail(items(col[18])), esrc);
    EXPECT_EQ(tail(items(col[19])), edst);
  }
  EXPECT_EQ(next, o.count);
}

INSTANTIATE_TEST_SUITE_P(Sflow, FlowgenTshark,
                         ::testing::Values(TsharkCase{"compact", false, 1},
                                           TsharkCase{"expanded_rate_2048", true, 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flx::flowgen
