#include "telemetry/expo/convert.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "runtime/format.h"
#include "runtime/services.h"

namespace flx::telemetry::expo {

namespace {
constexpr std::string_view PREFIX = "[FLX] ";

template <typename V>
void put(std::vector<std::pair<uint32_t, V>>& list, uint32_t id, V v) {
  for (auto& e : list) {
    if (e.first == id) {
      e.second = v;
      return;
    }
  }
  list.emplace_back(id, v);
}

// A label's decimal integer: optional sign, digits and nothing else, within the signed or the
// unsigned range of `bits`; anything else is false.
bool parseNumber(std::string_view s, int bits, uint64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  bool neg = false;
  if (*b == '+' || *b == '-') {
    neg = *b == '-';
    b++;
  }
  if (b == e || *b == '+' || *b == '-') return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(b, e, mag);
  if (ec != std::errc() || p != e) return false;
  const uint64_t umax = bits == 64 ? std::numeric_limits<uint64_t>::max() : 0xffffffffull;
  const uint64_t nmax = bits == 64 ? (uint64_t(1) << 63) : (uint64_t(1) << 31);
  if (neg) {
    if (mag > nmax) return false;
    out = ~mag + 1;  // two's complement
    if (bits == 32) out &= 0xffffffffull;
    return true;
  }
  if (mag > umax) return false;
  out = mag;
  return true;
}

// The address form of a value: family byte 4 or 6, then 16 bytes (IPv4 in the first four).
bool parseAddr(std::string_view s, std::array<uint8_t, 17>& out) {
  if (s.empty() || s.size() > 63) return false;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  out.fill(0);
  uint8_t v6[16];
  if (inet_pton(AF_INET, buf, out.data() + 1) == 1) {
    out[0] = 4;
    return true;
  }
  if (inet_pton(AF_INET6, buf, v6) != 1) return false;
  static constexpr uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, MAPPED, 12) == 0) {
    out[0] = 4;
    std::memcpy(out.data() + 1, v6 + 12, 4);
  } else {
    out[0] = 6;
    std::memcpy(out.data() + 1, v6, 16);
  }
  return true;
}

