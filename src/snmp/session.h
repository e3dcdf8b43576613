// SNMP sessions to a device and the walk ladder every table read goes through.
//
//   InitSNMP   the client's SNMP settings -> an open session (v2c with a community, or v3 with
//              the user-based security model), retrying the connect for eleven minutes
//   walkOID    one subtree: GETBULK walk, then GETNEXT walk, then (after a pause) GETNEXT again
//
// Every request has a time-out and a retry count; walks stop at the end of their subtree, at an
// agent that answers with an OID that does not increase, and past a bound of bindings, each with
// a clear log line. Communities and passphrases are never logged and never appear in an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "snmp/varbind.h"

namespace flx::snmp {

using api::V3SNMPConfig;
using Bindings = std::vector<VarBind>;

// The SNMP settings of the process (one value, read whenever a session is opened).
struct Tuning {
  runtime::Duration timeout = std::chrono::seconds(2);     // SNMP_TIMEOUT: one request
  int retries = 0;                                         // SNMP_RETRIES: of one request
  runtime::Duration pollSleep = std::chrono::seconds(60);  // SNMP_POLL_SLEEP_TIME
  size_t maxWalkBindings = 1000000;  // a walk that returns more is ended with an error
  int maxRepetitions = 10;           // GETBULK repetitions (the library tools' default)
};

// Where the waits of the SNMP tasks run: the clock, the stop token that ends them early, and
// the tuning.
struct Env {
  runtime::Clock* clock = &runtime::SystemClock();
  std::stop_token stop;
  Tuning tuning;
};

// What the manufacturer read needs of a session: its plain GETNEXT walk.
class Walker {
 public:
  virtual ~Walker() = default;
  virtual runtime::Result<Bindings> WalkAll(std::string_view oid) = 0;
};

// One open session to one device; used by one task at a time.
class Session : public Walker {
 public:
  // The subtree with GETBULK requests.
  virtual runtime::Result<Bindings> BulkWalkAll(std::string_view oid) = 0;
  // The given OIDs (with or without a leading dot), at most 60 in one request.
  virtual runtime::Result<Bindings> Get(const std::vector<std::string>& oids) = 0;
  // The device address the session talks to.
  virtual const std::string& Target() const = 0;
};

// The settings one session is opened with.
struct SessionConfig {
  std::string community;
  std::optional<V3SNMPConfig> v3;
  std::string address;
  uint16_t port = 161;
  Tuning tuning;
  std::stop_token stop;
};

// What v3 settings select, the protocol texts compared exactly: privacy "AES"/"DES" (level
// authPriv), "NoPriv" (authNoPriv), other text none (authPriv); then authentication "MD5"/"SHA",
// "NoAuth" (noAuthNoPriv whatever privacy chose), other text none. "" stands for unset.
struct V3Security {
  enum Level { NoAuthNoPriv, AuthNoPriv, AuthPriv } level = AuthPriv;
  std::string auth;  // "MD5", "SHA" or ""
  std::string priv;  // "AES", "DES" or ""
};
V3Security SecurityOf(const V3SNMPConfig& c);

using api::ParseV3SNMPConfig;

// One connect try with net-snmp's single-session API.
runtime::Result<std::unique_ptr<Session>> OpenSession(const SessionConfig& c, runtime::Logger& log);

using SessionOpener =
    std::function<runtime::Result<std::unique_ptr<Session>>(const SessionConfig&)>;

// An open session, or the error of the twelfth connect try (eleven pauses of pollSleep); the
// error "community or server IP not set" at once without an address, or without both a
// community and v3 settings. Port 0 means 161. `open` replaces the library for tests.
runtime::Result<std::unique_ptr<Session>> InitSNMP(runtime::Logger& log,
                                                   const std::string& community,
                                                   const std::optional<V3SNMPConfig>& v3,
                                                   const std::string& address, uint16_t port,
                                                   Env& env, SessionOpener open = nullptr);

// The walk loop shared by the GETBULK and GETNEXT walks: `next` answers the bindings that follow
// `from`; the walk ends at the first binding outside the subtree `root` (dotted text with a
// leading dot) or at endOfMibView, and fails on an OID that does not increase and past
// `maxBindings`. When the subtree holds nothing, `getRoot` (a GET of the root) may answer the
// root itself as an instance.
runtime::Result<Bindings> WalkSubtree(
    const std::string& root, size_t maxBindings,
    const std::function<runtime::Result<Bindings>(const std::string& from)>& next,
    const std::function<runtime::Result<Bindings>()>& getRoot);

// The bindings of the subtree `oid` (no leading dot) in the device's order, or the last error.
runtime::Result<Bindings> walkOID(std::string_view oid, Session& s, runtime::Logger& log,
                                  std::string_view label, Env& env);

}  // namespace flx::snmp
