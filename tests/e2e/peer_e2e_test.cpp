// Real exporters, the whole road: softflowd (NetFlow v5, v9, IPFIX) and pmacctd's nfprobe (v9,
// IPFIX) and sfprobe (sFlow v5) read a capture that the test writes and export it to a relay of
// the test's, which keeps a copy of every datagram and forwards it to the real flxclient in client
// mode. The client decodes, enriches, packs and posts to the stand-in's flow server, which writes
// each record it received as a JSON line. Each flow received (key: addresses, ports, protocol)
// must carry what tshark (and, for v9, nfdump) decode from the relayed datagrams, plus what the
// client adds: the rescaled sample rate, the device id, the member-id and DSCP columns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/loopback.h"
#include "support/peer_harness.h"
#include "support/process.h"

namespace flx::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace flx::testsupport;

constexpr const char* EMAIL = "peer@example.com";
constexpr const char* TOKEN = "peer-e2e-token";
constexpr unsigned DEVICE_RATE = 7;  // -sample_rate, and the device's rate in the API
constexpr unsigned DEVICE_ID = 3;
constexpr unsigned DSCP_COLUMN = 11;
constexpr unsigned MEMBER_COLUMN = 12;

// The DSCP of each ToS byte of the capture: the code point, or none (0) when an ECN bit is set.
const std::map<unsigned, unsigned> DSCP_OF_TOS = {{0x00, 0},  {0x28, 10}, {0x48, 18}, {0xb8, 46},
                                                  {0xc0, 48}, {0x03, 0},  {0x29, 0}};

// One flow as compared: its key and its fields as text.
struct Flow {
  std::string key;
  DecodedRecord fields;
};

std::string ipText(const json& a) { return IpText(a.get<uint32_t>()); }

std::string macText(const json& v) {
  uint64_t m = v.get<uint64_t>();
  static const char* HEX = "0123456789abcdef";
  std::string s;
  for (int i = 5; i >= 0; i--) {
    uint8_t b = uint8_t(m >> (8 * i));
    s += HEX[b >> 4];
    s += HEX[b & 15];
    if (i) s += ':';
  }
  return s;
}

// A decoder's number (decimal or 0x hex) as decimal text; "" when it is none.
std::string num(const std::string& s) {
  if (s.empty()) return "";
  try {
    return std::to_string(std::stoull(s, nullptr, 0));
  } catch (...) {
    return "bad:" + s;
  }
}

std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string key(const std::string& src, const std::string& dst, const std::string& sport,
                const std::string& dport, const std::string& proto) {
  return src + " " + dst + " " + num(sport) + " " + num(dport) + " " + num(proto);
}

// What the client adds to every record of a device with DSCP and member-id columns.
void addClientFields(DecodedRecord& f, unsigned rate, const std::string& tos) {
  f["sampleRate"] = std::to_string(rate * 100);
  f["sampleAdj"] = "true";
  f["deviceId"] = std::to_string(DEVICE_ID);
  f["memberId"] = std::to_string(DEVICE_ID);
  auto d = DSCP_OF_TOS.find(unsigned(std::stoul(tos)));
  if (d != DSCP_OF_TOS.end()) f["dscp"] = std::to_string(d->second);
}

