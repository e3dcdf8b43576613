// The flexible-column mapping (installed once per process), the bitmask, the record test of a
// tag's flexible criteria, and the Unicode case rules of the text criteria.
#include "tagging/flex_columns.h"

#include <gtest/gtest.h>

#include "tag_fixtures.h"
#include "tagging/tagging.pb.h"
#include "tagging/text_case.h"

namespace flx::tagging {
namespace {

using namespace testing;

std::map<uint32_t, std::string> table(size_t n, const char* name = "OTHER") {
  std::map<uint32_t, std::string> m;
  for (size_t i = 0; i < n; i++) m[uint32_t(i + 1)] = name + std::to_string(i);
  return m;
}

class FlexMapping : public ::testing::Test {
 protected:
  void SetUp() override { FlexColumnMappingsTestHook::Uninstall(); }
  void TearDown() override { FlexColumnMappingsTestHook::Uninstall(); }
};

TEST_F(FlexMapping, InstalledOnceFromATableOfAtLeast34) {
  EXPECT_FALSE(FlexColumnMappingsAreInitialized());
  runtime::Error e = InitializeFlexColumnMappings(table(33));
  EXPECT_EQ(e.message(),
            "Received 33 flex columns, but we expect at least 34 - rejecting mappings");
  EXPECT_FALSE(FlexColumnMappingsAreInitialized());

  // 40 entries, some of them slot names, matched ignoring case; INET00 is no slot name.
  std::map<uint32_t, std::string> m = table(40);
  m[3] = "str05";
  m[4] = "Int64_04";
  m[5] = "INET00";
  m[6] = "app_protocol";
  m[9] = "STR05";  // two ids may share a slot
  // Upper-cased over Unicode as the text criteria are: the long s and the dotless i have the
  // Latin capitals as their upper case; a full-width name stays a name of its own.
  m[10] = "\u017Ftr05";
  m[11] = "\u0131nt03";
  m[12] = "\uFF33TR05";
  EXPECT_TRUE(InitializeFlexColumnMappings(m).ok());
  EXPECT_TRUE(FlexColumnMappingsAreInitialized());
  EXPECT_EQ(GetFlexColumnMapping(3), std::make_pair(17, true));
  EXPECT_EQ(GetFlexColumnMapping(9), std::make_pair(17, true));
  EXPECT_EQ(GetFlexColumnMapping(4), std::make_pair(4, true));
  EXPECT_EQ(GetFlexColumnMapping(6), std::make_pair(5, true));
  EXPECT_EQ(GetFlexColumnMapping(5), std::make_pair(0, false));
  EXPECT_EQ(GetFlexColumnMapping(10), std::make_pair(17, true));
  EXPECT_EQ(GetFlexColumnMapping(11), std::make_pair(9, true));
  EXPECT_EQ(GetFlexColumnMapping(12), std::make_pair(0, false));
  EXPECT_EQ(GetFlexColumnMapping(1), std::make_pair(0, false));
  EXPECT_EQ(GetFlexColumnMapping(999), std::make_pair(0, false));

  // A second call changes nothing, whatever its table holds.
  std::map<uint32_t, std::string> other;
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) other[uint32_t(100 + s)] = FLEX_SLOTS[size_t(s)].name;
  EXPECT_TRUE(InitializeFlexColumnMappings(other).ok());
  EXPECT_TRUE(InitializeFlexColumnMappings(table(2)).ok());
  EXPECT_EQ(GetFlexColumnMapping(100), std::make_pair(0, false));
  EXPECT_EQ(GetFlexColumnMapping(3), std::make_pair(17, true));
}

TEST_F(FlexMapping, ThirtyFourUnknownNamesAreAcceptedAndMapNothing) {
  EXPECT_TRUE(InitializeFlexColumnMappings(table(34)).ok());
  EXPECT_TRUE(FlexColumnMappingsAreInitialized());
  EXPECT_EQ(FlexColumnMappings::Installed()->Size(), 0u);
}

TEST_F(FlexMapping, FromTheServiceMessage) {
  FlexibleColumnMappingsResponse r;
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) {
    (*r.mutable_flexiblecolumnmappings())[uint32_t(500 + s)] = FLEX_SLOTS[size_t(s)].name;
  }
  EXPECT_TRUE(InitializeFlexColumnMappings(r.flexiblecolumnmappings()).ok());
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) {
    EXPECT_EQ(GetFlexColumnMapping(uint32_t(500 + s)), std::make_pair(s, true));
  }
}

