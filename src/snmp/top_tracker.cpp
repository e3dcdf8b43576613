#include "snmp/top_tracker.h"

#include <algorithm>

#include "runtime/format.h"
#include "runtime/tick.h"
#include "runtime/url.h"
#include "snmp/poller.h"

namespace flx::snmp {
namespace {
using runtime::LOG_PREFIX;
// Runs the tracker's queue holds: room for TRACKER_QUEUE_RECORDS records.
constexpr size_t QUEUE_RUNS = TRACKER_QUEUE_RECORDS / TRACKER_RUN;
}  // namespace

void maxByPkts(std::vector<TopValue>& v) {
  std::sort(v.begin(), v.end(),
            [](const TopValue& a, const TopValue& b) { return a.Packets > b.Packets; });
}

TopTracker::TopTracker(runtime::Logger& log, TopTrackerOptions opts)
    : log_(log),
      opts_(std::move(opts)),
      waitLog_(metrics::NewLogOnce("client_", "TopTrackerWaits", opts_.clientId,
                                   metrics::LogFuncOf(log, runtime::Level::Warn), opts_.registry)),
      valChan_(QUEUE_RUNS) {
  pending_.reserve(TRACKER_RUN);
  if (opts_.start) Start();
}

void TopTracker::Start() {
  if (task_.joinable() || stop_.stop_requested()) return;
  task_ = std::jthread([this] { run(stop_.get_token()); });
}

TopTracker::~TopTracker() { Close(); }

void TopTracker::Close() {
  stop_.request_stop();
  valChan_.Close();
  if (task_.joinable()) task_.join();
}

void TopTracker::Observe(const record::FLX& rec) {
  const uint32_t asn = rec.DstNextHopAs();
  if (asn == 0) return;
  pending_.push_back(TopSample{rec.OutputPort(), asn,
                               uint64_t(rec.SampleRate()) * (rec.InPkts() + rec.OutPkts())});
  if (pending_.size() >= TRACKER_RUN) Flush();
}

void TopTracker::Flush() {
  if (pending_.empty()) return;
  std::vector<TopSample> run;
  run.reserve(TRACKER_RUN);
  run.swap(pending_);
  put(std::move(run));
}

void TopTracker::put(std::vector<TopSample>&& run) {
  std::vector<std::vector<TopSample>> one;
  one.push_back(std::move(run));
  if (valChan_.TryPushMany(one) == 1) return;
  // Full: the feeder waits for the tracker rather than lose counts, and says so once.
  waits_.fetch_add(1, std::memory_order_relaxed);
  waitLog_->LogOncef(LOG_PREFIX, "TopASN tracker queue full: the feeder waits for the tracker");
  valChan_.Push(std::move(one.front()), stop_.get_token());
}

void TopTracker::count(const TopSample& s) {
  auto& port = outputPorts_[s.port];
  auto it = port.find(s.asn);
  if (it == port.end()) {
    if (port.size() >= MAX_ASNS_PER_PORT) return;
    it = port.emplace(s.asn, TopValue{s.asn, 0}).first;
  }
  it->second.Packets += s.pkts;
}

void TopTracker::roll() {
  std::unordered_map<uint32_t, std::unordered_map<uint32_t, TopValue>> old;
  old.swap(outputPorts_);
  auto top = std::make_shared<TopKASNsByPort>();
  for (auto& [port, asns] : old) {
    std::vector<TopValue> v;
    v.reserve(asns.size());
    for (const auto& [asn, value] : asns) v.push_back(value);
    maxByPkts(v);
    if (v.size() > TOP_ASNS_PER_PORT) v.resize(TOP_ASNS_PER_PORT);
    (*top)[port] = std::move(v);
  }
  runtime::MutexLock lk(mu_);
  lastTop_ = std::move(top);
}

void TopTracker::run(std::stop_token st) {
  auto ticker = runtime::NewJitterTicker(TOP_ASN_WINDOW, 100, 100, *opts_.clock);
  log_.Infof(LOG_PREFIX, "TopASN by interface tracker on. Resetting every %v", TOP_ASN_WINDOW);
  runtime::Waker waker;
  valChan_.SetWaker(&waker);
  ticker->C.SetWaker(&waker);
  std::vector<std::vector<TopSample>> runs;
  while (!st.stop_requested()) {
    const uint64_t seen = waker.Seq();
    const bool tick = ticker->C.TryPop().has_value();
    // What was queued before the tick belongs to the window it closes.
    size_t taken = 0;
    for (size_t n; taken < QUEUE_RUNS && (n = valChan_.TryPopMany(runs, QUEUE_RUNS)) > 0;) {
      taken += n;
      for (const auto& r : runs)
        for (const TopSample& s : r) count(s);
      runs.clear();
    }
    if (tick) roll();
    if (!tick && taken == 0) {
      if (valChan_.Done()) break;
      waker.Wait(seen, st);
    }
  }
  valChan_.SetWaker(nullptr);
  ticker->Stop();
}

std::shared_ptr<const TopKASNsByPort> TopTracker::GetTopK() const {
  runtime::MutexLock lk(mu_);
  return lastTop_;
}

runtime::Result<APIRequest> updateTopASNs(uint32_t deviceId, runtime::Logger& log,
                                          const TopTracker* tracker,
                                          const InterfaceTables* tables) {
  if (!tracker) return runtime::Error("No ASN tracker");
  std::shared_ptr<const TopKASNsByPort> top = tracker->GetTopK();
  if (!top) return runtime::Error("No ASNs found");
  DeviceData d;
  d.InterfaceData = InterfaceMap{};
  for (const auto& [port, list] : *top) {
    auto i = std::make_shared<InterfaceData>();
    i->Index = std::to_string(port);
    i->TopNexthopASNs = list;
    (*d.InterfaceData)[i->Index] = std::move(i);
  }
  std::string body;
  auto encode = [&](const id2interface* rows) {
    if (rows) {
      for (const auto& [port, list] : *top) {
        auto row = rows->find(port);
        if (row == rows->end()) continue;
        const uint32_t conn = row->second->ConnectivityType;
        if (conn == 35 || conn == 0) {
          InterfaceData& ifc = *(*d.InterfaceData)[std::to_string(port)];
          ifc.TopNexthopASNs.clear();
          ifc.TopNexthopASNsEmpty = true;
        }
      }
    }
    body = DeviceDataJSON(d);
  };
  if (tables) {
    tables->WithDeviceInterfaces(deviceId, encode);
  } else {
    encode(nullptr);
  }
  APIRequest req;
  req.Type = "interfaces/top_nexthop_asns";
  req.Method = "PATCH";
  req.JSONData = std::move(body);
  const size_t sent = d.InterfaceData->size();
  runtime::Logger* l = &log;
  req.ResponseHandler = [l, sent](const std::string& url, int64_t status,
                                  const std::string& reply) {
    if (status > 300) {
      l->Errorf(LOG_PREFIX, "%s| SNMP: Error unmarshalling response: %v; response: %s", url,
                runtime::Error(), reply);
    } else {
      l->Infof(LOG_PREFIX, "%s| SNMP ASN: Patched Info (%d). Count: Sent %d", url, status, sent);
    }
  };
  return req;
}

std::string TopAsnBaseURL(const std::string& tagUrl) {
  std::string base = tagUrl + "/";
  if (size_t at = base.find("tags/"); at != std::string::npos) base.erase(at, 5);
  return base;
}

TopAsnLoader::TopAsnLoader(UploadEnv upload, const std::string& tagUrl, const TopTracker* tracker,
                           const InterfaceTables* tables, LoaderOptions opts)
    : upload_(std::move(upload)),
      base_(TopAsnBaseURL(tagUrl)),
      tracker_(tracker),
      tables_(tables),
      opts_(opts) {
  upload_.log->Infof(LOG_PREFIX, "Starting ASN loader: %s", runtime::MaskURL(base_));
  worker_ = std::jthread(
      [this](std::stop_token st) { WriteInterfaceAPIWrapper(upload_, queue_, base_, st); });
  task_ = std::jthread([this] { loop(stop_.get_token()); });
}

TopAsnLoader::~TopAsnLoader() { Close(); }

void TopAsnLoader::Close() {
  stop_.request_stop();
  if (task_.joinable()) task_.join();
  queue_.Close();
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void TopAsnLoader::loop(std::stop_token st) {
  auto ticker = runtime::NewJitterTicker(INTERFACE_CHECK_TOP_ASN, CHECK_JITTER_WIN_START,
                                         CHECK_JITTER_WIN_END, *opts_.clock, *opts_.rng);
  runtime::Logger& log = *upload_.log;
  while (ticker->C.Pop(st)) {
    auto req = updateTopASNs(upload_.deviceId, log, tracker_, tables_);
    if (!req.ok()) {
      log.Warnf(LOG_PREFIX, "Issue updating top asns: %v", req.error());
      continue;
    }
    if (!queue_.Push(std::move(req.value()), st)) break;
  }
  ticker->Stop();
}

InterfaceLoader::InterfaceLoader(runtime::Logger& log, InterfaceTables& tables, LoaderOptions opts)
    : log_(log), tables_(tables), opts_(opts) {
  task_ = std::jthread([this](std::stop_token st) { loop(st); });
}

InterfaceLoader::~InterfaceLoader() { Close(); }

void InterfaceLoader::Close() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void InterfaceLoader::loop(std::stop_token st) {
  const runtime::Duration pause = std::chrono::seconds(
      opts_.rng->Uint64n(static_cast<uint64_t>(std::max<int64_t>(opts_.firstLoadSeconds, 1))));
  log_.Infof(LOG_PREFIX, "SNMP running interface loader, sleeping %v", pause);
  if (!opts_.clock->SleepFor(pause, st)) return;
  tables_.loadCidrs().Ignore();  // logs its own failure; the next tick tries again
  auto ticker = runtime::NewJitterTicker(INTERFACE_CHECK_DURATION, CHECK_JITTER_WIN_START,
                                         CHECK_JITTER_WIN_END, *opts_.clock, *opts_.rng);
  while (ticker->C.Pop(st)) tables_.loadCidrs().Ignore();  // as above
  ticker->Stop();
}

}  // namespace flx::snmp
