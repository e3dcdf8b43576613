#include "devicestat/devicestat.h"

#include <grpc/support/log.h>
#include <grpcpp/client_context.h>

#include <cmath>
#include <optional>

#include "devicestat/devicestat_rpc.h"
#include "runtime/format.h"
#include "runtime/thread_annotations.h"
#include "runtime/tick.h"

namespace flx::devicestat {
namespace {

using runtime::LOG_PREFIX;

// The process-wide gRPC logger: its time of the last line passed and where lines go.
runtime::Mutex wrapMu;
runtime::TimePoint wrapLast FLX_GUARDED_BY(wrapMu);
std::optional<runtime::Logger> wrapLog FLX_GUARDED_BY(wrapMu);
runtime::Clock* wrapClock FLX_GUARDED_BY(wrapMu) = nullptr;

void grpcLog(gpr_log_func_args* args) {
  if (!args || !args->message) return;
  runtime::Clock* clock;
  {
    runtime::MutexLock g(wrapMu);
    clock = wrapClock;
  }
  if (!clock || !GrpcLogPasses(clock->Now())) return;
  runtime::MutexLock g(wrapMu);
  if (!wrapLog) return;
  if (args->severity == GPR_LOG_SEVERITY_ERROR)
    wrapLog->Errorf(LOG_PREFIX, "%v", std::string_view(args->message));
  else
    wrapLog->Infof(LOG_PREFIX, "%v", std::string_view(args->message));
}

int32_t cut32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

}  // namespace

bool GrpcLogPasses(runtime::TimePoint now) {
  runtime::MutexLock g(wrapMu);
  if (now - wrapLast <= std::chrono::seconds(60)) return false;
  wrapLast = now;
  return true;
}

void InstallGrpcLogger(runtime::Logger& log, runtime::Clock& clock) {
  {
    runtime::MutexLock g(wrapMu);
    wrapLog = log;
    wrapClock = &clock;
    wrapLast = clock.Now();
  }
  gpr_set_log_function(grpcLog);
}

runtime::Error DeviceStat::connect(const std::string& address, const std::string& certUrl,
                                   const std::string& pemFile) {
  auto ch = runtime::resolv::GetClientConnection(address, certUrl, pemFile, log_, opts_.dial);
  if (!ch.ok()) return ch.error();
  rpc_->channel = ch.value();
  rpc_->client = ::devicestat::DeviceStat::NewStub(rpc_->channel);
  rpc_->lb = lbpb::LoadBalancer::NewStub(rpc_->channel);
  return {};
}

void DeviceStat::pingLBServer(std::stop_token ctx) {
  for (;;) {
    grpc_connectivity_state st = rpc_->channel->GetState(true);
    while (st != GRPC_CHANNEL_READY) {
      if (ctx.stop_requested()) {
        log_.Infof(LOG_PREFIX, "LBClient ping loop: Context canceled");
        return;
      }
      rpc_->channel->WaitForStateChange(st,
                                        std::chrono::system_clock::now() + std::chrono::seconds(1));
      st = rpc_->channel->GetState(true);
    }
    lbLines_.Logf(runtime::Level::Info, LOG_PREFIX, "LBClient ping loop: Connection is up");
    while (rpc_->channel->GetState(false) == GRPC_CHANNEL_READY && !ctx.stop_requested()) {
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + opts_.sendDeadline);
      lbpb::Empty in, out;
      grpc::Status s = rpc_->lb->Ping(&cc, in, &out);
      if (!s.ok()) {
        lbLines_.Logf(runtime::Level::Error, LOG_PREFIX, "LBClient.Ping error: %v",
                      s.error_message());
      }
      opts_.clock->SleepFor(opts_.pingPeriod, ctx);
    }
    if (ctx.stop_requested()) {
      log_.Infof(LOG_PREFIX, "LBClient ping loop: Context canceled");
      return;
    }
    lbLines_.Logf(runtime::Level::Info, LOG_PREFIX, "LBClient ping loop: Connection is down");
  }
}

template <typename Call, typename Req>
void DeviceStat::send(Call call, const Req& req, const char* what) {
  ::devicestat::StatReply rep;
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + opts_.sendDeadline);
  grpc::Status s = ((*rpc_->client).*call)(&cc, req, &rep);
  if (!s.ok()) {
    lbLines_.Logf(runtime::Level::Error, LOG_PREFIX, "could not send %s: %v", what,
                  s.error_message());
    return;
  }
  log_.Debugf(LOG_PREFIX, "%s result: %s", what,
              rep.has_status() ? std::to_string(rep.status()) : std::string("<nil>"));
}

void DeviceStat::sendCurrentProxyStats(const DeviceMetric& m) {
  ::devicestat::ProxyDeviceStatRequest req;
  req.set_company_id(m.CompanyID);
  req.set_device_id(m.DeviceID);
  req.set_fps_pre_cap(m.PreCapFPS);
  send(&::devicestat::DeviceStat::Stub::SendProxyDeviceStats, req, "proxy stats");
}