// A sample value as an unsigned count: the fraction dropped; negative, NaN and values below 1
// give 0, and values at or beyond 2^64 (infinity too) give the largest count.
uint64_t toCount(double v) {
  if (!(v >= 1)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// A record in a message of its own, sized for `extraWords` beyond the record so that building
// it never grows (and so never moves) its segment.
constexpr uint32_t RECORD_WORDS = record::FLX_DATA_WORDS + record::FLX_POINTERS;
constexpr uint32_t CUSTOM_WORDS = record::CUSTOM_DATA_WORDS + record::CUSTOM_POINTERS;
uint32_t textWords(size_t len) { return uint32_t((len + 1 + 7) / 8); }

record::Record newRecord(size_t extraWords) {
  auto msg = std::make_shared<record::Message>(uint32_t(RECORD_WORDS + 1 + extraWords));
  record::FLX r = record::NewFLX(msg->First());
  return record::Record(std::move(msg), r);
}

enum class Fixed : uint8_t {
  Tos,
  SrcAs,
  DstAs,
  SrcGeo,
  DstGeo,
  SrcMac,
  DstMac,
  VlanIn,
  VlanOut,
  InBytes,
  InPkts,
  OutBytes,
  OutPkts,
  Protocol,
  TcpFlags,
  TcpRetransmit,
  CTimestamp,
  InputPort,
  OutputPort,
  SampleRate,
  L4SrcPort,
  L4DstPort,
  InetSrc,
  InetDst,
};

const std::unordered_map<std::string_view, Fixed>& fixedFields() {
  static const std::unordered_map<std::string_view, Fixed> M = {
      {"TOS", Fixed::Tos},
      {"SRC_AS", Fixed::SrcAs},
      {"DST_AS", Fixed::DstAs},
      {"SRC_GEO", Fixed::SrcGeo},
      {"DST_GEO", Fixed::DstGeo},
      {"SRC_MAC", Fixed::SrcMac},
      {"DST_MAC", Fixed::DstMac},
      {"VLAN_IN", Fixed::VlanIn},
      {"VLAN_OUT", Fixed::VlanOut},
      {"IN_BYTES", Fixed::InBytes},
      {"IN_PKTS", Fixed::InPkts},
      {"OUT_BYTES", Fixed::OutBytes},
      {"OUT_PKTS", Fixed::OutPkts},
      {"PROTOCOL", Fixed::Protocol},
      {"TCP_FLAGS", Fixed::TcpFlags},
      {"TCP_RETRANSMIT", Fixed::TcpRetransmit},
      {"CTIMESTAMP", Fixed::CTimestamp},
      {"INPUT_PORT", Fixed::InputPort},
      {"OUTPUT_PORT", Fixed::OutputPort},
      {"SAMPLE_RATE", Fixed::SampleRate},
      {"L4_SRC_PORT", Fixed::L4SrcPort},
      {"L4_DST_PORT", Fixed::L4DstPort},
      {"INET_SRC_ADDR", Fixed::InetSrc},
      {"INET_DST_ADDR", Fixed::InetDst},
  };
  return M;
}

bool is64(Fixed f) {
  return f == Fixed::InBytes || f == Fixed::InPkts || f == Fixed::OutBytes || f == Fixed::OutPkts ||
         f == Fixed::CTimestamp;
}

void setFixed(record::FLX& r, Fixed f, uint64_t v) {
  const uint32_t v32 = static_cast<uint32_t>(v);
  switch (f) {
    case Fixed::Tos:
      r.SetTos(v32);
      break;
    case Fixed::SrcAs:
      r.SetSrcAs(v32);
      break;
    case Fixed::DstAs:
      r.SetDstAs(v32);
      break;
    case Fixed::SrcGeo:
      r.SetSrcGeo(v32);
      break;
    case Fixed::DstGeo:
      r.SetDstGeo(v32);
      break;
    case Fixed::SrcMac:
      r.SetSrcMac(v32);
      break;
    case Fixed::DstMac:
      r.SetDstMac(v32);
      break;
    case Fixed::VlanIn:
      r.SetVlanIn(v32);
      break;
    case Fixed::VlanOut:
      r.SetVlanOut(v32);
      break;
    case Fixed::InBytes:
      r.SetInBytes(v);
      break;
    case Fixed::InPkts:
      r.SetInPkts(v);
      break;
    case Fixed::OutBytes:
      r.SetOutBytes(v);
      break;
    case Fixed::OutPkts:
      r.SetOutPkts(v);
      break;
    case Fixed::Protocol:
      r.SetProtocol(v32);
      break;
    case Fixed::TcpFlags:
      r.SetTcpFlags(v32);
      break;
    case Fixed::TcpRetransmit:
      r.SetTcpRetransmit(v32);
      break;
    case Fixed::CTimestamp:
      r.SetTimestamp(static_cast<int64_t>(v));
      break;
    case Fixed::InputPort:
      r.SetInputPort(v32);
      break;
    case Fixed::OutputPort:
      r.SetOutputPort(v32);
      break;
    case Fixed::SampleRate:
      r.SetSampleRate(v32);
      break;
    case Fixed::L4SrcPort:
      r.SetL4SrcPort(v32);
      break;
    case Fixed::L4DstPort:
      r.SetL4DstPort(v32);
      break;
    case Fixed::InetSrc:
    case Fixed::InetDst:
      break;
  }
}

void upperInto(std::string& out, std::string_view s) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    out[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  }
}

// The interface counters of an SNMP family: name, whether it is scaled by the sample rate, and
// which traffic field takes it.
struct Counter {
  std::string_view name;
  bool scaled;
  int traffic;  // 0 none, 1 InBytes, 2 InPkts, 3 OutBytes, 4 OutPkts
};
constexpr Counter COUNTERS[] = {
    {"ifHCInOctets", true, 1},          {"ifHCInUcastPkts", true, 2},
    {"ifHCOutOctets", true, 3},         {"ifHCOutUcastPkts", true, 4},
    {"ifInErrors", false, 0},           {"ifOutErrors", false, 0},
    {"ifInDiscards", false, 0},         {"ifOutDiscards", false, 0},
    {"ifHCOutMulticastPkts", false, 0}, {"ifHCOutBroadcastPkts", false, 0},
    {"ifHCInMulticastPkts", false, 0},  {"ifHCInBroadcastPkts", false, 0},
};

}  // namespace

