// The engine as the client and the proxy build it (the hooks the entry hands them).
#pragma once

#include "client/active_hook.h"
#include "proxy/proxy.h"

namespace flx::active {

client::ActiveService& ClientActiveService();
proxy::ActiveServerService& ProxyActiveService();

}  // namespace flx::active
