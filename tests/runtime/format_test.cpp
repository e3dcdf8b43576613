#include "runtime/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace flx::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, VerbsAsGoPrintsThem) {
  struct Case {
    std::string got, want;
  };
  const std::vector<int> list{1, 2, 3};
  const char* volatile noText = nullptr;  // a null text known only at run time
  const Case cases[] = {
      {Sprintf("%s %d", "a", 5), "a 5"},
      {Sprintf("%v", 42u), "42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%v", 2.5), "2.5"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%v", true), "true"},
      {Sprintf("%T %T %T", 1, std::string("x"), 1.0), "int string float64"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", 60s), "1m0s"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v", 100ms), "100ms"},
      {Sprintf("%v", 2h), "2h0m0s"},
      {Sprintf("%v", 0s), "0s"},
      {Sprintf("%v", 1us), "1\xC2\xB5s"},
      {Sprintf("%+v", 90s), "1m30s"},
      {Sprintf("%v", list), "[1 2 3]"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 5), "a%!(EXTRA int=5)"},
      {Sprintf("%s", std::string_view("view")), "view"},
      {Sprintf("%c", 65), "A"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%.3g", 1234.0), "1.23e+03"},
      {Sprintf("%e", 1500.0), "1.500000e+03"},
      {Sprintf("%08.3f|%-8.2f|%+.1f", -3.14159, 2.5, 1.25), "-003.142|2.50    |+1.2"},
      {Sprintf("%s", static_cast<const char*>(noText)), "<nil>"},
      {Sprintf("%f", 1500ms), "%!f(time.Duration=1.5s)"},
      {Sprintf("%d", 1500ms), "1500000000"},
      {Sprintf("%6.2s|%-4s|%q", "abcdef", "ab", 'x'), "    ab|ab  |'x'"},
      {Sprintf("%x %#x %o %b", -255, 255, 8, 5), "-ff 0xff 10 101"},
      {Sprintf("%t %v", false, nullptr), "false <nil>"},
      {Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoDuration, AsGoPrintsDurations) {
  struct Case {
    int64_t nanos;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {1500000, "1.5ms"},
      {-2000000000, "-2s"},
      {3661000000000, "1h1m1s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoDuration(c.nanos), c.want);
}

TEST(GoQuote, EscapesControlAndInvalidBytes) {
  EXPECT_EQ(GoQuote("\x01z\x7f"), "\"\\x01z\\x7f\"");
  EXPECT_EQ(GoQuote("\a\b\f\n\r\t\v\"\\"), R"("\a\b\f\n\r\t\v\"\\")");
  EXPECT_EQ(GoQuote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(GoQuote("\xff"), "\"\\xff\"");
  EXPECT_EQ(GoQuote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // a surrogate is not UTF-8
  EXPECT_EQ(GoQuote("\xe0\x80\x80"), "\"\\xe0\\x80\\x80\"");  // overlong
  EXPECT_EQ(GoQuote("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"");
}

TEST(ErrnoText, LowerCasesTheSystemTextButNotAnAbbreviation) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EREMOTEIO), "remote I/O error");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

struct Point {
  int x, y;
};
void GoFormat(std::string& out, const Point& p, const FmtSpec& spec) {
  if (spec.plus)
    Appendf(out, "{x:%d y:%d}", p.x, p.y);
  else
    Appendf(out, "{%d %d}", p.x, p.y);
}
std::string_view GoTypeName(const Point*) { return "main.Point"; }

TEST(Sprintf, CustomTypesJoinThroughGoFormat) {
  EXPECT_EQ(Sprintf("%v %+v %T", Point{1, 2}, Point{3, 4}, Point{}), "{1 2} {x:3 y:4} main.Point");
  EXPECT_EQ(Errorf("bad %d", 3).message(), "bad 3");
}

// The kind travels with the error and is what tells two errors apart: the same words of another
// kind are another error, and the kind changes nothing of what is printed.
TEST(ErrorKind, SetWhereMadeReadByCallersAndNotPrinted) {
  const Error end = Errorf(ErrorKind::EndOfStream, "EOF");
  const Error said = Error("EOF");
  EXPECT_EQ(end.kind(), ErrorKind::EndOfStream);
  EXPECT_EQ(said.kind(), ErrorKind::Other);
  EXPECT_EQ(Error().kind(), ErrorKind::Other);
  EXPECT_FALSE(end == said);
  EXPECT_TRUE(end == Error(ErrorKind::EndOfStream, "EOF"));
  EXPECT_EQ(Sprintf("%v|%s|%q|%T", end, end, end, end),
            Sprintf("%v|%s|%q|%T", said, said, said, said));

  const Error big = Errorf(ErrorKind::LimitExceeded, "%d bytes over %d", 9, 8);
  EXPECT_EQ(big.message(), "9 bytes over 8");
  Result<int> failed = big;
  EXPECT_EQ(failed.error().kind(), ErrorKind::LimitExceeded);
  // Wrapping with %v keeps the words only: a caller that must keep the kind says it again.
  EXPECT_EQ(Errorf("read: %v", big).kind(), ErrorKind::Other);
  EXPECT_EQ(Errorf(big.kind(), "read: %v", big).kind(), ErrorKind::LimitExceeded);
}

}  // namespace
}  // namespace flx::runtime
