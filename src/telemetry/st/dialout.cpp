#include "telemetry/st/dialout.h"

#include <thread>

#include "runtime/tick.h"

namespace flx::telemetry::st {

using runtime::Level;

metrics::LogOnce& OnceLogs::Get(std::string_view name, Level level) {
  runtime::MutexLock lk(mu_);
  for (auto& [n, l] : logs_) {
    if (n == name) return *l;
  }
  logs_.emplace_back(std::string(name),
                     metrics::NewLogOnce("dialout_", name, s_.clientId,
                                         metrics::LogFuncOf(*s_.log, level), s_.registry));
  return *logs_.back().second;
}

Receiver::Receiver(DialoutSettings s, std::string_view)
    : s_(std::move(s)), log_(*s_.log), once_(s_) {
  haveCols_ = s_.customCols != nullptr;
  cols_ = CounterColumns::Lookup(s_.customCols.get());
}

Receiver::~Receiver() = default;

uint64_t Receiver::delta(uint32_t index, Counter c, uint64_t raw) {
  Slot& sl = slots_[index];
  const uint16_t bit = uint16_t(1u << c);
  uint64_t d = 0;
  if ((sl.have & bit) && raw >= sl.v[c]) d = raw - sl.v[c];
  sl.v[c] = raw;
  sl.have = uint16_t(sl.have | bit);
  return d;
}

record::Record Receiver::makeRecord(uint32_t index, const CounterDeltas& d, uint64_t inPkts,
                                    uint64_t inBytes, uint64_t outPkts, uint64_t outBytes,
                                    uint32_t protocol) {
  record::Record r = CounterRecord(cols_, index, d);
  r.SetInPkts(inPkts);
  r.SetInBytes(inBytes);
  r.SetOutPkts(outPkts);
  r.SetOutBytes(outBytes);
  r.SetProtocol(protocol);
  return r;
}

void Receiver::flush() {
  if (out_.empty()) return;
  if (s_.metrics && s_.metrics->STIntTotal) s_.metrics->STIntTotal->Update(1);
  size_t n = s_.flxChan->TryPushMany(out_);
  for (size_t i = n; i < out_.size(); i++) {
    if (!s_.flxChan->Push(std::move(out_[i]), stop_.get_token())) break;
  }
  out_.clear();
}

void Receiver::SendReport() {
  if (!s_.generateInterfaces) {
    log_.Infof(s_.logPrefix, "Skipping sending API info about device");
    return;
  }
  snmp::DeviceData d;
  {
    runtime::MutexLock lk(mux_);
    d.Manufacturer = sensorName_;
    d.InterfaceData = std::move(interfaceData_);
    interfaceData_ = {};
  }
  // An upload without interfaces would make the API remove every interface of the device.
  if (d.InterfaceData->empty()) {
    once_.Get("EmptyInventories", Level::Info)
        .LogOncef(s_.logPrefix, "No interface seen since the last report: nothing sent to the API");
    return;
  }
  if (!s_.snmpChan) return;
  runtime::Error err = snmp::SendInterfaceData(std::move(d), *s_.snmpChan, log_, s_.logPrefix);
  if (!err.ok()) log_.Errorf(s_.logPrefix, "Cannot send API info about devices: %v", err);
}

snmp::InterfaceMap Receiver::Inventory() {
  runtime::MutexLock lk(mux_);
  return interfaceData_;
}

std::string Receiver::SensorName() {
  runtime::MutexLock lk(mux_);
  return sensorName_;
}

void Receiver::reportLoop(std::stop_token st, std::string_view line) {
  auto ticker = runtime::NewJitterTicker(s_.period, 25, 100, *s_.clock);
  log_.Infof(s_.logPrefix, line, s_.period);
  while (ticker->C.Pop(st)) SendReport();
  ticker->Stop();
}

// ---- Auto ----

Auto::Auto(DialoutSettings s) : s_(std::move(s)), once_(s_) {}

void Auto::Close() {
  Receiver* chosen;
  {
    runtime::MutexLock lk(mu_);
    stop_.request_stop();
    chosen = do_.get();
  }
  if (chosen) chosen->Close();
}

Receiver* Auto::Chosen() const {
  runtime::MutexLock lk(mu_);
  return do_.get();
}

void Auto::Run() {
  runtime::Logger& log = *s_.log;
  for (;;) {
    std::optional<client::Packet> p = s_.rawChan->Pop(stop_.get_token());
    if (!p) return;
    std::unique_ptr<Receiver> r;
    // The receiver made for the payload's kind; false (logged once, counted) when it cannot be.
    auto take = [&](auto made, const char* failures, std::string_view cannot,
                    std::string_view running) {
      if (!made.ok()) {
        once_.Get(failures, Level::Error).LogOncef(s_.logPrefix, cannot, made.error());
        if (s_.metrics) s_.metrics->STErrors->Mark(1);
        return false;
      }
      log.Infof(s_.logPrefix, running);
      r = std::move(made.value());
      return true;
    };
    switch (Classify(Bytes(p->data(), p->size()))) {
      case Format::Unknown:
        once_.Get("UnknownPayloads", Level::Warn)
            .LogOncef(s_.logPrefix, "Invalid proto type: %s", "unknown");
        if (s_.metrics) s_.metrics->STErrors->Mark(1);
        continue;
      case Format::IOS:
        if (!take(NewCiscoTelemetryMDT(s_), "CiscoInitErrors", "Cannot init cisco: %v",
                  "Running as Cisco ST Listener")) {
          continue;
        }
        break;
      case Format::Junos:
        if (!take(NewJTimon(s_), "JunosInitErrors", "Cannot init junos: %v",
                  "Running as Junos Dialout ST Listener")) {
          continue;
        }
        break;
    }
    Receiver* chosen;
    {
      runtime::MutexLock lk(mu_);
      if (stop_.stop_requested()) return;
      do_ = std::move(r);
      chosen = do_.get();
    }
    // The deciding payload goes straight to the receiver: putting it back on the queue that
    // this task alone reads could wait for ever on a queue the listener has filled.
    chosen->RunWith(std::move(*p));
    return;
  }
}

runtime::Result<std::unique_ptr<DialoutServer>> NewDialoutServer(std::string_view ptype,
                                                                 DialoutSettings s) {
  constexpr std::string_view PREFIX = "generateInterfaces:";
  if (ptype.size() > 18 && ptype.substr(0, PREFIX.size()) == PREFIX) {
    ptype.remove_prefix(PREFIX.size());
    s.generateInterfaces = true;
    s.log->Infof(s.logPrefix, "Turning on interface adding via API for this device.");
  }
  if (ptype == "auto") return std::unique_ptr<DialoutServer>(std::make_unique<Auto>(std::move(s)));
  if (ptype == "junos") {
    auto j = NewJTimon(std::move(s));
    if (!j.ok()) return j.error();
    return std::unique_ptr<DialoutServer>(std::move(j.value()));
  }
  if (ptype == "ios") {
    auto c = NewCiscoTelemetryMDT(std::move(s));
    if (!c.ok()) return c.error();
    return std::unique_ptr<DialoutServer>(std::move(c.value()));
  }
  return runtime::Errorf(INVALID_TARGET_FMT, ptype);
}

}  // namespace flx::telemetry::st
