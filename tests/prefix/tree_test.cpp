#include <gtest/gtest.h>

#include "prefix/bool_tree.h"
#include "prefix/string_tree.h"
#include "prefix/uint32_tree.h"
#include "prefix/uint64_tree.h"

namespace flx::prefix {
namespace {

TEST(PrefixTree, Smoke) {
  auto t = uint64_tree::NewTreeV4();
  EXPECT_EQ(t.Add(IPv4Address{0x0A000000, 8}, 1).count, 1);
  EXPECT_EQ(t.FindDeepestTag(IPv4Address{0x0A010203, 32}), 1u);
  EXPECT_EQ(t.CheckInvariants(), "");
}

}  // namespace
}  // namespace flx::prefix
