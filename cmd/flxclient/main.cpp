// flxclient: proxy, client, guardian and SNMP test modes in one executable.
#include "client_runner.h"
#include "runtime/buildinfo.h"
#include "runtime/format.h"
#include "shipped.h"
#ifdef FLX_HAVE_KAFKA
#include "kafka/partition.h"
#endif
#ifdef FLX_HAVE_PROXY
#include "proxy_runner.h"
#endif

namespace {

using flx::cmd::Flags;
using flx::cmd::ProxyRunner;
using flx::cmd::ProxySettings;

#ifndef FLX_HAVE_PROXY
// Without the proxy module its mode says so and ends through the start-up failure path.
class NoProxy : public flx::cmd::ProxyFactory {
 public:
  flx::runtime::Result<std::unique_ptr<ProxyRunner>> NewProxyFromAPI(
      const Flags&, const ProxySettings&, flx::runtime::Logger&) override {
    return flx::runtime::Error("proxy mode is not built yet");
  }
};
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef FLX_HAVE_KAFKA
  // Every mode: the Kafka topic table is in place before any producer can exist.
  flx::kafka::InitializePartitionsPerTopic(flx::kafka::StartupPartitionsPerTopic());
#endif
  static flx::cmd::DeviceClientFactory clients;
#ifdef FLX_HAVE_PROXY
  static flx::cmd::ModuleProxyFactory proxies({}, flx::runtime::UserAgentBase(),
                                              flx::cmd::ProcessImage::Current(argv));
  flx::cmd::EntryMain(argc, argv, clients, proxies, flx::cmd::ProxyNoHandoff);
#else
  static NoProxy proxies;
  flx::cmd::EntryMain(argc, argv, clients, proxies);
#endif
}
