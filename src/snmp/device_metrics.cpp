#include "snmp/device_metrics.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "runtime/format.h"
#include "runtime/services.h"
#include "runtime/strings.h"
#include "runtime/utf8.h"
#include "snmp/oids.h"

namespace flx::snmp {
namespace {

using runtime::LOG_PREFIX;

constexpr std::string_view UPTIME_OID = "1.3.6.1.2.1.1.3.0";

// Standard base64 with padding; line feeds and carriage returns inside are ignored.
bool decodeBase64(std::string_view in, std::string* out) {
  std::string s;
  for (char c : in)
    if (c != '\n' && c != '\r') s.push_back(c);
  if (s.size() % 4 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; j++) {
      char c = s[i + j];
      if (c == '=') {
        // Padding only at the end of the last quantum, and at most two.
        if (i + 4 != s.size() || j < 2) return false;
        pad++;
        v[j] = 0;
        continue;
      }
      if (pad) return false;
      v[j] = val(c);
      if (v[j] < 0) return false;
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out->push_back(char(n >> 16));
    if (pad < 2) out->push_back(char(n >> 8 & 0xff));
    if (pad < 1) out->push_back(char(n & 0xff));
  }
  return true;
}

// UTF-8 to code points; a byte that starts no valid sequence becomes U+FFFD.
std::vector<uint32_t> decodeUTF8(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = runtime::DecodeRune(s, i, &cp);
    out.push_back(n ? cp : 0xFFFD);
    i += n ? n : 1;
  }
  return out;
}

std::string escapeASCII(const std::vector<uint32_t>& runes) {
  std::string out;
  for (uint32_t r : runes) {
    if (std::string_view e = r < 0x80 ? runtime::BackslashEscape(r, "abfnrtv") : ""; !e.empty()) {
      out += e;
      continue;
    }
    if (r >= 0x20 && r < 0x7F)
      out.push_back(char(r));
    else if (r < 0x20)
      out += runtime::Sprintf("\\x%02x", r);
    else if (r <= 0xFFFF)
      out += runtime::Sprintf("\\u%04x", r);
    else
      out += runtime::Sprintf("\\U%08x", r);
  }
  return out;
}

// The rows of one reader, keyed by instance index (and the reserved keys of failed walks).
using Rows = std::map<std::string, DeviceMetrics>;

// One walk of a reader: its bindings, or an error row under `errKey`.
Bindings readerWalk(std::string_view oid, std::string_view errName, std::string_view errKey,
                    std::string_view label, Rows& rows, runtime::Logger& log, Session& s,
                    Env& env) {
  auto r = walkOID(oid, s, log, label, env);
  if (!r.ok()) {
    rows[std::string(errKey)].Error = runtime::Sprintf("Walking %s: %v", errName, r.error());
    return {};
  }
  return std::move(r.value());
}

int64_t readUptime(std::string_view label, Rows& rows, runtime::Logger& log, Session& s, Env& env) {
  Bindings b = readerWalk(UPTIME_OID, UPTIME_OID, "uptime", label, rows, log, s, env);
  return b.empty() ? 0 : b[0].ToInt64();
}

// The row of a binding for a column prefix: the part of the name after the prefix's first
// occurrence, or null when the name does not hold the prefix.
DeviceMetrics* rowFor(Rows& rows, const VarBind& b, std::string_view prefix,
                      std::string_view keyPrefix = "") {
  size_t at = b.name.find(prefix);
  if (at == std::string::npos) return nullptr;
  return &rows[std::string(keyPrefix) + b.name.substr(at + prefix.size())];
}

int64_t utilization(int64_t used, int64_t total) {
  float q = float(used) / float(total);
  return int64_t(q * 100.0f);
}

std::vector<DeviceMetrics> finish(Rows& rows, int64_t uptime, void (*memory)(DeviceMetrics&)) {
  std::vector<DeviceMetrics> out;
  for (auto& [_, r] : rows) {
    r.Uptime = uptime;
    memory(r);
    out.push_back(r);
  }
  return out;
}

}  // namespace

std::string CleanManufacturer(std::string_view description) {
  std::string bytes(description), decoded;
  if (decodeBase64(bytes, &decoded)) bytes = decoded;
  std::string lines;
  for (char c : bytes) {
    if (c == '\n')
      lines.push_back('/');
    else if (c != '\r')
      lines.push_back(c);
  }
  std::vector<uint32_t> runes = decodeUTF8(runtime::TrimSpace(lines));
  if (runes.size() > 128) runes.resize(128);
  return escapeASCII(runes);
}

