// The values a device answers SNMP polls with, read by the pollers: the input is the device's
// table, one binding a line as snmpd's pass protocol writes them ("OID TYPE VALUE": integer,
// gauge, counter, counter64, timeticks, ipaddress, objectid, string, octet (hex bytes), opaque,
// null, nosuchobject, nosuchinstance, endofmibview; a line "!fail" makes the next walk fail, a
// line "!qfxcopy" polls for a company that takes the QFX copy rule).
// A session over the table in the given order (any order, any values) serves the interface poll
// with its upload body, two counter polls, the manufacturer and vendor readers, the system group,
// the Huawei index fix and the walk loop; each ends, and every upload body is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/counter_poll.h"
#include "snmp/device_metrics.h"
#include "snmp/interface_poll.h"
#include "snmp/session.h"
#include "snmp/tracker.h"

namespace {

using namespace flx::snmp;
using flx::runtime::Result;

// Time moves only when a poll pauses; no pause is waited for.
class NoWaitClock final : public flx::runtime::Clock {
 public:
  flx::runtime::TimePoint Now() const override { return now_; }
  bool SleepUntil(flx::runtime::TimePoint when, std::stop_token) override {
    if (when > now_) now_ = when;
    return true;
  }

 private:
  flx::runtime::TimePoint now_{std::chrono::seconds(1700000000)};
};

class TableSession final : public Session {
 public:
  std::vector<VarBind> table;
  std::vector<size_t> failAt;  // walks (by number) that fail
  int64_t company = 1;
  std::string target = "192.0.2.10";
  size_t walks = 0;

  Result<Bindings> WalkAll(std::string_view oid) override { return walk(oid); }
  Result<Bindings> BulkWalkAll(std::string_view oid) override { return walk(oid); }
  Result<Bindings> Get(const std::vector<std::string>& oids) override {
    Bindings out;
    for (const auto& o : oids) {
      const std::string name = !o.empty() && o[0] == '.' ? o : "." + o;
      for (const auto& b : table)
        if (b.name == name) out.push_back(b);
    }
    return out;
  }
  const std::string& Target() const override { return target; }

  // What an agent answers for the bindings after `from`: the next few of the table after the
  // first binding of that name (from the start when there is none).
  Result<Bindings> after(const std::string& from) {
    size_t i = 0;
    for (size_t k = 0; k < table.size(); k++)
      if (table[k].name == from) {
        i = k + 1;
        break;
      }
    Bindings out;
    for (; i < table.size() && out.size() < 10; i++) out.push_back(table[i]);
    if (out.empty()) {
      VarBind end;
      end.name = from;
      end.type = Asn1::EndOfMibView;
      out.push_back(end);
    }
    return out;
  }

