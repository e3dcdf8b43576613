// The exposition body parsers: the media-type rule, the text parser (grammar, escapes, special
// values, grouping, errors, bounds) and the delimited reader (written by the generated code of
// our .proto; framing errors; bounds; field numbers).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "expo/metrics.pb.h"
#include "telemetry/expo/parse.h"

namespace flx::telemetry::expo {
namespace {

TEST(ExpoMediaType, PicksDelimitedOnlyForTheExactForm) {
  struct Case {
    const char* header;
    bool delimited;
  } const cases[] = {
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       true},
      {"Application/Vnd.Google.Protobuf;PROTO=io.prometheus.client.MetricFamily;Encoding=delimited",
       true},
      {"application/vnd.google.protobuf; proto=\"io.prometheus.client.MetricFamily\"; "
       "encoding=\"delimited\"",
       true},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited;",
       true},
      // No proto parameter, a value in another case, another type: text.
      {"application/vnd.google.protobuf; encoding=delimited", false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=Delimited",
       false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.metricfamily; "
       "encoding=delimited",
       false},
      {"text/plain; version=0.0.4", false},
      {"", false},
      // Headers that do not parse: text.
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; encoding=delimited",
       false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding", false},
      {"application/; proto=io.prometheus.client.MetricFamily; encoding=delimited", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDelimited(c.header), c.delimited) << c.header;
}

struct Flat {
  std::string name;
  int32_t type;
  std::vector<std::string> metrics;  // "labels=value@ts"
};

std::string describe(const MetricFamily& f, const Metric& m) {
  std::string s;
  const Label* l = f.LabelsOf(m);
  for (uint32_t i = 0; i < m.labelCount; i++) {
    if (i) s += ",";
    s += std::string(f.Text(l[i].name)) + "=" + std::string(f.Text(l[i].value));
  }
  char v[64];
  double d = f.type == COUNTER ? m.counter : f.type == GAUGE ? m.gauge : m.untyped;
  if (m.isSummary || m.isHistogram) {
    snprintf(v, sizeof(v), "count=%llu,sum=%g", static_cast<unsigned long long>(m.sampleCount),
             m.sampleSum);
  } else {
    snprintf(v, sizeof(v), "%g", d);
  }
  s += " " + std::string(v);
  if (m.timestampMs) s += "@" + std::to_string(m.timestampMs);
  return s;
}

std::vector<Flat> flatten(const std::vector<FamilyPtr>& fams) {
  std::vector<Flat> out;
  for (const auto& f : fams) {
    Flat x{std::string(f->Name()), f->type, {}};
    for (const Metric& m : f->metric) x.metrics.push_back(describe(*f, m));
    out.push_back(std::move(x));
  }
  return out;
}

TEST(ExpoText, ParsesTheFormat) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<Flat> want;
  } const cases[] = {
      {"empty body", "", {}},
      {"blank lines and comments only", "\n  \n# just a comment\n\t\n", {}},
      {"untyped without TYPE, time stamp",
       "udr{in_bytes=\"1000\",protocol=\"6\"} 1 1700000000123\n",
       {{"udr", UNTYPED, {"in_bytes=1000,protocol=6 1@1700000000123"}}}},
      {"HELP and TYPE, no labels, last line without newline",
       "# HELP c_total Help with \\\\ and \\n.\n# TYPE c_total counter\nc_total "
       "3\nc_total{a=\"b\"} 4",
       {{"c_total", COUNTER, {" 3", "a=b 4"}}}},
      {"label escapes undone, trailing comma, blanks",
       "g{ a = \"x\\\"y\\\\z\\nw\" , b=\"\",} -2.5e3\n",
       {{"g", UNTYPED, {"a=x\"y\\z\nw,b= -2500"}}}},
      {"NaN and infinities",
       "# TYPE v gauge\nv{k=\"1\"} NaN\nv{k=\"2\"} +Inf\nv{k=\"3\"} -Inf\nv{k=\"4\"} inf\n",
       {{"v", GAUGE, {"k=1 nan", "k=2 inf", "k=3 -inf", "k=4 inf"}}}},
      {"summary lines grouped by label set",
       "# TYPE s summary\ns{quantile=\"0.5\",m=\"a\"} 1\ns{quantile=\"0.9\",m=\"a\"} 2\n"
       "s_sum{m=\"a\"} 7.5\ns_count{m=\"a\"} 3\ns_sum{m=\"b\"} 1\ns_count{m=\"b\"} 1\n",
       {{"s", SUMMARY, {"m=a count=3,sum=7.5", "m=b count=1,sum=1"}}}},
      {"histogram lines grouped, le dropped",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 2\n",
       {{"h", HISTOGRAM, {" count=2,sum=3"}}}},
      {"_sum of a family that is no summary is a family of its own",
       "# TYPE x gauge\nx 1\nx_sum 2\n",
       {{"x", GAUGE, {" 1"}}, {"x_sum", UNTYPED, {" 2"}}}},
      {"TYPE without samples is no family",
       "# TYPE lonely counter\nudr 1\n",
       {{"udr", UNTYPED, {" 1"}}}},
  };
  for (const Case& c : cases) {
    auto r = ParseTextFamilies(c.body);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    std::vector<Flat> got = flatten(r.value());
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].name, c.want[i].name) << c.what;
      EXPECT_EQ(got[i].type, c.want[i].type) << c.what;
      EXPECT_EQ(got[i].metrics, c.want[i].metrics) << c.what;
    }
  }
}

