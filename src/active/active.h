// The active-measurement engine. One `Active` runs per process that measures: in a device
// client it is built by NewActiveClient and becomes, by its protocol, a throughput-test client
// (with the traceroute beside it), a traceroute alone, a receiver of posted test results or the
// enricher of synthetic-agent records; every measurement leaves it as a flow record on the
// client's active-record queue. In the proxy NewActiveServer builds the throughput-test server.
// Close stops every task the engine started and returns once they have ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "active/account.h"
#include "active/geo_client.h"
#include "active/protocol.h"
#include "active/results.h"
#include "active/traceroute.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "runtime/byte_list.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/shared_mutex.h"
#include "runtime/thread_annotations.h"
#include "sqlrelay/types.h"

namespace flx::active {

// Posted test-result bodies (the client's dial-out payload queue, read by the "http" mode).
using RawQueue = runtime::QueueBase<runtime::ByteList>;
class HttpClient;

// (IPv4 address as uint32, IPv6 address bytes) -> device id, interface id, network class,
// connection type.
// Completion of a set of tasks: one connection's counting tasks (its reader and writer), or the
// client's connection handlers.
struct Tasks {
  explicit Tasks(int n = 0) : running(n) {}
  runtime::Mutex mu;
  std::condition_variable cv;
  int running FLX_GUARDED_BY(mu);
  void add() FLX_EXCLUDES(mu) {
    runtime::MutexLock lk(mu);
    running++;
  }
  void done() FLX_EXCLUDES(mu) {
    runtime::MutexLock lk(mu);
    if (--running == 0) cv.notify_all();
  }
  bool allDone() FLX_EXCLUDES(mu) {
    runtime::MutexLock lk(mu);
    return running == 0;
  }
  void wait() FLX_EXCLUDES(mu) {
    runtime::UniqueLock lk(mu);
    cv.wait(lk.Native(), [&]() FLX_REQUIRES(mu) { return running == 0; });
  }
};

struct ICResult {
  uint32_t deviceId = 0, interfaceId = 0, netClass = 0, connType = 0;
};
using ICLookup = std::function<ICResult(uint32_t v4, const uint8_t* v6)>;

// Settings no caller of the constructors turns on, and the bounds of this implementation.
struct Bounds {
  // TLS for TCP tests. The client verifies the server's certificate (the system roots, or
  // caFile) and its name or address; one that does not verify fails the dial with its reason.
  bool tls = false;
  std::string tlsCert, tlsKey, tlsCAFile;
  bool passiveClient = false;
  // Time-outs of the client's dial and ack read, and of the server's options read.
  std::chrono::milliseconds dialTimeout{5000}, ackTimeout{5000}, optionsTimeout{5000};
  // The server's writers never send faster than this, whatever a peer asks (bytes per second),
  // over TCP and over UDP.
  double serverMaxSpeed = 12.5e6;
  double serverMaxSpeedUDP = 1.25e6;
  // A UDP peer that sends nothing for this long is forgotten and its writer stops.
  std::chrono::milliseconds udpSilence{3000};
  // At most this many TCP connections per listener and UDP peers per socket at once; more are
  // refused and counted.
  int maxConnections = 64;
  int maxUDPPeers = 64;
  // The traceroute: one run per server at start and then every `traceInterval` (a run that
  // outlasts it takes the place of the ticks it covers), its wait per probe, tries and TTLs.
  std::chrono::milliseconds traceInterval{60000}, traceTimeout{5000};
  int traceTries = 3, traceMaxTTL = 30;
  bool traceReverseLookup = true;
  // The "http" mode's geo service and the time-out of each request to it.
  std::string geoUrl = "http://127.0.0.1:20300/ip_addresses/search";
  std::chrono::milliseconds geoTimeout{5000};
  // The "synag" mode: the reload period of the agent/task table (first reload after 25 % to
  // 100 % of it), and what one posted trace may hold: its text's bytes, its hops and the nodes
  // of a hop (more are cut and counted), so one result never makes more than
  // synagMaxHops x synagMaxNodes hop records nor a geo call of more addresses than that and one.
  std::chrono::milliseconds synagReload{90 * 60 * 1000};
  size_t synagMaxTraceText = 256 * 1024;
  size_t synagMaxHops = 64, synagMaxNodes = 16;
};

// One hop of a synthetic agent's trace: the agent's number of the hop and each answering node
// with its response times (none: null in the trace), nodes in address text order.
struct HopData {
  uint32_t Hop = 0;
  std::vector<std::pair<std::string, std::optional<std::vector<uint32_t>>>> Nodes;
};

// The trace text of a trace result (a JSON array of hop objects, keys without regard to case);
// none for "null". At most maxHops hops of at most maxNodes nodes each are kept; *cutHops and
// *cutNodes count the rest.
runtime::Result<std::optional<std::vector<HopData>>> ParseTrace(std::string_view text,
                                                                size_t maxHops, size_t maxNodes,
                                                                uint64_t* cutHops,
                                                                uint64_t* cutNodes);

// The "synag" mode's counts, for tests and the status text.
struct SynagCounters {
  std::atomic<uint64_t> taken{0};          // records taken from the enrichment queue
  std::atomic<uint64_t> records{0};        // enriched records queued
  std::atomic<uint64_t> hopRecords{0};     // hop records queued
  std::atomic<uint64_t> unknownTask{0};    // dropped: agent or task not in the table
  std::atomic<uint64_t> badAgentAddr{0};   // dropped: the task's address is not valid
  std::atomic<uint64_t> noDestination{0};  // dropped: the record has no destination address
  std::atomic<uint64_t> geoFailures{0};    // dropped (enriched) or defaulted (hops): no positions
  std::atomic<uint64_t> queueFull{0};      // dropped: the record queue was full
  std::atomic<uint64_t> badTraces{0};      // trace texts that did not decode or were too long
  std::atomic<uint64_t> cutHops{0}, cutNodes{0};
  std::atomic<uint64_t> firstSeenStored{0}, firstSeenFailures{0};
  std::atomic<uint64_t> reloads{0}, reloadFailures{0};
};

struct config {
  std::vector<std::string> hosts;
  int connections = 0;
  options opt;
  bool passiveClient = false;
  bool udp = false;
  std::string tlsCert, tlsKey;
  bool tls = false;
};

// What the server refused or could not read, for tests and the status text.
struct ServerCounters {
  std::atomic<uint64_t> badOptions{0};    // options that did not decode or had bad sizes
  std::atomic<uint64_t> refusedConns{0};  // TCP connections over the bound
  std::atomic<uint64_t> refusedPeers{0};  // UDP sources over the bound
  std::atomic<uint64_t> silentPeers{0};   // UDP peers forgotten after the silence limit
  std::atomic<uint64_t> udpSentDatagrams{0};
};

class Active {
 public:
  ~Active();
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

