// The tagging service's messages: every field's number and type against the protocol's tables,
// hand-made encodings of the protocol's edge cases, the decoders on bad input, the frame decoder
// that keeps a tag update as a view against the runtime's decoding, the addresses.
#include "tagging/wire.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>

#include "tagging/testing/canonical.h"

namespace flx::tagging {
namespace {

using testing::CanonicalBytes;

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// "uint64", "repeated uint32", "PortRange", "repeated FlowTag", "map<uint32, string>".
std::string describe(const FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + std::string(f->message_type()->map_key()->type_name()) + ", " +
           std::string(f->message_type()->map_value()->type_name()) + ">";
  }
  std::string t =
      f->type() == FieldDescriptor::TYPE_MESSAGE ? f->message_type()->name() : f->type_name();
  return f->is_repeated() ? "repeated " + t : t;
}

using Fields = std::vector<std::tuple<int, std::string, std::string>>;

void expectFields(const Descriptor* d, const Fields& want) {
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->field_count(), int(want.size())) << d->name();
  for (const auto& [num, name, type] : want) {
    const FieldDescriptor* f = d->FindFieldByNumber(num);
    ASSERT_NE(f, nullptr) << d->name() << " " << num;
    EXPECT_EQ(f->name(), name) << d->name() << " " << num;
    EXPECT_EQ(describe(f), type) << d->name() << "." << name;
    // Repeated numbers are written packed.
    if (f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
        f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
      EXPECT_TRUE(f->is_packed()) << d->name() << "." << name;
    }
  }
}

TEST(TagWire, TheServiceMessagesFieldByField) {
  const Descriptor* csm = ClientServerMessage::descriptor();
  expectFields(csm, {{1, "TagRequestBatch", "TagRequestBatch"},
                     {2, "TagResponseBatch", "TagResponseBatch"},
                     {3, "ClientCacheUpdate", "ClientCacheUpdate"},
                     {4, "ClientInterfacesCacheUpdate", "ClientInterfacesCacheUpdate"},
                     {5, "ClientASNCacheUpdate", "ClientASNCacheUpdate"},
                     {6, "ClientStatusRequest", "ClientStatusRequest"},
                     {7, "ClientStatusResponse", "ClientStatusResponse"},
                     {8, "FlexibleColumnMappingsRequest", "FlexibleColumnMappingsRequest"}});
  ASSERT_EQ(csm->oneof_decl_count(), 1);
  EXPECT_EQ(csm->oneof_decl(0)->name(), "Message");
  EXPECT_EQ(csm->oneof_decl(0)->field_count(), 8);
  const auto* pool = csm->file()->pool();
  auto msg = [&](const char* n) {
    return pool->FindMessageTypeByName(std::string("flx.tagging.") + n);
  };
  expectFields(msg("TagRequestBatch"), {{1, "BatchID", "uint64"},
                                        {2, "IPv4Addresses", "repeated uint32"},
                                        {3, "IPv6Addresses", "repeated string"},
                                        {4, "MACAddresses", "repeated uint64"},
                                        {5, "RequestTimeUnixNano", "int64"}});
  expectFields(msg("TagResponseBatch"), {{1, "BatchID", "uint64"},
                                         {2, "Tags", "repeated SerializedFlowTag"},
                                         {3, "GlobalMappings", "repeated SerializedIPMapping"},
                                         {4, "IPv4TagIndexes", "repeated IndexArray"},
                                         {5, "IPv6TagIndexes", "repeated IndexArray"},
                                         {6, "MACAddressIndexes", "repeated IndexArray"},
                                         {7, "IPv4IPMappingIndexes", "repeated IndexArray"},
                                         {8, "IPv6IPMappingIndexes", "repeated IndexArray"},
                                         {9, "RequestTimeUnixNano", "int64"},
                                         {10, "IPv4ASNs", "repeated uint32"},
                                         {11, "IPv6ASNs", "repeated uint32"}});
  expectFields(msg("SerializedFlowTag"), {{1, "Bytes", "bytes"}});
  expectFields(msg("SerializedIPMapping"), {{1, "Bytes", "bytes"}});
  expectFields(msg("IPMapping"), {{1, "Value", "string"}, {2, "Type", "uint32"}});
  expectFields(msg("IndexArray"), {{1, "Indexes", "repeated uint32"}});
  expectFields(msg("ClientCacheUpdate"), {{1, "ReplacesCache", "bool"},
                                          {2, "Deletes", "repeated uint64"},
                                          {3, "Creates", "repeated FlowTag"}});
  expectFields(msg("ClientInterfacesCacheUpdate"),
               {{1, "TagIDs", "repeated uint64"}, {2, "SNMPIDs", "repeated SNMPIDList"}});
  expectFields(msg("SNMPIDList"), {{1, "SNMPIDs", "repeated uint32"}});
  expectFields(msg("ClientASNCacheUpdate"), {{1, "LastHopTagIDs", "repeated uint64"},
                                             {2, "LastHopASNIDs", "repeated ASNIDList"},
                                             {3, "NextHopTagIDs", "repeated uint64"},
                                             {4, "NextHopASNIDs", "repeated ASNIDList"}});
  expectFields(msg("ASNIDList"), {{1, "ASNIDs", "repeated uint32"}});
  expectFields(msg("ClientStatusRequest"), {{1, "RequestID", "uint64"}});
  expectFields(msg("ClientStatusResponse"), {{1, "RequestID", "uint64"}, {2, "Status", "string"}});
  expectFields(msg("FlexibleColumnMappingsRequest"),
               {{1, "FlexibleColumnMappings", "map<uint32, string>"}});
  expectFields(msg("FlexibleColumnMappingsResponse"),
               {{1, "FlexibleColumnMappings", "map<uint32, string>"}});
}

