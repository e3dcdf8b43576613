#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "api/json_read.h"

namespace flx::api {
namespace {

TEST(ParseDeviceRecord, Fields) {
  auto r = ParseDeviceRecord(R"({
    "id": "42", "company_id": "7", "device_name": "edge1", "device_flow_type": "netflow.v9",
    "device_agent_type": "sflow", "device_sample_rate": "100", "device_snmp_ip": "10.0.0.1",
    "minimize_snmp": true, "max_flow_rate": 1000, "max_big_flow_rate": 2000,
    "updated_date": "2026-01-02T03:04:05.5+01:00", "sending_ips": ["10.1.2.3", "10.1.2.4"],
    "device_snmp_v3_conf": {"username": "u", "AuthenticationProtocol": "SHA"},
    "extensible_columns": {"b": 1, "a": [2]}, "device_flx_client_port": 9000, "unknown": {}
  })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Device_ID, 42);
  EXPECT_EQ(r->Company_ID, 7);
  EXPECT_EQ(r->FlowType(), "sflow");
  EXPECT_EQ(r->PlanMaxFps, 1000);
  EXPECT_EQ(r->PlanMaxBigFps, 2000);
  EXPECT_TRUE(r->SnmpLow);
  EXPECT_EQ(r->DeviceIPs, (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));
  ASSERT_TRUE(r->SnmpV3.has_value());
  EXPECT_EQ(r->SnmpV3->UserName, "u");
  EXPECT_EQ(r->SnmpV3->AuthenticationProtocol, "SHA");
  EXPECT_EQ(r->ExtensibleColumns, R"({"b":1,"a":[2]})");
  // 2026-01-02T02:04:05.5Z
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r->LastUpdate.time_since_epoch())
                .count(),
            1767319445500);
}

