#include "telemetry/st/update.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/format.h"
#include "runtime/ip_text.h"
#include "runtime/tick.h"

namespace flx::telemetry::st {

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Double:
      return "double";
    case Value::Int:
      return "int";
    case Value::Uint:
      return "uint";
    case Value::Sint:
      return "sint";
    case Value::Bool:
      return "bool";
    case Value::Str:
      return "str";
    case Value::Bytes:
      return "bytes";
    default:
      return "none";
  }
}

// ---------------------------------------------------------------------------------------------
// Paths

std::string_view Path::KeyValue(size_t i, std::string_view k) const {
  if (i >= nElems_) return {};
  const Elem& e = elems_[i];
  for (size_t j = e.firstKey; j < size_t(e.firstKey) + e.keyCount; j++) {
    if (view(keys_[j].name) == k) return view(keys_[j].value);
  }
  return {};
}

runtime::Result<Path> ParsePath(std::string text) {
  if (text.size() > Path::MAX_TEXT) {
    return runtime::Errorf("path of %d bytes is longer than %d", text.size(), Path::MAX_TEXT);
  }
  Path p;
  p.text_ = std::move(text);
  const std::string_view t = p.text_;
  size_t i = 0;
  if (i < t.size() && t[i] == '/') i++;
  while (i < t.size()) {
    if (p.nElems_ == Path::MAX_ELEMS) {
      return runtime::Errorf("more than %d path elements", Path::MAX_ELEMS);
    }
    Path::Elem& e = p.elems_[p.nElems_];
    const size_t nameStart = i;
    while (i < t.size() && t[i] != '/' && t[i] != '[') {
      if (t[i] == ']' || t[i] == '=') {
        return runtime::Errorf("unexpected %q at offset %d", std::string(1, t[i]), i);
      }
      i++;
    }
    if (i == nameStart) return runtime::Errorf("empty path element at offset %d", i);
    e.name = {uint16_t(nameStart), uint16_t(i - nameStart)};
    e.firstKey = p.nKeys_;
    e.keyCount = 0;
    while (i < t.size() && t[i] == '[') {
      if (p.nKeys_ == Path::MAX_KEYS) return runtime::Errorf("more than %d keys", Path::MAX_KEYS);
      i++;
      const size_t keyStart = i;
      while (i < t.size() && t[i] != '=' && t[i] != ']') i++;
      if (i >= t.size() || t[i] != '=') {
        return runtime::Errorf("key without '=' at offset %d", keyStart);
      }
      if (i == keyStart) return runtime::Errorf("empty key name at offset %d", keyStart);
      Path::Key& k = p.keys_[p.nKeys_];
      k.name = {uint16_t(keyStart), uint16_t(i - keyStart)};
      i++;  // '='
      const size_t valStart = i;
      if (i < t.size() && (t[i] == '\'' || t[i] == '"')) {
        const char q = t[i];
        const size_t close = t.find(q, i + 1);
        if (close == std::string_view::npos) {
          return runtime::Errorf("unterminated quote at offset %d", i);
        }
        i = close + 1;
      } else {
        while (i < t.size() && t[i] != ']') i++;
      }
      if (i >= t.size() || t[i] != ']') {
        return runtime::Errorf("key without ']' at offset %d", keyStart);
      }
      k.value = {uint16_t(valStart), uint16_t(i - valStart)};
      i++;  // ']'
      p.nKeys_++;
      e.keyCount++;
    }
    if (i < t.size() && t[i] != '/') {
      return runtime::Errorf("unexpected %q after ']' at offset %d", std::string(1, t[i]), i);
    }
    p.nElems_++;
    if (i < t.size()) {
      i++;                       // '/'
      if (i == t.size()) break;  // a trailing '/' ends the path
    }
  }
  return p;
}

