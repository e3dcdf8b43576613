// The proxy module behind the entry's ProxyFactory / ProxyRunner interfaces.
#pragma once

#include <memory>

#include "modes.h"
#include "proxy/bootstrap.h"
#include "proxy/proxy.h"

namespace flx::cmd {

// The proxy's settings from the parsed flags and the values the entry derived.
// What the proxy's children inherit from the process: its program path (argv[0]) and its
// environment in order.
struct ProcessImage {
  std::string executable;
  std::vector<std::string> environ;
  // The image of this process.
  static ProcessImage Current(char** argv);
};

proxy::ProxySettings ProxySettingsFromFlags(const Flags& f, const ProxySettings& s,
                                            const std::string& userAgentBase,
                                            const ProcessImage& image);

// Puts the proxy's handoff registry in its no-handoff state (the entry's no_handoff step).
void ProxyNoHandoff(runtime::Logger& log, const std::string& id, const std::string& socket);

class ModuleProxyRunner final : public ProxyRunner {
 public:
  ModuleProxyRunner(std::unique_ptr<proxy::Proxy> p, runtime::Logger& log,
                    std::chrono::milliseconds bootstrapWait = std::chrono::seconds(3))
      : p_(std::move(p)), log_(log), bootstrapWait_(bootstrapWait) {}
  ~ModuleProxyRunner() override;
  runtime::Error Run(const ProxyRunArgs& a) override;
  std::string GetStatus() override { return p_->GetStatus(); }
  void Bootstrap(const std::string& device_ids, const std::vector<ListedDevice>& devices,
                 const std::string& metrics_proxy_addr) override;
  proxy::Proxy& Proxy() { return *p_; }

 private:
  std::unique_ptr<proxy::Proxy> p_;
  runtime::Logger& log_;
  std::chrono::milliseconds bootstrapWait_;
  std::unique_ptr<proxy::Bootstrapper> boot_;  // ended before the proxy
};

class ModuleProxyFactory final : public ProxyFactory {
 public:
  // `parts`: the senders, launcher and relay this binary has (empty ones are absent).
  ModuleProxyFactory(proxy::ProxyParts parts, std::string userAgentBase, ProcessImage image)
      : parts_(std::move(parts)), ua_(std::move(userAgentBase)), image_(std::move(image)) {}
  runtime::Result<std::unique_ptr<ProxyRunner>> NewProxyFromAPI(const Flags& flags,
                                                                const ProxySettings& settings,
                                                                runtime::Logger& log) override;

 private:
  proxy::ProxyParts parts_;
  std::string ua_;
  ProcessImage image_;
};

}  // namespace flx::cmd
