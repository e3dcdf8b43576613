#include "runtime/buildinfo.h"

#include <ctime>

#include "runtime/format.h"
#include "runtime_buildinfo_values.h"

namespace flx::runtime {

const BuildInfo& Build() {
  static const BuildInfo info{FLX_BUILD_COMMIT, FLX_BUILD_HOST,    FLX_BUILD_DISTRIBUTION,
                              FLX_BUILD_DATE,   FLX_BUILD_VERSION, FLX_BUILD_TIME};
  return info;
}

std::string BuildVersionTag() {
  const time_t t = static_cast<time_t>(Build().time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Sprintf("%04d-%02d-%02d-%02d-%02d-%02d/%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, Build().commit);
}

}  // namespace flx::runtime