TEST(TagWire, TheFlowTagFieldByField) {
  Fields want = {{1, "ID", "uint64"},
                 {2, "LookupID", "uint64"},
                 {3, "EDateUnixNano", "int64"},
                 {4, "Tag", "string"},
                 {5, "Interfaces", "repeated uint32"},
                 {6, "PortRanges", "repeated PortRange"},
                 {7, "Protocols", "repeated uint32"},
                 {8, "ASNRanges", "repeated ASNRange"},
                 {9, "NextHopASNRanges", "repeated ASNRange"},
                 {10, "NextHopASNames", "repeated string"},
                 {11, "LastHopASNames", "repeated string"},
                 {12, "BGPASPaths", "repeated string"},
                 {13, "BGPCommunity", "repeated string"},
                 {14, "TCPFlags", "uint32"},
                 {15, "Addrs", "repeated string"},
                 {16, "MACs", "repeated uint64"},
                 {17, "Countries", "repeated uint32"},
                 {18, "NextHopV4S", "repeated string"},
                 {19, "NextHopV6S", "repeated string"},
                 {20, "VLanRanges", "repeated VLanRange"},
                 {21, "SiteNameRegexes", "repeated string"},
                 {22, "DeviceTypeRegexes", "repeated string"},
                 {23, "InterfaceNameRegexes", "repeated string"},
                 {24, "DeviceName", "string"},
                 {25, "DeviceID", "uint32"},
                 {26, "DeviceIDs", "repeated uint32"},
                 {27, "SourceTagKVs", "repeated TagKV"},
                 {28, "DestinationTagKVs", "repeated TagKV"},
                 {29, "IsKVTag", "bool"}};
  const char* flags[] = {"HasIPAddresses", "HasInterfaces",     "HasInterfaceNameRegexes",
                         "HasPorts",       "HasProtocols",      "HasASNs",
                         "HasNextHopASNs", "HasLastHopASNames", "HasNextHopASNames",
                         "HasBGPASPaths",  "HasBGPCommunity",   "HasTCPFlags",
                         "HasMACs",        "HasCountries",      "HasNextHopV4S",
                         "HasNextHopV6S",  "HasVLans",          "HasDeviceInfo"};
  int n = 30;
  for (const char* f : flags) want.emplace_back(n++, f, "bool");
  auto two = [](int i) { return (i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < 17; i++)
    want.emplace_back(48 + i, "Str" + two(i), "repeated FlexStringMatch");
  for (int i = 0; i < 5; i++)
    want.emplace_back(65 + i, "Int64" + two(i), "repeated FlexUint64Range");
  want.emplace_back(70, "AppProtocol", "repeated FlexUint32Range");
  for (int i = 0; i < 6; i++) want.emplace_back(71 + i, "Int" + two(i), "repeated FlexUint32Range");
  for (int i = 0; i < 5; i++) want.emplace_back(77 + i, "Inet" + two(i), "repeated FlexIPAddress");
  for (int i = 0; i < 17; i++) want.emplace_back(82 + i, "HasStr" + two(i), "bool");
  want.emplace_back(99, "HasAppProtocol", "bool");
  for (int i = 0; i < 5; i++) want.emplace_back(100 + i, "HasInt64" + two(i), "bool");
  for (int i = 0; i < 6; i++) want.emplace_back(105 + i, "HasInt" + two(i), "bool");
  for (int i = 0; i < 5; i++) want.emplace_back(111 + i, "HasInet" + two(i), "bool");
  expectFields(FlowTag::descriptor(), want);

  const auto* pool = FlowTag::descriptor()->file()->pool();
  for (const char* r : {"PortRange", "ASNRange", "VLanRange", "FlexUint32Range"}) {
    expectFields(pool->FindMessageTypeByName(std::string("flx.tagging.") + r),
                 {{1, "Start", "uint32"}, {2, "End", "uint32"}});
  }
  expectFields(pool->FindMessageTypeByName("flx.tagging.FlexUint64Range"),
               {{1, "Start", "uint64"}, {2, "End", "uint64"}});
  expectFields(pool->FindMessageTypeByName("flx.tagging.FlexStringMatch"),
               {{1, "Action", "uint32"}, {2, "Value", "string"}});
  expectFields(pool->FindMessageTypeByName("flx.tagging.FlexIPAddress"),
               {{1, "IP", "bytes"}, {2, "IPMask", "bytes"}, {3, "IsIPv4", "bool"}});
  expectFields(pool->FindMessageTypeByName("flx.tagging.TagKV"),
               {{1, "ID", "uint32"}, {2, "IsCustomDimension", "bool"}, {3, "Value", "uint32"}});
}

std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(TagWire, HandMadeEncodings) {
  ClientServerMessage m;
  m.mutable_tagrequestbatch()->set_batchid(7);
  m.mutable_tagrequestbatch()->set_requesttimeunixnano(9);
  // Empty lists are not written: BatchID and RequestTimeUnixNano alone.
  EXPECT_EQ(Marshal(m), bytes({0x0a, 0x04, 0x08, 0x07, 0x28, 0x09}));

  // A member holding an empty message is still written, as an empty field.
  ClientServerMessage status;
  status.mutable_clientstatusrequest()->set_requestid(0);
  EXPECT_EQ(Marshal(status), bytes({0x32, 0x00}));
  ClientServerMessage flex;
  flex.mutable_flexiblecolumnmappingsrequest();
  EXPECT_EQ(Marshal(flex), bytes({0x42, 0x00}));
  EXPECT_EQ(Marshal(ClientServerMessage()), "");

  auto d = UnmarshalClientServerMessage(bytes({0x32, 0x00}));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Message_case(), ClientServerMessage::kClientStatusRequest);
  EXPECT_EQ(d->clientstatusrequest().requestid(), 0u);
  auto none = UnmarshalClientServerMessage("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Message_case(), ClientServerMessage::MESSAGE_NOT_SET);

  // Packed numbers: a status answer's id and an update's deletes.
  ClientServerMessage u;
  u.mutable_clientcacheupdate()->add_deletes(1);
  u.mutable_clientcacheupdate()->add_deletes(300);
  EXPECT_EQ(Marshal(u), bytes({0x1a, 0x05, 0x12, 0x03, 0x01, 0xac, 0x02}));
}

TEST(TagWire, BadInputIsAnErrorNeverAStop) {
  std::string deep;
  for (int i = 0; i < 100000; i++) deep += bytes({0x1a, 0x00});
  std::string nested(2000, '\x0b');  // unknown groups, opened and never closed
  std::string tooDeep;
  for (int i = 0; i < 40; i++) tooDeep = "\x0b" + tooDeep + "\x0c";  // groups deeper than the limit
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"truncated key", "\x0a", false},
      {"length past the end", bytes({0x0a, 0x05, 0x08}), false},
      {"truncated varint", bytes({0x1a, 0x02, 0x10, 0x80}), false},
      {"invalid UTF-8 in a string field", bytes({0x3a, 0x03, 0x12, 0x01, 0xff}), false},
      {"a member with the wrong wire type is an unknown field", bytes({0x08, 0x01}), true},
      {"unknown fields are skipped", bytes({0xf8, 0x07, 0x01}), true},
      {"field number 0", bytes({0x00, 0x01}), false},
      {"many empty members, the last wins", deep, true},
      {"groups never closed", nested, false},
      {"nesting past the limit", tooDeep, false},
  };
  for (const Case& c : cases) {
    auto r = UnmarshalClientServerMessage(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(DecodeFrame(c.in, 1).ok(), c.ok) << c.name << " (frame decoder)";
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "proto: cannot parse invalid wire-format data");
    }
  }
  EXPECT_FALSE(UnmarshalFlowTag(bytes({0x22, 0x05, 'a'})).ok());
  EXPECT_FALSE(UnmarshalIPMapping(bytes({0x0a, 0x01, 0xc0})).ok());
  EXPECT_FALSE(
      UnmarshalFlexibleColumnMappingsResponse(bytes({0x0a, 0x04, 0x08, 0x01, 0x12, 0x05})).ok());
  auto ok = UnmarshalFlexibleColumnMappingsResponse(
      bytes({0x0a, 0x09, 0x08, 0x05, 0x12, 0x05, 'S', 'T', 'R', '0', '0'}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->flexiblecolumnmappings().at(5), "STR00");
}

