#include "snmp/device_data.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "api/json_read.h"
#include "runtime/format.h"

namespace flx::snmp {
namespace {

using Json = nlohmann::ordered_json;
using runtime::LOG_PREFIX;

constexpr std::string_view HUAWEI_INDEX_OID = "1.3.6.1.4.1.2011.5.25.110.1.2.1.2";

// Named character references that stand for one character; every one of them stands for a
// character that is neither an ASCII letter nor a digit, so the normalisation drops it.
bool knownEntity(std::string_view name) {
  static const char* NAMES[] = {"amp",    "lt",    "gt",     "quot",  "apos",   "nbsp",   "copy",
                                "reg",    "trade", "ndash",  "mdash", "hellip", "laquo",  "raquo",
                                "lsquo",  "rsquo", "ldquo",  "rdquo", "bull",   "middot", "deg",
                                "plusmn", "times", "divide", "sect",  "para",   "euro",   "pound",
                                "yen",    "cent",  "shy",    "iexcl", "iquest", "brvbar"};
  for (const char* n : NAMES)
    if (name == n) return true;
  return false;
}

// Blanks removed, HTML character references unescaped, then every run of characters other than
// ASCII letters and digits deleted. Case is kept.
std::string normalise(std::string_view s) {
  std::string noBlanks;
  for (char c : s)
    if (c != ' ') noBlanks.push_back(c);
  std::string out;
  for (size_t i = 0; i < noBlanks.size(); i++) {
    char c = noBlanks[i];
    if (c == '&') {
      size_t semi = noBlanks.find(';', i + 1);
      if (semi != std::string::npos && semi - i <= 12) {
        std::string_view ref(noBlanks.data() + i + 1, semi - i - 1);
        if (!ref.empty() && ref[0] == '#') {
          bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
          std::string_view digits = ref.substr(hex ? 2 : 1);
          uint32_t v = 0;
          bool ok = !digits.empty();
          for (char d : digits) {
            int x = std::isdigit(uint8_t(d))           ? d - '0'
                    : hex && std::isxdigit(uint8_t(d)) ? (std::tolower(uint8_t(d)) - 'a' + 10)
                                                       : -1;
            if (x < 0 || v > 0x10ffff) {
              ok = false;
              break;
            }
            v = v * (hex ? 16 : 10) + uint32_t(x);
          }
          if (ok) {
            if (v < 128 && std::isalnum(int(v))) out.push_back(char(v));
            i = semi;
            continue;
          }
        } else if (knownEntity(ref)) {
          i = semi;
          continue;
        }
      }
    }
    if (uint8_t(c) < 128 && std::isalnum(uint8_t(c))) out.push_back(c);
  }
  return out;
}

Json interfaceJSON(const InterfaceData& i) {
  Json o = Json::object();
  o["address"] = i.Address;
  o["netmask"] = i.Netmask;
  if (i.AliasAddr.empty()) {
    o["alias_address"] = nullptr;
  } else {
    Json a = Json::array();
    for (const IPAddr& x : i.AliasAddr)
      a.push_back(Json{{"address", x.Address}, {"netmask", x.Netmask}});
    o["alias_address"] = a;
  }
  o["index"] = i.Index;
  o["speed"] = i.Speed;
  o["desc"] = i.Description;
  o["alias"] = i.Alias;
  o["type"] = i.Type;
  if (i.TopNexthopASNs.empty()) {
    o["top_nexthop_asns"] = i.TopNexthopASNsEmpty ? Json::array() : Json(nullptr);
  } else {
    Json a = Json::array();
    for (const TopValue& t : i.TopNexthopASNs)
      a.push_back(Json{{"Asn", t.Asn}, {"Packets", t.Packets}});
    o["top_nexthop_asns"] = a;
  }
  o["vrf_name"] = i.VrfName;
  o["vrf_desc"] = i.VrfDescr;
  o["vrf_rd"] = i.VrfRD;
  o["vrf_ext_rd"] = i.VrfExtRD;
  o["vrf_rt"] = i.VrfRT;
  if (!i.ExtraInfo) {
    o["extra_info"] = nullptr;
  } else {
    Json e = Json::object();
    for (const auto& [k, v] : *i.ExtraInfo) e[k] = v;
    o["extra_info"] = e;
  }
  return o;
}

Json mapJSON(const std::optional<InterfaceMap>& m) {
  if (!m) return nullptr;
  Json o = Json::object();
  for (const auto& [k, v] : *m) o[k] = v ? interfaceJSON(*v) : Json(nullptr);
  return o;
}

uint64_t decimalOrZero(std::string_view s) {
  if (s.empty() || s.size() > 20) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    uint64_t next = v * 10 + uint64_t(c - '0');
    if (next / 10 != v) return 0;
    v = next;
  }
  return v;
}

runtime::Error readListed(const api::json::Value& v, InterfaceData* d) {
  api::json::Reader r(v, "InterfaceDataAPI");
  std::string speed, initialSpeed;
  r.String("interface_ip", &d->Address);
  r.String("interface_ip_netmask", &d->Netmask);
  r.String("snmp_id", &d->Index);
  r.String("snmp_speed", &speed);
  r.String("interface_description", &d->Description);
  r.String("snmp_alias", &d->Alias);
  r.Integer("snmp_type", &d->Type);
  r.String("network_boundary", &d->Network);
  r.String("initial_snmp_alias", &d->InitialAlias);
  r.String("initial_interface_description", &d->InitialDesc);
  r.String("initial_snmp_speed", &initialSpeed);
  if (const api::json::Value* e = r.Object("extra_info")) {
    std::map<std::string, std::string> extra;
    for (auto it = e->begin(); it != e->end(); ++it) {
      if (it.value().is_string())
        extra[it.key()] = it.value().get<std::string>();
      else if (it.value().is_null())
        extra[it.key()] = "";
      else
        r.Fail(
            runtime::Errorf("json: cannot unmarshal %s into Go struct field "
                            "InterfaceDataAPI.extra_info of type string",
                            it.value().type_name()));
    }
    d->ExtraInfo = std::move(extra);
  }
  if (!r.ok()) return r.error();
  d->Speed = decimalOrZero(speed);
  d->InitialSpeed = decimalOrZero(initialSpeed);
  return {};
}

}  // namespace

