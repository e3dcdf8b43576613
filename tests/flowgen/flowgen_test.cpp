// The generator's datagrams, sent over loopback and read back through the project's decoders:
// NetFlow and IPFIX through src/netflow, sFlow through the sFlow decoder of src/flow.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "encode.h"
#include "gtest/gtest.h"
#include "netflow/decoder.h"
#include "send.h"
#include "sflow/decode.h"

namespace flx::flowgen {
namespace {

// A UDP socket on 127.0.0.1 with an ephemeral port.
class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int buf = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() { close(fd_); }
  uint16_t port() const { return port_; }

  // Takes datagrams until `want` arrived or nothing came for half a second.
  std::vector<std::vector<uint8_t>> Take(size_t want) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(65536);
    while (out.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) break;
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

Options optionsTo(uint16_t port, Protocol p) {
  Options o;
  o.protocol = p;
  EXPECT_EQ(ParseDestination("127.0.0.1:" + std::to_string(port), &o.dest), "");
  return o;
}

// What one datagram decoded to: its flows, whether it carried a template, and the flows'
// source addresses, destination ports and protocols in order.
struct Decoded {
  size_t flows = 0;
  bool templ = false;
  uint32_t source = 0;
  std::vector<uint32_t> srcAddrs;
  std::vector<uint16_t> dstPorts;
  std::vector<uint8_t> protos;
};

uint32_t be32(std::span<const uint8_t> b) {
  return b.size() == 4 ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                       : 0;
}

template <typename Sets>
void takeFields(const Sets& sets, Decoded* d) {
  for (const auto& s : sets) {
    for (const auto& r : s.Records) {
      d->flows++;
      for (const auto& f : r.Fields) {
        if (f.id == 8) d->srcAddrs.push_back(be32(f.Bytes()));
        if (f.id == 11) d->dstPorts.push_back(uint16_t(f.value.u));
        if (f.id == 4) d->protos.push_back(uint8_t(f.value.u));
      }
    }
  }
}

Decoded decode(netflow::Decoder& dec, netflow::Message& msg, std::span<const uint8_t> bytes) {
  Decoded d;
  auto err = dec.Read(bytes, msg);
  EXPECT_FALSE(err) << err.message();
  switch (msg.kind) {
    case netflow::MessageKind::V5:
      for (const auto& r : msg.v5.Records) {
        d.flows++;
        d.srcAddrs.push_back(be32(r.SrcAddr));
        d.dstPorts.push_back(r.DstPort);
        d.protos.push_back(r.Protocol);
      }
      d.source = msg.v5.Header.EngineID;
      break;
    case netflow::MessageKind::V9:
      d.templ = !msg.v9.TemplateFlowSets.empty();
      d.source = msg.v9.Header.SourceID;
      takeFields(msg.v9.DataFlowSets, &d);
      break;
    case netflow::MessageKind::Ipfix:
      d.templ = !msg.ipfix.TemplateSets.empty();
      d.source = msg.ipfix.Header.ObservationDomainID;
      takeFields(msg.ipfix.DataSets, &d);
      break;
    default:
      ADD_FAILURE() << "unexpected kind";
  }
  return d;
}

struct SendCase {
  const char* name;
  Protocol proto;
  uint64_t count;
  unsigned threads;
  unsigned templateEvery;
  size_t flowsPerDatagram;
};
// ctest lists a case by its name, not by its bytes (which hold pointers).
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendTest, DecoderReadsEveryFlowSent) {
  const SendCase& c = GetParam();
  Receiver rx;
  Options o = optionsTo(rx.port(), c.proto);
  o.count = c.count;
  o.threads = c.threads;
  o.templateEvery = c.templateEvery;
  o.flowsPerDatagram = c.flowsPerDatagram;
  o.seed = 7;
  Totals t = flowgen::Run(o);
  ASSERT_EQ(t.error, "");
  EXPECT_EQ(t.flows, c.count);
  EXPECT_EQ(t.errors, 0u);

  auto got = rx.Take(t.datagrams);
  ASSERT_EQ(got.size(), t.datagrams);
  netflow::BasicSession session;
  netflow::Decoder dec(&session);
  netflow::Message msg;
  size_t flows = 0, templates = 0;
  std::map<uint32_t, std::vector<uint32_t>> addrsBySource;
  for (const auto& g : got) {
    Decoded d = decode(dec, msg, g);
    flows += d.flows;
    templates += d.templ ? 1 : 0;
    ASSERT_EQ(d.srcAddrs.size(), d.flows);
    ASSERT_EQ(d.dstPorts.size(), d.flows);
    ASSERT_EQ(d.protos.size(), d.flows);
    auto& addrs = addrsBySource[d.source];
    addrs.insert(addrs.end(), d.srcAddrs.begin(), d.srcAddrs.end());
    for (size_t i = 0; i < d.flows; i++) {
      EXPECT_EQ(d.srcAddrs[i] >> 24, 10u);
      EXPECT_TRUE(d.protos[i] == 6 || d.protos[i] == 17 || d.protos[i] == 1);
      if (d.protos[i] == 1) {
        EXPECT_EQ(d.dstPorts[i], 0);
      }
    }
  }
  EXPECT_EQ(flows, c.count);
  EXPECT_EQ(templates, t.templates);
  EXPECT_EQ(addrsBySource.size(), c.threads);
  // Each exporter's flows arrive in order and are the ones the generator derives from its seed.
  for (auto& [source, addrs] : addrsBySource) {
    unsigned idx = c.proto == Protocol::V5 ? source - 1 : source - o.sourceID;
    ASSERT_LT(idx, c.threads);
    for (size_t i = 0; i < addrs.size(); i++) {
      EXPECT_EQ(addrs[i], MakeFlow(o.seed + idx, (uint64_t(idx) << 40) + i, 0).srcAddr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, SendTest,
    ::testing::Values(SendCase{"v5", Protocol::V5, 95, 1, 1, 0},
                      SendCase{"v9", Protocol::V9, 200, 1, 3, 0},
                      SendCase{"ipfix", Protocol::Ipfix, 200, 1, 3, 0},
                      SendCase{"v9_small_datagrams_three_threads", Protocol::V9, 301, 3, 4, 5},
                      SendCase{"ipfix_two_threads", Protocol::Ipfix, 120, 2, 1, 7}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- sFlow ----

// What the sFlow decoder made of one datagram: the header words, every sample it handed over and
// the first complaint of any kind (errors and warnings alike: the generator sends neither).
struct SflowDecoded final : sflow::SFlowCallbacks {
  uint32_t version = 0, agentType = 0, agent = 0, subAgent = 0, sequence = 0, uptime = 0,
           announced = 0, firstSampleType = 0;
  std::vector<sflow::SFSample> samples;  // the scalar fields only are read
  std::string complaint;

  explicit SflowDecoded(std::span<const uint8_t> d) {
    if (d.size() >= 32) {
      uint32_t* words[] = {&version,  &agentType, &agent,     &subAgent,
                           &sequence, &uptime,    &announced, &firstSampleType};
      for (size_t i = 0; i < 8; i++) *words[i] = be32(d.subspan(4 * i, 4));
    }
    sflow::sflow_decode(d, *this).Ignore();  // a refused datagram is seen in the callbacks
  }
  void note(std::string_view what) {
    if (complaint.empty()) complaint = std::string(what);
  }
  int callback_sflow_sample(const sflow::SFSample& s) override {
    samples.push_back(s);
    return 0;
  }
  void callback_sflow_bad_packet_IDump(std::string_view f, uint32_t, std::string_view) override {
    note(f);
  }
  void callback_sflow_bad_packet_IIIDump(std::string_view f, uint32_t, uint32_t, uint32_t,
                                         std::string_view) override {
    note(f);
  }
  void callback_sflow_mispad_IIIDump(std::string_view f, uint32_t, uint32_t, uint32_t,
                                     std::string_view) override {
    note(f);
  }
  void callback_sflow_bad_packet_SII(std::string_view f, std::string_view, uint32_t,
                                     uint32_t) override {
    note(f);
  }
  void callback_sflow_bad_packet_SS(std::string_view f, std::string_view r,
                                    std::string_view) override {
    note(std::string(f) + " " + std::string(r));
  }
  void callback_sflow_bad_packet_II(std::string_view f, uint32_t, uint32_t) override { note(f); }
  void callback_sflow_mispad_SIIDump(std::string_view f, std::string_view, uint32_t, uint32_t,
                                     std::string_view) override {
    note(f);
  }
  void callback_sflow_unknown_warning(std::string_view f, std::string_view, std::string_view,
                                      uint32_t) override {
    note(f);
  }
  void callback_sflow_non_ip_warning(uint32_t, std::string_view) override { note("non-IP"); }
  void callback_sflow_mpls_tunnel() override { note("mpls"); }
  void callback_sflow_mpls_vc() override { note("mpls"); }
  void callback_sflow_mpls_ftn() override { note("mpls"); }
  void callback_sflow_mpls_ldp_fec() override { note("mpls"); }
};

uint32_t addrOf(const sflow::SFLAddress& a) {
  return a.type == sflow::SFLADDRESSTYPE_IP_V4 ? be32(std::span<const uint8_t>(a.address, 4)) : 0;
}

// Every field the decoder reads from a sample must be the one the generator derived.
void expectSample(const sflow::SFSample& got, const Sample& want, uint32_t rate,
                  const std::string& where) {
  SCOPED_TRACE(where);
  const Flow& f = want.flow;
  EXPECT_EQ(got.headerProtocol, sflow::SFLHEADER_ETHERNET_ISO8023);
  EXPECT_EQ(got.gotIPV4, 1u);
  EXPECT_EQ(addrOf(got.ipsrc), f.srcAddr);
  EXPECT_EQ(addrOf(got.ipdst), f.dstAddr);
  EXPECT_EQ(got.dcd_ipProtocol, f.protocol);
  EXPECT_EQ(got.dcd_ipTos, f.tos);
  EXPECT_EQ(got.dcd_sport, f.srcPort);
  EXPECT_EQ(got.dcd_dport, f.dstPort);
  EXPECT_EQ(got.dcd_tcpFlags, f.tcpFlags);
  EXPECT_EQ(got.inputPort, f.input);
  EXPECT_EQ(got.outputPort, f.output);
  EXPECT_EQ(0, memcmp(got.eth_src, want.srcMac, 6));
  EXPECT_EQ(0, memcmp(got.eth_dst, want.dstMac, 6));
  EXPECT_EQ(got.in_vlan, want.inVlan());
  EXPECT_EQ(got.out_vlan, want.outVlan());
  EXPECT_EQ((got.extended_data_tag & sflow::SASAMPLE_EXTENDED_DATA_SWITCH) != 0, want.switchRecord);
  EXPECT_EQ(got.sampledPacketSize, want.frameLength);
  EXPECT_EQ(got.meanSkipCount, rate);
  size_t headerLen = 14 + (want.vlan ? 4 : 0) + 20 + (f.protocol == 6 ? 20 : 8);
  EXPECT_EQ(got.headerLen, int32_t(headerLen));
}

struct SflowCase {
  const char* name;
  uint64_t count;
  unsigned threads;
  size_t perDatagram;  // 0: as many as fit 1400 bytes
  uint32_t rate;
  bool expanded;
};
// ctest lists a case by its name, not by its bytes (which hold pointers).
void PrintTo(const SflowCase& c, std::ostream* os) { *os << c.name; }

class SflowSendTest : public ::testing::TestWithParam<SflowCase> {};

TEST_P(SflowSendTest, DecoderHandsOverExactlyTheSamplesSent) {
  const SflowCase& c = GetParam();
  Receiver rx;
  Options o = optionsTo(rx.port(), Protocol::SFlow);
  o.count = c.count;
  o.threads = c.threads;
  o.flowsPerDatagram = c.perDatagram;
  o.sflowRate = c.rate;
  o.sflowExpanded = c.expanded;
  o.seed = 5;
  Totals t = flowgen::Run(o);
  ASSERT_EQ(t.error, "");
  EXPECT_EQ(t.flows, c.count);
  EXPECT_EQ(t.errors, 0u);
  EXPECT_EQ(t.templates, 0u);
  auto got = rx.Take(t.datagrams);
  ASSERT_EQ(got.size(), t.datagrams);

  const size_t perDatagram = std::min(c.perDatagram, MaxFlowsPerDatagram(Protocol::SFlow));
  std::map<uint32_t, std::vector<sflow::SFSample>> bySubAgent;
  std::map<uint32_t, std::vector<size_t>> sizesBySubAgent;
  std::map<uint32_t, uint32_t> lastSequence;
  size_t samples = 0, tcp = 0, tagged = 0, switched = 0;
  for (size_t i = 0; i < got.size(); i++) {
    SflowDecoded d(got[i]);
    ASSERT_EQ(d.complaint, "") << "datagram " << i;
    EXPECT_EQ(d.version, 5u);
    EXPECT_EQ(d.agentType, 1u);
    EXPECT_EQ(d.agent, SFLOW_AGENT);
    EXPECT_EQ(d.firstSampleType, c.expanded ? 3u : 1u);
    ASSERT_EQ(d.announced, d.samples.size()) << "datagram " << i;
    EXPECT_LE(got[i].size(), c.perDatagram == 0 ? SFLOW_DATAGRAM_BYTES : size_t(4096));
    // Each agent numbers its datagrams 1, 2, 3, ...
    EXPECT_EQ(d.sequence, ++lastSequence[d.subAgent]) << "datagram " << i;
    sizesBySubAgent[d.subAgent].push_back(d.samples.size());
    auto& all = bySubAgent[d.subAgent];
    all.insert(all.end(), d.samples.begin(), d.samples.end());
    samples += d.samples.size();
  }
  EXPECT_EQ(samples, c.count);
  ASSERT_EQ(bySubAgent.size(), c.threads);
  for (auto& [subAgent, list] : bySubAgent) {
    unsigned idx = subAgent - o.sourceID;
    ASSERT_LT(idx, c.threads);
    const auto& sizes = sizesBySubAgent[subAgent];
    for (size_t k = 0; k + 1 < sizes.size() && perDatagram > 0; k++) {
      EXPECT_EQ(sizes[k], perDatagram) << "datagram " << k << " of agent " << subAgent;
    }
    for (size_t i = 0; i < list.size(); i++) {
      Sample want = MakeSample(o.seed + idx, (uint64_t(idx) << 40) + i);
      expectSample(list[i], want, c.rate,
                   "agent " + std::to_string(subAgent) + " sample " + std::to_string(i));
      tcp += want.flow.protocol == 6;
      tagged += want.vlan != 0;
      switched += want.switchRecord;
    }
  }
  // The mix a collector should meet: TCP and UDP, tagged and untagged frames, samples with and
  // without the switch record.
  EXPECT_GT(tcp, 0u);
  EXPECT_LT(tcp, samples);
  EXPECT_GT(tagged, 0u);
  EXPECT_LT(tagged, samples);
  EXPECT_GT(switched, 0u);
  EXPECT_LT(switched, samples);
}

INSTANTIATE_TEST_SUITE_P(
    Sflow, SflowSendTest,
    ::testing::Values(SflowCase{"compact_filled", 400, 1, 0, 1, false},
                      SflowCase{"expanded_rate_512", 300, 1, 0, 512, true},
                      SflowCase{"three_per_datagram_two_agents", 101, 2, 3, 64, false},
                      SflowCase{"more_per_datagram_than_fit", 120, 1, 40, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlowgenTemplates, OnlyTheFirstOfEveryNDatagramsCarriesTheTemplate) {
  for (Protocol p : {Protocol::V9, Protocol::Ipfix}) {
    Receiver rx;
    Options o = optionsTo(rx.port(), p);
    o.count = 10 * 3;
    o.flowsPerDatagram = 3;
    o.templateEvery = 4;
    Totals t = flowgen::Run(o);
    ASSERT_EQ(t.datagrams, 10u);
    auto got = rx.Take(10);
    ASSERT_EQ(got.size(), 10u);
    netflow::BasicSession session;
    netflow::Decoder dec(&session);
    netflow::Message msg;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(decode(dec, msg, got[i]).templ, i % 4 == 0) << ProtocolName(p) << " " << i;
    }
  }
}

TEST(FlowgenDestination, ParsesNumericAddressesAndMarksLoopback) {
  struct Case {
    const char* text;
    bool ok;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:9995", true, true},     {"127.9.8.7:1", true, true},
      {"[::1]:2055", true, true},         {"localhost:4739", true, true},
      {"10.1.2.3:2055", true, false},     {"[2001:db8::1]:2055", true, false},
      {"example.com:2055", false, false}, {"127.0.0.1", false, false},
      {"127.0.0.1:0", false, false},      {"127.0.0.1:65536", false, false},
      {"127.0.0.1:12x", false, false},
  };
  for (const auto& c : cases) {
    Destination d;
    std::string err = ParseDestination(c.text, &d);
    EXPECT_EQ(err.empty(), c.ok) << c.text << ": " << err;
    if (c.ok) {
      EXPECT_EQ(d.loopback, c.loopback) << c.text;
    }
  }
}

// A classic pcap with Ethernet frames: the generator's datagrams wrapped in IPv4/UDP, plus
// frames that must be skipped (TCP, a fragment, a truncated UDP header).
std::string writePcap(const std::vector<std::vector<uint8_t>>& payloads, uint16_t port) {
  char path[] = "/tmp/flowgen_test_XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  FILE* f = fopen(path, "wb");
  uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  fwrite(gh, 4, 6, f);
  auto frame = [&](const std::vector<uint8_t>& payload, uint8_t proto, uint16_t frag, size_t cut) {
    std::vector<uint8_t> b(14 + 20 + 8 + payload.size());
    b[12] = 0x08;
    uint16_t total = uint16_t(20 + 8 + payload.size());
    uint8_t* ip = b.data() + 14;
    ip[0] = 0x45;
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[6] = uint8_t(frag >> 8);
    ip[7] = uint8_t(frag);
    ip[8] = 64;
    ip[9] = proto;
    uint8_t* udp = ip + 20;
    udp[2] = uint8_t(port >> 8);
    udp[3] = uint8_t(port);
    uint16_t ulen = uint16_t(8 + payload.size());
    udp[4] = uint8_t(ulen >> 8);
    udp[5] = uint8_t(ulen);
    memcpy(udp + 8, payload.data(), payload.size());
    if (cut) b.resize(cut);
    uint32_t rh[4] = {1, 0, uint32_t(b.size()), uint32_t(b.size())};
    fwrite(rh, 4, 4, f);
    fwrite(b.data(), 1, b.size(), f);
  };
  for (const auto& p : payloads) {
    frame(p, 17, 0, 0);
    frame(p, 6, 0, 0);         // TCP
    frame(p, 17, 0x2000, 0);   // first fragment
    frame(p, 17, 0, 14 + 24);  // cut inside the UDP header
  }
  fclose(f);
  return path;
}

TEST(FlowgenReplay, ReadsUdpPayloadsCountsFlowsAndResendsThemUnchanged) {
  for (Protocol p : {Protocol::V5, Protocol::V9, Protocol::Ipfix, Protocol::SFlow}) {
    SCOPED_TRACE(std::string(ProtocolName(p)));
    Encoder enc(p, 3, 11, 1700000000);
    std::vector<std::vector<uint8_t>> payloads(3);
    enc.Build(payloads[0], 0, 4, true, 1000);
    enc.Build(payloads[1], 4, 6, false, 2000);
    enc.Build(payloads[2], 10, 2, false, 3000);
    std::string path = writePcap(payloads, 2055);
    std::vector<ReplayDatagram> replay;
    ASSERT_EQ(ReadPcap(path, 2055, 100, &replay), "");
    std::vector<ReplayDatagram> none;
    EXPECT_NE(ReadPcap(path, 9, 100, &none), "");  // no datagram to that port
    unlink(path.c_str());
    ASSERT_EQ(replay.size(), 3u);
    EXPECT_EQ(replay[0].flows, 4u);
    EXPECT_EQ(replay[1].flows, 6u);
    EXPECT_EQ(replay[2].flows, 2u);

    Receiver rx;
    Options o = optionsTo(rx.port(), p);
    o.replay = &replay;
    Totals t = flowgen::Run(o);  // neither count nor duration: once through
    EXPECT_EQ(t.datagrams, 3u);
    EXPECT_EQ(t.flows, 12u);
    auto got = rx.Take(3);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(got[i], payloads[i]);
  }
}

TEST(FlowgenReplay, ACountOfFlowsIsRefusedForACaptureWithoutFlows) {
  std::vector<ReplayDatagram> replay(2);
  replay[0].bytes = {0, 0, 0, 5, 0, 0, 0, 1};  // an sFlow datagram cut short: no samples
  replay[1].bytes = {1, 2, 3};
  Receiver rx;
  Options o = optionsTo(rx.port(), Protocol::V9);
  o.replay = &replay;
  o.count = 10;
  Totals t = flowgen::Run(o);
  EXPECT_NE(t.error, "");
  EXPECT_EQ(t.datagrams, 0u);
}

TEST(FlowgenReplay, RefusesFilesThatAreNotClassicPcap) {
  char path[] = "/tmp/flowgen_test_XXXXXX";
  int fd = mkstemp(path);
  const uint8_t pcapng[] = {0x0a, 0x0d, 0x0d, 0x0a, 0x1c, 0, 0,    0,    0x4d, 0x3c,
                            0x2b, 0x1a, 1,    0,    0,    0, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0x1c, 0, 0,    0};
  ASSERT_EQ(write(fd, pcapng, sizeof(pcapng)), ssize_t(sizeof(pcapng)));
  close(fd);
  std::vector<ReplayDatagram> replay;
  EXPECT_NE(ReadPcap(path, 0, 10, &replay), "");
  EXPECT_NE(ReadPcap("/nonexistent/flowgen.pcap", 0, 10, &replay), "");
  unlink(path);
}

}  // namespace
}  // namespace flx::flowgen
