#include "proxy/lookup.h"

#include "runtime/format.h"
#include "runtime/tick.h"
#include "runtime/url.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

int64_t decimal(const std::string& s) {
  if (!AllDigits(s) || s.size() > 18) return 0;
  return std::stoll(s);
}

}  // namespace

AgentLookup::AgentLookup(runtime::Logger& log, AgentLookupOptions opts)
    : log_(log),
      badIds_(runtime::NewLimitedLog(log, runtime::Level::Error)),
      opts_(std::move(opts)),
      cfg_(std::make_shared<const AgentConfig>(opts_.config)),
      remapper_(opts_.remapper) {
  poller_ = std::jthread([this](std::stop_token st) { poll(st); });
  log_.Debugf(LOG_PREFIX, "New AgentLookup online, targeting %s",
              runtime::MaskURL(opts_.endpoint.base_url));
}

AgentLookup::~AgentLookup() {
  poller_.request_stop();
  if (poller_.joinable()) poller_.join();
}

void AgentLookup::SetRemapper(std::shared_ptr<const Remapper> r) {
  runtime::MutexLock g(remapMu_);
  remapper_ = std::move(r);
}

Lookup::Answer AgentLookup::getOne(const std::string& given, const api::Endpoint& ep) {
  std::string text = given;
  {
    std::shared_ptr<const Remapper> r;
    {
      runtime::MutexLock g(remapMu_);
      r = remapper_;
    }
    if (r) text = r->Remap(text);
  }
  api::DeviceLookup l = api::GetOneDevice(ep, text, opts_.siteId, text, log_);
  Answer a;
  a.err = l.err;
  if (!l.found || !l.device) return a;
  api::DeviceRecord rec = std::move(l.device->Device);
  if (rec.Device_ID == 0) rec.Device_ID = decimal(rec.DeviceIDBase);
  if (rec.Company_ID == 0) rec.Company_ID = decimal(rec.CompanyIDBase);
  {
    runtime::MutexLock g(prevEdateMux_);
    prevEdate_[rec.DeviceIDBase] = rec.LastUpdate;
  }
  a.device = std::make_shared<AgentDevice>(std::move(rec), cfg_, text);
  a.found = true;
  return a;
}

Lookup::Answer AgentLookup::GetDeviceByIP(const std::string& addr, bool) {
  return getOne(addr, opts_.endpoint);
}

Lookup::Answer AgentLookup::GetDeviceByID(const std::string& id, const std::string& apiEmail,
                                          const std::string& apiToken, bool) {
  if (!AllDigits(id)) {
    Answer a;
    a.err = runtime::Errorf("device id %q is not a number", id);
    badIds_->Logf(LOG_PREFIX, "AgentLookup: refusing HTTP source with device id %q", id);
    return a;
  }
  if (!apiEmail.empty() && !apiToken.empty() && apiEmail != NOT_FILLED_IN &&
      apiToken != NOT_FILLED_IN) {
    api::Endpoint ep = opts_.endpoint;
    ep.email = apiEmail;
    ep.token = apiToken;
    return getOne(id, ep);
  }
  return getOne(id, opts_.endpoint);
}

void AgentLookup::PollOnce() {
  std::vector<std::string> ids;
  if (opts_.launcher) ids = opts_.launcher->GetAllDevices();
  log_.Infof(LOG_PREFIX, "Config poller tick, devices %v", ids);
  for (const auto& id : ids) {
    runtime::TimePoint prev{};
    {
      runtime::MutexLock g(prevEdateMux_);
      auto it = prevEdate_.find(id);
      if (it != prevEdate_.end()) prev = it->second;
    }
    Answer a = getOne(id, opts_.endpoint);
    if (a.err) continue;
    if (!a.found) {
      // Without the record there are no ids to close the children by; they run on until the
      // device's sender ends for another reason.
      log_.Warnf(LOG_PREFIX, "Config poller: device %s is no longer returned by the API", id);
      continue;
    }
    const auto* d = static_cast<const AgentDevice*>(a.device.get());
    if (d->Record().LastUpdate > prev) {
      log_.Infof(LOG_PREFIX, "Found new config %v", api::MaskedDeviceText(d->Record()));
      if (opts_.launcher) opts_.launcher->CloseAll(*d, 0);
    }
  }
}

void AgentLookup::poll(std::stop_token st) {
  auto ticker = runtime::NewJitterTicker(opts_.pollPeriod, 25, 100, *opts_.clock, *opts_.rng);
  while (!st.stop_requested()) {
    if (!ticker->C.Pop(st)) break;
    PollOnce();
  }
  ticker->Stop();
}

}  // namespace flx::proxy
