#include "runtime/flock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace flx::runtime {
namespace {

using namespace std::chrono_literals;

class FlockTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/flx-flock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/data.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

// Waits up to 5 s for one byte on fd.
bool readByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) == 1;
}

TEST_F(FlockTest, NewCreatesTheLockFileAndFailsInAMissingDirectory) {
  auto f = Flocker::New(path_);
  ASSERT_TRUE(f.ok()) << f.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  auto missing = Flocker::New(dir_ + "/nope/data.lock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir_ + "/nope/data.lock: no such file or directory");
}

TEST_F(FlockTest, TwoFlockersOnOneFileExcludeEachOther) {
  auto a = Flocker::New(path_);
  auto b = Flocker::New(path_);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->Lock().ok());
  auto got = b->tryLock();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  ASSERT_TRUE(a->Unlock().ok());
  got = b->tryLock();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
  EXPECT_TRUE(b->Close().ok());
  EXPECT_FALSE(b->Close().ok());  // already closed
  // Closing released b's lock.
  got = a->tryLock();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
}

TEST_F(FlockTest, LockIsHeldAcrossProcesses) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: hold the lock until the parent says so.
    auto f = Flocker::New(path_);
    if (!f.ok() || !f->Lock().ok()) ::_exit(1);
    if (::write(to_parent[1], "L", 1) != 1) ::_exit(2);
    if (!readByte(to_child[0])) ::_exit(3);
    ::_exit(f->Close().ok() ? 0 : 4);
  }
  ASSERT_TRUE(readByte(to_parent[0]));
  auto f = Flocker::New(path_);
  ASSERT_TRUE(f.ok());
  auto got = f->tryLock();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  ASSERT_EQ(::write(to_child[1], "U", 1), 1);
  // Lock waits until the child has let go.
  EXPECT_TRUE(f->Lock().ok());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST_F(FlockTest, WithLockSerialisesThreads) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&] {
    for (int i = 0; i < 50; ++i) {
      Error e = WithLock(path_, [&] {
        if (inside.fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
        return Error();
      });
      if (e) overlap = true;
    }
  };
  std::thread t1(worker), t2(worker);
  t1.join();
  t2.join();
  EXPECT_FALSE(overlap.load());
}

TEST_F(FlockTest, WithLockReturnsTheWorksResultAndSkipsWorkItCannotLock) {
  EXPECT_EQ(WithLock(path_, [] { return Error("work failed"); }), Error("work failed"));
  EXPECT_TRUE(WithLock(path_, [] { return Error(); }).ok());

  bool ran = false;
  Error e = WithLock(dir_ + "/missing/x.lock", [&] {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(e.message(), "open " + dir_ + "/missing/x.lock: no such file or directory");
}

// A clock whose sleeps return at once, moving its time to the deadline; it records each sleep
// and can run a step at a given one, so lock waits run without real waiting.
class StepClock : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  bool SleepUntil(TimePoint when, std::stop_token) override {
    if (when > now_) now_ = when;
    ++sleeps;
    if (sleeps == on_sleep_at && on_sleep) on_sleep();
    return true;
  }
  TimePoint start() const { return TimePoint(); }

  int sleeps = 0;
  int on_sleep_at = -1;
  std::function<void()> on_sleep;

 private:
  TimePoint now_{};
};

TEST_F(FlockTest, LockWithTimeoutGivesUpAfterTheTotalWait) {
  auto holder = Flocker::New(path_);
  auto waiter = Flocker::New(path_);
  ASSERT_TRUE(holder.ok() && waiter.ok());
  ASSERT_TRUE(holder->Lock().ok());

  StepClock clock;
  Error e = waiter->LockWithTimeout(1s, 300ms, clock);
  EXPECT_EQ(e.message(), "could not get lock within 1s");
  // Four attempts: the first at once, then one after each of three 300 ms waits.
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_EQ(clock.Now() - clock.start(), 900ms);

  StepClock other;
  EXPECT_EQ(waiter->LockWithTimeout(90s, 1min, other).message(), "could not get lock within 1m30s");
}

TEST_F(FlockTest, LockWithTimeoutTakesALockThatIsReleasedInTime) {
  auto holder = Flocker::New(path_);
  auto waiter = Flocker::New(path_);
  ASSERT_TRUE(holder.ok() && waiter.ok());

  StepClock free_clock;
  EXPECT_TRUE(waiter->LockWithTimeout(1s, 300ms, free_clock).ok());  // free: first attempt
  EXPECT_EQ(free_clock.sleeps, 0);
  ASSERT_TRUE(waiter->Unlock().ok());

  ASSERT_TRUE(holder->Lock().ok());
  StepClock clock;
  clock.on_sleep_at = 2;
  clock.on_sleep = [&] { ASSERT_TRUE(holder->Unlock().ok()); };
  EXPECT_TRUE(waiter->LockWithTimeout(1s, 300ms, clock).ok());
  EXPECT_EQ(clock.sleeps, 2);
  auto got = holder->tryLock();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);  // the waiter holds it now

  StepClock zero;
  EXPECT_FALSE(waiter->LockWithTimeout(1s, 0s, zero).ok());  // a zero step is refused
  EXPECT_EQ(zero.sleeps, 0);
}

}  // namespace
}  // namespace flx::runtime