TEST(ExpoText, RefusesBadInputWithTheLine) {
  struct Case {
    std::string body;
    const char* want;  // a part of the error text
  } const cases[] = {
      {"ok 1\n9bad 1\n", "line 2: invalid metric name"},
      {"m{a=b} 1\n", "expected '\"' at start of label value"},
      {"m{a=\"b} 1\n", "unterminated label value"},
      {"m{a=\"\\q\"} 1\n", "invalid escape sequence"},
      {"m{a=\"1\",a=\"2\"} 1\n", "duplicate label names"},
      {"m{__name__=\"x\"} 1\n", "reserved"},
      {"m{1a=\"x\"} 1\n", "invalid label name"},
      {"m\n", "expected value"},
      {"m abc\n", "expected float as value"},
      {"m 1 12.5\n", "expected integer as timestamp"},
      {"m 1 2 3\n", "spurious string after timestamp"},
      {"# TYPE m counter\n# TYPE m gauge\nm 1\n", "second TYPE line"},
      {"m 1\n# TYPE m counter\n", "TYPE reported after samples"},
      {"# TYPE m weird\n", "unknown metric type"},
      {"# HELP m a\n# HELP m b\n", "second HELP line"},
      {"# TYPE h histogram\nh_bucket{le=\"x\"} 1\n", "expected float as value for \"le\""},
      {"m 1\r\n", "expected float as value"},
      {"m{a=\"b\"", "unexpected end of input in labels"},
  };
  for (const Case& c : cases) {
    auto r = ParseTextFamilies(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.body << " -> " << r.error().message();
  }
}

// One line of many labels: the duplicate check costs n log n comparisons, not n squared, and
// still reports the first repeated name where the old scan did (before any later fault).
TEST(ExpoText, DuplicateLabelCheckOnManyLabels) {
  auto labels = [](size_t n, const std::string& tail) {
    std::string s = "m{";
    for (size_t i = 0; i < n; i++) s += "l" + std::to_string(i) + "=\"v\",";
    return s + tail + "} 1\n";
  };
  constexpr size_t N = 50000;
  struct Case {
    std::string what, body;
    const char* err;  // nullptr: parses
  } const cases[] = {
      {"distinct", "a 1\n" + labels(N, "last=\"x\""), nullptr},
      {"repeat of the first, last", "a 1\n" + labels(N, "l0=\"x\""),
       "line 2: duplicate label names for metric \"m\""},
      {"repeat then a bad label", labels(N, "l7=\"x\",9=\"y\""), "duplicate label names"},
      {"repeat within the scanned few", labels(5, "l4=\"x\""), "duplicate label names"},
      {"repeat just past the scanned few", labels(16, "l15=\"x\""), "duplicate label names"},
      {"repeat of the first past the scanned few", labels(17, "l0=\"x\""), "duplicate label names"},
      {"bad label before a repeat", labels(20, "9=\"y\",l3=\"x\""), "invalid label name"},
  };
  for (const Case& c : cases) {
    std::vector<FamilyPtr> got;
    ParseOutcome o = ParseReader(c.body, [&](FamilyPtr f) {
      got.push_back(std::move(f));
      return true;
    });
    if (c.err) {
      EXPECT_EQ(o.kind, ParseFailure::Syntax) << c.what;
      EXPECT_NE(o.err.message().find(c.err), std::string::npos)
          << c.what << ": " << o.err.message();
    } else {
      ASSERT_EQ(o.kind, ParseFailure::None) << c.what << ": " << o.err.message();
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1]->metric.at(0).labelCount, N + 1);
    }
    // n log2 n is about 16 n here; the old scan made n * n / 2.
    EXPECT_LE(o.labelCompares, 64 * N) << c.what;
  }
  // The histogram's "le" of a bucket line is no label of the metric: a second one is no repeat.
  auto r = ParseTextFamilies("# TYPE h histogram\nh_bucket{le=\"1\",le=\"2\"} 1\n");
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST(ExpoText, FailureQueuesNothingAndBoundsAreCounted) {
  std::vector<FamilyPtr> got;
  FamilySink sink = [&](FamilyPtr f) {
    got.push_back(std::move(f));
    return true;
  };
  ParseOutcome o = ParseReader("a 1\nb 2\nc{ 3\n", sink);
  EXPECT_EQ(o.kind, ParseFailure::Syntax);
  EXPECT_TRUE(o.err.message().starts_with("reading text format failed: ")) << o.err.message();
  EXPECT_TRUE(got.empty());
  // A fault whose message quotes the sender's words is a fault of syntax, whatever they say.
  o = ParseReader("# TYPE h histogram\nh_bucket{le=\"too many\"} 1\n", sink);
  EXPECT_EQ(o.kind, ParseFailure::Syntax) << o.err.message();
  EXPECT_NE(o.err.message().find("too many"), std::string::npos) << o.err.message();

  ParseLimits lim;
  lim.maxMetrics = 3;
  o = ParseReader("a 1\na 2\nb 3\nb 4\n", sink, lim);
  EXPECT_EQ(o.kind, ParseFailure::TooMany);
  EXPECT_NE(o.err.message().find("too many metrics"), std::string::npos);
  EXPECT_TRUE(got.empty());

  lim = {};
  lim.maxLabels = 2;
  o = ParseReader("a{x=\"1\",y=\"2\"} 1\nb{z=\"3\"} 1\n", sink, lim);
  EXPECT_EQ(o.kind, ParseFailure::TooMany);

  lim = {};
  lim.maxFamilies = 2;
  o = ParseReader("a 1\nb 1\nc 1\n", sink, lim);
  EXPECT_EQ(o.kind, ParseFailure::TooMany);
  EXPECT_TRUE(got.empty());

  o = ParseReader("a 1\nb 1\n", sink, lim);
  EXPECT_EQ(o.kind, ParseFailure::None);
  EXPECT_EQ(got.size(), 2u);
}

