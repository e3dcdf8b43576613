// The metric sinks: time-series JSON posted over HTTP, "put" lines over TCP and the line
// protocol over HTTP, TCP or UDP; and SetConf, which picks one sink from the -metrics setting.
//
// Every sink has a reporting thread that wakes on its clock every FlushInterval and reads the
// registry; the JSON and line-protocol sinks hand what they built to a sending thread through a
// queue of MAX_HTTP_REQ, dropping a report when it is full, so nothing that marks a metric ever
// waits on a sink. The sinks' own diagnostics go to Print (standard output by default).
//
// Each sink comes in two families: the process's own (reporting the process registry) and the
// tag-streaming library's flavour (reporting that library's registry; see tag_library.h).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/logger.h"
#include "metrics/registry.h"
#include "metrics/tags.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"

namespace flx::metrics {

inline constexpr size_t MAX_HTTP_REQ = 3;
inline constexpr std::string_view LOCAL_PROXY_ENV = "TW_HTTP_LOCAL_PROXY";

// Where a sink writes its diagnostics and debug output.
using PrintFunc = std::function<void(std::string_view text)>;
PrintFunc StdoutPrint();
// Standard error, each text as one line after the local date and time.
PrintFunc StderrDatedPrint();

// The sink family. The tag-streaming library's flavour differs from the process's sinks in: the
// host tag (every "." of the host name turned into "_"), no shard_id tag, a JSON metric name that
// keeps any "^" (no suffix tags), put lines whose tags are texts (OpenTSDBConfig::TagText and
// ExtraTexts, see ExpandPutTags), and a line-protocol HTTP sender that pauses 1 s after each of
// its two failed tries and reports only the second.
enum class Family { Process, TagLibrary };

// The host tag of a family: the fixed name when given (tests), else the system's.
std::string HostTag(Family f, const std::optional<std::string>& fixed);

// A running sink or reporter.
class Sink {
 public:
  virtual ~Sink() = default;
  // Stops and joins its threads.
  virtual void Stop() = 0;
};

// What every sink is configured with.
struct SinkConfig {
  Registry* registry = &DefaultRegistry();
  std::chrono::nanoseconds FlushInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds DurationUnit = std::chrono::milliseconds(1);
  std::string Prefix;
  bool Debug = false;
  TagMap Tags;
  TagMap Extra;

  runtime::Clock* clock = &runtime::SystemClock();
  PrintFunc Print = StdoutPrint();      // diagnostics and debug output
  std::optional<std::string> HostName;  // tests fix the host name; empty: the system's
  Family family = Family::Process;
};

// ... and the sinks that hand each report to a sending thread (JSON, line protocol).
struct QueuedSinkConfig : SinkConfig {
  std::string Addr;
  size_t MaxHttpOutstanding = MAX_HTTP_REQ;  // reports waiting to be sent; a report more is dropped
  std::string ProxyUrl;
};

// The part every sink has: its configuration and its reporting thread.
template <typename C>
class ConfiguredSink : public Sink {
 public:
  const C& Config() const { return c_; }

 protected:
  explicit ConfiguredSink(C c) : c_(std::move(c)) {}
  C c_;
  std::jthread report_;
};

// ... and of the queued sinks: the queue of reports and the thread that sends them.
template <typename C, typename Report>
class QueuedSink : public ConfiguredSink<C> {
 public:
  size_t Waiting() const { return send_.Size(); }

