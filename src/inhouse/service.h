// The in-house role's services behind the client's InhouseService hook (client/inhouse_hook.h):
// the SQL relay client, geo, RPKI, the BGP tables, the top next-hop tracker and its loader,
// device statistics, the network classifier, the interface tables and loader, the Kafka
// publishers, the cloud inspector and the DNS-tag client, each built from the modules that
// hold it. The tag-streaming client is built by the constructor it is given (TaggingWrapper: the
// tagging library's wrapper). The SNMP polls of an in-house client publish through its parts
// (InhouseSnmpService).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/inhouse_hook.h"
#include "client/snmp_hook.h"
#include "kafka/client.h"
#include "metrics/registry.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "sqlrelay/remote_client.h"

namespace flx::enrich::netclass {
class Classer;
}

namespace flx::inhouse {

struct InhouseEnv;

// Builds the tag-streaming client of a client (the tagging wrapper's constructor); the
// classifier (may be null) names the traffic of the records it tags.
using TaggingConstructor = std::function<runtime::Result<std::unique_ptr<client::BatchEnricher>>(
    runtime::Logger& log, const client::TaggingArgs& args, const enrich::netclass::Classer* classer,
    const InhouseEnv& env)>;

// The tagging library's wrapper (tagging::wrapper::NewClient) over real service clients with the
// local tag cache: the broker list is InhouseEnv::brokerListCsv (none: "No kafka_backend brokers
// listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV)"), the classifier's GetType its classer. Start runs
// the wrapper's reconnect loop on a thread of its own; Close stops it and joins that thread.
TaggingConstructor TaggingWrapper();

struct InhouseEnv {
  // Who the client is at the relay: company, device and the secret the proxy gave it
  // (sqlrelay::SECRET_ENV). The secret is never logged.
  sqlrelay::RemoteIdentity identity;
  // KAFKA_BACKEND_BROKER_LIST_CSV as the process read it (none: unset).
  std::optional<std::string> brokerListCsv;
  // The tag-streaming client; none: construction fails at that step.
  TaggingConstructor newTaggingClient;
  // -local_proxy for the loaders' uploads.
  std::string localProxy;
  metrics::Registry* registry = &metrics::DefaultRegistry();
  // Tests shorten the Kafka producers' first metadata fetch.
  kafka::ClientEnv kafka;
  // The first loads of the classifier and of the interface loader wait a random whole number of
  // seconds below these (tests shorten them).
  int64_t classerFirstLoadSeconds = 120;
  int64_t interfaceFirstLoadSeconds = 60;
};

std::unique_ptr<client::InhouseService> NewInhouseService(InhouseEnv env);

// The SNMP polls of a client (snmp::ClientSnmpService) that, for an in-house client built by
// this service, publish each interface poll through its Kafka submitter (when one was built),
// each counter poll through its device-health publisher (when one was built) and reload its
// interface tables after each interface poll.
client::SnmpService& InhouseSnmpService();

// The SQL relay client and the synthetic agents of an in-house client built by this service
// (none for another client), for its active-measurement engine's "synag" mode.
std::shared_ptr<sqlrelay::SQLClient> SQLOf(const client::Client& c);
std::optional<sqlrelay::SynthInfoMap> SynthAgentsOf(const client::Client& c);

}  // namespace flx::inhouse
