#include "client/listen/udp_listen.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include "control/control.h"
#include "runtime/reuse.h"
#include "test_util.h"

namespace flx::client::listen {
namespace {

using testutil::Bytes;
using testutil::Marker;
using testutil::Next;
using testutil::UdpSender;

// Sends the marker and collects everything the listener hands `raw` before it.
std::vector<Packet> DrainToMarker(RawQueue& raw, UdpSender& s) {
  s.Send(Marker());
  std::vector<Packet> got;
  for (int i = 0; i < 100; i++) {
    auto p = Next(raw);
    if (!p || *p == Marker()) break;
    got.push_back(std::move(*p));
  }
  return got;
}

// A listener on a free loopback port feeding `raw`, with a private metric registry. Senders on
// 127.0.0.2 count as another host.
class UdpListenTest : public ::testing::Test {
 protected:
  void start(bool withDialout, DialoutQueue* dialout = nullptr) {
    UdpListenOptions o;
    o.clientId = "1:dev:2";
    o.registry = &registry_;
    o.isLocal = [](const raw::Peer& p) { return p.String().rfind("127.0.0.1:", 0) == 0; };
    o.pullOverdue = pullOverdue_;
    if (withDialout && !dialout) dialout = &dialout_;
    auto l = UdpListen::NewUdpListen("127.0.0.1", 0, dialout, log_, o);
    ASSERT_TRUE(l.ok()) << l.error().message();
    l_ = std::move(*l);
    l_->Start(&raw_);
  }
  std::vector<Packet> drain(UdpSender& s) { return DrainToMarker(raw_, s); }
  // Fifteen datagrams 100 ms apart (each after a discarded-flows message of the proxy's
  // limiter with `paced`), each read before the next is sent.
  void expectReadAsItComes(bool paced) {
    UdpSender s(l_->Port());
    for (int i = 0; i < 15; i++) {
      if (paced) s.Send(control::DiscardedFlowMsg(0, 10, 0));
      s.Send(Bytes(10, uint8_t(i)));
      std::optional<Packet> p;
      for (int k = 0; k < 3 && (!p || p->size() != 10); k++) p = Next(raw_);
      ASSERT_TRUE(p.has_value()) << i;
      EXPECT_EQ(*p, Bytes(10, uint8_t(i)));
      EXPECT_FALSE(l_->Lazy());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  int64_t meter(const std::string& name) {
    auto m = registry_.FindMeter("client_" + name + ".1.dev.2");
    return m ? m->Count() : 0;
  }

  runtime::Logger log_{runtime::Level::Off};
  metrics::Registry registry_;
  RawQueue raw_{RAW_QUEUE_LEN};
  DialoutQueue dialout_{DIALOUT_QUEUE_LEN};
  std::unique_ptr<UdpListen> l_;
  runtime::Duration pullOverdue_ = std::chrono::seconds(10);
};

TEST_F(UdpListenTest, DatagramSizes) {
  start(false);
  UdpSender s(l_->Port());
  s.Send(Bytes(4096, 1));
  s.Send(Bytes(4097, 2));
  s.Send({});
  s.Send(Bytes(10, 3));
  auto got = drain(s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Bytes(4096, 1));
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(got[2], Bytes(10, 3));
  EXPECT_EQ(meter("UdpTruncatedDrops"), 1);
}

TEST_F(UdpListenTest, HandedBackListsCarryExactlyTheNextDatagrams) {
  // The lists the reader gives back are filled again: each holds only its new datagram, longer
  // or shorter than what it held before.
  start(false);
  UdpSender s(l_->Port());
  s.Send(Bytes(4096, 1));
  s.Send(Bytes(10, 2));
  s.Send(Bytes(700, 3));
  auto got = drain(s);
  ASSERT_EQ(got.size(), 3u);
  for (int round = 0; round < 2; round++) {
    raw_.GiveBack(got);
    EXPECT_TRUE(got.empty());
    s.Send(Bytes(5, 4));
    s.Send({});
    s.Send(Bytes(4000, 5));
    s.Send(Bytes(1, 6));
    got = drain(s);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], Bytes(5, 4));
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[2], Bytes(4000, 5));
    EXPECT_EQ(got[3], Bytes(1, 6));
  }
}

// A frame cut as the proxy cuts it: pieces of 4096 bytes, the last one shorter.
std::vector<Packet> pieces(const std::vector<uint8_t>& frame) {
  std::vector<Packet> out;
  for (size_t at = 0; at < frame.size(); at += MAX_DATAGRAM) {
    size_t end = std::min(frame.size(), at + MAX_DATAGRAM);
    out.emplace_back(frame.begin() + static_cast<ptrdiff_t>(at),
                     frame.begin() + static_cast<ptrdiff_t>(end));
  }
  return out;
}

// Bytes that differ at every offset and from datagram to datagram: a byte out of place, or one
// left from another datagram, shows.
Packet Pattern(size_t n, uint8_t seed) {
  Packet p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return p;
}

// Lists of `bytes` capacity handed back to `raw`, as the reader hands them back; their storage.
std::set<const uint8_t*> handBack(RawQueue& raw, size_t count, size_t bytes) {
  std::vector<Packet> lists(count);
  std::set<const uint8_t*> storage;
  for (Packet& p : lists) {
    p.reserve(bytes);
    storage.insert(p.data());
  }
  raw.GiveBack(lists);
  return storage;
}

// Datagrams that wait in the socket when the listener starts arrive in its first read, one
// batch: each is received into a list the reader handed back as far as the list reaches (the
// rest follows it in the same list), or into the listener's own room when no list is left.
// Whatever the lists held before and however long they are, each delivered datagram is exactly
// what was sent, a truncated one among them is dropped and counted without disturbing its
// neighbours, and a datagram that fits a list handed back is delivered in that list (no copy).
TEST(UdpListenBatch, EachDatagramOfABatchExactlyWhateverListItLandsIn) {
  struct Case {
    const char* name;
    size_t lists, listBytes;  // handed back before the start
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"no list handed back yet", 0, 0, {10, 4097, 4096, 0, 1}},
      {"lists shorter than the datagrams", 8, 16, {3, 4097, 4096, 16, 17, 0, 5000, 2000}},
      {"lists as long as a datagram may be", 8, MAX_DATAGRAM, {4096, 4097, 1, 2000, 0, 9000}},
      {"fewer lists than datagrams", 2, 100, {50, 150, 4097, 99, 4000, 7, 4096}},
  };
  runtime::Logger log{runtime::Level::Off};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Registry reg;
    RawQueue raw(RAW_QUEUE_LEN);
    // The lists are filled with other bytes first: what they held must not show through.
    std::vector<Packet> stale(c.lists, Pattern(c.listBytes, 99));
    for (Packet& p : stale) p.shrink_to_fit();
    std::set<const uint8_t*> storage;
    for (const Packet& p : stale) storage.insert(p.data());
    raw.GiveBack(stale);
    UdpListenOptions o;
    o.clientId = "1:dev:2";
    o.registry = &reg;
    auto l = UdpListen::NewUdpListen("127.0.0.1", 0, nullptr, log, o);
    ASSERT_TRUE(l.ok());
    UdpSender s((*l)->Port());
    std::vector<Packet> want;
    size_t truncated = 0;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      Packet d = Pattern(c.sizes[i], static_cast<uint8_t>(i));
      ASSERT_TRUE(s.Send(d));
      if (d.size() > MAX_DATAGRAM) {
        truncated++;
      } else {
        want.push_back(std::move(d));
      }
    }
    (*l)->Start(&raw);
    const std::vector<Packet> got = DrainToMarker(raw, s);
    EXPECT_EQ(got, want);
    auto m = reg.FindMeter("client_UdpTruncatedDrops.1.dev.2");
    EXPECT_EQ(m ? m->Count() : 0, int64_t(truncated));
    if (c.listBytes == MAX_DATAGRAM && c.lists >= c.sizes.size()) {
      for (const Packet& p : got) EXPECT_TRUE(storage.count(p.data())) << p.size() << " bytes";
    }
    (*l)->Stop();
  }
}

