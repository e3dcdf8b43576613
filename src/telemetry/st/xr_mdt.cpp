#include <thread>

#include "runtime/format.h"
#include "runtime/tick.h"
#include "telemetry/st/dialout.h"

namespace flx::telemetry::st {

using runtime::Level;

namespace {

// The first 1024 bytes as two-digit lower-case hex numbers separated by blanks.
std::string hexHead(Bytes b) {
  static constexpr char HEX[] = "0123456789abcdef";
  const size_t n = std::min<size_t>(b.size(), 1024);
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; i++) {
    if (i) out += ' ';
    out += HEX[b[i] >> 4];
    out += HEX[b[i] & 15];
  }
  return out;
}

// The columns multiplied by the sample rate.
bool scaled(size_t c) {
  return c == IN_UCAST || c == IN_OCTETS || c == OUT_UCAST || c == OUT_OCTETS;
}

}  // namespace

runtime::Result<std::unique_ptr<CiscoTelemetryMDT>> NewCiscoTelemetryMDT(DialoutSettings s) {
  if (s.customCols && !s.customCols->LookupColumn("APP_PROTOCOL").second) {
    return runtime::Error("APP_PROTOCOL not set");
  }
  auto c = std::make_unique<CiscoTelemetryMDT>(std::move(s));
  if (c->s_.interfaceLookupFunc) {
    auto d = c->s_.interfaceLookupFunc();
    if (!d.ok()) return d.error();
    c->currentData_ = std::move(d.value());
    c->haveList_ = true;
    c->log_.Infof(c->s_.logPrefix, "Cisco MDI pulled down %d interfaces",
                  c->currentData_.InterfaceData ? c->currentData_.InterfaceData->size() : 0);
  }
  c->log_.Infof(c->s_.logPrefix, "Cisco MDI setup");
  return c;
}

CiscoTelemetryMDT::CiscoTelemetryMDT(DialoutSettings s) : Receiver(std::move(s), "Cisco") {}

void CiscoTelemetryMDT::Refresh() {
  if (!s_.interfaceLookupFunc) return;
  auto d = s_.interfaceLookupFunc();
  if (!d.ok()) {
    log_.Errorf(s_.logPrefix, "Could not get device interface info: %v", d.error());
    return;
  }
  currentData_ = std::move(d.value());
  haveList_ = true;
  log_.Infof(s_.logPrefix, "Cisco MDI pulled down %d interfaces",
             currentData_.InterfaceData ? currentData_.InterfaceData->size() : 0);
}

void CiscoTelemetryMDT::run(std::optional<client::Packet> first) {
  log_.Infof(s_.logPrefix, "Cisco running");
  auto refresh = runtime::NewJitterTicker(s_.period, 25, 100, *s_.clock);
  log_.Infof(s_.logPrefix, "ST Check API -- running every %v", s_.period);
  std::jthread report(
      [this](std::stop_token st) { reportLoop(st, "ST send interface data -- running every %v"); });

  // One waker for the three sources: payloads, refresh ticks and the stop signal.
  runtime::Waker& w = wake_;
  s_.rawChan->SetWaker(&w);
  refresh->C.SetWaker(&w);
  std::stop_token st = stop_.get_token();
  std::stop_callback wake(st, [&w] { w.Notify(); });
  if (first) Handle(Bytes(first->data(), first->size()));
  while (!st.stop_requested()) {
    const uint64_t seen = w.Seq();
    if (std::optional<client::Packet> p = s_.rawChan->TryPop()) {
      Handle(Bytes(p->data(), p->size()));
      continue;
    }
    if (refresh->C.TryPop()) {
      Refresh();
      continue;
    }
    if (s_.rawChan->Done()) break;  // closed and drained
    w.Wait(seen, st);
  }
  s_.rawChan->SetWaker(nullptr);
  log_.Infof(s_.logPrefix, "Cisco done");
  refresh->Stop();
  refresh->C.SetWaker(nullptr);
  report.request_stop();
}

void CiscoTelemetryMDT::Handle(Bytes payload) {
  WireError e = DecodeXR(payload, msg_);
  if (e != WireError::None) {
    // Logged once per kind of fault (with the bytes of the first one), counted every time.
    once_.Get(runtime::Sprintf("CiscoDecodeErrors.%d", int(e)), Level::Info)
        .LogOncef(s_.logPrefix, "Cisco MDT failed to decode: %v; %d bytes: [%s]...",
                  WireErrorText(e), payload.size(), hexHead(payload));
    if (s_.metrics) s_.metrics->STErrors->Mark(1);
    return;
  }
  if (log_.GetLevel() >= Level::Debug) {
    log_.Debugf(s_.logPrefix, "Cisco MDT received %d bytes of %s", payload.size(),
                msg_.encodingPath);
  }
  XRModelTypes model = XRModelOf(msg_.encodingPath);
  if (model.model == XRModel::Unknown) {
    once_.Get("CiscoUnknownPaths", Level::Warn)
        .LogOncef(s_.logPrefix, "Unknown Cisco MDT EncodingPath: %s", msg_.encodingPath);
    return;
  }
  if (model.model != XRModel::GenericCounters) return;
  Counters raw;
  for (const XRRow& row : msg_.rows) {
    std::string_view name;
    if (DecodeXRGenericKeys(row.keys, name) != WireError::None) {
      once_.Get("CiscoBadKeys", Level::Info)
          .LogOncef(s_.logPrefix, "Cisco failed to decode keys: %s", model.keysType);
      continue;
    }
    if (DecodeXRGenericCounters(row.content, raw) != WireError::None) {
      once_.Get("CiscoBadContent", Level::Info)
          .LogOncef(s_.logPrefix, "Cisco failed to decode: %s", model.contentType);
      continue;
    }
    convertRow(name, raw);
  }
  flush();
}

void CiscoTelemetryMDT::convertRow(std::string_view ifName, const Counters& raw) {
  const bool debug = log_.GetLevel() >= Level::Debug;
  if (debug) log_.Debugf(s_.logPrefix, "Converting to FLX, ifc: %s", ifName);
  const uint32_t index = haveList_ ? currentData_.GetInterfaceByName(ifName) : 0;
  if (index == 0) {
    once_.Get("CiscoUnknownInterfaces", Level::Debug)
        .LogOncef(s_.logPrefix, "No interface found for %s, dropping", ifName);
    if (debug) log_.Debugf(s_.logPrefix, "Not sending flow for: %s", ifName);
    return;
  }
  CounterDeltas d;
  Counters delta{};
  for (size_t c = 0; c < NUM_COUNTERS; c++) {
    delta[c] = this->delta(index, Counter(c), raw[c]);
    d.Set(c, scaled(c) ? delta[c] * s_.sampleRate : delta[c]);
  }
  out_.push_back(makeRecord(index, d, delta[IN_UCAST], delta[IN_OCTETS], delta[OUT_UCAST],
                            delta[OUT_OCTETS], 30));
}

}  // namespace flx::telemetry::st