TEST(ParseDeviceRecord, ReadingRules) {
  struct Case {
    std::string name, json;
    bool ok;
    std::function<void(const DeviceRecord&)> check;
  } cases[] = {
      {"agent type empty keeps flow type",
       R"({"id":"1","device_flow_type":"netflow.v9","device_agent_type":""})", true,
       [](const DeviceRecord& d) { EXPECT_EQ(d.FlowType(), "netflow.v9"); }},
      {"extensible null is the text null", R"({"id":"1","extensible_columns":null})", true,
       [](const DeviceRecord& d) { EXPECT_EQ(d.ExtensibleColumns, "null"); }},
      {"extensible absent is empty", R"({"id":"1"})", true,
       [](const DeviceRecord& d) { EXPECT_EQ(d.ExtensibleColumns, ""); }},
      {"null leaves a field empty", R"({"id":"1","device_name":null,"max_flow_rate":null})", true,
       [](const DeviceRecord& d) {
         EXPECT_EQ(d.Device_Name, "");
         EXPECT_EQ(d.PlanMaxFps, 0);
       }},
      {"v3 null is none", R"({"id":"1","device_snmp_v3_conf":null})", true,
       [](const DeviceRecord& d) { EXPECT_FALSE(d.SnmpV3.has_value()); }},
      {"keys match without regard to case", R"({"ID":"5","Device_Name":"x"})", true,
       [](const DeviceRecord& d) {
         EXPECT_EQ(d.Device_ID, 5);
         EXPECT_EQ(d.Device_Name, "x");
       }},
      {"exact key wins over a folded one", R"({"DEVICE_NAME":"folded","device_name":"exact"})",
       true, [](const DeviceRecord& d) { EXPECT_EQ(d.Device_Name, "exact"); }},
      {"non-decimal ids give 0", R"({"id":"abc","company_id":"12x"})", true,
       [](const DeviceRecord& d) {
         EXPECT_EQ(d.DeviceIDBase, "abc");
         EXPECT_EQ(d.Device_ID, 0);
         EXPECT_EQ(d.Company_ID, 0);
       }},
      {"largest 64-bit rate", R"({"max_flow_rate":9223372036854775807})", true,
       [](const DeviceRecord& d) { EXPECT_EQ(d.PlanMaxFps, INT64_MAX); }},
      {"id as a number", R"({"id":42})", false, nullptr},
      {"fraction for an integer", R"({"max_flow_rate":1.5})", false, nullptr},
      {"whole float for an integer", R"({"max_flow_rate":1.0})", false, nullptr},
      {"integer beyond 64 bits", R"({"max_flow_rate":9223372036854775808})", false, nullptr},
      {"string for a bool", R"({"minimize_snmp":"true"})", false, nullptr},
      {"string for the address list", R"({"sending_ips":"10.0.0.1"})", false, nullptr},
      {"number inside the address list", R"({"sending_ips":["10.0.0.1", 5]})", false, nullptr},
      {"v3 as a string", R"({"device_snmp_v3_conf":"{}"})", false, nullptr},
      {"v3 field of the wrong type", R"({"device_snmp_v3_conf":{"UserName":1}})", false, nullptr},
      {"date that is not RFC 3339", R"({"updated_date":"yesterday"})", false, nullptr},
      {"not JSON", R"({"id":)", false, nullptr},
      {"nesting too deep", std::string(200, '[') + std::string(200, ']'), false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseDeviceRecord(c.json);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << r.error().message();
    if (c.check) c.check(*r);
  }
}

TEST(ParseWrappers, OneAndList) {
  auto one = ParseOneDeviceWrapper(R"({"device": {"id": "3"}})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Device.Device_ID, 3);
  auto empty = ParseOneDeviceWrapper("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Device.DeviceIDBase, "");
  EXPECT_FALSE(ParseOneDeviceWrapper(R"({"device": {"id": 3}})").ok());
  EXPECT_FALSE(ParseOneDeviceWrapper(R"([1])").ok());

  auto list = ParseDeviceInfoWrapper(R"({"devices": [{"id": "1"}, {"id": "2"}, null]})");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->Devices.size(), 3u);
  EXPECT_EQ(list->Devices[1].Device_ID, 2);
  EXPECT_TRUE(ParseDeviceInfoWrapper("{}").ok());
  EXPECT_FALSE(ParseDeviceInfoWrapper(R"({"devices": {"id": "1"}})").ok());
  EXPECT_FALSE(
      ParseDeviceInfoWrapper(R"({"devices": [{"id": "1"}, {"max_flow_rate": "x"}]})").ok());
}

TEST(Masking, SecretsNeverReachLogText) {
  std::string reply = MaskReply(
      R"({"device":{"id":"1","device_snmp_community":"public","device_snmp_v3_conf":{"UserName":"u","PrivacyPassphrase":"x"},"api_token":"t"}})");
  EXPECT_EQ(reply.find("public"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("PrivacyPassphrase"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("\"t\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"id\":\"1\""), std::string::npos) << reply;
  EXPECT_LE(MaskReply(std::string(10000, 'x')).size(), 1000u);

  DeviceRecord d;
  d.DeviceIDBase = "9";
  d.SnmpCommunity = "public";
  d.SnmpV3 = V3SNMPConfig{"u", "SHA", "authpass", "AES", "privpass", "", ""};
  std::string text = MaskedDeviceText(d);
  for (const char* secret : {"public", "authpass", "privpass"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(V3SNMPConfigJSON, DeclaredOrderCompact) {
  EXPECT_EQ(V3SNMPConfigJSON({"u", "SHA", "a", "AES", "p", "e", "c"}),
            R"({"UserName":"u","AuthenticationProtocol":"SHA","AuthenticationPassphrase":"a",)"
            R"("PrivacyProtocol":"AES","PrivacyPassphrase":"p","ContextEngineID":"e",)"
            R"("ContextName":"c"})");
}

}  // namespace
}  // namespace flx::api