// A delimited body from the generated code of the project's .proto.
std::string delimited(const std::vector<io::prometheus::client::MetricFamily>& fams) {
  std::string out;
  for (const auto& f : fams) {
    std::string m = f.SerializeAsString();
    uint64_t n = m.size();
    while (n >= 0x80) {
      out.push_back(char(n | 0x80));
      n >>= 7;
    }
    out.push_back(char(n));
    out += m;
  }
  return out;
}

io::prometheus::client::MetricFamily family(const std::string& name, int type, int metrics) {
  io::prometheus::client::MetricFamily f;
  f.set_name(name);
  f.set_help("help text");
  f.set_type(static_cast<io::prometheus::client::MetricType>(type));
  for (int i = 0; i < metrics; i++) {
    auto* m = f.add_metric();
    auto* l = m->add_label();
    l->set_name("port");
    l->set_value(std::to_string(i));
    m->mutable_counter()->set_value(10.5 + i);
    m->mutable_gauge()->set_value(20 + i);
    m->mutable_untyped()->set_value(30 + i);
    m->set_timestamp_ms(1700000000000 + i);
  }
  return f;
}

TEST(ExpoDelimited, ReadsMessagesOfTheSchema) {
  auto s = family("sum", io::prometheus::client::SUMMARY, 0);
  auto* m = s.add_metric();
  m->mutable_summary()->set_sample_count(4);
  m->mutable_summary()->set_sample_sum(2.5);
  m->mutable_summary()->add_quantile()->set_value(1);
  std::vector<FamilyPtr> got;
  FamilySink sink = [&](FamilyPtr f) {
    got.push_back(std::move(f));
    return true;
  };
  ParseOutcome o = ParseDelimited(
      delimited({family("snmp", io::prometheus::client::COUNTER, 2), family("g", 1, 1), s}), sink);
  ASSERT_EQ(o.kind, ParseFailure::None) << o.err.message();
  std::vector<Flat> f = flatten(got);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].name, "snmp");
  EXPECT_EQ(f[0].metrics,
            (std::vector<std::string>{"port=0 10.5@1700000000000", "port=1 11.5@1700000000001"}));
  EXPECT_EQ(f[1].type, GAUGE);
  EXPECT_EQ(f[1].metrics, (std::vector<std::string>{"port=0 20@1700000000000"}));
  EXPECT_EQ(f[2].metrics, (std::vector<std::string>{" count=4,sum=2.5"}));

  got.clear();
  o = ParseDelimited("", sink);
  EXPECT_EQ(o.kind, ParseFailure::None);
  EXPECT_TRUE(got.empty());
}

