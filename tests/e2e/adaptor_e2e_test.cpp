// The HTTP and syslog inputs through the real flxclient binary, black box: mvflow batches posted
// to the client's "/flx" listener and syslog lines sent by logger(1) must reach the stand-in's
// flow server as the records the adaptors and the client's enrichment make of them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adaptor_e2e_harness.h"
#include "record/batch.h"
#include "record/dump.h"
#include "record/flx.h"

namespace {

using namespace flx::e2e;
using flx::record::Custom;
using flx::record::FLX;
using flx::record::Record;

// ---------------------------------------------------------------- mvflow

constexpr uint32_t APP_PROTOCOL_COL = 50;
constexpr size_t BATCH_HEADER = 80;
constexpr uint32_t MVFLOW_MAX_RATE = 2147483600;  // a larger rate drops the record
constexpr uint64_t EXTREME = uint64_t{1} << 40;   // a larger counter drops the record

using CustomFill = std::function<void(Custom&)>;

void setCustoms(FLX& r, const std::vector<CustomFill>& fills) {
  auto list = flx::record::NewCustomList(r.Seg(), static_cast<uint32_t>(fills.size()));
  for (uint32_t i = 0; i < fills.size(); i++) {
    Custom c = list.At(i);
    fills[i](c);
  }
  r.SetCustom(list);
}

std::vector<uint8_t> ip6(std::initializer_list<uint8_t> tail) {
  std::vector<uint8_t> a = {0x20, 0x01, 0x0d, 0xb8};
  a.resize(16 - tail.size(), 0);
  a.insert(a.end(), tail);
  return a;
}

// A record of the table: its key (l4SrcPort, unique per record), how it is filled, and whether
// the client passes it to the flow server.
struct MvRecord {
  std::string name;
  uint32_t key;
  std::function<void(FLX&)> fill;
  bool arrives;
};

void fillEveryField(FLX& r) {
  r.SetTimestampNano(1700000000123456789);
  r.SetDstAs(64501);
  r.SetDstGeo(17741);
  r.SetDstMac(7);
  r.SetHeaderLen(20);
  r.SetInBytes(123456789012);
  r.SetInPkts(98765);
  r.SetInputPort(11);
  r.SetIpSize(1500);
  r.SetIpv4DstAddr(0xC0A80105);
  r.SetIpv4SrcAddr(0x0A010203);
  r.SetL4DstPort(443);
  r.SetOutputPort(12);
  r.SetProtocol(6);
  r.SetSampledPacketSize(1250);
  r.SetSrcAs(64500);
  r.SetSrcGeo(21843);
  r.SetSrcMac(9);
  r.SetTcpFlags(0x1b);
  r.SetTos(0xb8);
  r.SetVlanIn(100);
  r.SetVlanOut(200);
  r.SetIpv4NextHop(0x0A0000FE);
  r.SetMplsType(3);
  r.SetOutBytes(555);
  r.SetOutPkts(5);
  r.SetTcpRetransmit(2);
  r.SetSrcFlowTags("src-tag");
  r.SetDstFlowTags("dst-tag");
  r.SetSampleRate(7);
  r.SetDeviceId(999);  // the client writes its own
  r.SetFlowTags("a,b,Zürich");
  r.SetTimestamp(1700000000);
  r.SetDstBgpAsPath("64501 64510");
  r.SetDstBgpCommunity("64501:1");
  r.SetSrcBgpAsPath("64500");
  r.SetSrcBgpCommunity("64500:2 64500:3");
  r.SetSrcNextHopAs(64502);
  r.SetDstNextHopAs(64503);
  r.SetSrcGeoRegion(31);
  r.SetDstGeoRegion(32);
  r.SetSrcGeoCity(41);
  r.SetDstGeoCity(42);
  r.SetIpv4DstNextHop(0x0A0000FD);
  r.SetIpv4SrcNextHop(0x0A0000FC);
  r.SetSrcRoutePrefix(0x0A000000);
  r.SetDstRoutePrefix(0xC0A80000);
  r.SetSrcRouteLength(8);
  r.SetDstRouteLength(16);
  r.SetSrcSecondAsn(1);
  r.SetDstSecondAsn(2);
  r.SetSrcThirdAsn(3);
  r.SetDstThirdAsn(4);
  r.SetIpv6DstAddr(ip6({0x02}));
  r.SetIpv6SrcAddr(ip6({0x01}));
  r.SetSrcEthMac(0x001122334455);
  r.SetDstEthMac(0x66778899aabb);
  std::vector<uint8_t> addr = {4, 192, 0, 2, 1};
  setCustoms(
      r, {
             [](Custom& c) { c.SetId(11), c.Value().SetUint32Val(4000000000u); },
             [](Custom& c) { c.SetId(12), c.Value().SetFloat32Val(2.5f), c.SetIsDimension(true); },
             [](Custom& c) { c.SetId(13), c.Value().SetStrVal("text value"); },
             [](Custom& c) { c.SetId(14), c.Value().SetUint64Val(uint64_t{1} << 50); },
             [&](Custom& c) { c.SetId(15), c.Value().SetAddrVal(addr); },
             [](Custom& c) { c.SetId(16), c.Value().SetUint16Val(65535); },
             [](Custom& c) { c.SetId(17), c.Value().SetUint8Val(200), c.SetIsDimension(true); },
             [](Custom& c) { c.SetId(APP_PROTOCOL_COL), c.Value().SetUint32Val(11); },
         });
}

const std::vector<MvRecord>& firstBatch() {
  static const std::vector<MvRecord> t = {
      {"every field and every kind of custom value", 1001, fillEveryField, true},
      {"no rate, time stamp or packet size: the client's defaults", 1002,
       [](FLX& r) {
         r.SetInBytes(3000);
         r.SetInPkts(4);
       },
       true},
      {"no packets: the packet size is the byte count", 1003, [](FLX& r) { r.SetInBytes(777); },
       true},
      {"the largest mvflow rate goes out as it is, not times 100", 1004,
       [](FLX& r) { r.SetSampleRate(MVFLOW_MAX_RATE); }, true},
      {"a rate past the mvflow limit is dropped", 1005,
       [](FLX& r) { r.SetSampleRate(MVFLOW_MAX_RATE + 1); }, false},
      {"a big record is not taken", 1006, [](FLX& r) { r.SetBig(true); }, false},
      {"the metric flag, IPv6 next hops and route prefixes arrive too", 1007,
       [](FLX& r) {
         r.SetIsMetric(true);
         r.SetIpv6SrcNextHop(ip6({0x0a}));
         r.SetIpv6DstNextHop(ip6({0x0b}));
         r.SetIpv6SrcRoutePrefix(ip6({}));
         r.SetIpv6DstRoutePrefix(ip6({0x0c}));
       },
       true},
      {"application protocol 10 goes to the enrichment queue, not out", 1008,
       [](FLX& r) {
         setCustoms(r, {[](Custom& c) { c.SetId(APP_PROTOCOL_COL), c.Value().SetUint32Val(10); }});
       },
       false},
      {"application protocol 10 only in a later custom of that id goes out", 1009,
       [](FLX& r) {
         setCustoms(r, {[](Custom& c) { c.SetId(APP_PROTOCOL_COL), c.Value().SetUint32Val(12); },
                        [](Custom& c) { c.SetId(APP_PROTOCOL_COL), c.Value().SetUint32Val(10); }});
       },
       true},
      {"an in-byte count past 2^40 is dropped", 1010,
       [](FLX& r) { r.SetInBytes(EXTREME + 1), r.SetInPkts(1); }, false},
      {"a packet count of exactly 2^40 passes", 1011,
       [](FLX& r) { r.SetInPkts(EXTREME), r.SetInBytes(EXTREME); }, true},
  };
  return t;
}

const std::vector<MvRecord>& refusedBatch() {
  static const std::vector<MvRecord> t = {
      {"in a post without a sender id", 9001, [](FLX& r) { r.SetInBytes(1); }, false},
  };
  return t;
}

const std::vector<MvRecord>& lastBatch() {
  static const std::vector<MvRecord> t = {
      {"after the malformed posts", 2001, [](FLX& r) { r.SetInBytes(100), r.SetInPkts(2); }, true},
      {"after the malformed posts, with a text custom", 2002,
       [](FLX& r) {
         r.SetSampleRate(3);
         setCustoms(r, {[](Custom& c) { c.SetId(13), c.Value().SetStrVal("last"); }});
       },
       true},
  };
  return t;
}

Record build(const MvRecord& m) {
  Record r = flx::record::NewFLX();
  m.fill(r);
  r.SetL4SrcPort(m.key);
  return r;
}

// The body of an mvflow post: the 80-byte batch header, then the packed batch.
std::string postBody(const std::vector<MvRecord>& recs) {
  std::vector<Record> built;
  for (const MvRecord& m : recs) built.push_back(build(m));
  std::vector<FLX> handles(built.begin(), built.end());
  flx::record::BatchWriter w;
  std::string body(BATCH_HEADER, '\0');
  w.Pack(handles, &body, true);
  return body;
}

// Bytes (a whole number of words) in the packed encoding, word by word.
std::string packWords(const std::string& raw) {
  std::string out;
  for (size_t at = 0; at + 8 <= raw.size(); at += 8) {
    uint8_t tag = 0;
    std::string bytes;
    for (int b = 0; b < 8; b++) {
      if (raw[at + b] != 0) {
        tag |= uint8_t(1u << b);
        bytes += raw[at + b];
      }
    }
    out += static_cast<char>(tag);
    out += bytes;
    if (tag == 0x00 || tag == 0xFF) out += '\0';  // no further words in the run
  }
  return out;
}

// What the client makes of a record on its way out: the AS numbers cleared, the geo default,
// the configured rate for a record without one (times 1 for mvflow), its own device id, a packet
// size from the counters when there is none, and the sample-rate flag; every other field and the
// whole custom list as sent. The time stamp is checked on its own.
Json arrival(const Json& sent) {
  Json w = sent;
  w["srcAs"] = 0;
  w["dstAs"] = 0;
  if (w["srcGeo"] == 0) w["srcGeo"] = DEFAULT_GEO;
  if (w["dstGeo"] == 0) w["dstGeo"] = DEFAULT_GEO;
  if (w["sampleRate"] == 0) w["sampleRate"] = CONFIGURED_RATE;
  w["deviceId"] = DEVICE_ID;
  w["sampleAdj"] = true;
  if (w["sampledPacketSize"] == 0) {
    uint64_t pkts = std::max<uint64_t>(w["inPkts"].get<uint64_t>(), 1);
    w["sampledPacketSize"] = static_cast<uint32_t>(w["inBytes"].get<uint64_t>() / pkts);
  }
  return w;
}

// One post to the client's listener and the answer it must get. A malformed body that passes
// the listener is answered "GOOD" and then refused by the adaptor, which logs it.
struct Post {
  std::string name;
  std::string body;
  bool senderId;
  int status;
  std::string logged;  // a line the client must have logged ("" for none)
};

TEST(MvflowThroughBinary, PostedBatchesReachTheFlowServer) {
  WorkDir dir("flx_mvflow_e2e");
  ASSERT_FALSE(dir.path.empty());
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok()) << Slurp(dir.path / "standin.log");
  FlowClient client(api, dir.path, "mvflow",
                    {"-custom_cols=APP_PROTOCOL=" + std::to_string(APP_PROTOCOL_COL)}, false);
  ASSERT_TRUE(client.Ready()) << client.Log();

