// The inflater (gzip, gzip members, zlib; the cap; the faults) and the JSON string escaper.
#include "runtime/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "runtime/json_string.h"

namespace flx::runtime {
namespace {

std::string compress(std::string_view s, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, s.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = uInt(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Inflate, FormatsBoundsAndFaults) {
  const std::string text(100000, 'a');
  const std::string gz = compress(text, 15 + 16), zl = compress(text, 15);
  std::string out;
  struct Case {
    const char* name;
    std::string in;
    InflateFormat format;
    size_t max;
    Inflated::Kind kind;
    size_t outSize;
  };
  const Case cases[] = {
      {"gzip", gz, InflateFormat::Gzip, 1 << 20, Inflated::Ok, text.size()},
      {"zlib", zl, InflateFormat::Zlib, 1 << 20, Inflated::Ok, text.size()},
      {"two members, one read", gz + gz, InflateFormat::Gzip, 1 << 20, Inflated::Ok, text.size()},
      {"two members, both read", gz + gz, InflateFormat::GzipMembers, 1 << 20, Inflated::Ok,
       2 * text.size()},
      {"exactly the cap", gz, InflateFormat::Gzip, text.size(), Inflated::Ok, text.size()},
      {"over the cap", gz, InflateFormat::Gzip, text.size() - 1, Inflated::TooLong, 0},
      {"zlib read as gzip", zl, InflateFormat::Gzip, 1 << 20, Inflated::Corrupt, 0},
      {"cut short", gz.substr(0, gz.size() / 2), InflateFormat::Gzip, 1 << 20, Inflated::NoProgress,
       0},
      {"empty", "", InflateFormat::Gzip, 1 << 20, Inflated::NoProgress, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out = "left over";
    Inflated r = Inflate(c.in, c.format, c.max, &out);
    EXPECT_EQ(r.kind, c.kind) << r.message;
    EXPECT_LE(out.size(), c.max);
    if (c.kind == Inflated::Ok) {
      EXPECT_EQ(out.size(), c.outSize);
      EXPECT_EQ(out.find_first_not_of('a'), std::string::npos);
    }
  }
  // A corrupt stream carries the decoder's text.
  std::string bad = gz;
  bad[3] = char(0xff);  // reserved flag bits
  EXPECT_FALSE(Inflate(bad, InflateFormat::Gzip, 1 << 20, &out).message.empty());
}

TEST(AppendJSONString, Escapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"q\"b\\", true, R"("q\"b\\")"},
      {"\b\f\n\r\t", true, R"("\b\f\n\r\t")"},
      {"\a\v", true, R"("\u0007\u000b")"},  // no short escape in JSON
      {std::string("\x01\x1f\0", 3), true, R"("\u0001\u001f\u0000")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"\xc3\xa9", true, "\"\xc3\xa9\""},
      {"\xff"
       "a",
       true, R"("\ufffda")"},
      {"\xc3", true, R"("\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendJSONString(out, c.in, c.html);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace flx::runtime
