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

constexpr size_t PIECE = 1000;  // the piece size of these tests' frames

FrameReader reader(size_t maxFrame = MAX_FRAME_LEN) {
  return FrameReader(FrameReader::Options{maxFrame, std::chrono::seconds(2), PIECE});
}

// Each case feeds datagrams in order and names the outcome of each: its kind, the payload size
// of a frame, and how many held datagrams it gave back as flow.
TEST(RelayFrameTest, Reassembly) {
  const Peer a = peer("127.0.0.1", 1000), b = peer("127.0.0.1", 1001);
  std::vector<uint8_t> big = frameOf(2990);  // 3000 bytes: three pieces of 1000
  auto piece = [&](size_t from, size_t to) {
    return std::vector<uint8_t>(big.begin() + from, big.begin() + to);
  };
  std::vector<uint8_t> magicCont = piece(1000, 2000);
  std::copy(HEADER.begin(), HEADER.end(), magicCont.begin());
  std::vector<uint8_t> tooBig = {0x88, 0x89, 0x90, 0x91, 0x92, 0x01, 0x00, 0x00, 0x01, 0};
  std::vector<uint8_t> zeroLen = {0x88, 0x89, 0x90, 0x91, 0x92, 0, 0, 0, 0, 7};
  std::vector<uint8_t> shortHdr = {0x88, 0x89, 0x90, 0x91, 0x92, 0, 0};
  std::vector<uint8_t> flow = {0, 9, 0, 1, 2, 3};
  std::vector<uint8_t> flow600(600, 5);
  std::vector<uint8_t> overrun = piece(2000, 3000);
  overrun.push_back(0xEE);

  struct step {
    std::vector<uint8_t> d;
    Peer from;
    Kind want;
    size_t payload = 0;
    size_t released = 0;
    bool mayStart = true;
  };
  struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"whole frame in one datagram", {{frameOf(20), a, Kind::Frame, 20}}},
      {"split over three",
       {{piece(0, 1000), a, Kind::Pending},
        {piece(1000, 2000), a, Kind::Pending},
        {piece(2000, 3000), a, Kind::Frame, 2990}}},
      {"continuation that begins with the magic is frame data",
       {{piece(0, 1000), a, Kind::Pending},
        {magicCont, a, Kind::Pending},
        {piece(2000, 3000), a, Kind::Frame, 2990}}},
      {"a sender that may not relay sends flow", {{frameOf(20), a, Kind::Datagram, 0, 0, false}}},
      {"a forged start gives its datagram back at the first flow that follows",
       {{piece(0, 1000), a, Kind::Pending},
        {flow600, a, Kind::Datagram, 0, 1},
        {flow, a, Kind::Datagram}}},
      {"a piece of the wrong size gives the frame up and may start another",
       {{piece(0, 1000), a, Kind::Pending},
        {piece(1000, 2000), a, Kind::Pending},
        {frameOf(5), a, Kind::Frame, 5, 2}}},
      {"a last piece that runs past the frame does not continue it",
       {{piece(0, 1000), a, Kind::Pending},
        {piece(1000, 2000), a, Kind::Pending},
        {overrun, a, Kind::Datagram, 0, 2}}},
      {"other sender's flow is not swallowed",
       {{piece(0, 1000), a, Kind::Pending},
        {flow, b, Kind::Datagram},
        {frameOf(5), b, Kind::Frame, 5},
        {piece(0, 1000), b, Kind::Datagram},
        {piece(1000, 2000), a, Kind::Pending},
        {piece(2000, 3000), a, Kind::Frame, 2990}}},
      {"a first piece shorter than a piece is flow", {{piece(0, 999), a, Kind::Datagram}}},
      {"too large", {{tooBig, a, Kind::Datagram}, {flow, a, Kind::Datagram}}},
      {"no type byte", {{zeroLen, a, Kind::Datagram}, {flow, a, Kind::Datagram}}},
      {"short header", {{shortHdr, a, Kind::Datagram}, {flow, a, Kind::Datagram}}},
      {"plain datagrams", {{flow, a, Kind::Datagram}, {{}, a, Kind::Datagram}}},
  };
  for (const auto& c : cases) {
    FrameReader r = reader();
    runtime::TimePoint now{};
    for (size_t i = 0; i < c.steps.size(); i++) {
      const step& s = c.steps[i];
      auto o = r.Feed(s.d, s.from, now, s.mayStart);
      EXPECT_EQ(o.kind, s.want) << c.name << " step " << i;
      EXPECT_EQ(o.released.size(), s.released) << c.name << " step " << i;
      if (s.want == Kind::Frame) {
        EXPECT_EQ(o.payload.size(), s.payload) << c.name << " step " << i;
      }
    }
  }
}

TEST(RelayFrameTest, GivenUpDatagramsComeBackWhole) {
  FrameReader r = reader();
  const Peer a = peer("127.0.0.1", 1);
  std::vector<uint8_t> f = frameOf(4990, 0x55);
  std::vector<uint8_t> p0(f.begin(), f.begin() + 1000), p1(f.begin() + 1000, f.begin() + 2000);
  std::vector<uint8_t> flow(1400, 7);
  EXPECT_EQ(r.Feed(p0, a, {}, true).kind, Kind::Pending);
  EXPECT_EQ(r.Feed(p1, a, {}, true).kind, Kind::Pending);
  auto o = r.Feed(flow, a, {}, true);
  EXPECT_EQ(o.kind, Kind::Datagram);
  ASSERT_EQ(o.released.size(), 2u);
  EXPECT_EQ(o.released[0], p0);
  EXPECT_EQ(o.released[1], p1);
  EXPECT_FALSE(r.Assembling());
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(RelayFrameTest, StalledFrameIsGivenUp) {
  FrameReader r = reader();
  const Peer a = peer("127.0.0.1", 1);
  runtime::ManualClock clock;
  std::vector<uint8_t> f = frameOf(2990);
  std::vector<uint8_t> first(f.begin(), f.begin() + 1000);
  std::vector<uint8_t> flow = {0, 5, 0, 1};
  EXPECT_EQ(r.Feed(first, a, clock.Now(), true).kind, Kind::Pending);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(r.Expire(clock.Now()).empty());
  clock.Advance(std::chrono::seconds(2));
  auto held = r.Expire(clock.Now());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], first);
  EXPECT_FALSE(r.Assembling());
  EXPECT_EQ(r.Buffered(), 0u);
  EXPECT_EQ(r.Feed(flow, a, clock.Now(), true).kind, Kind::Datagram);
}

TEST(RelayFrameTest, FrameSizeIsBounded) {
  FrameReader r = reader(5000);
  const Peer a = peer("127.0.0.1", 1);
  std::vector<uint8_t> ok = frameOf(4999);
  std::vector<uint8_t> over = frameOf(5000);
  EXPECT_EQ(r.Feed(ok, a, {}, true).kind, Kind::Frame);
  EXPECT_EQ(r.Feed(std::vector<uint8_t>(over.begin(), over.begin() + 1000), a, {}, true).kind,
            Kind::Datagram);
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
