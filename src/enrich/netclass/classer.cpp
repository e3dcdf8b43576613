#include "enrich/netclass/classer.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "runtime/format.h"
#include "runtime/tick.h"
#include "sqlrelay/vocab.h"

namespace flx::enrich::netclass {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<NetworkRule> toRules(const std::vector<sqlrelay::NetworkRule>& in) {
  std::vector<NetworkRule> out;
  out.reserve(in.size());
  for (const sqlrelay::NetworkRule& r : in) {
    NetworkRule n;
    n.UsePrivateSubnets = r.UsePrivateSubnets;
    n.UsePrivateAsns = r.UsePrivateAsns;
    n.InternalIps = r.InternalIps;
    n.InternalAsns = r.InternalAsns;
    n.AWSSubnets = r.AWSSubnets;
    n.GCESubnets = r.GCESubnets;
    n.AzureSubnets = r.AzureSubnets;
    n.IBMSubnets = r.IBMSubnets;
    out.push_back(std::move(n));
  }
  return out;
}

uint64_t skipped(const CloudSetCounts& c) {
  return static_cast<uint64_t>(c.badLines + c.invalidClouds + c.badIPs + c.shortRecords);
}

// The four bytes of an IPv4 address value, most significant first.
std::span<const uint8_t> v4Bytes(uint32_t a, uint8_t (&buf)[4]) {
  buf[0] = static_cast<uint8_t>(a >> 24);
  buf[1] = static_cast<uint8_t>(a >> 16);
  buf[2] = static_cast<uint8_t>(a >> 8);
  buf[3] = static_cast<uint8_t>(a);
  return {buf, 4};
}

}  // namespace

std::string NetclassLogPrefix(std::string_view clientPrefix) {
  return runtime::Sprintf("%s(netclass) ", clientPrefix);
}

uint32_t Classer::View::determineTrafficType(std::span<const uint8_t> addr, uint32_t asn) const {
  return classOf(*table_, table_->Find(addr).ipMatch, asn);
}

uint32_t Classer::View::classOf(const AddressTable& t, Match ipMatch, uint32_t asn) {
  switch (ipMatch != Match::MatchNone ? ipMatch : t.Rules()->CheckASN(asn)) {
    case Match::MatchPrivateIP:
    case Match::MatchInternalIP:
    case Match::MatchInternalASN:
    case Match::MatchPrivateASN:
      return sqlrelay::NETWORK_CLASS_INSIDE;
    case Match::MatchAWSSubnet:
      return sqlrelay::NETWORK_CLASS_AWS;
    case Match::MatchGCPSubnet:
      return sqlrelay::NETWORK_CLASS_GCP;
    case Match::MatchAzureSubnet:
      return sqlrelay::NETWORK_CLASS_AZURE;
    case Match::MatchIBMSubnet:
      return sqlrelay::NETWORK_CLASS_IBM;
    case Match::MatchNone:
      break;
  }
  return sqlrelay::NETWORK_CLASS_OUTSIDE;
}

ClassResultView Classer::View::GetType(const record::FLX& r, uint32_t serviceNameId,
                                       uint32_t appNameId, std::string_view str02,
                                       std::string_view str03) const {
  return classify(*c_, *table_, r, serviceNameId, appNameId, str02, str03);
}

