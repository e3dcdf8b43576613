// The real device client behind the entry's ClientFactory / ClientRunner interfaces.
#pragma once

#include <memory>

#include "client/client.h"
#include "modes.h"

namespace flx::cmd {

// The client's settings from the parsed flags and the mode's options.
client::ClientSettings ClientSettingsFromFlags(const Flags& f, const ClientOptions& o);

class DeviceClientRunner final : public ClientRunner {
 public:
  explicit DeviceClientRunner(std::unique_ptr<client::Client> c) : c_(std::move(c)) {}
  runtime::Error Connect(const std::vector<std::string>& servers, const std::string& listen,
                         const std::string& host, int64_t port, bool update_on_restart) override;
  runtime::Error Run() override { return c_->Run(); }
  void Close() override { c_->Close(); }
  std::string GetStatus() override { return c_->GetStatus(); }
  std::string HandleCmd(std::string_view line) override { return c_->HandleCmd(line); }

 private:
  std::unique_ptr<client::Client> c_;
};

class DeviceClientFactory final : public ClientFactory {
 public:
  runtime::Result<std::unique_ptr<ClientRunner>> NewClient(const Flags& flags,
                                                           const ClientOptions& opts,
                                                           runtime::Logger& log) override;
};

}  // namespace flx::cmd
