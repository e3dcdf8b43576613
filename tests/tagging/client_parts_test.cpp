// The tagging-service client's parts that need no peer: which functional-test requests a client
// handles, the test-request reader on bad input, the status reply's JSON, the sample hand-over,
// the dial errors of addresses that carry a password.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "record/batch.h"
#include "tagging/functest.h"
#include "tagging/functest.pb.h"
#include "tagging/sample_server.h"
#include "tagging/service_client.h"
#include "tagging/ws_connection.h"
#include "tagging/ws_frames.h"

namespace flx::tagging {
namespace {

using namespace std::chrono_literals;

// A tagging-server address with user information may carry a password: the dial's error texts
// (which the client logs) show it masked.
TEST(TagDial, ErrorsMaskThePassword) {
  const struct {
    const char* url;
    const char* said;
  } cases[] = {
      {"http://flxuser:s3cret@127.0.0.1:1/api", "malformed ws URL"},
      {"ws://flxuser:s3cret@[::1/api", "malformed ws URL"},
      {"ws://flxuser:s3cret@[::1]x/api", "malformed ws URL"},
      {"ws://flxuser:s3cret@127.0.0.1:1/api", "dial tcp 127.0.0.1:1: "},  // not dialled as a host
  };
  for (const auto& c : cases) {
    auto dialed = WsConnection::Dial(c.url, std::chrono::milliseconds(2000), 1 << 20);
    ASSERT_FALSE(dialed.ok()) << c.url;
    const std::string text = dialed.error().message();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
  }
}

TEST(TagFunctest, ShouldBeHandled) {
  // The client: company 12, device 34, shard 2, host "h1".
  struct Case {
    uint32_t company, device;
    std::string host;
    int32_t shard;
    bool want;
  };
  const Case cases[] = {
      {12, 34, "h1", 2, true},   {0, 0, "", -1, true},      {0, 0, "", 2, true},
      {12, 34, "", -5, true},    {13, 34, "", -1, false},   {12, 35, "", -1, false},
      {12, 34, "h2", -1, false}, {12, 34, "H1", -1, false}, {12, 34, "h1", 1, false},
      {12, 34, "h1", 0, false},  {0, 34, "h1", 2, true},    {12, 0, "", 2, true},
  };
  for (const Case& c : cases) {
    FunctestRequest r;
    r.CompanyID = c.company;
    r.DeviceID = c.device;
    r.Host = c.host;
    r.ShardNumber = c.shard;
    EXPECT_EQ(r.ShouldBeHandled(12, 34, 2, "h1"), c.want)
        << c.company << " " << c.device << " " << c.host << " " << c.shard;
  }
}

std::string framed(int records) {
  std::vector<record::Record> recs;
  for (int i = 0; i < records; i++) {
    recs.push_back(record::NewFLX());
    recs.back().SetL4SrcPort(100 + i);
  }
  std::string out;
  record::BatchWriter().Pack(std::vector<record::FLX>(recs.begin(), recs.end()), &out, false);
  return out;
}

TEST(TagFunctest, RequestReaderTakesExactlyOneRecord) {
  struct Case {
    const char* name;
    std::string value;  // the Kafka message's value
    std::string error;  // "" when it decodes
  };
  auto req = [](const std::string& flow) {
    FlowRequest r;
    r.set_companyid(12);
    r.set_scenarioname("s");
    r.set_serializedflow(flow);
    r.set_shardnumber(-1);
    return r.SerializeAsString();
  };
  std::string one = framed(1);
  const Case cases[] = {
      {"one record", req(one), ""},
      {"two records", req(framed(2)),
       "Error deserializing flow: Expected 1 flow record in response message, found 2"},
      {"no records", req(framed(0)),
       "Error deserializing flow: Expected 1 flow record in response message, found 0"},
      {"cut record", req(one.substr(0, one.size() - 8)),
       "Error deserializing flow: Error deserializing flow record: error reading from stream: "},
      {"no record", req(""), "Error deserializing flow: Error deserializing flow record: "},
      {"not protobuf", "\xff\xff\xff",
       "Error unmarshalling message from 'morvex.tagging.functest.flow.request'/0, offset 9 to "
       "FlowRequest - skipping message: proto: cannot parse invalid wire-format data"},
      {"huge segment count", req(std::string("\xff\xff\xff\x7f\x00\x00\x00\x00", 8)),
       "Error deserializing flow: Error deserializing flow record: error reading from stream: "},
  };
  for (const Case& c : cases) {
    kafka::ConsumerMessage m;
    m.Offset = 9;
    m.Value = c.value;
    auto r = DecodeFunctestRequest(m);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Flow.L4SrcPort(), 100u);
      EXPECT_EQ(r->CompanyID, 12u);
      EXPECT_EQ(r->ShardNumber, -1);
      EXPECT_EQ(r->Offset, 9);
      // The record is a copy: the request's bytes may go.
      auto back = DeserializeFlow(SerializeFlow(r->Flow));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->L4SrcPort(), 100u);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.name;
    }
  }
}