  // Stops the engine's tasks and waits for them (at most a few seconds per task).
  void Close() FLX_EXCLUDES(stopMu_, tasksMu_, connsMu_);

  // The number of connection handlers now running (client and server side).
  int NumClients() const FLX_EXCLUDES(mux_);
  const ServerCounters& Counters() const { return counters_; }
  const config& App() const { return app_; }
  static ICResult icFake(uint32_t, const uint8_t*) { return {}; }

  // ---- for the tasks (client.cpp, server.cpp) and for later kinds of measurement ----
  Active(runtime::Logger& log, std::string logPrefix);

  // Runs fn in a thread of its own; Close waits for it.
  void spawn(std::function<void()> fn) FLX_EXCLUDES(tasksMu_);
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  // Waits until Close (true) or until pred() holds (false), checking pred every `poll`.
  bool waitStop(const std::function<bool()>& pred, std::chrono::milliseconds poll)
      FLX_EXCLUDES(stopMu_);
  // Runs the transfer loop of one counting task: I/O calls until one fails or the engine stops.
  using call = std::function<runtime::Result<size_t>(uint8_t*, size_t)>;
  void workLoop(const std::string& label, const call& io, std::vector<uint8_t>& buf,
                std::chrono::nanoseconds reportInterval, double maxSpeed, aggregate& agg,
                const std::string* localAddr, const std::string* remoteAddr,
                const std::function<bool()>& keepGoing = {});
  static std::vector<uint8_t> randBuf(size_t size);
  void addClient(int d) FLX_EXCLUDES(mux_);