std::string prefix(const std::string& addr, unsigned len) {
  unsigned a[4] = {};
  if (std::sscanf(addr.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4) return "bad";
  uint32_t v = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
  uint32_t mask = len == 0 ? 0 : len >= 32 ? ~0u : ~0u << (32 - len);
  return IpText(v & mask);
}

// A record the stand-in received, with every field any reference may ask for.
Flow received(const json& r) {
  Flow f;
  f.key = key(ipText(r.at("ipv4SrcAddr")), ipText(r.at("ipv4DstAddr")), text(r.at("l4SrcPort")),
              text(r.at("l4DstPort")), text(r.at("protocol")));
  for (const char* k : {"tos", "tcpFlags", "inPkts", "inBytes", "outPkts", "outBytes", "inputPort",
                        "outputPort", "srcRouteLength", "dstRouteLength", "sampleRate", "sampleAdj",
                        "deviceId", "vlanIn", "sampledPacketSize"}) {
    f.fields[k] = text(r.at(k));
  }
  f.fields["srcRoutePrefix"] = ipText(r.at("srcRoutePrefix"));
  f.fields["dstRoutePrefix"] = ipText(r.at("dstRoutePrefix"));
  f.fields["srcEthMac"] = macText(r.at("srcEthMac"));
  f.fields["dstEthMac"] = macText(r.at("dstEthMac"));
  f.fields["dscp"] = "0";  // no column: no DSCP
  f.fields["memberId"] = "none";
  for (const auto& c : r.at("custom")) {
    std::string v = c["value"].contains("uint32Val") ? text(c["value"]["uint32Val"]) : "?";
    if (c["id"] == DSCP_COLUMN) f.fields["dscp"] = v;
    if (c["id"] == MEMBER_COLUMN) f.fields["memberId"] = v;
  }
  return f;
}

// tshark's NetFlow/IPFIX records as flows. v5 carries its sample rate in the header; v9 and
// IPFIX records carry none, so the client gives them the device's.
std::vector<Flow> fromCflow(const std::vector<DecodedRecord>& recs) {
  std::vector<Flow> out;
  for (const auto& r : recs) {
    auto get = [&](const char* k) {
      auto it = r.find(k);
      return it == r.end() ? std::string() : it->second;
    };
    if (get("cflow.srcaddr").empty()) continue;  // options data
    Flow f;
    f.key = key(get("cflow.srcaddr"), get("cflow.dstaddr"), get("cflow.srcport"),
                get("cflow.dstport"), get("cflow.protocol"));
    f.fields["tos"] = num(get("cflow.tos"));
    f.fields["tcpFlags"] = num(get("cflow.tcpflags"));
    // The counters of an egress flow are the client's out counters.
    bool egress = get("cflow.direction") == "1";
    f.fields[egress ? "outPkts" : "inPkts"] = num(get("cflow.packets"));
    f.fields[egress ? "outBytes" : "inBytes"] = num(get("cflow.octets"));
    f.fields[egress ? "inPkts" : "outPkts"] = "0";
    f.fields[egress ? "inBytes" : "outBytes"] = "0";
    f.fields["inputPort"] = num(get("cflow.inputint"));
    f.fields["outputPort"] = num(get("cflow.outputint"));
    for (auto [mask, len, pfx, addr] :
         {std::tuple{"cflow.srcmask", "srcRouteLength", "srcRoutePrefix", "cflow.srcaddr"},
          std::tuple{"cflow.dstmask", "dstRouteLength", "dstRoutePrefix", "cflow.dstaddr"}}) {
      if (get(mask).empty()) continue;
      f.fields[len] = num(get(mask));
      f.fields[pfx] = prefix(get(addr), unsigned(std::stoul(get(mask))));
    }
    unsigned rate = DEVICE_RATE;
    if (get("cflow.version") == "5")
      rate = std::max(1u, unsigned(std::stoul(num(get("cflow.samplerate")))));
    addClientFields(f.fields, rate, f.fields["tos"]);
    for (auto it = f.fields.begin(); it != f.fields.end();) {
      it = it->second.empty() ? f.fields.erase(it) : std::next(it);  // not sent by the exporter
    }
    out.push_back(std::move(f));
  }
  return out;
}

// nfdump's flows (v9 records carry no sample rate: the device's).
std::vector<Flow> fromNfdump(const std::vector<DecodedRecord>& recs) {
  std::vector<Flow> out;
  for (auto r : recs) {
    Flow f;
    f.key = key(r["sa"], r["da"], r["sp"], r["dp"], r["pr"]);
    bool egress = r["dir"] == "1";
    f.fields = {{"tos", r["tos"]},
                {"tcpFlags", r["flg"]},
                {egress ? "outPkts" : "inPkts", r["pkt"]},
                {egress ? "outBytes" : "inBytes", r["byt"]},
                {egress ? "inPkts" : "outPkts", "0"},
                {egress ? "inBytes" : "outBytes", "0"},
                {"inputPort", r["in"]},
                {"outputPort", r["out"]}};
    addClientFields(f.fields, DEVICE_RATE, r["tos"]);
    out.push_back(std::move(f));
  }
  return out;
}

// tshark's sFlow flow samples as flows: one record per sample, its rate the sample's own.
std::vector<Flow> fromSflow(const std::vector<DecodedRecord>& recs) {
  std::vector<Flow> out;
  for (const auto& r : recs) {
    auto get = [&](const char* k) {
      auto it = r.find(k);
      return it == r.end() ? std::string() : it->second;
    };
    if (get("ip.src").empty()) continue;
    bool tcp = !get("tcp.srcport").empty();
    Flow f;
    f.key = key(get("ip.src"), get("ip.dst"), get(tcp ? "tcp.srcport" : "udp.srcport"),
                get(tcp ? "tcp.dstport" : "udp.dstport"), get("ip.proto"));
    std::string len = num(get("sflow_245.header.frame_length"));
    f.fields["tos"] = num(get("ip.dsfield"));
    f.fields["tcpFlags"] = tcp ? num(get("tcp.flags")) : "0";
    f.fields["srcEthMac"] = get("eth.src");
    f.fields["dstEthMac"] = get("eth.dst");
    // The sampled header's tag, else the extended switch data's.
    std::string vlan = get("vlan.id").empty() ? get("sflow_245.vlan.in") : get("vlan.id");
    f.fields["vlanIn"] = vlan.empty() ? "0" : num(vlan);
    f.fields["inputPort"] = num(get("sflow.flow_sample.input_interface"));
    std::string outIf = get("sflow.flow_sample.output_interface_value");
    f.fields["outputPort"] = num(outIf.empty() ? get("sflow.flow_sample.output_interface") : outIf);
    f.fields["sampledPacketSize"] = len;
    f.fields["inBytes"] = len;
    f.fields["inPkts"] = "1";
    addClientFields(f.fields, unsigned(std::stoul(num(get("sflow.flow_sample.sampling_rate")))),
                    f.fields["tos"]);
    out.push_back(std::move(f));
  }
  return out;
}

// Every reference flow must have been received with the same fields (each received record
// matches one reference record); when exact, nothing else may have been received.
void expectFlows(const std::string& what, const std::vector<Flow>& want,
                 const std::vector<Flow>& got, bool exact) {
  SCOPED_TRACE(what);
  EXPECT_FALSE(want.empty()) << "the reference decoded no flow";
  std::vector<bool> used(got.size(), false);
  int reported = 0;
  for (const Flow& w : want) {
    const Flow* first = nullptr;
    bool found = false;
    for (size_t i = 0; i < got.size() && !found; i++) {
      if (used[i] || got[i].key != w.key) continue;
      if (!first) first = &got[i];
      bool same = true;
      for (const auto& [k, v] : w.fields) {
        auto it = got[i].fields.find(k);
        same &= it != got[i].fields.end() && it->second == v;
      }
      if (same) used[i] = found = true;
    }
    if (found || ++reported > 10) continue;
    std::string diff;
    for (const auto& [k, v] : w.fields) {
      std::string g = first && first->fields.count(k) ? first->fields.at(k) : "-";
      if (g != v) diff += " " + k + ": want " + v + ", got " + g + ";";
    }
    ADD_FAILURE() << "flow " << w.key
                  << (first ? " received with other values:" + diff : " not received");
  }
  if (!exact) return;
  for (size_t i = 0; i < got.size(); i++) {
    if (!used[i] && ++reported <= 10) ADD_FAILURE() << "flow " << got[i].key << " not expected";
  }
}

// The stand-in and one client of a flow type on its own UDP port.
class Road {
 public:
  Road(fs::path dir, std::string type)
      : dir_(std::move(dir)),
        type_(std::move(type)),
        cid_("1:peer-" + type_ + "-" + std::to_string(getpid()) + ":3") {
    fs::create_directories(dir_);
  }
  ~Road() {
    for (pid_t p : {client_, standin_}) {
      if (p > 0) {
        kill(p, SIGKILL);
        WaitExit(p, std::chrono::seconds(5));
      }
    }
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Starts both; on failure says why.
  bool Start(std::string* why) {
    std::ofstream(dir_ / "token") << TOKEN;
    std::ofstream(dir_ / "devices.json")
        << R"({"devices":[{"id":"3","device_name":"peer","company_id":"1",)"
        << R"("sending_ips":["127.0.0.1"],"device_sample_rate":")" << DEVICE_RATE
        << R"(","max_flow_rate":4000,"max_big_flow_rate":30}]})";
    fs::path portFile = dir_ / "standin.port";
    standin_ = Spawn(
        {FLX_STANDIN_BIN, "-devices=" + (dir_ / "devices.json").string(),
         std::string("-email=") + EMAIL, "-token_file=" + (dir_ / "token").string(), "-port=0",
         "-port_file=" + portFile.string(), "-flows=" + (dir_ / "flows.jsonl").string(),
         "-record=" + (dir_ / "requests.jsonl").string()},
        dir_ / "standin.log");
    int api = WaitPortFile(standin_, portFile.string());
    if (api <= 0) {
      *why = "stand-in did not start: " + Slurp((dir_ / "standin.log").string());
      return false;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(api);
    // A port found free may be taken again before the client binds it: a few tries.
    for (int attempt = 0; attempt < 3; attempt++) {
      port_ = FreeUdpPort();
      log_ = dir_ / ("client-" + std::to_string(attempt) + ".log");
      client_ = Spawn({FLX_CLIENT_BIN, "-type=" + type_, "-fg", "-client_id=" + cid_, "-api=" + url,
                       std::string("-api_email=") + EMAIL, "-servers=" + url, "-metrics=none",
                       "-tag_url=" + url, "-host=127.0.0.1", "-port=" + std::to_string(port_),
                       "-sample_rate=" + std::to_string(DEVICE_RATE), "-healthcheck=off",
                       "-custom_cols=dscp=" + std::to_string(DSCP_COLUMN) +
                           ",MEMBER_ID=" + std::to_string(MEMBER_COLUMN)},
                      log_, {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN});
      for (int i = 0; i < 500 && client_ > 0; i++) {
        if (Slurp(log_.string()).find("Ready to go") != std::string::npos) return true;
        if (waitpid(client_, nullptr, WNOHANG) == client_) client_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      *why = "client did not start: " + Slurp(log_.string());
      if (client_ > 0) {
        kill(client_, SIGKILL);
        WaitExit(client_, std::chrono::seconds(5));
        client_ = -1;
      }
    }
    return false;
  }

  uint16_t port() const { return port_; }

  // Once the client has read every datagram that reached its socket, SIGTERM to it, which drains
  // every queue to the stand-in; its exit code. Then stops the stand-in and reads what it
  // received.
  int Stop() {
    EXPECT_TRUE(WaitUdpRead(port_)) << "the client left datagrams unread in its socket";
    kill(client_, SIGTERM);
    int code = WaitExitCode(client_, std::chrono::seconds(30));
    client_ = -1;
    kill(standin_, SIGTERM);
    WaitExit(standin_, std::chrono::seconds(5));
    standin_ = -1;
    std::ifstream in(dir_ / "flows.jsonl");
    std::string line;
    for (int n = 0; n < 1000000 && std::getline(in, line); n++) {
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "stand-in line not JSON: " << line;
      } else if (j.contains("batch")) {
        batches_.push_back(j);
        EXPECT_EQ(j["records"], pending_) << "batch " << j["batch"] << " of " << type_;
        pending_ = 0;
      } else {
        flows_.push_back(received(j));
        pending_++;
      }
    }
    return code;
  }

  // Every post was a good one of this client's, and every batch line counts the records before
  // it.
  void ExpectPostsWhole() const {
    SCOPED_TRACE(type_);
    EXPECT_EQ(pending_, 0) << "records after the last batch line";
    EXPECT_FALSE(batches_.empty());
    for (const auto& b : batches_) {
      EXPECT_EQ(b["sender_id"], cid_);
      EXPECT_EQ(b["sid"], "0");
      EXPECT_EQ(b["agent"], true);
    }
    std::ifstream in(dir_ / "requests.jsonl");
    std::string line;
    for (int n = 0; n < 100000 && std::getline(in, line); n++) {
      json r = json::parse(line, nullptr, false);
      if (r.is_discarded() || r.value("endpoint", "") != "flx") continue;
      EXPECT_EQ(r["status"], 200) << line;
    }
  }

  const std::vector<Flow>& flows() const { return flows_; }
  std::string log() const { return Slurp(log_.string()); }

 private:
  fs::path dir_;
  std::string type_;
  std::string cid_;
  fs::path log_;
  pid_t standin_ = -1;
  pid_t client_ = -1;
  uint16_t port_ = 0;
  std::vector<json> batches_;
  std::vector<Flow> flows_;
  int pending_ = 0;
};

