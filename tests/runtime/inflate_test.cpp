// The bounded readers of outside bytes, the inflater (gzip, gzip members, zlib; the cap; the
// faults) and the protobuf wire reader, and the JSON string escaper.
#include "runtime/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "runtime/json_string.h"
#include "runtime/protowire.h"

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

// Groups of field 1 nested n deep.
std::string nestedGroups(int n) {
  return std::string(size_t(n), '\x0b') + std::string(size_t(n), '\x0c');
}

protowire::Bytes bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each message read to its end: where it stopped and the fields it gave before.
TEST(ProtoWire, TakesWhatTheParsersTakeAndRefusesTheRest) {
  using protowire::Error;
  const std::string eight(8, 'x');
  const struct {
    const char* name;
    std::string in;
    int depth;  // the nesting budget
    Error err;
    int fields;  // read before the end or the fault
  } cases[] = {
      {"empty", "", 100, Error::None, 0},
      {"every wire type", "\x08\x96\x01\x11" + eight + "\x1a\x02hi\x25xxxx\x2b\x08\x01\x2c", 100,
       Error::None, 5},
      {"varint of 10 bytes", "\x08" + std::string(9, '\xff') + "\x01", 100, Error::None, 1},
      {"varint of 11 bytes", "\x08" + std::string(10, '\x80') + "\x01", 100, Error::BadVarint, 0},
      {"varint cut", "\x08\x80", 100, Error::Truncated, 0},
      {"tag of 6 bytes", std::string(5, '\x88') + "\x01\x01", 100, Error::BadVarint, 0},
      {"field number 0", std::string("\x08\x01\x00\x01", 4), 100, Error::BadTag, 1},
      {"length past the end",
       "\x08\x01\x0a\x03"
       "ab",
       100, Error::Truncated, 1},
      {"length of 2 GiB", "\x0a\x80\x80\x80\x80\x08", 100, Error::BadVarint, 0},
      {"length of 6 bytes", std::string("\x0a\x80\x80\x80\x80\x80\x00", 7), 100, Error::BadVarint,
       0},
      {"fixed64 cut", "\x09" + std::string(7, 'x'), 100, Error::Truncated, 0},
      {"fixed32 cut", "\x0dxyz", 100, Error::Truncated, 0},
      {"wire type 3 never ended", "\x0b\x08\x01", 100, Error::Truncated, 0},
      {"wire type 3 ended by another field's end", "\x0b\x14", 100, Error::BadWireType, 0},
      {"wire type 4 without its start", "\x08\x01\x0c", 100, Error::BadWireType, 1},
      {"wire type 6", "\x0e\x01", 100, Error::BadWireType, 0},
      {"wire type 7", "\x0f\x01", 100, Error::BadWireType, 0},
      {"tag 0 in a group", std::string("\x0b\x00\x0c", 3), 100, Error::BadTag, 0},
      {"length past a group's end", "\x0b\x12\x05\x0c", 100, Error::Truncated, 0},
      {"groups as deep as the budget", nestedGroups(3) + "\x08\x01", 3, Error::None, 2},
      {"nested budget exhausted", nestedGroups(4), 3, Error::BadWireType, 0},
      {"no budget: no group", "\x08\x01" + nestedGroups(1), 0, Error::BadWireType, 1},
      {"the largest budget", nestedGroups(100), 100, Error::None, 1},
      {"past the largest budget", nestedGroups(101), 1000, Error::BadWireType, 0},
  };
  for (const auto& c : cases) {
    protowire::Reader r(bytesOf(c.in), c.depth);
    protowire::Field f;
    int n = 0;
    while (r.Next(f)) n++;
    EXPECT_EQ(r.err(), c.err) << c.name;
    EXPECT_EQ(n, c.fields) << c.name;
    EXPECT_FALSE(r.Next(f)) << c.name << ": a reader stays at its end or its fault";
    EXPECT_EQ(protowire::Check(bytesOf(c.in), c.depth), c.err) << c.name;
  }
}

// The fields' values, the position after each, and the varints of a packed field.
TEST(ProtoWire, FieldsPositionsAndPackedVarints) {
  const std::string in = "\x08\x96\x01\x12\x02hi\x1d\x01\x02\x03\x04\x23\x08\x01\x24\x29" +
                         std::string("\x01\x00\x00\x00\x00\x00\x00\x80", 8);
  protowire::Reader r(bytesOf(in));
  EXPECT_EQ(r.Pos(), 0u);
  EXPECT_EQ(r.Depth(), protowire::MAX_DEPTH);
  const struct {
    uint32_t number;
    uint8_t type;
    uint64_t value;
    std::string bytes;
    size_t pos;  // after the field
  } want[] = {
      {1, protowire::VARINT, 150, "", 3},
      {2, protowire::LEN, 0, "hi", 7},
      {3, protowire::FIXED32, 0x04030201, "", 12},
      {4, protowire::GROUP, 0, "\x08\x01", 16},
      {5, protowire::FIXED64, 0x8000000000000001, "", 25},
  };
  for (const auto& w : want) {
    protowire::Field f;
    ASSERT_TRUE(r.Next(f)) << w.number;
    EXPECT_EQ(f.number, w.number);
    EXPECT_EQ(f.type, w.type) << w.number;
    if (w.type == protowire::LEN || w.type == protowire::GROUP) {
      EXPECT_EQ(f.text(), w.bytes) << w.number;
    } else {
      EXPECT_EQ(f.value, w.value) << w.number;
    }
    EXPECT_EQ(r.Pos(), w.pos) << w.number;
  }
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(r.err(), protowire::Error::None);

  const std::string packed = "\x01\x96\x01\x80";
  protowire::Reader p(bytesOf(packed), 0);
  uint64_t v = 0;
  ASSERT_TRUE(p.Varint(v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(p.Varint(v));
  EXPECT_EQ(v, 150u);
  EXPECT_EQ(p.Pos(), 3u);
  EXPECT_FALSE(p.Varint(v));
  EXPECT_EQ(p.err(), protowire::Error::Truncated);
  EXPECT_EQ(protowire::ErrorText(p.err()), "unexpected EOF");
}

}  // namespace
}  // namespace flx::runtime