std::string Describe(const SensorUpdate& u) {
  if (u.marker) return runtime::Sprintf("marker(%s)", u.systemId);
  std::string out = u.key ? u.key->Text() : std::string("<no path>");
  out += " = ";
  out += KindName(u.val.kind);
  out += ':';
  switch (u.val.kind) {
    case Value::Double:
      out += runtime::Sprintf("%v", u.val.d);
      break;
    case Value::Int:
    case Value::Sint:
      out += std::to_string(u.val.i);
      break;
    case Value::Uint:
      out += std::to_string(u.val.u);
      break;
    case Value::Bool:
      out += u.val.b ? "true" : "false";
      break;
    case Value::Str:
      out += runtime::Sprintf("%q", u.val.s);
      break;
    case Value::Bytes:
      out += runtime::Sprintf("%d bytes", u.val.s.size());
      break;
    default:
      break;
  }
  return out;
}

namespace {

// The split, handing each update to `add` (false from it stops the split); false when stopped.
template <typename Add>
bool split(STMessage& msg, Add&& add,
           const std::function<void(const std::string& path, const runtime::Error&)>& onBadPath) {
  if (msg.syncResponse) return true;
  SensorUpdate m;
  m.marker = true;
  m.systemId = std::move(msg.systemId);
  if (!add(std::move(m))) return false;
  std::string prefix;
  for (STKeyValue& kv : msg.kv) {
    if (kv.key == "__prefix__") {
      if (kv.val.kind == Value::Str) {
        prefix = std::move(kv.val.s);
      } else {
        prefix.clear();
      }
      continue;
    }
    std::string text;
    if (prefix.empty()) {
      text = std::move(kv.key);
    } else {
      text.reserve(prefix.size() + kv.key.size());
      text.append(prefix).append(kv.key);
    }
    auto path = ParsePath(std::move(text));
    if (!path.ok()) {
      if (onBadPath) onBadPath(prefix + kv.key, path.error());
      continue;
    }
    SensorUpdate u;
    u.key.emplace(std::move(path.value()));
    u.val = std::move(kv.val);
    if (!add(std::move(u))) return false;
  }
  return true;
}

}  // namespace

void SplitMessage(
    STMessage& msg, std::vector<SensorUpdate>& out,
    const std::function<void(const std::string& path, const runtime::Error&)>& onBadPath) {
  split(
      msg,
      [&](SensorUpdate&& u) {
        out.push_back(std::move(u));
        return true;
      },
      onBadPath);
}

bool SplitMessageInRuns(
    STMessage& msg, size_t run, const std::function<bool(std::vector<SensorUpdate>&)>& emit,
    const std::function<void(const std::string& path, const runtime::Error&)>& onBadPath) {
  if (run == 0) run = 1;
  std::vector<SensorUpdate> buf;
  buf.reserve(std::min(run, msg.kv.size() + 1));
  auto hand = [&] {
    const bool ok = emit(buf);
    buf.clear();
    return ok;
  };
  const bool ok = split(
      msg,
      [&](SensorUpdate&& u) {
        buf.push_back(std::move(u));
        return buf.size() < run || hand();
      },
      onBadPath);
  return ok && (buf.empty() || hand());
}

// ---------------------------------------------------------------------------------------------
// The wire form of a message (proto/st/telemetry.proto: OpenConfigData { 1 system_id, 2 kv,
// 3 sync_response }, KeyValue { 1 key; oneof 2 double, 3 int64, 4 uint64, 5 sint64, 6 bool,
// 7 string, 8 bytes })

MessageScan ScanSTMessage(Bytes wire) {
  MessageScan s;
  WireReader r(wire);
  Field f;
  while (r.Next(f)) {
    if (f.number == 2 && f.type == LEN) {
      s.entries++;
    } else if (f.number == 3 && f.type == VARINT) {
      s.syncResponse = f.value != 0;
    }
  }
  s.err = r.err();
  return s;
}