 protected:
  using ConfiguredSink<C>::ConfiguredSink;
  // Queues a report for the sender; false (dropped) when MaxHttpOutstanding wait already.
  bool queued(Report r) {
    return send_.Size() < this->c_.MaxHttpOutstanding && send_.TryPush(std::move(r));
  }
  runtime::BlockingQueue<Report> send_{MAX_HTTP_REQ};
  std::jthread sender_;
};

// One point of the JSON and line-protocol sinks.
struct Point {
  std::string type;  // the kind word: "count", "value", "min", "one-minute", ...
  int64_t value = 0;
};

// The points of one registry entry by its kind (durations divided by unit, fractions truncated
// toward zero); clears live histograms and timers. Values of 0 or less are kept here.
std::vector<Point> PointsOf(Metric& m, std::chrono::nanoseconds unit);

// ---- time-series JSON over HTTP ----

struct OpenHTTPTSDBConfig : QueuedSinkConfig {
  std::optional<std::string> ApiEmail, ApiPassword;
  std::string CAFile;  // tests trust their own certificate; empty: the system's
};

// The JSON body of one report, or "" when no point is above 0.
std::string TSDBBody(const OpenHTTPTSDBConfig& c, int64_t unix_seconds);

class HTTPTSDBSink : public QueuedSink<OpenHTTPTSDBConfig, std::string> {
 public:
  explicit HTTPTSDBSink(OpenHTTPTSDBConfig c);
  ~HTTPTSDBSink() override;
  void Start();
  void Stop() override;
  // One report now: builds the body and queues it (or drops it when MaxHttpOutstanding wait).
  runtime::Error Report();

 private:
  void runSend(std::stop_token st);
  bool creds_allowed_ = false;
};

// ---- "put" lines over TCP ----

struct OpenTSDBConfig : SinkConfig {
  std::string AddrText;  // host:port as given
  sockaddr_storage Addr{};
  socklen_t AddrLen = 0;
  PrintFunc PrintErr = StderrDatedPrint();  // report errors
  // The tag-streaming library's put-line tags (its family only): the base tags as one text,
  // the extra tags as texts kept as configured.
  std::string TagText;
  std::vector<std::string> ExtraTexts;
};

// Resolves host:port as a TCP address.
runtime::Error ResolveTCP(std::string_view hostport, sockaddr_storage* out, socklen_t* len);

// The put lines of one registry entry (clears live histograms and timers).
// tagText is the tags as written: "k=v" texts joined with blanks.
void AppendPutLines(std::string& out, const std::string& name, std::string_view tagText, Metric& m,
                    int64_t unix_seconds, std::chrono::nanoseconds unit);

class TSDBSink : public ConfiguredSink<OpenTSDBConfig> {
 public:
  explicit TSDBSink(OpenTSDBConfig c);
  ~TSDBSink() override;
  void Start();
  void Stop() override;
  // One report: connect, write every entry, close. The error when the connection failed.
  runtime::Error Report();
};

// ---- line protocol over HTTP, TCP or UDP ----

struct INFLUXMetric {
  std::string Metric;
  int64_t Timestamp = 0;  // nanoseconds
  int64_t Value = 0;
  std::string Type;
  std::shared_ptr<const TagMap> Tags;
  void ToWire(std::string& out) const;
};

class INFLUXMetricSet {
 public:
  // Keeps a point only when its value is at least 1.
  void Add(INFLUXMetric m);
  size_t Len() const { return metrics_.size(); }
  std::string ToWire() const;

 private:
  std::vector<INFLUXMetric> metrics_;
};

struct OpenINFLUXConfig : QueuedSinkConfig {
  bool Quiet = false;
};

INFLUXMetricSet InfluxSet(const OpenINFLUXConfig& c, int64_t unix_nanos);

class INFLUXSink : public QueuedSink<OpenINFLUXConfig, INFLUXMetricSet> {
 public:
  explicit INFLUXSink(OpenINFLUXConfig c);
  ~INFLUXSink() override;
  void Start();
  void Stop() override;
  runtime::Error Report();

 private:
  void print(std::string_view text) const;
  void runSendViaHTTP(std::stop_token st);
  void runSendViaSocket(std::stop_token st);
};

// ---- the registry's own reporters ----

// A reporter of a registry: one thread that reports every period on the clock. A reporter's
// destructor stops it (Stop) before its own parts go.
class PeriodicReporter : public Sink {
 public:
  void Start();
  void Stop() override;

 protected:
  PeriodicReporter(Registry* r, std::chrono::nanoseconds period, runtime::Clock* clock)
      : r_(r), clock_(clock), period_(period) {}
  // One report, on the reporter's thread.
  virtual void tick() = 0;

