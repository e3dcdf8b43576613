// Region presets of the service's endpoints, and log-safe forms of URLs.
#pragma once

#include <string>
#include <string_view>

#include "flags.h"
#include "runtime/logger.h"

namespace flx::cmd {

// Whether a region can name hosts: letters, digits and "-" only.
bool ValidRegion(std::string_view region);

// Applies -region to -api, -tag_url, -metrics and -servers and logs the result. An empty region
// changes nothing. Call only with a ValidRegion.
void FixupRegion(Flags& flags, runtime::Logger& log);

// "scheme://user:xxxxx@host/..." for a URL that carries a password; anything else unchanged.
// Also masks every entry of a comma-separated list.
std::string MaskURLs(std::string_view urls);

}  // namespace flx::cmd
