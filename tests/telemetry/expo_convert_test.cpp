// Metric families to records: the dispatch by name, the three builders, the 19 subtypes, and
// label values that do not fit their column.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expo_support.h"
#include "telemetry/expo/convert.h"
#include "telemetry/expo/parse.h"

namespace flx::telemetry::expo {
namespace {

using test::Describe;

struct Fixture {
  metrics::Registry reg;
  runtime::Logger log{runtime::Level::Debug};
  std::shared_ptr<const flow::CustomColumn> cols = flow::NewCustomColumn(test::DictionaryColumns());
  std::unique_ptr<Converter> conv;

  explicit Fixture(uint64_t sampleRate = 1) {
    ConverterArgs a;
    a.customCols = cols.get();
    a.sampleRate = sampleRate;
    a.clientId = "1:dev:2";
    a.registry = &reg;
    conv = std::move(Converter::New(a, log).value());
  }
  std::vector<std::string> Convert(const std::string& text) {
    auto fams = ParseTextFamilies(text);
    EXPECT_TRUE(fams.ok()) << fams.error().message();
    std::vector<std::string> out;
    if (!fams.ok()) return out;
    for (const auto& f : fams.value()) {
      conv->Dispatch(*f, [&](record::Record r) {
        out.push_back(Describe(r));
        return true;
      });
    }
    return out;
  }
  int64_t Count(const std::string& name) {
    auto m = reg.Get("expo_" + name + ".1.dev.2");
    auto meter = std::dynamic_pointer_cast<metrics::Meter>(m);
    return meter ? meter->Count() : 0;
  }
};

TEST(ExpoConvert, BuildersByFamilyName) {
  struct Case {
    const char* what;
    std::string body;
    uint64_t sampleRate;
    std::vector<std::string> want;
  } const cases[] = {
      {"udr: fields from labels, time stamp, sample value not carried",
       "udr{in_bytes=\"1000\",protocol=\"6\",inet_src_addr=\"10.1.2.3\"} 1 1700000000123\n",
       1,
       {"ts=1700000000123 in_bytes=1000 protocol=6 v4src=10.1.2.3"}},
      {"Udr in any case; ctimestamp replaces the time stamp; v6 and mapped v4 addresses",
       "Udr{ctimestamp=\"5\",inet_dst_addr=\"2001:db8::1\",inet_src_addr=\"::ffff:1.2.3.4\"} 1 9\n",
       1,
       {"ts=5 v4src=1.2.3.4 v6dst=2001:db8::1"}},
      {"udr: generic columns by their kind; app_protocol a 32-bit column",
       "udr{int64_00=\"-1\",str00=\"hi\",inet_00=\"192.0.2.1\",app_protocol=\"9\",int03=\"7\"} 0\n",
       1,
       {"APP_PROTOCOL=u32:9 INET_00=addr4:192.0.2.1 INT03=u32:7 INT64_00=u64:18446744073709551615 "
        "STR00=str:hi"}},
      {"udr: a gauge is refused", "# TYPE udr gauge\nudr{in_bytes=\"1\"} 1\n", 1, {}},
      {"udr: unknown labels ignored, a record all the same", "udr{nothing=\"1\"} 1\n", 1, {""}},
      {"snmp: one record per port, scaled octets, error counters 64-bit",
       "# TYPE snmp counter\nsnmp{port=\"3\",name=\"ifHCInOctets\"} 100\n"
       "snmp{port=\"3\",name=\"ifInErrors\"} 2\nsnmp{port=\"4\",name=\"ifHCOutUcastPkts\"} 7.9\n",
       10,
       {"in_bytes=1000 protocol=20 sample_rate=1 input_port=3 output_port=3 APP_PROTOCOL=u32:5 "
        "INT00=u64:2 INT64_00=u64:1000",
        "out_pkts=70 protocol=20 sample_rate=1 input_port=4 output_port=4 APP_PROTOCOL=u32:5 "
        "INT64_03=u64:70"}},
      {"snmp: an unknown counter name still gives the port's record; no port drops the metric",
       "# TYPE snmp counter\nsnmp{port=\"1\",name=\"other\"} 5\nsnmp{name=\"ifInErrors\"} 1\n",
       1,
       {"protocol=20 sample_rate=1 input_port=1 output_port=1 APP_PROTOCOL=u32:5"}},
      {"snmp: untyped is refused", "snmp{port=\"1\",name=\"ifInErrors\"} 1\n", 1, {}},
      {"default: gauge with four labels",
       "# TYPE temp gauge\ntemp{a=\"1\",b=\"2\",c=\"3\",d=\"4\"} 21.7 1234\n",
       1,
       {"protocol=20 sample_rate=1 APP_PROTOCOL=u64:7 INT00=u32:1 INT64_00=u64:21 "
        "INT64_01=u64:1234 STR00=str:temp STR01=str:a STR02=str:1 STR03=str:b STR04=str:2 "
        "STR05=str:c STR06=str:3"}},
      {"default: a histogram has no value column",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 2\nh_count 1\n",
       1,
       {"protocol=20 sample_rate=1 APP_PROTOCOL=u64:7 INT00=u32:4 INT64_01=u64:0 STR00=str:h"}},
      {"default: negative and NaN values count as 0",
       "# TYPE c counter\nc{k=\"a\"} -5\nc{k=\"b\"} NaN\n",
       1,
       {"protocol=20 sample_rate=1 APP_PROTOCOL=u64:7 INT00=u32:0 INT64_00=u64:0 INT64_01=u64:0 "
        "STR00=str:c STR01=str:k STR02=str:a",
        "protocol=20 sample_rate=1 APP_PROTOCOL=u64:7 INT00=u32:0 INT64_00=u64:0 INT64_01=u64:0 "
        "STR00=str:c STR01=str:k STR02=str:b"}},
  };
  for (const Case& c : cases) {
    Fixture fx(c.sampleRate);
    EXPECT_EQ(fx.Convert(c.body), c.want) << c.what;
  }
}

TEST(ExpoConvert, EverySubtypeMapsItsLabels) {
  // One row per subtype: a label of it, and where its value lands.
  struct Case {
    const char* family;
    const char* label;
    const char* value;
    const char* want;
  } const cases[] = {
      {"a10_cgn", "nat_event", "3", "INT01=u32:3"},
      {"A10_CGN", "a10_258", "4", "INT04=u32:4"},
      {"aws_subnet", "start_time", "1700", "INT00=u32:1700"},
      {"azure_subnet", "_source_firewall_action", "deny", "STR03=str:deny"},
      {"cisco_asa", "aaa_username", "bob", "STR00=str:bob"},
      {"cisco_asa_syslog", "message_id", "106023", "INT01=u32:106023"},
      {"cisco_nbar", "application_business_relevance", "high", "STR05=str:high"},
      {"cisco_zone_based_firewall", "initiator_bytes", "99", "INT64_01=u64:99"},
      {"gcp_subnet", "reporter", "SRC", "STR10=str:SRC"},
      {"gigamon", "dns_authority_type", "6", "INT03=u32:6"},
      {"ios_xr", "dest_tos", "32", "INT03=u32:32"},
      {"ISTIO", "request_path", "/a", "STR12=str:/a"},
      {"meraki", "out_bytes", "10", "INT64_00=u64:10"},
      {"mpls", "mpls_forwarding_address", "192.0.2.1", "INET_00=addr4:192.0.2.1"},
      {"open_nms", "metric_owner", "2001:db8::5", "INET_00=addr6:2001:db8::5"},
      {"paloalto", "user_id", "u1", "STR01=str:u1"},
      {"pfe_syslog", "interface", "ge-0/0/0", "STR02=str:ge-0/0/0"},
      {"silverpeak", "application_name", "web", "STR01=str:web"},
      {"viptela", "field_4322", "8", "INT01=u32:8"},
      {"zebrak", "destination_process_container_id", "c1", "STR05=str:c1"},
      // Not mapped: the label keeps its own name (no such column, no such field).
      {"azure_subnet", "source_firewall_action", "deny", ""},
      // Outside a subtype a mapped name is a fixed field again.
      {"udr", "out_bytes", "10", "out_bytes=10"},
      {"cisco_asa", "in_bytes", "5", "in_bytes=5"},
  };
  Fixture fx;
  for (const Case& c : cases) {
    std::string body = std::string(c.family) + "{" + c.label + "=\"" + c.value + "\"} 1\n";
    EXPECT_EQ(fx.Convert(body), std::vector<std::string>{c.want}) << c.family << " " << c.label;
  }
  EXPECT_EQ(SUBTYPE_CUSTOM_COL_MAPPING.size(), 19u);
  size_t entries = 0;
  for (const auto& [k, m] : SUBTYPE_CUSTOM_COL_MAPPING) entries += m.size();
  EXPECT_EQ(entries, 137u);
  EXPECT_EQ(EXPO_APP_COLS.size(), 10u);
}

TEST(ExpoConvert, ValuesThatDoNotFitLeaveTheColumnUnsetAndAreCounted) {
  struct Case {
    std::string labels;
    const char* want;
    const char* counter;
  } const cases[] = {
      {"inet_00=\"10.0.0.300\",str00=\"ok\"", "STR00=str:ok", "BadAddressLabels"},
      {"inet_src_addr=\"not-an-ip\",in_pkts=\"3\"", "in_pkts=3", "BadAddressLabels"},
      {"int00=\"4294967296\",int01=\"4294967295\"", "INT01=u32:4294967295", "BadNumberLabels"},
      {"int64_00=\"18446744073709551616\",int01=\"-1\"", "INT01=u32:4294967295", "BadNumberLabels"},
      {"in_bytes=\"12abc\",protocol=\"17\"", "protocol=17", "BadNumberLabels"},
      {"str01=\"" + std::string(MAX_TEXT_COLUMN + 1, 'x') + "\",str02=\"y\"", "STR02=str:y",
       "LongTextLabels"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    EXPECT_EQ(fx.Convert("udr{" + c.labels + "} 1\nudr{" + c.labels + "} 1\n"),
              (std::vector<std::string>{c.want, c.want}))
        << c.labels;
    EXPECT_EQ(fx.Count(c.counter), 2) << c.labels;
  }
}

TEST(ExpoConvert, RefusedFamiliesAreCountedOncePerFamily) {
  Fixture fx;
  fx.Convert("# TYPE udr counter\nudr 1\nudr 2\n# TYPE snmp gauge\nsnmp 1\nsnmp 2\n");
  EXPECT_EQ(fx.Count("UDRWrongTypeFamilies"), 1);
  EXPECT_EQ(fx.Count("SNMPWrongTypeFamilies"), 1);
}

TEST(ExpoConvert, WithoutTheColumnsOnlyFixedFieldsAreWritten) {
  // A device without generic columns: a subtype's mapped label is no fixed field (meraki's
  // out_bytes names INT64_00, which the device lacks), udr's own labels still are; and a client
  // without a dictionary writes no custom list at all.
  metrics::Registry reg;
  runtime::Logger log;
  auto cols = flow::NewCustomColumn({{"APP_PROTOCOL", 1}});
  ConverterArgs a;
  a.customCols = cols.get();
  a.registry = &reg;
  auto conv = std::move(Converter::New(a, log).value());
  a.customCols = nullptr;
  auto bare = std::move(Converter::New(a, log).value());
  struct Case {
    Converter* conv;
    std::string body;
    std::vector<std::string> want;
  } const cases[] = {
      {conv.get(), "meraki{out_bytes=\"10\",in_pkts=\"2\"} 1\n", {"in_pkts=2"}},
      {conv.get(), "udr{out_bytes=\"10\"} 1\n", {"out_bytes=10"}},
      {bare.get(),
       "# TYPE snmp counter\nsnmp{port=\"2\",name=\"ifHCInOctets\"} 5\n",
       {"protocol=20 sample_rate=1 input_port=2 output_port=2"}},
      {bare.get(), "# TYPE g gauge\ng 5\n", {"protocol=20 sample_rate=1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    auto fams = ParseTextFamilies(c.body);
    ASSERT_TRUE(fams.ok());
    for (const auto& f : fams.value()) {
      c.conv->Dispatch(*f, [&](record::Record r) {
        got.push_back(Describe(r));
        return true;
      });
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(ExpoConvert, DictionaryWithoutAppProtocolFails) {
  metrics::Registry reg;
  runtime::Logger log;
  auto cols = flow::NewCustomColumn({{"INT00", 3}});
  ConverterArgs a;
  a.customCols = cols.get();
  a.registry = &reg;
  auto c = Converter::New(a, log);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "APP_PROTOCOL not set");
}

}  // namespace
}  // namespace flx::telemetry::expo
