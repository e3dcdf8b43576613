#include <arpa/inet.h>

#include <charconv>
#include <thread>

#include "runtime/format.h"
#include "telemetry/st/dialout.h"

namespace flx::telemetry::st {

using runtime::Level;

namespace {

// The system id as an address in its usual text form, when it is one.
std::optional<std::string> addressOf(std::string_view id) {
  std::string s(id);
  char buf[INET6_ADDRSTRLEN];
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    return std::string(inet_ntop(AF_INET, &a4, buf, sizeof buf));
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    return std::string(inet_ntop(AF_INET6, &a6, buf, sizeof buf));
  }
  return std::nullopt;
}

// The counters of a logical interface, and which of them are multiplied by the sample rate.
constexpr Counter LOGICAL[] = {IN_UCAST, IN_OCTETS, OUT_UCAST, OUT_OCTETS,
                               IN_MCAST, OUT_MCAST, IN_BCAST,  OUT_BCAST};

}  // namespace

runtime::Result<std::unique_ptr<JTimon>> NewJTimon(DialoutSettings s) {
  if (s.customCols && !s.customCols->LookupColumn("APP_PROTOCOL").second) {
    return runtime::Error("APP_PROTOCOL not set");
  }
  auto j = std::make_unique<JTimon>(std::move(s));
  j->s_.log->Infof(j->s_.logPrefix, "JTimon running, listening for packets on chan");
  return j;
}

JTimon::JTimon(DialoutSettings s) : Receiver(std::move(s), "JTimon") {}

void JTimon::run(std::optional<client::Packet> first) {
  log_.Infof(s_.logPrefix, "JTimon running");
  std::jthread report([this](std::stop_token st) { reportLoop(st, "ST API -- running every %v"); });
  if (first) Handle(Bytes(first->data(), first->size()));
  while (!stop_.stop_requested()) {
    std::optional<client::Packet> p = s_.rawChan->Pop(stop_.get_token());
    if (!p) break;
    Handle(Bytes(p->data(), p->size()));
  }
  report.request_stop();
  report.join();
  log_.Infof(s_.logPrefix, "JTimon done");
}

void JTimon::Handle(Bytes payload) {
  auto fail = [&](std::string_view kind, std::string_view why) {
    once_.Get(kind, Level::Warn).LogOncef(s_.logPrefix, "Cannot parse raw proto: %v", why);
    if (s_.metrics) s_.metrics->STErrors->Mark(1);
  };
  WireError e = DecodeJunos(payload, msg_);
  if (e != WireError::None) {
    fail(runtime::Sprintf("JunosDecodeErrors.%d", int(e)), WireErrorText(e));
    return;
  }
  {
    runtime::MutexLock lk(mux_);
    sensorName_.assign(msg_.sensorName);
    sensorName_ += '_';
    sensorName_.append(msg_.systemId);
  }
  if (auto a = addressOf(msg_.systemId)) sensorIP_ = std::move(a);
  if (!msg_.hasJuniper) {
    fail("JunosNoExtension", "no extension E_JuniperNetworks");
    return;
  }
  switch (msg_.sensor) {
    case JunosSensor::QueueMonitor:
      if (log_.GetLevel() >= Level::Debug) log_.Debugf(s_.logPrefix, "Parsing Queue");
      return;
    case JunosSensor::Port:
      parsePortMonitor(false);
      break;
    case JunosSensor::LogicalPort:
      parsePortMonitor(true);
      break;
    case JunosSensor::None:
      for (uint32_t n : msg_.extensions) {
        once_.Get(runtime::Sprintf("JunosOtherSensors.%d", n), Level::Error)
            .LogOncef(s_.logPrefix, "Missing proto for this extension: %v",
                      runtime::Sprintf("{Field: %d}", n));
      }
      fail("JunosUnusedSensors",
           "no extension we can use (E_JnprQmonExt, E_JnprInterfaceExt, "
           "E_JnprLogicalInterfaceExt)");
      return;
  }
  flush();
}

void JTimon::parsePortMonitor(bool logical) {
  if (log_.GetLevel() >= Level::Debug) {
    log_.Debugf(s_.logPrefix, logical ? "Parsing Logical Port" : "Parsing Port");
  }
  const uint64_t rate = s_.sampleRate;
  for (const JunosInterface& i : msg_.interfaces) {
    CounterDeltas d;
    Counters delta{};
    if (logical) {
      for (Counter c : LOGICAL) delta[c] = this->delta(i.index, c, i.raw[c]);
      for (Counter c : LOGICAL) {
        const bool scaled = c == IN_UCAST || c == IN_OCTETS || c == OUT_UCAST || c == OUT_OCTETS;
        d.Set(c, scaled ? delta[c] * rate : delta[c]);
      }
    } else {
      for (size_t c = 0; c < NUM_COUNTERS; c++) {
        delta[c] = this->delta(i.index, Counter(c), i.raw[c]);
        d.Set(c, delta[c]);
      }
    }
    out_.push_back(makeRecord(i.index, d, delta[IN_UCAST], delta[IN_OCTETS], delta[OUT_UCAST],
                              delta[OUT_OCTETS], logical ? 20 : 30));
  }
  // The inventory, under one lock per message. An entry replaces the one of the same index; an
  // entry still held is rewritten in place, so a steady stream allocates nothing here.
  const char* connector = logical ? "logical" : "physical";
  runtime::MutexLock lk(mux_);
  for (const JunosInterface& i : msg_.interfaces) {
    char key[16];
    auto [end, ec] = std::to_chars(key, key + sizeof key, i.index);
    snmp::InterfaceRef& ifc = interfaceData_[std::string(key, end)];
    if (!ifc || ifc.use_count() > 1) ifc = std::make_shared<snmp::InterfaceData>();
    ifc->Index.assign(key, end);
    ifc->Description.assign(i.name);
    ifc->Speed = logical ? 0 : i.speed;
    ifc->Alias.assign(logical ? std::string_view() : i.description);
    if (!ifc->ExtraInfo || ifc->ExtraInfo->size() != 1 ||
        ifc->ExtraInfo->begin()->second != connector) {
      ifc->ExtraInfo = std::map<std::string, std::string>{{"ifConnectorPresent", connector}};
    }
    if (sensorIP_) {
      ifc->Address = *sensorIP_;
    } else {
      ifc->Address.clear();
    }
  }
}

}  // namespace flx::telemetry::st