// A datagram dropped at a full raw queue leaves its list to the listener, which receives a later
// datagram into it: the list then holds only that datagram, none of the longer one's bytes.
TEST(UdpListenBatch, ListReusedAfterARawQueueDropHoldsOnlyTheNewDatagram) {
  runtime::Logger log{runtime::Level::Off};
  metrics::Registry reg;
  RawQueue small(2);
  UdpListenOptions o;
  o.clientId = "1:full:2";
  o.registry = &reg;
  auto l = UdpListen::NewUdpListen("127.0.0.1", 0, nullptr, log, o);
  ASSERT_TRUE(l.ok());
  (*l)->Start(&small);
  UdpSender s((*l)->Port());
  auto dropped = [&] {
    auto m = reg.FindMeter("client_RawQueueDrops.1.full.2");
    return m ? m->Count() : 0;
  };
  s.Send(Pattern(100, 1));
  s.Send(Pattern(100, 2));
  s.Send(Pattern(4000, 3));  // no room: dropped
  for (int i = 0; i < 200 && dropped() < 1; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(dropped(), 1);
  EXPECT_EQ(Next(small), Pattern(100, 1));
  EXPECT_EQ(Next(small), Pattern(100, 2));
  s.Send(Pattern(10, 4));
  auto p = Next(small);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, Pattern(10, 4));
  // Nothing was handed back, so this is the dropped datagram's list (kept, not freed).
  EXPECT_GE(p->capacity(), 4000u);
  (*l)->Stop();
}

