// The device model and its readers.
#include <cctype>
#include <charconv>
#include <ctime>

#include "api/api.h"
#include "api/json_read.h"
#include "runtime/format.h"

namespace flx::api {
namespace {

using json::Value;

// Go's strconv.Atoi: optional sign, decimal digits, fits 64 bits; anything else gives 0.
int64_t decimalOrZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

int digits(std::string_view s, size_t at, size_t n, bool* ok) {
  int v = 0;
  if (at + n > s.size()) {
    *ok = false;
    return 0;
  }
  for (size_t i = at; i < at + n; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) *ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a civil date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
runtime::Result<runtime::TimePoint> parseRFC3339(std::string_view s) {
  bool ok = s.size() >= 20;
  int Y = digits(s, 0, 4, &ok), M = digits(s, 5, 2, &ok), D = digits(s, 8, 2, &ok);
  int h = digits(s, 11, 2, &ok), mi = digits(s, 14, 2, &ok), sec = digits(s, 17, 2, &ok);
  if (ok && (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
             s[16] != ':'))
    ok = false;
  size_t i = 19;
  int64_t nanos = 0;
  if (ok && i < s.size() && s[i] == '.') {
    i++;
    int n = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++, n++)
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
    if (n == 0) ok = false;
    for (; n < 9; n++) nanos *= 10;
  }
  int offset = 0;
  if (ok && i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (ok && i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = digits(s, i + 1, 2, &ok), om = digits(s, i + 4, 2, &ok);
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    if (oh > 23 || om > 59) ok = false;
    i += 6;
  } else {
    ok = false;
  }
  if (!ok || i != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || mi > 59 || sec > 60)
    return runtime::Errorf("parsing time %q as RFC 3339: invalid", s);
  int64_t secs =
      daysFromCivil(Y, unsigned(M), unsigned(D)) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return runtime::TimePoint(std::chrono::duration_cast<runtime::TimePoint::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

runtime::Error readV3Object(const Value& v, V3SNMPConfig* out) {
  V3SNMPConfig c;
  json::Reader r(v, "V3SNMPConfig");
  r.String("UserName", &c.UserName);
  r.String("AuthenticationProtocol", &c.AuthenticationProtocol);
  r.String("AuthenticationPassphrase", &c.AuthenticationPassphrase);
  r.String("PrivacyProtocol", &c.PrivacyProtocol);
  r.String("PrivacyPassphrase", &c.PrivacyPassphrase);
  r.String("ContextEngineID", &c.ContextEngineID);
  r.String("ContextName", &c.ContextName);
  if (!r.ok()) return r.error();
  *out = std::move(c);
  return {};
}

void readV3(json::Reader& parent, std::string_view key, std::optional<V3SNMPConfig>* out) {
  const Value* v = parent.Object(key);
  if (!v) return;
  V3SNMPConfig c;
  if (runtime::Error err = readV3Object(*v, &c); !err.ok()) return parent.Fail(err);
  *out = std::move(c);
}

runtime::Error readRecord(const Value& v, DeviceRecord* d) {
  if (v.is_null()) return {};
  if (!v.is_object())
    return runtime::Errorf("json: cannot unmarshal %s into jDeviceInfo", v.type_name());
  json::Reader r(v, "jDeviceInfo");
  r.String("company_id", &d->CompanyIDBase);
  r.Integer("device_flx_client_port", &d->FlxClientPort);
  r.String("device_flx_client_protocol", &d->FlxClientProto);
  r.String("device_flx_interface", &d->FlxInterface);
  r.String("device_description", &d->Description);
  r.String("device_flow_type", &d->Flow_Type);
  r.String("device_agent_type", &d->AgentType);
  r.String("device_name", &d->Device_Name);
  r.String("device_sample_rate", &d->DeviceSampleRate);
  r.String("device_snmp_community", &d->SnmpCommunity);
  r.String("device_snmp_ip", &d->SnmpIp);
  r.Bool("minimize_snmp", &d->SnmpLow);
  readV3(r, "device_snmp_v3_conf", &d->SnmpV3);
  r.String("device_type", &d->DeviceType);
  r.String("id", &d->DeviceIDBase);
  r.Integer("max_flow_rate", &d->PlanMaxFps);
  r.Integer("max_big_flow_rate", &d->PlanMaxBigFps);
  std::string updated;
  r.String("updated_date", &updated);
  r.String("custom_columns", &d->CustomColumns);
  r.StringList("sending_ips", &d->DeviceIPs);
  r.Raw("extensible_columns", &d->ExtensibleColumns);
  if (!r.ok()) return r.error();
  if (!updated.empty()) {
    auto t = parseRFC3339(updated);
    if (!t.ok()) return t.error();
    d->LastUpdate = t.value();
  }
  if (d->Device_ID == 0) d->Device_ID = decimalOrZero(d->DeviceIDBase);
  if (d->Company_ID == 0) d->Company_ID = decimalOrZero(d->CompanyIDBase);
  return {};
}

Value recordJSON(const DeviceRecord& d) {
  Value o = Value::object();
  o["company_id"] = d.CompanyIDBase;
  o["device_name"] = d.Device_Name;
  o["id"] = d.DeviceIDBase;
  o["device_flow_type"] = d.Flow_Type;
  o["device_agent_type"] = d.AgentType;
  o["device_sample_rate"] = d.DeviceSampleRate;
  o["device_snmp_community"] = d.SnmpCommunity.empty() ? "" : "****";
  o["device_snmp_ip"] = d.SnmpIp;
  o["minimize_snmp"] = d.SnmpLow;
  o["device_snmp_v3_conf"] = d.SnmpV3 ? Value("****") : Value(nullptr);
  o["max_flow_rate"] = d.PlanMaxFps;
  o["max_big_flow_rate"] = d.PlanMaxBigFps;
  o["sending_ips"] = d.DeviceIPs;
  return o;
}

}  // namespace

runtime::Result<V3SNMPConfig> ParseV3SNMPConfig(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object())
    return runtime::Errorf("json: cannot unmarshal %s into Go value of type V3SNMPConfig",
                           v->type_name());
  V3SNMPConfig c;
  if (runtime::Error err = readV3Object(*v, &c); !err.ok()) return err;
  return c;
}

std::string V3SNMPConfigJSON(const V3SNMPConfig& c) {
  Value o = Value::object();
  o["UserName"] = c.UserName;
  o["AuthenticationProtocol"] = c.AuthenticationProtocol;
  o["AuthenticationPassphrase"] = c.AuthenticationPassphrase;
  o["PrivacyProtocol"] = c.PrivacyProtocol;
  o["PrivacyPassphrase"] = c.PrivacyPassphrase;
  o["ContextEngineID"] = c.ContextEngineID;
  o["ContextName"] = c.ContextName;
  return o.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string MaskedDeviceText(const DeviceRecord& d) {
  return recordJSON(d).dump(-1, ' ', false, Value::error_handler_t::replace);
}

runtime::Result<DeviceRecord> ParseDeviceRecord(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  DeviceRecord d;
  if (auto e = readRecord(*v, &d)) return e;
  return d;
}

namespace {

// The document of a wrapper: an object, or null for an empty wrapper; anything else is refused
// as it would not unmarshal into `type`.
runtime::Result<Value> wrapperDocument(std::string_view text, std::string_view type) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_null() && !v->is_object())
    return runtime::Errorf("json: cannot unmarshal %s into %s", v->type_name(), type);
  return v;
}

}  // namespace

runtime::Result<OneDeviceWrapper> ParseOneDeviceWrapper(std::string_view text) {
  auto v = wrapperDocument(text, "OneDeviceWrapper");
  if (!v.ok()) return v.error();
  OneDeviceWrapper w;
  if (v->is_null()) return w;
  if (const Value* dev = json::Find(*v, "device")) {
    if (auto e = readRecord(*dev, &w.Device)) return e;
  }
  return w;
}

runtime::Result<DeviceInfoWrapper> ParseDeviceInfoWrapper(std::string_view text) {
  auto v = wrapperDocument(text, "DeviceInfoWrapper");
  if (!v.ok()) return v.error();
  DeviceInfoWrapper w;
  if (v->is_null()) return w;
  json::Reader r(*v, "DeviceInfoWrapper");
  const Value* list = r.Array("devices");
  if (!r.ok()) return r.error();
  if (!list) return w;
  w.Devices.reserve(list->size());
  for (const auto& e : *list) {
    DeviceRecord d;
    if (auto err = readRecord(e, &d)) return err;
    w.Devices.push_back(std::move(d));
  }
  return w;
}

}  // namespace flx::api
