// The engine as the client and the proxy build it (the hooks the entry hands them).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "client/active_hook.h"
#include "proxy/proxy.h"
#include "sqlrelay/types.h"

namespace flx::active {

client::ActiveService& ClientActiveService();

// What the "synag" mode of an in-house client reads: its SQL relay client and the synthetic
// agents its construction found.
struct SynagSource {
  std::shared_ptr<sqlrelay::SQLClient> sql;
  std::optional<sqlrelay::SynthInfoMap> agents;
};
using SynagLookup = std::function<SynagSource(client::Client&)>;
// The client's engine with the synag mode's source (the in-house role's harness gives it).
std::unique_ptr<client::ActiveService> NewClientActiveService(SynagLookup synag);
proxy::ActiveServerService& ProxyActiveService();

}  // namespace flx::active
