// The local tag cache against the brute-force matcher (every tag's own side test, no index): a
// hand-written table, a seeded random batch, sequences of every kind of update, refused and
// replaced tags, key-value and text rules, snapshots, the lock, concurrent batches, status.
#include "tagging/tag_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache_oracle.h"
#include "index_fixtures.h"
#include "tagging/line_limit.h"

namespace flx::tagging::testing {
namespace {

std::multiset<std::string> split(const std::string& s) {
  std::multiset<std::string> out;
  if (s.empty()) return out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.insert(part);
  return out;
}

class TagCacheTest : public WithFlexMapping {
 protected:
  TagCacheTest() : cache_(NewTagCache(&log_, "[FLX] (tagging) ", nullptr, &recycler_)) {}

  void apply(const ClientCacheUpdate& u) {
    if (viaFrames_) {
      applyFrame(u);
    } else {
      cache_->UpdateFromServerTags(u);
    }
    oracle_.Apply(u);
  }
  // The update as the service client applies it: its frame decoded as a view (the cache's cap).
  void applyFrame(const ClientCacheUpdate& u) {
    ClientServerMessage m;
    *m.mutable_clientcacheupdate() = u;
    const std::string frame = Marshal(m);
    auto d = DecodeFrame(frame, size_t(cache_->MaxUpdateTags()));
    ASSERT_TRUE(d.ok() && d->cacheUpdate);
    cache_->UpdateFromServerTagsView(*d->cacheUpdate);
  }
  void apply(const ClientASNCacheUpdate& u) {
    cache_->UpdateFromASNCache(u);
    oracle_.Apply(u);
  }
  void apply(const ClientInterfacesCacheUpdate& u) {
    cache_->UpdateFromInterfacesCache(u);
    oracle_.Apply(u);
  }

  // The cache's answer for the batch against the matcher's: every side's tags (all of them
  // while they fit in the text limit; else only tags that match, and none left out that would
  // have fitted), every column with the latest date's value.
  void crossCheck(const std::vector<record::Record>& records, int threads = 4) {
    const FlowScan scan = ScanFlows(std::span<const record::Record>(records));
    const LocalTagResults got =
        cache_->FetchTags(std::span<const record::Record>(records), threads, scan);
    // The batch path's pool gives the same answer as threads of its own.
    static BatchWorkers pool(3);
    const LocalTagResults pooled =
        cache_->FetchTags(std::span<const record::Record>(records), pool, scan);
    EXPECT_EQ(pooled.SourceTags, got.SourceTags);
    EXPECT_EQ(pooled.DestTags, got.DestTags);
    ASSERT_EQ(pooled.Columns.size(), got.Columns.size());
    for (size_t i = 0; i < got.Columns.size(); i++) {
      ASSERT_EQ(pooled.Columns[i].size(), got.Columns[i].size()) << "flow " << i;
      for (const auto& [id, p] : got.Columns[i]) {
        ASSERT_TRUE(pooled.Columns[i].contains(id)) << "flow " << i << " column " << id;
        EXPECT_EQ(pooled.Columns[i].at(id).IntValue(), p.IntValue());
        EXPECT_EQ(pooled.Columns[i].at(id).EDateUnixNano(), p.EDateUnixNano());
      }
    }
    ASSERT_EQ(got.SourceTags.size(), records.size());
    ASSERT_EQ(got.DestTags.size(), records.size());
    ASSERT_EQ(got.Columns.size(), records.size());
    for (size_t i = 0; i < records.size(); i++) {
      ExpectedColumns cols;
      for (bool src : {true, false}) {
        const ExpectedSide want = oracle_.Match(records[i], src, cols);
        const std::string& text = src ? got.SourceTags[i] : got.DestTags[i];
        checkText(text, want, i, src);
      }
      std::map<uint32_t, std::pair<int64_t, std::set<uint32_t>>> want;
      for (const auto& [id, c] : cols) want[id] = c;
      ASSERT_EQ(got.Columns[i].size(), want.size()) << "flow " << i;
      for (const auto& [id, p] : got.Columns[i]) {
        ASSERT_TRUE(want.contains(id)) << "flow " << i << " column " << id;
        EXPECT_FALSE(p.IsString());
        EXPECT_EQ(p.EDateUnixNano(), want[id].first) << "flow " << i << " column " << id;
        EXPECT_TRUE(want[id].second.contains(p.IntValue())) << "flow " << i << " column " << id;
      }
    }
    EXPECT_EQ(cache_->TagCount(), oracle_.TagCount());
  }

  static void checkText(const std::string& text, const ExpectedSide& want, size_t i, bool src) {
    const std::multiset<std::string> got = split(text);
    size_t full = 0;
    for (const std::string& n : want.names) full += n.size() + 1;
    if (full <= MAX_TAG_TEXT) {
      ASSERT_EQ(got, want.names) << "flow " << i << (src ? " source" : " destination");
      return;
    }
    ASSERT_LE(text.size(), MAX_TAG_TEXT);
    std::multiset<std::string> left = want.names;
    for (const std::string& n : got) {
      auto it = left.find(n);
      ASSERT_NE(it, left.end()) << n << " does not match flow " << i;
      left.erase(it);
    }
    for (const std::string& n : left) EXPECT_GE(text.size() + n.size(), MAX_TAG_TEXT) << n;
  }

  static ClientCacheUpdate creates(const std::vector<FlowTag>& tags, bool replace = false) {
    ClientCacheUpdate u;
    u.set_replacescache(replace);
    for (const FlowTag& t : tags) *u.add_creates() = t;
    return u;
  }
  static ClientCacheUpdate deletes(const std::vector<uint64_t>& ids) {
    ClientCacheUpdate u;
    for (uint64_t id : ids) u.add_deletes(id);
    return u;
  }
  static FlowTag tag(const std::string& text) {
    FlowTag t = TagFromText(text);
    UpdateHasBools(t);
    return t;
  }

  void updateSequences();
  void statusGolden();

