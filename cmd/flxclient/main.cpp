// flxclient: proxy, client, guardian and SNMP test modes in one executable.
#include "active/service.h"
#include "client_runner.h"
#include "kafka/partition.h"
#include "proxy_runner.h"
#include "rpki_parts.h"
#include "runtime/buildinfo.h"
#include "shipped.h"
#include "zero_pages.h"

int main(int argc, char** argv) {
  // Before any thread starts: what the allocator cleared at its start and never wrote goes back
  // to the system (in proxy mode about 3 MiB of each device's child).
  (void)flx::cmd::ReleaseZeroPages();
  // Every mode: the Kafka topic table is in place before any producer can exist.
  flx::kafka::InitializePartitionsPerTopic(flx::kafka::StartupPartitionsPerTopic());
  static flx::cmd::DeviceClientFactory clients;
  flx::proxy::ProxyParts parts;
  parts.activeServer = &flx::active::ProxyActiveService();
  parts.rpki = flx::cmd::RpkiCacheFactory();
  static flx::cmd::ModuleProxyFactory proxies(std::move(parts), flx::runtime::UserAgentBase(),
                                              flx::cmd::ProcessImage::Current(argv));
  flx::cmd::EntryMain(argc, argv, clients, proxies, flx::cmd::ProxyNoHandoff);
}
