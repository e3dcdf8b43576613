// The in-house role as the client builds it. The services of that role (the SQL relay client,
// geo, RPKI, the BGP tables, the top next-hop tracker, device statistics, the classifier, the
// interface tables and loaders, the Kafka publishers, tagging, the cloud inspector and DNS tags)
// live in modules above the client; whoever builds an in-house client hands it an
// InhouseService through ClientEnv::inhouse. The command line never selects this role: a client
// built with isAgent false and no InhouseService is refused.
//
// NewClient keeps the order of the steps, their log lines and their errors; each call here
// builds one service and reports only its own failure. What a call builds belongs to the
// InhouseParts that built it (the client holds them until it is dropped), apart from the
// objects handed back as unique pointers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/interfaces.h"
#include "client/unify_hook.h"
#include "flow/columns.h"
#include "metrics/client_metrics.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

class Client;
struct ClientSettings;

// One extensible-column row of the device as the database holds it.
struct ExtensibleColumnRow {
  std::string label, columnName, ipfixType;
  uint32_t enterprise = 0;
  uint16_t field = 0;
  std::string metadata;
};

// The API credentials of the company as the database holds them. Secrets: never logged.
struct DatastoreCredentials {
  std::string email, token;
};

// Who leads the device group of the device (the ungrouped device leads itself).
struct LeaderInfo {
  uint32_t currentLeaderId = 0, nextLeaderId = 0;
  runtime::TimePoint changeover{};
  // The sender ids ("company:name:id") of the current leader, in force before the change-over,
  // and of the next one, from then on.
  std::string currentFullId, nextFullId;
  std::string text;  // the record, for the log
};

// What the tag-streaming client is built from (the tagging wrapper's constructor takes it).
struct TaggingArgs {
  std::string logPrefix, serverURL, backupURL, metricsConf;
  uint32_t companyId = 0, deviceId = 0, shardNumber = 0, totalShards = 0;
  std::shared_ptr<const flow::CustomColumn> customColumns;
  std::shared_ptr<const flow::ExtensibleColumnSet> extensibleColumns;
};

// The services of one in-house client. Destroying it stops and releases everything it started
// (also after a construction that failed half-way).
class InhouseParts {
 public:
  virtual ~InhouseParts() = default;

  // Step 8: the geo trees of the file (reloaded when it changes).
  virtual runtime::Result<std::unique_ptr<GeoTrees>> OpenGeo(const std::string& path) = 0;
  // Step 13: the Kafka submitter of polled interfaces.
  virtual runtime::Error NewSNMPKafkaSubmitter(uint32_t companyId, uint32_t deviceId) = 0;
  // Step 14: the SQL relay client; every database call below goes through it.
  virtual runtime::Error NewRemoteSQLClient(const std::string& hostPort,
                                            runtime::Duration timeout) = 0;
  virtual runtime::Result<uint32_t> GetSampleRateFromDataStore(int64_t companyId,
                                                               uint32_t deviceId) = 0;
  virtual runtime::Result<DatastoreCredentials> GetAPICredentials(int64_t companyId) = 0;
  virtual runtime::Result<flow::ColumnMap> GetCustomColumnsForCompany(int64_t companyId,
                                                                      uint32_t deviceId) = 0;
  virtual runtime::Result<std::vector<ExtensibleColumnRow>> GetExtensibleColumnsForDevice(
      uint32_t deviceId) = 0;
  virtual runtime::Result<std::unique_ptr<VlanMap>> GetVlanMap(int64_t companyId,
                                                               uint32_t deviceId) = 0;
  // The number of synthetic agents of the device; the parts keep the answer for the
  // active-measurement engine.
  virtual runtime::Result<size_t> GetSynthAgentInfo(uint32_t deviceId) = 0;
  virtual runtime::Result<std::vector<std::string>> GetFlxServerInfo(int64_t companyId,
                                                                     uint32_t deviceId,
                                                                     const std::string& protocol,
                                                                     uint32_t shard) = 0;
  // The group leaders; with a failure the device as its own leader (and the error).
  virtual runtime::Error GetLeaderInfo(uint32_t companyId, uint32_t deviceId,
                                       const std::string& deviceName, LeaderInfo* out) = 0;

  // Step 16.
  virtual runtime::Error NewRPKICache(const ClientSettings& s) = 0;
  // One BGP table fed from `proxy` (the RPKI cache of NewRPKICache when there is one).
  virtual runtime::Result<std::unique_ptr<BGPTable>> OpenBGP(const metrics::BGPMetrics* metrics,
                                                             int64_t neighAS,
                                                             const std::string& proxy) = 0;
  // The top next-hop tracker (kept by the parts), and its loader at the tag URL.
  virtual runtime::Result<RecordTap*> NewTopTracker(int64_t companyId, uint32_t deviceId) = 0;
  virtual void RunTopAsnLoader(const std::string& tagURL) = 0;
  virtual runtime::Error NewDeviceStat(Client& c, const ClientSettings& s) = 0;
  // Step 20: the network classifier (kept by the parts; the tagging client reads it).
  virtual runtime::Error NewClasser(const ClientSettings& s, const flow::CustomColumn* columns) = 0;
  // Step 23: the device-health publisher (kept by the parts); null when it is not configured.
  virtual runtime::Result<BatchTap*> NewHealthSender(const flow::CustomColumn* columns,
                                                     uint32_t companyId, uint32_t deviceId) = 0;
  // The company's interface tables, the decoder's interface lookups (kept by the parts).
  virtual InterfaceResolver* InterfaceTables(int64_t companyId, uint32_t deviceId,
                                             metrics::ClientMetrics* metrics) = 0;
  // Step 24: the interface loader (reloads the tables).
  virtual void RunInterfaceLoader() = 0;

  // Step 29.
  virtual runtime::Result<std::unique_ptr<BatchEnricher>> NewTaggingClient(
      const TaggingArgs& a) = 0;
  // cloudType: 1 AWS, 2 Azure, 3 GCP, 4 IBM.
  virtual runtime::Result<std::unique_ptr<FlowInspector>> NewCloudFlowInspector(
      int cloudType, uint32_t companyId, uint32_t deviceId, uint32_t shardNumber,
      std::shared_ptr<const flow::CustomColumn> columns) = 0;
  // Null without an error when the DNS-tag columns are not defined.
  virtual runtime::Result<std::unique_ptr<DnsTagger>> NewDNSTagClient(
      const std::string& dnstagd, int64_t companyId, uint32_t deviceId,
      std::shared_ptr<const flow::CustomColumn> columns) = 0;

  // Closes the Kafka submitter (the client's Close).
  virtual void CloseKafka() = 0;

  // The packer's flow unifier (kept by the parts; -max_big of 1 or more turns it on); metricsId
  // names its counters.
  virtual UnifyService* FlowUnifier(const std::string& metricsId) = 0;
};

class InhouseService {
 public:
  virtual ~InhouseService() = default;
  // The parts of one client (nothing started yet).
  virtual std::unique_ptr<InhouseParts> NewParts(runtime::Logger& log) = 0;
};

}  // namespace flx::client