Converter::Converter(const ConverterArgs& a, runtime::Logger& log)
    : log_(log), sampleRate_(a.sampleRate) {
  auto once = [&](std::string_view name, runtime::Level level) {
    return metrics::NewLogOnce("expo_", name, a.clientId, metrics::LogFuncOf(log_, level),
                               a.registry);
  };
  udrType_ = once("UDRWrongTypeFamilies", runtime::Level::Warn);
  snmpType_ = once("SNMPWrongTypeFamilies", runtime::Level::Warn);
  snmpNoPort_ = once("SNMPNoPortMetrics", runtime::Level::Warn);
  badAddr_ = once("BadAddressLabels", runtime::Level::Warn);
  badNumber_ = once("BadNumberLabels", runtime::Level::Warn);
  longText_ = once("LongTextLabels", runtime::Level::Warn);
}

runtime::Result<std::unique_ptr<Converter>> Converter::New(const ConverterArgs& a,
                                                           runtime::Logger& log) {
  std::unique_ptr<Converter> c(new Converter(a, log));
  if (a.customCols) {
    auto dump = a.customCols->Dump();
    c->customCols_ = {dump.begin(), dump.end()};
    auto [id, ok] = a.customCols->LookupColumn("APP_PROTOCOL");
    if (!ok) return runtime::Error("APP_PROTOCOL not set");
    c->tidAppProto_ = id;
    c->haveDict_ = true;
    for (const auto& [name, col] : EXPO_APP_COLS) {
      if (auto [cid, found] = a.customCols->LookupColumn(col); found) c->tids_[name] = cid;
    }
    for (const auto& [name, col] : runtime::AppCols()) {
      if (auto [cid, found] = a.customCols->LookupColumn(col); found) c->tids_[name] = cid;
    }
  }
  return c;
}

bool Converter::tid(std::string_view field, uint32_t& id) const {
  auto it = tids_.find(field);
  if (it == tids_.end()) return false;
  id = it->second;
  return true;
}

void Converter::Dispatch(const MetricFamily& fam, const Emit& emit) {
  upperInto(colName_, fam.Name());
  if (colName_ == "UDR") return processUDR(fam, nullptr, emit);
  if (colName_ == "SNMP") return processSNMP(fam, emit);
  const auto& subtypes = SUBTYPE_CUSTOM_COL_MAPPING;
  if (auto it = subtypes.find(colName_); it != subtypes.end()) {
    return processUDR(fam, &it->second, emit);
  }
  processDefault(fam, emit);
}

void Converter::writeCustoms(record::Record& rec, Order order) {
  const size_t n = vals_.u32.size() + vals_.u64.size() + vals_.text.size() + vals_.addr.size();
  if (n == 0) return;
  record::Custom_List list = record::NewCustomList(rec.Seg(), uint32_t(n));
  uint32_t i = 0;
  auto u32 = [&] {
    for (const auto& [id, v] : vals_.u32) {
      record::Custom c = list.At(i++);
      c.SetId(id);
      c.Value().SetUint32Val(v);
    }
  };
  auto u64 = [&] {
    for (const auto& [id, v] : vals_.u64) {
      record::Custom c = list.At(i++);
      c.SetId(id);
      c.Value().SetUint64Val(v);
    }
  };
  auto text = [&] {
    for (const auto& [id, v] : vals_.text) {
      record::Custom c = list.At(i++);
      c.SetId(id);
      c.Value().SetStrVal(v);
    }
  };
  if (order == Order::UDR) {
    u32(), u64(), text();
    for (const auto& [id, v] : vals_.addr) {
      record::Custom c = list.At(i++);
      c.SetId(id);
      c.Value().SetAddrVal(record::Bytes(v.data(), v.size()));
    }
  } else {
    u64(), u32(), text();
  }
  rec.SetCustom(list);
}

