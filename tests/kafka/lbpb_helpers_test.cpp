#include "kafka/lbpb_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace flx::kafka {
namespace {

using namespace std::chrono_literals;

lbpb::Device device() {
  lbpb::Device d;
  d.set_cid(1013);
  d.set_did(42);
  d.set_dest("dest-a");
  d.set_pin(true);
  d.set_cur_fps(10);
  d.set_max_fps(0);
  d.set_plan_fps(500);
  d.set_last_update(1700000000);
  d.set_relay_name("r1");
  d.set_plan_id(3);
  (*d.mutable_relay_names())["a"] = true;
  return d;
}

TEST(Lbpb, RecentUpdateAndExpectedFps) {
  lbpb::Device d = device();
  const runtime::TimePoint last{std::chrono::seconds(1700000000)};
  EXPECT_EQ(LastUpdate2Time(d), last);
  EXPECT_FALSE(RecentUpdate(d, last + 15min));
  EXPECT_TRUE(RecentUpdate(d, last + 15min - 1s));
  EXPECT_EQ(ExpectedFps(d), 500);
  d.set_max_fps(700);
  EXPECT_EQ(ExpectedFps(d), 700);
}

TEST(Lbpb, RelayNamesAndDeviceEquality) {
  lbpb::Device d = device();
  (*d.mutable_relay_names())["b"] = false;
  auto names = RelayNamesList(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(RelayNamesList(lbpb::Device()).empty());

  struct Case {
    const char* name;
    void (*change)(lbpb::Device&);
    bool equal;
  } cases[] = {
      {"same", [](lbpb::Device&) {}, true},
      {"relay flag", [](lbpb::Device& x) { (*x.mutable_relay_names())["a"] = false; }, false},
      {"extra relay", [](lbpb::Device& x) { (*x.mutable_relay_names())["b"] = true; }, false},
      {"plan id", [](lbpb::Device& x) { x.set_plan_id(4); }, false},
      {"dest", [](lbpb::Device& x) { x.set_dest("dest-b"); }, false},
      {"unknown fields only", [](lbpb::Device& x) { x.mutable_unknown_fields()->AddVarint(99, 1); },
       true},
  };
  for (const auto& c : cases) {
    lbpb::Device a = device(), b = device();
    c.change(b);
    EXPECT_EQ(Equal(a, b), c.equal) << c.name;
    EXPECT_EQ(Equal(b, a), c.equal) << c.name;
  }
}

TEST(Lbpb, DestNameAndEqualityByNodeContents) {
  lbpb::Dest d;
  d.set_low_fps(1);
  d.set_state("green");
  EXPECT_EQ(Name(d), "");
  auto bare = Copy(&d);
  EXPECT_TRUE(Equal(d, *bare));
  d.mutable_node()->set_name("dest-a");
  d.mutable_node()->set_flag(2);
  EXPECT_EQ(Name(d), "dest-a");
  EXPECT_FALSE(Equal(d, *bare));
  // A copy has a node of its own with the same contents, and equals its original.
  auto copy = Copy(&d);
  EXPECT_NE(&copy->node(), &d.node());
  EXPECT_TRUE(Equal(d, *copy));
  copy->mutable_node()->set_flag(3);
  EXPECT_FALSE(Equal(d, *copy));
  copy = Copy(&d);
  copy->set_is_full(true);
  EXPECT_FALSE(Equal(d, *copy));
}

TEST(Lbpb, CopiesShareNothing) {
  EXPECT_EQ(Copy(static_cast<const lbpb::Device*>(nullptr)), nullptr);
  EXPECT_EQ(Copy(static_cast<const lbpb::Node*>(nullptr)), nullptr);
  EXPECT_EQ(Copy(static_cast<const lbpb::Dest*>(nullptr)), nullptr);
  EXPECT_EQ(Copy(static_cast<const lbpb::MoveRequest*>(nullptr)), nullptr);

  lbpb::Device d = device();
  auto dc = Copy(&d);
  EXPECT_TRUE(Equal(d, *dc));
  (*dc->mutable_relay_names())["z"] = true;
  EXPECT_EQ(d.relay_names_size(), 1);

  lbpb::MoveRequest m;
  m.set_cid(1);
  m.set_did(2);
  m.mutable_dest()->set_name("to");
  m.mutable_source()->set_name("from");
  m.mutable_source()->mutable_unknown_fields()->AddVarint(7, 9);
  m.set_fps(100);
  m.set_dry_run(true);
  auto mc = Copy(&m);
  EXPECT_EQ(mc->SerializeAsString(), m.SerializeAsString());
  EXPECT_NE(&mc->source(), &m.source());
  EXPECT_EQ(mc->source().unknown_fields().field_count(), 1);
  mc->mutable_dest()->set_name("elsewhere");
  EXPECT_EQ(m.dest().name(), "to");

  lbpb::Node n;
  n.set_name("x");
  n.set_flag(5);
  auto nc = Copy(&n);
  EXPECT_EQ(nc->name(), "x");
  EXPECT_EQ(nc->flag(), 5);
}

}  // namespace
}  // namespace flx::kafka
