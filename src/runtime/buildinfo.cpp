#include "runtime/buildinfo.h"

#include <ctime>

#include "runtime/format.h"

namespace flx::runtime {

// The development values; flx_buildinfo (buildinfo_values.cpp) replaces this definition in the
// executables that link it.
__attribute__((weak)) const BuildInfo& Build() {
  static const BuildInfo info{"unknown", "unknown", "unknown", "unknown", "0.0.0", 0};
  return info;
}

std::string BuildVersionTag() {
  const time_t t = static_cast<time_t>(Build().time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Sprintf("%04d-%02d-%02d-%02d-%02d-%02d/%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, Build().commit);
}

const std::string& UserAgentBase() {
  static const std::string ua = [] {
    const BuildInfo& b = Build();
    return Sprintf("Morvex: %s Built on %s %s (%s)", b.commit, b.host, b.distribution, b.date);
  }();
  return ua;
}

}  // namespace flx::runtime
