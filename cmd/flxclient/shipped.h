// The implementations the shipped binary wires into the entry, and the main routine shared by
// the shipped binary and test builds that swap in other client and proxy factories.
#pragma once

#include <functional>

#include "entry.h"
#include "modes.h"

namespace flx::cmd {

// The build values compiled into this binary.
BuildInfo ThisBuild();

// The service's API through the api module.
ApiService& ServiceApi(const BuildInfo& build);
// The health and command port of the runtime; pprof_addr is PPROF_BIND_ADDR.
HealthPort& RuntimeHealthPort(const std::string& pprof_addr);

// Block signals, copy and mask the arguments, wire the modes and run the entry.
// `no_handoff` puts the proxy's handoff registry in its no-handoff state (none: no registry).
[[noreturn]] void EntryMain(
    int argc, char** argv, ClientFactory& clients, ProxyFactory& proxies,
    std::function<void(runtime::Logger&, const std::string&, const std::string&)> no_handoff = {});

}  // namespace flx::cmd
