// The stream encoding on its own: scalar and record encodings against the bytes the format
// documents and a stream captured from the reference encoder, round trips of every kind of
// field, matching by name, and refusal of malformed, mismatched and oversized input.
#include "gob/gob.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace flx::gob {
namespace {

struct Point {
  int64_t X = 0, Y = 0;
};
struct Inner {
  std::string A;
  uint32_t B = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
using Any = std::variant<std::monostate, Inner, std::string>;
struct Rich {
  bool Flag = false;
  int8_t I8 = 0;
  int64_t I64 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  double F = 0;
  float F32 = 0;
  std::string S;
  Time T;
  std::vector<std::string> L;
  std::vector<Inner> LI;
  std::map<std::string, int32_t> M;
  std::optional<Inner> P;
  std::optional<Time> PT;
  Inner N;
  Any X;
  std::string Secret;
  friend bool operator==(const Rich&, const Rich&) = default;
};
// What a receiver that knows only some of the fields, in another order, sees.
struct Partial {
  Any X;
  std::string S;
  int64_t Extra = 0;
};
// A receiver whose field S has another type.
struct WrongS {
  int64_t S = 0;
};
// The record of the captured stream.
struct Outer {
  std::string Name;
  Any X;
  int64_t N = 0;
};

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += runtime::Sprintf("%02x ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

// clang-format off
template <> struct Codec<Point> : StructCodec<Point> {
  static constexpr std::string_view Name = "Point", Qualified = "main.Point";
  static constexpr auto Fields = std::make_tuple(Field("X", &Point::X), Field("Y", &Point::Y));
};
template <> struct Codec<Inner> : StructCodec<Inner> {
  static constexpr std::string_view Name = "Inner", Qualified = "main.Inner", Registered = "main.Inner";
  static constexpr auto Fields = std::make_tuple(Field("A", &Inner::A), Field("B", &Inner::B));
};
template <> struct Codec<Rich> : StructCodec<Rich> {
  using T = Rich;
  static constexpr std::string_view Name = "Rich", Qualified = "main.Rich";
  static constexpr auto Fields = std::make_tuple(
      Field("Flag", &T::Flag), Field("I8", &T::I8), Field("I64", &T::I64), Field("U16", &T::U16),
      Field("U64", &T::U64), Field("F", &T::F), Field("F32", &T::F32), Field("S", &T::S),
      Field("T", &T::T), Field("L", &T::L), Field("LI", &T::LI), Field("M", &T::M),
      Field("P", &T::P), Field("PT", &T::PT), Field("N", &T::N), Field("X", &T::X),
      SecretField("Secret", &T::Secret));
};
template <> struct Codec<Partial> : StructCodec<Partial> {
  static constexpr std::string_view Name = "Partial", Qualified = "main.Partial";
  static constexpr auto Fields = std::make_tuple(Field("Extra", &Partial::Extra), Field("X", &Partial::X),
                                                 Field("S", &Partial::S));
};
template <> struct Codec<WrongS> : StructCodec<WrongS> {
  static constexpr std::string_view Name = "WrongS", Qualified = "main.WrongS";
  static constexpr auto Fields = std::make_tuple(Field("S", &WrongS::S));
};
template <> struct Codec<Outer> : StructCodec<Outer> {
  static constexpr std::string_view Name = "Outer", Qualified = "main.Outer";
  static constexpr auto Fields = std::make_tuple(Field("Name", &Outer::Name), Field("X", &Outer::X),
                                                 Field("N", &Outer::N));
};
// clang-format on

namespace {

Rich fullRich() {
  Rich r;
  r.Flag = true;
  r.I8 = -128;
  r.I64 = INT64_MIN;
  r.U16 = 65535;
  r.U64 = UINT64_MAX;
  r.F = -1.25e300;
  r.F32 = 3.5f;
  r.S = std::string("a\0b\xff", 4);
  r.T = Time::FromUnix(1700000000, 999);
  r.L = {"", "x"};
  r.LI = {{}, {"y", 7}};
  r.M = {{"k", -1}, {"", 0}};
  r.P = Inner{"p", 1};
  r.PT = Time::FromUnix(-1, 5);
  r.N = {"n", 2};
  r.X = Inner{"x", 3};
  r.Secret = "hidden";
  return r;
}

template <class T>
std::string encode(const T& v) {
  Encoder e;
  std::string out;
  EXPECT_TRUE(e.Encode(v, &out).ok());
  return out;
}

template <class T>
runtime::Error decode(std::string_view bytes, T* out, Limits lim = {}) {
  MemorySource src(bytes);
  Decoder d(src, lim);
  return d.Decode(out);
}

// A captured stream of the reference encoder: Outer{Name: "n", X: Inner{A: "a", B: 5}, N: 7}.
// The concrete type's description ends the first message and the value goes on in a second.
constexpr std::string_view CAPTURED =
    "28 ff 81 03 01 01 05 4f 75 74 65 72 01 ff 82 00 01 03 01 04 4e 61 6d 65 01 0c 00 01 01 58 "
    "01 10 00 01 01 4e 01 04 00 00 00 30 ff 82 01 01 6e 01 0a 6d 61 69 6e 2e 49 6e 6e 65 72 ff "
    "83 03 01 01 05 49 6e 6e 65 72 01 ff 84 00 01 02 01 01 41 01 0c 00 01 01 42 01 06 00 00 00 "
    "0c ff 84 06 01 01 61 01 05 00 01 0e 00";

TEST(GobWire, ScalarEncodings) {
  struct Case {
    const char* what;
    std::string got, want;
  };
  auto u = [](uint64_t v) {
    std::string s;
    PutUint(s, v);
    return hex(s);
  };
  auto i = [](int64_t v) {
    std::string s;
    PutInt(s, v);
    return hex(s);
  };
  auto f = [](double v) {
    std::string s;
    PutFloat(s, v);
    return hex(s);
  };
  const Case cases[] = {
      {"uint 0", u(0), "00"},
      {"uint 7", u(7), "07"},
      {"uint 127", u(127), "7f"},
      {"uint 128", u(128), "ff 80"},
      {"uint 256", u(256), "fe 01 00"},
      {"uint max", u(UINT64_MAX), "f8 ff ff ff ff ff ff ff ff"},
      {"int -129", i(-129), "fe 01 01"},
      {"int 3", i(3), "06"},
      {"int -1", i(-1), "01"},
      {"int min", i(INT64_MIN), "f8 ff ff ff ff ff ff ff ff"},
      {"float 17", f(17.0), "fe 31 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(GobWire, DocumentedPointStream) {
  std::string out = encode(Point{22, 33});
  EXPECT_EQ(hex(out),
            "1f ff 81 03 01 01 05 50 6f 69 6e 74 01 ff 82 00 01 02 01 01 58 01 04 00 01 01 59 01 "
            "04 00 00 00 07 ff 82 01 2c 01 42 00");
  Point p;
  ASSERT_TRUE(decode(out, &p).ok());
  EXPECT_EQ(p.X, 22);
  EXPECT_EQ(p.Y, 33);
}

TEST(GobRoundTrip, EveryKindOfField) {
  for (const Rich& in : {fullRich(), Rich{}}) {
    Rich out;
    auto err = decode(encode(in), &out);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(out == in) << Sprint(out, Print::Plus);
  }
}

TEST(GobRoundTrip, DescriptionsOnlyBeforeFirstValue) {
  Encoder e;
  std::string first, second;
  ASSERT_TRUE(e.Encode(fullRich(), &first).ok());
  ASSERT_TRUE(e.Encode(fullRich(), &second).ok());
  EXPECT_LT(second.size(), first.size());

  const std::string both = first + second;
  MemorySource src(both);
  Decoder d(src);
  for (int k = 0; k < 2; ++k) {
    Rich r;
    auto err = d.Decode(&r);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(r == fullRich());
  }
  Rich r;
  EXPECT_EQ(d.Decode(&r).message(), "EOF");
}

TEST(GobRoundTrip, ZeroFieldsAreNotSent) {
  // The value message (the last one): id 65, delta 15 to the nested struct N (always sent),
  // N's terminator, the terminator.
  std::string out = encode(Rich{});
  EXPECT_EQ(hex(std::string_view(out).substr(out.size() - 6)), "05 ff 82 0f 00 00");
}

TEST(GobDecode, CapturedStreamWithDescriptionInsideValue) {
  Outer o;
  auto err = decode(unhex(CAPTURED), &o);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(o.Name, "n");
  EXPECT_EQ(o.N, 7);
  ASSERT_TRUE(std::holds_alternative<Inner>(o.X));
  EXPECT_EQ(std::get<Inner>(o.X), (Inner{"a", 5}));
}

TEST(GobDecode, FieldsMatchedByNameOthersSkipped) {
  Partial p;
  p.Extra = 99;
  auto err = decode(encode(fullRich()), &p);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(p.S, fullRich().S);
  EXPECT_EQ(std::get<Inner>(p.X), (Inner{"x", 3}));
  EXPECT_EQ(p.Extra, 0);  // not sent: reset, not kept
}

TEST(GobDecode, RefusesWhatDoesNotFit) {
  Rich withString;
  withString.S = "text";
  Outer unregistered;
  unregistered.X = std::string("s");
  std::string unregisteredBytes = encode(unregistered);
  // The interface's concrete name "string" becomes "strinG", which nobody registered.
  unregisteredBytes[unregisteredBytes.find("string") + 5] = 'G';

  struct Case {
    const char* what;
    runtime::Error err;
    std::string want;
  };
  WrongS w;
  Point pt;
  Outer o;
  const Case cases[] = {
      {"text into an integer", decode(encode(withString), &w), "wrong type"},
      {"no field in common", decode(encode(Inner{"a", 1}), &pt), "no fields matched"},
      {"unregistered interface name", decode(unregisteredBytes, &o), "name not registered"},
      {"empty stream", decode("", &pt), "EOF"},
      {"message longer than its input", decode(unhex("10 ff 82 01"), &pt), "unexpected EOF"},
      {"value before its description", decode(unhex("03 ff 82 00"), &pt), "unknown type id"},
      {"reserved id defined", decode(unhex("03 7f 03 00"), &pt), "duplicate type"},
      // A description under the id -2^63, whose negation is no 64-bit id.
      {"lowest id defined", decode(unhex("09 f8 ff ff ff ff ff ff ff ff"), &pt), "bad type id"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.err.message().find(c.want), std::string::npos) << c.what << ": " << c.err.message();
  }
}

TEST(GobDecode, LimitsHoldAgainstHostileCounts) {
  Point pt;
  Limits small;
  small.maxMessage = 64;
  small.maxDecoded = 100;

  // A struct R (65) with fields Y (int) and D, a slice type (66) whose element is itself;
  // the value nests D a hundred levels deep. Point takes Y and skips D.
  std::string deep;
  AppendMessage(deep, unhex("ff 81 03 01 01 01 52 01 ff 82 00 01 02 01 01 59 01 04 00 01 01 44 "
                            "01 ff 84 00 00 00"));
  AppendMessage(deep, unhex("ff 83 02 01 01 02 5b 5d 01 ff 84 00 01 ff 84 00 00"));
  std::string val = unhex("ff 82 01 02 01");
  val += std::string(100, '\x01') + std::string(2, '\0');
  AppendMessage(deep, val);
  Point shallowPt;
  std::string shallow;
  AppendMessage(shallow, unhex("ff 81 03 01 01 01 52 01 ff 82 00 01 02 01 01 59 01 04 00 01 01 "
                               "44 01 ff 84 00 00 00"));
  AppendMessage(shallow, unhex("ff 83 02 01 01 02 5b 5d 01 ff 84 00 01 ff 84 00 00"));
  AppendMessage(shallow, unhex("ff 82 01 02 01 01 01 00 00"));
  ASSERT_TRUE(decode(shallow, &shallowPt).ok());
  EXPECT_EQ(shallowPt.Y, 1);

  Rich r;
  r.S.assign(200, 'x');
  std::string bigString = encode(r);
  // A slice count far beyond the bytes that follow: the descriptions of Rich{}, then a value
  // whose field L (delta 10) claims 2^31 - 1 elements.
  std::string hugeCount = encode(Rich{});
  hugeCount.resize(hugeCount.size() - 6);
  AppendMessage(hugeCount, unhex("ff 82 0a fc 7f ff ff ff 00"));

  struct Case {
    const char* what;
    runtime::Error err;
    std::string want;
  };
  Rich rr;
  const Case cases[] = {
      {"message over the limit", decode(unhex("fe 10 00"), &pt, small), "exceeds the limit"},
      {"count byte out of range", decode(unhex("89 00"), &pt), "out of range"},
      {"nesting", decode(deep, &pt), "nested too deeply"},
      {"decoded bytes over the limit", decode(bigString, &rr, small), "exceeds the limit"},
      {"count beyond the input", decode(hugeCount, &rr), "exceeds input size"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.err.message().find(c.want), std::string::npos) << c.what << ": " << c.err.message();
  }
}

TEST(GobDecode, EveryTruncationAndCorruptionFailsCleanly) {
  for (const std::string& good : {encode(fullRich()), unhex(CAPTURED)}) {
    for (size_t n = 0; n < good.size(); ++n) {
      Rich r;
      EXPECT_FALSE(decode(good.substr(0, n), &r).ok()) << "prefix " << n;
    }
    for (size_t k = 0; k < good.size(); ++k) {
      for (unsigned char x : {0x00, 0x01, 0x7f, 0x80, 0xf8, 0xff}) {
        std::string bad = good;
        bad[k] = static_cast<char>(x);
        Rich r;
        decode(bad, &r).Ignore();  // any answer, as long as nothing is read out of bounds
        Outer o;
        decode(bad, &o).Ignore();  // the same
      }
    }
  }
}

TEST(GobPrint, GoVerbsAndSecrets) {
  Rich r;
  r.S = "q\"";
  r.U16 = 255;
  r.L = {"a", "b"};
  r.X = Inner{"x", 3};
  r.Secret = "hidden";
  std::string syn = Sprint(r, Print::Syntax);
  EXPECT_NE(syn.find("main.Rich{Flag:false, I8:0, I64:0, U16:0xff, U64:0x0, F:0, F32:0, "
                     "S:\"q\\\"\", T:time.Date(1, time.January, 1, 0, 0, 0, 0, time.UTC), "
                     "L:[]string{\"a\", \"b\"}, LI:[]main.Inner(nil), M:map[string]int32(nil), "
                     "P:(*main.Inner)(nil)"),
            std::string::npos)
      << syn;
  EXPECT_NE(syn.find("X:main.Inner{A:\"x\", B:0x3}}"), std::string::npos) << syn;
  EXPECT_EQ(syn.find("hidden"), std::string::npos);
  EXPECT_EQ(Sprint(Inner{"x", 3}, Print::Plus), "{A:x B:3}");
  EXPECT_EQ(Sprint(Inner{"x", 3}), "{x 3}");
}

TEST(GobTime, TextAndBinaryForms) {
  Time t = Time::FromUnix(1700000000, 120000000);
  EXPECT_EQ(t.String(), "2023-11-14 22:13:20.12 +0000 UTC");
  EXPECT_EQ(Time{}.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Time::FromUnix(-1).String(), "1969-12-31 23:59:59 +0000 UTC");
  auto back = Time::UnmarshalBinary(t.MarshalBinary());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
  EXPECT_EQ(Time::FromTimePoint(t.ToTimePoint()), t);
  EXPECT_FALSE(Time::UnmarshalBinary(t.MarshalBinary().substr(1)).ok());
  std::string v3 = t.MarshalBinary();
  v3[0] = 3;
  EXPECT_FALSE(Time::UnmarshalBinary(v3).ok());
}

}  // namespace
}  // namespace flx::gob
