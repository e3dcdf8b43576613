// A device record for tests.
#pragma once

#include <optional>
#include <string>

#include "proxy/device.h"

namespace flx::proxy::testing {

class TestDevice final : public DeviceInfo {
 public:
  TestDevice(int64_t company, int64_t id, std::string name, std::string flowType = "")
      : company_(company), id_(id), name_(std::move(name)), flowType_(std::move(flowType)) {}
  int64_t CompanyID() const override { return company_; }
  int64_t DeviceID() const override { return id_; }
  std::string DeviceName() const override { return name_; }
  std::string DeviceTee() const override { return ""; }
  std::string FlowType() const override { return flowType_; }
  bool IsSharedFPSPlan() const override { return sharedPlan; }
  int64_t MaxFps() const override { return maxFps; }
  int MaxShards() const override { return 1; }
  int64_t PlanID() const override { return planId; }
  std::string Sending() const override { return ""; }
  runtime::Result<ChildCommand> Cmdline(const std::string& host, int port, const std::string& ft,
                                        int) const override {
    if (!command) return runtime::Error("no command in this test");
    ChildCommand c = *command;
    c.args.push_back("-host=" + host);
    c.args.push_back("-port=" + std::to_string(port));
    c.args.push_back("-type=" + ft);
    return c;
  }
  std::optional<ChildCommand> command;
  int64_t maxFps = 1000;  // what Cmdline gives (with host, port and type added)
  bool sharedPlan = false;
  int64_t planId = 0;

 private:
  int64_t company_, id_;
  std::string name_, flowType_;
};

}  // namespace flx::proxy::testing
