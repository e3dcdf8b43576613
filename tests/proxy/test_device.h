// A device record for tests.
#pragma once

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
  bool IsSharedFPSPlan() const override { return false; }
  int64_t MaxFps() const override { return 1000; }
  int MaxShards() const override { return 1; }
  int64_t PlanID() const override { return 0; }
  std::string Sending() const override { return ""; }

 private:
  int64_t company_, id_;
  std::string name_, flowType_;
};

}  // namespace flx::proxy::testing
