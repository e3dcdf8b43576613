// Self-update against a fake package tool: a script standing in for apt-get, apt and yum that
// records every argument list it is given and answers from files of the test's choosing. No
// real package tool is ever run.
#include "proxy/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace flx::proxy::update {
namespace {

using namespace std::chrono_literals;
runtime::Logger quiet{runtime::Level::Off};

const char* FAKE_TOOL = R"SH(#!/bin/sh
d=$(dirname "$0"); n=$(basename "$0")
{ printf '%s' "$n"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> "$d/argv.log"
key="$n"; for a in "$@"; do case "$a" in -*) ;; *) key="$key.$a"; break;; esac; done
[ -f "$d/$key.out" ] && cat "$d/$key.out"
[ -f "$d/$key.err" ] && cat "$d/$key.err" >&2
[ -f "$d/$key.sleep" ] && sleep "$(cat "$d/$key.sleep")"
[ -f "$d/$key.rc" ] && exit "$(cat "$d/$key.rc")"
exit 0
)SH";

class FakeTools {
 public:
  FakeTools() {
    char t[] = "/tmp/flxupdate.XXXXXX";
    dir_ = ::mkdtemp(t);
    for (const char* n : {"apt-get", "apt", "yum"}) {
      std::ofstream(Path(n)) << FAKE_TOOL;
      ::chmod(Path(n).c_str(), 0755);
    }
  }
  ~FakeTools() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& n) const { return dir_ + "/" + n; }
  void Set(const std::string& file, const std::string& text) { std::ofstream(Path(file)) << text; }
  std::vector<std::string> Argv() const {
    std::ifstream in(Path("argv.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  ToolOptions Options() const {
    ToolOptions o;
    o.aptGet = Path("apt-get");
    o.apt = Path("apt");
    o.yum = Path("yum");
    return o;
  }

 private:
  std::string dir_;
};

TEST(Update, ListingsParse) {
  auto apt = ParseAptList(
      "Listing...\n"
      "libc6/stable-security 2.36-9+deb12u4 amd64 [upgradable from: 2.36-9+deb12u3]\n"
      "\n"
      "flxagent/stable 2.1.0 amd64 [upgradable from: 2.0.9]\n"
      "flxagent-debug/stable,now 2.1.0 amd64\n");
  ASSERT_EQ(apt.size(), 3u);
  EXPECT_EQ(apt[1].Name, "flxagent");
  EXPECT_EQ(apt[1].Version, "2.1.0");
  EXPECT_EQ(apt[1].Architecture, "amd64");
  EXPECT_EQ(apt[1].Status, "upgradable");
  EXPECT_EQ(apt[2].Name, "flxagent-debug");

  auto yum = ParseYumList("flxagent.x86_64 2.1.0-1 updates\nkernel.x86_64 5.14.0 baseos\n");
  ASSERT_EQ(yum.size(), 2u);
  EXPECT_EQ(yum[0].Name, "flxagent.x86_64");  // the architecture suffix stays in the name
  EXPECT_EQ(yum[0].Version, "2.1.0-1");
  EXPECT_EQ(yum[0].Architecture, "updates");

  // A line longer than 64 KiB ends the reading.
  std::string long_line(70000, 'x');
  EXPECT_EQ(ParseAptList("a/s 1 amd64\n" + long_line + " 1 2\nb/s 1 amd64\n").size(), 1u);

  // Only the exact name is the agent's.
  auto runner = NewProcessRunner({});
  Debian deb(*runner);
  Redhat rh(*runner);
  EXPECT_TRUE(deb.IsAgent({"flxagent", "", "", ""}, "flxagent"));
  EXPECT_FALSE(deb.IsAgent({"flxagent-debug", "", "", ""}, "flxagent"));
  EXPECT_FALSE(deb.IsAgent({"myflxagent", "", "", ""}, "flxagent"));
  EXPECT_TRUE(rh.IsAgent({"flxagent.x86_64", "", "", ""}, "flxagent"));
  EXPECT_FALSE(rh.IsAgent({"flxagent-tools.x86_64", "", "", ""}, "flxagent"));
  EXPECT_FALSE(rh.IsAgent({"flxagent.x86_64;x", "", "", ""}, "flxagent"));
  EXPECT_FALSE(rh.IsAgent({"flxagent.", "", "", ""}, "flxagent"));
}

TEST(Update, RunnerStatusOutputAndTimeOut) {
  FakeTools t;
  auto run = NewProcessRunner({"FLX_X=1"});
  t.Set("apt.list.out", "out\n");
  t.Set("apt.list.err", "err\n");
  t.Set("apt.list.rc", "3");
  CmdOutput o = run->Run(t.Path("apt"), {"list"}, true, 10s);
  EXPECT_EQ(o.err.message(), "exit status 3");
  EXPECT_EQ(o.exitCode, 3);
  EXPECT_NE(o.output.find("out\n"), std::string::npos);
  EXPECT_NE(o.output.find("err\n"), std::string::npos);
  o = run->Run(t.Path("apt"), {"list"}, false, 10s);
  EXPECT_EQ(o.output, "out\n");  // standard error left out

  // A tool that does not end in time is killed with its children.
  t.Set("yum.hang.sleep", "30");
  o = run->Run(t.Path("yum"), {"hang"}, true, 300ms);
  EXPECT_NE(o.err.message().find("timed out"), std::string::npos) << o.err.message();

  // Only absolute paths are run. (The tool killed at its deadline may have been killed before
  // it wrote its line: on a busy machine a shell can take longer than that to start.)
  o = run->Run("apt-get", {"update"}, true, 10s);
  EXPECT_TRUE(o.err);
  const auto argv = t.Argv();
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "apt [list]"), 2);
  for (const auto& l : argv) EXPECT_EQ(l.rfind("apt-get", 0), std::string::npos) << l;
}