  Registry* r_;
  runtime::Clock* clock_;

 private:
  std::chrono::nanoseconds period_;
  std::jthread thread_;
};

// A text dump of every metric through `print` every period.
class TextReporter : public PeriodicReporter {
 public:
  TextReporter(Registry* r, std::chrono::nanoseconds period, PrintFunc print,
               runtime::Clock* clock = &runtime::SystemClock());
  ~TextReporter() override;
  void Report();

 private:
  void tick() override { Report(); }
  PrintFunc print_;
};

// "metrics: " and the local time of day with microseconds in front of every line, on stderr.
PrintFunc StderrMetricsLogger();

// The metric lines the text and syslog reporters write for one entry.
std::vector<std::string> DumpLines(const std::string& name, const Metric& m);

// A connection to the local syslog service (a unix socket, datagram or stream), writing each
// message as "<pri>Mmm dd hh:mm:ss tag[pid]: text".
class SyslogWriter {
 public:
  static runtime::Result<std::shared_ptr<SyslogWriter>> Open(int priority, std::string tag,
                                                             std::string path = "");
  ~SyslogWriter();
  void Write(std::string_view text) FLX_EXCLUDES(mu_);

 private:
  SyslogWriter(int priority, std::string tag, std::string path)
      : priority_(priority), tag_(std::move(tag)), path_(std::move(path)) {}
  const int priority_;
  const std::string tag_, path_;
  runtime::Mutex mu_;
  int fd_ FLX_GUARDED_BY(mu_) = -1;
  bool stream_ FLX_GUARDED_BY(mu_) = false;
};

class SyslogReporter : public PeriodicReporter {
 public:
  SyslogReporter(Registry* r, std::chrono::nanoseconds period, std::shared_ptr<SyslogWriter> w,
                 runtime::Clock* clock = &runtime::SystemClock());
  ~SyslogReporter() override;
  void Report();

 private:
  void tick() override { Report(); }
  std::shared_ptr<SyslogWriter> w_;
};

// The graphite plain-text protocol over a new TCP connection per report:
// "prefix.name.field value unix-seconds\n".
class GraphiteReporter : public PeriodicReporter {
 public:
  GraphiteReporter(Registry* r, std::chrono::nanoseconds period, std::string prefix,
                   std::optional<std::pair<sockaddr_storage, socklen_t>> addr,
                   runtime::Clock* clock = &runtime::SystemClock(),
                   PrintFunc print_err = StderrDatedPrint());
  ~GraphiteReporter() override;
  runtime::Error Report();
  static std::string Lines(const std::string& prefix, const std::string& name, const Metric& m,
                           int64_t unix_seconds);

 private:
  void tick() override;
  std::string prefix_;
  std::optional<std::pair<sockaddr_storage, socklen_t>> addr_;
  PrintFunc print_err_;
};

// ---- configuration ----

// What SetConf takes from its surroundings; the defaults are the process's own.
struct SetConfEnv {
  Registry* registry = nullptr;  // null: the family's registry
  Family family = Family::Process;
  runtime::Clock* clock = &runtime::SystemClock();
  PrintFunc Print = StdoutPrint();
  PrintFunc PrintErr = StderrDatedPrint();
  std::optional<std::string> ProxyUrl;  // unset: read TW_HTTP_LOCAL_PROXY
  std::string SyslogPath;               // empty: the system's syslog socket
  std::optional<std::string> HostName;
  bool Start = true;           // start the sink's threads
  bool KeepForProcess = true;  // hold the sink for the life of the process
};

// Reads the -metrics setting, logs the choice and starts the sink. Returns the sink (null when
// none was started); it also stays held for the process unless env.KeepForProcess is false.
std::shared_ptr<Sink> SetConf(std::string_view conf, Logger& l, std::string_view log_prefix,
                              std::string_view tsdb_prefix, const std::vector<std::string>& tags,
                              const std::vector<std::string>& extra, const std::string* apiEmail,
                              const std::string* apiPassword, const SetConfEnv& env = {});

}  // namespace flx::metrics
