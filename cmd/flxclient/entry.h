// The process entry: start-up, mode selection and the client, guardian, proxy and SNMP test
// modes. It never returns: every path ends in _exit after the log is drained.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "modes.h"
#include "process.h"

namespace flx::cmd {

// What the process was started with, copied once by main.
struct ProcessArgs {
  std::vector<std::string> argv;  // argv[0] is the program path as invoked
  Environment env;
  pid_t pid = 0;
};

// Kafka topics and their partition counts, handed to the messaging layer at start.
inline const std::map<std::string, uint32_t>& PartitionsPerTopic() {
  static const std::map<std::string, uint32_t> m = {
      {"morvex.interface_streaming.interface.poll", 128},
      {"morvex.interface_streaming.topology.cloud.hierarchy", 128},
      {"morvex.interface_streaming.topology.cloud.traffic.sample", 128},
      {"morvex.health.updates", 128},
  };
  return m;
}

// The build values of the version banner.
struct BuildInfo {
  std::string agent = "FLXAgent";
  std::string commit, host, distro, date;
};
// "%s: %s Built on %s %s (%s) \n"
std::string VersionBanner(const BuildInfo& b);

// The child command of a guardian: "-fg" first, then this process's arguments without any -fg
// setting and without secret flags (those travel in the environment, see ChildEnvironment).
std::vector<std::string> GuardianChildArgs(const std::vector<std::string>& argv);
// The guardian's environment for its child: env plus the effective secrets of flags.
Environment ChildEnvironment(const Environment& env, const Flags& flags);

// The environment variable that replaces -servers when set. A guardian passes a flow-server
// list whose URLs hold a password (or another secret) in it rather than on the child's command
// line.
inline constexpr const char* SERVERS_ENV = "FLX_SERVERS";
// The environment variable that replaces -tee_mvproxy when set, so that the API tokens of HTTP
// tee entries can stay off the proxy's command line.
inline constexpr const char* TEE_ENV = "FLX_TEE_MVPROXY";
// The flag of runtime::SECRET_URL_FLAGS named `name`; none for any other name.
std::string* SecretURLFlag(Flags& f, std::string_view name);
// Whether a -servers value holds a secret (a URL password), which must stay off command lines.
bool ServersHoldSecrets(std::string_view servers);

// Overwrites, in the process's own argument memory, the values of secret flags, the secrets of
// the URLs of runtime::SECRET_URL_FLAGS and -local_proxy, and the API tokens of -tee_mvproxy
// entries with "x", so they do not show in /proc/<pid>/cmdline. Call after copying the
// arguments.
void MaskSecretArgs(int argc, char** argv);

[[noreturn]] void RunEntry(ProcessArgs proc, const Modes& modes, const BuildInfo& build);

}  // namespace flx::cmd