// Relay frames whose pieces land in lists shorter than a piece, as long as one, or in the
// listener's own room are assembled from every byte of each piece, in order.
TEST(UdpListenBatch, RelayFramePiecesWhateverListTheyLandIn) {
  runtime::Logger log{runtime::Level::Off};
  for (size_t listBytes : {size_t{0}, size_t{100}, MAX_DATAGRAM}) {
    SCOPED_TRACE(listBytes);
    metrics::Registry reg;
    RawQueue raw(RAW_QUEUE_LEN);
    DialoutQueue dialout(DIALOUT_QUEUE_LEN);
    if (listBytes > 0) (void)handBack(raw, 8, listBytes);
    UdpListenOptions o;
    o.registry = &reg;
    o.isLocal = [](const raw::Peer& p) { return p.String().rfind("127.0.0.1:", 0) == 0; };
    auto l = UdpListen::NewUdpListen("127.0.0.1", 0, &dialout, log, o);
    ASSERT_TRUE(l.ok());
    UdpSender s((*l)->Port());
    const Packet payload = Pattern(10000, 5);
    for (const Packet& p : pieces(raw::MakeRawPacket(0, payload).value())) s.Send(p);
    s.Send(Pattern(30, 6));
    s.Send(raw::MakeRawPacket(0, Pattern(20, 7)).value());
    (*l)->Start(&raw);
    const std::vector<Packet> got = DrainToMarker(raw, s);
    EXPECT_EQ(got, std::vector<Packet>{Pattern(30, 6)});
    auto f1 = dialout.TryPop();
    auto f2 = dialout.TryPop();
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(*f1, payload);
    EXPECT_EQ(*f2, Pattern(20, 7));
    (*l)->Stop();
  }
}

// The listener takes from the reader's spare lists only what its reads need (its batch, and
// as many again to copy into): the rest stay with the raw queue for the next reads.
TEST(UdpListenBatch, TakesOnlyTheSpareListsItsReadsNeed) {
  runtime::Logger log{runtime::Level::Off};
  metrics::Registry reg;
  RawQueue raw(RAW_QUEUE_LEN);
  (void)handBack(raw, SPARE_PACKETS, MAX_DATAGRAM);
  UdpListenOptions o;
  o.registry = &reg;
  o.batch = 8;
  auto l = UdpListen::NewUdpListen("127.0.0.1", 0, nullptr, log, o);
  ASSERT_TRUE(l.ok());
  (*l)->Start(&raw);
  UdpSender s((*l)->Port());
  for (uint8_t i = 0; i < 20; i++) s.Send(Pattern(50, i));
  s.Send(Marker());
  size_t delivered = 0;
  for (int i = 0; i < 100; i++) {
    auto p = Next(raw);
    ASSERT_TRUE(p.has_value());
    delivered++;
    if (*p == Marker()) break;
  }
  (*l)->Stop();
  std::vector<Packet> left;
  raw.TakeSpares(left, SPARE_PACKETS * 2);
  EXPECT_GE(left.size() + delivered + 2 * o.batch, SPARE_PACKETS);
}

// Whether this system grants a listener the receive buffer that slow input may wait in.
bool bufferForLazy() {
  runtime::OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // What the system granted is read back below; a refusal shows there.
  runtime::SetReadBuffer(fd.get(), UdpListenOptions{}.readBuffer).Ignore();
  return runtime::ReadBuffer(fd.get()) >= LAZY_MIN_BUFFER;
}