  bool viaFrames_ = false;
  CapturingLogger log_;
  MapRecycler recycler_;
  std::unique_ptr<TagCache> cache_;
  BruteForceMatcher oracle_;
};

// --- hand-written tables -----------------------------------------------------------------------

TEST_F(TagCacheTest, HandTable) {
  // One tag per index kind and per criterion the tags test themselves; each matches the flow of
  // its row on the sides given.
  struct Case {
    const char* tag;
    std::function<void(Flow&)> flow;
    bool src, dst;
  };
  const std::vector<Case> cases = {
      {"Tag: 'str' Str03 { Action: 2 Value: 'Ab' }",
       [](Flow& f) {
         f.Cols({{FlexID(15), std::string("abcd")}});
       },
       true, true},
      {"Tag: 'inet' Inet02 { IP: '\\x0a\\x01\\x00\\x00' IPMask: '\\xff\\xff\\x00\\x00' }",
       [](Flow& f) {
         f.Cols({{FlexID(31), TypedV4(10, 1, 9, 9)}});
       },
       true, true},
      {"Tag: 'int' Int04 { Start: 5 End: 6 }",
       [](Flow& f) {
         f.Cols({{FlexID(10), uint32_t(6)}});
       },
       true, true},
      {"Tag: 'int64' Int6401 { Start: 5 End: 99999999999 }",
       [](Flow& f) {
         f.Cols({{FlexID(1), uint64_t(12345678901)}});
       },
       true, true},
      {"Tag: 'app' AppProtocol { Start: 3 End: 3 }",
       [](Flow& f) {
         f.Cols({{FlexID(5), uint32_t(3)}});
       },
       true, true},
      {"Tag: 'flags' TCPFlags: 18", [](Flow& f) { f.R().SetTcpFlags(16); }, true, true},
      {"Tag: 'port' PortRanges { Start: 8000 End: 30000 }",
       [](Flow& f) { f.R().SetL4DstPort(25000); }, false, true},
      {"Tag: 'proto' Protocols: 132", [](Flow& f) { f.R().SetProtocol(132); }, true, true},
      {"Tag: 'asn' ASNRanges { Start: 64512 End: 64520 }", [](Flow& f) { f.R().SetSrcAs(64515); },
       true, false},
      {"Tag: 'vlan' VLanRanges { Start: 100 End: 100 }", [](Flow& f) { f.R().SetVlanOut(100); },
       false, true},
      {"Tag: 'nhasn' NextHopASNRanges { Start: 9 End: 9 }",
       [](Flow& f) { f.R().SetSrcNextHopAs(9); }, true, false},
      {"Tag: 'nh4' NextHopV4S: '192.0.2.0/24'",
       [](Flow& f) { f.R().SetIpv4DstNextHop(0xC0000205); }, false, true},
      {"Tag: 'nh6' NextHopV6S: '2001:db8:77::/48'",
       [](Flow& f) {
         f.R().SetIpv6SrcNextHop(V6Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0x77}, 5));
       },
       true, false},
      {"Tag: 'geo' Countries: 250", [](Flow& f) { f.R().SetDstGeo(250); }, false, true},
      {"Tag: 'mac' MACs: 77", [](Flow& f) { f.R().SetSrcEthMac(77); }, true, false},
      {"Tag: 'path' BGPASPaths: '_64999_'", [](Flow& f) { f.R().SetDstBgpAsPath("1 64999 2"); },
       false, true},
      {"Tag: 'comm' BGPCommunity: '65001:7'", [](Flow& f) { f.R().SetSrcBgpCommunity("65001:7"); },
       true, false},
      {"Tag: 'iface' InterfaceNameRegexes: 'ge-.*'", [](Flow& f) { f.R().SetInputPort(31); }, true,
       false},
      {"Tag: 'lastname' LastHopASNames: 'X'", [](Flow& f) { f.R().SetDstAs(4242); }, false, true},
      {"Tag: 'nextname' NextHopASNames: 'Y'", [](Flow& f) { f.R().SetSrcNextHopAs(4343); }, true,
       false},
      {"Tag: 'two' Protocols: 50 PortRanges { Start: 1 End: 1 }",
       [](Flow& f) { f.R().SetProtocol(50), f.R().SetL4SrcPort(1), f.R().SetL4DstPort(2); }, true,
       false},
  };
  std::vector<FlowTag> tags;
  std::vector<record::Record> records;
  for (size_t k = 0; k < cases.size(); k++) {
    FlowTag t = tag(cases[k].tag);
    t.set_id(100 + k);
    tags.push_back(t);
    Flow f;
    f.R().SetProtocol(200);  // no tag's protocol
    cases[k].flow(f);
    records.push_back(f.R());
  }
  apply(creates(tags));
  ClientASNCacheUpdate asn;
  asn.add_lasthoptagids(100 + 18), asn.add_lasthopasnids()->add_asnids(4242);
  asn.add_nexthoptagids(100 + 19), asn.add_nexthopasnids()->add_asnids(4343);
  apply(asn);
  ClientInterfacesCacheUpdate ifs;
  ifs.add_tagids(100 + 17), ifs.add_snmpids()->add_snmpids(31);
  apply(ifs);
  crossCheck(records);
  const FlowScan scan = ScanFlows(std::span<const record::Record>(records));
  const LocalTagResults got = cache_->FetchTags(std::span<const record::Record>(records), 2, scan);
  for (size_t k = 0; k < cases.size(); k++) {
    const std::string name = tags[k].tag();
    EXPECT_EQ(split(got.SourceTags[k]).contains(name), cases[k].src) << name;
    EXPECT_EQ(split(got.DestTags[k]).contains(name), cases[k].dst) << name;
  }
}