TEST_F(FlexMapping, ReadingBeforeInstallationStops) {
  ClientFlowTag t = NewClientFlowTag(FlowTag());
  record::Record r = record::NewFLX();
  EXPECT_DEATH(
      GetFlexColumnMapping(1),
      "Can't call GetFlexColumnMapping without first calling InitializeFlexColumnMappings");
  EXPECT_DEATH(
      CheckFlexColumnMatch(1, record::CustomValue(), t),
      "Can't call CheckFlexColumnMatch without first calling InitializeFlexColumnMappings");
  // A tag without flexible criteria never reads the mapping.
  EXPECT_TRUE(t.MatchesFlexColumns(r));
}

TEST(FlexBitmask, OneBitPerSlotFlag) {
  FlowTag t;
  t.set_hasstr00(true);
  t.set_hasinet04(true);
  EXPECT_EQ(GenerateFlexibleFlowColumnsBitmask(t), (uint64_t(1) << 12) | (uint64_t(1) << 33));
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) SetFlexSlotFlag(t, s, true);
  EXPECT_EQ(GenerateFlexibleFlowColumnsBitmask(t), (uint64_t(1) << 34) - 1);
  // Each slot's flag and list are the ones of its name.
  FlowTag u;
  u.set_hasint05(true);
  u.add_str16()->set_value("x");
  u.add_int6403()->set_end(9);
  u.add_appprotocol()->set_end(3);
  u.add_inet02();
  EXPECT_TRUE(FlexSlotFlag(u, 11));
  EXPECT_EQ(FlexStringMatches(u, 28).size(), 1);
  EXPECT_EQ(FlexUint64Ranges(u, 3).size(), 1);
  EXPECT_EQ(FlexUint32Ranges(u, 5).size(), 1);
  EXPECT_EQ(FlexIPAddresses(u, 31).size(), 1);
  EXPECT_EQ(FlexStringMatches(u, 27).size(), 0);
  EXPECT_EQ(GenerateFlexibleFlowColumnsBitmask(u), uint64_t(1) << 11);
}

class FlexMatch : public WithFlexMapping {};

TEST_F(FlexMatch, ColumnsAgainstATag) {
  const uint32_t S15 = FlexID(15), S00 = FlexID(12), I00 = FlexID(6), NOSLOT = 7;
  ClientFlowTag t = NewClientFlowTag(
      TagFromText("HasStr03: true Str03 {Action: 3 Value: 'ab'} Str03 {Action: 2 Value: 'AB'}"));
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, ColValue>> cols;
    bool want;
  } cases[] = {
      {"no column of the constrained slot", {{S00, std::string("abc")}}, false},
      {"no custom columns at all", {}, false},
      {"prefix ignoring case", {{S15, std::string("aBcd")}}, true},
      {"columns without a slot pass",
       {{NOSLOT, std::string("zz")}, {S15, std::string("ab")}},
       true},
      {"the first column of the slot fails",
       {{S15, std::string("b")}, {S15, std::string("ab")}},
       false},
      {"the mask is satisfied before a failing later column",
       {{S15, std::string("ab")}, {S15, std::string("b")}},
       true},
      {"a slot the tag does not constrain passes",
       {{I00, uint32_t(5)}, {S15, std::string("AB")}},
       true},
      {"the text of a column of another kind reads empty", {{S15, uint32_t(5)}}, false},
  };
  for (const Case& c : cases) {
    Flow f;
    f.Cols(c.cols);
    EXPECT_EQ(t.MatchesFlexColumns(f), c.want) << c.name;
  }
}