ClassResultView Classer::View::classify(const Classer& c, const AddressTable& table,
                                        const record::FLX& r, uint32_t serviceNameId,
                                        uint32_t appNameId, std::string_view str02,
                                        std::string_view str03) {
  ClassResultView res;
  uint8_t s4[4], d4[4];
  const uint32_t s4a = r.Ipv4SrcAddr(), d4a = r.Ipv4DstAddr();
  const std::span<const uint8_t> src = s4a != 0 ? v4Bytes(s4a, s4) : r.Ipv6SrcAddr();
  const std::span<const uint8_t> dst = d4a != 0 ? v4Bytes(d4a, d4) : r.Ipv6DstAddr();

  const AddressTable::Answer sa = table.Find(src), da = table.Find(dst);
  auto endType = [&](std::string_view vmName, const AddressTable::Answer& a, uint32_t asn) {
    if (c.isGCEDevice_ && !vmName.empty()) return sqlrelay::NETWORK_CLASS_GCP;
    if (c.isIBMDevice_ && !vmName.empty()) return sqlrelay::NETWORK_CLASS_IBM;
    return classOf(table, a.ipMatch, asn);
  };
  res.srcType = endType(str02, sa, r.SrcAs());
  res.dstType = endType(str03, da, r.DstAs());

  if (c.isHostBasedDevice_) {
    const bool in = r.InBytes() > 0, out = r.OutBytes() > 0;
    res.hostDir = in && out ? sqlrelay::HOST_DIRECTION_IN_AND_OUT
                  : out     ? sqlrelay::HOST_DIRECTION_OUT
                  : in      ? sqlrelay::HOST_DIRECTION_IN
                            : 0;
  } else {
    res.hostDir = sqlrelay::HOST_DIRECTION_NOT_A_HOST;
  }

  // One walk over the custom columns gives the named application and the three boundaries; a
  // column id of 0 stands for "no such column" and matches nothing.
  std::string_view appCandidate, serviceCandidate;
  uint32_t srcBoundary = 0, dstBoundary = 0, uiBoundary = 0;
  const bool wantApp = serviceNameId != 0 || appNameId != 0;
  const bool wantBoundaries =
      c.srcNetClassID_ != 0 || c.dstNetClassID_ != 0 || c.uiNetClassID_ != 0;
  if (wantApp || wantBoundaries) {
    const record::Custom_List list = r.Custom();
    for (uint32_t i = 0, n = list.Len(); i < n; i++) {
      const record::Custom col = list.At(i);
      const uint32_t id = col.Id();
      if (id == 0) continue;
      if (id == appNameId) {
        appCandidate = col.Value().StrValBytes();
      } else if (id == serviceNameId) {
        serviceCandidate = col.Value().StrValBytes();
      }
      if (id == c.srcNetClassID_) {
        srcBoundary = col.Value().Uint32Val();
      } else if (id == c.dstNetClassID_) {
        dstBoundary = col.Value().Uint32Val();
      } else if (id == c.uiNetClassID_) {
        uiBoundary = col.Value().Uint32Val();
      }
    }
  }
  res.application = !appCandidate.empty() ? appCandidate : serviceCandidate;
  if (res.application.empty()) {
    // By port: the side with the lower port first (the destination on equal ports).
    const bool srcFirst = r.L4SrcPort() < r.L4DstPort();
    const uint32_t proto = r.Protocol();
    const ApplicationSet& apps = *table.Apps();
    auto ask = [&](bool source) {
      return source ? apps.ApplicationOf(sa.app, proto, r.L4SrcPort(), r.SrcAs())
                    : apps.ApplicationOf(da.app, proto, r.L4DstPort(), r.DstAs());
    };
    const auto [first, firstDefault] = ask(srcFirst);
    if (!first.empty() && !firstDefault) {
      res.application = first;
    } else {
      const auto [other, otherDefault] = ask(!srcFirst);
      if (!otherDefault) {
        res.application = other;
      } else {
        res.application = first.empty() ? other : first;
      }
    }
  }

  res.srcCloud = sa.cloud;
  res.srcCloudService = sa.cloudService;
  res.dstCloud = da.cloud;
  res.dstCloudService = da.cloudService;
  res.simpleNetProfile =
      c.getSimpleNetworkProfile(res.srcType, res.dstType, srcBoundary, dstBoundary, uiBoundary);
  return res;
}

Classer::View Classer::Snapshot() const {
  View v;
  v.c_ = this;
  runtime::MutexLock lk(lock_);
  v.table_ = table_;
  return v;
}

ClassResult Classer::GetType(const record::FLX& r, uint32_t serviceNameId, uint32_t appNameId,
                             std::string_view str02, std::string_view str03) const {
  // The texts are copied out while the snapshot holds the table.
  const View v = Snapshot();
  const ClassResultView x = v.GetType(r, serviceNameId, appNameId, str02, str03);
  return ClassResult{x.srcType,
                     x.dstType,
                     x.hostDir,
                     std::string(x.application),
                     std::string(x.srcCloud),
                     std::string(x.dstCloud),
                     std::string(x.srcCloudService),
                     std::string(x.dstCloudService),
                     std::string(x.simpleNetProfile)};
}

uint32_t Classer::determineTrafficType(std::span<const uint8_t> addr, uint32_t asn) const {
  return Snapshot().determineTrafficType(addr, asn);
}