// Slow input that the proxy's limiter replays (its discarded-flows messages among it) and a
// reader that pulls at its tick: the listener leaves the input in the socket for the pulls (one
// wake-up a tick serves both); every datagram arrives once and in order whoever reads it,
// through a burst too; when the pulls stop, the listener reads for itself.
TEST_F(UdpListenTest, PacedInputWaitsForTheReadersPullsAndNoDatagramIsLost) {
  if (!bufferForLazy())
    GTEST_SKIP() << "the system grants less than " << LAZY_MIN_BUFFER
                 << " bytes of receive buffer (net.core.rmem_max)";
  pullOverdue_ = std::chrono::seconds(1);
  raw_.SetPulling(true);
  start(false);
  UdpSender s(l_->Port());
  const Packet dfm = ToPacket(control::DiscardedFlowMsg(0, 10, 0));
  uint16_t seq = 0;
  std::vector<uint16_t> got;
  auto send = [&](size_t n) {
    s.Send(dfm);
    for (size_t i = 0; i < n; i++, seq++) s.Send(Packet{uint8_t(seq >> 8), uint8_t(seq), 7, 7});
  };
  auto collect = [&] {
    while (auto p = raw_.TryPop()) {
      if (*p == dfm) continue;
      ASSERT_EQ(p->size(), 4u);
      got.push_back(uint16_t((*p)[0] << 8 | (*p)[1]));
    }
  };
  // Until everything sent has arrived (at most 10 s), pulling or not.
  auto arrive = [&](bool pull) {
    for (int i = 0; i < 1000 && got.size() < seq; i++) {
      if (pull) raw_.Pull();
      collect();
      if (got.size() < seq) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(got.size(), size_t(seq));
  };
  // A run every 100 ms until a second of them made the listener lazy (at most 5 s).
  auto slowUntilLazy = [&] {
    for (int i = 0; i < 50 && !l_->Lazy(); i++) {
      send(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      arrive(true);
    }
    ASSERT_TRUE(l_->Lazy());
  };
  slowUntilLazy();
  send(20);
  arrive(true);
  send(LAZY_MAX_PULL * 3);  // a burst: taken by pulls or by the listener again
  arrive(true);
  slowUntilLazy();
  // No more pulls: the listener reads for itself once they are overdue.
  send(5);
  arrive(false);
  EXPECT_FALSE(l_->Lazy());
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], uint16_t(i)) << "at " << i;
}

