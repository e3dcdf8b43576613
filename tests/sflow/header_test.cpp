#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/format.h"
#include "sflow/decode.h"
#include "sflow_wire.h"

namespace flx::sflow {
namespace {

using namespace sflowtest;

struct Warnings : QuietSFlowCallbacks {
  std::vector<uint32_t> nonIP;
  void callback_sflow_non_ip_warning(uint32_t type, std::string_view) override {
    nonIP.push_back(type);
  }
};

std::string addr(const SFLAddress& a) {
  if (a.type == SFLADDRESSTYPE_IP_V4) {
    return runtime::Sprintf("%d.%d.%d.%d", a.address[0], a.address[1], a.address[2], a.address[3]);
  }
  if (a.type == SFLADDRESSTYPE_IP_V6) return runtime::Sprintf("v6:%d", a.address[15]);
  return "-";
}

// What a decoded header shows, in one line.
std::string summary(const SFSample& s, const Warnings& w) {
  std::string out = runtime::Sprintf("v4=%d", s.gotIPV4);
  if (s.gotIPV4) out += runtime::Sprintf("@%d", s.offsetToIPV4);
  out += runtime::Sprintf(" v6=%d", s.gotIPV6);
  if (s.gotIPV6) out += runtime::Sprintf("@%d", s.offsetToIPV6);
  out += " " + addr(s.ipsrc) + ">" + addr(s.ipdst);
  out += runtime::Sprintf(" p=%d tos=%d %d>%d f=%d", s.dcd_ipProtocol, s.dcd_ipTos, s.dcd_sport,
                          s.dcd_dport, s.dcd_tcpFlags);
  if (s.in_vlan) out += runtime::Sprintf(" vlan=%d", s.in_vlan);
  if (s.eth_src[5] || s.eth_dst[5])
    out += runtime::Sprintf(" mac=%d>%d", s.eth_src[5], s.eth_dst[5]);
  if (s.mpls_labels[0]) {
    out += runtime::Sprintf(" mpls=%d,%d,%d", s.mpls_labels[0] >> 12, s.mpls_labels[1] >> 12,
                            s.mpls_labels[2] >> 12);
  }
  for (uint32_t t : w.nonIP) out += runtime::Sprintf(" nonip=%d", t);
  return out;
}

Bytes padTo(Bytes b, size_t n) {
  b.resize(std::max(b.size(), n), 0);
  return b;
}

Bytes head(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes wifi(uint8_t flags) {
  Bytes h(30, 0);
  h[0] = 0x08;  // data frame
  h[1] = flags;
  h[9] = 1, h[15] = 2, h[21] = 3, h[29] = 4;  // last bytes of addresses 1 to 4
  return h;
}

TEST(SflowHeaderTest, SampledHeaders) {
  Bytes tcp4 = cat({eth(0x0800), ipv4(6, 0x0A000001, 0x0A000002, 32), tcp(1234, 80, 0x12)});
  Bytes hopByHop = ipv6(0);
  Bytes ext(8, 0);
  ext[0] = 17;  // next header UDP, length byte 0
  // IPv6 fragment headers (next header UDP): the first fragment (offset 0) and a later one
  // (offset 185 units of 8 bytes) whose payload begins with bytes that look like ports.
  Bytes frag0 = {17, 0, 0x00, 0x01, 0, 0, 0, 9};
  Bytes fragLater = {17, 0, 0x05, 0xC9, 0, 0, 0, 9};
  Bytes mpls2 = cat({eth(0x8847), mplsEntry(100, 0, false, 64), mplsEntry(200, 0, true, 64)});
  Bytes icmp = {8, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    uint32_t proto;
    Bytes hdr;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ethernet of 13 bytes", 1, Bytes(13, 0x11), "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0"},
      {"ethernet of 20 bytes", 1, padTo(eth(0x0800), 20),
       "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0 mac=170>85"},
      {"ipv4 tcp", 1, tcp4, "v4=1@14 v6=0 10.0.0.1>10.0.0.2 p=6 tos=32 1234>80 f=18 mac=170>85"},
      {"vlan 100", 1, cat({eth(0x8100), {0x60, 0x64, 0x08, 0x00}, ipv4(17, 1, 2), udp(53, 99)}),
       "v4=1@18 v6=0 0.0.0.1>0.0.0.2 p=17 tos=0 53>99 f=0 vlan=100 mac=170>85"},
      {"arp", 1, padTo(eth(0x0806), 60), "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0 mac=170>85 nonip=2054"},
      {"two vlan tags", 1, padTo(cat({eth(0x8100), {0x00, 0x05, 0x81, 0x00}}), 60),
       "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0 vlan=5 mac=170>85 nonip=33024"},
      {"ip over llc", 1, cat({eth(60), {0x06, 0x06, 0x03}, ipv4(17, 1, 2), udp(5, 6)}),
       "v4=1@17 v6=0 0.0.0.1>0.0.0.2 p=17 tos=0 5>6 f=0 mac=170>85"},
      {"snap with oui", 1, padTo(cat({eth(60), {0xAA, 0xAA, 0x03, 0, 0, 1, 0x08, 0x00}}), 60),
       "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0 mac=170>85"},
      {"mpls two labels ipv4", 1, cat({mpls2, ipv4(17, 1, 2), udp(7, 8)}),
       "v4=1@22 v6=0 0.0.0.1>0.0.0.2 p=17 tos=0 7>8 f=0 mac=170>85 mpls=100,200,0"},
      {"mpls with ihl 6 payload", 1, cat({mpls2, ipv4(17, 1, 2, 0, 0, 6), udp(7, 8)}),
       "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0 mac=170>85 mpls=100,200,0 nonip=34887"},
      {"mpls without bottom", 1, padTo(cat({eth(0x8847), mplsEntry(100, 0, false, 64)}), 34),
       "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0 mac=170>85 mpls=100,0,0 nonip=34887"},
      {"ipv4 fragment", 1, cat({eth(0x0800), ipv4(6, 1, 2, 0, 0x00B9), tcp(1, 2, 3)}),
       "v4=1@14 v6=0 0.0.0.1>0.0.0.2 p=6 tos=0 0>0 f=0 mac=170>85"},
      {"ihl 6", 11, cat({ipv4(17, 1, 2, 0, 0, 6), udp(9, 10)}),
       "v4=1@0 v6=0 0.0.0.1>0.0.0.2 p=17 tos=0 9>10 f=0"},
      {"icmp echo", 11, cat({ipv4(1, 1, 2), icmp}),
       "v4=1@0 v6=0 0.0.0.1>0.0.0.2 p=1 tos=0 8>0 f=0"},
      {"tcp cut before its flags", 11, cat({ipv4(6, 1, 2), Bytes{0, 1, 0, 2, 0, 0, 0, 0, 0, 0}}),
       "v4=1@0 v6=0 0.0.0.1>0.0.0.2 p=6 tos=0 1>2 f=0"},
      {"ipv4 header cut short", 11, head(ipv4(6, 1, 2), 19), "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0"},
      {"ipv6 hop by hop", 12, cat({hopByHop, ext, udp(11, 12)}),
       "v4=0 v6=1@0 v6:1>v6:2 p=17 tos=0 11>12 f=0"},
      {"ipv6 first fragment", 12, cat({ipv6(44), frag0, udp(11, 12)}),
       "v4=0 v6=1@0 v6:1>v6:2 p=17 tos=0 11>12 f=0"},
      {"ipv6 later fragment", 12, cat({ipv6(44), fragLater, udp(11, 12)}),
       "v4=0 v6=1@0 v6:1>v6:2 p=17 tos=0 0>0 f=0"},
      {"ipv6 traffic class", 1, cat({eth(0x86DD), ipv6(6, 0xB8), tcp(1, 2, 0x02)}),
       "v4=0 v6=1@14 v6:1>v6:2 p=6 tos=184 1>2 f=2 mac=170>85"},
      {"ipv6 header cut short", 12, Bytes(39, 0x60), "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0"},
      {"ipv6 extension past the end", 12, cat({hopByHop, Bytes{17, 9}}),
       "v4=0 v6=1@0 v6:1>v6:2 p=0 tos=0 0>0 f=0"},
      {"protocol 12 not version 6", 12, padTo({0x45}, 40), "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0"},
      {"802.11 to-ds", 15, wifi(0x01), "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0 mac=2>3"},
      {"802.11 four addresses", 15, wifi(0x03), "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0 mac=4>3"},
      {"802.11 four addresses cut", 15, head(wifi(0x03), 29), "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0"},
      {"ppp", 7, tcp4, "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0"},
      {"undefined protocol", 99, tcp4, "v4=0 v6=0 ->- p=0 tos=0 0>0 f=0"},
  };
  for (const auto& c : cases) {
    SFSample s;
    s.headerProtocol = c.proto;
    // The header lives in a buffer of its own size, so the sanitizers catch any read past it.
    std::vector<uint8_t> buf(c.hdr);
    s.header = buf.empty() ? nullptr : buf.data();
    s.headerLen = int32_t(buf.size());
    Warnings w;
    sflow_decode_header(s, w, {});
    EXPECT_EQ(summary(s, w), c.want) << c.name;
  }
}

TEST(SflowHeaderTest, EveryCutOfAHeaderStaysInsideIt) {
  std::vector<Bytes> frames = {
      cat({eth(0x8100),
           {0x60, 0x64, 0x86, 0xDD},
           ipv6(0),
           Bytes{6, 0, 0, 0, 0, 0, 0, 0},
           tcp(1, 2, 3)}),
      cat({eth(0x8847), mplsEntry(1, 0, false, 1), mplsEntry(2, 0, true, 1), ipv4(6, 1, 2),
           tcp(1, 2, 3)}),
      cat({eth(60), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}, ipv4(17, 1, 2), udp(1, 2)}),
  };
  for (const Bytes& f : frames) {
    for (size_t n = 0; n <= f.size(); n++) {
      std::vector<uint8_t> buf(f.begin(), f.begin() + long(n));
      SFSample s;
      s.headerProtocol = 1;
      s.header = buf.data();
      s.headerLen = int32_t(n);
      Warnings w;
      sflow_decode_header(s, w, {});
      if (n == f.size()) {
        EXPECT_TRUE(s.gotIPV4 || s.gotIPV6);
      }
    }
  }
}

}  // namespace
}  // namespace flx::sflow