  std::string framedCut(16, '\0');  // one segment announced as 100 words, one word given
  framedCut[4] = 100;
  framedCut[8] = 1;
  // 1 MiB of zero-run tags that would unpack to 1 GiB: refused before it is unpacked.
  std::string bomb(BATCH_HEADER, '\0');
  while (bomb.size() < BATCH_HEADER + (1u << 20)) bomb += std::string("\x00\xff", 2);
  const std::vector<Post> posts = {
      {"first batch", postBody(firstBatch()), true, 200, ""},
      {"packed-batch bomb", bomb, true, 200,
       "Refusing a packed batch: too much data in stream: 1048576 packed bytes unpack to more "
       "than 134217728 bytes"},
      {"shorter than the batch header", "short", true, 400, "Invalid message"},
      {"no sender id", postBody(refusedBatch()), false, 400, "No SID found for flow"},
      {"packing cut inside a word", std::string(BATCH_HEADER, '\0') + "\xff\x01\x02", true, 200,
       "Error decoding flow: unexpected EOF"},
      {"stream shorter than its segment table says",
       std::string(BATCH_HEADER, '\0') + packWords(framedCut), true, 200,
       "Error reading from stream: unexpected EOF"},
      {"last batch", postBody(lastBatch()), true, 200, ""},
  };
  httplib::Client http("127.0.0.1", client.Port());
  http.set_connection_timeout(5);
  http.set_read_timeout(10);
  for (const Post& p : posts) {
    std::string path = p.senderId ? "/flx?sender_id=" + client.ClientId() : "/flx";
    auto res = http.Post(path.c_str(), p.body, "application/flx");
    ASSERT_TRUE(res) << p.name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, p.status) << p.name << ": " << res->body;
  }

  std::map<uint32_t, const MvRecord*> want;
  for (const auto* t : {&firstBatch(), &refusedBatch(), &lastBatch()}) {
    for (const MvRecord& m : *t) {
      if (m.arrives) want[m.key] = &m;
    }
  }
  api.WaitRecords(want.size(), 15s);
  EXPECT_EQ(client.Stop(), 0) << client.Log();
  const std::string log = client.Log();
  for (const Post& p : posts) {
    if (!p.logged.empty()) {
      EXPECT_NE(log.find(p.logged), std::string::npos) << p.name;
    }
  }
  EXPECT_NE(log.find("received flow with invalid sample rate 2147483601"), std::string::npos);
  EXPECT_NE(log.find("dropping flow with an extreme InBytes value 1099511627777"),
            std::string::npos);

  std::map<uint32_t, Json> got;
  for (const Json& r : api.Records()) {
    uint32_t key = r["l4SrcPort"].get<uint32_t>();
    EXPECT_EQ(got.count(key), 0u) << "record " << key << " arrived twice";
    got[key] = r;
  }
  for (const auto* t : {&firstBatch(), &refusedBatch(), &lastBatch()}) {
    for (const MvRecord& m : *t) {
      SCOPED_TRACE(m.name);
      auto it = got.find(m.key);
      if (!m.arrives) {
        EXPECT_EQ(it, got.end()) << "must not reach the flow server";
        continue;
      }
      if (it == got.end()) {
        ADD_FAILURE() << "did not reach the flow server";
        continue;
      }
      Json rec = it->second;
      Json expect = arrival(Json::parse(flx::record::ToJSON(build(m))));
      if (expect["timestamp"] == 0) {
        int64_t ts = rec["timestamp"].get<int64_t>();
        EXPECT_GE(ts, client.StartedAfter() - 1) << "the process's start time";
        EXPECT_LE(ts, client.StartedBefore() + 1) << "the process's start time";
        expect["timestamp"] = ts;
      }
      EXPECT_EQ(rec, expect);
    }
  }
  EXPECT_EQ(got.size(), want.size());
  for (const Json& post : api.FlowPosts()) {
    EXPECT_EQ(post["status"], 200) << post.dump();
    EXPECT_EQ(post["query"]["sender_id"], client.ClientId());
  }
}

// ---------------------------------------------------------------- syslog

TEST(SyslogThroughBinary, BsdLinesOverUdpBecomeRecords) {
  RunSyslogCases(SyslogLineCases(SyslogCase::UDP, SyslogCase::RFC3164), SYSLOG_GROK_CONF);
}

// RFC 5424 framing carries the line as "message" rather than "content"; it must not be lost.
TEST(SyslogThroughBinary, Rfc5424LinesOverUdpBecomeRecords) {
  RunSyslogCases(SyslogLineCases(SyslogCase::UDP, SyslogCase::RFC5424), SYSLOG_GROK_CONF);
}

}  // namespace
