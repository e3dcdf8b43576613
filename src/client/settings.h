// The settings a device client is built from, one field per command-line value it takes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "runtime/clock.h"

namespace flx::client {

class SnmpService;

struct ClientSettings {
  std::string cType;  // flow type
  std::string host;
  int64_t port = 0;
  std::string geoFile;
  std::string clientID;  // company id, device name, device id joined by ":"
  std::string metricsConf;
  std::string listenAddr;
  bool verbose = false;
  bool forceBGP = false;
  std::string tagURL;
  int64_t tagUpdate = 0;
  std::string pollSNMP;
  bool snmpLow = false;
  std::string snmpComm;
  std::string snmpV3;
  std::string snmpIP;
  int64_t sampleRate = 0;
  std::string hostIP;
  int64_t bgpNeighAS = 0;
  std::string bgpProxy, bgpProxy6;
  int64_t numHttpSenders = 5;
  int64_t maxHttpOutstanding = 10;
  std::vector<std::string> servers;
  int64_t max = 4000;
  int64_t maxBig = 0;
  int64_t dumpInt = 1000;
  std::string localProxy;
  bool exitLowTraffic = false;
  std::string alertFwd;
  bool isAgent = true;
  std::string customCols;
  std::string extensibleColStr;
  std::string apiEmail;
  std::string apiPassword;
  std::string sqlProxyHostPort;
  std::string deviceStatTarget;
  std::string ipMaskFile;
  std::string deviceType, deviceSubtype;
  int64_t shardNum = 0;
  int64_t totalShards = 0;
  std::string deviceStatCredUrl;
  std::string resolvIP;
  std::string dnstagd;
  int64_t snmpMax = 0, snmpMaxCycle = 0;
  std::string rpkiCache, rpkiLocalCache, rpkiBind;
  std::string stV1;
  std::string syslogConfig;
  bool activeOnly = false;
  std::string activeProto;
  std::string activeServers;
  double activeMaxSpeed = 0;
  std::string activeGeoUrl = "http://127.0.0.1:20300/ip_addresses/search";
  std::string dialoutServer;
  std::string httpUDR;
  int64_t sampleRateMetric = 0;
  std::string cloudMapFile;
  std::string myNetwork;
  // Not flags. How long a stop (Close) may spend delivering what is queued: past it, the posts
  // not yet delivered are given up, counted and logged. And the pause between two tries of a
  // post: from the first, doubling up to the largest (a Retry-After is kept up to 5 s).
  runtime::Duration stopDrainLimit = std::chrono::seconds(30);
  runtime::Duration retryPauseFirst = std::chrono::milliseconds(350);
  runtime::Duration retryPauseMax = std::chrono::seconds(5);
  // Not flags. Decoding lanes: once this many datagrams wait in the raw queue after the reader
  // took a full run (one reader is not keeping up), or once the reader decoded laneRecords
  // records within one dump interval (a device whose batches would otherwise grow to many MiB
  // before one reader falls behind), the reader spreads the datagrams of a v9 or IPFIX device
  // (agent role) over decodeLanes lanes, each decoding and packing on a thread of its own, and
  // keeps them for the client's life (0 lanes, or 1: never; a backlog of 0: from the first run).
  size_t laneBacklog = 2048;
  int64_t laneRecords = 16384;
  int decodeLanes = 2;
};

// What the process around the client provides; tests replace the clock, the exit and the
// registry, and may leave the packer out to read the packer queue themselves.
struct ClientEnv {
  runtime::Clock* clock = &runtime::SystemClock();
  // Ends the process (after the log is drained); the client's watchdogs call it.
  std::function<void(int)> exit;
  metrics::Registry* registry = &metrics::DefaultRegistry();
  bool startPacker = true;
  // The SNMP poller; none: the client runs without SNMP.
  class SnmpService* snmp = nullptr;
  // The metric-exposition listener (-http_udr); none: the setting is ignored with a warning.
  class ExpoService* expo = nullptr;
  // The address masker and the reverse-DNS tagger; none: -mask_file is refused and -dns ignored
  // with a warning.
  class EnrichService* enrich = nullptr;
  // Active measurements (-active_protocol, -active_servers); none: ignored with a warning.
  class ActiveService* active = nullptr;
  // The dial-in telemetry subscriber (-st_v1); none: the setting is ignored with a warning.
  class STService* st = nullptr;
  // The dial-out telemetry receivers; none: a dial-out target is ignored with a warning.
  class DialoutService* dialout = nullptr;
  // The services of the in-house role (isAgent false); none: that role is refused.
  class InhouseService* inhouse = nullptr;
  // The in-house role's environment variables KAFKA_SNMP_POLL_ENABLED, TAG_STREAMING_SERVER_URL
  // and TAG_STREAMING_BACKUP_SERVER_URL as the entry read them (none: unset, read as empty); the
  // client reads no environment itself.
  std::optional<std::string> kafkaSnmpPollEnabled, tagStreamingServerURL,
      tagStreamingBackupServerURL;
  // FLX_SNMP_TIMEOUT and FLX_SNMP_RETRY as the entry read them.
  std::optional<std::string> snmpTimeoutEnv, snmpRetryEnv;
  // The pause between SNMP connect tries and before a walk's last try.
  runtime::Duration snmpPollSleep = std::chrono::seconds(60);
  // The period of the dial-out receivers' inventory reports and interface-list refreshes.
  runtime::Duration dialoutPeriod = std::chrono::hours(3);
};

}  // namespace flx::client