namespace {

WireError decodeKeyValue(Bytes b, STKeyValue& kv) {
  WireReader r(b);
  Field f;
  while (r.Next(f)) {
    Value& v = kv.val;
    auto set = [&](Value::Kind k) {
      v = Value{};
      v.kind = k;
    };
    switch (f.number) {
      case 1:
        if (f.type != LEN) break;
        if (!ValidUtf8(f.text())) return WireError::BadUtf8;
        kv.key.assign(f.text());
        break;
      case 2:
        if (f.type != FIXED64) break;
        set(Value::Double);
        std::memcpy(&v.d, &f.value, sizeof v.d);
        break;
      case 3:
        if (f.type != VARINT) break;
        set(Value::Int);
        v.i = int64_t(f.value);
        break;
      case 4:
        if (f.type != VARINT) break;
        set(Value::Uint);
        v.u = f.value;
        break;
      case 5:
        if (f.type != VARINT) break;
        set(Value::Sint);
        v.i = int64_t(f.value >> 1) ^ -int64_t(f.value & 1);
        break;
      case 6:
        if (f.type != VARINT) break;
        set(Value::Bool);
        v.b = f.value != 0;
        break;
      case 7:
        if (f.type != LEN) break;
        if (!ValidUtf8(f.text())) return WireError::BadUtf8;
        set(Value::Str);
        v.s.assign(f.text());
        break;
      case 8:
        if (f.type != LEN) break;
        set(Value::Bytes);
        v.s.assign(f.text());
        break;
      default:
        break;
    }
  }
  return r.err();
}

}  // namespace

WireError DecodeSTMessage(Bytes wire, STMessage& msg) {
  msg = STMessage{};
  const MessageScan scan = ScanSTMessage(wire);
  if (scan.err != WireError::None) return scan.err;
  msg.kv.reserve(scan.entries);
  WireReader r(wire);
  Field f;
  while (r.Next(f)) {
    if (f.number == 1 && f.type == LEN) {
      if (!ValidUtf8(f.text())) return WireError::BadUtf8;
      msg.systemId.assign(f.text());
    } else if (f.number == 2 && f.type == LEN) {
      STKeyValue kv;
      if (WireError e = decodeKeyValue(f.bytes, kv); e != WireError::None) return e;
      msg.kv.push_back(std::move(kv));
    } else if (f.number == 3 && f.type == VARINT) {
      msg.syncResponse = f.value != 0;
    }
  }
  return r.err();
}

// ---------------------------------------------------------------------------------------------
// Path shapes

namespace {

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

// A key's value counts as empty when only quotes remain.
bool keyed(const Path& p, size_t i, std::string_view name, std::string_view key) {
  return p.Name(i) == name && !trimQuotes(p.KeyValue(i, key)).empty();
}
bool head(const Path& p) { return p.Name(0) == "interfaces" && keyed(p, 1, "interface", "name"); }
bool sub(const Path& p) {
  return p.Name(2) == "subinterfaces" && keyed(p, 3, "subinterface", "index");
}

}  // namespace

bool verifyShortStatePath(const Path& p, std::string_view leaf) {
  return p.Size() == 4 && head(p) && p.Name(2) == "state" && p.Name(3) == leaf;
}
bool verifyLongStatePath(const Path& p, std::string_view leaf) {
  return p.Size() == 6 && head(p) && sub(p) && p.Name(4) == "state" && p.Name(5) == leaf;
}
bool verifyStatePath(const Path& p, std::string_view leaf) {
  if (p.Size() == 4) return verifyShortStatePath(p, leaf);
  return verifyLongStatePath(p, leaf);
}
bool verifyLongCounter(const Path& p, std::string_view leaf) {
  return p.Size() == 7 && head(p) && sub(p) && p.Name(4) == "state" && p.Name(5) == "counters" &&
         p.Name(6) == leaf;
}
bool verifyCounter(const Path& p, std::string_view leaf) {
  if (p.Size() == 5) {
    return head(p) && p.Name(2) == "state" && p.Name(3) == "counters" && p.Name(4) == leaf;
  }
  return verifyLongCounter(p, leaf);
}
bool verifyIPPath(const Path& p, std::string_view leaf) {
  return p.Size() == 9 && head(p) && sub(p) && (p.Name(4) == "ipv4" || p.Name(4) == "ipv6") &&
         p.Name(5) == "addresses" && keyed(p, 6, "address", "ip") && p.Name(7) == "state" &&
         p.Name(8) == leaf;
}

