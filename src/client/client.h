// Client: the per-device flow client of a client-mode process. Built by NewClient from its
// settings, then Connect (flow servers, post queue, packer, post-queue watchdog), Run (the
// pipeline and the metrics loop), GetStatus / HandleCmd on the health port, and Close.
//
//   listener -> raw -> reader (+ snmpFLX, stFLX, activeFLX): FlowAdaptor, counter check,
//     FlowDecoder and the copy into the Packer's open batch -> batch writers -> httpReqs
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/active_hook.h"
#include "client/decoder.h"
#include "client/dialout_hook.h"
#include "client/expo_hook.h"
#include "client/inhouse_hook.h"
#include "client/interfaces.h"
#include "client/listener.h"
#include "client/packer.h"
#include "client/parsed_message.h"
#include "client/servers.h"
#include "client/settings.h"
#include "client/snmp_hook.h"
#include "client/st_hook.h"
#include "client/transmit/http_post.h"
#include "client/transmit/http_send.h"
#include "flow/adaptor.h"
#include "flow/columns.h"
#include "metrics/client_metrics.h"
#include "metrics/log_once.h"
#include "metrics/sinks.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"

namespace flx::client {

inline constexpr int EXIT_LOW_TRAFFIC = 50;
inline constexpr int EXIT_QUEUE_STUCK = -50;
inline constexpr int EXIT_NO_DESTINATION = 70;
inline constexpr runtime::Duration LOW_TRAFFIC_LIMIT = std::chrono::seconds(1200);

class Client final : public InterfaceResolver {
 public:
  using RecordQueue = FLXRecordQueue;

  Client(const ClientSettings& s, runtime::Logger& log, ClientEnv env);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Installs the flow servers, creates the post queue and starts the packer and the watchdog.
  runtime::Error Connect(const std::vector<std::string>& servers);
  // Starts the pipeline and runs the metrics loop until Close; always an empty error.
  runtime::Error Run();
  // Starts the pipeline without the metrics loop (Run calls it; safe to call twice).
  void StartPipeline() FLX_EXCLUDES(startMu_);
  // Stops the client; returns when every queued packet and record has reached the packer and
  // the packer (when started) has handed its last batch to the HTTP senders and they are done
  // with every post: delivered, or given up and counted, at the latest when the stop bound
  // (stopDrainLimit) has passed since Close began.
  void Close() FLX_EXCLUDES(startMu_);
  // The post-queue watchdog; returns only when st is stopped (or after ending the process).
  void CheckQDepth(std::stop_token st);

  std::string GetStatus() const;
  std::string HandleCmd(std::string_view line) const;

  // The client's own interface lookups: no interface tables in the agent role, so zeros.
  InterfaceInfo LookupInterface(uint32_t, record::Bytes, uint32_t, uint32_t,
                                uint32_t) const override {
    return {};
  }
  InterfaceVRF LookupInterfaceVRF(uint32_t, uint32_t) const override { return {}; }
  bool AnswersZeros() const override { return true; }

  // Identity and settings.
  const std::string& ID() const { return id_; }
  const std::string& BaseID() const { return baseID_; }
  int64_t CompanyId() const { return companyId_; }
  uint32_t DeviceId() const { return deviceId_; }
  const std::string& DeviceName() const { return deviceName_; }
  uint32_t ShardNumber() const { return shardNumber_; }
  uint32_t TotalShards() const { return totalShards_; }
  int64_t MaxFPS() const { return maxFPS_; }
  int64_t MaxBigFPS() const { return maxBigFPS_; }
  int64_t SampleRate() const { return sampleRate_; }
  bool ExitLowTraffic() const { return exitLowTraffic_; }
  const std::vector<std::string>& AlertFwd() const { return alertFwd_; }
  const flow::CustomColumn& CustomColumns() const { return *customColumns_; }
  const flow::ExtensibleColumnSet& ExtensibleColumns() const { return *extensibleColumns_; }
  const FlowDecoder& Decoder() const { return *decoder_; }
  metrics::ClientMetrics& Metrics() { return *metrics_; }
  metrics::LogOnce& CrazyValues() { return *crazyValues_; }
  int64_t LastPktsSeen() const { return lastPktsSeen_.load(); }
  // The decoding lanes the reader spreads datagrams over (0 while it decodes them itself).
  int DecodeLanesInUse() const { return lanesInUse_.load(); }
  // The API credentials as they stand (each possibly absent).
  APICreds APICredentials() const { return servers_.APICredentials(); }
  // The flow-server base URLs as they stand, comma-joined.
  std::string SinkAddrs() const { return servers_.SinkAddrs(); }
  std::shared_ptr<const flow::CustomColumn> CustomColumnsRef() const { return customColumns_; }
  const ClientEnv& Env() const { return env_; }
  bool IsAgent() const { return isAgent_; }
  // The in-house services (null in the agent role).
  InhouseParts* Inhouse() const { return inhouse_.get(); }
  // The sender id of the posts: the client id, in the in-house role the group leader's.
  std::string SenderId() const FLX_EXCLUDES(leadersMu_);
  // The in-house role's group-leader check (at Connect and at each destination check): stores
  // the leaders and returns the leader whose device id the server assignment uses.
  uint32_t GroupLeaderCheck() FLX_EXCLUDES(leadersMu_);
  // The in-house role's hourly re-reading of the server list; an empty list ends the process
  // with EXIT_NO_DESTINATION.
  void updateDestination();