bool InterfaceData::Equals(const InterfaceData& polled) const {
  const InterfaceData& old = *this;
  const InterfaceData& nw = polled;
  if (nw.AliasAddr != old.AliasAddr) return false;
  if (nw.ExtraInfo) {
    for (const auto& [k, v] : *nw.ExtraInfo) {
      std::string had;
      if (old.ExtraInfo) {
        auto it = old.ExtraInfo->find(k);
        if (it != old.ExtraInfo->end()) had = it->second;
      }
      if (had != v) return false;
    }
  }
  if (nw.Address != old.Address || nw.Netmask != old.Netmask || nw.Index != old.Index) return false;
  if (nw.VrfExtRD != old.VrfExtRD || nw.Type != old.Type) return false;
  if (nw.Speed != old.Speed && nw.Speed != old.InitialSpeed) return false;
  std::string alias = normalise(nw.Alias);
  if (alias != normalise(old.Alias) && alias != normalise(old.InitialAlias)) return false;
  std::string desc = normalise(nw.Description);
  if (desc != normalise(old.Description) && desc != normalise(old.InitialDesc)) return false;
  return true;
}

bool DeviceMetricsMetadata::Empty() const {
  return SysName.empty() && SysObjectID.empty() && SysDescr.empty() && SysLocation.empty() &&
         SysContact.empty() && SysServices == 0;
}

void DeviceData::SetInterfaceName(std::string_view name, uint32_t id) {
  std::string key(name);
  for (char& c : key) c = char(std::toupper(uint8_t(c)));
  interfaceNames_[key] = id;
}

uint32_t DeviceData::GetInterfaceByName(std::string_view name) const {
  std::string key(name);
  for (char& c : key) c = char(std::toupper(uint8_t(c)));
  auto it = interfaceNames_.find(key);
  return it == interfaceNames_.end() ? 0 : it->second;
}

