// An SQL client answering the network classifier's two queries from memory, for the classifier's
// tests and benchmark. A query for another company, and every other operation, fails.
#pragma once

#include <mutex>

#include "sqlrelay/types.h"

namespace flx::enrich::netclass {

// Answers the classifier's two queries from memory; every other operation is unused.
class FakeSQL final : public sqlrelay::SQLClient {
 public:
  std::mutex mu;
  std::vector<sqlrelay::NetworkRule> rules;
  std::vector<sqlrelay::ApplicationIdent> apps;
  runtime::Error rulesErr, appsErr;
  int ruleCalls = 0, appCalls = 0;
  int64_t cid = 0;  // the company the queries must name

  explicit FakeSQL(int64_t company) : cid(company) {}

  runtime::Result<std::vector<sqlrelay::NetworkRule>> GetNetworkRules(int64_t c) override {
    std::lock_guard l(mu);
    ruleCalls++;
    if (c != cid) return runtime::Error("wrong company");
    if (rulesErr) return rulesErr;
    return rules;
  }
  runtime::Result<std::vector<sqlrelay::ApplicationIdent>> GetCustomApplications(
      int64_t c) override {
    std::lock_guard l(mu);
    appCalls++;
    if (c != cid) return runtime::Error("wrong company");
    if (appsErr) return appsErr;
    return apps;
  }
  runtime::Result<Credentials> GetAPICredentials(int64_t) override { return unused(); }
  runtime::Result<std::vector<std::string>> GetFlxServerInfo(int64_t, int64_t, const std::string&,
                                                             uint32_t) override {
    return unused();
  }
  runtime::Result<std::map<std::string, uint32_t>> GetCustomColumnsForCompany(int64_t,
                                                                              int64_t) override {
    return unused();
  }
  runtime::Result<std::vector<sqlrelay::ExtensibleColumn>> GetExtensibleColumnsForDevice(
      int64_t) override {
    return unused();
  }
  runtime::Result<std::vector<sqlrelay::Interface>> GetInterfaces(int64_t) override {
    return unused();
  }
  runtime::Error GetLeaderInfo(uint32_t, uint32_t, const std::string&,
                               sqlrelay::GroupLeaders*) override {
    return unused();
  }
  runtime::Result<uint32_t> GetSampleRateFromDataStore(int64_t, int64_t) override {
    return unused();
  }
  runtime::Result<sqlrelay::SynthInfoMap> GetSynthAgentInfo(uint32_t) override { return unused(); }
  runtime::Result<sqlrelay::VlanMap> GetVlanMap(int64_t, uint32_t) override { return unused(); }
  runtime::Error UpdateSynthTaskFlowTime(const sqlrelay::SynthInfo&) override { return unused(); }

 private:
  static runtime::Error unused() { return runtime::Error("not an operation of the classifier"); }
};

}  // namespace flx::enrich::netclass
