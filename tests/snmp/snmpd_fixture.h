// A real snmpd on a loopback port for the SNMP tests: a generated configuration (system group
// of the chosen vendor, a v2c community, v3 users), only the system MIB built in, and the
// interface, address, VRF, stack, LLDP and vendor tables served by pass_agent from a fixture
// file the test writes (and may rewrite between polls).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/logger.h"
#include "snmp/session.h"

namespace flx::snmptest {

struct V3User {
  std::string name, auth, authPass, priv, privPass;  // auth "MD5"/"SHA"; priv "DES"/"AES"/""
};

struct SnmpdOptions {
  std::string sysDescr = "Linux test-snmpd";
  std::string sysObjectID = ".1.3.6.1.4.1.8072.3.2.10";
  std::string sysContact = "noc@example.net", sysName = "test-snmpd", sysLocation = "lab";
  int sysServices = 72;
  std::string community = "public";
  std::vector<V3User> users;
  std::string fixture;   // "OID TYPE VALUE" lines
  long stallAfter = -1;  // pass_agent stops answering after this many requests (per subtree)
  // Where it listens: 127.0.0.1 on a free port, or (as root) port 161 of a random 127.x.y.z
  // address, the port the polls of a client always use.
  bool port161 = false;
};

class Snmpd {
 public:
  // Starts snmpd and waits until it answers; null (with the reason) when it cannot.
  static std::unique_ptr<Snmpd> Start(const SnmpdOptions& o, std::string* why);
  // True when the snmpd program is installed.
  static bool Available();
  ~Snmpd();

  int Port() const { return port_; }
  const std::string& Address() const { return address_; }
  const std::string& Dir() const { return dir_; }
  // Replaces the fixture served from now on.
  void WriteFixture(const std::string& text);
  // Stops snmpd and its pass programs (the device is gone).
  void Stop();
  // Stops and starts it again on the same port (its sysUpTime starts again from 0).
  bool Restart(std::string* why);
  std::string Log() const;

 private:
  Snmpd() = default;
  bool launch(std::string* why);

  SnmpdOptions opts_;
  std::string dir_;
  int port_ = 0;
  std::string address_ = "127.0.0.1";
  pid_t pid_ = -1;
};

// A test suite that shares one snmpd: Suite::Options() says how it is set up. SetUp skips the
// test when snmpd is not installed; env_ holds short request time-outs and no pauses.
template <typename Suite>
class SnmpdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Snmpd::Available()) return;
    std::string why;
    agent_ = Snmpd::Start(Suite::Options(), &why);
    if (!agent_) ADD_FAILURE() << why;
  }
  static void TearDownTestSuite() { agent_.reset(); }
  void SetUp() override {
    if (!Snmpd::Available()) GTEST_SKIP() << "snmpd is not installed (scripts/install-deps)";
    ASSERT_NE(agent_, nullptr);
    // Room for an agent that a loaded machine (the whole suite at once) answers late.
    env_.tuning.timeout = std::chrono::milliseconds(1000);
    env_.tuning.retries = 2;
    env_.tuning.pollSleep = runtime::Duration(0);
  }
  // A v2c or v3 session to the shared agent.
  runtime::Result<std::unique_ptr<snmp::Session>> open(const std::string& community,
                                                       std::optional<snmp::V3SNMPConfig> v3) {
    return snmp::InitSNMP(log_, community, v3, agent_->Address(), uint16_t(agent_->Port()), env_);
  }

  // Opens a v2c session with the community "public" into session_.
  void openPublic() {
    auto s = open("public", std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().message();
    session_ = std::move(s.value());
  }

  static inline std::unique_ptr<Snmpd> agent_;
  std::unique_ptr<snmp::Session> session_;
  runtime::Logger log_{runtime::Level::Info};
  snmp::Env env_;
};

// The subtrees pass_agent serves.
const std::vector<std::string>& ServedRoots();

}  // namespace flx::snmptest
