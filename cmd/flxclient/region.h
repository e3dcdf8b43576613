// Region presets of the service's endpoints.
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

}  // namespace flx::cmd
