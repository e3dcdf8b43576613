// The in-house steps of the client's construction, each called by NewClient at its place, and
// the in-house role's group-leader and destination checks. The services come from the
// InhouseParts of ClientEnv::inhouse; the order, the log lines and the errors are the client's.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "client/client.h"
#include "client/settings.h"
#include "runtime/format.h"
#include "runtime/random.h"
#include "runtime/strings.h"

namespace flx::client {

namespace {
constexpr std::string_view PREFIX = "[FLX] ";
constexpr int64_t INHOUSE_MAX_SAMPLE_RATE = 4000000;
constexpr auto SQL_REQUEST_TIMEOUT = std::chrono::seconds(60);
// A change-over of the group leaders this close counts as made.
constexpr auto LEADER_CHANGE_NEAR = std::chrono::seconds(360);

// An environment variable as the entry read it and handed it down (unset: empty).
std::string envOf(const std::optional<std::string>& given) { return given.value_or(""); }

// A time as date, time of day with fraction, zone offset and zone name (UTC).
std::string timeText(runtime::TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const time_t secs = static_cast<time_t>(ns.count() / 1000000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return runtime::Sprintf("%s.%09d +0000 UTC", buf, ns.count() % 1000000000);
}

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}
}  // namespace

runtime::Error Client::inhouseGeo(const ClientSettings& s) {
  log_.Infof(PREFIX, "Loading GEO");
  auto g = inhouse_->OpenGeo(s.geoFile);
  if (!g.ok()) {
    log_.Errorf(PREFIX, "Can not open GEO: %s, %v", s.geoFile, g.error());
    return g.error();
  }
  geo_ = std::move(g.value());
  return {};
}

runtime::Error Client::inhouseKafka() {
  if (upper(envOf(env_.kafkaSnmpPollEnabled)) != "TRUE") return {};
  log_.Infof(PREFIX, "Feature enabled: SNMP-polled interfaces submitting to Kafka");
  if (runtime::Error err =
          inhouse_->NewSNMPKafkaSubmitter(static_cast<uint32_t>(companyId_), deviceId_)) {
    return runtime::Errorf("Error creating SNMPKafkaSubmitter: %s", err.message());
  }
  kafkaSubmitter_ = true;
  return {};
}

runtime::Error Client::inhouseSampleRate(const ClientSettings& s) {
  if (runtime::Error err = inhouse_->NewRemoteSQLClient(s.sqlProxyHostPort, SQL_REQUEST_TIMEOUT)) {
    return runtime::Errorf("Could not create/start new RemoteSQLClient: %v", err);
  }
  if (s.sampleRate < 1 || s.sampleRate > INHOUSE_MAX_SAMPLE_RATE) {
    auto rate = inhouse_->GetSampleRateFromDataStore(companyId_, deviceId_);
    if (!rate.ok()) {
      log_.Errorf(PREFIX, "Can not query sample rate: %v", rate.error());
      return rate.error();
    }
    if (rate.value() < 1 || rate.value() > INHOUSE_MAX_SAMPLE_RATE) {
      return runtime::Errorf("Invalid sample rates: %d, %d", s.sampleRate, rate.value());
    }
    sampleRate_ = rate.value();
    log_.Infof(PREFIX, "%s - using server sample rate of %d", baseID_, sampleRate_);
  } else {
    log_.Infof(PREFIX, "%s - using command-line sample rate of %d", baseID_, s.sampleRate);
  }
  return {};
}

runtime::Error Client::inhouseCredentials(const ClientSettings& s) {
  if (!s.apiEmail.empty() && !s.apiPassword.empty()) return {};
  // The fetch clears both first: after a failure the next user sees none and asks again.
  servers_.SetAPICredentials("", "");
  auto fail = [](std::string_view why) {
    return runtime::Errorf(
        "API email and/or token were not given. Failed fetching from database: %s", why);
  };
  auto creds = inhouse_->GetAPICredentials(companyId_);
  if (!creds.ok()) {
    return fail(runtime::Sprintf("Error attempting to fetch API credentials from SQL Client: %s",
                                 creds.error().message()));
  }
  if (creds.value().email.empty() || creds.value().token.empty()) {
    return fail("Couldn't fetch non-empty API email and/or token");
  }
  // The e-mail names the account; the token is a secret and is never logged.
  log_.Infof(PREFIX, "Fetched new API credentials - user: %s", creds.value().email);
  servers_.SetAPICredentials(creds.value().email, creds.value().token);
  return {};
}

runtime::Error Client::inhouseRouting(const ClientSettings& s) {
  if (!s.rpkiCache.empty()) {
    if (runtime::Error err = inhouse_->NewRPKICache(s)) return err;
  }
  if (!s.bgpProxy.empty()) {
    auto b = inhouse_->OpenBGP(&metrics_->BGP4, s.bgpNeighAS, s.bgpProxy);
    if (!b.ok()) {
      log_.Errorf(PREFIX, "Can not open BGP: %v", b.error());
      return b.error();
    }
    bgp_ = std::move(b.value());
  }
  if (!s.bgpProxy6.empty()) {
    auto b = inhouse_->OpenBGP(&metrics_->BGP6, s.bgpNeighAS, s.bgpProxy6);
    if (!b.ok()) {
      log_.Errorf(PREFIX, "Can not open BGP6: %v", b.error());
      return b.error();
    }
    bgp6_ = std::move(b.value());
  }
  if (!s.bgpProxy.empty() || !s.bgpProxy6.empty()) {
    auto t = inhouse_->NewTopTracker(companyId_, deviceId_);
    if (!t.ok()) return runtime::Errorf("Could not create/start new TopTracker: %v", t.error());
    tracker_ = t.value();
    inhouse_->RunTopAsnLoader(s.tagURL);
  }
  if (!s.deviceStatTarget.empty()) {
    if (runtime::Error err = inhouse_->NewDeviceStat(*this, s)) {
      return runtime::Errorf("Could not create/start new DeviceStat: %v", err);
    }
  }
  return {};
}

runtime::Error Client::inhouseColumns() {
  auto cols = inhouse_->GetCustomColumnsForCompany(companyId_, deviceId_);
  if (!cols.ok()) return cols.error();
  auto rows = inhouse_->GetExtensibleColumnsForDevice(deviceId_);
  if (!rows.ok()) return rows.error();
  std::vector<flow::ExtensibleColumn> ext;
  ext.reserve(rows.value().size());
  for (const ExtensibleColumnRow& r : rows.value()) {
    ext.push_back(flow::NewExtensibleColumn(r.label, r.columnName, r.enterprise, r.field,
                                            r.ipfixType, r.metadata, log_));
  }
  auto set = flow::NewExtensibleColumnSet(std::move(ext), cols.value(), log_);
  setColumns(flow::NewCustomColumn(std::move(cols.value())), std::move(set));
  return {};
}

runtime::Error Client::inhouseVlanMap() {
  auto m = inhouse_->GetVlanMap(companyId_, deviceId_);
  if (!m.ok()) return m.error();
  vlanMap_ = std::move(m.value());
  return {};
}

runtime::Error Client::inhouseClasser(const ClientSettings& s) {
  return inhouse_->NewClasser(s, customColumns_.get());
}

void Client::inhouseHealth() {
  // A health sender that cannot be built costs the health reports, never the flow.
  auto h =
      inhouse_->NewHealthSender(customColumns_.get(), static_cast<uint32_t>(companyId_), deviceId_);
  if (h.ok()) healthTap_ = h.value();
}

void Client::inhouseInterfaceLoader() { inhouse_->RunInterfaceLoader(); }

runtime::Error Client::inhouseSynthAgents(const ClientSettings& s, std::string* proto,
                                          std::string* servers) {
  if (s.activeProto != "tcp" || !s.activeServers.empty()) return {};
  auto n = inhouse_->GetSynthAgentInfo(deviceId_);
  if (!n.ok()) {
    log_.Errorf(PREFIX, "Can not get synth agent info: %v", n.error());
    return n.error();
  }
  if (n.value() > 0) {
    *proto = "synag";
    *servers = "localhost";
  }
  return {};
}

void Client::inhouseListenerFailed() {
  if (bgp_) bgp_->Shutdown();
  if (bgp6_) bgp6_->Shutdown();
}

runtime::Error Client::inhouseLate(const ClientSettings& s) {
  const std::string url = envOf(env_.tagStreamingServerURL);
  const std::string backup = envOf(env_.tagStreamingBackupServerURL);
  if (url.empty() || backup.empty()) {
    return runtime::Error(
        "Missing tag-streaming configuration for primary and/or backup url - can't tag flow "
        "without it");
  }
  TaggingArgs ta;
  ta.logPrefix = runtime::Sprintf("%s(tagging) ", PREFIX);
  ta.serverURL = url;
  ta.backupURL = backup;
  ta.metricsConf = s.metricsConf;
  ta.companyId = static_cast<uint32_t>(companyId_);
  ta.deviceId = deviceId_;
  ta.shardNumber = shardNumber_;
  ta.totalShards = totalShards_;
  ta.customColumns = customColumns_;
  ta.extensibleColumns = extensibleColumns_;
  auto t = inhouse_->NewTaggingClient(ta);
  if (!t.ok())
    return runtime::Errorf("Error instantiating tagging client: %s", t.error().message());
  tagging_ = std::move(t.value());
  if (tagging_) tagging_->Start();

  if (s.deviceType == "host-nprobe-dns-www") {
    struct Cloud {
      std::string_view subtype, name;
      int type;
    };
    static constexpr Cloud CLOUDS[] = {{"aws_subnet", "AWS", 1},
                                       {"azure_subnet", "Azure", 2},
                                       {"gcp_subnet", "GCP", 3},
                                       {"ibm_subnet", "IBM", 4}};
    for (const Cloud& cl : CLOUDS) {
      if (s.deviceSubtype != cl.subtype) continue;
      auto in = inhouse_->NewCloudFlowInspector(cl.type, static_cast<uint32_t>(companyId_),
                                                deviceId_, shardNumber_, customColumns_);
      if (!in.ok()) {
        return runtime::Errorf("Error building %s Cloud Flow Inspector: %s", cl.name,
                               in.error().message());
      }
      inspector_ = std::move(in.value());
      break;
    }
  }

  const uint32_t rpkiColumn = customColumns_->LookupColumn("dst_rpki").first;
  if (bgp_) bgp_->SetRouteRPKIColumnID(rpkiColumn);
  if (bgp6_) bgp6_->SetRouteRPKIColumnID(rpkiColumn);

  if (!s.dnstagd.empty()) {
    auto d = inhouse_->NewDNSTagClient(s.dnstagd, companyId_, deviceId_, customColumns_);
    if (!d.ok()) return runtime::Errorf("Error connecting to dns-tagging server: %v", d.error());
    dnsTag_ = std::move(d.value());
  }
  return {};
}

std::string Client::SenderId() const {
  if (isAgent_) return baseID_;
  runtime::MutexLock lk(leadersMu_);
  const std::string& id =
      env_.clock->Now() < leaders_.changeover ? leaders_.currentFullId : leaders_.nextFullId;
  return id.empty() ? baseID_ : id;
}

uint32_t Client::GroupLeaderCheck() {
  LeaderInfo li;
  runtime::Error err =
      inhouse_->GetLeaderInfo(static_cast<uint32_t>(companyId_), deviceId_, deviceName_, &li);
  if (err) {
    log_.Errorf(PREFIX,
                "Error fetching device leader info for %d:%d, treating the device as ungrouped: %v",
                companyId_, deviceId_, err);
  }
  if (li.currentLeaderId == deviceId_ && li.nextLeaderId == deviceId_) {
    log_.Infof(PREFIX, "Checked for new leaders for %d/%d: device is ungrouped", companyId_,
               deviceId_);
  } else {
    log_.Infof(PREFIX, "Checked for new leaders for %d/%d: %s", companyId_, deviceId_, li.text);
  }
  const bool near = li.changeover < env_.clock->Now() + LEADER_CHANGE_NEAR;
  const uint32_t leader = near ? li.nextLeaderId : li.currentLeaderId;
  {
    runtime::MutexLock lk(leadersMu_);
    leaders_ = std::move(li);
  }
  return leader;
}

void Client::updateDestination() {
  if (!inhouse_) return;
  const uint32_t leader = GroupLeaderCheck();
  if (leader != deviceId_) {
    log_.Debugf(PREFIX, "Using leader_id %d in place of device_id %d in call to GetFlxServerInfo",
                leader, deviceId_);
  }
  auto list = inhouse_->GetFlxServerInfo(companyId_, leader, "http", shardNumber_);
  if (!list.ok()) {
    log_.Errorf(PREFIX, "Error fetching flxserver info: %s", list.error().message());
    return;
  }
  if (list.value().empty()) {
    log_.Warnf(PREFIX,
               "Device %d (leader %d, company %d) invalid or unable to assign storage servers -- "
               "client halting",
               deviceId_, leader, companyId_);
    exitProcess(EXIT_NO_DESTINATION);
    return;
  }
  std::string joined;
  for (const std::string& u : list.value()) joined += (joined.empty() ? "" : ",") + u;
  log_.Infof(PREFIX, "Checked For New Dest: %s", joined);
  if (leader != deviceId_) {
    log_.Debugf(PREFIX, "updateDestination: Sending %d/%d to %v", leader, deviceId_, list.value());
  }
  if (joined == servers_.SinkAddrs()) return;
  servers_.connectHTTP(list.value());
}

// The two hourly destination checks run on one thread that Connect starts and Close stops and
// joins, not as a task per timer expiry: such a task is never waited for, so one started just
// before Close would read the database through the parts and install servers while (or after)
// the client is taken down. On one thread the two checks also never overlap; each reads the
// whole list and installs it, so running them one after the other loses nothing.
//
// Each check keeps its own hourly schedule, as an aligned timer does: its first time, then every
// hour after the moment it first fired (a first time already past fires at once, and the hours
// count from then); a check that ran late does not move the later ones.
void Client::destinationChecks(std::stop_token st) {
  using std::chrono::seconds;
  runtime::Clock& clock = *env_.clock;
  const runtime::TimePoint now = clock.Now();
  const runtime::TimePoint hour = std::chrono::floor<std::chrono::hours>(now);
  // One check between 300 s and 60 s before each full hour, one 5 to 10 minutes after it.
  const auto d1 = seconds(runtime::ProcessRandom().Uint64n(240));
  const auto d2 = seconds(runtime::ProcessRandom().Uint64n(300));
  struct Check {
    runtime::TimePoint next;
    bool fired = false;
  };
  Check checks[2] = {{hour + std::chrono::hours(1) - seconds(60) - d1},
                     {hour + std::chrono::hours(1) + seconds(300) + d2}};
  log_.Infof(PREFIX, "Checking for new storage destinations at %v, %v and hourly thereafter",
             timeText(checks[0].next), timeText(checks[1].next));
  for (;;) {
    Check& c = checks[0].next <= checks[1].next ? checks[0] : checks[1];
    if (!clock.SleepUntil(c.next, st)) return;
    if (!c.fired) {
      c.next = std::max(c.next, clock.Now());
      c.fired = true;
    }
    c.next += std::chrono::hours(1);
    updateDestination();
  }
}

}  // namespace flx::client
