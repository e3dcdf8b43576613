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
