#include "client/raw/relay.h"

#include <gtest/gtest.h>

#include "client/listen/local_addr.h"

namespace flx::client::raw {
namespace {

using Kind = FrameReader::Kind;

std::vector<uint8_t> frameOf(size_t payload, uint8_t fill = 0x41) {
  auto f = MakeRawPacket(0, std::vector<uint8_t>(payload, fill));
  return f.value();
}

Peer peer(const char* ip, uint16_t port) { return listen::PeerOfText(ip, port); }

TEST(RelayFrameTest, MakeRawPacketLayout) {
  std::vector<uint8_t> payload = {1, 2, 3};
  auto f = MakeRawPacket(0x1ff, payload);
  ASSERT_TRUE(f.ok());
  std::vector<uint8_t> want = {0x88, 0x89, 0x90, 0x91, 0x92, 0, 0, 0, 4, 0xff, 1, 2, 3};
  EXPECT_EQ(*f, want);
  EXPECT_EQ(HeaderLen, 9u);
  EXPECT_FALSE(MakeRawPacket(0, std::vector<uint8_t>(MAX_FRAME_LEN)).ok());
}

// Each case feeds datagrams in order and names the outcome of each.
TEST(RelayFrameTest, Reassembly) {
  const Peer a = peer("127.0.0.1", 1000), b = peer("127.0.0.1", 1001);
  std::vector<uint8_t> big = frameOf(3000);  // 3010 bytes, sent in three pieces
  auto piece = [&](size_t from, size_t to) {
    return std::vector<uint8_t>(big.begin() + from, big.begin() + to);
  };
  std::vector<uint8_t> magicCont = piece(1000, 2000);
  std::copy(HEADER.begin(), HEADER.end(), magicCont.begin());
  std::vector<uint8_t> tooBig = {0x88, 0x89, 0x90, 0x91, 0x92, 0x01, 0x00, 0x00, 0x01, 0};
  std::vector<uint8_t> zeroLen = {0x88, 0x89, 0x90, 0x91, 0x92, 0, 0, 0, 0, 7};
  std::vector<uint8_t> shortHdr = {0x88, 0x89, 0x90, 0x91, 0x92, 0, 0};
  std::vector<uint8_t> flow = {0, 9, 0, 1, 2, 3};

  struct step {
    std::vector<uint8_t> d;
    Peer from;
    Kind want;
    size_t payload = 0;
  };
  struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"whole frame in one datagram", {{frameOf(20), a, Kind::Frame, 20}}},
      {"split over three",
       {{piece(0, 1000), a, Kind::Pending},
        {piece(1000, 2000), a, Kind::Pending},
        {piece(2000, 3010), a, Kind::Frame, 3000}}},
      {"continuation that begins with the magic is frame data",
       {{piece(0, 1000), a, Kind::Pending},
        {magicCont, a, Kind::Pending},
        {piece(2000, 3010), a, Kind::Frame, 3000}}},
      {"other sender's flow is not swallowed",
       {{piece(0, 1000), a, Kind::Pending},
        {flow, b, Kind::Datagram},
        {frameOf(5), b, Kind::Frame, 5},
        {piece(0, 1000), b, Kind::Dropped},
        {piece(1000, 3010), a, Kind::Frame, 3000}}},
      {"too large", {{tooBig, a, Kind::Dropped}, {flow, a, Kind::Datagram}}},
      {"no type byte", {{zeroLen, a, Kind::Dropped}, {flow, a, Kind::Datagram}}},
      {"short header", {{shortHdr, a, Kind::Dropped}, {flow, a, Kind::Datagram}}},
      {"plain datagrams", {{flow, a, Kind::Datagram}, {{}, a, Kind::Datagram}}},
  };
  for (const auto& c : cases) {
    FrameReader r;
    runtime::TimePoint now{};
    for (size_t i = 0; i < c.steps.size(); i++) {
      const step& s = c.steps[i];
      auto o = r.Feed(s.d, s.from, now);
      EXPECT_EQ(o.kind, s.want) << c.name << " step " << i;
      if (s.want == Kind::Frame) {
        EXPECT_EQ(o.payload.size(), s.payload) << c.name << " step " << i;
      }
    }
  }
}

TEST(RelayFrameTest, OverrunningPieceIsKept) {
  FrameReader r;
  const Peer a = peer("127.0.0.1", 1);
  std::vector<uint8_t> f = frameOf(100, 0x55);
  std::vector<uint8_t> first(f.begin(), f.begin() + 50);
  std::vector<uint8_t> rest(f.begin() + 50, f.end());
  rest.push_back(0xEE);
  EXPECT_EQ(r.Feed(first, a, {}).kind, Kind::Pending);
  auto o = r.Feed(rest, a, {});
  ASSERT_EQ(o.kind, Kind::Frame);
  ASSERT_EQ(o.payload.size(), 101u);
  EXPECT_EQ(o.payload.back(), 0xEE);
  EXPECT_EQ(o.payload.front(), 0x55);
}

TEST(RelayFrameTest, StalledFrameIsGivenUp) {
  FrameReader r(FrameReader::Options{MAX_FRAME_LEN, std::chrono::seconds(2)});
  const Peer a = peer("127.0.0.1", 1);
  runtime::ManualClock clock;
  std::vector<uint8_t> f = frameOf(3000);
  std::vector<uint8_t> first(f.begin(), f.begin() + 1000);
  std::vector<uint8_t> flow = {0, 5, 0, 1};
  EXPECT_EQ(r.Feed(first, a, clock.Now()).kind, Kind::Pending);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(r.Expire(clock.Now()));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(r.Expire(clock.Now()));
  EXPECT_FALSE(r.Assembling());
  EXPECT_EQ(r.Buffered(), 0u);
  EXPECT_EQ(r.Feed(flow, a, clock.Now()).kind, Kind::Datagram);
}

TEST(RelayFrameTest, FrameSizeIsBounded) {
  FrameReader r(FrameReader::Options{1000, std::chrono::seconds(2)});
  const Peer a = peer("127.0.0.1", 1);
  std::vector<uint8_t> ok = frameOf(999);
  std::vector<uint8_t> over = frameOf(1000);
  EXPECT_EQ(r.Feed(ok, a, {}).kind, Kind::Frame);
  EXPECT_EQ(r.Feed(std::vector<uint8_t>(over.begin(), over.begin() + 100), a, {}).kind,
            Kind::Dropped);
  EXPECT_FALSE(r.Assembling());
}

TEST(PeerTest, TextAndLocality) {
  EXPECT_EQ(listen::PeerOfText("127.0.0.1", 5).String(), "127.0.0.1:5");
  EXPECT_EQ(listen::PeerOfText("::1", 5).String(), "[::1]:5");
  EXPECT_EQ(listen::PeerOfText("::ffff:127.0.0.2", 5).String(), "127.0.0.2:5");
  EXPECT_TRUE(listen::IsLocalAddress(listen::PeerOfText("127.0.0.9")));
  EXPECT_TRUE(listen::IsLocalAddress(listen::PeerOfText("::1")));
  EXPECT_FALSE(listen::IsLocalAddress(listen::PeerOfText("192.0.2.1")));  // TEST-NET-1
  EXPECT_FALSE(listen::IsLocalAddress(listen::PeerOfText("not an address")));
}

}  // namespace
}  // namespace flx::client::raw
