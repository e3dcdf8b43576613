// The RPKI route-origin cache (src/prefix) as the proxy assembly builds it: the proxy module
// comes before the prefix module, so the entry hands it this factory.
#pragma once

#include "proxy/proxy.h"

namespace flx::cmd {

// NewCache with the log prefix "[rpki] " and the RTR server's allow list from -rpki_allow (a
// list that does not parse fails the proxy's construction).
proxy::RpkiFactory RpkiCacheFactory();

}  // namespace flx::cmd