std::string field(uint32_t number, uint32_t wire, const std::string& payload = "") {
  std::string out;
  auto varint = [&out](uint64_t v) {
    while (v >= 0x80) {
      out.push_back(char(v | 0x80));
      v >>= 7;
    }
    out.push_back(char(v));
  };
  varint(uint64_t(number) << 3 | wire);
  if (wire == 2) varint(payload.size());
  out += payload;
  return out;
}
std::string tagBytes(uint64_t id, const std::string& name) {
  FlowTag t;
  t.set_id(id);
  t.set_tag(name);
  return t.SerializeAsString();
}
std::string update(const std::string& fields) { return field(3, 2, fields); }
std::string create(uint64_t id) { return field(3, 2, tagBytes(id, "t" + std::to_string(id))); }

// The frame decoder and the runtime's decoding agree on every frame: both refuse it, or the
// update kept (with a cap no frame here reaches) is the message's update, or the message is the
// runtime's. Merged parts of an update, members that replace each other, unknown fields and
// groups anywhere, packed and unpacked deletes.
TEST(TagWire, FrameDecoderAgreesWithTheRuntime) {
  ClientServerMessage whole;
  ClientCacheUpdate* u = whole.mutable_clientcacheupdate();
  u->set_replacescache(true);
  for (uint64_t id : {5, 300, 70000}) u->add_deletes(id);
  for (uint64_t id = 1; id <= 20; id++) {
    FlowTag* t = u->add_creates();
    t->set_id(id);
    t->set_tag("tag" + std::to_string(id));
    t->add_portranges()->set_end(uint32_t(id));
    t->set_hasports(true);
  }
  ClientServerMessage status;
  status.mutable_clientstatusrequest()->set_requestid(9);
  ClientServerMessage asn;
  asn.mutable_clientasncacheupdate()->add_lasthoptagids(5);
  const std::string unknowns = field(40, 0, "") + "\x01" + field(41, 1) + "12345678" +
                               field(42, 5) + "1234" + field(43, 2, "xyz") + field(44, 3) +
                               field(45, 0) + "\x07" + field(44, 4);
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"a replace-all", whole.SerializeAsString()},
      {"an empty update", update("")},
      {"deletes packed and one at a time",
       update(field(2, 0) + "\x07" + field(2, 2, "\x01\x02") + field(2, 0) + "\x03" + create(4))},
      {"an update in parts, merged; the last ReplacesCache wins",
       update(field(1, 0) + "\x01" + create(1)) + update(create(2) + field(2, 2, "\x09")) +
           update(field(1, 0) + std::string(1, '\0'))},
      {"a status request after an update", update(create(1)) + status.SerializeAsString()},
      {"an update after a status request", status.SerializeAsString() + update(create(1))},
      {"update, status, update: the last update alone",
       update(create(1) + create(2)) + status.SerializeAsString() + update(create(3))},
      {"update, resolution update", update(create(1)) + asn.SerializeAsString()},
      {"unknown fields and groups at the top and in the update",
       unknowns + update(unknowns + create(1) + unknowns) + unknowns},
      {"an update member with the wrong wire type is an unknown field",
       update(create(1)) + field(3, 0) + "\x05"},
      {"creates with the wrong wire type are unknown fields", update(field(3, 0) + "\x05")},
      {"no member", unknowns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = UnmarshalClientServerMessage(c.frame);
    auto got = DecodeFrame(c.frame, 1000);
    ASSERT_TRUE(want.ok());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(FrameMember(c.frame), int(want->Message_case()));
    if (want->Message_case() == ClientServerMessage::kClientCacheUpdate) {
      ASSERT_TRUE(got->cacheUpdate);
      EXPECT_EQ(got->message.Message_case(), ClientServerMessage::MESSAGE_NOT_SET);
      EXPECT_EQ(CanonicalBytes(got->cacheUpdate->ToMessage()),
                CanonicalBytes(want->clientcacheupdate()));
      EXPECT_EQ(got->cacheUpdate->createsInFrame,
                uint64_t(want->clientcacheupdate().creates_size()));
      EXPECT_EQ(got->cacheUpdate->deletesInFrame,
                uint64_t(want->clientcacheupdate().deletes_size()));
    } else {
      EXPECT_FALSE(got->cacheUpdate);
      EXPECT_EQ(CanonicalBytes(got->message), CanonicalBytes(*want));
    }
  }
}

