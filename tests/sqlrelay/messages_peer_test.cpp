// The relay's records against Go's own encoder and decoder: requests and replies of every kind
// that we encode, Go decodes field for field, and the reverse.
#include <gtest/gtest.h>

#include "gob/peer_run.h"
#include "samples.h"
#include "sqlrelay/messages.h"

namespace flx::sqlrelay {
namespace {

template <class T>
std::string encodeAll(const std::vector<T>& vs) {
  gob::Encoder e;
  std::string out;
  for (const T& v : vs) EXPECT_TRUE(e.Encode(v, &out).ok());
  return out;
}

template <class T>
void expectDecodes(const std::string& stream, const std::vector<T>& want) {
  gob::MemorySource src(stream);
  gob::Decoder d(src, ReplyLimits());
  for (size_t i = 0; i < want.size(); ++i) {
    T got;
    auto err = d.Decode(&got);
    ASSERT_TRUE(err.ok()) << "value " << i << ": " << err.message();
    EXPECT_TRUE(got == want[i]) << "value " << i << ": " << gob::Sprint(got, gob::Print::Syntax);
  }
  T extra;
  EXPECT_EQ(d.Decode(&extra).message(), "EOF");
}

class RelayRecordsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::GobPeerBuilt()) {
      GTEST_SKIP() << "the Go peer is not built: install golang-go (scripts/install-deps) and "
                      "configure again";
    }
    RegisterRecordTypes();
  }
};

TEST_F(RelayRecordsPeer, RequestsBothWays) {
  std::string out;
  EXPECT_TRUE(
      testsupport::RunGobPeer("check", "request", encodeAll(testdata::RequestSamples()), &out))
      << out;
  ASSERT_TRUE(testsupport::RunGobPeer("sample", "request", "", &out));
  expectDecodes(out, testdata::RequestSamples());
}

TEST_F(RelayRecordsPeer, RepliesBothWays) {
  std::string out;
  EXPECT_TRUE(
      testsupport::RunGobPeer("check", "response", encodeAll(testdata::ResponseSamples()), &out))
      << out;
  ASSERT_TRUE(testsupport::RunGobPeer("sample", "response", "", &out));
  expectDecodes(out, testdata::ResponseSamples());
}

TEST_F(RelayRecordsPeer, EachReplyOnAFreshStream) {
  // The relay sends one reply per connection, so each carries all its descriptions; the peer
  // reads each one alone.
  for (const auto& r : testdata::ResponseSamples()) {
    gob::Encoder e;
    std::string one;
    ASSERT_TRUE(e.Encode(r, &one).ok());
    RemoteSQLResponse back;
    gob::MemorySource src(one);
    gob::Decoder d(src, ReplyLimits());
    ASSERT_TRUE(d.Decode(&back).ok());
    EXPECT_TRUE(back == r) << gob::Sprint(r, gob::Print::Syntax);
  }
}

}  // namespace
}  // namespace flx::sqlrelay