  // Client side (client.cpp).
  void open();
  runtime::Error sendOptions(Conn& conn);
  void handleConnectionClient(std::shared_ptr<Conn> conn, int index, int count, bool tls,
                              aggregate& reader, aggregate& writer);

  // Traceroute (traceroute.cpp): the driver, one server's loop and one run.
  void traceroute();
  void runTraceroute(std::optional<Addr> src, Addr dst, std::string host);
  runtime::Error execTraceroute(const std::optional<Addr>& src, const Addr& dst,
                                const std::string& host);
  TraceCounters traceCounters;

  // Test-result ingest (results_run.cpp): the task, one body, and the steps of one result.
  void runHttp();
  void ingest(std::string_view body, HttpClient& geo, aggregate& agg);
  runtime::Error enrich(HttpWrapper& w, HttpClient& geo);
  static double calculateDistanceKm(double lat1, double lon1, double lat2, double lon2);
  runtime::Error pingToMvFlow(const HttpWrapper& w, aggregate& agg);
  runtime::Error traceToMvFlow(const HttpWrapper& w, aggregate& agg);
  static void finalize(record::Record& rec, const CustomValues& v, const std::optional<Addr>& src,
                       const std::optional<Addr>& dst, uint32_t proto);
  // The record of v from src to dst, queued for the flow records (none without a queue).
  static runtime::Error emit(const CustomValues& v, const std::optional<Addr>& src,
                             const std::optional<Addr>& dst, aggregate& agg);
  ResultCounters resultCounters;

  // Synthetic-agent enrichment (synag.cpp): the task, the table's reload, one record, its hop
  // records.
  void runSynag();
  void update();
  void doUpdate();
  void updateFlowTimestamp(sqlrelay::SynthInfo& task);
  // The values of the entries whose ids are keys of the maps (a later entry wins).
  static void getValues(const record::FLX& rec, std::vector<std::pair<uint32_t, uint64_t>>& v64,
                        std::vector<std::pair<uint32_t, uint32_t>>& v32);
  static std::string getStrVal(const record::FLX& rec, uint32_t id);
  bool enrichFlow(record::Record& rec, HttpClient& geo) FLX_EXCLUDES(mux_);
  void handleTrace(const record::FLX& enriched, const std::vector<HopData>& hops,
                   const std::string& agent, HttpClient& geo);
  record::Record setTraceHop(size_t hop, size_t numHops, const std::string& node,
                             const std::optional<std::vector<uint32_t>>& times, GeoPos agentPos,
                             GeoPos nodePos, const record::FLX& enriched, uint32_t prevNode,
                             uint32_t thisNode, uint32_t lost);
  static uint32_t getNodeID(const std::string& agent, const HopData* hop);
  // The table as it stands (none before one was handed in or loaded); SetAgents replaces it.
  std::shared_ptr<const sqlrelay::SynthInfoMap> Agents() const FLX_EXCLUDES(mux_);
  void SetAgents(std::shared_ptr<sqlrelay::SynthInfoMap> t) FLX_EXCLUDES(mux_);
  // Makes the synag mode's drop meters (before its task starts).
  void initSynagLogs(const std::string& clientId, metrics::Registry* registry);
  // Builds the synag mode's column table (runSynag does it first; benchmarks call enrichFlow
  // without the task).
  void prepareSynag();
  SynagCounters synagCounters;

  // Server side (server.cpp).
  void serve();
  void listenTCP(const std::string& hostPort);
  void listenUDP(const std::string& hostPort);
  void handleTCP(int fd, bool tls);
  void handleUDP(int fd);
  void handleConnection(std::shared_ptr<Conn> conn, int number, int count, aggregate& reader,
                        aggregate& writer, std::shared_ptr<std::atomic<int>> live);