void Converter::processUDR(const MetricFamily& fam, const ColumnMapping* mapping,
                           const Emit& emit) {
  log_.Debugf(PREFIX, "New UDR METRIC: %s -> %v", fam.Name(), MetricTypeName(fam.type));
  if (fam.type != UNTYPED) {
    udrType_->LogOncef(PREFIX, "Only allowing untyped metrics for UDR now");
    return;
  }
  const auto& fixed = fixedFields();
  std::string keyBuf;
  for (const Metric& m : fam.metric) {
    vals_.Clear();
    const Label* labels = fam.LabelsOf(m);
    // Room for every label as a custom column (an upper bound): the entry and its text or bytes.
    size_t words = 1;
    for (uint32_t k = 0; k < m.labelCount; k++) {
      words += CUSTOM_WORDS + std::max<size_t>(textWords(labels[k].value.len), 3);
    }
    record::Record rec = newRecord(words);
    rec.SetTimestamp(m.timestampMs);
    for (uint32_t k = 0; k < m.labelCount; k++) {
      std::string_view lname = fam.Text(labels[k].name);
      std::string_view lval = fam.Text(labels[k].value);
      upperInto(colName_, lname);
      std::string_view col = colName_;
      if (mapping) {
        keyBuf = colName_;
        for (char& c : keyBuf) {
          if (c == '_') c = ' ';
        }
        if (auto it = mapping->find(keyBuf); it != mapping->end()) col = it->second;
      }
      if (auto it = customCols_.find(col); it != customCols_.end()) {
        const uint32_t id = it->second;
        uint64_t v;
        std::array<uint8_t, 17> a;
        switch (KindOfColumn(col)) {
          case ColumnKind::U64:
            if (parseNumber(lval, 64, v)) {
              put(vals_.u64, id, v);
            } else {
              badNumber_->LogOncef(PREFIX, "Label %s: %q is not a number for a 64-bit column",
                                   lname, lval);
            }
            break;
          case ColumnKind::Addr:
            if (parseAddr(lval, a)) {
              put(vals_.addr, id, a);
            } else {
              badAddr_->LogOncef(PREFIX, "Label %s: %q is not an IP address", lname, lval);
            }
            break;
          case ColumnKind::U32:
            if (parseNumber(lval, 32, v)) {
              put(vals_.u32, id, uint32_t(v));
            } else {
              badNumber_->LogOncef(PREFIX, "Label %s: %q is not a number for a 32-bit column",
                                   lname, lval);
            }
            break;
          case ColumnKind::Text:
            if (lval.size() <= MAX_TEXT_COLUMN) {
              put(vals_.text, id, lval);
            } else {
              longText_->LogOncef(PREFIX, "Label %s: a text of %d bytes is over the limit of %d",
                                  lname, lval.size(), MAX_TEXT_COLUMN);
            }
            break;
        }
        continue;
      }
      // A mapped name that the device lacks is no fixed field either: only the label's own
      // name selects one.
      auto f = fixed.find(col);
      if (f == fixed.end()) continue;
      if (f->second == Fixed::InetSrc || f->second == Fixed::InetDst) {
        std::array<uint8_t, 17> a;
        if (!parseAddr(lval, a)) {
          badAddr_->LogOncef(PREFIX, "Label %s: %q is not an IP address", lname, lval);
          continue;
        }
        const bool src = f->second == Fixed::InetSrc;
        if (a[0] == 4) {
          uint32_t v4 = uint32_t(a[1]) << 24 | uint32_t(a[2]) << 16 | uint32_t(a[3]) << 8 | a[4];
          src ? rec.SetIpv4SrcAddr(v4) : rec.SetIpv4DstAddr(v4);
        } else {
          record::Bytes b(a.data() + 1, 16);
          src ? rec.SetIpv6SrcAddr(b) : rec.SetIpv6DstAddr(b);
        }
        continue;
      }
      uint64_t v;
      if (!parseNumber(lval, is64(f->second) ? 64 : 32, v)) {
        badNumber_->LogOncef(PREFIX, "Label %s: %q is not a number for its field", lname, lval);
        continue;
      }
      setFixed(rec, f->second, v);
    }
    rec.SetSampleAdj(true);
    writeCustoms(rec, Order::UDR);
    if (!emit(std::move(rec))) return;
  }
}

