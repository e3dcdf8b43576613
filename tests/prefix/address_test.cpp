#include "prefix/address.h"

#include <gtest/gtest.h>

namespace flx::prefix {
namespace {

TEST(PrefixParse, Smoke) {
  auto r = ParseIPFromString("10.1.2.3/8");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->v4);
  EXPECT_EQ(r->v4->String(), "10.0.0.0/8");
}

}  // namespace
}  // namespace flx::prefix