TEST_F(TagCacheTest, KeyValueRules) {
  // Columns: 1 written by two tags (the later edit wins), 2 by a tag edited at 0 (never), 3 by a
  // source-only tag, 4 by a destination-only tag, 5 by a source and a destination tag.
  apply(creates({
      tag("ID: 1 IsKVTag: true EDateUnixNano: 10 SourceTagKVs { ID: 1 Value: 11 } Protocols: 6"),
      tag("ID: 2 IsKVTag: true EDateUnixNano: 20 SourceTagKVs { ID: 1 Value: 22 } Protocols: 6"),
      tag("ID: 3 IsKVTag: true EDateUnixNano: 0 SourceTagKVs { ID: 2 Value: 33 }"),
      tag("ID: 4 IsKVTag: true EDateUnixNano: -5 SourceTagKVs { ID: 2 Value: 44 }"),
      tag("ID: 5 IsKVTag: true EDateUnixNano: 1 SourceTagKVs { ID: 3 Value: 55 } "
          "PortRanges { Start: 1 End: 1 }"),
      tag("ID: 6 IsKVTag: true EDateUnixNano: 1 DestinationTagKVs { ID: 4 Value: 66 } "
          "PortRanges { Start: 1 End: 1 }"),
      tag("ID: 7 IsKVTag: true EDateUnixNano: 7 SourceTagKVs { ID: 5 Value: 77 }"),
      tag("ID: 8 IsKVTag: true EDateUnixNano: 8 DestinationTagKVs { ID: 5 Value: 88 }"),
      tag("ID: 9 Tag: 'plain' Protocols: 17"),
  }));
  Flow f;
  f.R().SetProtocol(6), f.R().SetL4SrcPort(1), f.R().SetL4DstPort(2);
  std::vector<record::Record> records = {f.R()};
  crossCheck(records);
  const FlowScan scan = ScanFlows(std::span<const record::Record>(records));
  const LocalTagResults got = cache_->FetchTags(std::span<const record::Record>(records), 1, scan);
  const CustomColumns& c = got.Columns[0];
  EXPECT_EQ(c.at(1), Populator::Number(22, 20));
  EXPECT_FALSE(c.contains(2));
  EXPECT_EQ(c.at(3), Populator::Number(55, 1));
  EXPECT_FALSE(c.contains(4));  // its source port does not match the destination tag
  EXPECT_EQ(c.at(5), Populator::Number(88, 8));
  EXPECT_EQ(got.SourceTags[0], "");
  EXPECT_EQ(got.DestTags[0], "");
}

TEST_F(TagCacheTest, TextLimit) {
  // 200 tags of 20 characters that match every flow: the text stops below the limit.
  std::vector<FlowTag> tags;
  for (uint64_t id = 1; id <= 200; id++) {
    FlowTag t;
    t.set_id(id);
    char name[32];
    snprintf(name, sizeof(name), "tag-%016llu", static_cast<unsigned long long>(id));
    t.set_tag(name);
    tags.push_back(t);
  }
  apply(creates(tags));
  Flow f;
  std::vector<record::Record> records = {f.R()};
  crossCheck(records);
  const FlowScan scan = ScanFlows(std::span<const record::Record>(records));
  const LocalTagResults got = cache_->FetchTags(std::span<const record::Record>(records), 1, scan);
  // 52 tags: 52 * 20 + 51 commas = 1091; a 53rd would need 1091 + 20 < 1092.
  EXPECT_EQ(got.SourceTags[0].size(), 1091u);
  EXPECT_EQ(split(got.SourceTags[0]).size(), 52u);
  EXPECT_NE(got.SourceTags[0].front(), ',');
  EXPECT_NE(got.SourceTags[0].back(), ',');
}

TEST_F(TagCacheTest, EmptyBatchAndThreadCounts) {
  apply(creates({tag("ID: 1 Tag: 'a'")}));
  const FlowScan empty;
  const LocalTagResults none = cache_->FetchTags(std::span<const record::Record>(), 4, empty);
  EXPECT_TRUE(none.SourceTags.empty() && none.DestTags.empty() && none.Columns.empty());
  Rng rng(7);
  std::vector<record::Record> records;
  for (int i = 0; i < 300; i++) records.push_back(RandomFlow(rng, FLEX_ID_BASE));
  for (int threads : {0, -3, 1, 3, 16}) {
    SCOPED_TRACE(threads);
    crossCheck(records, threads);
  }
}

// --- the service's updates ---------------------------------------------------------------------

TEST_F(TagCacheTest, RandomCrossCheck) {
  Rng rng(20261216);
  std::vector<FlowTag> tags;
  for (uint64_t id = 1; id <= 1000; id++) tags.push_back(RandomTag(rng, id));
  apply(creates(tags));
  apply(RandomASNUpdate(rng, 1000));
  apply(RandomInterfacesUpdate(rng, 1000));
  std::vector<record::Record> records;
  for (int i = 0; i < 10000; i++) records.push_back(RandomFlow(rng, FLEX_ID_BASE));
  crossCheck(records);
}

// Random sequences of every kind of update, each followed by a cross-check.
void TagCacheTest::updateSequences() {
  Rng rng(49);
  std::vector<record::Record> records;
  for (int i = 0; i < 400; i++) records.push_back(RandomFlow(rng, FLEX_ID_BASE));
  for (int step = 0; step < 60; step++) {
    SCOPED_TRACE(step);
    switch (Pick(rng, 6)) {
      case 0: {  // replace-all
        std::vector<FlowTag> tags;
        for (int n = int(Pick(rng, 150)); n > 0; n--)
          tags.push_back(RandomTag(rng, 1 + Pick(rng, 300)));
        apply(creates(tags, true));
        break;
      }
      case 1:
      case 2: {  // creates, some of ids already cached, some twice in one update
        std::vector<FlowTag> tags;
        for (int n = int(Pick(rng, 60)); n > 0; n--)
          tags.push_back(RandomTag(rng, 1 + Pick(rng, 300)));
        ClientCacheUpdate u = creates(tags);
        for (int n = int(Pick(rng, 10)); n > 0; n--) u.add_deletes(1 + Pick(rng, 320));
        apply(u);
        break;
      }
      case 3: {  // deletes, cached or not
        std::vector<uint64_t> ids;
        for (int n = int(Pick(rng, 40)); n > 0; n--) ids.push_back(1 + Pick(rng, 320));
        apply(deletes(ids));
        break;
      }
      case 4:
        apply(RandomASNUpdate(rng, 320));
        break;
      case 5:
        apply(RandomInterfacesUpdate(rng, 320));
        break;
    }
    crossCheck(records, 3);
    if (HasFatalFailure()) return;
  }
}

TEST_F(TagCacheTest, UpdateSequences) { updateSequences(); }

// The same sequences applied in steps of 7 changes (replace-alls built beside in as many): the
// same answers after every update.
TEST_F(TagCacheTest, UpdateSequencesInSmallSteps) {
  TagCacheLimits limits;
  limits.stepTags = 7;
  cache_->SetLimits(limits);
  int steps = 0;
  cache_->SetUpdateStepHook([&] { steps++; });
  updateSequences();
  EXPECT_GT(steps, 100);
}