TEST_F(FlexMatch, CheckOneColumn) {
  ClientFlowTag t = NewClientFlowTag(TagFromText(
      "HasInt6401: true Int6401 {Start: 18446744073709551614 End: 18446744073709551615} "
      "HasInet01: true Inet01 {IP: '\\300\\000\\002\\000' IPMask: '\\377\\377\\377\\000'}"));
  Flow f;
  f.Cols({{FlexID(1), uint64_t(~uint64_t(0))},
          {FlexID(30), TypedV4(192, 0, 2, 7)},
          {FlexID(30), Addr{{192, 0, 2, 7}}},
          {99, uint32_t(1)}});
  record::Custom_List l = f.R().Custom();
  EXPECT_EQ(CheckFlexColumnMatch(l.At(0).Id(), l.At(0).Value(), t), std::make_pair(true, 1ul));
  EXPECT_EQ(CheckFlexColumnMatch(l.At(1).Id(), l.At(1).Value(), t), std::make_pair(true, 30ul));
  // Without its family byte an address is in no network.
  EXPECT_EQ(CheckFlexColumnMatch(l.At(2).Id(), l.At(2).Value(), t), std::make_pair(false, 30ul));
  EXPECT_EQ(CheckFlexColumnMatch(l.At(3).Id(), l.At(3).Value(), t), std::make_pair(true, 63ul));
}

TEST(FlexChecks, ByKind) {
  google::protobuf::RepeatedPtrField<FlexStringMatch> str;
  auto add = [&](uint32_t action, const char* v) {
    FlexStringMatch* m = str.Add();
    m->set_action(action);
    m->set_value(v);
  };
  add(3, "abc");
  EXPECT_FALSE(checkFlexStrColumn(true, "abc", str));  // action 3 never matches
  EXPECT_TRUE(checkFlexStrColumn(false, "anything", str));
  add(1, "abc");
  EXPECT_TRUE(checkFlexStrColumn(true, "ABC", str));
  EXPECT_FALSE(checkFlexStrColumn(true, "ABCD", str));
  add(2, "ab");
  EXPECT_TRUE(checkFlexStrColumn(true, "AbCd", str));
  EXPECT_FALSE(checkFlexStrColumn(true, "xab", str));
  google::protobuf::RepeatedPtrField<FlexStringMatch> none;
  EXPECT_FALSE(checkFlexStrColumn(true, "", none));

  google::protobuf::RepeatedPtrField<FlexUint32Range> r32;
  r32.Add()->set_start(10), r32[0].set_end(20);
  EXPECT_TRUE(checkFlexUint32Column(true, 10, r32) && checkFlexUint32Column(true, 20, r32));
  EXPECT_FALSE(checkFlexUint32Column(true, 21, r32));
  EXPECT_TRUE(checkFlexUint32Column(false, 21, r32));

  ClientFlexIPAddresses nets =
      NewClientFlexIPAddressesFromStrs(std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(checkFlexInetColumn(true, std::vector<uint8_t>{1, 2, 3}, nullptr));
  EXPECT_FALSE(checkFlexInetColumn(true, std::vector<uint8_t>(16, 0), &nets));
  EXPECT_TRUE(checkFlexInetColumn(true, TypedV4(10, 1, 2, 3).bytes, &nets));
}

TEST(TagTextCase, UnicodeFoldingAndLowering) {
  struct Case {
    const char* a;
    const char* b;
    bool equalFold;
    bool prefix;  // b, lowered, begins a, lowered
  } cases[] = {
      {"abc", "ABC", true, true},
      {"Straße", "STRAẞE", true, true},     // capital sharp s folds to ß
      {"Straße", "STRASSE", false, false},  // simple folding: no expansion
      {"k", "\u212A", true, true},          // the Kelvin sign
      {"σας", "ΣΑΣ", true, false},          // final sigma folds to σ but lowers to itself
      {"привет", "ПРИВЕТ мир", false, true},
      {"ǆ", "ǅ", true, true},  // title case
      {"\xff"
       "ab",
       "\xfe"
       "AB",
       true, true},  // invalid bytes both read as U+FFFD
      {"", "", true, true},
      {"a", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equalFold) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equalFold) << c.b << " / " << c.a;
    EXPECT_EQ(HasPrefixLower(c.b, c.a), c.prefix) << c.b << " starts with " << c.a;
  }
  EXPECT_TRUE(HasPrefixLower("ÉCOLE normale", "éco"));
  EXPECT_EQ(ToLower("ÀÉÎ Straße ΣΑΣ ABC"), "àéî straße σασ abc");
  EXPECT_EQ(ToLower("A\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(ToLower("İ"), "i");  // simple mapping: one character
}

}  // namespace
}  // namespace flx::tagging