TEST(ExpoDelimited, FailuresKeepTheFamiliesBefore) {
  const std::string two = delimited({family("a", 0, 1), family("b", 0, 1)});
  const std::string third = delimited({family("c", 0, 3)});
  struct Case {
    const char* what;
    std::string body;
    ParseFailure kind;
    const char* want;
  } const cases[] = {
      {"third message cut short", two + third.substr(0, third.size() - 3), ParseFailure::Syntax,
       "unexpected EOF"},
      {"length prefix cut short", two + "\x80", ParseFailure::Syntax, "unexpected EOF"},
      {"varint over 5 bytes", two + "\x80\x80\x80\x80\x80\x01", ParseFailure::Syntax,
       "invalid varint32 encountered"},
      // 5 MiB announced, a few bytes there: refused by the cap, nothing allocated for it.
      {"message over the cap", two + "\x80\x80\x80\x05" + "abc", ParseFailure::TooLarge,
       "over the limit"},
      {"garbage message", two + "\x03\xff\xff\xff", ParseFailure::Syntax, "cannot parse"},
  };
  for (const Case& c : cases) {
    std::vector<FamilyPtr> got;
    ParseOutcome o = ParseDelimited(c.body, [&](FamilyPtr f) {
      got.push_back(std::move(f));
      return true;
    });
    EXPECT_EQ(o.kind, c.kind) << c.what;
    EXPECT_TRUE(o.err.message().starts_with("reading metric family protocol buffer failed: "))
        << o.err.message();
    EXPECT_NE(o.err.message().find(c.want), std::string::npos) << c.what << ": " << o.err.message();
    ASSERT_EQ(got.size(), 2u) << c.what;
    EXPECT_EQ(got[1]->Name(), "b");
  }

  ParseLimits lim;
  lim.maxMetrics = 3;
  std::vector<FamilyPtr> got;
  ParseOutcome o = ParseDelimited(
      two + third,
      [&](FamilyPtr f) {
        got.push_back(std::move(f));
        return true;
      },
      lim);
  EXPECT_EQ(o.kind, ParseFailure::TooMany);
  EXPECT_EQ(got.size(), 2u);
}

TEST(ExpoDelimited, UnknownFieldsAndTypesAreSkipped) {
  // name "x", an unknown varint field 9, an unknown group 10, type 7 (unknown: stays counter),
  // one metric with an unknown fixed32 field 15 and a gauge.
  std::string msg = "\x0a\x01x";
  msg += "\x48\x05";
  msg += "\x53\x08\x01\x54";  // group 10 { field 1 = 1 }
  msg += "\x18\x07";
  std::string metric = "\x7d\x01\x02\x03\x04";  // field 15, fixed32
  metric += "\x12\x09\x09";
  double v = 4.5;
  metric.append(reinterpret_cast<const char*>(&v), 8);
  msg += "\x22" + std::string(1, char(metric.size())) + metric;
  std::string body = std::string(1, char(msg.size())) + msg;
  std::vector<FamilyPtr> got;
  ParseOutcome o = ParseDelimited(body, [&](FamilyPtr f) {
    got.push_back(std::move(f));
    return true;
  });
  ASSERT_EQ(o.kind, ParseFailure::None) << o.err.message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->type, COUNTER);
  ASSERT_EQ(got[0]->metric.size(), 1u);
  EXPECT_EQ(got[0]->metric[0].gauge, 4.5);
}

TEST(ExpoDelimited, FieldNumbersMatchTheSchema) {
  // The reader's numbers are the .proto's: a message written with every field the reader knows
  // reads back field by field.
  io::prometheus::client::MetricFamily f = family("n", io::prometheus::client::HISTOGRAM, 1);
  auto* h = f.mutable_metric(0)->mutable_histogram();
  h->set_sample_count(9);
  h->set_sample_sum(1.25);
  h->add_bucket()->set_upper_bound(1);
  std::vector<FamilyPtr> got;
  ASSERT_EQ(ParseDelimited(delimited({f}),
                           [&](FamilyPtr x) {
                             got.push_back(std::move(x));
                             return true;
                           })
                .kind,
            ParseFailure::None);
  const Metric& m = got[0]->metric[0];
  EXPECT_EQ(got[0]->Name(), "n");
  EXPECT_EQ(got[0]->type, HISTOGRAM);
  EXPECT_EQ(m.counter, 10.5);
  EXPECT_EQ(m.gauge, 20);
  EXPECT_EQ(m.untyped, 30);
  EXPECT_EQ(m.timestampMs, 1700000000000);
  EXPECT_EQ(m.sampleCount, 9u);
  EXPECT_EQ(m.sampleSum, 1.25);
  ASSERT_EQ(m.labelCount, 1u);
  EXPECT_EQ(got[0]->Text(got[0]->LabelsOf(m)[0].name), "port");
  EXPECT_EQ(got[0]->Text(got[0]->LabelsOf(m)[0].value), "0");
}

}  // namespace
}  // namespace flx::telemetry::expo