// Past the cap a frame's creates and deletes are checked and counted, not kept: the view holds
// the first ones, in order.
TEST(TagWire, FrameDecoderKeepsTheCap) {
  std::string parts;
  for (uint64_t id = 1; id <= 10; id++) parts += create(id);
  const std::string frame =
      update(field(2, 2, "\x01\x02\x03\x04") + parts) + update(field(2, 0) + "\x05" + create(11));
  auto d = DecodeFrame(frame, 3);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(d->cacheUpdate);
  const CacheUpdateView& v = *d->cacheUpdate;
  EXPECT_EQ(v.deletes, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(v.deletesInFrame, 5u);
  EXPECT_EQ(v.createsInFrame, 11u);
  ASSERT_EQ(v.creates.size(), 3u);
  for (size_t k = 0; k < 3; k++) {
    FlowTag t;
    ASSERT_FALSE(v.Create(k, t));
    EXPECT_EQ(t.id(), k + 1);
    // A view into the frame, not a copy.
    EXPECT_GE(v.creates[k].data(), frame.data());
    EXPECT_LT(v.creates[k].data(), frame.data() + frame.size());
  }
}

// What the runtime refuses, the frame decoder refuses, also in creates past the cap that it does
// not keep: the bad-input table above and the update's own cases.
TEST(TagWire, FrameDecoderRefusesWhatTheRuntimeRefuses) {
  std::string many;
  for (uint64_t id = 1; id <= 5; id++) many += create(id);
  std::string deepGroups;
  for (int i = 0; i < 14; i++) deepGroups = field(50, 3) + deepGroups + field(50, 4);
  std::string deeperGroups = field(50, 3) + deepGroups + field(50, 4);
  std::string topGroups;
  for (int i = 0; i < 17; i++) topGroups = field(50, 3) + topGroups + field(50, 4);
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"invalid UTF-8 in a create past the cap", update(many + field(3, 2, field(4, 2, "\xff")))},
      {"a create that runs past its update", update(many) + std::string("\x1a\x05\x08", 3)},
      {"a length past the update's end", update(many + field(3, 2, "").substr(0, 1) + "\x09")},
      {"tag 0 inside the update", update(many + std::string(1, '\0'))},
      {"an end-group tag inside the update", update(many + field(7, 4))},
      {"a group closed by another group's end", update(field(50, 3) + field(51, 4))},
      {"a group never closed", update(field(50, 3) + create(1))},
      {"a packed delete cut inside a number", update(field(2, 2, "\x01\x80"))},
      {"a ReplacesCache of eleven bytes", update(field(1, 0) + std::string(10, '\x80') + "\x01")},
      {"wire type 6 in the update", update(field(60, 6))},
      {"field number 0 in the update", update(std::string("\x02\x00", 2))},
      {"a fixed64 past the end", update(field(61, 1) + "1234")},
      {"groups in a create past the nesting limit", update(many + field(3, 2, deeperGroups))},
      {"groups at the top past the nesting limit", topGroups + update(create(1))},
      {"a bad status request after an update", update(create(1)) + field(6, 2, "\x08")},
      {"a length of five bytes whose last is 8",
       update("") + std::string("\x1a\x80\x80\x80\x80\x08")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(UnmarshalClientServerMessage(c.frame).ok());
    auto d = DecodeFrame(c.frame, 2);
    EXPECT_FALSE(d.ok());
    if (!d.ok()) EXPECT_EQ(d.error().message(), "proto: cannot parse invalid wire-format data");
  }
  // Creates nested as deep as the limit allows still pass.
  const std::string deepest = update(create(1) + field(3, 2, deepGroups));
  EXPECT_TRUE(UnmarshalClientServerMessage(deepest).ok());
  EXPECT_TRUE(DecodeFrame(deepest, 1).ok());
  // The top-level fields alone: a frame cut in its fields has no member.
  EXPECT_EQ(FrameMember(std::string("\x1a\x05\x08", 3)), std::nullopt);
  EXPECT_EQ(FrameMember(update(create(1)) + "\x12"), std::nullopt);
  EXPECT_EQ(FrameMember(""), 0);
}

TEST(TagWire, Addresses) {
  EXPECT_EQ(TagServerURL("tags.example:8080", 12, 34, 0, 1),
            "ws://tags.example:8080/api/5/company/12/device/34/tags?shardNum=0&shardCount=1");
  EXPECT_EQ(TagServerURL("10.0.0.1", 4294967295u, 1, 3, 4),
            "ws://10.0.0.1/api/5/company/4294967295/device/1/tags?shardNum=3&shardCount=4");
  EXPECT_EQ(FlexColumnsURL("tags.example:8080"), "http://tags.example:8080/api/flex_columns");
}

}  // namespace
}  // namespace flx::tagging