bool DeviceData::IsBrokenHuawei() const {
  if (Manufacturer.find("Huawei") == std::string::npos) return false;
  // The first match of "Version (\d)\.(\d+)".
  const std::string& m = Manufacturer;
  for (size_t at = m.find("Version "); at != std::string::npos; at = m.find("Version ", at + 1)) {
    size_t d = at + 8;
    if (d + 2 < m.size() && std::isdigit(uint8_t(m[d])) && m[d + 1] == '.' &&
        std::isdigit(uint8_t(m[d + 2]))) {
      return m[d] - '0' < 5;
    }
  }
  return false;
}

runtime::Error DeviceData::UpdateForHuawei(Walker& server, runtime::Logger& log) {
  auto r = server.WalkAll(HUAWEI_INDEX_OID);
  if (!r.ok()) return r.error();
  std::map<std::string, std::string> id2snmp;
  for (const VarBind& b : r.value()) {
    log.Debugf("[API] ", "SNMP %+v:%+v", b.name, b.Text());
    std::string idx;
    if (!InstanceIndex(b.name, HUAWEI_INDEX_OID, &idx)) continue;
    id2snmp[idx] = std::to_string(b.BigUint64());
  }
  if (InterfaceData) {
    InterfaceMap idNew, idNewNotFound;
    for (auto& [key, ifc] : *InterfaceData) {
      auto it = id2snmp.find(key);
      if (it != id2snmp.end() && ifc) {
        ifc->Index = it->second;
        idNew[it->second] = ifc;
      } else {
        idNewNotFound[key] = ifc;
      }
    }
    InterfaceMap out = idNew;
    for (auto& [key, ifc] : idNewNotFound)
      if (!idNew.count(key)) out[key] = ifc;
    InterfaceData = std::move(out);
  }
  if (InterfaceDataDeleted) {
    for (auto& [key, ifc] : *InterfaceDataDeleted) {
      auto it = id2snmp.find(key);
      if (it != id2snmp.end() && ifc) ifc->Index = it->second;
    }
  }
  return {};
}