 private:
  Result<Bindings> walk(std::string_view oid) {
    const size_t n = walks++;
    for (size_t f : failAt)
      if (f == n) return flx::runtime::Error("timeout");
    const std::string prefix = "." + std::string(oid) + ".";
    Bindings out;
    for (const auto& b : table)
      if (b.name.rfind(prefix, 0) == 0) out.push_back(b);
    return out;
  }
};

uint8_t hexDigit(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
  return 0;
}

// One line of the table; false when it names no type.
bool parseLine(std::string_view line, TableSession& s) {
  if (line == "!fail") {
    s.failAt.push_back(s.failAt.size() + s.table.size());
    return true;
  }
  if (line == "!qfxcopy") {
    s.company = 2009;
    return true;
  }
  size_t a = line.find(' ');
  if (a == std::string_view::npos) return false;
  size_t b = line.find(' ', a + 1);
  VarBind v;
  v.name = std::string(line.substr(0, a));
  const std::string_view type = line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
  const std::string value(b == std::string_view::npos ? std::string_view() : line.substr(b + 1));
  auto u64 = [&] { return std::strtoull(value.c_str(), nullptr, 10); };
  if (type == "integer") {
    v.type = Asn1::Integer;
    v.integer = std::strtoll(value.c_str(), nullptr, 10);
  } else if (type == "gauge" || type == "counter" || type == "timeticks") {
    v.type = type == "gauge"     ? Asn1::Gauge32
             : type == "counter" ? Asn1::Counter32
                                 : Asn1::TimeTicks;
    v.unsigned_ = u64() & 0xffffffffu;
  } else if (type == "counter64") {
    v.type = Asn1::Counter64;
    v.unsigned_ = u64();
  } else if (type == "string" || type == "opaque" || type == "objectid") {
    v.type = type == "string"   ? Asn1::OctetString
             : type == "opaque" ? Asn1::Opaque
                                : Asn1::ObjectIdentifier;
    v.octets = value;
  } else if (type == "octet") {
    v.type = Asn1::OctetString;
    for (size_t i = 0; i + 1 < value.size(); i += 3)
      v.octets.push_back(char(hexDigit(value[i]) << 4 | hexDigit(value[i + 1])));
  } else if (type == "ipaddress") {
    v.type = Asn1::IPAddress;
    unsigned o[4] = {};
    if (std::sscanf(value.c_str(), "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]) == 4) {
      for (unsigned x : o) v.octets.push_back(char(x));
    } else {
      v.octets = value;  // an address of any other length
    }
  } else if (type == "null") {
    v.type = Asn1::Null;
  } else if (type == "nosuchobject") {
    v.type = Asn1::NoSuchObject;
  } else if (type == "nosuchinstance") {
    v.type = Asn1::NoSuchInstance;
  } else if (type == "endofmibview") {
    v.type = Asn1::EndOfMibView;
  } else {
    return false;
  }
  s.table.push_back(std::move(v));
  return true;
}

void checkJSON(const std::string& body) {
  if (!nlohmann::json::accept(body)) __builtin_trap();
}

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Off};
  NoWaitClock clock;
  std::shared_ptr<const flx::flow::CustomColumn> columns =
      flx::flow::NewCustomColumn({{"APP_PROTOCOL", 1},
                                  {"INT64_00", 10},
                                  {"INT64_01", 11},
                                  {"INT64_02", 12},
                                  {"INT64_03", 13},
                                  {"INT64_04", 14},
                                  {"INT64_05", 15},
                                  {"INT00", 20},
                                  {"INT01", 21},
                                  {"INT02", 22},
                                  {"STR00", 30},
                                  {"STR01", 31},
                                  {"STR02", 32},
                                  {"STR03", 33}});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup;  // lives as long as the process
  TableSession session;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && session.table.size() < 400) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    (void)parseLine(line, session);
  }
  Env env;
  env.clock = &s->clock;
  env.tuning.maxWalkBindings = 1000;

  // Each value as the pollers read one.
  for (const VarBind& v : session.table) {
    (void)v.BigUint64();
    (void)v.ToInt64();
    if (v.Text().size() > v.octets.size() + 20) __builtin_trap();
    (void)HexLower(v.octets);
    std::string idx;
    if (InstanceIndex(v.name, "1.3.6.1.2.1.2.2.1.2", &idx) && idx.size() >= v.name.size())
      __builtin_trap();
  }

  // The walk loop over the agent's answers: it ends (bounded), whatever the order.
  auto walked = WalkSubtree(
      ".1.3.6.1.2.1", env.tuning.maxWalkBindings,
      [&](const std::string& from) { return session.after(from); },
      [&]() { return session.Get({".1.3.6.1.2.1"}); });
  if (walked.ok() && walked->size() > env.tuning.maxWalkBindings) __builtin_trap();

  InterfaceTracker tracker(true, 750, 500);
  InterfacePollState state;
  auto up = PollSNMPInterface(s->log, tracker, session, nullptr, nullptr, session.company, nullptr,
                              state, env);
  if (up.ok()) {
    checkJSON(up->JSONData);
    if (up->Type != "snmp") __builtin_trap();
  }

  CounterBaseline base;
  CounterPollArgs args{&s->log, nullptr, 10, s->columns.get()};
  for (int i = 0; i < 2; i++) {
    auto c = PollSNMPCounter(args, tracker, session, base, env);
    if (c.ok()) checkJSON(c->request.JSONData);
  }

  const std::string maker = getDeviceManufacturer(session, s->log);
  // At most 128 characters, each escaped to at most ten ("\U0010ffff").
  if (maker.size() > 10 * MAX_SNMP_LEN) __builtin_trap();
  for (Vendor v : {VendorOf(maker), Vendor::Juniper, Vendor::Cisco, Vendor::Arista}) {
    auto rows = ReadDeviceMetrics(v, s->log, session, env);
    (void)ConvertDMToFLX(rows, s->columns.get());
  }
  getDeviceMetrics1TimeData(s->log, session).Ignore();  // a failed poll is an answer too

  DeviceData d;
  d.Manufacturer = "Huawei Versatile Routing Platform Software VRP (R) software, Version 3.10";
  d.InterfaceData = InterfaceMap{};
  for (const VarBind& v : session.table) {
    std::string idx;
    if (InstanceIndex(v.name, "1.3.6.1.2.1.2.2.1.2", &idx) && d.InterfaceData->size() < 64) {
      auto ifc = std::make_shared<InterfaceData>();
      ifc->Index = idx;
      (*d.InterfaceData)[idx] = ifc;
    }
  }
  if (d.IsBrokenHuawei()) d.UpdateForHuawei(session, s->log).Ignore();  // an answer either way
  return 0;
}
