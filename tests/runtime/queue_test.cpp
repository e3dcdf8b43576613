#include "runtime/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace flx::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto WAIT = 10s;  // real bound for a wait that must end

TEST(BlockingQueue, CapacityAndOrder) {
  BlockingQueue<int> q(2);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(BlockingQueue<int>(0).Capacity(), 1u);
}

TEST(BlockingQueue, WriterWaitsUntilAReaderMakesRoom) {
  BlockingQueue<std::string> q(1);
  ASSERT_TRUE(q.Push("a"));
  std::jthread writer([&] { EXPECT_TRUE(q.Push("b")); });
  EXPECT_EQ(q.PopFor(WAIT), "a");
  EXPECT_EQ(q.PopFor(WAIT), "b");  // the waiting writer got through
}

TEST(BlockingQueue, CloseReleasesWaitersAndDrains) {
  struct Case {
    std::string name;
    bool fill;  // a writer waits on a full queue, else a reader waits on an empty one
  };
  for (const Case& c : {Case{"writer", true}, Case{"reader", false}}) {
    SCOPED_TRACE(c.name);
    BlockingQueue<int> q(1);
    if (c.fill) {
      ASSERT_TRUE(q.Push(1));
    }
    std::jthread waiter([&] {
      if (c.fill) {
        EXPECT_FALSE(q.Push(2));
      } else {
        EXPECT_EQ(q.Pop(), std::nullopt);
      }
    });
    q.Close();
    waiter.join();
    EXPECT_TRUE(q.Closed());
    EXPECT_FALSE(q.TryPush(3));
    if (c.fill) {
      EXPECT_EQ(q.Pop(), 1);  // what was queued is still read after Close
    }
    EXPECT_EQ(q.Pop(), std::nullopt);
    EXPECT_TRUE(q.Done());
  }
}

TEST(BlockingQueue, StopTokenEndsWaits) {
  for (bool writer : {true, false}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    BlockingQueue<int> q(1);
    if (writer) {
      ASSERT_TRUE(q.Push(1));
    }
    std::jthread waiter([&](std::stop_token st) {
      if (writer) {
        EXPECT_FALSE(q.Push(2, st));
      } else {
        EXPECT_EQ(q.Pop(st), std::nullopt);
      }
    });
    waiter.request_stop();
    waiter.join();
    EXPECT_FALSE(q.Closed());
    EXPECT_EQ(q.TryPop(), writer ? std::optional<int>(1) : std::nullopt);
    EXPECT_EQ(q.TryPop(), std::nullopt);
  }
}

TEST(DroppingQueue, FullOrClosedDropsAndCounts) {
  DroppingQueue<std::unique_ptr<int>> q(2);
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(1)));
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(2)));
  EXPECT_FALSE(q.TryPush(std::make_unique<int>(3)));
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(**q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(4)));
  q.Close();
  EXPECT_FALSE(q.TryPush(std::make_unique<int>(5)));
  EXPECT_EQ(q.Dropped(), 2u);
  std::vector<std::unique_ptr<int>> out;
  EXPECT_EQ(q.TryPopMany(out, 10), 2u);
  EXPECT_EQ(*out[0], 2);
  EXPECT_EQ(*out[1], 4);
}

// Both kinds take a run the same way: the front of it while there is room, the rest left in
// place for the caller (which reads the first refused item, for instance, to log its source).
template <typename Q>
class TryPushManyTest : public ::testing::Test {};
using BothQueues =
    ::testing::Types<BlockingQueue<std::unique_ptr<int>>, DroppingQueue<std::unique_ptr<int>>>;
TYPED_TEST_SUITE(TryPushManyTest, BothQueues);

TYPED_TEST(TryPushManyTest, TakesWhatFitsAndLeavesTheRest) {
  auto run = [](std::initializer_list<int> vals) {
    std::vector<std::unique_ptr<int>> v;
    for (int x : vals) v.push_back(std::make_unique<int>(x));
    return v;
  };
  TypeParam q(3);
  ASSERT_TRUE(q.TryPush(std::make_unique<int>(0)));
  auto items = run({1, 2, 3, 4});
  EXPECT_EQ(q.TryPushMany(items), 2u);
  ASSERT_EQ(items.size(), 4u);
  ASSERT_TRUE(items[2] && items[3]);
  EXPECT_EQ(*items[2], 3);
  EXPECT_EQ(*items[3], 4);

  // Nothing fits: nothing moves.
  EXPECT_EQ(q.TryPushMany(items), 0u);
  EXPECT_EQ(*items[2], 3);

  std::vector<std::unique_ptr<int>> out;
  EXPECT_EQ(q.TryPopMany(out, 10), 3u);
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(*out[size_t(i)], i);

  // All fit.
  auto all = run({7, 8});
  EXPECT_EQ(q.TryPushMany(all), 2u);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(q.Size(), 2u);

  // Closed: nothing is taken, every item stays.
  q.Close();
  auto late = run({9});
  EXPECT_EQ(q.TryPushMany(late), 0u);
  ASSERT_TRUE(late[0]);
  EXPECT_EQ(*late[0], 9);

  if constexpr (requires { q.Dropped(); }) {
    // Every item refused is counted, each time it is offered: 2, then 4 (nothing fit), then 1.
    EXPECT_EQ(q.Dropped(), 7u);
  }
}

uint64_t bodySize(const std::string& s) { return s.size(); }