void Converter::processSNMP(const MetricFamily& fam, const Emit& emit) {
  log_.Debugf(PREFIX, "New SNMP METRIC: %s -> %v", fam.Name(), MetricTypeName(fam.type));
  if (fam.type != COUNTER) {
    snmpType_->LogOncef(PREFIX, "Only allowing counter metrics for snmp now");
    return;
  }
  struct Port {
    std::vector<std::pair<uint32_t, uint64_t>> values;  // column id -> value
    uint64_t traffic[5] = {0, 0, 0, 0, 0};
    bool haveTraffic[5] = {false, false, false, false, false};
  };
  std::map<uint32_t, Port> ports;
  for (const Metric& m : fam.metric) {
    const Label* labels = fam.LabelsOf(m);
    bool havePort = false;
    uint32_t port = 0;
    for (uint32_t k = 0; k < m.labelCount; k++) {
      if (fam.Text(labels[k].name) != "port") continue;
      uint64_t v = 0;
      if (!parseNumber(fam.Text(labels[k].value), 32, v)) {
        badNumber_->LogOncef(PREFIX, "Label port: %q is not a port number",
                             fam.Text(labels[k].value));
        continue;
      }
      port = uint32_t(v);
      havePort = true;
    }
    if (!havePort) {
      snmpNoPort_->LogOncef(PREFIX, "No port found for metric");
      continue;
    }
    auto [it, fresh] = ports.try_emplace(port);
    Port& p = it->second;
    if (fresh && haveDict_) p.values.emplace_back(tidAppProto_, 5);
    for (uint32_t k = 0; k < m.labelCount; k++) {
      if (fam.Text(labels[k].name) != "name") continue;
      std::string_view cname = fam.Text(labels[k].value);
      for (const Counter& c : COUNTERS) {
        if (c.name != cname) continue;
        uint32_t id;
        if (!tid(c.name, id)) break;
        uint64_t v = toCount(m.counter);
        if (c.scaled) v *= sampleRate_;  // wraps, as a 64-bit product does
        put(p.values, id, v);
        break;
      }
    }
  }
  for (auto& [port, p] : ports) {
    record::Record rec = newRecord(1 + CUSTOM_WORDS * p.values.size());
    if (!p.values.empty()) {
      record::Custom_List list = record::NewCustomList(rec.Seg(), uint32_t(p.values.size()));
      uint32_t i = 0;
      for (const auto& [id, v] : p.values) {
        record::Custom c = list.At(i++);
        c.SetId(id);
        if (i == 1 && haveDict_) {
          c.Value().SetUint32Val(uint32_t(v));  // APP_PROTOCOL, always first
        } else {
          c.Value().SetUint64Val(v);
        }
      }
      rec.SetCustom(list);
    }
    uint32_t id;
    auto value = [&](std::string_view counter) -> uint64_t {
      if (!tid(counter, id)) return 0;
      for (size_t k = haveDict_ ? 1 : 0; k < p.values.size(); k++) {
        if (p.values[k].first == id) return p.values[k].second;
      }
      return 0;
    };
    rec.SetInBytes(value("ifHCInOctets"));
    rec.SetInPkts(value("ifHCInUcastPkts"));
    rec.SetOutBytes(value("ifHCOutOctets"));
    rec.SetOutPkts(value("ifHCOutUcastPkts"));
    rec.SetInputPort(port);
    rec.SetOutputPort(port);
    rec.SetSampleRate(1);
    rec.SetSampleAdj(true);
    rec.SetProtocol(20);
    if (!emit(std::move(rec))) return;
  }
}