  RecordQueue* flxChan = nullptr;
  const flow::CustomColumn* customColumns = nullptr;
  std::shared_ptr<const flow::CustomColumn> customColumnsRef;
  runtime::Logger& log;
  // The lines of a peer's connection or datagram flow, each format the first of a minute, then
  // the count: any client may connect, and any source send, as often as it likes.
  runtime::LimitedLogSet peerLog{log};
  std::string logPrefix;
  config app_;
  Bounds bounds;
  RawQueue* raw = nullptr;
  RecordQueue* enrichFLX = nullptr;
  uint32_t deviceId = 0;
  ICLookup icLookup;
  std::shared_ptr<sqlrelay::SQLClient> sqlClient;  // none in the agent role

 private:
  // The synag mode's table (read on every synthetic-agent record), the clients served; then the
  // synag mode's column table, and its once-only logs.
  mutable runtime::SharedMutex mux_;
  std::shared_ptr<sqlrelay::SynthInfoMap> agents_ FLX_GUARDED_BY(mux_);
  int numClients_ FLX_GUARDED_BY(mux_) = 0;
  std::unique_ptr<aggregate> synAgg_;
  std::shared_ptr<metrics::LogOnce> synDrop_[7];

  std::atomic<bool> stop_{false};
  std::stop_source stopSource_;
  int stopFd_ = -1;  // an eventfd, readable once Close began (wakes the socket loops)
  // What waitStop sleeps on; Close passes through the lock before it notifies, so a waiter
  // between its test and its wait does not miss the stop.
  runtime::Mutex stopMu_;
  std::condition_variable stopCv_;
  runtime::Mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ FLX_GUARDED_BY(tasksMu_) = 0;
  runtime::Mutex connsMu_;
  std::vector<std::weak_ptr<Conn>> conns_ FLX_GUARDED_BY(connsMu_);
  ServerCounters counters_;
  std::shared_ptr<ssl_ctx_st> tlsCtx_;
  std::unique_ptr<aggregate> traceAgg_;
  std::atomic<bool> tracePrivLogged_[2] = {false, false};
  // What the ingest task has logged once (it alone touches these).
  bool bodyLogged_[BODY_FAULTS] = {}, resultLogged_[RESULT_FAULTS] = {}, convertLogged_ = false;
  std::set<std::string> geoLogged_;

 public:
  int stopFd() const { return stopFd_; }
  std::stop_token stopToken() const { return stopSource_.get_token(); }
  // Connections that Close shuts down.
  void track(const std::shared_ptr<Conn>& c) FLX_EXCLUDES(connsMu_);
  ServerCounters& counters() { return counters_; }
};

struct ActiveClientArgs {
  uint32_t deviceId = 0;
  std::string protocol, servers;
  int connections = 1;
  int readSize = 50000, writeSize = 50000;
  bool passive = false;
  double maxSpeed = 0;
  int reportIntervalSeconds = 1;
  bool traceroute = true;
  RecordQueue* records = nullptr;
  RecordQueue* enrich = nullptr;
  RawQueue* raw = nullptr;
  std::shared_ptr<const flow::CustomColumn> columns;
  ICLookup icLookup;
  Bounds bounds;
  // The "synag" mode (in-house role): the database relay client, and the device's synthetic
  // agents as the client found them (none: the table starts empty until a reload).
  std::shared_ptr<sqlrelay::SQLClient> sqlClient;
  std::optional<sqlrelay::SynthInfoMap> agents;
  // Names the synag mode's drop meters ("client_SynagDrops..." of the client id).
  std::string clientId;
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

// Builds the client engine and starts its tasks by protocol. `notBuilt` would be told the name
// of a task this build does not have; every mode is built now, so it is never called.
runtime::Result<std::unique_ptr<Active>> NewActiveClient(
    const ActiveClientArgs& a, runtime::Logger& log, std::string_view logPrefix,
    const std::function<void(std::string_view)>& notBuilt = {});

// Builds the server engine and starts its listeners ("host:port" list, comma-separated).
runtime::Result<std::unique_ptr<Active>> NewActiveServer(
    const std::string& listen, int connections, int readSize, bool passive, RecordQueue* records,
    const flow::CustomColumn* columns, runtime::Logger& log, std::string_view logPrefix,
    Bounds bounds = {});

}  // namespace flx::active
