// Tee copies: the packets the raw layer builds (headers, checksum, fragments), the tee setting's
// entries, and real copies through raw sockets in a network namespace of the test's own,
// captured there with a packet socket and received by UDP sockets.
#include "proxy/tee.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "netns_util.h"
#include "proxy/raw_sock.h"

namespace flx::proxy {
namespace {

runtime::Logger quiet{runtime::Level::Off};

sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

std::string payloadOf(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(uint8_t(seed + i * 7));
  return s;
}

// The one's-complement sum of the pseudo-header, the UDP header as sent and the payload; a
// correct checksum makes it 0xffff.
uint16_t verifySum(const sockaddr_in& src, const sockaddr_in& dst, const uint8_t* udp,
                   std::string_view payload) {
  std::string all;
  all.append(reinterpret_cast<const char*>(&src.sin_addr.s_addr), 4);
  all.append(reinterpret_cast<const char*>(&dst.sin_addr.s_addr), 4);
  all.push_back(0);
  all.push_back(17);
  all.append(reinterpret_cast<const char*>(udp + 4), 2);
  all.append(reinterpret_cast<const char*>(udp), 8);
  all.append(payload);
  if (all.size() % 2) all.push_back(0);
  uint32_t sum = 0;
  for (size_t i = 0; i < all.size(); i += 2) sum += be16(reinterpret_cast<uint8_t*>(&all[i]));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

TEST(RawTee, PacketPlanHeadersAndFragments) {
  const sockaddr_in src = v4("192.0.2.7", 56000), dst = v4("203.0.113.5", 9995);
  struct Case {
    size_t len;
    std::vector<size_t> totals;   // IPv4 total length of each packet
    std::vector<size_t> offsets;  // fragment offsets (8-byte units)
  } cases[] = {
      {0, {28}, {0}},
      {101, {129}, {0}},
      {1472, {1500}, {0}},  // 1500 bytes on the wire: one packet
      {1473, {1500, 21}, {0, 185}},
      {2000, {1500, 548}, {0, 185}},
      {4000, {1500, 1500, 1068}, {0, 185, 370}},
      {MAX_RAW_PAYLOAD, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    std::string p = payloadOf(c.len, 3);
    RawPacketPlan plan;
    ASSERT_TRUE(PlanRawUdp(reinterpret_cast<const uint8_t*>(p.data()), p.size(), src, dst, 64,
                           RAW_FLAG_CHECKSUM, htons(0x1234), &plan));
    EXPECT_EQ(be16(plan.udp.data()), 56000);
    EXPECT_EQ(be16(plan.udp.data() + 2), 9995);
    EXPECT_EQ(be16(plan.udp.data() + 4), c.len + 8);
    EXPECT_EQ(verifySum(src, dst, plan.udp.data(), p), 0xffff);
    if (!c.totals.empty()) {
      ASSERT_EQ(plan.count, c.totals.size());
    }
    size_t carried = 0;
    for (size_t i = 0; i < plan.count; i++) {
      const auto& pc = plan.pieces[i];
      const uint8_t* h = pc.ip.data();
      const bool last = i + 1 == plan.count;
      const size_t total = IP_HEADER_LEN + (pc.withUdp ? 8 : 0) + pc.payloadLen;
      EXPECT_EQ(h[0], 0x45);
      EXPECT_EQ(be16(h + 2), total);
      EXPECT_EQ(h[8], 64);
      EXPECT_EQ(h[9], 17);
      EXPECT_EQ(be16(h + 10), 0);  // the kernel's to fill in
      EXPECT_EQ(std::memcmp(h + 12, &src.sin_addr, 4), 0);
      EXPECT_EQ(std::memcmp(h + 16, &dst.sin_addr, 4), 0);
      EXPECT_EQ(pc.withUdp, i == 0);
      const uint16_t frag = be16(h + 6);
      EXPECT_EQ(frag & 0x1fff, carried / 8);
      if (plan.count == 1) {
        EXPECT_EQ(frag, 0);
        EXPECT_EQ(be16(h + 4), 0);
      } else {
        EXPECT_EQ(bool(frag & 0x2000), !last);
        EXPECT_EQ(be16(h + 4), 0x1234);
        if (!last) {
          EXPECT_EQ(total, RAW_MTU);
        }
      }
      if (!c.totals.empty()) {
        EXPECT_EQ(total, c.totals[i]);
        EXPECT_EQ(frag & 0x1fff, c.offsets[i]);
      }
      // Where the piece's payload bytes sit in the UDP datagram.
      EXPECT_EQ(pc.payloadOffset + 8, carried + (pc.withUdp ? 8 : 0));
      carried += total - IP_HEADER_LEN;
    }
    EXPECT_EQ(carried, c.len + 8);
  }
  RawPacketPlan plan;
  std::string big(MAX_RAW_PAYLOAD + 1, 'x');
  EXPECT_FALSE(PlanRawUdp(reinterpret_cast<const uint8_t*>(big.data()), big.size(), src, dst, 64,
                          RAW_FLAG_CHECKSUM, 1, &plan));
}

TEST(RawTee, ChecksumOddPayloadsAndZero) {
  const sockaddr_in src = v4("10.1.2.3", 56000), dst = v4("10.250.0.1", 2055);
  for (size_t n : {1u, 2u, 3u, 77u, 1000u, 1473u}) {
    SCOPED_TRACE(n);
    std::string p = payloadOf(n, uint8_t(n));
    RawPacketPlan plan;
    ASSERT_TRUE(PlanRawUdp(reinterpret_cast<const uint8_t*>(p.data()), n, src, dst, 64,
                           RAW_FLAG_CHECKSUM, 1, &plan));
    EXPECT_NE(be16(plan.udp.data() + 6), 0);
    EXPECT_EQ(verifySum(src, dst, plan.udp.data(), p), 0xffff);
    // Without the flag no checksum is sent.
    ASSERT_TRUE(
        PlanRawUdp(reinterpret_cast<const uint8_t*>(p.data()), n, src, dst, 64, 0, 1, &plan));
    EXPECT_EQ(be16(plan.udp.data() + 6), 0);
  }
  // A sum that comes to zero is sent as all ones: find a two-byte payload that gives it.
  std::string p(2, '\0');
  RawPacketPlan plan;
  bool seen = false;
  for (int v = 0; v < 65536 && !seen; v++) {
    p[0] = char(v >> 8);
    p[1] = char(v);
    PlanRawUdp(reinterpret_cast<const uint8_t*>(p.data()), 2, src, dst, 64, RAW_FLAG_CHECKSUM, 1,
               &plan);
    uint8_t udp[8];
    std::memcpy(udp, plan.udp.data(), 8);
    udp[6] = udp[7] = 0;
    if (verifySum(src, dst, udp, p) == 0xffff) {
      EXPECT_EQ(be16(plan.udp.data() + 6), 0xffff) << v;
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST(RawTee, SettingEntries) {
  std::vector<std::string> entries = {
      "203.0.113.5:9995",
      "198.51.100.1:203.0.113.5:9995",
      "one",
      "1:2:3:4",
      "1.2.3.4:99x",
      "mvflow:h:1",
      "mvflows:h:1:2:3:e:t",
      "1.2.3.4:70000",
      "1.2.3.4:",
      "10.0.0.1:+2055",
  };
  auto got = ParseRawTeeEntries(quiet, "192.0.2.7:2055", entries);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].srcAddr, "192.0.2.7");
  EXPECT_EQ(got[0].dstAddr, "203.0.113.5");
  EXPECT_EQ(got[0].dstPort, 9995);
  EXPECT_EQ(got[1].srcAddr, "198.51.100.1");
  EXPECT_EQ(got[1].dstAddr, "203.0.113.5");
  EXPECT_EQ(got[2].dstPort, 2055);
  EXPECT_TRUE(ParseRawTeeEntries(quiet, "192.0.2.7:2055", {}).empty());
  // Entries that name no raw destination open no socket.
  EXPECT_EQ(newUdpTeeList(quiet, "192.0.2.7:2055", {"mvflow:h:1", "x"}, "1:d:2")->size(), 0u);
}

TEST(HttpTee, EntriesAndCredentialsOverHttpsOnly) {
  std::vector<std::string> entries = {
      "mvflow:collector:9000",
      "mvflow:collector:9001:7:9",
      "mvflow:collector:9002:7:9:someone@example.com",               // six fields: no credentials
      "mvflow:collector:9003:7:9:someone@example.com:secret-token",  // refused
      "mvflows:collector:9004:7:9:someone@example.com:secret-token",
      "mvflow:short",
      "203.0.113.5:9995",
  };
  auto got = ParseHttpTees(quiet, "1:dev:2", entries);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Url(), "http://collector:9000/flx");
  EXPECT_EQ(got[0].id, "1:dev:2");
  EXPECT_FALSE(got[0].apiEmail);
  EXPECT_EQ(got[1].id, "7::9");
  EXPECT_EQ(got[2].dstHostPort, "collector:9002");
  EXPECT_FALSE(got[2].apiPassword);
  EXPECT_EQ(got[3].Url(), "https://collector:9004/flx");
  EXPECT_EQ(got[3].apiEmail.value_or(""), "someone@example.com");
  EXPECT_EQ(got[3].apiPassword.value_or(""), "secret-token");
  for (const auto& d : got)
    if (!d.https) {
      EXPECT_FALSE(d.apiPassword) << d.dstHostPort;
    }
}

TEST(HttpTee, SettingForLogLeavesCredentialsOut) {
  EXPECT_EQ(TeeSettingForLog("1.2.3.4:5,mvflows:h:1:7:9:e@x:tok,mvflow:h:2,mvflow:h:3:7:9:e@x"),
            "1.2.3.4:5,mvflows:h:1:7:9,mvflow:h:2,mvflow:h:3:7:9");
  EXPECT_EQ(TeeSettingForLog(""), "");
  EXPECT_EQ(TeeSettingForLog("a:b:c:d:e:f:g"), "a:b:c:d:e:f:g");  // not an HTTP entry
}

// ---- Real copies in a network namespace ----

struct Captured {
  std::vector<std::string> packets;  // IPv4 packets as they arrived on lo
  struct Dgram {
    int port;
    std::string from;
    std::string data;
  };
  std::vector<Dgram> dgrams;
  std::map<std::string, std::string> facts;
};

std::string hexOf(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}
std::string unhex(const std::string& h) {
  std::string o;
  for (size_t i = 0; i + 1 < h.size(); i += 2) o.push_back(char(std::stoi(h.substr(i, 2), 0, 16)));
  return o;
}

Captured parse(const std::string& out) {
  Captured c;
  std::istringstream in(out);
  std::string kind;
  while (in >> kind) {
    if (kind == "PKT") {
      std::string h;
      in >> h;
      c.packets.push_back(unhex(h));
    } else if (kind == "DGRAM") {
      Captured::Dgram d;
      std::string h;
      in >> d.port >> d.from >> h;
      d.data = unhex(h == "-" ? "" : h);
      c.dgrams.push_back(d);
    } else {
      std::string v;
      in >> v;
      c.facts[kind] = v;
    }
  }
  return c;
}

int udpReceiver(int* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = v4("127.0.0.1", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads up to `count` datagrams, each waited for at most `waitMs`.
template <typename Fn>
void readSome(int fd, int count, int waitMs, Fn fn) {
  static char buf[70000];
  for (int i = 0; i < count; i++) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, waitMs) <= 0) return;
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return;
    fn(buf, size_t(n), from);
  }
}

// Runs in the namespace: two tees to loopback receivers and one to an address without a route,
// the given payloads through the list, then one more after it is closed.
std::string teeScenario(const std::vector<size_t>& sizes) {
  std::ostringstream out;
  int cap = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
  if (cap < 0) return "ERROR packet-socket\n";
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = int(if_nametoindex("lo"));
  ::bind(cap, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  int p1 = 0, p2 = 0;
  int r1 = udpReceiver(&p1), r2 = udpReceiver(&p2);
  out << "PORT1 " << p1 << "\nPORT2 " << p2 << "\n";

  metrics::Registry reg;
  auto list = newUdpTeeList(
      quiet, "192.0.2.7:2055",
      {"127.0.0.1:" + std::to_string(p1), "198.51.100.1:127.0.0.1:" + std::to_string(p2),
       "10.9.9.9:9", "bogus", "mvflow:127.0.0.1:1"},
      "1:dev:2", &reg);
  out << "TEES " << list->size() << "\n";
  for (size_t i = 0; i < sizes.size(); i++) list->send(payloadOf(sizes[i], uint8_t(i + 1)));
  list->close();
  list->send(payloadOf(50, 99));  // closed: goes nowhere
  out << "DROPPED " << (list->size() == 3 ? list->at(2).Dropped() : 0) << "\n";
  auto m = reg.FindMeter("proxy_TeePacketsDropped.1.dev.2");
  out << "METER " << (m ? "present" : "absent") << "\n";  // unregistered by close

  // Collect what arrived, each read bounded in count and time.
  for (int fd : {r1, r2}) {
    readSome(fd, 64, 1000, [&](const char* buf, size_t n, const sockaddr_storage& ss) {
      const auto& from = reinterpret_cast<const sockaddr_in&>(ss);
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      std::string h = hexOf(std::string_view(buf, n));
      out << "DGRAM " << (fd == r1 ? p1 : p2) << " " << ip << ":" << ntohs(from.sin_port) << " "
          << (h.empty() ? "-" : h) << "\n";
    });
  }
  readSome(cap, 256, 500, [&](const char* buf, size_t n, const sockaddr_storage& ss) {
    const auto& from = reinterpret_cast<const sockaddr_ll&>(ss);
    if (n < 34 || from.sll_pkttype != PACKET_HOST) return;
    // A capture on lo starts with its 14-byte Ethernet header.
    const char* ip = buf + 14;
    if ((ip[0] & 0xf0) != 0x40 || ip[9] != 17) return;
    out << "PKT " << hexOf(std::string_view(ip, n - 14)) << "\n";
  });
  return out.str();
}

TEST(RawTeeNetns, CopiesLeaveWithTheDeviceAddressChecksummedAndFragmented) {
  const std::vector<size_t> sizes = {101, 1472, 1473, 2000};
  testing::NetnsRun run = testing::RunInNetns([&] { return teeScenario(sizes); });
  if (run.skipped) GTEST_SKIP() << "no network namespace for raw-socket tees: " << run.output;
  ASSERT_TRUE(run.ok) << run.output;
  ASSERT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
  Captured c = parse(run.output);
  ASSERT_EQ(c.facts["TEES"], "3") << run.output;
  const int p1 = std::stoi(c.facts["PORT1"]), p2 = std::stoi(c.facts["PORT2"]);

  // The receivers: every copy once, whole, from the forged source and port 56000. The kernel
  // hands a UDP socket only datagrams whose checksum is right, fragments put together again.
  for (int port : {p1, p2}) {
    SCOPED_TRACE(port);
    std::vector<Captured::Dgram> got;
    for (const auto& d : c.dgrams)
      if (d.port == port) got.push_back(d);
    ASSERT_EQ(got.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
      EXPECT_EQ(got[i].from, port == p1 ? "192.0.2.7:56000" : "198.51.100.1:56000");
      EXPECT_EQ(got[i].data, payloadOf(sizes[i], uint8_t(i + 1)));
    }
  }
  // The copy to the address without a route was dropped and counted; close took the meter away.
  EXPECT_EQ(c.facts["DROPPED"], std::to_string(sizes.size()));
  EXPECT_EQ(c.facts["METER"], "absent");

  // On the wire, to the first receiver: 1 + 1 + 2 + 2 packets; each fragmented datagram's
  // pieces share one non-zero id, 1500 bytes but the last, offsets in 8-byte units.
  std::vector<std::string> toP1;
  for (const auto& p : c.packets) {
    if (std::memcmp(p.data() + 12, "\xc0\x00\x02\x07", 4) == 0) toP1.push_back(p);
  }
  ASSERT_EQ(toP1.size(), 6u) << run.output;
  auto u8 = [](const std::string& p) { return reinterpret_cast<const uint8_t*>(p.data()); };
  auto frag = [&](const std::string& p) { return be16(u8(p) + 6); };
  EXPECT_EQ(be16(u8(toP1[0]) + 2), 129);
  EXPECT_EQ(frag(toP1[0]), 0);
  EXPECT_EQ(be16(u8(toP1[1]) + 2), 1500);
  EXPECT_EQ(frag(toP1[1]), 0);
  struct Pair {
    size_t first, second, secondLen;
  } pairs[] = {{2, 3, 21}, {4, 5, 548}};
  for (const Pair& pr : pairs) {
    const std::string &a = toP1[pr.first], &b = toP1[pr.second];
    EXPECT_EQ(be16(u8(a) + 2), 1500);
    EXPECT_EQ(frag(a), 0x2000);  // more fragments, offset 0
    EXPECT_EQ(be16(u8(b) + 2), pr.secondLen);
    EXPECT_EQ(frag(b), 185);  // last, 1480 bytes in
    EXPECT_EQ(be16(u8(a) + 4), be16(u8(b) + 4));
    EXPECT_NE(be16(u8(a) + 4), 0);
    EXPECT_EQ(u8(a)[8], 64);
    // The checksum in the first fragment covers the whole datagram.
    std::string payload = a.substr(28) + b.substr(20);
    EXPECT_EQ(verifySum(v4("192.0.2.7", 0), v4("127.0.0.1", 0), u8(a) + 20, payload), 0xffff);
    EXPECT_EQ(be16(u8(a) + 20), 56000);
    EXPECT_EQ(be16(u8(a) + 22), p1);
  }
}

}  // namespace
}  // namespace flx::proxy