bool haveAll(std::initializer_list<const char*> tools, std::string* missing) {
  for (const char* t : tools) {
    if (!HaveProgram(t)) *missing += std::string(" ") + t;
  }
  return missing->empty();
}

// --- softflowd -------------------------------------------------------------------------------

struct SoftflowdCase {
  const char* name;
  int version;       // softflowd -v
  const char* type;  // flxclient -type
};

void PrintTo(const SoftflowdCase& c, std::ostream* os) { *os << c.name; }

class SoftflowdRoadTest : public ::testing::TestWithParam<SoftflowdCase> {};

TEST_P(SoftflowdRoadTest, ClientPostsWhatTheExporterSent) {
  const SoftflowdCase& c = GetParam();
  std::string missing;
  if (!haveAll({"/usr/sbin/softflowd", "/usr/sbin/softflowctl", "/usr/bin/tshark",
                "/usr/bin/nfcapd", "/usr/bin/nfdump"},
               &missing)) {
    GTEST_SKIP() << "missing:" << missing;
  }
  TempDir dir(std::string("flx_peer_e2e_") + c.name);
  fs::path pcap = dir.path / "flows.pcap";
  std::ofstream(pcap, std::ios::binary) << MakeMarkedCapture();
  Road road(dir.path / "road", c.type);
  std::string why;
  ASSERT_TRUE(road.Start(&why)) << why;
  Relay relay(road.port());
  ASSERT_TRUE(ExportWithSoftflowd(dir.path, pcap, c.version, relay.port()));
  std::vector<std::string> dgrams = relay.Stop(300);
  ASSERT_FALSE(dgrams.empty()) << Slurp((dir.path / "softflowd.log").string());
  EXPECT_EQ(relay.failed(), 0);
  ASSERT_EQ(road.Stop(), 0) << road.log();
  road.ExpectPostsWhole();

  std::vector<Flow> ts = fromCflow(TsharkRecords(dir.path, dgrams, relay.port(), "cflow"));
  if (c.version == 9) {
    // tshark stops a v9 datagram at its Count: what it decodes must be there; nfdump reads all.
    expectFlows("tshark", ts, road.flows(), false);
    expectFlows("nfdump", fromNfdump(NfdumpRecords(dir.path, dgrams)), road.flows(), true);
  } else {
    expectFlows("tshark", ts, road.flows(), true);
  }
  if (HasFailure()) ADD_FAILURE() << "client log:\n" << road.log();
}