bool MaskText(bool v4, uint32_t prefixLen, std::string& out) {
  const uint32_t width = v4 ? 32 : 128;
  if (prefixLen > width) return false;
  uint8_t b[16] = {};
  for (uint32_t i = 0; i < prefixLen; i++) b[i / 8] |= uint8_t(0x80 >> (i % 8));
  if (v4) {
    out = runtime::Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  } else {
    out = runtime::IPv6Text(b);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The state

UpdateState::UpdateState(runtime::Logger& log, std::string logPrefix, metrics::ClientMetrics* mets)
    : log_(log), logPrefix_(std::move(logPrefix)), metrics_(mets) {}

UpdateState::IfState& UpdateState::ifState(std::string_view name) {
  auto it = ifs_.find(name);
  if (it == ifs_.end()) {
    it = ifs_.emplace(std::string(name), IfState{}).first;
    it->second.name = it->first;
  }
  return it->second;
}

snmp::InterfaceData& UpdateState::seen(std::string_view name) {
  auto it = interfaceData_.find(name);
  if (it == interfaceData_.end()) {
    snmp::InterfaceData d;
    d.Description = std::string(name);
    d.ExtraInfo.emplace();
    it = interfaceData_.emplace(std::string(name), std::move(d)).first;
  }
  return it->second;
}

namespace {
enum class Leaf { Other, IfIndex, Description, HighSpeed, Counter, PrefixLength };

// The leaf an update's last path element names, the value kind it takes and, for a counter, its
// index.
Leaf leafOf(std::string_view leafName, int& counter, Value::Kind& want) {
  counter = -1;
  want = Value::None;
  if (leafName == "ifindex") {
    want = Value::Uint;
    return Leaf::IfIndex;
  }
  if (leafName == "description") {
    want = Value::Str;
    return Leaf::Description;
  }
  if (leafName == "high-speed") {
    want = Value::Int;
    return Leaf::HighSpeed;
  }
  if (leafName == "prefix-length") {
    want = Value::Uint;
    return Leaf::PrefixLength;
  }
  if ((counter = CounterIndex(leafName)) >= 0) {
    want = Value::Uint;
    return Leaf::Counter;
  }
  return Leaf::Other;
}

// Whether the path has the shape its leaf asks for; `why` and the error say what is wrong.
runtime::Error checkPath(Leaf leaf, const Path& p, std::string_view leafName, const SensorUpdate& u,
                         UpdateError& why) {
  switch (leaf) {
    case Leaf::Other:
      break;
    case Leaf::IfIndex:
    case Leaf::Description:
      if (!verifyStatePath(p, leafName)) {
        why = UpdateError::StatePath;
        return runtime::Errorf("'%s' recieved; verifyStatePath failed; update: %v", leafName,
                               Describe(u));
      }
      break;
    case Leaf::HighSpeed:
      if (!verifyShortStatePath(p, leafName)) {
        why = UpdateError::ShortStatePath;
        return runtime::Errorf("'%s' recieved; verifyShortStatePath failed; update: %v", leafName,
                               Describe(u));
      }
      break;
    case Leaf::Counter:
      if (!verifyCounter(p, leafName)) {
        why = UpdateError::CounterPath;
        return runtime::Errorf("Known counter recieved; verifyCounter failed; update: %v",
                               Describe(u));
      }
      break;
    case Leaf::PrefixLength:
      if (!verifyIPPath(p, leafName)) {
        why = UpdateError::IPPath;
        return runtime::Errorf("'%s' recieved; verifyIPPath failed; update: %v", leafName,
                               Describe(u));
      }
      break;
  }
  return {};
}
}  // namespace

runtime::Error UpdateState::ProcessSingleUpdate(const SensorUpdate& u, UpdateError* kind) {
  auto refuse = [&](UpdateError k, runtime::Error e) {
    if (kind) *kind = k;
    return e;
  };
  if (kind) *kind = UpdateError::None;
  if (!u.key)
    return refuse(UpdateError::NilKey, runtime::Errorf("nil key received: %v", Describe(u)));
  const Path& p = *u.key;
  if (p.Size() == 0) {
    return refuse(UpdateError::EmptyPath,
                  runtime::Errorf("0-length path received: %v", Describe(u)));
  }
  const std::string_view leafName = p.Name(p.Size() - 1);
  int counter = -1;
  Value::Kind want = Value::None;
  const Leaf leaf = leafOf(leafName, counter, want);
  if (leaf == Leaf::Other) return {};
  UpdateError why = UpdateError::None;
  if (runtime::Error err = checkPath(leaf, p, leafName, u, why); !err.ok()) {
    return refuse(why, std::move(err));
  }
  // A signed leaf takes either signed kind.
  const bool kindOK = u.val.kind == want || (want == Value::Int && u.val.kind == Value::Sint);
  if (!kindOK) {
    return refuse(UpdateError::ValueKind,
                  runtime::Errorf("'%s' recieved with a %s value, want %s; update: %v", leafName,
                                  KindName(u.val.kind), KindName(want), Describe(u)));
  }

  // The interface name: element 2's name, with ".index" of element 4 for a subinterface.
  nameBuf_.assign(trimQuotes(p.KeyValue(1, "name")));
  if (p.Size() == 6 || p.Size() == 7 || p.Size() == 9) {
    nameBuf_ += '.';
    nameBuf_ += trimQuotes(p.KeyValue(3, "index"));
  }

  runtime::MutexLock lk(mux_);
  snmp::InterfaceData& data = seen(nameBuf_);
  switch (leaf) {
    case Leaf::IfIndex: {
      IfState& s = ifState(nameBuf_);
      const uint32_t idx = uint32_t(u.val.u);
      if (!s.hasIdx || s.idx != idx) updatedIfIdx_++;
      s.hasIdx = true;
      s.idx = idx;
      data.Index = std::to_string(idx);
      break;
    }
    case Leaf::HighSpeed:
      (*data.ExtraInfo)["ifConnectorPresent"] = "physical";
      data.Speed = uint64_t(u.val.i);
      break;
    case Leaf::Description:
      data.Alias = u.val.s;
      break;
    case Leaf::Counter:
      addCounter(leafName, counter, u.val.u);
      break;
    case Leaf::PrefixLength: {
      (*data.ExtraInfo)["ifConnectorPresent"] = "logical";
      UpdateError bad = UpdateError::None;
      if (runtime::Error err = addAddress(p.KeyValue(6, "ip"), u.val.u, bad); !err.ok()) {
        return refuse(bad, std::move(err));
      }
      break;
    }
    default:
      break;
  }
  return {};
}

void UpdateState::addCounter(std::string_view leafName, int counter, uint64_t v) {
  IfState& s = ifState(nameBuf_);
  log_.Debugf(logPrefix_, "Interface %s(%d): counter %s: value: %d", nameBuf_,
              s.hasIdx ? s.idx : 0u, leafName, v);
  const uint16_t bit = uint16_t(1u << counter);
  uint64_t delta = 0;
  if ((s.basisMask & bit) && s.basis[counter] <= v) delta = v - s.basis[counter];
  s.delta.Set(size_t(counter), delta);
  s.last[counter] = v;
  s.lastMask = uint16_t(s.lastMask | bit);
  if (!s.touched) {
    s.touched = true;
    touched_.push_back(&s);
  }
}

runtime::Error UpdateState::addAddress(std::string_view raw, uint64_t prefixLength,
                                       UpdateError& why) {
  const std::string_view ip = trimQuotes(raw);
  char buf[64];
  uint8_t b[16];
  bool v4 = false;
  if (ip.size() < sizeof buf) {
    std::memcpy(buf, ip.data(), ip.size());
    buf[ip.size()] = 0;
  }
  static constexpr uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() < sizeof buf && inet_pton(AF_INET, buf, b) == 1) {
    v4 = true;
  } else if (ip.size() < sizeof buf && inet_pton(AF_INET6, buf, b) == 1) {
    if (std::memcmp(b, MAPPED, 12) == 0) {
      std::memmove(b, b + 12, 4);
      v4 = true;
    }
  } else {
    why = UpdateError::BadAddress;
    return runtime::Errorf("Unparsable IP address: %s", raw);
  }
  Addr a;
  if (!MaskText(v4, uint32_t(std::min<uint64_t>(prefixLength, 0xffffffffu)), a.netmask)) {
    why = UpdateError::BadPrefixLength;
    return runtime::Errorf("Prefix length %d too long for %s", prefixLength, raw);
  }
  a.address = v4 ? runtime::Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]) : runtime::IPv6Text(b);
  IfState& s = ifState(nameBuf_);
  std::vector<Addr>& list = v4 ? s.v4 : s.v6;
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Addr& x) { return x.address == a.address; });
  if (it != list.end()) {
    it->netmask = std::move(a.netmask);
  } else if (list.size() < 256) {
    list.push_back(std::move(a));
  }
  return {};
}

