// Dial-out telemetry end to end: two bootstrapped devices push their telemetry from their own
// loopback addresses to the proxy's ST sockets (a Junos port sensor of 80 interfaces over UDP,
// one datagram well over 4096 bytes; IOS XR generic counters over TCP); the proxy relays each
// message to the device's real child, whose "auto" receiver recognises the format, and the
// counter records reach the stand-in's flow server under the device's id, the Junos inventory
// its API. The IOS XR interface index comes from the stand-in's interface listing. The sampling
// interval is ten minutes: telemetry is not sampled, so nothing of it may wait for the interval's
// replay; two frames pushed on one open connection are both converted by the next dump.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "children_e2e_util.h"
#include "support/loopback.h"
#include "support/peer_harness.h"
#include "support/process.h"
#include "support/standin_proc.h"
#include "telemetry/dialout_support.h"

namespace {

using namespace flx::proxy::e2e;
namespace st = flx::telemetry::st;
namespace stt = flx::telemetry::st::test;

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "e2e-dialout-token";

// A socket bound to the device's address.
int boundSocket(int type, const std::string& src) {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src.c_str(), &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return a;
}

// One dial-out frame of the TCP socket: 12 bytes (flags 0 at 6-7, the length at 8-11), then
// the message.
std::string tcpFrame(const std::string& msg) {
  std::string h(12, '\0');
  const uint32_t n = uint32_t(msg.size());
  for (int i = 0; i < 4; i++) h[8 + i] = char(n >> (24 - 8 * i));
  return h + msg;
}

// The custom entry of column `id` of a decoded record (null when absent).
const Json* custom(const Json& r, int64_t id) {
  auto list = r.find("custom");
  if (list == r.end() || !list->is_array()) return nullptr;
  for (const Json& c : *list) {
    if (c.value("id", int64_t(-1)) == id && c.contains("value")) return &c["value"];
  }
  return nullptr;
}

TEST(ProxyDialout, JunosOverUdpAndIOSXROverTcpReachFlowServerAndAPI) {
  const int64_t base = 600000 + (getpid() % 100000) * 2;
  Device junos{base, "stjunos" + std::to_string(getpid()), "127.0.0.7", "netflow.v9", "v9", 100000};
  Device xr{base + 1, "stxr" + std::to_string(getpid()), "127.0.0.8", "netflow.v9", "v9", 100000};
  Json list = DevicesJson({junos, xr});
  std::string cols = "APP_PROTOCOL=1,INT00=100,INT01=101";
  for (int i = 0; i <= 9; i++)
    cols += ",INT64_0" + std::to_string(i) + "=" + std::to_string(200 + i);
  for (Json& d : list) d["custom_columns"] = cols;

  ts::TempDir work("flx_dialout_e2e");
  std::string flows = (work.path / "flows.jsonl").string();
  std::string ifcs = (work.path / "interfaces.json").string();
  std::ofstream(ifcs) << Json{{std::to_string(xr.id),
                               {{{"snmp_id", "21"},
                                 {"interface_description", "GigabitEthernet0/0/0/1"}}}}}
                             .dump();
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", list}}.dump(), EMAIL, TOKEN,
                          {"-flows=" + flows, "-prefix=/api/internal", "-interfaces=" + ifcs});
  ASSERT_TRUE(standin.Up());
  const std::string api = standin.BaseURL() + "/api/internal";
  int port = ts::FreeLoopbackPort(SOCK_DGRAM);
  int stUdp = ts::FreeLoopbackPort(SOCK_DGRAM);
  int stTcp = ts::FreeLoopbackPort(SOCK_STREAM);
  int childBase = ts::FreeLoopbackPorts(4);
  std::string cid = "9:e2edialout" + std::to_string(getpid()) + ":3";
  pid_t px = ts::Spawn(
      {FLX_CLIENT_BIN, "-api=" + api, std::string("-api_email=") + EMAIL, "-client_id=" + cid,
       "-port=" + std::to_string(port), "-base_port=" + std::to_string(childBase), "-metrics=none",
       "-servers=" + standin.BaseURL(),
       "-tag_url=" + api + "/company/COMPANY_ID/device/DEVICE_ID/tags", "-healthcheck=off",
       "-st_udp_bind=127.0.0.1:" + std::to_string(stUdp),
       "-st_tcp_bind=127.0.0.1:" + std::to_string(stTcp),
       "-st_dialout_listener=generateInterfaces:auto", "-sampleInterval=600000",
       "-bootstrap_devices=" + std::to_string(junos.id) + "," + std::to_string(xr.id)},
      work.path / "proxy.log", {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN});
  ASSERT_GT(px, 0);
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, {junos, xr}); }};

  int udp = boundSocket(SOCK_DGRAM, junos.src);
  ASSERT_GE(udp, 0);
  AtEnd closeUdp{[&] { ::close(udp); }};
  int tcp = -1;
  AtEnd closeTcp{[&] {
    if (tcp >= 0) ::close(tcp);
  }};
  const sockaddr_in udpTo = loopback(stUdp), tcpTo = loopback(stTcp);

  // Message k carries cumulative counters of k x 1000 (and garbage goes first, to each socket):
  // whichever messages the children see, every delta they record is a multiple of 1000.
  std::set<int64_t> wantJunosPorts = {5, 6};
  auto junosMsg = [&](uint64_t k) {
    std::vector<stt::PortIfc> ifcs = {{"xe-0/0/5", 5, st::Counters{}, "core uplink", 100000},
                                      {"xe-0/0/6", 6, st::Counters{}}};
    for (uint32_t i = 100; i < 178; i++) {
      ifcs.push_back({"ge-1/0/" + std::to_string(i), i, st::Counters{}});
      wantJunosPorts.insert(i);
    }
    for (auto& i : ifcs) i.raw.fill(k * 1000);
    return stt::JunosPort("10.9.9.9", ifcs);
  };
  ASSERT_GT(junosMsg(2).size(), 4096u) << "one datagram over a flow datagram's size";
  ASSERT_LT(junosMsg(2).size(), 65000u);
  auto xrMsg = [&](uint64_t k) {
    stt::XRIfc a{"gigabitethernet0/0/0/1", {}};
    a.raw.fill(k * 1000);
    stt::XRIfc unknown{"TenGigE0/0/0/7", {}};  // not in the listing: dropped
    unknown.raw.fill(k);
    return stt::XRGeneric({a, unknown});
  };
  const std::string garbage(40, char(0xff));
  std::vector<Json> jr, xrr;
  std::string lastErr;
  bool sawBoth = eventually(
      [&] {
        static uint64_t k = 0;
        k++;
        std::string jm = k == 1 ? garbage : junosMsg(k);
        ::sendto(udp, jm.data(), jm.size(), 0, reinterpret_cast<const sockaddr*>(&udpTo),
                 sizeof udpTo);
        if (tcp < 0) {
          tcp = boundSocket(SOCK_STREAM, xr.src);
          if (tcp >= 0 &&
              ::connect(tcp, reinterpret_cast<const sockaddr*>(&tcpTo), sizeof tcpTo) != 0) {
            ::close(tcp);
            tcp = -1;
          }
        }
        if (tcp >= 0) {
          std::string f = tcpFrame(k == 1 ? garbage : xrMsg(k));
          if (::send(tcp, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) {
            ::close(tcp);
            tcp = -1;
          }
        }
        auto by = recordsBySender(flows);
        jr = by[junos.ClientId()];
        xrr = by[xr.ClientId()];
        auto moved = [](const std::vector<Json>& v) {
          for (const Json& r : v) {
            const Json* c = custom(r, 200);
            if (c && c->value("uint64Val", int64_t(0)) > 0) return true;
          }
          return false;
        };
        return moved(jr) && moved(xrr);
      },
      1200);
  ASSERT_TRUE(sawBoth) << jr.size() << " junos, " << xrr.size() << " ios records\n"
                       << ts::Slurp((work.path / "proxy.log").string()).substr(0, 8000);

  std::set<int64_t> junosPorts;
  for (const Json& r : jr) {
    EXPECT_EQ(r.value("deviceId", int64_t(0)), junos.id);
    EXPECT_EQ(r.value("protocol", 0), 30);
    EXPECT_EQ(r.value("inputPort", 0), r.value("outputPort", 0));
    junosPorts.insert(r.value("inputPort", int64_t(0)));
    ASSERT_TRUE(custom(r, 1)) << r.dump();
    EXPECT_EQ(custom(r, 1)->value("uint32Val", 0), 6);
    for (int64_t id : {100, 101})
      ASSERT_TRUE(custom(r, id) && custom(r, id)->contains("uint32Val"));
    for (int64_t id = 200; id <= 209; id++) {
      ASSERT_TRUE(custom(r, id)) << r.dump();
      EXPECT_EQ(custom(r, id)->value("uint64Val", int64_t(-1)) % 1000, 0) << r.dump();
    }
    EXPECT_EQ(r.value("inBytes", int64_t(0)), custom(r, 200)->value("uint64Val", int64_t(-1)));
  }
  EXPECT_EQ(junosPorts, wantJunosPorts);
  for (const Json& r : xrr) {
    EXPECT_EQ(r.value("deviceId", int64_t(0)), xr.id);
    EXPECT_EQ(r.value("inputPort", 0), 21)
        << "from the stand-in's listing; the unknown row dropped";
    EXPECT_EQ(custom(r, 201)->value("uint64Val", int64_t(-1)) % 1000, 0) << r.dump();
  }

  // Two frames back to back on one open connection: both converted by the next dump (their
  // deltas tell them apart: the first ends in 333 against the loop's multiples of 1000, the
  // second is 444).
  if (tcp < 0) {
    tcp = boundSocket(SOCK_STREAM, xr.src);
    ASSERT_GE(tcp, 0);
    ASSERT_EQ(::connect(tcp, reinterpret_cast<const sockaddr*>(&tcpTo), sizeof tcpTo), 0);
  }
  auto xrRaw = [](uint64_t v) {
    stt::XRIfc a{"gigabitethernet0/0/0/1", {}};
    a.raw.fill(v);
    return tcpFrame(stt::XRGeneric({a}));
  };
  const uint64_t xrBase = 1000000000333;
  const std::string two = xrRaw(xrBase) + xrRaw(xrBase + 444);
  ASSERT_EQ(::send(tcp, two.data(), two.size(), MSG_NOSIGNAL), ssize_t(two.size()));
  bool first = false, second = false;
  EXPECT_TRUE(eventually(
      [&] {
        auto by = recordsBySender(flows);
        for (const Json& r : by[xr.ClientId()]) {
          const Json* c = custom(r, 208);  // in-multicast: a counter the sample rate leaves be
          const int64_t d = c ? c->value("uint64Val", int64_t(-1)) : -1;
          if (d > 0 && d % 1000 == 333) first = true;
          if (d == 444) second = true;
        }
        return first && second;
      },
      600))
      << "first " << first << ", second " << second << "\n"
      << ts::Slurp((work.path / "proxy.log").string()).substr(0, 8000);

  // The Junos inventory reaches the API (reports come every 1.5 s in the fast waits); the IOS XR
  // receiver collects none and so uploads nothing, and its list came from the listing.
  Json upload;
  ASSERT_TRUE(eventually(
      [&] {
        for (const Json& q : standin.Requests()) {
          if (q.value("endpoint", "") == "snmp") upload = q;
        }
        return upload.is_object();
      },
      400))
      << ts::Slurp((work.path / "proxy.log").string()).substr(0, 8000);
  EXPECT_EQ(upload.value("path", ""),
            "/api/internal/company/7/device/" + std::to_string(junos.id) + "/tags/snmp");
  const Json& body = upload["body"];
  EXPECT_EQ(body.value("manufacturer", ""), "/junos/interfaces/_10.9.9.9");
  ASSERT_TRUE(body["interface_data"].contains("5")) << body.dump();
  const Json& e = body["interface_data"]["5"];
  EXPECT_EQ(e.value("desc", ""), "xe-0/0/5");
  EXPECT_EQ(e.value("alias", ""), "core uplink");
  EXPECT_EQ(e.value("speed", 0), 100000);
  EXPECT_EQ(e.value("address", ""), "10.9.9.9");
  EXPECT_EQ(e["extra_info"].value("ifConnectorPresent", ""), "physical");
  bool listed = false;
  for (const Json& q : standin.Requests()) {
    if (q.value("endpoint", "") == "interfaces" &&
        q.value("path", "") == "/api/internal/device/" + std::to_string(xr.id) + "/interfaces")
      listed = true;
    if (q.value("endpoint", "") == "snmp")
      EXPECT_NE(q.value("path", "").find("/device/" + std::to_string(junos.id) + "/"),
                std::string::npos)
          << "only the Junos device uploads";
  }
  EXPECT_TRUE(listed);
}

}  // namespace