std::string getDeviceManufacturer(Walker& server, runtime::Logger& log) {
  auto r = server.WalkAll("1.3.6.1.2.1.1.1");
  if (!r.ok()) {
    log.Debugf(LOG_PREFIX, "Error retrieving SNMP device manufacturer; ignoring it: %v", r.error());
    return "";
  }
  if (r.value().empty()) return "";
  const VarBind& b = r.value()[0];
  if (!b.IsOctets()) {
    log.Debugf(LOG_PREFIX, "getDeviceManufacturer: received a non-[]byte: %v", b.Text());
    return "";
  }
  return CleanManufacturer(b.octets);
}

bool containsAny(std::string_view text, const std::vector<std::string_view>& words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

Vendor VendorOf(std::string_view manufacturer) {
  const std::string lower = runtime::ToLower(manufacturer);
  if (containsAny(lower, {"juniper", "junos"})) return Vendor::Juniper;
  if (containsAny(lower, {"cisco"})) return Vendor::Cisco;
  if (containsAny(lower, {"arista"})) return Vendor::Arista;
  return Vendor::None;
}

std::vector<DeviceMetrics> getJuniperDeviceMetrics(runtime::Logger& log, Session& s, Env& env) {
  Rows rows;
  Bindings cpu = readerWalk("1.3.6.1.4.1.2636.3.1.13.1.8", "1.3.6.1.4.1.2636.3.1.13.1.8.",
                            "cpu-err", "JuniperExtended", rows, log, s, env);
  Bindings table = readerWalk("1.3.6.1.4.1.2636.3.1.13.1", "1.3.6.1.4.1.2636.3.1.13.1", "err1",
                              "JuniperDeviceMetrics", rows, log, s, env);
  int64_t uptime = readUptime("JuniperDeviceMetrics", rows, log, s, env);
  for (const Bindings* list : {&table, &cpu}) {
    for (const VarBind& b : *list) {
      if (b.Absent()) continue;
      if (DeviceMetrics* r = rowFor(rows, b, "1.3.6.1.4.1.2636.3.1.13.1.5.")) {
        r->Component = b.octets;
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.2636.3.1.13.1.8."))) {
        r->CPU = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.2636.3.1.13.1.10."))) {
        r->juniperOperatingDRAMSize = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.2636.3.1.13.1.11."))) {
        r->juniperOperatingBuffer = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.2636.3.1.13.1.15."))) {
        r->juniperOperatingMemory = b.ToInt64();
      }
    }
  }
  return finish(rows, uptime, [](DeviceMetrics& r) {
    r.MemoryTotal = r.juniperOperatingDRAMSize != 0 ? r.juniperOperatingDRAMSize
                                                    : r.juniperOperatingMemory * 1048576;
    r.MemoryUsed = (r.MemoryTotal / 100) * r.juniperOperatingBuffer;
    r.MemoryFree = r.MemoryTotal - r.MemoryUsed;
    r.MemoryUtilization = r.juniperOperatingBuffer;
  });
}

std::vector<DeviceMetrics> getCiscoDeviceMetrics(runtime::Logger& log, Session& s, Env& env) {
  Rows rows;
  Bindings cpu = readerWalk("1.3.6.1.4.1.9.9.109.1.1.1.1", "1.3.6.1.4.1.9.9.109.1.1.1.1", "err1",
                            "CiscoDeviceMetrics", rows, log, s, env);
  Bindings names = readerWalk("1.3.6.1.2.1.47.1.1.1.1.7", "1.3.6.1.2.1.47.1.1.1.1.7", "err2",
                              "CiscoDeviceMetrics", rows, log, s, env);
  Bindings pools = readerWalk("1.3.6.1.4.1.9.9.48.1.1.1", "1.3.6.1.4.1.9.9.48.1.1.1", "err3",
                              "CiscoDeviceMetrics", rows, log, s, env);
  int64_t uptime = readUptime("CiscoDeviceMetrics", rows, log, s, env);

  std::map<int64_t, std::string> entity;
  constexpr std::string_view ENT = "1.3.6.1.2.1.47.1.1.1.1.7.";
  for (const VarBind& b : names) {
    if (b.Absent()) continue;
    size_t at = b.name.find(ENT);
    if (at == std::string::npos) continue;
    std::string rest = b.name.substr(at + ENT.size());
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(rest.c_str(), &end, 10);
    if (rest.empty() || *end != '\0' || errno != 0) continue;
    entity[n] = b.octets;
  }
  for (const Bindings* list : {&cpu, &pools}) {
    for (const VarBind& b : *list) {
      if (b.Absent()) continue;
      DeviceMetrics* r;
      if ((r = rowFor(rows, b, "1.3.6.1.4.1.9.9.109.1.1.1.1.2.", "cpu:"))) {
        auto it = entity.find(b.ToInt64());
        r->Component = it == entity.end() ? "" : it->second;
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.9.9.109.1.1.1.1.5.", "cpu:"))) {
        r->cpmCPUTotal5min = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.9.9.109.1.1.1.1.8.", "cpu:"))) {
        r->cpmCPUTotal5minRev = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.9.9.109.1.1.1.1.12.", "cpu:"))) {
        if (r->cpmCPUMemoryUsed == 0) r->cpmCPUMemoryUsed = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.9.9.109.1.1.1.1.17.", "cpu:"))) {
        r->cpmCPUMemoryUsed = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.9.9.109.1.1.1.1.13.", "cpu:"))) {
        if (r->cpmCPUMemoryFree == 0) r->cpmCPUMemoryFree = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.9.9.109.1.1.1.1.19.", "cpu:"))) {
        r->cpmCPUMemoryFree = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.9.9.48.1.1.1.2."))) {
        r->Component = b.octets;
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.9.9.48.1.1.1.5."))) {
        r->MemoryUsed = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.4.1.9.9.48.1.1.1.6."))) {
        r->MemoryFree = b.ToInt64();
      }
    }
  }
  return finish(rows, uptime, [](DeviceMetrics& r) {
    r.CPU = r.cpmCPUTotal5minRev > 0 ? r.cpmCPUTotal5minRev
            : r.cpmCPUTotal5min > 0  ? r.cpmCPUTotal5min
                                     : 0;
    if (r.cpmCPUMemoryFree != 0) {
      r.MemoryUsed = r.cpmCPUMemoryUsed * 1024;
      r.MemoryFree = r.cpmCPUMemoryFree * 1024;
      r.MemoryTotal = r.MemoryUsed + r.MemoryFree;
      r.MemoryUtilization = utilization(r.MemoryUsed, r.MemoryTotal);
      return;
    }
    r.MemoryTotal = r.MemoryFree + r.MemoryUsed;
    if (r.MemoryTotal > 0) {
      bool skipped = (r.Component == "image" || r.Component == "reserved") && r.MemoryFree == 0;
      r.MemoryUtilization = skipped ? 0 : utilization(r.MemoryUsed, r.MemoryTotal);
    }
  });
}

std::vector<DeviceMetrics> getAristaDeviceMetrics(runtime::Logger& log, Session& s, Env& env) {
  Rows rows;
  Bindings load = readerWalk("1.3.6.1.2.1.25.3.3.1.2", "1.3.6.1.2.1.25.3.3.1.2", "err2",
                             "AristaDeviceMetrics", rows, log, s, env);
  Bindings storage = readerWalk("1.3.6.1.2.1.25.2.3.1", "1.3.6.1.2.1.25.2.3.1", "err1",
                                "AristaDeviceMetrics", rows, log, s, env);
  int64_t uptime = readUptime("AristaDeviceMetrics", rows, log, s, env);
  for (const Bindings* list : {&storage, &load}) {
    for (const VarBind& b : *list) {
      if (b.Absent()) continue;
      DeviceMetrics* r;
      if ((r = rowFor(rows, b, "1.3.6.1.2.1.25.2.3.1.3."))) {
        r->Component = b.octets;
      } else if ((r = rowFor(rows, b, "1.3.6.1.2.1.25.2.3.1.4."))) {
        r->hrStorageAllocationUnits = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.2.1.25.2.3.1.5."))) {
        r->hrStorageSize = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.2.1.25.2.3.1.6."))) {
        r->hrStorageUsed = b.ToInt64();
      } else if ((r = rowFor(rows, b, "1.3.6.1.2.1.25.3.3.1.2."))) {
        r->CPU = b.ToInt64();
      }
    }
  }
  return finish(rows, uptime, [](DeviceMetrics& r) {
    r.MemoryTotal = r.hrStorageSize * r.hrStorageAllocationUnits;
    if (r.MemoryTotal != 0) {
      r.MemoryUsed = r.hrStorageUsed * r.hrStorageAllocationUnits;
      r.MemoryFree = r.MemoryTotal - r.MemoryUsed;
      r.MemoryUtilization = utilization(r.MemoryUsed, r.MemoryTotal);
    }
  });
}

std::vector<DeviceMetrics> ReadDeviceMetrics(Vendor v, runtime::Logger& log, Session& s, Env& env) {
  switch (v) {
    case Vendor::Juniper:
      return getJuniperDeviceMetrics(log, s, env);
    case Vendor::Cisco:
      return getCiscoDeviceMetrics(log, s, env);
    case Vendor::Arista:
      return getAristaDeviceMetrics(log, s, env);
    default:
      return {};
  }
}

std::vector<record::Record> ConvertDMToFLX(const std::vector<DeviceMetrics>& rows,
                                           const flow::CustomColumn* columns) {
  std::vector<record::Record> out;
  if (!columns) return out;
  uint32_t appId = columns->LookupColumn("APP_PROTOCOL").first;
  const auto& appCols = runtime::AppCols();
  auto idOf = [&](std::string_view metric, uint32_t* id) {
    auto it = appCols.find(metric);
    if (it == appCols.end()) return false;
    auto [cid, ok] = columns->LookupColumn(it->second);
    *id = cid;
    return ok;
  };
  for (const DeviceMetrics& r : rows) {
    struct Value {
      uint32_t id;
      bool text;
      std::string s;
      uint64_t n;
    };
    std::vector<Value> vals = {{appId, false, "", 12}};
    uint32_t id;
    if (idOf("DM_error", &id)) vals.push_back({id, true, r.Error, 0});
    if (idOf("DM_component", &id)) vals.push_back({id, true, r.Component, 0});
    const std::pair<std::string_view, int64_t> nums[] = {
        {"DM_cpu", r.CPU},
        {"DM_memory_total", r.MemoryTotal},
        {"DM_memory_used", r.MemoryUsed},
        {"DM_memory_free", r.MemoryFree},
        {"DM_memory_utilization", r.MemoryUtilization},
        {"DM_uptime", r.Uptime}};
    for (const auto& [name, v] : nums)
      if (idOf(name, &id)) vals.push_back({id, false, "", uint64_t(v)});
    if (vals.size() <= 1) continue;
    record::Record rec = record::NewFLX();
    record::Custom_List list = record::NewCustomList(rec.Seg(), uint32_t(vals.size()));
    for (uint32_t i = 0; i < vals.size(); i++) {
      record::Custom c = list.At(i);
      c.SetId(vals[i].id);
      if (vals[i].text)
        c.Value().SetStrVal(vals[i].s);
      else if (i == 0)
        c.Value().SetUint32Val(uint32_t(vals[i].n));
      else
        c.Value().SetUint64Val(vals[i].n);
    }
    rec.SetCustom(list);
    rec.SetSampleRate(1);
    rec.SetSampleAdj(true);
    rec.SetProtocol(30);
    out.push_back(std::move(rec));
  }
  return out;
}

runtime::Result<std::optional<DeviceMetricsMetadata>> getDeviceMetrics1TimeData(
    runtime::Logger& log, Session& s) {
  std::vector<std::string> oids;
  for (const OidName& o : SNMP_device_metrics_1time_oids) oids.emplace_back(o.oid);
  auto r = s.Get(oids);
  if (!r.ok()) return r.error();
  DeviceMetricsMetadata m;
  for (const VarBind& b : r.value()) {
    log.Debugf(LOG_PREFIX, "pdu: %+v",
               runtime::Sprintf("{Name:%s Type:%d Value:%s}", b.name, int(b.type), b.Text()));
    if (b.Absent()) continue;
    std::string_view name;
    for (const OidName& o : SNMP_device_metrics_1time_oids)
      if (o.oid == b.name) name = o.name;
    if (name == "sysName") {
      m.SysName = b.Text();
    } else if (name == "sysDescr") {
      m.SysDescr = b.Text();
    } else if (name == "sysContact") {
      m.SysContact = b.Text();
    } else if (name == "sysLocation") {
      m.SysLocation = b.Text();
    } else if (name == "sysObjectID") {
      m.SysObjectID = b.Text();
    } else if (name == "sysServices") {
      m.SysServices = b.ToInt64();
    } else {
      log.Errorf(LOG_PREFIX, "SNMP Device Metrics: Unknown oid retrieved: %v", b.name);
    }
  }
  if (m.Empty()) {
    log.Infof(LOG_PREFIX, "SNMP Device Metrics: No data received");
    return std::optional<DeviceMetricsMetadata>();
  }
  log.Infof(LOG_PREFIX, "SNMP Device Metrics: Data received: %s",
            runtime::Sprintf("{SysName:%s SysObjectID:%s SysDescr:%s SysLocation:%s "
                             "SysContact:%s SysServices:%d}",
                             m.SysName, m.SysObjectID, m.SysDescr, m.SysLocation, m.SysContact,
                             m.SysServices));
  return std::optional<DeviceMetricsMetadata>(m);
}

}  // namespace flx::snmp
