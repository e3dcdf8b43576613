// A test build of flxclient: the real entry and proxy with recording senders in place of the
// per-device senders, so black-box tests can see what the proxy hands each device. The health
// port's status lists each sender with the packets it was handed.
#include "proxy_runner.h"
#include "recording_sender.h"
#include "runtime/buildinfo.h"
#include "shipped.h"

namespace {

class NoClient : public flx::cmd::ClientFactory {
 public:
  flx::runtime::Result<std::unique_ptr<flx::cmd::ClientRunner>> NewClient(
      const flx::cmd::Flags&, const flx::cmd::ClientOptions&, flx::runtime::Logger&) override {
    return flx::runtime::Error("client mode is not part of this test build");
  }
};

}  // namespace

int main(int argc, char** argv) {
  static NoClient clients;
  static flx::proxy::testing::RecordingFactory senders;
  flx::proxy::ProxyParts parts;
  parts.senders = &senders;
  static flx::cmd::ModuleProxyFactory proxies(parts, flx::runtime::UserAgentBase(),
                                              flx::cmd::ProcessImage::Current(argv));
  flx::cmd::EntryMain(argc, argv, clients, proxies, flx::cmd::ProxyNoHandoff);
}
