#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flx::runtime {
namespace {

TEST(SplitAll, CutsAtEverySeparatorAndKeepsEmptyPieces) {
  const struct {
    const char* s;
    const char* sep;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}}, {"a,,b,", ",", {"a", "", "b", ""}}, {"", ",", {""}},
      {"abc", ",", {"abc"}},           {"a::b:c", "::", {"a", "b:c"}},     {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitAll(c.s, c.sep), c.want) << c.s << " / " << c.sep;
}

TEST(TrimSpace, DropsAsciiWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t a b \r\n", "a b"},    {"ab", "ab"}, {"", ""}, {" \t\n\v\f\r", ""},
      {"\xc2\xa0x", "\xc2\xa0x"},  // no Unicode spaces
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace flx::runtime