std::string DeviceDataJSON(const DeviceData& d) {
  Json o = Json::object();
  o["manufacturer"] = d.Manufacturer;
  o["interface_data"] = mapJSON(d.InterfaceData);
  o["interface_data_delete"] = mapJSON(d.InterfaceDataDeleted);
  if (d.DeviceMetricsMetadata) {
    const DeviceMetricsMetadata& m = *d.DeviceMetricsMetadata;
    Json md = Json::object();
    if (!m.SysName.empty()) md["sys_name"] = m.SysName;
    if (!m.SysObjectID.empty()) md["sys_object_id"] = m.SysObjectID;
    if (!m.SysDescr.empty()) md["sys_descr"] = m.SysDescr;
    if (!m.SysLocation.empty()) md["sys_location"] = m.SysLocation;
    if (!m.SysContact.empty()) md["sys_contact"] = m.SysContact;
    if (m.SysServices != 0) md["sys_services"] = m.SysServices;
    o["device_metrics_metadata"] = md;
  }
  return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

runtime::Result<UploadIntRep> ParseUploadIntRep(std::string_view body) {
  auto v = api::json::Parse(body);
  if (!v.ok()) return v.error();
  if (!v->is_object())
    return runtime::Errorf("json: cannot unmarshal %s into Go value of type api.UploadIntRep",
                           v->type_name());
  UploadIntRep rep;
  api::json::Reader r(*v, "UploadIntRep");
  r.Integer("added", &rep.Added);
  r.Integer("removed", &rep.Removed);
  if (!r.ok()) return r.error();
  return rep;
}

runtime::Result<DeviceData> ParseInterfaceListing(std::string_view body,
                                                  std::optional<std::string>* apiError) {
  DeviceData out;
  out.InterfaceData = InterfaceMap{};
  out.InterfaceDataDeleted = InterfaceMap{};
  auto v = api::json::Parse(body);
  runtime::Error listingErr;
  if (!v.ok()) {
    listingErr = v.error();
  } else if (!v->is_array()) {
    listingErr = runtime::Errorf(
        "json: cannot unmarshal %s into Go value of type []api.InterfaceDataAPI", v->type_name());
  } else {
    DeviceData d = out;
    for (const auto& e : *v) {
      if (e.is_null()) continue;  // a null element lists nothing
      if (!e.is_object()) {
        listingErr = runtime::Errorf(
            "json: cannot unmarshal %s into Go value of type api.InterfaceDataAPI", e.type_name());
        break;
      }
      auto ifc = std::make_shared<InterfaceData>();
      if (auto err = readListed(e, ifc.get()); !err.ok()) {
        listingErr = err;
        break;
      }
      d.SetInterfaceName(ifc->Description, uint32_t(decimalOrZero(ifc->Index) & 0xffffffffu));
      (*d.InterfaceData)[ifc->Index] = ifc;
    }
    if (listingErr.ok()) return d;
  }
  // Not a listing: the API's error object, or nothing it could be.
  if (!v.ok()) return listingErr;
  if (!v->is_object())
    return runtime::Errorf("json: cannot unmarshal %s into Go value of type api.InterfaceDataError",
                           v->type_name());
  api::json::Reader r(*v, "InterfaceDataError");
  std::string text;
  r.String("error", &text);
  if (!r.ok()) return r.error();
  *apiError = text;
  return out;
}

DeviceData filterDeviceData(const DeviceData& polled, const DeviceData* listed,
                            runtime::Logger& log, metrics::ClientMetrics* mets) {
  if (!listed) return polled;
  DeviceData up;
  up.Manufacturer = polled.Manufacturer;
  up.InterfaceData = InterfaceMap{};
  up.InterfaceDataDeleted = InterfaceMap{};
  const InterfaceMap empty;
  const InterfaceMap& nw = polled.InterfaceData ? *polled.InterfaceData : empty;
  const InterfaceMap& old = listed->InterfaceData ? *listed->InterfaceData : empty;
  for (const auto& [key, ifc] : nw) {
    auto it = old.find(key);
    if (it == old.end() || !it->second || !ifc || !it->second->Equals(*ifc))
      (*up.InterfaceData)[key] = ifc;
  }
  for (const auto& [key, ifc] : old)
    if (!nw.count(key)) (*up.InterfaceDataDeleted)[key] = ifc;
  if (mets) {
    mets->SnmpIntTotal->Update(int64_t(nw.size()));
    mets->SnmpIntChanged->Update(int64_t(up.InterfaceData->size()));
  }
  log.Infof(LOG_PREFIX, "SNMP Interface Filter -- reduced %d to %d interfaces changed, %d deleted",
            nw.size(), up.InterfaceData->size(), up.InterfaceDataDeleted->size());
  return up;
}

APIRequest SnmpUploadRequest(const DeviceData& d, runtime::Logger log, std::string logPrefix,
                             std::string who) {
  APIRequest req;
  req.Type = "snmp";
  req.Method = "PUT";
  req.JSONData = DeviceDataJSON(d);
  const size_t sent = d.InterfaceData ? d.InterfaceData->size() : 0;
  req.ResponseHandler = [log, logPrefix, who, sent](const std::string& url, int64_t,
                                                    const std::string& resp) mutable {
    auto rep = ParseUploadIntRep(resp);
    if (!rep.ok()) {
      log.Errorf(logPrefix, "%s| %s: Error unmarshalling response: %v; response: %s", url, who,
                 rep.error(), resp);
      return;
    }
    log.Infof(logPrefix, "%s| %s: Uploaded Info. Count: Sent %d, Added %d, Removed %d", url, who,
              sent, rep->Added, rep->Removed);
  };
  return req;
}

runtime::Error SendInterfaceData(DeviceData deviceData, APIQueue& snmpChan, runtime::Logger& log,
                                 std::string logPrefix) {
  APIRequest req = SnmpUploadRequest(deviceData, log, std::move(logPrefix), "junos");
  snmpChan.Push(std::move(req));
  return {};
}

}  // namespace flx::snmp