std::string_view Classer::getSimpleNetworkProfile(uint32_t srcClass, uint32_t dstClass,
                                                  uint32_t srcBoundary, uint32_t dstBoundary,
                                                  uint32_t uiBoundary) const {
  using namespace sqlrelay;
  constexpr uint32_t EXT = NETWORK_BOUNDARY_EXTERNAL, INT = NETWORK_BOUNDARY_INTERNAL;
  const std::string_view p = TrafficNameFromNumbers(srcClass, dstClass);
  if (p != "cloud internal") {
    if ((srcBoundary == EXT && uiBoundary == INT) ||
        (srcBoundary == EXT && uiBoundary == 0 && dstClass == NETWORK_CLASS_INSIDE) ||
        (isCloudDevice_ && IsCloudClass(dstClass))) {
      return "inbound";
    }
    if ((srcClass == NETWORK_CLASS_INSIDE && dstBoundary == EXT) ||
        (isCloudDevice_ && IsCloudClass(srcClass))) {
      return "outbound";
    }
  }
  if (srcBoundary == EXT &&
      (uiBoundary == EXT || (uiBoundary == 0 && dstClass == NETWORK_CLASS_OUTSIDE))) {
    return "through";
  }
  if (srcBoundary != EXT && dstBoundary != EXT && (p == "internal" || p == "cloud internal")) {
    return "internal";
  }
  return "other";
}

void Classer::doDpdate() {
  bool changed = false;
  if (sqlClient_) {
    auto rules = sqlClient_->GetNetworkRules(cid_);
    if (!rules.ok()) {
      if (log_) log_->Errorf(logPrefix_, "Error pulling latest network ruleset: %v", rules.error());
      stats_.ruleFailures++;
    } else {
      auto rs = NewRuleSet(toRules(*rules), log_, logPrefix_);
      if (!rs.ok()) {
        if (log_) log_->Errorf(logPrefix_, "Error initing latest network ruleset: %v", rs.error());
        stats_.ruleFailures++;
      } else {
        std::shared_ptr<const RuleSet> old = std::move(*rs);
        {
          runtime::MutexLock lk(lock_);
          ruleset_.swap(old);
        }
        changed = true;
        if (log_) {
          log_->Infof(logPrefix_, "Added %d rules for network traffic classification",
                      rules->size());
        }
      }
    }

    auto apps = sqlClient_->GetCustomApplications(cid_);
    if (!apps.ok()) {
      if (log_) {
        log_->Errorf(logPrefix_, "Error pulling latest custom applications: %v", apps.error());
      }
      stats_.appFailures++;
    } else {
      auto as = NewApplicationSet(*apps, log_, logPrefix_);
      if (!as.ok()) {
        if (log_) {
          log_->Errorf(logPrefix_, "Error building latest custom applications: %v", as.error());
        }
        stats_.appFailures++;
      } else {
        std::shared_ptr<const ApplicationSet> old = std::move(*as);
        const int64_t n = old->Len();
        {
          runtime::MutexLock lk(lock_);
          appr_.swap(old);
        }
        changed = true;
        if (log_) log_->Infof(logPrefix_, "%d Added %d application sets", cid_, n);
      }
    }
  }

  std::shared_ptr<const CloudSet> current;
  {
    runtime::MutexLock lk(lock_);
    current = cloudr_;
  }
  // A map that was missing at start stays unloaded: there is no set to ask whether it is newer.
  if (!cloudFile_.empty() && current && current->Newer(cloudFile_)) {
    auto cs = NewCloudSet(cloudFile_, log_, logPrefix_);
    if (!cs.ok()) {
      if (log_) log_->Errorf(logPrefix_, "Cannot update cloud file: %v", cs.error());
      stats_.cloudFailures++;
    } else if (*cs) {  // an optional file removed since the check keeps the set in use
      stats_.cloudBadRecords += skipped((*cs)->Counts());
      std::shared_ptr<const CloudSet> old = std::move(*cs);
      {
        runtime::MutexLock lk(lock_);
        cloudr_.swap(old);
      }
      changed = true;
    }
  }
  if (changed) refreshTable();
  stats_.reloads++;
}

void Classer::refreshTable() {
  // One refresh at a time, so that the table put in place last is of the sets in place last.
  runtime::MutexLock refreshing(refreshMu_);
  std::shared_ptr<const RuleSet> rules;
  std::shared_ptr<const ApplicationSet> apps;
  std::shared_ptr<const CloudSet> clouds;
  {
    runtime::MutexLock lk(lock_);
    rules = ruleset_;
    apps = appr_;
    clouds = cloudr_;
  }
  auto t =
      std::make_shared<const AddressTable>(std::move(rules), std::move(apps), std::move(clouds));
  {
    runtime::MutexLock lk(lock_);
    table_.swap(t);
  }
}

