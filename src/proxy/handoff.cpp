#include "proxy/handoff.h"

#include "proxy/failer.h"
#include "runtime/format.h"

namespace flx::proxy::handoff {

using runtime::LOG_PREFIX;

namespace {

FailPair withoutBytes(const FailPair& fp) {
  FailPair c;
  c.Addr = fp.Addr;
  c.SourceKey = fp.SourceKey;
  c.MapKey = fp.MapKey;
  c.Key = fp.Key;
  c.ApiEmail = fp.ApiEmail;
  c.ApiPass = fp.ApiPass;
  c.SkipQuotaCheck = fp.SkipQuotaCheck;
  return c;
}

}  // namespace

Registry& Default() {
  static Registry* r = new Registry();
  return *r;
}

runtime::Logger& Registry::log() const { return log_ ? *log_ : runtime::DefaultLogger(); }

void Registry::Init(runtime::Logger* log, const std::string&, bool) { log_ = log; }

void Registry::NoHandoff() {
  log().Infof(LOG_PREFIX, "Handoff: No handoff; calling waitDone");
  runtime::MutexLock g(gateMu_);
  gateOpen_ = true;
  gateCv_.notify_all();
}

std::pair<bool, bool> Registry::Wait(const std::string& tag) {
  const std::string name = "handoff.Wait: " + tag;
  log().Infof("[LogStartStop] ", "CALL %s", name);
  {
    runtime::UniqueLock g(gateMu_);
    waiting_++;
    gateCv_.wait(g.Native(), [&]() FLX_REQUIRES(gateMu_) { return gateOpen_; });
    waiting_--;
  }
  log().Infof("[LogStartStop] ", "DONE %s", name);
  return {didHandoff_.load() != 0, closing_};
}

size_t Registry::Waiting() const {
  runtime::MutexLock g(gateMu_);
  return waiting_;
}

void Registry::AddDevice(const DeviceInfo& d, const FailPair& fp) {
  const std::string id = GetClientIDInternal(d, 0);
  runtime::WriterLock g(data_.mux);
  auto it = data_.Client.find(id);
  if (it != data_.Client.end()) {
    it->second.Fp = withoutBytes(fp);
    return;
  }
  PerClient pc;
  pc.Cid = d.CompanyID();
  pc.Did = d.DeviceID();
  pc.Fp = withoutBytes(fp);
  data_.Client.emplace(id, std::move(pc));
}

void Registry::RemoveDevice(const std::string& internalId) {
  runtime::WriterLock g(data_.mux);
  data_.Client.erase(internalId);
}

runtime::Error Registry::update(const DeviceInfo& d, const char* what,
                                const std::function<void(PerClient&)>& change) {
  const std::string id = GetClientIDInternal(d, 0);
  runtime::WriterLock g(data_.mux);
  auto it = data_.Client.find(id);
  if (it == data_.Client.end())
    return runtime::Errorf("Handoff: %s: device not registered: %s", what, id);
  change(it->second);
  return {};
}

runtime::Error Registry::SetFlowType(const DeviceInfo& d, const std::string& flowType,
                                     bool autodetect) {
  return update(d, "SetFlowType", [&](PerClient& c) {
    c.FlowType = flowType;
    c.Autodetect = autodetect;
  });
}

runtime::Error Registry::SetDestHost(const DeviceInfo& d, const std::string& host) {
  return update(d, "SetDest", [&](PerClient& c) { c.DestHost = host; });
}

runtime::Error Registry::SetTcpDest(const DeviceInfo& d, std::shared_ptr<RelayConn> sink,
                                    const std::string& host, const std::string& serverAddr) {
  if (!sink) return runtime::Error("Handoff: SetTcpDest: sink is nil");
  return update(d, "SetTcpDest", [&](PerClient& c) {
    c.sink = std::move(sink);
    c.DestHost = host;
    c.ServerAddr = serverAddr;
  });
}

std::string Registry::AddTcp(std::shared_ptr<RelayConn> c) {
  std::string key = c->RemoteAddr();
  runtime::WriterLock g(data_.mux);
  auto [it, fresh] = data_.tcpConn.try_emplace(key, c);
  if (!fresh) {
    log().Errorf(LOG_PREFIX, "handoff.AddTcp: Duplicate tcp connection: %s", key);
    it->second = std::move(c);
  }
  return key;
}

void Registry::DelTcp(const std::string& key) {
  runtime::WriterLock g(data_.mux);
  data_.tcpConn.erase(key);
}

std::optional<PerClient> Registry::Current(const std::string& internalId) const {
  runtime::ReaderLock g(data_.mux);
  auto it = data_.Client.find(internalId);
  if (it == data_.Client.end()) return std::nullopt;
  return it->second;
}

size_t Registry::Devices() const {
  runtime::ReaderLock g(data_.mux);
  return data_.Client.size();
}

size_t Registry::TcpConns() const {
  runtime::ReaderLock g(data_.mux);
  return data_.tcpConn.size();
}

void Registry::HandOver(const DeviceInfo& d, PerClient entry) {
  runtime::WriterLock g(oldData_.mux);
  oldData_.Client[GetClientIDInternal(d, 0)] = std::move(entry);
}

Registry::HandedFlowType Registry::FlowType(const DeviceInfo& d) const {
  runtime::ReaderLock g(oldData_.mux);
  auto it = oldData_.Client.find(GetClientIDInternal(d, 0));
  if (it == oldData_.Client.end()) return {};
  return {it->second.FlowType, it->second.Autodetect, true};
}

std::pair<std::shared_ptr<RelayConn>, std::string> Registry::TcpDest(const DeviceInfo& d) {
  runtime::WriterLock g(oldData_.mux);
  auto it = oldData_.Client.find(GetClientIDInternal(d, 0));
  if (it == oldData_.Client.end() || !it->second.sink) return {};
  std::pair<std::shared_ptr<RelayConn>, std::string> out{std::move(it->second.sink),
                                                         it->second.ServerAddr};
  it->second.sink.reset();
  it->second.ServerAddr.clear();
  return out;
}

void Registry::DeviceAbort(const DeviceInfo& d) {
  runtime::WriterLock g(oldData_.mux);
  auto it = oldData_.Client.find(GetClientIDInternal(d, 0));
  if (it == oldData_.Client.end()) return;
  if (it->second.sink) it->second.sink->Close();
  oldData_.Client.erase(it);
}

void Registry::DeviceFinished(const DeviceInfo& d) {
  runtime::WriterLock g(oldData_.mux);
  oldData_.Client.erase(GetClientIDInternal(d, 0));
}

void Registry::RestartDevices(runtime::BlockingQueue<FailPair>& unknowns,
                              const std::function<void(std::shared_ptr<RelayConn>)>& restartTcp) {
  {
    runtime::ReaderLock g(oldData_.mux);
    log().Infof(LOG_PREFIX, "Handoff: Restarting %d handed off devices", oldData_.Client.size());
    for (const auto& [id, pc] : oldData_.Client) {
      FailPair fp = pc.Fp;
      fp.SkipQuotaCheck = true;
      unknowns.Push(std::move(fp));
    }
    if (restartTcp) {
      log().Infof(LOG_PREFIX, "Handoff: Restarting %d tcp listeners", oldData_.tcpConn.size());
      for (const auto& [k, c] : oldData_.tcpConn) restartTcp(c);
    }
  }
  // The hooks that would end a predecessor and wait for it do nothing here.
}

}  // namespace flx::proxy::handoff
