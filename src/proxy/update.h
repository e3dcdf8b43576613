// Self-update: once a day the proxy asks the host's package tool whether a newer version of its
// own package is available, installs it and ends the process with code 95, so that the service
// manager starts the new version.
//
// The package tools are run from their absolute paths with an explicit argument list (no shell),
// their standard input on /dev/null, their output captured up to a bound, and a time-out after
// which the tool and its process group are killed. Only the package whose name is exactly the
// agent's (on Red Hat with an architecture suffix) is upgraded, with a command that upgrades that
// package alone; no option that weakens the tools' signature checks is ever passed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/random.h"
#include "runtime/result.h"

namespace flx::proxy::update {

inline constexpr const char* AGENT_PACKAGE = "flxagent";
inline constexpr int EXIT_UPGRADED = 95;

// One upgradable package as the tool lists it.
struct Package {
  std::string Name, Status, Architecture, Version;
};

// What a command gave: its output (captured up to MAX_OUTPUT bytes) and its failure, if any
// ("exit status N", "signal: killed", a time-out or a start failure).
struct CmdOutput {
  std::string output;
  runtime::Error err;
  int exitCode = -1;  // -1 when it did not exit normally
};
inline constexpr size_t MAX_OUTPUT = 4u << 20;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the program at `path` (absolute) with `args` (argv without the program name); standard
  // error joins standard output when `withStderr`, else it is discarded.
  virtual CmdOutput Run(const std::string& path, const std::vector<std::string>& args,
                        bool withStderr, runtime::Duration timeout) = 0;
};

// What a package tool needs of an environment ("NAME=value" entries): the search path, home,
// locale and time zone, temporary directory and the outbound proxy variables; nothing else
// (no API token, SNMP or flow-server secrets).
std::vector<std::string> ToolEnvironment(const std::vector<std::string>& env);

// Runs programs as child processes with ToolEnvironment of the given environment (PATH set to
// the system's when it holds none, and DEBIAN_FRONTEND=noninteractive added for unattended
// runs).
std::unique_ptr<CommandRunner> NewProcessRunner(std::vector<std::string> env);

struct ToolOptions {
  std::string aptGet = "/usr/bin/apt-get", apt = "/usr/bin/apt", yum = "/usr/bin/yum";
  runtime::Duration refreshTimeout = std::chrono::minutes(10);
  runtime::Duration listTimeout = std::chrono::minutes(2);
  runtime::Duration upgradeTimeout = std::chrono::minutes(30);
};

class PackageSystem {
 public:
  virtual ~PackageSystem() = default;
  // Refreshes the tool's view of the repositories.
  virtual CmdOutput CheckForUpdates() = 0;
  virtual runtime::Result<std::vector<Package>> ListUpgradable() = 0;
  // Installs the newer version of that package only.
  virtual CmdOutput Upgrade(const Package& p) = 0;
  // Whether the listed package is the agent's own (the exact name).
  virtual bool IsAgent(const Package& p, std::string_view name) const = 0;
};

class Debian final : public PackageSystem {
 public:
  Debian(CommandRunner& run, ToolOptions o = {}) : run_(run), o_(std::move(o)) {}
  CmdOutput CheckForUpdates() override;
  runtime::Result<std::vector<Package>> ListUpgradable() override;
  CmdOutput Upgrade(const Package& p) override;
  bool IsAgent(const Package& p, std::string_view name) const override { return p.Name == name; }

 private:
  CommandRunner& run_;
  ToolOptions o_;
};

class Redhat final : public PackageSystem {
 public:
  Redhat(CommandRunner& run, ToolOptions o = {}) : run_(run), o_(std::move(o)) {}
  CmdOutput CheckForUpdates() override;
  runtime::Result<std::vector<Package>> ListUpgradable() override;
  CmdOutput Upgrade(const Package& p) override;
  // The name, or the name with a "." and an architecture ("flxagent.x86_64").
  bool IsAgent(const Package& p, std::string_view name) const override;

 private:
  CommandRunner& run_;
  ToolOptions o_;
};

// Debian when "<root>etc/debian_version" exists; else Red Hat when "<root>etc/centos-release",
// "<root>etc/redhat-release" or "<root>etc/system-release" exists; else none.
std::unique_ptr<PackageSystem> GetMyPackageSystem(CommandRunner& run, ToolOptions o = {},
                                                  const std::string& root = "/");

// The upgradable packages of a listing ("apt list --upgradable", "yum -q check-update").
std::vector<Package> ParseAptList(std::string_view out);
std::vector<Package> ParseYumList(std::string_view out);

// The daily loop: a jittered 24 h ticker (first tick at 25-100 % of the period); on each tick
// refresh, list, and upgrade the agent's package; after a successful upgrade, wait 1 s and exit
// with code 95. Failures are logged and retried at the next tick.
struct UpdaterOptions {
  runtime::Duration period = std::chrono::hours(24);
  runtime::Duration haltPause = std::chrono::seconds(1);
  std::string packageName = AGENT_PACKAGE;
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Random* rng = &runtime::ProcessRandom();
  // The environment the package tools run with: ToolEnvironment of it (the proxy's own).
  std::vector<std::string> env;
  // The host's package tool over the runner (none returned: nothing to update with); unset:
  // GetMyPackageSystem.
  std::function<std::unique_ptr<PackageSystem>(CommandRunner&)> system;
  // Ends the process (default: drain the log, then _exit).
  std::function<void(int code)> exit;
};

class AutoUpdater {
 public:
  // Starts the task.
  AutoUpdater(runtime::Logger& log, UpdaterOptions o);
  ~AutoUpdater();  // stops it and joins
  AutoUpdater(const AutoUpdater&) = delete;
  AutoUpdater& operator=(const AutoUpdater&) = delete;

  // Ticks handled so far.
  uint64_t Checks() const { return checks_.load(); }
  // False once the task has ended.
  bool Running() const { return running_.load(); }

 private:
  void run(std::stop_token st);
  // One tick: true when the process is to end.
  bool once(PackageSystem& ps, std::stop_token st);

  runtime::Logger& log_;
  UpdaterOptions o_;
  std::unique_ptr<CommandRunner> runner_;
  std::atomic<uint64_t> checks_{0};
  std::atomic<bool> running_{true};
  std::jthread task_;
};

}  // namespace flx::proxy::update