  // The record queues producers write into, and the packer queue (for a caller that runs
  // without the packer).
  RecordQueue& SnmpFLX() { return snmpFLX_; }
  RecordQueue& StFLX() { return stFLX_; }
  RecordQueue& ActiveFLX() { return activeFLX_; }
  RecordQueue& EnrichFLX() { return enrichFLX_; }
  // The dial-out payload queue (null unless the client has a dial-out receiver).
  DialoutQueue* DialoutPkts() { return dialoutPkts_.get(); }
  ParsedQueue& PackerQ() { return packer_; }
  // The raw queue once the pipeline runs (null before).
  RawQueue* Raw() { return raw_.get(); }
  transmit::PostQueue* HttpReqs() { return httpReqs_.get(); }

  // The counter check of the reader: true when the record is to be dropped.
  bool checkForCrazyValues(const record::FLX& rec, std::span<const uint8_t> pkt, size_t idx);

  // Used by the construction.
  void setListenerAndAdaptor(std::unique_ptr<Listener> l, std::unique_ptr<flow::FlowAdaptor> a);
  void setColumns(std::shared_ptr<const flow::CustomColumn> c,
                  std::shared_ptr<const flow::ExtensibleColumnSet> e);
  void setIdentity(int64_t companyId, std::string deviceName, uint32_t deviceId);
  void buildDecoder();
  void setCrazyLog(metrics::LogFunc fn);
  void clearExitLowTraffic() { exitLowTraffic_ = false; }
  void setExitLowTraffic(bool on) { exitLowTraffic_ = on; }
  // The in-house steps of the construction (inhouse.cpp), each at its place in NewClient.
  runtime::Error inhouseGeo(const ClientSettings& s);
  runtime::Error inhouseKafka();
  runtime::Error inhouseSampleRate(const ClientSettings& s);
  runtime::Error inhouseCredentials(const ClientSettings& s);
  runtime::Error inhouseRouting(const ClientSettings& s);
  runtime::Error inhouseColumns();
  runtime::Error inhouseVlanMap();
  runtime::Error inhouseClasser(const ClientSettings& s);
  void inhouseHealth();
  void inhouseInterfaceLoader();
  runtime::Error inhouseSynthAgents(const ClientSettings& s, std::string* proto,
                                    std::string* servers);
  void inhouseListenerFailed();
  runtime::Error inhouseLate(const ClientSettings& s);
  // The other steps of the construction, each at its place in NewClient.
  runtime::Error startMasker(const ClientSettings& s);
  runtime::Error parseClientID(const ClientSettings& s);
  runtime::Error startTagger(const ClientSettings& s);
  void startMetricsSink(const ClientSettings& s);
  void startSNMPPolls(const ClientSettings& s);
  runtime::Error startST(const ClientSettings& s);
  runtime::Error startDialout(const ClientSettings& s);
  runtime::Error startActive(const ClientSettings& s);
  void startExpo(const ClientSettings& s);
  runtime::Error startListener(const ClientSettings& s);

 private:
  void reader();
  // The decoding lanes of the reader (pipeline.cpp).
  class DecodeLane;
  // The reader's loop, in named steps (pipeline.cpp).
  class ReadLoop;
  void runUpdateMetrics();
  // The metrics loop's state and one pass of it, for whichever thread runs it: the loop of Run
  // on a test clock, the reader on the system clock (it wakes for the dump tick in any case, and
  // one wake-up a second then serves both).
  struct MetricsLoop {
    runtime::TimePoint nextSec, nextMin;
    int64_t lastCount = 0;
    bool lowTraffic = false;
  };
  MetricsLoop beginMetrics();
  // Runs what is due at `now` (a test `slack` early: a wake-up that comes a little before the
  // second serves it); false when the low-traffic exit ended the process.
  bool metricsStep(MetricsLoop& m, runtime::TimePoint now, runtime::Duration slack);
  void exitProcess(int code);