// Bodies of 4, 4 and 3 bytes in a queue of 100 items bounded at 10 bytes: the third waits (or is
// refused) until a reader takes one; an empty queue takes a body larger than the bound, alone.
TEST(DroppingQueue, ByteBoundRefusesPastItAndCounts) {
  DroppingQueue<std::string> q(100);
  q.SetByteBound(10, bodySize);
  EXPECT_TRUE(q.TryPush("aaaa"));
  EXPECT_TRUE(q.TryPush("bbbb"));
  EXPECT_FALSE(q.TryPush("ccc"));
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.Bytes(), 8u);
  std::vector<std::string> run = {"cc", "ddd"};
  EXPECT_EQ(q.TryPushMany(run), 1u);  // "cc" fits, "ddd" does not
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(q.Bytes(), 10u);
  std::vector<std::string> out;
  EXPECT_EQ(q.TryPopMany(out, 10), 3u);
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_TRUE(q.TryPush(std::string(25, 'x')));  // alone in an empty queue
  EXPECT_FALSE(q.TryPush("e"));
  EXPECT_EQ(q.TryPop()->size(), 25u);
  EXPECT_TRUE(q.TryPush("e"));
}

TEST(BlockingQueue, ByteBoundHoldsWritersUntilReadersMakeRoom) {
  BlockingQueue<std::string> q(100);
  q.SetByteBound(10, bodySize);
  ASSERT_TRUE(q.Push("aaaaaaaa"));
  EXPECT_FALSE(q.TryPush("bbb"));
  std::jthread writer([&] {
    std::vector<std::string> run = {"bbb", "cc"};
    EXPECT_TRUE(q.PushMany(run));
  });
  EXPECT_EQ(q.PopFor(WAIT), "aaaaaaaa");
  EXPECT_EQ(q.PopFor(WAIT), "bbb");  // the waiting writer got through
  EXPECT_EQ(q.PopFor(WAIT), "cc");
  writer.join();
  EXPECT_EQ(q.Bytes(), 0u);
}

TEST(Waker, OneReaderWaitsOnSeveralQueues) {
  Waker w;
  BlockingQueue<int> a(4);
  DroppingQueue<int> b(4);
  a.SetWaker(&w);
  b.SetWaker(&w);
  uint64_t seen = w.Seq();
  EXPECT_FALSE(w.WaitFor(seen, 0ms));  // nothing yet
  std::jthread writer([&] { b.TryPush(7); });
  ASSERT_TRUE(w.WaitFor(seen, WAIT));
  writer.join();
  EXPECT_EQ(a.TryPop(), std::nullopt);
  EXPECT_EQ(b.TryPop(), 7);

  seen = w.Seq();
  a.Close();  // a close wakes the reader too
  EXPECT_TRUE(w.WaitFor(seen, WAIT));

  seen = w.Seq();
  std::stop_source ss;
  std::jthread stopper([&] { ss.request_stop(); });
  EXPECT_FALSE(w.Wait(seen, ss.get_token()));  // ends by the stop token, not by a notify
}

// A waker set to notify at n items is not woken by the pushes below n (its reader wakes on a
// timer for those), is by the push that reaches n, and by a close whatever the count.
TEST(Waker, NotifiedOnlyOnceARunHasGathered) {
  Waker w;
  BlockingQueue<int> q(16);
  q.SetWaker(&w);
  q.SetWakerAt(3);
  uint64_t seen = w.Seq();
  ASSERT_TRUE(q.TryPush(1));
  std::vector<int> two = {2};
  EXPECT_EQ(q.TryPushMany(two), 1u);
  EXPECT_EQ(w.Seq(), seen);
  ASSERT_TRUE(q.Push(3));
  EXPECT_NE(w.Seq(), seen);
  std::vector<int> out;
  EXPECT_EQ(q.TryPopMany(out, 16), 3u);

  seen = w.Seq();
  ASSERT_TRUE(q.TryPush(4));
  EXPECT_EQ(w.Seq(), seen);
  q.Close();
  EXPECT_NE(w.Seq(), seen);

  BlockingQueue<int> every(4);
  every.SetWaker(&w);
  every.SetWakerAt(0);  // taken as 1: every push
  seen = w.Seq();
  ASSERT_TRUE(every.TryPush(1));
  EXPECT_NE(w.Seq(), seen);
}

// A consumer that clears its waker may let it go at once: once SetWaker has returned, no push
// or close that was under way notifies the old waker any more (a tracker's thread ended while
// its queue was being closed, and the close notified the waker off its ended stack).
TEST(Waker, NoNotifyReachesAWakerOnceItIsCleared) {
  int late = 0;
  for (int round = 0; round < 300; round++) {
    DroppingQueue<int> q(1 << 20);
    Waker w;
    q.SetWaker(&w);
    std::atomic<int> started{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; t++) {
      pushers.emplace_back([&] {
        started++;
        for (int i = 0; i < 3000; i++) q.TryPush(i);
        q.Close();
      });
    }
    while (started.load() < 3) std::this_thread::yield();
    q.SetWaker(nullptr);
    const uint64_t cleared = w.Seq();
    for (auto& p : pushers) p.join();
    late += w.Seq() != cleared;
  }
  EXPECT_EQ(late, 0) << "rounds in which the waker was notified after SetWaker(nullptr)";
}

}  // namespace
}  // namespace flx::runtime