void Converter::processDefault(const MetricFamily& fam, const Emit& emit) {
  log_.Debugf(PREFIX, "New METRIC FAM: %s -> %v", fam.Name(), MetricTypeName(fam.type));
  const bool debug = log_.GetLevel() >= runtime::Level::Debug;
  static constexpr std::string_view KEYS[3] = {"label_key_one", "label_key_two", "label_key_three"};
  static constexpr std::string_view VALS[3] = {"label_val_one", "label_val_two", "label_val_three"};
  uint32_t idName = 0, idType = 0, idTs = 0, idValue = 0, idKey[3] = {}, idVal[3] = {};
  const bool hasName = tid("name", idName), hasType = tid("type", idType),
             hasTs = tid("timestamp", idTs), hasValue = tid("value", idValue);
  bool hasKey[3], hasVal[3];
  for (int k = 0; k < 3; k++) {
    hasKey[k] = tid(KEYS[k], idKey[k]);
    hasVal[k] = tid(VALS[k], idVal[k]);
  }
  std::string_view name = fam.Name();
  const bool nameFits = name.size() <= MAX_TEXT_COLUMN;
  if (!nameFits && hasName) {
    longText_->LogOncef(PREFIX, "Family name of %d bytes is over the limit of %d", name.size(),
                        MAX_TEXT_COLUMN);
  }
  for (const Metric& m : fam.metric) {
    vals_.Clear();
    if (haveDict_) put(vals_.u64, tidAppProto_, uint64_t(7));
    if (hasTs) put(vals_.u64, idTs, static_cast<uint64_t>(m.timestampMs));
    if (hasName && nameFits) put(vals_.text, idName, name);
    if (hasType) put(vals_.u32, idType, static_cast<uint32_t>(fam.type));
    const Label* labels = fam.LabelsOf(m);
    for (uint32_t k = 0; k < m.labelCount; k++) {
      std::string_view ln = fam.Text(labels[k].name), lv = fam.Text(labels[k].value);
      if (debug) log_.Debugf(PREFIX, "Label: %s -> %s", ln, lv);
      if (k >= 3) continue;
      if (hasKey[k]) {
        if (ln.size() <= MAX_TEXT_COLUMN) {
          put(vals_.text, idKey[k], ln);
        } else {
          longText_->LogOncef(PREFIX, "Label name of %d bytes is over the limit of %d", ln.size(),
                              MAX_TEXT_COLUMN);
        }
      }
      if (hasVal[k]) {
        if (lv.size() <= MAX_TEXT_COLUMN) {
          put(vals_.text, idVal[k], lv);
        } else {
          longText_->LogOncef(PREFIX, "Label %s: a text of %d bytes is over the limit of %d", ln,
                              lv.size(), MAX_TEXT_COLUMN);
        }
      }
    }
    switch (fam.type) {
      case COUNTER:
        if (debug) log_.Debugf(PREFIX, "New METRIC Counter: %v", m.counter);
        if (hasValue) put(vals_.u64, idValue, toCount(m.counter));
        break;
      case GAUGE:
        if (debug) log_.Debugf(PREFIX, "New METRIC Gauge: %v", m.gauge);
        if (hasValue) put(vals_.u64, idValue, toCount(m.gauge));
        break;
      case UNTYPED:
        if (debug) log_.Debugf(PREFIX, "New METRIC Untyped: %v", m.untyped);
        if (hasValue) put(vals_.u64, idValue, toCount(m.untyped));
        break;
      case SUMMARY:
        if (debug) {
          log_.Debugf(PREFIX, "New METRIC Summary: sample_count:%d sample_sum:%v", m.sampleCount,
                      m.sampleSum);
        }
        break;
      case HISTOGRAM:
        if (debug) {
          log_.Debugf(PREFIX, "New METRIC Histo: sample_count:%d sample_sum:%v", m.sampleCount,
                      m.sampleSum);
        }
        break;
      default:
        break;
    }
    size_t words = 1 + CUSTOM_WORDS * (vals_.u64.size() + vals_.u32.size() + vals_.text.size());
    for (const auto& t : vals_.text) words += textWords(t.second.size());
    record::Record rec = newRecord(words);
    writeCustoms(rec, Order::Default);
    rec.SetSampleRate(1);
    rec.SetSampleAdj(true);
    rec.SetProtocol(20);
    if (!emit(std::move(rec))) return;
  }
}

}  // namespace flx::telemetry::expo
