#include "metrics/tags.h"

#include <gtest/gtest.h>

namespace flx::metrics {
namespace {

TEST(TagsMap, SplitsAtFirstEqualsAndSkipsBareWords) {
  TagMap m = TagsMap({"ver=V1", "bare", "q=a=b", "ver=V2", "=empty"});
  EXPECT_EQ(m, (TagMap{{"ver", "V2"}, {"q", "a=b"}, {"", "empty"}}));
}

TEST(ExpandTags, Table) {
  const TagMap client_extra = {
      {"ver", "V1"}, {"ft", "sflow"}, {"dt", "agent"}, {"level", "primary"}, {"shard_id", "0"}};
  struct Case {
    std::string name, prefix;
    TagMap base, extra;
    std::string want_name;
    TagMap want_tags;
  } cases[] = {
      {"client_Widgets.77.edge1.900",
       "flx",
       {},
       client_extra,
       "flx.client_Widgets",
       {{"host", "probe-a"},
        {"cid", "77"},
        {"did", "900"},
        {"ver", "V1"},
        {"ft", "sflow"},
        {"dt", "agent"},
        {"level", "primary"},
        {"shard_id", "0"}}},
      {"proxy_Gadgets.77.netflow.900",
       "flx",
       {},
       {{"ver", "V1"}, {"proxyid", "P1"}},
       "flx.proxy_Gadgets",
       {{"host", "probe-a"},
        {"cid", "77"},
        {"ft", "netflow"},
        {"did", "900"},
        {"ver", "V1"},
        {"proxyid", "P1"}}},
      {"gizmo^color=blue^$z=north.a.b.c.12.edge7#3.345.9",
       "flx",
       {},
       {{"zone", "$z"}},
       "flx.gizmo",
       {{"host", "probe-a"},
        {"cid", "12"},
        {"shard_id", "3"},
        {"did", "345"},
        {"sid", "9"},
        {"zone", "north"},
        {"color", "blue"}}},
      {"gizmo.a.b.c.12.edge7.345.9",
       "flx",
       {},
       {},
       "flx.gizmo",
       {{"host", "probe-a"}, {"cid", "12"}, {"shard_id", "0"}, {"did", "345"}, {"sid", "9"}}},
      // No dot: base, host and extra only.
      {"plain",
       "flx",
       {{"b", "1"}},
       {{"e", "2"}},
       "flx.plain",
       {{"b", "1"}, {"host", "probe-a"}, {"e", "2"}}},
      // Five and six parts: cid and did from p[1] and p[3], ft only after "proxy_"; p[4] and
      // p[5] are dropped.
      {"client_X.1.edge.2.e4",
       "flx",
       {},
       {},
       "flx.client_X",
       {{"host", "probe-a"}, {"cid", "1"}, {"did", "2"}}},
      {"proxy_X.1.sflow.2.e4.e5",
       "flx",
       {},
       {},
       "flx.proxy_X",
       {{"host", "probe-a"}, {"cid", "1"}, {"ft", "sflow"}, {"did", "2"}}},
      {"proxy_X.1.ipfix.2.e4",
       "flx",
       {},
       {},
       "flx.proxy_X",
       {{"host", "probe-a"}, {"cid", "1"}, {"ft", "ipfix"}, {"did", "2"}}},
      {"client_X.1.edge.2.e4.e5",
       "flx",
       {},
       {},
       "flx.client_X",
       {{"host", "probe-a"}, {"cid", "1"}, {"did", "2"}}},
      // Three parts: no name-derived tags.
      {"proxy_X.1.2", "flx", {}, {}, "flx.proxy_X", {{"host", "probe-a"}}},
      // Seven parts from "proxy_": no ft; p[n-3] ending in "#" gives an empty shard.
      {"proxy_X.a.b.1.dev#.2.3",
       "flx",
       {},
       {},
       "flx.proxy_X",
       {{"host", "probe-a"}, {"cid", "1"}, {"shard_id", ""}, {"did", "2"}, {"sid", "3"}}},
      {"x.a.b.1.dev#2#x.2.3",
       "",
       {},
       {},
       "x",
       {{"host", "probe-a"}, {"cid", "1"}, {"shard_id", "2"}, {"did", "2"}, {"sid", "3"}}},
      // Extra beats name-derived (and host); a suffix beats both.
      {"client_W^did=s.1.e.2",
       "flx",
       {},
       {{"cid", "E"}, {"host", "H"}},
       "flx.client_W",
       {{"host", "H"}, {"cid", "E"}, {"did", "s"}}},
      // k=v=w sets k to v; an unmatched placeholder changes nothing; a matched one changes all.
      {"m^k=v=w^$none=q^$p=r",
       "",
       {{"a", "$p"}, {"b", "$p"}},
       {},
       "m",
       {{"a", "r"}, {"b", "r"}, {"host", "probe-a"}, {"k", "v"}}},
      // A "^" piece without "=" or with an empty key is ignored; "^" past p[0] stays put.
      {"m^nokey^=v.x^y", "", {}, {}, "m", {{"host", "probe-a"}}},
  };
  for (const auto& c : cases) {
    Expanded e = ExpandTags(c.name, c.prefix, "probe-a", c.base, c.extra);
    EXPECT_EQ(e.name, c.want_name) << c.name;
    EXPECT_EQ(e.tags, c.want_tags) << c.name;
  }
}

}  // namespace
}  // namespace flx::metrics
