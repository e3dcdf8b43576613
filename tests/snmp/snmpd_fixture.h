// A real snmpd on a loopback port for the SNMP tests: a generated configuration (system group
// of the chosen vendor, a v2c community, v3 users), only the system MIB built in, and the
// interface, address, VRF, stack, LLDP and vendor tables served by pass_agent from a fixture
// file the test writes (and may rewrite between polls).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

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
};

class Snmpd {
 public:
  // Starts snmpd and waits until it answers; null (with the reason) when it cannot.
  static std::unique_ptr<Snmpd> Start(const SnmpdOptions& o, std::string* why);
  // True when the snmpd program is installed.
  static bool Available();
  ~Snmpd();

  int Port() const { return port_; }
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
  pid_t pid_ = -1;
};

// The subtrees pass_agent serves.
const std::vector<std::string>& ServedRoots();

}  // namespace flx::snmptest