TEST(TagStatus, JSONSortedCompactAndEscaped) {
  nlohmann::json j = {{"z", 1},
                      {"device_id", 34},
                      {"a", {{"y", "<script>&"}, {"b", {1, 2}}}},
                      {"bad", std::string("x\xff", 2)},
                      {"empty", nlohmann::json::object()},
                      {"list", nlohmann::json::array()}};
  auto s = StatusJSON(j);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s,
            "{\"a\":{\"b\":[1,2],\"y\":\"\\u003cscript\\u003e\\u0026\"},\"bad\":\"x\xef\xbf\xbd\","
            "\"device_id\":34,\"empty\":{},\"list\":[],\"z\":1}");
}

TEST(TagSample, HandOverGoesToOneWaiterAndNeverWaits) {
  SampleHandOver h;
  EXPECT_FALSE(h.Waiting());
  EXPECT_FALSE(h.Offer("dropped"));  // nobody waits
  auto a = std::async(std::launch::async, [&] { return h.Wait(10s); });
  auto b = std::async(std::launch::async, [&] { return h.Wait(10s); });
  for (int i = 0; i < 1000 && !(h.Waiting() && h.Offer("first")); i++) {
    std::this_thread::sleep_for(1ms);
  }
  // One of the two got the batch; the other still waits for the next.
  for (int i = 0; i < 1000 && !h.Offer("second"); i++) std::this_thread::sleep_for(1ms);
  std::set<std::string> got = {a.get(), b.get()};
  EXPECT_EQ(got, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(h.Wait(1ms), "");  // a time-out is empty
  h.Close();
  EXPECT_EQ(h.Wait(10s), "");  // closed: at once
}

}  // namespace
}  // namespace flx::tagging

namespace flx::tagging {
namespace {

// The request's hand-made envelope is the library's own encoding of the wrapped message, for
// small and large requests (length prefixes of one to three bytes).
TEST(TagRequestEnvelope, SameBytesAsTheLibrary) {
  for (int n : {0, 1, 20, 5000, 40000}) {
    TagRequestBatch req;
    req.set_batchid(uint64_t(n) + 1);
    for (int i = 0; i < n; i++) req.add_ipv4addresses(uint32_t(i) * 2654435761u);
    ClientServerMessage m;
    *m.mutable_tagrequestbatch() = req;
    EXPECT_EQ(MarshalTagRequest(req), m.SerializeAsString()) << n;
  }
}

}  // namespace
}  // namespace flx::tagging