// The package tools get what they need of the proxy's environment and none of its secrets.
TEST(Update, ToolsRunWithAMinimalEnvironment) {
  const std::vector<std::string> proxyEnv = {"PATH=/usr/bin:/bin",
                                             "HOME=/root",
                                             "LC_ALL=C.UTF-8",
                                             "https_proxy=http://10.0.0.8:3128",
                                             "MORVEX_API_TOKEN=api-tok",
                                             "TW_SNMP_COMM=snmp-secret",
                                             "FLX_SERVERS=http://u:pw@h",
                                             "FLX_TEE_MVPROXY=mvflows:h:1:2:3:e:tee-tok",
                                             "TW_HTTP_LOCAL_PROXY=http://u:proxy-pw@p:1",
                                             "NOEQUALS"};
  EXPECT_EQ(ToolEnvironment(proxyEnv),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/root", "LC_ALL=C.UTF-8",
                                      "https_proxy=http://10.0.0.8:3128"}));
  // What a tool started by the runner sees.
  auto run = NewProcessRunner(proxyEnv);
  CmdOutput o = run->Run("/usr/bin/env", {}, false, 10s);
  ASSERT_FALSE(o.err) << o.err.message();
  for (const char* secret : {"api-tok", "snmp-secret", "pw@", "tee-tok"})
    EXPECT_EQ(o.output.find(secret), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("PATH=/usr/bin:/bin\n"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("DEBIAN_FRONTEND=noninteractive\n"), std::string::npos) << o.output;
}

TEST(Update, PackageSystemOfTheHost) {
  FakeTools t;
  auto run = NewProcessRunner({});
  std::string root = t.Path("root") + "/";
  std::filesystem::create_directories(root + "etc");
  EXPECT_EQ(GetMyPackageSystem(*run, {}, root), nullptr);
  std::ofstream(root + "etc/system-release") << "x";
  EXPECT_NE(dynamic_cast<Redhat*>(GetMyPackageSystem(*run, {}, root).get()), nullptr);
  std::ofstream(root + "etc/debian_version") << "12";
  EXPECT_NE(dynamic_cast<Debian*>(GetMyPackageSystem(*run, {}, root).get()), nullptr);
}

// The updater on a manual clock, with a fake exit.
struct Loop {
  runtime::ManualClock clock;
  runtime::Random rng{7};
  std::atomic<int> exitCode{-1};
  std::unique_ptr<AutoUpdater> u;

  void Start(std::function<std::unique_ptr<PackageSystem>(CommandRunner&)> system) {
    UpdaterOptions o;
    o.clock = &clock;
    o.rng = &rng;
    o.system = [system](CommandRunner& r) {
      return system ? system(r) : std::unique_ptr<PackageSystem>();
    };
    o.exit = [this](int c) { exitCode = c; };
    u = std::make_unique<AutoUpdater>(quiet, o);
  }
  // One day passes: the tick is handled (bounded wait).
  void Day() {
    const uint64_t before = u->Checks();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(24h);
    for (int i = 0; i < 1000 && u->Checks() == before && exitCode < 0; i++) {
      // A successful upgrade waits one second on the clock before it ends the process.
      if (clock.Sleepers() >= 2) clock.Advance(1s);
      std::this_thread::sleep_for(10ms);
    }
  }
};