INSTANTIATE_TEST_SUITE_P(Versions, SoftflowdRoadTest,
                         ::testing::Values(SoftflowdCase{"v5", 5, "v5"},
                                           SoftflowdCase{"v9", 9, "v9"},
                                           SoftflowdCase{"ipfix", 10, "ipfix"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- pmacctd ---------------------------------------------------------------------------------

struct PmacctCase {
  const char* name;    // the plugin's name in the configuration
  const char* type;    // flxclient -type
  const char* plugin;  // nfprobe or sfprobe
  const char* conf;    // the plugin's own settings, "%s" standing for its name
};

// One pmacctd runs the three plugins at once, each exporting to its own relay and client.
TEST(PmacctRoadTest, ClientPostsWhatNfprobeAndSfprobeSent) {
  std::string missing;
  if (!haveAll({"/usr/sbin/pmacctd", "/usr/bin/tshark", "/usr/bin/nfcapd", "/usr/bin/nfdump"},
               &missing)) {
    GTEST_SKIP() << "missing:" << missing;
  }
  const std::vector<PmacctCase> cases = {
      {"v9", "v9", "nfprobe",
       "nfprobe_version[%s]: 9\nnfprobe_timeouts[%s]: tcp=1:udp=1:maxlife=1:expint=1\n"
       "nfprobe_direction[%s]: in\nnfprobe_ifindex[%s]: 7\n"},
      {"ipfix", "ipfix", "nfprobe",
       "nfprobe_version[%s]: 10\nnfprobe_timeouts[%s]: tcp=1:udp=1:maxlife=1:expint=1\n"
       "nfprobe_direction[%s]: out\nnfprobe_ifindex[%s]: 8\n"},
      {"sf", "sflow", "sfprobe",
       "sfprobe_agentip[%s]: 127.0.0.1\nsfprobe_direction[%s]: in\nsfprobe_ifindex[%s]: 9\n"},
  };
  TempDir dir("flx_peer_e2e_pmacct");
  fs::path pcap = dir.path / "flows.pcap";
  std::ofstream(pcap, std::ios::binary) << MakeMarkedCapture();

  std::vector<std::unique_ptr<Road>> roads;
  std::vector<std::unique_ptr<Relay>> relays;
  // Every sample says one packet in 5 was taken; pmacctd still sends each packet it reads.
  std::string conf = "pmacctd_ext_sampling_rate: 5\nplugins: ";
  for (size_t i = 0; i < cases.size(); i++) {
    conf += std::string(i ? ", " : "") + cases[i].plugin + "[" + cases[i].name + "]";
  }
  conf += "\n";
  for (const PmacctCase& c : cases) {
    roads.push_back(std::make_unique<Road>(dir.path / c.name, c.type));
    std::string why;
    ASSERT_TRUE(roads.back()->Start(&why)) << c.name << ": " << why;
    relays.push_back(std::make_unique<Relay>(roads.back()->port()));
    std::string own = c.conf;
    for (size_t at = own.find("%s"); at != std::string::npos; at = own.find("%s", at)) {
      own.replace(at, 2, c.name);
    }
    conf += own + c.plugin + "_receiver[" + c.name +
            "]: 127.0.0.1:" + std::to_string(relays.back()->port()) + "\n";
  }
  // pmacctd waits two seconds before it reads a capture and exports when it is stopped.
  ASSERT_TRUE(ExportWithPmacctd(dir.path, pcap, conf, std::chrono::seconds(60)))
      << Slurp((dir.path / "pmacctd.log").string());

  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (size_t i = 0; i < cases.size(); i++) {
    const PmacctCase& c = cases[i];
    SCOPED_TRACE(c.name);
    int failuresBefore = result->total_part_count();
    std::vector<std::string> dgrams = relays[i]->Stop(300);
    ASSERT_FALSE(dgrams.empty()) << Slurp((dir.path / "pmacctd.log").string());
    EXPECT_EQ(relays[i]->failed(), 0);
    Road& road = *roads[i];
    ASSERT_EQ(road.Stop(), 0) << road.log();
    road.ExpectPostsWhole();
    uint16_t port = relays[i]->port();
    if (std::string(c.plugin) == "sfprobe") {
      expectFlows("tshark", fromSflow(TsharkRecords(dir.path, dgrams, port, "sflow")), road.flows(),
                  true);
    } else if (std::string(c.type) == "v9") {
      expectFlows("tshark", fromCflow(TsharkRecords(dir.path, dgrams, port, "cflow")), road.flows(),
                  false);
      expectFlows("nfdump", fromNfdump(NfdumpRecords(dir.path, dgrams)), road.flows(), true);
    } else {
      expectFlows("tshark", fromCflow(TsharkRecords(dir.path, dgrams, port, "cflow")), road.flows(),
                  true);
    }
    if (result->total_part_count() > failuresBefore) {
      ADD_FAILURE() << "client log:\n" << road.log();
    }
  }
}

}  // namespace
}  // namespace flx::e2e