namespace flx::tagging {
namespace {

// One frame as a server writes it (or, with the flags, as it must not).
std::string wsFrame(unsigned op, std::string_view payload, bool fin = true, bool mask = false,
                    unsigned rsv = 0, int lenForm = 0) {
  std::string f;
  f.push_back(char((fin ? 0x80 : 0) | (rsv << 4) | op));
  const uint64_t n = payload.size();
  const int form = lenForm != 0 ? lenForm : n < 126 ? 7 : n < 65536 ? 16 : 64;
  const char m = mask ? char(0x80) : 0;
  if (form == 7) {
    f.push_back(char(m | char(n)));
  } else if (form == 16) {
    f.push_back(char(m | 126));
    f.push_back(char(n >> 8)), f.push_back(char(n));
  } else {
    f.push_back(char(m | 127));
    for (int k = 7; k >= 0; k--) f.push_back(char(n >> (8 * k)));
  }
  if (mask) f += std::string(4, '\0');  // a zero key: the payload as it is
  f += payload;
  return f;
}

struct FrameEvents {
  FrameEvents() = default;
  FrameEvents(std::vector<std::string> m, std::vector<std::string> p = {},
              std::vector<std::pair<uint16_t, std::string>> c = {}, std::string e = {})
      : messages(std::move(m)), pings(std::move(p)), closes(std::move(c)), error(std::move(e)) {}
  std::vector<std::string> messages, pings;
  std::vector<std::pair<uint16_t, std::string>> closes;
  std::string error;
  bool operator==(const FrameEvents&) const = default;
};

// Feeds the stream in pieces of `piece` bytes (0: whole).
FrameEvents readFrames(const std::string& stream, size_t piece, size_t readMax = 1 << 20) {
  FrameEvents ev;
  WsFrameReader r(readMax,
                  {[&](std::string&& m) { ev.messages.push_back(std::move(m)); },
                   [&](std::string_view p) { ev.pings.emplace_back(p); },
                   [&](uint16_t c, std::string_view why) { ev.closes.emplace_back(c, why); }});
  for (size_t at = 0; at < stream.size() && !r.Closed();) {
    const size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size() - at);
    if (runtime::Error err = r.Feed(std::string_view(stream).substr(at, n))) {
      ev.error = err.message();
      break;
    }
    at += n;
  }
  return ev;
}

// The frame reader on every kind of frame a server may send and on each refusal, the stream fed
// whole, byte by byte and in pieces of 5: the same messages, pings, closes and errors.
TEST(TagWsFrames, MessagesControlFramesAndRefusals) {
  const std::string big(300, 'b'), huge(70000, 'h');
  struct Case {
    const char* name;
    std::string stream;
    FrameEvents want;
    size_t readMax = 1 << 20;
  };
  const Case cases[] = {
      {"binary", wsFrame(2, "abc"), {{"abc"}}},
      {"text, bytes as they came", wsFrame(1, "\xff\x01"), {{"\xff\x01"}}},
      {"empty", wsFrame(2, ""), {{""}}},
      {"16-bit length", wsFrame(2, big), {{big}}},
      {"64-bit length", wsFrame(2, huge), {{huge}}},
      {"fragments with a ping between",
       wsFrame(1, "ab", false) + wsFrame(9, "p") + wsFrame(0, "", false) + wsFrame(0, "cd") +
           wsFrame(2, "e"),
       {{"abcd", "e"}, {"p"}}},
      {"pong ignored", wsFrame(10, "x") + wsFrame(2, "y"), {{"y"}}},
      {"close, nothing read after it",
       wsFrame(8, std::string("\x03\xe8", 2) + "bye") + wsFrame(2, "late"),
       {{}, {}, {{1000, "bye"}}, ""}},
      {"close without a code", wsFrame(8, ""), {{}, {}, {{0, ""}}, ""}},
      {"masked", wsFrame(2, "abc", true, true), {{}, {}, {}, "The WebSocket frame was masked"}},
      {"reserved bits",
       wsFrame(2, "a", true, false, 4),
       {{}, {}, {}, "The WebSocket frame contained illegal reserved bits"}},
      {"opcode", wsFrame(3, "a"), {{}, {}, {}, "The WebSocket frame contained an illegal opcode"}},
      {"fragmented control",
       wsFrame(9, "a", false),
       {{}, {}, {}, "The WebSocket control frame was fragmented"}},
      {"control too long",
       wsFrame(9, big.substr(0, 126)),
       {{}, {}, {}, "The WebSocket control frame size was invalid"}},
      {"length not canonical",
       wsFrame(2, "abc", true, false, 0, 16),
       {{}, {}, {}, "The WebSocket frame size was not canonical"}},
      {"continuation first",
       wsFrame(0, "a"),
       {{}, {}, {}, "The WebSocket continuation frame was unexpected"}},
      {"data frame in a message",
       wsFrame(2, "a", false) + wsFrame(2, "b"),
       {{}, {}, {}, "The WebSocket data frame was unexpected"}},
      {"message too big",
       wsFrame(2, "abc", false) + wsFrame(0, "defgh"),
       {{}, {}, {}, "The WebSocket message exceeded the locally configured limit"},
       7},
      {"close of one byte",
       wsFrame(8, "x"),
       {{}, {}, {}, "The WebSocket close frame payload size was invalid"}},
      {"close code reserved",
       wsFrame(8, std::string("\x03\xed", 2)),
       {{}, {}, {}, "The WebSocket close frame reason code was invalid"}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(5)}) {
      EXPECT_TRUE(readFrames(c.stream, piece, c.readMax) == c.want)
          << c.name << ", pieces of " << piece;
    }
  }
}

// A message's string holds what it needs: the room of a one-frame message is its length, that
// of a message of many frames at most its length and the spare room.
TEST(TagWsFrames, MessagesHoldTheirLength) {
  const std::string part(100000, 'x');
  for (int frames : {1, 3}) {
    std::string stream;
    for (int k = 0; k < frames; k++) stream += wsFrame(k == 0 ? 2 : 0, part, k == frames - 1);
    size_t size = 0, room = 0;
    WsFrameReader r(1 << 30,
                    {[&](std::string&& m) { size = m.size(), room = m.capacity(); }, {}, {}});
    for (size_t at = 0; at < stream.size(); at += 4096) {
      ASSERT_FALSE(r.Feed(std::string_view(stream).substr(at, 4096))) << frames;
    }
    EXPECT_EQ(size, part.size() * frames);
    if (frames == 1) EXPECT_EQ(room, size);
    EXPECT_LE(room, size + WsFrameReader::SPARE_ROOM) << frames;
    EXPECT_FALSE(r.Partial());
  }
}

}  // namespace
}  // namespace flx::tagging
