// What the HTTP and syslog end-to-end tests share: the stand-in service and the real flxclient as
// child processes on loopback, the records the stand-in's flow server took, and the syslog case
// table with its runner (the lines go out through logger(1)).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace flx::e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The rate the device and the client are given; the packer multiplies it by 100 except for
// mvflow, whose records carry final rates.
inline constexpr uint32_t CONFIGURED_RATE = 5;
inline constexpr uint32_t DEVICE_ID = 3;
inline constexpr uint32_t DEFAULT_GEO = 11565;  // "--" packed, for records without a country

// A fresh directory under /tmp, removed with everything in it.
struct WorkDir {
  fs::path path;
  explicit WorkDir(const std::string& prefix);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
};

std::string Slurp(const fs::path& p);
int64_t UnixNow();

// One child process with its standard output and error in a file; killed when still running at
// destruction.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env, fs::path log);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  std::string Log() const { return Slurp(log_); }
  // Waits (bounded) until the log holds the text; false when the process ended or time ran out.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit);
  // Sends the signal and waits (bounded) for the end: the exit code, 128 + signal when a signal
  // ended it, -1 when it did not end in time (then it is killed).
  int Stop(int sig, std::chrono::milliseconds limit = 30s);
  // Waits (bounded) for the end without a signal; as Stop.
  int Wait(std::chrono::milliseconds limit) { return Stop(0, limit); }
  bool Running() { return !exited(); }

 private:
  bool exited();
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path log_;
};

// How the stand-in is started: the device's flow-rate limit and flags beyond the common ones
// (such as "-delay=flx=MS:COUNT").
struct StandInSetup {
  int64_t maxFlowRate = 4000;
  std::vector<std::string> extra;
};

// The stand-in of the service: the API with device 3 and the flow server writing every record
// it takes as a JSON line.
class StandIn {
 public:
  explicit StandIn(const fs::path& dir, const StandInSetup& setup = {});
  bool Ok() const { return port_ > 0; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  static constexpr const char* EMAIL = "e2e@example.com";
  static constexpr const char* TOKEN = "e2e-token";
  // Every record line so far (the per-batch count lines left out).
  std::vector<Json> Records() const;
  // Waits (bounded) until at least n records arrived; the records then.
  std::vector<Json> WaitRecords(size_t n, std::chrono::milliseconds limit) const;
  // The requests to one endpoint ("flx", "device", "urlhash", ...) from its request log.
  std::vector<Json> Requests(const std::string& endpoint) const;
  // The flow posts the stand-in answered, from its request log.
  std::vector<Json> FlowPosts() const;
  // Waits (bounded) until at least n flow posts were answered; the posts then.
  std::vector<Json> WaitFlowPosts(size_t n, std::chrono::milliseconds limit) const;
  // The records of every decoded batch, batch by batch in the order the flow server took them.
  std::vector<std::vector<Json>> Batches() const;
  // Stops the stand-in (SIGTERM): its port refuses connections from then on. Its exit code.
  int Stop() { return proc_ ? proc_->Stop(SIGTERM, 10s) : -1; }

 private:
  fs::path dir_;
  int port_ = -1;
  std::optional<Program> proc_;
};

// The real flxclient in client mode for one flow type, on a loopback port picked at run time.
class FlowClient {
 public:
  // extra: flags beyond the common ones. The port (and the health port above it) is reserved
  // for this process and free for UDP and TCP alike, whatever udpAndTcp says.
  FlowClient(const StandIn& api, const fs::path& dir, const std::string& type,
             const std::vector<std::string>& extra, bool udpAndTcp);
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  const std::string& ClientId() const { return cid_; }
  std::string Log() const { return proc_ ? proc_->Log() : std::string(); }
  // A stop signal (SIGTERM unless given): the client drains every queue to the flow server and
  // exits; its exit code (-1 when it did not end within the limit).
  int Stop(std::chrono::milliseconds limit = 30s, int sig = SIGTERM) {
    return proc_ ? proc_->Stop(sig, limit) : -1;
  }
  // Whether the process still runs.
  bool Running() { return proc_ && proc_->Running(); }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  // Waits (bounded) until the client's log holds the text.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit) {
    return proc_ && proc_->WaitLog(text, limit);
  }
  // Seconds since 1970 just before the start and just after "Ready to go".
  int64_t StartedAfter() const { return before_; }
  int64_t StartedBefore() const { return after_; }

 private:
  std::optional<Program> proc_;
  bool ready_ = false;
  int port_ = -1;
  std::string cid_;
  int64_t before_ = 0, after_ = 0;
};

// The 13 generic columns the syslog adaptor writes, as -custom_cols: STRnn = 100 + n,
// INTnn = 200 + n, INT64_00 = 300.
std::string SyslogColumnsFlag();

// A custom list as a comparable value: sorted by column id.
Json SortedCustoms(const Json& customs);
// A decoded record's custom values by column id (the text, 64-bit or 32-bit value).
std::map<int, Json> CustomsById(const Json& record);

// One syslog line through the binary and the record it must become.
struct SyslogCase {
  std::string name;
  enum Transport { UDP, TCP } transport;
  enum Framing { RFC3164, RFC5424 } framing;
  std::string text;  // the message part of the line
  // A text that stands in one of the record's text customs and in no other case's record.
  std::string key;
  // Fields the record must hold, compared exactly; "custom" as a list in any order.
  Json want;
};

// The device's grok settings (-syslog_conf) that the grok case of SyslogLineCases needs.
extern const char* const SYSLOG_GROK_CONF;

// The line formats of the syslog adaptor, one case each, sent over the transport in the framing:
// an ASA line, an ASA line with one address and a short head, a PFE line, a line the device's
// grok expression matches and a line nothing recognises.
std::vector<SyslogCase> SyslogLineCases(SyslogCase::Transport transport,
                                        SyslogCase::Framing framing);

// Starts a syslog client (with the given grok settings file, when not empty), sends every case
// with logger(1), waits for one record per case, stops the client and checks each record.
void RunSyslogCases(const std::vector<SyslogCase>& cases, const std::string& grokConf);

}  // namespace flx::e2e