bool UpdateState::SendAsFLX(RecordQueue& q, const CounterColumns& cols) {
  runtime::MutexLock lk(mux_);
  if (metrics_) {
    metrics_->STIntTotal->Update(int64_t(inBasis_));
    metrics_->STIntChanged->Update(updatedIfIdx_);
  }
  updatedIfIdx_ = 0;
  bool open = true;
  for (IfState* s : touched_) {
    if (!s->hasIdx) {
      unknownIfIndex_->Logf(logPrefix_, "unknown ifindex for %s", s->name);
    } else if (open) {
      open = SendCounterRecord(q, cols, s->name, s->idx, s->delta, log_, logPrefix_);
    }
  }
  for (IfState* s : touched_) {
    for (size_t i = 0; i < ST_COUNTERS; i++) {
      if (s->lastMask & (1u << i)) s->basis[i] = s->last[i];
    }
    s->basisMask = uint16_t(s->basisMask | s->lastMask);
    if (!s->inBasis) {
      s->inBasis = true;
      inBasis_++;
    }
    s->lastMask = 0;
    s->delta.Clear();
    s->touched = false;
  }
  touched_.clear();
  return open;
}

void UpdateState::populateInterfaceIPs() {
  for (auto& [name, d] : interfaceData_) {
    auto it = ifs_.find(name);
    if (it == ifs_.end()) continue;
    const IfState& s = it->second;
    auto ipOf = [](const Addr& a) { return snmp::IPAddr{a.address, a.netmask}; };
    if (!s.v4.empty()) {
      d.Address = s.v4[0].address;
      d.Netmask = s.v4[0].netmask;
      d.AliasAddr.clear();
      for (size_t i = 1; i < s.v4.size(); i++) d.AliasAddr.push_back(ipOf(s.v4[i]));
      for (const Addr& a : s.v6) d.AliasAddr.push_back(ipOf(a));
    } else if (!s.v6.empty()) {
      d.Address = s.v6[0].address;
      d.Netmask = s.v6[0].netmask;
      d.AliasAddr.clear();
      for (size_t i = 1; i < s.v6.size(); i++) d.AliasAddr.push_back(ipOf(s.v6[i]));
    }
  }
}

