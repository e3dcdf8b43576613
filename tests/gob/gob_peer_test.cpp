// The stream encoding against Go's own encoder and decoder, on the records of the throughput
// test: what we encode, Go decodes field for field, and what Go encodes, we decode.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gob/gob.h"
#include "gob/peer_run.h"

namespace flx::gob {
namespace {

// The throughput test's records, as the peer declares them.
struct options {
  int64_t ReportInterval = 0;  // nanoseconds
  int64_t ReadSize = 0, WriteSize = 0;
  bool PassiveServer = false;
  double MaxSpeed = 0;
  std::map<std::string, std::string> Table;
  friend bool operator==(const options&, const options&) = default;
};
struct ack {
  std::string Magic;
  std::map<std::string, std::string> Table;
  friend bool operator==(const ack&, const ack&) = default;
};

}  // namespace

// clang-format off
template <> struct Codec<options> : StructCodec<options> {
  static constexpr std::string_view Name = "options", Qualified = "main.options";
  static constexpr auto Fields = std::make_tuple(
      Field("ReportInterval", &options::ReportInterval), Field("ReadSize", &options::ReadSize),
      Field("WriteSize", &options::WriteSize), Field("PassiveServer", &options::PassiveServer),
      Field("MaxSpeed", &options::MaxSpeed), Field("Table", &options::Table));
};
template <> struct Codec<ack> : StructCodec<ack> {
  static constexpr std::string_view Name = "ack", Qualified = "main.ack";
  static constexpr auto Fields = std::make_tuple(Field("Magic", &ack::Magic), Field("Table", &ack::Table));
};
// clang-format on

namespace {

// The peer's samples.
const std::vector<options> OPTIONS = {
    {1000000000, 50000, 50000, false, 0, {}},
    {250000000, -1, int64_t{1} << 40, true, 1.5e6, {{"k", "v"}, {"", "empty"}}},
};
const std::vector<ack> ACKS = {{"goben-ack", {}}, {"GOBEN-ACK", {{"a", "b"}}}};

template <class T>
std::string encodeAll(const std::vector<T>& vs) {
  Encoder e;
  std::string out;
  for (const T& v : vs) EXPECT_TRUE(e.Encode(v, &out).ok());
  return out;
}

template <class T>
void expectDecodes(const std::string& stream, const std::vector<T>& want) {
  MemorySource src(stream);
  Decoder d(src);
  for (size_t i = 0; i < want.size(); ++i) {
    T got;
    auto err = d.Decode(&got);
    ASSERT_TRUE(err.ok()) << "value " << i << ": " << err.message();
    EXPECT_TRUE(got == want[i]) << "value " << i << ": " << Sprint(got, Print::Syntax);
  }
  T extra;
  EXPECT_EQ(d.Decode(&extra).message(), "EOF");
}

class GobPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::GobPeerBuilt()) {
      GTEST_SKIP() << "the Go peer is not built: install golang-go (scripts/install-deps) and "
                      "configure again";
    }
  }
};

TEST_F(GobPeer, ThroughputRecordsBothWays) {
  std::string out;
  EXPECT_TRUE(testsupport::RunGobPeer("check", "options", encodeAll(OPTIONS), &out)) << out;
  EXPECT_TRUE(testsupport::RunGobPeer("check", "ack", encodeAll(ACKS), &out)) << out;
  ASSERT_TRUE(testsupport::RunGobPeer("sample", "options", "", &out));
  expectDecodes(out, OPTIONS);
  ASSERT_TRUE(testsupport::RunGobPeer("sample", "ack", "", &out));
  expectDecodes(out, ACKS);
}

TEST_F(GobPeer, OptionsAtDefaultsCarryOnlyTheSetFields) {
  // A fresh encoder per message, as the throughput test sends them: the description names
  // all six fields, the value carries only the three that are set.
  Encoder e;
  std::string one;
  ASSERT_TRUE(e.Encode(OPTIONS[0], &one).ok());
  // The value message: id 65, then deltas of 1 to ReportInterval (1e9), ReadSize and WriteSize
  // (50000 each), and the end; PassiveServer, MaxSpeed and Table are not sent.
  std::string tail;
  for (unsigned char c : one.substr(one.size() - 20)) tail += runtime::Sprintf("%02x ", c);
  EXPECT_EQ(tail, "13 ff 82 01 fc 77 35 94 00 01 fd 01 86 a0 01 fd 01 86 a0 00 ");
  options back;
  MemorySource src(one);
  Decoder d(src);
  ASSERT_TRUE(d.Decode(&back).ok());
  EXPECT_TRUE(back == OPTIONS[0]);
  std::string out;
  EXPECT_FALSE(testsupport::RunGobPeer("check", "options", one, &out));  // one of two values
  EXPECT_NE(out.find("value 1: decode: EOF"), std::string::npos) << out;
}

TEST_F(GobPeer, MismatchIsReported) {
  // The peer notices a value that differs in one field.
  auto acks = ACKS;
  acks[1].Magic = "goben-ack";
  std::string out;
  EXPECT_FALSE(testsupport::RunGobPeer("check", "ack", encodeAll(acks), &out));
  EXPECT_NE(out.find("value 1 differs"), std::string::npos) << out;
}

}  // namespace
}  // namespace flx::gob
