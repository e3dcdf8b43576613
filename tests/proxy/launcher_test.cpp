// The launcher against a stub child program: ports, restarts, exit code 50, kills, the tracker.
#include "proxy/launcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sstream>

#include "child_test_util.h"
#include "proxy_test_util.h"
#include "support/loopback.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::StubDir;
using testing::TestDevice;

runtime::Logger quiet{runtime::Level::Off};

// The nice value of a running process (from /proc/PID/stat), or -100 when it cannot be read.
int niceOf(const std::string& pid) {
  std::string st = testsupport::Slurp("/proc/" + pid + "/stat");
  size_t at = st.rfind(") ");
  if (at == std::string::npos) return -100;
  std::istringstream in(st.substr(at + 2));
  std::string f;
  for (int i = 0; i < 17 && in >> f; i++) {
    if (i == 16) return std::atoi(f.c_str());  // the 19th field
  }
  return -100;
}

// An even loopback port with the three pairs from it reserved for the test.
int freePair() { return testsupport::FreeLoopbackPorts(6); }

struct Queues {
  std::shared_ptr<ShutdownQueue> close = std::make_shared<ShutdownQueue>(1);
  std::shared_ptr<ChildExitQueue> exit = std::make_shared<ChildExitQueue>(1);
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = freePair();
    ASSERT_GT(base_, 0);
    LauncherOptions o;
    o.clock = &clock_;
    l_ = std::make_unique<Launcher>(quiet, "127.0.0.1", base_, o);
  }
  std::shared_ptr<TestDevice> device(int64_t id) {
    auto d = std::make_shared<TestDevice>(5, id, "d" + std::to_string(id), "netflow.v9");
    d->command = stub_.Command({"SECRET_IN_ENV=only-here"});
    return d;
  }
  runtime::ManualClock clock_;
  StubDir stub_;
  int base_ = 0;
  std::unique_ptr<Launcher> l_;
};

TEST_F(LauncherTest, PortsRestartsAndTheTracker) {
  auto d1 = device(1), d2 = device(2), d3 = device(3);
  d2->command.reset();  // its command cannot be built: the port is used all the same
  Queues q1, q2, q3;
  auto a = l_->StartClient(*d1, "v9", q1.close, q1.exit);
  auto b = l_->StartClient(*d2, "v9", q2.close, q2.exit);
  auto c = l_->StartClient(*d3, "v9", q3.close, q3.exit);
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE(b.ok());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*a)->UdpEndpoint(), std::make_pair(std::string("127.0.0.1"), base_));
  EXPECT_EQ((*c)->UdpEndpoint().second, base_ + 4);
  EXPECT_EQ((*c)->HTTPConn(), "http://127.0.0.1:" + std::to_string(base_ + 4));
  ASSERT_TRUE(eventually([&] { return stub_.Starts(base_) == 1 && stub_.Starts(base_ + 4) == 1; }));
  // The child's argv: the program, then what the device's command gave; the secret is only in
  // its environment.
  auto argv = stub_.Lines(base_, ".argv");
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[0], FLX_STUB_CHILD);
  for (const auto& x : argv) EXPECT_EQ(x.find("only-here"), std::string::npos);
  auto env = stub_.Lines(base_, ".env");
  EXPECT_NE(std::find(env.begin(), env.end(), "SECRET_IN_ENV=only-here"), env.end());
  // The child runs below the launcher in the scheduler's order; the launcher's caller does not.
  const int own = getpriority(PRIO_PROCESS, id_t(gettid()));
  EXPECT_EQ(niceOf(stub_.Lines(base_, ".starts")[0]), std::min(19, own + CHILD_NICE));
  EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(gettid())), own);

  auto devices = l_->GetAllDevices();
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<std::string>{"1", "3"}));
  EXPECT_FALSE(l_->CloseAll(*d2, 0));
  EXPECT_TRUE(l_->CloseAll(*d1, 0));
  EXPECT_EQ(q1.close->Size(), 1u);  // the sender's shutdown request; the child runs on

  // Exit 1: started again after the pause, same port and arguments.
  stub_.Exit(base_, 1);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(20s);
  ASSERT_TRUE(eventually([&] { return stub_.Starts(base_) == 2; }));
  EXPECT_EQ(stub_.Lines(base_, ".argv"), argv);
  EXPECT_EQ(niceOf(stub_.Lines(base_, ".starts")[1]), std::min(19, own + CHILD_NICE))
      << "a restart too";
  // Exit 50: no restart, deregistered, one exit notice, the port pair freed.
  stub_.Exit(base_, 50);
  ASSERT_TRUE(eventually([&] { return q1.exit->Size() == 1; }));
  EXPECT_EQ(l_->GetAllDevices(), std::vector<std::string>{"3"});
  clock_.Advance(20s);
  EXPECT_EQ(stub_.Starts(base_), 2u);
  // Kill: SIGKILL, no restart, exit notice.
  (*c)->Kill();
  ASSERT_TRUE(eventually([&] { return q3.exit->Size() == 1; }));
  EXPECT_TRUE(l_->GetAllDevices().empty());
  EXPECT_EQ(l_->PortsInUse(), 0u);
}

TEST_F(LauncherTest, KillDuringThePause) {
  auto d = device(9);
  Queues q;
  auto a = l_->StartClient(*d, "v9", q.close, q.exit);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(eventually([&] { return stub_.Starts(base_) == 1; }));
  stub_.Exit(base_, 0);
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // in the pause
  (*a)->Kill();
  ASSERT_TRUE(eventually([&] { return q.exit->Size() == 1; }));
  EXPECT_EQ(stub_.Starts(base_), 1u);
}

TEST(LauncherPorts, NeverAboveTheTopAndFreedPairsAreReused) {
  StubDir stub;
  runtime::ManualClock clock;
  LauncherOptions o;
  o.clock = &clock;
  Launcher l(quiet, "127.0.0.1", 65530, o);
  auto d = std::make_shared<TestDevice>(5, 1, "d", "netflow.v9");
  d->command = stub.Command();
  Queues q1, q2, q3;
  auto a = l.StartClient(*d, "v9", q1.close, q1.exit);
  auto b = l.StartClient(*d, "v9", q2.close, q2.exit);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->UdpEndpoint().second, 65532);  // health port 65533
  auto none = l.StartClient(*d, "v9", q3.close, q3.exit);
  ASSERT_FALSE(none.ok()) << "65534/65535 is not a pair";
  (*a)->Kill();
  ASSERT_TRUE(eventually([&] { return q1.exit->Size() == 1; }));
  auto again = l.StartClient(*d, "v9", q3.close, q3.exit);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->UdpEndpoint().second, 65530);
}

}  // namespace
}  // namespace flx::proxy