snmp::DeviceData UpdateState::TakeReport(const std::string& manufacturer) {
  runtime::MutexLock lk(mux_);
  populateInterfaceIPs();
  snmp::DeviceData dd;
  dd.Manufacturer = manufacturer;
  snmp::InterfaceMap m;
  for (auto& [name, d] : interfaceData_) {
    m.emplace(name, std::make_shared<snmp::InterfaceData>(std::move(d)));
  }
  dd.InterfaceData = std::move(m);
  interfaceData_.clear();
  return dd;
}

size_t UpdateState::Interfaces() const {
  runtime::MutexLock lk(mux_);
  return ifs_.size();
}

size_t UpdateState::SeenInterfaces() const {
  runtime::MutexLock lk(mux_);
  return interfaceData_.size();
}

// ---------------------------------------------------------------------------------------------
// The update task

void ProcessUpdates(const UpdateTaskArgs& a, std::stop_token st) {
  runtime::Logger& log = *a.log;
  runtime::Clock& clock = *a.clock;
  auto records =
      runtime::NewFixedTimer(clock.Now() + a.timing.recordPeriod, a.timing.recordPeriod, clock);
  auto reports = runtime::NewJitterTicker(a.timing.reportPeriod, a.timing.reportWindowStart,
                                          a.timing.reportWindowEnd, clock, *a.rng);
  log.Infof(a.logPrefix, "ST API -- running every %v", a.timing.reportPeriod);
  UpdateState state(log, a.logPrefix, a.metrics);
  const CounterColumns cols = CounterColumns::Lookup(a.customCols);
  std::string systemName;
  std::array<bool, size_t(UpdateError::Count)> logged{};

  runtime::Waker waker;
  a.updates->SetWaker(&waker);
  records->C.SetWaker(&waker);
  reports->C.SetWaker(&waker);
  std::stop_callback wake(st, [&] { waker.Notify(); });

  std::vector<SensorUpdate> batch;
  batch.reserve(1024);
  bool done = false;
  while (!done && !st.stop_requested()) {
    const uint64_t seq = waker.Seq();
    bool worked = false;
    batch.clear();
    if (a.updates->TryPopMany(batch, 1024) > 0) {
      worked = true;
      for (const SensorUpdate& u : batch) {
        if (u.marker && !u.systemId.empty()) {
          systemName = u.systemId;
          continue;
        }
        UpdateError kind;
        runtime::Error err = state.ProcessSingleUpdate(u, &kind);
        if (err) {
          if (a.metrics) a.metrics->STErrors->Mark(1);
          if (!logged[size_t(kind)]) {
            logged[size_t(kind)] = true;
            log.Errorf(a.logPrefix, "%v", err);
          }
        }
      }
    } else if (a.updates->Closed()) {
      done = true;
      break;
    }
    if (records->C.TryPop()) {
      worked = true;
      if (!state.SendAsFLX(*a.records, cols)) break;
    }
    if (reports->C.TryPop()) {
      worked = true;
      if (!a.generateInterfaces) {
        log.Infof(a.logPrefix, "Skipping sending API info about device");
      } else {
        snmp::DeviceData dd = state.TakeReport(systemName);
        if (!a.uploads) {
          log.Infof(a.logPrefix, "No API writer for interface reports; %d interfaces not sent",
                    dd.InterfaceData ? dd.InterfaceData->size() : 0);
        } else if (!dd.InterfaceData || dd.InterfaceData->empty()) {
          // An empty inventory would make the API remove every interface of the device.
          log.Infof(a.logPrefix, "No interfaces seen since the last report; nothing sent");
        } else {
          if (log.GetLevel() >= runtime::Level::Debug) {
            log.Debugf(a.logPrefix, "Send ST API info about devices: %v", snmp::DeviceDataJSON(dd));
          }
          runtime::Error err = snmp::SendInterfaceData(std::move(dd), *a.uploads, log, a.logPrefix);
          if (err) {
            if (a.metrics) a.metrics->STErrors->Mark(1);
            log.Errorf(a.logPrefix, "Cannot send ST API info about devices: %v", err);
          }
        }
      }
    }
    if (!worked) waker.WaitFor(seq, std::chrono::milliseconds(500));
  }
  a.updates->SetWaker(nullptr);
  records->Stop();
  reports->Stop();
}

}  // namespace flx::telemetry::st
