#include "shipped.h"

#include <unistd.h>

#include "api/api.h"
#include "api/pprof_server.h"
#include "prof.h"
#include "runtime/buildinfo.h"
#include "runtime/format.h"
#include "runtime/health.h"
#include "runtime/reuse.h"
#include "signals.h"

extern char** environ;

namespace flx::cmd {

namespace {

class ApiAdapter : public ApiService {
 public:
  explicit ApiAdapter(const BuildInfo&) : user_agent_(runtime::UserAgentBase()) {}

  runtime::Error ValidateAPICreds(const ApiAuth& a, runtime::Logger& log) override {
    return api::ValidateAPICreds(endpoint(a), log);
  }
  runtime::Result<Lookup> GetDeviceByID(const ApiAuth& a, const std::string& id,
                                        runtime::Logger& log) override {
    api::DeviceLookup r = api::GetDeviceByID(endpoint(a), id, log);
    if (r.err) return r.err;
    Lookup out;
    if (r.found && r.device) {
      out.found = true;
      out.limits.max_flow_rate = r.device->Device.PlanMaxFps;
      out.limits.max_big_flow_rate = r.device->Device.PlanMaxBigFps;
    }
    return out;
  }
  runtime::Result<std::vector<ListedDevice>> GetAllDevicesInfo(const ApiAuth& a,
                                                               runtime::Logger& log) override {
    auto r = api::GetAllDevicesInfo(endpoint(a), log);
    if (!r.ok()) return r.error();
    std::vector<ListedDevice> out;
    for (const auto& d : r->Devices) out.push_back({d.DeviceIDBase, d.Device_Name, d.DeviceIPs});
    return out;
  }

 private:
  api::Endpoint endpoint(const ApiAuth& a) const {
    api::Endpoint e;
    e.base_url = a.api;
    e.email = a.email;
    e.token = a.token;
    e.proxy = a.local_proxy;
    e.user_agent_base = user_agent_;
    e.tls_cert_file = a.tls_cert_file;
    e.tls_key_file = a.tls_key_file;
    e.tls_ca_file = a.tls_ca_file;
    return e;
  }
  std::string user_agent_;
};

class HealthAdapter : public HealthPort {
 public:
  explicit HealthAdapter(std::string pprof) : pprof_(std::move(pprof)) {}
  void Serve(const std::string& host, bool reuse_port, std::chrono::milliseconds delay,
             StatusFn status, CommandFn command, runtime::Logger& log,
             std::stop_token stop) override {
    runtime::HealthOptions o;
    o.startup_delay = delay;
    o.stop = std::move(stop);
    o.pprof_bind_addr = pprof_;
    o.start_pprof = api::StartPprofServer;
    // A port that cannot be bound is logged by the health server itself.
    if (reuse_port)
      runtime::RunWithListener(runtime::ReusableListener, host, std::move(status),
                               std::move(command), log, o)
          .Ignore();
    else
      runtime::Run(host, std::move(status), std::move(command), log, o).Ignore();
  }

 private:
  std::string pprof_;
};

}  // namespace

BuildInfo ThisBuild() {
  const runtime::BuildInfo& r = runtime::Build();
  BuildInfo b;
  b.commit = r.commit;
  b.host = r.host;
  b.distro = r.distribution;
  b.date = r.date;
  return b;
}

ApiService& ServiceApi(const BuildInfo& build) {
  static ApiAdapter* a = new ApiAdapter(build);
  return *a;
}

HealthPort& RuntimeHealthPort(const std::string& pprof_addr) {
  static HealthAdapter* h = new HealthAdapter(pprof_addr);
  return *h;
}

void EntryMain(
    int argc, char** argv, ClientFactory& clients, ProxyFactory& proxies,
    std::function<void(runtime::Logger&, const std::string&, const std::string&)> no_handoff) {
  BlockSignals();  // before any thread exists
  ProcessArgs p;
  p.argv.assign(argv, argv + argc);
  for (char** e = environ; e && *e; e++) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) p.env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  p.pid = ::getpid();
  MaskSecretArgs(argc, argv);
  StartSignalThread();

  BuildInfo build = ThisBuild();
  auto pprof = p.env.find("PPROF_BIND_ADDR");
  static GperfProfiler profiler;
  Modes m;
  m.api = &ServiceApi(build);
  m.health = &RuntimeHealthPort(pprof == p.env.end() ? "" : pprof->second);
  m.clients = &clients;
  m.proxies = &proxies;
  m.profiler = &profiler;
  m.no_handoff = std::move(no_handoff);
  RunEntry(std::move(p), m, build);
}

}  // namespace flx::cmd
