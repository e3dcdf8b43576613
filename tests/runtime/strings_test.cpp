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

TEST(ToLower, LowersAsciiLettersOnly) {
  EXPECT_EQ(ToLower("HTTPS://Host.Example/A"), "https://host.example/a");
  EXPECT_EQ(ToLower("Interrupt \xc3\x89"), "interrupt \xc3\x89");
  EXPECT_TRUE(EqualFold("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("chunked", "chunke"));
  EXPECT_FALSE(EqualFold("a[", "A{"));  // '[' and '{' are not one letter in two cases
}

TEST(QuoteForLog, KeepsShortTextsAndCharacters) {
  EXPECT_EQ(QuoteForLog("short line\n"), "short line\n");
  const std::string exact(LOG_QUOTE_BYTES, 'a');
  EXPECT_EQ(QuoteForLog(exact), exact);
  EXPECT_EQ(QuoteForLog(exact + "b"),
            exact + "... (" + std::to_string(LOG_QUOTE_BYTES + 1) + " bytes)");
  // A two-byte character across the cut is left out whole.
  const std::string split = std::string(LOG_QUOTE_BYTES - 1, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(QuoteForLog(split), std::string(LOG_QUOTE_BYTES - 1, 'a') + "... (" +
                                    std::to_string(split.size()) + " bytes)");
}

}  // namespace
}  // namespace flx::runtime