void DeviceStat::sendCurrentStats() {
  ::devicestat::StatRequest req;
  req.set_company_id(companyId_);
  req.set_device_id(deviceId_);
  req.set_flow_type(cType_);
  if (metrics::ClientMetrics* m = metrics_) {
    req.set_snmp_seen(cut32(m->SnmpSeen->Value()));
    req.set_fps_post_cap(int32_t(m->TotalFlowsOut->Rate5()));
    req.set_bgp_routes(cut32(m->BGP4.BGPTotal->Value()));
    req.set_bgp_updates(int32_t(m->BGP4.BGPUpdates->Rate15()));
    req.set_max_sample_rate(cut32(m->NewSampleRate->Snapshot().Max()));
    req.set_bgp_routes6(cut32(m->BGP6.BGPTotal->Value()));
    req.set_bgp_updates6(int32_t(m->BGP6.BGPUpdates->Rate15()));
    req.set_bgp_vrf_routes(cut32(m->BGP4.BGPVrfTotal->Value()));
    req.set_bgp_sr_routes(cut32(m->BGP4.BGPSrTotal->Value()));
  }
  send(&::devicestat::DeviceStat::Stub::SendStats, req, "stats");
}

uint64_t DeviceStat::GetNewRate(std::chrono::system_clock::time_point deadline, uint64_t companyId,
                                uint64_t deviceId, uint64_t planId, uint64_t maxFps,
                                uint64_t currentRate, uint64_t preSampleFps) {
  if (planId == 0 || maxFps == 0 || currentRate == 0) return 0;
  ::devicestat::SharedPlanRateRequest req;
  req.set_company_id(companyId);
  req.set_device_id(deviceId);
  req.set_plan_id(planId);
  req.set_current_rate(currentRate);
  req.set_max_fps(maxFps);
  req.set_pre_sample_fps(preSampleFps);
  ::devicestat::SharedPlanRateReply rep;
  grpc::ClientContext cc;
  cc.set_deadline(deadline);
  grpc::Status s = rpc_->client->GetSharedPlanRate(&cc, req, &rep);
  if (!s.ok()) {
    lbLines_.Logf(runtime::Level::Error, LOG_PREFIX, "could not get a new rate for %d: %v",
                  deviceId, s.error_message());
    return 0;
  }
  log_.Debugf(LOG_PREFIX, "new rate for %d: %d", deviceId, rep.new_rate());
  return rep.new_rate();
}

void DeviceStat::Close() {
  stop_.request_stop();
  if (queue_) queue_->Close();
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  tasks_.clear();
  delete ctxLink_;
  ctxLink_ = nullptr;
}

DeviceStat::DeviceStat(runtime::Logger& log, Options o)
    : log_(log), opts_(o), rpc_(std::make_unique<Rpc>()) {}

DeviceStat::~DeviceStat() { Close(); }

std::stop_token DeviceStat::startPinging(std::stop_token ctx) {
  ctxLink_ = new std::stop_callback<std::function<void()>>(
      ctx, std::function<void()>([this] { stop_.request_stop(); }));
  std::stop_token st = stop_.get_token();
  tasks_.emplace_back([this, st] { pingLBServer(st); });
  InstallGrpcLogger(log_, *opts_.clock);
  return st;
}

runtime::Result<std::unique_ptr<DeviceStat>> NewDeviceStatForProxy(
    std::stop_token ctx, runtime::Logger& log, const std::string& address,
    const std::string& certUrl, const std::string& pemFile, Options o) {
  std::unique_ptr<DeviceStat> d(new DeviceStat(log, o));
  d->queue_ = std::make_unique<runtime::DroppingQueue<DeviceMetric>>(o.queueLen);
  if (auto err = d->connect(address, certUrl, pemFile); !err.ok()) return err;
  DeviceStat* raw = d.get();
  std::stop_token st = d->startPinging(ctx);
  log.Infof(LOG_PREFIX, "DeviceStat system online for proxy.");
  for (size_t i = 0; i < SENDERS; i++) {
    d->tasks_.emplace_back([raw, st] {
      while (auto m = raw->queue_->Pop(st)) raw->sendCurrentProxyStats(*m);
    });
  }
  return d;
}

runtime::Result<std::unique_ptr<DeviceStat>> NewDeviceStat(
    std::stop_token ctx, runtime::Logger& log, int64_t companyId, int64_t deviceId,
    const std::string& address, const std::string& certUrl, const std::string& pemFile,
    metrics::ClientMetrics* mets, std::string cType, Options o) {
  std::unique_ptr<DeviceStat> d(new DeviceStat(log, o));
  d->companyId_ = companyId;
  d->deviceId_ = deviceId;
  d->metrics_ = mets;
  d->cType_ = std::move(cType);
  if (auto err = d->connect(address, certUrl, pemFile); !err.ok()) return err;
  DeviceStat* raw = d.get();
  std::stop_token st = d->startPinging(ctx);
  const auto period = std::chrono::minutes(5);
  d->tasks_.emplace_back([raw, st, period] {
    auto ticker = runtime::NewJitterTicker(period, 25, 100, *raw->opts_.clock, *raw->opts_.rng);
    raw->log_.Infof(LOG_PREFIX, "DeviceStat system online. Sending every %v", period);
    while (ticker->C.Pop(st)) raw->sendCurrentStats();
    ticker->Stop();
  });
  return d;
}

}  // namespace flx::devicestat
