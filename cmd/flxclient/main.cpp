// flxclient: proxy, client, guardian and SNMP test modes in one executable.
#include "runtime/format.h"
#include "shipped.h"
#ifdef FLX_HAVE_CLIENT
#include "client_runner.h"
#endif
#ifdef FLX_HAVE_KAFKA
#include "kafka/partition.h"
#endif

namespace {

using flx::cmd::ClientOptions;
using flx::cmd::ClientRunner;
using flx::cmd::Flags;
using flx::cmd::ProxyRunner;
using flx::cmd::ProxySettings;

// The device client and the proxy join this binary in later steps; until then their modes say
// so and end through the start-up failure path.
class NoClient : public flx::cmd::ClientFactory {
 public:
  flx::runtime::Result<std::unique_ptr<ClientRunner>> NewClient(const Flags&,
                                                                const ClientOptions& o,
                                                                flx::runtime::Logger&) override {
    return flx::runtime::Errorf("client mode (flow type %q) is not built yet", o.flow_type);
  }
};

class NoProxy : public flx::cmd::ProxyFactory {
 public:
  flx::runtime::Result<std::unique_ptr<ProxyRunner>> NewProxyFromAPI(
      const Flags&, const ProxySettings&, flx::runtime::Logger&) override {
    return flx::runtime::Error("proxy mode is not built yet");
  }
};

}  // namespace

int main(int argc, char** argv) {
#ifdef FLX_HAVE_KAFKA
  // Every mode: the Kafka topic table is in place before any producer can exist.
  flx::kafka::InitializePartitionsPerTopic(flx::kafka::StartupPartitionsPerTopic());
#endif
#ifdef FLX_HAVE_CLIENT
  static flx::cmd::DeviceClientFactory clients;
#else
  static NoClient clients;
#endif
  static NoProxy proxies;
  flx::cmd::EntryMain(argc, argv, clients, proxies);
}