// The same sequences from their frames, each create decoded as it is applied: the same answers.
TEST_F(TagCacheTest, UpdateSequencesFromFrames) {
  viaFrames_ = true;
  updateSequences();
}

// The service decides how many updates come and what they hold: the lines they cause are limited
// in rate (the store's, once per entry, across the generations replace-alls build; the cache's,
// once per update and kind; the AS update's), every entry still counted.
TEST_F(TagCacheTest, UpdateLinesAreLimitedInRate) {
  const auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (const std::string& l : log_.lines) n += l.find(needle) != std::string::npos;
    return n;
  };
  for (int k = 0; k < 30; k++) {
    ClientCacheUpdate u = creates({tag("ID: 0 Tag: 'zero'")});
    u.set_replacescache(k % 2 == 1);
    for (uint64_t id = 1000; id < 1100; id++) u.add_deletes(id);
    apply(u);
    ClientASNCacheUpdate asn;
    apply(asn);
  }
  EXPECT_EQ(cache_->Counts().UnknownDeletes, 3000u);
  EXPECT_EQ(cache_->Counts().RefusedTags, 30u);
  EXPECT_EQ(count("TagStore: Can't delete tagID"), size_t{LINE_BURST});
  EXPECT_EQ(count("Skipped 1 tags that cannot be cached"), size_t{LINE_BURST});
  EXPECT_EQ(count("Updating ASN cache from the server"), size_t{LINE_BURST});
}

TEST_F(TagCacheTest, RefusedAndUnknown) {
  FlowTag zero = tag("ID: 0 Tag: 'zero'");
  FlowTag bare = tag("ID: 5 Tag: 'bare' NextHopV4S: '10.0.0.1'");
  FlowTag text = tag("ID: 6 Tag: 'text' NextHopV6S: 'not-a-network/8'");
  FlowTag inet =
      tag("ID: 7 Tag: 'inet' Inet00 { IP: '\\x0a\\x00\\x00' IPMask: '\\xff\\xff\\xff' }");
  FlowTag good = tag("ID: 8 Tag: 'good' Protocols: 6");
  ClientCacheUpdate u = creates({zero, bare, text, inet, good});
  u.add_deletes(0);
  u.add_deletes(99);
  apply(u);
  EXPECT_EQ(cache_->TagCount(), 1u);
  const TagCacheCounts c = cache_->Counts();
  EXPECT_EQ(c.RefusedTags, 4u);
  EXPECT_EQ(c.RefusedDeletes, 1u);
  EXPECT_EQ(c.UnknownDeletes, 1u);
  bool storeLogged = false;
  for (const std::string& l : log_.lines) {
    storeLogged |= l.find("TagStore: Can't delete tagID 99: not in store") != std::string::npos;
  }
  EXPECT_TRUE(storeLogged);
  // Resolution lists shorter than their ids: the ids without a list are ignored and counted.
  ClientASNCacheUpdate asn;
  asn.add_lasthoptagids(8), asn.add_lasthoptagids(9), asn.add_lasthopasnids()->add_asnids(1);
  apply(asn);
  ClientInterfacesCacheUpdate ifs;
  ifs.add_tagids(8);
  apply(ifs);
  EXPECT_EQ(cache_->Counts().EntriesWithoutList, 2u);
  EXPECT_NE(cache_->LastHopASNIDsForTagID(8), nullptr);
  EXPECT_EQ(cache_->LastHopASNIDsForTagID(9), nullptr);
  Flow f;
  f.R().SetProtocol(6);
  crossCheck({f.R()});
}

// A next-hop text that does not parse is dropped from its tag alone: the tag is cached and
// matches by its other networks; the dropped texts are counted and logged once with the count.
// A list none of whose texts parses still refuses its tag (it could match no flow).
TEST_F(TagCacheTest, BadNextHopTextKeepsTheTag) {
  apply(creates({tag("ID: 1 Tag: 'hop' NextHopV4S: '10.0.0.0/8' NextHopV4S: 'bogus'"),
                 tag("ID: 2 Tag: 'hop6' NextHopV6S: 'bogus' NextHopV6S: '2001:db8::/32' "
                     "NextHopV6S: '2001:db8::1'"),
                 tag("ID: 3 Tag: 'none' NextHopV4S: 'bogus'")}));
  EXPECT_EQ(cache_->TagCount(), 2u);
  EXPECT_EQ(cache_->Counts().RefusedTags, 1u);
  EXPECT_EQ(cache_->Counts().RefusedNextHopTexts, 3u);
  int lines = 0;
  for (const std::string& l : log_.lines) {
    if (l.find("Dropped 3 next-hop texts that do not parse") != std::string::npos) lines++;
  }
  EXPECT_EQ(lines, 1);
  Flow in, out, in6;
  in.R().SetIpv4SrcNextHop(0x0a010203), in.R().SetIpv4DstNextHop(0x0a010203);
  out.R().SetIpv4SrcNextHop(0x0b010203), out.R().SetIpv4DstNextHop(0x0b010203);
  const std::vector<uint8_t> v6 = V6Bytes({0x20, 0x01, 0x0d, 0xb8}, 7);
  in6.R().SetIpv6SrcNextHop(record::Bytes(v6)), in6.R().SetIpv6DstNextHop(record::Bytes(v6));
  const std::vector<record::Record> records = {in.R(), out.R(), in6.R()};
  const FlowScan scan = ScanFlows(std::span<const record::Record>(records));
  const LocalTagResults r = cache_->FetchTags(std::span<const record::Record>(records), 1, scan);
  EXPECT_EQ(r.SourceTags, (std::vector<std::string>{"hop", "", "hop6"}));
  EXPECT_EQ(r.DestTags, (std::vector<std::string>{"hop", "", "hop6"}));
  crossCheck(records);
}