void Classer::update(std::stop_token st) {
  const auto wait = std::chrono::seconds(static_cast<int64_t>(
      opts_.rng->Uint64n(static_cast<uint64_t>(std::max<int64_t>(opts_.firstLoadSeconds, 1)))));
  if (log_) log_->Infof(logPrefix_, "Netclass loader, sleeping %v", wait);
  if (!opts_.clock->SleepFor(wait, st)) return;
  doDpdate();
  auto ticker = runtime::NewJitterTicker(opts_.reloadPeriod, 25, 100, *opts_.clock, *opts_.rng);
  while (ticker->C.Pop(st)) doDpdate();
  ticker->Stop();
}

void Classer::Close() {
  if (loader_.joinable()) {
    loader_.request_stop();
    loader_.join();
  }
}

Classer::~Classer() { Close(); }

runtime::Result<std::unique_ptr<Classer>> NewClasser(
    std::shared_ptr<sqlrelay::SQLClient> sql, int64_t cid, std::string_view deviceType,
    std::string_view deviceSubtype, std::string cloudMapPath, const flow::CustomColumn* columns,
    runtime::Logger* log, std::string logPrefix, ClasserOptions opts) {
  std::unique_ptr<Classer> c(new Classer());
  c->log_ = log;
  c->logPrefix_ = std::move(logPrefix);
  c->sqlClient_ = std::move(sql);
  c->cid_ = cid;
  c->cloudFile_ = std::move(cloudMapPath);
  c->opts_ = opts;

  const std::string type = lower(deviceType), subtype = lower(deviceSubtype);
  if (type == "router") {
    c->isHostBasedDevice_ = false;
  } else if (type == "host-nprobe-dns-www") {
    if (subtype == "aws_subnet" || subtype == "azure_subnet") {
      c->isHostBasedDevice_ = false;
      c->isCloudDevice_ = true;
    } else if (subtype == "gcp_subnet") {
      c->isHostBasedDevice_ = false;
      c->isCloudDevice_ = c->isGCEDevice_ = true;
    } else if (subtype == "ibm_subnet") {
      c->isHostBasedDevice_ = false;
      c->isCloudDevice_ = c->isIBMDevice_ = true;
    }
  }

  auto rs = NewRuleSet({}, log, c->logPrefix_);
  if (!rs.ok()) return rs.error();
  auto as = NewApplicationSet({}, log, c->logPrefix_);
  if (!as.ok()) return as.error();
  if (log) log->Infof(c->logPrefix_, "%d Added %d application sets", cid, (*as)->Len());

  std::shared_ptr<const CloudSet> clouds;
  if (!c->cloudFile_.empty()) {
    auto cs = NewCloudSet(c->cloudFile_, log, c->logPrefix_);
    if (!cs.ok()) return cs.error();
    clouds = std::move(*cs);
    if (clouds) c->stats_.cloudBadRecords += skipped(clouds->Counts());
  }
  {
    runtime::MutexLock lk(c->lock_);  // no other thread yet
    c->ruleset_ = std::move(*rs);
    c->appr_ = std::move(*as);
    c->cloudr_ = std::move(clouds);
  }
  c->refreshTable();

  if (columns) {
    if (auto [id, ok] = columns->LookupColumn("ULT_EXIT_NETWORK_BNDRY"); ok) c->uiNetClassID_ = id;
    if (auto [id, ok] = columns->LookupColumn("dst_network_bndry"); ok) c->dstNetClassID_ = id;
    if (auto [id, ok] = columns->LookupColumn("src_network_bndry"); ok) c->srcNetClassID_ = id;
  }

  if (log) {
    log->Infof(c->logPrefix_,
               "Starting with no network classification rules, deviceType=%s, subtype=%s, "
               "host-based device? %t",
               deviceType, deviceSubtype, c->isHostBasedDevice_);
  }
  if (opts.loader) {
    Classer* raw = c.get();
    c->loader_ = std::jthread([raw](std::stop_token st) { raw->update(st); });
  }
  return c;
}

}  // namespace flx::enrich::netclass