bool noSignatureBypass(const std::vector<std::string>& argv) {
  for (const auto& l : argv) {
    for (const char* bad : {"allow-unauthenticated", "allow-insecure", "nogpgcheck",
                            "AllowUnauthenticated", "force-yes", "allow-downgrades"})
      if (l.find(bad) != std::string::npos) return false;
  }
  return true;
}

TEST(Update, DebianUpgradesOnlyTheAgentAndExits95) {
  FakeTools t;
  t.Set("apt.list.out",
        "Listing... Done\n"
        "libssl3/stable-security 3.0.15-1 amd64 [upgradable from: 3.0.14-1]\n"
        "flxagent-debug/stable 2.1.0 amd64 [upgradable from: 2.0.9]\n"
        "flxagent/stable 2.1.0 amd64 [upgradable from: 2.0.9]\n");
  Loop l;
  l.Start([&](CommandRunner& r) { return std::make_unique<Debian>(r, t.Options()); });
  l.Day();
  EXPECT_EQ(l.exitCode.load(), EXIT_UPGRADED);
  EXPECT_EQ(t.Argv(), (std::vector<std::string>{
                          "apt-get [update] [-q]",
                          "apt [list] [--upgradable]",
                          "apt-get [install] [--only-upgrade] [-y] [-q] [--] [flxagent]",
                      }));
  EXPECT_TRUE(noSignatureBypass(t.Argv()));
  for (int i = 0; i < 500 && l.u->Running(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(l.u->Running());
}

TEST(Update, FailuresAreRetriedTheNextDay) {
  FakeTools t;
  Loop l;
  l.Start([&](CommandRunner& r) { return std::make_unique<Debian>(r, t.Options()); });
  // Day 1: the refresh fails; nothing is listed or upgraded.
  t.Set("apt-get.update.rc", "100");
  l.Day();
  EXPECT_EQ(t.Argv().size(), 1u);
  // Day 2: the upgrade fails; the proxy keeps running.
  std::filesystem::remove(t.Path("apt-get.update.rc"));
  t.Set("apt.list.out", "flxagent/stable 2.1.0 amd64 [upgradable from: 2.0.9]\n");
  t.Set("apt-get.install.rc", "1");
  l.Day();
  EXPECT_EQ(t.Argv().size(), 4u);
  EXPECT_EQ(l.exitCode.load(), -1);
  EXPECT_TRUE(l.u->Running());
  // Day 3: the listing fails.
  std::filesystem::remove(t.Path("apt-get.install.rc"));
  t.Set("apt.list.rc", "2");
  l.Day();
  EXPECT_EQ(t.Argv().size(), 6u);
  EXPECT_EQ(l.exitCode.load(), -1);
}

TEST(Update, RedhatCheckUpdateStatus100IsNoFailure) {
  FakeTools t;
  Loop l;
  l.Start([&](CommandRunner& r) { return std::make_unique<Redhat>(r, t.Options()); });
  t.Set("yum.check-update.rc", "1");
  l.Day();
  EXPECT_EQ(t.Argv(), (std::vector<std::string>{"yum [-q] [check-update]"}));
  t.Set("yum.check-update.rc", "100");
  t.Set("yum.check-update.out",
        "flxagent-tools.x86_64 2.1.0-1 updates\n"
        "flxagent.x86_64 2.1.0-1 updates\n");
  l.Day();
  EXPECT_EQ(l.exitCode.load(), EXIT_UPGRADED);
  auto argv = t.Argv();
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[3], "yum [update] [-y] [--] [flxagent.x86_64]");
  EXPECT_TRUE(noSignatureBypass(argv));
}

TEST(Update, NoPackageSystemEndsTheTask) {
  Loop l;
  l.Start(nullptr);
  for (int i = 0; i < 500 && l.u->Running(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(l.u->Running());
  l.clock.Advance(48h);
  EXPECT_EQ(l.u->Checks(), 0u);
}

}  // namespace
}  // namespace flx::proxy::update
