// Doubles for the SNMP unit tests: a clock that records the pauses asked of it without waiting,
// and a session over a fixed table of bindings that can be told to fail its next walks.
#pragma once

#include <string>
#include <vector>

#include "runtime/clock.h"
#include "snmp/session.h"

namespace flx::snmptest {

class RecordingClock : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override { return now_; }
  bool SleepUntil(runtime::TimePoint when, std::stop_token st) override {
    if (st.stop_requested()) return false;
    sleeps.push_back(when - now_);
    if (when > now_) now_ = when;
    return true;
  }
  std::vector<runtime::Duration> sleeps;

 private:
  runtime::TimePoint now_ = runtime::TimePoint(std::chrono::seconds(1700000000));
};

class FakeSession : public snmp::Session {
 public:
  std::vector<snmp::VarBind> table;  // in OID order
  std::vector<bool> failures;        // walk number i fails with "try i failed" when true
  std::string target = "192.0.2.10";
  int walks = 0;

  runtime::Result<snmp::Bindings> WalkAll(std::string_view oid) override { return walk(oid); }
  runtime::Result<snmp::Bindings> BulkWalkAll(std::string_view oid) override { return walk(oid); }
  runtime::Result<snmp::Bindings> Get(const std::vector<std::string>& oids) override {
    snmp::Bindings out;
    for (const auto& o : oids) {
      std::string name = o[0] == '.' ? o : "." + o;
      for (const auto& b : table)
        if (b.name == name) out.push_back(b);
    }
    return out;
  }
  const std::string& Target() const override { return target; }

 private:
  runtime::Result<snmp::Bindings> walk(std::string_view oid) {
    int n = walks++;
    if (n < int(failures.size()) && failures[n])
      return runtime::Error("try " + std::to_string(n) + " failed");
    std::string prefix = "." + std::string(oid) + ".";
    snmp::Bindings out;
    for (const auto& b : table)
      if (b.name.rfind(prefix, 0) == 0) out.push_back(b);
    return out;
  }
};

}  // namespace flx::snmptest