  runtime::Logger& log_;
  // Commands of the health port's peers that are refused: the first of a minute, then the count.
  std::unique_ptr<runtime::LimitedLog> unknownCmds_ =
      runtime::NewLimitedLog(log_, runtime::Level::Error);
  std::unique_ptr<runtime::LimitedLog> invalidCmds_ =
      runtime::NewLimitedLog(log_, runtime::Level::Error);
  ClientEnv env_;
  bool isAgent_;
  std::string id_, baseID_, fType_, deviceName_;
  int64_t companyId_ = 0;
  uint32_t deviceId_ = 0;
  uint32_t shardNumber_ = 0, totalShards_ = 0;
  int64_t maxFPS_, maxBigFPS_, dumpInt_, numHttpSenders_, maxHttpOutstanding_, sampleRate_;
  int64_t sampleRateMetric_;
  std::string localProxy_, deviceType_, deviceSubtype_, syslogConfig_, sqlProxyHostPort_;
  bool exitLowTraffic_;
  bool verbose_;
  std::vector<std::string> alertFwd_;
  runtime::Duration stopDrainLimit_, retryPauseFirst_, retryPauseMax_;
  size_t laneBacklog_;
  int64_t laneRecords_;
  int decodeLanes_;

  std::shared_ptr<metrics::ClientMetrics> metrics_;
  std::shared_ptr<metrics::LogOnce> crazyValues_;
  std::shared_ptr<const flow::CustomColumn> customColumns_;
  std::shared_ptr<const flow::ExtensibleColumnSet> extensibleColumns_;
  std::unique_ptr<FlowDecoder> decoder_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<flow::FlowAdaptor> flowAdaptor_;
  FlowServers servers_;

  // Absent in the agent role. The in-house parts own what the services below refer to (the RPKI
  // cache of the BGP tables, the SQL relay client): declared first, they go last.
  std::unique_ptr<InhouseParts> inhouse_;
  RecordTap* tracker_ = nullptr;   // the top next-hop tracker (owned by inhouse_)
  BatchTap* healthTap_ = nullptr;  // the device-health publisher of mvflow posts (inhouse_)
  bool kafkaSubmitter_ = false;    // inhouse_ built the SNMP Kafka submitter (Close closes it)
  const InterfaceResolver* ifcResolver_ = this;  // the interface tables in the in-house role
  std::unique_ptr<DnsTagger> dnsTag_;
  std::unique_ptr<BatchEnricher> tagging_;
  std::unique_ptr<FlowInspector> inspector_;
  mutable runtime::Mutex leadersMu_;
  LeaderInfo leaders_ FLX_GUARDED_BY(leadersMu_);
  std::unique_ptr<BGPTable> bgp_, bgp6_;
  std::unique_ptr<GeoTrees> geo_;
  std::unique_ptr<VlanMap> vlanMap_;
  // The batch enrichers (agent role, -mask_file and -dns); before the packer, which uses them,
  // and the masker before the tagger, which asks it.
  std::unique_ptr<Masker> masker_;
  std::unique_ptr<Tagger> tagger_;

  RecordQueue snmpFLX_, stFLX_, activeFLX_, enrichFLX_;
  ParsedQueue packer_;
  std::unique_ptr<RawQueue> raw_;
  std::unique_ptr<DialoutQueue> dialoutPkts_;
  std::unique_ptr<transmit::PostQueue> httpReqs_;
  std::shared_ptr<transmit::SendStats> sendStats_;  // what became of the posts (from Connect)
  std::atomic<RawQueue*> rawView_{nullptr};
  std::atomic<transmit::PostQueue*> httpView_{nullptr};

  std::unique_ptr<Packer> packerStage_;
  std::unique_ptr<metrics::RuntimeLogger> sinkLog_;
  std::shared_ptr<metrics::Sink> sink_;
  friend runtime::Result<std::unique_ptr<Client>> NewClient(const ClientSettings&, runtime::Logger&,
                                                            ClientEnv);
  std::stop_source ctx_;          // the client's lifetime; Close cancels it
  std::stop_source metricsStop_;  // exitUpdateMetrics
  bool metricsOnReader_ = false;  // the reader runs the metrics loop (set before it starts)
  std::atomic<int64_t> lastPktsSeen_{0};
  std::atomic<int> lanesInUse_{0};

  runtime::Mutex startMu_;
  bool pipelineStarted_ FLX_GUARDED_BY(startMu_) = false;
  bool closed_ FLX_GUARDED_BY(startMu_) = false;
  std::jthread readerT_, watchdogT_;
  // The in-house role's two hourly destination checks.
  std::jthread destT_;
  void destinationChecks(std::stop_token st);
  // Last, so that the polls and the exposition listener stop before the queues they write to go
  // away.
  std::unique_ptr<SnmpPolling> snmp_;
  std::unique_ptr<ExpoListener> expo_;
  std::unique_ptr<ActiveEngine> act_;
  std::unique_ptr<STSubscriber> st_;
  std::unique_ptr<DialoutReceiver> dialout_;
};

// Builds a client. The in-house role (isAgent false) needs ClientEnv::inhouse; without it the role
// is refused with an error.
runtime::Result<std::unique_ptr<Client>> NewClient(const ClientSettings& s, runtime::Logger& log,
                                                   ClientEnv env = {});

}  // namespace flx::client