TEST_F(TagCacheTest, LogLines) {
  ClientCacheUpdate u = creates({tag("ID: 1 Tag: 'a'"), tag("ID: 2 Tag: 'b'")}, true);
  u.add_deletes(7);
  apply(u);
  ClientASNCacheUpdate asn;
  asn.add_lasthoptagids(1), asn.add_lasthopasnids()->add_asnids(5);
  apply(asn);
  apply(asn);
  const auto has = [&](const std::string& start, const std::string& part) {
    for (const std::string& l : log_.lines) {
      if (l.starts_with(start) && l.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("Debug [FLX] (tagging) tag-cache Updated tag cache from server in ",
                  " - removed existing cache: true; tags deleted: 1; tags added: 2; tags in "
                  "cache: 2"));
  EXPECT_TRUE(has("Info [FLX] (tagging) tag-cache ",
                  "Updating ASN cache from the server with 0 last-hop records, 0 next-hop "
                  "records"));
  EXPECT_TRUE(has("Info [FLX] (tagging) tag-cache ",
                  "Updating ASN cache from the server with 1 last-hop records, 0 next-hop "
                  "records"));
}

TEST_F(TagCacheTest, ReplacedTagKeepsNoOldCriteria) {
  apply(creates({tag("ID: 5 Tag: 'web' PortRanges { Start: 80 End: 80 }"),
                 tag("ID: 6 Tag: 'other' Protocols: 6")}));
  apply(creates({tag("ID: 5 Tag: 'web' PortRanges { Start: 443 End: 443 }")}));
  Flow old, now;
  old.R().SetL4SrcPort(80), now.R().SetL4SrcPort(443);
  crossCheck({old.R(), now.R()});
  const nlohmann::json s = cache_->Status();
  const nlohmann::json& port = s["index"]["active_indexes"]["statuses"]["port"]["details"];
  EXPECT_EQ(port["tag_ids_by_value"].dump(), R"({"443":[5]})") << port.dump();
  EXPECT_EQ(s["index"]["tagid_store"]["store"], (std::vector<uint64_t>{5, 6}));
  // A delete leaves nothing of either version.
  apply(deletes({5}));
  crossCheck({old.R(), now.R()});
  EXPECT_FALSE(cache_->Status()["index"]["active_indexes"]["statuses"].contains("port"));
}

// A create that replaces a cached tag keeps the interfaces the service resolved for its id; a
// delete drops them (the tag created again later waits for the next interfaces update).
TEST_F(TagCacheTest, ReplacedTagKeepsItsInterfaces) {
  apply(creates({tag("ID: 1 Tag: 'ge' InterfaceNameRegexes: 'ge-.*'")}));
  ClientInterfacesCacheUpdate ifs;
  ifs.add_tagids(1), ifs.add_snmpids()->add_snmpids(3);
  apply(ifs);
  Flow on, off;
  on.R().SetInputPort(3), off.R().SetInputPort(4);
  apply(creates({tag("ID: 1 Tag: 'ge2' InterfaceNameRegexes: 'ge-.*'")}));
  crossCheck({on.R(), off.R()});
  std::vector<record::Record> records = {on.R()};
  const FlowScan scan = ScanFlows(std::span<const record::Record>(records));
  EXPECT_EQ(cache_->FetchTags(std::span<const record::Record>(records), 1, scan).SourceTags[0],
            "ge2");
  apply(deletes({1}));
  apply(creates({tag("ID: 1 Tag: 'ge3' InterfaceNameRegexes: 'ge-.*'")}));
  crossCheck({on.R(), off.R()});
  EXPECT_EQ(cache_->FetchTags(std::span<const record::Record>(records), 1, scan).SourceTags[0], "");
}

TEST_F(TagCacheTest, ReplaceAllKeepsResolutions) {
  apply(creates({tag("ID: 1 Tag: 'a' LastHopASNames: 'X'"), tag("ID: 2 Tag: 'b'")}));
  ClientASNCacheUpdate asn;
  asn.add_lasthoptagids(1), asn.add_lasthopasnids()->add_asnids(7);
  apply(asn);
  apply(creates({tag("ID: 3 Tag: 'c'"), tag("ID: 1 Tag: 'a2' LastHopASNames: 'X'")}, true));
  EXPECT_EQ(cache_->TagCount(), 2u);
  Flow f, g;
  f.R().SetSrcAs(7), g.R().SetSrcAs(8);
  crossCheck({f.R(), g.R()});
  ASSERT_NE(cache_->LastHopASNIDsForTagID(1), nullptr);
  EXPECT_TRUE(cache_->LastHopASNIDsForTagID(1)->Contains(7));
}

TEST_F(TagCacheTest, SnapshotsOutliveUpdates) {
  apply(creates({tag("ID: 1 Tag: 'a' InterfaceNameRegexes: 'x' LastHopASNames: 'X'")}));
  ClientASNCacheUpdate asn;
  asn.add_lasthoptagids(1), asn.add_lasthopasnids()->add_asnids(7);
  apply(asn);
  ClientInterfacesCacheUpdate ifs;
  ifs.add_tagids(1), ifs.add_snmpids()->add_snmpids(3);
  apply(ifs);
  const SharedUint32Set asns = cache_->LastHopASNIDsForTagID(1);
  const SNMPIDMatcher matches = cache_->TagMatchesSNMPIDFunc();
  EXPECT_EQ(cache_->NextHopASNIDsForTagID(1), nullptr);
  EXPECT_TRUE(matches(3, 1));
  EXPECT_FALSE(matches(4, 1));
  EXPECT_TRUE(matches(4, 2));  // no list for the tag: every interface
  // New tables replace these; the ones handed out stay as they were.
  *asn.mutable_lasthopasnids(0) = ASNIDList();
  asn.mutable_lasthopasnids(0)->add_asnids(8);
  apply(asn);
  ifs.mutable_snmpids(0)->set_snmpids(0, 4);
  apply(ifs);
  apply(creates({}, true));
  EXPECT_TRUE(asns->Contains(7) && !asns->Contains(8));
  EXPECT_TRUE(matches(3, 1));
  EXPECT_FALSE(matches(4, 1));
  EXPECT_TRUE(cache_->TagMatchesSNMPIDFunc()(4, 1));
  EXPECT_FALSE(cache_->TagMatchesSNMPIDFunc()(3, 1));
}

// Batches that run while updates are applied each see one whole state: two tag sets replace
// each other, and every batch's answer is one of the two full answers.
TEST_F(TagCacheTest, ConcurrentBatchesSeeOneState) {
  Rng rng(3);
  std::vector<FlowTag> a, b;
  for (uint64_t id = 1; id <= 200; id++) a.push_back(RandomTag(rng, id));
  for (uint64_t id = 100; id <= 300; id++) b.push_back(RandomTag(rng, id));
  std::vector<record::Record> records;
  for (int i = 0; i < 300; i++) records.push_back(RandomFlow(rng, FLEX_ID_BASE));
  const FlowScan scan = ScanFlows(std::span<const record::Record>(records));
  const auto answer = [&] {
    LocalTagResults r = cache_->FetchTags(std::span<const record::Record>(records), 2, scan);
    std::vector<std::multiset<std::string>> out;
    for (size_t i = 0; i < records.size(); i++) {
      out.push_back(split(r.SourceTags[i]));
      out.push_back(split(r.DestTags[i]));
    }
    return out;
  };
  cache_->UpdateFromServerTags(creates(b, true));
  const auto answerB = answer();
  cache_->UpdateFromServerTags(creates(a, true));
  const auto answerA = answer();
  ASSERT_NE(answerA, answerB);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, batches{0};
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; k++) {
    readers.emplace_back([&] {
      for (int n = 0; n < 40 && !done; n++) {
        const auto got = answer();
        if (got != answerA && got != answerB) mixed++;
        batches++;
      }
    });
  }
  for (int n = 0; n < 20; n++) {
    cache_->UpdateFromServerTags(creates(n % 2 ? a : b, true));
    (void)cache_->Status();
    (void)cache_->TagCount();
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(batches.load(), 0);
}

// Replace-alls of new ids leave the AS-name indexes no trace of the tags they removed: their
// sets of tags without the criterion hold the current tags only.
TEST_F(TagCacheTest, ReplaceAllsDoNotPileUp) {
  for (uint64_t round = 0; round < 5; round++) {
    std::vector<FlowTag> tags = {tag("ID: " + std::to_string(round * 100 + 1) +
                                     " Tag: 'as' LastHopASNames: 'X' NextHopASNames: 'Y'")};
    for (uint64_t id = 2; id <= 30; id++) {
      tags.push_back(tag("ID: " + std::to_string(round * 100 + id) + " Tag: 'x'"));
    }
    apply(creates(tags, true));
  }
  EXPECT_EQ(cache_->TagCount(), 30u);
  const nlohmann::json st = cache_->Status()["index"]["active_indexes"]["statuses"];
  EXPECT_EQ(st["lasthop_as_name"]["details"]["unindexed_tags"]["count"], 29);
  EXPECT_EQ(st["nexthop_as_name"]["details"]["unindexed_tags"]["count"], 29);
}

// --- bounds and steps --------------------------------------------------------------------------

// Lines that contain the part.
int linesWith(const CapturingLogger& log, const std::string& part) {
  int n = 0;
  for (const std::string& l : log.lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

FlowTag bareTag(uint64_t id) {
  FlowTag t;
  t.set_id(id);
  t.set_tag("t" + std::to_string(id));
  return t;
}

// One tag with 1 000 AS ranges of 10 001 values each: the first ten are expanded (the budget of
// one field of one tag), the other 990 are filed whole, and the tag answers as its own test
// does. A tag with one range more than a field may hold is refused; the update's other tags are
// kept.
TEST_F(TagCacheTest, ShortRangesOfOneTagAreBounded) {
  FlowTag wide = bareTag(1);
  for (uint32_t k = 0; k < 1000; k++) {
    ASNRange* r = wide.add_asnranges();
    r->set_start(k * 20000), r->set_end(k * 20000 + 10000);
  }
  UpdateHasBools(wide);
  FlowTag over = wide;
  over.set_id(2);
  over.add_asnranges()->set_start(5);
  const FlowTag plain = tag("ID: 3 Tag: 'plain' Protocols: 6");
  cache_->UpdateFromServerTags(creates({wide, over, plain}));
  oracle_.Apply(creates({wide, plain}));
  EXPECT_EQ(cache_->TagCount(), 2u);
  const TagCacheCounts c = cache_->Counts();
  EXPECT_EQ(c.OversizeTags, 1u);
  EXPECT_EQ(c.UnexpandedRanges, 990u);
  EXPECT_EQ(linesWith(log_, "Filed 990 short ranges whole"), 1);
  EXPECT_EQ(linesWith(log_, "Refused 1 tags over the cache's bounds"), 1);
  const nlohmann::json asn = cache_->Status()["index"]["active_indexes"]["statuses"]["asn"];
  EXPECT_EQ(asn["details"]["tag_ids_by_value"].size(), MAX_EXPANDED_VALUES_PER_TAG);
  EXPECT_EQ(asn["details"]["ranges_by_tag_id"]["1"].size(), 990u);
  std::vector<record::Record> records;
  for (uint32_t k : {0u, 9u, 10u, 11u, 500u, 999u}) {
    for (uint32_t off : {0u, 1u, 5000u, 10000u, 10001u, 19999u}) {
      Flow f;
      f.R().SetSrcAs(k * 20000 + off), f.R().SetDstAs(k * 20000 + 10000 - off % 10001);
      f.R().SetProtocol(off % 2 ? 6 : 17);
      records.push_back(f.R());
    }
  }
  crossCheck(records);
}

// An update of many tags without criteria, scaled down: creates and deletes past the update's
// bound are skipped, creates of new ids past the cache's bound refused (replacing cached tags
// still works, and deletes make room, first), each counted and logged once with its count.
TEST_F(TagCacheTest, ManyTagsAreBounded) {
  TagCacheLimits limits;
  limits.maxUpdateTags = 3000;
  limits.maxCachedTags = 2000;
  limits.stepTags = 500;
  cache_->SetLimits(limits);
  ClientCacheUpdate u;
  for (uint64_t id = 1; id <= 4000; id++) *u.add_creates() = bareTag(id);
  for (uint64_t id = 10001; id <= 13500; id++) u.add_deletes(id);
  cache_->UpdateFromServerTags(u);
  EXPECT_EQ(cache_->TagCount(), 2000u);
  TagCacheCounts c = cache_->Counts();
  EXPECT_EQ(c.SkippedUpdateEntries, 1500u);
  EXPECT_EQ(c.OverCapacityTags, 1000u);
  EXPECT_EQ(c.UnknownDeletes, 3000u);
  EXPECT_EQ(linesWith(log_, "Skipped 1500 creates and deletes past the 3000"), 1);
  EXPECT_EQ(linesWith(log_, "Refused 1000 new tags: the cache holds its most, 2000 tags"), 1);

  // A replace-all is bounded alike.
  ClientCacheUpdate all;
  all.set_replacescache(true);
  for (uint64_t id = 5001; id <= 7500; id++) *all.add_creates() = bareTag(id);
  cache_->UpdateFromServerTags(all);
  EXPECT_EQ(cache_->TagCount(), 2000u);
  EXPECT_EQ(cache_->Counts().OverCapacityTags, 1500u);
  const nlohmann::json st = cache_->Status();
  EXPECT_EQ(st["tags"]["tags"][0]["id"], 5001);
  EXPECT_EQ(st["tags"]["tags"][1999]["id"], 7000);

  // Full: a new id is refused, a cached one replaced; one delete makes room for one create.
  ClientCacheUpdate more;
  FlowTag replaced = tag("ID: 5001 Tag: 'again' Protocols: 6");
  *more.add_creates() = replaced;
  *more.add_creates() = bareTag(9001);
  cache_->UpdateFromServerTags(more);
  EXPECT_EQ(cache_->Counts().OverCapacityTags, 1501u);
  ClientCacheUpdate swap;
  swap.add_deletes(5002);
  *swap.add_creates() = bareTag(9001);
  *swap.add_creates() = bareTag(9002);
  cache_->UpdateFromServerTags(swap);
  EXPECT_EQ(cache_->TagCount(), 2000u);
  EXPECT_EQ(cache_->Counts().OverCapacityTags, 1502u);
  const nlohmann::json after = cache_->Status()["tags"]["tags"];
  EXPECT_EQ(after[0]["value"], "again");
  EXPECT_EQ(after[1]["id"], 5003);
  EXPECT_EQ(after[1999]["id"], 9001);
}

// A frame past the cap: the view keeps what the cache looks at, and the cache counts and logs
// the rest as it does for a message.
TEST_F(TagCacheTest, FramesPastTheCapAreCountedAsMessages) {
  TagCacheLimits limits;
  limits.maxUpdateTags = 300;
  cache_->SetLimits(limits);
  ClientCacheUpdate u;
  for (uint64_t id = 1; id <= 400; id++) *u.add_creates() = bareTag(id);
  for (uint64_t id = 10001; id <= 10350; id++) u.add_deletes(id);
  applyFrame(u);
  EXPECT_EQ(cache_->TagCount(), 300u);
  EXPECT_EQ(cache_->Counts().SkippedUpdateEntries, 150u);
  EXPECT_EQ(cache_->Counts().UnknownDeletes, 300u);
  EXPECT_EQ(linesWith(log_, "Skipped 150 creates and deletes past the 300"), 1);
  const nlohmann::json st = cache_->Status();
  EXPECT_EQ(st["tags"]["tags"][299]["id"], 300);
}

// The integer indexes' entries of all cached tags are bounded (scaled down to 25 000): a create
// that would pass the bound is refused, a replacement that would pass it leaves the tag as it
// was, and a delete gives its entries back.
TEST_F(TagCacheTest, IndexEntriesAreBounded) {
  TagCacheLimits limits;
  limits.maxIndexEntries = 25000;
  cache_->SetLimits(limits);
  const auto ports = [&](uint64_t id, const std::string& name, int ranges) {
    FlowTag t = bareTag(id);
    t.set_tag(name);
    for (int k = 0; k < ranges; k++) {
      PortRange* r = t.add_portranges();
      r->set_start(uint32_t(k) * 20000), r->set_end(uint32_t(k) * 20000 + 10000);
    }
    UpdateHasBools(t);
    return t;
  };
  cache_->UpdateFromServerTags(creates(
      {ports(1, "a", 1), ports(2, "b", 1), ports(3, "c", 1), tag("ID: 4 Tag: 'd' Protocols: 6")}));
  EXPECT_EQ(cache_->TagCount(), 3u);
  EXPECT_EQ(cache_->Counts().OversizeTags, 1u);
  cache_->UpdateFromServerTags(creates({ports(2, "b2", 2)}));
  EXPECT_EQ(cache_->Counts().OversizeTags, 2u);
  ClientCacheUpdate swap = creates({ports(3, "c", 1)});
  swap.add_deletes(1);
  cache_->UpdateFromServerTags(swap);
  EXPECT_EQ(cache_->Counts().OversizeTags, 2u);
  EXPECT_EQ(linesWith(log_, "Refused 1 tags over the cache's bounds"), 2);
  Flow f;
  f.R().SetL4SrcPort(5), f.R().SetL4DstPort(5), f.R().SetProtocol(6);
  const std::vector<record::Record> records = {f.R()};
  const FlowScan scan = ScanFlows(std::span<const record::Record>(records));
  const LocalTagResults r = cache_->FetchTags(std::span<const record::Record>(records), 1, scan);
  EXPECT_EQ(split(r.SourceTags[0]), (std::multiset<std::string>{"b", "c", "d"}));
}

// A large update runs in steps (a replace-all is built beside the current tags): between two
// steps a batch from another task gets the read lock and completes, and sees a state the update
// went through: the old tags while a replace-all is built, each committed step otherwise. The
// end state is the matcher's.
TEST_F(TagCacheTest, BatchesGetThroughWhileAnUpdateApplies) {
  TagCacheLimits limits;
  limits.stepTags = 100;
  limits.stepHold = std::chrono::hours(1);  // steps of exactly 100 changes, however slow
  cache_->SetLimits(limits);
  std::vector<record::Record> records;
  Rng rng(62);
  for (int i = 0; i < 200; i++) records.push_back(RandomFlow(rng, FLEX_ID_BASE));
  const FlowScan scan = ScanFlows(std::span<const record::Record>(records));
  std::vector<size_t> seen;
  bool allDone = true;
  cache_->SetUpdateStepHook([&] {
    std::promise<size_t> counted;
    std::future<size_t> got = counted.get_future();
    std::thread batch([&] {
      (void)cache_->FetchTags(std::span<const record::Record>(records), 2, scan);
      counted.set_value(cache_->TagCount());
    });
    // Bounded: were the lock held, the batch would finish only after the update.
    if (got.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
      seen.push_back(got.get());
    } else {
      allDone = false;
    }
    batch.join();
  });
  std::vector<FlowTag> first, second;
  for (uint64_t id = 1; id <= 250; id++) first.push_back(RandomTag(rng, id));
  for (uint64_t id = 1001; id <= 1250; id++) second.push_back(RandomTag(rng, id));
  apply(creates(first));
  EXPECT_EQ(seen, (std::vector<size_t>{100, 200}));
  crossCheck(records);
  seen.clear();
  apply(creates(second, true));
  EXPECT_EQ(seen, (std::vector<size_t>{250, 250}));
  crossCheck(records);
  seen.clear();
  std::vector<uint64_t> ids;
  for (uint64_t id = 1001; id <= 1200; id++) ids.push_back(id);
  apply(deletes(ids));
  EXPECT_EQ(seen, (std::vector<size_t>{150}));
  EXPECT_TRUE(allDone);
  crossCheck(records);
}

// The form the service client's factory calls: the cache keeps the recycler it was given.
TEST(TagCacheShared, KeepsItsRecycler) {
  CapturingLogger log;
  std::shared_ptr<TagCache> cache;
  {
    auto recycler = std::make_shared<MapRecycler>();
    cache = NewTagCache(log, "[FLX] ", nullptr, recycler);
  }
  ClientCacheUpdate u;
  *u.add_creates() = TagFromText("ID: 1 Tag: 'a'");
  cache->UpdateFromServerTags(u);
  EXPECT_EQ(cache->TagCount(), 1u);
  const TagCacheUpdater& updater = *cache;
  EXPECT_EQ(updater.Status()["tags"]["count"], 1);
}

TEST(TagCacheLock, WaitingWriterKeepsNewReadersOut) {
  WriterPreferringLock lock;
  lock.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    lock.lock();
    wrote = true;
    lock.unlock();
  });
  // Bounded wait until the writer queues behind the reader.
  for (int n = 0; n < 10000 && lock.WaitingWriters() == 0; n++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(lock.WaitingWriters(), 1);
  bool entered = true;
  std::thread([&] {
    entered = false;
    if (lock.try_lock_shared()) {
      entered = true;
      lock.unlock_shared();
    }
  }).join();
  EXPECT_FALSE(entered);  // a new reader waits behind the writer
  EXPECT_FALSE(wrote.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  bool enteredAfter = false;
  if (lock.try_lock_shared()) {
    enteredAfter = true;
    lock.unlock_shared();
  }
  EXPECT_TRUE(enteredAfter);
}

// A writer between two holds lets the readers that waited for the first in before it takes the
// lock again.
TEST(TagCacheLock, WriterLetsWaitingReadersIn) {
  WriterPreferringLock lock;
  lock.lock();
  std::atomic<bool> read{false};
  std::thread reader([&] {
    lock.lock_shared();
    read = true;
    lock.unlock_shared();
  });
  for (int n = 0; n < 10000 && lock.WaitingReaders() == 0; n++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(lock.WaitingReaders(), 1);
  lock.unlock();
  lock.LetWaitingReadersIn(std::chrono::seconds(60));
  lock.lock();
  EXPECT_TRUE(read.load());
  lock.unlock();
  reader.join();
}

// --- status ------------------------------------------------------------------------------------

// The same from messages and from frames (where the tag without a criterion left to its own
// test is kept packed and its status decoded again).
TEST_F(TagCacheTest, StatusGolden) {
  for (bool frames : {false, true}) {
    SCOPED_TRACE(frames);
    viaFrames_ = frames;
    cache_ = NewTagCache(&log_, "[FLX] (tagging) ", nullptr, &recycler_);
    statusGolden();
  }
}

void TagCacheTest::statusGolden() {
  apply(creates({tag("ID: 2 Tag: 'kv' IsKVTag: true EDateUnixNano: 3 "
                     "SourceTagKVs { ID: 11 Value: 1 } DestinationTagKVs { ID: 12 Value: 2 } "
                     "LastHopASNames: 'X' MACs: 4"),
                 tag("ID: 1 Tag: 'web' Protocols: 6 Interfaces: 3 InterfaceNameRegexes: 'e'")}));
  ClientASNCacheUpdate asn;
  asn.add_nexthoptagids(1), asn.add_nexthopasnids()->add_asnids(65);
  apply(asn);
  const std::string got = cache_->Status().dump();
  const std::string want =
      R"({"index":{"active_indexes":{"count":3,"names":)"
      R"(["protocol","Interface","lasthop_as_name"],"statuses":{"Interface":{"details":)"
      R"({"base_status":{"indexed":[0,1],"indexed_count":1,"unindexed":[2,0]},)"
      R"("tags_with_interface_regexes":{"count":0,"tags":[]},"tags_without_interface_regexes":)"
      R"([2]},"name":"Interface"},"lasthop_as_name":{"details":{"base_status":{"indexed":[2,0],)"
      R"("indexed_count":1,"unindexed":[0,1]},"server_index":{},"unindexed_tags":{"count":1}},)"
      R"("name":"lasthop_as_name"},"protocol":{"details":{"base_status":{"indexed":[0,1],)"
      R"("indexed_count":1,"unindexed":[2,0]},"tag_ids_by_value":{"6":[1]},"values_by_tag_id":)"
      R"({"1":[6]}},"name":"protocol"}}},)"
      R"("tagid_store":{"store":[2,1],"tag_count":2}},"tags":{"count":2,"tags":[{"direction":"",)"
      R"("field_id":0,"id":1,"interface_name_regex":{"has_interface_name_regexes":false,)"
      R"("interface_ids":[3]},"remaining_field_count":0,"value":"web"},{"direction":"either",)"
      R"("field_id":12,"id":2,"last_hop_asns":{"asn_ids":[],"asn_names":["X"]},)"
      R"("remaining_field_count":1,"value":"kv"}]},"tags_with_last_hop_asn_ids_from_regexes":)"
      R"({"count":0,"tags":[]},"tags_with_next_hop_asn_ids_from_regexes":{"count":1,"tags":)"
      R"([{"asn_ids":[65],"count":1,"tag_id":1}]}})";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace flx::tagging::testing