// A lazy listener leaves slow input in the socket for the reader's next pull; what waits there
// when the listener stops still reaches the raw queue (a proxy's child stopped for new
// settings lost what its sender had counted as delivered).
TEST_F(UdpListenTest, WhatWaitsInTheSocketAtStopReachesTheReader) {
  if (!bufferForLazy())
    GTEST_SKIP() << "the system grants less than " << LAZY_MIN_BUFFER
                 << " bytes of receive buffer (net.core.rmem_max)";
  raw_.SetPulling(true);
  start(false);
  UdpSender s(l_->Port());
  const Packet dfm = ToPacket(control::DiscardedFlowMsg(0, 10, 0));
  size_t got = 0;
  auto collect = [&] {
    while (auto p = raw_.TryPop())
      if (*p != dfm) got++;
  };
  size_t sent = 0;
  for (int i = 0; i < 50 && !l_->Lazy(); i++) {  // a run every 100 ms until it is lazy
    s.Send(dfm);
    s.Send(Bytes(4, 7));
    sent++;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int k = 0; k < 100 && got < sent; k++) {
      raw_.Pull();
      collect();
      if (got < sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(l_->Lazy());
  ASSERT_EQ(got, sent);
  s.Send(dfm);
  for (int i = 0; i < 20; i++, sent++) s.Send(Bytes(4, 8));  // no pull: they wait
  l_->Stop();
  collect();
  EXPECT_EQ(got, sent);
}

// An exporter's own input (no limiter's messages among it), or a reader that does not pull (no
// tick of its own): every datagram is read as it comes.
TEST_F(UdpListenTest, UnpacedInputIsReadAsItComes) {
  raw_.SetPulling(true);
  start(false);
  expectReadAsItComes(false);
}

TEST_F(UdpListenTest, UnpulledInputIsReadAsItComes) {
  start(false);
  expectReadAsItComes(true);
}

TEST(RawQueueSpares, BoundedInCountAndSize) {
  RawQueue q(4);
  std::vector<Packet> used;
  for (size_t i = 0; i < SPARE_PACKETS + 10; i++) used.push_back(Bytes(100, 1));
  used.insert(used.begin(), Bytes(SPARE_PACKET_BYTES + 1, 2));  // an HTTP body: freed
  used.insert(used.begin(), Packet{});                          // nothing to reuse
  q.GiveBack(used);
  EXPECT_TRUE(used.empty());
  std::vector<Packet> spares;
  q.TakeSpares(spares, 10);
  ASSERT_EQ(spares.size(), 10u);
  q.TakeSpares(spares, SPARE_PACKETS * 2);
  ASSERT_EQ(spares.size(), SPARE_PACKETS);
  for (const Packet& p : spares) {
    EXPECT_TRUE(p.empty());
    EXPECT_GE(p.capacity(), 100u);
    EXPECT_LE(p.capacity(), SPARE_PACKET_BYTES);
  }
  EXPECT_EQ(q.Size(), 0u);  // the spares are not queued datagrams
}

TEST_F(UdpListenTest, RelayFrames) {
  start(true);
  UdpSender s(l_->Port());
  std::vector<uint8_t> payload(10000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
  s.Send(raw::MakeRawPacket(0, Bytes(20, 9)).value());
  for (const Packet& p : pieces(raw::MakeRawPacket(0, payload).value())) s.Send(p);
  const Packet noType = {0x88, 0x89, 0x90, 0x91, 0x92, 0, 0, 0, 0};
  s.Send(noType);
  s.Send(Bytes(8, 4));
  auto got = drain(s);
  // Only the frames reach the dial-out queue; the malformed one is flow like any datagram.
  EXPECT_EQ(got, (std::vector<Packet>{noType, Bytes(8, 4)}));
  auto p1 = dialout_.TryPop();
  auto p2 = dialout_.TryPop();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(*p1, Bytes(20, 9));
  EXPECT_EQ(*p2, payload);
  EXPECT_FALSE(dialout_.TryPop());
}

// A frame is assembled only where something consumes it and only from this host; elsewhere a
// datagram that begins with the magic is flow.
TEST_F(UdpListenTest, WithoutDialoutQueueAFrameIsFlow) {
  const Packet frame = ToPacket(raw::MakeRawPacket(0, Bytes(20, 9)).value());
  start(false);
  UdpSender s(l_->Port());
  s.Send(frame);
  EXPECT_EQ(drain(s), std::vector<Packet>{frame});
}

TEST_F(UdpListenTest, FrameFromAnotherHostIsFlow) {
  const Packet frame = ToPacket(raw::MakeRawPacket(0, Bytes(20, 9)).value());
  start(true);
  UdpSender foreign(l_->Port(), "127.0.0.2");
  foreign.Send(frame);
  EXPECT_EQ(drain(foreign), std::vector<Packet>{frame});
  EXPECT_FALSE(dialout_.TryPop());
}

// A datagram that begins with the magic and announces a long frame takes nothing with it: the
// flow behind it does not continue the frame, so the frame is given up and every datagram,
// the forged one included, is flow, in order.
TEST_F(UdpListenTest, ForgedFrameStartSilencesNothing) {
  start(true);
  UdpSender s(l_->Port());
  Packet forged = Bytes(MAX_DATAGRAM, 1);
  std::copy(raw::HEADER.begin(), raw::HEADER.end(), forged.begin());
  forged[5] = 0x00, forged[6] = 0x10, forged[7] = 0x00, forged[8] = 0x00;  // 1 MiB
  std::vector<Packet> want = {forged};
  s.Send(forged);
  for (uint8_t i = 0; i < 5; i++) {
    want.push_back(Bytes(100 + i, i));
    s.Send(want.back());
  }
  EXPECT_EQ(drain(s), want);
  EXPECT_EQ(meter("RelayFramesGivenUp"), 1);
  EXPECT_FALSE(dialout_.TryPop());
}

// A complete frame that finds the dial-out queue full is dropped: counted as a frame and as the
// datagrams it was made of.
TEST_F(UdpListenTest, FullDialoutQueueCountsTheFrameAndItsDatagrams) {
  DialoutQueue small(1);
  start(true, &small);
  UdpSender s(l_->Port());
  s.Send(raw::MakeRawPacket(0, Bytes(20, 9)).value());
  for (const Packet& p : pieces(raw::MakeRawPacket(0, Bytes(9000, 3)).value())) s.Send(p);
  EXPECT_TRUE(drain(s).empty());
  EXPECT_EQ(meter("DialoutQueueFull"), 1);
  EXPECT_EQ(meter("RelayDatagramDrops"), 3);
  EXPECT_EQ(small.TryPop(), Bytes(20, 9));
}

TEST_F(UdpListenTest, ControlMessagesOnlyFromThisHost) {
  start(false);
  UdpSender local(l_->Port(), "127.0.0.1");
  UdpSender foreign(l_->Port(), "127.0.0.2");
  const Packet disc = ToPacket(control::DiscardedFlowMsg(5, 100, 0));
  const Packet shard = ToPacket(control::ShardIncludeMsg(3));
  auto badDisc = control::DiscardedFlowMsg(101, 100, 0);
  foreign.Send(disc);
  foreign.Send(shard);
  foreign.Send(Bytes(6, 1));  // flow from the other host is fine
  local.Send(badDisc);
  local.Send(disc);
  local.Send(shard);
  // The foreign sender's datagrams were sent first; the marker from it orders them.
  foreign.Send(Marker());
  std::vector<Packet> got;
  for (int i = 0; i < 100 && got.size() < 4; i++) {
    auto p = Next(raw_);
    if (!p) break;
    got.push_back(std::move(*p));
  }
  ASSERT_EQ(got.size(), 4u);
  std::vector<Packet> want = {Bytes(6, 1), Marker(), disc, shard};
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(meter("ForeignControlDrops"), 2);
  EXPECT_EQ(meter("RefusedControlDrops"), 1);
}

TEST_F(UdpListenTest, StopClosesRawAndStopBeforeStartNeverStarts) {
  start(false);
  UdpSender s(l_->Port());
  s.Send(Bytes(3, 1));
  ASSERT_TRUE(Next(raw_));
  l_->Stop();
  EXPECT_FALSE(Next(raw_, std::chrono::milliseconds(100)));
  EXPECT_TRUE(raw_.Closed());

  RawQueue other(4);
  auto l = UdpListen::NewUdpListen("127.0.0.1", 0, nullptr, log_);
  ASSERT_TRUE(l.ok());
  (*l)->Stop();
  (*l)->Start(&other);
  EXPECT_FALSE(other.Closed());
}

// The listener never waits for the raw queue: datagrams that find it full are dropped, every one
// counted and the first logged, and reading goes on (so the kernel does not drop silently).
TEST_F(UdpListenTest, FullRawQueueDropsCountedAndLoggedOnce) {
  RawQueue small(2);
  metrics::Registry reg;
  std::string logged;
  runtime::Drain();
  testing::internal::CaptureStdout();
  runtime::LogToStdout(true);
  runtime::Logger log(runtime::Level::Info);
  UdpListenOptions o;
  o.clientId = "1:full:2";
  o.registry = &reg;
  auto l = UdpListen::NewUdpListen("127.0.0.1", 0, nullptr, log, o);
  ASSERT_TRUE(l.ok());
  (*l)->Start(&small);
  UdpSender s((*l)->Port());
  for (int i = 0; i < 6; i++) s.Send(Bytes(3, static_cast<uint8_t>(i)));
  auto dropped = [&] {
    auto m = reg.FindMeter("client_RawQueueDrops.1.full.2");
    return m ? m->Count() : 0;
  };
  for (int i = 0; i < 200 && dropped() < 4; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(dropped(), 4);
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_EQ(small.Pop(), Bytes(3, 0));  // the first ones are kept, in order
  (*l)->Stop();
  EXPECT_TRUE(small.Closed());
  runtime::Drain();
  logged = testing::internal::GetCapturedStdout();
  size_t at = logged.find("Dropping packets: the raw queue is full");
  ASSERT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find("Dropping packets: the raw queue is full", at + 1), std::string::npos);
}

TEST_F(UdpListenTest, BindErrorIsReturned) {
  start(false);
  // A socket without port reuse holds the port.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto l = UdpListen::NewUdpListen("127.0.0.1", ntohs(a.sin_port), nullptr, log_);
  EXPECT_FALSE(l.ok());
  close(fd);
  EXPECT_FALSE(UdpListen::NewUdpListen("no.such.host.invalid", 1, nullptr, log_).ok());
}

}  // namespace
}  // namespace flx::client::listen
